// Boot environment checksum repair and the nvram entry setter.
//
// The boot loader keeps its environment twice: "/dev/mtd2" and the backup "/dev/mtd7".
// Each copy starts with the standard CRC-32 (little-endian) of the rest of its block.
// Older packages (below 22/15) use a 512 KiB block, newer ones a 128 KiB block.
#pragma once

#include <cstddef>
#include <cstdint>

struct UPDATE_RUN_S; // update_context.h

inline constexpr const char* UPDATE_ENV_MTD = "/dev/mtd2";
inline constexpr const char* UPDATE_BAKENV_MTD = "/dev/mtd7";
inline constexpr const char* UPDATE_HAL_NVRAM_DEV = "/dev/hal_nvram";

inline constexpr uint32_t UPDATE_ENV_SIZE_OLD = 0x80000;  // block of packages below 22/15
inline constexpr uint32_t UPDATE_ENV_SIZE_NEW = 0x20000;  // block of packages at or above 22/15
inline constexpr uint32_t UPDATE_ENV_BUF_SIZE = 0x80000;  // each copy's buffer, whatever the block

// Set request of the "/dev/hal_nvram" driver; takes an NVRAM_ENV_S.
inline constexpr unsigned long UPDATE_NVRAM_SET_REQ = 0x40615UL;

/// Argument of the nvram set request: one named entry and its text value.
struct NVRAM_ENV_S {
    char szEnvName[64];    // NUL-terminated, rest zero
    char szEnvValue[1024]; // NUL-terminated, rest zero
};
static_assert(sizeof(NVRAM_ENV_S) == 1088);

/// 1 when both boot environments must get a fresh checksum before the boot loader is
/// written, 0 when not. Reads the installed inner version and the package's published
/// version the acceptance check kept in the run context, and probes the board type and
/// boot-loader revision.
int UPDATE_NeedEnvRepair(const UPDATE_RUN_S* pstRun);

/// The decision itself, on given values (the probes' fallbacks included).
/// Logs "Image need to update env" or "Local need to update env" when it answers 1.
int UPDATE_NeedEnvRepairFor(const char* pszInnerVersion, const char* pszBoardType,
                            const char* pszImagePubVersion, const char* pszUbootVersion);

/// 1 when the published version is at or above 22/15 (characters 4-5 and 7-8), else 0.
int UPDATE_IsEnvVersionNew(const char* pszImagePubVersion);

/// Reads both environment copies, erases both partitions over the block size S of the package
/// being installed, stores the CRC-32 of bytes 4..S-1 at offset 0 of each copy and writes
/// them back. 0 on success, -1 on any failure (logged).
/// A partition smaller than S is erased and written as a whole; the bytes it cannot hold count
/// as zeros in its checksum. Every erase block of both ranges is checked for a bad block
/// before anything is erased (a bad block fails the repair, nothing erased). A copy whose
/// erase was started always gets written back, also when an erase failed.
/// The package's published version comes from the run context (the acceptance check's).
int UPDATE_RepairEnvCrc(UPDATE_RUN_S* pstRun);

/// Sets one nvram entry through "/dev/hal_nvram". 0, or -1 (console message only).
int SetEnvToFlash(NVRAM_ENV_S* pstEnv);
