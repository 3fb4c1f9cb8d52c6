// Read-back of a partition write: the written range is read through the MTD device (the driver
// applies ECC) and compared with the image that was to be written. The same comparison answers
// whether a partition already holds an image.
#pragma once

#include <cstdint>

/// Outcome of a comparison.
enum UPDATE_READBACK_E {
    UPDATE_READBACK_SAME = 0,   // every byte of the image is on the device
    UPDATE_READBACK_DIFFERS = 1, // a byte differs (or the device ends first, or a read fails with ECC errors)
    UPDATE_READBACK_NO_MTD = 2, // the target is no MTD device (nothing this program can read back)
    UPDATE_READBACK_ERROR = -1, // the image or the device cannot be read
};

/// Compares ullLength bytes of the file pszImage from ullImageOffset with the device pszMtd.
/// bNand: the image was written from the start of the partition, page after page, with every bad
/// erase block skipped as the NAND writer skips it (ullFlashOffset is then ignored); otherwise
/// the bytes lie at ullFlashOffset of the device (NOR, no bad blocks). *pullAt gets the offset in
/// the image of the first byte that differs. Flat memory (one erase block, at most 256 KiB
/// pieces).
UPDATE_READBACK_E UPDATE_ReadBackCompare(const char* pszMtd, bool bNand, uint64_t ullFlashOffset, const char* pszImage,
                                         uint64_t ullImageOffset, uint64_t ullLength, uint64_t* pullAt);

/// Whether partition pszMtd already holds the image (NAND layout as above): true only for
/// UPDATE_READBACK_SAME.
bool UPDATE_PartitionHoldsImage(const char* pszMtd, const char* pszImage, uint64_t ullImageOffset, uint64_t ullLength);
