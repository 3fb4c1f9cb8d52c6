// End to end on the simulated device: runs from a local package directory: checksum-only
// ends, refusals, a second instance, the self-copy, the daemon stop and a stalled worker.
#include "e2e/run_fixture.h"

namespace run_e2e {
namespace {

class RunLocalTest : public RunTest {};

TEST_F(RunLocalTest, RunsWithoutAnUpdateTouchNothing)
{
    // The installed program itself: its exit status as the shell sees it, and nothing run,
    // logged, copied or rebooted.
    struct Case {
        std::vector<std::string> args;
        int status;
        bool usage;
    } const cases[] = {
        {{}, 255, true},
        {{"-fix", "1"}, 0, false},
        {{"-fix", "0"}, 0, false},
        {{"-tftp", "127.0.0.1", "all", "-p"}, 255, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.empty() ? std::string("no arguments") : c.args[0] + " " + c.args.back());
        RunResult r = RunUpdate(c.args);
        EXPECT_EQ(c.status, r.exitStatus) << r.console;
        if (c.usage) {
            EXPECT_EQ(0u, r.console.rfind("Update ", 0)) << r.console;
            EXPECT_THAT(r.console, HasSubstr("\nUsage: update PROTOCOL"));
        } else {
            EXPECT_EQ("", r.console);
        }
        EXPECT_EQ("", r.log);
        EXPECT_FALSE(r.progress.has_value());
        EXPECT_FALSE(r.rebooted);
        EXPECT_FALSE(r.reset);
        EXPECT_TRUE(r.journal.empty()) << r.journal.front();
        EXPECT_FALSE(DeviceFileExists("/tmp/memupdate"));
    }
}

TEST_F(RunLocalTest, CheckOnlyGoodPackageEndsWithoutReboot)
{
    // As started by hand, and as the package's tool gets it from a relaunch ("-loop"), which
    // is the stage that would print the success lines: a check writes nothing and claims nothing.
    for (bool bLoop : {false, true}) {
        SCOPED_TRACE(bLoop ? "-loop" : "first stage");
        PlaceLocal(MakePackage({}));
        std::vector<std::string> args = {"-local", "/mnt/pkg", "all", "-check"};
        if (bLoop) {
            args.push_back("-loop");
        }
        RunResult r = RunUpdate(args);
        ASSERT_EQ(0, r.exitStatus) << r.console << r.log;
        EXPECT_FALSE(r.rebooted);
        EXPECT_FALSE(r.reset);
        EXPECT_FALSE(r.progress.has_value()) << "a checksum-only run posts no rate";
        EXPECT_THAT(r.log, HasSubstr(bLoop ? "]Start update process: update -local /mnt/pkg all -check -loop \n"
                                           : "]Start update process: update -local /mnt/pkg all -check \n"));
        EXPECT_THAT(r.log, HasSubstr("]Begin to start watch!\n"));
        EXPECT_THAT(r.console, Not(HasSubstr("done!")));
        EXPECT_THAT(r.console, Not(HasSubstr("success!")));
        EXPECT_THAT(r.console, Not(HasSubstr("System reboot")));
        EXPECT_TRUE(Calls("killall").empty()) << "a local check stops nothing";
        EXPECT_TRUE(Calls("nandwrite").empty());
        EXPECT_TRUE(DeviceFileExists("/mnt/pkg/Program.bin"));
    }
}

TEST_F(RunLocalTest, CheckOnlyFlippedByteEndsWithMinus4AndCleansUp)
{
    PackageOptions o;
    o.flipBodyByte = true;
    PlaceLocal(MakePackage(o));
    RunResult r = RunUpdate({"-local", "/mnt/pkg", "all", "-check"});
    EXPECT_EQ(252, r.exitStatus) << r.console << r.log;
    EXPECT_FALSE(r.rebooted);
    EXPECT_THAT(r.console, HasSubstr("update check crc failed.\n"));
    EXPECT_THAT(r.console, HasSubstr("load or update failed!err:-4\n"));
    EXPECT_FALSE(r.progress.has_value()) << "temporary files removed, the progress file too";
    EXPECT_FALSE(DeviceFileExists("/tmp/Program.bin"));
    EXPECT_FALSE(DeviceFileExists("/tmp/psResult"));
    EXPECT_TRUE(Calls("nandwrite").empty());
}

TEST_F(RunLocalTest, RefusedPackages)
{
    struct Case {
        const char* name;
        std::vector<std::string> boards;
        std::string pub;
        const char* versionFile; // nullptr: devsim's default; "" : no version file
        std::vector<std::string> args;
        int status;
    } const cases[] = {
        {"board not listed", {"NVR-OTHER", "NVR-SIMX"}, kNewerPub, nullptr, {"-local", "/mnt/pkg", "all", "-check"}, 253},
        {"board not listed, forced", {"NVR-OTHER"}, kNewerPub, nullptr, {"-local", "/mnt/pkg", "all", "-check", "-f"}, 253},
        {"same version", {}, "A0101P01", nullptr, {"-local", "/mnt/pkg", "all", "-check"}, 254},
        {"older version, forced", {}, "A0101P01", "PUB:A0102P01\nINN:V2.0.1.0\n", {"-local", "/mnt/pkg", "all", "-check", "-f"}, 0},
        {"installed version newer", {}, "A0101P01", "PUB:A0102P01\nINN:V2.0.1.0\n", {"-local", "/mnt/pkg", "all", "-check"}, 254},
        {"no version file", {}, kNewerPub, "", {"-local", "/mnt/pkg", "all", "-check"}, 254},
        {"no version file, forced", {}, kNewerPub, "", {"-local", "/mnt/pkg", "all", "-check", "-f"}, 254},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        scenario.noVersionFile = c.versionFile != nullptr && *c.versionFile == '\0';
        scenario.versionFile.reset();
        if (c.versionFile != nullptr && *c.versionFile != '\0') {
            scenario.versionFile = c.versionFile;
        }
        PackageOptions o;
        o.boards = c.boards;
        o.pub = c.pub;
        PlaceLocal(MakePackage(o));
        RunResult r = RunUpdate(c.args);
        EXPECT_EQ(c.status, r.exitStatus) << r.console << r.log;
        EXPECT_FALSE(r.rebooted);
        if (c.status != 0) {
            EXPECT_THAT(r.console, HasSubstr("check update valid failed.\n"));
            EXPECT_THAT(r.console, HasSubstr("load or update failed!err:" + std::to_string(c.status - 256) + "\n"));
        }
    }
}

TEST_F(RunLocalTest, FailedUpdateRebootsEvenWhenToldToWait)
{
    scenario.rebootEnds = false;
    options.faketime = "+0 x20"; // the reboot's own pauses
    PackageOptions o;
    o.boards = {"NVR-OTHER"};
    PlaceLocal(MakePackage(o));
    // With -loop the per-kind report would print if the failed run reached it.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-local", "/mnt/pkg", "all", "-w"}, {"-local", "/mnt/pkg", "all", "-w", "-loop"}}) {
        SCOPED_TRACE(args.back());
        RunResult r = RunUpdate(args);
        EXPECT_EQ(253, r.exitStatus) << r.console << r.log;
        EXPECT_TRUE(r.rebooted);
        EXPECT_THAT(r.console, HasSubstr("Update failed. System reboot soon...\n"));
        EXPECT_THAT(r.console, Not(HasSubstr("Update success.")));
        EXPECT_THAT(r.console, Not(HasSubstr("success!")));
        EXPECT_EQ("101", r.progress.value_or("absent"));
    }
}

TEST_F(RunLocalTest, EndsBeforeTheWorker)
{
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        bool rebooted;
        std::vector<std::string> messages;
    } const cases[] = {
        {"invalid server address", {"-tftp", "10.0.0", "all"}, 255, false,
         {"ip address  error(i)\n", "invalid remote address: 10.0.0\n"}},
        // The fetch of the image failed: the download class, status 246.
        {"single-image mode fails", {"-tftp", "127.0.0.1", "uImage", "-d", "-w"}, 246, true,
         {"load or update failed!\n"}},
        // A check-only run never reboots, whatever fails.
        {"single-image check fails", {"-tftp", "127.0.0.1", "uImage", "-d", "-check"}, 246, false,
         {"load image file failed! please try again!\n", "load or update failed!\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        scenario.rebootEnds = false;
        options.faketime = "+0 x100"; // the reboot line's pauses
        WriteHostFile(TftpDir() + "/README", "the server has no image");
        RunResult r = RunUpdate(c.args);
        EXPECT_EQ(c.status, r.exitStatus) << r.console << r.log;
        EXPECT_EQ(c.rebooted, r.rebooted);
        for (const std::string& m : c.messages) {
            EXPECT_THAT(r.console, HasSubstr(m));
        }
        EXPECT_THAT(r.log, HasSubstr("]Start update process: update ")) << "the log was open";
        EXPECT_THAT(r.log, Not(HasSubstr("Begin to start watch!")));
    }
}

TEST_F(RunLocalTest, SecondInstanceIsRefusedBeforeTheLogOpens)
{
    // The first run waits at the boot-loader confirmation (its input never comes) while a
    // second one starts.
    PlaceLocal(MakePackage({}));
    RunResult r = RunShell(
        "mkfifo /tmp/hold; sleep 60 > /tmp/hold & "
        "update -local /mnt/pkg u-boot -loop -check < /tmp/hold > /tmp/first.out 2>&1 & first=$!; "
        "for i in 1 2 3 4 5 6 7 8 9 10; do grep -q 'please confirm' /tmp/first.out && break; sleep 1; done; "
        "cp /var/log/update.log /tmp/log.before; "
        "update -local /mnt/pkg all -check; echo \"second=$?\"; kill $first");
    EXPECT_THAT(DeviceFile("/tmp/first.out"), HasSubstr("please confirm (y/n):"));
    EXPECT_THAT(r.console, HasSubstr("Update is running, please wait.\nsecond=255\n"));
    EXPECT_EQ(DeviceFile("/tmp/log.before"), r.log) << "the second run writes nothing to the log";
    EXPECT_FALSE(r.rebooted);
}

TEST_F(RunLocalTest, RunsFromItsCopyInRam)
{
    // Started as /usr/bin/update: the run goes on as /tmp/memupdate, a copy of the program.
    PlaceLocal(MakePackage({}));
    RunResult r = RunUpdate({"-local", "/mnt/pkg", "all", "-check"});
    ASSERT_EQ(0, r.exitStatus) << r.console << r.log;
    EXPECT_TRUE(ReadHost(FindBuilt("update")) == DeviceFile("/tmp/memupdate")) << "the copy is the program";

    // Started as /tmp/memupdate: no second copy (copying onto itself would fail the run).
    r = RunShell("cp /usr/bin/update /tmp/memupdate && chmod 0500 /tmp/memupdate && "
                 "exec /tmp/memupdate -local /mnt/pkg all -check");
    EXPECT_EQ(0, r.exitStatus) << r.console << r.log;
    EXPECT_THAT(r.log, HasSubstr("]Start update process: /tmp/memupdate -local /mnt/pkg all -check \n"));
    EXPECT_FALSE(r.rebooted);
}

TEST_F(RunLocalTest, TheRunGoesOnInTheCopyItself)
{
    // While the run waits at the boot-loader confirmation, its process is the copy in RAM:
    // the started program was replaced, not left waiting for a child.
    PlaceLocal(MakePackage({}));
    RunResult r = RunShell(
        "mkfifo /tmp/hold; sleep 60 > /tmp/hold & "
        "update -local /mnt/pkg u-boot -loop -check < /tmp/hold > /tmp/first.out 2>&1 & first=$!; "
        "for i in 1 2 3 4 5 6 7 8 9 10; do grep -qs 'please confirm' /tmp/first.out && break; sleep 1; done; "
        "echo \"pid:$(readlink /.proc/$first/exe)\"; "
        "for d in /.proc/[0-9]*; do readlink $d/exe; done | grep 'update$'; kill $first");
    EXPECT_THAT(DeviceFile("/tmp/first.out"), HasSubstr("please confirm (y/n):"));
    EXPECT_EQ("pid:/tmp/memupdate\n/tmp/memupdate\n", r.console) << "one process, the copy";
}

TEST_F(RunLocalTest, DaemonsStoppedOncePerRun)
{
    // A TFTP fetch stops the recorder early; the installation would stop it again.
    scenario.processes = {"daemon", "core", "keeper"};
    WriteHostFile(TftpDir() + "/Program.bin", ReadHost(MakePackage({})));
    // Without flash the installation itself fails; both stops are behind by then.
    scenario.rebootEnds = false;
    options.faketime = "+0 x20";
    RunResult r = RunUpdate({"-tftp", "127.0.0.1", "uImage", "-w"});
    EXPECT_THAT(r.log, HasSubstr("update uImage......")) << r.console;
    std::vector<std::string> stops;
    for (const std::string& call : Calls("killall")) {
        if (call.find("daemon") != std::string::npos || call.find("core") != std::string::npos) {
            stops.push_back(call);
        }
    }
    EXPECT_EQ((std::vector<std::string>{"killall daemon core"}), stops);
    // The dummy processes record how they ended.
    std::string all;
    for (const std::string& l : StateLines("procs")) {
        all += l + "\n";
    }
    EXPECT_THAT(all, testing::ContainsRegex("daemon [0-9]+ ended by signal 15"));
    EXPECT_THAT(all, testing::ContainsRegex("core [0-9]+ ended by signal 15"));
    EXPECT_THAT(all, Not(testing::ContainsRegex("keeper [0-9]+ ended"))) << "only daemon and core are stopped";
}

TEST_F(RunLocalTest, StalledWorkerEndsWithMinus5AndReboots)
{
    // An FTP server that accepts and never greets: the fetch hangs, the rate stays at 0.
    // Time runs 100 times faster, so the 601 one-second polls take a few real seconds.
    scenario.rebootEnds = false;
    options.faketime = "+0 x100";
    options.timeoutSec = 60;
    AddService(21, "exec python3 -c 'import socket,time\n"
                   "s=socket.socket();s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
                   "s.bind((\"127.0.0.1\",21));s.listen(5)\n"
                   "c=s.accept()\n"
                   "time.sleep(100000)'");
    RunResult r = RunUpdate({"-ftp", "127.0.0.1", "all"});
    EXPECT_EQ(251, r.exitStatus) << r.console << r.log;
    EXPECT_TRUE(r.rebooted);
    EXPECT_THAT(r.console, HasSubstr("Begin to start watch!"));
    EXPECT_THAT(r.console, HasSubstr("Update failed. System reboot soon...\n"));
    long lStart = EntryTime(r.log, "Begin to start watch!");
    long lEnd = EntryTime(r.log, "Update failed. System reboot soon...");
    ASSERT_GE(lStart, 0);
    ASSERT_GE(lEnd, 0);
    long lWaited = (lEnd - lStart + 86400) % 86400;
    // 601 polls, each followed by a pause of one second: never less than 600 s. The count
    // itself is pinned by the watchdog's unit test; here the time between polls runs 100 times
    // faster than the machine, so a busy machine's real second between polls adds 100 s. The
    // upper bound is what a pause of two seconds (or twice the polls) would reach.
    EXPECT_GE(lWaited, 600) << "601 polls of one second each";
    EXPECT_LT(lWaited, 2 * 601) << "a pause of one second per poll, 601 polls";
}

TEST_F(RunLocalTest, ProgramPathTooLongForTheSelfCopy)
{
    // The executable's path is read into 64 bytes: from 64 characters on the self-copy fails.
    // A check-only run then ends without a reboot; an installing run reboots as before.
    PlaceLocal(MakePackage(PackageOptions{}));
    struct Case {
        size_t ulLen;
        bool bCheck;
        int status;
        bool rebooted;
    } const cases[] = {
        {63, true, 0, false},
        {64, true, 255, false},
        {100, true, 255, false},
        {64, false, 255, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.ulLen) + (c.bCheck ? " check" : " install"));
        const std::string dir = "/tmp/" + std::string(c.ulLen - 12, 'd');
        const std::string path = dir + "/update";
        ASSERT_EQ(c.ulLen, path.size());
        RunResult r = RunShell("mkdir -p " + dir + " && cp /usr/bin/update " + path + " && " + path +
                               " -local /mnt/pkg uImage -w" + (c.bCheck ? " -check" : "") + "; echo \"status=$?\"");
        if (!c.rebooted) {
            EXPECT_THAT(r.console, HasSubstr("status=" + std::to_string(c.status) + "\n")) << r.console;
        }
        EXPECT_EQ(c.rebooted, r.rebooted) << r.console;
        if (c.status != 0) {
            EXPECT_THAT(r.console, HasSubstr("read update link failed, error: File name too long\n"));
        }
        EXPECT_TRUE(Calls("nandwrite").empty());
    }
}

} // namespace
} // namespace run_e2e
