// Hand-over of an installer call to the newer update tool that the package carries.
//
// The new tool runs as a child for as long as it writes flash, and it posts its progress to the
// progress file, not to this process's status. While it runs, a relay thread turns every change
// of the progress file into a new best rate of this process's status, so this stage's watchdog
// keeps waiting while the new tool makes progress, and still gives up when it stalls. What the
// new tool left in the progress file is not moved back by this stage's later rates.
#include "update_events.h"
#include "update_handover.h"

#include "board_profile.h"
#include "update_request.h"
#include "update_cmd.h"
#include "update_context.h"
#include "update_devpath.h"
#include "update_install.h"
#include "update_location.h"
#include "update_log.h"
#include "update_package.h"
#include "update_pkg_handle.h"
#include "update_raii.h"
#include "update_result.h"
#include "update_resume.h"
#include "update_keys.h"
#include "update_extract.h"
#include "update_status.h"
#include "update_workfile.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

namespace {

constexpr size_t kParaSize = 512;
constexpr size_t kDirSize = 512;
constexpr size_t kCmdSize = 512;
constexpr uint32_t kHandOverRate = 20;
// Relayed rates stay below the watchdog's "finished" mark: only this stage's own worker may
// end the wait with success.
constexpr int32_t kRelayCeiling = 98;

std::atomic<unsigned> g_uiRelayPeriodMs{1000};
std::atomic<UPDATE_LAUNCH_FN> g_pfnLaunch{nullptr};
std::atomic<UPDATE_TOOL_CHECK_FN> g_pfnToolCheck{nullptr};

/// The rate in the progress file, or -1 when it holds none.
int ReadRateFile()
{
    // A FIFO planted under the name would stop the relay, and with it the hand-over, for good.
    UniqueFd fd(UPDATE_OpenReadFile(UPDATE_RATE_FILE));
    if (!fd || !UPDATE_IsTrustedTmpFile(fd.get())) {
        return -1; // only a rate file of this tool's user, one name, writable by nobody else
    }
    char szText[8] = {};
    ssize_t lLen = read(fd.get(), szText, sizeof(szText) - 1);
    if (lLen <= 0) {
        return -1;
    }
    int iRate = 0;
    for (ssize_t i = 0; i < lLen; ++i) {
        if (szText[i] < '0' || szText[i] > '9') {
            return -1;
        }
        iRate = iRate * 10 + (szText[i] - '0');
    }
    return iRate;
}

class ProgressRelay {
public:
    /// piRunRate: the highest rate relayed in this run, which a later hand-over of the run
    /// continues above (the run context's; nullptr: this relay's own).
    explicit ProgressRelay(std::atomic<int32_t>* piRunRate)
        : m_piRunRate(piRunRate != nullptr ? piRunRate : &m_iOwnRate)
    {
    }
    ProgressRelay(const ProgressRelay&) = delete;
    ProgressRelay& operator=(const ProgressRelay&) = delete;
    ~ProgressRelay() { Stop(); }

    /// Starts the relay; without it the hand-over still runs (logged).
    void Start()
    {
        int aiPipe[2];
        if (pipe2(aiPipe, O_CLOEXEC) != 0) {
            UPDATE_RECORD("progress relay not started, error %s", strerror(errno));
            return;
        }
        m_stopRead.reset(aiPipe[0]);
        m_stopWrite.reset(aiPipe[1]);
        m_iLastSeen = ReadRateFile();
        {
            // Relayed rates continue above whatever this stage has posted so far, so that each
            // one is a new best for its watchdog.
            UPDATE_StatusLock stLock;
            m_iBase = std::max(m_piRunRate->load(), g_stUpdateStatus.iRate);
        }
        int iErr = pthread_create(&m_thread, nullptr, &ProgressRelay::Main, this);
        if (iErr != 0) {
            UPDATE_RECORD("progress relay not started, error %s", strerror(iErr));
            return;
        }
        m_bRunning = true;
    }

    void Stop()
    {
        if (!m_bRunning) {
            return;
        }
        char c = 0;
        (void)!write(m_stopWrite.get(), &c, 1);
        pthread_join(m_thread, nullptr);
        m_bRunning = false;
    }

private:
    static void* Main(void* pvSelf)
    {
        static_cast<ProgressRelay*>(pvSelf)->Run();
        return nullptr;
    }

