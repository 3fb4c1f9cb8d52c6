// Installer: the calls a request becomes, the write steps with their devices, slots and rates,
// the size and empty-slot checks before the first erase, the "/tmp/busybox" rule, the
// customization archive and the success report.
#include "flash/flash_package.h"
#include "flash/flash_sandbox.h"

#include "board_profile.h"
#include "update_install.h"
#include "update_log.h"
#include "update_status.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>
#include <ostream>

using namespace flashtest;

namespace {

// SetUp creates the directory of this path, and the expected write lines end with the path itself,
// so both must change together.
constexpr const char* kPkg = "/tmp/pkg/Program.bin";
// The two command lines select different write tools: with this one images go through nandwrite,
// with the UBI one below through ubiupdatevol. The config step also takes its mount type from
// rootfstype.
constexpr const char* kYaffs2 = "console=ttyS0 root=/dev/mtdblock5 rootfstype=yaffs2";
constexpr const char* kPlainUbi = "console=ttyS0 ubi.mtd=5 root=ubi0:rootfs rootfstype=ubifs";

// Stands in for the sleep function, so waits made through it cost the tests no real time.
void NoPause(uint32_t) {}

// Gives each test a sandbox with a yaffs2 command line, an empty package directory and no real
// pauses. Tests then build a package, run Install and compare the journal of tool calls, the
// console text and the progress file.
class InstallerTest : public SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        // A skip or fatal failure in the base SetUp only returns from that function. Without this
        // check the shell line below would run although the sandbox was not set up.
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        Shell("mkdir -p /tmp/pkg");
        SetCmdline(kYaffs2);
        UPDATE_SetSleepFn(NoPause);
        // The status is shared by the whole process, so each test posts zeros before its own run.
        UPDATE_SetStatus(0, 0, 0);
    }

    /// Kernel, program and web slots of profile 0 with distinct data.
    TestPackage StandardPackage(std::map<uint32_t, std::string> extra = {})
    {
        // Each slot has its own length, so a write line made from the wrong record cannot match.
        // Slot 0 is the boot loader, 3 the kernel, 4 the program and 5 the web image.
        std::map<uint32_t, std::string> slots = {{0, Bytes(300, 0)}, {2, Bytes(50, 2)}, {3, Bytes(1000, 3)},
                                                 {4, Bytes(5000, 4)}, {5, Bytes(700, 5)}};
        // An entry in extra replaces a standard slot or adds a new one: {3, ""} turns the
        // 1000-byte kernel into an empty one, while {10, ...} adds slot 10 beside the others.
        for (auto& [k, v] : extra) {
            slots[k] = v;
        }
        return MakePackage(kPkg, slots);
    }

    // Builds the journal line expected for one image. Offset and length come from the package's
    // own table, so the expectation follows wherever the slot was placed. The slot must exist in
    // the table, as the index is not checked.
    static std::string Write(const char* pszOpt, const char* pszMtd, const TestPackage& pkg, uint32_t ulSlot)
    {
        const UPDATE_FILE_STRUCT_S& rec = pkg.table[ulSlot];
        return std::string("nandwrite ") + pszOpt + " " + pszMtd + " -g " + std::to_string(rec.FileOffset) +
               " -l " + std::to_string(rec.FileLength) + " -m " + pkg.path;
    }
};

// Returns npos when the text is absent, so callers can test for presence, absence and, by
// comparing two results, order.
size_t Find(const std::string& text, const std::string& what)
{
    return text.find(what);
}

