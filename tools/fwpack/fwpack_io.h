// fwpack: the one-line error report, numbers, whole reads and writes, and outputs that appear
// only when complete.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "update_raii.h"

/// Exit status of bad input (missing or unreadable files, bad options, bad descriptions).
inline constexpr int FWPACK_EXIT_BAD_INPUT = 2;
/// Exit status of a readable package that the device refuses (info, verify).
inline constexpr int FWPACK_EXIT_REFUSED = 1;

/// Prints "fwpack: WHERE: REASON" on standard error; returns FWPACK_EXIT_BAD_INPUT.
int FWPACK_Fail(const std::string& strWhere, const char* pszFmt, ...) __attribute__((format(printf, 2, 3)));
/// Prints "fwpack: REASON" and the usage text on standard error; returns FWPACK_EXIT_BAD_INPUT.
int FWPACK_UsageError(const char* pszFmt, ...) __attribute__((format(printf, 1, 2)));
/// The usage text of every command.
void FWPACK_Usage(FILE* pstOut);

/// Decimal or 0x hexadecimal, without sign or blanks; false on anything else or overflow.
bool FWPACK_ParseU64(std::string_view sv, uint64_t* pullOut);

std::string FWPACK_BaseName(const std::string& strPath);
std::string FWPACK_DirName(const std::string& strPath);

/// Reads until ulLen bytes arrived or the file ended; the count, or -1.
ssize_t FWPACK_ReadAt(int iFd, void* pBuf, size_t ulLen, off_t lOffset);
/// Writes every byte at lOffset; 0 or -1.
int FWPACK_WriteAt(int iFd, const void* pData, size_t ulLen, off_t lOffset);

/// JSON string literal of any bytes (control characters and bytes above 0x7e as \u00XX).
void FWPACK_PrintJsonString(std::string_view sv);

/// A temporary file beside the target that becomes the target only through Commit(); on any
/// other path the destructor removes it, so a failed command leaves no output (and an
/// existing target untouched).
class FwpackOutput {
public:
    FwpackOutput() = default;
    ~FwpackOutput();
    FwpackOutput(const FwpackOutput&) = delete;
    FwpackOutput& operator=(const FwpackOutput&) = delete;

    /// Creates the temporary; 0, or FWPACK_EXIT_BAD_INPUT after the report.
    int Open(const std::string& strTarget);
    int fd() const { return m_fd.get(); }
    const char* name() const { return m_vecName.data(); }
    /// Gives the file its mode and its name; 0, or FWPACK_EXIT_BAD_INPUT after the report.
    int Commit(mode_t mode);

private:
    std::string m_strTarget;
    std::vector<char> m_vecName;
    UniqueFd m_fd;
    bool m_bOpen = false;
};
