// Checks every CRC engine against the one-byte-per-step rule over many lengths, starts and
// running values, and names the engine in use. Built natively and, where a cross compiler and
// qemu are at hand, for aarch64 (run under qemu with "-cpu max"), so that the PMULL engine is
// exercised on a machine that cannot run it.
//
//   crc_engines_check [EXPECTED_ENGINE]      exit 0 when all agree (and the engine is as named)
#include <cstdio>
#include <cstring>
#include <vector>

#include "update_crc.h"

int main(int argc, char** argv)
{
    std::vector<unsigned char> vecData(300000);
    uint32_t ulX = 1;
    for (auto& c : vecData) {
        ulX = ulX * 1103515245U + 12345U;
        c = static_cast<unsigned char>(ulX >> 23);
    }
    int iBad = 0;
    const char* psz = "123456789";
    if (UPDATE_PkgCrc32(psz, 9, 0xFFFFFFFFU) != 0x0376E6E7U || UPDATE_Crc32(0, psz, 9) != 0xCBF43926U) {
        ++iBad;
    }
    for (int i = 0; i < 3000; ++i) {
        ulX = ulX * 1103515245U + 12345U;
        size_t ulOff = (ulX >> 8) % 64;
        size_t ulLen = i < 600 ? static_cast<size_t>(i) : (ulX >> 4) % 250000;
        uint32_t ulInit = ulX ^ 0xA5A5A5A5U;
        const unsigned char* p = vecData.data() + ulOff;
        uint32_t ulPkg = UPDATE_PkgCrc32With(UPDATE_CRC_BYTEWISE, p, ulLen, ulInit);
        uint32_t ulStd = UPDATE_Crc32UpdateWith(UPDATE_CRC_BYTEWISE, ulInit, p, ulLen);
        for (UPDATE_CRC_ENGINE_E e : {UPDATE_CRC_PORTABLE, UPDATE_CRC_FAST}) {
            if (UPDATE_PkgCrc32With(e, p, ulLen, ulInit) != ulPkg || UPDATE_Crc32UpdateWith(e, ulInit, p, ulLen) != ulStd) {
                fprintf(stderr, "engine %d differs at length %zu, start %zu\n", static_cast<int>(e), ulLen, ulOff);
                ++iBad;
            }
        }
    }
    printf("engine %s: %s\n", UPDATE_CrcEngineName(), iBad == 0 ? "all agree" : "MISMATCH");
    if (argc > 1 && strcmp(argv[1], UPDATE_CrcEngineName()) != 0) {
        fprintf(stderr, "expected engine %s\n", argv[1]);
        return 1;
    }
    return iBad == 0 ? 0 : 1;
}
