/*
 * Formats each message once and writes it to an appended log file, to the console, or to both. One
 * mutex guards the log file pointer and the clock, so opening, closing and writing may come from
 * different threads. While no file is open, the file part is skipped and console output still
 * works. UPDATE_Print goes straight to stdout, past both the mutex and the log file.
 */
#include "update_log.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace {

std::mutex g_logMutex;
FILE* g_pstLogFile = nullptr;
UPDATE_CLOCK_FN g_pfnClock = nullptr;

// Formats into a stack buffer, falling back to the heap for long messages.
class FormattedText {
public:
    FormattedText(const char* pszFmt, va_list ap)
    {
        va_list apCopy;
        // The first pass consumes a copy, because a list can be walked only once and the heap pass
        // still needs ap.
        va_copy(apCopy, ap);
        int iLen = vsnprintf(m_szStack, sizeof(m_szStack), pszFmt, apCopy);
        va_end(apCopy);
        if (iLen < 0) {
            m_szStack[0] = '\0';
            m_iLen = 0;
            return;
        }
        m_iLen = iLen;
        // vsnprintf returns the full length without the terminator: 1023 characters still fit the
        // stack buffer, 1024 need a heap block of 1025.
        if (static_cast<size_t>(iLen) >= sizeof(m_szStack)) {
            m_pszHeap = static_cast<char*>(malloc(static_cast<size_t>(iLen) + 1));
            if (m_pszHeap == nullptr) {
                // Without memory the message is cut to the 1023 characters already in the stack
                // buffer.
                m_iLen = sizeof(m_szStack) - 1;
                return;
            }
            vsnprintf(m_pszHeap, static_cast<size_t>(iLen) + 1, pszFmt, ap);
        }
    }
    ~FormattedText() { free(m_pszHeap); }
    FormattedText(const FormattedText&) = delete;
    FormattedText& operator=(const FormattedText&) = delete;

    const char* c_str() const { return m_pszHeap != nullptr ? m_pszHeap : m_szStack; }
    size_t size() const { return static_cast<size_t>(m_iLen); }

private:
    char m_szStack[1024];
    char* m_pszHeap = nullptr;
    int m_iLen = 0;
};

} // namespace

int UPDATE_LogOpen(const char* pszPath)
{
    std::lock_guard<std::mutex> lock(g_logMutex);
    if (g_pstLogFile != nullptr) {
        fclose(g_pstLogFile);
    }
    // A failed open leaves the pointer null, so file logging is then off even if a file was open
    // before; "e" closes the descriptor on exec.
    g_pstLogFile = fopen(pszPath, "a+e");
    return g_pstLogFile != nullptr ? 0 : -1;
}

void UPDATE_LogClose()
{
    std::lock_guard<std::mutex> lock(g_logMutex);
    if (g_pstLogFile != nullptr) {
        fclose(g_pstLogFile);
        g_pstLogFile = nullptr;
    }
}

bool UPDATE_LogIsOpen()
{
    std::lock_guard<std::mutex> lock(g_logMutex);
    return g_pstLogFile != nullptr;
}

void UPDATE_LogSetClock(UPDATE_CLOCK_FN pfnClock)
{
    std::lock_guard<std::mutex> lock(g_logMutex);
    g_pfnClock = pfnClock;
}

void UPDATE_LogWriteV(const char* pszModule, int iLine, bool bConsole, const char* pszFmt, va_list ap)
{
    FormattedText msg(pszFmt, ap);

    std::lock_guard<std::mutex> lock(g_logMutex);
    if (g_pstLogFile != nullptr) {
        // The clock runs with g_logMutex held, so it must not log itself: the mutex is not
        // recursive.
        time_t now = g_pfnClock != nullptr ? g_pfnClock() : time(nullptr);
        struct tm stTm {};
        localtime_r(&now, &stTm);
        char szHead[96];
        int iHead = snprintf(szHead, sizeof(szHead), "%.4d-%.2d-%.2d %.2d:%.2d:%.2d[%s %d]",
                             stTm.tm_year + 1900, stTm.tm_mon + 1, stTm.tm_mday, stTm.tm_hour,
                             stTm.tm_min, stTm.tm_sec, pszModule, iLine);
        if (iHead > 0) {
            // One locked stream write per entry, so the two threads never interleave a line.
            flockfile(g_pstLogFile);
            // snprintf returns the length it wanted, so a head cut by a long module name is
            // written as the 95 characters stored.
            fwrite(szHead, 1, static_cast<size_t>(iHead) < sizeof(szHead) ? iHead : sizeof(szHead) - 1,
                   g_pstLogFile);
            fwrite(msg.c_str(), 1, msg.size(), g_pstLogFile);
            fputc('\n', g_pstLogFile);
            funlockfile(g_pstLogFile);
            fflush(g_pstLogFile);
        }
    }
    if (bConsole) {
        flockfile(stdout);
        fwrite(msg.c_str(), 1, msg.size(), stdout);
        fputc('\n', stdout);
        funlockfile(stdout);
        fflush(stdout);
    }
}

void UPDATE_LogWrite(const char* pszModule, int iLine, bool bConsole, const char* pszFmt, ...)
{
    va_list ap;
    va_start(ap, pszFmt);
    UPDATE_LogWriteV(pszModule, iLine, bConsole, pszFmt, ap);
    va_end(ap);
}

void UPDATE_Print(const char* pszFmt, ...)
{
    va_list ap;
    va_start(ap, pszFmt);
    flockfile(stdout);
    vfprintf(stdout, pszFmt, ap);
    funlockfile(stdout);
    va_end(ap);
    fflush(stdout);
}
