// The table of kinds. A kind is added by adding its row here, and nothing else: the compile-time
// checks below refuse a row whose bit, words, file name or places in the orders collide.
//
// A test build compiles this file once more with UPDATE_KIND_TEST_ROWS naming a file of further
// rows; that object defines every symbol of this file, so a test program linked with it uses
// its table instead of the library's.
#include "update_kinds.h"

#include <array>
#include <string_view>

namespace {

using P = UPDATE_PART_E;
using S = UPDATE_STEP_E;
using W = UPDATE_WHERE_E;

// Holds the constant table of update kinds and answers lookups and ordered walks over it. While
// compiling, RowsAreSound checks the rows, then CountBy and SortBy derive three arrays of pointers
// into the table, one each for the step, usage and single orders. At run time the functions at the
// end only read this data, so they need no lock and no set-up call. A column that a row does not
// name keeps its default, and an order of 0 means the row has no place in that order.
constexpr UPDATE_KIND_S kKinds[] = {
    {.usBit = UPDATE_TYPE_UIMAGE, .pszName = "uImage", .pszFileName = "uImage.bin", .pszReport = "uImage",
     .apszWords = {"uImage"}, .bWordBack = true, .pszUsage = "update uImage  of device", .ucUsageOrder = 1,
     .ePart = P::Kernel, .cRow = 4, .bStopsGc = true,
     .stStep = {.eRule = S::EndsCall, .ucOrder = 10, .pszHeading = "update uImage......",
                .pszFailed = "update uImage failed.", .ucRate = 60, .bDetailOnConsole = true, .bBoot = true},
     .stSingle = {1, "uImage"}, .pszTool = "uImage"},
    {.usBit = UPDATE_TYPE_PROGRAM, .pszName = "program", .pszFileName = "Program.bin", .pszReport = "program",
     .apszWords = {"program", "program.img"}, .bWordBack = true, .pszUsage = "update program of device",
     .ucUsageOrder = 2,
     .ePart = P::Program, .cRow = 5, .ucRole = UPDATE_ROLE_PROGRAM, .bStopsGc = true,
     .stStep = {.eRule = S::EndsCall, .ucOrder = 20, .pszHeading = "update program......",
                .pszFailed = "update program failed.", .ucRate = 65},
     .stSingle = {2, "program.img"}, .pszTool = "program"},
    {.usBit = UPDATE_TYPE_UBOOT, .pszName = "uboot", .pszFileName = "Uboot.bin", .pszReport = "uboot",
     .apszWords = {"u-boot", "u-boot.bin", "uboot"}, .bWordBack = true, .pszUsage = "update u-boot  of device",
     .ucUsageOrder = 4,
     .ePart = P::Uboot, .cRow = 1, .ucRole = UPDATE_ROLE_BOOT, .bStopsGc = true, .bNoCustom = true,
     .stStep = {.eRule = S::EndsCall, .ucOrder = 50, .pszHeading = "loading u-boot.bin....",
                .pszFailed = "update uboot failed.", .ucRate = 85, .bBoot = true},
     .stSingle = {4, "u-boot.bin"}, .pszTool = "u-boot", .pszToolAlias = "uboot"},
    // Only erased (or its runtime volume emptied): no image of the package is written there.
    {.usBit = UPDATE_TYPE_CONFIG, .pszName = "config", .pszFileName = "Config.bin", .pszReport = "config",
     .apszWords = {"config", "config.img"}, .bWordBack = true, .pszUsage = "update config of device",
     .ucUsageOrder = 3,
     .ePart = P::Config, .cRow = 3, .ucRole = UPDATE_ROLE_CONFIG, .bStopsGc = true,
     .stStep = {.eRule = S::Config, .ucOrder = 60, .pszHeading = "loading config...."},
     .pszTool = "config"},
    {.usBit = UPDATE_TYPE_BOOTLOGO, .pszName = "bootlogo", .pszFileName = "Bootlog.bin", .pszReport = "bootlogo",
     .ePart = P::None, .cRow = -1, .bStopsGc = true},
    {.usBit = UPDATE_TYPE_ACTIVEX, .pszName = "activex", .pszFileName = "Activex.bin", .pszReport = "activex",
     .apszWords = {"activex", "activex.img"}, .bWordBack = true, .pszUsage = "update activex and logo of device",
     .ucUsageOrder = 5,
     .ePart = P::Web, .cRow = 6, .ucRole = UPDATE_ROLE_PROGRAM, .bStopsGc = true,
     .stStep = {.eRule = S::GoesOn, .ucOrder = 40, .pszHeading = "update web oem activex & logo......", .ucRate = 80},
     .stSingle = {3, "activex.img"}, .pszTool = "activex"},
    // The package's own update tool: unpacked to /tmp/busybox, written to no partition.
    {.usBit = UPDATE_TYPE_SELF, .pszFileName = "Update.bin",
     .ePart = P::None, .ucProgramDelta = UPDATE_SLOT_SELF_DELTA, .cRow = -1,
     .pszTool = "update"},
    // The customization archive: unpacked to /tmp/custom.zip in every call without the boot loader.
    {.usBit = UPDATE_TYPE_OEM, .pszName = "oem", .pszFileName = "Oem.bin", .pszReport = "oem",
     .ePart = P::None, .ucProgramDelta = UPDATE_SLOT_CUSTOM_DELTA, .cRow = -1,
     .pszTool = "custom"},
    {.usBit = UPDATE_TYPE_SLAVEUBOOT, .pszName = "slaveuboot", .pszFileName = "SlaveUboot.bin",
     .pszReport = "slave_uboot",
     .apszWords = {"slaveuboot"}, .bWordBack = true, .pszUsage = "update slave uboot of device", .ucUsageOrder = 6,
     .bUsageIfSupported = true,
     .ePart = P::SlaveUboot, .cRow = 9,
     .stStep = {.eRule = S::EndsCall, .ucOrder = 90, .eWhere = W::WithRow, .usAlsoWith = UPDATE_TYPE_UBOOT,
                .pszHeading = "loading slave u-boot.bin....", .pszFailed = "update uboot failed.", .bBoot = true},
     .stSingle = {5, "u-boot_slave.bin"}, .pszTool = "slaveuboot", .pszToolAlias = "slave_uboot"},
    {.usBit = UPDATE_TYPE_SLAVEKERNEL, .pszName = "slavekernel", .pszFileName = "SlaveKernel.bin",
     .pszReport = "slave_kernel",
     .apszWords = {"slavekernel"}, .bWordBack = true, .pszUsage = "update slave kernel of device", .ucUsageOrder = 7,
     .bUsageIfSupported = true,
     .ePart = P::SlaveKernel, .cRow = 10,
     .stStep = {.eRule = S::EndsCall, .ucOrder = 70, .eWhere = W::WithRow, .usAlsoWith = UPDATE_TYPE_UIMAGE,
                .pszHeading = "update slave uImage......", .pszFailed = "update slave uImage failed.", .ucRate = 90,
                .bBoot = true},
     .stSingle = {6, "uImage_slave"}, .pszTool = "slavekernel", .pszToolAlias = "slave_kernel"},
    {.usBit = UPDATE_TYPE_SLAVEPROGRAM, .pszName = "slaveprogram", .pszFileName = "SlaveProgram.bin",
     .pszReport = "slave_program",
     .apszWords = {"slaveprogram"}, .bWordBack = true, .pszUsage = "update slave program of device",
     .ucUsageOrder = 8, .bUsageIfSupported = true,
     .ePart = P::SlaveProgram, .cRow = 11,
     .stStep = {.eRule = S::EndsCall, .ucOrder = 80, .eWhere = W::WithRow, .usAlsoWith = UPDATE_TYPE_PROGRAM,
                .pszHeading = "update slave program......", .pszFailed = "update slave program failed.",
                .ucRate = 95},
     .stSingle = {7, "program_slave.img"}, .pszTool = "slaveprogram", .pszToolAlias = "slave_program"},
    // Written to the board's TV-configuration device (where the writer keeps its UBI volume rule);
    // a relaunch's words leave it out.
    {.usBit = UPDATE_TYPE_TVCONFIG, .pszName = "tvconfig", .pszFileName = "TvConfig.bin", .pszReport = "tvconfig",
     .apszWords = {"tvconfig", "tvconfig.img"},
     .ePart = P::TvConfig, .cRow = 16, .ucRole = UPDATE_ROLE_TVCONFIG,
     .stStep = {.eRule = S::EndsCall, .ucOrder = 30, .eWhere = W::WithDevice, .pszHeading = "update tvconfig......",
                .pszFailed = "update tvconfig failed.", .ucRate = 70},
     .pszTool = "tvconfig"},
#ifdef UPDATE_KIND_TEST_ROWS
#include UPDATE_KIND_TEST_ROWS
#endif
};

// Taken from the array itself, so rows added through UPDATE_KIND_TEST_ROWS are counted and pass
// through the same checks.
constexpr size_t kCount = std::size(kKinds);

// Null equals nothing here, not even another null. Two rows that both leave out an optional name,
// such as pszToolAlias, therefore do not collide. The string_view compares the characters;
// comparing the pointers would say nothing about equal text.
constexpr bool Same(const char* a, const char* b)
{
    return a != nullptr && b != nullptr && std::string_view(a) == b;
}

// Tests each row on its own and then against the rows before it, which covers every pair once.
// Strictly ascending bits also rule out two rows with the same bit, and UPDATE_FindKind depends on
// that because it stops at the first match. A false result ends the build at the static_assert.
constexpr bool RowsAreSound()
{
    for (size_t i = 0; i < kCount; ++i) {
        const UPDATE_KIND_S& k = kKinds[i];
        // One bit each, ascending: the table's order is the bit order.
        if (k.usBit == 0 || (k.usBit & (k.usBit - 1)) != 0 || (i > 0 && kKinds[i - 1].usBit >= k.usBit)) {
            return false;
        }
        // A file name is required, and a partition and a step rule come together or not at all:
        // the two sides are equal exactly when one is set without the other. ucProgramDelta is
        // reserved for rows without a partition, as in the UPDATE_TYPE_SELF and UPDATE_TYPE_OEM
        // rows.
        if (k.pszFileName == nullptr || (k.ePart == P::None) == (k.stStep.eRule != S::None) ||
            (k.ePart != P::None && k.ucProgramDelta != 0)) {
            return false;
        }
        if (k.bWordBack && (k.pszName == nullptr || k.apszWords[0] == nullptr)) {
            return false;
        }
        // A usage place needs both a usage text and a first word, and having both requires a
        // place. The tvconfig row has words but no usage text, so its order has to stay 0.
        if ((k.ucUsageOrder != 0) != (k.pszUsage != nullptr && k.apszWords[0] != nullptr)) {
            return false;
        }
        // Order and image name are set together, and only for a kind that has a partition.
        if ((k.stSingle.ucOrder != 0) != (k.stSingle.pszImage != nullptr) ||
            (k.stSingle.ucOrder != 0 && k.ePart == P::None)) {
            return false;
        }
        for (size_t j = 0; j < i; ++j) {
            const UPDATE_KIND_S& o = kKinds[j];
            // Tool name and alias are compared crosswise in both directions because only earlier
            // rows are visited, so neither spelling may lead to two kinds. Orders are compared
            // only when they are not 0; otherwise the config and bootlogo rows, which both lack a
            // single order, would be refused.
            if (Same(k.pszName, o.pszName) || Same(k.pszFileName, o.pszFileName) || Same(k.pszTool, o.pszTool) ||
                Same(k.pszToolAlias, o.pszTool) || Same(k.pszTool, o.pszToolAlias) ||
                Same(k.pszToolAlias, o.pszToolAlias) ||
                (k.stStep.ucOrder != 0 && k.stStep.ucOrder == o.stStep.ucOrder) ||
                (k.ucUsageOrder != 0 && k.ucUsageOrder == o.ucUsageOrder) ||
                (k.stSingle.ucOrder != 0 && k.stSingle.ucOrder == o.stSingle.ucOrder)) {
                return false;
            }
            for (const char* pszWord : k.apszWords) {
                if (Same(pszWord, "all")) {
                    return false;
                }
                // A word belongs to one row only, since UPDATE_FindKindWord returns the first row
                // that holds it. Unused word slots are null and pass through Same as different.
                for (const char* pszOther : o.apszWords) {
                    if (Same(pszWord, pszOther)) {
                        return false;
                    }
                }
            }
        }
    }
    return true;
}
static_assert(RowsAreSound(), "a row of the kinds table collides with another or misses a column");

// The rows that have a place in one of the orders, sorted by it.
template <typename Key>
constexpr size_t CountBy(Key key)
{
    // Gives SortBy its array length as a template argument, so it must count exactly the rows that
    // SortBy places.
    size_t n = 0;
    for (const UPDATE_KIND_S& k : kKinds) {
        n += key(k) != 0 ? 1 : 0;
    }
    return n;
}

// Collects the rows rank by rank instead of swapping them. Gaps between ranks cost nothing but
// compile time, so a new step can take 25 between 20 and 30 without renumbering.
template <size_t N, typename Key>
constexpr std::array<const UPDATE_KIND_S*, N> SortBy(Key key)
{
    std::array<const UPDATE_KIND_S*, N> out{};
    size_t n = 0;
    // Rank 0 is left out because it means no place. The upper bound must cover the largest key: a
    // row above 255 would be counted by CountBy but not placed, leaving a null pointer at the end
    // of the array.
    for (unsigned uRank = 1; uRank <= 255; ++uRank) {
        for (const UPDATE_KIND_S& k : kKinds) {
            if (key(k) == uRank) {
                // Points into kKinds and copies nothing, so a row has the same address here as in
                // the result of UPDATE_FindKind.
                out[n++] = &k;
            }
        }
    }
    return out;
}

// The braces refuse a narrowing conversion, so changing the column to a signed type stops the
// build. Counting and sorting share one key, which keeps length and content in agreement.
constexpr auto kStepKey = [](const UPDATE_KIND_S& k) { return unsigned{k.stStep.ucOrder}; };
constexpr auto kUsageKey = [](const UPDATE_KIND_S& k) { return unsigned{k.ucUsageOrder}; };
constexpr auto kSingleKey = [](const UPDATE_KIND_S& k) { return unsigned{k.stSingle.ucOrder}; };

// Without test rows this gives nine entries: uImage (10), program (20), tvconfig (30), activex
// (40), uboot (50), config (60), slavekernel (70), slaveprogram (80) and slaveuboot (90).
constexpr auto kByStep = SortBy<CountBy(kStepKey)>(kStepKey);
constexpr auto kByUsage = SortBy<CountBy(kUsageKey)>(kUsageKey);
// Shorter than the step order: config and tvconfig have a step but no single image, which leaves
// seven entries.
constexpr auto kBySingle = SortBy<CountBy(kSingleKey)>(kSingleKey);

} // namespace

