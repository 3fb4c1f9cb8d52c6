// End to end on the simulated device: packages fetched from real TFTP and FTP servers in the
// device's network namespace, a server that is down, and hostile command-line values.
#include "e2e/run_fixture.h"

namespace run_e2e {
namespace {

class RunFetchTest : public RunTest {
protected:
    // A TFTP fetch that fails: three tries, the failure report and the reboot, and no fetch
    // (its shell or tftp) left running after the run. minSpan: the least seconds between the
    // logged command and the failure. The compressed clock also runs the machine's own time
    // (the shells, tftp, a loaded machine) ten or a hundred times faster, so the span has no
    // upper bound: where the tries must end on the server's answer rather than wait out tftp's
    // timeouts, answeredTries is the count of tftp's report of that answer in the log.
    void ExpectFailedFetch(int minSpan, size_t answeredTries = 0)
    {
        scenario.rebootEnds = false;
        RunResult r = RunShell("update -tftp 127.0.0.1 all; s=$?; echo left=$(ps | grep -c '[t]ftp -g'); exit $s");
        EXPECT_EQ(246, r.exitStatus) << r.console << r.log; // download failed
        EXPECT_THAT(r.console, HasSubstr("left=0\n"));
        EXPECT_THAT(r.console, HasSubstr("load bin file failed! please try again!\n"));
        EXPECT_THAT(r.console, HasSubstr("compare version failed.\n"));
        EXPECT_THAT(r.console, HasSubstr("Update failed. System reboot soon...\n"));
        EXPECT_TRUE(r.rebooted);
        EXPECT_EQ("101", r.progress.value_or("absent"));
        EXPECT_EQ(Calls("tftp").size(), 3u);
        long lFirst = EntryTime(r.log, "]loading cmd: ");
        long lLast = EntryTime(r.log, "]load bin file failed! please try again!");
        ASSERT_GE(lFirst, 0) << r.log;
        ASSERT_GE(lLast, 0) << r.log;
        long lSpan = (lLast - lFirst + 86400) % 86400;
        EXPECT_GE(lSpan, minSpan) << "three runs, each followed by a one-second pause";
        if (answeredTries != 0) {
            size_t ulAnswered = 0;
            for (const std::string& line : devsim_test::Lines(r.log)) {
                ulAnswered += line.find("server error: (1) File not found") != std::string::npos ? 1 : 0;
            }
            EXPECT_EQ(ulAnswered, answeredTries) << r.log;
        }
    }
};

TEST_F(RunFetchTest, TftpWithAndWithoutPath)
{
    const std::string pkg = ReadHost(MakePackage({}));
    struct Case {
        const char* name;
        std::string serverFile;
        std::vector<std::string> args;
        const char* remote;
    } const cases[] = {
        {"no -path", "/Program.bin", {"-tftp", "127.0.0.1", "all", "-check"}, "'Program.bin'"},
        {"-path fw", "/fw/Program.bin", {"-tftp", "127.0.0.1", "-path", "fw", "all", "-check"}, "'fw/Program.bin'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteHostFile(TftpDir() + c.serverFile, pkg);
        RunResult r = RunUpdate(c.args);
        EXPECT_EQ(0, r.exitStatus) << r.console << r.log;
        EXPECT_FALSE(r.rebooted);
        EXPECT_THAT(r.console, HasSubstr("loading Program.bin....\n"));
        EXPECT_THAT(r.log, HasSubstr(std::string("]loading cmd: mkdir -p /tmp;tftp -g -r ") + c.remote +
                                     " -l /tmp/Program.bin '127.0.0.1' -b 8192 2>>/var/log/update.log\n"));
        EXPECT_THAT(r.log, HasSubstr("]open file:/tmp/Program.bin\n"));
        EXPECT_EQ(pkg, DeviceFile("/tmp/Program.bin")) << "the fetched package stays after a check";
    }
}

TEST_F(RunFetchTest, FailedTftpFetchThreeTriesThenTheFailedRunReboots)
{
    // Time is compressed (pauses and the log clock; for the server that is down, busybox
    // tftp's own timeouts too). The server is down before it is started (the fixture's server
    // stays on once turned on).
    struct Case {
        const char* name;
        bool serverUp; // up, but without the package
        const char* faketime;
        int minSpan;          // seconds between the logged command and the failure
        size_t answeredTries; // tries that end on the server's answer
    } const cases[] = {
        {"server down", false, "+0 x100", 3, 0},
        {"file missing on the server", true, "+0 x10", 3, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        options.faketime = c.faketime;
        options.tftpTimeoutsCompressed = !c.serverUp;
        if (c.serverUp) {
            WriteHostFile(TftpDir() + "/README", "no package here");
        }
        ExpectFailedFetch(c.minSpan, c.answeredTries);
    }
}

TEST_F(RunFetchTest, SilentTftpServerFailsTheFetchLongBeforeTheStallLimit)
{
    // A server that takes the requests and never answers: each try waits out tftp's own
    // timeouts (about 13 s), which on the compressed clock pass as fast as the watchdog's
    // polls, so the run fails its fetch (-1) instead of stalling (-5).
    AddTftpStandIn("    pass\n");
    options.faketime = "+0 x50";
    options.tftpTimeoutsCompressed = true;
    ExpectFailedFetch(30);
}

TEST_F(RunFetchTest, FtpWithAccountPasswordShownNowhere)
{
    const std::string password = "Pw-9xQ-secret";
    WriteHostFile(FtpDir("recorder", password) + "/Program.bin", ReadHost(MakePackage({})));
    RunResult r = RunUpdate({"-ftp", "127.0.0.1", "-u", "recorder", "-p", password, "all", "-check"});
    EXPECT_EQ(0, r.exitStatus) << r.console << r.log;
    EXPECT_FALSE(r.rebooted);
    EXPECT_THAT(r.log, HasSubstr("]Start update process: update -ftp 127.0.0.1 -u recorder -p ****** all -check \n"));
    EXPECT_THAT(r.log, HasSubstr("]loading cmd: mkdir -p /tmp;ftpget -u 'recorder' -p ****** '127.0.0.1' "
                                 "/tmp/Program.bin 'Program.bin' 2>>/var/log/update.log\n"));
    EXPECT_THAT(r.log, HasSubstr("user:recorder\n"));
    EXPECT_THAT(r.log, Not(HasSubstr(password)));
    EXPECT_THAT(r.console, Not(HasSubstr(password)));

    // A wrong password: the server refuses, the check fails without a reboot.
    // The FTP client's own complaints go to the log too; the refused password is in none of them.
    const std::string wrong = "Wr0ng-Pw-7781";
    r = RunUpdate({"-ftp", "127.0.0.1", "-u", "recorder", "-p", wrong, "all", "-check"});
    EXPECT_EQ(246, r.exitStatus) << r.console << r.log; // download failed
    EXPECT_THAT(r.console, HasSubstr("load bin file failed! please try again!\n"));
    EXPECT_FALSE(r.rebooted);
    EXPECT_THAT(r.log, Not(HasSubstr(wrong)));
    EXPECT_THAT(r.console, Not(HasSubstr(wrong)));
}

TEST_F(RunFetchTest, HostileValuesReachTheServersUnchangedAndRunNoCommand)
{
    // The FTP account and the server directory carry the hostile values themselves, so the
    // fetch succeeds only when each value reached the tool as one unchanged argument.
    struct Case {
        const char* user;
        const char* password;
        const char* path;
    } const cases[] = {
        {"a;touch /tmp/canary", "$(touch /tmp/canary)", "`touch /tmp/canary`"},
        {"x' ; touch /tmp/canary ; '", "\"; touch /tmp/canary; \"", "a b|touch /tmp/canary&"},
    };
    const std::string pkg = ReadHost(MakePackage({}));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.user);
        WriteHostFile(FtpDir(c.user, c.password) + "/" + c.path + "/Program.bin", pkg);
        RunResult r = RunUpdate({"-ftp", "127.0.0.1", "-u", c.user, "-p", c.password, "-path", c.path, "all", "-check"});
        EXPECT_EQ(0, r.exitStatus) << r.console << r.log;
        EXPECT_FALSE(DeviceFileExists("/tmp/canary"));
        EXPECT_THAT(r.console + r.log, Not(HasSubstr(c.password)));

        WriteHostFile(TftpDir() + "/" + c.path + "/Program.bin", pkg);
        r = RunUpdate({"-tftp", "127.0.0.1", "-path", c.path, "all", "-check"});
        EXPECT_EQ(0, r.exitStatus) << r.console << r.log;
        EXPECT_FALSE(DeviceFileExists("/tmp/canary"));
    }
}

} // namespace
} // namespace run_e2e
