// Read-back of a partition against the image written to it.
#include "update_readback.h"

#include "mtd_abi.h"
#include "update_devpath.h"
#include "update_raii.h"
#include "update_workfile.h"

#include <fcntl.h>
#include <sys/ioctl.h>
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
constexpr uint32_t kMaxChunk = 128 * 1024;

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
};

GEOMETRY_S Geometry(int iFd)
{
    mtd_info_user stInfo = {};
    if (ioctl(iFd, MEMGETINFO, &stInfo) == 0 && stInfo.erasesize != 0) {
        return {stInfo.erasesize, stInfo.writesize != 0 ? stInfo.writesize : kDefaultPage, stInfo.size,
                stInfo.type == MTD_NANDFLASH || stInfo.type == MTD_MLCNANDFLASH};
    }
    return {kDefaultBlock, kDefaultPage, 0, false};
}

bool IsBad(int iFd, const GEOMETRY_S& stGeo, uint64_t ullBlock)
{
    if (!stGeo.bNand) {
        return false;
    }
    int64_t llOffset = static_cast<int64_t>(ullBlock);
    return ioctl(iFd, MEMGETBADBLOCK, &llOffset) > 0;
}

} // namespace

int UPDATE_ReadBackState(const UPDATE_IMAGE_REF_S* pstImage)
{
    if (pstImage == nullptr || pstImage->pszMtd == nullptr || pstImage->pszBinFile == nullptr) {
        return UPDATE_PART_UNREAD;
    }
    const bool bNor = pstImage->ulFlashType == kFlashTypeNor;
    UniqueFd dev(open(DevicePath(bNor ? kWholeChip : pstImage->pszMtd).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    UniqueFd bin(UPDATE_OpenReadFile(pstImage->pszBinFile));
    if (!dev || !bin) {
        return UPDATE_PART_UNREAD;
    }
    const GEOMETRY_S stGeo = Geometry(dev.get());
    const uint32_t ulChunk = std::min(stGeo.ulBlock, kMaxChunk);
    UniqueMem<uint8_t> flash(static_cast<uint8_t*>(malloc(ulChunk)));
    UniqueMem<uint8_t> image(static_cast<uint8_t*>(malloc(ulChunk)));
    if (!flash || !image) {
        return UPDATE_PART_UNREAD;
    }

    uint64_t ullDev = bNor ? pstImage->ulFlashOffset : 0; // where the next image byte lies
    uint64_t ullDone = 0;
    bool bFirst = true;
    while (ullDone < pstImage->ulFileLength) {
        if (!bNor && ullDev % stGeo.ulBlock == 0) {
            // The writer skipped bad blocks: so does the read-back.
            while (IsBad(dev.get(), stGeo, ullDev)) {
                ullDev += stGeo.ulBlock;
            }
            if (stGeo.ullSize != 0 && ullDev >= stGeo.ullSize) {
                return UPDATE_PART_EMPTY; // the image cannot lie there whole
            }
        }
        uint64_t ullLeft = pstImage->ulFileLength - ullDone;
        uint64_t ullToBlockEnd = stGeo.ulBlock - (ullDev % stGeo.ulBlock);
        size_t ulLen = static_cast<size_t>(std::min<uint64_t>({ullLeft, ullToBlockEnd, ulChunk}));
        if (!ReadAll(bin.get(), image.get(), ulLen, pstImage->ulFileOffset + ullDone)) {
            return UPDATE_PART_UNREAD;
        }
        if (!ReadAll(dev.get(), flash.get(), ulLen, ullDev)) {
            return bFirst ? UPDATE_PART_UNREAD : UPDATE_PART_EMPTY;
        }
        if (memcmp(flash.get(), image.get(), ulLen) != 0) {
            if (!bFirst) {
                return UPDATE_PART_EMPTY; // began as the image: a write cut short
            }
            // The first page tells whether the writer got here: erased, or the image's own.
            size_t ulPage = std::min<size_t>(ulLen, stGeo.ulPage);
            bool bBegun = AllErased(flash.get(), ulPage) || memcmp(flash.get(), image.get(), ulPage) == 0;
            return bBegun ? UPDATE_PART_EMPTY : UPDATE_PART_OTHER;
        }
        bFirst = false;
        ullDone += ulLen;
        ullDev += ulLen;
    }
    return UPDATE_PART_HOLDS;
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
