// The digest block of a signed package: encoding and the reader that walks back to it.
#include "update_pkg_digest.h"

#include <cstring>

#include "update_pkg_io.h"

// Converts the digest block between its struct and its packed bytes, and looks up entries by slot.
// The length and magic at the end let the parser start from a buffer's last bytes and step back to
// the block's start. Encoder and parser share the same field positions, so a change to one needs
// the other. The lookup trusts ulCount, which the parser limits to the array's size.
size_t UPDATE_DigestEncode(const UPDATE_DIGEST_BLOCK_S* pstBlock, uint8_t* pucOut)
{
    // Entries beyond 64 are dropped, and the count written is the reduced one, so the block stays
    // consistent.
    const uint32_t ulCount =
        pstBlock->ulCount < UPDATE_DIGEST_MAX_ENTRIES ? pstBlock->ulCount : UPDATE_DIGEST_MAX_ENTRIES;
    size_t ulPos = 0;
    memcpy(pucOut, UPDATE_DIGEST_MAGIC, UPDATE_DIGEST_MAGIC_SIZE);
    pkgio::StoreLe32(pucOut + 8, ulCount);
    ulPos = UPDATE_DIGEST_HEAD_SIZE;
    for (uint32_t i = 0; i < ulCount; ++i) {
        const UPDATE_DIGEST_ENTRY_S& stEntry = pstBlock->astEntry[i];
        pkgio::StoreLe32(pucOut + ulPos, stEntry.ulSlot);
        pkgio::StoreLe32(pucOut + ulPos + 4, stEntry.ulLength);
        memcpy(pucOut + ulPos + 8, stEntry.aucDigest, sizeof(stEntry.aucDigest));
        ulPos += UPDATE_DIGEST_ENTRY_SIZE;
    }
    // The stored length covers the whole block, both magics included: two entries give 12 + 80 +
    // 12 = 104.
    const size_t ulTotal = ulPos + UPDATE_DIGEST_END_SIZE;
    pkgio::StoreLe32(pucOut + ulPos, static_cast<uint32_t>(ulTotal));
    memcpy(pucOut + ulPos + 4, UPDATE_DIGEST_MAGIC, UPDATE_DIGEST_MAGIC_SIZE);
    return ulTotal;
}

long UPDATE_DigestParseEnding(const uint8_t* pucData, size_t ulLen, UPDATE_DIGEST_BLOCK_S* pstBlock)
{
    // The size test comes first, as the subtraction in the second would otherwise reach before the
    // buffer.
    if (ulLen < UPDATE_DIGEST_HEAD_SIZE + UPDATE_DIGEST_END_SIZE ||
        memcmp(pucData + ulLen - UPDATE_DIGEST_MAGIC_SIZE, UPDATE_DIGEST_MAGIC, UPDATE_DIGEST_MAGIC_SIZE) != 0) {
        return 0;
    }
    const uint32_t ulTotal = pkgio::LoadLe32(pucData + ulLen - UPDATE_DIGEST_END_SIZE);
    // The closing magic was found, so a bad length means a damaged block, -1, and not an absent
    // one. The length must fit the buffer before p is derived from it.
    if (ulTotal < UPDATE_DIGEST_HEAD_SIZE + UPDATE_DIGEST_END_SIZE || ulTotal > ulLen ||
        ulTotal > UPDATE_DIGEST_MAX_SIZE) {
        return -1;
    }
    const uint8_t* p = pucData + ulLen - ulTotal;
    const uint32_t ulCount = pkgio::LoadLe32(p + 8);
    // The count must explain the length exactly: a length of 104 is accepted only with a count of
    // 2.
    if (memcmp(p, UPDATE_DIGEST_MAGIC, UPDATE_DIGEST_MAGIC_SIZE) != 0 || ulCount > UPDATE_DIGEST_MAX_ENTRIES ||
        UPDATE_DIGEST_HEAD_SIZE + static_cast<size_t>(ulCount) * UPDATE_DIGEST_ENTRY_SIZE + UPDATE_DIGEST_END_SIZE !=
            ulTotal) {
        return -1;
    }
    // The caller's block is written only after all checks have passed.
    pstBlock->ulCount = ulCount;
    for (uint32_t i = 0; i < ulCount; ++i) {
        const uint8_t* pucEntry = p + UPDATE_DIGEST_HEAD_SIZE + i * UPDATE_DIGEST_ENTRY_SIZE;
        pstBlock->astEntry[i].ulSlot = pkgio::LoadLe32(pucEntry);
        pstBlock->astEntry[i].ulLength = pkgio::LoadLe32(pucEntry + 4);
        memcpy(pstBlock->astEntry[i].aucDigest, pucEntry + 8, 32);
    }
    return static_cast<long>(ulTotal);
}

const UPDATE_DIGEST_ENTRY_S* UPDATE_DigestFind(const UPDATE_DIGEST_BLOCK_S* pstBlock, uint32_t ulSlot)
{
    // If a slot occurs twice, the first entry wins.
    for (uint32_t i = 0; i < pstBlock->ulCount; ++i) {
        if (pstBlock->astEntry[i].ulSlot == ulSlot) {
            return &pstBlock->astEntry[i];
        }
    }
    return nullptr;
}
