// Loading libcurl at the first download.
#include "update_curl.h"

#include <dlfcn.h>

#include <cstddef>
#include <cstdio>

#include "update_log.h"

namespace {

constexpr size_t REASON_SIZE = 256;

struct LOADED_S {
    bool bOk;
    UPDATE_CURL_API_S stApi;
    char szReason[REASON_SIZE];
};

void KeepReason(LOADED_S* pstLoaded, const char* pszWhat)
{
    const char* pszError = dlerror();
    snprintf(pstLoaded->szReason, sizeof(pstLoaded->szReason), "%s", pszError != nullptr ? pszError : pszWhat);
}

// Resolves one function into its typed slot; false when the library does not have it.
template <typename FN>
bool Resolve(void* pHandle, const char* pszName, FN* ppfn, LOADED_S* pstLoaded)
{
    void* pSym = dlsym(pHandle, pszName);
    if (pSym == nullptr) {
        KeepReason(pstLoaded, pszName);
        return false;
    }
    *ppfn = reinterpret_cast<FN>(pSym);
    return true;
}

LOADED_S Load()
{
    LOADED_S stLoaded{};
    // Never closed: libcurl and its TLS library stay mapped until the process ends.
    void* pHandle = dlopen(UPDATE_CURL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (pHandle == nullptr) {
        KeepReason(&stLoaded, UPDATE_CURL_LIBRARY);
        return stLoaded;
    }
    UPDATE_CURL_API_S& stApi = stLoaded.stApi;
    stLoaded.bOk = Resolve(pHandle, "curl_easy_init", &stApi.pfnInit, &stLoaded) &&
                   Resolve(pHandle, "curl_easy_setopt", &stApi.pfnSetopt, &stLoaded) &&
                   Resolve(pHandle, "curl_easy_perform", &stApi.pfnPerform, &stLoaded) &&
                   Resolve(pHandle, "curl_easy_getinfo", &stApi.pfnGetinfo, &stLoaded) &&
                   Resolve(pHandle, "curl_easy_cleanup", &stApi.pfnCleanup, &stLoaded);
    return stLoaded;
}

} // namespace

const UPDATE_CURL_API_S* UPDATE_LoadCurl()
{
    static const LOADED_S s_stLoaded = Load(); // thread-safe, once per process
    if (!s_stLoaded.bOk) {
        UPDATE_LOG("Fail to load %s: %s", UPDATE_CURL_LIBRARY, s_stLoaded.szReason);
        return nullptr;
    }
    return &s_stLoaded.stApi;
}
