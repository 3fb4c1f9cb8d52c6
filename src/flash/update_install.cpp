// Sub-image installer: one call per kind (or one combined call for the "all" set), each call a
// fixed sequence of steps that write the matching sub-images through the flash writer.
#include "update_events.h"
#include "update_result.h"
#include "update_install.h"

#include "board_profile.h"
#include "update_cmd.h"
#include "update_custom.h"
#include "update_devinfo.h"
#include "update_flash.h"
#include "update_handover.h"
#include "update_lang.h"
#include "update_log.h"
#include "update_pkg_handle.h"
#include "mtd_abi.h"
#include "update_raii.h"
#include "update_status.h"
#include "update_workfile.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr uint32_t kAllMask = UPDATE_TYPE_ALL;
constexpr uint32_t kSelfBit = UPDATE_TYPE_SELF;
constexpr uint32_t kLastKindBit = 11; // bits 0..11; bit 11 is the TV configuration
constexpr const char* kAllFileName = "All.bin";
constexpr const char* kOwnTools = "/tmp/busybox";
constexpr const char* kInstalledCopy = "/tmp/update";
constexpr const char* kCustomZip = "/tmp/custom.zip";
constexpr size_t kCmdSize = 512;

// Layout rows of the partitions written here; the slave rows' non-zero size says the board
// has a slave chip part.
constexpr int kRowUboot = 1;
constexpr int kRowKernel = 4;
constexpr int kRowProgram = 5;
constexpr int kRowWeb = 6;
constexpr int kRowSlaveUboot = 9;
constexpr int kRowSlaveKernel = 10;
constexpr int kRowSlaveProgram = 11;
constexpr int kRowTvConfig = 16;

// Kinds of this run that were requested but not written (a web or configuration step whose
// failure the walk goes on after); the success report leaves them out.
std::atomic<uint32_t> g_ulUnwritten{0};

// Words of the success report, by bit (nullptr: the kind is never reported).
constexpr const char* kReportWord[kLastKindBit + 1] = {
    "uImage", "program", "uboot", "config", "bootlogo", "activex", nullptr, "oem",
    "slave_uboot", "slave_kernel", "slave_program", "tvconfig",
};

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

// Set by StepFits when the image it refused is larger than its partition.
bool g_bTooLarge = false;

/// The kind word of a partition entry of the board profile, for the events.
const char* KindOfPart(const BOARD_PART_S& stPart)
{
    const BOARD_PROFILE_S* pstProfile = g_pstBoardProfile;
    struct PART_KIND_S {
        const BOARD_PART_S* pstPart;
        const char* pszKind;
    };
    const PART_KIND_S astKinds[] = {
        {&pstProfile->stKernel, "uImage"},          {&pstProfile->stProgram, "program"},
        {&pstProfile->stWeb, "activex"},            {&pstProfile->stUboot, "uboot"},
        {&pstProfile->stConfig, "config"},          {&pstProfile->stTvConfig, "tvconfig"},
        {&pstProfile->stSlaveKernel, "slavekernel"}, {&pstProfile->stSlaveProgram, "slaveprogram"},
        {&pstProfile->stSlaveUboot, "slaveuboot"},
    };
    for (const PART_KIND_S& stKind : astKinds) {
        if (stKind.pstPart == &stPart) {
            return stKind.pszKind;
        }
    }
    return nullptr;
}

