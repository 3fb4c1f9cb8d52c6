// HTTP(S) download of the package with resume after a stall, and the download status file.
#include "update_http.h"

#include <curl/curl.h>
#include <algorithm>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <ctime>
#include <sys/random.h>

#include "update_clock.h"
#include "update_cmd.h"
#include "update_curl.h"
#include "update_events.h"
#include "update_fileio.h"
#include "update_log.h"
#include "update_raii.h"
#include "update_result.h"
#include "update_status.h"
#include "update_text.h"
#include "update_workfile.h"
#include "update_devpath.h"

// The double-valued progress callback and size queries are the interface this module is
// built on; they are still served by every libcurl in use.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

UPDATE_DOWNLOAD_S g_stDownload{};

// The clock of the download's floor, waits (backoff, Retry-After) and time bounds: the monotonic
// clock unless a test sets its own (update_http_clock.cpp, not part of the program).
UPDATE_HTTP_NOW_FN g_pfnHttpNowMs = nullptr;
UPDATE_HTTP_SLEEP_FN g_pfnHttpSleepMs = nullptr;

namespace {

// Every connection socket is close-on-exec like the tool's other descriptors.
int CloseOnExecSocket(void* /*pUnused*/, curl_socket_t iSock, curlsocktype /*eKind*/)
{
    (void)fcntl(iSock, F_SETFD, FD_CLOEXEC);
    return CURL_SOCKOPT_OK;
}

constexpr size_t STAT_TEXT_SIZE = 1000;
// A transfer slower than the floor (fewer than 100 bytes a second over 60 seconds) is dropped
// and resumed. The floor is measured on the download's own clock, in the progress callback.
constexpr uint64_t LOW_SPEED_LIMIT = 100; // bytes per second
constexpr long LOW_SPEED_TIME_DEFAULT = 60;
constexpr long CONNECT_TIMEOUT_S = 30;
constexpr long MAX_REDIRS = 3;
// Retries: an attempt that brought data is followed at once; one that brought none waits
// 1, 2, 4 ... 60 seconds (each drawn from its upper half), or what Retry-After asks. The
// download ends when 9 minutes pass without a new byte (before the watchdog's 600 polls
// without progress), and after 60 minutes in all.
constexpr uint64_t BACKOFF_FIRST_MS = 1000;
constexpr uint64_t BACKOFF_MAX_MS = 60000;
constexpr uint64_t IDLE_BOUND_MS = uint64_t{9} * 60 * 1000;
constexpr uint64_t TOTAL_BOUND_MS = uint64_t{60} * 60 * 1000;
// Receive buffer of one transfer. libcurl hands a received block to the write callback in
// pieces of at most 16 KiB; every piece is flushed at once, and the 1 ms pause comes once per
// receive buffer's worth of data, so that the pauses do not throttle a fast link. 4 MiB is the
// smallest size that keeps a loopback download within 10 % of curl's own time: with 2 MiB the
// pauses alone add a quarter (tests/device/e2e/http_download_bench.sh builds the module with
// other sizes to compare).
#ifndef UPDATE_HTTP_RECV_BUFFER_SIZE
#define UPDATE_HTTP_RECV_BUFFER_SIZE (4L * 1024 * 1024)
#endif
constexpr long RECV_BUFFER_SIZE = UPDATE_HTTP_RECV_BUFFER_SIZE;
constexpr const char* REMOVE_DOWNLOAD_CMD = "rm -rf /tmp/Program.bin /tmp/download_stat.log";

long g_lLowSpeedTime = LOW_SPEED_TIME_DEFAULT;
// Bytes written since the last pause (the download runs on one thread at a time).
size_t g_ulSincePause = 0;

// The attempt under way, for the callbacks (one download at a time, on one thread).
struct ATTEMPT_STATE_S {
    const UPDATE_CURL_API_S* pstApi;
    CURL* pstCurl;
    uint64_t ullStart;   // bytes in the file when the attempt began (its Range)
    uint64_t ullFile;    // bytes in the file now
    bool bAnswerSeen;    // the first piece of the body was looked at
    bool bDiscard;       // the answer is no package (an error page): its body is not kept
    uint64_t ullMarkMs;  // the floor: since this time ...
    uint64_t ullMarkBytes; // ... the attempt brought its bytes beyond these
    bool bBelowFloor;    // the attempt was dropped for being slower than the floor
};
ATTEMPT_STATE_S g_stAttempt{};

uint64_t NowMs()
{
    return g_pfnHttpNowMs != nullptr ? g_pfnHttpNowMs() : UPDATE_MonotonicMs();
}

void SleepMs(uint64_t ullMs)
{
    if (g_pfnHttpSleepMs != nullptr) {
        g_pfnHttpSleepMs(ullMs);
        return;
    }
    struct timespec stPause = {static_cast<time_t>(ullMs / 1000), static_cast<long>((ullMs % 1000) * 1000000)};
    while (nanosleep(&stPause, &stPause) != 0 && errno == EINTR) {
    }
}

// A delay drawn from [ullMs / 2, ullMs]: devices that failed together do not retry together.
uint64_t Jitter(uint64_t ullMs)
{
    uint32_t ulRandom = 0;
    if (getrandom(&ulRandom, sizeof(ulRandom), GRND_NONBLOCK) != static_cast<ssize_t>(sizeof(ulRandom))) {
        ulRandom = static_cast<uint32_t>(NowMs() * 2654435761U) ^ static_cast<uint32_t>(getpid());
    }
    const uint64_t ullHalf = ullMs / 2;
    return ullHalf + (ullHalf == 0 ? 0 : ulRandom % (ullHalf + 1));
}

// Formats the record; -1 when it does not fit into the text.
int FormatRecord(uint32_t ulStat, uint32_t ulRate, char* pszText, int* piLen)
{
    int iLen = snprintf(pszText, STAT_TEXT_SIZE, "Stat:%u,DownladRate:%u", ulStat, ulRate);
    *piLen = iLen;
    if (iLen < 0 || static_cast<size_t>(iLen) >= STAT_TEXT_SIZE) {
        UPDATE_LOG("Invalid param, maxLen=%d, strLen=%d.", static_cast<int>(STAT_TEXT_SIZE), iLen);
        return -1;
    }
    return 0;
}

// Opens the status file for synchronous writes, creating it with the bits 0644: other processes
// read it, nobody else writes it. Whatever else is planted under the fixed name in /tmp is
// replaced, never followed or waited for.
UniqueFd OpenStatFile()
{
    UniqueFd fd(UPDATE_OpenWorkFile(UPDATE_DOWNLOAD_STAT_FILE, O_WRONLY | O_SYNC, 0644));
    if (!fd) {
        UPDATE_LOG("failed to open");
        return fd;
    }
    fchmod(fd.get(), 0644);
    return fd;
}

// Replaces the whole content of the file with the record.
int ReplaceContent(int iFd, const char* pszText, size_t ulLen)
{
    if (ftruncate(iFd, 0) != 0) {
        return -1;
    }
    return UPDATE_WriteAt(iFd, 0, pszText, ulLen) == static_cast<ssize_t>(ulLen) ? 0 : -1;
}

// A double size from libcurl as an unsigned 32-bit value (-1, "unknown", becomes 0xffffffff).
uint32_t ToU32(double dValue)
{
    if (!std::isfinite(dValue)) {
        return 0;
    }
    return static_cast<uint32_t>(static_cast<int64_t>(dValue));
}

void SetStat(uint32_t ulStat)
{
    UPDATE_StatusLock lock;
    g_stDownload.Stat = ulStat;
}

// libcurl's own sizes of one attempt.
struct ATTEMPT_S {
    CURLcode eResult;
    long lCode;
    double dContentLength;
    double dDownloaded;
};

ATTEMPT_S RunAttempt(const UPDATE_CURL_API_S& stCurl, CURL* pstCurl)
{
    ATTEMPT_S stAttempt{};
    stAttempt.eResult = stCurl.pfnPerform(pstCurl);
    if (stAttempt.eResult == CURLE_ABORTED_BY_CALLBACK && g_stAttempt.bBelowFloor) {
        // Dropped below the floor: a timeout, as libcurl's own low-speed limit reported it.
        stAttempt.eResult = CURLE_OPERATION_TIMEDOUT;
    }
    stCurl.pfnGetinfo(pstCurl, CURLINFO_RESPONSE_CODE, &stAttempt.lCode);
    if (stAttempt.eResult != CURLE_OK || stAttempt.lCode != 200) {
        UPDATE_LOG("Http breakpoint transmission fails. err is %d/%d", static_cast<int>(stAttempt.eResult),
                   static_cast<int>(stAttempt.lCode));
    }
    stAttempt.dContentLength = -1;
    stCurl.pfnGetinfo(pstCurl, CURLINFO_CONTENT_LENGTH_DOWNLOAD, &stAttempt.dContentLength);
    stCurl.pfnGetinfo(pstCurl, CURLINFO_SIZE_DOWNLOAD, &stAttempt.dDownloaded);
    return stAttempt;
}

// Owner of one libcurl handle.
class CurlHandle {
public:
    explicit CurlHandle(const UPDATE_CURL_API_S& stCurl) : m_stCurl(stCurl), m_pstCurl(stCurl.pfnInit()) {}
    ~CurlHandle() { reset(); }
    CurlHandle(const CurlHandle&) = delete;
    CurlHandle& operator=(const CurlHandle&) = delete;
    CURL* get() const { return m_pstCurl; }
    explicit operator bool() const { return m_pstCurl != nullptr; }
    void reset()
    {
        if (m_pstCurl != nullptr) {
            m_stCurl.pfnCleanup(m_pstCurl);
            m_pstCurl = nullptr;
        }
    }

private:
    const UPDATE_CURL_API_S& m_stCurl;
    CURL* m_pstCurl;
};

// The end of a download that failed: state 4 reported (the merge removes the status file),
// the package removed.
int FailDownload()
{
    SetStat(DOWNLOAD_STAT_FAILED);
    UPDATE_WriteDownloadStat();
    UPDATE_ExecCmd(REMOVE_DOWNLOAD_CMD);
    return static_cast<int>(DOWNLOAD_STAT_FAILED);
}

} // namespace