TEST_F(InstallerTest, AllIsOneCombinedCallWritingKernelProgramWebInOrder)
{
    TestPackage pkg = StandardPackage();
    InstallRun run = Install(UPDATE_TYPE_ALL, pkg);

    ASSERT_EQ(run.iRet, 0) << run.console;
    // Each partition is erased directly before its own write, not all three up front. The kernel
    // is written with -p, the program and web images with -o.
    std::vector<std::string> expected = {
        "busybox flash_eraseall /dev/mtd4", Write("-p", "/dev/mtd4", pkg, 3),
        "busybox flash_eraseall /dev/mtd5", Write("-o", "/dev/mtd5", pkg, 4),
        "busybox flash_eraseall /dev/mtd6", Write("-o", "/dev/mtd6", pkg, 5),
    };
    EXPECT_EQ(Journal(), expected);
    // Rates posted between the steps, seen by each tool as it ran.
    EXPECT_EQ(Lines(ReadText(kRates)),
              (std::vector<std::string>{"busybox ", "nandwrite ", "busybox 60", "nandwrite 60", "busybox 70",
                                        "nandwrite 70"}));
    // The rate file was still empty while the kernel's tools ran. 60 was posted before the program
    // step, 70 before the web step, and 95 is what remains after the last write.
    EXPECT_EQ(ReadText("/tmp/update_rate.log"), "95");
    size_t k = Find(run.console, "update uImage......\n");
    size_t p = Find(run.console, "update program......\n");
    size_t w = Find(run.console, "update web oem activex & logo......\n");
    ASSERT_NE(k, std::string::npos);
    EXPECT_LT(k, p);
    EXPECT_LT(p, w);
    // Only the kernel step's detail line reaches the console.
    EXPECT_NE(Find(run.console, "read FileName:slot3.bin, FileLength:1000"), std::string::npos);
    EXPECT_EQ(Find(run.console, "read FileName:slot4.bin"), std::string::npos);
    // The "all" type does not cover the boot loader, which needs its own bit as in the next test.
    EXPECT_EQ(Find(run.console, "loading u-boot.bin"), std::string::npos);
}

TEST_F(InstallerTest, AllPlusUbootMakesASecondCallAfterTheCombinedOne)
{
    TestPackage pkg = StandardPackage();
    InstallRun run = Install(UPDATE_TYPE_ALL | UPDATE_TYPE_UBOOT, pkg);
    ASSERT_EQ(run.iRet, 0) << run.console;
    std::vector<std::string> journal = Journal();
    // Stops before the indexing below if the count is off. Entries 0 to 5 are the erase and write
    // pairs of kernel, program and web; 6 and 7 belong to the boot loader call.
    ASSERT_EQ(journal.size(), 8u);
    EXPECT_EQ(journal[6], "busybox flash_eraseall /dev/mtd1");
    EXPECT_EQ(journal[7], Write("-p", "/dev/mtd1", pkg, 0));
}

TEST_F(InstallerTest, FailedKernelWriteStopsTheWalk)
{
    TestPackage pkg = StandardPackage();
    FailTool("nandwrite", 10);
    InstallRun run = Install(UPDATE_TYPE_ALL | UPDATE_TYPE_UBOOT, pkg);
    EXPECT_EQ(run.iRet, -1);
    // A line naming mtd5 or mtd6 would mean the combined call went on past the kernel, and one
    // naming mtd1 that the boot loader call was still made.
    for (const std::string& line : Journal()) {
        EXPECT_NE(line.find("/dev/mtd4"), std::string::npos) << "nothing after the kernel: " << line;
    }
    // The message names the combined image, although the step that failed was the kernel's.
    EXPECT_NE(Find(run.console, "update All.bin failed! ulRet=-1\n"), std::string::npos);
}

TEST_F(InstallerTest, WebFailingTenTimesFailsTheRunAfterTheOtherSteps)
{
    TestPackage pkg = StandardPackage();
    // Kernel and program writes succeed, the web write fails all ten attempts: the call goes
    // on to its last step, and the run fails for its callers once it is done.
    WriteText("/usr/sbin/nandwrite",
              "#!/bin/sh\necho \"nandwrite $*\" >> /tmp/.sandbox/journal\ncase \"$*\" in *mtd6*) exit 1;; esac\n",
              0755);
    // The replaced tool fails only when its arguments contain mtd6, so the writes to mtd4 and mtd5
    // pass.
    InstallRun run = Install(UPDATE_TYPE_ALL, pkg);
    EXPECT_EQ(run.iRet, -1);
    EXPECT_NE(Find(run.console, "NAND flash write final failed."), std::string::npos);
    // Unlike a kernel failure, a web failure is reported under the web image's own name, and the
    // message for the combined image must stay away.
    EXPECT_NE(Find(run.console, "update Activex.bin failed! ulRet=-1\n"), std::string::npos) << run.console;
    EXPECT_EQ(Find(run.console, "update All.bin failed!"), std::string::npos);
    // The failed last step still leaves 95 in the file, so the failure shows in the return value
    // and not in the rate.
    EXPECT_EQ(ReadText("/tmp/update_rate.log"), "95");
}

