// Acceptance parsing on arbitrary head and list bytes: the head split, the checksum field, the
// version comparison of the published versions and the board list walk. Input layout: 256 bytes
// of head, 1792 bytes of list (the first 2048 bytes of a package), then the board type.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "fuzz_console.h"
#include "update_check.h"
#include "update_package.h"
#include "ver_cmp.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzSilenceConsole();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pucData, size_t ulSize)
{
    // Buffers of exactly the field sizes, so that a read past a field without a NUL is caught.
    char* pszHead = static_cast<char*>(malloc(UPDATE_PKG_VERSION_SIZE));
    char* pszList = static_cast<char*>(malloc(UPDATE_PKG_COMPAT_SIZE));
    size_t ulHead = ulSize < UPDATE_PKG_VERSION_SIZE ? ulSize : UPDATE_PKG_VERSION_SIZE;
    memset(pszHead, 0, UPDATE_PKG_VERSION_SIZE);
    memcpy(pszHead, pucData, ulHead);
    size_t ulRest = ulSize - ulHead;
    size_t ulList = ulRest < UPDATE_PKG_COMPAT_SIZE ? ulRest : UPDATE_PKG_COMPAT_SIZE;
    memset(pszList, 0, UPDATE_PKG_COMPAT_SIZE);
    memcpy(pszList, pucData + ulHead, ulList);
    char szBoard[128] = {};
    size_t ulBoard = ulRest - ulList;
    memcpy(szBoard, pucData + ulHead + ulList, ulBoard < sizeof(szBoard) - 1 ? ulBoard : sizeof(szBoard) - 1);

    UPDATE_VERSION_HEAD_S stHead;
    int iFields = UPDATE_SplitVersionHead(pszHead, &stHead);
    if (iFields < 0 || iFields > 4 || strlen(stHead.szImageInnerVersion) > 128 || strlen(stHead.szField2) > 32 ||
        strlen(stHead.szImagePubVersion) > 128 || strlen(stHead.szCrcSum) > 16) {
        abort();
    }
    (void)UPDATE_ParseCrcSum(stHead.szCrcSum);
    int iNewer = UPDATE_CompareVersion(stHead.szImagePubVersion, "R2316P04");
    int iOlder = UPDATE_CompareVersion("R2316P04", stHead.szImagePubVersion);
    if (iNewer < -1 || iNewer > 1 || iOlder < -1 || iOlder > 1) {
        abort();
    }
    int iBoard = UPDATE_CheckBoardCompatible(pszList, szBoard);
    if (iBoard != 0 && iBoard != -1) {
        abort();
    }
    free(pszList);
    free(pszHead);
    return 0;
}
