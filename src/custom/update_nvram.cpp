// Boot environment checksum repair, and the nvram entry setter of the "/dev/hal_nvram" driver.
#include "update_nvram.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "update_check.h"
#include "update_context.h"
#include "update_devinfo.h"
#include "update_log.h"
#include "update_mtd.h"
#include "update_package.h"
#include "update_raii.h"
#include "update_devpath.h"
#include "update_resume.h"

namespace {

// The firmware lines whose boot environments need the repair (first 15 characters).
constexpr const char* kAffectedInner[] = {"QKTWA714M052C28", "HKTWA714M050C46"};
constexpr size_t kInnerPrefixLen = 15;
// Boards of those lines that never need it.
constexpr const char* kExemptBoards[] = {"DXQ-K410-P24@32-B", "DXQ-K410-P24@64-B"};

// The two characters at 0-based position ulPos, as a bounded compare sees them: a text that
// ends earlier yields what is left of it (possibly nothing), never bytes past its end.
const char* TwoAt(const char* pszText, size_t ulPos)
{
    size_t ulLen = strnlen(pszText, ulPos);
    return pszText + ulLen;
}

int CompareTwo(const char* pszText, size_t ulPos, const char* pszWith)
{
    return strncmp(TwoAt(pszText, ulPos), pszWith, 2);
}

// One environment copy on its device.
struct ENV_COPY_S {
    const char* pszDev;
    const char* pszTag;  // "Env" or "BakEnv" in the messages
    UniqueFd fd;
    uint8_t* pucBuf;
    uint32_t ulLen;      // bytes erased and written: S, or the whole partition when shorter
};

// Bytes the copy occupies on its device: S, cut to the partition's size. The erase and the
// write cannot reach past the end of a partition, so a smaller one is covered as a whole.
uint32_t CopyLength(int iFd, uint32_t ulSize)
{
    off_t lEnd = lseek(iFd, 0, SEEK_END);
    if (lEnd > 0 && static_cast<uint64_t>(lEnd) < ulSize) {
        return static_cast<uint32_t>(lEnd);
    }
    return ulSize;
}

// The copy's range holds no bad block (MEMGETBADBLOCK for each erase block). A device that
// tells no block structure (no MEMGETINFO) or keeps no bad-block table has none to report.
bool RangeIsGood(int iFd, uint32_t ulLen)
{
    mtd_info_user stInfo = {};
    if (UPDATE_MtdInfo(iFd, &stInfo) != 0 || stInfo.erasesize == 0) {
        return true;
    }
    for (uint64_t ullBlock = 0; ullBlock < ulLen; ullBlock += stInfo.erasesize) {
        int iBad = UPDATE_MtdBlockIsBad(iFd, ullBlock);
        if (iBad > 0 || (iBad < 0 && errno != EOPNOTSUPP && errno != ENOTTY)) {
            return false;
        }
    }
    return true;
}

constexpr int kEnvBroken = 0;
constexpr int kEnvOld = 1;
constexpr int kEnvRepaired = 2;

uint32_t StoredCrc(const uint8_t* pucBuf)
{
    return static_cast<uint32_t>(pucBuf[0]) | (static_cast<uint32_t>(pucBuf[1]) << 8) |
           (static_cast<uint32_t>(pucBuf[2]) << 16) | (static_cast<uint32_t>(pucBuf[3]) << 24);
}

// Whether a copy as read holds an environment: its checksum matches over the block of this
// repair (repaired already) or over the other block size (as the boot loader left it).
int CopyState(const ENV_COPY_S& stCopy, uint32_t ulSize)
{
    const uint32_t ulStored = StoredCrc(stCopy.pucBuf);
    if (UPDATE_Crc32(0, stCopy.pucBuf + 4, ulSize - 4) == ulStored) {
        return kEnvRepaired;
    }
    const uint32_t ulOther = ulSize == UPDATE_ENV_SIZE_NEW ? UPDATE_ENV_SIZE_OLD : UPDATE_ENV_SIZE_NEW;
    // The buffer holds the smaller block whole; past what was read it is zero, as the repair
    // of an old block would have covered it.
    if (ulOther <= UPDATE_ENV_BUF_SIZE && UPDATE_Crc32(0, stCopy.pucBuf + 4, ulOther - 4) == ulStored) {
        return kEnvOld;
    }
    return kEnvBroken;
}

// The copy on flash equals what was written.
bool ReadsBack(const ENV_COPY_S& stCopy)
{
    UniqueMem<uint8_t> check(static_cast<uint8_t*>(malloc(stCopy.ulLen)));
    return check && UPDATE_MtdRead(stCopy.fd.get(), 0, check.get(), stCopy.ulLen) == static_cast<ssize_t>(stCopy.ulLen) &&
           memcmp(check.get(), stCopy.pucBuf, stCopy.ulLen) == 0;
}

uint32_t EraseBlocks(int iFd, uint32_t ulLen)
{
    mtd_info_user stInfo = {};
    if (UPDATE_MtdInfo(iFd, &stInfo) != 0 || stInfo.erasesize == 0) {
        return 0;
    }
    return (ulLen + stInfo.erasesize - 1) / stInfo.erasesize;
}

}  // namespace

