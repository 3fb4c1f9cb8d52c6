// Run sequence of an update on the main thread, the run lock and the self-copy to RAM, the
// process count, the start record, and the relaunch into the update tool a package carries.
#include "update_run.h"

#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "board_profile.h"
#include "update_check.h"
#include "update_cmd.h"
#include "update_context.h"
#include "update_flash.h"
#include "update_guard.h"
#include "update_handover.h"
#include "update_install.h"
#include "update_digest.h"
#include "update_events.h"
#include "update_extract.h"
#include "update_fileio.h"
#include "update_log.h"
#include "update_result.h"
#include "update_package.h"
#include "update_pkg_handle.h"
#include "update_raii.h"
#include "update_signals.h"
#include "update_single.h"
#include "update_source.h"
#include "update_status.h"
#include "update_text.h"
#include "update_workfile.h"
#include "update_worker.h"

namespace {

constexpr const char* kRebootLine = "sleep 3;/tmp/reboot;sleep 1;reboot;sleep 2;echo r > /proc/rmc/test";
constexpr const char* kMasked = "******";
constexpr size_t kLinkSize = 64;
constexpr int kCountTries = 20;              // recounts of the processes of this name ...
constexpr long kCountPauseNs = 100000000L;   // ... 100 ms apart

bool IsPasswordOption(const char* pszWord)
{
    return strcmp(pszWord, "-p") == 0 || strcmp(pszWord, "-password") == 0;
}

// Expected package checksum from the version head at the start of the package file, as the
// acceptance check takes it. -1 when the head cannot be read or has no checksum field.
// The expected checksum from the head as the verifying read saw it.
int HeadCrc(const UPDATE_PKG_S& stPkg, uint32_t* pulCrc)
{
    char szHead[UPDATE_PKG_VERSION_SIZE + 1] = {0};
    memcpy(szHead, stPkg.aucHead + UPDATE_PKG_VERSION_OFFSET, UPDATE_PKG_VERSION_SIZE);
    UPDATE_VERSION_HEAD_S stHead;
    if (UPDATE_SplitVersionHead(szHead, &stHead) < 4) {
        return -1;
    }
    *pulCrc = UPDATE_ParseCrcSum(stHead.szCrcSum);
    return 0;
}

// A relaunch takes only the package's tool out of the package.
void PlanTool(void*, const UPDATE_FILE_STRUCT_S*, uint32_t, UPDATE_PKG_WANT_S* pstWant)
{
    const uint32_t ulSelf = g_pstBoardProfile->stProgram.ulFileIndex + UPDATE_SLOT_SELF_DELTA;
    pstWant->ullSlots = ulSelf < 64 ? 1ULL << ulSelf : 0;
}

int ReadSelfExe(char (&szLink)[kLinkSize])
{
    ssize_t lLen = readlink("/proc/self/exe", szLink, sizeof(szLink));
    if (lLen < 0) {
        return -1;
    }
    if (static_cast<size_t>(lLen) >= sizeof(szLink)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    szLink[lLen] = '\0';
    return 0;
}

// Puts a copy of the running executable at "/tmp/memupdate": written under a name made
// exclusively in /tmp and renamed into place, so nothing planted at the path is written
// through or waited on, and a copy that is running keeps its own file. 0, or -1 with errno.
int WriteMemCopy()
{
    // Temporary copies of runs killed while copying: no other run is copying while this one
    // holds the lock. Only names are removed, nothing behind them is followed.
    glob_t stStale = {};
    if (glob("/tmp/memupdate.??????", GLOB_NOSORT, nullptr, &stStale) == 0) {
        for (size_t i = 0; i < stStale.gl_pathc; i++) {
            (void)unlink(stStale.gl_pathv[i]);
        }
    }
    globfree(&stStale);

    UniqueFd in(open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
    if (!in) {
        return -1;
    }
    // Written whole under a temporary name and renamed into place; a directory at the path
    // goes (links inside it are not followed), then the copy takes its place.
    return UPDATE_ReplaceProgramFile(in.get(), UPDATE_MEM_COPY);
}

// Common ends of the run: the request is released on every exit, the log closed after it
// was opened.
// The package's tool started by a hand-over or a relaunch runs from a sealed private copy (a
// memory file nobody can change): it is already where a relocation would put it.
bool RunsFromSealedCopy()
{
    return UPDATE_RunsFromSealedCopy();
}

// The result line (and the result file, unless bKeep is false) comes before the reboot, so
// that it is there when the device is back. Returns the exit status of the run's class: the
// failure the worker kept when it is the one the run ends with, else the class of iResult.
int EndRun(UPDATE_RUN_S* pstRun, int iResult, bool bCloseLog, bool bReboot, bool bKeep = true)
{
    free(pstRun->pstRequest);
    pstRun->pstRequest = nullptr;
    if (bReboot) {
        UPDATE_EventPhaseBegin("reboot");
    }
    int iStatus = UPDATE_EventResult(pstRun->Outcome(iResult), bKeep);
    if (bCloseLog) {
        UPDATE_LogClose();
    }
    if (bReboot) {
        UPDATE_Reboot();
    }
    return iStatus;
}

} // namespace

int UPDATE_RelocateSelf(char* argv[])
{
    char szLink[kLinkSize];
    if (ReadSelfExe(szLink) != 0) {
        UPDATE_LOG_AS(UPDATE_MOD_COMM, "read update link failed, error: %s", strerror(errno));
        return -1;
    }
    if (strcmp(szLink, UPDATE_MEM_COPY) == 0 || strcmp(szLink, UPDATE_PKG_TOOL) == 0 || RunsFromSealedCopy()) {
        return 0;
    }

    if (WriteMemCopy() != 0) {
        UPDATE_RECORD_AS(UPDATE_MOD_COMM, "failed to copy %s to %s, error: %s", szLink, UPDATE_MEM_COPY,
                         strerror(errno));
        return -1;
    }
    fflush(stdout);
    fflush(stderr);
    // The copy is the same run: it goes on holding the lock taken before the copy was made.
    UPDATE_PassRunLock(true);
    execv(UPDATE_MEM_COPY, argv);
    int iErr = errno;
    UPDATE_PassRunLock(false);
    errno = iErr;
    UPDATE_RECORD_AS(UPDATE_MOD_COMM, "failed to start progress %s ", UPDATE_MEM_COPY);
    return -1;
}

int FUNC_CountPid(const char* pszName)
{
    // pidof's output is read straight from its pipe: no file in /tmp to plant anything at. The
    // name is its one argument.
    char szPidof[] = "pidof";
    char* apszArgv[] = {szPidof, const_cast<char*>(pszName), nullptr};
    char szLine[500];
    const int iRead = UPDATE_SpawnReadLine(apszArgv, szLine, sizeof(szLine));
    if (iRead < 0) {
        UPDATE_RECORD("FUNC_CountPid(),open pipeline err");
        return -1;
    }
    if (iRead == 0) {
        UPDATE_RECORD("fgets psResult file failed");
        return -1;
    }
    szLine[strcspn(szLine, "\r\n")] = '\0';
    int iCount = 0;
    if (szLine[0] != '\0') {
        iCount = 1;
        for (const char* p = szLine; *p != '\0'; p++) {
            if (*p == ' ') {
                iCount++;
            }
        }
    }
    UPDATE_RECORD("Runing %s count is: %d", pszName, iCount);
    return iCount;
}

void UPDATE_LogStart(int argc, char* argv[], const UPDATE_REQUEST_S* pstReq)
{
    char szLine[UPDATE_CMD_MAX_LEN + 1] = {0};
    for (int i = 0; i < argc && argv[i] != nullptr; i++) {
        // The value of a password option is never written out.
        bool bSecret = i > 0 && IsPasswordOption(argv[i - 1]);
        UPDATE_AppendCut(szLine, sizeof(szLine), bSecret ? kMasked : argv[i]);
        UPDATE_AppendCut(szLine, sizeof(szLine), " ");
    }
    UPDATE_LOG("Start update process: %s", szLine);
    UPDATE_RECORD("TransType:%u, UpdateType:%u, ForceFlag:%u, remote:%s, user:%s",
                  static_cast<unsigned>(pstReq->TransType), static_cast<unsigned>(pstReq->UpdateType),
                  static_cast<unsigned>(pstReq->ForceFlag), pstReq->RemoteAddr, pstReq->UserName);
}

int UPDATE_LaunchUpdate(const char* pszPackageDir, const UPDATE_WORDS_S* pstWords)
{
    char szCmd[UPDATE_CMD_MAX_LEN + 1] = {0};
    ShellLine line(szCmd, sizeof(szCmd));
    line.Text("chmod +x ");
    line.Text(UPDATE_PKG_TOOL);
    line.Text(";");
    // The package's tool appends its events to the same file (or standard error, which it
    // inherits): it learns the path from the environment, which a tool without events ignores.
    if (UPDATE_EventsOn()) {
        line.Text(UPDATE_EVENTS_ENV);
        line.Text("=");
        line.Quoted(UPDATE_EventsPath());
        line.Text(" ");
    }
    line.Text(UPDATE_PKG_TOOL);
    line.Text(" update -local ");
    line.Quoted(pszPackageDir);
    // Each word reaches the tool whole, as one quoted word: blanks, tabs and empty words
    // included, so no value can add an option.
    uint32_t ulPos = 0;
    std::string_view word;
    while (pstWords != nullptr && UPDATE_WordsNext(pstWords, &ulPos, &word)) {
        line.Text(" ");
        line.Quoted(word);
    }
    line.Text(" -loop");
    if (!line.Ok()) {
        UPDATE_LOG("Launch update cmd (%s) failed", szCmd);
        return -1;
    }
    UPDATE_RECORD("%s", szCmd);
    UPDATE_LOG("Launch update cmd (%s)", szCmd);
    // The launched tool is the next stage of this run: it takes the run lock over from here.
    UPDATE_PassRunLock(true);
    UPDATE_EventsStageStarts();
    int iRet = UPDATE_ExecCmd(szCmd);
    (void)UPDATE_EventsStageEnded();
    UPDATE_PassRunLock(false);
    if (iRet != 0) {
        UPDATE_LOG("Launch update cmd (%s) failed", szCmd);
        // The package's tool is this tool of a newer build: its status is of the same table.
        UPDATE_ResultNote(UPDATE_ResultFromStatus(iRet));
    }
    return iRet;
}

int UPDATE_LaunchSealedUpdate(int iToolFd, const char* pszPackageDir, const UPDATE_WORDS_S* pstWords)
{
    // The line as it would read through the shell, for the log; the tool itself is started
    // from its sealed verified copy, without a shell, each word one argument.
    char szShown[UPDATE_CMD_MAX_LEN + 1] = {0};
    ShellLine line(szShown, sizeof(szShown));
    constexpr size_t kMaxArgs = 40;
    char szArgs[kMaxArgs][UPDATE_CMD_MAX_LEN + 1];
    char* apszArgv[kMaxArgs + 1] = {};
    size_t ulArgs = 0;
    auto arg = [&](std::string_view s) {
        if (ulArgs >= kMaxArgs || s.size() > UPDATE_CMD_MAX_LEN) {
            line.Fail();
            return;
        }
        memcpy(szArgs[ulArgs], s.data(), s.size());
        szArgs[ulArgs][s.size()] = '\0';
        apszArgv[ulArgs] = szArgs[ulArgs];
        ++ulArgs;
    };
    // The package's tool appends its events to the same file: it learns the path from the
    // environment, which a tool without events ignores.
    char szEnv[UPDATE_CMD_MAX_LEN + 1] = "";
    if (UPDATE_EventsOn()) {
        line.Text(UPDATE_EVENTS_ENV);
        line.Text("=");
        line.Quoted(UPDATE_EventsPath());
        line.Text(" ");
        int iLen = snprintf(szEnv, sizeof(szEnv), "%s=%s", UPDATE_EVENTS_ENV, UPDATE_EventsPath());
        if (iLen <= 0 || static_cast<size_t>(iLen) >= sizeof(szEnv)) {
            line.Fail();
        }
    }
    line.Text(UPDATE_PKG_TOOL);
    line.Text(" update -local ");
    line.Quoted(pszPackageDir);
    arg(UPDATE_PKG_TOOL);
    arg("update");
    arg("-local");
    arg(pszPackageDir);
    uint32_t ulPos = 0;
    std::string_view word;
    while (pstWords != nullptr && UPDATE_WordsNext(pstWords, &ulPos, &word)) {
        line.Text(" ");
        line.Quoted(word);
        arg(word);
    }
    line.Text(" -loop");
    arg("-loop");
    if (!line.Ok() || iToolFd < 0) {
        UPDATE_LOG("Launch update cmd (%s) failed", szShown);
        return -1;
    }
    UPDATE_RECORD("%s", szShown);
    UPDATE_LOG("Launch update cmd (%s)", szShown);
    UPDATE_RECORD("the package's tool runs from its verified sealed copy, not from the file %s.", UPDATE_PKG_TOOL);
    UPDATE_PassRunLock(true);
    // The package's tool is the run's last stage: when it writes the result, this stage writes
    // none of its own.
    UPDATE_EventsStageStarts();
    int iRet = UPDATE_SpawnFd(iToolFd, apszArgv, szEnv[0] != '\0' ? szEnv : nullptr);
    (void)UPDATE_EventsStageEnded();
    UPDATE_PassRunLock(false);
    if (iRet != 0) {
        UPDATE_LOG("Launch update cmd (%s) failed", szShown);
        // The package's tool is this tool of a newer build: its status is of the same table (-1:
        // a signal ended it).
        UPDATE_ResultNote(UPDATE_ResultFromStatus(iRet));
    }
    return iRet;
}

int UPDATE_LaunchStage(int iToolFd, const char* pszPackageDir, const UPDATE_WORDS_S* pstWords)
{
    return iToolFd >= 0 ? UPDATE_LaunchSealedUpdate(iToolFd, pszPackageDir, pstWords)
                        : UPDATE_LaunchUpdate(pszPackageDir, pstWords);
}

int UPDATE_RefuseSecondRun()
{
    int iLock = UPDATE_TakeRunLock();
    if (iLock == UPDATE_LOCK_BUSY) {
        UPDATE_ResultNote(UPDATE_RESULT_E::Busy);
        UPDATE_PRINT("Update is running, please wait.\n");
    } else if (iLock != UPDATE_LOCK_TAKEN) {
        UPDATE_PRINT("can not lock %s, error: %s\n", UPDATE_LOCK_FILE, strerror(errno));
    }
    return iLock == UPDATE_LOCK_TAKEN ? 0 : -1;
}

int UPDATE_RelaunchFromPackage(UPDATE_REQUEST_S* pstReq, const UPDATE_WORDS_S* pstUnknown, UPDATE_RUN_S* pstRun)
{
    // The package's own tool is the last stage: handing over again would only start the
    // same tool on the same words.
    char szLink[kLinkSize];
    if ((ReadSelfExe(szLink) == 0 && strcmp(szLink, UPDATE_PKG_TOOL) == 0) || RunsFromSealedCopy()) {
        char szWords[UPDATE_UNKNOWN_WORDS_SIZE];
        UPDATE_WordsJoin(pstUnknown, szWords, sizeof(szWords));
        UPDATE_LOG("unknown words: %s", szWords);
        UPDATE_Usage();
        return -1;
    }

    // The relaunch writes the package and the package's tool in /tmp: a run of its own.
    if (UPDATE_RefuseSecondRun() != 0) {
        return -1;
    }
    int iRet = UPDATE_CheckRemote(pstReq);
    if (iRet != 0) {
        return iRet;
    }
    char szRemoteFile[UPDATE_PATH_SIZE];
    char szLocalFile[UPDATE_PATH_SIZE];
    UPDATE_ComposePackagePath(pstReq, szRemoteFile, szLocalFile);

    iRet = UPDATE_LoadPackage(pstReq->TransType, pstReq->RemoteAddr, pstReq->UserName, pstReq->Password,
                              szRemoteFile, pstReq->CloudUrl);
    if (iRet != 0) {
        UPDATE_LOG("Get File failed.");
        UPDATE_Finish(iRet);
        return iRet;
    }

    UPDATE_EventPhaseBegin("check");
    // One read of the package verifies it (the digest given on the command line included) and
    // copies the tool out of the same blocks.
    UPDATE_PKG_S stPkg;
    stPkg.iWantWhole = pstReq->Sha256[0] != '\0' ? 1 : 0;
    const int iRead = UPDATE_PkgRead(&stPkg, szLocalFile, PlanTool, nullptr);
    iRet = iRead == 0 ? UPDATE_CheckPackageDigest(&stPkg, pstReq->Sha256) : 0;
    if (iRet != 0) {
        UPDATE_Finish(iRet);
        return iRet;
    }
    if (iRead != 0 || stPkg.pstTable == nullptr) {
        UPDATE_LOG("update failed! please try again!");
        UPDATE_RunFail(pstRun, UPDATE_ERROR_S::Of(UPDATE_RESULT_E::NoPackage, -1));
        UPDATE_Finish(-1);
        return -1;
    }
    const uint32_t ulSelfSlot = g_pstBoardProfile->stProgram.ulFileIndex + UPDATE_SLOT_SELF_DELTA;
    const UPDATE_FILE_STRUCT_S* pstSelf = UPDATE_PkgSlot(&stPkg, ulSelfSlot);
    if (pstSelf == nullptr || pstSelf->FileLength == 0) {
        UPDATE_LOG("RelocateUpdate failed.");
        UPDATE_Finish(-1);
        return -1;
    }

    uint32_t ulCrc = 0;
    if (HeadCrc(stPkg, &ulCrc) != 0 || UPDATE_PkgVerify(&stPkg, ulCrc) != 0) {
        UPDATE_LOG("package checksum does not match its head, the update tool inside is not started.");
        UPDATE_RunFail(pstRun, UPDATE_ERROR_S::Of(stPkg.bSignatureRefused ? UPDATE_RESULT_E::Signature
                                                                           : UPDATE_RESULT_E::Checksum, -4));
        UPDATE_Finish(-4);
        return -4;
    }
    UPDATE_EventPhaseEnd(true);

    // A tool built for another machine would not start: refused with the reason instead. What is
    // checked, written to "/tmp/busybox" and started is the tool's verified private copy.
    const int iTool = UPDATE_PkgImage(&stPkg, ulSelfSlot);
    UPDATE_ERROR_S stTool =
        iTool < 0 ? UPDATE_ERROR_S::FromCode(-1) : UPDATE_CheckPackageTool(szLocalFile, pstSelf, iTool);
    if (stTool) {
        UPDATE_LOG_ERROR(stTool);
        UPDATE_LOG("RelocateUpdate failed.");
        UPDATE_RunFail(pstRun, stTool);
        UPDATE_Finish(stTool.iCode);
        return stTool.iCode;
    }
    iRet = UPDATE_ReplaceUpdateFrom(pstSelf, iTool, szLocalFile);
    if (iRet != 0) {
        UPDATE_LOG("RelocateUpdate failed.");
        UPDATE_Finish(iRet);
        return iRet;
    }

    char szDir[UPDATE_PATH_SIZE];
    iRet = UPDATE_GetPackageDir(szLocalFile, szDir, sizeof(szDir));
    if (iRet != 0) {
        return iRet;
    }
    UPDATE_WORDS_S stWords;
    if (UPDATE_BuildRelaunchArgs(pstReq, pstUnknown, &stWords) != 0) {
        UPDATE_LOG("Launch update cmd failed: too many words.");
        return -1;
    }
    UPDATE_EventPhaseBegin("handover");
    iRet = UPDATE_LaunchSealedUpdate(iTool, szDir, &stWords);
    UPDATE_EventPhaseEnd(iRet == 0);
    return iRet;
}

int UPDATE_RunUpdate(int argc, char* argv[], UPDATE_RUN_S* pstRun)
{
    UPDATE_REQUEST_S* pstReq = pstRun->pstRequest;
    // A check-only run never reboots, whatever fails.
    const bool bMayReboot = pstReq->CheckFlag == 0;

    // 1-2: only one run at a time, then out of the way of the flash writes. The lock comes
    // first: a refused run must not touch the copy a running one executes.
    if (UPDATE_RefuseSecondRun() != 0) {
        // The running update's result file is its own: a refused run leaves it alone.
        UPDATE_EventStart(pstReq);
        return EndRun(pstRun, -1, false, false, false);
    }
    if (UPDATE_RelocateSelf(argv) != 0) {
        UPDATE_EventStart(pstReq);
        return EndRun(pstRun, -1, false, bMayReboot);
    }
    // A tool that takes no lock may be running an update too: the count of processes of this
    // name still refuses a second run beside it. Runs started at the same moment as this one,
    // which the lock turns away, are counted until they have ended: only a count that stays
    // refuses.
    int iCount = FUNC_CountPid(argv[0]);
    for (int i = 0; iCount >= 2 && i < kCountTries; i++) {
        struct timespec stPause = {0, kCountPauseNs};
        (void)nanosleep(&stPause, nullptr);
        iCount = FUNC_CountPid(argv[0]);
    }
    if (iCount >= 2) {
        UPDATE_EventStart(pstReq);
        UPDATE_PRINT("Update is running, please wait.\n");
        return EndRun(pstRun, -1, false, false, false);
    }
    UPDATE_SignalsInit();
    // The copy in RAM (or the package's tool) starts the events of the run.
    UPDATE_EventStart(pstReq);

    // 3-5: log, start record, address.
    if (UPDATE_LogOpen(UPDATE_LOG_FILE) != 0) {
        UPDATE_PRINT("Open log file %s failed\n", UPDATE_LOG_FILE);
    }
    UPDATE_LogStart(argc, argv, pstReq);
    int iResult = UPDATE_CheckRemote(pstReq);
    if (iResult != 0) {
        pstRun->Fail(UPDATE_ERROR_S::Of(UPDATE_RESULT_E::Usage, iResult));
        return EndRun(pstRun, iResult, true, false);
    }

    if (pstReq->DebugFlag == 1) {
        // 6: single-image mode instead of the package update.
        iResult = UPDATE_LoadSingleImage(pstReq);
        if (iResult != 0) {
            UPDATE_LOG("load or update failed!");
            free(pstReq);
            pstRun->pstRequest = nullptr;
            if (bMayReboot) {
                UPDATE_EventPhaseBegin("reboot");
            }
            int iStatus = UPDATE_EventResult(iResult, true);
            UPDATE_LogClose();
            UPDATE_CleanAll();
            if (bMayReboot) {
                (void)UPDATE_ExecCmd(kRebootLine);
            }
            return iStatus;
        }
        // One image was written: the other kinds selected are not reported as written.
        pstReq->UpdateType = static_cast<uint16_t>((pstReq->UpdateType & UPDATE_TYPE_SELF) |
                                                   UPDATE_SingleImageKind(pstReq->UpdateType));
    } else {
        // 7-9: the worker and its watchdog.
        if (UPDATE_InitStatus() != 0) {
            UPDATE_LOG("Init mutex failed!");
            return EndRun(pstRun, -1, true, bMayReboot);
        }
        if (UPDATE_StartWorker(UPDATE_LoadUpdate, pstRun) != 0) {
            UPDATE_LOG("load or update failed!");
            return EndRun(pstRun, -1, true, bMayReboot);
        }
        // The worker may still be writing the update record or removing its files after
        // its last post; it finishes before the log closes or the device reboots.
        iResult = UPDATE_AwaitWorker(UPDATE_WatchProgress(), UPDATE_WORKER_END_WAIT_S);
        if (iResult != 0) {
            if (pstReq->CheckFlag == 0 && (pstRun->bKeepUp.load() || UPDATE_HeldSignal() != 0)) {
                // Rebooting now would boot a partition left without its image, or end a run
                // the operator stopped: the device stays up for the run that finishes the job.
                UPDATE_LOG("Update failed. The device is not rebooted: the install record is kept, run the same "
                           "update again to finish it.");
                pstReq->RebootFlag = 0;
            } else if (pstReq->CheckFlag == 0) {
                UPDATE_LOG("Update failed. System reboot soon...");
                pstReq->RebootFlag = 1;
            } else {
                UPDATE_LOG("load or update failed!err:%d", iResult);
                pstReq->RebootFlag = 0;
                UPDATE_CleanAll();
            }
        }
    }

    // 10-12: outcome and reboot.
    UPDATE_UnlockFlash();
    // A check-only run wrote nothing (a package or a single image): no success line claims it did.
    if (iResult == 0 && pstReq->CheckFlag == 0) {
        UPDATE_ReportResults(pstReq, pstRun);
    }
    bool bReboot = pstReq->RebootFlag == 1 && pstReq->CheckFlag == 0;
    if (bReboot && UPDATE_HeldSignal() != 0) {
        UPDATE_LOG("update stopped by signal %d: the device is not rebooted.", UPDATE_HeldSignal());
        bReboot = false;
    }
    if (bReboot && iResult == 0) {
        UPDATE_LOG("Update success. System reboot now...");
    }
    return EndRun(pstRun, iResult, true, bReboot);
}