TEST_F(InstallerTest, SubImagesThatCannotBeWrittenWholeLeaveEveryPartitionAlone)
{
    // No MTD device in the sandbox: the layout rows give the sizes (kernel 0x800000, web
    // 0x500000). A failing kind fails before the first erase of its call; the web kind is
    // left out, the walk goes on, and the run fails at its end.
    const std::string kEmpty;
    struct {
        const char* pszName;
        uint16_t usType;
        std::map<uint32_t, std::string> slots;
        int iRet;
        // An empty program slot in an "all" run expects an empty list, although the kernel slot
        // before it is good. A web image one byte too large expects mtd4 and mtd5, since only the
        // web part is left out.
        std::vector<std::string> mtds; // partitions erased and written, in order
        std::vector<std::string> report;
        // Null when the case expects no message.
        const char* pszMessage;
    } const cases[] = {
        {"empty kernel slot", UPDATE_TYPE_UIMAGE, {{3, kEmpty}}, -1, {}, {}, "sub image 3 is empty, /dev/mtd4 is left as it is."},
        {"empty program slot, all", UPDATE_TYPE_ALL, {{4, kEmpty}}, -1, {}, {}, "sub image 4 is empty, /dev/mtd5 is left as it is."},
        {"kernel larger than its partition", UPDATE_TYPE_ALL, {{3, Bytes(0x800001, 3)}}, -1, {}, {},
         "sub image 3 (8388609 bytes) does not fit /dev/mtd4 (8388608 bytes), it is left as it is."},
        {"kernel that just fits", UPDATE_TYPE_UIMAGE, {{3, Bytes(0x800000, 3)}}, 0, {"/dev/mtd4"}, {"update uImage success!"},
         nullptr},
        {"web larger than its partition", UPDATE_TYPE_ALL, {{5, Bytes(0x500001, 5)}}, -1, {"/dev/mtd4", "/dev/mtd5"}, {},
         "sub image 5 (5242881 bytes) does not fit /dev/mtd6 (5242880 bytes), it is left as it is."},
        {"empty web slot alone", UPDATE_TYPE_ACTIVEX, {{5, kEmpty}}, -1, {}, {}, "sub image 5 is empty, /dev/mtd6 is left as it is."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszName);
        // The cases share one sandbox, so an old journal would be counted as calls of the next
        // case.
        Shell("rm -f /tmp/.sandbox/journal");
        TestPackage pkg = StandardPackage(c.slots);
        InstallRun run = Install(c.usType, pkg);
        EXPECT_EQ(run.iRet, c.iRet) << run.console;
        std::vector<std::string> expected;
        for (const std::string& mtd : c.mtds) {
            expected.push_back("busybox flash_eraseall " + mtd);
            // This maps mtd4 to slot 3 with -p and any other device to slot 4 with -o. That covers
            // the table, which lists only mtd4 and mtd5; a case that writes another partition
            // needs the mapping extended.
            expected.push_back(Write(mtd == "/dev/mtd4" ? "-p" : "-o", mtd.c_str(), pkg, mtd == "/dev/mtd4" ? 3 : 4));
        }
        EXPECT_EQ(Journal(), expected);
        if (c.pszMessage != nullptr) {
            EXPECT_NE(Find(run.console, std::string(c.pszMessage) + "\n"), std::string::npos) << run.console;
        }
        // The success report is compared only for cases that install without error.
        if (c.iRet != 0) {
            continue;
        }
        UPDATE_REQUEST_S stReq = {};
        stReq.UpdateType = c.usType;
        StdoutCapture out;
        UPDATE_ReportResults(&stReq, &TestRun());
        EXPECT_EQ(Lines(out.Text()), c.report);
    }
}

TEST_F(InstallerTest, EmptySelfUpdateSlotInstallsInPlaceDespiteTheSelfBit)
{
    TestPackage pkg = StandardPackage();
    InstallRun run = Install(UPDATE_TYPE_ALL | UPDATE_TYPE_SELF, pkg);
    EXPECT_EQ(run.iRet, 0) << run.console;
    // Six calls are an erase and a write for each of kernel, program and web, the same as without
    // the self bit.
    EXPECT_EQ(Journal().size(), 6u);
    EXPECT_EQ(Find(run.console, "after encode"), std::string::npos);
}

