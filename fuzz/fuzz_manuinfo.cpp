// Fuzz target: the manufacturing-information template adapted to the device's identity lines.
// Without an nvram view every line must come out as it went in, piece by piece (511
// characters or up to a line end), each piece cut at a NUL byte.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_private_root.h"
#include "update_custom.h"

namespace {

bool g_bNoNvram = false;

std::string ReadAll(const char* pszPath)
{
    std::string out;
    FILE* pstFile = fopen(pszPath, "rb");
    if (pstFile == nullptr) {
        return out;
    }
    char szBuf[4096];
    size_t n;
    while ((n = fread(szBuf, 1, sizeof(szBuf), pstFile)) > 0) {
        out.append(szBuf, n);
    }
    fclose(pstFile);
    return out;
}

std::string Expected(const uint8_t* pData, size_t ulSize)
{
    std::string out;
    size_t i = 0;
    while (i < ulSize) {
        size_t ulStart = i;
        while (i < ulSize && i - ulStart < 511) {
            if (pData[i++] == '\n') {
                break;
            }
        }
        std::string piece(reinterpret_cast<const char*>(pData) + ulStart, i - ulStart);
        out += piece.substr(0, piece.find('\0'));
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzzroot::Enter({"/tmp"});
    g_bNoNvram = access("/proc/nvram", F_OK) != 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t ulSize)
{
    if (!fuzzroot::WriteAll("/tmp/manuinfo.txt", pData, ulSize)) {
        abort();
    }
    if (UPDATE_AdaptManuInfo("/tmp/manuinfo.txt", "/tmp/manuinfoTmp.txt") != 0) {
        abort();
    }
    if (g_bNoNvram && ReadAll("/tmp/manuinfoTmp.txt") != Expected(pData, ulSize)) {
        abort();
    }
    return 0;
}
