#include "update_cmd.h"

#include "update_log.h"
#include "update_raii.h"
#include "update_signals.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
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
// Starts the program (the open executable iExeFd, else the file pszPath, else the file argv[0])
// and waits for it.
int SpawnAndWait(int iExeFd, char* const apszArgv[], char* const apszEnv[], bool bFreshSignals = false,
                 const char* pszPath = nullptr);
} // namespace

int UPDATE_SpawnArgv(char* const apszArgv[])
{
    return SpawnAndWait(-1, apszArgv, environ);
}

int UPDATE_SpawnTool(char* const apszArgv[])
{
    if (apszArgv == nullptr || apszArgv[0] == nullptr) {
        return -1;
    }
    char szPath[UPDATE_CMD_MAX_LEN + 1];
    UPDATE_FindProgram(apszArgv[0], szPath, sizeof(szPath));
    return SpawnAndWait(-1, apszArgv, environ, UPDATE_SignalsHeld(), szPath);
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
int SpawnAndWait(int iExeFd, char* const apszArgv[], char* const apszEnv[], bool bFreshSignals, const char* pszPath)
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
            execve(pszPath != nullptr ? pszPath : apszArgv[0], apszArgv, apszEnv);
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

    // Words at spaces and tabs; runs of them separate like one, and no quoting is recognised.
    CmdArgv cmd;
    for (const char* p = pszCmd;;) {
        p += strspn(p, " \t");
        if (*p == '\0') {
            break;
        }
        const size_t ulWord = strcspn(p, " \t");
        cmd.Word(std::string_view(p, ulWord));
        p += ulWord;
    }
    if (!cmd.Check() || cmd.Count() == 0) {
        return -1;
    }
    return cmd.Run();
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

ShellLine::ShellLine(char* pszBuf, size_t ulSize) : m_pszBuf(pszBuf), m_ulSize(ulSize)
{
    if (m_ulSize > 0) {
        m_pszBuf[0] = '\0';
    } else {
        m_bOk = false;
    }
}

ShellLine& ShellLine::Text(std::string_view text)
{
    if (m_bOk) {
        const size_t ulUsed = strlen(m_pszBuf);
        if (ulUsed + text.size() + 1 > m_ulSize) {
            m_bOk = false;
        } else {
            memcpy(m_pszBuf + ulUsed, text.data(), text.size());
            m_pszBuf[ulUsed + text.size()] = '\0';
        }
    }
    return *this;
}

ShellLine& ShellLine::Quoted(std::string_view value)
{
    if (m_bOk && UPDATE_AppendQuoted(m_pszBuf, m_ulSize, value) != 0) {
        m_bOk = false;
    }
    return *this;
}

ShellLine& ShellLine::Word(std::string_view value)
{
    bool bPlain = !value.empty();
    for (char c : value) {
        const auto uc = static_cast<unsigned char>(c);
        bPlain = bPlain && ((uc >= 'a' && uc <= 'z') || (uc >= 'A' && uc <= 'Z') || (uc >= '0' && uc <= '9') ||
                            strchr("_-./+:,@%=", uc) != nullptr);
    }
    return bPlain ? Text(value) : Quoted(value);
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

CmdArgv& CmdArgv::Word(std::string_view word)
{
    if (m_bFailed) {
        return *this;
    }
    if (word.find_first_of(" \t") != std::string_view::npos) {
        UPDATE_LOG("Invalid argument: blank in %.*s", static_cast<int>(word.size()), word.data());
        m_bFailed = true;
        return *this;
    }
    // The line: one blank before every word but the first.
    const std::string_view sep = m_ulWords > 0 ? " " : "";
    for (std::string_view part : {sep, word}) {
        const size_t ulRoom = UPDATE_CMD_MAX_LEN - std::min(m_ulLineLen, UPDATE_CMD_MAX_LEN);
        const size_t ulCopy = std::min(part.size(), ulRoom);
        memcpy(m_szLine + m_ulLineLen, part.data(), ulCopy);
        m_ulLineLen += part.size();
        m_szLine[std::min(m_ulLineLen, UPDATE_CMD_MAX_LEN)] = '\0';
    }
    ++m_ulWords;
    if (word.empty() || m_iBadNum >= 0) {
        return *this;
    }
    if (m_ulArgs >= UPDATE_CMD_MAX_ARGS || word.size() > UPDATE_CMD_MAX_ARG_LEN) {
        m_iBadNum = static_cast<int>(m_ulArgs);
        m_ulBadLen = word.size();
        return *this;
    }
    char* pszSlot = m_acSlots + m_ulArgs * kSlotSize;
    memcpy(pszSlot, word.data(), word.size());
    pszSlot[word.size()] = '\0';
    m_apszArgv[m_ulArgs++] = pszSlot;
    m_apszArgv[m_ulArgs] = nullptr;
    return *this;
}

CmdArgv& CmdArgv::Number(unsigned long long ullValue)
{
    char szNumber[24];
    int iLen = snprintf(szNumber, sizeof(szNumber), "%llu", ullValue);
    return Word(std::string_view(szNumber, static_cast<size_t>(iLen)));
}

bool CmdArgv::Check()
{
    if (m_bFailed) {
        return false;
    }
    if (m_ulLineLen > UPDATE_CMD_MAX_LEN) {
        UPDATE_LOG("Invalid argument: cmd len %d", static_cast<int>(m_ulLineLen));
        m_bFailed = true;
    } else if (m_iBadNum >= 0) {
        UPDATE_LOG("Invalid argument: arg num %d arg len %d", m_iBadNum, static_cast<int>(m_ulBadLen));
        m_bFailed = true;
    }
    return !m_bFailed;
}

int CmdArgv::Run()
{
    if (!Check() || m_ulArgs == 0) {
        return -1;
    }
    return UPDATE_SpawnArgv(m_apszArgv);
}

void UPDATE_FindProgram(const char* pszName, char* pszOut, size_t ulSize)
{
    snprintf(pszOut, ulSize, "%s", pszName);
    const char* pszPath = getenv("PATH");
    if (pszPath == nullptr || *pszPath == '\0') {
        pszPath = "/sbin:/usr/sbin:/bin:/usr/bin";
    }
    while (*pszPath != '\0') {
        const char* pszEnd = strchrnul(pszPath, ':');
        char szCandidate[UPDATE_CMD_MAX_LEN + 1];
        int iLen = snprintf(szCandidate, sizeof(szCandidate), "%.*s/%s", static_cast<int>(pszEnd - pszPath),
                            pszPath, pszName);
        if (pszEnd != pszPath && iLen > 0 && static_cast<size_t>(iLen) < sizeof(szCandidate) &&
            access(szCandidate, X_OK) == 0) {
            snprintf(pszOut, ulSize, "%s", szCandidate);
            return;
        }
        pszPath = (*pszEnd == ':') ? pszEnd + 1 : pszEnd;
    }
}

int UPDATE_SpawnReadLine(char* const apszArgv[], char* pszLine, size_t ulSize)
{
    if (apszArgv == nullptr || apszArgv[0] == nullptr || pszLine == nullptr || ulSize == 0) {
        return -1;
    }
    pszLine[0] = '\0';
    int aiPipe[2];
    if (pipe2(aiPipe, O_CLOEXEC) != 0) {
        return -1;
    }
    UniqueFd readEnd(aiPipe[0]);
    UniqueFd writeEnd(aiPipe[1]);
    posix_spawn_file_actions_t stActions;
    if (posix_spawn_file_actions_init(&stActions) != 0) {
        return -1;
    }
    pid_t pid = -1;
    // The write end becomes the child's standard output (dup2 leaves it open across the exec).
    int iErr = posix_spawn_file_actions_adddup2(&stActions, writeEnd.get(), STDOUT_FILENO);
    if (iErr == 0) {
        iErr = posix_spawnp(&pid, apszArgv[0], &stActions, nullptr, apszArgv, environ);
    }
    posix_spawn_file_actions_destroy(&stActions);
    writeEnd.reset();
    if (iErr == ENOMEM || iErr == EAGAIN) {
        return -1; // no child
    }
    if (iErr != 0) {
        return 0; // the program could not be run: it wrote nothing
    }
    UniqueFile stream(fdopen(readEnd.get(), "r"));
    if (stream) {
        (void)readEnd.release();
    }
    int iLen = 0;
    if (stream && fgets(pszLine, static_cast<int>(std::min<size_t>(ulSize, INT_MAX)), stream.get()) != nullptr) {
        iLen = static_cast<int>(strlen(pszLine));
    } else {
        pszLine[0] = '\0';
    }
    // Whatever else it writes goes nowhere: its pipe is closed before it is waited for.
    stream.reset();
    readEnd.reset();
    int iStatus = 0;
    while (waitpid(pid, &iStatus, 0) < 0 && errno == EINTR) {
    }
    return iLen;
}
