// The update worker: gets and reads the package, accepts or refuses it, verifies or installs
// it, and writes the update record. It reports through the shared status only.
#include "update_worker.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "board_profile.h"
#include "update_check.h"
#include "update_cmd.h"
#include "update_context.h"
#include "update_devinfo.h"
#include "update_digest.h"
#include "update_events.h"
#include "update_install.h"
#include "update_log.h"
#include "update_nvram.h"
#include "update_package.h"
#include "update_pkg_handle.h"
#include "update_raii.h"
#include "update_result.h"
#include "update_resume.h"
#include "update_signals.h"
#include "update_source.h"
#include "update_status.h"
#include "update_devpath.h"

namespace {

constexpr uint16_t kAllMask = UPDATE_TYPE_ALL;

void WriteUpdateRecord(const char* pszImageInnerVersion)
{
    UPDATE_INSTALLED_S stInstalled;
    (void)UPDATE_ReadInstalled(&stInstalled);
    const char* szInner = stInstalled.szInnerVersion;

    UniqueFile stFile(fopen(DevicePath(UPDATE_RECORD_FILE).c_str(), "w+e"));
    if (!stFile) {
        UPDATE_PRINT("Open recent update log file %s failed\n", UPDATE_RECORD_FILE);
        return;
    }
    fprintf(stFile.get(), "Previous Verion: %s\n", szInner);
    fprintf(stFile.get(), "Upgraded Verion: %s\n", pszImageInnerVersion);
    fflush(stFile.get());
    (void)UPDATE_ExecCmd("date>>/var/runtime/log/update_record.log");
}

struct PLAN_CTX_S {
    const UPDATE_REQUEST_S* pstReq;
    const char* pszLocalFile;
};

// What the run takes out of its package, decided as soon as the table has been read: a run that
// hands over needs only the package's tool (and, when the package is not in memory, a copy of
// the whole package in /tmp for the tool to read), plus the digests of the sub-images the tool
// writes, against which they are read back afterwards; any other run the sub-images it writes
// and the customization archive. A check-only run takes only the tool of a hand-over, which
// its checks look at.
void PlanWants(void* pvCtx, const UPDATE_FILE_STRUCT_S* pstTable, uint32_t ulCount, UPDATE_PKG_WANT_S* pstWant)
{
    const auto* pstPlan = static_cast<const PLAN_CTX_S*>(pvCtx);
    const bool bCheck = pstPlan->pstReq->CheckFlag == 1;
    const uint32_t ulProgram = g_pstBoardProfile->stProgram.ulFileIndex;
    const uint32_t ulSelf = ulProgram + UPDATE_SLOT_SELF_DELTA;
    const uint32_t ulCustom = ulProgram + UPDATE_SLOT_CUSTOM_DELTA;
    const UPDATE_FILE_STRUCT_S* pstSelf = UPDATE_GetFileStruct(pstTable, ulCount, ulSelf);
    if ((pstPlan->pstReq->UpdateType & UPDATE_TYPE_SELF) != 0 && pstSelf != nullptr && pstSelf->FileLength != 0) {
        pstWant->ullSlots = ulSelf < 64 ? 1ULL << ulSelf : 0;
        if (bCheck) {
            return;
        }
        pstWant->ullDigestSlots = UPDATE_InstallSlots(pstPlan->pstReq->UpdateType);
        if (UPDATE_NeedRelocate(pstPlan->pszLocalFile) == 1) {
            pstWant->pszRelocate = UPDATE_PKG_TMP_PATH;
        }
        return;
    }
    if (bCheck) {
        return;
    }
    pstWant->ullSlots = UPDATE_InstallSlots(pstPlan->pstReq->UpdateType) | (ulCustom < 64 ? 1ULL << ulCustom : 0);
}

// A failing step ends the worker: its failure is kept in the run context, whose class the
// run's exit status comes from, and posted to the shared status with its code.
void EndWith(UPDATE_RUN_S* pstRun, const UPDATE_ERROR_S& stErr)
{
    pstRun->Fail(stErr);
    UPDATE_Finish(stErr.iCode);
}

void RunWorker(UPDATE_RUN_S* pstRun, UPDATE_REQUEST_S* pstReq)
{
    const uint16_t usUpdateType = pstReq->UpdateType;
    const uint16_t usTransType = pstReq->TransType;
    const uint16_t usForceFlag = pstReq->ForceFlag;
    const uint16_t usCheckFlag = pstReq->CheckFlag;

    UPDATE_RECORD("UPDATE_LoadUpdate");
    if (UPDATE_IsServerTrans(usTransType) && UPDATE_DaemonsStopped() == 0) {
        UPDATE_StopDaemons();
    }

    // One byte more than the package fields, so the texts always end.
    UniqueMem<char> stCompat(static_cast<char*>(calloc(1, UPDATE_PKG_COMPAT_SIZE + 1)));
    if (!stCompat) {
        UPDATE_LOG("compare version failed.");
        EndWith(pstRun, UPDATE_ERROR_S::FromCode(-1));
        return;
    }
    char szHead[UPDATE_PKG_VERSION_SIZE + 1] = {0};
    char szRemoteFile[UPDATE_PATH_SIZE];
    char szLocalFile[UPDATE_PATH_SIZE];
    UPDATE_ComposePackagePath(pstReq, szRemoteFile, szLocalFile);

    int iRet = UPDATE_LoadPackage(usTransType, pstReq->RemoteAddr, pstReq->UserName, pstReq->Password,
                                  szRemoteFile, pstReq->CloudUrl);
    if (iRet != 0) {
        UPDATE_LOG("Get remote bin file failed.");
        UPDATE_LOG("compare version failed.");
        EndWith(pstRun, UPDATE_ERROR_S::FromCode(iRet));
        return;
    }

    // The checks of the package, from the digest the rollout server gave to the checksum.
    UPDATE_EventPhaseBegin("check");

    // The package is opened and read once, here: that read verifies it (the digest given on
    // the command line included) and everything the run uses of it (head, board list, table,
    // the sub-images it writes or starts) comes from it.
    UPDATE_PKG_S stPkg;
    stPkg.iWantWhole = pstReq->Sha256[0] != '\0' ? 1 : 0;
    PLAN_CTX_S stPlan = {pstReq, szLocalFile};
    UPDATE_RECORD("open file:%s", szLocalFile);
    if (UPDATE_PkgRead(&stPkg, szLocalFile, PlanWants, &stPlan) != 0) {
        UPDATE_LOG("Get version failed (error %s)", strerror(errno));
        UPDATE_LOG("compare version failed.");
        UPDATE_EventPhaseEnd(false);
        EndWith(pstRun, UPDATE_ERROR_S::Of(UPDATE_RESULT_E::NoPackage, -1));
        return;
    }
    iRet = UPDATE_CheckPackageDigest(&stPkg, pstReq->Sha256);
    if (iRet != 0) {
        UPDATE_EventPhaseEnd(false);
        EndWith(pstRun, UPDATE_ERROR_S::FromCode(iRet));
        return;
    }
    memcpy(szHead, stPkg.aucHead + UPDATE_PKG_VERSION_OFFSET, UPDATE_PKG_VERSION_SIZE);
    memcpy(stCompat.get(), stPkg.aucHead + UPDATE_PKG_COMPAT_OFFSET, UPDATE_PKG_COMPAT_SIZE);
    UPDATE_RECORD("read head:%.*s, compatlist: %.*s", static_cast<int>(UPDATE_PKG_VERSION_SIZE), szHead,
                  static_cast<int>(UPDATE_PKG_COMPAT_SIZE), stCompat.get());

    if (stPkg.pstTable == nullptr) {
        UPDATE_LOG("update failed! please try again!");
        EndWith(pstRun, UPDATE_ERROR_S::Of(UPDATE_RESULT_E::NoPackage, -1));
        return;
    }
    const uint32_t ulCount = stPkg.ulCount;

    if ((usUpdateType & UPDATE_TYPE_UBOOT) != 0 && (usUpdateType & UPDATE_TYPE_SELF) == 0) {
        UPDATE_LOG("warning: it will be a risk to update u-boot!");
        if (UPDATE_ConfirmPrompt() != 0) {
            UPDATE_LOG("\r\nuser quit updating u-boot.bin!");
            EndWith(pstRun, UPDATE_ERROR_S::FromCode(-1));
            return;
        }
    }

    // The package's inner version (first head field) for the update record; the acceptance
    // check splits the head in place.
    char szImageInner[UPDATE_VERSION_BUF_SIZE] = {0};
    snprintf(szImageInner, sizeof(szImageInner), "%.*s", static_cast<int>(strcspn(szHead, "$")), szHead);

    // An install of this same package that did not end (power cut, failed write, signal) is
    // finished whatever the version gate says: the program partition may already carry the
    // new version, or no readable version at all.
    UPDATE_PACKAGE_ID_S stId;
    // Its length is the verifying read's.
    UPDATE_PackageIdentity(szHead, stPkg.stScan.ullSize, &stId);
    const bool bFinish = UPDATE_FindInstall(pstRun, &stId);
    if (bFinish) {
        UPDATE_LOG("an install of this package (%s, %s) did not end: this run finishes it.", stId.szPub, stId.szInner);
    }

    uint32_t ulCrcNum = 0;
    iRet = UPDATE_CheckUpdateValid(bFinish ? UPDATE_FORCE_FINISH : usForceFlag, szHead, stCompat.get(), &ulCrcNum,
                                   pstRun);
    if (iRet != 0) {
        UPDATE_LOG("check update valid failed.");
        EndWith(pstRun, UPDATE_ERROR_S::FromCode(iRet));
        return;
    }

    free(stCompat.release());

    // The one verification of the package: every run passes it before anything is written
    // to flash (boot environment repair, installation, hand-over), forced or not, and a
    // check-only run ends on it without writing anything.
    if (UPDATE_PkgVerify(&stPkg, ulCrcNum) != 0) {
        UPDATE_LOG("update check crc failed.");
        UPDATE_CleanAll();
        EndWith(pstRun, UPDATE_ERROR_S::Of(stPkg.bSignatureRefused ? UPDATE_RESULT_E::Signature
                                                                   : UPDATE_RESULT_E::Checksum, -4));
        return;
    }
    UPDATE_EventPhaseEnd(true);
    // The checks the installation makes before its first erase, in the installer's own code: an
    // install stops here before anything is stopped or written, a check-only run ends here.
    UPDATE_INSTALL_S stInstall = {};
    stInstall.pstRequest = pstReq;
    stInstall.pszBinFile = szLocalFile;
    stInstall.pstFileStruct = stPkg.pstTable;
    stInstall.pstPkg = &stPkg;
    stInstall.ulCrcNum = ulCrcNum;
    stInstall.ulFileCount = ulCount;
    stInstall.pstRun = pstRun;
    uint32_t ulLeftOut = 0;
    iRet = UPDATE_CheckInstallTypes(&stInstall, usCheckFlag == 1 ? 1 : 0, &ulLeftOut);
    if (iRet != 0) {
        UPDATE_LOG("update failed! please try again!, ulRet=%d", iRet);
        EndWith(pstRun, UPDATE_ERROR_S::FromCode(iRet));
        return;
    }
    if (usCheckFlag == 1) {
        // A kind the installation would leave out makes the check fail as the run would.
        if (ulLeftOut != 0) {
            for (const UPDATE_KIND_S& stKind : UPDATE_Kinds()) {
                if ((ulLeftOut & stKind.usBit) != 0) {
                    UPDATE_LOG_AS(UPDATE_MOD_COMM, "update %s failed! ulRet=%d", stKind.pszFileName, -1);
                }
            }
            EndWith(pstRun, UPDATE_ERROR_S::FromCode(-1));
            return;
        }
        UPDATE_SetStatus(0, 0, 1);
        return;
    }

    // From the first erase to the last write: the install is recorded in flash, and the
    // console's signals wait for the partition being written.
    const bool bEnvRepair = (usUpdateType & UPDATE_TYPE_UBOOT) != 0 && UPDATE_NeedEnvRepair(pstRun) == 1;
    UPDATE_HoldSignals(true);
    if (UPDATE_BeginInstall(pstRun, UPDATE_InstallKinds(pstReq) | (bEnvRepair ? UPDATE_KIND_ENV : 0)) != 0) {
        UPDATE_LOG("install record not written: a run cut off now cannot be finished by the next one.");
    }

    if ((usUpdateType & UPDATE_TYPE_UBOOT) != 0) {
        if (bEnvRepair) {
            iRet = UPDATE_RepairEnvCrc(pstRun);
            if (iRet != 0) {
                UPDATE_LOG("\nfailed to update back env iRet %d.", iRet);
                UPDATE_HoldSignals(false);
                EndWith(pstRun, UPDATE_ERROR_S::FromCode(-1));
                return;
            }
            (void)UPDATE_InstallDone(pstRun, UPDATE_KIND_ENV);
            UPDATE_LOG("\nsuccess to update envcrc bakenvcrc. ");
        } else {
            UPDATE_LOG("\nno need to update envcrc bakenvcrc. ");
        }
    }

    if (UPDATE_DaemonsStopped() == 0) {
        UPDATE_StopDaemons();
    }
    iRet = UPDATE_InstallTypes(&stInstall);
    UPDATE_HoldSignals(false);
    if (UPDATE_ErasesSaved(pstRun) != 0) {
        UPDATE_LOG("erase cycles saved: %u erase blocks already held what was to be written.", UPDATE_ErasesSaved(pstRun));
    }
    if (iRet != 0) {
        UPDATE_LOG("update failed! please try again!, ulRet=%d", iRet);
        EndWith(pstRun, UPDATE_ERROR_S::FromCode(iRet));
        return;
    }
    if (UPDATE_InstallRecorded(pstRun)) {
        UPDATE_LOG("install record kept: kinds 0x%x are not written yet.", UPDATE_InstallLeft(pstRun));
    }

    UPDATE_WriteRate(99);
    UPDATE_WriteRate(100);

    if (((usUpdateType ^ g_pstBoardProfile->ulSupportType) & kAllMask) == 0) {
        WriteUpdateRecord(szImageInner);
    }
    UPDATE_LOG("done!");
    UPDATE_CleanTemp();
}

} // namespace

void* UPDATE_LoadUpdate(void* pvRun)
{
    auto* pstRun = static_cast<UPDATE_RUN_S*>(pvRun);
    // The worker's own copy: the main thread may release the request once the watchdog has
    // returned, even while this thread is abandoned.
    UPDATE_REQUEST_S stReq;
    memcpy(&stReq, pstRun->pstRequest, sizeof(stReq));
    RunWorker(pstRun, &stReq);
    UPDATE_MarkWorkerEnd();
    return nullptr;
}
