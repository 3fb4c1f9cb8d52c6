#include "board_profile.h"

#include "update_cmd.h"
#include "update_log.h"
#include "update_raii.h"
#include "update_devpath.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>

const BOARD_PROFILE_S* g_pstBoardProfile = nullptr;

namespace {

constexpr uint32_t KiB = 1024;
constexpr uint32_t MiB = 1024 * 1024;

constexpr BOARD_PART_S kNone = {0, nullptr};

// Profile 0, the board this program serves: NAND.
constexpr BOARD_PROFILE_S kBoard0 = {
    .ulReserved = 1, .ulFlashType = FLASH_TYPE_NAND, .ulSupportType = 0xff,
    .stUboot = {0, "/dev/mtd1"}, .stEnv = {1, "/dev/mtd2"}, .stConfig = {2, "/dev/mtd3"},
    .stKernel = {3, "/dev/mtd4"}, .stProgram = {4, "/dev/mtd5"}, .stWeb = {5, "/dev/mtd6"},
    .stBackEnv = {9, "/dev/mtd7"},
};

// A profile as profile 0 but for the words and the entries fnEdit changes; only the selected
// profile is linked to a layout.
template <typename Edit>
constexpr BOARD_PROFILE_S Board0With(uint32_t ulReserved, uint32_t ulFlashType, uint32_t ulSupportType, Edit fnEdit)
{
    BOARD_PROFILE_S stProfile = kBoard0;
    stProfile.pstLayout = nullptr;
    stProfile.ulReserved = ulReserved;
    stProfile.ulFlashType = ulFlashType;
    stProfile.ulSupportType = ulSupportType;
    fnEdit(stProfile);
    return stProfile;
}

// How profiles 1 to 9 differ from profile 0 (5, the eMMC board, is a profile of its own).
constexpr auto kSameParts = [](BOARD_PROFILE_S&) {};

// 1: no web partition, backup environment on mtd6.
constexpr auto kNoWebParts = [](BOARD_PROFILE_S& p) {
    p.stWeb = kNone;
    p.stBackEnv = {9, "/dev/mtd6"};
};

// 3, 4 and 7: the logo devices on mtd2, the backup environment on mtd8.
constexpr void LogoParts(BOARD_PROFILE_S& p)
{
    p.stBackEnv = {9, "/dev/mtd8"};
    p.stLogoEn = {1, "/dev/mtd2"};
    p.stLogoNon = {7, "/dev/mtd2"};
}

// 3 (NOR) and 7 (NAND): the slave chip's entries too.
constexpr auto kSlaveParts = [](BOARD_PROFILE_S& p) {
    LogoParts(p);
    p.stSlaveUboot = {11, "/dev/mtd9"};
    p.stSlaveKernel = {12, "/dev/mtd10"};
    p.stSlaveProgram = {13, "/dev/mtd11"};
};

// 4: NOR, the web partition on mtd7.
constexpr auto kNorParts = [](BOARD_PROFILE_S& p) {
    LogoParts(p);
    p.stWeb = {5, "/dev/mtd7"};
};

// 6: no environment partition, TV configuration on mtd9.
constexpr auto kTvConfigParts = [](BOARD_PROFILE_S& p) {
    p.stEnv = kNone;
    p.stTvConfig = {14, "/dev/mtd9"};
};

// 9: no environment and no web partition.
constexpr auto kNoEnvNoWebParts = [](BOARD_PROFILE_S& p) {
    p.stEnv = kNone;
    p.stWeb = kNone;
};

// 5: eMMC.
constexpr BOARD_PROFILE_S kEmmcBoard = {
    .ulReserved = 1, .ulFlashType = FLASH_TYPE_NOR, .ulSupportType = 0x107f,
    .stPartTable = {0, "/dev/parttable"}, .stUboot = {1, "/dev/sda1"}, .stEnv = {10, "/dev/bootlogo_zh"},
    .stConfig = {2, "/dev/sda7"}, .stKernel = {3, "/dev/sda3"}, .stProgram = {4, "/dev/sda8"},
    .stWeb = {5, "/dev/sda6"}, .stLogoEn = {6, "/dev/bootlogo_en"}, .stLogoNon = {7, "/dev/bootlogo_non"},
    .stSlaveKernel = {14, "/dev/sda5"},
};


constexpr FLASH_PART_S kEmptyRow = {};

// Layout 0: 128 MiB NAND, erase block 128 KiB.
constexpr FLASH_LAYOUT_S kLayout0 = {{
    {"chip", 0x0, 0x8000000, 0x20000, 1},
    {"uboot", 0x0, 0xc0000, 0x20000, 1},
    {"env", 0xc0000, 0x80000, 0x20000, 1},
    {"config", 0x200000, 0x800000, 0x20000, 1},
    {"kernel", 0xa00000, 0x800000, 0x20000, 1},
    {"program", 0x1200000, 0x6880000, 0x20000, 1},
    {"ActiveX", 0x7b00000, 0x500000, 0x20000, 1},
    {"backenv", 0x7aa0000, 0x20000, 0x20000, 1},
    {"custom", 0x7ac0000, 0x40000, 0x20000, 1},
    kEmptyRow,
    kEmptyRow,
    kEmptyRow,
    {"bootlogo_zh.gz", 0x1c0000, 0x40000, 0x20000, 0},
    {"bootlogo_en.gz", 0x180000, 0x40000, 0x20000, 0},
    {"bootlogo_non.gz", 0x140000, 0x40000, 0x20000, 0},
    kEmptyRow,
    kEmptyRow,
    {"erasecnt", 0x7a80000, 0x20000, 0x20000, 1},
    kEmptyRow,
    kEmptyRow,
}};

// Layouts 1 to 9 are never selected by this program; they carry the chip, its erase block and
// the rows each board has, with the sizes known for them. Offsets and sizes not known are 0.
// Each row has its place, the same in every layout (layout 5 names three of them otherwise).
enum LayoutRow : uint8_t {
    ROW_CHIP, ROW_UBOOT, ROW_ENV, ROW_CONFIG, ROW_KERNEL, ROW_PROGRAM, ROW_ACTIVEX, ROW_BACKENV, ROW_CUSTOM,
    ROW_SLAVE_UBOOT, ROW_SLAVE_KERNEL, ROW_SLAVE_PROGRAM, ROW_LOGO_ZH, ROW_LOGO_EN, ROW_LOGO_NON, ROW_FENV,
    ROW_TVCONFIG, ROW_ERASECNT, ROW_PANIC, ROW_UBOOTBAK,
};
constexpr const char* kRowNames[FLASH_LAYOUT_ROWS] = {
    "chip", "uboot", "env", "config", "kernel", "program", "ActiveX", "backenv", "custom",
    "uboot_slave", "kernel_slave", "program_slave", "bootlogo_zh.gz", "bootlogo_en.gz", "bootlogo_non.gz", "fenv",
    "tvconfig", "erasecnt", "panic", "ubootbak",
};

constexpr void SetRowName(FLASH_PART_S& stRow, const char* pszName)
{
    size_t i = 0;
    for (; pszName[i] != '\0' && i + 1 < sizeof(stRow.szName); ++i) {
        stRow.szName[i] = pszName[i];
    }
    for (; i < sizeof(stRow.szName); ++i) {
        stRow.szName[i] = '\0';
    }
}

// A layout from a picture of its rows, one character each in row order: 'x' the row with flag
// 1, 'o' the row with flag 0, '.' an empty row. Every row has the chip's erase block; the chip
// row its offset and size; fnEdit sets the other sizes and offsets known.
template <typename Edit>
constexpr FLASH_LAYOUT_S Layout(const char (&szRows)[FLASH_LAYOUT_ROWS + 1], uint32_t ulChipOffset, uint32_t ulChipSize,
                                uint32_t ulErase, Edit fnEdit)
{
    FLASH_LAYOUT_S stLayout{};
    for (int i = 0; i < FLASH_LAYOUT_ROWS; ++i) {
        if (szRows[i] == 'x' || szRows[i] == 'o') {
            FLASH_PART_S& stRow = stLayout.astPart[i];
            SetRowName(stRow, kRowNames[i]);
            stRow.ulEraseSize = ulErase;
            stRow.ulFlag = szRows[i] == 'x' ? 1 : 0;
        }
    }
    stLayout.astPart[ROW_CHIP].ulOffset = ulChipOffset;
    stLayout.astPart[ROW_CHIP].ulSize = ulChipSize;
    fnEdit(stLayout.astPart);
    return stLayout;
}

using LayoutRows = FLASH_PART_S (&)[FLASH_LAYOUT_ROWS];
constexpr auto kKnownRows = [](LayoutRows) {};

// row:                                     0    5    10   15
// (then: the chip's offset, its size, its erase block)
constexpr FLASH_LAYOUT_S kLayout1 = Layout("xxxxxxxxx...ooo..x..", 0x0, 128 * MiB, 128 * KiB, [](LayoutRows a) {
    a[ROW_CONFIG].ulSize = 10 * MiB;
    a[ROW_ACTIVEX].ulSize = 12 * MiB;
});
constexpr FLASH_LAYOUT_S kLayout2 = Layout("xxxxxxxxx...ooo.....", 0x0, 16 * MiB, 64 * KiB, [](LayoutRows a) {
    a[ROW_LOGO_ZH] = {"bootlogo_zh.gz", 0x41000, 0x5000, 64 * KiB, 0};
    a[ROW_LOGO_EN] = {"bootlogo_en.gz", 0x46000, 0x5000, 64 * KiB, 0};
    a[ROW_LOGO_NON] = {"bootlogo_non.gz", 0x4b000, 0x5000, 64 * KiB, 0};
});
constexpr FLASH_LAYOUT_S kLayout3 = Layout("xxxxxxxxxxxxxxx.....", 0x0, 32 * MiB, 64 * KiB, [](LayoutRows a) {
    a[ROW_LOGO_ZH].ulSize = 64 * KiB;
    a[ROW_LOGO_EN].ulSize = 64 * KiB;
    a[ROW_LOGO_NON].ulSize = 64 * KiB;
});
constexpr FLASH_LAYOUT_S kLayout4 = Layout("xxxxxx......ooo.....", 0x0, 8 * MiB, 64 * KiB, kKnownRows);
// The eMMC board's layout.
constexpr FLASH_LAYOUT_S kLayout5 = Layout("xxxxxxxxo.x.ooo.....", 0x0, 0, 128 * KiB, [](LayoutRows a) {
    SetRowName(a[ROW_CHIP], "ssd_or_emmc");
    SetRowName(a[ROW_UBOOT], "boot");
    SetRowName(a[ROW_CONFIG], "cfg");
    a[ROW_PROGRAM].ulSize = 1024 * MiB;
});
constexpr FLASH_LAYOUT_S kLayout6 = Layout("xxxxxxxxx...oooxxx..", 0x1c0000, 128 * MiB, 128 * KiB, [](LayoutRows a) {
    a[ROW_TVCONFIG].ulSize = 10 * MiB;
});
constexpr FLASH_LAYOUT_S kLayout7 = Layout("xxxxxxxxxxxxooo..x..", 0x0, 128 * MiB, 128 * KiB, kKnownRows);
constexpr FLASH_LAYOUT_S kLayout8 = Layout("xxxxxxxxx...ooox.x..", 0x0, 128 * MiB, 128 * KiB, kKnownRows);
constexpr FLASH_LAYOUT_S kLayout9 = Layout("xxxxxx.xx...ooox.xxx", 0x2c0000, 128 * MiB, 128 * KiB, kKnownRows);

/// The profile with its layout link.
constexpr BOARD_PROFILE_S LinkedTo(BOARD_PROFILE_S stProfile, const FLASH_LAYOUT_S* pstLayout)
{
    stProfile.pstLayout = pstLayout;
    return stProfile;
}

// The table is read-only: profile 0, the one the program selects, carries its layout link
// from the start.
constexpr BOARD_PROFILE_S g_astProfiles[10] = {
    LinkedTo(kBoard0, &kLayout0),
    Board0With(1, FLASH_TYPE_NAND, 0x1f, kNoWebParts),
    Board0With(1, FLASH_TYPE_NAND, 0x1f, kSameParts),
    Board0With(0, FLASH_TYPE_NOR, 0x7ff, kSlaveParts),
    Board0With(1, FLASH_TYPE_NOR, 0xff, kNorParts),
    kEmmcBoard,
    Board0With(1, FLASH_TYPE_NAND, 0x8ff, kTvConfigParts),
    Board0With(1, FLASH_TYPE_NAND, 0x7ff, kSlaveParts),
    Board0With(1, FLASH_TYPE_NAND, 0xff, kSameParts),
    Board0With(1, FLASH_TYPE_NAND, 0xdf, kNoEnvNoWebParts),
};

const BOARD_ENTRY_S g_astBoards[10] = {
    {0, &g_astProfiles[0]}, {1, &g_astProfiles[1]}, {2, &g_astProfiles[2]}, {3, &g_astProfiles[3]},
    {4, &g_astProfiles[4]}, {5, &g_astProfiles[5]}, {6, &g_astProfiles[6]}, {7, &g_astProfiles[7]},
    {8, &g_astProfiles[8]}, {9, &g_astProfiles[9]},
};

const LAYOUT_ENTRY_S g_astLayouts[10] = {
    {0, &kLayout0}, {1, &kLayout1}, {2, &kLayout2}, {3, &kLayout3}, {4, &kLayout4},
    {5, &kLayout5}, {6, &kLayout6}, {7, &kLayout7}, {8, &kLayout8}, {9, &kLayout9},
};

} // namespace

