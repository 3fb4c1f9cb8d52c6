/*
 * Compares the tables of boards and flash layouts with values written out here, and tries the
 * helpers that match device names, count MTD partitions and stop the jffs2 collectors. The table
 * tests look entries up by id and read them in place; UPDATE_InitBoardProfile is the step that
 * links a layout into the selected profile. The Mtd tests run in a device root, where the test
 * writes /proc/mtd itself and FakeKillall has to be in place before the collectors are killed. A
 * deliberate change to a table has to be repeated in the expected rows.
 */
#include "board_profile.h"

#include "support/device_root.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

TEST(BoardProfile, InitSelectsProfileZeroWithLayoutZero)
{
    const BOARD_PROFILE_S* pstProfile = nullptr;
    ASSERT_EQ(0, UPDATE_InitBoardProfile(&pstProfile));
    ASSERT_NE(nullptr, pstProfile);
    // Pointers are compared, not contents: the caller gets the registry's own entry, linked to the
    // registry's own layout, and not a copy.
    EXPECT_EQ(UPDATE_FindBoardProfile(0)->pstProfile, pstProfile);
    EXPECT_EQ(UPDATE_FindFlashLayout(0)->pstLayout, pstProfile->pstLayout);
    EXPECT_EQ(1u, pstProfile->ulReserved);
    EXPECT_EQ(FLASH_TYPE_NAND, pstProfile->ulFlashType);
    EXPECT_EQ(0xffu, pstProfile->ulSupportType);
    // The slave kinds and the TV configuration are never accepted on this board.
    EXPECT_EQ(0u, pstProfile->ulSupportType & 0xf00u);
}

TEST(BoardProfile, RegistriesHoldIdsZeroToNineInOrder)
{
    // An entry's position has to agree with the id stored in it, and the first id past the end as
    // well as the largest 32-bit value must give nullptr rather than a neighbouring entry.
    for (uint32_t id = 0; id < 10; ++id) {
        const BOARD_ENTRY_S* pstBoard = UPDATE_FindBoardProfile(id);
        ASSERT_NE(nullptr, pstBoard);
        EXPECT_EQ(id, pstBoard->ulBoardId);
        EXPECT_NE(nullptr, pstBoard->pstProfile);
        const LAYOUT_ENTRY_S* pstLayout = UPDATE_FindFlashLayout(id);
        ASSERT_NE(nullptr, pstLayout);
        EXPECT_EQ(id, pstLayout->ulLayoutId);
        EXPECT_NE(nullptr, pstLayout->pstLayout);
    }
    EXPECT_EQ(nullptr, UPDATE_FindBoardProfile(10));
    EXPECT_EQ(nullptr, UPDATE_FindFlashLayout(0xffffffffu));
    // Only the selected profile gets its layout linked.
    const BOARD_PROFILE_S* pstProfile = nullptr;
    // Init is called here too, so that the check on board 8 means something when this test runs
    // alone: without it no profile would have been linked yet.
    ASSERT_EQ(0, UPDATE_InitBoardProfile(&pstProfile));
    EXPECT_EQ(nullptr, UPDATE_FindBoardProfile(8)->pstProfile->pstLayout);
}

// Gives for example "4:/dev/mtd5". The null check is needed because a null pointer must not be
// appended to a std::string. The index is printed for an absent device as well, so a wrong index
// there is also noticed.
std::string Dev(const BOARD_PART_S& stPart)
{
    return stPart.pszMtd != nullptr ? std::to_string(stPart.ulFileIndex) + ":" + stPart.pszMtd
                                    : std::to_string(stPart.ulFileIndex) + ":-";
}

// Every entry of a profile in order, as "index:device" ("-" for absent).
std::string Entries(const BOARD_PROFILE_S& p)
{
    // This order fixes the position of each word in the expected strings below: in board 0 the
    // sixth word, "4:/dev/mtd5", is the program. An entry added or moved here shifts all of those
    // strings. Every word is followed by a blank, the last one included, so they end in a blank
    // too.
    const BOARD_PART_S* apst[] = {&p.stPartTable, &p.stUboot, &p.stEnv, &p.stConfig, &p.stKernel,
                                  &p.stProgram, &p.stWeb, &p.stBackEnv, &p.stLogoEn, &p.stLogoNon,
                                  &p.stSlaveUboot, &p.stSlaveKernel, &p.stSlaveProgram, &p.stTvConfig};
    std::string out;
    for (const BOARD_PART_S* pst : apst) {
        out += Dev(*pst) + " ";
    }
    return out;
}

