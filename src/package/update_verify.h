// Verification of a package in one pass: the package checksum and, when the file ends with
// signature records, the digest each of them signs and the extent of its sub-image table.
//
// Several signatures stack: each record signs every byte before it (the unsigned package and
// the records before it) and carries its own checksum fix-up. A tool that reads only the last
// record still accepts the package when the last signature is by a key it trusts.
#pragma once

#include <cstdint>

#include "update_sign.h"

/// Signature records read at the end of a package; older ones (further from the end) are part
/// of what the newest ones sign and are not looked at.
inline constexpr uint32_t UPDATE_SIGN_MAX_RECORDS = 8;

/// One signature record of a package.
struct UPDATE_PKG_SIG_S {
    UPDATE_SIGN_TRAILER_S stTrailer;
    uint64_t ullStart;                          // its offset: the bytes it signs are [0, ullStart)
    uint8_t aucDigest[UPDATE_SIGN_DIGEST_SIZE]; // SHA-256 of those bytes, when asked for
};

/// What one read of a package found.
struct UPDATE_PKG_SCAN_S {
    uint32_t ulCrc;            // package checksum of everything from offset 4096 to the end
    uint64_t ullSize;          // bytes read, the whole file
    uint32_t ulSigCount;       // signature records stacked at the end (0: unsigned)
    UPDATE_PKG_SIG_S astSig[UPDATE_SIGN_MAX_RECORDS]; // in file order: astSig[ulSigCount - 1] is the last
    uint64_t ullSignedSize;    // bytes before the first record (the whole file when unsigned)
    uint64_t ullRecordsEnd;    // largest end of a sub-image with a length, 0 without one
};

/// Reads the open package once from its start: checksum, and with iHash 1 the digest each
/// signature record signs. Flat memory (one 256 KiB block). Returns 0 or -1 (read error, or
/// the file changed size while it was read).
int UPDATE_ScanPackage(int iFd, int iHash, UPDATE_PKG_SCAN_S* pstScan);

/// Every block of the one read, in order, with its position in the file; 0 to go on, -1 to stop
/// the read (it then fails).
using UPDATE_PKG_BLOCK_FN = int (*)(void* pvCtx, uint64_t ullPos, const uint8_t* pucData, size_t ulLen);
/// As UPDATE_ScanPackage, and hands every block to pfnBlock as it is read, so that what the
/// caller keeps of the package (head, table, private copies) is the very bytes checked.
int UPDATE_ScanPackageWith(int iFd, int iHash, UPDATE_PKG_SCAN_S* pstScan, UPDATE_PKG_BLOCK_FN pfnBlock,
                           void* pvCtx);

/// Outcome of the signature check of a scanned package.
struct UPDATE_SIGN_VERDICT_S {
    UPDATE_SIGN_RESULT_E eResult;    // OK when one record verified
    int iMatch;                      // index (file order) of the record that verified, else -1
    const UPDATE_SIGN_KEY_S* pstKey; // its key
};

/// Walks back over the records from the last one and accepts the first that verifies with one
/// of the keys and has every sub-image before it. A bad or unknown signature beside a good one
/// does not refuse the package. Without a good one the result is the last record's (NONE
/// without records; BAD when the only good signature has a sub-image reaching past it).
UPDATE_SIGN_VERDICT_S UPDATE_JudgeSignatures(const UPDATE_PKG_SCAN_S* pstScan, const UPDATE_SIGN_KEY_S* pstKeys,
                                             size_t ulKeyCount);

/// The signature part of the verification (UPDATE_JudgeSignatures) with its log lines: the
/// record that verified, or each record's reason for a refusal. Returns the result; *ppstKey
/// gets the key that verified it.
UPDATE_SIGN_RESULT_E UPDATE_CheckScannedSignature(const UPDATE_PKG_SCAN_S* pstScan, const UPDATE_SIGN_KEY_S* pstKeys,
                                                  size_t ulKeyCount, const UPDATE_SIGN_KEY_S** ppstKey);

/// The package verification of a program with trusted keys: checksum against ulCrcNum and
/// signature of one of the keys built in, in one read of the open file. Logs the checksums and
/// the signature outcome. 0 when the package is good, -1 otherwise.
int UPDATE_VerifySignedPackageFd(int iFd, uint32_t ulCrcNum);

/// The signature part for the keys built in, on a package already read. 0 when good.
int UPDATE_CheckScannedPackage(const UPDATE_PKG_SCAN_S* pstScan);
