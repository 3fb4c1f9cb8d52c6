/*
 * Writes printf-style messages to a dated log file, the console or standard error, with control
 * characters in string arguments turned into visible escapes. Each writer first builds the whole
 * text in a FormattedText, which walks the format itself, handles strings by its own rules and
 * passes numbers to snprintf one at a time, and then sends the text out under the stream's lock.
 * The log stream and the clock are process-wide and share one mutex; the console-only writers do
 * not take it. Entries reach the file only while the log is open, but console output does not
 * depend on that.
 */
#include "update_log.h"
#include "update_devpath.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

#include <sys/types.h>

namespace {

// Guards the two pointers below and is held during all output of UPDATE_LogWriteV. It is not
// recursive, so code that runs under it, a clock function included, must not log.
std::mutex g_logMutex;
FILE* g_pstLogFile = nullptr;
UPDATE_CLOCK_FN g_pfnClock = nullptr;

// A message text: the format's own characters as they are, each string argument with its
// control characters written as visible escapes ("\r", "\n", "\t", "\x1b"): a value from
// outside (a path, a server name, a word of the command line) cannot forge a log entry or
// send a sequence to the console. Kept on the stack, on the heap beyond that.
class FormattedText {
public:
    FormattedText(const char* pszFmt, va_list ap)
    {
        // A va_list parameter may be an array type decayed to a pointer, and its address would
        // then not be a va_list*. The local copy has the type Format needs and leaves the caller's
        // list unread.
        va_list apCopy;
        va_copy(apCopy, ap);
        Format(pszFmt, &apCopy);
        va_end(apCopy);
        // Reserve counts one byte more than each piece needs, so the terminator fits even when the
        // last piece was dropped.
        m_pszText[m_ulLen] = '\0';
    }
    ~FormattedText()
    {
        if (m_pszText != m_szStack) {
            free(m_pszText);
        }
    }
    // m_pszText may point into this object's own m_szStack or at a heap block it frees; a
    // member-wise copy would dangle or free that block twice.
    FormattedText(const FormattedText&) = delete;
    FormattedText& operator=(const FormattedText&) = delete;

    const char* c_str() const { return m_pszText; }
    size_t size() const { return m_ulLen; }

private:
    // Room for ulMore more characters and the terminator; false when memory runs out (the
    // text is then cut).
    bool Reserve(size_t ulMore)
    {
        if (m_ulLen + ulMore + 1 <= m_ulCap) {
            return true;
        }
        // Doubles until the text fits: with 1000 characters held and 100 more to come, 1101 bytes
        // are needed and 1024 becomes 2048.
        size_t ulCap = m_ulCap * 2;
        while (ulCap < m_ulLen + ulMore + 1) {
            ulCap *= 2;
        }
        char* pszNew = static_cast<char*>(malloc(ulCap));
        if (pszNew == nullptr) {
            return false;
        }
        // The first buffer is a member array, which realloc cannot take, hence a new block and a
        // copy. The terminator is not copied because the constructor sets it at the end.
        memcpy(pszNew, m_pszText, m_ulLen);
        if (m_pszText != m_szStack) {
            free(m_pszText);
        }
        m_pszText = pszNew;
        m_ulCap = ulCap;
        return true;
    }

    void Put(const char* p, size_t ulLen)
    {
        // Without memory the piece is dropped whole and m_ulLen stays as it was, so the text built
        // so far remains intact.
        if (Reserve(ulLen)) {
            memcpy(m_pszText + m_ulLen, p, ulLen);
            m_ulLen += ulLen;
        }
    }

    void PutEscaped(const char* p, size_t ulLen)
    {
        for (size_t i = 0; i < ulLen; i++) {
            // As a signed char, a byte from 0x80 up would be negative and count as a control
            // character; unsigned, the bytes of UTF-8 text pass through unchanged.
            unsigned char c = static_cast<unsigned char>(p[i]);
            if (c >= 0x20 && c != 0x7f) {
                Put(p + i, 1);
                continue;
            }
            // Holds a backslash, an x, two hex digits and the terminator; byte 0x1b gives the four
            // characters of "\x1b".
            char szEsc[5];
            switch (c) {
            case '\r': Put("\\r", 2); break;
            case '\n': Put("\\n", 2); break;
            case '\t': Put("\\t", 2); break;
            default:
                snprintf(szEsc, sizeof(szEsc), "\\x%02x", c);
                Put(szEsc, 4);
                break;
            }
        }
    }

