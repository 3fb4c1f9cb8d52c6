// Where the package lives: RAM file systems, relocation to /tmp, the package's directory.
#include "update_location.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <sys/statfs.h>

#include "update_log.h"
#include "update_package.h"

int UPDATE_IsInRamFs(const char* pszPath)
{
    constexpr unsigned long TMPFS_MAGIC_VALUE = 0x01021994UL;
    constexpr unsigned long RAMFS_MAGIC_VALUE = 0x858458F6UL;
    struct statfs stFs {};
    if (pszPath == nullptr || statfs(pszPath, &stFs) != 0) {
        UPDATE_LOG("update check fs of file %s error %s.", pszPath != nullptr ? pszPath : "", strerror(errno));
        return 0;
    }
    // f_type is a signed word on 32-bit boards; compare its low 32 bits.
    unsigned long ulType = static_cast<unsigned long>(static_cast<uint32_t>(stFs.f_type));
    if (ulType == TMPFS_MAGIC_VALUE || ulType == RAMFS_MAGIC_VALUE) {
        return 1;
    }
    UPDATE_LOG("update file %s in fs 0x%lx (neither 0x%lx nor 0x%lx).", pszPath, ulType, TMPFS_MAGIC_VALUE,
               RAMFS_MAGIC_VALUE);
    return 0;
}

int UPDATE_NeedRelocate(const char* pszBinFile)
{
    if (pszBinFile == nullptr || strcmp(pszBinFile, UPDATE_PKG_TMP_PATH) == 0) {
        return 0;
    }
    return UPDATE_IsInRamFs(pszBinFile) == 1 ? 0 : 1;
}

int UPDATE_GetPackageDir(const char* pszBinFile, char* pszDir, size_t ulSize)
{
    if (ulSize <= 1 || pszDir == nullptr || pszBinFile == nullptr) {
        return -1;
    }
    // The package's own name, the last component of the path: the directory handed on is the
    // one that holds the very file that was read, never a directory whose name merely
    // contains "Program.bin".
    const size_t ulPathLen = strlen(pszBinFile);
    const size_t ulNameLen = strlen(UPDATE_PKG_NAME);
    const char* pszFound = nullptr;
    if (ulPathLen >= ulNameLen && strcmp(pszBinFile + ulPathLen - ulNameLen, UPDATE_PKG_NAME) == 0 &&
        (ulPathLen == ulNameLen || pszBinFile[ulPathLen - ulNameLen - 1] == '/')) {
        pszFound = pszBinFile + ulPathLen - ulNameLen;
    }
    if (pszFound == nullptr) {
        UPDATE_LOG("update invalid bin file %s (no %s).", pszBinFile, UPDATE_PKG_NAME);
        return -1;
    }
    size_t ulLen = static_cast<size_t>(pszFound - pszBinFile);
    if (ulLen >= ulSize) {
        UPDATE_LOG("update invalid bin file %s (unexpected size %u, max %u).", pszBinFile,
                   static_cast<unsigned>(ulLen), static_cast<unsigned>(ulSize - 1));
        return -1;
    }
    if (ulLen == 0) {
        pszDir[0] = '.';
        pszDir[1] = '\0';
        return 0;
    }
    memcpy(pszDir, pszBinFile, ulLen);
    pszDir[ulLen] = '\0';
    return 0;
}