// One root file system and what the config step should do on it: the tool calls, a console line,
// and whether the files under /var/runtime are gone afterwards.
struct ConfigCase {
    const char* pszName;
    const char* pszCmdline;
    std::vector<std::string> journal;
    const char* pszConsole;
    bool bRuntimeEmptied;
};

// Test names and failure messages show the case by its name.
void PrintTo(const ConfigCase& c, std::ostream* os)
{
    *os << c.pszName;
}

// Joins the fixture with the parameter, so each file system runs as a test of its own with a fresh
// SetUp.
class ConfigStep : public InstallerTest, public ::testing::WithParamInterface<ConfigCase> {};

TEST_P(ConfigStep, RemountsThenHandsThePartitionToTheWriter)
{
    const ConfigCase& c = GetParam();
    SetCmdline(c.pszCmdline);
    // A marker file: whether it survives tells if the step emptied the runtime directory.
    WriteText("/var/runtime/settings.db", "cfg");
    TestPackage pkg = StandardPackage();
    InstallRun run = Install(UPDATE_TYPE_CONFIG, pkg);
    EXPECT_EQ(run.iRet, 0);
    // No nandwrite line is expected in any case: the partition is erased and no image is written
    // to it.
    EXPECT_EQ(Journal(), c.journal);
    EXPECT_NE(Find(run.console, "remount config mtd as read-only\n"), std::string::npos);
    EXPECT_NE(Find(run.console, c.pszConsole), std::string::npos) << run.console;
    // A nonzero result from access means the marker is gone, which must agree with the case's flag
    // in both directions.
    EXPECT_EQ(access("/var/runtime/settings.db", F_OK) != 0, c.bRuntimeEmptied);
    EXPECT_EQ(ReadText("/tmp/update_rate.log"), "95");
}

// On yaffs2 and jffs2 the partition is remounted read-only before its erase and the marker stays.
// On plain UBI no tool runs, and the directory's files are removed instead.
const ConfigCase kConfigCases[] = {
    {"Yaffs2", kYaffs2,
     {"mount -o remount,ro -t yaffs2 /dev/mtdblock3 /var/runtime", "busybox flash_eraseall /dev/mtd3"},
     "loading config....\n", false},
    {"Jffs2", "console=ttyS0 rootfstype=jffs2",
     {"mount -o remount,ro -t jffs2 /dev/mtdblock3 /var/runtime", "busybox flash_eraseall /dev/mtd3"},
     "loading config....\n", false},
    {"PlainUbi", kPlainUbi, {}, "remount nothing\n", true},
};

// The case name becomes part of the test name, so it must be unique and made of letters and digits
// only.
INSTANTIATE_TEST_SUITE_P(FileSystems, ConfigStep, ::testing::ValuesIn(kConfigCases),
                         [](const auto& info) { return std::string(info.param.pszName); });

TEST_F(InstallerTest, CustomizationArchiveIsUnpackedExceptForTheBootLoader)
{
    const std::string archive = Bytes(777, 10);
    TestPackage pkg = StandardPackage({{10, archive}});

    InstallRun run = Install(UPDATE_TYPE_UIMAGE, pkg);
    EXPECT_EQ(run.iRet, 0);
    EXPECT_EQ(ReadText("/tmp/custom.zip"), archive);
    EXPECT_NE(Find(run.console, "update uImage......"), std::string::npos);

    // Removes the first run's file, otherwise the absence check after the boot loader run would
    // find it.
    Shell("rm -f /tmp/custom.zip");
    run = Install(UPDATE_TYPE_UBOOT, pkg);
    EXPECT_EQ(run.iRet, 0);
    EXPECT_NE(access("/tmp/custom.zip", F_OK), 0);
}