    void Run()
    {
        for (;;) {
            pollfd stPoll = {m_stopRead.get(), POLLIN, 0};
            int iReady = poll(&stPoll, 1, static_cast<int>(g_uiRelayPeriodMs.load()));
            if (iReady > 0) {
                return;
            }
            int iRate = ReadRateFile();
            if (iRate < 0 || iRate > 100 || iRate == m_iLastSeen) {
                continue;
            }
            m_iLastSeen = iRate;
            // Each step of the new tool becomes a new best rate one above the last: the room
            // below the ceiling is spent one step at a time, so the steps of every later
            // hand-over of the run still count (the new tool's own rate would spend it at once).
            int32_t iNext = std::max<int32_t>({m_iBase, m_piRunRate->load(), static_cast<int32_t>(kHandOverRate)}) + 1;
            if (iNext > kRelayCeiling) {
                iNext = kRelayCeiling;
            }
            m_piRunRate->store(iNext);
            UPDATE_SetStatus(0, iNext, 0);
        }
    }

    pthread_t m_thread{};
    bool m_bRunning = false;
    UniqueFd m_stopRead;
    UniqueFd m_stopWrite;
    int m_iLastSeen = -1;
    int32_t m_iBase = 0; // this stage's rate when the relay started
    std::atomic<int32_t> m_iOwnRate{0};
    std::atomic<int32_t>* m_piRunRate;
};

/// The kind word the new tool gets for the call's mask.
void AppendKindWord(uint32_t ulType, char* pszPara, size_t ulSize)
{
    const UPDATE_KIND_S* pstKind = UPDATE_FindKind(ulType);
    if (pstKind != nullptr && !pstKind->bWordBack && pstKind->apszWords[0] != nullptr) {
        // A kind the relaunch's words leave out (the TV configuration) is installed as its own
        // kind, so it is handed over by its own word.
        snprintf(pszPara + strlen(pszPara), ulSize - strlen(pszPara), "%s ", pstKind->apszWords[0]);
        return;
    }
    UPDATE_AppendTypeName(ulType, 0, pszPara, ulSize);
}

/// Copies a package that is not in memory to "/tmp/Program.bin". 0 or the copy's status.
int RelocatePackage(const char* pszBinFile)
{
    UPDATE_LOG("update relocate %s -> %s", pszBinFile, UPDATE_PKG_TMP_PATH);
    char szCmd[kCmdSize] = "cp -f ";
    if (UPDATE_AppendQuoted(szCmd, sizeof(szCmd), pszBinFile) != 0) {
        UPDATE_LOG("relocate cmd %s failed.", szCmd);
        return -1;
    }
    size_t ulUsed = strlen(szCmd);
    int iLen = snprintf(szCmd + ulUsed, sizeof(szCmd) - ulUsed, " %s", UPDATE_PKG_TMP_PATH);
    if (iLen < 0 || static_cast<size_t>(iLen) >= sizeof(szCmd) - ulUsed) {
        UPDATE_LOG("relocate cmd %s failed.", szCmd);
        return -1;
    }
    // cp writes into an existing target and follows a link there: it gets a fresh file of ours.
    int iStatus = UPDATE_PrepareWorkFile(UPDATE_PKG_TMP_PATH, 0644);
    if (iStatus == 0) {
        iStatus = UPDATE_ExecCmd(szCmd);
    }
    if (iStatus != 0) {
        UPDATE_LOG("relocate cmd %s failed.", szCmd);
    }
    return iStatus;
}

/// Bytes the copy to "/tmp/Program.bin" can take: free space in /tmp plus a file the copy
/// replaces. -1 when /tmp cannot be asked.
int64_t TmpRoomForCopy()
{
    struct statfs stFs {};
    if (statfs(DevicePath("/tmp").c_str(), &stFs) != 0 || stFs.f_bsize <= 0) {
        return -1;
    }
    uint64_t ullRoom = static_cast<uint64_t>(stFs.f_bavail) * static_cast<uint64_t>(stFs.f_bsize);
    struct stat stOld {};
    if (lstat(DevicePath(UPDATE_PKG_TMP_PATH).c_str(), &stOld) == 0 && S_ISREG(stOld.st_mode) &&
        stOld.st_nlink == 1) {
        ullRoom += static_cast<uint64_t>(stOld.st_blocks) * 512U;
    }
    return static_cast<int64_t>(ullRoom);
}

} // namespace

