// Whole transfers at an offset of a descriptor (a file, a private copy, a device): short and
// interrupted reads and writes are repeated, the file position is neither used nor moved.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

/// Reads ulCount bytes at ullOffset, until the count or the end of the file. The bytes read; on
/// an error those read before it, or -1 (errno) when none were.
ssize_t UPDATE_ReadAt(int iFd, uint64_t ullOffset, void* pBuf, size_t ulCount);

/// Writes ulCount bytes at ullOffset. The bytes written; on an error those written before it, or
/// -1 (errno) when none were.
ssize_t UPDATE_WriteAt(int iFd, uint64_t ullOffset, const void* pBuf, size_t ulCount);

/// True when exactly ulCount bytes could be read at ullOffset.
bool UPDATE_ReadAllAt(int iFd, uint64_t ullOffset, void* pBuf, size_t ulCount);

/// Writes ulCount bytes at the descriptor's position, repeating short and interrupted writes.
/// true when all were written; false with errno (ENOSPC for a write that takes nothing).
bool UPDATE_WriteAll(int iFd, const void* pBuf, size_t ulCount);

/// Copies everything iSrcFd holds, from its offset 0 to its end, to iDstFd at its position. 0, or
/// -1 with errno (ENOSPC for a write that takes nothing).
int UPDATE_CopyAll(int iSrcFd, int iDstFd);
