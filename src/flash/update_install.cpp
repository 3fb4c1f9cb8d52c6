// Sub-image installer: one call per kind (or one combined call for the "all" set), each call a
// fixed sequence of steps that write the matching sub-images through the flash writer.
#include "update_events.h"
#include "update_result.h"
#include "update_install.h"

#include "board_profile.h"
#include "update_cmd.h"
#include "update_context.h"
#include "update_custom.h"
#include "update_devinfo.h"
#include "update_flash.h"
#include "update_handover.h"
#include "update_lang.h"
#include "update_log.h"
#include "update_mtd.h"
#include "update_pkg_handle.h"
#include "update_raii.h"
#include "update_readback.h"
#include "update_resume.h"
#include "update_signals.h"
#include "update_status.h"
#include "update_workfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr uint32_t kAllMask = UPDATE_TYPE_ALL;
constexpr uint32_t kSelfBit = UPDATE_TYPE_SELF;
constexpr const char* kAllFileName = "All.bin";
constexpr const char* kOwnTools = "/tmp/busybox";
constexpr const char* kInstalledCopy = "/tmp/update";
constexpr const char* kCustomZip = "/tmp/custom.zip";
constexpr size_t kCmdSize = 512;

const UPDATE_FILE_STRUCT_S* Slot(const UPDATE_INSTALL_S* pstInstall, uint32_t ulIndex)
{
    if (pstInstall->pstFileStruct == nullptr) {
        return nullptr;
    }
    return UPDATE_GetFileStruct(pstInstall->pstFileStruct, pstInstall->ulFileCount, ulIndex);
}

uint32_t SlotLength(const UPDATE_INSTALL_S* pstInstall, uint32_t ulIndex)
{
    const UPDATE_FILE_STRUCT_S* pstFile = Slot(pstInstall, ulIndex);
    return (pstFile != nullptr) ? pstFile->FileLength : 0;
}

bool IsAllSet(uint32_t ulSupport, uint32_t ulTypes)
{
    return ((ulSupport ^ ulTypes) & kAllMask) == 0;
}

/// The kind word of a partition entry of the board profile, for the events.
const char* KindOfPart(const BOARD_PART_S& stPart)
{
    for (const UPDATE_KIND_S& stKind : UPDATE_Kinds()) {
        if (UPDATE_KindPart(g_pstBoardProfile, stKind) == &stPart) {
            return stKind.pszName;
        }
    }
    return nullptr;
}

/// The profile's entry of a kind that has a write step (every such kind has one).
const BOARD_PART_S& StepPart(const UPDATE_KIND_S& stKind)
{
    return *UPDATE_KindPart(g_pstBoardProfile, stKind);
}

