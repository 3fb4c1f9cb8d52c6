// Flash writers: which tool line runs for each flash type, target role and file-system state,
// the console marker, the retries with their pauses, and the erase that is never retried.
#include "flash/flash_sandbox.h"

#include "board_profile.h"
#include "update_flash.h"
#include "update_status.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>
#include <ostream>

using namespace flashtest;

namespace {

// Sum of the seconds asked for, not a count of calls. Comparing it with a number of pauses, as the
// retry tests do, therefore also checks that each pause lasts one second.
int g_iPauses = 0;
void CountPause(uint32_t ulSeconds)
{
    g_iPauses += static_cast<int>(ulSeconds);
}

constexpr const char* kYaffs2 = "console=ttyS0 root=/dev/mtdblock5 rootfstype=yaffs2";
constexpr const char* kJffs2 = "console=ttyS0 root=/dev/mtdblock5 rootfstype=jffs2";
constexpr const char* kPlainUbi = "console=ttyS0 ubi.mtd=5 root=ubi0:rootfs rootfstype=ubifs";
// The case that uses this table keeps a yaffs2 command line, so the mounted UBI volume on its own
// has to switch the config partition to the runtime rule.
constexpr const char* kUbiRuntimeMounts = "ubi1_0 /var/runtime ubifs rw,relatime 0 0\n";

class WriterTest : public SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        // A skip or fatal failure in the base SetUp returns from that function alone, so it has to
        // be checked here before the rest of the setup runs.
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        g_iPauses = 0;
        // The stub returns at once, so a case with ten failing attempts takes no real waiting
        // time.
        UPDATE_SetSleepFn(CountPause);
    }
};

struct WriterCase {
    const char* pszName;
    // Read by the UPDATE_WriteFlash table test only; the UPDATE_WriteImage test leaves the board
    // profile as it is, so the value has no effect in that table.
    int iProfile;
    uint32_t ulFlashType;
    const char* pszMtd;
    const char* pszCmdline;
    bool bUbiRuntime;
    // An empty list is an expectation too: no tool may run at all, as for the NAND config
    // partition under the runtime rule.
    std::vector<std::string> journal; // tool calls, in order
    const char* pszMarker;            // console marker, or nullptr for none
};

// Test names and failure messages show the case by its name.
void PrintTo(const WriterCase& c, std::ostream* os)
{
    *os << c.pszName;
}

/// The case's kernel command line and mount table, and a file in the runtime volume.
void PrepareDevice(const WriterCase& c)
{
    SetCmdline(c.pszCmdline);
    SetMounts(c.bUbiRuntime ? kUbiRuntimeMounts : "rootfs / rootfs rw 0 0\n");
    // This file is the probe for the runtime rule: after the write, its absence shows that the
    // directory was emptied and its presence that it was left alone.
    WriteText("/var/runtime/settings.db", "cfg");
}

