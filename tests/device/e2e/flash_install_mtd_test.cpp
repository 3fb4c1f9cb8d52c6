// End to end on the simulated device inside the MTD VM (nandsim board NAND): packages made by
// fwpack are installed by the production binary, and the partitions are read back.
#include "harness/device_test.h"

#include "e2e/flash_e2e.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

using devsim_test::DeviceTest;
using flash_e2e::FindBuilt;
using flash_e2e::Pattern;
using flash_e2e::Prefill;
using flash_e2e::Tail;
using devsim_test::RunResult;
using testing::HasSubstr;
using testing::Not;

constexpr const char* kBoard = "NVR-SIM";
constexpr const char* kNewerPub = "A0101P02"; // the device runs A0101P01

size_t Count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) {
        ++n;
    }
    return n;
}

class FlashInstall : public DeviceTest {
protected:
    void SetUp() override
    {
        DeviceTest::SetUp();
        if (!HasMtd(6) || MtdSize(5) < (8u << 20)) {
            GTEST_SKIP() << "needs the board NAND of the MTD VM";
        }
        scenario.boardType = kBoard;
        m_kernel = Pattern(300 * 1024 + 17, 1);
        m_program = Pattern(1536 * 1024 + 5, 2);
        m_web = Pattern(200 * 1024 + 3, 3);
        m_uboot = Pattern(100 * 1024 + 9, 4);
    }

    /// fwpack package in the device's /mnt/pkg; extra slots as N=hostfile.
    void PlacePackage(std::vector<std::string> extraSlots = {}, const std::function<void(std::string&)>& edit = {})
    {
        const std::string dir = ScratchDir() + "/pkg";
        std::string cmd = FindBuilt("fwpack") + " create -o " + dir + "/Program.bin --inner V5.0.0.1 --pub " +
                          kNewerPub + " --board " + kBoard + " --slots 11" +
                          " --slot 0=" + WriteHostFile(dir + "/u-boot.bin", m_uboot) +
                          " --slot 3=" + WriteHostFile(dir + "/uImage", m_kernel) +
                          " --slot 4=" + WriteHostFile(dir + "/program.img", m_program) +
                          " --slot 5=" + WriteHostFile(dir + "/web.img", m_web);
        for (const std::string& s : extraSlots) {
            cmd += " --slot " + s;
        }
        ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
        if (edit) {
            FILE* p = fopen((dir + "/Program.bin").c_str(), "r+b");
            ASSERT_NE(p, nullptr);
            std::string all;
            char buf[65536];
            for (size_t k; (k = fread(buf, 1, sizeof(buf), p)) > 0;) {
                all.append(buf, k);
            }
            edit(all);
            rewind(p);
            ASSERT_EQ(fwrite(all.data(), 1, all.size(), p), all.size());
            fclose(p);
        }
        PlaceHostFile(dir + "/Program.bin", "/mnt/pkg/Program.bin");
    }

    static void ExpectImage(int iMtd, const std::string& image)
    {
        std::string flash = ReadMtd(iMtd);
        ASSERT_GE(flash.size(), image.size());
        EXPECT_TRUE(flash.compare(0, image.size(), image) == 0) << "mtd" << iMtd << " does not hold its image";
        EXPECT_EQ(flash.find_first_not_of('\xff', image.size()), std::string::npos)
            << "mtd" << iMtd << " is not erased after its image";
    }

    std::string m_kernel, m_program, m_web, m_uboot;
};

