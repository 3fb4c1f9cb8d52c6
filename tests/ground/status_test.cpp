// Shared status, progress file, watchdog and the console line editor.
#include <gtest/gtest.h>

#include <signal.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/device_root.h"
#include "support/private_ns.h"
#include "update_log.h"
#include "update_status.h"

namespace {

// Watchdog clock: every 1-second pause of the watchdog is one step of a script that posts
// the next rate (or nothing), so the 600-poll stall limit runs in no real time.
struct WatchScript {
    std::vector<int> posts; // per pause: a rate to post through UPDATE_WriteRate, or -1
    size_t pauses = 0;
};
WatchScript* g_pstScript = nullptr;

void ScriptedSleep(uint32_t ulSeconds)
{
    EXPECT_EQ(1u, ulSeconds);
    WatchScript& s = *g_pstScript;
    if (s.pauses < s.posts.size() && s.posts[s.pauses] >= 0) {
        UPDATE_WriteRate(static_cast<uint32_t>(s.posts[s.pauses]));
    }
    s.pauses++;
}

// Runs the watchdog over the script with a device root of its own (the progress file is a
// fixed path under /tmp). Returns the watchdog's result; *pulPauses gets the pause count.
int Watch(std::vector<int> posts, size_t* pulPauses)
{
    devroot::DeviceRoot root;
    WatchScript stScript{posts};
    g_pstScript = &stScript;
    UPDATE_SetSleepFn(ScriptedSleep);
    UPDATE_InitStatus();
    int iResult = UPDATE_WatchProgress();
    UPDATE_SetSleepFn(nullptr);
    g_pstScript = nullptr;
    *pulPauses = stScript.pauses;
    return iResult;
}

std::vector<int> Repeat(std::vector<int> head, int iValue, size_t ulCount)
{
    head.insert(head.end(), ulCount, iValue);
    return head;
}

} // namespace

TEST(WatchProgress, EndsAtFirstPollAfterTheEnd)
{
    struct Case {
        const char* name;
        std::vector<int> posts;
        int result;
        size_t pauses;
    } astCases[] = {
        // Initial poll sees 0; each pause posts the next value; the poll after 100 ends it.
        {"rising to 100", {10, 20, 30, 100}, 0, 4},
        {"failure rate alone", {10, 101}, -1, 2},
    };
    for (const Case& c : astCases) {
        size_t ulPauses = 0;
        EXPECT_EQ(c.result, Watch(c.posts, &ulPauses)) << c.name;
        EXPECT_EQ(c.pauses, ulPauses) << c.name;
    }
}

TEST(WatchProgress, StallGivesMinus5After601PollsWithoutNewBest)
{
    // The first pause posts 40 (a new best at the second poll); then 601 polls without a new
    // best end the wait, each followed by its pause.
    struct Case {
        const char* name;
        std::vector<int> posts;
        size_t pauses;
    } astCases[] = {
        {"stuck at 40", {40}, 2 + 601},
        {"falling to 30", {40, 30}, 2 + 601},
        {"repeating 40", Repeat({40}, 40, 700), 2 + 601},
        // A new best after 600 stalled polls starts the count again.
        // 600 polls without a new best, then 41 appears: the count starts again.
        {"new best at the limit", Repeat({40}, -1, 600), 3 + 600 + 601},
    };
    astCases[3].posts.push_back(41);
    for (const Case& c : astCases) {
        size_t ulPauses = 0;
        EXPECT_EQ(-5, Watch(c.posts, &ulPauses)) << c.name;
        EXPECT_EQ(c.pauses, ulPauses) << c.name;
    }
}

TEST(WatchProgress, DoneFlagAndFinishCode)
{
    DEVROOT_RUN([] {
        UPDATE_SetSleepFn([](uint32_t) { FAIL() << "no pause expected"; });

        UPDATE_InitStatus();
        UPDATE_SetStatus(0, 0, 1);
        EXPECT_EQ(0, UPDATE_WatchProgress());

        UPDATE_InitStatus();
        UPDATE_WriteRate(50);
        UPDATE_Finish(-4);
        EXPECT_EQ(-4, UPDATE_WatchProgress());
        EXPECT_EQ("101", devroot::ReadFile(UPDATE_RATE_FILE));

        // An error code stays; a later code replaces it; later rates do not clear it.
        UPDATE_InitStatus();
        UPDATE_SetStatus(-2, 0, 0);
        UPDATE_SetStatus(-3, 0, 0);
        UPDATE_WriteRate(100);
        EXPECT_EQ(-3, UPDATE_WatchProgress());
        UPDATE_SetSleepFn(nullptr);
    });
}

