// Diagnostic log: dated entries in "/var/log/update.log" plus console copies.
#pragma once

#include <cstdarg>
#include <ctime>

inline constexpr const char* UPDATE_LOG_FILE = "/var/log/update.log";

// Module names carried in the bracket of each entry.
inline constexpr const char* UPDATE_MOD_UPDATE = "update";
inline constexpr const char* UPDATE_MOD_COMM = "update_comm";
inline constexpr const char* UPDATE_MOD_NVRAM = "update_nvram";
inline constexpr const char* UPDATE_MOD_VERCMP = "ver_cmp";

/// Opens the process-wide log stream with mode "a+". Returns 0, or -1 (stream stays closed).
int UPDATE_LogOpen(const char* pszPath = UPDATE_LOG_FILE);
/// Closes the log stream if open.
void UPDATE_LogClose();
bool UPDATE_LogIsOpen();

/// Writes one entry "YYYY-MM-DD HH:MM:SS[module line]message\n" when the log is open;
/// when bConsole is set, also prints the message and a line end on standard output.
/// Control characters of string arguments (%s) are written as escapes ("\r", "\n", "\t",
/// "\x1b"); those of the format itself are kept. The same holds for UPDATE_Print.
void UPDATE_LogWrite(const char* pszModule, int iLine, bool bConsole, const char* pszFmt, ...)
    __attribute__((format(printf, 4, 5)));
void UPDATE_LogWriteV(const char* pszModule, int iLine, bool bConsole, const char* pszFmt, va_list ap);

/// Console only: prints exactly the formatted text and flushes standard output.
void UPDATE_Print(const char* pszFmt, ...) __attribute__((format(printf, 1, 2)));

/// Standard error only (the flash applets' diagnostics), written like UPDATE_Print.
void UPDATE_PrintErr(const char* pszFmt, ...) __attribute__((format(printf, 1, 2)));

/// Clock seam for the entry's date and time (tests). nullptr restores time().
using UPDATE_CLOCK_FN = time_t (*)();
void UPDATE_LogSetClock(UPDATE_CLOCK_FN pfnClock);

// "logs X": log entry and console copy.
#define UPDATE_LOG(...) UPDATE_LogWrite(UPDATE_MOD_UPDATE, __LINE__, true, __VA_ARGS__)
// "records X": log entry only.
#define UPDATE_RECORD(...) UPDATE_LogWrite(UPDATE_MOD_UPDATE, __LINE__, false, __VA_ARGS__)
// "prints X": console only.
#define UPDATE_PRINT(...) UPDATE_Print(__VA_ARGS__)
// Same, for operations whose entries carry another module name.
#define UPDATE_LOG_AS(mod, ...) UPDATE_LogWrite((mod), __LINE__, true, __VA_ARGS__)
#define UPDATE_RECORD_AS(mod, ...) UPDATE_LogWrite((mod), __LINE__, false, __VA_ARGS__)
