// Package signature: trailer, statement, trusted keys and the Ed25519 check (libsodium).
#include "update_sign.h"

#include <cstring>
#include <new>
#include <sodium.h>

#include "update_keys.h"
#include "update_log.h"

// Turns the built-in PEM texts into a cached list of Ed25519 keys and checks package trailers
// against such a list. A caller streams the signed part through the hash functions, splits the
// trailer with UPDATE_SignParseTrailer and hands trailer, digest and keys to UPDATE_SignCheck,
// which rebuilds the signed statement and verifies it. The only state kept here is the key list,
// filled on first use; a running hash lives in the caller's buffer. The last function computes the
// checksum fix-up word. The assertions tie the header's sizes, usable without sodium.h, to
// libsodium's own, so a mismatch stops the build.
static_assert(sizeof(crypto_hash_sha256_state) <= sizeof(UPDATE_SIGN_HASH_S::aucState));
static_assert(crypto_sign_PUBLICKEYBYTES == UPDATE_SIGN_KEY_SIZE);
static_assert(crypto_sign_BYTES == UPDATE_SIGN_SIG_SIZE);
static_assert(crypto_hash_sha256_BYTES == UPDATE_SIGN_DIGEST_SIZE);
static_assert(UPDATE_SIGN_FIXUP_POS + 4 == UPDATE_SIGN_TRAILER_SIZE);


namespace {

// DER of an Ed25519 SubjectPublicKeyInfo up to the raw key, as `openssl pkey -pubout` writes it.
constexpr uint8_t kSpkiPrefix[] = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
constexpr std::string_view kPubBegin = "-----BEGIN PUBLIC KEY-----";
constexpr std::string_view kPubEnd = "-----END PUBLIC KEY-----";
constexpr size_t kMaxTrusted = 16;

// Views the caller's opaque bytes as libsodium's hash state. The state lies wholly inside that
// buffer, so copying an UPDATE_SIGN_HASH_S forks a running hash, which the package scan relies on.
crypto_hash_sha256_state* State(UPDATE_SIGN_HASH_S* pstHash)
{
    return std::launder(reinterpret_cast<crypto_hash_sha256_state*>(pstHash->aucState));
}

// Base64 of a PEM body (line breaks and blanks between characters, "=" padding at the
// end). libsodium's decoder would bring its error handling and with it the whole library.
bool DecodeBase64(std::string_view svText, uint8_t* pucOut, size_t ulMax, size_t* pulLen)
{
    uint32_t ulAcc = 0;
    int iBits = 0;
    size_t ulLen = 0;
    bool bPad = false;
    for (char c : svText) {
        int iVal;
        if (c >= 'A' && c <= 'Z') {
            iVal = c - 'A';
        } else if (c >= 'a' && c <= 'z') {
            iVal = c - 'a' + 26;
        } else if (c >= '0' && c <= '9') {
            iVal = c - '0' + 52;
        } else if (c == '+' || c == '/') {
            iVal = c == '+' ? 62 : 63;
        } else if (c == '=') {
            bPad = true;
            continue;
        } else if (c == '\n' || c == '\r' || c == ' ' || c == '\t') {
            continue;
        } else {
            return false;
        }
        if (bPad) {
            return false; // data after the padding
        }
        // Older bits run out of the top of ulAcc without harm: at most 6 bits are pending before a
        // character and 12 after it. "MCow" shows the flow: 12 and 2 give 770 with 12 bits, and
        // 770 >> 4 is 0x30; adding 40 gives 0x2a, adding 48 gives 0x30.
        ulAcc = (ulAcc << 6) | static_cast<uint32_t>(iVal);
        iBits += 6;
        if (iBits >= 8) {
            iBits -= 8;
            // A body longer than the buffer fails rather than being cut short; *pulLen is then
            // left unset.
            if (ulLen == ulMax) {
                return false;
            }
            pucOut[ulLen++] = static_cast<uint8_t>(ulAcc >> iBits);
        }
    }
    *pulLen = ulLen;
    // Fewer than 8 leftover bits are dropped here, so the caller has to compare the length with
    // the one it expects.
    return true;
}

struct TrustedSet {
    UPDATE_SIGN_KEY_S astKeys[kMaxTrusted];
    size_t ulCount = 0;
};

// The static is built once, on the first call, so a rejected key text is logged once per run and
// the returned reference stays valid until the program ends.
const TrustedSet& Trusted()
{
    static const TrustedSet s_stSet = [] {
        TrustedSet stSet{};
        // i walks the key texts while ulCount counts accepted keys. A rejected text does not
        // advance ulCount, so the next good key takes its slot and the list has no holes. Texts
        // after the sixteenth accepted key are not looked at.
        for (size_t i = 0; i < UPDATE_TrustedKeyPemCount() && stSet.ulCount < kMaxTrusted; ++i) {
            if (UPDATE_SignParsePublicPem(UPDATE_TrustedKeyPem(i), &stSet.astKeys[stSet.ulCount]) == 0) {
                ++stSet.ulCount;
            } else {
                UPDATE_LOG("trusted key %u is not an Ed25519 public key, left out.", static_cast<unsigned>(i));
            }
        }
        return stSet;
    }();
    return s_stSet;
}

} // namespace

