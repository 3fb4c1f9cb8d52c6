// Read-back of a partition write through the MTD device.
#include "update_readback.h"

#include "mtd_abi.h"
#include "update_devpath.h"
#include "update_raii.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr uint64_t kPiece = 256 * 1024;

// Reads exactly ulLen bytes at lOffset. false on a short read or an error (an uncorrectable ECC
// error shows as EBADMSG).
bool ReadAt(int iFd, uint8_t* pucBuf, size_t ulLen, off_t lOffset)
{
    size_t ulDone = 0;
    while (ulDone < ulLen) {
        ssize_t lGot = pread(iFd, pucBuf + ulDone, ulLen - ulDone, lOffset + static_cast<off_t>(ulDone));
        if (lGot < 0 && errno == EINTR) {
            continue;
        }
        if (lGot <= 0) {
            return false;
        }
        ulDone += static_cast<size_t>(lGot);
    }
    return true;
}

} // namespace

UPDATE_READBACK_E UPDATE_ReadBackCompare(const char* pszMtd, bool bNand, uint64_t ullFlashOffset, const char* pszImage,
                                         uint64_t ullImageOffset, uint64_t ullLength, uint64_t* pullAt)
{
    if (pullAt != nullptr) {
        *pullAt = 0;
    }
    UniqueFd dev(open(DevicePath(pszMtd).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat stDev {};
    mtd_info_user stInfo = {};
    if (!dev || fstat(dev.get(), &stDev) != 0 || !S_ISCHR(stDev.st_mode) ||
        ioctl(dev.get(), MEMGETINFO, &stInfo) != 0 || stInfo.size == 0) {
        return UPDATE_READBACK_NO_MTD;
    }
    UniqueFd image(open(pszImage, O_RDONLY | O_CLOEXEC));
    if (!image) {
        return UPDATE_READBACK_ERROR;
    }
    const uint64_t ullStep = bNand && stInfo.erasesize != 0 ? std::min<uint64_t>(stInfo.erasesize, kPiece) : kPiece;
    UniqueMem<uint8_t> devBuf(static_cast<uint8_t*>(malloc(ullStep)));
    UniqueMem<uint8_t> imgBuf(static_cast<uint8_t*>(malloc(ullStep)));
    if (!devBuf || !imgBuf) {
        return UPDATE_READBACK_ERROR;
    }
    uint64_t ullDevPos = bNand ? 0 : ullFlashOffset;
    uint64_t ullDone = 0;
    while (ullDone < ullLength) {
        if (ullDevPos >= stInfo.size) {
            break; // the device ended before the image
        }
        if (bNand && stInfo.erasesize != 0 && ullDevPos % stInfo.erasesize == 0) {
            int64_t llBlock = static_cast<int64_t>(ullDevPos);
            if (ioctl(dev.get(), MEMGETBADBLOCK, &llBlock) > 0) {
                ullDevPos += stInfo.erasesize;
                continue;
            }
        }
        // Within one erase block at a time, so that a bad block is seen before it is read.
        uint64_t ullTake = std::min<uint64_t>(ullStep, ullLength - ullDone);
        if (bNand && stInfo.erasesize != 0) {
            ullTake = std::min<uint64_t>(ullTake, stInfo.erasesize - ullDevPos % stInfo.erasesize);
        }
        ullTake = std::min<uint64_t>(ullTake, stInfo.size - ullDevPos);
        if (!ReadAt(image.get(), imgBuf.get(), static_cast<size_t>(ullTake),
                    static_cast<off_t>(ullImageOffset + ullDone))) {
            return UPDATE_READBACK_ERROR;
        }
        if (!ReadAt(dev.get(), devBuf.get(), static_cast<size_t>(ullTake), static_cast<off_t>(ullDevPos))) {
            if (pullAt != nullptr) {
                *pullAt = ullDone;
            }
            return UPDATE_READBACK_DIFFERS; // an uncorrectable page is no written image
        }
        if (memcmp(devBuf.get(), imgBuf.get(), static_cast<size_t>(ullTake)) != 0) {
            if (pullAt != nullptr) {
                size_t i = 0;
                while (devBuf.get()[i] == imgBuf.get()[i]) {
                    ++i;
                }
                *pullAt = ullDone + i;
            }
            return UPDATE_READBACK_DIFFERS;
        }
        ullDone += ullTake;
        ullDevPos += ullTake;
    }
    if (ullDone < ullLength) {
        if (pullAt != nullptr) {
            *pullAt = ullDone;
        }
        return UPDATE_READBACK_DIFFERS;
    }
    return UPDATE_READBACK_SAME;
}

bool UPDATE_PartitionHoldsImage(const char* pszMtd, const char* pszImage, uint64_t ullImageOffset, uint64_t ullLength)
{
    return UPDATE_ReadBackCompare(pszMtd, true, 0, pszImage, ullImageOffset, ullLength, nullptr) ==
           UPDATE_READBACK_SAME;
}
