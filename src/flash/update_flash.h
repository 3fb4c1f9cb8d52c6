// Flash writers: build the flash tool's command line for the target's role, run it without a
// shell, and retry.
#pragma once

#include <cstdint>

/// Writes FileLength bytes from FileOffset of the package pszBinFile into pszMtd with the
/// program's own applets through "/tmp/busybox" (NOR: through "/dev/mtd0" at FlashOffset).
/// Every write the tool reports as done is read back (UPDATE_ReadBackCompare); one that differs
/// is a failed attempt. *pbReadBack (when given) is set when the written image was read back
/// and found (not for a target that is no MTD device, nor for the UBI and boot loader tools).
/// 0; -1 when ten write attempts failed; else the non-zero status of the failed NAND erase.
int UPDATE_WriteFlash(const char* pszMtd, const char* pszBinFile, uint32_t ulFlashType,
                      uint32_t FileOffset, uint32_t FileLength, uint32_t FlashOffset, bool* pbReadBack = nullptr);

/// Same for a whole image file fetched by the single-image mode, with the system's
/// "/bin/busybox" straight to the partition device; no file-system rules.
int UPDATE_WriteImage(const char* pszMtd, const char* pszBinFile, uint32_t ulFlashType,
                      uint32_t FileOffset, uint32_t FileLength, uint32_t FlashOffset);

/// True when UPDATE_WriteFlash puts the image's bytes as they are onto pszMtd (NAND: from the
/// start of the partition; NOR: on the whole chip at the image's flash offset), so that they
/// can be read back there. False for the configuration partition (erased or emptied only) and
/// for the boot loader and TV-configuration writes of a plain UBI system (their own tools).
bool UPDATE_WritesPlainImage(const char* pszMtd, uint32_t ulFlashType);

/// Clears the write protection of the whole NOR chip ("/dev/mtd0"); nothing on NAND boards.
void UPDATE_UnlockFlash();

// The one-second pauses between attempts go through UPDATE_SleepSeconds (update_status.h).
