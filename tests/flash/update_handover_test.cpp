// Hand-over to the package's own update tool: its command line, the package's second name and
// its restore, the relocation of a package not in memory, and the progress relay that keeps the
// calling stage's watchdog waiting while the new tool works (and not when it stalls).
//
// The "new tool" in slot 8 of these packages is a shell script that records how it was started;
// the check that the tool is a program for this machine is tested on its own at the end.
#include "flash/flash_package.h"
#include "flash/flash_sandbox.h"

#include "board_profile.h"
#include "update_handover.h"
#include "update_install.h"
#include "update_status.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

using namespace flashtest;

namespace {

constexpr const char* kPkg = "/tmp/pkg/Program.bin";
constexpr uint32_t kSelfSlot = 8;

void ShortPoll(uint32_t)
{
    usleep(1000);
}

// Records its arguments, whether the second name exists and the rate it found, then runs the
// body and exits with the status in /tmp/.sandbox/tool_status (0 when absent).
std::string NewTool(const std::string& body = "")
{
    return "#!/bin/sh\n"
           "echo \"$*\" >> /tmp/.sandbox/launches\n"
           "dir=$3\n"
           "ls \"$dir\" | grep '^ln' >> /tmp/.sandbox/links\n"
           "cat /tmp/update_rate.log >> /tmp/.sandbox/start_rates; echo >> /tmp/.sandbox/start_rates\n" +
           body + "exit $(cat /tmp/.sandbox/tool_status 2>/dev/null || echo 0)\n";
}

class HandOverTest : public SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        Shell("rm -rf /tmp/pkg /tmp/.sandbox/launches /tmp/.sandbox/links /tmp/.sandbox/start_rates "
              "/tmp/.sandbox/tool_status && mkdir -p /tmp/pkg");
        UPDATE_InitStatus();
        UPDATE_SetSleepFn(ShortPoll);
        UPDATE_HandOverSetRelayPeriod(20);
        UPDATE_HandOverSetToolCheck([](const char*, const UPDATE_FILE_STRUCT_S*) { return 0; });
    }
    void TearDown() override
    {
        SandboxTest::TearDown();
        UPDATE_HandOverSetRelayPeriod(1000);
        UPDATE_HandOverSetToolCheck(nullptr);
    }

    TestPackage Package(const std::string& path, const std::string& tool)
    {
        return MakePackage(path, {{3, Bytes(100, 3)}, {4, Bytes(200, 4)}, {5, Bytes(50, 5)}, {kSelfSlot, tool}});
    }
};

TEST_F(HandOverTest, StartsTheNewToolOnTheSamePackageWithLoopAndRestoresTheName)
{
    // The new tool removes the package when it finishes, as a real one does.
    TestPackage pkg = Package(kPkg, NewTool("rm -f \"$3/Program.bin\"\n"));
    struct stat stBefore = {};
    ASSERT_EQ(stat(kPkg, &stBefore), 0);

    InstallRun run = Install(UPDATE_TYPE_ALL | UPDATE_TYPE_SELF, pkg);
    ASSERT_EQ(run.iRet, 0) << run.console;
    EXPECT_EQ(Lines(ReadText("/tmp/.sandbox/launches")),
              std::vector<std::string>{"update -local /tmp/pkg/ all -w -loop"});
    EXPECT_NE(run.console.find("after encode, szUpdatePara: all  -w\n"), std::string::npos) << run.console;
    EXPECT_EQ(Lines(ReadText("/tmp/.sandbox/links")), std::vector<std::string>{"lnAll.bin"});
    EXPECT_EQ(Lines(ReadText("/tmp/.sandbox/start_rates")), std::vector<std::string>{"20"});
    // The second name gave the package back: same file, no link left.
    struct stat stAfter = {};
    ASSERT_EQ(stat(kPkg, &stAfter), 0);
    EXPECT_EQ(stAfter.st_ino, stBefore.st_ino);
    EXPECT_NE(access("/tmp/pkg/lnAll.bin", F_OK), 0);
    EXPECT_NE(run.console.find("create hard link /tmp/pkg//lnAll.bin success\n"), std::string::npos);
    // Nothing was written by this stage, and "/tmp/busybox" is the package's tool.
    EXPECT_EQ(Journal(), std::vector<std::string>{});
    EXPECT_EQ(ReadText("/tmp/busybox"), pkg.data[kSelfSlot]);
}