TEST_F(InstallerTest, OwnToolsAreCopiedFromTheRunningProgramWhenMissing)
{
    // A call without write steps of its own (oem) still prepares "/tmp/busybox".
    Shell("rm -f /tmp/busybox /tmp/update");
    TestPackage pkg = StandardPackage();
    InstallRun run = Install(UPDATE_TYPE_OEM, pkg);
    char szSelf[256] = {};
    // readlink adds no terminator. The zeroed buffer and the size reduced by one keep the path a
    // valid string.
    ASSERT_GT(readlink("/proc/self/exe", szSelf, sizeof(szSelf) - 1), 0);
    // The copy is read through "/proc/self/exe" itself, so a long path to the program (or a
    // sealed copy with no path at all) is copied the same way.
    EXPECT_EQ(run.iRet, 0) << run.console;
    EXPECT_EQ(ReadText("/tmp/busybox"), ReadText(szSelf));
    EXPECT_EQ(access("/tmp/busybox", X_OK), 0);
    EXPECT_EQ(Journal(), std::vector<std::string>{});

    // An installed "/tmp/update" is linked instead.
    Shell("rm -f /tmp/busybox && cp /bin/true /tmp/update");
    run = Install(UPDATE_TYPE_OEM, pkg);
    EXPECT_EQ(run.iRet, 0);
    char szLink[64] = {};
    // readlink fails on a regular file, so this also proves that a link was made and not a copy.
    ASSERT_GT(readlink("/tmp/busybox", szLink, sizeof(szLink) - 1), 0);
    EXPECT_STREQ(szLink, "/tmp/update");
}

TEST_F(InstallerTest, SlotMissingFromTheTableFailsItsStep)
{
    // Only slots 0..3 exist: the program slot 4 is absent.
    TestPackage pkg = MakePackage(kPkg, {{3, Bytes(100, 3)}}, 4);
    InstallRun run = Install(UPDATE_TYPE_PROGRAM, pkg);
    EXPECT_EQ(run.iRet, -1);
    // An empty journal shows that the missing record is noticed before the partition is erased.
    EXPECT_EQ(Journal(), std::vector<std::string>{});
}

TEST_F(InstallerTest, TvConfigurationGoesToTheTvConfigurationDevice)
{
    g_pstBoardProfile = UPDATE_FindBoardProfile(6)->pstProfile; // has stTvConfig {14, "/dev/mtd9"}
    SetCmdline(kPlainUbi);
    // The table needs 15 entries for slot 14 to exist. The kernel in slot 3 must stay unwritten,
    // as its type is not requested.
    TestPackage pkg = MakePackage(kPkg, {{3, Bytes(100, 3)}, {14, Bytes(321, 14)}}, 15);
    InstallRun run = Install(UPDATE_TYPE_TVCONFIG, pkg);
    EXPECT_EQ(run.iRet, 0) << run.console;
    const UPDATE_FILE_STRUCT_S& rec = pkg.table[14];
    // With the UBI command line the image goes in through ubiupdatevol, which gets the record's
    // offset as --skip and its 321 bytes as -s.
    EXPECT_EQ(Journal(), (std::vector<std::string>{"busybox flash_eraseall /dev/mtd9",
                                                   "ubiupdatevol /dev/ubi0_0 --skip " + std::to_string(rec.FileOffset) +
                                                       " -s 321 " + kPkg}));
    EXPECT_NE(Find(run.console, "update tvconfig......\n"), std::string::npos);
}

