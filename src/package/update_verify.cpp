// Verification of a package in one pass: checksum, signed-part digest and sub-image extent.
#include "update_verify.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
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
    // Blocks must arrive in file order and without gaps, but may split the count or a record
    // anywhere. Only complete records are judged, so a table cut off by the end of the file adds
    // nothing for its last, partial record.
    void Feed(uint64_t ullPos, const uint8_t* p, size_t ulLen)
    {
        // The count.
        Copy(ullPos, p, ulLen, UPDATE_PKG_COUNT_OFFSET, m_aucCount, sizeof(m_aucCount), &m_ulCountGot);
        // Without the whole count the table's end is unknown. Returning here loses no record bytes
        // as long as the table lies behind the count.
        if (m_ulCountGot < sizeof(m_aucCount)) {
            return;
        }
        // The count comes from the file and may be huge; the 64-bit product keeps the table's end
        // from wrapping to a small value.
        const uint64_t ullTableEnd =
            UPDATE_PKG_TABLE_OFFSET + static_cast<uint64_t>(pkgio::LoadLe32(m_aucCount)) * UPDATE_FILE_STRUCT_SIZE;
        // The records in the stretch [ullPos, ullPos + ulLen).
        uint64_t ullAt = std::max<uint64_t>(ullPos, UPDATE_PKG_TABLE_OFFSET + m_ullRecordsDone * UPDATE_FILE_STRUCT_SIZE);
        // ullAt is the start of the next unfinished record, or the block's start if that record
        // began in an earlier block. The stop keeps the loop inside both the block and the table.
        const uint64_t ullStop = std::min<uint64_t>(ullPos + ulLen, ullTableEnd);
        while (ullAt < ullStop) {
            // If a block ends 10 bytes into a record, those 10 are stored; the next block then
            // starts with ulInRecord = 10 and the copy continues behind them.
            size_t ulInRecord = static_cast<size_t>((ullAt - UPDATE_PKG_TABLE_OFFSET) % UPDATE_FILE_STRUCT_SIZE);
            size_t ulTake = std::min<uint64_t>(UPDATE_FILE_STRUCT_SIZE - ulInRecord, ullStop - ullAt);
            memcpy(m_aucRecord + ulInRecord, p + (ullAt - ullPos), ulTake);
            ullAt += ulTake;
            if (ulInRecord + ulTake == UPDATE_FILE_STRUCT_SIZE) {
                uint32_t ulLength = pkgio::LoadLe32(m_aucRecord + UPDATE_FILE_LENGTH_POS);
                uint32_t ulOffset = pkgio::LoadLe32(m_aucRecord + UPDATE_FILE_OFFSET_POS);
                // An entry without data occupies nothing, so its offset must not move the end.
                if (ulLength != 0) {
                    // Added in 64 bits: offset 0xFFFFFFFF with length 2 would wrap to 1 in 32 bits
                    // and hide a sub-image that lies far outside the signed part.
                    m_ullEnd = std::max<uint64_t>(m_ullEnd, static_cast<uint64_t>(ulOffset) + ulLength);
                }
                ++m_ullRecordsDone;
            }
        }
    }
    // Final only after the whole table has been fed; 0 when no record carries data.
    uint64_t End() const { return m_ullEnd; }

private:
    // Collects a fixed field that may be split over blocks; *pulGot is the number of leading bytes
    // already held. For the count at 2048, a block ending at 2050 gives 2 bytes, and the next one
    // continues at 2050 and completes the 4.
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
    // Holds one record at a time and is overwritten by the next one.
    uint8_t m_aucRecord[UPDATE_FILE_STRUCT_SIZE] = {};
    uint64_t m_ullRecordsDone = 0;
    uint64_t m_ullEnd = 0;
};

} // namespace

int UPDATE_ScanPackage(int iFd, int iHash, UPDATE_PKG_SCAN_S* pstScan)
{
    return UPDATE_ScanPackageWith(iFd, iHash, pstScan, nullptr, nullptr);
}

