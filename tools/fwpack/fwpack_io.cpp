// fwpack: the one-line error report, numbers, whole reads and writes, and outputs that appear
// only when complete.
#include "fwpack_io.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int FWPACK_Fail(const std::string& strWhere, const char* pszFmt, ...)
{
    char szReason[1024];
    va_list ap;
    va_start(ap, pszFmt);
    vsnprintf(szReason, sizeof(szReason), pszFmt, ap);
    va_end(ap);
    fprintf(stderr, "fwpack: %s: %s\n", strWhere.c_str(), szReason);
    return FWPACK_EXIT_BAD_INPUT;
}

int FWPACK_UsageError(const char* pszFmt, ...)
{
    char szReason[1024];
    va_list ap;
    va_start(ap, pszFmt);
    vsnprintf(szReason, sizeof(szReason), pszFmt, ap);
    va_end(ap);
    fprintf(stderr, "fwpack: %s\n", szReason);
    FWPACK_Usage(stderr);
    return FWPACK_EXIT_BAD_INPUT;
}

bool FWPACK_ParseU64(std::string_view sv, uint64_t* pullOut)
{
    int iBase = 10;
    if (sv.size() > 2 && sv[0] == '0' && (sv[1] == 'x' || sv[1] == 'X')) {
        iBase = 16;
        sv.remove_prefix(2);
    }
    if (sv.empty()) {
        return false;
    }
    uint64_t ullValue = 0;
    for (char c : sv) {
        int iDigit;
        if (c >= '0' && c <= '9') {
            iDigit = c - '0';
        } else if (iBase == 16 && c >= 'a' && c <= 'f') {
            iDigit = c - 'a' + 10;
        } else if (iBase == 16 && c >= 'A' && c <= 'F') {
            iDigit = c - 'A' + 10;
        } else {
            return false;
        }
        if (ullValue > (UINT64_MAX - static_cast<uint64_t>(iDigit)) / static_cast<uint64_t>(iBase)) {
            return false;
        }
        ullValue = ullValue * static_cast<uint64_t>(iBase) + static_cast<uint64_t>(iDigit);
    }
    *pullOut = ullValue;
    return true;
}

std::string FWPACK_BaseName(const std::string& strPath)
{
    size_t ulPos = strPath.find_last_of('/');
    return ulPos == std::string::npos ? strPath : strPath.substr(ulPos + 1);
}

std::string FWPACK_DirName(const std::string& strPath)
{
    size_t ulPos = strPath.find_last_of('/');
    if (ulPos == std::string::npos) {
        return ".";
    }
    return ulPos == 0 ? "/" : strPath.substr(0, ulPos);
}

ssize_t FWPACK_ReadAt(int iFd, void* pBuf, size_t ulLen, off_t lOffset)
{
    size_t ulDone = 0;
    while (ulDone < ulLen) {
        ssize_t lRet = pread(iFd, static_cast<uint8_t*>(pBuf) + ulDone, ulLen - ulDone,
                             lOffset + static_cast<off_t>(ulDone));
        if (lRet < 0 && errno == EINTR) {
            continue;
        }
        if (lRet < 0) {
            return -1;
        }
        if (lRet == 0) {
            break;
        }
        ulDone += static_cast<size_t>(lRet);
    }
    return static_cast<ssize_t>(ulDone);
}

int FWPACK_WriteAt(int iFd, const void* pData, size_t ulLen, off_t lOffset)
{
    const auto* p = static_cast<const uint8_t*>(pData);
    while (ulLen > 0) {
        ssize_t lRet = pwrite(iFd, p, ulLen, lOffset);
        if (lRet < 0 && errno == EINTR) {
            continue;
        }
        if (lRet <= 0) {
            if (lRet == 0) {
                errno = EIO;
            }
            return -1;
        }
        p += lRet;
        ulLen -= static_cast<size_t>(lRet);
        lOffset += lRet;
    }
    return 0;
}

void FWPACK_PrintJsonString(std::string_view sv)
{
    putchar('"');
    for (unsigned char c : sv) {
        switch (c) {
        case '"':
            fputs("\\\"", stdout);
            break;
        case '\\':
            fputs("\\\\", stdout);
            break;
        case '\n':
            fputs("\\n", stdout);
            break;
        case '\t':
            fputs("\\t", stdout);
            break;
        default:
            if (c < 0x20 || c >= 0x7f) {
                printf("\\u%04x", c);
            } else {
                putchar(c);
            }
        }
    }
    putchar('"');
}

namespace {

// The temporary file a signal must not leave behind (one output at a time).
char g_szPending[4096];
volatile sig_atomic_t g_iPending = 0;

void RemovePendingAndDie(int iSignal)
{
    if (g_iPending != 0) {
        unlink(g_szPending);
    }
    signal(iSignal, SIG_DFL);
    raise(iSignal);
}

void SetPending(const char* pszName)
{
    g_iPending = 0;
    if (pszName == nullptr || strlen(pszName) >= sizeof(g_szPending)) {
        return;
    }
    memcpy(g_szPending, pszName, strlen(pszName) + 1);
    g_iPending = 1;
    struct sigaction stAct {};
    stAct.sa_handler = RemovePendingAndDie;
    sigemptyset(&stAct.sa_mask);
    for (int iSignal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
        sigaction(iSignal, &stAct, nullptr);
    }
}

} // namespace

FwpackOutput::~FwpackOutput()
{
    if (m_bOpen) {
        m_fd.reset();
        unlink(m_vecName.data());
        g_iPending = 0;
    }
}

int FwpackOutput::Open(const std::string& strTarget)
{
    m_strTarget = strTarget;
    std::string strTemplate = FWPACK_DirName(strTarget) + "/." + FWPACK_BaseName(strTarget) + ".XXXXXX";
    m_vecName.assign(strTemplate.begin(), strTemplate.end());
    m_vecName.push_back('\0');
    m_fd.reset(mkostemp(m_vecName.data(), O_CLOEXEC));
    if (!m_fd) {
        return FWPACK_Fail(strTarget, "cannot create a file in %s: %s", FWPACK_DirName(strTarget).c_str(),
                           strerror(errno));
    }
    m_bOpen = true;
    SetPending(m_vecName.data());
    return 0;
}

int FwpackOutput::Commit(mode_t mode)
{
    if (fchmod(m_fd.get(), mode) != 0 || close(m_fd.release()) != 0) {
        return FWPACK_Fail(m_strTarget, "cannot write: %s", strerror(errno));
    }
    if (rename(m_vecName.data(), m_strTarget.c_str()) != 0) {
        return FWPACK_Fail(m_strTarget, "cannot rename the finished file into place: %s", strerror(errno));
    }
    m_bOpen = false;
    g_iPending = 0;
    return 0;
}
