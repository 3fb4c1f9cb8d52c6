// Shared status, progress file, watchdog, console confirmation and temporary-file removal.
#include "update_status.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "update_cmd.h"
#include "update_log.h"
#include "update_raii.h"
#include "update_workfile.h"

UPDATE_STATUS_S g_stUpdateStatus = {0, 0, 0};
char g_szConsoleAnswer[UPDATE_ANSWER_SIZE] = {0};

namespace {

pthread_mutex_t g_stStatusMutex = PTHREAD_MUTEX_INITIALIZER;
int g_iDaemonsStopped = 0;
int g_iWorkerEnded = 0; // guarded by the status mutex
// Lowest rate (0..100) this process writes to the progress file; see UPDATE_SetRateFloor.
std::atomic<uint32_t> g_ulRateFloor{0};

void RealSleep(uint32_t ulSeconds)
{
    struct timespec stReq = {static_cast<time_t>(ulSeconds), 0};
    while (nanosleep(&stReq, &stReq) != 0 && errno == EINTR) {
    }
}

UPDATE_SLEEP_SECONDS_FN g_pfnSleep = RealSleep;

std::atomic<UPDATE_RATE_MERGE_FN> g_pfnRateMerge{nullptr};

// Console settings kept by a prompt while it has the terminal switched.
struct termios g_stPromptSaved;
std::atomic<int> g_iPromptSwitched{0};

// Puts the kept settings back, once per switch.
void RestorePromptTerminal()
{
    if (g_iPromptSwitched.exchange(0) != 0) {
        (void)tcsetattr(STDIN_FILENO, TCSANOW, &g_stPromptSaved);
    }
}

// Signals that end a run while the console is switched: the console is put back first, then
// the signal ends the process as it would have (the handler resets itself to the default).
constexpr int kPromptSignals[] = {SIGTERM, SIGHUP, SIGINT};
struct sigaction g_astPromptOldActions[3];

void PromptSignalHandler(int iSig)
{
    int iSaved = errno;
    RestorePromptTerminal();
    (void)raise(iSig); // delivered with the default action once the handler returns
    errno = iSaved;
}

void CatchPromptSignals()
{
    struct sigaction stAct = {};
    stAct.sa_handler = PromptSignalHandler;
    stAct.sa_flags = SA_RESETHAND;
    sigemptyset(&stAct.sa_mask);
    for (int iSig : kPromptSignals) {
        sigaddset(&stAct.sa_mask, iSig);
    }
    for (size_t i = 0; i < 3; i++) {
        (void)sigaction(kPromptSignals[i], &stAct, &g_astPromptOldActions[i]);
    }
}

void ReleasePromptSignals()
{
    for (size_t i = 0; i < 3; i++) {
        (void)sigaction(kPromptSignals[i], &g_astPromptOldActions[i], nullptr);
    }
}

void WriteOut(const char* pszText, size_t ulLen)
{
    while (ulLen > 0) {
        ssize_t lRet = write(STDOUT_FILENO, pszText, ulLen);
        if (lRet < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        pszText += lRet;
        ulLen -= static_cast<size_t>(lRet);
    }
}

// Puts the text into the progress file, replaced whole. A /tmp too full for a second file
// (the package's copy can take nearly all of it) still gets the rate, written over the file
// in place. 0 or -1.
int WriteRateText(const char* pszText, size_t ulLen)
{
    if (UPDATE_ReplaceWorkFile(UPDATE_RATE_FILE, pszText, ulLen, 0644) == 0) {
        return 0;
    }
    if (errno != ENOSPC && errno != EDQUOT) {
        return -1;
    }
    UniqueFd fd(UPDATE_OpenWorkFile(UPDATE_RATE_FILE, O_WRONLY | O_TRUNC, 0644));
    if (!fd) {
        return -1;
    }
    (void)fchmod(fd.get(), 0644); // whatever the umask says
    return write(fd.get(), pszText, ulLen) == static_cast<ssize_t>(ulLen) ? 0 : -1;
}

} // namespace

pthread_mutex_t* UPDATE_StatusMutex()
{
    return &g_stStatusMutex;
}

void UPDATE_SetSleepFn(UPDATE_SLEEP_SECONDS_FN pfnSleep)
{
    g_pfnSleep = pfnSleep != nullptr ? pfnSleep : RealSleep;
}

void UPDATE_SleepSeconds(uint32_t ulSeconds)
{
    g_pfnSleep(ulSeconds);
}

int UPDATE_InitStatus()
{
    // The mutex is statically initialised and stays the same object for the whole process:
    // re-creating it could pull it from under a thread that holds it.
    UPDATE_StatusLock stLock;
    g_stUpdateStatus = {0, 0, 0};
    g_iWorkerEnded = 0;
    g_ulRateFloor.store(0);
    return 0;
}

void UPDATE_SetStatus(int32_t iErrCode, int32_t iRate, int32_t iDone)
{
    UPDATE_StatusLock stLock;
    if (iErrCode != 0) {
        g_stUpdateStatus.iErrCode = iErrCode;
        return;
    }
    g_stUpdateStatus.iRate = iRate;
    g_stUpdateStatus.iDone = iDone;
}

void UPDATE_WriteRate(uint32_t ulRate)
{
    // Fold the state of a transfer inside the step (an HTTP download set up in this run) into
    // every rate of 100 or less, outside the status lock.
    UPDATE_RATE_MERGE_FN pfnMerge = g_pfnRateMerge.load();
    if (ulRate <= 100 && pfnMerge != nullptr) {
        pfnMerge(&ulRate);
    }

    // Other processes read the file while it changes (the recorder's UI, the stage that handed
    // over to this one), and during a hand-over two stages write it: each write replaces the
    // whole text at once. /tmp is writable by everyone: whatever else is planted under the
    // name is replaced, never followed or waited for.
    if (ulRate > 100 || ulRate >= g_ulRateFloor.load()) {
        char szText[16];
        int iLen = snprintf(szText, sizeof(szText), "%u", static_cast<unsigned>(ulRate));
        if (iLen > 0 && WriteRateText(szText, static_cast<size_t>(iLen)) != 0) {
            UPDATE_RECORD("failed to open %s fd %d ", UPDATE_RATE_FILE, -1);
        }
    }

    if (ulRate == UPDATE_RATE_FAILED) {
        UPDATE_SetStatus(-1, 0, 0);
    } else {
        UPDATE_SetStatus(0, static_cast<int32_t>(ulRate), 0);
    }
}

void UPDATE_SetRateMerge(UPDATE_RATE_MERGE_FN pfnMerge)
{
    g_pfnRateMerge.store(pfnMerge);
}

void UPDATE_SetRateFloor(uint32_t ulRate)
{
    g_ulRateFloor.store(ulRate <= 100 ? ulRate : 0);
}

void UPDATE_Finish(int32_t iCode)
{
    UPDATE_WriteRate(UPDATE_RATE_FAILED);
    UPDATE_SetStatus(iCode, 0, 0);
}

int UPDATE_StartWorker(UPDATE_WORKER_FN pfnWorker, void* pvArg)
{
    pthread_attr_t stAttr;
    if (pthread_attr_init(&stAttr) != 0) {
        return -1;
    }
    if (pthread_attr_setdetachstate(&stAttr, PTHREAD_CREATE_DETACHED) != 0) {
        pthread_attr_destroy(&stAttr);
        return -1;
    }
    pthread_t stThread;
    if (pthread_create(&stThread, &stAttr, pfnWorker, pvArg) != 0) {
        pthread_attr_destroy(&stAttr);
        return -1;
    }
    pthread_attr_destroy(&stAttr);
    return 0;
}

int UPDATE_WatchProgress()
{
    UPDATE_LOG("Begin to start watch!");
    int iResult = 0;
    int32_t iBest = 0;
    uint32_t ulStall = 0;
    while (ulStall <= UPDATE_WATCH_STALL_LIMIT) {
        {
            UPDATE_StatusLock stLock;
            if (g_stUpdateStatus.iErrCode != 0) {
                iResult = g_stUpdateStatus.iErrCode;
            } else if (g_stUpdateStatus.iDone == 1 || g_stUpdateStatus.iRate > 99) {
                return 0;
            } else if (g_stUpdateStatus.iRate > iBest) {
                iBest = g_stUpdateStatus.iRate;
                ulStall = 0;
            } else {
                ulStall++;
            }
        }
        if (iResult != 0) {
            UPDATE_LOG("err:%d!", iResult);
            return iResult;
        }
        UPDATE_SleepSeconds(1);
    }
    return -5;
}

void UPDATE_MarkWorkerEnd()
{
    UPDATE_StatusLock stLock;
    g_iWorkerEnded = 1;
}

int UPDATE_WaitWorkerEnd(uint32_t ulSeconds)
{
    // Short real pauses: the worker usually ends within milliseconds of its last post.
    constexpr long kStepNs = 20L * 1000 * 1000;
    const uint64_t ullSteps = static_cast<uint64_t>(ulSeconds) * 50;
    for (uint64_t i = 0;; i++) {
        {
            UPDATE_StatusLock stLock;
            if (g_iWorkerEnded != 0) {
                return 0;
            }
        }
        if (i >= ullSteps) {
            return -1;
        }
        struct timespec stReq = {0, kStepNs};
        while (nanosleep(&stReq, &stReq) != 0 && errno == EINTR) {
        }
    }
}

int UPDATE_AwaitWorker(int iWatchResult, uint32_t ulSeconds)
{
    if (iWatchResult == -5) {
        return iWatchResult;
    }
    if (UPDATE_WaitWorkerEnd(ulSeconds) != 0) {
        UPDATE_RECORD("worker did not end within %u s", static_cast<unsigned>(ulSeconds));
        return iWatchResult;
    }
    if (iWatchResult == 0) {
        return 0;
    }
    UPDATE_StatusLock stLock;
    return g_stUpdateStatus.iErrCode != 0 ? g_stUpdateStatus.iErrCode : iWatchResult;
}

void UPDATE_StopDaemons()
{
    if (g_iDaemonsStopped != 0) {
        return;
    }
    g_iDaemonsStopped = 1;
    (void)UPDATE_ExecCmd("killall daemon core");
    UPDATE_SleepSeconds(1);
}

int UPDATE_DaemonsStopped()
{
    return g_iDaemonsStopped;
}

int UPDATE_ReadLine(char* pszBuf)
{
    constexpr size_t kMax = UPDATE_ANSWER_SIZE - 1;
    size_t ulLen = 0;
    bool bEscape = false;
    bool bBracket = false;
    for (;;) {
        unsigned char ucCh = 0;
        ssize_t lRet = read(STDIN_FILENO, &ucCh, 1);
        if (lRet < 0 && errno == EINTR) {
            continue;
        }
        if (lRet <= 0 || ucCh == 13) {
            break;
        }
        if (ucCh == 8) {
            if (ulLen > 0) {
                ulLen--;
                WriteOut("\b \b", 3);
            }
        } else if (ucCh == 27) {
            bEscape = true;
        } else if (ucCh == '[') {
            if (bEscape) {
                bBracket = true;
            }
        } else if (ucCh >= 'A' && ucCh <= 'D' && bBracket) {
            bEscape = false;
            bBracket = false;
        } else if (ucCh >= 32 && ucCh <= 126) {
            if (ulLen < kMax) {
                pszBuf[ulLen++] = static_cast<char>(ucCh);
                WriteOut(reinterpret_cast<const char*>(&ucCh), 1);
            }
        }
    }
    pszBuf[ulLen] = '\0';
    return 0;
}

int UPDATE_ConfirmPrompt()
{
    struct termios stSaved;
    const bool bHaveTerm = tcgetattr(STDIN_FILENO, &stSaved) == 0;

    UPDATE_PRINT("\r\nplease make sure the device will not be powered off or rebooted while updating!");
    UPDATE_PRINT("\r\nplease confirm (y/n):");

    struct termios stTerm = {};
    if (bHaveTerm) {
        stTerm = stSaved;
        // A process that ends while the prompt waits leaves the console as it found it.
        static const int s_iAtExit = atexit(RestorePromptTerminal);
        (void)s_iAtExit;
        g_stPromptSaved = stSaved;
        CatchPromptSignals();
        g_iPromptSwitched.store(1);
    }
    stTerm.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
    if (!bHaveTerm || tcsetattr(STDIN_FILENO, TCSAFLUSH, &stTerm) != 0) {
        UPDATE_RECORD("Set Attributes First Failed!");
    }
    stTerm.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    stTerm.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    stTerm.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    stTerm.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
    stTerm.c_cflag |= CS8;
    stTerm.c_cc[VMIN] = 1;
    stTerm.c_cc[VTIME] = 0;
    if (!bHaveTerm || tcsetattr(STDIN_FILENO, TCSAFLUSH, &stTerm) != 0) {
        UPDATE_RECORD("Set Attributes Second Failed!");
    }

    (void)UPDATE_ReadLine(g_szConsoleAnswer);
    RestorePromptTerminal();
    if (bHaveTerm) {
        ReleasePromptSignals();
    }

    g_szConsoleAnswer[UPDATE_ANSWER_SIZE - 1] = '\0';
    if (strcmp(g_szConsoleAnswer, "yes") == 0 || strcmp(g_szConsoleAnswer, "y") == 0) {
        return 0;
    }
    return -1;
}

void UPDATE_CleanTemp()
{
    (void)UPDATE_ExecCmd("rm -rf /tmp/Program.bin /tmp/psResult");
}

void UPDATE_CleanAll()
{
    UPDATE_CleanTemp();
    (void)UPDATE_ExecCmd("rm -rf /tmp/update_rate.log");
}