TEST_F(HandOverTest, EachCallHandsOverWithItsOwnKindAndLinkName)
{
    TestPackage pkg = Package(kPkg, NewTool());
    InstallRun run = Install(UPDATE_TYPE_ALL | UPDATE_TYPE_UBOOT | UPDATE_TYPE_SELF, pkg, 1);
    ASSERT_EQ(run.iRet, 0) << run.console;
    EXPECT_EQ(Lines(ReadText("/tmp/.sandbox/launches")),
              (std::vector<std::string>{"update -local /tmp/pkg/ all -f -w -loop",
                                        "update -local /tmp/pkg/ uboot -f -w -loop"}));
    EXPECT_EQ(Lines(ReadText("/tmp/.sandbox/links")), (std::vector<std::string>{"lnAll.bin", "lnUboot.bin"}));
    // The new tools left the package in place: no second name stays behind to hold its data.
    EXPECT_NE(access("/tmp/pkg/lnAll.bin", F_OK), 0);
    EXPECT_NE(access("/tmp/pkg/lnUboot.bin", F_OK), 0);
    EXPECT_EQ(access(kPkg, F_OK), 0);
}

TEST_F(HandOverTest, NewToolStatusIsTheCallsResult)
{
    TestPackage pkg = Package(kPkg, NewTool());
    WriteText("/tmp/.sandbox/tool_status", "3\n");
    InstallRun run = Install(UPDATE_TYPE_ALL | UPDATE_TYPE_UBOOT | UPDATE_TYPE_SELF, pkg);
    EXPECT_EQ(run.iRet, 3);
    EXPECT_NE(run.console.find("update All.bin failed! ulRet=3\n"), std::string::npos);
    EXPECT_EQ(Lines(ReadText("/tmp/.sandbox/launches")).size(), 1u) << "the u-boot call is not made";
    EXPECT_EQ(access(kPkg, F_OK), 0) << "the name is restored after a failed call too";
}

TEST_F(HandOverTest, StaleLinkFileIsLeftAloneAndNotRestored)
{
    // A file of that name left by an interrupted run, or a link to nowhere: either way the name
    // is taken, so no second name is made and none is restored.
    struct Case {
        const char* pszMake;
        const char* pszLeft; // what the name still leads to ("": nowhere)
    };
    const Case cases[] = {{"echo stale > /tmp/pkg/lnAll.bin", "stale\n"},
                          {"ln -s /tmp/pkg/gone /tmp/pkg/lnAll.bin", ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszMake);
        Shell(std::string("rm -f /tmp/pkg/lnAll.bin && ") + c.pszMake);
        TestPackage pkg = Package(kPkg, NewTool());
        InstallRun run = Install(UPDATE_TYPE_ALL | UPDATE_TYPE_SELF, pkg);
        EXPECT_EQ(run.iRet, 0) << run.console;
        struct stat stStale = {};
        EXPECT_EQ(lstat("/tmp/pkg/lnAll.bin", &stStale), 0);
        EXPECT_EQ(ReadText("/tmp/pkg/lnAll.bin"), c.pszLeft);
        EXPECT_EQ(run.console.find("create hard link"), std::string::npos);
        EXPECT_EQ(access(kPkg, F_OK), 0);
    }
}