/// One write step: detail line and the writer for the entry's slot and device. A slot the
/// package does not hold, or a role the board has no device for, fails the step with -1.
/// ulKind is the step's kind in the install record: a partition written as it is must read
/// back as its image before the kind leaves the record; when the run finishes an install that
/// did not end, a partition that already reads back as its image is not erased again.
int WriteEntry(const UPDATE_INSTALL_S* pstInstall, const BOARD_PART_S& stPart, bool bDetailOnConsole,
               uint32_t ulKind)
{
    const UPDATE_FILE_STRUCT_S* pstFile = Slot(pstInstall, stPart.ulFileIndex);
    if (pstFile == nullptr || stPart.pszMtd == nullptr) {
        UPDATE_RECORD("no sub image %u or no device for it.", stPart.ulFileIndex);
        return -1;
    }
    UPDATE_LogWrite(UPDATE_MOD_UPDATE, __LINE__, bDetailOnConsole,
                    "read FileName:%s, FileLength:%d, FileOffset: %d, FlashOffset:%d", pstFile->FileName,
                    static_cast<int>(pstFile->FileLength), static_cast<int>(pstFile->FileOffset),
                    static_cast<int>(pstFile->FlashOffset));
    const uint32_t ulFlashType = g_pstBoardProfile->ulFlashType;
    // The writer reads the sub-image's sealed private copy, the bytes that were verified, never
    // the package file again; the copy holds the sub-image alone, so it starts at offset 0. The
    // copy is had before anything is erased. The configuration partition is only erased (or its
    // runtime volume emptied): no bytes of the package go there.
    const bool bFromCopy = pstInstall->pstPkg != nullptr && &stPart != &g_pstBoardProfile->stConfig;
    const int iImage = bFromCopy ? UPDATE_PkgImage(pstInstall->pstPkg, stPart.ulFileIndex) : -1;
    char szImage[64] = "";
    if (bFromCopy && (iImage < 0 || UPDATE_PkgFdPath(iImage, szImage, sizeof(szImage)) != 0)) {
        return -1;
    }
    UPDATE_IMAGE_REF_S stImage = {stPart.pszMtd, pstInstall->pszBinFile, pstFile->FileOffset,
                                  pstFile->FileLength, ulFlashType, pstFile->FlashOffset};
    stImage.iImageFd = iImage;
    const bool bPlain = ulKind != 0 && UPDATE_WritesPlainImage(stPart.pszMtd, ulFlashType);
    if (bPlain && UPDATE_IsResume(pstInstall->pstRun) == 1 && UPDATE_PartitionHoldsImage(&stImage)) {
        uint32_t ulBlocks = UPDATE_PartitionEraseBlocks(stPart.pszMtd);
        UPDATE_AddErasesSaved(pstInstall->pstRun, ulBlocks);
        UPDATE_LOG("%s already holds its image: not erased again (%u erase blocks saved).", stPart.pszMtd, ulBlocks);
        (void)UPDATE_InstallDone(pstInstall->pstRun, ulKind);
        if (bFromCopy) {
            UPDATE_PkgDropImage(pstInstall->pstPkg, stPart.ulFileIndex);
        }
        return 0;
    }
    UPDATE_EventsSetKind(KindOfPart(stPart));
    bool bReadBack = false;
    int iStatus = -1;
    if (bFromCopy) {
        UPDATE_RECORD("sub image %u is written from its verified private copy %s (bytes %u..%u of %s).",
                      stPart.ulFileIndex, szImage, static_cast<unsigned>(pstFile->FileOffset),
                      static_cast<unsigned>(pstFile->FileOffset + pstFile->FileLength), pstInstall->pszBinFile);
        iStatus = UPDATE_WriteFlash(stPart.pszMtd, szImage, ulFlashType, 0, pstFile->FileLength, pstFile->FlashOffset,
                                    &bReadBack);
    } else {
        iStatus = UPDATE_WriteFlash(stPart.pszMtd, pstInstall->pszBinFile, ulFlashType, pstFile->FileOffset,
                                    pstFile->FileLength, pstFile->FlashOffset, &bReadBack);
    }
    UPDATE_EventsSetKind(nullptr);
    // The writer read the partition back and found the image: nothing to read again. Otherwise
    // (a target this program could not read back inside the writer) it is read here.
    const int iState = !bPlain || bReadBack || iStatus != 0 ? UPDATE_PART_HOLDS : UPDATE_ReadBackState(&stImage);
    if (bFromCopy) {
        UPDATE_PkgDropImage(pstInstall->pstPkg, stPart.ulFileIndex);
    }
    if (iStatus != 0) {
        return iStatus;
    }
    if (iState == UPDATE_PART_UNREAD) {
        // Not known to hold its image: the kind stays in the install record.
        UPDATE_LOG("%s cannot be read back: it stays in the install record.", stPart.pszMtd);
        return 0;
    }
    if (iState != UPDATE_PART_HOLDS) {
        UPDATE_LOG("%s does not read back as its image.", stPart.pszMtd);
        UPDATE_ResultNote(UPDATE_RESULT_E::ReadBackDiffers);
        return -1;
    }
    if (ulKind != 0) {
        (void)UPDATE_InstallDone(pstInstall->pstRun, ulKind);
    }
    return 0;
}

/// A signal held during the write that just ended stops the walk here.
int Interrupted()
{
    int iSig = UPDATE_HeldSignal();
    if (iSig == 0) {
        return 0;
    }
    UPDATE_LOG("update stopped by signal %d after the partition being written; the install record is kept.", iSig);
    UPDATE_ResultNote(UPDATE_RESULT_E::Interrupted);
    return UPDATE_INSTALL_INTERRUPTED;
}

/// A write step that ends the call when it fails: heading (console), the writer, and on a
/// failure s the step's message (log only) and s.
int WriteStep(const UPDATE_INSTALL_S* pstInstall, const char* pszHeading, const BOARD_PART_S& stPart,
              const char* pszFailed, uint32_t ulKind, bool bDetailOnConsole = false)
{
    UPDATE_LOG("%s", pszHeading);
    int iStatus = WriteEntry(pstInstall, stPart, bDetailOnConsole, ulKind);
    if (iStatus != 0) {
        UPDATE_RECORD("%s", pszFailed);
        return iStatus;
    }
    return Interrupted();
}

/// True when pszPath is the program this process runs.
bool IsRunningProgram(const char* pszPath)
{
    struct stat stSelf = {};
    struct stat stFile = {};
    return stat("/proc/self/exe", &stSelf) == 0 && lstat(pszPath, &stFile) == 0 && S_ISREG(stFile.st_mode) &&
           stSelf.st_dev == stFile.st_dev && stSelf.st_ino == stFile.st_ino;
}

