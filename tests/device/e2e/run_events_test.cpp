// End to end on the simulated device: the events of runs on every route and of refusals of
// each class, validated against the schema.
#include "e2e/events_fixture.h"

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

} // namespace
} // namespace run_e2e