TEST_F(HandOverTest, PackageOutsideMemoryIsCopiedToTmpFirst)
{
    // A directory on the disk beside the test program, not a RAM file system.
    char szExe[512] = {};
    ASSERT_GT(readlink("/proc/self/exe", szExe, sizeof(szExe) - 1), 0);
    std::string dir = std::string(szExe).substr(0, std::string(szExe).rfind('/')) + "/handover_usb." +
                      std::to_string(getpid());
    Shell("rm -rf " + dir);
    if (mkdir(dir.c_str(), 0755) != 0 && errno == EROFS) {
        GTEST_SKIP() << "the build directory is read-only here (a checkout below /tmp, bound back read-only)";
    }
    struct statfs stFs = {};
    ASSERT_EQ(statfs(dir.c_str(), &stFs), 0);
    if (stFs.f_type == 0x01021994 || stFs.f_type == static_cast<decltype(stFs.f_type)>(0x858458F6)) {
        Shell("rm -rf " + dir);
        GTEST_SKIP() << "the build directory is in memory";
    }
    TestPackage pkg = Package(dir + "/Program.bin", NewTool());
    // A link planted under the copy's name is replaced, not written through.
    Shell("echo keep > " + dir + "/victim && ln -sf " + dir + "/victim /tmp/Program.bin");
    InstallRun run = Install(UPDATE_TYPE_ALL | UPDATE_TYPE_SELF, pkg);
    EXPECT_EQ(run.iRet, 0) << run.console;
    EXPECT_EQ(ReadText(dir + "/victim"), "keep\n");
    EXPECT_NE(run.console.find("update relocate " + dir + "/Program.bin -> /tmp/Program.bin\n"), std::string::npos);
    EXPECT_EQ(Lines(ReadText("/tmp/.sandbox/launches")),
              std::vector<std::string>{"update -local /tmp all -w -loop"});
    EXPECT_EQ(ReadText("/tmp/Program.bin"), ReadText(dir + "/Program.bin"));
    EXPECT_NE(access("/tmp/lnAll.bin", F_OK), 0);
    Shell("rm -rf " + dir);
}

TEST_F(HandOverTest, ThisStagesLaterRatesNeverMoveTheNewToolsRateBack)
{
    // The first call's tool ends at 100. After it come the second call's start (20) and this
    // stage's own end (99, then 100): none of them may take the file below what the tool left.
    TestPackage pkg = Package(kPkg, NewTool("printf 100 > /tmp/update_rate.log\n"));
    InstallRun run = Install(UPDATE_TYPE_ALL | UPDATE_TYPE_UBOOT | UPDATE_TYPE_SELF, pkg);
    ASSERT_EQ(run.iRet, 0) << run.console;
    EXPECT_EQ(Lines(ReadText("/tmp/.sandbox/start_rates")), (std::vector<std::string>{"20", "100"}));
    UPDATE_WriteRate(99);
    EXPECT_EQ(ReadText("/tmp/update_rate.log"), "100");
    {
        UPDATE_StatusLock stLock;
        EXPECT_EQ(g_stUpdateStatus.iRate, 99) << "this stage's status still gets its own rate";
    }
    UPDATE_WriteRate(100);
    EXPECT_EQ(ReadText("/tmp/update_rate.log"), "100");
    UPDATE_WriteRate(UPDATE_RATE_FAILED);
    EXPECT_EQ(ReadText("/tmp/update_rate.log"), "101") << "a failure is always written";
    // A new run starts from nothing.
    UPDATE_InitStatus();
    UPDATE_WriteRate(5);
    EXPECT_EQ(ReadText("/tmp/update_rate.log"), "5");
}

