#include "update_cmd.h"

#include "update_log.h"
#include "update_raii.h"
#include "update_signals.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

// The shell line of a write phase. system() would ignore SIGINT and SIGQUIT in this process
// while the line runs (so the run would not learn of an interrupt) and hand the worker's
// blocked signals on to the shell; here the line starts with the signals as a fresh program has
// them, and the run keeps noting what arrives. The package's tool of a hand-over holds its own
// writes.
int SystemHoldingSignals(const char* pszCmd)
{
    pid_t pid = fork();
    if (pid < 0) {
        return -1;
    }
    if (pid == 0) {
        for (int iSig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
            signal(iSig, SIG_DFL);
        }
        sigset_t stNone;
        sigemptyset(&stNone);
        sigprocmask(SIG_SETMASK, &stNone, nullptr);
        execl("/bin/sh", "sh", "-c", pszCmd, static_cast<char*>(nullptr));
        _exit(127);
    }
    int iStatus = 0;
    while (waitpid(pid, &iStatus, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return iStatus;
}

} // namespace

int UPDATE_ExecCmd(const char* pszCmd)
{
    if (pszCmd == nullptr) {
        return -1;
    }
    int iStatus = UPDATE_SignalsHeld() ? SystemHoldingSignals(pszCmd) : system(pszCmd);
    if (iStatus == -1) {
        return -1;
    }
    if (iStatus == 0) {
        return 0;
    }
    if ((iStatus & 0x7f) != 0) {
        return -1;
    }
    return (iStatus >> 8) & 0xff;
}

namespace {
int SpawnAndWait(int iExeFd, char* const apszArgv[], char* const apszEnv[], bool bFreshSignals = false);
} // namespace

int UPDATE_SpawnArgv(char* const apszArgv[])
{
    return SpawnAndWait(-1, apszArgv, environ);
}

int UPDATE_SpawnFd(int iExeFd, char* const apszArgv[], const char* pszExtraEnv)
{
    if (iExeFd < 0) {
        return -1;
    }
    // The package's tool started inside the write phase holds its own writes: it starts with
    // the four signals as a fresh program has them, as the shell runner starts its lines.
    const bool bFresh = UPDATE_SignalsHeld();
    if (pszExtraEnv == nullptr) {
        return SpawnAndWait(iExeFd, apszArgv, environ, bFresh);
    }
    // The environment with NAME=VALUE set (an entry of the same name replaced).
    const size_t ulName = strcspn(pszExtraEnv, "=") + 1;
    size_t ulCount = 0;
    while (environ[ulCount] != nullptr) {
        ++ulCount;
    }
    UniqueMem<char*> env(static_cast<char**>(calloc(ulCount + 2, sizeof(char*))));
    if (!env) {
        return -1;
    }
    size_t ulOut = 0;
    for (size_t i = 0; i < ulCount; ++i) {
        if (strncmp(environ[i], pszExtraEnv, ulName) != 0) {
            env.get()[ulOut++] = environ[i];
        }
    }
    env.get()[ulOut++] = const_cast<char*>(pszExtraEnv);
    env.get()[ulOut] = nullptr;
    return SpawnAndWait(iExeFd, apszArgv, env.get(), bFresh);
}

namespace {
int SpawnAndWait(int iExeFd, char* const apszArgv[], char* const apszEnv[], bool bFreshSignals)
{
    if (apszArgv == nullptr || apszArgv[0] == nullptr) {
        return -1;
    }
    // The child reports a failed exec through a close-on-exec pipe: it must not touch the
    // log stream or its lock, which it shares with the parent after vfork.
    int aiPipe[2];
    if (pipe2(aiPipe, O_CLOEXEC) != 0) {
        UPDATE_LOG("Failed to vfork %s", strerror(errno));
        return -1;
    }
    UniqueFd readEnd(aiPipe[0]);
    UniqueFd writeEnd(aiPipe[1]);

    pid_t pid = vfork();
    if (pid < 0) {
        UPDATE_LOG("Failed to vfork %s", strerror(errno));
        return -1;
    }
    if (pid == 0) {
        if (bFreshSignals) {
            for (int iSig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
                struct sigaction stDefault {};
                stDefault.sa_handler = SIG_DFL;
                sigaction(iSig, &stDefault, nullptr);
            }
            sigset_t stNone;
            sigemptyset(&stNone);
            sigprocmask(SIG_SETMASK, &stNone, nullptr);
        }
        // A sealed program is started from its descriptor: the kernel loads the very bytes
        // that were checked. The child's own descriptor table keeps it open across the exec
        // (read-only, sealed), so that a script's interpreter reads the same sealed bytes.
        if (iExeFd >= 0) {
            (void)fcntl(iExeFd, F_SETFD, 0);
            fexecve(iExeFd, apszArgv, apszEnv);
        } else {
            execve(apszArgv[0], apszArgv, apszEnv);
        }
        int iErr = errno;
        ssize_t n = write(aiPipe[1], &iErr, sizeof(iErr));
        (void)n;
        _exit(1);
    }
    writeEnd.reset();
    int iExecErr = 0;
    ssize_t n;
    do {
        n = read(readEnd.get(), &iExecErr, sizeof(iExecErr));
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof(iExecErr))) {
        UPDATE_LOG("Failed to exe cmd %s", strerror(iExecErr));
    }

    int iStatus = 0;
    for (;;) {
        pid_t w = waitpid(pid, &iStatus, WUNTRACED | WCONTINUED);
        if (w < 0 && errno == EINTR) {
            continue;
        }
        if (w != pid) {
            UPDATE_LOG("Failed to waitpid %s", strerror(errno));
            return -1;
        }
        if (WIFSIGNALED(iStatus)) {
            UPDATE_LOG("%d killed by signal %d", static_cast<int>(pid), WTERMSIG(iStatus));
        } else if (WIFSTOPPED(iStatus)) {
            UPDATE_LOG("%d stopped by signal %d", static_cast<int>(pid), WSTOPSIG(iStatus));
        } else if (WIFCONTINUED(iStatus)) {
            UPDATE_LOG("%d continued by signal", static_cast<int>(pid));
        }
        if (WIFEXITED(iStatus) || WIFSIGNALED(iStatus)) {
            break;
        }
    }
    if (WIFSIGNALED(iStatus)) {
        return -1;
    }
    return WEXITSTATUS(iStatus);
}
} // namespace