int UPDATE_OwnElfId(UPDATE_ELF_ID_S* pstId)
{
    // The machine this program was built for; another one is read from its own file.
    pstId->ucClass = sizeof(void*) == 8 ? 2 : 1;
    pstId->ucData = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? 1 : 2;
#if defined(__x86_64__)
    pstId->usMachine = 62;
#elif defined(__i386__)
    pstId->usMachine = 3;
#elif defined(__aarch64__)
    pstId->usMachine = 183;
#elif defined(__arm__)
    pstId->usMachine = 40;
#elif defined(__mips__)
    pstId->usMachine = 8;
#elif defined(__riscv)
    pstId->usMachine = 243;
#else
    UniqueFd self(open(DevicePath("/proc/self/exe").c_str(), O_RDONLY | O_CLOEXEC));
    return self ? UPDATE_ReadElfId(self.get(), 0, pstId) : -1;
#endif
    return 0;
}

int UPDATE_ReadElfId(int iFd, uint64_t ullOffset, UPDATE_ELF_ID_S* pstId)
{
    uint8_t aucHead[20] = {};
    if (pread(iFd, aucHead, sizeof(aucHead), static_cast<off_t>(ullOffset)) != static_cast<ssize_t>(sizeof(aucHead)) ||
        memcmp(aucHead, "\x7f" "ELF", 4) != 0 || (aucHead[5] != 1 && aucHead[5] != 2)) {
        return -1;
    }
    pstId->ucClass = aucHead[4];
    pstId->ucData = aucHead[5];
    pstId->usMachine = aucHead[5] == 1 ? static_cast<uint16_t>(aucHead[18] | (aucHead[19] << 8))
                                       : static_cast<uint16_t>((aucHead[18] << 8) | aucHead[19]);
    return 0;
}

const char* UPDATE_ElfMachineName(const UPDATE_ELF_ID_S& stId)
{
    const bool b64 = stId.ucClass == 2;
    switch (stId.usMachine) {
    case 3:
        return "32-bit x86";
    case 8:
        return b64 ? "64-bit MIPS" : "32-bit MIPS";
    case 40:
        return stId.ucData == 1 ? "32-bit ARM" : "32-bit ARM (big-endian)";
    case 62:
        return "x86-64";
    case 183:
        return "64-bit ARM";
    case 243:
        return b64 ? "64-bit RISC-V" : "32-bit RISC-V";
    default:
        return b64 ? "another 64-bit machine" : "another 32-bit machine";
    }
}

void UPDATE_HandOverSetToolCheck(UPDATE_TOOL_CHECK_FN pfnCheck)
{
    g_pfnToolCheck.store(pfnCheck);
}

