// Flash writers. They never touch flash themselves: each builds the command of a flash tool for
// the target's role (its argument vector, and the line that shows it in the log), starts it
// without a shell and retries the write.
#include "update_events.h"
#include "update_result.h"
#include "update_flash.h"

#include "board_profile.h"
#include "update_mtd.h"
#include "update_cmd.h"
#include "update_devinfo.h"
#include "update_log.h"
#include "update_nvram.h"
#include "update_raii.h"
#include "update_readback.h"
#include "update_status.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr const char* kOwnTools = "/tmp/busybox";   // the update tool with its applets
constexpr const char* kSystemTools = "/bin/busybox"; // the system's flash applets
constexpr const char* kWholeChip = "/dev/mtd0";
constexpr const char* kNandWrite = "/usr/sbin/nandwrite";
constexpr const char* kNandWriteBoot = "/usr/sbin/nandwrite_mboot";
constexpr const char* kUbiUpdateVol = "/usr/sbin/ubiupdatevol";
constexpr const char* kTvVolume = "/dev/ubi0_0";
constexpr int kWriteAttempts = 10;

/// The tool commands of a write. Each is built before the first tool of the write runs: a
/// command that could not start as its line shows it (a value holding a blank, a word or a line
/// past the runner's limits: a long package path) is refused then, and flash stays untouched.
void EraseallCmd(CmdArgv* pCmd, const char* pszTools, const char* pszMtd)
{
    pCmd->Word(pszTools).Word("flash_eraseall").Word(pszMtd);
}

void FlashcpCmd(CmdArgv* pCmd, const char* pszTools, uint32_t FileOffset, uint32_t FileLength, uint32_t FlashOffset,
                const char* pszBinFile, const char* pszDevice)
{
    pCmd->Word(pszTools).Word("flashcp").Word("-g").Number(FileOffset).Word("-l").Number(FileLength);
    pCmd->Word("-o").Number(FlashOffset).Word(pszBinFile).Word(pszDevice);
}

void NandWriteCmd(CmdArgv* pCmd, bool bProgramRule, const char* pszMtd, const char* pszBinFile, uint32_t FileOffset,
                  uint32_t FileLength)
{
    pCmd->Word(kNandWrite).Word(bProgramRule ? "-o" : "-p").Word(pszMtd).Word("-g").Number(FileOffset);
    pCmd->Word("-l").Number(FileLength).Word("-m").Word(pszBinFile);
}

/// What a write is read back against: the image's bytes and where they went.
struct READBACK_S {
    const char* pszMtd;       // the device read back (the whole chip for NOR)
    bool bNand;               // from the partition's start, bad blocks skipped
    uint64_t ullFlashOffset;  // NOR: where the bytes went
    const char* pszImage;
    uint64_t ullImageOffset;
    uint64_t ullLength;
    bool* pbFound;            // set when the read-back found the image (may be nullptr)
};

/// A write the tool reported as done is done only when the device holds the image: it is read
/// back through the MTD device and compared. true when it does (or the target is no MTD device,
/// which this program cannot read; that is recorded).
bool ReadBackMatches(const READBACK_S* pstBack)
{
    if (pstBack == nullptr) {
        return true;
    }
    uint64_t ullAt = 0;
    UPDATE_EventPhaseBegin("readback", pstBack->ullLength);
    UPDATE_READBACK_E eBack = UPDATE_ReadBackCompare(pstBack->pszMtd, pstBack->bNand, pstBack->ullFlashOffset,
                                                     pstBack->pszImage, pstBack->ullImageOffset, pstBack->ullLength,
                                                     &ullAt);
    // The bytes that read back as written: all of them, or those before the first difference.
    UPDATE_EventProgress(eBack == UPDATE_READBACK_SAME ? pstBack->ullLength
                         : eBack == UPDATE_READBACK_DIFFERS ? ullAt : 0,
                         pstBack->ullLength);
    UPDATE_EventPhaseEnd(eBack == UPDATE_READBACK_SAME || eBack == UPDATE_READBACK_NO_MTD);
    switch (eBack) {
    case UPDATE_READBACK_SAME:
        UPDATE_RECORD("read back %s: %llu bytes as written.", pstBack->pszMtd,
                      static_cast<unsigned long long>(pstBack->ullLength));
        if (pstBack->pbFound != nullptr) {
            *pstBack->pbFound = true;
        }
        return true;
    case UPDATE_READBACK_NO_MTD:
        UPDATE_RECORD("read back %s skipped: no MTD device.", pstBack->pszMtd);
        return true;
    case UPDATE_READBACK_DIFFERS:
        UPDATE_LOG("read back %s differs from the image at byte %llu: the write failed.", pstBack->pszMtd,
                   static_cast<unsigned long long>(ullAt));
        return false;
    case UPDATE_READBACK_ERROR:
        break;
    }
    UPDATE_LOG("read back %s failed (%s): the write failed.", pstBack->pszMtd, strerror(errno));
    return false;
}

