// End to end on a simulated device without libcurl (and without Mini-XML's shared library):
// only the HTTP download opens libcurl, so every other route and the flash applets run as
// usual, and the download fails like a failed transfer, naming the missing library.
#include "e2e/run_fixture.h"

namespace run_e2e {
namespace {

class RunWithoutCurlTest : public RunTest {
protected:
    void SetUp() override
    {
        RunTest::SetUp();
        ASSERT_TRUE(HideLibrary("libcurl.so.4")) << "this machine has no libcurl to hide";
        ASSERT_TRUE(HideLibrary("libmxml.so.1")) << "this machine has no Mini-XML to hide";
    }
};

TEST_F(RunWithoutCurlTest, EveryOtherRouteAndTheAppletsRun)
{
    const std::string pkg = ReadHost(MakePackage({}));
    PlaceHostFile(WriteHostFile(ScratchDir() + "/local/Program.bin", pkg), "/mnt/pkg/Program.bin");
    WriteHostFile(TftpDir() + "/Program.bin", pkg);
    WriteHostFile(FtpDir() + "/Program.bin", pkg);
    struct Case {
        const char* name;
        std::vector<std::string> argv;
        int exitStatus;
        const char* console; // a line the route's own code prints
    } const cases[] = {
        {"version report", {"update", "-version"}, 0, "Current version: "},
        {"local check", {"update", "-local", "/mnt/pkg", "all", "-check"}, 0, "sub image count "},
        {"TFTP check", {"update", "-tftp", "127.0.0.1", "all", "-check"}, 0, "loading Program.bin....\n"},
        {"FTP check", {"update", "-ftp", "127.0.0.1", "-u", "admin", "-p", "admin", "all", "-check"}, 0, "sub image count "},
        {"flashcp applet", {"update", "flashcp", "/mnt/pkg/Program.bin", "/dev/no-such-mtd"}, 1, "update: "},
        {"flash_eraseall applet", {"update", "flash_eraseall", "/dev/no-such-mtd"}, 1, "update: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunResult r = RunCommand(c.argv);
        EXPECT_EQ(c.exitStatus, r.exitStatus) << r.console << r.log;
        EXPECT_THAT(r.console, HasSubstr(c.console));
        EXPECT_THAT(r.console + r.log, Not(HasSubstr("libcurl")));
        EXPECT_THAT(r.console, Not(HasSubstr("error while loading shared libraries")));
    }
}

TEST_F(RunWithoutCurlTest, DownloadFailsAsAFailedTransfer)
{
    // The same download against a server that is not there, with libcurl present, is the
    // failure this one must look like.
    RunResult transfer;
    {
        const std::vector<std::string> hidden = options.extraArgs;
        options.extraArgs.clear();
        // A server that is not there is asked again, with growing pauses, until the download's
        // time bound: compressed here.
        options.faketime = "+0 x200";
        transfer = RunUpdate({"-mycloud", "http://127.0.0.1:9/Program.bin", "all", "-check"});
        options.faketime.clear();
        options.extraArgs = hidden;
    }
    ASSERT_THAT(transfer.log, HasSubstr("]Fail to call curl_easy_perform, err:7\n")) << transfer.console;

    WriteHostFile(HttpDir() + "/Program.bin", ReadHost(MakePackage({})));
    RunResult r = RunUpdate({"-mycloud", "http://127.0.0.1/Program.bin", "all", "-check"});
    EXPECT_EQ(251, transfer.exitStatus) << "the time bound ran out: " << transfer.console;
    EXPECT_EQ(246, r.exitStatus) << "a failed download: " << r.console << r.log;
    EXPECT_FALSE(r.rebooted);
    EXPECT_EQ(transfer.progress, r.progress);
    // The loader's reason, then the route's own failure messages in their order.
    const std::vector<std::string> lines = devsim_test::Lines(r.log);
    std::vector<std::string> seen;
    for (const std::string& line : lines) {
        for (const char* m : {"]Fail to load libcurl.so.4: ", "]Download failed err is[4]", "]download version failed."}) {
            if (line.find(m) != std::string::npos) {
                seen.push_back(m);
            }
        }
    }
    EXPECT_EQ((std::vector<std::string>{"]Fail to load libcurl.so.4: ", "]Download failed err is[4]",
                                        "]download version failed."}),
              seen)
        << r.log;
    EXPECT_THAT(r.log, HasSubstr("libcurl.so.4: file too short")) << "the loader's own words";
    EXPECT_FALSE(DeviceFileExists("/tmp/Program.bin"));
    EXPECT_FALSE(DeviceFileExists("/tmp/download_stat.log"));
}

} // namespace
} // namespace run_e2e
