// Flash writers. They never touch flash themselves: each builds the command line of a flash
// tool for the target's role, runs it without a shell and retries the write.
#include "update_events.h"
#include "update_result.h"
#include "update_flash.h"

#include "board_profile.h"
#include "mtd_abi.h"
#include "update_cmd.h"
#include "update_devinfo.h"
#include "update_log.h"
#include "update_nvram.h"
#include "update_raii.h"
#include "update_readback.h"
#include "update_status.h"
#include "update_devpath.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <sys/ioctl.h>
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
constexpr size_t kCmdSize = 512;

bool HasBlank(const char* psz)
{
    return psz != nullptr && strpbrk(psz, " \t") != nullptr;
}

/// True when the runner can start the line as it stands: at most 30 words of at most 63
/// characters each.
bool FitsTheRunner(const char* pszCmd)
{
    int iWords = 0;
    for (const char* p = pszCmd; *p != '\0';) {
        size_t ulSkip = strspn(p, " \t");
        p += ulSkip;
        size_t ulLen = strcspn(p, " \t");
        if (ulLen == 0) {
            break;
        }
        if (iWords == static_cast<int>(UPDATE_CMD_MAX_ARGS) || ulLen > UPDATE_CMD_MAX_ARG_LEN) {
            UPDATE_LOG("Invalid argument: arg num %d arg len %d", iWords, static_cast<int>(ulLen));
            return false;
        }
        ++iWords;
        p += ulLen;
    }
    return true;
}

/// Formats a tool line into a 512-byte buffer. The line is split back into words at blanks when
/// it runs, so a value holding a blank would become several arguments, and a line cut by the
/// buffer would run with wrong arguments: both are refused here, and so is a line the runner
/// would refuse for a too long word (a long package path), before any tool of the write runs.
bool FormatToolLine(char* pszCmd, std::initializer_list<const char*> values, const char* pszFmt, ...)
    __attribute__((format(printf, 3, 4)));
bool FormatToolLine(char* pszCmd, std::initializer_list<const char*> values, const char* pszFmt, ...)
{
    for (const char* pszValue : values) {
        if (HasBlank(pszValue)) {
            UPDATE_LOG("Invalid argument: blank in %s", pszValue);
            pszCmd[0] = '\0';
            return false;
        }
    }
    va_list ap;
    va_start(ap, pszFmt);
    int iLen = vsnprintf(pszCmd, kCmdSize, pszFmt, ap);
    va_end(ap);
    if (iLen < 0 || static_cast<size_t>(iLen) >= kCmdSize) {
        UPDATE_LOG("Invalid argument: cmd len %d", iLen);
        pszCmd[0] = '\0';
        return false;
    }
    if (!FitsTheRunner(pszCmd)) {
        pszCmd[0] = '\0';
        return false;
    }
    return true;
}