void UPDATE_HttpSetLowSpeedTime(long lSeconds)
{
    g_lLowSpeedTime = lSeconds > 0 ? lSeconds : LOW_SPEED_TIME_DEFAULT;
}

bool UPDATE_DownloadIsSetUp()
{
    UPDATE_StatusLock lock;
    return g_stDownload.szUrl[0] != '\0';
}

int UPDATE_UrlNamesFile(const char* pszUrl)
{
    std::string_view sv = pszUrl != nullptr ? pszUrl : "";
    size_t ulScheme = sv.find("://");
    size_t ulHost = ulScheme == std::string_view::npos ? 0 : ulScheme + 3;
    size_t ulEnd = sv.find_first_of("?#", ulHost);
    std::string_view svRest =
        sv.substr(ulHost, ulEnd == std::string_view::npos ? std::string_view::npos : ulEnd - ulHost);
    size_t ulPath = svRest.find('/');
    if (ulPath == std::string_view::npos || svRest.back() == '/') {
        return 0;
    }
    return 1;
}

int UPDATE_DownloadPackage(const char* pszUrl)
{
    // A package already there is used when this tool can have left it: a plain file of this
    // user's with one name that nobody else may write. Anything else under its name (a link, a
    // FIFO, another user's file, a second name of someone's file) is no package of ours and is
    // replaced by the download.
    struct stat stPkg {};
    if (lstat(DevicePath(UPDATE_HTTP_PACKAGE_FILE).c_str(), &stPkg) == 0 && S_ISREG(stPkg.st_mode)) {
        UniqueFd pkg(UPDATE_OpenReadFile(UPDATE_HTTP_PACKAGE_FILE));
        if (pkg && UPDATE_IsTrustedTmpFile(pkg.get())) {
            // Left by an earlier run; the package checksum decides whether it is used.
            UPDATE_LOG("%s exists, used instead of a download.", UPDATE_HTTP_PACKAGE_FILE);
            return 0;
        }
        UPDATE_LOG("%s exists but is not this tool's (owner, links or mode): it is downloaded again.",
                   UPDATE_HTTP_PACKAGE_FILE);
    }
    if (UPDATE_UrlNamesFile(pszUrl) == 0) {
        UPDATE_LOG("download address %s names no file (a path after the host, not ending in \"/\"), nothing is "
                   "downloaded.", pszUrl != nullptr ? pszUrl : "");
        UPDATE_ResultNote(UPDATE_RESULT_E::Usage);
        return -1;
    }
    int iRet = UPDATE_InitDownloadStat(&g_stDownload);
    if (iRet != 0) {
        UPDATE_LOG("failed to init download stat");
        return iRet;
    }
    {
        UPDATE_StatusLock lock;
        UPDATE_CopyCut(g_stDownload.szUrl, sizeof(g_stDownload.szUrl), pszUrl != nullptr ? pszUrl : "");
        UPDATE_CopyCut(g_stDownload.szFile, sizeof(g_stDownload.szFile), UPDATE_HTTP_PACKAGE_FILE);
    }
    return UPDATE_HttpDownload(&g_stDownload);
}

