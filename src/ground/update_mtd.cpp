// MTD character devices: the requests of mtd_abi.h and whole transfers at an offset.
#include "update_mtd.h"

#include "update_devpath.h"
#include "update_fileio.h"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

int UPDATE_MtdOpen(const char* pszDev, int iFlags)
{
    return open(DevicePath(pszDev).c_str(), iFlags | O_CLOEXEC);
}

int UPDATE_MtdInfo(int iFd, mtd_info_user* pstInfo)
{
    return ioctl(iFd, MEMGETINFO, pstInfo);
}

bool UPDATE_MtdIsNand(const mtd_info_user& stInfo)
{
    // Other types, such as NOR, give false.
    return stInfo.type == MTD_NANDFLASH || stInfo.type == MTD_MLCNANDFLASH;
}

int UPDATE_MtdBlockIsBad(int iFd, uint64_t ullOffset)
{
    // The request takes a pointer to a signed 64-bit offset, so the value is copied into a local
    // of that type.
    int64_t llOffset = static_cast<int64_t>(ullOffset);
    return ioctl(iFd, MEMGETBADBLOCK, &llOffset);
}

uint32_t UPDATE_MtdBadBlocks(int iFd, const mtd_info_user& stInfo)
{
    uint32_t ulBad = 0;
    // A zero step would keep the loop below at block 0 for ever.
    if (stInfo.erasesize == 0) {
        return 0;
    }
    // The 64-bit offset cannot wrap near the top of a 32-bit size. A device of 0x8000000 bytes
    // with 0x20000-byte erase blocks takes 1024 queries.
    for (uint64_t ullBlock = 0; ullBlock < stInfo.size; ullBlock += stInfo.erasesize) {
        if (UPDATE_MtdBlockIsBad(iFd, ullBlock) > 0) {
            ++ulBad;
        }
    }
    return ulBad;
}

int UPDATE_MtdErase(int iFd, const FLASH_ERASE_INFO_S* pstErase)
{
    return ioctl(iFd, MEMERASE, pstErase);
}

int UPDATE_MtdUnlock(int iFd, const FLASH_ERASE_INFO_S* pstRange)
{
    return ioctl(iFd, MEMUNLOCK, pstRange);
}

ssize_t UPDATE_MtdRead(int iFd, uint64_t ullOffset, void* pBuf, size_t ulCount)
{
    // The offset goes with the call, and the retry rules are those of UPDATE_ReadAt.
    return UPDATE_ReadAt(iFd, ullOffset, pBuf, ulCount);
}

ssize_t UPDATE_MtdWrite(int iFd, uint64_t ullOffset, const void* pBuf, size_t ulCount)
{
    return UPDATE_WriteAt(iFd, ullOffset, pBuf, ulCount);
}