int UPDATE_IsEnvVersionNew(const char* pszImagePubVersion)
{
    int iMajor = CompareTwo(pszImagePubVersion, 3, "22");
    if (iMajor > 0) {
        return 1;
    }
    return (iMajor == 0 && CompareTwo(pszImagePubVersion, 6, "15") >= 0) ? 1 : 0;
}

int UPDATE_NeedEnvRepairFor(const char* pszInnerVersion, const char* pszBoardType,
                            const char* pszImagePubVersion, const char* pszUbootVersion)
{
    bool bAffected = false;
    for (const char* pszLine : kAffectedInner) {
        bAffected = bAffected || strncmp(pszInnerVersion, pszLine, kInnerPrefixLen) == 0;
    }
    if (!bAffected) {
        return 0;
    }
    for (const char* pszBoard : kExemptBoards) {
        if (strcmp(pszBoardType, pszBoard) == 0) {
            return 0;
        }
    }
    if (UPDATE_IsEnvVersionNew(pszImagePubVersion) == 0) {
        UPDATE_LOG_AS(UPDATE_MOD_NVRAM, "Image need to update env");
        return 1;
    }
    if (CompareTwo(pszUbootVersion, 2, "58") < 0) {
        UPDATE_LOG_AS(UPDATE_MOD_NVRAM, "Local need to update env");
        return 1;
    }
    return 0;
}

int UPDATE_NeedEnvRepair(const UPDATE_RUN_S* pstRun)
{
    char szUboot[UPDATE_PROBE_SIZE] = {};
    char szBoard[UPDATE_PROBE_SIZE] = {};
    snprintf(szBoard, sizeof(szBoard), "%s", UPDATE_UNKNOWN);
    (void)UPDATE_GetUbootVersion(szUboot);
    (void)UPDATE_GetBoardType(szBoard);
    return UPDATE_NeedEnvRepairFor(pstRun->szLocalInnerVersion, szBoard, pstRun->szImagePubVersion, szUboot);
}