const char* UPDATE_SignResultText(UPDATE_SIGN_RESULT_E eResult)
{
    switch (eResult) {
    case UPDATE_SIGN_OK:
        return "good signature";
    case UPDATE_SIGN_NONE:
        return "no signature";
    case UPDATE_SIGN_UNKNOWN_KEY:
        return "unknown key";
    case UPDATE_SIGN_BAD:
        return "bad signature";
    }
    // Reached only by a value outside the enum; it reads as a refusal, not as a good signature.
    return "bad signature";
}

void UPDATE_SignHashInit(UPDATE_SIGN_HASH_S* pstHash)
{
    crypto_hash_sha256_init(State(pstHash));
}

void UPDATE_SignHashUpdate(UPDATE_SIGN_HASH_S* pstHash, const void* pData, size_t ulLen)
{
    crypto_hash_sha256_update(State(pstHash), static_cast<const unsigned char*>(pData), ulLen);
}

void UPDATE_SignHashFinal(UPDATE_SIGN_HASH_S* pstHash, uint8_t* pucDigest)
{
    crypto_hash_sha256_final(State(pstHash), pucDigest);
}

void UPDATE_SignKeyId(UPDATE_SIGN_KEY_S* pstKey)
{
    uint8_t aucDigest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(aucDigest, pstKey->aucKey, sizeof(pstKey->aucKey));
    memcpy(pstKey->aucId, aucDigest, sizeof(pstKey->aucId));
}

void UPDATE_SignFingerprint(const uint8_t* pucKeyId, char (&szOut)[UPDATE_SIGN_FPR_SIZE])
{
    static constexpr char kHex[] = "0123456789abcdef";
    for (size_t i = 0; i < UPDATE_SIGN_KEY_ID_SIZE; ++i) {
        // High digit first: the byte 0xa7 becomes 'a' at 2 * i and '7' at 2 * i + 1.
        szOut[2 * i] = kHex[pucKeyId[i] >> 4];
        szOut[2 * i + 1] = kHex[pucKeyId[i] & 0x0FU];
    }
    szOut[UPDATE_SIGN_FPR_SIZE - 1] = '\0';
}

// Text before the BEGIN line and after the END line is ignored. *pstKey is written only once the
// whole key has been accepted.
int UPDATE_SignParsePublicPem(std::string_view svPem, UPDATE_SIGN_KEY_S* pstKey)
{
    size_t ulBegin = svPem.find(kPubBegin);
    if (ulBegin == std::string_view::npos) {
        return -1;
    }
    ulBegin += kPubBegin.size();
    size_t ulEnd = svPem.find(kPubEnd, ulBegin);
    if (ulEnd == std::string_view::npos) {
        return -1;
    }
    std::string_view svB64 = svPem.substr(ulBegin, ulEnd - ulBegin);
    uint8_t aucDer[64];
    size_t ulDer = 0;
    // Exactly 12 + 32 = 44 bytes must come out, starting with the fixed prefix. The prefix names
    // the algorithm, so a key of another type is refused even if its length happened to match.
    if (!DecodeBase64(svB64, aucDer, sizeof(aucDer), &ulDer) || ulDer != sizeof(kSpkiPrefix) + UPDATE_SIGN_KEY_SIZE ||
        memcmp(aucDer, kSpkiPrefix, sizeof(kSpkiPrefix)) != 0) {
        return -1;
    }
    memcpy(pstKey->aucKey, aucDer + sizeof(kSpkiPrefix), UPDATE_SIGN_KEY_SIZE);
    UPDATE_SignKeyId(pstKey);
    return 0;
}

size_t UPDATE_TrustedKeyCount()
{
    return Trusted().ulCount;
}

const UPDATE_SIGN_KEY_S* UPDATE_TrustedKeys()
{
    return Trusted().astKeys;
}

// ulIndex counts the built-in key texts, not the entries of UPDATE_TrustedKeys(): once a text has
// been left out, the two numberings differ. The text is parsed afresh, and pszOut is touched only
// on success.
int UPDATE_TrustedKeyFingerprint(size_t ulIndex, char* pszOut, size_t ulSize)
{
    UPDATE_SIGN_KEY_S stKey{};
    const char* pszPem = UPDATE_TrustedKeyPem(ulIndex);
    if (pszPem == nullptr || ulSize < UPDATE_SIGN_FPR_SIZE || UPDATE_SignParsePublicPem(pszPem, &stKey) != 0) {
        return -1;
    }
    char szFpr[UPDATE_SIGN_FPR_SIZE];
    UPDATE_SignFingerprint(stKey.aucId, szFpr);
    memcpy(pszOut, szFpr, sizeof(szFpr));
    return 0;
}

