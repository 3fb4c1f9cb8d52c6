// Package sources: where the package file is, fetching it by TFTP or FTP, reading its
// version head.
#pragma once

#include <cstddef>
#include <cstdint>

#include "update_request.h"
#include "update_package.h"

inline constexpr size_t UPDATE_PATH_SIZE = 512;      // remote file name, local package path
inline constexpr uint32_t UPDATE_FETCH_TRIES = 3;    // fetch command runs, 1 second apart
inline constexpr uint32_t UPDATE_TFTP_BLOCK = 8192;

/// Fills the remote file name and the local package path (UPDATE_PATH_SIZE bytes each).
void UPDATE_ComposePackagePath(const UPDATE_REQUEST_S* pstReq, char* pszRemoteFile, char* pszLocalFile);

/// Builds the fetch command (at most 511 characters) into pszCmd (ulCmdSize bytes); every
/// value from the command line is one quoted shell word. Type 5 runs the HTTP download
/// instead and leaves the command empty. Returns 0, the download's failure, or -1 when a
/// value does not fit the line.
int UPDATE_BuildLoadCmd(uint16_t usTransType, const char* pszRemoteAddr, const char* pszUserName,
                        const char* pszPassword, const char* pszRemoteFile, const char* pszCloudUrl,
                        char* pszCmd, size_t ulCmdSize);

/// Fetches the package (server types: up to 3 runs, 1 second apart). Returns 0, -1, or the
/// HTTP failure. The logged command line shows the password masked.
int UPDATE_LoadPackage(uint16_t usTransType, const char* pszRemoteAddr, const char* pszUserName,
                       const char* pszPassword, const char* pszRemoteFile, const char* pszCloudUrl);

/// Fetches the package when it comes from a server, then reads its version head (256 bytes)
/// and compatibility list (1792 bytes) into the caller's zero-filled buffers. 0 or a failure.
int UPDATE_LoadVersionHead(uint16_t usTransType, const char* pszRemoteAddr, const char* pszUserName,
                           const char* pszPassword, const char* pszRemoteFile, const char* pszCloudUrl,
                           char* pszVersionHead, char* pszCompatList);