/// Ten attempts of a NOR tool line, one second apart; a write whose read-back differs is a
/// failed attempt. 0 or -1.
int RunNorAttempts(CmdArgv* pCmd, const READBACK_S* pstBack = nullptr)
{
    for (int i = 0; i < kWriteAttempts; ++i) {
        int iStatus = pCmd->Run();
        if (iStatus == 0 && ReadBackMatches(pstBack)) {
            return 0;
        }
        if (iStatus == 0 && i == kWriteAttempts - 1) {
            UPDATE_ResultNote(UPDATE_RESULT_E::ReadBackDiffers); // the tool said done every time
        }
        UPDATE_LOG("NOR flash write failed[%d] error [%d]", i, iStatus);
        if (i == kWriteAttempts - 1) {
            UPDATE_LOG("NOR flash write final failed.");
            return -1;
        }
        UPDATE_SleepSeconds(1);
    }
    return -1;
}

int RunNandErase(const char* pszTools, const char* pszMtd);

/// Ten attempts of a NAND write line, one second apart; with bSyncMmap the nvram entry
/// "sync_mmap" is set to "1" after the success. A write whose read-back differs is a failed
/// attempt, and the partition is erased again before the next one (NAND pages are written once
/// per erase). 0 or -1.
int RunNandAttempts(CmdArgv* pCmd, bool bSyncMmap, const READBACK_S* pstBack = nullptr,
                    const char* pszTools = nullptr)
{
    for (int i = 0; i < kWriteAttempts; ++i) {
        int iStatus = pCmd->Run();
        bool bWritten = iStatus == 0 && ReadBackMatches(pstBack);
        if (iStatus == 0 && !bWritten && i == kWriteAttempts - 1) {
            UPDATE_ResultNote(UPDATE_RESULT_E::ReadBackDiffers); // the last write read back wrong
        }
        if (iStatus == 0 && !bWritten && i < kWriteAttempts - 1 && pszTools != nullptr &&
            RunNandErase(pszTools, pstBack->pszMtd) != 0) {
            UPDATE_LOG("NAND flash write failed[%d].", i);
            UPDATE_LOG("NAND flash write final failed.");
            return -1;
        }
        if (bWritten) {
            if (bSyncMmap) {
                NVRAM_ENV_S stEnv = {};
                snprintf(stEnv.szEnvName, sizeof(stEnv.szEnvName), "%s", "sync_mmap");
                snprintf(stEnv.szEnvValue, sizeof(stEnv.szEnvValue), "%s", "1");
                (void)SetEnvToFlash(&stEnv);
            }
            return 0;
        }
        UPDATE_LOG("NAND flash write failed[%d].", i);
        if (i == kWriteAttempts - 1) {
            UPDATE_LOG("NAND flash write final failed.");
            return -1;
        }
        UPDATE_SleepSeconds(1);
    }
    return -1;
}