TEST(BoardProfile, ProfilesCarryTheirDevicesAndPackageSlots)
{
    // Shared by boards 0, 2 and 8, which differ in other fields or not at all. The number before
    // the colon is the package slot and is independent of the device number: the backup
    // environment sits in slot 9 but on /dev/mtd7.
    const std::string board0 = "0:- 0:/dev/mtd1 1:/dev/mtd2 2:/dev/mtd3 3:/dev/mtd4 4:/dev/mtd5 5:/dev/mtd6 "
                               "9:/dev/mtd7 0:- 0:- 0:- 0:- 0:- 0:- ";
    // Several entries may name one device: on boards 3, 4 and 7 the environment and both logos are
    // on /dev/mtd2, with slots 1, 1 and 7. Neither the device nor the slot alone therefore
    // identifies an entry.
    struct {
        uint32_t ulId, ulReserved, ulFlashType, ulSupport;
        std::string entries;
    } const cases[] = {
        {0, 1, 2, 0xff, board0},
        {1, 1, 2, 0x1f, "0:- 0:/dev/mtd1 1:/dev/mtd2 2:/dev/mtd3 3:/dev/mtd4 4:/dev/mtd5 0:- 9:/dev/mtd6 0:- 0:- 0:- 0:- 0:- 0:- "},
        {2, 1, 2, 0x1f, board0},
        {3, 0, 1, 0x7ff, "0:- 0:/dev/mtd1 1:/dev/mtd2 2:/dev/mtd3 3:/dev/mtd4 4:/dev/mtd5 5:/dev/mtd6 9:/dev/mtd8 "
                         "1:/dev/mtd2 7:/dev/mtd2 11:/dev/mtd9 12:/dev/mtd10 13:/dev/mtd11 0:- "},
        {4, 1, 1, 0xff, "0:- 0:/dev/mtd1 1:/dev/mtd2 2:/dev/mtd3 3:/dev/mtd4 4:/dev/mtd5 5:/dev/mtd7 9:/dev/mtd8 "
                         "1:/dev/mtd2 7:/dev/mtd2 0:- 0:- 0:- 0:- "},
        {5, 1, 1, 0x107f, "0:/dev/parttable 1:/dev/sda1 10:/dev/bootlogo_zh 2:/dev/sda7 3:/dev/sda3 4:/dev/sda8 "
                           "5:/dev/sda6 0:- 6:/dev/bootlogo_en 7:/dev/bootlogo_non 0:- 14:/dev/sda5 0:- 0:- "},
        {6, 1, 2, 0x8ff, "0:- 0:/dev/mtd1 0:- 2:/dev/mtd3 3:/dev/mtd4 4:/dev/mtd5 5:/dev/mtd6 9:/dev/mtd7 "
                          "0:- 0:- 0:- 0:- 0:- 14:/dev/mtd9 "},
        {7, 1, 2, 0x7ff, "0:- 0:/dev/mtd1 1:/dev/mtd2 2:/dev/mtd3 3:/dev/mtd4 4:/dev/mtd5 5:/dev/mtd6 9:/dev/mtd8 "
                          "1:/dev/mtd2 7:/dev/mtd2 11:/dev/mtd9 12:/dev/mtd10 13:/dev/mtd11 0:- "},
        {8, 1, 2, 0xff, board0},
        {9, 1, 2, 0xdf, "0:- 0:/dev/mtd1 0:- 2:/dev/mtd3 3:/dev/mtd4 4:/dev/mtd5 0:- 9:/dev/mtd7 0:- 0:- 0:- 0:- 0:- 0:- "},
    };
    for (const auto& c : cases) {
        const BOARD_PROFILE_S* p = UPDATE_FindBoardProfile(c.ulId)->pstProfile;
        EXPECT_EQ(c.ulReserved, p->ulReserved) << c.ulId;
        EXPECT_EQ(c.ulFlashType, p->ulFlashType) << c.ulId;
        EXPECT_EQ(c.ulSupport, p->ulSupportType) << c.ulId;
        EXPECT_EQ(c.entries, Entries(*p)) << c.ulId;
    }
    // On this board the update tool sits at package slot 8 and the customization at 10.
    const BOARD_PROFILE_S* p0 = UPDATE_FindBoardProfile(0)->pstProfile;
    // Both slots are reckoned from the program's index, 4 + 4 = 8 and 4 + 6 = 10, so giving the
    // program another slot on this board makes these lines fail.
    EXPECT_EQ(8u, p0->stProgram.ulFileIndex + 4);
    EXPECT_EQ(10u, p0->stProgram.ulFileIndex + 6);
}