/// "/tmp/busybox" must be the update tool with its flash applets. 0 or the failing status.
/// The flash tools run from it as root, so only a program this tool put there is used as it is
/// (or the running program itself); anything else there is replaced, never run or written
/// through. This tool never leaves a copy cut short under that name (every copy is written
/// whole under a temporary name and then renamed), so one found there is whole.
int EnsureOwnTools()
{
    if (IsRunningProgram(kOwnTools) || UPDATE_IsOwnProgram(kOwnTools)) {
        return 0;
    }
    if (UPDATE_IsOwnProgram(kInstalledCopy)) {
        char szCmd[kCmdSize];
        snprintf(szCmd, sizeof(szCmd), "ln -s %s %s", kInstalledCopy, kOwnTools);
        // ln needs the name free.
        int iStatus = UPDATE_ClearWorkPath(kOwnTools);
        if (iStatus == 0) {
            iStatus = UPDATE_ExecCmd(szCmd);
        }
        if (iStatus != 0) {
            UPDATE_LOG("exec cmd %s failed", szCmd);
        }
        return iStatus;
    }
    // A fresh copy of the running program (also when it runs from a sealed memory copy, which
    // has no path a cp could name).
    UniqueFd self(open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
    if (!self) {
        UPDATE_LOG("read update link failed, error: %s", strerror(errno));
        return -1;
    }
    if (UPDATE_WriteProgramFile(self.get(), kOwnTools) != 0) {
        UPDATE_LOG("exec cmd %s failed", "cp  -f /proc/self/exe /tmp/busybox");
        UPDATE_RECORD("%s cannot be written: %s.", kOwnTools, strerror(errno));
        return -1;
    }
    return 0;
}

/// The configuration step: the configuration file system goes read-only first.
void InstallConfig(const UPDATE_INSTALL_S* pstInstall, const UPDATE_KIND_S& stKind)
{
    // The install record lives on the configuration partition, which this step erases.
    if (UPDATE_InstallRecorded(pstInstall->pstRun)) {
        UPDATE_RECORD("install record ends before the configuration partition is erased, left 0x%x.",
                      UPDATE_InstallLeft(pstInstall->pstRun));
        (void)UPDATE_EndInstall(pstInstall->pstRun);
    }
    UPDATE_LOG("remount config mtd as read-only");
    if (UPDATE_IsYaffs2() == 0) {
        (void)UPDATE_ExecCmd("mount -o remount,ro -t yaffs2 /dev/mtdblock3 /var/runtime");
    } else if (UPDATE_IsJffs2() == 0 || (UPDATE_IsSquashfs() == 0 && UPDATE_IsUbiRuntime() == -1)) {
        (void)UPDATE_ExecCmd("mount -o remount,ro -t jffs2 /dev/mtdblock3 /var/runtime");
    } else {
        UPDATE_LOG("remount nothing");
    }
    UPDATE_LOG("%s", stKind.stStep.pszHeading);
    if (WriteEntry(pstInstall, StepPart(stKind), false, 0) != 0) {
        pstInstall->pstRun->ulUnwritten |= stKind.usBit;
    }
}

bool LayoutHasRow(int iRow)
{
    const FLASH_LAYOUT_S* pstLayout = g_pstBoardProfile->pstLayout;
    return pstLayout != nullptr && pstLayout->astPart[iRow].ulSize != 0;
}

/// A write step's sub-image is there and fits its partition; otherwise the reason, of class
/// too-large for an image larger than its partition.
UPDATE_ERROR_S StepFits(const UPDATE_INSTALL_S* pstInstall, const BOARD_PART_S& stPart, int iRow)
{
    const UPDATE_FILE_STRUCT_S* pstFile = Slot(pstInstall, stPart.ulFileIndex);
    if (pstFile == nullptr || stPart.pszMtd == nullptr) {
        return UPDATE_ERROR(UPDATE_RESULT_E::Failed, -1, "no sub image %u or no device for it, nothing is written.",
                            stPart.ulFileIndex);
    }
    if (pstFile->FileLength == 0) {
        return UPDATE_ERROR(UPDATE_RESULT_E::Failed, -1, "sub image %u is empty, %s is left as it is.",
                            stPart.ulFileIndex, stPart.pszMtd);
    }
    const UPDATE_PKG_S* pstPkg = pstInstall->pstPkg;
    const uint64_t ullEnd = static_cast<uint64_t>(pstFile->FileOffset) + pstFile->FileLength;
    if (pstPkg != nullptr && pstPkg->iRead == 1 && ullEnd > pstPkg->stScan.ullSize) {
        return UPDATE_ERROR(UPDATE_RESULT_E::Failed, -1,
                            "sub image %u (bytes %u..%llu) reaches past the end of the package (%llu bytes), %s is "
                            "left as it is.",
                            stPart.ulFileIndex, static_cast<unsigned>(pstFile->FileOffset),
                            static_cast<unsigned long long>(ullEnd),
                            static_cast<unsigned long long>(pstPkg->stScan.ullSize), stPart.pszMtd);
    }
    uint64_t ullRoom = UPDATE_PartitionRoom(stPart.pszMtd, iRow);
    if (ullRoom != 0 && pstFile->FileLength > ullRoom) {
        return UPDATE_ERROR(UPDATE_RESULT_E::TooLarge, -1,
                            "sub image %u (%u bytes) does not fit %s (%llu bytes), it is left as it is.",
                            stPart.ulFileIndex, static_cast<unsigned>(pstFile->FileLength), stPart.pszMtd,
                            static_cast<unsigned long long>(ullRoom));
    }
    return UPDATE_ERROR_S{};
}

/// A kind whose step writes its sub-image into its partition as it is (not the configuration
/// step, which only erases).
bool IsWriteStep(const UPDATE_KIND_S& stKind)
{
    return stKind.stStep.eRule == UPDATE_STEP_E::EndsCall || stKind.stStep.eRule == UPDATE_STEP_E::GoesOn;
}

/// The write steps of a call, in the order the call runs them.
template <typename Fn>
void ForEachWriteStep(Fn&& fn)
{
    for (const UPDATE_KIND_S* pstKind : UPDATE_KindsByStep()) {
        if (IsWriteStep(*pstKind)) {
            fn(*pstKind);
        }
    }
}

/// The step runs in a call of ulType: the call has its kind (or the main kind it comes with),
/// and the board has its partition.
bool StepRuns(const UPDATE_KIND_S& stKind, uint32_t ulType)
{
    if ((ulType & (stKind.usBit | stKind.stStep.usAlsoWith)) == 0) {
        return false;
    }
    switch (stKind.stStep.eWhere) {
    case UPDATE_WHERE_E::WithRow:
        return LayoutHasRow(stKind.cRow);
    case UPDATE_WHERE_E::WithDevice:
        return StepPart(stKind).pszMtd != nullptr;
    case UPDATE_WHERE_E::Always:
        break;
    }
    return true;
}

/// Every write step of the call is checked before the first erase: a sub-image that is empty
/// or larger than its partition fails its step (code -1, nothing erased), except the web step,
/// which is left out (its partition untouched) while the walk goes on. Each reason is logged
/// here, once; the failure is returned; the web kind's bit goes to *pulSkip when it is left out.
UPDATE_ERROR_S CheckWriteSteps(const UPDATE_INSTALL_S* pstInstall, uint32_t* pulSkip)
{
    *pulSkip = 0;
    UPDATE_ERROR_S stFailed;
    ForEachWriteStep([&](const UPDATE_KIND_S& stKind) {
        if (stFailed || !StepRuns(stKind, pstInstall->ulType)) {
            return;
        }
        UPDATE_ERROR_S stErr = StepFits(pstInstall, StepPart(stKind), stKind.cRow);
        if (!stErr) {
            return;
        }
        UPDATE_LOG_ERROR(stErr);
        if (stKind.stStep.eRule == UPDATE_STEP_E::GoesOn) {
            // Left out: the run fails once the other steps are done, of this class.
            *pulSkip |= stKind.usBit;
            if (stErr.eClass == UPDATE_RESULT_E::TooLarge) {
                UPDATE_ResultNote(UPDATE_RESULT_E::TooLarge);
            }
            return;
        }
        UPDATE_RECORD("%s", stKind.stStep.pszFailed);
        stFailed = stErr;
    });
    return stFailed;
}

/// One step of a call's write sequence: its write when the call has it (ulSkip: kinds left out
/// by the checks), then its rate. 0, or the result that ends the call.
int RunStep(const UPDATE_INSTALL_S* pstInstall, const UPDATE_KIND_S& stKind, uint32_t ulSkip)
{
    const UPDATE_KIND_STEP_S& stStep = stKind.stStep;
    if (StepRuns(stKind, pstInstall->ulType)) {
        switch (stStep.eRule) {
        case UPDATE_STEP_E::EndsCall: {
            int iStatus = WriteStep(pstInstall, stStep.pszHeading, StepPart(stKind), stStep.pszFailed, stKind.usBit,
                                    stStep.bDetailOnConsole);
            if (iStatus != 0) {
                return iStatus;
            }
            break;
        }
        case UPDATE_STEP_E::GoesOn:
            if ((ulSkip & stKind.usBit) == 0) {
                UPDATE_LOG("%s", stStep.pszHeading);
                if (WriteEntry(pstInstall, StepPart(stKind), stStep.bDetailOnConsole, stKind.usBit) != 0) {
                    pstInstall->pstRun->ulUnwritten |= stKind.usBit;
                }
                int iStatus = Interrupted();
                if (iStatus != 0) {
                    return iStatus;
                }
            }
            break;
        case UPDATE_STEP_E::Config:
            InstallConfig(pstInstall, stKind);
            break;
        case UPDATE_STEP_E::None:
            break;
        }
    }
    if (stStep.ucRate != 0) {
        UPDATE_WriteRate(stStep.ucRate);
    }
    return 0;
}

/// The mask one installer call installs for the kind mask in ulType: the board's share of the
/// "all" set, plus the self-update bit when the request has it.
uint32_t CallMask(const UPDATE_INSTALL_S* pstInstall)
{
    uint32_t ulType = pstInstall->ulType;
    if (ulType == kAllMask) {
        ulType = g_pstBoardProfile->ulSupportType & kAllMask;
    }
    if ((pstInstall->pstRequest->UpdateType & kSelfBit) != 0) {
        ulType |= kSelfBit;
    }
    return ulType;
}

/// The calls of a request in their order: the combined "All.bin" call when the request covers
/// the board's "all" set, then each further kind in bit order. fn(install) gets ulType and
/// pszFileName set as UPDATE_InstallType takes them; false stops the walk. False when stopped.
template <typename Fn>
bool ForEachCall(UPDATE_INSTALL_S* pstInstall, Fn&& fn)
{
    uint32_t ulTypes = pstInstall->pstRequest->UpdateType & ~kSelfBit;
    if (IsAllSet(g_pstBoardProfile->ulSupportType, ulTypes)) {
        ulTypes &= ~kAllMask;
        pstInstall->ulType = kAllMask;
        pstInstall->pszFileName = kAllFileName;
        if (!fn(pstInstall)) {
            return false;
        }
    }
    for (const UPDATE_KIND_S& stKind : UPDATE_Kinds()) {
        if ((ulTypes & stKind.usBit) == 0) {
            continue;
        }
        pstInstall->ulType = stKind.usBit;
        pstInstall->pszFileName = stKind.pszFileName;
        if (!fn(pstInstall)) {
            return false;
        }
    }
    return true;
}

// The kinds of the request as the calls install them ("all" is the board's set).
uint32_t RequestTypes(const UPDATE_REQUEST_S* pstRequest)
{
    uint32_t ulTypes = pstRequest->UpdateType & ~kSelfBit;
    if (IsAllSet(g_pstBoardProfile->ulSupportType, ulTypes)) {
        ulTypes |= g_pstBoardProfile->ulSupportType & kAllMask;
    }
    return ulTypes;
}

/// What a partition holds against its verified image: the handle's private copy (made again
/// against the verifying read's digest when it was given back), never the package file read
/// anew; without a handle, the package file.
int PartState(const UPDATE_INSTALL_S* pstInstall, const BOARD_PART_S& stPart, const UPDATE_FILE_STRUCT_S* pstFile)
{
    UPDATE_IMAGE_REF_S stImage = {stPart.pszMtd, pstInstall->pszBinFile, pstFile->FileOffset,
                                  pstFile->FileLength, g_pstBoardProfile->ulFlashType, pstFile->FlashOffset};
    if (pstInstall->pstPkg == nullptr) {
        return UPDATE_ReadBackState(&stImage);
    }
    stImage.iImageFd = UPDATE_PkgImage(pstInstall->pstPkg, stPart.ulFileIndex);
    if (stImage.iImageFd < 0) {
        return UPDATE_PART_UNREAD;
    }
    const int iState = UPDATE_ReadBackState(&stImage);
    UPDATE_PkgDropImage(pstInstall->pstPkg, stPart.ulFileIndex);
    return iState;
}

/// After a failed install: a kernel or boot loader partition that was erased and not written
/// whole (erased at its start, or the image's beginning only) must not be booted. The check
/// reads the flash, so it holds whichever stage did the writes.
void CheckBootPartitions(const UPDATE_INSTALL_S* pstInstall)
{
    const uint32_t ulTypes = RequestTypes(pstInstall->pstRequest);
    ForEachWriteStep([&](const UPDATE_KIND_S& stKind) {
        const BOARD_PART_S& stPart = StepPart(stKind);
        const UPDATE_FILE_STRUCT_S* pstFile = Slot(pstInstall, stPart.ulFileIndex);
        if (!stKind.stStep.bBoot || !StepRuns(stKind, ulTypes) || pstFile == nullptr || pstFile->FileLength == 0 ||
            !UPDATE_WritesPlainImage(stPart.pszMtd, g_pstBoardProfile->ulFlashType)) {
            return;
        }
        if (PartState(pstInstall, stPart, pstFile) == UPDATE_PART_EMPTY) {
            UPDATE_LOG("%s was erased and not written whole: the device is not rebooted into it.", stPart.pszMtd);
            pstInstall->pstRun->bKeepUp = true;
        }
    });
}

/// After the package's tool ended well: what the install record still lists for this call
/// must read back as its image (a tool that keeps no record leaves it all listed).
int CheckHandedOver(const UPDATE_INSTALL_S* pstInstall, uint32_t ulType)
{
    UPDATE_ReloadInstall(pstInstall->pstRun);
    int iRet = 0;
    ForEachWriteStep([&](const UPDATE_KIND_S& stKind) {
        const uint32_t ulKind = stKind.usBit;
        if (iRet != 0 || !StepRuns(stKind, ulType) || (UPDATE_InstallLeft(pstInstall->pstRun) & ulKind) == 0) {
            return;
        }
        const BOARD_PART_S& stPart = StepPart(stKind);
        const UPDATE_FILE_STRUCT_S* pstFile = Slot(pstInstall, stPart.ulFileIndex);
        if (pstFile == nullptr || pstFile->FileLength == 0) {
            return;
        }
        if (!UPDATE_WritesPlainImage(stPart.pszMtd, g_pstBoardProfile->ulFlashType) ||
            PartState(pstInstall, stPart, pstFile) == UPDATE_PART_HOLDS) {
            (void)UPDATE_InstallDone(pstInstall->pstRun, ulKind);
            return;
        }
        if (stKind.stStep.eRule == UPDATE_STEP_E::GoesOn) {
            pstInstall->pstRun->ulUnwritten |= ulKind; // the web step: the walk goes on, the run fails at its end
            return;
        }
        UPDATE_LOG("the package's tool ended without %s holding its image.", stPart.pszMtd);
        iRet = -1;
    });
    return iRet;
}

} // namespace