const BOARD_ENTRY_S* UPDATE_FindBoardProfile(uint32_t ulBoardId)
{
    for (const BOARD_ENTRY_S& stEntry : g_astBoards) {
        if (stEntry.ulBoardId == ulBoardId) {
            return &stEntry;
        }
    }
    return nullptr;
}

const LAYOUT_ENTRY_S* UPDATE_FindFlashLayout(uint32_t ulLayoutId)
{
    for (const LAYOUT_ENTRY_S& stEntry : g_astLayouts) {
        if (stEntry.ulLayoutId == ulLayoutId) {
            return &stEntry;
        }
    }
    return nullptr;
}

int UPDATE_InitBoardProfile(const BOARD_PROFILE_S** ppstProfile)
{
    const BOARD_ENTRY_S* pstBoard = UPDATE_FindBoardProfile(0);
    if (pstBoard == nullptr || pstBoard->pstProfile == nullptr) {
        return -1;
    }
    const LAYOUT_ENTRY_S* pstLayout = UPDATE_FindFlashLayout(0);
    if (pstLayout == nullptr || pstLayout->pstLayout == nullptr) {
        return -1;
    }
    // Profile 0 is linked to layout 0 in the table itself: nothing of it is written here.
    if (pstBoard->pstProfile->pstLayout != pstLayout->pstLayout) {
        return -1;
    }
    if (ppstProfile != nullptr) {
        *ppstProfile = pstBoard->pstProfile;
    }
    return 0;
}