TEST(BoardProfile, DeviceComparisonWithAbsentEntryNeverMatches)
{
    const BOARD_PROFILE_S* p0 = UPDATE_FindBoardProfile(0)->pstProfile;
    // A local array has an address of its own, so the match below can only come from comparing the
    // characters, not the pointers.
    char szDev[] = "/dev/mtd5";
    EXPECT_TRUE(UPDATE_IsPartDevice(p0->stProgram, szDev));
    EXPECT_FALSE(UPDATE_IsPartDevice(p0->stWeb, szDev));
    EXPECT_FALSE(UPDATE_IsPartDevice(p0->stTvConfig, szDev));
    EXPECT_FALSE(UPDATE_IsPartDevice(p0->stTvConfig, ""));
    // Absent against null is the trap here: two null pointers are equal, yet an entry without a
    // device must not match a missing name.
    EXPECT_FALSE(UPDATE_IsPartDevice(p0->stTvConfig, nullptr));
    // The whole name counts: "/dev/mtd5" is a prefix of this one and must not match.
    EXPECT_FALSE(UPDATE_IsPartDevice(p0->stProgram, "/dev/mtd50"));
}

TEST(FlashLayout, LayoutZeroRows)
{
    const FLASH_LAYOUT_S* l = UPDATE_FindFlashLayout(0)->pstLayout;
    // The first number is the row's index in the layout, and the gaps matter: rows not listed
    // here, such as 9 to 11, are required to be empty further down. A new partition therefore
    // needs a line here and a place in the tiling order as well.
    struct {
        int iRow;
        const char* pszName;
        uint32_t ulOffset, ulSize, ulFlag;
    } const rows[] = {
        {0, "chip", 0x0, 0x8000000, 1},           {1, "uboot", 0x0, 0xc0000, 1},
        {2, "env", 0xc0000, 0x80000, 1},          {3, "config", 0x200000, 0x800000, 1},
        {4, "kernel", 0xa00000, 0x800000, 1},     {5, "program", 0x1200000, 0x6880000, 1},
        {6, "ActiveX", 0x7b00000, 0x500000, 1},   {7, "backenv", 0x7aa0000, 0x20000, 1},
        {8, "custom", 0x7ac0000, 0x40000, 1},     {12, "bootlogo_zh.gz", 0x1c0000, 0x40000, 0},
        {13, "bootlogo_en.gz", 0x180000, 0x40000, 0}, {14, "bootlogo_non.gz", 0x140000, 0x40000, 0},
        {17, "erasecnt", 0x7a80000, 0x20000, 1},
    };
    bool abSeen[FLASH_LAYOUT_ROWS] = {};
    for (const auto& r : rows) {
        const FLASH_PART_S& p = l->astPart[r.iRow];
        abSeen[r.iRow] = true;
        EXPECT_STREQ(r.pszName, p.szName) << r.iRow;
        EXPECT_EQ(r.ulOffset, p.ulOffset) << r.iRow;
        EXPECT_EQ(r.ulSize, p.ulSize) << r.iRow;
        EXPECT_EQ(0x20000u, p.ulEraseSize) << r.iRow;
        EXPECT_EQ(r.ulFlag, p.ulFlag) << r.iRow;
        EXPECT_EQ(0u, p.ulOffset % p.ulEraseSize) << r.iRow;
    }
    // Compared byte for byte with a zeroed row, so a leftover name, offset, size or flag in an
    // unused row is caught, whichever field it is in.
    static const FLASH_PART_S kZero = {};
    for (int i = 0; i < FLASH_LAYOUT_ROWS; ++i) {
        if (!abSeen[i]) {
            EXPECT_EQ(0, memcmp(&kZero, &l->astPart[i], sizeof(kZero))) << "row " << i << " must be empty";
        }
    }
    // The partitions tile the chip without gaps or overlaps: env, the three logos, config,
    // kernel, program, erasecnt, backenv, custom and ActiveX up to the end of the chip.
    const int order[] = {1, 2, 14, 13, 12, 3, 4, 5, 17, 7, 8, 6};
    // Holds the end of the previous row, which must be the start of the next: uboot ends at
    // 0xc0000 where env begins, and env ends at 0xc0000 + 0x80000 = 0x140000 where the first logo
    // begins. Row 0 describes the whole chip, so it is left out of the order and serves as the
    // final bound, 0x7b00000 + 0x500000 = 0x8000000. The sum is 64 bits wide so that it cannot
    // wrap.
    uint64_t ullEnd = 0;
    for (int iRow : order) {
        EXPECT_EQ(ullEnd, l->astPart[iRow].ulOffset) << "row " << iRow;
        ullEnd = static_cast<uint64_t>(l->astPart[iRow].ulOffset) + l->astPart[iRow].ulSize;
    }
    EXPECT_EQ(static_cast<uint64_t>(l->astPart[0].ulSize), ullEnd);
    // No slave chip on this board.
    EXPECT_EQ(0u, l->astPart[9].ulSize | l->astPart[10].ulSize | l->astPart[11].ulSize);
}

