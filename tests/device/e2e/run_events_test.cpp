// End to end on the simulated device: the events of runs on every route and of refusals of
// each class, validated against the schema.
#include "e2e/events_fixture.h"
#include "e2e/script_tool.h"

#include <sys/stat.h>

namespace run_e2e {
namespace {

TEST_F(RunEventsTest, RoutesAndRefusals)
{
    const std::string good = MakePackage({});
    const std::string pkg = ReadHost(good);
    WriteHostFile(TftpDir() + "/Program.bin", pkg);
    WriteHostFile(FtpDir() + "/Program.bin", pkg);
    WriteHostFile(HttpDir() + "/fw/Program.bin", pkg);
    PlaceLocal(good);
    PackageOptions other;
    other.boards = {"NVR-OTHER"};
    PlaceHostFile(MakePackage(other), "/mnt/other/Program.bin");
    PackageOptions same;
    same.pub = "A0101P01";
    PlaceHostFile(MakePackage(same), "/mnt/same/Program.bin");
    PackageOptions flipped;
    flipped.flipBodyByte = true;
    PlaceHostFile(MakePackage(flipped), "/mnt/flip/Program.bin");
    PlaceFile("/mnt/img/uImage", std::string(4096, '\x11'));
    const std::string wrongDigest(64, 'a');
    RunCases({
        {"local", {"-local", "/mnt/pkg", "all", "-check"}, "ok", 0},
        {"tftp", {"-tftp", "127.0.0.1", "all", "-check"}, "ok", 0},
        {"ftp", {"-ftp", "127.0.0.1", "-u", "admin", "-p", "admin", "all", "-check"}, "ok", 0},
        {"http", {"-mycloud", "http://127.0.0.1/fw/Program.bin", "all", "-check"}, "ok", 0},
        {"single image", {"-d", "-local", "/mnt/img", "uImage", "-check"}, "ok", 0},
        {"no package", {"-local", "/mnt/none", "all", "-check"}, "no-package", 240},
        {"http 404", {"-mycloud", "http://127.0.0.1/fw/missing.bin", "all", "-check"}, "no-package", 240},
        {"wrong board", {"-local", "/mnt/other", "all", "-check"}, "wrong-board", 253},
        {"not newer", {"-local", "/mnt/same", "all", "-check"}, "not-newer", 254},
        {"checksum", {"-local", "/mnt/flip", "all", "-check"}, "checksum", 252},
        {"digest", {"-local", "/mnt/pkg", "all", "-check", "-sha256", wrongDigest}, "checksum", 252},
        {"bad address", {"-tftp", "10.0.0", "all", "-check"}, "usage", 255},
    });
}

// A relaunch: the package's tool appends its own start and result to the same events (here it
// refuses the word it does not take either), inside the hand-over phase of the first stage.
TEST_F(RunEventsTest, RelaunchAppendsToTheSameEvents)
{
    PlaceLocal(ToolPackage());
    RunCases({{"relaunch", {"-local", "/mnt/pkg", "all", "-check", "-web", "x"}, "failed", 255}});
    const std::string events = DeviceFile(kEvents);
    EXPECT_THAT(events, HasSubstr("\"stage\":\"first\",\"event\":\"phase\",\"phase\":\"handover\",\"state\":\"begin\""));
    EXPECT_THAT(events, HasSubstr("\"stage\":\"package\",\"event\":\"result\""));
}

// A server that is up without the package: the transfer fails (three tries), and the failed run
// reboots after writing its result.
TEST_F(RunEventsTest, DownloadFailedBeforeTheReboot)
{
    options.faketime = "+0 x10";
    scenario.rebootEnds = false;
    WriteHostFile(TftpDir() + "/README", "no package here");
    RunCases({{"tftp without the package", {"-tftp", "127.0.0.1", "all"}, "download-failed", 246}});
    const std::string events = DeviceFile(kEvents);
    EXPECT_THAT(events, HasSubstr("\"phase\":\"reboot\""));
    EXPECT_LT(events.find("\"phase\":\"reboot\""), events.rfind("\"event\":\"result\""));
}

// Failures of an installation on this machine's device (no flash is reached): an erase that
// fails, and an image larger than its partition, refused before anything is erased.
TEST_F(RunEventsTest, EraseFailed)
{
    scenario.rebootEnds = false;
    options.faketime = "+0 x20"; // the pauses between tries and the reboot's
    PlaceLocal(MakePackage({}));
    PlantFailure("flash_eraseall", 10);
    PlantFailure("nandwrite", 10);
    RunCases({{"flash_eraseall fails", {"-local", "/mnt/pkg", "uImage", "-loop", "-w"}, "erase-failed", 242}});
    const std::string events = DeviceFile(kEvents);
    EXPECT_THAT(events, HasSubstr("\"phase\":\"erase\",\"kind\":\"uImage\",\"state\":\"end\",\"ok\":false"));
    EXPECT_THAT(events, Not(HasSubstr("\"phase\":\"write\""))) << "nothing written after a failed erase";
}

TEST_F(RunEventsTest, TooLarge)
{
    scenario.rebootEnds = false;
    options.faketime = "+0 x20";
    scenario.tmpSize = "128M";
    PackageOptions big;
    big.slotFiles[3] = WriteHostFile(ScratchDir() + "/src/uImage", std::string(9 * 1024 * 1024, '\x5a'));
    PlaceLocal(MakePackage(big));
    RunCases({{"kernel image over its 8 MiB", {"-local", "/mnt/pkg", "uImage", "-w"}, "too-large", 241}});
    const std::string events = DeviceFile(kEvents);
    EXPECT_THAT(events, Not(HasSubstr("\"phase\":\"erase\""))) << "refused before the first erase";
    EXPECT_TRUE(JournalOf("flash_eraseall").empty());
}

// The package's tool of a hand-over stops making progress: the calling stage's watchdog gives up
// after its 600 polls (12 s at 50 times the speed), a timeout of its own status.
TEST_F(RunEventsTest, WatchdogTimeout)
{
    scenario.rebootEnds = false;
    options.faketime = "+0 x50";
    options.timeoutSec = 180;
    PackageOptions o;
    o.slotFiles[3] = WriteHostFile(ScratchDir() + "/src/uImage", std::string(8192, '\x5a'));
    o.slotFiles[kEventsSelfSlot] = WriteHostFile(ScratchDir() + "/src/tool",
                                                 e2e_tool::ScriptTool(FindBuilt("testtools/script_tool"),
                                                     "exec env -u LD_PRELOAD sh -c 'printf 60 > /tmp/update_rate.log; sleep 60'\n"));
    chmod((ScratchDir() + "/src/tool").c_str(), 0755);
    PlaceLocal(MakePackage(o));
    RunCases({{"the package's tool stalls", {"-local", "/mnt/pkg", "all", "-w"}, "timeout", 251}});
    EXPECT_THAT(DeviceFile(kEvents), HasSubstr("\"phase\":\"handover\",\"state\":\"end\""));
}

// The package's tool ended by a signal: the run is interrupted, not failed.
TEST_F(RunEventsTest, InterruptedBySignal)
{
    scenario.rebootEnds = false;
    options.faketime = "+0 x20";
    PackageOptions o;
    o.slotFiles[3] = WriteHostFile(ScratchDir() + "/src/uImage", std::string(8192, '\x5a'));
    o.slotFiles[kEventsSelfSlot] = WriteHostFile(ScratchDir() + "/src/tool",
        e2e_tool::ScriptTool(FindBuilt("testtools/script_tool"), "kill -TERM $$\n"));
    chmod((ScratchDir() + "/src/tool").c_str(), 0755);
    PlaceLocal(MakePackage(o));
    RunCases({{"the package's tool is terminated", {"-local", "/mnt/pkg", "all", "-w"}, "interrupted", 245}});
}

// A second run while the first holds the lock: refused as busy, with its own events; the result
// file of the run that holds the lock is not touched.
TEST_F(RunEventsTest, BusyWhileAnotherRunHoldsTheLock)
{
    PlaceLocal(MakePackage({}));
    RunResult r = RunShell(
        "mkfifo /tmp/hold; sleep 60 > /tmp/hold & "
        "update -local /mnt/pkg u-boot -loop -check < /tmp/hold > /tmp/first.out 2>&1 & first=$!; "
        "for i in 1 2 3 4 5 6 7 8 9 10; do grep -q 'please confirm' /tmp/first.out && break; sleep 1; done; "
        "update -local /mnt/pkg all -check -events /tmp/events.jsonl; echo \"second=$?\"; kill $first");
    EXPECT_THAT(r.console, HasSubstr("second=255\n"));
    Validate("busy");
    EXPECT_THAT(DeviceFile(kEvents), HasSubstr("\"result\":\"busy\",\"status\":255"));
    EXPECT_FALSE(DeviceFileExists("/var/runtime/log/update_result.json")) << "a busy refusal leaves the file";
}

} // namespace
} // namespace run_e2e