int UPDATE_InitDownloadStat(UPDATE_DOWNLOAD_S* pstDownload)
{
    if (pstDownload == nullptr) {
        return -1;
    }
    {
        UPDATE_StatusLock lock;
        pstDownload->dTotalSize = 0;
        pstDownload->dNowSize = 0;
        pstDownload->DownladRate = 0;
        pstDownload->Stat = DOWNLOAD_STAT_INIT;
        memset(pstDownload->szUrl, 0, sizeof(pstDownload->szUrl));
        memset(pstDownload->szFile, 0, sizeof(pstDownload->szFile));
    }
    char szText[STAT_TEXT_SIZE];
    int iLen = 0;
    if (FormatRecord(DOWNLOAD_STAT_INIT, 0, szText, &iLen) != 0) {
        return -1;
    }
    UniqueFd fd = OpenStatFile();
    if (!fd) {
        return -1;
    }
    if (ReplaceContent(fd.get(), szText, static_cast<size_t>(iLen)) != 0) {
        UPDATE_LOG("failed to write");
        return -1;
    }
    return 0;
}

int UPDATE_WriteDownloadStat()
{
    uint32_t ulStat = 0;
    uint32_t ulRate = 0;
    {
        UPDATE_StatusLock lock;
        ulStat = g_stDownload.Stat;
        ulRate = g_stDownload.DownladRate;
    }
    char szText[STAT_TEXT_SIZE];
    int iLen = 0;
    if (FormatRecord(ulStat, ulRate, szText, &iLen) != 0) {
        return -1;
    }
    {
        UniqueFd fd = OpenStatFile();
        if (!fd) {
            return -1;
        }
        int iLock;
        do {
            iLock = flock(fd.get(), LOCK_EX);
        } while (iLock != 0 && errno == EINTR);
        if (iLock == 0) {
            if (ReplaceContent(fd.get(), szText, static_cast<size_t>(iLen)) != 0) {
                UPDATE_LOG("failed to write");
                flock(fd.get(), LOCK_UN);
                return -1;
            }
            flock(fd.get(), LOCK_UN);
        }
    }
    UPDATE_WriteRate(0);
    return 0;
}