TEST_F(InstallerTest, SlaveChipPartsFollowTheirMainKinds)
{
    // Profile 0 with a slave chip: slave u-boot, kernel and program from slots 1, 2 and 6.
    BOARD_PROFILE_S stProfile = *UPDATE_FindBoardProfile(0)->pstProfile;
    // The layout is copied as well, because the profile holds only a pointer to it and the sizes
    // set next would otherwise change the shared one.
    FLASH_LAYOUT_S stLayout = *stProfile.pstLayout;
    stLayout.astPart[9].ulSize = stLayout.astPart[10].ulSize = stLayout.astPart[11].ulSize = 0x100000;
    stProfile.pstLayout = &stLayout;
    stProfile.stSlaveUboot = {1, "/dev/mtd10"};
    stProfile.stSlaveKernel = {2, "/dev/mtd11"};
    stProfile.stSlaveProgram = {6, "/dev/mtd12"};
    // The global now points at locals of this function, so they must stay in scope for every
    // Install call below.
    g_pstBoardProfile = &stProfile;
    TestPackage pkg = StandardPackage({{1, Bytes(40, 1)}, {6, Bytes(60, 6)}});

    struct Case {
        uint16_t usType;
        std::vector<std::string> writes; // nandwrite lines in order
        std::string rateAtSlaveWrite;    // the rate posted when the slave write ran
    };
    // A main kind writes its own part first and the slave part second, while a slave kind writes
    // only the slave part. The slave program uses -p although the main program uses -o.
    const Case cases[] = {
        {UPDATE_TYPE_UBOOT, {Write("-p", "/dev/mtd1", pkg, 0), Write("-p", "/dev/mtd10", pkg, 1)}, "95"},
        {UPDATE_TYPE_UIMAGE, {Write("-p", "/dev/mtd4", pkg, 3), Write("-p", "/dev/mtd11", pkg, 2)}, "85"},
        {UPDATE_TYPE_PROGRAM, {Write("-o", "/dev/mtd5", pkg, 4), Write("-p", "/dev/mtd12", pkg, 6)}, "90"},
        {UPDATE_TYPE_SLAVEKERNEL, {Write("-p", "/dev/mtd11", pkg, 2)}, "85"},
        {UPDATE_TYPE_SLAVEUBOOT, {Write("-p", "/dev/mtd10", pkg, 1)}, "95"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.usType);
        // Each case starts from a reset device, so the journal and rates read below belong to its
        // run alone.
        ResetDevice();
        SetCmdline(kYaffs2);
        InstallRun run = Install(c.usType, pkg);
        EXPECT_EQ(run.iRet, 0) << run.console;
        std::vector<std::string> writes;
        for (const std::string& line : Journal()) {
            // A match at position 0 means the line starts with the tool's name, which leaves the
            // erase calls out of the comparison.
            if (line.rfind("nandwrite ", 0) == 0) {
                writes.push_back(line);
            }
        }
        EXPECT_EQ(writes, c.writes);
        // The slave write is the last tool call of each case, so the last line of the file holds
        // the rate it saw.
        EXPECT_EQ(Lines(ReadText(kRates)).back(), "nandwrite " + c.rateAtSlaveWrite);
        EXPECT_EQ(ReadText("/tmp/update_rate.log"), "95");
    }

    // A failed slave boot loader write ends the call with the boot loader's message.
    ResetDevice();
    SetCmdline(kYaffs2);
    // The pattern mtd10 does not match the main boot loader's /dev/mtd1, so that write passes and
    // only the slave's fails.
    WriteText("/usr/sbin/nandwrite", "#!/bin/sh\ncase \"$*\" in *mtd10*) exit 1;; esac\n", 0755);
    ASSERT_EQ(UPDATE_LogOpen("/var/log/update.log"), 0);
    InstallRun run = Install(UPDATE_TYPE_UBOOT, pkg);
    // The log is closed before its text is read and checked.
    UPDATE_LogClose();
    EXPECT_EQ(run.iRet, -1);
    EXPECT_NE(Find(run.console, "loading slave u-boot.bin....\n"), std::string::npos);
    EXPECT_NE(Find(run.console, "update Uboot.bin failed! ulRet=-1\n"), std::string::npos);
    const std::string log = ReadText("/var/log/update.log");
    EXPECT_NE(Find(log, "]update uboot failed.\n"), std::string::npos) << log;
    Shell("rm -f /var/log/update.log");
}

struct ReportCase {
    uint16_t usType;
    std::vector<std::string> lines;
};

// Nothing is installed here: the report is made from the request's type bits and a fresh run
// object.
TEST_F(InstallerTest, ReportPrintsOnlyInRunsWithoutTheSelfBit)
{
    // "All" together with the boot loader prints one line, while separately chosen kinds print one
    // line each, in the order kernel, boot loader, config. The self bit silences the report
    // whatever else is set.
    const ReportCase cases[] = {
        {UPDATE_TYPE_ALL, {"update all success!"}},
        {UPDATE_TYPE_ALL | UPDATE_TYPE_UBOOT, {"update all success!"}},
        {UPDATE_TYPE_ALL | UPDATE_TYPE_SELF, {}},
        {UPDATE_TYPE_UIMAGE, {"update uImage success!"}},
        {UPDATE_TYPE_UIMAGE | UPDATE_TYPE_UBOOT | UPDATE_TYPE_CONFIG,
         {"update uImage success!", "update uboot success!", "update config success!"}},
        {UPDATE_TYPE_PROGRAM | UPDATE_TYPE_SELF, {}},
    };
    for (const ReportCase& c : cases) {
        UPDATE_REQUEST_S stReq = {};
        stReq.UpdateType = c.usType;
        UPDATE_RUN_S stRun;
        StdoutCapture out;
        UPDATE_ReportResults(&stReq, &stRun);
        // On a mismatch the type is printed in hex, which makes its bits easier to read.
        EXPECT_EQ(Lines(out.Text()), c.lines) << std::hex << c.usType;
    }
}

} // namespace