// The watchdog's polls are the ticks of a clock that the new tool's steps share: "tick N" in
// the tool's script sleeps for N polls of the watchdog. While the tool runs between its sleeps,
// and after a sleep until the step's rate has reached this stage's status, the clock stands
// still. So the number of polls between two steps is the script's, never a matter of how fast
// this machine runs the tool's shell or the relay. Outside a hand-over the polls are short real
// pauses.
namespace paced {

constexpr const char* kRequest = "/tmp/.sandbox/tick_request"; // "N\n": the tool sleeps N polls
constexpr const char* kWake = "/tmp/.sandbox/tick_wake";       // FIFO the sleeping tool reads
const std::string kTickFn =
    "tick() { echo $1 > /tmp/.sandbox/tick_request; read _ < /tmp/.sandbox/tick_wake; }\n";

std::atomic<bool> g_bToolRunning{false};
std::atomic<int32_t> g_iRateAtLaunch{0}; // this stage's rate when the tool started
thread_local bool t_bWatcher = false;
// The watcher's own: polls slept by the tool so far, and the rate a step must move.
uint32_t g_ulSlept = 0;
bool g_bAwaitRelay = false;
int32_t g_iRateAtWake = 0;

int32_t StatusRate()
{
    UPDATE_StatusLock stLock;
    return g_stUpdateStatus.iRate;
}

/// The polls the tool asked to sleep, or -1 while it is not asleep.
long Requested()
{
    char szText[16] = {};
    int fd = open(kRequest, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    ssize_t lLen = read(fd, szText, sizeof(szText) - 1);
    close(fd);
    if (lLen <= 0 || szText[lLen - 1] != '\n') {
        return -1; // not written whole yet
    }
    return strtol(szText, nullptr, 10);
}

/// Ends the tool's sleep, once it reads the FIFO (nothing to end when it has exited).
void Wake()
{
    unlink(kRequest);
    for (;;) {
        int fd = open(kWake, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            (void)!write(fd, "\n", 1);
            close(fd);
            return;
        }
        if (errno != ENXIO || !g_bToolRunning.load()) {
            return;
        }
        usleep(1000);
    }
}

int Launch(int iToolFd, const char* pszPackageDir, const UPDATE_WORDS_S* pstWords)
{
    g_iRateAtLaunch = StatusRate();
    g_bToolRunning = true;
    int iRet = UPDATE_LaunchStage(iToolFd, pszPackageDir, pstWords);
    g_bToolRunning = false;
    return iRet;
}

void Poll(uint32_t)
{
    if (!t_bWatcher) {
        usleep(1000);
        return;
    }
    // Only against a hang: a relay that never posts lets the clock go on after a while, and
    // the watchdog then stalls as it would on the device.
    const auto tGiveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        if (!g_bToolRunning.load()) {
            g_bAwaitRelay = false;
            g_ulSlept = 0;
            usleep(1000);
            return;
        }
        if (std::chrono::steady_clock::now() > tGiveUp) {
            return;
        }
        if (g_bAwaitRelay && StatusRate() == g_iRateAtWake) {
            usleep(1000);
            continue;
        }
        g_bAwaitRelay = false;
        const long lWanted = Requested();
        if (lWanted < 0) {
            usleep(1000);
            continue; // the tool is between its sleeps
        }
        // A poll while the tool sleeps and nothing else moves: no real time needs to pass.
        if (++g_ulSlept >= static_cast<unsigned long>(lWanted)) {
            g_ulSlept = 0;
            g_iRateAtWake = StatusRate();
            g_bAwaitRelay = true;
            Wake();
        }
        return;
    }
}

/// Puts the clock in place for one hand-over run.
void Start()
{
    unlink(kRequest);
    unlink(kWake);
    ASSERT_EQ(mkfifo(kWake, 0600), 0);
    g_bToolRunning = false;
    g_ulSlept = 0;
    g_bAwaitRelay = false;
    UPDATE_HandOverSetLauncher(Launch);
    UPDATE_SetSleepFn(Poll);
}

} // namespace paced

/// Runs the watchdog beside one hand-over on the clock above; returns its result and whether it
/// returned while the new tool was still running.
struct WatchOutcome {
    int iWatch = 0;
    bool bGaveUpDuringHandOver = false;
    int iInstall = 0;
};

WatchOutcome WatchHandOver(const TestPackage& pkg, uint16_t usType = UPDATE_TYPE_ALL | UPDATE_TYPE_SELF)
{
    paced::Start();
    std::atomic<bool> bInstallDone{false};
    std::atomic<bool> bWatchDone{false};
    WatchOutcome outcome;
    std::thread watcher([&] {
        paced::t_bWatcher = true;
        outcome.iWatch = UPDATE_WatchProgress();
        outcome.bGaveUpDuringHandOver = !bInstallDone.load();
        bWatchDone = true;
        // The watchdog has given up: the tool's sleeps end at once.
        while (!bInstallDone.load()) {
            if (paced::Requested() >= 0) {
                paced::Wake();
            }
            usleep(1000);
        }
    });
    outcome.iInstall = InstallTypesOn(pkg, usType);
    bInstallDone = true;
    // The worker's own end of a successful run.
    if (!bWatchDone.load()) {
        UPDATE_WriteRate(99);
        UPDATE_WriteRate(100);
    }
    watcher.join();
    return outcome;
}

