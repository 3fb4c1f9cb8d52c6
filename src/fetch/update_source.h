// Package sources: where the package file is, fetching it by TFTP or FTP, reading its
// version head.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "update_request.h"
#include "update_package.h"

inline constexpr size_t UPDATE_PATH_SIZE = 512;      // remote file name, local package path
inline constexpr uint32_t UPDATE_FETCH_TRIES = 3;    // fetch command runs, 1 second apart
inline constexpr uint32_t UPDATE_TFTP_BLOCK = 8192;

/// Fills the remote file name and the local package path (UPDATE_PATH_SIZE bytes each).
void UPDATE_ComposePackagePath(const UPDATE_REQUEST_S* pstReq, char* pszRemoteFile, char* pszLocalFile);

/// The two forms of a fetch line: the package's ("mkdir -p /tmp;" before the tool, its errors
/// appended to the log, the local path as it is) and a single image's (the tool alone, the
/// local path one quoted word).
enum UPDATE_FETCH_FORM_E { UPDATE_FETCH_PACKAGE, UPDATE_FETCH_IMAGE };

/// What a TFTP or FTP fetch line is made of.
struct UPDATE_FETCH_S {
    UPDATE_FETCH_FORM_E eForm;
    uint16_t usTransType; // TFTP (and type 4) or FTP; any other type fetches nothing
    std::string_view remoteAddr;
    std::string_view userName;
    std::string_view password;
    std::string_view remoteFile;
    std::string_view localFile;
};

/// Builds the fetch line of tftp or ftpget (at most 511 characters) into pszCmd (ulCmdSize
/// bytes); every value from the command line is one quoted shell word. With bMaskPassword the
/// password word reads "******" (the form that may be shown). 0 (an empty line for a type that
/// fetches nothing), or -1 with an empty line when it does not fit.
int UPDATE_BuildFetchLine(const UPDATE_FETCH_S* pstFetch, bool bMaskPassword, char* pszCmd, size_t ulCmdSize);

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
