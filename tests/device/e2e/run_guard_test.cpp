// End to end on the simulated device: one run at a time on every path and stage, and the
// guard's own working paths in /tmp never written through, waited on or switched off by what
// is planted there.
#include "e2e/run_fixture.h"

namespace run_e2e {
namespace {

constexpr int kSelfSlot = 8;  // the update tool: four after the program slot of board profile 0
constexpr int kUbootSlot = 0; // the boot loader of board profile 0

class RunGuardTest : public RunTest {
protected:
    // Lines of the console that start with prefix, without it.
    static std::vector<std::string> Tagged(const std::string& console, const std::string& prefix)
    {
        std::vector<std::string> out;
        for (const std::string& line : devsim_test::Lines(console)) {
            if (line.rfind(prefix, 0) == 0) {
                out.push_back(line.substr(prefix.size()));
            }
        }
        return out;
    }
};

// Waits (bounded, 30 s) until a file holds a text: "until_has FILE TEXT".
const char kUntilHas[] = "until_has() { i=0; while [ $i -lt 300 ] && ! grep -qs \"$2\" \"$1\"; do sleep 0.1; i=$((i+1)); done; }; ";

TEST_F(RunGuardTest, RunsStartedTogetherEndWithOneGoingOnAndTheOthersRefused)
{
    PlaceLocal(MakePackage({}));
    // Five runs at once, three rounds in one device. Each run's console and status are kept.
    RunResult r = RunShell("for round in 1 2 3; do "
                           "  for i in 1 2 3 4 5; do "
                           "    (update -local /mnt/pkg all -check > /tmp/out.$round.$i 2>&1; echo \"end $round $? $i\" >> /tmp/ends) & "
                           "  done; wait; "
                           "done; cat /tmp/ends; "
                           "for f in /tmp/out.*; do echo \"refused-console $(grep -c . $f) $(grep -c '^Update is running, please wait.$' $f)\"; done");
    EXPECT_FALSE(r.rebooted) << r.console;
    EXPECT_FALSE(r.reset);
    std::map<std::string, int> successes;
    std::vector<std::string> ends = Tagged(r.console, "end ");
    ASSERT_EQ(15u, ends.size()) << r.console;
    for (const std::string& end : ends) {
        std::string round = end.substr(0, end.find(' '));
        std::string status = end.substr(end.find(' ') + 1, end.rfind(' ') - end.find(' ') - 1);
        EXPECT_TRUE(status == "0" || status == "255") << end;
        successes[round] += status == "0" ? 1 : 0;
    }
    for (const auto& [round, count] : successes) {
        EXPECT_GE(count, 1) << "round " << round << ": one run goes on";
    }
    // A refused run prints the one line and nothing else; a run that went on never prints it.
    for (const std::string& console : Tagged(r.console, "refused-console ")) {
        EXPECT_TRUE(console == "1 1" || console.substr(console.find(' ')) == " 0") << console;
    }
    // Each run that went on wrote one start; refused runs wrote nothing to the log.
    int iStarts = 0;
    for (const std::string& line : devsim_test::Lines(r.log)) {
        iStarts += line.find("]Start update process: ") != std::string::npos ? 1 : 0;
    }
    int iWon = 0;
    for (const auto& [round, count] : successes) {
        iWon += count;
    }
    EXPECT_EQ(iWon, iStarts) << r.log;
}

TEST_F(RunGuardTest, HandOverWhoseCallerIsKilledStillHoldsTheRun)
{
    // The package's tool (this same program) waits at its boot-loader confirmation; its caller
    // is killed with SIGKILL. A new run is refused and touches neither the copy nor the
    // package's tool while that tool still runs; once it has ended, a run goes on. "Ended" is
    // "reaped": pidof stops listing the tool once its main thread is a zombie, while its other
    // threads, which share its descriptors and so the run lock, may still be on their way out.
    PackageOptions o;
    o.slotFiles[kUbootSlot] = WriteHostFile(ScratchDir() + "/src/u-boot.bin", std::string(4096, '\x44'));
    o.slotFiles[kSelfSlot] = FindBuilt("update");
    PlaceLocal(MakePackage(o));
    options.timeoutSec = 90;
    RunResult r = RunShell(std::string(kUntilHas) +
                           "mkfifo /tmp/hold; sleep 80 > /tmp/hold & holder=$!; "
                           "update -local /mnt/pkg u-boot -w < /tmp/hold > /tmp/first.out 2>&1 & first=$!; "
                           "until_has /tmp/first.out 'please confirm'; "
                           "kill -9 $first; wait $first; echo \"first=$?\"; "
                           "md5sum /tmp/busybox /tmp/memupdate > /tmp/sums.before; "
                           "update -local /mnt/pkg all -check; echo \"second=$?\"; "
                           "md5sum /tmp/busybox /tmp/memupdate > /tmp/sums.after; "
                           "cmp -s /tmp/sums.before /tmp/sums.after && echo unchanged; "
                           "stage=$(pidof busybox); echo \"stage=$stage\"; kill $stage; kill $holder; "
                           "i=0; while [ $i -lt 100 ] && kill -0 $stage 2>/dev/null; do sleep 0.1; i=$((i+1)); done; "
                           "update -local /mnt/pkg all -check > /tmp/third.out 2>&1; echo \"third=$?\"");
    EXPECT_THAT(DeviceFile("/tmp/first.out"), HasSubstr("Launch update cmd (/tmp/busybox update -local "));
    EXPECT_THAT(r.console, HasSubstr("first=137\n"));
    EXPECT_THAT(r.console, HasSubstr("Update is running, please wait.\nsecond=255\n"));
    EXPECT_THAT(r.console, HasSubstr("unchanged\n"));
    EXPECT_THAT(r.console, testing::ContainsRegex("stage=[0-9]+\n")) << "the package's tool was still running";
    EXPECT_THAT(r.console, HasSubstr("third=0\n")) << DeviceFile("/tmp/third.out");
    EXPECT_FALSE(r.rebooted);
}

TEST_F(RunGuardTest, PlantedGuardPathsAreReplacedNeverFollowed)
{
    // The same kind planted at the copy's path, the old instance-count file and the lock file
    // at once: a check-only run goes on from a fresh copy, nothing outside /tmp changes, nothing
    // hangs (the device's timeout bounds the run), and nothing reboots.
    struct Case {
        const char* name;
        const char* plant; // shell line run once per path P
    } const cases[] = {
        {"link to a file outside /tmp", "ln -s /mnt/outside $P"},
        {"dangling link", "ln -s /mnt/none$N $P"},
        {"FIFO", "mkfifo $P"},
        {"directory", "mkdir $P && echo x > $P/f && ln -s /mnt/outside $P/l"},
        {"read-only file", "echo planted > $P && chmod 0444 $P"},
    };
    PlaceLocal(MakePackage({}));
    options.timeoutSec = 60;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunResult r = RunShell(std::string("echo keep > /mnt/outside; N=0; for P in /tmp/memupdate /tmp/psResult; do N=$((N+1)); ") +
                               c.plant + "; done; update -local /mnt/pkg all -check; echo \"status=$?\"; "
                               "cat /mnt/outside; ls /mnt; ls -ld /tmp/memupdate");
        EXPECT_FALSE(r.timedOut);
        EXPECT_THAT(r.console, HasSubstr("status=0\n")) << r.console;
        EXPECT_FALSE(r.rebooted);
        EXPECT_EQ("keep\n", DeviceFile("/mnt/outside"));
        for (const char* none : {"/mnt/none1", "/mnt/none2"}) {
            EXPECT_FALSE(DeviceFileExists(none)) << none;
        }
        EXPECT_TRUE(ReadHost(FindBuilt("update")) == DeviceFile("/tmp/memupdate")) << "a fresh copy ran";
    }
}

TEST_F(RunGuardTest, AUserWithoutPrivilegesCanNeitherWithholdNorShareTheLock)
{
    // The lock lies where only root creates files: another user can put nothing at its path,
    // and a file of that user at the old place in /tmp is no lock at all.
    PlaceLocal(MakePackage({}));
    RunResult r = RunShell("as() { setpriv --reuid=1000 --regid=1000 --clear-groups \"$@\"; }; "
                           "as sh -c ': > /tmp/update.lock; : > /var/run/update.lock' 2>/dev/null; echo \"create=$?\"; "
                           "as mkdir /var/run/update.lock 2>/dev/null; echo \"mkdir=$?\"; "
                           "update -local /mnt/pkg all -check; echo \"first=$?\"; "
                           "as ln /var/run/update.lock /tmp/second 2>/dev/null; "
                           "as ln -s /tmp/x /var/run/update.lock.x 2>/dev/null; echo \"link=$?\"; "
                           "update -local /mnt/pkg all -check; echo \"second=$?\"; ls -l /var/run");
    EXPECT_THAT(r.console, HasSubstr("create=1\n")) << r.console;
    EXPECT_THAT(r.console, HasSubstr("mkdir=1\n"));
    EXPECT_THAT(r.console, HasSubstr("first=0\n"));
    EXPECT_THAT(r.console, HasSubstr("link=1\n"));
    EXPECT_THAT(r.console, HasSubstr("second=0\n"));
    EXPECT_THAT(r.console, testing::ContainsRegex("-rw------- +[0-9]+ root +root +0 [^\n]* update.lock\n"));
    EXPECT_FALSE(r.rebooted);
}

TEST_F(RunGuardTest, RunsKilledAtRandomPointsLeaveNothingThatBlocks)
{
    // Eight runs killed with SIGKILL after 0 to 0.7 s (before the copy, while copying, in the
    // worker), each followed by a run that must go on.
    PlaceLocal(MakePackage({}));
    options.timeoutSec = 100;
    RunResult r = RunShell("for d in 0 0.01 0.03 0.05 0.1 0.2 0.4 0.7; do "
                           "  update -local /mnt/pkg all -check > /dev/null 2>&1 & victim=$!; sleep $d; kill -9 $victim; wait $victim; "
                           // A child the victim was starting holds the lock's descriptor until its
                           // own program replaces it: the follower starts once none is left.
                           "  while pidof update memupdate > /dev/null; do sleep 0.01; done; "
                           "  update -local /mnt/pkg all -check > /tmp/after.$d.out 2>&1; rc=$?; echo \"after $d: $rc\"; "
                           // What a refused follower saw: the processes then and its own log lines.
                           "  [ $rc = 0 ] || { ps -o pid,ppid,stat,comm,args; tail -n 30 /var/log/update.log; } >> /tmp/after.$d.out 2>&1; "
                           "done; ls /tmp");
    EXPECT_FALSE(r.rebooted);
    std::vector<std::string> afters = Tagged(r.console, "after ");
    ASSERT_EQ(8u, afters.size()) << r.console;
    for (const std::string& after : afters) {
        EXPECT_EQ(after.substr(after.find(':')), ": 0")
            << after << "\n" << DeviceFile("/tmp/after." + after.substr(0, after.find(':')) + ".out");
    }
    EXPECT_THAT(r.console, Not(testing::ContainsRegex("memupdate\\.[A-Za-z0-9]{6}"))) << "no temporary copy is left";
}

} // namespace
} // namespace run_e2e