uint64_t UPDATE_InstallSlots(uint32_t ulUpdateType)
{
    uint32_t ulTypes = ulUpdateType & ~kSelfBit;
    if (IsAllSet(g_pstBoardProfile->ulSupportType, ulTypes)) {
        ulTypes |= g_pstBoardProfile->ulSupportType & kAllMask;
    }
    uint64_t ullSlots = 0;
    ForEachWriteStep([&](const UPDATE_KIND_S& stKind) {
        const BOARD_PART_S& stPart = StepPart(stKind);
        if ((ulTypes & (stKind.usBit | stKind.stStep.usAlsoWith)) != 0 && stPart.pszMtd != nullptr &&
            stPart.ulFileIndex < 64) {
            ullSlots |= 1ULL << stPart.ulFileIndex;
        }
    });
    return ullSlots;
}

uint32_t UPDATE_InstallKinds(const UPDATE_REQUEST_S* pstRequest)
{
    const uint32_t ulTypes = RequestTypes(pstRequest);
    uint32_t ulKinds = 0;
    ForEachWriteStep([&](const UPDATE_KIND_S& stKind) {
        if (StepRuns(stKind, ulTypes)) {
            ulKinds |= stKind.usBit;
        }
    });
    return ulKinds;
}

uint64_t UPDATE_PartitionRoom(const char* pszMtd, int iRow)
{
    UniqueFd fd(UPDATE_MtdOpen(pszMtd, O_RDONLY | O_NONBLOCK));
    mtd_info_user stInfo = {};
    if (fd && UPDATE_MtdInfo(fd.get(), &stInfo) == 0 && stInfo.size != 0) {
        uint64_t ullRoom = stInfo.size;
        if (g_pstBoardProfile->ulFlashType != FLASH_TYPE_NOR) {
            ullRoom -= static_cast<uint64_t>(UPDATE_MtdBadBlocks(fd.get(), stInfo)) * stInfo.erasesize;
        }
        return ullRoom;
    }
    const FLASH_LAYOUT_S* pstLayout = g_pstBoardProfile->pstLayout;
    return pstLayout != nullptr ? pstLayout->astPart[iRow].ulSize : 0;
}

