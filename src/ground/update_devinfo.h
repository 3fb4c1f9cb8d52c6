// What the tool knows about the device: installed versions, kernel probes.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr const char* UPDATE_VERSION_FILE = "/program/.version";
inline constexpr const char* UPDATE_VERSION_FILE_ROOT = "/.version";
inline constexpr const char* UPDATE_UNKNOWN = "Unknown";

// Capacities of the callers' buffers (bytes, terminating NUL included).
inline constexpr size_t UPDATE_VERSION_SIZE = 128;    // szPubVersion, szNewVersion, szInnerVersion
inline constexpr size_t UPDATE_BUILD_DATE_SIZE = 11;  // YYYY-MM-DD
inline constexpr size_t UPDATE_BUILD_TIME_SIZE = 9;   // HH:MM:SS
inline constexpr size_t UPDATE_PROBE_SIZE = 128;      // board type, boot loader revision
inline constexpr size_t UPDATE_DATE_SUFFIX_SIZE = 8;  // ".YYMMDD"

/// Reads "/program/.version" (when it exists, no fall-back) or "/.version". Writes only the
/// fields whose line it finds. 0 when read; -1 when the file cannot be opened (the three
/// version fields then hold "Unknown", date and time keep their contents).
int UPDATE_ReadVersionFile(char* pszPubVersion, char* pszNewVersion, char* pszInnerVersion,
                           char* pszBuildDate, char* pszBuildTime);

/// The installed firmware's identity as the version file states it.
struct UPDATE_INSTALLED_S {
    char szPubVersion[UPDATE_VERSION_SIZE];
    char szNewVersion[UPDATE_VERSION_SIZE];
    char szInnerVersion[UPDATE_VERSION_SIZE];
    char szBuildDate[UPDATE_BUILD_DATE_SIZE];
    char szBuildTime[UPDATE_BUILD_TIME_SIZE];
};

/// UPDATE_ReadVersionFile into pstOut; a version the file does not state reads "Unknown", a date
/// or time it does not state stays empty. Returns UPDATE_ReadVersionFile's result.
int UPDATE_ReadInstalled(UPDATE_INSTALLED_S* pstOut);

/// First line of "/proc/board_type" (respectively "/proc/uboot_rev") without its newline, into
/// a buffer of UPDATE_PROBE_SIZE bytes. 0, or -1 with "Unknown".
int UPDATE_GetBoardType(char* pszBoardType);
int UPDATE_GetUbootVersion(char* pszUbootVersion);

/// 0 when the kernel command line names the file system, else -1.
int UPDATE_IsYaffs2();
int UPDATE_IsJffs2();
int UPDATE_IsSquashfs();
/// 0 when the mount table shows "ubi1_0 /var/runtime", else -1.
int UPDATE_IsUbiRuntime();

/// Appends ".YYMMDD" taken from the build date to the version (buffer of UPDATE_VERSION_SIZE
/// bytes); the suffix buffer holds UPDATE_DATE_SUFFIX_SIZE bytes.
void UPDATE_AppendDateSuffix(const char* pszBuildDate, char* pszSuffix, char* pszVersion);