TEST_F(FlashInstall, AllWritesKernelProgramAndWebAndReportsOnlyInTheLoopStage)
{
    PlacePackage();
    for (int i : {4, 5, 6}) {
        Prefill(i, 0, Pattern(256 * 1024, 10 + i));
    }
    RunResult first = RunUpdate({"-local", "/mnt/pkg", "all", "-w"});
    ASSERT_EQ(first.exitStatus, 0) << Tail(first.console) << Tail(first.log);
    EXPECT_FALSE(first.rebooted);
    ExpectImage(4, m_kernel);
    ExpectImage(5, m_program);
    ExpectImage(6, m_web);
    EXPECT_THAT(first.console, HasSubstr("update uImage......\n"));
    EXPECT_THAT(first.console, HasSubstr("update program......\n"));
    EXPECT_THAT(first.console, HasSubstr("update web oem activex & logo......\n"));
    EXPECT_THAT(first.console, HasSubstr("MTD_PROGRAM"));
    EXPECT_THAT(first.console, Not(HasSubstr("update all success!")));
    EXPECT_EQ(first.progress.value_or(""), "100");
    EXPECT_THAT(DeviceFile("/var/runtime/log/update_record.log"), HasSubstr("Upgraded Verion: V5.0.0.1\n"));
    // Writes through the device's nandwrite, program and web as file-system images.
    auto writes = JournalOf("nandwrite");
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(writes[0][1], "-p");
    EXPECT_EQ(writes[1][1], "-o");
    EXPECT_EQ(writes[2][1], "-o");

    RunResult loop = RunUpdate({"-local", "/mnt/pkg", "all", "-w", "-loop"});
    ASSERT_EQ(loop.exitStatus, 0) << Tail(loop.console);
    EXPECT_EQ(Count(loop.console, "update all success!\n"), 1u);
}

TEST_F(FlashInstall, ThreeStageChainThroughThePackagesOwnTool)
{
    PlacePackage({"8=" + FindBuilt("update")});
    Prefill(5, 0, Pattern(256 * 1024, 20));
    options.faketime = "+0 x20"; // the reboot's pauses
    RunResult r = RunUpdate({"-local", "/mnt/pkg", "all"});
    EXPECT_TRUE(r.rebooted) << Tail(r.console) << Tail(r.log);
    EXPECT_EQ(r.rebootRecords.size(), 1u);
    EXPECT_THAT(r.console, HasSubstr("Launch update cmd ("));
    // The package lies outside memory, so the new tool works on its copy in /tmp.
    EXPECT_THAT(r.console, HasSubstr("update relocate /mnt/pkg/Program.bin -> /tmp/Program.bin\n"));
    EXPECT_THAT(r.console, HasSubstr("/tmp/busybox update -local '/tmp' 'all' '-w' -loop)"));
    EXPECT_EQ(Count(r.console, "update all success!\n"), 1u) << Tail(r.console);
    EXPECT_THAT(r.console, HasSubstr("Update success. System reboot now..."));
    // Three stages: the installed tool logs nothing before it moves to its copy; the copy and
    // the package's tool (started through "/tmp/busybox" with the applet word) each log their start.
    EXPECT_TRUE(DeviceFileExists("/tmp/memupdate"));
    EXPECT_EQ(Count(r.log, "]Start update process: "), 2u) << Tail(r.log);
    EXPECT_THAT(r.log, HasSubstr("]Start update process: update -local /mnt/pkg all \n"));
    EXPECT_THAT(r.log, HasSubstr("]Start update process: update -local /tmp all -w -loop \n"));
    ExpectImage(4, m_kernel);
    ExpectImage(5, m_program);
    ExpectImage(6, m_web);
    EXPECT_FALSE(DeviceFileExists("/tmp/lnAll.bin"));
    EXPECT_TRUE(DeviceFileExists("/mnt/pkg/Program.bin"));
}

TEST_F(FlashInstall, EmptySelfUpdateSlotInstallsWithoutHandOver)
{
    PlacePackage();
    RunResult r = RunUpdate({"-local", "/mnt/pkg", "all", "-w"});
    ASSERT_EQ(r.exitStatus, 0) << Tail(r.console);
    EXPECT_THAT(r.console, Not(HasSubstr("Launch update cmd")));
    EXPECT_THAT(r.console, Not(HasSubstr("after encode")));
    ExpectImage(5, m_program);
}

