// Byte-order loads and stores, and full reads and writes, shared by the package modules.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>

#include "update_raii.h"

namespace pkgio {

/// Reads iFd from its offset to the end of the file in blocks of ulBlock bytes and hands each
/// block to fn(data, length). 0 at the end of the file, -1 when no buffer can be had, -2 when
/// a read fails.
template <typename Fn>
int ReadBlocks(int iFd, size_t ulBlock, Fn&& fn)
{
    UniqueMem<uint8_t> buf(static_cast<uint8_t*>(malloc(ulBlock)));
    if (!buf) {
        return -1;
    }
    for (;;) {
        ssize_t lGot = read(iFd, buf.get(), ulBlock);
        if (lGot < 0 && errno == EINTR) {
            continue;
        }
        if (lGot < 0) {
            return -2;
        }
        if (lGot == 0) {
            return 0;
        }
        fn(buf.get(), static_cast<size_t>(lGot));
    }
}

inline uint32_t LoadLe32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

inline void StoreLe32(uint8_t* p, uint32_t ulValue)
{
    p[0] = static_cast<uint8_t>(ulValue);
    p[1] = static_cast<uint8_t>(ulValue >> 8);
    p[2] = static_cast<uint8_t>(ulValue >> 16);
    p[3] = static_cast<uint8_t>(ulValue >> 24);
}

inline uint32_t LoadBe32(const uint8_t* p)
{
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

// Reads until ulLen bytes arrived or the file ends, from lOffset on, or from the file position
// when lOffset is negative. Returns the count, or -1 on a read error.
inline ssize_t ReadFull(int iFd, void* pBuf, size_t ulLen, off_t lOffset = -1)
{
    size_t ulDone = 0;
    while (ulDone < ulLen) {
        uint8_t* pDst = static_cast<uint8_t*>(pBuf) + ulDone;
        ssize_t lRet = lOffset < 0 ? read(iFd, pDst, ulLen - ulDone)
                                   : pread(iFd, pDst, ulLen - ulDone, lOffset + static_cast<off_t>(ulDone));
        if (lRet < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        if (lRet == 0) {
            break;
        }
        ulDone += static_cast<size_t>(lRet);
    }
    return static_cast<ssize_t>(ulDone);
}

inline int WriteFull(int iFd, const void* pBuf, size_t ulLen)
{
    size_t ulDone = 0;
    while (ulDone < ulLen) {
        ssize_t lRet = write(iFd, static_cast<const uint8_t*>(pBuf) + ulDone, ulLen - ulDone);
        if (lRet < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        if (lRet == 0) {
            errno = EIO;
            return -1;
        }
        ulDone += static_cast<size_t>(lRet);
    }
    return 0;
}

} // namespace pkgio