// The span refers to static data and stays valid for the whole run; walking it gives ascending
// bits.
std::span<const UPDATE_KIND_S> UPDATE_Kinds()
{
    return kKinds;
}

std::span<const UPDATE_KIND_S* const> UPDATE_KindsByStep()
{
    return kByStep;
}

std::span<const UPDATE_KIND_S* const> UPDATE_KindsByUsage()
{
    return kByUsage;
}

std::span<const UPDATE_KIND_S* const> UPDATE_KindsBySingle()
{
    return kBySingle;
}

// Takes the bit's value, not its position. Zero or a mask of several bits finds nothing, because
// each row holds exactly one bit.
const UPDATE_KIND_S* UPDATE_FindKind(uint32_t ulBit)
{
    for (const UPDATE_KIND_S& stKind : kKinds) {
        if (stKind.usBit == ulBit) {
            return &stKind;
        }
    }
    return nullptr;
}

// The match is exact and case-sensitive, and looks at apszWords alone. "u-boot", "u-boot.bin" and
// "uboot" all find the uboot row, while "slave_uboot", which is only a tool alias, finds none.
const UPDATE_KIND_S* UPDATE_FindKindWord(std::string_view word)
{
    for (const UPDATE_KIND_S& stKind : kKinds) {
        for (const char* pszWord : stKind.apszWords) {
            // The null test has to come first, since comparing a string_view with a null pointer
            // is undefined.
            if (pszWord != nullptr && word == pszWord) {
                return &stKind;
            }
        }
    }
    return nullptr;
}

