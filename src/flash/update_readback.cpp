// Read-back of a partition against the image written to it: one comparison, read through the
// MTD device, bad blocks skipped as the writer skips them.
#include "update_readback.h"

#include "mtd_abi.h"
#include "update_devpath.h"
#include "update_raii.h"
#include "update_workfile.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

constexpr const char* kWholeChip = "/dev/mtd0";
constexpr uint32_t kFlashTypeNor = 1;
constexpr uint32_t kDefaultBlock = 128 * 1024; // a plain file (no MTD geometry)
constexpr uint32_t kDefaultPage = 2048;
constexpr uint64_t kPiece = 256 * 1024;

// Reads exactly ulLen bytes at ullOffset. false on a short read or an error (an uncorrectable
// ECC error shows as EBADMSG).
bool ReadAll(int iFd, uint8_t* pucBuf, size_t ulLen, uint64_t ullOffset)
{
    size_t ulDone = 0;
    while (ulDone < ulLen) {
        ssize_t lRead = pread(iFd, pucBuf + ulDone, ulLen - ulDone, static_cast<off_t>(ullOffset + ulDone));
        if (lRead < 0 && errno == EINTR) {
            continue;
        }
        if (lRead <= 0) {
            return false;
        }
        ulDone += static_cast<size_t>(lRead);
    }
    return true;
}

bool AllErased(const uint8_t* pucBuf, size_t ulLen)
{
    return std::all_of(pucBuf, pucBuf + ulLen, [](uint8_t uc) { return uc == 0xff; });
}

struct GEOMETRY_S {
    uint32_t ulBlock;
    uint32_t ulPage;
    uint64_t ullSize; // 0: unknown (plain file)
    bool bNand;
    bool bMtd;
};

GEOMETRY_S Geometry(int iFd)
{
    mtd_info_user stInfo = {};
    if (ioctl(iFd, MEMGETINFO, &stInfo) == 0 && stInfo.erasesize != 0) {
        return {stInfo.erasesize, stInfo.writesize != 0 ? stInfo.writesize : kDefaultPage, stInfo.size,
                stInfo.type == MTD_NANDFLASH || stInfo.type == MTD_MLCNANDFLASH, true};
    }
    return {kDefaultBlock, kDefaultPage, 0, false, false};
}

bool IsBad(int iFd, const GEOMETRY_S& stGeo, uint64_t ullBlock)
{
    if (!stGeo.bNand) {
        return false;
    }
    int64_t llOffset = static_cast<int64_t>(ullBlock);
    return ioctl(iFd, MEMGETBADBLOCK, &llOffset) > 0;
}

enum class OUTCOME_E { Same, Differs, DeviceRead, DeviceEnd, ImageRead };

struct COMPARE_S {
    OUTCOME_E eOutcome;
    uint64_t ullAt;   // image offset of the first byte not found on the device
    bool bFirst;      // that byte lies in the first piece compared
    bool bBegun;      // the first page there is erased or the image's own (the writer got here)
};

/// The one comparison: ullLength image bytes of iImage from ullImageOffset against the device
/// from ullDevStart; with bSkipBad, bad erase blocks are skipped as the NAND writer skips them.
/// Pieces stay within one erase block, so that a bad block is seen before it is read.
COMPARE_S Compare(int iDev, const GEOMETRY_S& stGeo, bool bSkipBad, uint64_t ullDevStart, int iImage,
                  uint64_t ullImageOffset, uint64_t ullLength)
{
    const uint64_t ullChunk = std::min<uint64_t>(stGeo.ulBlock, kPiece);
    UniqueMem<uint8_t> flash(static_cast<uint8_t*>(malloc(ullChunk)));
    UniqueMem<uint8_t> image(static_cast<uint8_t*>(malloc(ullChunk)));
    if (!flash || !image) {
        return {OUTCOME_E::ImageRead, 0, true, false};
    }
    uint64_t ullDev = ullDevStart; // where the next image byte lies
    uint64_t ullDone = 0;
    bool bFirst = true;
    while (ullDone < ullLength) {
        if (bSkipBad && ullDev % stGeo.ulBlock == 0) {
            while ((stGeo.ullSize == 0 || ullDev < stGeo.ullSize) && IsBad(iDev, stGeo, ullDev)) {
                ullDev += stGeo.ulBlock;
            }
        }
        if (stGeo.ullSize != 0 && ullDev >= stGeo.ullSize) {
            return {OUTCOME_E::DeviceEnd, ullDone, bFirst, false}; // the image cannot lie there whole
        }
        uint64_t ullTake = std::min<uint64_t>({ullLength - ullDone, stGeo.ulBlock - ullDev % stGeo.ulBlock, ullChunk});
        if (stGeo.ullSize != 0) {
            ullTake = std::min<uint64_t>(ullTake, stGeo.ullSize - ullDev);
        }
        const size_t ulLen = static_cast<size_t>(ullTake);
        if (!ReadAll(iImage, image.get(), ulLen, ullImageOffset + ullDone)) {
            return {OUTCOME_E::ImageRead, ullDone, bFirst, false};
        }
        if (!ReadAll(iDev, flash.get(), ulLen, ullDev)) {
            return {OUTCOME_E::DeviceRead, ullDone, bFirst, false};
        }
        if (memcmp(flash.get(), image.get(), ulLen) != 0) {
            size_t i = 0;
            while (flash.get()[i] == image.get()[i]) {
                ++i;
            }
            const size_t ulPage = std::min<size_t>(ulLen, stGeo.ulPage);
            const bool bBegun = AllErased(flash.get(), ulPage) || memcmp(flash.get(), image.get(), ulPage) == 0;
            return {OUTCOME_E::Differs, ullDone + i, bFirst, bBegun};
        }
        bFirst = false;
        ullDone += ullTake;
        ullDev += ullTake;
    }
    return {OUTCOME_E::Same, ullLength, bFirst, true};
}

} // namespace