// The scan result is cleared first and filled only after the complete file has been read, so a
// return of -1 leaves it empty. Reading moves the descriptor's file position.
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
    // Records lie in the checksummed body, after the head: the places where one may start,
    // from the nearest to the end.
    uint32_t ulPlaces = 0;
    // A place counts only if its record would lie wholly behind the head: with 200 bytes after the
    // head, two records of 84 fit and a third does not. This bound also keeps place() from going
    // below zero.
    while (ulPlaces < UPDATE_SIGN_MAX_RECORDS &&
           ullStatSize >= UPDATE_PKG_HEAD_SIZE + (ulPlaces + 1) * static_cast<uint64_t>(UPDATE_SIGN_TRAILER_SIZE)) {
        ++ulPlaces;
    }
    // Place 0 is the last 84 bytes of the file and higher numbers lie further forward: for 1000000
    // bytes, place 0 is 999916 and place 1 is 999832.
    auto place = [&](uint32_t k) { return ullStatSize - (k + 1) * static_cast<uint64_t>(UPDATE_SIGN_TRAILER_SIZE); };
    // Without hashing, records are still found and listed, but their digests stay zero.
    const bool bHash = iHash != 0 && ulPlaces != 0;
    posix_fadvise(iFd, 0, 0, POSIX_FADV_SEQUENTIAL);

    // The digest at each place: the hash state is copied there as the bytes stream past.
    UPDATE_SIGN_HASH_S stHash;
    UPDATE_SIGN_HASH_S astAt[UPDATE_SIGN_MAX_RECORDS];
    if (bHash) {
        UPDATE_SignHashInit(&stHash);
    }
    uint32_t ulNextPlace = ulPlaces; // places are reached from the farthest (k = ulPlaces - 1) on
    // File position up to which stHash has been fed. At the start of each block it equals ullPos,
    // which keeps the pointer arithmetic below inside the block.
    uint64_t ullHashed = 0;
    RecordWatch watch;
    uint8_t aucTail[UPDATE_SIGN_MAX_RECORDS * UPDATE_SIGN_TRAILER_SIZE] = {};
    uint32_t ulCrc = 0xFFFFFFFFU;
    uint64_t ullPos = 0;
    bool bStopped = false;
    int iRead = pkgio::ReadBlocks(iFd, UPDATE_PKG_BLOCK_SIZE, [&](const uint8_t* p, size_t ulLen) {
        const uint64_t ullEnd = ullPos + ulLen;
        // The callback sees each block before the checksum or any signature is known. Once it
        // returns nonzero it is not called again; the read still runs on, and the scan then fails.
        if (pfnBlock != nullptr && !bStopped && pfnBlock(pvCtx, ullPos, p, ulLen) != 0) {
            bStopped = true;
        }
        if (ullEnd > UPDATE_PKG_HEAD_SIZE) {
            // Only the block in which the head ends has a part to skip; later blocks count in
            // full.
            size_t ulSkip = ullPos < UPDATE_PKG_HEAD_SIZE ? static_cast<size_t>(UPDATE_PKG_HEAD_SIZE - ullPos) : 0;
            ulCrc = UPDATE_PkgCrc32(p + ulSkip, ulLen - ulSkip, ulCrc);
        }
        if (bHash) {
            // A loop, because records are 84 bytes apart and several places can fall into one
            // block. Each turn hashes just up to the next place.
            while (ulNextPlace > 0 && place(ulNextPlace - 1) <= ullEnd) {
                const uint64_t ullAt = place(ulNextPlace - 1);
                UPDATE_SignHashUpdate(&stHash, p + (ullHashed - ullPos), static_cast<size_t>(ullAt - ullHashed));
                ullHashed = ullAt;
                // Copying the state keeps the hash of everything before this place while stHash
                // runs on, so one read serves every possible record.
                astAt[ulNextPlace - 1] = stHash;
                --ulNextPlace;
            }
            if (ulNextPlace > 0) {
                UPDATE_SignHashUpdate(&stHash, p + (ullHashed - ullPos), static_cast<size_t>(ullEnd - ullHashed));
                ullHashed = ullEnd;
            } else {
                ullHashed = ullEnd; // past the last place nothing more is signed
            }
        }
        watch.Feed(ullPos, p, ulLen);
        UPDATE_EventProgress(ullEnd, ullStatSize);
        // The last bytes of the stream, for the records.
        if (ulLen >= sizeof(aucTail)) {
            memcpy(aucTail, p + ulLen - sizeof(aucTail), sizeof(aucTail));
        } else {
            // A short block shifts the older bytes forward to make room: a tail of "ABCD" followed
            // by the block "EF" becomes "CDEF".
            memmove(aucTail, aucTail + ulLen, sizeof(aucTail) - ulLen);
            memcpy(aucTail + sizeof(aucTail) - ulLen, p, ulLen);
        }
        // Advanced last, since the steps above take ullPos as the start of the current block.
        ullPos = ullEnd;
    });
    if (iRead != 0) {
        UPDATE_PRINT(iRead == -1 ? "malloc head memery failed!" : "read head file failed!");
        return -1;
    }
    if (bStopped) {
        return -1;
    }
    // The places were computed from the size taken at the start. With another length, the digests
    // and the tail would belong to the wrong positions.
    if (ullPos != ullStatSize) {
        UPDATE_LOG("package changed size while it was read (%llu, then %llu bytes).",
                   static_cast<unsigned long long>(ullStatSize), static_cast<unsigned long long>(ullPos));
        return -1;
    }
    pstScan->ulCrc = ulCrc;
    pstScan->ullSize = ullPos;
    pstScan->ullRecordsEnd = watch.End();
    // Walk back from the end while records follow each other.
    uint32_t ulFound = 0;
    UPDATE_SIGN_TRAILER_S astFound[UPDATE_SIGN_MAX_RECORDS];
    // Stops at the first place without the magic, so a record counts only if nothing but records
    // follows it.
    while (ulFound < ulPlaces &&
           UPDATE_SignParseTrailer(aucTail + sizeof(aucTail) - (ulFound + 1) * UPDATE_SIGN_TRAILER_SIZE,
                                   &astFound[ulFound]) == 1) {
        ++ulFound;
    }
    pstScan->ulSigCount = ulFound;
    for (uint32_t k = 0; k < ulFound; ++k) {
        // Records were found from the end backwards but are stored in file order: of three, k = 0
        // goes to index 2 and k = 2 to index 0.
        UPDATE_PKG_SIG_S& stSig = pstScan->astSig[ulFound - 1 - k];
        stSig.stTrailer = astFound[k];
        stSig.ullStart = place(k);
        if (bHash) {
            // The digest covers every byte before this record, including earlier records, so a
            // later signature also covers those. Finalizing uses up the copied state, which is
            // needed just once.
            UPDATE_SignHashFinal(&astAt[k], stSig.aucDigest);
        }
    }
    pstScan->ullSignedSize = ulFound != 0 ? place(ulFound - 1) : ullPos;
    return 0;
}