TEST_F(FlashInstall, ConfigIsLeftErasedOnYaffs2AndUntouchedOnPlainUbi)
{
    PlacePackage();
    Prefill(3, 0, Pattern(128 * 1024, 30));
    RunResult yaffs2 = RunUpdate({"-local", "/mnt/pkg", "config", "-w"});
    ASSERT_EQ(yaffs2.exitStatus, 0) << Tail(yaffs2.console);
    EXPECT_EQ(ReadMtd(3).find_first_not_of('\xff'), std::string::npos);
    EXPECT_THAT(yaffs2.console, HasSubstr("remount config mtd as read-only\n"));

    Prefill(3, 0, Pattern(128 * 1024, 31));
    const std::string before = ReadMtd(3);
    scenario.fs = "ubi";
    PlaceFile("/var/runtime/settings.db", "settings");
    RunResult ubi = RunUpdate({"-local", "/mnt/pkg", "config", "-w"});
    ASSERT_EQ(ubi.exitStatus, 0) << Tail(ubi.console);
    EXPECT_TRUE(ReadMtd(3) == before) << "the configuration partition is not touched on UBI";
    EXPECT_FALSE(DeviceFileExists("/var/runtime/settings.db"));
    EXPECT_THAT(ubi.console, HasSubstr("rm -rf /var/runtime/*."));
}

TEST_F(FlashInstall, ConfigOnTheBoardsJffs2RuntimeMountedReadOnly)
{
    // /var/runtime is the real jffs2 of the configuration partition, which the installer
    // remounts read-only: the UBI runtime's reset that follows removes nothing, says so in the
    // log and fails the run; without a UBI runtime the partition is erased under the read-only
    // mount.
    PlacePackage();
    Prefill(3, 0, ""); // erased: an empty jffs2
    scenario.fs = "jffs2";
    scenario.runtimeJffs2 = true;
    scenario.ubiRuntime = true;
    PlaceFile("/var/runtime/settings.db", "settings");
    RunResult reset = RunUpdate({"-local", "/mnt/pkg", "config", "-w"});
    ASSERT_NE(reset.exitStatus, 0) << Tail(reset.console);
    EXPECT_THAT(reset.console, HasSubstr("update Config.bin failed! ulRet=-1"));
    EXPECT_THAT(reset.console, HasSubstr("remount config mtd as read-only\n"));
    EXPECT_THAT(reset.console, HasSubstr("rm: can't remove '/var/runtime/settings.db': Read-only file system"));
    EXPECT_THAT(reset.log, HasSubstr("rm -rf /var/runtime/* failed with status 1: the runtime files stay."));
    EXPECT_EQ(DeviceFile("/var/runtime/settings.db"), "settings");
    EXPECT_NE(ReadMtd(3).find_first_not_of('\xff'), std::string::npos) << "the jffs2 holds the file";

    scenario.ubiRuntime = false;
    RunResult erase = RunUpdate({"-local", "/mnt/pkg", "config", "-w"});
    ASSERT_EQ(erase.exitStatus, 0) << Tail(erase.console);
    EXPECT_EQ(ReadMtd(3).find_first_not_of('\xff'), std::string::npos) << "the configuration partition is not erased";
}

TEST_F(FlashInstall, UbootAsksOnTheTerminalInTheLoopStageAndWritesMtd1)
{
    // The device runs under script(1), so the tool's standard input is a pseudo-terminal. The
    // prompt discards typed-ahead input when it switches the terminal to raw mode, so the answer
    // is typed once a second until the run ends.
    if (access("/usr/bin/script", X_OK) != 0) {
        GTEST_SKIP() << "needs util-linux script for a pseudo-terminal";
    }
    PlacePackage();
    Prefill(1, 0, Pattern(128 * 1024, 40));
    const std::string devsim = FindBuilt("devsim");
    const std::string pkg = ScratchDir() + "/pkg/Program.bin";
    const std::string line = "(for i in $(seq 30); do sleep 1; printf 'y\\r'; done) | /usr/bin/script -qec '" + devsim +
                             " run --board-type " + kBoard + " --file " + pkg +
                             ":/mnt/pkg/Program.bin -- update -local /mnt/pkg u-boot -w -loop' /dev/null 2>&1";
    FILE* p = popen(line.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string console;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof(buf), p)) > 0;) {
        console.append(buf, n);
    }
    int iStatus = pclose(p);
    EXPECT_EQ(iStatus, 0) << Tail(console);
    EXPECT_THAT(console, HasSubstr("please confirm (y/n):"));
    EXPECT_THAT(console, HasSubstr("loading u-boot.bin...."));
    EXPECT_THAT(console, HasSubstr("update uboot success!"));
    ExpectImage(1, m_uboot);
}