/// First executable named pszName along PATH, into pszOut; the name itself when none is found
/// (the start then fails and is retried like any failed tool).
void FindOnPath(const char* pszName, char* pszOut, size_t ulSize)
{
    snprintf(pszOut, ulSize, "%s", pszName);
    const char* pszPath = getenv("PATH");
    if (pszPath == nullptr || *pszPath == '\0') {
        pszPath = "/sbin:/usr/sbin:/bin:/usr/bin";
    }
    while (*pszPath != '\0') {
        const char* pszEnd = strchrnul(pszPath, ':');
        char szCandidate[kCmdSize];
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
    UPDATE_READBACK_E eBack = UPDATE_ReadBackCompare(pstBack->pszMtd, pstBack->bNand, pstBack->ullFlashOffset,
                                                     pstBack->pszImage, pstBack->ullImageOffset, pstBack->ullLength,
                                                     &ullAt);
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
int RunNorAttempts(const char* pszCmd, const READBACK_S* pstBack = nullptr)
{
    for (int i = 0; i < kWriteAttempts; ++i) {
        int iStatus = UPDATE_SpawnCmd(pszCmd);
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
int RunNandAttempts(const char* pszCmd, bool bSyncMmap, const READBACK_S* pstBack = nullptr,
                    const char* pszTools = nullptr)
{
    for (int i = 0; i < kWriteAttempts; ++i) {
        int iStatus = UPDATE_SpawnCmd(pszCmd);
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
} // namespace
namespace {
int RunNandErase(const char* pszTools, const char* pszMtd)
{
    char szCmd[kCmdSize];
    if (!FormatToolLine(szCmd, {pszMtd}, "%s flash_eraseall %s", pszTools, pszMtd)) {
        return -1;
    }
    UPDATE_LOG("%s", szCmd);
    int iStatus = UPDATE_SpawnCmd(szCmd);
    if (iStatus != 0) {
        UPDATE_RECORD("Erase flash failed, err=%d", iStatus);
        UPDATE_LOG("Erase flash failed.");
    }
    return iStatus;
}

bool FormatNandWrite(char* pszCmd, bool bProgramRule, const char* pszMtd, const char* pszBinFile,
                     uint32_t FileOffset, uint32_t FileLength)
{
    return FormatToolLine(pszCmd, {pszMtd, pszBinFile}, "%s %s %s -g %lu -l %lu -m %s", kNandWrite,
                          bProgramRule ? "-o" : "-p", pszMtd, static_cast<unsigned long>(FileOffset),
                          static_cast<unsigned long>(FileLength), pszBinFile);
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
    char szCmd[kCmdSize];

    if (ulFlashType == FLASH_TYPE_NOR) {
        bool bOk = bConfig ? FormatToolLine(szCmd, {pszMtd}, "%s flash_eraseall %s", kOwnTools, pszMtd)
                           : FormatToolLine(szCmd, {pszBinFile}, "%s flashcp -g %lu -l %lu -o %lu %s %s", kOwnTools,
                                            static_cast<unsigned long>(FileOffset),
                                            static_cast<unsigned long>(FileLength),
                                            static_cast<unsigned long>(FlashOffset), pszBinFile, kWholeChip);
        if (!bOk) {
            return -1;
        }
        UPDATE_LOG("%s", szCmd);
        const READBACK_S stBack = {kWholeChip, false, FlashOffset, pszBinFile, FileOffset, FileLength, pbReadBack};
        // flashcp erases and writes in one; the configuration partition is only erased.
        UPDATE_EventPhaseBegin(bConfig ? "erase" : "write", bConfig ? 0 : FileLength);
        if (RunNorAttempts(szCmd, bConfig ? nullptr : &stBack) != 0) {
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
        bool bOk = false;
        if (bBootRule && bUboot) {
            bOk = FormatToolLine(szCmd, {pszBinFile}, "%s -g %lu -l %lu -m %s", kNandWriteBoot,
                                 static_cast<unsigned long>(FileOffset), static_cast<unsigned long>(FileLength),
                                 pszBinFile);
            pszMarker = "MTD_BOOTLOAD";
        } else if (bBootRule && bTvConfig) {
            bOk = FormatToolLine(szCmd, {pszBinFile}, "%s %s --skip %lu -s %lu %s", kUbiUpdateVol, kTvVolume,
                                 static_cast<unsigned long>(FileOffset), static_cast<unsigned long>(FileLength),
                                 pszBinFile);
            pszMarker = "MTD_BOOTLOAD";
        } else {
            bOk = FormatNandWrite(szCmd, bProgramRule, pszMtd, pszBinFile, FileOffset, FileLength);
            pszMarker = bProgramRule ? "MTD_PROGRAM" : nullptr;
            bReadBack = true;
        }
        if (!bOk) {
            return -1;
        }
    }
    UPDATE_EventPhaseBegin("erase");
    int iStatus = RunNandErase(kOwnTools, pszMtd);
    UPDATE_EventPhaseEnd(iStatus == 0);
    if (iStatus != 0) {
        UPDATE_ResultNote(UPDATE_RESULT_E::EraseFailed);
        return iStatus;
    }
    if (!bConfig) {
        if (pszMarker != nullptr) {
            UPDATE_PRINT("%s", pszMarker);
        }
        UPDATE_LOG("%s", szCmd);
        const READBACK_S stBack = {pszMtd, true, 0, pszBinFile, FileOffset, FileLength, pbReadBack};
        UPDATE_EventPhaseBegin("write", FileLength);
        if (RunNandAttempts(szCmd, bPlainUbi && bTvConfig, bReadBack ? &stBack : nullptr, kOwnTools) != 0) {
            UPDATE_EventPhaseEnd(false);
            UPDATE_ResultNote(UPDATE_RESULT_E::WriteFailed);
            return -1;
        }
        UPDATE_EventProgress(FileLength, FileLength);
        UPDATE_EventPhaseEnd(true);
    }
    UPDATE_LOG("Write flash over.");
    return 0;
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
    char szCmd[kCmdSize];

    if (ulFlashType == FLASH_TYPE_NOR) {
        bool bOk = false;
        if (bConfig) {
            // "flash_eraseall" from the command search path; the runner itself does not search.
            if (FormatToolLine(szCmd, {pszMtd}, "flash_eraseall %s", pszMtd)) {
                UPDATE_LOG("%s", szCmd);
                char szTool[kCmdSize];
                FindOnPath("flash_eraseall", szTool, sizeof(szTool));
                bOk = FormatToolLine(szCmd, {szTool}, "%s %s", szTool, pszMtd);
            }
        } else {
            bOk = FormatToolLine(szCmd, {pszMtd, pszBinFile}, "%s flashcp -g %lu -l %lu -o %lu %s %s", kSystemTools,
                                 static_cast<unsigned long>(FileOffset), static_cast<unsigned long>(FileLength),
                                 static_cast<unsigned long>(FlashOffset), pszBinFile, pszMtd);
            if (bOk) {
                UPDATE_LOG("%s", szCmd);
            }
        }
        if (!bOk) {
            return -1;
        }
        const READBACK_S stBack = {pszMtd, false, FlashOffset, pszBinFile, FileOffset, FileLength, nullptr};
        UPDATE_EventPhaseBegin(bConfig ? "erase" : "write", bConfig ? 0 : FileLength);
        if (RunNorAttempts(szCmd, bConfig ? nullptr : &stBack) != 0) {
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

    if (!bConfig && !FormatNandWrite(szCmd, bProgramRule, pszMtd, pszBinFile, FileOffset, FileLength)) {
        return -1;
    }
    UPDATE_EventPhaseBegin("erase");
    int iStatus = RunNandErase(kSystemTools, pszMtd);
    UPDATE_EventPhaseEnd(iStatus == 0);
    if (iStatus != 0) {
        UPDATE_ResultNote(UPDATE_RESULT_E::EraseFailed);
        return iStatus;
    }
    if (!bConfig) {
        UPDATE_LOG("%s", szCmd);
        const READBACK_S stBack = {pszMtd, true, 0, pszBinFile, FileOffset, FileLength, nullptr};
        UPDATE_EventPhaseBegin("write", FileLength);
        if (RunNandAttempts(szCmd, false, &stBack, kSystemTools) != 0) {
            UPDATE_EventPhaseEnd(false);
            UPDATE_ResultNote(UPDATE_RESULT_E::WriteFailed);
            return -1;
        }
        UPDATE_EventProgress(FileLength, FileLength);
        UPDATE_EventPhaseEnd(true);
    }
    UPDATE_LOG("Write flash over.");
    return 0;
}

void UPDATE_UnlockFlash()
{
    const BOARD_PROFILE_S* pstProfile = g_pstBoardProfile;
    if (pstProfile == nullptr || pstProfile->ulFlashType != FLASH_TYPE_NOR) {
        return;
    }
    UniqueFd dev(open(DevicePath(kWholeChip).c_str(), O_RDWR | O_CLOEXEC));
    if (!dev) {
        UPDATE_LOG("failed to open %s, error %s!", kWholeChip, strerror(errno));
        return;
    }
    mtd_info_user stInfo = {};
    if (ioctl(dev.get(), MEMGETINFO, &stInfo) < 0) {
        UPDATE_LOG("failed to get mtd info, error %s", strerror(errno));
        return;
    }
    erase_info_user stUnlock = {0, stInfo.size};
    if (ioctl(dev.get(), MEMUNLOCK, &stUnlock) < 0) {
        UPDATE_LOG("failed to unlock flash, error %s", strerror(errno));
    } else {
        UPDATE_LOG("unlock flash success!");
    }
}