/// One write step: detail line and the writer for the entry's slot and device. A slot the
/// package does not hold, or a role the board has no device for, fails the step with -1.
int WriteEntry(const UPDATE_INSTALL_S* pstInstall, const BOARD_PART_S& stPart, bool bDetailOnConsole)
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
    UPDATE_EventsSetKind(KindOfPart(stPart));
    int iStatus = -1;
    // The configuration partition is only erased (or its runtime volume emptied): no bytes of the
    // package go there.
    if (pstInstall->pstPkg == nullptr || &stPart == &g_pstBoardProfile->stConfig) {
        iStatus = UPDATE_WriteFlash(stPart.pszMtd, pstInstall->pszBinFile, g_pstBoardProfile->ulFlashType,
                                    pstFile->FileOffset, pstFile->FileLength, pstFile->FlashOffset);
        UPDATE_EventsSetKind(nullptr);
        return iStatus;
    }
    // The writer reads the sub-image's sealed private copy, the bytes that were verified, never
    // the package file again; the copy holds the sub-image alone, so it starts at offset 0. The
    // copy is had before anything is erased.
    int iImage = UPDATE_PkgImage(pstInstall->pstPkg, stPart.ulFileIndex);
    char szImage[64];
    if (iImage >= 0 && UPDATE_PkgFdPath(iImage, szImage, sizeof(szImage)) == 0) {
        UPDATE_RECORD("sub image %u is written from its verified private copy %s (bytes %u..%u of %s).",
                      stPart.ulFileIndex, szImage, static_cast<unsigned>(pstFile->FileOffset),
                      static_cast<unsigned>(pstFile->FileOffset + pstFile->FileLength), pstInstall->pszBinFile);
        iStatus = UPDATE_WriteFlash(stPart.pszMtd, szImage, g_pstBoardProfile->ulFlashType, 0, pstFile->FileLength,
                                    pstFile->FlashOffset);
        UPDATE_PkgDropImage(pstInstall->pstPkg, stPart.ulFileIndex);
    }
    UPDATE_EventsSetKind(nullptr);
    return iStatus;
}

