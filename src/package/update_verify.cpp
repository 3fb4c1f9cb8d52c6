// Verification of a package in one pass: checksum, signed-part digest and sub-image extent.
#include "update_verify.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "update_crc.h"
#include "update_events.h"
#include "update_result.h"
#include "update_log.h"
#include "update_package.h"
#include "update_pkg_io.h"
#include "update_raii.h"

namespace {

// Follows the sub-image table as its bytes stream past: the count at offset 2048, then the
// records, each checked for where its data ends.
class RecordWatch {
public:
    void Feed(uint64_t ullPos, const uint8_t* p, size_t ulLen)
    {
        // The count.
        Copy(ullPos, p, ulLen, UPDATE_PKG_COUNT_OFFSET, m_aucCount, sizeof(m_aucCount), &m_ulCountGot);
        if (m_ulCountGot < sizeof(m_aucCount)) {
            return;
        }
        const uint64_t ullTableEnd =
            UPDATE_PKG_TABLE_OFFSET + static_cast<uint64_t>(pkgio::LoadLe32(m_aucCount)) * UPDATE_FILE_STRUCT_SIZE;
        // The records in the stretch [ullPos, ullPos + ulLen).
        uint64_t ullAt = std::max<uint64_t>(ullPos, UPDATE_PKG_TABLE_OFFSET + m_ullRecordsDone * UPDATE_FILE_STRUCT_SIZE);
        const uint64_t ullStop = std::min<uint64_t>(ullPos + ulLen, ullTableEnd);
        while (ullAt < ullStop) {
            size_t ulInRecord = static_cast<size_t>((ullAt - UPDATE_PKG_TABLE_OFFSET) % UPDATE_FILE_STRUCT_SIZE);
            size_t ulTake = std::min<uint64_t>(UPDATE_FILE_STRUCT_SIZE - ulInRecord, ullStop - ullAt);
            memcpy(m_aucRecord + ulInRecord, p + (ullAt - ullPos), ulTake);
            ullAt += ulTake;
            if (ulInRecord + ulTake == UPDATE_FILE_STRUCT_SIZE) {
                uint32_t ulLength = pkgio::LoadLe32(m_aucRecord + UPDATE_FILE_LENGTH_POS);
                uint32_t ulOffset = pkgio::LoadLe32(m_aucRecord + UPDATE_FILE_OFFSET_POS);
                if (ulLength != 0) {
                    m_ullEnd = std::max<uint64_t>(m_ullEnd, static_cast<uint64_t>(ulOffset) + ulLength);
                }
                ++m_ullRecordsDone;
            }
        }
    }
    uint64_t End() const { return m_ullEnd; }

private:
    static void Copy(uint64_t ullPos, const uint8_t* p, size_t ulLen, uint64_t ullFrom, uint8_t* pucDst,
                     size_t ulDstLen, size_t* pulGot)
    {
        uint64_t ullLo = std::max(ullPos, ullFrom + *pulGot);
        uint64_t ullHi = std::min<uint64_t>(ullPos + ulLen, ullFrom + ulDstLen);
        if (ullLo < ullHi) {
            memcpy(pucDst + (ullLo - ullFrom), p + (ullLo - ullPos), ullHi - ullLo);
            *pulGot = ullHi - ullFrom;
        }
    }

    uint8_t m_aucCount[4] = {};
    size_t m_ulCountGot = 0;
    uint8_t m_aucRecord[UPDATE_FILE_STRUCT_SIZE] = {};
    uint64_t m_ullRecordsDone = 0;
    uint64_t m_ullEnd = 0;
};

} // namespace

int UPDATE_ScanPackage(int iFd, int iHash, UPDATE_PKG_SCAN_S* pstScan)
{
    return UPDATE_ScanPackageWith(iFd, iHash, pstScan, nullptr, nullptr);
}

