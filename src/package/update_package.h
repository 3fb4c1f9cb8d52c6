// Firmware package file: layout and sub-image table. The package's other concerns have headers
// of their own, included here so that a user of the package module needs this one include.
#pragma once

#include <cstddef>
#include <cstdint>

#include "update_crc.h"
#include "update_kinds.h" // the sub-image names by update-type bit, the program-relative slots
#include "update_extract.h"
#include "update_location.h"
#include "update_pkg_crc.h"

// File layout (all integers little-endian, offsets from the start of the file).
inline constexpr uint32_t UPDATE_PKG_VERSION_OFFSET = 0;
inline constexpr uint32_t UPDATE_PKG_VERSION_SIZE = 256;   // version head text, NUL-terminated
inline constexpr uint32_t UPDATE_PKG_COMPAT_OFFSET = 256;
inline constexpr uint32_t UPDATE_PKG_COMPAT_SIZE = 1792;   // board types separated by "$"
inline constexpr uint32_t UPDATE_PKG_COUNT_OFFSET = 2048;  // u32 sub-image count
inline constexpr uint32_t UPDATE_PKG_TABLE_OFFSET = 2052;  // count records back to back
inline constexpr uint32_t UPDATE_PKG_HEAD_SIZE = 4096;     // the checksummed body starts here
inline constexpr uint32_t UPDATE_PKG_BLOCK_SIZE = 262144;  // copy and checksum block
inline constexpr uint32_t UPDATE_PKG_MAX_HEAD_RECORDS = 14; // largest table ending before the body

// Sub-image record as stored in the file: 144 bytes, packed.
inline constexpr uint32_t UPDATE_FILE_STRUCT_SIZE = 144;
inline constexpr uint32_t UPDATE_FILE_NAME_SIZE = 128;
inline constexpr uint32_t UPDATE_FILE_LENGTH_POS = 128;
inline constexpr uint32_t UPDATE_FILE_OFFSET_POS = 132;
inline constexpr uint32_t UPDATE_FILE_FLASH_POS = 136;
inline constexpr uint32_t UPDATE_FILE_RESERVED_POS = 140;

inline constexpr const char* UPDATE_PKG_NAME = "Program.bin";
inline constexpr const char* UPDATE_PKG_TMP_PATH = "/tmp/Program.bin";

/// One sub-image record as held in memory. Decoded field by field from the 144 stored bytes
/// (never overlaid on them); FileName carries one extra byte so that a stored name that fills
/// all 128 bytes without a NUL still ends at its boundary.
struct UPDATE_FILE_STRUCT_S {
    char FileName[UPDATE_FILE_NAME_SIZE + 1];
    uint32_t FileLength;  // 0 for the update-tool and customization slots: the package has none
    uint32_t FileOffset;  // from the start of the package file
    uint32_t FlashOffset; // absolute chip offset for NOR writers
    uint8_t aucReserved[4];
};

/// Decodes one stored 144-byte record.
void UPDATE_DecodeFileStruct(const uint8_t* pucRaw, UPDATE_FILE_STRUCT_S* pstFile);
/// Encodes a record into its 144 stored bytes (name cut to 127 characters, reserved bytes copied).
void UPDATE_EncodeFileStruct(const UPDATE_FILE_STRUCT_S* pstFile, uint8_t* pucRaw);

/// Reads the sub-image table of the package. Returns a calloc'ed array of *pulCount records
/// in file order, which the caller releases with free(); nullptr on failure (message logged).
/// A count of 0, a file shorter than the count field, or a count whose table does not fit in
/// the file is refused before anything is allocated.
UPDATE_FILE_STRUCT_S* UPDATE_ParsePackage(const char* pszBinFile, uint32_t* pulCount);

/// The record at ulIndex, or nullptr when the index is at or beyond the count.
const UPDATE_FILE_STRUCT_S* UPDATE_GetFileStruct(const UPDATE_FILE_STRUCT_S* pstFileStruct,
                                                 uint32_t ulCount, uint32_t ulIndex);
