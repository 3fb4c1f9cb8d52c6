// Signed-package scan on arbitrary files: the one read that sums the package checksum, finds the
// signature records stacked at the end, takes the digest each one signs and follows the
// sub-image table; the package handle built on that read (head, table, the private copies of
// the sub-images, the digest block before the first record); and the verification of a program
// with trusted keys built in. Every result is checked against a plain reading of the same bytes
// (libsodium's SHA-256 and Ed25519 check over the whole prefix, the table read record by record,
// the one-byte-per-step checksum, the copies against the file's bytes).
//
// Input: a recipe of 5 bytes, then the file.
//   byte 0, bits 0-2  records to append, made here (0: the file as it is)
//   byte 0, bit 3     stretch: zeros inserted after the head so that the file ends near the
//                     scan's block boundary, byte 1 (signed, 4-byte steps) before or after it
//   byte 0, bit 4     a digest block (one entry per sub-image with a length) before the records
//   byte 0, bit 5     ... with the first entry's digest changed
//   byte 0, bit 6     the head's checksum given to the verification is wrong
//   bytes 2-3         two bits per appended record, the first record lowest: 0 and 1 signed
//                     by trusted key 1 or 2, 2 by a key that is not trusted, 3 by trusted key 1
//                     with one bit of the signature flipped
//   byte 4            slots 0-7 whose copy the handle makes later, against the digest taken in
//                     the read (bit i: slot i); every other slot is copied during the read
// Appended records carry the checksum fix-up, so the file's checksum stays the one it had; the
// seeds (make_corpus.sh) are packages signed by fwpack with the same keys.
#include <algorithm>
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
#include "update_keys.h"
#include "update_package.h"
#include "update_pkg_digest.h"
#include "update_pkg_handle.h"
#include "update_sign.h"
#include "update_verify.h"

// The program's trusted keys, as a key object made from the build setting defines them: keys 1
// and 2 below (their PEM texts are filled in at start-up).
const char* g_apszFuzzKeyPem[3] = {};
extern const char* const* g_ppszUpdateTrustedKeyPem;
extern size_t g_ulUpdateTrustedKeyPemCount;
extern UPDATE_SIGNED_VERIFY_FN g_pfnUpdateVerifySigned;
extern UPDATE_SCANNED_CHECK_FN g_pfnUpdateCheckScanned;
const char* const* g_ppszUpdateTrustedKeyPem = g_apszFuzzKeyPem;
size_t g_ulUpdateTrustedKeyPemCount = 2;
UPDATE_SIGNED_VERIFY_FN g_pfnUpdateVerifySigned = UPDATE_VerifySignedPackageFd;
UPDATE_SCANNED_CHECK_FN g_pfnUpdateCheckScanned = UPDATE_CheckScannedPackage;

