// Read-back of a partition against the image written to it: the range the writer covered, bad
// blocks skipped the way the writer skips them.
#pragma once

#include <cstdint>

/// What a partition holds compared with an image.
enum UPDATE_PART_STATE_E {
    UPDATE_PART_HOLDS = 0,  // the image's bytes, every one
    UPDATE_PART_OTHER = 1,  // something else: content the writer has not begun to replace
    UPDATE_PART_EMPTY = 2,  // erased at its start, or the image's beginning and not the rest
    UPDATE_PART_UNREAD = -1 // the device or the package could not be read
};

/// One image of a package and where the writer put it.
struct UPDATE_IMAGE_REF_S {
    const char* pszMtd;     // partition device
    const char* pszBinFile; // package file
    uint32_t ulFileOffset;  // image bytes in the package
    uint32_t ulFileLength;
    uint32_t ulFlashType;   // profile's flash type: on NOR the image lies on the whole chip
    uint32_t ulFlashOffset; // NOR: absolute offset on "/dev/mtd0"
};

/// Compares the partition with the image. NAND: from the start of the partition, bad erase
/// blocks skipped. NOR: the whole
/// chip at the image's flash offset. UPDATE_PART_HOLDS, UPDATE_PART_EMPTY (the first page is
/// erased, or the partition begins with the image and then departs from it: an erase or a
/// write was cut short), UPDATE_PART_OTHER, or UPDATE_PART_UNREAD. Reads in blocks of the
/// erase size at most; memory does not grow with the image.
int UPDATE_ReadBackState(const UPDATE_IMAGE_REF_S* pstImage);

/// True when the partition already holds the image: UPDATE_ReadBackState is UPDATE_PART_HOLDS.
bool UPDATE_PartitionHoldsImage(const UPDATE_IMAGE_REF_S* pstImage);

/// Erase blocks a full erase of the partition covers (its good blocks), 0 when unknown.
uint32_t UPDATE_PartitionEraseBlocks(const char* pszMtd);