/// A write step that ends the call when it fails: heading (console), the writer, and on a
/// failure s the step's message (log only) and s.
int WriteStep(const UPDATE_INSTALL_S* pstInstall, const char* pszHeading, const BOARD_PART_S& stPart,
              const char* pszFailed, bool bDetailOnConsole = false)
{
    UPDATE_LOG("%s", pszHeading);
    int iStatus = WriteEntry(pstInstall, stPart, bDetailOnConsole);
    if (iStatus != 0) {
        UPDATE_RECORD("%s", pszFailed);
    }
    return iStatus;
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
void InstallConfig(const UPDATE_INSTALL_S* pstInstall)
{
    UPDATE_LOG("remount config mtd as read-only");
    if (UPDATE_IsYaffs2() == 0) {
        (void)UPDATE_ExecCmd("mount -o remount,ro -t yaffs2 /dev/mtdblock3 /var/runtime");
    } else if (UPDATE_IsJffs2() == 0 || (UPDATE_IsSquashfs() == 0 && UPDATE_IsUbiRuntime() == -1)) {
        (void)UPDATE_ExecCmd("mount -o remount,ro -t jffs2 /dev/mtdblock3 /var/runtime");
    } else {
        UPDATE_LOG("remount nothing");
    }
    UPDATE_LOG("loading config....");
    if (WriteEntry(pstInstall, g_pstBoardProfile->stConfig, false) != 0) {
        g_ulUnwritten |= UPDATE_TYPE_CONFIG;
    }
}

bool LayoutHasRow(int iRow)
{
    const FLASH_LAYOUT_S* pstLayout = g_pstBoardProfile->pstLayout;
    return pstLayout != nullptr && pstLayout->astPart[iRow].ulSize != 0;
}

/// A write step's sub-image is there and fits its partition. The reason otherwise is logged.
bool StepFits(const UPDATE_INSTALL_S* pstInstall, const BOARD_PART_S& stPart, int iRow)
{
    const UPDATE_FILE_STRUCT_S* pstFile = Slot(pstInstall, stPart.ulFileIndex);
    if (pstFile == nullptr || stPart.pszMtd == nullptr) {
        UPDATE_LOG("no sub image %u or no device for it, nothing is written.", stPart.ulFileIndex);
        return false;
    }
    if (pstFile->FileLength == 0) {
        UPDATE_LOG("sub image %u is empty, %s is left as it is.", stPart.ulFileIndex, stPart.pszMtd);
        return false;
    }
    uint64_t ullRoom = UPDATE_PartitionRoom(stPart.pszMtd, iRow);
    if (ullRoom != 0 && pstFile->FileLength > ullRoom) {
        UPDATE_LOG("sub image %u (%u bytes) does not fit %s (%llu bytes), it is left as it is.", stPart.ulFileIndex,
                   static_cast<unsigned>(pstFile->FileLength), stPart.pszMtd, static_cast<unsigned long long>(ullRoom));
        g_bTooLarge = true;
        return false;
    }
    return true;
}

/// One write step of a call, in the order the call runs them.
struct WRITE_STEP_S {
    uint32_t ulMask;                  // kinds of the call that run the step
    int iRow;                         // layout row of the partition
    BOARD_PART_S BOARD_PROFILE_S::*pstPart;
    const char* pszFailed;            // nullptr: the walk goes on after a failure
    bool bSlave;                      // runs only where the layout has the row
};

constexpr WRITE_STEP_S kWriteSteps[] = {
    {UPDATE_TYPE_UIMAGE, kRowKernel, &BOARD_PROFILE_S::stKernel, "update uImage failed.", false},
    {UPDATE_TYPE_PROGRAM, kRowProgram, &BOARD_PROFILE_S::stProgram, "update program failed.", false},
    {UPDATE_TYPE_TVCONFIG, kRowTvConfig, &BOARD_PROFILE_S::stTvConfig, "update tvconfig failed.", false},
    {UPDATE_TYPE_ACTIVEX, kRowWeb, &BOARD_PROFILE_S::stWeb, nullptr, false},
    {UPDATE_TYPE_UBOOT, kRowUboot, &BOARD_PROFILE_S::stUboot, "update uboot failed.", false},
    {UPDATE_TYPE_UIMAGE | UPDATE_TYPE_SLAVEKERNEL, kRowSlaveKernel, &BOARD_PROFILE_S::stSlaveKernel,
     "update slave uImage failed.", true},
    {UPDATE_TYPE_PROGRAM | UPDATE_TYPE_SLAVEPROGRAM, kRowSlaveProgram, &BOARD_PROFILE_S::stSlaveProgram,
     "update slave program failed.", true},
    {UPDATE_TYPE_UBOOT | UPDATE_TYPE_SLAVEUBOOT, kRowSlaveUboot, &BOARD_PROFILE_S::stSlaveUboot,
     "update uboot failed.", true},
};

bool StepRuns(const WRITE_STEP_S& stStep, uint32_t ulType)
{
    if ((ulType & stStep.ulMask) == 0) {
        return false;
    }
    if (stStep.bSlave) {
        return LayoutHasRow(stStep.iRow);
    }
    // A board without a TV-configuration device has no such step.
    return stStep.ulMask != UPDATE_TYPE_TVCONFIG || g_pstBoardProfile->stTvConfig.pszMtd != nullptr;
}

/// Every write step of the call is checked before the first erase: a sub-image that is empty
/// or larger than its partition fails its step (-1, nothing erased), except the web step,
/// which is left out (its partition untouched) while the walk goes on. 0 or -1; the web
/// kind's bit in *pulSkip when it is left out.
int CheckWriteSteps(const UPDATE_INSTALL_S* pstInstall, uint32_t* pulSkip)
{
    *pulSkip = 0;
    for (const WRITE_STEP_S& stStep : kWriteSteps) {
        g_bTooLarge = false;
        if (!StepRuns(stStep, pstInstall->ulType) ||
            StepFits(pstInstall, g_pstBoardProfile->*stStep.pstPart, stStep.iRow)) {
            continue;
        }
        if (stStep.pszFailed == nullptr) {
            *pulSkip |= stStep.ulMask;
            continue;
        }
        UPDATE_RECORD("%s", stStep.pszFailed);
        if (g_bTooLarge) {
            UPDATE_ResultNote(UPDATE_RESULT_E::TooLarge);
        }
        return -1;
    }
    return 0;
}

} // namespace

uint64_t UPDATE_InstallSlots(uint32_t ulUpdateType)
{
    uint32_t ulTypes = ulUpdateType & ~kSelfBit;
    if (IsAllSet(g_pstBoardProfile->ulSupportType, ulTypes)) {
        ulTypes |= g_pstBoardProfile->ulSupportType & kAllMask;
    }
    uint64_t ullSlots = 0;
    for (const WRITE_STEP_S& stStep : kWriteSteps) {
        const BOARD_PART_S& stPart = g_pstBoardProfile->*stStep.pstPart;
        if ((ulTypes & stStep.ulMask) != 0 && stPart.pszMtd != nullptr && stPart.ulFileIndex < 64) {
            ullSlots |= 1ULL << stPart.ulFileIndex;
        }
    }
    return ullSlots;
}

