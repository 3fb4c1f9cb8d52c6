// Version identifiers: the grammar reader and the comparison on arbitrary text. The input is
// the package identifier, a newline, then the installed one.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "fuzz_console.h"
#include "ver_cmp.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzSilenceConsole();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pucData, size_t ulSize)
{
    std::string strIn(reinterpret_cast<const char*>(pucData), ulSize < 300 ? ulSize : 300);
    size_t ulNl = strIn.find('\n');
    std::string strImage = strIn.substr(0, ulNl);
    std::string strBoard = ulNl == std::string::npos ? std::string("R2316P04") : strIn.substr(ulNl + 1);

    // Exact-size heap keys, so that a write past either key is caught.
    char* pszValue = static_cast<char*>(malloc(UPDATE_VER_VALUE_SIZE));
    char* pszType = static_cast<char*>(malloc(UPDATE_VER_TYPE_SIZE));
    int iFlag = 0;
    int iValid = UPDATE_ParseVersion(strImage.c_str(), pszValue, pszType, &iFlag);
    if ((iValid != 0 && iValid != 1) || (iFlag != 0 && iFlag != 1) ||
        strnlen(pszValue, UPDATE_VER_VALUE_SIZE) >= UPDATE_VER_VALUE_SIZE ||
        strnlen(pszType, UPDATE_VER_TYPE_SIZE) >= UPDATE_VER_TYPE_SIZE) {
        abort();
    }
    free(pszType);
    free(pszValue);

    int iA = UPDATE_CompareVersion(strImage.c_str(), strBoard.c_str());
    int iB = UPDATE_CompareVersion(strBoard.c_str(), strImage.c_str());
    if (iA < -1 || iA > 1 || iB < -1 || iB > 1) {
        abort();
    }
    return 0;
}