TEST_F(HandOverTest, WatchdogKeepsWaitingWhileTheNewToolMakesProgress)
{
    // Each step of the new tool comes 300 polls after the last, far below the stall limit of
    // 600, while the whole hand-over lasts 2700 polls.
    std::string steps = paced::kTickFn;
    for (const char* pszRate : {"60", "65", "70", "80", "85", "90", "95", "99", "100"}) {
        steps += "tick 300; printf " + std::string(pszRate) + " > /tmp/update_rate.log\n";
    }
    TestPackage pkg = Package(kPkg, NewTool(steps));
    StdoutCapture out;
    WatchOutcome outcome = WatchHandOver(pkg);
    out.Text();
    EXPECT_EQ(outcome.iInstall, 0);
    EXPECT_FALSE(outcome.bGaveUpDuringHandOver);
    EXPECT_EQ(outcome.iWatch, 0);
}

TEST_F(HandOverTest, WatchdogKeepsWaitingThroughTheSecondHandOverOfARun)
{
    // The first new tool races to 100; the second then works for about twice the stall limit,
    // a step every 300 polls. Its steps must still be new best rates for this stage.
    const std::string steps = paced::kTickFn +
                              "case \"$4\" in\n"
                              "all) printf 100 > /tmp/update_rate.log; tick 100 ;;\n"
                              "*) for r in 60 65 70 80; do tick 300; printf $r > /tmp/update_rate.log; done ;;\n"
                              "esac\n";
    TestPackage pkg = Package(kPkg, NewTool(steps));
    StdoutCapture out;
    WatchOutcome outcome = WatchHandOver(pkg, UPDATE_TYPE_ALL | UPDATE_TYPE_UBOOT | UPDATE_TYPE_SELF);
    out.Text();
    EXPECT_EQ(Lines(ReadText("/tmp/.sandbox/launches")).size(), 2u);
    EXPECT_EQ(outcome.iInstall, 0);
    EXPECT_FALSE(outcome.bGaveUpDuringHandOver);
    EXPECT_EQ(outcome.iWatch, 0);
}

TEST_F(HandOverTest, WatchdogGivesUpWhenTheNewToolStalls)
{
    TestPackage pkg = Package(kPkg, NewTool(paced::kTickFn + "printf 60 > /tmp/update_rate.log; tick 4000\n"));
    StdoutCapture out;
    WatchOutcome outcome = WatchHandOver(pkg);
    out.Text();
    EXPECT_TRUE(outcome.bGaveUpDuringHandOver);
    EXPECT_EQ(outcome.iWatch, -5);
}

TEST_F(HandOverTest, RelayedRatesNeverEndTheCallersWait)
{
    // The new tool reaching 100 is not this stage's success: only its own worker posts that.
    // The tool writes each rate once the relay has passed the one before on to this stage's
    // status ("posted.K" stands for the K-th post of the hand-over), so the relay sees both
    // rates however slowly the machine runs it; the wait's bound is only against a hang.
    TestPackage pkg = Package(kPkg, NewTool("posted() { i=0; until [ -e /tmp/.sandbox/posted.$1 ] || [ $i -ge 3000 ]; "
                                            "do sleep 0.01; i=$((i+1)); done; }\n"
                                            "printf 99 > /tmp/update_rate.log; posted 1\n"
                                            "printf 100 > /tmp/update_rate.log; posted 2\n"));
    Shell("rm -f /tmp/.sandbox/posted.1 /tmp/.sandbox/posted.2");
    paced::Start();
    std::atomic<bool> bDone{false};
    std::thread poster([&] {
        int iMade = 0;
        while (!bDone.load()) {
            const int32_t iPosts = paced::g_bToolRunning.load() ? paced::StatusRate() - paced::g_iRateAtLaunch.load() : 0;
            for (; iMade < iPosts; ++iMade) {
                WriteText("/tmp/.sandbox/posted." + std::to_string(iMade + 1), "");
            }
            usleep(1000);
        }
    });
    InstallRun run = Install(UPDATE_TYPE_ALL | UPDATE_TYPE_SELF, pkg);
    bDone = true;
    poster.join();
    EXPECT_EQ(run.iRet, 0);
    EXPECT_EQ(access("/tmp/.sandbox/posted.2", F_OK), 0) << "both of the tool's rates were relayed";
    UPDATE_StatusLock stLock;
    EXPECT_GT(g_stUpdateStatus.iRate, 20);
    EXPECT_LE(g_stUpdateStatus.iRate, 98);
}

} // namespace