int UPDATE_ReadBackState(const UPDATE_IMAGE_REF_S* pstImage)
{
    if (pstImage == nullptr || pstImage->pszMtd == nullptr ||
        (pstImage->iImageFd < 0 && pstImage->pszBinFile == nullptr)) {
        return UPDATE_PART_UNREAD;
    }
    const bool bNor = pstImage->ulFlashType == kFlashTypeNor;
    UniqueFd dev(open(DevicePath(bNor ? kWholeChip : pstImage->pszMtd).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    // The verified private copy holds the image alone; without one, the package file.
    UniqueFd bin(pstImage->iImageFd < 0 ? UPDATE_OpenReadFile(pstImage->pszBinFile) : -1);
    const int iImage = pstImage->iImageFd >= 0 ? pstImage->iImageFd : bin.get();
    const uint64_t ullImageOffset = pstImage->iImageFd >= 0 ? 0 : pstImage->ulFileOffset;
    if (!dev || iImage < 0) {
        return UPDATE_PART_UNREAD;
    }
    const GEOMETRY_S stGeo = Geometry(dev.get());
    const COMPARE_S stCmp = Compare(dev.get(), stGeo, !bNor, bNor ? pstImage->ulFlashOffset : 0, iImage,
                                    ullImageOffset, pstImage->ulFileLength);
    switch (stCmp.eOutcome) {
    case OUTCOME_E::Same:
        return UPDATE_PART_HOLDS;
    case OUTCOME_E::ImageRead:
        return UPDATE_PART_UNREAD;
    case OUTCOME_E::DeviceRead:
        return stCmp.bFirst ? UPDATE_PART_UNREAD : UPDATE_PART_EMPTY;
    case OUTCOME_E::DeviceEnd:
        return UPDATE_PART_EMPTY;
    case OUTCOME_E::Differs:
        break;
    }
    // Began as the image: a write cut short. Otherwise the first page tells whether the writer
    // got here: erased, or the image's own.
    if (!stCmp.bFirst) {
        return UPDATE_PART_EMPTY;
    }
    return stCmp.bBegun ? UPDATE_PART_EMPTY : UPDATE_PART_OTHER;
}

bool UPDATE_PartitionHoldsImage(const UPDATE_IMAGE_REF_S* pstImage)
{
    return UPDATE_ReadBackState(pstImage) == UPDATE_PART_HOLDS;
}

uint32_t UPDATE_PartitionEraseBlocks(const char* pszMtd)
{
    UniqueFd dev(open(DevicePath(pszMtd).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!dev) {
        return 0;
    }
    const GEOMETRY_S stGeo = Geometry(dev.get());
    if (stGeo.ullSize == 0) {
        return 0;
    }
    uint32_t ulBlocks = 0;
    for (uint64_t ullBlock = 0; ullBlock < stGeo.ullSize; ullBlock += stGeo.ulBlock) {
        if (!IsBad(dev.get(), stGeo, ullBlock)) {
            ++ulBlocks;
        }
    }
    return ulBlocks;
}

UPDATE_READBACK_E UPDATE_ReadBackCompare(const char* pszMtd, bool bNand, uint64_t ullFlashOffset, const char* pszImage,
                                         uint64_t ullImageOffset, uint64_t ullLength, uint64_t* pullAt)
{
    if (pullAt != nullptr) {
        *pullAt = 0;
    }
    UniqueFd dev(open(DevicePath(pszMtd).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat stDev {};
    if (!dev || fstat(dev.get(), &stDev) != 0 || !S_ISCHR(stDev.st_mode)) {
        return UPDATE_READBACK_NO_MTD;
    }
    GEOMETRY_S stGeo = Geometry(dev.get());
    if (!stGeo.bMtd || stGeo.ullSize == 0) {
        return UPDATE_READBACK_NO_MTD;
    }
    stGeo.bNand = stGeo.bNand && bNand;
    // The image is the writer's input as named on its command line: the private copy
    // ("/proc/<pid>/fd/<n>") or the package file.
    UniqueFd image(open(pszImage, O_RDONLY | O_CLOEXEC));
    if (!image) {
        return UPDATE_READBACK_ERROR;
    }
    const COMPARE_S stCmp =
        Compare(dev.get(), stGeo, bNand, bNand ? 0 : ullFlashOffset, image.get(), ullImageOffset, ullLength);
    if (pullAt != nullptr) {
        *pullAt = stCmp.ullAt;
    }
    switch (stCmp.eOutcome) {
    case OUTCOME_E::Same:
        return UPDATE_READBACK_SAME;
    case OUTCOME_E::ImageRead:
        return UPDATE_READBACK_ERROR;
    case OUTCOME_E::Differs:
    case OUTCOME_E::DeviceRead: // an uncorrectable page is no written image
    case OUTCOME_E::DeviceEnd:
        break;
    }
    return UPDATE_READBACK_DIFFERS;
}
