// Extraction of one sub-image out of the package into a file of its own, and of the package's
// update tool to "/tmp/busybox".
#pragma once

#include <cstdint>

/// Copies FileLength bytes from FileOffset of the package into pszUnpackFileName (created,
/// truncated; mode 0755 for "/tmp/busybox", else 0644). A package that ends first ends the copy. Returns 0 or -1.
int UPDATE_UnpackFile(const char* pszBinFile, uint32_t FileOffset, uint32_t FileLength,
                      const char* pszUnpackFileName);

struct UPDATE_FILE_STRUCT_S; // update_package.h

/// Unpacks the update-tool record of the package to "/tmp/busybox". 0 or UPDATE_UnpackFile's failure.
int UPDATE_ReplaceUpdate(const UPDATE_FILE_STRUCT_S* pstFile, const char* pszBinFile);

/// As UPDATE_ReplaceUpdate, from the tool's sealed private copy iToolFd: "/tmp/busybox" is
/// written whole under a temporary name and renamed, mode 0755. 0 or -1.
int UPDATE_ReplaceUpdateFrom(const UPDATE_FILE_STRUCT_S* pstFile, int iToolFd, const char* pszBinFile);