size_t UPDATE_HttpWriteCallback(void* pData, size_t ulSize, size_t ulCount, void* pFile)
{
    FILE* pstFile = static_cast<FILE*>(pFile);
    // The first piece of an answer shows what it is: an error page (a 503, a 404) is no part
    // of the package and is not kept; a whole file sent in answer to a Range starts the file
    // again, so the package is never a mix of two answers.
    if (!g_stAttempt.bAnswerSeen && g_stAttempt.pstApi != nullptr) {
        g_stAttempt.bAnswerSeen = true;
        long lCode = 0;
        g_stAttempt.pstApi->pfnGetinfo(g_stAttempt.pstCurl, CURLINFO_RESPONSE_CODE, &lCode);
        g_stAttempt.bDiscard = lCode != 200 && lCode != 206;
        if (lCode == 200 && g_stAttempt.ullStart != 0) {
            if (fflush(pstFile) != 0 || ftruncate(fileno(pstFile), 0) != 0 || fseeko(pstFile, 0, SEEK_SET) != 0) {
                return 0;
            }
            g_stAttempt.ullStart = 0;
            g_stAttempt.ullFile = 0;
        }
    }
    if (g_stAttempt.bDiscard) {
        return ulSize * ulCount;
    }
    // The stream is made unbuffered when it is opened; every piece reaches the file at once.
    size_t ulItems = fwrite(pData, ulSize, ulCount, pstFile);
    if (fflush(pstFile) != 0) {
        ulItems = 0; // not on disk: the attempt ends with a write error
    }
    g_ulSincePause += ulItems * ulSize;
    g_stAttempt.ullFile += ulItems * ulSize;
    if (g_ulSincePause >= static_cast<size_t>(RECV_BUFFER_SIZE)) {
        g_ulSincePause = 0;
        struct timespec stPause = {0, 1000000};
        nanosleep(&stPause, nullptr);
    }
    return ulItems * ulSize;
}

