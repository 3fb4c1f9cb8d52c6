// Verification of a package in one pass: the package checksum and, when the file ends with a
// signature trailer, the digest of its signed part and the extent of its sub-image table.
#pragma once

#include <cstdint>

#include "update_sign.h"

/// What one read of a package found.
struct UPDATE_PKG_SCAN_S {
    uint32_t ulCrc;            // package checksum of everything from offset 4096 to the end
    uint64_t ullSize;          // bytes read, the whole file
    int iSigned;               // 1 when the file ends with a trailer
    UPDATE_SIGN_TRAILER_S stTrailer;
    uint64_t ullSignedSize;    // bytes before the trailer (the whole file when unsigned)
    uint8_t aucDigest[UPDATE_SIGN_DIGEST_SIZE]; // SHA-256 of those bytes, when asked for
    uint64_t ullRecordsEnd;    // largest end of a sub-image with a length, 0 without one
};

/// Reads the open package once from its start: checksum, and with iHash 1 the digest of the
/// signed part of a signed file. Flat memory (one 256 KiB block). Returns 0 or -1 (read error,
/// or the file changed size while it was read).
int UPDATE_ScanPackage(int iFd, int iHash, UPDATE_PKG_SCAN_S* pstScan);

/// Every block of the one read, in order, with its position in the file; 0 to go on, -1 to stop
/// the read (it then fails).
using UPDATE_PKG_BLOCK_FN = int (*)(void* pvCtx, uint64_t ullPos, const uint8_t* pucData, size_t ulLen);
/// As UPDATE_ScanPackage, and hands every block to pfnBlock as it is read, so that what the
/// caller keeps of the package (head, table, private copies) is the very bytes checked.
int UPDATE_ScanPackageWith(int iFd, int iHash, UPDATE_PKG_SCAN_S* pstScan, UPDATE_PKG_BLOCK_FN pfnBlock,
                           void* pvCtx);

/// The signature part of the verification: with the keys, checks the scanned trailer and that
/// every sub-image lies inside the signed part. Logs one line with the outcome. Returns the
/// result; *ppstKey gets the key that verified it.
UPDATE_SIGN_RESULT_E UPDATE_CheckScannedSignature(const UPDATE_PKG_SCAN_S* pstScan, const UPDATE_SIGN_KEY_S* pstKeys,
                                                  size_t ulKeyCount, const UPDATE_SIGN_KEY_S** ppstKey);

/// The package verification of a program with trusted keys: checksum against ulCrcNum and
/// signature of one of the keys built in, in one read of the open file. Logs the checksums and
/// the signature outcome. 0 when the package is good, -1 otherwise.
int UPDATE_VerifySignedPackageFd(int iFd, uint32_t ulCrcNum);

/// The signature part for the keys built in, on a package already read. 0 when good.
int UPDATE_CheckScannedPackage(const UPDATE_PKG_SCAN_S* pstScan);