namespace {

// Keys made from fixed seeds, the same ones make_corpus.sh gives fwpack: 1 and 2 trusted, 3 not.
constexpr int kKeys = 3;
struct FuzzKey {
    UPDATE_SIGN_KEY_S stKey;
    uint8_t aucSecret[crypto_sign_SECRETKEYBYTES];
    char szPem[128];
};
FuzzKey g_astKeys[kKeys];
UPDATE_SIGN_KEY_S g_astTrusted[2];

constexpr size_t kRecipe = 5;
constexpr size_t kMaxAppend = 7;

uint32_t Le32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

void PutLe32(std::vector<uint8_t>* pvec, uint32_t ulValue)
{
    for (int i = 0; i < 4; ++i) {
        pvec->push_back(static_cast<uint8_t>(ulValue >> (8 * i)));
    }
}

void Check(bool bGood, const char* pszWhat)
{
    if (!bGood) {
        fprintf(stderr, "fuzz_signed: %s\n", pszWhat);
        abort();
    }
}

// The PEM text of a public key, as `openssl pkey -pubout` writes it.
void PublicPem(const UPDATE_SIGN_KEY_S& stKey, char (&szPem)[128])
{
    static const uint8_t kSpki[] = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
    uint8_t aucDer[sizeof(kSpki) + UPDATE_SIGN_KEY_SIZE];
    memcpy(aucDer, kSpki, sizeof(kSpki));
    memcpy(aucDer + sizeof(kSpki), stKey.aucKey, UPDATE_SIGN_KEY_SIZE);
    char szB64[sodium_base64_ENCODED_LEN(sizeof(aucDer), sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(szB64, sizeof(szB64), aucDer, sizeof(aucDer), sodium_base64_VARIANT_ORIGINAL);
    snprintf(szPem, sizeof(szPem), "-----BEGIN PUBLIC KEY-----\n%s\n-----END PUBLIC KEY-----\n", szB64);
}

// The package checksum from the head's end on, one table step per byte, continued from ulCrc
// over the bytes [ullFrom, end) of the file.
uint32_t CrcFrom(const std::vector<uint8_t>& vecFile, size_t ulFrom, uint32_t ulCrc)
{
    if (ulFrom < UPDATE_PKG_HEAD_SIZE) {
        ulFrom = UPDATE_PKG_HEAD_SIZE;
    }
    if (vecFile.size() <= ulFrom) {
        return ulCrc;
    }
    return UPDATE_PkgCrc32With(UPDATE_CRC_BYTEWISE, vecFile.data() + ulFrom, vecFile.size() - ulFrom, ulCrc);
}

// One table record as the file holds it; false past the file's end.
bool Record(const std::vector<uint8_t>& vecFile, uint64_t i, uint32_t* pulOffset, uint32_t* pulLength)
{
    const uint64_t ullAt = UPDATE_PKG_TABLE_OFFSET + i * UPDATE_FILE_STRUCT_SIZE;
    if (ullAt + UPDATE_FILE_STRUCT_SIZE > vecFile.size()) {
        return false;
    }
    *pulLength = Le32(vecFile.data() + ullAt + UPDATE_FILE_LENGTH_POS);
    *pulOffset = Le32(vecFile.data() + ullAt + UPDATE_FILE_OFFSET_POS);
    return true;
}

uint32_t TableCount(const std::vector<uint8_t>& vecFile)
{
    return vecFile.size() >= UPDATE_PKG_COUNT_OFFSET + 4 ? Le32(vecFile.data() + UPDATE_PKG_COUNT_OFFSET) : 0;
}

// SHA-256 of a sub-image's bytes as far as the file holds them.
void SlotDigest(const std::vector<uint8_t>& vecFile, uint32_t ulOffset, uint32_t ulLength, uint8_t* pucOut)
{
    const uint64_t ullLo = ulOffset < vecFile.size() ? ulOffset : vecFile.size();
    const uint64_t ullEnd = uint64_t{ulOffset} + ulLength;
    const uint64_t ullHi = ullEnd < vecFile.size() ? ullEnd : vecFile.size();
    crypto_hash_sha256(pucOut, vecFile.data() + ullLo, ullHi - ullLo);
}

// Appends the digest block of the file's table (fwpack's: every sub-image with a length).
void AppendDigestBlock(std::vector<uint8_t>* pvecFile, bool bSpoil)
{
    std::vector<uint8_t> vecBlock(UPDATE_DIGEST_MAGIC, UPDATE_DIGEST_MAGIC + UPDATE_DIGEST_MAGIC_SIZE);
    std::vector<uint8_t> vecEntries;
    uint32_t ulEntries = 0;
    const uint32_t ulCount = TableCount(*pvecFile);
    uint32_t ulOffset = 0;
    uint32_t ulLength = 0;
    for (uint32_t i = 0; i < ulCount && ulEntries < UPDATE_DIGEST_MAX_ENTRIES && Record(*pvecFile, i, &ulOffset, &ulLength);
         ++i) {
        if (ulLength == 0) {
            continue;
        }
        PutLe32(&vecEntries, i);
        PutLe32(&vecEntries, ulLength);
        uint8_t aucDigest[crypto_hash_sha256_BYTES];
        SlotDigest(*pvecFile, ulOffset, ulLength, aucDigest);
        if (bSpoil && ulEntries == 0) {
            aucDigest[0] ^= 1;
        }
        vecEntries.insert(vecEntries.end(), aucDigest, aucDigest + sizeof(aucDigest));
        ++ulEntries;
    }
    PutLe32(&vecBlock, ulEntries);
    vecBlock.insert(vecBlock.end(), vecEntries.begin(), vecEntries.end());
    PutLe32(&vecBlock, static_cast<uint32_t>(vecBlock.size() + UPDATE_DIGEST_END_SIZE));
    vecBlock.insert(vecBlock.end(), UPDATE_DIGEST_MAGIC, UPDATE_DIGEST_MAGIC + UPDATE_DIGEST_MAGIC_SIZE);
    pvecFile->insert(pvecFile->end(), vecBlock.begin(), vecBlock.end());
}

// Appends one record over every byte before it, the way fwpack signs; *pulCrc is the file's
// checksum and *pstHash its running SHA-256, before and after.
void AppendRecord(std::vector<uint8_t>* pvecFile, unsigned uChoice, uint32_t ulTargetCrc, uint32_t* pulCrc,
                  crypto_hash_sha256_state* pstHash)
{
    const FuzzKey& stKey = g_astKeys[uChoice == 3 ? 0 : uChoice];
    uint8_t aucDigest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_state stSoFar = *pstHash;
    crypto_hash_sha256_final(&stSoFar, aucDigest);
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
    const size_t ulAt = pvecFile->size();
    if (ulAt >= UPDATE_PKG_HEAD_SIZE) {
        const uint32_t ulState = UPDATE_PkgCrc32With(UPDATE_CRC_BYTEWISE, aucRecord, UPDATE_SIGN_FIXUP_POS, *pulCrc);
        UPDATE_SignCrcFixup(ulState, ulTargetCrc, aucRecord + UPDATE_SIGN_FIXUP_POS);
    }
    pvecFile->insert(pvecFile->end(), aucRecord, aucRecord + sizeof(aucRecord));
    *pulCrc = CrcFrom(*pvecFile, ulAt, *pulCrc);
    crypto_hash_sha256_update(pstHash, aucRecord, sizeof(aucRecord));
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
    const uint32_t ulTable = TableCount(vecFile);
    uint32_t ulOffset = 0;
    uint32_t ulLength = 0;
    for (uint64_t i = 0; i < ulTable && Record(vecFile, i, &ulOffset, &ulLength); ++i) {
        const uint64_t ullEnd = uint64_t{ulOffset} + ulLength;
        if (ulLength != 0 && ullEnd > stExp.ullRecordsEnd) {
            stExp.ullRecordsEnd = ullEnd;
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

// The bytes of a descriptor, whole.
bool SameBytes(int iFd, const uint8_t* pucWant, size_t ulLen)
{
    std::vector<uint8_t> vecGot(ulLen + 1);
    ssize_t lGot = pread(iFd, vecGot.data(), vecGot.size(), 0);
    return lGot == static_cast<ssize_t>(ulLen) && (ulLen == 0 || memcmp(vecGot.data(), pucWant, ulLen) == 0);
}

bool Sealed(int iFd)
{
    const int iSeals = fcntl(iFd, F_GET_SEALS);
    const int iWant = F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;
    return iSeals >= 0 && (iSeals & iWant) == iWant;
}

struct PlanCtx {
    uint64_t ullLater;
};

void PlanAll(void* pvCtx, const UPDATE_FILE_STRUCT_S*, uint32_t, UPDATE_PKG_WANT_S* pstWant)
{
    const uint64_t ullLater = static_cast<PlanCtx*>(pvCtx)->ullLater;
    pstWant->ullSlots = ~ullLater;
    pstWant->ullDigestSlots = ullLater;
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
        PublicPem(g_astKeys[k].stKey, g_astKeys[k].szPem);
        g_apszFuzzKeyPem[k] = g_astKeys[k].szPem;
    }
    g_astTrusted[0] = g_astKeys[0].stKey;
    g_astTrusted[1] = g_astKeys[1].stKey;
    // The program's key set reads the same two keys.
    Check(UPDATE_SignRequired() && UPDATE_TrustedKeyCount() == 2 &&
              memcmp(UPDATE_TrustedKeys(), g_astTrusted, sizeof(g_astTrusted)) == 0,
          "the built-in keys are not the fuzz keys");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pucData, size_t ulSize)
{
    if (ulSize < kRecipe) {
        return 0;
    }
    const unsigned uAppend = pucData[0] & 0x07U;
    const bool bStretch = (pucData[0] & 0x08U) != 0;
    const bool bDigests = (pucData[0] & 0x10U) != 0;
    const bool bSpoil = (pucData[0] & 0x20U) != 0;
    const bool bWrongCrc = (pucData[0] & 0x40U) != 0;
    const int iNear = static_cast<int8_t>(pucData[1]) * 4;
    const unsigned uChoices = pucData[2] | (static_cast<unsigned>(pucData[3]) << 8);
    PlanCtx stPlan{pucData[4]};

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
    if (bDigests) {
        AppendDigestBlock(&vecFile, bSpoil);
    }
    const uint32_t ulUnsignedCrc = CrcFrom(vecFile, 0, 0xFFFFFFFFU);
    const size_t ulUnsignedSize = vecFile.size();
    uint32_t ulCrc = ulUnsignedCrc;
    if (uAppend != 0) {
        crypto_hash_sha256_state stHash;
        crypto_hash_sha256_init(&stHash);
        crypto_hash_sha256_update(&stHash, vecFile.data(), vecFile.size());
        for (unsigned i = 0; i < uAppend && i < kMaxAppend; ++i) {
            AppendRecord(&vecFile, (uChoices >> (2 * i)) & 3U, ulUnsignedCrc, &ulCrc, &stHash);
        }
    }

    static int s_iFd = memfd_create("fuzz-signed", MFD_CLOEXEC);
    Check(s_iFd >= 0 && ftruncate(s_iFd, 0) == 0 &&
              pwrite(s_iFd, vecFile.data(), vecFile.size(), 0) == static_cast<ssize_t>(vecFile.size()),
          "cannot write the file");
    char szPath[64];
    snprintf(szPath, sizeof(szPath), "/proc/self/fd/%d", s_iFd);

    // ---- The scan.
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
    const uint64_t ullSigned = stExp.ulCount != 0 ? stExp.aullStart[0] : vecFile.size();
    Check(stScan.ullSignedSize == ullSigned, "signed size");
    // The digest each record signs, of the whole prefix before it (one pass, in file order).
    uint8_t aaucDigest[UPDATE_SIGN_MAX_RECORDS][crypto_hash_sha256_BYTES];
    crypto_hash_sha256_state stPrefix;
    crypto_hash_sha256_init(&stPrefix);
    for (uint32_t k = 0; k < stExp.ulCount; ++k) {
        const uint64_t ullFrom = k == 0 ? 0 : stExp.aullStart[k - 1];
        crypto_hash_sha256_update(&stPrefix, vecFile.data() + ullFrom, stExp.aullStart[k] - ullFrom);
        crypto_hash_sha256_state stAt = stPrefix;
        crypto_hash_sha256_final(&stAt, aaucDigest[k]);
    }
    for (uint32_t k = 0; k < stExp.ulCount; ++k) {
        const UPDATE_PKG_SIG_S& stSig = stScan.astSig[k];
        const uint8_t* pucRec = vecFile.data() + stExp.aullStart[k];
        Check(stSig.ullStart == stExp.aullStart[k], "record start");
        Check(memcmp(stSig.stTrailer.aucKeyId, pucRec + UPDATE_SIGN_KEY_ID_POS, UPDATE_SIGN_KEY_ID_SIZE) == 0 &&
                  memcmp(stSig.stTrailer.aucSig, pucRec + UPDATE_SIGN_SIG_POS, UPDATE_SIGN_SIG_SIZE) == 0,
              "record fields");
        Check(memcmp(stSig.aucDigest, aaucDigest[k], sizeof(aaucDigest[k])) == 0, "digest of the signed bytes");
    }
    // Without hashing the same, digests aside.
    UPDATE_PKG_SCAN_S stQuick;
    Check(UPDATE_ScanPackage(s_iFd, 0, &stQuick) == 0 && stQuick.ulCrc == stScan.ulCrc &&
              stQuick.ulSigCount == stScan.ulSigCount && stQuick.ullSignedSize == stScan.ullSignedSize &&
              stQuick.ullRecordsEnd == stScan.ullRecordsEnd,
          "the scan without digests differs");

    // ---- The judgement: from the last record back, the first good one with every sub-image
    // before it; else the last record's result, or "bad" when a good one had a sub-image past it.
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

    // ---- The handle: the same read, with what the run keeps of it.
    UPDATE_PKG_S stPkg;
    Check(UPDATE_PkgRead(&stPkg, szPath, PlanAll, &stPlan) == 0, "the handle's read of a readable file failed");
    Check(stPkg.stScan.ulCrc == stScan.ulCrc && stPkg.stScan.ullSize == stScan.ullSize &&
              stPkg.stScan.ulSigCount == stScan.ulSigCount && stPkg.stScan.ullSignedSize == stScan.ullSignedSize &&
              stPkg.stScan.ullRecordsEnd == stScan.ullRecordsEnd,
          "the handle's scan differs");
    for (uint32_t k = 0; k < stExp.ulCount; ++k) {
        Check(stPkg.stScan.astSig[k].ullStart == stScan.astSig[k].ullStart &&
                  memcmp(stPkg.stScan.astSig[k].aucDigest, aaucDigest[k], sizeof(aaucDigest[k])) == 0,
              "the handle's records differ");
    }
    const size_t ulHead = vecFile.size() < UPDATE_PKG_HEAD_SIZE ? vecFile.size() : UPDATE_PKG_HEAD_SIZE;
    Check(stPkg.ullHeadGot == ulHead && (ulHead == 0 || memcmp(stPkg.aucHead, vecFile.data(), ulHead) == 0),
          "the head as read");
    const uint32_t ulTable = TableCount(vecFile);
    const uint64_t ullTableEnd = UPDATE_PKG_TABLE_OFFSET + uint64_t{ulTable} * UPDATE_FILE_STRUCT_SIZE;
    const bool bTable = vecFile.size() >= UPDATE_PKG_TABLE_OFFSET && ulTable != 0 && ullTableEnd <= vecFile.size();
    Check(bTable == (stPkg.pstTable != nullptr) && (!bTable || stPkg.ulCount == ulTable),
          "a usable table taken as unusable, or the other way");
    // The copies the read made, and the digests it took for copies made later. A sub-image that
    // starts before the block in which the table became whole gets neither.
    const uint64_t ullPlanPos = bTable ? (ullTableEnd - 1) / UPDATE_PKG_BLOCK_SIZE * UPDATE_PKG_BLOCK_SIZE : 0;
    uint64_t ullSpent = 0;
    uint64_t ullWantDigested = 0;
    for (uint32_t i = 0; i < UPDATE_PKG_MAX_SLOTS; ++i) {
        uint32_t ulOffset = 0;
        uint32_t ulLength = 0;
        const bool bUsed = bTable && i < ulTable && Record(vecFile, i, &ulOffset, &ulLength) && ulLength != 0 &&
                           ulOffset >= ullPlanPos;
        if (bTable && i < ulTable) {
            Check(stPkg.pstTable[i].FileOffset == ulOffset && stPkg.pstTable[i].FileLength == ulLength,
                  "the table as read");
        }
        const bool bNow = bUsed && (stPlan.ullLater & (1ULL << i)) == 0 && ullSpent + ulLength <= stPkg.ullBudget;
        // A record reaching past the end of the file gets neither a copy nor a digest.
        const bool bWhole = uint64_t{ulOffset} + ulLength <= vecFile.size();
        if (bNow) {
            ullSpent += ulLength;
        }
        if (bNow && bWhole) {
            Check(stPkg.aiCopy[i] >= 0 && Sealed(stPkg.aiCopy[i]) &&
                      SameBytes(stPkg.aiCopy[i], vecFile.data() + ulOffset, ulLength),
                  "a copy made in the read is not the file's bytes");
        } else {
            Check(stPkg.aiCopy[i] < 0, "a copy nobody asked for, or of a record past the end");
        }
        if (bUsed && !bNow && bWhole) {
            ullWantDigested |= 1ULL << i;
            uint8_t aucDigest[crypto_hash_sha256_BYTES];
            SlotDigest(vecFile, ulOffset, ulLength, aucDigest);
            Check(memcmp(stPkg.aaucDigest[i], aucDigest, sizeof(aucDigest)) == 0, "the digest taken in the read");
        }
    }
    Check(stPkg.ullDigested == ullWantDigested, "slots digested");
    Check(stPkg.ullCopyBytes == ullSpent, "bytes copied");
    // The digest block before the first record.
    UPDATE_DIGEST_BLOCK_S stBlock{};
    const long lBlock = stExp.ulCount != 0 ? UPDATE_DigestParseEnding(vecFile.data(), ullSigned, &stBlock) : 0;
    const int iDigests = lBlock > 0 ? 1 : (lBlock < 0 ? -1 : 0);
    Check(stPkg.iDigests == iDigests, "the digest block found");
    if (iDigests == 1) {
        Check(stPkg.stDigests.ulCount == stBlock.ulCount &&
                  memcmp(stPkg.stDigests.astEntry, stBlock.astEntry, stBlock.ulCount * sizeof(stBlock.astEntry[0])) == 0,
              "the digest block as read");
    }

    // ---- The verification of a program with these keys built in.
    bool bGood = !bWrongCrc && eWant == UPDATE_SIGN_OK && iDigests != -1;
    for (uint32_t i = 0; bGood && iDigests == 1 && i < stBlock.ulCount; ++i) {
        uint32_t ulOffset = 0;
        uint32_t ulLength = 0;
        bGood = bTable && stBlock.astEntry[i].ulSlot < ulTable &&
                Record(vecFile, stBlock.astEntry[i].ulSlot, &ulOffset, &ulLength) &&
                ulLength == stBlock.astEntry[i].ulLength;
    }
    Check(UPDATE_PkgVerify(&stPkg, bWrongCrc ? ulCrc ^ 1U : ulCrc) == (bGood ? 0 : -1) &&
              stPkg.iVerified == (bGood ? 1 : 0),
          "verification");
    // What the writers get: the copy made in the read, or one made now that equals the bytes
    // that were verified (and their signed digest), or nothing.
    for (uint32_t i = 0; i < UPDATE_PKG_MAX_SLOTS && i < (bTable ? ulTable : 1); ++i) {
        const int iCopy = stPkg.aiCopy[i];
        const int iImage = UPDATE_PkgImage(&stPkg, i);
        if (!bGood) {
            Check(iImage < 0, "a sub-image of a refused package");
            continue;
        }
        uint32_t ulOffset = 0;
        uint32_t ulLength = 0;
        Record(vecFile, i, &ulOffset, &ulLength);
        if (iCopy >= 0) {
            Check(iImage == iCopy, "the copy of the read is not the one handed out");
            continue;
        }
        const UPDATE_DIGEST_ENTRY_S* pstSigned = iDigests == 1 ? UPDATE_DigestFind(&stBlock, i) : nullptr;
        uint8_t aucDigest[crypto_hash_sha256_BYTES];
        SlotDigest(vecFile, ulOffset, ulLength, aucDigest);
        const bool bCan = (ullWantDigested & (1ULL << i)) != 0 &&
                          (pstSigned == nullptr || memcmp(pstSigned->aucDigest, aucDigest, sizeof(aucDigest)) == 0) &&
                          uint64_t{ulOffset} + ulLength <= vecFile.size();
        Check((iImage >= 0) == bCan, "a copy made later handed out, or refused, against the rule");
        if (iImage >= 0) {
            Check(Sealed(iImage) && SameBytes(iImage, vecFile.data() + ulOffset, ulLength),
                  "a copy made later is not the verified bytes");
        }
    }
    return 0;
}
