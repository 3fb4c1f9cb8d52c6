// Trusted package keys as the build sets them, without the cryptography: whether this program
// accepts signed packages only, the key texts, and the signed verification a key object links in.
#pragma once

#include <cstddef>
#include <cstdint>

/// True when trusted keys were built in: only packages with a good signature of one of them
/// are run or written.
bool UPDATE_SignRequired();

/// The PEM texts of the keys built in.
size_t UPDATE_TrustedKeyPemCount();
const char* UPDATE_TrustedKeyPem(size_t ulIndex);

/// The verification with signature (checksum and signature in one read of the open package:
/// 0 good, -1 refused); nullptr in a program without keys. A program links it in only with
/// its keys, so that one without keys carries no cryptography.
using UPDATE_SIGNED_VERIFY_FN = int (*)(int iFd, uint32_t ulCrcNum);
UPDATE_SIGNED_VERIFY_FN UPDATE_SignedVerifier();
/// The signature check of a package already read (UPDATE_ScanPackage's result): 0 when it
/// carries a good signature of a key built in. Also present only in a build with keys.
struct UPDATE_PKG_SCAN_S;
using UPDATE_SCANNED_CHECK_FN = int (*)(const UPDATE_PKG_SCAN_S* pstScan);
UPDATE_SCANNED_CHECK_FN UPDATE_ScannedChecker();

/// The fingerprint (16 hex digits, the key id) of built-in key ulIndex into pszOut (at least
/// 17 bytes). 0, or -1 when there is no such key or its text is no Ed25519 public key.
int UPDATE_TrustedKeyFingerprintText(size_t ulIndex, char* pszOut, size_t ulSize);