// Package range used by every case: 100 bytes at 4096, chip offset 0xa00000.
const WriterCase kWriteFlashCases[] = {
    {"NandKernelYaffs2", 0, FLASH_TYPE_NAND, "/dev/mtd4", kYaffs2, false,
     {"busybox flash_eraseall /dev/mtd4", "nandwrite -p /dev/mtd4 -g 4096 -l 100 -m /tmp/pkg.bin"}, nullptr},
    {"NandProgramYaffs2", 0, FLASH_TYPE_NAND, "/dev/mtd5", kYaffs2, false,
     {"busybox flash_eraseall /dev/mtd5", "nandwrite -o /dev/mtd5 -g 4096 -l 100 -m /tmp/pkg.bin"}, "MTD_PROGRAM"},
    {"NandWebYaffs2", 0, FLASH_TYPE_NAND, "/dev/mtd6", kYaffs2, false,
     {"busybox flash_eraseall /dev/mtd6", "nandwrite -o /dev/mtd6 -g 4096 -l 100 -m /tmp/pkg.bin"}, "MTD_PROGRAM"},
    {"NandProgramJffs2", 0, FLASH_TYPE_NAND, "/dev/mtd5", kJffs2, false,
     {"busybox flash_eraseall /dev/mtd5", "nandwrite -p /dev/mtd5 -g 4096 -l 100 -m /tmp/pkg.bin"}, nullptr},
    {"NandUbootPlainUbi", 0, FLASH_TYPE_NAND, "/dev/mtd1", kPlainUbi, false,
     {"busybox flash_eraseall /dev/mtd1", "nandwrite_mboot -g 4096 -l 100 -m /tmp/pkg.bin"}, "MTD_BOOTLOAD"},
    {"NandUbootYaffs2", 0, FLASH_TYPE_NAND, "/dev/mtd1", kYaffs2, false,
     {"busybox flash_eraseall /dev/mtd1", "nandwrite -p /dev/mtd1 -g 4096 -l 100 -m /tmp/pkg.bin"}, nullptr},
    {"NandConfigYaffs2", 0, FLASH_TYPE_NAND, "/dev/mtd3", kYaffs2, false, {"busybox flash_eraseall /dev/mtd3"},
     nullptr},
    {"NandConfigPlainUbi", 0, FLASH_TYPE_NAND, "/dev/mtd3", kPlainUbi, false, {}, nullptr},
    {"NandConfigUbiRuntime", 0, FLASH_TYPE_NAND, "/dev/mtd3", kYaffs2, true, {}, nullptr},
    {"NandTvConfigPlainUbi", 6, FLASH_TYPE_NAND, "/dev/mtd9", kPlainUbi, false,
     {"busybox flash_eraseall /dev/mtd9", "ubiupdatevol /dev/ubi0_0 --skip 4096 -s 100 /tmp/pkg.bin"},
     "MTD_BOOTLOAD"},
    // Profile 0 has no TV-configuration device: /dev/mtd9 is just another partition there.
    {"NandMtd9WithoutTvRole", 0, FLASH_TYPE_NAND, "/dev/mtd9", kPlainUbi, false,
     {"busybox flash_eraseall /dev/mtd9", "nandwrite -p /dev/mtd9 -g 4096 -l 100 -m /tmp/pkg.bin"}, nullptr},
    {"NorConfig", 0, FLASH_TYPE_NOR, "/dev/mtd3", kPlainUbi, true, {"busybox flash_eraseall /dev/mtd3"}, nullptr},
    {"NorKernel", 0, FLASH_TYPE_NOR, "/dev/mtd4", kYaffs2, false,
     {"busybox flashcp -g 4096 -l 100 -o 10485760 /tmp/pkg.bin /dev/mtd0"}, nullptr},
};

class WriteFlashTable : public WriterTest, public ::testing::WithParamInterface<WriterCase> {};

TEST_P(WriteFlashTable, RunsTheRoleCommand)
{
    const WriterCase& c = GetParam();
    // Roles come from the board profile, so it must be set before the write. The same /dev/mtd9
    // with the same command line is written by ubiupdatevol under profile 6 and by plain nandwrite
    // under profile 0.
    g_pstBoardProfile = UPDATE_FindBoardProfile(c.iProfile)->pstProfile;
    PrepareDevice(c);

    StdoutCapture out;
    // The last argument shows up in the NOR line alone: 0xa00000 is 10485760, passed as -o to
    // flashcp on /dev/mtd0, while the NAND lines address the partition itself and carry just the
    // range 4096 and 100.
    int iRet = UPDATE_WriteFlash(c.pszMtd, "/tmp/pkg.bin", c.ulFlashType, 4096, 100, 0xa00000);
    std::string console = out.Text();

    EXPECT_EQ(iRet, 0);
    EXPECT_EQ(Journal(), c.journal);
    EXPECT_NE(console.find(std::string("Begin write flash, mtd:") + c.pszMtd + "\n"), std::string::npos);
    // rfind with position 0 is a prefix test. "busybox flash_eraseall /dev/mtd4" is looked up as
    // "/tmp/busybox flash_eraseall /dev/mtd4", and "nandwrite -p ..." as "/usr/sbin/nandwrite -p
    // ...".
    for (const std::string& line : c.journal) {
        // Every tool line is logged as it runs (the journal names /tmp/busybox "busybox").
        std::string logged = line.rfind("busybox ", 0) == 0 ? "/tmp/" + line : "/usr/sbin/" + line;
        EXPECT_NE(console.find(logged + "\n"), std::string::npos) << console;
    }
    // A case with a marker needs a non-empty journal, because back() supplies the write line.
    // Tying the marker to that last line also proves that it comes after the erase and not before
    // it.
    if (c.pszMarker != nullptr) {
        // The marker is printed as it reads, without a line end: the logged write line follows it
        // on the same console line.
        EXPECT_NE(console.find(std::string("\n") + c.pszMarker + "/usr/sbin/" + c.journal.back() + "\n"),
                  std::string::npos)
            << console;
    } else {
        EXPECT_EQ(console.find("MTD_"), std::string::npos) << console;
    }
    // The command lines are compared as pointers, which works because the table stores the
    // kPlainUbi constant itself; a case with the same text spelled out might not match. NorConfig
    // has both UBI conditions set and still expects false, since the rule is for NAND only.
    const bool bRuntimeRule = c.ulFlashType == FLASH_TYPE_NAND && std::string(c.pszMtd) == "/dev/mtd3" &&
                              (c.bUbiRuntime || c.pszCmdline == kPlainUbi);
    EXPECT_EQ(access("/var/runtime/settings.db", F_OK) != 0, bRuntimeRule);
    if (bRuntimeRule) {
        EXPECT_NE(console.find("rm -rf /var/runtime/*.\n"), std::string::npos);
        // Under the runtime rule the writer finishes without the usual closing message, although
        // it still returns 0.
        EXPECT_EQ(console.find("Write flash over."), std::string::npos);
    } else {
        EXPECT_NE(console.find("Write flash over.\n"), std::string::npos);
    }
    EXPECT_EQ(g_iPauses, 0);
}