int UPDATE_InstallTypes(UPDATE_INSTALL_S* pstInstall)
{
    UPDATE_RUN_S* pstRun = pstInstall->pstRun;
    pstRun->ulUnwritten = 0;
    pstRun->bKeepUp = false;
    int iRet = 0;
    ForEachCall(pstInstall, [&](UPDATE_INSTALL_S* pstCall) {
        iRet = UPDATE_InstallType(pstCall);
        if (iRet != 0) {
            UPDATE_LOG_AS(UPDATE_MOD_COMM, "update %s failed! ulRet=%d", pstCall->pszFileName, iRet);
        }
        return iRet == 0;
    });
    if (iRet != 0) {
        CheckBootPartitions(pstInstall);
        return iRet;
    }
    // A kind asked for and not written (the web step left out or failed, the configuration step
    // failed) makes the run a failure for its callers, after everything else was written.
    const uint32_t ulUnwritten = pstRun->ulUnwritten.load();
    for (const UPDATE_KIND_S& stKind : UPDATE_Kinds()) {
        if ((ulUnwritten & stKind.usBit) != 0) {
            UPDATE_LOG_AS(UPDATE_MOD_COMM, "update %s failed! ulRet=%d", stKind.pszFileName, -1);
        }
    }
    return ulUnwritten != 0 ? -1 : 0;
}