uint64_t UPDATE_PartitionRoom(const char* pszMtd, int iRow)
{
    UniqueFd fd(open(pszMtd, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    mtd_info_user stInfo = {};
    if (fd && ioctl(fd.get(), MEMGETINFO, &stInfo) == 0 && stInfo.size != 0) {
        uint64_t ullRoom = stInfo.size;
        if (g_pstBoardProfile->ulFlashType != FLASH_TYPE_NOR && stInfo.erasesize != 0) {
            for (uint64_t ullBlock = 0; ullBlock < stInfo.size; ullBlock += stInfo.erasesize) {
                int64_t llOffset = static_cast<int64_t>(ullBlock);
                if (ioctl(fd.get(), MEMGETBADBLOCK, &llOffset) > 0) {
                    ullRoom -= stInfo.erasesize;
                }
            }
        }
        return ullRoom;
    }
    const FLASH_LAYOUT_S* pstLayout = g_pstBoardProfile->pstLayout;
    return pstLayout != nullptr ? pstLayout->astPart[iRow].ulSize : 0;
}

int UPDATE_InstallTypes(UPDATE_INSTALL_S* pstInstall)
{
    g_ulUnwritten = 0;
    const uint32_t ulSupport = g_pstBoardProfile->ulSupportType;
    uint32_t ulTypes = pstInstall->pstRequest->UpdateType & ~kSelfBit;

    if (IsAllSet(ulSupport, ulTypes)) {
        ulTypes &= ~kAllMask;
        pstInstall->ulType = kAllMask;
        pstInstall->pszFileName = kAllFileName;
        int iRet = UPDATE_InstallType(pstInstall);
        if (iRet != 0) {
            UPDATE_LOG_AS(UPDATE_MOD_COMM, "update %s failed! ulRet=%d", kAllFileName, iRet);
            return iRet;
        }
    }
    for (uint32_t i = 0; i <= kLastKindBit; ++i) {
        if ((ulTypes & (1U << i)) == 0) {
            continue;
        }
        pstInstall->ulType = 1U << i;
        pstInstall->pszFileName = UPDATE_GetFileNameByBit(i);
        int iRet = UPDATE_InstallType(pstInstall);
        if (iRet != 0) {
            UPDATE_LOG_AS(UPDATE_MOD_COMM, "update %s failed! ulRet=%d", pstInstall->pszFileName, iRet);
            return iRet;
        }
    }
    return 0;
}

int UPDATE_InstallType(UPDATE_INSTALL_S* pstInstall)
{
    uint32_t ulType = pstInstall->ulType;
    if (ulType == kAllMask) {
        ulType = g_pstBoardProfile->ulSupportType & kAllMask;
    }
    if ((pstInstall->pstRequest->UpdateType & kSelfBit) != 0) {
        ulType |= kSelfBit;
    }
    pstInstall->ulType = ulType;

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
        return UPDATE_HandOver(pstInstall, pstLink, ulType);
    }

    // Nothing is erased for a sub-image that cannot be written whole.
    uint32_t ulSkip = 0;
    iStatus = CheckWriteSteps(pstInstall, &ulSkip);
    if (iStatus != 0) {
        return iStatus;
    }
    g_ulUnwritten |= ulSkip;

    UPDATE_LoadLanguageCfg();

    iStatus = EnsureOwnTools();
    if (iStatus != 0) {
        return iStatus;
    }

    const uint32_t ulCustomSlot = ulProgramSlot + UPDATE_SLOT_CUSTOM_DELTA;
    const uint32_t ulCustomLength = SlotLength(pstInstall, ulCustomSlot);
    UPDATE_RECORD("customization length: %d.", static_cast<int>(ulCustomLength));
    if (ulCustomLength != 0 && (ulType & UPDATE_TYPE_UBOOT) == 0) {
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

    if ((ulType & 0x3f) != 0) {
        UPDATE_KillJffs2Gc();
    }

    // Write steps, always in this order; the rates are posted whether or not a step ran.
    if ((ulType & UPDATE_TYPE_UIMAGE) != 0) {
        iStatus = WriteStep(pstInstall, "update uImage......", pstProfile->stKernel, "update uImage failed.", true);
        if (iStatus != 0) {
            return iStatus;
        }
    }
    UPDATE_WriteRate(60);

    if ((ulType & UPDATE_TYPE_PROGRAM) != 0) {
        iStatus = WriteStep(pstInstall, "update program......", pstProfile->stProgram, "update program failed.");
        if (iStatus != 0) {
            return iStatus;
        }
    }
    UPDATE_WriteRate(65);

    // The TV configuration goes to the board's TV-configuration device (where the writer keeps
    // its UBI volume rule); a board without one has no such step.
    if ((ulType & UPDATE_TYPE_TVCONFIG) != 0 && pstProfile->stTvConfig.pszMtd != nullptr) {
        iStatus = WriteStep(pstInstall, "update tvconfig......", pstProfile->stTvConfig, "update tvconfig failed.");
        if (iStatus != 0) {
            return iStatus;
        }
    }
    UPDATE_WriteRate(70);

    if ((ulType & UPDATE_TYPE_ACTIVEX) != 0 && (ulSkip & UPDATE_TYPE_ACTIVEX) == 0) {
        UPDATE_LOG("update web oem activex & logo......");
        if (WriteEntry(pstInstall, pstProfile->stWeb, false) != 0) {
            g_ulUnwritten |= UPDATE_TYPE_ACTIVEX;
        }
    }
    UPDATE_WriteRate(80);

    if ((ulType & UPDATE_TYPE_UBOOT) != 0) {
        iStatus = WriteStep(pstInstall, "loading u-boot.bin....", pstProfile->stUboot, "update uboot failed.");
        if (iStatus != 0) {
            return iStatus;
        }
    }
    UPDATE_WriteRate(85);

    if ((ulType & UPDATE_TYPE_CONFIG) != 0) {
        InstallConfig(pstInstall);
    }

    return UPDATE_InstallSlave(pstInstall);
}

int UPDATE_InstallSlave(UPDATE_INSTALL_S* pstInstall)
{
    // Each step runs where the layout has the slave partition; a main kind also updates the
    // slave chip's counterpart.
    struct SlaveStep {
        uint32_t ulMask;
        int iRow;
        const char* pszHeading;
        BOARD_PART_S BOARD_PROFILE_S::*pstPart;
        const char* pszFailed;
        uint32_t ulRate; // posted after the step, ran or not (0: none)
    };
    static constexpr SlaveStep kSteps[] = {
        {UPDATE_TYPE_UIMAGE | UPDATE_TYPE_SLAVEKERNEL, kRowSlaveKernel, "update slave uImage......",
         &BOARD_PROFILE_S::stSlaveKernel, "update slave uImage failed.", 90},
        {UPDATE_TYPE_PROGRAM | UPDATE_TYPE_SLAVEPROGRAM, kRowSlaveProgram, "update slave program......",
         &BOARD_PROFILE_S::stSlaveProgram, "update slave program failed.", 95},
        {UPDATE_TYPE_UBOOT | UPDATE_TYPE_SLAVEUBOOT, kRowSlaveUboot, "loading slave u-boot.bin....",
         &BOARD_PROFILE_S::stSlaveUboot, "update uboot failed.", 0},
    };
    for (const SlaveStep& stStep : kSteps) {
        if ((pstInstall->ulType & stStep.ulMask) != 0 && LayoutHasRow(stStep.iRow)) {
            int iStatus = WriteStep(pstInstall, stStep.pszHeading, g_pstBoardProfile->*stStep.pstPart, stStep.pszFailed);
            if (iStatus != 0) {
                return iStatus;
            }
        }
        if (stStep.ulRate != 0) {
            UPDATE_WriteRate(stStep.ulRate);
        }
    }
    return 0;
}

void UPDATE_ReportResults(const UPDATE_REQUEST_S* pstRequest)
{
    uint32_t ulTypes = pstRequest->UpdateType;
    if ((ulTypes & kSelfBit) != 0) {
        return;
    }
    // A kind that was asked for but not written is never reported as a success.
    const uint32_t ulUnwritten = g_ulUnwritten.load();
    if (IsAllSet(g_pstBoardProfile->ulSupportType, ulTypes)) {
        if ((ulUnwritten & kAllMask) == 0) {
            UPDATE_LOG_AS(UPDATE_MOD_COMM, "update all success!");
            return;
        }
        ulTypes &= g_pstBoardProfile->ulSupportType;
    }
    ulTypes &= ~ulUnwritten;
    for (uint32_t i = 0; i <= kLastKindBit; ++i) {
        if ((ulTypes & (1U << i)) != 0 && kReportWord[i] != nullptr) {
            UPDATE_LOG_AS(UPDATE_MOD_COMM, "update %s success!", kReportWord[i]);
        }
    }
}