// The case name becomes part of the test name, so it must be unique within the table and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Roles, WriteFlashTable, ::testing::ValuesIn(kWriteFlashCases),
                         [](const auto& info) { return std::string(info.param.pszName); });

// These rows differ from the table above in the tools and in the NOR target: flashcp gets the
// partition /dev/mtd4 at offset 0, not /dev/mtd0 with a chip offset. NOR config erases by calling
// flash_eraseall directly.
const WriterCase kWriteImageCases[] = {
    // No probes: the program rule holds whatever the kernel runs, without a marker.
    {"NandProgramAnyFs", 0, FLASH_TYPE_NAND, "/dev/mtd5", kJffs2, false,
     {"sysbusybox flash_eraseall /dev/mtd5", "nandwrite -o /dev/mtd5 -g 0 -l 100 -m /tmp/img"}, nullptr},
    {"NandKernel", 0, FLASH_TYPE_NAND, "/dev/mtd4", kYaffs2, false,
     {"sysbusybox flash_eraseall /dev/mtd4", "nandwrite -p /dev/mtd4 -g 0 -l 100 -m /tmp/img"}, nullptr},
    {"NandUbootPlainUbi", 0, FLASH_TYPE_NAND, "/dev/mtd1", kPlainUbi, false,
     {"sysbusybox flash_eraseall /dev/mtd1", "nandwrite -p /dev/mtd1 -g 0 -l 100 -m /tmp/img"}, nullptr},
    {"NandConfigPlainUbi", 0, FLASH_TYPE_NAND, "/dev/mtd3", kPlainUbi, true, {"sysbusybox flash_eraseall /dev/mtd3"},
     nullptr},
    {"NorConfig", 0, FLASH_TYPE_NOR, "/dev/mtd3", kYaffs2, false, {"flash_eraseall /dev/mtd3"}, nullptr},
    {"NorKernel", 0, FLASH_TYPE_NOR, "/dev/mtd4", kYaffs2, false,
     {"sysbusybox flashcp -g 0 -l 100 -o 0 /tmp/img /dev/mtd4"}, nullptr},
};

class WriteImageTable : public WriterTest, public ::testing::WithParamInterface<WriterCase> {};

