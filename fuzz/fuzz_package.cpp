// Package reader on arbitrary files: the table reader, extraction and the file checksum, with
// the folding and braided engines checked against the one-byte-per-step rule on the same bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <sys/mman.h>
#include <unistd.h>

#include "fuzz_console.h"
#include "update_package.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzSilenceConsole();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pucData, size_t ulSize)
{
    static int s_iFd = memfd_create("fuzz-package", MFD_CLOEXEC);
    if (s_iFd < 0 || ftruncate(s_iFd, 0) != 0 ||
        pwrite(s_iFd, pucData, ulSize, 0) != static_cast<ssize_t>(ulSize)) {
        abort();
    }
    char szPath[64];
    snprintf(szPath, sizeof(szPath), "/proc/self/fd/%d", s_iFd);

    uint32_t ulCount = 0;
    UPDATE_FILE_STRUCT_S* pstTable = UPDATE_ParsePackage(szPath, &ulCount);
    if (pstTable != nullptr) {
        if (ulCount == 0 || UPDATE_PKG_TABLE_OFFSET + static_cast<uint64_t>(ulCount) * UPDATE_FILE_STRUCT_SIZE > ulSize) {
            abort(); // a table the file cannot hold must have been refused
        }
        // Unpacked into a memory file of its own: the unpack sets the mode of what it wrote,
        // which on the machine's /dev/null would take everyone else's writes away.
        static int s_iOut = memfd_create("fuzz-unpacked", MFD_CLOEXEC);
        if (s_iOut < 0) {
            abort();
        }
        char szOut[64];
        snprintf(szOut, sizeof(szOut), "/proc/self/fd/%d", s_iOut);
        for (uint32_t i = 0; i < ulCount && i < 4; ++i) {
            if (strnlen(pstTable[i].FileName, sizeof(pstTable[i].FileName)) > UPDATE_FILE_NAME_SIZE) {
                abort();
            }
            UPDATE_UnpackFile(szPath, pstTable[i].FileOffset, pstTable[i].FileLength, szOut);
        }
        free(pstTable);
    }

    uint32_t ulCrc = 0;
    if (UPDATE_CountFileCrc(s_iFd, &ulCrc) != 0) {
        abort();
    }
    const uint8_t* pucBody = ulSize > UPDATE_PKG_HEAD_SIZE ? pucData + UPDATE_PKG_HEAD_SIZE : pucData;
    size_t ulBody = ulSize > UPDATE_PKG_HEAD_SIZE ? ulSize - UPDATE_PKG_HEAD_SIZE : 0;
    if (ulCrc != UPDATE_PkgCrc32With(UPDATE_CRC_BYTEWISE, pucBody, ulBody, 0xFFFFFFFFU)) {
        abort();
    }
    // Every engine on the raw input, from an odd start as well.
    for (size_t ulSkip : {size_t{0}, size_t{1}}) {
        if (ulSkip > ulSize) {
            break;
        }
        const uint8_t* p = pucData + ulSkip;
        size_t ulLen = ulSize - ulSkip;
        uint32_t ulPkg = UPDATE_PkgCrc32With(UPDATE_CRC_BYTEWISE, p, ulLen, 0x01234567U);
        uint32_t ulStd = UPDATE_Crc32UpdateWith(UPDATE_CRC_BYTEWISE, 0x89ABCDEFU, p, ulLen);
        if (UPDATE_PkgCrc32With(UPDATE_CRC_PORTABLE, p, ulLen, 0x01234567U) != ulPkg ||
            UPDATE_PkgCrc32(p, ulLen, 0x01234567U) != ulPkg ||
            UPDATE_Crc32UpdateWith(UPDATE_CRC_PORTABLE, 0x89ABCDEFU, p, ulLen) != ulStd ||
            UPDATE_Crc32Update(0x89ABCDEFU, p, ulLen) != ulStd) {
            abort();
        }
    }
    return 0;
}