UPDATE_ERROR_S UPDATE_CheckPackageTool(const char* pszBinFile, const UPDATE_FILE_STRUCT_S* pstTool, int iToolCopy)
{
    if (UPDATE_TOOL_CHECK_FN pfnCheck = g_pfnToolCheck.load(); pfnCheck != nullptr) {
        return UPDATE_ERROR_S::FromCode(pfnCheck(pszBinFile, pstTool));
    }
    UniqueFd pkg(iToolCopy < 0 ? UPDATE_OpenReadFile(pszBinFile) : -1);
    const int iFrom = iToolCopy >= 0 ? iToolCopy : pkg.get();
    const uint64_t ullAt = iToolCopy >= 0 ? 0 : (pstTool != nullptr ? pstTool->FileOffset : 0);
    UPDATE_ELF_ID_S stSelf{};
    UPDATE_ELF_ID_S stTool{};
    if (UPDATE_OwnElfId(&stSelf) != 0) {
        return UPDATE_ERROR(UPDATE_RESULT_E::Failed, -1,
                            "cannot read the running program's header (error %s), the package's update tool is not "
                            "started.",
                            strerror(errno));
    }
    if (iFrom < 0 || pstTool == nullptr || pstTool->FileLength < 20 || UPDATE_ReadElfId(iFrom, ullAt, &stTool) != 0) {
        return UPDATE_ERROR(UPDATE_RESULT_E::Failed, -1,
                            "the package's update tool (%s) is no ELF program, it is not started.",
                            pstTool != nullptr ? pstTool->FileName : "");
    }
    if (stTool.ucClass != stSelf.ucClass || stTool.ucData != stSelf.ucData || stTool.usMachine != stSelf.usMachine) {
        return UPDATE_ERROR(UPDATE_RESULT_E::WrongBoard, -1,
                            "the package's update tool is a program for %s (ELF class %u, machine %u), this device "
                            "runs %s (class %u, machine %u): it is not started.",
                            UPDATE_ElfMachineName(stTool), static_cast<unsigned>(stTool.ucClass),
                            static_cast<unsigned>(stTool.usMachine), UPDATE_ElfMachineName(stSelf),
                            static_cast<unsigned>(stSelf.ucClass), static_cast<unsigned>(stSelf.usMachine));
    }
    return UPDATE_ERROR_S{};
}

namespace {

/// The checks of UPDATE_CheckHandOver, their failure with its reason.
UPDATE_ERROR_S CheckHandOverOf(const UPDATE_INSTALL_S* pstInstall)
{
    const uint32_t ulSelfSlot = g_pstBoardProfile->stProgram.ulFileIndex + UPDATE_SLOT_SELF_DELTA;
    const UPDATE_FILE_STRUCT_S* pstSelf =
        UPDATE_GetFileStruct(pstInstall->pstFileStruct, pstInstall->ulFileCount, ulSelfSlot);
    if (pstSelf == nullptr) {
        return UPDATE_ERROR_S::FromCode(-1);
    }
    // The tool that would run is the verified private copy: that copy is what is checked.
    const int iTool = pstInstall->pstPkg != nullptr ? UPDATE_PkgImage(pstInstall->pstPkg, ulSelfSlot) : -1;
    if (pstInstall->pstPkg != nullptr && iTool < 0) {
        return UPDATE_ERROR_S::FromCode(-1);
    }
    UPDATE_ERROR_S stErr = UPDATE_CheckPackageTool(pstInstall->pszBinFile, pstSelf, iTool);
    if (stErr) {
        return stErr;
    }
    if (UPDATE_NeedRelocate(pstInstall->pszBinFile) == 1) {
        // The copy's length is the verifying read's (without a handle, the file's).
        struct stat stPkg {};
        const int64_t llRoom = TmpRoomForCopy();
        bool bKnown = true;
        if (pstInstall->pstPkg != nullptr && pstInstall->pstPkg->iRead == 1) {
            stPkg.st_size = static_cast<off_t>(pstInstall->pstPkg->stScan.ullSize);
        } else {
            bKnown = stat(DevicePath(pstInstall->pszBinFile).c_str(), &stPkg) == 0;
        }
        if (!bKnown || llRoom < 0 || stPkg.st_size > llRoom) {
            return UPDATE_ERROR(UPDATE_RESULT_E::TooLarge, -1,
                                "the package (%lld bytes) does not fit in /tmp (%lld bytes free) to be copied there "
                                "for the update tool, nothing is written.",
                                static_cast<long long>(stPkg.st_size), static_cast<long long>(llRoom));
        }
    }
    return UPDATE_ERROR_S{};
}

} // namespace

int UPDATE_CheckHandOver(const UPDATE_INSTALL_S* pstInstall)
{
    UPDATE_ERROR_S stErr = CheckHandOverOf(pstInstall);
    if (!stErr) {
        return 0;
    }
    UPDATE_LOG_ERROR(stErr);
    UPDATE_RunFail(pstInstall->pstRun, stErr);
    return stErr.iCode;
}

void UPDATE_HandOverSetLauncher(UPDATE_LAUNCH_FN pfnLaunch)
{
    g_pfnLaunch.store(pfnLaunch);
}

