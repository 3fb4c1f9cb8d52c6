// Run lock: one holder at a time, handed on only to the next stage of the same run, never
// fooled or switched off by what is planted at its path; and no descriptor of the tool
// reaches a child it starts, except the lock for the next stage.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "main/console_fixture.h"
#include "support/private_ns.h"
#include "update_cmd.h"
#include "update_custom.h"
#include "update_guard.h"
#include "update_log.h"
#include "update_run.h"

namespace {

// Started again by RunStage: this program is then only a stage that takes the lock.
const int g_iStageHook = [] {
    if (getenv("GUARD_TEST_STAGE") != nullptr) {
        int iRet = UPDATE_TakeRunLock();
        _exit(iRet == UPDATE_LOCK_TAKEN ? 0 : iRet == UPDATE_LOCK_BUSY ? 1 : 255);
    }
    return 0;
}();

// This test program started again as another stage: it takes the lock and ends with the
// result (0 taken, 1 busy, 255 failed).
int RunStage(const std::vector<std::string>& env = {})
{
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        for (const std::string& e : env) {
            putenv(const_cast<char*>(e.c_str()));
        }
        putenv(const_cast<char*>("GUARD_TEST_STAGE=1"));
        // Under a user-mode emulator the program runs again through the emulator's command.
        const std::string emulator = UPDATE_TEST_EMULATOR;
        if (emulator.empty()) {
            execl("/proc/self/exe", "stage", static_cast<char*>(nullptr));
        } else {
            // The process's own file is then the emulator's: take the name it was started with.
            if (char* pszExe = realpath(program_invocation_name, nullptr)) {
                const std::string line = "exec " + emulator + " " + pszExe;
                execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
            }
        }
        _exit(99);
    }
    int iStatus = 0;
    waitpid(pid, &iStatus, 0);
    return WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : 128 + WTERMSIG(iStatus);
}

// A process that takes the lock and holds it until it is killed. Returns its pid once it
// holds the lock, or -1 (the process has ended) when it could not take it.
pid_t StartHolder()
{
    int aiPipe[2];
    if (pipe2(aiPipe, O_CLOEXEC) != 0) {
        return -1;
    }
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        close(aiPipe[0]);
        if (UPDATE_TakeRunLock() != UPDATE_LOCK_TAKEN) {
            _exit(3);
        }
        char c = 'h';
        (void)!write(aiPipe[1], &c, 1);
        pause();
        _exit(0);
    }
    close(aiPipe[1]);
    char c = 0;
    ssize_t n = pid > 0 ? read(aiPipe[0], &c, 1) : -1;
    close(aiPipe[0]);
    if (n != 1) {
        if (pid > 0) {
            waitpid(pid, nullptr, 0);
        }
        return -1;
    }
    return pid;
}

privns::Options WithProc()
{
    privns::Options stOpts;
    stOpts.tmpfs = {"/program", "/var/log", "/tmp", privns::VarRunDir()};
    stOpts.freshProc = true;
    return stOpts;
}

// Descriptors above standard error that a shell line's child holds, as "N -> target" lines.
const char kListFds[] = "ls -l /proc/self/fd | sed -n 's/.* \\([0-9][0-9]*\\) -> \\(.*\\)/\\1 -> \\2/p' | "
                        "awk '$1 > 2 && $3 !~ /\\/fd$/'";

} // namespace

TEST(Guard, OneHolderAndTheStagesOfItsRun)
{
    if (!privns::IsRoot()) {
        GTEST_SKIP() << "needs root: runs in a private mount and PID namespace";
    }
    EXPECT_EQ(0, privns::Run(
                     [] {
                         ASSERT_EQ(UPDATE_LOCK_TAKEN, UPDATE_TakeRunLock());
                         const char* pszFd = getenv(UPDATE_LOCK_ENV);
                         ASSERT_NE(nullptr, pszFd);
                         const std::string fd = pszFd;
                         // Another run is refused; the next stage of this run is handed the lock.
                         EXPECT_EQ(1, RunStage());
                         UPDATE_PassRunLock(true);
                         EXPECT_EQ(0, RunStage());
                         UPDATE_PassRunLock(false);
                         EXPECT_EQ(1, RunStage()) << "handed on only while passed";
                         // A descriptor of its own open of the lock file, named as the handed-on
                         // one, is no way around the lock.
                         int iOwn = open(UPDATE_LOCK_FILE, O_RDONLY);
                         ASSERT_GE(iOwn, 0);
                         EXPECT_EQ(1, RunStage({std::string(UPDATE_LOCK_ENV) + "=" + std::to_string(iOwn)}));
                         close(iOwn);
                         EXPECT_EQ(1, RunStage({std::string(UPDATE_LOCK_ENV) + "=0"}));
                     },
                     WithProc()));
}

TEST(Guard, HolderKilledLeavesNothingThatBlocks)
{
    if (!privns::IsRoot()) {
        GTEST_SKIP() << "needs root: runs in a private mount and PID namespace";
    }
    EXPECT_EQ(0, privns::Run(
                     [] {
                         fflush(stdout);
                         pid_t pid = StartHolder();
                         ASSERT_GT(pid, 0) << "the holder takes the lock";
                         EXPECT_EQ(1, RunStage());
                         kill(pid, SIGKILL);
                         waitpid(pid, nullptr, 0);
                         EXPECT_EQ(0, RunStage());
                     },
                     WithProc()));
}

