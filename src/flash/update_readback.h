// Read-back of a partition against the image written to it: the written range is read through
// the MTD device (the driver applies ECC; an uncorrectable page is no written image) and
// compared with the image, bad blocks skipped the way the writer skips them. One comparison
// answers both questions: did this write land (the writer's attempts), and what does this
// partition hold (an install that did not end, a partition the device must not boot).
#pragma once

#include <cstdint>

/// What a partition holds compared with an image.
enum UPDATE_PART_STATE_E {
    UPDATE_PART_HOLDS = 0,  // the image's bytes, every one
    UPDATE_PART_OTHER = 1,  // something else: content the writer has not begun to replace
    UPDATE_PART_EMPTY = 2,  // erased at its start, or the image's beginning and not the rest
    UPDATE_PART_UNREAD = -1 // the device or the image could not be read
};

/// One image of a package and where the writer put it.
struct UPDATE_IMAGE_REF_S {
    const char* pszMtd;     // partition device
    const char* pszBinFile; // package file
    uint32_t ulFileOffset;  // image bytes in the package
    uint32_t ulFileLength;
    uint32_t ulFlashType;   // profile's flash type: on NOR the image lies on the whole chip
    uint32_t ulFlashOffset; // NOR: absolute offset on "/dev/mtd0"
    int iImageFd = -1;      // the image's verified private copy (its bytes from offset 0), or -1:
                            // the image is read from pszBinFile at ulFileOffset
};

/// Compares the partition with the image. NAND: from the start of the partition, bad erase
/// blocks skipped. NOR: the whole chip at the image's flash offset. UPDATE_PART_HOLDS,
/// UPDATE_PART_EMPTY (the first page is erased, or the partition begins with the image and then
/// departs from it: an erase or a write was cut short), UPDATE_PART_OTHER, or
/// UPDATE_PART_UNREAD. Reads in blocks of the erase size at most (256 KiB); memory does not grow
/// with the image.
int UPDATE_ReadBackState(const UPDATE_IMAGE_REF_S* pstImage);

/// True when the partition already holds the image: UPDATE_ReadBackState is UPDATE_PART_HOLDS.
bool UPDATE_PartitionHoldsImage(const UPDATE_IMAGE_REF_S* pstImage);

/// Erase blocks a full erase of the partition covers (its good blocks), 0 when unknown.
uint32_t UPDATE_PartitionEraseBlocks(const char* pszMtd);

/// Outcome of the writer's read-back.
enum UPDATE_READBACK_E {
    UPDATE_READBACK_SAME = 0,    // every byte of the image is on the device
    UPDATE_READBACK_DIFFERS = 1, // a byte differs (or the device ends first, or a read fails with ECC errors)
    UPDATE_READBACK_NO_MTD = 2,  // the target is no MTD device (nothing this program can read back)
    UPDATE_READBACK_ERROR = -1,  // the image cannot be read
};

/// The writer's read-back: compares ullLength bytes of the file pszImage from ullImageOffset
/// with the device pszMtd. bNand: the image was written from the start of the partition, page
/// after page, with every bad erase block skipped as the NAND writer skips it (ullFlashOffset is
/// then ignored); otherwise the bytes lie at ullFlashOffset of the device (NOR, no bad blocks).
/// *pullAt gets the offset in the image of the first byte that differs.
UPDATE_READBACK_E UPDATE_ReadBackCompare(const char* pszMtd, bool bNand, uint64_t ullFlashOffset, const char* pszImage,
                                         uint64_t ullImageOffset, uint64_t ullLength, uint64_t* pullAt);