int UPDATE_CheckInstallTypes(UPDATE_INSTALL_S* pstInstall, int iCheckOnly, uint32_t* pulLeftOut)
{
    *pulLeftOut = 0;
    const uint32_t ulProgramSlot = g_pstBoardProfile->stProgram.ulFileIndex;
    const uint32_t ulSaved = pstInstall->ulType;
    const char* pszSaved = pstInstall->pszFileName;
    int iRet = 0;
    ForEachCall(pstInstall, [&](UPDATE_INSTALL_S* pstCall) {
        const uint32_t ulType = CallMask(pstCall);
        pstCall->ulType = ulType;
        // A call that hands over writes nothing here: the package's tool checks the sub-images
        // itself before it erases. A check-only run starts no tool, so it checks them here too.
        const bool bHandOver =
            (ulType & kSelfBit) != 0 && SlotLength(pstCall, ulProgramSlot + UPDATE_SLOT_SELF_DELTA) != 0;
        if (bHandOver && UPDATE_CheckHandOver(pstCall) != 0) {
            iRet = -1;
        }
        uint32_t ulSkip = 0;
        if (iRet == 0 && (!bHandOver || iCheckOnly != 0)) {
            UPDATE_ERROR_S stErr = CheckWriteSteps(pstCall, &ulSkip);
            if (stErr) {
                UPDATE_RunFail(pstCall->pstRun, stErr);
                iRet = stErr.iCode;
            }
        }
        if (iRet != 0) {
            UPDATE_LOG_AS(UPDATE_MOD_COMM, "update %s failed! ulRet=%d", pstCall->pszFileName, iRet);
            return false;
        }
        *pulLeftOut |= ulSkip;
        return true;
    });
    pstInstall->ulType = ulSaved;
    pstInstall->pszFileName = pszSaved;
    return iRet;
}

