// Trusted package keys: the empty defaults of a program built without UPDATE_TRUSTED_KEYS. A
// key object made from the setting (cmake/EmbedKeys.cmake) defines these variables itself and
// replaces the weak ones here.
#include "update_keys.h"

extern const char* const* g_ppszUpdateTrustedKeyPem;
extern size_t g_ulUpdateTrustedKeyPemCount;
extern UPDATE_SIGNED_VERIFY_FN g_pfnUpdateVerifySigned;
extern UPDATE_SCANNED_CHECK_FN g_pfnUpdateCheckScanned;
extern int (*g_pfnUpdateKeyFingerprint)(size_t, char*, size_t);

__attribute__((weak)) const char* const* g_ppszUpdateTrustedKeyPem = nullptr;
__attribute__((weak)) size_t g_ulUpdateTrustedKeyPemCount = 0;
__attribute__((weak)) UPDATE_SIGNED_VERIFY_FN g_pfnUpdateVerifySigned = nullptr;
__attribute__((weak)) UPDATE_SCANNED_CHECK_FN g_pfnUpdateCheckScanned = nullptr;
__attribute__((weak)) int (*g_pfnUpdateKeyFingerprint)(size_t, char*, size_t) = nullptr;

bool UPDATE_SignRequired()
{
    // Decided by the build: a build that names keys refuses unsigned packages even when none
    // of its key texts could be read.
    return g_ulUpdateTrustedKeyPemCount != 0;
}

size_t UPDATE_TrustedKeyPemCount()
{
    return g_ulUpdateTrustedKeyPemCount;
}

const char* UPDATE_TrustedKeyPem(size_t ulIndex)
{
    return ulIndex < g_ulUpdateTrustedKeyPemCount ? g_ppszUpdateTrustedKeyPem[ulIndex] : nullptr;
}

UPDATE_SIGNED_VERIFY_FN UPDATE_SignedVerifier()
{
    return g_pfnUpdateVerifySigned;
}

UPDATE_SCANNED_CHECK_FN UPDATE_ScannedChecker()
{
    return g_pfnUpdateCheckScanned;
}

int UPDATE_TrustedKeyFingerprintText(size_t ulIndex, char* pszOut, size_t ulSize)
{
    return g_pfnUpdateKeyFingerprint != nullptr ? g_pfnUpdateKeyFingerprint(ulIndex, pszOut, ulSize) : -1;
}
