// The digest block of a signed package: the SHA-256 of every sub-image, signed with the rest of
// the package. It lies between the unsigned package and the first signature record, and ends
// with its length and its magic, so that a reader walking back from the record finds it:
//
//   "UPDDIG01" | u32 count | count x { u32 slot | u32 length | SHA-256 (32) } | u32 block length | "UPDDIG01"
//
// (integers little-endian). Every record's signature covers it; tools that know no digest block
// never look at it, since it lies past every sub-image.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr char UPDATE_DIGEST_MAGIC[9] = "UPDDIG01";
inline constexpr size_t UPDATE_DIGEST_MAGIC_SIZE = 8;
inline constexpr size_t UPDATE_DIGEST_ENTRY_SIZE = 40;
inline constexpr size_t UPDATE_DIGEST_HEAD_SIZE = 12; // magic, count
inline constexpr size_t UPDATE_DIGEST_END_SIZE = 12;  // length, magic
inline constexpr uint32_t UPDATE_DIGEST_MAX_ENTRIES = 64;
inline constexpr size_t UPDATE_DIGEST_MAX_SIZE =
    UPDATE_DIGEST_HEAD_SIZE + UPDATE_DIGEST_MAX_ENTRIES * UPDATE_DIGEST_ENTRY_SIZE + UPDATE_DIGEST_END_SIZE;

struct UPDATE_DIGEST_ENTRY_S {
    uint32_t ulSlot;
    uint32_t ulLength;
    uint8_t aucDigest[32];
};

struct UPDATE_DIGEST_BLOCK_S {
    uint32_t ulCount;
    UPDATE_DIGEST_ENTRY_S astEntry[UPDATE_DIGEST_MAX_ENTRIES];
};

/// Encodes the block into pucOut (UPDATE_DIGEST_MAX_SIZE bytes). Returns its length.
size_t UPDATE_DigestEncode(const UPDATE_DIGEST_BLOCK_S* pstBlock, uint8_t* pucOut);

/// Finds a block that ends exactly at the end of the ulLen bytes at pucData. Returns its length
/// (and fills *pstBlock), 0 when those bytes end with no block, -1 for a block that does not
/// parse (a wrong length or count).
long UPDATE_DigestParseEnding(const uint8_t* pucData, size_t ulLen, UPDATE_DIGEST_BLOCK_S* pstBlock);

/// The entry of a slot, or nullptr.
const UPDATE_DIGEST_ENTRY_S* UPDATE_DigestFind(const UPDATE_DIGEST_BLOCK_S* pstBlock, uint32_t ulSlot);