int UPDATE_InstallType(UPDATE_INSTALL_S* pstInstall)
{
    pstInstall->ulType = CallMask(pstInstall);

    UPDATE_LINK_S stLink = {};
    int iRet = UPDATE_InstallSubImages(pstInstall, &stLink);
    UPDATE_RestoreHardLink(&stLink);
    return iRet;
}

int UPDATE_InstallSubImages(UPDATE_INSTALL_S* pstInstall, UPDATE_LINK_S* pstLink)
{
    const BOARD_PROFILE_S* pstProfile = g_pstBoardProfile;
    const uint32_t ulType = pstInstall->ulType;
    const uint32_t ulProgramSlot = pstProfile->stProgram.ulFileIndex;
    pstLink->ulLinked = 0;

    // The package checksum was verified by the worker before anything was written; a call
    // that hands over runs the package's tool only from that verified package.
    const bool bHandOver =
        (ulType & kSelfBit) != 0 && SlotLength(pstInstall, ulProgramSlot + UPDATE_SLOT_SELF_DELTA) != 0;

    UPDATE_RECORD("rm oem ");
    const char* pszRmOem = "rm -rf /tmp/oem";
    int iStatus = UPDATE_ExecCmd(pszRmOem);
    if (iStatus != 0) {
        UPDATE_RECORD("rm oem : %s failed.", pszRmOem);
        return iStatus;
    }

    if (bHandOver) {
        iStatus = UPDATE_HandOver(pstInstall, pstLink, ulType);
        if (iStatus == 0) {
            iStatus = CheckHandedOver(pstInstall, ulType & ~kSelfBit);
        }
        return iStatus != 0 ? iStatus : Interrupted();
    }

    // Nothing is erased for a sub-image that cannot be written whole.
    uint32_t ulSkip = 0;
    if (UPDATE_ERROR_S stErr = CheckWriteSteps(pstInstall, &ulSkip); stErr) {
        UPDATE_RunFail(pstInstall->pstRun, stErr);
        return stErr.iCode;
    }
    pstInstall->pstRun->ulUnwritten |= ulSkip;

    UPDATE_LoadLanguageCfg();

    iStatus = EnsureOwnTools();
    if (iStatus != 0) {
        return iStatus;
    }

    const uint32_t ulCustomSlot = ulProgramSlot + UPDATE_SLOT_CUSTOM_DELTA;
    const uint32_t ulCustomLength = SlotLength(pstInstall, ulCustomSlot);
    UPDATE_RECORD("customization length: %d.", static_cast<int>(ulCustomLength));
    if (ulCustomLength != 0 && (ulType & UPDATE_KindsWith(&UPDATE_KIND_S::bNoCustom)) == 0) {
        const UPDATE_FILE_STRUCT_S* pstCustom = Slot(pstInstall, ulCustomSlot);
        UPDATE_RECORD("update custom file.");
        char szArchive[64];
        const char* pszArchive = kCustomZip;
        if (pstInstall->pstPkg != nullptr) {
            // The archive is checked and extracted from its sealed private copy: what lands is
            // what was checked, whatever happens to the package.
            int iArchive = UPDATE_PkgImage(pstInstall->pstPkg, ulCustomSlot);
            iStatus = iArchive >= 0 ? UPDATE_PkgFdPath(iArchive, szArchive, sizeof(szArchive)) : -1;
            if (iStatus == 0) {
                pszArchive = szArchive;
                UPDATE_RECORD("customization archive taken from its verified private copy %s instead of %s.",
                              szArchive, kCustomZip);
            }
        } else {
            iStatus = UPDATE_UnpackFile(pstInstall->pszBinFile, pstCustom->FileOffset, pstCustom->FileLength,
                                        kCustomZip);
        }
        if (iStatus != 0) {
            UPDATE_RECORD("update unpack custom file failed.");
            return iStatus;
        }
        UPDATE_RECORD("update UPDATE_LoadCustom.");
        if (UPDATE_LoadCustomAs(pszArchive, kCustomZip) != 0) {
            UPDATE_RECORD("load custom failed.");
        }
    }

    if ((ulType & UPDATE_KindsWith(&UPDATE_KIND_S::bStopsGc)) != 0) {
        UPDATE_KillJffs2Gc();
    }

    // Write steps, always in this order; the rates are posted whether or not a step ran. The
    // slave chip's steps come last.
    for (const UPDATE_KIND_S* pstKind : UPDATE_KindsByStep()) {
        if (pstKind->stStep.eWhere != UPDATE_WHERE_E::WithRow) {
            iStatus = RunStep(pstInstall, *pstKind, ulSkip);
            if (iStatus != 0) {
                return iStatus;
            }
        }
    }
    return UPDATE_InstallSlave(pstInstall);
}

