// Whole transfers at an offset.
#include "update_fileio.h"

#include <cerrno>
#include <unistd.h>

namespace {

// Moves whole byte ranges between buffers and descriptors. This loop serves UPDATE_ReadAt and
// UPDATE_WriteAt with pread or pwrite passed in, and each turn shifts buffer, count and offset by
// ulDone: if 60 of 100 bytes move, the next call asks for 40 at ullOffset + 60.
template <typename Byte, typename Io>
ssize_t RepeatAt(Io pfnIo, int iFd, uint64_t ullOffset, Byte* pucBuf, size_t ulCount)
{
    size_t ulDone = 0;
    while (ulDone < ulCount) {
        ssize_t lMoved = pfnIo(iFd, pucBuf + ulDone, ulCount - ulDone, static_cast<off_t>(ullOffset + ulDone));
        if (lMoved < 0) {
            if (errno == EINTR) {
                continue;
            }
            // Progress outranks the error, so a caller must compare the count; UPDATE_CopyAll
            // advances by it and meets a lasting error on its next read.
            return ulDone > 0 ? static_cast<ssize_t>(ulDone) : lMoved;
        }
        // Zero is the end of the file for a read; without the break the loop would spin there.
        if (lMoved == 0) {
            break;
        }
        ulDone += static_cast<size_t>(lMoved);
    }
    return static_cast<ssize_t>(ulDone);
}

} // namespace

ssize_t UPDATE_ReadAt(int iFd, uint64_t ullOffset, void* pBuf, size_t ulCount)
{
    return RepeatAt(pread, iFd, ullOffset, static_cast<uint8_t*>(pBuf), ulCount);
}

ssize_t UPDATE_WriteAt(int iFd, uint64_t ullOffset, const void* pBuf, size_t ulCount)
{
    return RepeatAt(pwrite, iFd, ullOffset, static_cast<const uint8_t*>(pBuf), ulCount);
}

bool UPDATE_ReadAllAt(int iFd, uint64_t ullOffset, void* pBuf, size_t ulCount)
{
    return UPDATE_ReadAt(iFd, ullOffset, pBuf, ulCount) == static_cast<ssize_t>(ulCount);
}

bool UPDATE_WriteAll(int iFd, const void* pBuf, size_t ulCount)
{
    const uint8_t* pucBuf = static_cast<const uint8_t*>(pBuf);
    while (ulCount > 0) {
        const ssize_t lWritten = write(iFd, pucBuf, ulCount);
        if (lWritten < 0 && errno == EINTR) {
            continue;
        }
        if (lWritten <= 0) {
            // A write that returns 0 sets no errno, so a stale value would reach the caller.
            if (lWritten == 0) {
                errno = ENOSPC;
            }
            return false;
        }
        pucBuf += lWritten;
        ulCount -= static_cast<size_t>(lWritten);
    }
    return true;
}

int UPDATE_CopyAll(int iSrcFd, int iDstFd)
{
    char acBuf[64 * 1024];
    for (uint64_t ullPos = 0;;) {
        // For 100000 bytes the reads give 65536, 34464 and then 0, which ends the copy.
        const ssize_t lRead = UPDATE_ReadAt(iSrcFd, ullPos, acBuf, sizeof(acBuf));
        if (lRead < 0) {
            return -1;
        }
        if (lRead == 0) {
            return 0;
        }
        if (!UPDATE_WriteAll(iDstFd, acBuf, static_cast<size_t>(lRead))) {
            return -1;
        }
        ullPos += static_cast<uint64_t>(lRead);
    }
}