TEST(Guard, LockFileIsNeverReplacedAndNothingAtItsPathIsFollowed)
{
    if (!privns::IsRoot()) {
        GTEST_SKIP() << "needs root: runs in a private mount and PID namespace";
    }
    EXPECT_EQ(0, privns::Run(
                     [] {
                         // A lock file with a second name or of another owner is still the lock:
                         // replacing it would let a second run in beside the holder of the old one.
                         for (const char* pszPlant : {"ln /var/run/update.lock /var/run/second", "chown 1000 /var/run/update.lock"}) {
                             SCOPED_TRACE(pszPlant);
                             (void)system("rm -f /var/run/update.lock /var/run/second");
                             ASSERT_TRUE(privns::WriteFile(UPDATE_LOCK_FILE, "", 0600));
                             ASSERT_EQ(0, system(pszPlant));
                             struct stat stBefore;
                             ASSERT_EQ(0, lstat(UPDATE_LOCK_FILE, &stBefore));
                             fflush(stdout);
                             pid_t pid = StartHolder();
                             ASSERT_GT(pid, 0) << "the holder takes the lock";
                             EXPECT_EQ(1, RunStage()) << "the guard holds";
                             struct stat stAfter;
                             ASSERT_EQ(0, lstat(UPDATE_LOCK_FILE, &stAfter));
                             EXPECT_EQ(stBefore.st_ino, stAfter.st_ino) << "the same lock file";
                             kill(pid, SIGKILL);
                             waitpid(pid, nullptr, 0);
                         }
                         // A link, FIFO or directory at the path: the lock fails, nothing is
                         // followed or removed.
                         struct Case {
                             const char* name;
                             const char* plant; // shell line run in /var/run
                         } const cases[] = {
                             {"link to a file elsewhere", "ln -s /var/log/outside update.lock"},
                             {"dangling link", "ln -s /var/log/none update.lock"},
                             {"FIFO", "mkfifo update.lock"},
                             {"directory", "mkdir update.lock"},
                         };
                         for (const Case& c : cases) {
                             SCOPED_TRACE(c.name);
                             ASSERT_TRUE(privns::WriteFile("/var/log/outside", "keep", 0644));
                             (void)system("rm -rf /var/run/update.lock /var/log/none");
                             ASSERT_EQ(0, system((std::string("cd /var/run && ") + c.plant).c_str()));
                             EXPECT_EQ(UPDATE_LOCK_FAILED, UPDATE_TakeRunLock());
                             EXPECT_EQ("keep", privns::ReadFile("/var/log/outside"));
                             EXPECT_NE(0, access("/var/log/none", F_OK));
                             struct stat st;
                             EXPECT_EQ(0, lstat(UPDATE_LOCK_FILE, &st)) << "left where it is";
                         }
                         (void)system("rm -rf /var/run/update.lock");
                     },
                     WithProc()));
}

TEST(CloseOnExec, ChildrenHoldNoDescriptorOfTheTool)
{
    if (!privns::IsRoot()) {
        GTEST_SKIP() << "needs root: runs in a private mount and PID namespace";
    }
    // While the log, the lock and a file under work are open, the children of both runners and
    // of a stream pipe hold standard input, output and error only; the next stage of the run is
    // handed the lock and nothing else.
    EXPECT_EQ(0, privns::Run(
                     [] {
                         // What the test process itself was given is the baseline.
                         ASSERT_TRUE(privns::WriteScript("/tmp/list-fds", std::string(kListFds) + " | sort > \"$1\""));
                         ASSERT_EQ(0, system("/tmp/list-fds /tmp/fds.base"));
                         const std::string base = privns::ReadFile("/tmp/fds.base");
                         fixture::ConsoleCapture stConsole;
                         ASSERT_EQ(0, UPDATE_LogOpen());
                         ASSERT_EQ(UPDATE_LOCK_TAKEN, UPDATE_TakeRunLock());
                         // The descriptor names the file where its directory really is (/var/run
                         // may be a link to /run).
                         char szReal[PATH_MAX] = {};
                         ASSERT_NE(nullptr, realpath(UPDATE_LOCK_FILE, szReal)) << strerror(errno);
                         EXPECT_EQ(0, UPDATE_ExecCmd("/tmp/list-fds /tmp/fds.exec"));
                         EXPECT_EQ(0, UPDATE_SpawnCmd("/tmp/list-fds /tmp/fds.spawn"));
                         // The manufacturing-information copy runs "rm" while its source is open.
                         ASSERT_TRUE(privns::WriteFile("/tmp/manu.src", "A:1\n"));
                         fixture::PutOnPath("rm", "/tmp/list-fds /tmp/fds.rm");
                         (void)UPDATE_AdaptManuInfo("/tmp/manu.src", "/tmp/manu.dst");
                         // The hand-over's launch line.
                         ASSERT_TRUE(privns::WriteScript("/tmp/busybox", "/tmp/list-fds /tmp/fds.stage"));
                         UPDATE_WORDS_S stWords{};
                         ASSERT_EQ(0, UPDATE_WordsAdd(&stWords, "all"));
                         EXPECT_EQ(0, UPDATE_LaunchUpdate("/tmp/", &stWords));
                         UPDATE_LogClose();
                         for (const char* pszList : {"/tmp/fds.exec", "/tmp/fds.spawn", "/tmp/fds.rm"}) {
                             EXPECT_TRUE(access(pszList, F_OK) == 0) << pszList;
                             EXPECT_EQ(base, privns::ReadFile(pszList)) << pszList;
                         }
                         const std::string lock = std::string(getenv(UPDATE_LOCK_ENV)) + " -> " + szReal + "\n";
                         std::string stage = privns::ReadFile("/tmp/fds.stage");
                         size_t ulAt = stage.find(lock);
                         ASSERT_NE(std::string::npos, ulAt) << stage;
                         EXPECT_EQ(base, stage.erase(ulAt, lock.size())) << "the lock and nothing else";
                     },
                     WithProc()));
}