int UPDATE_InstallSlave(UPDATE_INSTALL_S* pstInstall)
{
    // Each step runs where the layout has the slave partition; a main kind also updates the
    // slave chip's counterpart.
    for (const UPDATE_KIND_S* pstKind : UPDATE_KindsByStep()) {
        if (pstKind->stStep.eWhere == UPDATE_WHERE_E::WithRow) {
            int iStatus = RunStep(pstInstall, *pstKind, 0);
            if (iStatus != 0) {
                return iStatus;
            }
        }
    }
    return 0;
}

void UPDATE_ReportResults(const UPDATE_REQUEST_S* pstRequest, const UPDATE_RUN_S* pstRun)
{
    uint32_t ulTypes = pstRequest->UpdateType;
    if ((ulTypes & kSelfBit) != 0) {
        return;
    }
    // A kind that was asked for but not written is never reported as a success.
    const uint32_t ulUnwritten = pstRun->ulUnwritten.load();
    if (IsAllSet(g_pstBoardProfile->ulSupportType, ulTypes)) {
        if ((ulUnwritten & kAllMask) == 0) {
            UPDATE_LOG_AS(UPDATE_MOD_COMM, "update all success!");
            return;
        }
        ulTypes &= g_pstBoardProfile->ulSupportType;
    }
    ulTypes &= ~ulUnwritten;
    for (const UPDATE_KIND_S& stKind : UPDATE_Kinds()) {
        if ((ulTypes & stKind.usBit) != 0 && stKind.pszReport != nullptr) {
            UPDATE_LOG_AS(UPDATE_MOD_COMM, "update %s success!", stKind.pszReport);
        }
    }
}