void UPDATE_HandOverSetRelayPeriod(unsigned uiMs)
{
    g_uiRelayPeriodMs.store(uiMs == 0 ? 1000 : uiMs);
}

int UPDATE_HandOver(UPDATE_INSTALL_S* pstInstall, UPDATE_LINK_S* pstLink, uint32_t ulType)
{
    char szUpdatePara[kParaSize] = {};

    const uint32_t ulSelfSlot = g_pstBoardProfile->stProgram.ulFileIndex + UPDATE_SLOT_SELF_DELTA;
    const UPDATE_FILE_STRUCT_S* pstSelf =
        UPDATE_GetFileStruct(pstInstall->pstFileStruct, pstInstall->ulFileCount, ulSelfSlot);
    const UPDATE_LAUNCH_FN pfnLaunch = g_pfnLaunch.load();
    if (pfnLaunch == nullptr || pstSelf == nullptr || UPDATE_CheckHandOver(pstInstall) != 0) {
        return -1;
    }
    // The tool that runs is the sealed private copy of the verified bytes; "/tmp/busybox" is
    // written from that copy too.
    int iTool = -1;
    int iStatus = 0;
    if (pstInstall->pstPkg != nullptr) {
        iTool = UPDATE_PkgImage(pstInstall->pstPkg, ulSelfSlot);
        iStatus = iTool >= 0 ? UPDATE_ReplaceUpdateFrom(pstSelf, iTool, pstInstall->pszBinFile) : -1;
    } else {
        iStatus = UPDATE_ReplaceUpdate(pstSelf, pstInstall->pszBinFile);
    }
    if (iStatus != 0) {
        return iStatus;
    }

    ulType &= ~static_cast<uint32_t>(UPDATE_TYPE_SELF);
    AppendKindWord(ulType, szUpdatePara, sizeof(szUpdatePara));
    // Finishing an install that did not end: the package's tool must not refuse it as not
    // newer (a tool that keeps no install record would).
    const uint16_t usForce = (pstInstall->pstRequest->ForceFlag == 1 || UPDATE_IsResume(pstInstall->pstRun) == 1) ? 1 : 0;
    UPDATE_AppendFlags(usForce, 0, szUpdatePara, sizeof(szUpdatePara));
    UPDATE_LOG("after encode, szUpdatePara: %s", szUpdatePara);
    UPDATE_WORDS_S stWords = {};
    if (UPDATE_WordsAddText(&stWords, szUpdatePara) != 0 ||
        (pstInstall->pstRequest->CheckFlag == 1 && UPDATE_WordsAdd(&stWords, "-check") != 0)) {
        return -1;
    }

    char szDir[kDirSize] = {};
    if (pstInstall->pstPkg != nullptr && pstInstall->pstPkg->iRelocateWanted == 1) {
        // The copy in memory was written from the blocks of the verifying read.
        UPDATE_LOG("update relocate %s -> %s", pstInstall->pszBinFile, pstInstall->pstPkg->szRelocated);
        if (pstInstall->pstPkg->iRelocated != 1) {
            UPDATE_LOG("relocate cmd %s failed.", "(copy written with the verifying read)");
            return -1;
        }
        UPDATE_RECORD("%s was written from the verifying read of %s.", pstInstall->pstPkg->szRelocated,
                      pstInstall->pszBinFile);
        snprintf(szDir, sizeof(szDir), "%s", "/tmp");
    } else if (pstInstall->pstPkg == nullptr && UPDATE_NeedRelocate(pstInstall->pszBinFile) == 1) {
        iStatus = RelocatePackage(pstInstall->pszBinFile);
        if (iStatus != 0) {
            return iStatus;
        }
        // The new tool reads the copy: with signed packages only, the copy is what must verify.
        if (UPDATE_SignRequired() && UPDATE_CheckPackageCrc(pstInstall->ulCrcNum, UPDATE_PKG_TMP_PATH) != 0) {
            UPDATE_LOG("update check crc failed.");
            return -4;
        }
        snprintf(szDir, sizeof(szDir), "%s", "/tmp");
    } else if (UPDATE_GetPackageDir(pstInstall->pszBinFile, szDir, sizeof(szDir)) != 0) {
        return -1;
    }

    int iLink = snprintf(pstLink->szLinkFile, sizeof(pstLink->szLinkFile), "%s/ln%s", szDir,
                         pstInstall->pszFileName);
    int iBin = snprintf(pstLink->szBinFile, sizeof(pstLink->szBinFile), "%s/%s", szDir, UPDATE_PKG_NAME);
    if (iLink < 0 || static_cast<size_t>(iLink) >= sizeof(pstLink->szLinkFile) || iBin < 0 ||
        static_cast<size_t>(iBin) >= sizeof(pstLink->szBinFile)) {
        UPDATE_LOG("update invalid bin file %s (unexpected size %u, max %u).", pstInstall->pszBinFile,
                   static_cast<unsigned>(std::max(iLink, iBin)), static_cast<unsigned>(kDirSize - 1));
        return -1;
    }
    // Any entry of that name counts, a link to nowhere included (the hard link could not be made).
    // In /tmp itself, where anyone may put one, whatever holds the name is removed first; a
    // directory stays and, like any taken name, means no second name.
    if (strcmp(szDir, "/tmp") == 0 || strcmp(szDir, "/tmp/") == 0) {
        (void)UPDATE_ClearWorkPath(pstLink->szLinkFile);
    }
    struct stat stExisting = {};
    if (lstat(pstLink->szLinkFile, &stExisting) != 0 && UPDATE_CreateHardLink(pstLink) != 0) {
        return -1;
    }

    UPDATE_WriteRate(kHandOverRate);
    ProgressRelay relay(pstInstall->pstRun != nullptr ? &pstInstall->pstRun->iRelayRate : nullptr);
    relay.Start();
    // The package's tool writes its own events (start, phases, result) inside this phase.
    UPDATE_EventPhaseBegin("handover");
    iStatus = pfnLaunch(iTool, szDir, &stWords);
    UPDATE_EventPhaseEnd(iStatus == 0);
    relay.Stop();
    // The progress file now holds the package's tool's last rate: this stage's own later rates
    // (its 99 after the tool's 100, the next hand-over's start) never move it back.
    const int iLeft = ReadRateFile();
    if (iLeft >= 0) {
        UPDATE_SetRateFloor(static_cast<uint32_t>(iLeft));
    }
    return iStatus;
}