TEST_P(WriteImageTable, RunsTheSystemTools)
{
    const WriterCase& c = GetParam();
    PrepareDevice(c);

    StdoutCapture out;
    int iRet = UPDATE_WriteImage(c.pszMtd, "/tmp/img", c.ulFlashType, 0, 100, 0);
    std::string console = out.Text();

    EXPECT_EQ(iRet, 0);
    EXPECT_EQ(Journal(), c.journal);
    EXPECT_EQ(console.find("MTD_"), std::string::npos) << console;
    // NandConfigPlainUbi sets both UBI conditions that would empty the directory in
    // UPDATE_WriteFlash, so it is the row that gives this check its weight.
    EXPECT_EQ(access("/var/runtime/settings.db", F_OK), 0) << "the image writer has no runtime rule";
    EXPECT_NE(console.find("Write flash over.\n"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Roles, WriteImageTable, ::testing::ValuesIn(kWriteImageCases),
                         [](const auto& info) { return std::string(info.param.pszName); });

struct RetryCase {
    const char* pszName;
    uint32_t ulFlashType;
    // The NAND erase runs through busybox, so failing "nandwrite" lets the erase succeed and hits
    // the write alone. For NOR the write itself is a busybox call.
    const char* pszTool; // journal name of the write tool
    int iFailures;
    int iResult;
    // Must hold exactly one %d, filled with the attempt number counted from 0. The 3 in the NOR
    // text is the exit status that the test gives the failing tool.
    const char* pszFailFmt; // failure message of attempt i
    const char* pszFinal;
};

// Test names and failure messages show the case by its name.
void PrintTo(const RetryCase& c, std::ostream* os)
{
    *os << c.pszName;
}

const RetryCase kRetryCases[] = {
    {"NandThreeFailures", FLASH_TYPE_NAND, "nandwrite", 3, 0, "NAND flash write failed[%d].", nullptr},
    {"NandTenFailures", FLASH_TYPE_NAND, "nandwrite", 10, -1, "NAND flash write failed[%d].",
     "NAND flash write final failed."},
    {"NorThreeFailures", FLASH_TYPE_NOR, "busybox", 3, 0, "NOR flash write failed[%d] error [3]", nullptr},
    {"NorTenFailures", FLASH_TYPE_NOR, "busybox", 10, -1, "NOR flash write failed[%d] error [3]",
     "NOR flash write final failed."},
};

class WriteRetries : public WriterTest, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(WriteRetries, RetriesTheWriteOneSecondApart)
{
    const RetryCase& c = GetParam();
    SetCmdline(kYaffs2);
    FailTool(c.pszTool, c.iFailures, 3);

    StdoutCapture out;
    int iRet = UPDATE_WriteFlash("/dev/mtd4", "/tmp/pkg.bin", c.ulFlashType, 4096, 100, 0);
    std::string console = out.Text();

    EXPECT_EQ(iRet, c.iResult);
    // The limit is ten attempts: 3 failures give min(4, 10) = 4 writes, the last one successful,
    // and 10 failures give min(11, 10) = 10 writes, none successful.
    const int iAttempts = std::min(c.iFailures + 1, 10);
    size_t ulWrites = 0;
    for (const std::string& line : Journal()) {
        // The range arguments appear in the write lines of both flash types but not in the erase
        // line, so the erase is not counted.
        ulWrites += (line.find(" -g 4096 -l 100 ") != std::string::npos) ? 1 : 0;
    }
    EXPECT_EQ(ulWrites, static_cast<size_t>(iAttempts));
    // All ten numbers are checked in both directions: with 3 failures, messages 0 to 2 must be
    // present and 3 to 9 absent.
    for (int i = 0; i < 10; ++i) {
        char szMsg[64];
        snprintf(szMsg, sizeof(szMsg), c.pszFailFmt, i);
        EXPECT_EQ(console.find(std::string(szMsg) + "\n") != std::string::npos, i < c.iFailures) << szMsg;
    }
    // One pause between attempts, none after the last.
    EXPECT_EQ(g_iPauses, std::min(c.iFailures, 9));
    if (c.pszFinal != nullptr) {
        EXPECT_NE(console.find(c.pszFinal), std::string::npos);
        EXPECT_EQ(console.find("Write flash over."), std::string::npos);
    } else {
        EXPECT_NE(console.find("Write flash over."), std::string::npos);
    }
    // On NOR the kernel partition is written by flashcp with no erase line of its own, so there is
    // nothing to check there.
    if (c.ulFlashType == FLASH_TYPE_NAND) {
        EXPECT_EQ(Journal().front(), "busybox flash_eraseall /dev/mtd4") << "the erase runs once";
    }
}

INSTANTIATE_TEST_SUITE_P(Attempts, WriteRetries, ::testing::ValuesIn(kRetryCases),
                         [](const auto& info) { return std::string(info.param.pszName); });

TEST_F(WriterTest, FailedNandEraseReturnsItsStatusWithoutRetryOrWrite)
{
    SetCmdline(kYaffs2);
    // Just one failure is set up, so a retried erase would succeed and show as a second journal
    // line. Status 7 differs from the -1 of a write that runs out of attempts, which proves that
    // the erase status is passed through.
    FailTool("busybox", 1, 7);
    StdoutCapture out;
    EXPECT_EQ(UPDATE_WriteFlash("/dev/mtd5", "/tmp/pkg.bin", FLASH_TYPE_NAND, 0, 10, 0), 7);
    std::string console = out.Text();
    EXPECT_EQ(Journal(), std::vector<std::string>{"busybox flash_eraseall /dev/mtd5"});
    EXPECT_NE(console.find("Erase flash failed.\n"), std::string::npos);
    EXPECT_EQ(g_iPauses, 0);
}

TEST_F(WriterTest, NorConfigEraseIsRetriedLikeAWrite)
{
    // For NOR config the erase is the whole job, so it runs inside the retry loop: two failures
    // and one success make three journal lines and two pauses.
    FailTool("busybox", 2, 1);
    StdoutCapture out;
    EXPECT_EQ(UPDATE_WriteFlash("/dev/mtd3", "/tmp/pkg.bin", FLASH_TYPE_NOR, 0, 10, 0), 0);
    out.Text();
    EXPECT_EQ(Journal().size(), 3u);
    EXPECT_EQ(g_iPauses, 2);
}

TEST_F(WriterTest, ValueWithABlankIsRefusedBeforeAnyToolRuns)
{
    // The line is split into words at blanks: such a path would reach the tool as two arguments.
    SetCmdline(kYaffs2);
    StdoutCapture out;
    EXPECT_EQ(UPDATE_WriteFlash("/dev/mtd4", "/mnt/usb stick/Program.bin", FLASH_TYPE_NAND, 0, 10, 0), -1);
    EXPECT_EQ(UPDATE_WriteFlash("/dev/mtd4", "/mnt/usb\tstick/Program.bin", FLASH_TYPE_NOR, 0, 10, 0), -1);
    EXPECT_EQ(UPDATE_WriteImage("/dev/mtd5", "/tmp/a b", FLASH_TYPE_NAND, 0, 10, 0), -1);
    out.Text();
    // The write line is checked before the erase: flash is not touched at all.
    EXPECT_EQ(Journal(), std::vector<std::string>{});
}

TEST_F(WriterTest, WordTooLongForTheRunnerIsRefusedBeforeTheErase)
{
    // The runner takes words of at most 63 characters: a longer package path would fail every
    // write attempt after the erase, leaving the partition empty.
    SetCmdline(kYaffs2);
    // "/tmp/" has 5 characters and "/Program.bin" has 12, so 46 letters fill the path up to 63.
    // One more letter in the directory name gives 64.
    const std::string dir = "/tmp/" + std::string(63 - strlen("/tmp/") - strlen("/Program.bin"), 'd');
    const std::string fits = dir + "/Program.bin";      // 63 characters
    const std::string tooLong = dir + "d/Program.bin";  // 64 characters
    ASSERT_EQ(fits.size(), 63u);
    StdoutCapture out;
    EXPECT_EQ(UPDATE_WriteFlash("/dev/mtd4", tooLong.c_str(), FLASH_TYPE_NAND, 0, 10, 0), -1);
    EXPECT_EQ(UPDATE_WriteFlash("/dev/mtd4", tooLong.c_str(), FLASH_TYPE_NOR, 0, 10, 0), -1);
    EXPECT_EQ(UPDATE_WriteImage("/dev/mtd5", tooLong.c_str(), FLASH_TYPE_NAND, 0, 10, 0), -1);
    // The path here is the one that fits, so the refusal can come only from the null device name.
    EXPECT_EQ(UPDATE_WriteFlash(nullptr, fits.c_str(), FLASH_TYPE_NAND, 0, 10, 0), -1);
    std::string console = out.Text();
    EXPECT_EQ(Journal(), std::vector<std::string>{});
    // Words are numbered from 0 with the tool first: in "nandwrite -p /dev/mtd4 -g 0 -l 10 -m
    // <path>" the path is word 8. It is also word 8 in the NOR line, after "busybox flashcp -g 0
    // -l 10 -o 0".
    EXPECT_NE(console.find("Invalid argument: arg num 8 arg len 64\n"), std::string::npos) << console;
    EXPECT_EQ(g_iPauses, 0);

    // The journal was still empty after the refusals, so the lines compared next come from this
    // call alone and show that 63 characters are accepted.
    EXPECT_EQ(UPDATE_WriteFlash("/dev/mtd4", fits.c_str(), FLASH_TYPE_NAND, 0, 10, 0), 0);
    EXPECT_EQ(Journal(), (std::vector<std::string>{"busybox flash_eraseall /dev/mtd4",
                                                   "nandwrite -p /dev/mtd4 -g 0 -l 10 -m " + fits}));
}

TEST_F(WriterTest, UnlockDoesNothingOnNand)
{
    StdoutCapture out;
    UPDATE_UnlockFlash();
    // Silence is the condition: a single line logged by the unlock would fail the comparison.
    EXPECT_EQ(out.Text(), "");
}

} // namespace
