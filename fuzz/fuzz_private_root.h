// Fuzz targets of the customization modules read and write fixed device paths; they run in a
// mount namespace of their own, with empty file systems over those paths, so nothing of the
// host is touched. Without root, a user namespace supplies the rights for it.
#pragma once

#include "fuzz_console.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace fuzzroot {

inline void WriteProcFile(const char* pszPath, const char* pszText)
{
    int iFd = open(pszPath, O_WRONLY);
    if (iFd >= 0) {
        (void)!write(iFd, pszText, strlen(pszText));
        close(iFd);
    }
}

inline void Die(const char* pszWhat)
{
    fprintf(stderr, "fuzz: cannot set up a private root (%s): %s\n", pszWhat, strerror(errno));
    _exit(1);
}

// Enters a private mount namespace and puts an empty tmpfs on each directory (top-level
// directories only, so nothing needs creating on the host). Exits when that is impossible.
inline void Enter(std::initializer_list<const char*> dirs)
{
    uid_t uid = getuid();
    gid_t gid = getgid();
    if (unshare(CLONE_NEWNS) != 0) {
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
            Die("unshare");
        }
        char szMap[64];
        WriteProcFile("/proc/self/setgroups", "deny");
        snprintf(szMap, sizeof(szMap), "0 %u 1", static_cast<unsigned>(uid));
        WriteProcFile("/proc/self/uid_map", szMap);
        snprintf(szMap, sizeof(szMap), "0 %u 1", static_cast<unsigned>(gid));
        WriteProcFile("/proc/self/gid_map", szMap);
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        Die("make / private");
    }
    for (const char* pszDir : dirs) {
        if (mount("fuzzroot", pszDir, "tmpfs", 0, "mode=0755") != 0) {
            Die(pszDir);
        }
    }
    FuzzSilenceConsole();
}

inline bool WriteAll(const char* pszPath, const uint8_t* pData, size_t ulSize)
{
    int iFd = open(pszPath, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (iFd < 0) {
        return false;
    }
    size_t ulDone = 0;
    while (ulDone < ulSize) {
        ssize_t n = write(iFd, pData + ulDone, ulSize - ulDone);
        if (n <= 0) {
            close(iFd);
            return false;
        }
        ulDone += static_cast<size_t>(n);
    }
    return close(iFd) == 0;
}

}  // namespace fuzzroot