int UPDATE_CreateHardLink(UPDATE_LINK_S* pstLink)
{
    if (link(pstLink->szBinFile, pstLink->szLinkFile) != 0) {
        UPDATE_LOG_AS(UPDATE_MOD_COMM, "failed to create hard link %s for %s, error %s", pstLink->szLinkFile,
                      pstLink->szBinFile, strerror(errno));
        return -1;
    }
    UPDATE_LOG_AS(UPDATE_MOD_COMM, "create hard link %s success", pstLink->szLinkFile);
    pstLink->ulLinked = 1;
    return 0;
}

void UPDATE_RestoreHardLink(UPDATE_LINK_S* pstLink)
{
    if (pstLink->ulLinked != 1) {
        return;
    }
    // When the new tool left the package in place, both names are the same file: rename() then
    // does nothing and the second name would stay behind, so it is removed instead.
    struct stat stLink = {};
    struct stat stBin = {};
    if (lstat(pstLink->szLinkFile, &stLink) == 0 && lstat(pstLink->szBinFile, &stBin) == 0 &&
        stLink.st_dev == stBin.st_dev && stLink.st_ino == stBin.st_ino) {
        if (unlink(pstLink->szLinkFile) != 0) {
            UPDATE_LOG_AS(UPDATE_MOD_COMM, "failed to rename %s to %s, error: %s", pstLink->szLinkFile,
                          pstLink->szBinFile, strerror(errno));
        }
        return;
    }
    if (rename(pstLink->szLinkFile, pstLink->szBinFile) != 0) {
        UPDATE_LOG_AS(UPDATE_MOD_COMM, "failed to rename %s to %s, error: %s", pstLink->szLinkFile,
                      pstLink->szBinFile, strerror(errno));
    }
}