/// The single NAND erase. 0 or the tool's non-zero status.
int RunNandErase(const char* pszTools, const char* pszMtd)
{
    CmdArgv cmd;
    EraseallCmd(&cmd, pszTools, pszMtd);
    if (!cmd.Check()) {
        return -1;
    }
    UPDATE_LOG("%s", cmd.Line());
    int iStatus = cmd.Run();
    if (iStatus != 0) {
        UPDATE_RECORD("Erase flash failed, err=%d", iStatus);
        UPDATE_LOG("Erase flash failed.");
    }
    return iStatus;
}

/// The NOR step: flashcp erases and writes in one; the configuration partition is only erased.
/// 0 or -1.
int NorStep(CmdArgv* pCmd, bool bConfig, const READBACK_S* pstBack, uint32_t FileLength)
{
    UPDATE_EventPhaseBegin(bConfig ? "erase" : "write", bConfig ? 0 : FileLength);
    if (RunNorAttempts(pCmd, bConfig ? nullptr : pstBack) != 0) {
        UPDATE_EventPhaseEnd(false);
        UPDATE_ResultNote(bConfig ? UPDATE_RESULT_E::EraseFailed : UPDATE_RESULT_E::WriteFailed);
        return -1;
    }
    if (!bConfig) {
        UPDATE_EventProgress(FileLength, FileLength);
    }
    UPDATE_EventPhaseEnd(true);
    UPDATE_LOG("Write flash over.");
    return 0;
}

/// The NAND steps of a write: the erase, then (unless only the erase is asked) the write.
struct NAND_STEPS_S {
    const char* pszTools;     // whose flash_eraseall erases
    const char* pszMtd;
    CmdArgv* pWrite;          // the write command, checked already; nullptr: erase only
    const char* pszMarker;    // printed before the write (nullptr: none)
    bool bSyncMmap;
    const READBACK_S* pstBack; // nullptr: the write is not read back
    uint32_t FileLength;
};

/// 0, the erase's non-zero status, or -1.
int NandSteps(const NAND_STEPS_S& stSteps)
{
    UPDATE_EventPhaseBegin("erase");
    int iStatus = RunNandErase(stSteps.pszTools, stSteps.pszMtd);
    UPDATE_EventPhaseEnd(iStatus == 0);
    if (iStatus != 0) {
        UPDATE_ResultNote(UPDATE_RESULT_E::EraseFailed);
        return iStatus;
    }
    if (stSteps.pWrite != nullptr) {
        if (stSteps.pszMarker != nullptr) {
            UPDATE_PRINT("%s", stSteps.pszMarker);
        }
        UPDATE_LOG("%s", stSteps.pWrite->Line());
        UPDATE_EventPhaseBegin("write", stSteps.FileLength);
        if (RunNandAttempts(stSteps.pWrite, stSteps.bSyncMmap, stSteps.pstBack, stSteps.pszTools) != 0) {
            UPDATE_EventPhaseEnd(false);
            UPDATE_ResultNote(UPDATE_RESULT_E::WriteFailed);
            return -1;
        }
        UPDATE_EventProgress(stSteps.FileLength, stSteps.FileLength);
        UPDATE_EventPhaseEnd(true);
    }
    UPDATE_LOG("Write flash over.");
    return 0;
}

} // namespace