int UPDATE_SpawnCmd(const char* pszCmd)
{
    if (pszCmd == nullptr) {
        return -1;
    }
    size_t ulLen = strlen(pszCmd);
    if (ulLen > UPDATE_CMD_MAX_LEN) {
        UPDATE_LOG("Invalid argument: cmd len %d", static_cast<int>(ulLen));
        return -1;
    }

    constexpr size_t kSlots = UPDATE_CMD_MAX_ARGS + 1;
    constexpr size_t kSlotSize = UPDATE_CMD_MAX_ARG_LEN + 1;
    UniqueMem<char> words(static_cast<char*>(calloc(kSlots, kSlotSize)));
    if (!words) {
        return errno;
    }

    char* apszArgv[kSlots + 1] = {};
    size_t ulCount = 0;
    const char* p = pszCmd;
    for (;;) {
        while (*p == ' ' || *p == '\t') {
            ++p;
        }
        if (*p == '\0') {
            break;
        }
        const char* pEnd = p;
        while (*pEnd != '\0' && *pEnd != ' ' && *pEnd != '\t') {
            ++pEnd;
        }
        size_t ulWord = static_cast<size_t>(pEnd - p);
        if (ulCount >= UPDATE_CMD_MAX_ARGS || ulWord > UPDATE_CMD_MAX_ARG_LEN) {
            UPDATE_LOG("Invalid argument: arg num %d arg len %d", static_cast<int>(ulCount),
                       static_cast<int>(ulWord));
            return -1;
        }
        char* pszSlot = words.get() + ulCount * kSlotSize;
        memcpy(pszSlot, p, ulWord);
        pszSlot[ulWord] = '\0';
        apszArgv[ulCount++] = pszSlot;
        p = pEnd;
    }
    if (ulCount == 0) {
        return -1;
    }
    apszArgv[ulCount] = nullptr;
    return UPDATE_SpawnArgv(apszArgv);
}

int UPDATE_ShellQuote(std::string_view value, char* pszOut, size_t ulOutSize)
{
    size_t ulPos = 0;
    auto put = [&](char c) {
        if (ulPos + 1 >= ulOutSize) {
            return false;
        }
        pszOut[ulPos++] = c;
        return true;
    };
    if (ulOutSize == 0) {
        return -1;
    }
    bool bOk = put('\'');
    for (char c : value) {
        if (!bOk) {
            break;
        }
        if (c == '\'') {
            bOk = put('\'') && put('\\') && put('\'') && put('\'');
        } else {
            bOk = put(c);
        }
    }
    bOk = bOk && put('\'');
    if (!bOk) {
        pszOut[0] = '\0';
        return -1;
    }
    pszOut[ulPos] = '\0';
    return static_cast<int>(ulPos);
}

int UPDATE_AppendQuoted(char* pszBuf, size_t ulBufSize, std::string_view value)
{
    size_t ulUsed = strnlen(pszBuf, ulBufSize);
    if (ulUsed >= ulBufSize) {
        return -1;
    }
    return UPDATE_ShellQuote(value, pszBuf + ulUsed, ulBufSize - ulUsed) < 0 ? (pszBuf[ulUsed] = '\0', -1) : 0;
}

void UPDATE_MaskSecret(std::string_view line, std::string_view secret, char* pszOut, size_t ulOutSize)
{
    if (ulOutSize == 0) {
        return;
    }
    static constexpr std::string_view kMask = "******";
    size_t ulPos = 0;
    size_t i = 0;
    while (i < line.size() && ulPos + 1 < ulOutSize) {
        if (!secret.empty() && line.substr(i, secret.size()) == secret) {
            for (char c : kMask) {
                if (ulPos + 1 >= ulOutSize) {
                    break;
                }
                pszOut[ulPos++] = c;
            }
            i += secret.size();
        } else {
            pszOut[ulPos++] = line[i++];
        }
    }
    pszOut[ulPos] = '\0';
}
