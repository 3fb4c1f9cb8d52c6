// MTD character devices ("/dev/mtdN"): geometry, bad-block query, erase, unlock, and whole reads
// and writes at an offset. The one place that issues MTD requests; the flash applets, the
// boot-environment repair, the installer and the read-back all go through it.
//
// Every operation works on a descriptor the caller opened and returns what the kernel said
// (a failure as -1 with errno); none writes a message, so each caller keeps its own wording.
#pragma once

#include "mtd_abi.h"

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

/// Argument of the erase and unlock requests: start offset and length in bytes, laid out as the
/// kernel's erase_info_user (it is that record).
using FLASH_ERASE_INFO_S = erase_info_user;

/// Opens the device pszDev below the device root (update_devpath.h) with iFlags, close-on-exec.
/// A descriptor, or -1 with errno.
int UPDATE_MtdOpen(const char* pszDev, int iFlags);

/// MEMGETINFO into *pstInfo. 0, or -1 with errno (ENOTTY: not an MTD device).
int UPDATE_MtdInfo(int iFd, mtd_info_user* pstInfo);

/// True for the NAND types (single- and multi-level cells).
bool UPDATE_MtdIsNand(const mtd_info_user& stInfo);

/// MEMGETBADBLOCK for the erase block at ullOffset: above 0 when it is bad, 0 when good, -1 with
/// errno (EOPNOTSUPP: the device keeps no bad-block table).
int UPDATE_MtdBlockIsBad(int iFd, uint64_t ullOffset);

/// Erase blocks of the device (every block from 0 to its size) that the bad-block query reports
/// bad; a query that fails counts the block as good.
uint32_t UPDATE_MtdBadBlocks(int iFd, const mtd_info_user& stInfo);

/// MEMERASE of the record's range: the request's result (0, or -1 with errno).
int UPDATE_MtdErase(int iFd, const FLASH_ERASE_INFO_S* pstErase);

/// MEMUNLOCK of the record's range: the request's result (0, or -1 with errno).
int UPDATE_MtdUnlock(int iFd, const FLASH_ERASE_INFO_S* pstRange);

/// Reads ulCount bytes at ullOffset, repeating short and interrupted reads until the count or the
/// end of the device. The bytes read; on an error those read before it, or -1 when none were.
ssize_t UPDATE_MtdRead(int iFd, uint64_t ullOffset, void* pBuf, size_t ulCount);

/// Writes ulCount bytes at ullOffset, repeating short and interrupted writes. The bytes written;
/// on an error those written before it, or -1 when none were.
ssize_t UPDATE_MtdWrite(int iFd, uint64_t ullOffset, const void* pBuf, size_t ulCount);