// Tries the signatures from the last to the first and accepts the first one that verifies and
// covers all sub-image data. Otherwise iMatch is -1, the key is null and the result is that of the
// last signature, unless the extent check changes it.
UPDATE_SIGN_VERDICT_S UPDATE_JudgeSignatures(const UPDATE_PKG_SCAN_S* pstScan, const UPDATE_SIGN_KEY_S* pstKeys,
                                             size_t ulKeyCount)
{
    UPDATE_SIGN_VERDICT_S stVerdict{UPDATE_SIGN_NONE, -1, nullptr};
    bool bPastSigned = false;
    // Counts down without going below zero: for three signatures the body sees 2, 1, 0, and for
    // none it does not run.
    for (uint32_t k = pstScan->ulSigCount; k-- > 0;) {
        const UPDATE_PKG_SIG_S& stSig = pstScan->astSig[k];
        const UPDATE_SIGN_KEY_S* pstKey = nullptr;
        UPDATE_SIGN_RESULT_E eResult = UPDATE_SignCheck(&stSig.stTrailer, stSig.aucDigest, pstKeys, ulKeyCount, &pstKey);
        if (k + 1 == pstScan->ulSigCount) {
            stVerdict.eResult = eResult;
        }
        if (eResult != UPDATE_SIGN_OK) {
            continue;
        }
        // Ending exactly at the record's start is allowed: with a start of 1000, an end of 1000
        // passes and 1001 does not.
        if (pstScan->ullRecordsEnd > stSig.ullStart) {
            bPastSigned = true;
            continue;
        }
        return UPDATE_SIGN_VERDICT_S{UPDATE_SIGN_OK, static_cast<int>(k), pstKey};
    }
    // The last signature may have left UPDATE_SIGN_OK in stVerdict although it was passed over.
    // Without this override the caller would take that as success and index astSig with -1.
    if (bPastSigned) {
        stVerdict.eResult = UPDATE_SIGN_BAD;
    }
    return stVerdict;
}