int UPDATE_ScanPackageWith(int iFd, int iHash, UPDATE_PKG_SCAN_S* pstScan, UPDATE_PKG_BLOCK_FN pfnBlock,
                           void* pvCtx)
{
    *pstScan = UPDATE_PKG_SCAN_S{};
    struct stat stSt {};
    if (fstat(iFd, &stSt) != 0 || lseek(iFd, 0, SEEK_SET) != 0) {
        UPDATE_PRINT("lseek packet file failed!");
        return -1;
    }
    const uint64_t ullStatSize = static_cast<uint64_t>(stSt.st_size);
    // A trailer lies in the checksummed body, after the head.
    const bool bMaySign = ullStatSize >= UPDATE_PKG_HEAD_SIZE + UPDATE_SIGN_TRAILER_SIZE;
    const uint64_t ullSignedEnd = bMaySign ? ullStatSize - UPDATE_SIGN_TRAILER_SIZE : ullStatSize;
    const bool bHash = iHash != 0 && bMaySign;
    posix_fadvise(iFd, 0, 0, POSIX_FADV_SEQUENTIAL);

    UPDATE_SIGN_HASH_S stHash;
    if (bHash) {
        UPDATE_SignHashInit(&stHash);
    }
    RecordWatch watch;
    uint8_t aucTail[UPDATE_SIGN_TRAILER_SIZE] = {};
    uint32_t ulCrc = 0xFFFFFFFFU;
    uint64_t ullPos = 0;
    bool bStopped = false;
    int iRead = pkgio::ReadBlocks(iFd, UPDATE_PKG_BLOCK_SIZE, [&](const uint8_t* p, size_t ulLen) {
        const uint64_t ullEnd = ullPos + ulLen;
        if (pfnBlock != nullptr && !bStopped && pfnBlock(pvCtx, ullPos, p, ulLen) != 0) {
            bStopped = true;
        }
        if (ullEnd > UPDATE_PKG_HEAD_SIZE) {
            size_t ulSkip = ullPos < UPDATE_PKG_HEAD_SIZE ? static_cast<size_t>(UPDATE_PKG_HEAD_SIZE - ullPos) : 0;
            ulCrc = UPDATE_PkgCrc32(p + ulSkip, ulLen - ulSkip, ulCrc);
        }
        if (bHash && ullPos < ullSignedEnd) {
            UPDATE_SignHashUpdate(&stHash, p, static_cast<size_t>(std::min<uint64_t>(ulLen, ullSignedEnd - ullPos)));
        }
        watch.Feed(ullPos, p, ulLen);
        UPDATE_EventProgress(ullEnd, ullStatSize);
        // The last bytes of the stream, for the trailer.
        if (ulLen >= sizeof(aucTail)) {
            memcpy(aucTail, p + ulLen - sizeof(aucTail), sizeof(aucTail));
        } else {
            memmove(aucTail, aucTail + ulLen, sizeof(aucTail) - ulLen);
            memcpy(aucTail + sizeof(aucTail) - ulLen, p, ulLen);
        }
        ullPos = ullEnd;
    });
    if (iRead != 0) {
        UPDATE_PRINT(iRead == -1 ? "malloc head memery failed!" : "read head file failed!");
        return -1;
    }
    if (bStopped) {
        return -1;
    }
    if (ullPos != ullStatSize) {
        UPDATE_LOG("package changed size while it was read (%llu, then %llu bytes).",
                   static_cast<unsigned long long>(ullStatSize), static_cast<unsigned long long>(ullPos));
        return -1;
    }
    pstScan->ulCrc = ulCrc;
    pstScan->ullSize = ullPos;
    pstScan->ullRecordsEnd = watch.End();
    pstScan->iSigned = bMaySign ? UPDATE_SignParseTrailer(aucTail, &pstScan->stTrailer) : 0;
    pstScan->ullSignedSize = pstScan->iSigned == 1 ? ullSignedEnd : ullPos;
    if (bHash) {
        UPDATE_SignHashFinal(&stHash, pstScan->aucDigest);
    }
    return 0;
}

UPDATE_SIGN_RESULT_E UPDATE_CheckScannedSignature(const UPDATE_PKG_SCAN_S* pstScan, const UPDATE_SIGN_KEY_S* pstKeys,
                                                  size_t ulKeyCount, const UPDATE_SIGN_KEY_S** ppstKey)
{
    UPDATE_SIGN_RESULT_E eResult =
        UPDATE_SignCheck(pstScan->iSigned == 1 ? &pstScan->stTrailer : nullptr, pstScan->aucDigest, pstKeys,
                         ulKeyCount, ppstKey);
    char szFpr[UPDATE_SIGN_FPR_SIZE] = "";
    if (pstScan->iSigned == 1) {
        UPDATE_SignFingerprint(pstScan->stTrailer.aucKeyId, szFpr);
    }
    if (eResult == UPDATE_SIGN_OK && pstScan->ullRecordsEnd > pstScan->ullSignedSize) {
        // Signed bytes only: a sub-image reaching into the trailer would write unsigned bytes.
        UPDATE_LOG("package signature refused: a sub-image reaches past the signed part (%llu > %llu), key %s.",
                   static_cast<unsigned long long>(pstScan->ullRecordsEnd),
                   static_cast<unsigned long long>(pstScan->ullSignedSize), szFpr);
        return UPDATE_SIGN_BAD;
    }
    switch (eResult) {
    case UPDATE_SIGN_OK:
        UPDATE_LOG("package signature good, key %s.", szFpr);
        break;
    case UPDATE_SIGN_NONE:
        UPDATE_LOG("package signature refused: no signature.");
        break;
    default:
        UPDATE_LOG("package signature refused: %s, key %s.", UPDATE_SignResultText(eResult), szFpr);
        break;
    }
    return eResult;
}

int UPDATE_VerifySignedPackageFd(int iFd, uint32_t ulCrcNum)
{
    UPDATE_PKG_SCAN_S stScan;
    if (UPDATE_ScanPackage(iFd, 1, &stScan) != 0) {
        UPDATE_RECORD("Count crc failed!");
        return -1;
    }
    UPDATE_RECORD("Read head crc: %u, count file crc: %u.", ulCrcNum, stScan.ulCrc);
    const UPDATE_SIGN_KEY_S* pstKey = nullptr;
    UPDATE_SIGN_RESULT_E eSign =
        UPDATE_CheckScannedSignature(&stScan, UPDATE_TrustedKeys(), UPDATE_TrustedKeyCount(), &pstKey);
    if (ulCrcNum != stScan.ulCrc) {
        UPDATE_ResultNote(UPDATE_RESULT_E::Checksum);
        return -1;
    }
    if (eSign != UPDATE_SIGN_OK) {
        UPDATE_ResultNote(UPDATE_RESULT_E::Signature);
        return -1;
    }
    return 0;
}

int UPDATE_CheckScannedPackage(const UPDATE_PKG_SCAN_S* pstScan)
{
    const UPDATE_SIGN_KEY_S* pstKey = nullptr;
    return UPDATE_CheckScannedSignature(pstScan, UPDATE_TrustedKeys(), UPDATE_TrustedKeyCount(), &pstKey) ==
                   UPDATE_SIGN_OK
               ? 0
               : -1;
}