    // One conversion other than a string, formatted by the C library from its own spec.
    template <typename T>
    void PutOne(const char* pszSpec, bool bWidth, int iWidth, bool bPrec, int iPrec, T value)
    {
        char szOne[128];
        int iLen;
        // bWidth and bPrec are set only for a '*' in the spec, whose int must be passed again
        // ahead of the value. Widths written as digits are still in the spec text, so they need no
        // argument.
        if (bWidth && bPrec) {
            iLen = snprintf(szOne, sizeof(szOne), pszSpec, iWidth, iPrec, value);
        } else if (bWidth || bPrec) {
            iLen = snprintf(szOne, sizeof(szOne), pszSpec, bWidth ? iWidth : iPrec, value);
        } else {
            iLen = snprintf(szOne, sizeof(szOne), pszSpec, value);
        }
        if (iLen > 0) {
            // snprintf returns the length the full result would have, not what it stored. A
            // "%200d" returns 200, but only the 127 characters in szOne are taken.
            Put(szOne, static_cast<size_t>(iLen) < sizeof(szOne) ? static_cast<size_t>(iLen) : sizeof(szOne) - 1);
        }
    }

    // Copies literal text, then parses one conversion at a time and takes its arguments from the
    // list in order. Each argument must be read with the type its length modifier names, or the
    // ones after it would be misread.
    void Format(const char* pszFmt, va_list* pAp)
    {
        const char* p = pszFmt;
        while (*p != '\0') {
            // Without a further '%', strchrnul gives the end of the string, so the rest of the
            // format is copied in one piece and the loop ends.
            const char* pszPct = strchrnul(p, '%');
            Put(p, static_cast<size_t>(pszPct - p));
            if (*pszPct == '\0') {
                return;
            }
            p = pszPct + 1;
            if (*p == '%') {
                Put("%", 1);
                p++;
                continue;
            }
            // %[flags][width][.precision][length]conversion
            const char* pszSpecStart = pszPct;
            bool bLeft = false;
            while (*p != '\0' && strchr("-+ #0'", *p) != nullptr) {
                // Only the '-' flag is remembered, for the padding of strings; the other flags
                // reach snprintf within the copied spec.
                bLeft = bLeft || *p == '-';
                p++;
            }
            bool bWidth = false;
            int iWidth = 0;
            if (*p == '*') {
                bWidth = true;
                iWidth = va_arg(*pAp, int);
                p++;
            } else {
                while (*p >= '0' && *p <= '9') {
                    iWidth = iWidth * 10 + (*p++ - '0');
                }
            }
            bool bPrec = false;
            bool bPrecGiven = false;
            int iPrec = 0;
            if (*p == '.') {
                bPrecGiven = true;
                p++;
                if (*p == '*') {
                    bPrec = true;
                    iPrec = va_arg(*pAp, int);
                    p++;
                } else {
                    while (*p >= '0' && *p <= '9') {
                        iPrec = iPrec * 10 + (*p++ - '0');
                    }
                }
            }
            const char* pszLength = p;
            while (*p != '\0' && strchr("hlLqjzt", *p) != nullptr) {
                p++;
            }
            const std::string_view length(pszLength, static_cast<size_t>(p - pszLength));
            const char cConv = *p;
            // The format ended inside a conversion, as in "50%" at its end: the text stops before
            // the '%' and no value is read.
            if (cConv == '\0') {
                return;
            }
            p++;
            char szSpec[32];
            size_t ulSpec = static_cast<size_t>(p - pszSpecStart);
            // A spec of 32 characters or more leaves no room for its terminator, and the text ends
            // before it.
            if (ulSpec >= sizeof(szSpec)) {
                return;
            }
            memcpy(szSpec, pszSpecStart, ulSpec);
            szSpec[ulSpec] = '\0';

            switch (cConv) {
            case 's': {
                const char* pszArg = va_arg(*pAp, const char*);
                if (pszArg == nullptr) {
                    pszArg = "(null)";
                }
                // With a precision, strnlen reads no further than that many characters, so "%.*s"
                // also works on a buffer without a terminator. A negative '*' precision counts as
                // none, as in printf.
                size_t ulArg = (bPrecGiven && iPrec >= 0) ? strnlen(pszArg, static_cast<size_t>(iPrec)) : strlen(pszArg);
                if (!bLeft) {
                    // Padding counts the value's own characters, as printf does.
                    for (size_t i = ulArg; static_cast<long>(i) < iWidth; i++) {
                        // For "%4s" and a two-character value of 'a' and a line feed, two spaces
                        // go in first, although the escaped value then takes three columns.
                        Put(" ", 1);
                    }
                }
                PutEscaped(pszArg, ulArg);
                if (bLeft) {
                    // The comparison is signed on purpose: against a size_t, a negative width from
                    // '*' would turn into a huge number and the padding would run on.
                    for (size_t i = ulArg; static_cast<long>(i) < iWidth; i++) {
                        Put(" ", 1);
                    }
                }
                break;
            }
            case 'c':
                // A char passed through "..." arrives promoted to int, so it must be read as one.
                PutOne(szSpec, bWidth, iWidth, bPrec, iPrec, va_arg(*pAp, int));
                break;
            case 'd':
            case 'i':
                if (length == "l") {
                    PutOne(szSpec, bWidth, iWidth, bPrec, iPrec, va_arg(*pAp, long));
                } else if (length == "ll" || length == "q") {
                    PutOne(szSpec, bWidth, iWidth, bPrec, iPrec, va_arg(*pAp, long long));
                } else if (length == "j") {
                    PutOne(szSpec, bWidth, iWidth, bPrec, iPrec, va_arg(*pAp, intmax_t));
                } else if (length == "z") {
                    PutOne(szSpec, bWidth, iWidth, bPrec, iPrec, va_arg(*pAp, ssize_t));
                } else if (length == "t") {
                    PutOne(szSpec, bWidth, iWidth, bPrec, iPrec, va_arg(*pAp, ptrdiff_t));
                } else {
                    // Also serves "h" and "hh", whose arguments arrive as int; the spec keeps the
                    // modifier, so snprintf narrows the value itself.
                    PutOne(szSpec, bWidth, iWidth, bPrec, iPrec, va_arg(*pAp, int));
                }
                break;
            case 'u':
            case 'o':
            case 'x':
            case 'X':
                if (length == "l") {
                    PutOne(szSpec, bWidth, iWidth, bPrec, iPrec, va_arg(*pAp, unsigned long));
                } else if (length == "ll" || length == "q") {
                    PutOne(szSpec, bWidth, iWidth, bPrec, iPrec, va_arg(*pAp, unsigned long long));
                } else if (length == "j") {
                    PutOne(szSpec, bWidth, iWidth, bPrec, iPrec, va_arg(*pAp, uintmax_t));
                } else if (length == "z") {
                    PutOne(szSpec, bWidth, iWidth, bPrec, iPrec, va_arg(*pAp, size_t));
                } else if (length == "t") {
                    PutOne(szSpec, bWidth, iWidth, bPrec, iPrec, va_arg(*pAp, ptrdiff_t));
                } else {
                    PutOne(szSpec, bWidth, iWidth, bPrec, iPrec, va_arg(*pAp, unsigned int));
                }
                break;
            case 'p':
                PutOne(szSpec, bWidth, iWidth, bPrec, iPrec, va_arg(*pAp, void*));
                break;
            case 'f':
            case 'F':
            case 'e':
            case 'E':
            case 'g':
            case 'G':
            case 'a':
            case 'A':
                if (length == "L") {
                    PutOne(szSpec, bWidth, iWidth, bPrec, iPrec, va_arg(*pAp, long double));
                } else {
                    PutOne(szSpec, bWidth, iWidth, bPrec, iPrec, va_arg(*pAp, double));
                }
                break;
            // The pointer is taken off the list to keep later arguments in step, but no count is
            // stored through it.
            case 'n':
                (void)va_arg(*pAp, void*);
                break;
            // No argument is taken here, so "%m" comes out as those two characters and not as the
            // errno text.
            default:
                // Not a conversion this module writes: the conversion is written as it is.
                Put(szSpec, ulSpec);
                break;
            }
        }
    }

