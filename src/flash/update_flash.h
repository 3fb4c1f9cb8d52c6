// Flash writers: build the flash tool's command line for the target's role, run it without a
// shell, and retry.
#pragma once

#include <cstdint>

/// Writes FileLength bytes from FileOffset of the package pszBinFile into pszMtd with the
/// program's own applets through "/tmp/busybox" (NOR: through "/dev/mtd0" at FlashOffset).
/// 0; -1 when ten write attempts failed; else the non-zero status of the failed NAND erase.
int UPDATE_WriteFlash(const char* pszMtd, const char* pszBinFile, uint32_t ulFlashType,
                      uint32_t FileOffset, uint32_t FileLength, uint32_t FlashOffset);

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