TEST(FlashLayout, OtherLayoutsInOutline)
{
    // The shifts give sizes in bytes: 128u << 20 is 0x8000000 and 128u << 10 is 0x20000. The first
    // three values are those of row 0. Its offset is not 0 in layouts 6 and 9, and its size is 0
    // in layout 5, so code using row 0 cannot assume a chip that starts at 0 or has a known size.
    struct {
        uint32_t ulId, ulChipOffset, ulChipSize, ulErase;
        std::vector<int> named; // rows with a name
    } const cases[] = {
        {1, 0, 128u << 20, 128u << 10, {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 13, 14, 17}},
        {2, 0, 16u << 20, 64u << 10, {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 13, 14}},
        {3, 0, 32u << 20, 64u << 10, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}},
        {4, 0, 8u << 20, 64u << 10, {0, 1, 2, 3, 4, 5, 12, 13, 14}},
        {5, 0, 0, 128u << 10, {0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 12, 13, 14}},
        {6, 0x1c0000, 128u << 20, 128u << 10, {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 13, 14, 15, 16, 17}},
        {7, 0, 128u << 20, 128u << 10, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 17}},
        {8, 0, 128u << 20, 128u << 10, {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 13, 14, 15, 17}},
        {9, 0x2c0000, 128u << 20, 128u << 10, {0, 1, 2, 3, 4, 5, 7, 8, 12, 13, 14, 15, 17, 18, 19}},
    };
    for (const auto& c : cases) {
        const FLASH_LAYOUT_S* l = UPDATE_FindFlashLayout(c.ulId)->pstLayout;
        EXPECT_EQ(c.ulChipOffset, l->astPart[0].ulOffset) << c.ulId;
        EXPECT_EQ(c.ulChipSize, l->astPart[0].ulSize) << c.ulId;
        EXPECT_EQ(c.ulErase, l->astPart[0].ulEraseSize) << c.ulId;
        // Row numbers are collected in rising order, so the expected lists must be sorted the same
        // way for the vectors to be equal. A row that is missing and one that is named
        // unexpectedly both show up.
        std::vector<int> named;
        for (int i = 0; i < FLASH_LAYOUT_ROWS; ++i) {
            if (l->astPart[i].szName[0] != '\0') {
                named.push_back(i);
            }
        }
        EXPECT_EQ(c.named, named) << c.ulId;
    }
    EXPECT_STREQ("ssd_or_emmc", UPDATE_FindFlashLayout(5)->pstLayout->astPart[0].szName);
    EXPECT_STREQ("tvconfig", UPDATE_FindFlashLayout(6)->pstLayout->astPart[16].szName);
    EXPECT_EQ(10u << 20, UPDATE_FindFlashLayout(6)->pstLayout->astPart[16].ulSize);
    EXPECT_STREQ("ubootbak", UPDATE_FindFlashLayout(9)->pstLayout->astPart[19].szName);
}