    char m_szStack[1024];
    char* m_pszText = m_szStack;
    size_t m_ulCap = sizeof(m_szStack);
    size_t m_ulLen = 0;
};

} // namespace

int UPDATE_LogOpen(const char* pszPath)
{
    std::lock_guard<std::mutex> lock(g_logMutex);
    if (g_pstLogFile != nullptr) {
        fclose(g_pstLogFile);
    }
    // The 'e' in the mode sets close-on-exec, so programs started by this process do not inherit
    // the log. If the open fails, the pointer is null and later entries skip the file.
    g_pstLogFile = fopen(DevicePath(pszPath).c_str(), "a+e");
    return g_pstLogFile != nullptr ? 0 : -1;
}

void UPDATE_LogClose()
{
    std::lock_guard<std::mutex> lock(g_logMutex);
    if (g_pstLogFile != nullptr) {
        fclose(g_pstLogFile);
        // Cleared so that a second close does nothing and later writes do not use the closed
        // stream.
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
    // Formatted before the mutex is taken, so other threads do not wait for it.
    FormattedText msg(pszFmt, ap);

    std::lock_guard<std::mutex> lock(g_logMutex);
    if (g_pstLogFile != nullptr) {
        time_t now = g_pfnClock != nullptr ? g_pfnClock() : time(nullptr);
        struct tm stTm {};
        localtime_r(&now, &stTm);
        // struct tm counts years from 1900 and months from 0, hence the additions: tm_mon 0 prints
        // as "01". A head longer than 95 characters is cut when written.
        char szHead[96];
        int iHead = snprintf(szHead, sizeof(szHead), "%.4d-%.2d-%.2d %.2d:%.2d:%.2d[%s %d]",
                             stTm.tm_year + 1900, stTm.tm_mon + 1, stTm.tm_mday, stTm.tm_hour,
                             stTm.tm_min, stTm.tm_sec, pszModule, iLine);
        if (iHead > 0) {
            // One locked stream write per entry, so the two threads never interleave a line.
            flockfile(g_pstLogFile);
            fwrite(szHead, 1, static_cast<size_t>(iHead) < sizeof(szHead) ? iHead : sizeof(szHead) - 1,
                   g_pstLogFile);
            fwrite(msg.c_str(), 1, msg.size(), g_pstLogFile);
            fputc('\n', g_pstLogFile);
            funlockfile(g_pstLogFile);
            // Flushing after each entry hands it to the kernel, so it is not lost in the stream
            // buffer if the process dies.
            fflush(g_pstLogFile);
        }
    }
    if (bConsole) {
        // UPDATE_Print writes to stdout without g_logMutex, so the stream lock is what keeps the
        // message and its line end together.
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
    FormattedText msg(pszFmt, ap);
    va_end(ap);
    // The text is already complete, so the arguments are no longer needed. No line end is added;
    // the format has to bring its own.
    flockfile(stdout);
    fwrite(msg.c_str(), 1, msg.size(), stdout);
    funlockfile(stdout);
    fflush(stdout);
}

void UPDATE_PrintErr(const char* pszFmt, ...)
{
    va_list ap;
    va_start(ap, pszFmt);
    FormattedText msg(pszFmt, ap);
    va_end(ap);
    flockfile(stderr);
    fwrite(msg.c_str(), 1, msg.size(), stderr);
    funlockfile(stderr);
    fflush(stderr);
}