const char* UPDATE_GetFileNameByBit(uint32_t ulBit)
{
    // Here ulBit is a position: 3 becomes the mask 8 for UPDATE_FindKind. The limit of 16 also
    // keeps the shift defined, as shifting by 32 or more would not be.
    const UPDATE_KIND_S* pstKind = ulBit < 16 ? UPDATE_FindKind(1U << ulBit) : nullptr;
    return pstKind != nullptr ? pstKind->pszFileName : nullptr;
}

// Takes a bit value again, like UPDATE_FindKind. Null has two meanings: no such row, or a row
// without a name, as for UPDATE_TYPE_SELF.
const char* UPDATE_KindName(uint32_t ulBit)
{
    const UPDATE_KIND_S* pstKind = UPDATE_FindKind(ulBit);
    return pstKind != nullptr ? pstKind->pszName : nullptr;
}

// The caller picks the column by member pointer: &UPDATE_KIND_S::bStopsGc yields the bits of
// uImage, program, uboot, config, bootlogo and activex joined in one mask. Only direct bool
// members fit, so a flag inside stStep, such as bBoot, cannot be asked for this way.
uint32_t UPDATE_KindsWith(bool UPDATE_KIND_S::*pbColumn)
{
    uint32_t ulBits = 0;
    for (const UPDATE_KIND_S& stKind : kKinds) {
        ulBits |= stKind.*pbColumn ? stKind.usBit : 0U;
    }
    return ulBits;
}
