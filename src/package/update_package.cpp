// Firmware package file: the sub-image table. The sub-image names by update-type bit come from
// the table of kinds (update_kinds.h).
#include "update_package.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "update_log.h"
#include "update_pkg_io.h"
#include "update_raii.h"
#include "update_workfile.h"

// Package offsets and sizes reach 4 GiB; 32-bit boards need the 64-bit file interface.
static_assert(sizeof(off_t) == 8, "build with _FILE_OFFSET_BITS=64");

using pkgio::LoadLe32;
using pkgio::ReadFull;
using pkgio::StoreLe32;

// Fields are taken from fixed positions in the 144 bytes at pucRaw, so the memory layout of the
// struct, with its longer name and padding, never has to match the file.
void UPDATE_DecodeFileStruct(const uint8_t* pucRaw, UPDATE_FILE_STRUCT_S* pstFile)
{
    memcpy(pstFile->FileName, pucRaw, UPDATE_FILE_NAME_SIZE);
    pstFile->FileName[UPDATE_FILE_NAME_SIZE] = '\0';
    pstFile->FileLength = LoadLe32(pucRaw + UPDATE_FILE_LENGTH_POS);
    pstFile->FileOffset = LoadLe32(pucRaw + UPDATE_FILE_OFFSET_POS);
    pstFile->FlashOffset = LoadLe32(pucRaw + UPDATE_FILE_FLASH_POS);
    memcpy(pstFile->aucReserved, pucRaw + UPDATE_FILE_RESERVED_POS, sizeof(pstFile->aucReserved));
}

void UPDATE_EncodeFileStruct(const UPDATE_FILE_STRUCT_S* pstFile, uint8_t* pucRaw)
{
    // Clearing the whole record first pads the name with zeros and keeps old buffer contents out
    // of the file.
    memset(pucRaw, 0, UPDATE_FILE_STRUCT_SIZE);
    // Stopping at 127 characters leaves the last name byte zero, so an encoded name ends with a
    // NUL. A 128-character name taken from a decoded record therefore loses its last character
    // here.
    size_t ulNameLen = strnlen(pstFile->FileName, UPDATE_FILE_NAME_SIZE - 1);
    memcpy(pucRaw, pstFile->FileName, ulNameLen);
    StoreLe32(pucRaw + UPDATE_FILE_LENGTH_POS, pstFile->FileLength);
    StoreLe32(pucRaw + UPDATE_FILE_OFFSET_POS, pstFile->FileOffset);
    StoreLe32(pucRaw + UPDATE_FILE_FLASH_POS, pstFile->FlashOffset);
    memcpy(pucRaw + UPDATE_FILE_RESERVED_POS, pstFile->aucReserved, sizeof(pstFile->aucReserved));
}