TEST(WriteRate, RewritesProgressFileWithMode0644)
{
    DEVROOT_RUN([] {
        umask(077);
        UPDATE_InitStatus();
        UPDATE_WriteRate(7);
        UPDATE_WriteRate(99);
        EXPECT_EQ("99", devroot::ReadFile(UPDATE_RATE_FILE));
        struct stat st {};
        ASSERT_EQ(0, stat(devroot::Path(UPDATE_RATE_FILE).c_str(), &st));
        EXPECT_EQ(0644u, st.st_mode & 0777);
        {
            UPDATE_StatusLock stLock;
            EXPECT_EQ(99, g_stUpdateStatus.iRate);
            EXPECT_EQ(0, g_stUpdateStatus.iErrCode);
        }
        // An unwritable progress file does not stop the post.
        ASSERT_EQ(0, unlink(devroot::Path(UPDATE_RATE_FILE).c_str()));
        ASSERT_EQ(0, mkdir(devroot::Path(UPDATE_RATE_FILE).c_str(), 0755));
        UPDATE_WriteRate(60);
        UPDATE_StatusLock stLock;
        EXPECT_EQ(60, g_stUpdateStatus.iRate);
    });
}

TEST(WriteRate, LinkPlantedAtTheProgressFileIsNotFollowed)
{
    DEVROOT_RUN([] {
        ASSERT_TRUE(devroot::WriteFile("/tmp/precious", "keep"));
        ASSERT_EQ(0, symlink(devroot::Path("/tmp/precious").c_str(), devroot::Path(UPDATE_RATE_FILE).c_str()));
        UPDATE_InitStatus();
        UPDATE_WriteRate(42);
        EXPECT_EQ("keep", devroot::ReadFile("/tmp/precious"));
        UPDATE_StatusLock stLock;
        EXPECT_EQ(42, g_stUpdateStatus.iRate);
    });
}

namespace {

// The progress file as a reader that takes it one character at a time sees it (busybox cat and
// the recorder's UI read what is there, then read on from where they stopped).
std::string ReadInPieces(const std::string& path)
{
    std::string text;
    int iFd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (iFd < 0) {
        return "(missing)";
    }
    char c = 0;
    while (read(iFd, &c, 1) == 1) {
        text += c;
    }
    close(iFd);
    return text;
}

} // namespace

TEST(WriteRate, AReaderHalfwayThroughKeepsTheRateItBegan)
{
    // "97" read in part, then 99 and 100 written: the rest of the read must not come from the
    // new text ("970", as a device once sampled it).
    DEVROOT_RUN([] {
        UPDATE_InitStatus();
        UPDATE_WriteRate(97);
        int iFd = open(devroot::Path(UPDATE_RATE_FILE).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(iFd, 0);
        char acText[8] = {};
        ASSERT_EQ(2, read(iFd, acText, 2));
        UPDATE_WriteRate(99);
        UPDATE_WriteRate(100);
        ssize_t lRest = read(iFd, acText + 2, sizeof(acText) - 3);
        close(iFd);
        EXPECT_EQ("97", std::string(acText, 2 + static_cast<size_t>(lRest > 0 ? lRest : 0)));
        EXPECT_EQ("100", devroot::ReadFile(UPDATE_RATE_FILE));
    });
}

TEST(WriteRate, TwoWritingProcessesAndAReaderNeverMeetInTheFile)
{
    // A hand-over: the package's tool and the stage that started it both write the file while
    // the recorder's UI samples it. Every sample, and the text left at the end, is one whole
    // rate of one of them: never empty, never a mix.
    DEVROOT_RUN([] {
        constexpr int kWrites = 1000;
        UPDATE_InitStatus();
        UPDATE_WriteRate(97);
        const std::string path = devroot::Path(UPDATE_RATE_FILE);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            for (int i = 0; i < kWrites; ++i) {
                UPDATE_WriteRate(100);
            }
            _exit(0);
        }
        std::atomic<bool> bStop{false};
        std::vector<std::string> bad;
        std::thread reader([&] {
            while (!bStop.load()) {
                std::string text = ReadInPieces(path);
                if (text != "97" && text != "100" && bad.size() < 5) {
                    bad.push_back(text);
                }
            }
        });
        for (int i = 0; i < kWrites; ++i) {
            UPDATE_WriteRate(97);
        }
        int iStatus = 0;
        EXPECT_EQ(pid, waitpid(pid, &iStatus, 0));
        bStop = true;
        reader.join();
        EXPECT_TRUE(bad.empty()) << "sampled: " << testing::PrintToString(bad);
        const std::string last = devroot::ReadFile(UPDATE_RATE_FILE);
        EXPECT_TRUE(last == "97" || last == "100") << last;
    });
}