int UPDATE_RepairEnvCrc(UPDATE_RUN_S* pstRun)
{
    const bool bNew = UPDATE_IsEnvVersionNew(pstRun->szImagePubVersion) != 0;
    const uint32_t ulSize = bNew ? UPDATE_ENV_SIZE_NEW : UPDATE_ENV_SIZE_OLD;
    const uint32_t ulCrcLen = ulSize - 4;

    UniqueMem<uint8_t> env(static_cast<uint8_t*>(malloc(UPDATE_ENV_BUF_SIZE)));
    if (!env) {
        UPDATE_LOG_AS(UPDATE_MOD_NVRAM, "malloc environment failed.");
        return -1;
    }
    UniqueMem<uint8_t> bak(static_cast<uint8_t*>(malloc(UPDATE_ENV_BUF_SIZE)));
    if (!bak) {
        UPDATE_LOG_AS(UPDATE_MOD_NVRAM, "malloc environment_bak failed.");
        return -1;
    }
    UniqueMem<FLASH_ERASE_INFO_S> erase(static_cast<FLASH_ERASE_INFO_S*>(malloc(sizeof(FLASH_ERASE_INFO_S))));
    if (!erase) {
        UPDATE_LOG_AS(UPDATE_MOD_NVRAM, "malloc FLASH_ERASE_INFO_S failed.");
        return -1;
    }
    memset(env.get(), 0, ulSize);
    memset(bak.get(), 0, ulSize);
    memset(erase.get(), 0, sizeof(FLASH_ERASE_INFO_S));

    ENV_COPY_S astCopy[2] = {
        {UPDATE_ENV_MTD, "Env", UniqueFd(), env.get(), ulSize},
        {UPDATE_BAKENV_MTD, "BakEnv", UniqueFd(), bak.get(), ulSize},
    };
    for (ENV_COPY_S& stCopy : astCopy) {
        stCopy.fd.reset(UPDATE_MtdOpen(stCopy.pszDev, O_RDWR | O_SYNC));
        if (!stCopy.fd) {
            UPDATE_LOG_AS(UPDATE_MOD_NVRAM, "Failed to open %s", stCopy.pszDev);
            return -1;
        }
        stCopy.ulLen = CopyLength(stCopy.fd.get(), ulSize);
    }
    // One read of S bytes per copy; a shorter read leaves the rest zero.
    for (ENV_COPY_S& stCopy : astCopy) {
        if (UPDATE_MtdRead(stCopy.fd.get(), 0, stCopy.pucBuf, ulSize) < 0) {
            UPDATE_LOG_AS(UPDATE_MOD_NVRAM, "%s Failed to read flash", stCopy.pszTag);
            return -1;
        }
    }
    // Both ranges are checked before anything is erased: an erase would stop at a bad block
    // and leave the copy half erased.
    for (ENV_COPY_S& stCopy : astCopy) {
        if (!RangeIsGood(stCopy.fd.get(), stCopy.ulLen)) {
            UPDATE_LOG_AS(UPDATE_MOD_NVRAM, "%s Failed to erase flash stFhEraseInfo (0x%x, 0x%x), lRet=%d\n",
                          stCopy.pszTag, 0U, stCopy.ulLen, -1);
            return -1;
        }
    }
    // The copies are rewritten one after the other, and the second is touched only once the
    // first reads back as written: whenever power is cut, at least one copy holds a whole
    // environment with a good checksum. A copy that holds none (a repair cut short) takes the
    // environment of the other copy; copies that both hold one keep their own.
    const int iState[2] = {CopyState(astCopy[0], ulSize), CopyState(astCopy[1], ulSize)};
    for (int i = 0; i < 2; ++i) {
        if (iState[i] == kEnvBroken && iState[1 - i] != kEnvBroken) {
            memcpy(astCopy[i].pucBuf + 4, astCopy[1 - i].pucBuf + 4, ulSize - 4);
            UPDATE_LOG_AS(UPDATE_MOD_NVRAM, "%s holds no valid environment: it takes the one of %s.",
                          astCopy[i].pszDev, astCopy[1 - i].pszDev);
        }
    }
    for (int i = 0; i < 2; ++i) {
        ENV_COPY_S& stCopy = astCopy[i];
        uint32_t ulCrc = UPDATE_Crc32(0, stCopy.pucBuf + 4, ulCrcLen);
        const bool bDone = iState[i] == kEnvRepaired;
        stCopy.pucBuf[0] = static_cast<uint8_t>(ulCrc);
        stCopy.pucBuf[1] = static_cast<uint8_t>(ulCrc >> 8);
        stCopy.pucBuf[2] = static_cast<uint8_t>(ulCrc >> 16);
        stCopy.pucBuf[3] = static_cast<uint8_t>(ulCrc >> 24);
        if (bDone) {
            // Already carries the checksum of this block (a repair that was cut after it).
            UPDATE_AddErasesSaved(pstRun, EraseBlocks(stCopy.fd.get(), stCopy.ulLen));
            continue;
        }
        erase.get()->start = 0;
        erase.get()->length = stCopy.ulLen;
        int iRet = UPDATE_MtdErase(stCopy.fd.get(), erase.get());
        if (iRet != 0) {
            UPDATE_LOG_AS(UPDATE_MOD_NVRAM, "%s Failed to erase flash stFhEraseInfo (0x%x, 0x%x), lRet=%d\n",
                          stCopy.pszTag, erase.get()->start, erase.get()->length, iRet);
            if (errno != EIO) {
                return -1; // refused: nothing was erased
            }
            // Blocks before the failing one may be erased: the copy is written back all the same.
        }
        ssize_t lWritten = UPDATE_MtdWrite(stCopy.fd.get(), 0, stCopy.pucBuf, stCopy.ulLen);
        if (lWritten < 0 || static_cast<size_t>(lWritten) != stCopy.ulLen) {
            UPDATE_LOG_AS(UPDATE_MOD_NVRAM, "Failed to wirte bakenv");
            return -1;
        }
        if (iRet != 0 || !ReadsBack(stCopy)) {
            UPDATE_LOG_AS(UPDATE_MOD_NVRAM, "%s does not read back as written: %s is left as it is.", stCopy.pszDev,
                          astCopy[1 - i].pszDev);
            return -1;
        }
    }
    return 0;
}

int SetEnvToFlash(NVRAM_ENV_S* pstEnv)
{
    UniqueFd fd(open(DevicePath(UPDATE_HAL_NVRAM_DEV).c_str(), O_RDWR | O_CLOEXEC));
    if (!fd) {
        UPDATE_PRINT("open %s failed in %s at line %d\n", UPDATE_HAL_NVRAM_DEV, "SetEnvToFlash", __LINE__);
        return -1;
    }
    if (pstEnv == nullptr) {
        return -1;
    }
    if (ioctl(fd.get(), UPDATE_NVRAM_SET_REQ, pstEnv) < 0) {
        int iErr = errno;
        UPDATE_PRINT("Failed to set nvram value(%.*s) of %.*s, errno(%s)\n", static_cast<int>(sizeof(pstEnv->szEnvValue)),
                     pstEnv->szEnvValue, static_cast<int>(sizeof(pstEnv->szEnvName)), pstEnv->szEnvName,
                     strerror(iErr));
        return -1;
    }
    return 0;
}
