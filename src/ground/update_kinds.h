// The kinds of sub-image: one table whose row is everything the tool knows of a kind, its
// update-type bit, command-line words, package file name and slot, board profile entry and
// layout row, installer step, report word, single-image name and the host tool's word. The
// command line, the package table, the installer's checks and write sequence, the report, the
// single-image mode, the events and fwpack read it; none of them names a kind of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

// Update-type bits.
inline constexpr uint16_t UPDATE_TYPE_UIMAGE = 0x001;
inline constexpr uint16_t UPDATE_TYPE_PROGRAM = 0x002;
inline constexpr uint16_t UPDATE_TYPE_UBOOT = 0x004;
inline constexpr uint16_t UPDATE_TYPE_CONFIG = 0x008;
inline constexpr uint16_t UPDATE_TYPE_BOOTLOGO = 0x010;
inline constexpr uint16_t UPDATE_TYPE_ACTIVEX = 0x020;
inline constexpr uint16_t UPDATE_TYPE_SELF = 0x040;      // first-stage run: hand-over allowed
inline constexpr uint16_t UPDATE_TYPE_OEM = 0x080;
inline constexpr uint16_t UPDATE_TYPE_SLAVEUBOOT = 0x100;
inline constexpr uint16_t UPDATE_TYPE_SLAVEKERNEL = 0x200;
inline constexpr uint16_t UPDATE_TYPE_SLAVEPROGRAM = 0x400;
inline constexpr uint16_t UPDATE_TYPE_TVCONFIG = 0x800;
inline constexpr uint16_t UPDATE_TYPE_ALL = 0x0a3;

// Slots located relative to the board's program slot.
inline constexpr uint32_t UPDATE_SLOT_SELF_DELTA = 4;   // the package's own update tool
inline constexpr uint32_t UPDATE_SLOT_CUSTOM_DELTA = 6; // the OEM customization archive

/// The partition entries of a board profile, in the profile's order (BOARD_PROFILE_S).
enum class UPDATE_PART_E : uint8_t {
    PartTable, Uboot, Env, Config, Kernel, Program, Web, BackEnv, LogoEn, LogoNon,
    SlaveUboot, SlaveKernel, SlaveProgram, TvConfig,
    None, // the kind has no entry: no device, and its slot (if any) follows the program slot
};
inline constexpr size_t UPDATE_PART_COUNT = static_cast<size_t>(UPDATE_PART_E::None);

/// What a failed write of the kind's installer step does.
enum class UPDATE_STEP_E : uint8_t {
    None,     // no write of its own
    EndsCall, // the call ends with the writer's result
    GoesOn,   // the kind is noted as not written and the walk goes on (the web step)
    Config,   // the configuration step: its file system read-only first; goes on like the web
};

/// Where the board has the step.
enum class UPDATE_WHERE_E : uint8_t {
    Always,    // a board without the device fails the step
    WithDevice, // only where the profile names a device for the kind
    WithRow,   // only where the layout row has a size (a slave chip's partition)
};

/// The flash writer's rules for the kind's device (UPDATE_WriteFlash, UPDATE_WriteImage).
enum UPDATE_ROLE_E : uint8_t {
    UPDATE_ROLE_PLAIN = 0,
    UPDATE_ROLE_CONFIG = 1,   // only erased (or its runtime volume emptied)
    UPDATE_ROLE_PROGRAM = 2,  // nandwrite -o on yaffs2 systems
    UPDATE_ROLE_BOOT = 4,     // nandwrite_mboot on plain UBI systems
    UPDATE_ROLE_TVCONFIG = 8, // its UBI volume on plain UBI systems
};

/// The installer's write step of a kind. A call runs its steps in ucOrder (the slave chip's,
/// WithRow, last); a kind's step with usAlsoWith also runs in the calls of that main kind (the
/// slave chip's counterpart). The orders go in tens, so a new step finds its place between two.
struct UPDATE_KIND_STEP_S {
    UPDATE_STEP_E eRule;
    uint8_t ucOrder;
    UPDATE_WHERE_E eWhere;
    uint16_t usAlsoWith;
    const char* pszHeading; // logged when the step runs
    const char* pszFailed;  // logged when its write fails (nullptr: nothing of its own)
    uint8_t ucRate;         // posted after the step, ran or not (0: none)
    bool bDetailOnConsole;  // the detail line also goes to the console
    bool bBoot;             // the device boots from it: not rebooted into it half-written
};

/// The single-image mode's file of a kind, tried in ucOrder; it is staged as "/tmp/" + name.
struct UPDATE_KIND_SINGLE_S {
    uint8_t ucOrder; // 0: no single image
    const char* pszImage;
};

struct UPDATE_KIND_S {
    uint16_t usBit;
    const char* pszName;        // the kind's word in events and hand-overs (nullptr: none)
    const char* pszFileName;    // the package's name for the kind ("uImage.bin")
    const char* pszReport;      // word of the success report (nullptr: never reported)
    const char* apszWords[3];   // FILE words of the command line that select it
    bool bWordBack;             // UPDATE_AppendTypeName writes pszName for the kind alone
    const char* pszUsage;       // its line of the usage text, after its first word
    uint8_t ucUsageOrder;       // place among the usage text's kind lines (0: none)
    bool bUsageIfSupported;     // the line only where the board supports the kind
    UPDATE_PART_E ePart;        // profile entry: its device and slot
    uint8_t ucProgramDelta;     // without an entry: the slot is the program slot plus this
    int8_t cRow;                // layout row of its partition (-1: none)
    uint8_t ucRole;             // UPDATE_ROLE_E bits of its device
    bool bStopsGc;              // a call with the kind stops the JFFS2 collector threads
    bool bNoCustom;             // a call with the kind loads no customization archive
    UPDATE_KIND_STEP_S stStep;
    UPDATE_KIND_SINGLE_S stSingle;
    const char* pszTool;        // fwpack's word (nullptr: not one of fwpack's kinds)
    const char* pszToolAlias;   // fwpack's second word (nullptr: none)
};

/// Every kind, in bit order.
std::span<const UPDATE_KIND_S> UPDATE_Kinds();
/// The kinds with an installer write step (rules EndsCall, GoesOn, Config), in step order.
std::span<const UPDATE_KIND_S* const> UPDATE_KindsByStep();
/// The kinds with a usage line, in the usage text's order.
std::span<const UPDATE_KIND_S* const> UPDATE_KindsByUsage();
/// The kinds with a single image, in the order the single-image mode tries them.
std::span<const UPDATE_KIND_S* const> UPDATE_KindsBySingle();

/// The kind of exactly this bit, or nullptr.
const UPDATE_KIND_S* UPDATE_FindKind(uint32_t ulBit);
/// The kind one of whose FILE words is exactly the word, or nullptr.
const UPDATE_KIND_S* UPDATE_FindKindWord(std::string_view word);
/// The package's name for the kind of bit number ulBit, or nullptr when there is none.
const char* UPDATE_GetFileNameByBit(uint32_t ulBit);
/// The kind's word in events ("uImage"), or nullptr.
const char* UPDATE_KindName(uint32_t ulBit);
/// The bits of the kinds whose column is true (&UPDATE_KIND_S::bStopsGc).
uint32_t UPDATE_KindsWith(bool UPDATE_KIND_S::*pbColumn);
