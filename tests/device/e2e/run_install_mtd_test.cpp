// End to end on real MTD devices (inside the MTD VM, board NAND): a full "all" update from a
// local package: rates 99 and 100, the update record, "done!", the clean-up, and the reboot
// only after the worker has ended.
#include "e2e/run_fixture.h"

namespace run_e2e {
namespace {

class RunInstallTest : public RunTest {
protected:
    void SetUp() override
    {
        RunTest::SetUp();
        if (!HasMtd(6)) {
            GTEST_SKIP() << "needs the board NAND of the MTD VM";
        }
    }

    std::string AllPackage()
    {
        PackageOptions o;
        o.slotFiles[3] = WriteHostFile(ScratchDir() + "/src/uImage", std::string(200000, '\x11'));
        o.slotFiles[4] = WriteHostFile(ScratchDir() + "/src/program.img", std::string(300000, '\x22'));
        o.slotFiles[5] = WriteHostFile(ScratchDir() + "/src/activex.img", std::string(100000, '\x33'));
        return MakePackage(o);
    }

    static size_t Index(const std::string& log, const std::string& text)
    {
        size_t at = log.find(text);
        return at == std::string::npos ? log.size() + 1 : at;
    }
};

TEST_F(RunInstallTest, AllUpdateWritesTheRecordAndWaitsWhenToldTo)
{
    PlaceLocal(AllPackage());
    RunResult r = RunUpdate({"-local", "/mnt/pkg", "all", "-w"});
    ASSERT_EQ(0, r.exitStatus) << r.console << r.log;
    EXPECT_FALSE(r.rebooted);
    EXPECT_EQ("100", r.progress.value_or("absent"));
    EXPECT_THAT(r.log, HasSubstr("]done!\n"));
    EXPECT_THAT(r.console, Not(HasSubstr("System reboot")));
    std::vector<std::string> record = devsim_test::Lines(DeviceFile("/var/runtime/log/update_record.log"));
    ASSERT_EQ(3u, record.size()) << DeviceFile("/var/runtime/log/update_record.log");
    EXPECT_EQ("Previous Verion: V2.0.1.0", record[0]);
    EXPECT_EQ("Upgraded Verion: V2.0.2.0", record[1]);
    EXPECT_FALSE(record[2].empty()) << "the date line";
    EXPECT_FALSE(DeviceFileExists("/tmp/Program.bin"));
    EXPECT_EQ(std::string(200000, '\x11'), ReadMtd(4, 0, 200000));
}

TEST_F(RunInstallTest, AllUpdateAndTheFlashAppletsRunWithoutLibcurl)
{
    // Only the HTTP download opens libcurl; an installation and the applets on real flash
    // need neither it nor Mini-XML's shared library.
    ASSERT_TRUE(HideLibrary("libcurl.so.4"));
    ASSERT_TRUE(HideLibrary("libmxml.so.1"));
    PlaceLocal(AllPackage());
    RunResult r = RunUpdate({"-local", "/mnt/pkg", "all", "-w"});
    ASSERT_EQ(0, r.exitStatus) << r.console << r.log;
    EXPECT_EQ("100", r.progress.value_or("absent"));
    EXPECT_EQ(std::string(300000, '\x22'), ReadMtd(5, 0, 300000));

    r = RunUpdate({"flash_eraseall", "/dev/mtd5"});
    ASSERT_EQ(0, r.exitStatus) << r.console;
    EXPECT_EQ(std::string(300000, '\xff'), ReadMtd(5, 0, 300000));
    if (HasMtd(8)) { // the NOR-like device
        PlaceFile("/tmp/img.bin", std::string(70000, '\x44'));
        r = RunUpdate({"flashcp", "/tmp/img.bin", "/dev/mtd8"});
        ASSERT_EQ(0, r.exitStatus) << r.console;
        EXPECT_EQ(std::string(70000, '\x44'), ReadMtd(8, 0, 70000));
    }
}

TEST_F(RunInstallTest, RebootComesAfterTheWorkerHasEnded)
{
    // The device ends at the reboot: whatever the worker had not written by then is lost.
    PlaceLocal(AllPackage());
    RunResult r = RunUpdate({"-local", "/mnt/pkg", "all"});
    EXPECT_TRUE(r.rebooted) << r.console << r.log;
    EXPECT_THAT(r.console, HasSubstr("Update success. System reboot now...\n"));
    EXPECT_EQ(3u, devsim_test::Lines(DeviceFile("/var/runtime/log/update_record.log")).size());
    EXPECT_LT(Index(r.log, "]done!\n"), Index(r.log, "]Update success. System reboot now..."));
    EXPECT_FALSE(DeviceFileExists("/tmp/Program.bin")) << "the worker's clean-up ran before the reboot";
}

TEST_F(RunInstallTest, ExitWaitsForTheWorkerToCompleteTheRecord)
{
    // A slow "date" keeps the worker on its update record for three seconds after rate 100,
    // well past the watchdog's next poll. The program must not end under it.
    PlaceLocal(AllPackage());
    RunResult r = RunShell("mkdir -p /tmp/slow && printf '#!/bin/sh\\nsleep 3\\nexec /bin/busybox date\\n' > /tmp/slow/date && "
                           "chmod +x /tmp/slow/date && PATH=/tmp/slow:$PATH update -local /mnt/pkg all -w; "
                           "echo \"status=$?\"");
    EXPECT_THAT(r.console, HasSubstr("status=0\n")) << r.console << r.log;
    std::vector<std::string> record = devsim_test::Lines(DeviceFile("/var/runtime/log/update_record.log"));
    ASSERT_EQ(3u, record.size()) << r.console << r.log;
    EXPECT_EQ("Previous Verion: V2.0.1.0", record[0]);
    EXPECT_EQ("Upgraded Verion: V2.0.2.0", record[1]);
    EXPECT_THAT(r.log, HasSubstr("]done!\n"));
    EXPECT_FALSE(r.rebooted);
}

} // namespace
} // namespace run_e2e