int UPDATE_HttpProgressCallback(void* /*pUnused*/, double dDlTotal, double dDlNow, double /*dUlTotal*/,
                                double /*dUlNow*/)
{
    {
        UPDATE_StatusLock lock;
        g_stDownload.Stat = DOWNLOAD_STAT_OK;
        g_stDownload.dTotalSize = dDlTotal;
        g_stDownload.dNowSize = dDlNow;
        g_stDownload.DownladRate = dDlTotal > 0 ? static_cast<uint32_t>(dDlNow * 100.0 / dDlTotal) : 0;
    }
    UPDATE_WriteDownloadStat();
    // The events count the whole package: what earlier attempts brought plus this one.
    if (!g_stAttempt.bDiscard && std::isfinite(dDlNow) && std::isfinite(dDlTotal)) {
        const uint64_t ullBase = g_stAttempt.ullStart;
        UPDATE_EventProgress(ullBase + static_cast<uint64_t>(dDlNow > 0 ? dDlNow : 0),
                             dDlTotal > 0 ? ullBase + static_cast<uint64_t>(dDlTotal) : 0);
    }
    // The floor, while an attempt runs: each time the attempt has brought the floor's worth of
    // a whole period (6000 bytes) the period starts again; a period that ends short drops it.
    if (g_stAttempt.pstApi != nullptr) {
        const uint64_t ullNow = NowMs();
        const uint64_t ullBytes = std::isfinite(dDlNow) && dDlNow > 0 ? static_cast<uint64_t>(dDlNow) : 0;
        const uint64_t ullPeriodMs = static_cast<uint64_t>(g_lLowSpeedTime) * 1000U;
        if (ullBytes >= g_stAttempt.ullMarkBytes + LOW_SPEED_LIMIT * static_cast<uint64_t>(g_lLowSpeedTime)) {
            g_stAttempt.ullMarkMs = ullNow;
            g_stAttempt.ullMarkBytes = ullBytes;
        } else if (ullNow - g_stAttempt.ullMarkMs >= ullPeriodMs) {
            UPDATE_LOG("fewer than %llu bytes in %ld s: the attempt is dropped.",
                       static_cast<unsigned long long>(LOW_SPEED_LIMIT * static_cast<uint64_t>(g_lLowSpeedTime)),
                       g_lLowSpeedTime);
            g_stAttempt.bBelowFloor = true;
            return 1;
        }
    }
    return 0;
}