TEST(WriteRate, ATmpTooFullForASecondFileStillGetsTheRate)
{
    if (!privns::IsRoot()) {
        GTEST_SKIP() << "needs root: mounts a small /tmp of its own";
    }
    PRIVNS_RUN([] {
        ASSERT_EQ(0, mount("tmpfs", "/tmp", "tmpfs", 0, "size=64k,mode=1777"));
        UPDATE_InitStatus();
        UPDATE_WriteRate(20);
        // The rest of /tmp taken, as by a package's copy that just fits.
        int iFd = open("/tmp/Program.bin", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(iFd, 0);
        const std::string block(4096, 'x');
        while (write(iFd, block.data(), block.size()) > 0) {
        }
        ASSERT_EQ(ENOSPC, errno);
        close(iFd);
        UPDATE_WriteRate(60);
        EXPECT_EQ("60", privns::ReadFile(UPDATE_RATE_FILE));
        struct stat st {};
        ASSERT_EQ(0, lstat(UPDATE_RATE_FILE, &st));
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(0644u, st.st_mode & 07777);
    });
}

TEST(WorkerEnd, WaitReturnsOnceMarkedAndGivesUpWhenNot)
{
    UPDATE_InitStatus();
    EXPECT_EQ(-1, UPDATE_WaitWorkerEnd(0));
    ASSERT_EQ(0, UPDATE_StartWorker(
                     [](void*) -> void* {
                         usleep(100 * 1000);
                         UPDATE_MarkWorkerEnd();
                         return nullptr;
                     },
                     nullptr));
    EXPECT_EQ(0, UPDATE_WaitWorkerEnd(5));
}

namespace {

std::atomic<int> g_iFinishGate{0};
std::atomic<int> g_iFirstPosted{0};

// The two posts of UPDATE_Finish(-4) with the watchdog's poll between them.
void* SplitFinishWorker(void*)
{
    UPDATE_WriteRate(UPDATE_RATE_FAILED);
    g_iFirstPosted = 1;
    while (g_iFinishGate.load() == 0) {
        usleep(1000);
    }
    UPDATE_SetStatus(-4, 0, 0);
    UPDATE_MarkWorkerEnd();
    return nullptr;
}

} // namespace

TEST(WorkerEnd, RunResultIsTheCodeTheWorkerEndedWith)
{
    DEVROOT_RUN([] {
        // The watchdog's pause lasts until the worker's first post.
        UPDATE_SetSleepFn([](uint32_t) {
            while (g_iFirstPosted.load() == 0) {
                usleep(1000);
            }
        });
        UPDATE_InitStatus();
        g_iFinishGate = 0;
        g_iFirstPosted = 0;
        ASSERT_EQ(0, UPDATE_StartWorker(SplitFinishWorker, nullptr));
        int iWatch = UPDATE_WatchProgress();
        EXPECT_EQ(-1, iWatch) << "the poll saw the failure rate before the code";
        g_iFinishGate = 1;
        EXPECT_EQ(-4, UPDATE_AwaitWorker(iWatch, 5));

        // A worker that does not end keeps the watchdog's result; a stalled one is not
        // waited for at all.
        ASSERT_EQ(0, UPDATE_LogOpen());
        UPDATE_InitStatus();
        UPDATE_SetStatus(-2, 0, 0);
        EXPECT_EQ(-5, UPDATE_AwaitWorker(-5, 0));
        EXPECT_EQ(std::string::npos, devroot::ReadFile(UPDATE_LOG_FILE).find("worker did not end"));
        EXPECT_EQ(-1, UPDATE_AwaitWorker(-1, 0));
        EXPECT_NE(std::string::npos, devroot::ReadFile(UPDATE_LOG_FILE).find("]worker did not end within 0 s\n"));
        UPDATE_LogClose();
        UPDATE_SetSleepFn(nullptr);
    });
}

TEST(CleanAll, RemovesTemporaryFiles)
{
    if (!privns::IsRoot()) {
        GTEST_SKIP() << "needs root: the removal is a shell line on the device's own paths";
    }
    PRIVNS_RUN([] {
        for (const char* p : {"/tmp/Program.bin", "/tmp/psResult", "/tmp/update_rate.log", "/tmp/keep"}) {
            ASSERT_TRUE(privns::WriteFile(p, "x"));
        }
        UPDATE_CleanTemp();
        EXPECT_NE(0, access("/tmp/Program.bin", F_OK));
        EXPECT_NE(0, access("/tmp/psResult", F_OK));
        EXPECT_EQ(0, access("/tmp/update_rate.log", F_OK));
        UPDATE_CleanAll();
        EXPECT_NE(0, access("/tmp/update_rate.log", F_OK));
        EXPECT_EQ(0, access("/tmp/keep", F_OK));
    });
}

// ---- console confirmation through a pseudo-terminal ----

namespace {

struct PromptOutcome {
    int result = -100;
    std::string answer;
    std::string echo; // what the terminal showed after the prompt
    bool restored = false;
};

// The terminal's output processing may turn each "\n" into "\r\n"; compare the words.
const char kWarning[] = "please make sure the device will not be powered off or rebooted while updating!";
const char kPrompt[] = "please confirm (y/n):";

// Runs UPDATE_ConfirmPrompt in a child whose console is the slave side of a pty; types the
// input once the prompt has switched the terminal to raw mode (typing earlier would be
// discarded by the switch).
PromptOutcome RunPrompt(const std::string& input)
{
    PromptOutcome out;
    int iMaster = -1;
    int iSlave = -1;
    if (openpty(&iMaster, &iSlave, nullptr, nullptr, nullptr) != 0) {
        ADD_FAILURE() << "openpty";
        return out;
    }
    struct termios stBefore {};
    tcgetattr(iSlave, &stBefore);
    int aiPipe[2];
    if (pipe(aiPipe) != 0) {
        ADD_FAILURE() << "pipe";
        return out;
    }
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        close(iMaster);
        close(aiPipe[0]);
        dup2(iSlave, STDIN_FILENO);
        dup2(iSlave, STDOUT_FILENO);
        int iResult = UPDATE_ConfirmPrompt();
        fflush(stdout);
        std::string msg = std::to_string(iResult) + "\n" + g_szConsoleAnswer;
        (void)!write(aiPipe[1], msg.data(), msg.size());
        _exit(0);
    }
    close(aiPipe[1]);

    std::string shown;
    auto drain = [&](int iTimeoutMs) {
        struct pollfd stPoll = {iMaster, POLLIN, 0};
        while (poll(&stPoll, 1, iTimeoutMs) > 0) {
            char buf[1024];
            ssize_t n = read(iMaster, buf, sizeof(buf));
            if (n <= 0) {
                break;
            }
            shown.append(buf, static_cast<size_t>(n));
        }
    };
    // Wait for raw mode on the slave (seen through the master).
    for (int i = 0; i < 5000; i++) {
        struct termios stNow {};
        tcgetattr(iMaster, &stNow);
        if ((stNow.c_lflag & (ICANON | ECHO)) == 0) {
            break;
        }
        usleep(1000);
    }
    (void)!write(iMaster, input.data(), input.size());

    std::string msg;
    char buf[1024];
    ssize_t n;
    while ((n = read(aiPipe[0], buf, sizeof(buf))) > 0) {
        msg.append(buf, static_cast<size_t>(n));
    }
    close(aiPipe[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    drain(100);

    struct termios stAfter {};
    tcgetattr(iMaster, &stAfter);
    out.restored = stAfter.c_lflag == stBefore.c_lflag && stAfter.c_iflag == stBefore.c_iflag &&
                   stAfter.c_oflag == stBefore.c_oflag && stAfter.c_cflag == stBefore.c_cflag;
    close(iMaster);
    close(iSlave);

    size_t nl = msg.find('\n');
    if (nl != std::string::npos) {
        out.result = std::stoi(msg.substr(0, nl));
        out.answer = msg.substr(nl + 1);
    }
    EXPECT_NE(std::string::npos, shown.find(kWarning)) << shown;
    size_t at = shown.find(kPrompt);
    EXPECT_NE(std::string::npos, at) << "prompt not shown: " << shown;
    if (at != std::string::npos) {
        out.echo = shown.substr(at + sizeof(kPrompt) - 1);
    }
    return out;
}

} // namespace

TEST(ConfirmPrompt, AnswersThroughAPseudoTerminal)
{
    const std::string kLong(600, 'a');
    struct Case {
        const char* name;
        std::string input;
        int result;
        std::string answer;
        std::string echo;
    } astCases[] = {
        {"y", "y\r", 0, "y", "y"},
        {"yes", "yes\r", 0, "yes", "yes"},
        {"upper case", "Y\r", -1, "Y", "Y"},
        {"trailing space", "yes \r", -1, "yes ", "yes "},
        {"empty", "\r", -1, "", ""},
        {"arrow keys swallowed", "\x1b[Dye\x1b[A\x1b[Bs\x1b[C\r", 0, "yes", "yes"},
        {"letters A-D without escape are kept", "ABCD\r", -1, "ABCD", "ABCD"},
        {"backspace on empty prints nothing", "\b\by\r", 0, "y", "y"},
        {"backspace edits", "yx\bes\r", 0, "yes", "yx\b \bes"},
        {"control characters ignored", "y\x01\x7f\ne\ts\r", 0, "yes", "yes"},
        {"cut to 511 characters", kLong + "\r", -1, std::string(511, 'a'), std::string(511, 'a')},
        {"input after the line end is not read", "y\rzzz", 0, "y", "y"},
    };
    for (const Case& c : astCases) {
        PromptOutcome o = RunPrompt(c.input);
        EXPECT_EQ(c.result, o.result) << c.name;
        EXPECT_EQ(c.answer, o.answer) << c.name;
        EXPECT_EQ(c.echo, o.echo) << c.name;
        EXPECT_TRUE(o.restored) << c.name << ": terminal settings not restored";
    }
}

namespace {

// A child whose console is a new terminal, with the worker at its prompt.
struct PromptChild {
    int iMaster = -1;
    int iSlave = -1;
    struct termios stBefore {};
    pid_t pid = -1;
};

// Starts the child: its worker asks, its main thread then runs pfnThen (which does not return).
void StartPromptChild(PromptChild* pstChild, void (*pfnThen)())
{
    ASSERT_EQ(0, openpty(&pstChild->iMaster, &pstChild->iSlave, nullptr, nullptr, nullptr));
    ASSERT_EQ(0, tcgetattr(pstChild->iSlave, &pstChild->stBefore));
    fflush(stdout);
    pstChild->pid = fork();
    if (pstChild->pid == 0) {
        close(pstChild->iMaster);
        dup2(pstChild->iSlave, STDIN_FILENO);
        dup2(pstChild->iSlave, STDOUT_FILENO);
        UPDATE_StartWorker([](void*) -> void* { return reinterpret_cast<void*>(UPDATE_ConfirmPrompt()); }, nullptr);
        pfnThen();
    }
}

// Keeps the terminal's output flowing until the child ends (bounded: 30 s; then it is killed
// and the test fails); returns its wait status.
int WaitPromptChild(const PromptChild& stChild)
{
    int iStatus = 0;
    bool bEnded = false;
    for (int i = 0; i < 3000 && !bEnded; i++) {
        bEnded = waitpid(stChild.pid, &iStatus, WNOHANG) != 0;
        char buf[256];
        struct pollfd stPoll = {stChild.iMaster, POLLIN, 0};
        if (!bEnded && poll(&stPoll, 1, 10) > 0) {
            (void)!read(stChild.iMaster, buf, sizeof(buf));
        }
    }
    if (!bEnded) {
        kill(stChild.pid, SIGKILL);
        waitpid(stChild.pid, &iStatus, 0);
        ADD_FAILURE() << "the child did not end";
    }
    return iStatus;
}

// The terminal's settings are those from before the prompt.
void ExpectSettingsBack(const PromptChild& stChild)
{
    struct termios stAfter {};
    ASSERT_EQ(0, tcgetattr(stChild.iMaster, &stAfter));
    EXPECT_EQ(stChild.stBefore.c_lflag, stAfter.c_lflag);
    EXPECT_EQ(stChild.stBefore.c_iflag, stAfter.c_iflag);
    EXPECT_EQ(stChild.stBefore.c_oflag, stAfter.c_oflag);
    EXPECT_EQ(stChild.stBefore.c_cflag, stAfter.c_cflag);
    close(stChild.iMaster);
    close(stChild.iSlave);
}

} // namespace

TEST(ConfirmPrompt, ConsoleComesBackWhenTheProcessEndsDuringThePrompt)
{
    // The worker waits at its prompt; the main thread gives up on it and the process ends.
    PromptChild stChild;
    ASSERT_NO_FATAL_FAILURE(StartPromptChild(&stChild, [] {
        for (int i = 0; i < 5000; i++) {
            struct termios stNow {};
            tcgetattr(STDIN_FILENO, &stNow);
            if ((stNow.c_lflag & ICANON) == 0) {
                exit(0);
            }
            usleep(1000);
        }
        _exit(3); // the prompt never switched the terminal
    }));
    const int iStatus = WaitPromptChild(stChild);
    ASSERT_TRUE(WIFEXITED(iStatus));
    EXPECT_EQ(0, WEXITSTATUS(iStatus));
    ExpectSettingsBack(stChild);
}

TEST(ConfirmPrompt, ConsoleComesBackWhenASignalEndsTheRun)
{
    // An operator or the recorder ends the run while the prompt has the console in raw mode:
    // the settings come back, and the process still ends by that signal.
    for (int iSig : {SIGTERM, SIGHUP, SIGINT}) {
        SCOPED_TRACE(strsignal(iSig));
        PromptChild stChild;
        ASSERT_NO_FATAL_FAILURE(StartPromptChild(&stChild, [] {
            for (;;) {
                pause();
            }
        }));
        bool bRaw = false;
        for (int i = 0; i < 5000 && !bRaw; i++) {
            struct termios stNow {};
            tcgetattr(stChild.iMaster, &stNow);
            bRaw = (stNow.c_lflag & ICANON) == 0;
            usleep(1000);
        }
        EXPECT_TRUE(bRaw) << "the prompt never switched the terminal";
        kill(stChild.pid, iSig);
        const int iStatus = WaitPromptChild(stChild);
        EXPECT_TRUE(WIFSIGNALED(iStatus) && WTERMSIG(iStatus) == iSig) << "status " << iStatus;
        ExpectSettingsBack(stChild);
    }
}

TEST(ReadLine, EndOfInputEndsTheLine)
{
    // Standard input that is not a terminal: the prompt still works, end of input ends it.
    int aiIn[2];
    ASSERT_EQ(0, pipe(aiIn));
    int aiOut[2];
    ASSERT_EQ(0, pipe(aiOut));
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(aiIn[0], STDIN_FILENO);
        close(aiIn[1]);
        int iDevNull = open("/dev/null", O_WRONLY);
        dup2(iDevNull, STDOUT_FILENO);
        char szBuf[UPDATE_ANSWER_SIZE];
        UPDATE_ReadLine(szBuf);
        int iConfirm = UPDATE_ConfirmPrompt(); // no input left: empty answer
        std::string msg = std::string(szBuf) + "|" + std::to_string(iConfirm);
        (void)!write(aiOut[1], msg.data(), msg.size());
        _exit(0);
    }
    close(aiIn[0]);
    close(aiOut[1]);
    (void)!write(aiIn[1], "yes", 3);
    close(aiIn[1]);
    std::string msg;
    char buf[256];
    ssize_t n;
    while ((n = read(aiOut[0], buf, sizeof(buf))) > 0) {
        msg.append(buf, static_cast<size_t>(n));
    }
    close(aiOut[0]);
    waitpid(pid, nullptr, 0);
    EXPECT_EQ("yes|-1", msg);
}
