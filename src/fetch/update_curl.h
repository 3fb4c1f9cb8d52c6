// libcurl, opened only when a download runs: the other routes and the flash applets start
// without it (and run on a device that has no libcurl at all).
#pragma once

#include <curl/curl.h>

/// The shared library the download opens (its SONAME, the same on every architecture).
inline constexpr const char* UPDATE_CURL_LIBRARY = "libcurl.so.4";

/// The libcurl functions the download calls, typed by libcurl's own declarations.
struct UPDATE_CURL_API_S {
    decltype(&curl_easy_init) pfnInit;
    decltype(&curl_easy_setopt) pfnSetopt;
    decltype(&curl_easy_perform) pfnPerform;
    decltype(&curl_easy_getinfo) pfnGetinfo;
    decltype(&curl_easy_cleanup) pfnCleanup;
};

/// Opens libcurl once per process and resolves the table. nullptr when the library or one of
/// its functions cannot be had; the reason is logged each time it is asked for.
const UPDATE_CURL_API_S* UPDATE_LoadCurl();