int UPDATE_CountMtd()
{
    UniqueFile file(fopen(DevicePath("/proc/mtd").c_str(), "re"));
    if (!file) {
        UPDATE_LOG("Failed to open %s", strerror(errno));
        return 0;
    }
    char szLine[512];
    int iCount = 0;
    bool bLineStart = true;
    while (fgets(szLine, sizeof(szLine), file.get()) != nullptr) {
        // A line longer than the buffer arrives in pieces; only its first piece counts.
        if (bLineStart && strncmp(szLine, "mtd", 3) == 0) {
            ++iCount;
        }
        size_t ulLen = strlen(szLine);
        bLineStart = ulLen > 0 && szLine[ulLen - 1] == '\n';
    }
    return iCount;
}

void UPDATE_KillJffs2Gc()
{
    int iCount = UPDATE_CountMtd();
    for (int i = 0; i < iCount; ++i) {
        char szCmd[512];
        snprintf(szCmd, sizeof(szCmd), "killall -9 jffs2_gcd_mtd%d", i);
        UPDATE_LOG("kill cmd %s", szCmd);
        UPDATE_ExecCmd(szCmd);
    }
}

bool UPDATE_IsPartDevice(const BOARD_PART_S& stPart, const char* pszDev)
{
    return stPart.pszMtd != nullptr && pszDev != nullptr && strcmp(stPart.pszMtd, pszDev) == 0;
}

