// Package checksum of a file: everything from the end of the head to the end of the file.
#include "update_pkg_crc.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "update_crc.h"
#include "update_events.h"
#include "update_keys.h"
#include "update_log.h"
#include "update_package.h"
#include "update_pkg_io.h"
#include "update_raii.h"
#include "update_workfile.h"

// Computes the checksum of a package's bytes behind its 4096-byte head and decides whether the
// package is accepted. The check opens the file; with trusted keys built in, it hands the
// descriptor and the expected value to the linked verifier, whose answer is final. Otherwise it
// runs the checksum itself and compares. The checksum moves the descriptor's file position and
// leaves closing to its caller.
int UPDATE_CountFileCrc(int iFd, uint32_t* pulCrc)
{
    if (lseek(iFd, UPDATE_PKG_HEAD_SIZE, SEEK_SET) < 0) {
        UPDATE_PRINT("lseek packet file failed!");
        return -1;
    }
    posix_fadvise(iFd, UPDATE_PKG_HEAD_SIZE, 0, POSIX_FADV_SEQUENTIAL);
    uint32_t ulCrc = 0xFFFFFFFFU;
    struct stat stSt {};
    // A failed fstat only makes the reported total 0; the checksum does not depend on it.
    const uint64_t ullSize = fstat(iFd, &stSt) == 0 ? static_cast<uint64_t>(stSt.st_size) : 0;
    // Starts at the head size so that progress ends at the full file size.
    uint64_t ullPos = UPDATE_PKG_HEAD_SIZE;
    int iRet = pkgio::ReadBlocks(iFd, UPDATE_PKG_BLOCK_SIZE, [&](const uint8_t* p, size_t ulLen) {
        ulCrc = UPDATE_PkgCrc32(p, ulLen, ulCrc);
        ullPos += ulLen;
        UPDATE_EventProgress(ullPos, ullSize);
    });
    if (iRet != 0) {
        UPDATE_PRINT(iRet == -1 ? "malloc head memery failed!" : "read head file failed!");
        return -1;
    }
    if (pulCrc != nullptr) {
        *pulCrc = ulCrc;
    }
    return 0;
}

int UPDATE_CheckPackageCrc(uint32_t ulCrcNum, const char* pszBinFile)
{
    UniqueFd fd(pszBinFile != nullptr ? UPDATE_OpenReadFile(pszBinFile) : -1);
    if (!fd) {
        UPDATE_RECORD("open file %s failed!", pszBinFile != nullptr ? pszBinFile : "");
        return -1;
    }
    if (UPDATE_SignRequired()) {
        UPDATE_SIGNED_VERIFY_FN pfnVerify = UPDATE_SignedVerifier();
        UPDATE_EventPhaseBegin("signature");
        // Without a linked verifier the package is refused, not passed on to the plain checksum.
        int iVerified = pfnVerify != nullptr ? pfnVerify(fd.get(), ulCrcNum) : -1;
        UPDATE_EventPhaseEnd(iVerified == 0);
        return iVerified;
    }
    uint32_t ulCount = 0;
    if (UPDATE_CountFileCrc(fd.get(), &ulCount) != 0) {
        fd.reset();
        UPDATE_RECORD("Count crc failed!");
        return -1;
    }
    fd.reset();
    UPDATE_RECORD("Read head crc: %u, count file crc: %u.", ulCrcNum, ulCount);
    return ulCrcNum == ulCount ? 0 : -1;
}