int UPDATE_WriteFlash(const char* pszMtd, const char* pszBinFile, uint32_t ulFlashType, uint32_t FileOffset,
                      uint32_t FileLength, uint32_t FlashOffset, bool* pbReadBack)
{
    if (pbReadBack != nullptr) {
        *pbReadBack = false;
    }
    if (pszMtd == nullptr || pszBinFile == nullptr) {
        return -1; // no device or no file: nothing to run
    }
    const bool bYaffs2 = UPDATE_IsYaffs2() == 0;
    const bool bJffs2 = UPDATE_IsJffs2() == 0;
    const bool bSquashfs = UPDATE_IsSquashfs() == 0;
    const bool bUbiRuntime = UPDATE_IsUbiRuntime() == 0;
    const bool bPlainUbi = !bYaffs2 && !bJffs2 && !bSquashfs;

    const bool bConfig = UPDATE_IsRoleDevice(UPDATE_ROLE_CONFIG, pszMtd);
    const bool bUboot = UPDATE_IsRoleDevice(UPDATE_ROLE_BOOT, pszMtd);
    const bool bTvConfig = UPDATE_IsRoleDevice(UPDATE_ROLE_TVCONFIG, pszMtd);
    const bool bProgramDev = UPDATE_IsRoleDevice(UPDATE_ROLE_PROGRAM, pszMtd);
    const bool bProgramRule = bYaffs2 && bProgramDev;
    const bool bBootRule = bPlainUbi && (bUboot || bTvConfig);

    UPDATE_LOG("Begin write flash, mtd:%s", pszMtd);
    CmdArgv cmd;

    if (ulFlashType == FLASH_TYPE_NOR) {
        if (bConfig) {
            EraseallCmd(&cmd, kOwnTools, pszMtd);
        } else {
            FlashcpCmd(&cmd, kOwnTools, FileOffset, FileLength, FlashOffset, pszBinFile, kWholeChip);
        }
        if (!cmd.Check()) {
            return -1;
        }
        UPDATE_LOG("%s", cmd.Line());
        const READBACK_S stBack = {kWholeChip, false, FlashOffset, pszBinFile, FileOffset, FileLength, pbReadBack};
        return NorStep(&cmd, bConfig, &stBack, FileLength);
    }

    // NAND. On a UBI system the configuration lives in the runtime volume: empty it instead.
    if (bConfig && (bUbiRuntime || bPlainUbi)) {
        const int iStatus = UPDATE_ExecCmd("rm -rf /var/runtime/*");
        UPDATE_LOG("rm -rf /var/runtime/*.");
        if (iStatus != 0) {
            // A runtime volume remounted read-only keeps its files: the configuration step failed.
            UPDATE_LOG("rm -rf /var/runtime/* failed with status %d: the runtime files stay.", iStatus);
            UPDATE_ResultNote(UPDATE_RESULT_E::WriteFailed);
        }
        return iStatus;
    }
    // The write line is built before the erase, so a line that cannot run leaves flash alone.
    const char* pszMarker = nullptr;
    bool bReadBack = false; // the plain NAND writer's layout is known: from the start, bad blocks skipped
    if (!bConfig) {
        if (bBootRule && bUboot) {
            cmd.Word(kNandWriteBoot).Word("-g").Number(FileOffset).Word("-l").Number(FileLength);
            cmd.Word("-m").Word(pszBinFile);
            pszMarker = "MTD_BOOTLOAD";
        } else if (bBootRule && bTvConfig) {
            cmd.Word(kUbiUpdateVol).Word(kTvVolume).Word("--skip").Number(FileOffset).Word("-s").Number(FileLength);
            cmd.Word(pszBinFile);
            pszMarker = "MTD_BOOTLOAD";
        } else {
            NandWriteCmd(&cmd, bProgramRule, pszMtd, pszBinFile, FileOffset, FileLength);
            pszMarker = bProgramRule ? "MTD_PROGRAM" : nullptr;
            bReadBack = true;
        }
        if (!cmd.Check()) {
            return -1;
        }
    }
    const READBACK_S stBack = {pszMtd, true, 0, pszBinFile, FileOffset, FileLength, pbReadBack};
    const NAND_STEPS_S stSteps = {kOwnTools, pszMtd, bConfig ? nullptr : &cmd, pszMarker, bPlainUbi && bTvConfig,
                                  bReadBack ? &stBack : nullptr, FileLength};
    return NandSteps(stSteps);
}

