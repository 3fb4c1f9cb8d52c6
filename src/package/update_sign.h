// Package signature: the trailer that carries an Ed25519 signature, the signed statement, the
// trusted public keys, and the check of a signature against them.
//
// A signed package is the unsigned package, unchanged, followed by an 84-byte trailer:
//
//   offset 0   "UPDSIG01"                    8 bytes
//   offset 8   key id                        8 bytes: SHA-256 of the raw public key, first 8 bytes
//   offset 16  Ed25519 signature            64 bytes, over the statement below
//   offset 80  checksum fix-up               4 bytes, chosen so that the package checksum of the
//                                            whole file stays the one the head states
//
// The statement is 48 bytes: "UPDSIG01", the key id, and the SHA-256 digest of every byte of the
// file before the trailer (head, board list, table, every sub-image). Tools that know no
// signatures see a package whose checksum matches and whose sub-images lie where the table says.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "update_keys.h"

inline constexpr size_t UPDATE_SIGN_MAGIC_SIZE = 8;
inline constexpr char UPDATE_SIGN_MAGIC[UPDATE_SIGN_MAGIC_SIZE + 1] = "UPDSIG01";
inline constexpr size_t UPDATE_SIGN_KEY_ID_SIZE = 8;
inline constexpr size_t UPDATE_SIGN_KEY_SIZE = 32;
inline constexpr size_t UPDATE_SIGN_SIG_SIZE = 64;
inline constexpr size_t UPDATE_SIGN_DIGEST_SIZE = 32;
inline constexpr size_t UPDATE_SIGN_TRAILER_SIZE = 84;
inline constexpr size_t UPDATE_SIGN_KEY_ID_POS = 8;
inline constexpr size_t UPDATE_SIGN_SIG_POS = 16;
inline constexpr size_t UPDATE_SIGN_FIXUP_POS = 80;
inline constexpr size_t UPDATE_SIGN_STATEMENT_SIZE = 48;
/// Key fingerprint as text: the key id in lower-case hex.
inline constexpr size_t UPDATE_SIGN_FPR_SIZE = UPDATE_SIGN_KEY_ID_SIZE * 2 + 1;

/// One Ed25519 public key with its id.
struct UPDATE_SIGN_KEY_S {
    uint8_t aucKey[UPDATE_SIGN_KEY_SIZE];
    uint8_t aucId[UPDATE_SIGN_KEY_ID_SIZE];
};

/// The trailer as read from the end of a file.
struct UPDATE_SIGN_TRAILER_S {
    uint8_t aucKeyId[UPDATE_SIGN_KEY_ID_SIZE];
    uint8_t aucSig[UPDATE_SIGN_SIG_SIZE];
};

/// Outcome of a signature check; the texts of UPDATE_SignResultText name them in the log.
enum UPDATE_SIGN_RESULT_E {
    UPDATE_SIGN_OK = 0,
    UPDATE_SIGN_NONE = 1,        // the file has no trailer
    UPDATE_SIGN_UNKNOWN_KEY = 2, // signed by a key that is not trusted
    UPDATE_SIGN_BAD = 3,         // the signature does not match the file
};
const char* UPDATE_SignResultText(UPDATE_SIGN_RESULT_E eResult);

/// Reads the public key of a PEM text as `openssl pkey -pubout` writes it (Ed25519 only).
/// Returns 0 and fills *pstKey (key id included), or -1.
int UPDATE_SignParsePublicPem(std::string_view svPem, UPDATE_SIGN_KEY_S* pstKey);
/// Fills pstKey->aucId from pstKey->aucKey.
void UPDATE_SignKeyId(UPDATE_SIGN_KEY_S* pstKey);
/// The key id as 16 hex digits.
void UPDATE_SignFingerprint(const uint8_t* pucKeyId, char (&szOut)[UPDATE_SIGN_FPR_SIZE]);

/// The keys compiled into this program (none unless the build names some). A key text that
/// does not parse is left out with a log line.
size_t UPDATE_TrustedKeyCount();
const UPDATE_SIGN_KEY_S* UPDATE_TrustedKeys();

/// The fingerprint of built-in key ulIndex (UPDATE_TrustedKeyFingerprintText, which reaches it
/// only in a program with keys). 0, or -1.
int UPDATE_TrustedKeyFingerprint(size_t ulIndex, char* pszOut, size_t ulSize);

/// 1 when the 84 bytes end with a trailer (magic at their start; then *pstTrailer is filled),
/// else 0.
int UPDATE_SignParseTrailer(const uint8_t* pucRaw, UPDATE_SIGN_TRAILER_S* pstTrailer);

/// Builds the 48-byte statement that is signed for a key id and a digest.
void UPDATE_SignStatement(const uint8_t* pucKeyId, const uint8_t* pucDigest, uint8_t* pucStatement);

/// Checks a trailer's signature over the digest of the signed part against the keys. Stores
/// the matching key (or nullptr) in *ppstKey.
UPDATE_SIGN_RESULT_E UPDATE_SignCheck(const UPDATE_SIGN_TRAILER_S* pstTrailer, const uint8_t* pucDigest,
                                      const UPDATE_SIGN_KEY_S* pstKeys, size_t ulKeyCount,
                                      const UPDATE_SIGN_KEY_S** ppstKey);

/// The 4 bytes that, appended to data whose running package checksum is ulState, make it
/// ulTarget (the checksum is linear, so exactly one such word exists).
void UPDATE_SignCrcFixup(uint32_t ulState, uint32_t ulTarget, uint8_t* pucOut);

/// Streaming SHA-256 of the signed part, fixed size, no allocation.
struct UPDATE_SIGN_HASH_S {
    alignas(16) uint8_t aucState[128];
};
void UPDATE_SignHashInit(UPDATE_SIGN_HASH_S* pstHash);
void UPDATE_SignHashUpdate(UPDATE_SIGN_HASH_S* pstHash, const void* pData, size_t ulLen);
void UPDATE_SignHashFinal(UPDATE_SIGN_HASH_S* pstHash, uint8_t* pucDigest);