const BOARD_PART_S* UPDATE_ProfilePart(const BOARD_PROFILE_S* pstProfile, UPDATE_PART_E ePart)
{
    // The entries in the profile's order, as UPDATE_PART_E numbers them.
    static constexpr BOARD_PART_S BOARD_PROFILE_S::*kParts[] = {
        &BOARD_PROFILE_S::stPartTable,    &BOARD_PROFILE_S::stUboot,       &BOARD_PROFILE_S::stEnv,
        &BOARD_PROFILE_S::stConfig,       &BOARD_PROFILE_S::stKernel,      &BOARD_PROFILE_S::stProgram,
        &BOARD_PROFILE_S::stWeb,          &BOARD_PROFILE_S::stBackEnv,     &BOARD_PROFILE_S::stLogoEn,
        &BOARD_PROFILE_S::stLogoNon,      &BOARD_PROFILE_S::stSlaveUboot,  &BOARD_PROFILE_S::stSlaveKernel,
        &BOARD_PROFILE_S::stSlaveProgram, &BOARD_PROFILE_S::stTvConfig,
    };
    static_assert(std::size(kParts) == UPDATE_PART_COUNT);
    const size_t ulPart = static_cast<size_t>(ePart);
    if (pstProfile == nullptr || ulPart >= UPDATE_PART_COUNT) {
        return nullptr;
    }
    return &(pstProfile->*kParts[ulPart]);
}

const BOARD_PART_S* UPDATE_KindPart(const BOARD_PROFILE_S* pstProfile, const UPDATE_KIND_S& stKind)
{
    return UPDATE_ProfilePart(pstProfile, stKind.ePart);
}

uint32_t UPDATE_KindSlot(const BOARD_PROFILE_S* pstProfile, const UPDATE_KIND_S& stKind)
{
    const BOARD_PART_S* pstPart = UPDATE_KindPart(pstProfile, stKind);
    return pstPart != nullptr ? pstPart->ulFileIndex : pstProfile->stProgram.ulFileIndex + stKind.ucProgramDelta;
}

bool UPDATE_IsRoleDevice(uint8_t ucRole, const char* pszDev)
{
    for (const UPDATE_KIND_S& stKind : UPDATE_Kinds()) {
        const BOARD_PART_S* pstPart = UPDATE_KindPart(g_pstBoardProfile, stKind);
        if ((stKind.ucRole & ucRole) != 0 && pstPart != nullptr && UPDATE_IsPartDevice(*pstPart, pszDev)) {
            return true;
        }
    }
    return false;
}