bool UPDATE_WritesPlainImage(const char* pszMtd, uint32_t ulFlashType)
{
    if (pszMtd == nullptr || UPDATE_IsRoleDevice(UPDATE_ROLE_CONFIG, pszMtd)) {
        return false;
    }
    if (ulFlashType == FLASH_TYPE_NOR) {
        return true;
    }
    const bool bPlainUbi = UPDATE_IsYaffs2() != 0 && UPDATE_IsJffs2() != 0 && UPDATE_IsSquashfs() != 0;
    return !(bPlainUbi && UPDATE_IsRoleDevice(static_cast<uint8_t>(UPDATE_ROLE_BOOT | UPDATE_ROLE_TVCONFIG), pszMtd));
}

int UPDATE_WriteImage(const char* pszMtd, const char* pszBinFile, uint32_t ulFlashType, uint32_t FileOffset,
                      uint32_t FileLength, uint32_t FlashOffset)
{
    if (pszMtd == nullptr || pszBinFile == nullptr) {
        return -1; // no device or no file: nothing to run
    }
    const bool bConfig = UPDATE_IsRoleDevice(UPDATE_ROLE_CONFIG, pszMtd);
    const bool bProgramRule = UPDATE_IsRoleDevice(UPDATE_ROLE_PROGRAM, pszMtd);

    UPDATE_LOG("Begin write flash, mtd:%s", pszMtd);
    CmdArgv cmd;

    if (ulFlashType == FLASH_TYPE_NOR) {
        bool bOk = false;
        if (bConfig) {
            // "flash_eraseall" from the command search path, as the line shows it; the runner
            // itself does not search.
            CmdArgv shown;
            shown.Word("flash_eraseall").Word(pszMtd);
            if (shown.Check()) {
                UPDATE_LOG("%s", shown.Line());
                char szTool[UPDATE_CMD_MAX_LEN + 1];
                UPDATE_FindProgram("flash_eraseall", szTool, sizeof(szTool));
                cmd.Word(szTool).Word(pszMtd);
                bOk = cmd.Check();
            }
        } else {
            FlashcpCmd(&cmd, kSystemTools, FileOffset, FileLength, FlashOffset, pszBinFile, pszMtd);
            bOk = cmd.Check();
            if (bOk) {
                UPDATE_LOG("%s", cmd.Line());
            }
        }
        if (!bOk) {
            return -1;
        }
        const READBACK_S stBack = {pszMtd, false, FlashOffset, pszBinFile, FileOffset, FileLength, nullptr};
        return NorStep(&cmd, bConfig, &stBack, FileLength);
    }

    if (!bConfig) {
        NandWriteCmd(&cmd, bProgramRule, pszMtd, pszBinFile, FileOffset, FileLength);
        if (!cmd.Check()) {
            return -1;
        }
    }
    const READBACK_S stBack = {pszMtd, true, 0, pszBinFile, FileOffset, FileLength, nullptr};
    const NAND_STEPS_S stSteps = {kSystemTools, pszMtd, bConfig ? nullptr : &cmd, nullptr, false, &stBack, FileLength};
    return NandSteps(stSteps);
}

void UPDATE_UnlockFlash()
{
    const BOARD_PROFILE_S* pstProfile = g_pstBoardProfile;
    if (pstProfile == nullptr || pstProfile->ulFlashType != FLASH_TYPE_NOR) {
        return;
    }
    UniqueFd dev(UPDATE_MtdOpen(kWholeChip, O_RDWR));
    if (!dev) {
        UPDATE_LOG("failed to open %s, error %s!", kWholeChip, strerror(errno));
        return;
    }
    mtd_info_user stInfo = {};
    if (UPDATE_MtdInfo(dev.get(), &stInfo) < 0) {
        UPDATE_LOG("failed to get mtd info, error %s", strerror(errno));
        return;
    }
    const FLASH_ERASE_INFO_S stUnlock = {0, stInfo.size};
    if (UPDATE_MtdUnlock(dev.get(), &stUnlock) < 0) {
        UPDATE_LOG("failed to unlock flash, error %s", strerror(errno));
    } else {
        UPDATE_LOG("unlock flash success!");
    }
}