int UPDATE_HttpDownload(UPDATE_DOWNLOAD_S* pstDownload)
{
    if (pstDownload == nullptr) {
        return -1;
    }
    char szUrl[256];
    char szFile[128];
    {
        UPDATE_StatusLock lock;
        UPDATE_CopyCut(szUrl, sizeof(szUrl), pstDownload->szUrl);
        UPDATE_CopyCut(szFile, sizeof(szFile), pstDownload->szFile);
    }
    // A device without libcurl (or with an unusable one) fails the download like a transfer.
    const UPDATE_CURL_API_S* pstCurl = UPDATE_LoadCurl();
    if (pstCurl == nullptr) {
        return FailDownload();
    }
    const UPDATE_CURL_API_S& stCurl = *pstCurl;

    // The target is created empty; whatever is planted under the name is replaced, never
    // followed or waited for.
    UniqueFile file;
    {
        int iFd = UPDATE_OpenWorkFile(szFile, O_RDWR | O_TRUNC, 0644);
        if (iFd >= 0) {
            (void)fchmod(iFd, 0644); // whatever the umask: nobody else writes the package
            file.reset(fdopen(iFd, "wb+"));
            if (!file) {
                close(iFd);
            }
        }
    }
    if (!file) {
        UPDATE_LOG("Fail to open file");
        return -1;
    }
    setvbuf(file.get(), nullptr, _IONBF, 0);
    g_ulSincePause = 0;

    CurlHandle curl(stCurl);
    if (!curl) {
        file.reset();
        UPDATE_LOG("NULL pointer");
        return -1;
    }
    CURL* pstRaw = curl.get();
    g_stAttempt = ATTEMPT_STATE_S{&stCurl, pstRaw, 0, 0, false, false, 0, 0, false};

    stCurl.pfnSetopt(pstRaw, CURLOPT_URL, szUrl);
    stCurl.pfnSetopt(pstRaw, CURLOPT_WRITEFUNCTION, UPDATE_HttpWriteCallback);
    stCurl.pfnSetopt(pstRaw, CURLOPT_WRITEDATA, file.get());
    stCurl.pfnSetopt(pstRaw, CURLOPT_NOSIGNAL, 1L);
    stCurl.pfnSetopt(pstRaw, CURLOPT_SOCKOPTFUNCTION, CloseOnExecSocket);
    stCurl.pfnSetopt(pstRaw, CURLOPT_NOPROGRESS, 0L);
    stCurl.pfnSetopt(pstRaw, CURLOPT_PROGRESSFUNCTION, UPDATE_HttpProgressCallback);
    stCurl.pfnSetopt(pstRaw, CURLOPT_PROGRESSDATA, nullptr);
    stCurl.pfnSetopt(pstRaw, CURLOPT_FOLLOWLOCATION, 1L);
    stCurl.pfnSetopt(pstRaw, CURLOPT_MAXREDIRS, MAX_REDIRS);
    stCurl.pfnSetopt(pstRaw, CURLOPT_BUFFERSIZE, RECV_BUFFER_SIZE);
    // The address comes from the command line: only HTTP and HTTPS, also for redirects. The
    // library opened may be older than the headers (before 7.85 it knows only the bit masks).
    bool bByName = false;
#if LIBCURL_VERSION_NUM >= 0x075500
    bByName = stCurl.pfnSetopt(pstRaw, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
              stCurl.pfnSetopt(pstRaw, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK;
#endif
    if (!bByName) {
        stCurl.pfnSetopt(pstRaw, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
        stCurl.pfnSetopt(pstRaw, CURLOPT_REDIR_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
    }

    stCurl.pfnSetopt(pstRaw, CURLOPT_CONNECTTIMEOUT, CONNECT_TIMEOUT_S);

    // Attempt loop. Every attempt asks for the rest of the package from the bytes in the file
    // (one Range header, none for the first); an attempt that ends early (dropped for being
    // slower than the floor, reset, cut short, refused for the moment) is followed by another
    // until the package is whole, a failure that no retry mends, or the time bound.
    const uint64_t ullBegin = NowMs();
    uint64_t ullLastByte = ullBegin;
    uint64_t ullBackoff = BACKOFF_FIRST_MS;
    bool bOutOfTime = false;
    ATTEMPT_S stAttempt{};
    // Milliseconds left before either bound.
    auto left = [&]() -> uint64_t {
        const uint64_t ullNow = NowMs();
        const uint64_t ullTotal = TOTAL_BOUND_MS - std::min(TOTAL_BOUND_MS, ullNow - ullBegin);
        const uint64_t ullIdle = IDLE_BOUND_MS - std::min(IDLE_BOUND_MS, ullNow - ullLastByte);
        return std::min(ullTotal, ullIdle);
    };
    for (;;) {
        const uint64_t ullSpent = NowMs() - ullBegin;
        if (left() == 0) {
            bOutOfTime = true;
            break;
        }
        const uint64_t ullFileBefore = g_stAttempt.ullFile;
        stCurl.pfnSetopt(pstRaw, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(ullFileBefore));
        stCurl.pfnSetopt(pstRaw, CURLOPT_TIMEOUT_MS, static_cast<long>(TOTAL_BOUND_MS - ullSpent));
        if (fseeko(file.get(), static_cast<off_t>(ullFileBefore), SEEK_SET) != 0) {
            break;
        }
        g_stAttempt.ullStart = ullFileBefore;
        g_stAttempt.bAnswerSeen = false;
        g_stAttempt.bDiscard = false;
        g_stAttempt.ullMarkMs = NowMs();
        g_stAttempt.ullMarkBytes = 0;
        g_stAttempt.bBelowFloor = false;
        stAttempt = RunAttempt(stCurl, pstRaw);
        const bool bProgress = g_stAttempt.ullFile > ullFileBefore || g_stAttempt.ullStart < ullFileBefore;
        if (bProgress) {
            ullLastByte = NowMs();
        }
        const bool bAnswer = stAttempt.lCode == 200 || stAttempt.lCode == 206;
        const bool bWhole = bAnswer && stAttempt.dContentLength >= 0 &&
                            ToU32(stAttempt.dContentLength) == ToU32(stAttempt.dDownloaded);

        uint64_t ullWait = 0;
        if (stAttempt.eResult == CURLE_OK && (bWhole || (bAnswer && stAttempt.dContentLength < 0))) {
            break; // whole, or an answer without a length (judged below)
        }
        if (stAttempt.eResult == CURLE_OK && (stAttempt.lCode == 429 || stAttempt.lCode == 503)) {
            curl_off_t llAfter = -1;
#if LIBCURL_VERSION_NUM >= 0x074200
            if (stCurl.pfnGetinfo(pstRaw, CURLINFO_RETRY_AFTER, &llAfter) != CURLE_OK) {
                llAfter = -1;
            }
#endif
            if (llAfter > 0) {
                ullWait = static_cast<uint64_t>(llAfter) * 1000U + Jitter(1000);
            } else {
                ullWait = Jitter(ullBackoff);
                ullBackoff = std::min(ullBackoff * 2, BACKOFF_MAX_MS);
            }
            UPDATE_LOG("server busy (%d), next attempt in %llu ms.", static_cast<int>(stAttempt.lCode),
                       static_cast<unsigned long long>(ullWait));
        } else if (stAttempt.eResult == CURLE_OK && stAttempt.lCode == 416 && ullFileBefore != 0) {
            // The range lies past the end of what the server has now: the package again, whole.
            if (ftruncate(fileno(file.get()), 0) != 0) {
                break;
            }
            g_stAttempt.ullFile = 0;
            ullWait = Jitter(ullBackoff);
        } else if (stAttempt.eResult == CURLE_OK && stAttempt.lCode >= 500) {
            ullWait = Jitter(ullBackoff);
            ullBackoff = std::min(ullBackoff * 2, BACKOFF_MAX_MS);
        } else if (stAttempt.eResult == CURLE_RANGE_ERROR) {
            // A server that cannot resume: the package again from its first byte.
            if (ftruncate(fileno(file.get()), 0) != 0) {
                break;
            }
            g_stAttempt.ullFile = 0;
            ullWait = Jitter(ullBackoff);
            ullBackoff = std::min(ullBackoff * 2, BACKOFF_MAX_MS);
        } else if (stAttempt.eResult == CURLE_OPERATION_TIMEDOUT || stAttempt.eResult == CURLE_RECV_ERROR ||
                   stAttempt.eResult == CURLE_PARTIAL_FILE || stAttempt.eResult == CURLE_GOT_NOTHING ||
                   stAttempt.eResult == CURLE_SEND_ERROR || stAttempt.eResult == CURLE_COULDNT_CONNECT ||
                   stAttempt.eResult == CURLE_HTTP2 || stAttempt.eResult == CURLE_HTTP2_STREAM ||
                   (stAttempt.eResult == CURLE_OK && bAnswer)) {
            if (bProgress) {
                ullBackoff = BACKOFF_FIRST_MS; // it moved: at once, and the waits start again small
            } else {
                ullWait = Jitter(ullBackoff);
                ullBackoff = std::min(ullBackoff * 2, BACKOFF_MAX_MS);
            }
        } else {
            break; // no retry mends it (certificate, redirects, protocol, an error page)
        }
        if (ullWait >= left()) {
            bOutOfTime = true;
            break;
        }
        if (ullWait != 0) {
            SleepMs(ullWait);
        }
    }
    g_stAttempt = ATTEMPT_STATE_S{};

    if (bOutOfTime || stAttempt.eResult != CURLE_OK || stAttempt.lCode == 429 || stAttempt.lCode == 503) {
        curl.reset();
        file.reset();
        UPDATE_ResultNote(bOutOfTime ? UPDATE_RESULT_E::Timeout : UPDATE_RESULT_E::DownloadFailed);
        int iFailed = FailDownload();
        UPDATE_LOG("Fail to call curl_easy_perform, err:%d", static_cast<int>(stAttempt.eResult));
        return iFailed;
    }

    // The package is as long as the file now holds: after resumed attempts the last answer's
    // length is only the rest.
    const uint64_t ullPackage = [&file]() {
        struct stat stSt {};
        return fstat(fileno(file.get()), &stSt) == 0 ? static_cast<uint64_t>(stSt.st_size) : 0;
    }();
    double dContentLength = -1;
    stCurl.pfnGetinfo(pstRaw, CURLINFO_CONTENT_LENGTH_DOWNLOAD, &dContentLength);
    long lCode = stAttempt.lCode;
    // An error page is no package, whatever its size.
    bool bPackageAnswer = lCode == 200 || lCode == 206;
    uint32_t ulStat;
    if (bPackageAnswer && std::isfinite(dContentLength) && dContentLength >= 0 && ullPackage > 10239) {
        ulStat = DOWNLOAD_STAT_OK;
        SetStat(ulStat);
    } else {
        ulStat = DOWNLOAD_STAT_TOO_SMALL;
        UPDATE_ResultNote(UPDATE_RESULT_E::NoPackage);
        SetStat(ulStat);
        UPDATE_WriteDownloadStat();
        UPDATE_LOG("File too small, maybe no file on website.");
    }
    return static_cast<int>(ulStat);
}

void UPDATE_ReadDownloadStat(uint32_t* pulRate, uint32_t* pulStat)
{
    if (access(UPDATE_DOWNLOAD_STAT_FILE, F_OK) != 0 && errno == ENOENT) {
        *pulStat = DOWNLOAD_STAT_FAILED;
        *pulRate = 0;
        return;
    }
    UniqueFile file = UPDATE_OpenReadStream(UPDATE_DOWNLOAD_STAT_FILE, "r");
    if (!file) {
        UPDATE_LOG("failed to open");
        return;
    }
    unsigned int uiStat = 0;
    unsigned int uiRate = 0;
    if (fscanf(file.get(), "Stat:%u,DownladRate:%u", &uiStat, &uiRate) < 2) {
        // a record that does not match leaves what it did not hold at 0
    }
    file.reset();
    *pulRate = uiRate;
    *pulStat = uiStat;
}

void UPDATE_MergeDownloadRate(uint32_t* pulRate)
{
    // The run's own record of its download decides, never the status file: that file is there
    // for other processes to read, and what anyone else writes into it changes nothing here.
    uint32_t ulStat = DOWNLOAD_STAT_UNREADABLE;
    uint32_t ulDlRate = 0;
    {
        UPDATE_StatusLock lock;
        ulStat = g_stDownload.Stat;
        ulDlRate = g_stDownload.DownladRate;
    }
    if (ulStat == DOWNLOAD_STAT_OK || ulStat == DOWNLOAD_STAT_INIT) {
        *pulRate = static_cast<uint32_t>(*pulRate + ulDlRate) / 2;
        return;
    }
    UPDATE_LOG("Download failed err is[%u]", ulStat);
    UPDATE_ExecCmd(REMOVE_DOWNLOAD_CMD);
    *pulRate = UPDATE_RATE_FAILED;
}

void UPDATE_HttpMergeRate(uint32_t* pulRate)
{
    if (UPDATE_DownloadIsSetUp()) {
        UPDATE_MergeDownloadRate(pulRate);
    }
}
