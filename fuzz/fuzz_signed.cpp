// Signed-package scan on arbitrary files: the one read that sums the package checksum, finds the
// signature records stacked at the end, takes the digest each one signs and follows the
// sub-image table, and the judgement of those records against the trusted keys. Every result is
// checked against a plain reading of the same bytes (libsodium's SHA-256 and Ed25519 check over
// the whole prefix, the table read record by record, the one-byte-per-step checksum).
//
// Input: a recipe of 4 bytes, then the file.
//   byte 0, bits 0-2  records to append, made here (0: the file as it is)
//   byte 0, bit 3     stretch: zeros inserted after the head so that the file ends near the
//                     scan's block boundary, byte 1 (signed, 4-byte steps) before or after it
//   bytes 2-3         two bits per appended record, the first record lowest: 0 and 1 signed
//                     by trusted key 1 or 2, 2 by a key that is not trusted, 3 by trusted key 1
//                     with one bit of the signature flipped
// Appended records carry the checksum fix-up, so the file's checksum stays the one it had; the
// seeds (make_corpus.sh) are packages signed by fwpack with the same keys.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sodium.h>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "fuzz_console.h"
#include "update_crc.h"
#include "update_package.h"
#include "update_sign.h"
#include "update_verify.h"

namespace {

// Keys made from fixed seeds, the same ones make_corpus.sh gives fwpack: 1 and 2 trusted, 3 not.
constexpr int kKeys = 3;
struct FuzzKey {
    UPDATE_SIGN_KEY_S stKey;
    uint8_t aucSecret[crypto_sign_SECRETKEYBYTES];
};
FuzzKey g_astKeys[kKeys];
UPDATE_SIGN_KEY_S g_astTrusted[2];

constexpr size_t kRecipe = 4;
constexpr size_t kMaxAppend = 7;

uint32_t Le32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

void Check(bool bGood, const char* pszWhat)
{
    if (!bGood) {
        fprintf(stderr, "fuzz_signed: %s\n", pszWhat);
        abort();
    }
}

// The package checksum of a file as it is, one table step per byte.
uint32_t FileCrc(const std::vector<uint8_t>& vecFile)
{
    if (vecFile.size() <= UPDATE_PKG_HEAD_SIZE) {
        return 0xFFFFFFFFU;
    }
    return UPDATE_PkgCrc32With(UPDATE_CRC_BYTEWISE, vecFile.data() + UPDATE_PKG_HEAD_SIZE,
                               vecFile.size() - UPDATE_PKG_HEAD_SIZE, 0xFFFFFFFFU);
}

// Appends one record over every byte before it, the way fwpack signs; *pulCrc is the file's
// checksum (FileCrc), before and after.
void AppendRecord(std::vector<uint8_t>* pvecFile, unsigned uChoice, uint32_t ulTargetCrc, uint32_t* pulCrc)
{
    const FuzzKey& stKey = g_astKeys[uChoice == 3 ? 0 : uChoice];
    uint8_t aucDigest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(aucDigest, pvecFile->data(), pvecFile->size());
    uint8_t aucStatement[UPDATE_SIGN_STATEMENT_SIZE];
    memcpy(aucStatement, UPDATE_SIGN_MAGIC, UPDATE_SIGN_MAGIC_SIZE);
    memcpy(aucStatement + UPDATE_SIGN_MAGIC_SIZE, stKey.stKey.aucId, UPDATE_SIGN_KEY_ID_SIZE);
    memcpy(aucStatement + UPDATE_SIGN_MAGIC_SIZE + UPDATE_SIGN_KEY_ID_SIZE, aucDigest, sizeof(aucDigest));
    uint8_t aucRecord[UPDATE_SIGN_TRAILER_SIZE] = {};
    memcpy(aucRecord, UPDATE_SIGN_MAGIC, UPDATE_SIGN_MAGIC_SIZE);
    memcpy(aucRecord + UPDATE_SIGN_KEY_ID_POS, stKey.stKey.aucId, UPDATE_SIGN_KEY_ID_SIZE);
    crypto_sign_detached(aucRecord + UPDATE_SIGN_SIG_POS, nullptr, aucStatement, sizeof(aucStatement),
                         stKey.aucSecret);
    if (uChoice == 3) {
        aucRecord[UPDATE_SIGN_SIG_POS + aucDigest[0] % UPDATE_SIGN_SIG_SIZE] ^= 0x10;
    }
    if (pvecFile->size() >= UPDATE_PKG_HEAD_SIZE) {
        const uint32_t ulState = UPDATE_PkgCrc32With(UPDATE_CRC_BYTEWISE, aucRecord, UPDATE_SIGN_FIXUP_POS, *pulCrc);
        UPDATE_SignCrcFixup(ulState, ulTargetCrc, aucRecord + UPDATE_SIGN_FIXUP_POS);
    }
    pvecFile->insert(pvecFile->end(), aucRecord, aucRecord + sizeof(aucRecord));
    // The checksum covers the bytes from the head's end on.
    const size_t ulFrom = pvecFile->size() - sizeof(aucRecord) < UPDATE_PKG_HEAD_SIZE ? UPDATE_PKG_HEAD_SIZE
                                                                                      : pvecFile->size() - sizeof(aucRecord);
    if (pvecFile->size() > ulFrom) {
        *pulCrc = UPDATE_PkgCrc32With(UPDATE_CRC_BYTEWISE, pvecFile->data() + ulFrom, pvecFile->size() - ulFrom, *pulCrc);
    }
}

// What a plain reading of the file finds.
struct Expected {
    uint32_t ulCount = 0;
    uint64_t aullStart[UPDATE_SIGN_MAX_RECORDS] = {};  // file order
    uint64_t ullRecordsEnd = 0;
};

Expected ReadPlainly(const std::vector<uint8_t>& vecFile)
{
    Expected stExp;
    const uint64_t ullSize = vecFile.size();
    // Records start in the body, one after another up to the end; the last one nearest the end.
    uint32_t ulFound = 0;
    while (ulFound < UPDATE_SIGN_MAX_RECORDS &&
           ullSize >= UPDATE_PKG_HEAD_SIZE + (ulFound + 1) * uint64_t{UPDATE_SIGN_TRAILER_SIZE} &&
           memcmp(vecFile.data() + ullSize - (ulFound + 1) * UPDATE_SIGN_TRAILER_SIZE, UPDATE_SIGN_MAGIC,
                  UPDATE_SIGN_MAGIC_SIZE) == 0) {
        ++ulFound;
    }
    stExp.ulCount = ulFound;
    for (uint32_t j = 0; j < ulFound; ++j) {
        stExp.aullStart[ulFound - 1 - j] = ullSize - (j + 1) * uint64_t{UPDATE_SIGN_TRAILER_SIZE};
    }
    // Every whole table record the file holds, up to the count.
    if (ullSize >= UPDATE_PKG_COUNT_OFFSET + 4) {
        const uint32_t ulTable = Le32(vecFile.data() + UPDATE_PKG_COUNT_OFFSET);
        for (uint64_t i = 0;
             i < ulTable && UPDATE_PKG_TABLE_OFFSET + (i + 1) * UPDATE_FILE_STRUCT_SIZE <= ullSize; ++i) {
            const uint8_t* pucRec = vecFile.data() + UPDATE_PKG_TABLE_OFFSET + i * UPDATE_FILE_STRUCT_SIZE;
            const uint32_t ulLength = Le32(pucRec + UPDATE_FILE_LENGTH_POS);
            const uint64_t ullEnd = uint64_t{Le32(pucRec + UPDATE_FILE_OFFSET_POS)} + ulLength;
            if (ulLength != 0 && ullEnd > stExp.ullRecordsEnd) {
                stExp.ullRecordsEnd = ullEnd;
            }
        }
    }
    return stExp;
}

// One record's result against the trusted keys, with the digest of the whole prefix it signs.
UPDATE_SIGN_RESULT_E JudgeOne(const std::vector<uint8_t>& vecFile, uint64_t ullStart, const uint8_t* pucDigest,
                              const UPDATE_SIGN_KEY_S** ppstKey)
{
    const uint8_t* pucRec = vecFile.data() + ullStart;
    *ppstKey = nullptr;
    for (const UPDATE_SIGN_KEY_S& stKey : g_astTrusted) {
        if (memcmp(stKey.aucId, pucRec + UPDATE_SIGN_KEY_ID_POS, UPDATE_SIGN_KEY_ID_SIZE) == 0) {
            *ppstKey = &stKey;
            break;
        }
    }
    if (*ppstKey == nullptr) {
        return UPDATE_SIGN_UNKNOWN_KEY;
    }
    uint8_t aucStatement[UPDATE_SIGN_STATEMENT_SIZE];
    memcpy(aucStatement, UPDATE_SIGN_MAGIC, UPDATE_SIGN_MAGIC_SIZE);
    memcpy(aucStatement + UPDATE_SIGN_MAGIC_SIZE, (*ppstKey)->aucId, UPDATE_SIGN_KEY_ID_SIZE);
    memcpy(aucStatement + UPDATE_SIGN_MAGIC_SIZE + UPDATE_SIGN_KEY_ID_SIZE, pucDigest, UPDATE_SIGN_DIGEST_SIZE);
    return crypto_sign_verify_detached(pucRec + UPDATE_SIGN_SIG_POS, aucStatement, sizeof(aucStatement),
                                       (*ppstKey)->aucKey) == 0
               ? UPDATE_SIGN_OK
               : UPDATE_SIGN_BAD;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzSilenceConsole();
    for (int k = 0; k < kKeys; ++k) {
        uint8_t aucSeed[crypto_sign_SEEDBYTES];
        memset(aucSeed, 0x11 * (k + 1), sizeof(aucSeed));
        crypto_sign_seed_keypair(g_astKeys[k].stKey.aucKey, g_astKeys[k].aucSecret, aucSeed);
        UPDATE_SignKeyId(&g_astKeys[k].stKey);
    }
    g_astTrusted[0] = g_astKeys[0].stKey;
    g_astTrusted[1] = g_astKeys[1].stKey;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pucData, size_t ulSize)
{
    if (ulSize < kRecipe) {
        return 0;
    }
    const unsigned uAppend = pucData[0] & 0x07U;
    const bool bStretch = (pucData[0] & 0x08U) != 0;
    const int iNear = static_cast<int8_t>(pucData[1]) * 4;
    const unsigned uChoices = pucData[2] | (static_cast<unsigned>(pucData[3]) << 8);

    std::vector<uint8_t> vecFile(pucData + kRecipe, pucData + ulSize);
    if (bStretch) {
        const int64_t llWant = int64_t{UPDATE_PKG_BLOCK_SIZE} + iNear -
                               static_cast<int64_t>(uAppend * UPDATE_SIGN_TRAILER_SIZE);
        if (llWant > static_cast<int64_t>(vecFile.size())) {
            const size_t ulAt = vecFile.size() < UPDATE_PKG_HEAD_SIZE ? vecFile.size() : UPDATE_PKG_HEAD_SIZE;
            vecFile.insert(vecFile.begin() + static_cast<ptrdiff_t>(ulAt),
                           static_cast<size_t>(llWant) - vecFile.size(), 0);
        }
    }
    const uint32_t ulUnsignedCrc = FileCrc(vecFile);
    const size_t ulUnsignedSize = vecFile.size();
    uint32_t ulCrc = ulUnsignedCrc;
    for (unsigned i = 0; i < uAppend && i < kMaxAppend; ++i) {
        AppendRecord(&vecFile, (uChoices >> (2 * i)) & 3U, ulUnsignedCrc, &ulCrc);
    }

    static int s_iFd = memfd_create("fuzz-signed", MFD_CLOEXEC);
    Check(s_iFd >= 0 && ftruncate(s_iFd, 0) == 0 &&
              pwrite(s_iFd, vecFile.data(), vecFile.size(), 0) == static_cast<ssize_t>(vecFile.size()),
          "cannot write the file");

    UPDATE_PKG_SCAN_S stScan;
    Check(UPDATE_ScanPackage(s_iFd, 1, &stScan) == 0, "the scan of a readable file failed");
    const Expected stExp = ReadPlainly(vecFile);
    Check(stScan.ullSize == vecFile.size(), "size");
    Check(stScan.ulCrc == ulCrc, "checksum");
    if (uAppend != 0 && ulUnsignedSize >= UPDATE_PKG_HEAD_SIZE) {
        Check(stScan.ulCrc == ulUnsignedCrc, "the fix-up did not keep the checksum");
    }
    Check(stScan.ulSigCount == stExp.ulCount, "record count");
    Check(stScan.ullRecordsEnd == stExp.ullRecordsEnd, "end of the sub-images");
    Check(stScan.ullSignedSize == (stExp.ulCount != 0 ? stExp.aullStart[0] : vecFile.size()), "signed size");
    uint8_t aaucDigest[UPDATE_SIGN_MAX_RECORDS][crypto_hash_sha256_BYTES];
    for (uint32_t k = 0; k < stExp.ulCount; ++k) {
        const UPDATE_PKG_SIG_S& stSig = stScan.astSig[k];
        const uint8_t* pucRec = vecFile.data() + stExp.aullStart[k];
        Check(stSig.ullStart == stExp.aullStart[k], "record start");
        Check(memcmp(stSig.stTrailer.aucKeyId, pucRec + UPDATE_SIGN_KEY_ID_POS, UPDATE_SIGN_KEY_ID_SIZE) == 0 &&
                  memcmp(stSig.stTrailer.aucSig, pucRec + UPDATE_SIGN_SIG_POS, UPDATE_SIGN_SIG_SIZE) == 0,
              "record fields");
        crypto_hash_sha256(aaucDigest[k], vecFile.data(), stExp.aullStart[k]);
        Check(memcmp(stSig.aucDigest, aaucDigest[k], sizeof(aaucDigest[k])) == 0, "digest of the signed bytes");
    }
    // Without hashing the same, digests aside.
    UPDATE_PKG_SCAN_S stQuick;
    Check(UPDATE_ScanPackage(s_iFd, 0, &stQuick) == 0 && stQuick.ulCrc == stScan.ulCrc &&
              stQuick.ulSigCount == stScan.ulSigCount && stQuick.ullSignedSize == stScan.ullSignedSize &&
              stQuick.ullRecordsEnd == stScan.ullRecordsEnd,
          "the scan without digests differs");

    // The judgement: from the last record back, the first good one with every sub-image before
    // it; else the last record's result, or "bad" when a good one had a sub-image past it.
    UPDATE_SIGN_RESULT_E eWant = UPDATE_SIGN_NONE;
    int iWantMatch = -1;
    const UPDATE_SIGN_KEY_S* pstWantKey = nullptr;
    bool bPast = false;
    for (uint32_t k = stExp.ulCount; k-- > 0;) {
        const UPDATE_SIGN_KEY_S* pstKey = nullptr;
        const UPDATE_SIGN_RESULT_E eOne = JudgeOne(vecFile, stExp.aullStart[k], aaucDigest[k], &pstKey);
        if (k + 1 == stExp.ulCount) {
            eWant = eOne;
        }
        if (eOne == UPDATE_SIGN_OK && stExp.ullRecordsEnd <= stExp.aullStart[k]) {
            eWant = UPDATE_SIGN_OK;
            iWantMatch = static_cast<int>(k);
            pstWantKey = pstKey;
            break;
        }
        bPast = bPast || eOne == UPDATE_SIGN_OK;
    }
    if (iWantMatch < 0 && bPast) {
        eWant = UPDATE_SIGN_BAD;
    }
    const UPDATE_SIGN_VERDICT_S stVerdict = UPDATE_JudgeSignatures(&stScan, g_astTrusted, 2);
    Check(stVerdict.eResult == eWant && stVerdict.iMatch == iWantMatch && stVerdict.pstKey == pstWantKey, "verdict");
    const UPDATE_SIGN_KEY_S* pstKey = nullptr;
    Check(UPDATE_CheckScannedSignature(&stScan, g_astTrusted, 2, &pstKey) == eWant && pstKey == pstWantKey,
          "the logged verdict differs");
    return 0;
}