UPDATE_FILE_STRUCT_S* UPDATE_ParsePackage(const char* pszBinFile, uint32_t* pulCount)
{
    // Zeroed up front, so each failure return below leaves a count of 0; the real count is stored
    // only once the table is complete.
    if (pulCount != nullptr) {
        *pulCount = 0;
    }
    if (pszBinFile == nullptr || pulCount == nullptr) {
        return nullptr;
    }
    UniqueFd fd(UPDATE_OpenReadFile(pszBinFile));
    if (!fd) {
        UPDATE_LOG("Get patifition failed. BinFile:%s", pszBinFile);
        return nullptr;
    }
    if (lseek(fd.get(), UPDATE_PKG_COUNT_OFFSET, SEEK_SET) < 0) {
        UPDATE_LOG("lseek image file failed. BinFile:%s", pszBinFile);
        return nullptr;
    }
    uint8_t aucCount[4];
    // Fewer than four bytes is a failure: a file of 2050 bytes yields two and is refused.
    if (ReadFull(fd.get(), aucCount, sizeof(aucCount)) != static_cast<ssize_t>(sizeof(aucCount))) {
        UPDATE_LOG("Read image file failed. BinFile:%s", pszBinFile);
        return nullptr;
    }
    uint32_t ulCount = LoadLe32(aucCount);
    if (ulCount == 0) {
        UPDATE_LOG("Read image file failed. BinFile:%s", pszBinFile);
        return nullptr;
    }
    UPDATE_LOG("sub image count %lu", static_cast<unsigned long>(ulCount));

    // Refuse a count the file cannot hold before allocating anything for it.
    struct stat stSt {};
    // The sum is made in 64 bits. For a count of 0xFFFFFFFF, 32-bit arithmetic would wrap to 1908
    // and seem to fit in a small file.
    uint64_t ullTableEnd = UPDATE_PKG_TABLE_OFFSET + static_cast<uint64_t>(ulCount) * UPDATE_FILE_STRUCT_SIZE;
    if (fstat(fd.get(), &stSt) != 0) {
        UPDATE_LOG("Read image file failed. BinFile:%s", pszBinFile);
        return nullptr;
    }
    // The second test bounds the array in memory, whose records are larger than the stored ones,
    // so that its byte size cannot overflow a 32-bit size_t.
    if (ullTableEnd > static_cast<uint64_t>(stSt.st_size) ||
        static_cast<uint64_t>(ulCount) > SIZE_MAX / sizeof(UPDATE_FILE_STRUCT_S)) {
        UPDATE_LOG("sub image table of %lu records does not fit in the file (%lld bytes). BinFile:%s",
                   static_cast<unsigned long>(ulCount), static_cast<long long>(stSt.st_size), pszBinFile);
        return nullptr;
    }

    UniqueMem<UPDATE_FILE_STRUCT_S> table(
        static_cast<UPDATE_FILE_STRUCT_S*>(calloc(ulCount, sizeof(UPDATE_FILE_STRUCT_S))));
    if (!table) {
        UPDATE_LOG("malloc pstFileStruct failed.");
        return nullptr;
    }

    // Records are read in groups and decoded field by field; records the file does not hold
    // (it ended early) stay zero.
    constexpr uint32_t GROUP = 64;
    uint8_t aucRaw[GROUP * UPDATE_FILE_STRUCT_SIZE];
    for (uint32_t ulDone = 0; ulDone < ulCount;) {
        // A table of 100 records is read as 64 and then 36, the second group starting at 2052 + 64
        // * 144 = 11268.
        uint32_t ulWant = ulCount - ulDone < GROUP ? ulCount - ulDone : GROUP;
        off_t lPos = static_cast<off_t>(UPDATE_PKG_TABLE_OFFSET + static_cast<uint64_t>(ulDone) * UPDATE_FILE_STRUCT_SIZE);
        ssize_t lGot = ReadFull(fd.get(), aucRaw, ulWant * UPDATE_FILE_STRUCT_SIZE, lPos);
        if (lGot < 0) {
            UPDATE_LOG("Read image file failed.");
            return nullptr;
        }
        // A read of 400 bytes holds two whole records, and 112 bytes of a third.
        uint32_t ulWhole = static_cast<uint32_t>(lGot) / UPDATE_FILE_STRUCT_SIZE;
        for (uint32_t i = 0; i < ulWhole; ++i) {
            UPDATE_DecodeFileStruct(aucRaw + i * UPDATE_FILE_STRUCT_SIZE, table.get() + ulDone + i);
        }
        // The size check above found room for the table, so a short group means the file shrank
        // since then. This is not an error: the caller still gets the full count, with zeroed
        // records at the end.
        if (ulWhole < ulWant) {
            uint32_t ulPart = static_cast<uint32_t>(lGot) % UPDATE_FILE_STRUCT_SIZE;
            if (ulPart != 0) {
                // The rest of the cut record is cleared because aucRaw still holds bytes of the
                // previous group, or nothing defined in the first. With 112 bytes present, the
                // name is cut there and the length and offsets decode as 0.
                memset(aucRaw + ulWhole * UPDATE_FILE_STRUCT_SIZE + ulPart, 0, UPDATE_FILE_STRUCT_SIZE - ulPart);
                UPDATE_DecodeFileStruct(aucRaw + ulWhole * UPDATE_FILE_STRUCT_SIZE, table.get() + ulDone + ulWhole);
            }
            break;
        }
        ulDone += ulWant;
    }
    *pulCount = ulCount;
    // Ownership passes to the caller here; on the earlier returns the table stays with its holder.
    return table.release();
}

const UPDATE_FILE_STRUCT_S* UPDATE_GetFileStruct(const UPDATE_FILE_STRUCT_S* pstFileStruct, uint32_t ulCount,
                                                 uint32_t ulIndex)
{
    // With a count of 3, indexes 0 to 2 are valid. The result points into the caller's array and
    // must not be used after that is freed.
    if (pstFileStruct == nullptr || ulIndex >= ulCount) {
        return nullptr;
    }
    return pstFileStruct + ulIndex;
}