TEST_F(FlashInstall, WebWriteFailingTenTimesFailsTheRunAfterTheLaterSteps)
{
    PlacePackage();
    PlantFailure("nandwrite", 10);
    options.faketime = "+0 x20";
    scenario.rebootEnds = false; // the failed run's reboot is recorded, the run goes on to its end
    RunResult r = RunShell("update -local /mnt/pkg activex -w -loop; echo \"status=$?\"");
    EXPECT_EQ(JournalOf("nandwrite").size(), 10u);
    EXPECT_THAT(r.console, HasSubstr("NAND flash write final failed."));
    // The call goes on past the web step; what was not written fails the run.
    EXPECT_THAT(r.console, HasSubstr("update Activex.bin failed! ulRet=-1\n")) << Tail(r.console);
    EXPECT_THAT(r.console, Not(HasSubstr("update activex success!")));
    EXPECT_THAT(r.console, HasSubstr("status=243\n")) << Tail(r.console); // write-failed
    EXPECT_EQ(r.progress.value_or(""), "101");
    EXPECT_TRUE(r.rebooted);
}

TEST_F(FlashInstall, KernelWriteFailingTenTimesStopsTheWalkAndKeepsTheDeviceUp)
{
    // The kernel partition is left erased: rebooting would boot nothing, so the device stays
    // up (the install record kept) for the run that finishes the job.
    PlacePackage();
    Prefill(5, 0, Pattern(256 * 1024, 50));
    Prefill(1, 0, Pattern(128 * 1024, 51));
    Prefill(6, 0, Pattern(128 * 1024, 52));
    const std::string program = ReadMtd(5);
    const std::string web = ReadMtd(6);
    const std::string uboot = ReadMtd(1);
    PlantFailure("nandwrite", 10);
    options.faketime = "+0 x20";
    RunResult r = RunUpdate({"-local", "/mnt/pkg", "all", "u-boot", "-w"});
    EXPECT_FALSE(r.rebooted) << Tail(r.console);
    EXPECT_THAT(r.console, HasSubstr("update All.bin failed! ulRet=-1"));
    EXPECT_THAT(r.console, HasSubstr("/dev/mtd4 was erased and not written whole: the device is not rebooted into it."));
    EXPECT_THAT(r.console, HasSubstr("Update failed. The device is not rebooted"));
    EXPECT_THAT(r.console, Not(HasSubstr("System reboot soon")));
    auto writes = JournalOf("nandwrite");
    EXPECT_EQ(writes.size(), 10u);
    for (const auto& w : writes) {
        EXPECT_EQ(w[2], "/dev/mtd4");
    }
    EXPECT_TRUE(ReadMtd(5) == program) << "nothing after the kernel is installed";
    EXPECT_TRUE(ReadMtd(6) == web) << "the web partition is neither erased nor written";
    EXPECT_TRUE(ReadMtd(1) == uboot);
}

TEST_F(FlashInstall, FlippedBodyByteLeavesFlashUntouched)
{
    // One byte of the program image inside the package, past the checksummed start.
    PlacePackage({}, [](std::string& pkg) { pkg[pkg.size() / 2] ^= 0x01; });
    for (int i : {1, 3, 4, 5, 6}) {
        Prefill(i, 0, Pattern(128 * 1024, 60 + i));
    }
    std::vector<size_t> before;
    for (int i = 1; i <= 6; ++i) {
        before.push_back(std::hash<std::string>{}(ReadMtd(i)));
    }
    scenario.rebootEnds = false;
    options.faketime = "+0 x20";
    RunResult r = RunUpdate({"-local", "/mnt/pkg", "all", "-w"});
    EXPECT_EQ(r.exitStatus, 252) << Tail(r.console);
    EXPECT_THAT(r.console, HasSubstr("update check crc failed."));
    EXPECT_TRUE(JournalOf("nandwrite").empty());
    for (int i = 1; i <= 6; ++i) {
        EXPECT_EQ(std::hash<std::string>{}(ReadMtd(i)), before[static_cast<size_t>(i - 1)]) << "mtd" << i;
    }
}

} // namespace