// The decision comes from UPDATE_JudgeSignatures alone; the rest words it for the log. *ppstKey is
// null unless the result is UPDATE_SIGN_OK.
UPDATE_SIGN_RESULT_E UPDATE_CheckScannedSignature(const UPDATE_PKG_SCAN_S* pstScan, const UPDATE_SIGN_KEY_S* pstKeys,
                                                  size_t ulKeyCount, const UPDATE_SIGN_KEY_S** ppstKey)
{
    const UPDATE_SIGN_VERDICT_S stVerdict = UPDATE_JudgeSignatures(pstScan, pstKeys, ulKeyCount);
    *ppstKey = stVerdict.pstKey;
    char szFpr[UPDATE_SIGN_FPR_SIZE] = "";
    const uint32_t ulCount = pstScan->ulSigCount;
    if (stVerdict.eResult == UPDATE_SIGN_OK) {
        UPDATE_SignFingerprint(pstScan->astSig[stVerdict.iMatch].stTrailer.aucKeyId, szFpr);
        if (ulCount == 1) {
            UPDATE_LOG("package signature good, key %s.", szFpr);
        } else {
            UPDATE_LOG("package signature good, key %s (signature %d of %u).", szFpr, stVerdict.iMatch + 1,
                       static_cast<unsigned>(ulCount));
        }
        return UPDATE_SIGN_OK;
    }
    if (ulCount == 0) {
        UPDATE_LOG("package signature refused: no signature.");
        return stVerdict.eResult;
    }
    // Each signature's reason, the last one first, as they were tried.
    for (uint32_t k = ulCount; k-- > 0;) {
        const UPDATE_PKG_SIG_S& stSig = pstScan->astSig[k];
        const UPDATE_SIGN_KEY_S* pstKey = nullptr;
        // Checked again because the verdict keeps a single result, while the log names a reason
        // for each signature. This costs time only on a refusal.
        UPDATE_SIGN_RESULT_E eResult = UPDATE_SignCheck(&stSig.stTrailer, stSig.aucDigest, pstKeys, ulKeyCount, &pstKey);
        UPDATE_SignFingerprint(stSig.stTrailer.aucKeyId, szFpr);
        char szWhich[48] = "";
        if (ulCount > 1) {
            snprintf(szWhich, sizeof(szWhich), " (signature %u of %u)", static_cast<unsigned>(k + 1),
                     static_cast<unsigned>(ulCount));
        }
        // The verdict was already a refusal, so a signature that verifies here can only have
        // failed on the extent.
        if (eResult == UPDATE_SIGN_OK) {
            // Signed bytes only: a sub-image reaching into a record would write unsigned bytes.
            UPDATE_LOG("package signature refused: a sub-image reaches past the signed part (%llu > %llu), key %s%s.",
                       static_cast<unsigned long long>(pstScan->ullRecordsEnd),
                       static_cast<unsigned long long>(stSig.ullStart), szFpr, szWhich);
        } else {
            UPDATE_LOG("package signature refused: %s, key %s%s.", UPDATE_SignResultText(eResult), szFpr, szWhich);
        }
    }
    return stVerdict.eResult;
}

// Both checks must pass. If both fail, the checksum is the result noted, as it is compared first.
// With no trusted keys a package is refused whether it is signed or not.
int UPDATE_VerifySignedPackageFd(int iFd, uint32_t ulCrcNum)
{
    UPDATE_PKG_SCAN_S stScan;
    if (UPDATE_ScanPackage(iFd, 1, &stScan) != 0) {
        UPDATE_RECORD("Count crc failed!");
        return -1;
    }
    UPDATE_RECORD("Read head crc: %u, count file crc: %u.", ulCrcNum, stScan.ulCrc);
    const UPDATE_SIGN_KEY_S* pstKey = nullptr;
    // Judged before the checksum is compared, so the log carries the signature's outcome even when
    // the checksum is wrong.
    UPDATE_SIGN_RESULT_E eSign =
        UPDATE_CheckScannedSignature(&stScan, UPDATE_TrustedKeys(), UPDATE_TrustedKeyCount(), &pstKey);
    if (ulCrcNum != stScan.ulCrc) {
        // The refusal's reason comes before the caller's "update check crc failed.".
        UPDATE_LOG("package refused: its checksum %u is not the %u its head states.", stScan.ulCrc, ulCrcNum);
        UPDATE_ResultNote(UPDATE_RESULT_E::Checksum);
        return -1;
    }
    if (eSign != UPDATE_SIGN_OK) {
        UPDATE_ResultNote(UPDATE_RESULT_E::Signature);
        return -1;
    }
    return 0;
}

// Judges signatures only; comparing ulCrc with the head is left to the caller. The scan must have
// been made with hashing on, or the digests are zero and the signatures do not verify.
int UPDATE_CheckScannedPackage(const UPDATE_PKG_SCAN_S* pstScan)
{
    const UPDATE_SIGN_KEY_S* pstKey = nullptr;
    return UPDATE_CheckScannedSignature(pstScan, UPDATE_TrustedKeys(), UPDATE_TrustedKeyCount(), &pstKey) ==
                   UPDATE_SIGN_OK
               ? 0
               : -1;
}
