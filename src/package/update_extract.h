// Extraction of one sub-image out of the package into a file of its own.
#pragma once

#include <cstdint>

/// Copies FileLength bytes from FileOffset of the package into pszUnpackFileName (created,
/// truncated; mode 0755 for "/tmp/busybox", else 0644). A package that ends first ends the copy. Returns 0 or -1.
int UPDATE_UnpackFile(const char* pszBinFile, uint32_t FileOffset, uint32_t FileLength,
                      const char* pszUnpackFileName);