// The fix-up word is neither copied nor checked here, since it matters only to the package
// checksum. *pstTrailer stays untouched when the magic is missing.
int UPDATE_SignParseTrailer(const uint8_t* pucRaw, UPDATE_SIGN_TRAILER_S* pstTrailer)
{
    if (memcmp(pucRaw, UPDATE_SIGN_MAGIC, UPDATE_SIGN_MAGIC_SIZE) != 0) {
        return 0;
    }
    memcpy(pstTrailer->aucKeyId, pucRaw + UPDATE_SIGN_KEY_ID_POS, UPDATE_SIGN_KEY_ID_SIZE);
    memcpy(pstTrailer->aucSig, pucRaw + UPDATE_SIGN_SIG_POS, UPDATE_SIGN_SIG_SIZE);
    return 1;
}

// Field order and widths are part of what was signed; changing either makes existing signatures
// fail.
void UPDATE_SignStatement(const uint8_t* pucKeyId, const uint8_t* pucDigest, uint8_t* pucStatement)
{
    memcpy(pucStatement, UPDATE_SIGN_MAGIC, UPDATE_SIGN_MAGIC_SIZE);
    memcpy(pucStatement + UPDATE_SIGN_MAGIC_SIZE, pucKeyId, UPDATE_SIGN_KEY_ID_SIZE);
    memcpy(pucStatement + UPDATE_SIGN_MAGIC_SIZE + UPDATE_SIGN_KEY_ID_SIZE, pucDigest, UPDATE_SIGN_DIGEST_SIZE);
}

UPDATE_SIGN_RESULT_E UPDATE_SignCheck(const UPDATE_SIGN_TRAILER_S* pstTrailer, const uint8_t* pucDigest,
                                      const UPDATE_SIGN_KEY_S* pstKeys, size_t ulKeyCount,
                                      const UPDATE_SIGN_KEY_S** ppstKey)
{
    *ppstKey = nullptr;
    if (pstTrailer == nullptr) {
        return UPDATE_SIGN_NONE;
    }
    const UPDATE_SIGN_KEY_S* pstKey = nullptr;
    for (size_t i = 0; i < ulKeyCount; ++i) {
        // The id only selects a key; the proof is the signature check below. The first match
        // decides, so a second key with the same id would not be tried.
        if (memcmp(pstKeys[i].aucId, pstTrailer->aucKeyId, UPDATE_SIGN_KEY_ID_SIZE) == 0) {
            pstKey = &pstKeys[i];
            break;
        }
    }
    if (pstKey == nullptr) {
        return UPDATE_SIGN_UNKNOWN_KEY;
    }
    *ppstKey = pstKey;
    // *ppstKey is already set at this point, so a caller also gets the key when the result is
    // UPDATE_SIGN_BAD and must go by the result, not by the pointer.
    uint8_t aucStatement[UPDATE_SIGN_STATEMENT_SIZE];
    UPDATE_SignStatement(pstKey->aucId, pucDigest, aucStatement);
    // Without sodium_init(): the SHA-256 and the Ed25519 check use no run-time selected
    // implementation and no random numbers, and leaving it out keeps libsodium's other
    // primitives (and their CPU dispatch) out of the program.
    if (crypto_sign_ed25519_verify_detached(pstTrailer->aucSig, aucStatement, sizeof(aucStatement), pstKey->aucKey) != 0) {
        return UPDATE_SIGN_BAD;
    }
    return UPDATE_SIGN_OK;
}

void UPDATE_SignCrcFixup(uint32_t ulState, uint32_t ulTarget, uint8_t* pucOut)
{
    // Four bytes W taken MSB first move the register from s to (s ^ W) * x^32 mod P, so
    // W = s ^ (target * x^-32 mod P). Dividing by x: an odd value first takes P (whose x^0
    // term is set), then drops its lowest bit.
    uint64_t ullV = ulTarget;
    // Each round divides by x once. For the value 1, the XOR gives 0x104C11DB6 and the shift
    // 0x82608EDB. P has 33 bits, hence the 64-bit variable; after the shift the value fits in 32
    // bits again.
    for (int i = 0; i < 32; ++i) {
        if ((ullV & 1U) != 0) {
            ullV ^= 0x104C11DB7ULL;
        }
        ullV >>= 1;
    }
    uint32_t ulWord = ulState ^ static_cast<uint32_t>(ullV);
    // The high byte goes first because the checksum takes its bytes MSB first; another order would
    // miss the target.
    pucOut[0] = static_cast<uint8_t>(ulWord >> 24);
    pucOut[1] = static_cast<uint8_t>(ulWord >> 16);
    pucOut[2] = static_cast<uint8_t>(ulWord >> 8);
    pucOut[3] = static_cast<uint8_t>(ulWord);
}
