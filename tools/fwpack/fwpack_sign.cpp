// fwpack's signature commands: `fwpack sign`, the signature part of `fwpack verify --key`, and
// the signature line of `fwpack info`.
#include "fwpack_sign.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sodium.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "fwpack_io.h"
#include "update_check.h"
#include "update_pkg_digest.h"
#include "update_package.h"
#include "update_pkg_io.h"
#include "update_raii.h"
#include "update_verify.h"

namespace {

constexpr size_t kMaxKeyFile = 16384;
// DER of an Ed25519 PKCS#8 private key up to the 32-byte seed, as
// `openssl genpkey -algorithm ed25519` writes it.
constexpr uint8_t kPkcs8Prefix[] = {0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06, 0x03, 0x2b,
                                    0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
constexpr std::string_view kPrivBegin = "-----BEGIN PRIVATE KEY-----";
constexpr std::string_view kPrivEnd = "-----END PRIVATE KEY-----";

std::string Errno(const char* pszWhat)
{
    return std::string(pszWhat) + ": " + strerror(errno);
}

bool ReadSmallFile(const char* pszFile, std::string* pstrText, std::string* pstrReason)
{
    UniqueFd fd(open(pszFile, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        *pstrReason = Errno(pszFile);
        return false;
    }
    char acBuf[kMaxKeyFile];
    size_t ulGot = 0;
    for (;;) {
        ssize_t lRet = read(fd.get(), acBuf + ulGot, sizeof(acBuf) - ulGot);
        if (lRet < 0 && errno == EINTR) {
            continue;
        }
        if (lRet < 0) {
            *pstrReason = Errno(pszFile);
            return false;
        }
        if (lRet == 0) {
            break;
        }
        ulGot += static_cast<size_t>(lRet);
        if (ulGot == sizeof(acBuf)) {
            *pstrReason = std::string(pszFile) + ": too large for a key file";
            return false;
        }
    }
    pstrText->assign(acBuf, ulGot);
    return true;
}

bool ParsePrivatePem(std::string_view svPem, uint8_t* pucSeed)
{
    size_t ulBegin = svPem.find(kPrivBegin);
    if (ulBegin == std::string_view::npos) {
        return false;
    }
    ulBegin += kPrivBegin.size();
    size_t ulEnd = svPem.find(kPrivEnd, ulBegin);
    if (ulEnd == std::string_view::npos) {
        return false;
    }
    std::string_view svB64 = svPem.substr(ulBegin, ulEnd - ulBegin);
    uint8_t aucDer[128];
    size_t ulDer = 0;
    const char* pszEnd = nullptr;
    if (sodium_base642bin(aucDer, sizeof(aucDer), svB64.data(), svB64.size(), " \t\r\n", &ulDer, &pszEnd,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        pszEnd != svB64.data() + svB64.size() || ulDer != sizeof(kPkcs8Prefix) + 32 ||
        memcmp(aucDer, kPkcs8Prefix, sizeof(kPkcs8Prefix)) != 0) {
        sodium_memzero(aucDer, sizeof(aucDer));
        return false;
    }
    memcpy(pucSeed, aucDer + sizeof(kPkcs8Prefix), 32);
    sodium_memzero(aucDer, sizeof(aucDer));
    return true;
}

constexpr const char* kKeyHowto =
    "; make an Ed25519 key with: openssl genpkey -algorithm ed25519 -out release.pem && openssl pkey -in "
    "release.pem -pubout -out release.pub.pem";

bool Contains(const uint8_t* p, size_t ulLen, std::string_view svNeedle)
{
    return std::string_view(reinterpret_cast<const char*>(p), ulLen).find(svNeedle) != std::string_view::npos;
}

// What a key file holds when it is no Ed25519 key: from the algorithm named in its first PEM
// block, as the configure step's check names it.
std::string KeyKindReason(std::string_view svPem)
{
    if (svPem.find("-----BEGIN RSA PUBLIC KEY-----") != std::string_view::npos) {
        return "an RSA public key (PKCS#1), not an Ed25519 one";
    }
    size_t ulBegin = svPem.find("-----BEGIN ");
    size_t ulBody = ulBegin == std::string_view::npos ? ulBegin : svPem.find("-----\n", ulBegin + 11);
    size_t ulEnd = ulBody == std::string_view::npos ? ulBody : svPem.find("-----END ", ulBody);
    if (ulEnd == std::string_view::npos) {
        return "holds no PEM key (-----BEGIN PUBLIC KEY-----)";
    }
    std::string_view svB64 = svPem.substr(ulBody + 6, ulEnd - ulBody - 6);
    uint8_t aucDer[4096];
    size_t ulDer = 0;
    if (sodium_base642bin(aucDer, sizeof(aucDer), svB64.data(), svB64.size(), " \t\r\n", &ulDer, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0) {
        return "its PEM block is no base64 openssl reads";
    }
    if (Contains(aucDer, ulDer, "\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x01\x01")) {
        return "an RSA key, not an Ed25519 one";
    }
    if (Contains(aucDer, ulDer, "\x06\x07\x2a\x86\x48\xce\x3d\x02\x01")) {
        return "an EC key, not an Ed25519 one";
    }
    if (Contains(aucDer, ulDer, "\x06\x03\x2b\x65\x71")) {
        return "an Ed448 key, not an Ed25519 one";
    }
    return "not an Ed25519 key in PEM";
}

// SHA-256 of the whole open file followed by ulMore bytes at pucMore.
bool HashWhole(int iFd, uint8_t* pucDigest, const uint8_t* pucMore, size_t ulMore)
{
    if (lseek(iFd, 0, SEEK_SET) != 0) {
        return false;
    }
    UPDATE_SIGN_HASH_S stHash;
    UPDATE_SignHashInit(&stHash);
    if (pkgio::ReadBlocks(iFd, UPDATE_PKG_BLOCK_SIZE,
                          [&](const uint8_t* p, size_t ulLen) { UPDATE_SignHashUpdate(&stHash, p, ulLen); }) != 0) {
        return false;
    }
    UPDATE_SignHashUpdate(&stHash, pucMore, ulMore);
    UPDATE_SignHashFinal(&stHash, pucDigest);
    return true;
}

bool CopyAll(int iIn, int iOut)
{
    UniqueMem<uint8_t> buf(static_cast<uint8_t*>(malloc(UPDATE_PKG_BLOCK_SIZE)));
    if (!buf || lseek(iIn, 0, SEEK_SET) != 0) {
        return false;
    }
    for (;;) {
        ssize_t lGot = read(iIn, buf.get(), UPDATE_PKG_BLOCK_SIZE);
        if (lGot < 0 && errno == EINTR) {
            continue;
        }
        if (lGot <= 0) {
            return lGot == 0;
        }
        if (pkgio::WriteFull(iOut, buf.get(), static_cast<size_t>(lGot)) != 0) {
            return false;
        }
    }
}

// The checksum the head states; false when the head has no checksum field.
bool HeadCrc(int iFd, uint32_t* pulCrc)
{
    char szHead[UPDATE_PKG_VERSION_SIZE + 1] = {};
    if (pread(iFd, szHead, UPDATE_PKG_VERSION_SIZE, 0) != static_cast<ssize_t>(UPDATE_PKG_VERSION_SIZE)) {
        return false;
    }
    UPDATE_VERSION_HEAD_S stHead{};
    if (UPDATE_SplitVersionHead(szHead, &stHead) < 4) {
        return false;
    }
    *pulCrc = UPDATE_ParseCrcSum(stHead.szCrcSum);
    return true;
}

// The digest block of the package open as iFd: the SHA-256 of every sub-image with a length.
bool BuildDigestBlock(int iFd, uint8_t* pucOut, size_t* pulLen, std::string* pstrReason)
{
    uint8_t aucCount[4];
    if (pread(iFd, aucCount, sizeof(aucCount), UPDATE_PKG_COUNT_OFFSET) != 4) {
        *pstrReason = "no sub-image table";
        return false;
    }
    const uint32_t ulCount = pkgio::LoadLe32(aucCount);
    UPDATE_DIGEST_BLOCK_S stBlock{};
    UniqueMem<uint8_t> buf(static_cast<uint8_t*>(malloc(UPDATE_PKG_BLOCK_SIZE)));
    if (!buf) {
        *pstrReason = "out of memory";
        return false;
    }
    for (uint32_t i = 0; i < ulCount; ++i) {
        uint8_t aucRaw[UPDATE_FILE_STRUCT_SIZE];
        if (pread(iFd, aucRaw, sizeof(aucRaw), UPDATE_PKG_TABLE_OFFSET + static_cast<off_t>(i) * UPDATE_FILE_STRUCT_SIZE) !=
            static_cast<ssize_t>(sizeof(aucRaw))) {
            *pstrReason = "the sub-image table ends early";
            return false;
        }
        UPDATE_FILE_STRUCT_S stRec{};
        UPDATE_DecodeFileStruct(aucRaw, &stRec);
        if (stRec.FileLength == 0) {
            continue;
        }
        if (stBlock.ulCount == UPDATE_DIGEST_MAX_ENTRIES) {
            *pstrReason = "more sub-images than a digest block holds";
            return false;
        }
        UPDATE_DIGEST_ENTRY_S& stEntry = stBlock.astEntry[stBlock.ulCount++];
        stEntry.ulSlot = i;
        stEntry.ulLength = stRec.FileLength;
        UPDATE_SIGN_HASH_S stHash;
        UPDATE_SignHashInit(&stHash);
        for (uint64_t ullDone = 0; ullDone < stRec.FileLength;) {
            size_t ulTake = static_cast<size_t>(std::min<uint64_t>(UPDATE_PKG_BLOCK_SIZE, stRec.FileLength - ullDone));
            if (pkgio::ReadFull(iFd, buf.get(), ulTake, static_cast<off_t>(stRec.FileOffset + ullDone)) !=
                static_cast<ssize_t>(ulTake)) {
                *pstrReason = "sub-image " + std::to_string(i) + " reaches past the end of the file";
                return false;
            }
            UPDATE_SignHashUpdate(&stHash, buf.get(), ulTake);
            ullDone += ulTake;
        }
        UPDATE_SignHashFinal(&stHash, stEntry.aucDigest);
    }
    *pulLen = UPDATE_DigestEncode(&stBlock, pucOut);
    return true;
}

// Length of the digest block the open file already ends with (0: none, -1: one that is broken).
long EndingDigestBlock(int iFd, uint64_t ullSize, UPDATE_DIGEST_BLOCK_S* pstBlock)
{
    uint8_t aucTail[UPDATE_DIGEST_MAX_SIZE];
    const size_t ulTail = static_cast<size_t>(std::min<uint64_t>(ullSize - UPDATE_PKG_HEAD_SIZE, sizeof(aucTail)));
    if (pkgio::ReadFull(iFd, aucTail, ulTail, static_cast<off_t>(ullSize - ulTail)) != static_cast<ssize_t>(ulTail)) {
        return -1;
    }
    return UPDATE_DigestParseEnding(aucTail, ulTail, pstBlock);
}

// Package checksum of [4096, ullEnd) of the open file.
bool BodyCrc(int iFd, uint64_t ullEnd, uint32_t* pulCrc)
{
    UniqueMem<uint8_t> buf(static_cast<uint8_t*>(malloc(UPDATE_PKG_BLOCK_SIZE)));
    uint32_t ulCrc = 0xFFFFFFFFU;
    for (uint64_t ullPos = UPDATE_PKG_HEAD_SIZE; buf && ullPos < ullEnd;) {
        size_t ulTake = static_cast<size_t>(std::min<uint64_t>(UPDATE_PKG_BLOCK_SIZE, ullEnd - ullPos));
        if (pkgio::ReadFull(iFd, buf.get(), ulTake, static_cast<off_t>(ullPos)) != static_cast<ssize_t>(ulTake)) {
            return false;
        }
        ulCrc = UPDATE_PkgCrc32(buf.get(), ulTake, ulCrc);
        ullPos += ulTake;
    }
    *pulCrc = ulCrc;
    return static_cast<bool>(buf);
}

} // namespace

int FWPACK_ReadKeyFile(const char* pszFile, UPDATE_SIGN_KEY_S* pstKey, uint8_t* pucSeed, bool* pbPrivate,
                       std::string* pstrReason)
{
    std::string strPem;
    if (!ReadSmallFile(pszFile, &strPem, pstrReason)) {
        return -1;
    }
    if (sodium_init() < 0) {
        *pstrReason = "libsodium cannot start";
        return -1;
    }
    if (ParsePrivatePem(strPem, pucSeed)) {
        uint8_t aucSecret[crypto_sign_SECRETKEYBYTES];
        crypto_sign_seed_keypair(pstKey->aucKey, aucSecret, pucSeed);
        sodium_memzero(aucSecret, sizeof(aucSecret));
        sodium_memzero(strPem.data(), strPem.size());
        UPDATE_SignKeyId(pstKey);
        *pbPrivate = true;
        return 0;
    }
    if (UPDATE_SignParsePublicPem(strPem, pstKey) == 0) {
        *pbPrivate = false;
        // A point no signature can match (small order, non-canonical, off the curve) is no key.
        if (crypto_core_ed25519_is_valid_point(pstKey->aucKey) != 1) {
            *pstrReason = std::string(pszFile) + ": an Ed25519 key whose point no signature can match (a small-order "
                          "point, a non-canonical encoding, or no point of the prime-order group)" + kKeyHowto;
            return -1;
        }
        return 0;
    }
    *pstrReason = std::string(pszFile) + ": " + KeyKindReason(strPem) + kKeyHowto;
    sodium_memzero(strPem.data(), strPem.size());
    return -1;
}

int FWPACK_SignPackage(const char* pszIn, const char* pszOut, const char* pszKeyFile, const char* pszSigFile,
                       std::string* pstrReason)
{
    UPDATE_SIGN_KEY_S stKey{};
    uint8_t aucSeed[32] = {};
    bool bPrivate = false;
    if (FWPACK_ReadKeyFile(pszKeyFile, &stKey, aucSeed, &bPrivate, pstrReason) != 0) {
        return -1;
    }
    if (!bPrivate && pszSigFile == nullptr) {
        *pstrReason = std::string(pszKeyFile) + ": a public key signs nothing (give --signature, or a private key)";
        return -1;
    }

    UniqueFd in(open(pszIn, O_RDONLY | O_CLOEXEC));
    struct stat stSt {};
    if (!in || fstat(in.get(), &stSt) != 0) {
        *pstrReason = Errno(pszIn);
        return -1;
    }
    if (!S_ISREG(stSt.st_mode)) {
        *pstrReason = std::string(pszIn) + ": not a regular file";
        return -1;
    }
    const uint64_t ullSize = static_cast<uint64_t>(stSt.st_size);
    char szMsg[256];
    if (ullSize < UPDATE_PKG_HEAD_SIZE) {
        snprintf(szMsg, sizeof(szMsg), "%s: %" PRIu64 " bytes, a package to sign has at least its %u-byte head",
                 pszIn, ullSize, UPDATE_PKG_HEAD_SIZE);
        *pstrReason = szMsg;
        return -1;
    }
    UPDATE_PKG_SCAN_S stScan;
    if (UPDATE_ScanPackage(in.get(), 0, &stScan) != 0) {
        *pstrReason = Errno(pszIn);
        return -1;
    }
    // A signature more goes after the ones there (each signs every byte before it); a key
    // signs once, and the device reads the last UPDATE_SIGN_MAX_RECORDS.
    for (uint32_t k = 0; k < stScan.ulSigCount; ++k) {
        if (memcmp(stScan.astSig[k].stTrailer.aucKeyId, stKey.aucId, UPDATE_SIGN_KEY_ID_SIZE) == 0) {
            char szFpr[UPDATE_SIGN_FPR_SIZE];
            UPDATE_SignFingerprint(stKey.aucId, szFpr);
            *pstrReason = std::string(pszIn) + ": already signed by key " + szFpr;
            return -1;
        }
    }
    if (stScan.ulSigCount == UPDATE_SIGN_MAX_RECORDS) {
        snprintf(szMsg, sizeof(szMsg), "%s: already carries %u signatures, the most a device reads", pszIn,
                 static_cast<unsigned>(UPDATE_SIGN_MAX_RECORDS));
        *pstrReason = szMsg;
        return -1;
    }
    uint8_t aucCount[4];
    if (pread(in.get(), aucCount, sizeof(aucCount), UPDATE_PKG_COUNT_OFFSET) != 4) {
        *pstrReason = Errno(pszIn);
        return -1;
    }
    const uint32_t ulCount = pkgio::LoadLe32(aucCount);
    const uint64_t ullTableEnd = UPDATE_PKG_TABLE_OFFSET + static_cast<uint64_t>(ulCount) * UPDATE_FILE_STRUCT_SIZE;
    if (ulCount == 0 || ullTableEnd > ullSize) {
        snprintf(szMsg, sizeof(szMsg), "%s: no sub-image table that fits in the file (count %u)", pszIn, ulCount);
        *pstrReason = szMsg;
        return -1;
    }
    if (stScan.ullRecordsEnd > ullSize) {
        snprintf(szMsg, sizeof(szMsg), "%s: truncated package: a sub-image ends at %" PRIu64 ", the file has %" PRIu64
                 " bytes", pszIn, stScan.ullRecordsEnd, ullSize);
        *pstrReason = szMsg;
        return -1;
    }
    uint32_t ulHeadCrc = 0;
    if (!HeadCrc(in.get(), &ulHeadCrc)) {
        *pstrReason = std::string(pszIn) + ": the head has no checksum field";
        return -1;
    }
    // The digest block: the one the input already ends with (made by `fwpack digest` for a
    // signature made elsewhere), or a new one appended here. The checksum the head states is
    // the one of the package without it. A signed package keeps its block where it is, before
    // its first signature: a signature more signs it with the rest.
    UPDATE_DIGEST_BLOCK_S stOld{};
    const long lOld = stScan.ulSigCount != 0 ? 0 : EndingDigestBlock(in.get(), ullSize, &stOld);
    if (lOld < 0) {
        *pstrReason = std::string(pszIn) + ": it ends with a digest block that cannot be read";
        return -1;
    }
    uint32_t ulBodyCrc = stScan.ulCrc;
    if (lOld > 0 && !BodyCrc(in.get(), ullSize - static_cast<uint64_t>(lOld), &ulBodyCrc)) {
        *pstrReason = Errno(pszIn);
        return -1;
    }
    if (ulHeadCrc != ulBodyCrc) {
        snprintf(szMsg, sizeof(szMsg), "%s: checksum mismatch: head says %u, body has %u (a package is signed as it "
                 "is installed)", pszIn, ulHeadCrc, ulBodyCrc);
        *pstrReason = szMsg;
        return -1;
    }
    uint8_t aucBlock[UPDATE_DIGEST_MAX_SIZE];
    size_t ulBlock = 0;
    if (lOld == 0 && stScan.ulSigCount == 0 && !BuildDigestBlock(in.get(), aucBlock, &ulBlock, pstrReason)) {
        *pstrReason = std::string(pszIn) + ": " + *pstrReason;
        return -1;
    }
    uint8_t aucDigest[UPDATE_SIGN_DIGEST_SIZE];
    if (!HashWhole(in.get(), aucDigest, aucBlock, ulBlock)) {
        *pstrReason = Errno(pszIn);
        return -1;
    }
    uint8_t aucStatement[UPDATE_SIGN_STATEMENT_SIZE];
    UPDATE_SignStatement(stKey.aucId, aucDigest, aucStatement);
    uint8_t aucTrailer[UPDATE_SIGN_TRAILER_SIZE] = {};
    memcpy(aucTrailer, UPDATE_SIGN_MAGIC, UPDATE_SIGN_MAGIC_SIZE);
    memcpy(aucTrailer + UPDATE_SIGN_KEY_ID_POS, stKey.aucId, UPDATE_SIGN_KEY_ID_SIZE);
    uint8_t* pucSig = aucTrailer + UPDATE_SIGN_SIG_POS;
    if (bPrivate) {
        uint8_t aucPub[crypto_sign_PUBLICKEYBYTES];
        uint8_t aucSecret[crypto_sign_SECRETKEYBYTES];
        crypto_sign_seed_keypair(aucPub, aucSecret, aucSeed);
        crypto_sign_detached(pucSig, nullptr, aucStatement, sizeof(aucStatement), aucSecret);
        sodium_memzero(aucSecret, sizeof(aucSecret));
        sodium_memzero(aucSeed, sizeof(aucSeed));
    } else {
        std::string strSig;
        if (!ReadSmallFile(pszSigFile, &strSig, pstrReason)) {
            return -1;
        }
        if (strSig.size() != UPDATE_SIGN_SIG_SIZE) {
            *pstrReason = std::string(pszSigFile) + ": not a 64-byte Ed25519 signature";
            return -1;
        }
        memcpy(pucSig, strSig.data(), UPDATE_SIGN_SIG_SIZE);
        if (crypto_sign_verify_detached(pucSig, aucStatement, sizeof(aucStatement), stKey.aucKey) != 0) {
            *pstrReason = std::string(pszSigFile) + ": the signature does not match " + pszIn + " and " + pszKeyFile;
            return -1;
        }
    }
    // The checksum over the body and the trailer stays the one the head states.
    uint32_t ulState = UPDATE_PkgCrc32(aucTrailer, UPDATE_SIGN_FIXUP_POS, UPDATE_PkgCrc32(aucBlock, ulBlock, stScan.ulCrc));
    UPDATE_SignCrcFixup(ulState, ulHeadCrc, aucTrailer + UPDATE_SIGN_FIXUP_POS);

    std::string strTmp = std::string(pszOut) + ".XXXXXX";
    UniqueFd out(mkostemp(strTmp.data(), O_CLOEXEC));
    if (!out) {
        *pstrReason = Errno(strTmp.c_str());
        return -1;
    }
    bool bOk = CopyAll(in.get(), out.get()) && pkgio::WriteFull(out.get(), aucBlock, ulBlock) == 0 &&
               pkgio::WriteFull(out.get(), aucTrailer, sizeof(aucTrailer)) == 0 && fchmod(out.get(), 0644) == 0 &&
               fsync(out.get()) == 0;
    if (!bOk || close(out.release()) != 0 || rename(strTmp.c_str(), pszOut) != 0) {
        *pstrReason = Errno(pszOut);
        unlink(strTmp.c_str());
        return -1;
    }
    return 0;
}

int FWPACK_CmdSign(int argc, char** argv)
{
    const char* pszKey = nullptr;
    const char* pszSig = nullptr;
    std::vector<const char*> vecFiles;
    for (int i = 0; i < argc; ++i) {
        std::string_view sv = argv[i];
        if ((sv == "--key" || sv == "--signature") && i + 1 < argc) {
            (sv == "--key" ? pszKey : pszSig) = argv[++i];
        } else if (!sv.empty() && sv[0] != '-') {
            vecFiles.push_back(argv[i]);
        } else {
            vecFiles.clear();
            break;
        }
    }
    if (pszKey == nullptr || vecFiles.size() != 2) {
        fprintf(stderr, "fwpack: sign takes --key KEY.pem [--signature SIG] IN OUT\n");
        return FWPACK_EXIT_BAD_INPUT;
    }
    std::string strReason;
    if (FWPACK_SignPackage(vecFiles[0], vecFiles[1], pszKey, pszSig, &strReason) != 0) {
        fprintf(stderr, "fwpack: %s: cannot sign: %s\n", vecFiles[0], strReason.c_str());
        return FWPACK_EXIT_BAD_INPUT;
    }
    UniqueFd fd(open(vecFiles[1], O_RDONLY | O_CLOEXEC));
    const std::vector<std::string> vecFpr = FWPACK_SignaturesOf(fd.get());
    if (vecFpr.size() > 1) {
        printf("%s: signed, key %s (signature %zu of %zu)\n", vecFiles[1], vecFpr.back().c_str(), vecFpr.size(),
               vecFpr.size());
    } else {
        printf("%s: signed, key %s\n", vecFiles[1], vecFpr.empty() ? "" : vecFpr.back().c_str());
    }
    return 0;
}

int FWPACK_VerifySignature(const char* pszFile, const std::vector<std::string>& vecKeyFiles)
{
    std::vector<UPDATE_SIGN_KEY_S> vecKeys;
    for (const std::string& strKey : vecKeyFiles) {
        UPDATE_SIGN_KEY_S stKey{};
        uint8_t aucSeed[32];
        bool bPrivate = false;
        std::string strReason;
        if (FWPACK_ReadKeyFile(strKey.c_str(), &stKey, aucSeed, &bPrivate, &strReason) != 0) {
            fprintf(stderr, "fwpack: %s\n", strReason.c_str());
            return FWPACK_EXIT_BAD_INPUT;
        }
        sodium_memzero(aucSeed, sizeof(aucSeed));
        // The keys are the ones a device is built with: public keys only, as the configure step takes them.
        if (bPrivate) {
            fprintf(stderr, "fwpack: %s: a private key; verify takes the public key a device is built with: openssl "
                    "pkey -in %s -pubout -out public.pem\n", strKey.c_str(), strKey.c_str());
            return FWPACK_EXIT_BAD_INPUT;
        }
        vecKeys.push_back(stKey);
    }
    UniqueFd fd(open(pszFile, O_RDONLY | O_CLOEXEC));
    UPDATE_PKG_SCAN_S stScan;
    if (!fd || UPDATE_ScanPackage(fd.get(), 1, &stScan) != 0) {
        fprintf(stderr, "fwpack: %s: cannot read: %s\n", pszFile, strerror(errno));
        return FWPACK_EXIT_BAD_INPUT;
    }
    const UPDATE_SIGN_VERDICT_S stVerdict = UPDATE_JudgeSignatures(&stScan, vecKeys.data(), vecKeys.size());
    const uint32_t ulCount = stScan.ulSigCount;
    char szFpr[UPDATE_SIGN_FPR_SIZE] = "";
    auto which = [ulCount](uint32_t k) {
        return ulCount > 1 ? " " + std::to_string(k + 1) + " of " + std::to_string(ulCount) : std::string();
    };
    if (stVerdict.eResult == UPDATE_SIGN_OK) {
        UPDATE_SignFingerprint(stScan.astSig[stVerdict.iMatch].stTrailer.aucKeyId, szFpr);
        printf("%s: signature%s ok, key %s\n", pszFile, which(static_cast<uint32_t>(stVerdict.iMatch)).c_str(), szFpr);
        return 0;
    }
    if (ulCount == 0) {
        printf("%s: signature refused: no signature\n", pszFile);
        return 1;
    }
    // Each signature's reason, the last one first, as the device tries them.
    for (uint32_t k = ulCount; k-- > 0;) {
        const UPDATE_PKG_SIG_S& stSig = stScan.astSig[k];
        const UPDATE_SIGN_KEY_S* pstKey = nullptr;
        UPDATE_SIGN_RESULT_E eResult = UPDATE_SignCheck(&stSig.stTrailer, stSig.aucDigest, vecKeys.data(),
                                                        vecKeys.size(), &pstKey);
        UPDATE_SignFingerprint(stSig.stTrailer.aucKeyId, szFpr);
        printf("%s: signature%s refused: %s, key %s\n", pszFile, which(k).c_str(),
               eResult == UPDATE_SIGN_OK ? "a sub-image reaches past the signed part" : UPDATE_SignResultText(eResult),
               szFpr);
    }
    return 1;
}

std::vector<std::string> FWPACK_SignaturesOf(int iFd)
{
    std::vector<std::string> vecFpr;
    UPDATE_PKG_SCAN_S stScan;
    if (iFd < 0 || UPDATE_ScanPackage(iFd, 0, &stScan) != 0) {
        return vecFpr;
    }
    for (uint32_t k = 0; k < stScan.ulSigCount; ++k) {
        char szFpr[UPDATE_SIGN_FPR_SIZE];
        UPDATE_SignFingerprint(stScan.astSig[k].stTrailer.aucKeyId, szFpr);
        vecFpr.emplace_back(szFpr);
    }
    return vecFpr;
}

int FWPACK_CmdDigest(int argc, char** argv)
{
    if (argc != 2 || argv[0][0] == '-' || argv[1][0] == '-') {
        fprintf(stderr, "fwpack: digest takes IN OUT\n");
        return FWPACK_EXIT_BAD_INPUT;
    }
    const char* pszIn = argv[0];
    const char* pszOut = argv[1];
    UniqueFd in(open(pszIn, O_RDONLY | O_CLOEXEC));
    struct stat stSt {};
    UPDATE_PKG_SCAN_S stScan;
    uint32_t ulHeadCrc = 0;
    std::string strReason;
    uint8_t aucBlock[UPDATE_DIGEST_MAX_SIZE];
    size_t ulBlock = 0;
    UPDATE_DIGEST_BLOCK_S stOld{};
    if (!in || fstat(in.get(), &stSt) != 0 || !S_ISREG(stSt.st_mode) ||
        static_cast<uint64_t>(stSt.st_size) < UPDATE_PKG_HEAD_SIZE || UPDATE_ScanPackage(in.get(), 0, &stScan) != 0) {
        strReason = "not a package file";
    } else if (stScan.ulSigCount != 0) {
        strReason = "already signed";
    } else if (EndingDigestBlock(in.get(), static_cast<uint64_t>(stSt.st_size), &stOld) != 0) {
        strReason = "it already ends with a digest block";
    } else if (!HeadCrc(in.get(), &ulHeadCrc) || ulHeadCrc != stScan.ulCrc) {
        strReason = "its checksum does not match its head";
    } else if (BuildDigestBlock(in.get(), aucBlock, &ulBlock, &strReason)) {
        std::string strTmp = std::string(pszOut) + ".XXXXXX";
        UniqueFd out(mkostemp(strTmp.data(), O_CLOEXEC));
        bool bOk = out && CopyAll(in.get(), out.get()) && pkgio::WriteFull(out.get(), aucBlock, ulBlock) == 0 &&
                   fchmod(out.get(), 0644) == 0;
        if (bOk && close(out.release()) == 0 && rename(strTmp.c_str(), pszOut) == 0) {
            printf("%s: digest block of %u sub-images, sign it with fwpack sign or the openssl recipe\n", pszOut,
                   static_cast<unsigned>((ulBlock - UPDATE_DIGEST_HEAD_SIZE - UPDATE_DIGEST_END_SIZE) /
                                         UPDATE_DIGEST_ENTRY_SIZE));
            return 0;
        }
        unlink(strTmp.c_str());
        strReason = Errno(pszOut);
    }
    fprintf(stderr, "fwpack: %s: no digest block added: %s\n", pszIn, strReason.c_str());
    return FWPACK_EXIT_BAD_INPUT;
}

int FWPACK_DigestsOf(int iFd, UPDATE_DIGEST_BLOCK_S* pstBlock)
{
    // The block ends where the first signature record starts.
    UPDATE_PKG_SCAN_S stScan;
    if (iFd < 0 || UPDATE_ScanPackage(iFd, 0, &stScan) != 0 || stScan.ulSigCount == 0) {
        return 0;
    }
    return EndingDigestBlock(iFd, stScan.ullSignedSize, pstBlock) > 0 ? 1 : 0;
}
