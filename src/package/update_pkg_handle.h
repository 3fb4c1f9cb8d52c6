// The package of a run, opened once and read once. The one read that verifies the package (its
// checksum, and with keys built in its signature) is also the read that everything else of the
// run comes from: the version head, the board list and the sub-image table (also where it
// reaches past byte 4096) are kept from it, and every sub-image the run writes, unpacks or
// starts is copied out of the same blocks into a private, sealed memory file that no process
// can change afterwards. Writers, the tool's start and the customization read those copies,
// never the package file again.
//
// A sub-image that does not fit the memory the board can spare for copies is copied later, on
// its own, just before it is used, and that copy is compared with the SHA-256 digest taken of
// it in the verifying read: a difference (the source changed since the check) refuses it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "update_pkg_digest.h"
#include "update_package.h"
#include "update_verify.h"

inline constexpr uint32_t UPDATE_PKG_MAX_SLOTS = 64; // slots a run can keep private copies of

/// What a run wants of its package, decided once the sub-image table has been read (within the
/// verifying read, before the sub-images stream past).
struct UPDATE_PKG_WANT_S {
    uint64_t ullSlots = 0;            // bit i: slot i is written, unpacked or started by the run
    uint64_t ullDigestSlots = 0;      // bit i: slot i only gets its digest taken (copied later if needed)
    const char* pszRelocate = nullptr; // the whole package is also written, as read, to this fresh file
};

/// Decides the wants from the table as read; pvCtx is the caller's.
using UPDATE_PKG_PLAN_FN = void (*)(void* pvCtx, const UPDATE_FILE_STRUCT_S* pstTable, uint32_t ulCount,
                                    UPDATE_PKG_WANT_S* pstWant);

struct UPDATE_PKG_S {
    int iFd = -1;                       // the package, open from its read to the end of the run
    char szPath[512] = {};              // the path it was opened from (for messages)
    uint8_t aucHead[UPDATE_PKG_HEAD_SIZE] = {}; // bytes 0..4095 of the read (zeros past a short file)
    uint64_t ullHeadGot = 0;
    UPDATE_FILE_STRUCT_S* pstTable = nullptr;   // the table as read, nullptr when it is not usable
    uint32_t ulCount = 0;
    UPDATE_PKG_SCAN_S stScan = {};      // checksum, size, signature trailer and digest of the read
    int iRead = 0;                      // 1 once the read completed
    int iVerified = 0;                  // 1 once UPDATE_PkgVerify accepted it
    bool bSignatureRefused = false;     // UPDATE_PkgVerify refused the signature of a matching checksum
    int aiCopy[UPDATE_PKG_MAX_SLOTS];   // sealed memory file per slot, -1 when none
    uint8_t aaucDigest[UPDATE_PKG_MAX_SLOTS][32] = {}; // SHA-256 of slots copied later
    uint64_t ullDigested = 0;           // bit i: aaucDigest[i] holds slot i's digest
    uint64_t ullCopyBytes = 0;          // bytes held in copies made during the read
    uint64_t ullBudget = 0;             // bytes of memory the read could spend on copies
    int iRelocated = 0;                 // 1: szRelocated holds the package, written from the read
    char szRelocated[512] = {};
    int iRelocateWanted = 0;            // 1: a relocation was asked for
    int iDigests = 0;                   // digest block before the signature: 1 read, 0 none, -1 unreadable
    UPDATE_DIGEST_BLOCK_S stDigests = {};
    int iWantWhole = 0;                 // set before the read: 1 also takes the SHA-256 of the whole file
    int iWholeTaken = 0;                // 1 once aucWhole holds it (the read completed)
    uint8_t aucWhole[32] = {};          // SHA-256 of every byte the read verified

    UPDATE_PKG_S();
    ~UPDATE_PKG_S();
    UPDATE_PKG_S(const UPDATE_PKG_S&) = delete;
    UPDATE_PKG_S& operator=(const UPDATE_PKG_S&) = delete;
};

/// Opens the package and reads it once: checksum (and with iHash the digest of the signed part),
/// head, table, the wanted private copies and digests, and with iWantWhole set the SHA-256 of
/// the whole file (the digest a rollout server gives). pfnPlan may be nullptr (nothing wanted).
/// Logs the table's messages ("sub image count %lu", a table that does not fit). 0 when the file
/// was read whole (the table may still be unusable: pstTable nullptr), -1 when it could not be
/// opened or read ("Get patifition failed. BinFile:%s" or the read's message).
int UPDATE_PkgRead(UPDATE_PKG_S* pstPkg, const char* pszPath, UPDATE_PKG_PLAN_FN pfnPlan, void* pvCtx);

/// The verification of the read: its checksum against ulCrcNum and, with keys built in, its
/// signature (inside the events' "signature" phase). Logs "Read head crc: %u, count file crc:
/// %u." and the signature line. 0 or -1; bSignatureRefused tells a refused signature from a
/// checksum that does not match.
int UPDATE_PkgVerify(UPDATE_PKG_S* pstPkg, uint32_t ulCrcNum);

/// The record of a slot as read, or nullptr.
const UPDATE_FILE_STRUCT_S* UPDATE_PkgSlot(const UPDATE_PKG_S* pstPkg, uint32_t ulSlot);

/// The sealed private copy of a slot's bytes (made now, and compared with the read's digest, when
/// it was not made during the read). The descriptor stays the handle's. -1 (logged) when the
/// slot has no copy and none can be made that equals the verified bytes.
int UPDATE_PkgImage(UPDATE_PKG_S* pstPkg, uint32_t ulSlot);

/// Frees a slot's copy made after the read once it is no longer needed (its memory goes back to
/// the board; it can be made again against its digest). Copies made in the read stay.
void UPDATE_PkgDropImage(UPDATE_PKG_S* pstPkg, uint32_t ulSlot);

/// Name under which a child process opens a descriptor of this process: "/proc/<pid>/fd/<n>".
/// 0, or -1 when it does not fit.
int UPDATE_PkgFdPath(int iFd, char* pszOut, size_t ulSize);

/// Makes a sealed private memory file holding ulLen bytes of iSrcFd from ullOffset. With
/// pucDigest the bytes' SHA-256 must equal it. A descriptor or -1.
int UPDATE_PkgSealedCopy(const char* pszName, int iSrcFd, uint64_t ullOffset, uint64_t ullLen,
                         const uint8_t* pucDigest);

/// Memory the board can spare for private copies: half of what /proc/meminfo calls available.
uint64_t UPDATE_PkgCopyBudget();