// In the device root: a stand-in killall, first on the search path while it lives, records its
// arguments in "/tmp/killall.log", one run per line.
class FakeKillall {
public:
    FakeKillall() : m_strPath(getenv("PATH") != nullptr ? getenv("PATH") : "")
    {
        // EXPECT is used because the ASSERT macros return from the function and cannot be used in
        // a constructor.
        EXPECT_TRUE(devroot::MakeDirs("/tmp/bin"));
        // "$*" joins the arguments with blanks, giving lines such as "-9 jffs2_gcd_mtd0". The exit
        // status of 1 makes each kill look failed, so the test also shows that one failure does
        // not end the run over the other partitions.
        EXPECT_TRUE(devroot::WriteFile(
            "/tmp/bin/killall", "#!/bin/sh\necho \"$*\" >> '" + devroot::Path("/tmp/killall.log") + "'\nexit 1\n", 0755));
        setenv("PATH", (devroot::Path("/tmp/bin") + ":" + m_strPath).c_str(), 1);
    }
    ~FakeKillall() { setenv("PATH", m_strPath.c_str(), 1); }

private:
    std::string m_strPath;
};

const char kMtdHeader[] = "dev:    size   erasesize  name\n";

// Eight partitions must give a count of 8 and eight kills, numbered 0 to 7 in rising order. The
// printed line is checked apart from the recorded arguments, since one could be right while the
// other is wrong.
TEST(Mtd, CountsPartitionsAndKillsEachCollector)
{
    DEVROOT_RUN([] {
        FakeKillall killall;
        std::string mtd = kMtdHeader;
        for (int i = 0; i < 8; ++i) {
            mtd += "mtd" + std::to_string(i) + ": 00100000 00020000 \"part" + std::to_string(i) + "\"\n";
        }
        ASSERT_TRUE(devroot::WriteFile("/proc/mtd", mtd));
        EXPECT_EQ(8, UPDATE_CountMtd());
        // Capture starts after the count and ends before the comparisons, so it holds the output
        // of the kill step alone.
        CaptureStdout();
        UPDATE_KillJffs2Gc();
        std::string out = GetCapturedStdout();
        std::string wantLog, wantOut;
        for (int i = 0; i < 8; ++i) {
            wantLog += "-9 jffs2_gcd_mtd" + std::to_string(i) + "\n";
            wantOut += "kill cmd killall -9 jffs2_gcd_mtd" + std::to_string(i) + "\n";
        }
        EXPECT_EQ(wantLog, devroot::ReadFile("/tmp/killall.log"));
        EXPECT_EQ(wantOut, out);
    });
}

TEST(Mtd, HeaderOnlyLongLinesAndMissingFile)
{
    DEVROOT_RUN([] {
        FakeKillall killall;
        ASSERT_TRUE(devroot::WriteFile("/proc/mtd", kMtdHeader));
        EXPECT_EQ(0, UPDATE_CountMtd());
        UPDATE_KillJffs2Gc();
        // With a count of 0 there is nothing to kill, so no line may be recorded.
        EXPECT_EQ("", devroot::ReadFile("/tmp/killall.log"));

        // A line longer than 512 bytes counts once, even where its tail begins with "mtd".
        const std::string head = "mtd0: 00100000 00020000 \"";
        // The head is 25 characters long, so 486 'x' bring the line to 511 and "mtd9" starts where
        // a reader with a 512-byte fgets buffer begins its second piece. Counting every piece
        // would give 3; the right answer is 2, for mtd0 and mtd1.
        std::string mtd = std::string(kMtdHeader) + head + std::string(511 - head.size(), 'x') +
                          "mtd9\"\nmtd1: 00100000 00020000 \"b\"\n";
        ASSERT_TRUE(devroot::WriteFile("/proc/mtd", mtd));
        EXPECT_EQ(2, UPDATE_CountMtd());

        unlink(devroot::Path("/proc/mtd").c_str());
        CaptureStdout();
        // A missing file gives 0, the same count as a table without partitions, so the printed
        // message is what tells the two apart.
        EXPECT_EQ(0, UPDATE_CountMtd());
        EXPECT_EQ("Failed to open No such file or directory\n", GetCapturedStdout());
    });
}

} // namespace
