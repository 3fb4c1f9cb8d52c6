/*
 * Reads the device's identity from small text files: the firmware's version file and a few kernel
 * files under /proc. Paths are resolved through DevicePath when opened, and text goes into caller
 * buffers through one bounded copy that terminates it. Version lines are recognised by prefix and
 * taken apart word by word, while the probes look at a first line or search for a text. Yes/no
 * probes answer 0 for yes and -1 for no, also when the file cannot be read. Nothing is cached, so
 * each call reads again.
 */
#include "update_devinfo.h"

#include "update_log.h"
#include "update_raii.h"
#include "update_devpath.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <sys/stat.h>

namespace {

// Copies at most ulSize - 1 characters of text into the buffer and terminates it.
void CopyCut(char* pszOut, size_t ulSize, std::string_view text)
{
    // ulSize must be at least 1, since 0 would wrap in the subtraction. With 128, a text of 130
    // characters keeps its first 127.
    size_t ulCopy = text.size() < ulSize - 1 ? text.size() : ulSize - 1;
    memcpy(pszOut, text.data(), ulCopy);
    pszOut[ulCopy] = '\0';
}

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

bool IsWordEnd(char c)
{
    return c == '\0' || c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Next word of the text at *pp: leading blanks skipped, up to the next blank or line end.
std::string_view NextWord(const char** pp)
{
    // Leaves *pp on the character that ended the word, so a second call goes on from there. At the
    // end of a line it returns an empty view and never steps past the NUL. The view points into
    // the caller's line and is valid only while that line is unchanged.
    const char* p = *pp;
    while (IsBlank(*p)) {
        ++p;
    }
    const char* pStart = p;
    while (!IsWordEnd(*p)) {
        ++p;
    }
    *pp = p;
    return std::string_view(pStart, static_cast<size_t>(p - pStart));
}

bool StartsWith(const char* pszLine, std::string_view prefix)
{
    return strncmp(pszLine, prefix.data(), prefix.size()) == 0;
}

// First line of a kernel file (at most 255 characters), without its newline. -1 when the file
// cannot be read or is empty.
int ReadFirstLine(const char* pszPath, char* pszLine, size_t ulSize)
{
    // The "e" mode opens the file close-on-exec, so a program started meanwhile does not inherit
    // the descriptor.
    UniqueFile file(fopen(DevicePath(pszPath).c_str(), "re"));
    if (!file) {
        return -1;
    }
    if (fgets(pszLine, static_cast<int>(ulSize), file.get()) == nullptr) {
        return -1;
    }
    return 0;
}

int ProbeText(const char* pszPath, char* pszOut)
{
    char szLine[256] = {};
    if (ReadFirstLine(pszPath, szLine, sizeof(szLine)) != 0) {
        CopyCut(pszOut, UPDATE_PROBE_SIZE, UPDATE_UNKNOWN);
        return -1;
    }
    size_t ulLen = strlen(szLine);
    // The newline is missing when the file ends without one or the line was cut at 255 characters,
    // so it is tested for before being dropped.
    if (ulLen > 0 && szLine[ulLen - 1] == '\n') {
        --ulLen;
    }
    CopyCut(pszOut, UPDATE_PROBE_SIZE, std::string_view(szLine, ulLen));
    return 0;
}

int CmdlineHas(const char* pszWord)
{
    char szLine[256] = {};
    if (ReadFirstLine("/proc/cmdline", szLine, sizeof(szLine)) != 0) {
        return -1;
    }
    // Matches anywhere in the first 255 characters, not just whole words: "rootfstype=jffs2"
    // answers 0 for "jffs2".
    return strstr(szLine, pszWord) != nullptr ? 0 : -1;
}

} // namespace

int UPDATE_ReadVersionFile(char* pszPubVersion, char* pszNewVersion, char* pszInnerVersion,
                           char* pszBuildDate, char* pszBuildTime)
{
    struct stat st {};
    const char* pszPath = stat(DevicePath(UPDATE_VERSION_FILE).c_str(), &st) == 0 ? UPDATE_VERSION_FILE : UPDATE_VERSION_FILE_ROOT;
    UniqueFile file(fopen(DevicePath(pszPath).c_str(), "re"));
    if (!file) {
        UPDATE_LOG("open version file error");
        CopyCut(pszPubVersion, UPDATE_VERSION_SIZE, UPDATE_UNKNOWN);
        CopyCut(pszNewVersion, UPDATE_VERSION_SIZE, UPDATE_UNKNOWN);
        CopyCut(pszInnerVersion, UPDATE_VERSION_SIZE, UPDATE_UNKNOWN);
        return -1;
    }

    // Pieces of at most 127 characters; a longer line is read as several pieces.
    char szLine[128] = {};
    while (fgets(szLine, sizeof(szLine), file.get()) != nullptr) {
        const char* p = szLine;
        // The value may follow the prefix directly or after blanks: "PUB: 1.2" and "PUB:1.2" both
        // give "1.2". A prefix without a word stores an empty string, and a later line of the same
        // prefix overwrites an earlier one.
        if (StartsWith(szLine, "PUB:")) {
            p += 4;
            CopyCut(pszPubVersion, UPDATE_VERSION_SIZE, NextWord(&p));
        } else if (StartsWith(szLine, "NEW:")) {
            p += 4;
            CopyCut(pszNewVersion, UPDATE_VERSION_SIZE, NextWord(&p));
        } else if (StartsWith(szLine, "INN:")) {
            p += 4;
            CopyCut(pszInnerVersion, UPDATE_VERSION_SIZE, NextWord(&p));
        } else if (StartsWith(szLine, "BUILD:")) {
            p += 6;
            CopyCut(pszBuildDate, UPDATE_BUILD_DATE_SIZE, NextWord(&p));
            // Continues where the date ended: "BUILD: 2023-04-15 10:20:30" gives the date first,
            // then the time.
            CopyCut(pszBuildTime, UPDATE_BUILD_TIME_SIZE, NextWord(&p));
        }
    }
    return 0;
}

int UPDATE_GetBoardType(char* pszBoardType)
{
    return ProbeText("/proc/board_type", pszBoardType);
}

int UPDATE_GetUbootVersion(char* pszUbootVersion)
{
    return ProbeText("/proc/uboot_rev", pszUbootVersion);
}

int UPDATE_IsYaffs2()
{
    return CmdlineHas("yaffs2");
}

int UPDATE_IsJffs2()
{
    return CmdlineHas("jffs2");
}

int UPDATE_IsSquashfs()
{
    return CmdlineHas("squashfs");
}

int UPDATE_IsUbiRuntime()
{
    UniqueFile file(fopen(DevicePath("/proc/mounts").c_str(), "re"));
    if (!file) {
        UPDATE_LOG("fopen /proc/mounts is error \r");
        return -1;
    }
    // Whole lines, so a long device name cannot split the searched text.
    char* pszLine = nullptr;
    // A null pointer with capacity 0 makes getline allocate the buffer and grow it as needed. It
    // is freed once after the loop, on a match as well as at the end of the file.
    size_t ulCap = 0;
    int iRet = -1;
    while (getline(&pszLine, &ulCap, file.get()) >= 0) {
        if (strstr(pszLine, "ubi1_0 /var/runtime") != nullptr) {
            iRet = 0;
            break;
        }
    }
    free(pszLine);
    return iRet;
}

void UPDATE_AppendDateSuffix(const char* pszBuildDate, char* pszSuffix, char* pszVersion)
{
    int iYear = 0;
    unsigned char ucMonth = 0;
    unsigned char ucDay = 0;
    if (pszBuildDate != nullptr) {
        // Parts that do not parse keep their 0, so a null or unreadable date gives ".000000".
        // "2023-04-15" gives 2023, 4 and 15, and after the modulo the suffix ".230415".
        sscanf(pszBuildDate, "%d-%hhu-%hhu", &iYear, &ucMonth, &ucDay);
    }
    iYear %= 100;
    // Dates whose parts do not fit two digits are cut to the suffix buffer.
    char szFull[32];
    int iLen = snprintf(szFull, sizeof(szFull), ".%02d%02hhu%02hhu", iYear, ucMonth, ucDay);
    CopyCut(pszSuffix, UPDATE_DATE_SUFFIX_SIZE, std::string_view(szFull, iLen > 0 ? static_cast<size_t>(iLen) : 0));
    size_t ulUsed = strnlen(pszVersion, UPDATE_VERSION_SIZE - 1);
    size_t ulAdd = strnlen(pszSuffix, 10);
    // Cuts the suffix to the room left: a version of 124 characters has room for 3 more and gets
    // ".23".
    if (ulAdd > UPDATE_VERSION_SIZE - 1 - ulUsed) {
        ulAdd = UPDATE_VERSION_SIZE - 1 - ulUsed;
    }
    memcpy(pszVersion + ulUsed, pszSuffix, ulAdd);
    pszVersion[ulUsed + ulAdd] = '\0';
}

int UPDATE_ReadInstalled(UPDATE_INSTALLED_S* pstOut)
{
    *pstOut = UPDATE_INSTALLED_S{};
    // Set before reading because the reader leaves a field alone when its line is absent from a
    // file that opens.
    CopyCut(pstOut->szPubVersion, sizeof(pstOut->szPubVersion), UPDATE_UNKNOWN);
    CopyCut(pstOut->szNewVersion, sizeof(pstOut->szNewVersion), UPDATE_UNKNOWN);
    CopyCut(pstOut->szInnerVersion, sizeof(pstOut->szInnerVersion), UPDATE_UNKNOWN);
    return UPDATE_ReadVersionFile(pstOut->szPubVersion, pstOut->szNewVersion, pstOut->szInnerVersion,
                                  pstOut->szBuildDate, pstOut->szBuildTime);
}
