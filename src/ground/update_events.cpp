// Events lines and the result file.
#include "update_events.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

#include "update_clock.h"
#include "update_request.h"
#include "update_devinfo.h"
#include "update_devpath.h"
#include "update_error.h"
#include "update_raii.h"
#include "update_workfile.h"

namespace {

constexpr size_t kLineSize = 1024;
constexpr size_t kDepth = 4;

struct PHASE_S {
    const char* pszPhase;
    const char* pszKind;
    uint64_t ullDone;  // highest bytes done written so far
    uint64_t ullTotal;
    uint64_t ullShown;  // bytes done in the last progress line
    uint64_t ullLastMs; // when the last progress line was written
    bool bWritten;      // a progress line was written
};

struct EVENTS_S {
    int iFd = -1;
    bool bOwnFd = false;
    char szPath[UPDATE_EVENTS_PATH_MAX + 1] = {};
    const char* pszKind = nullptr;
    PHASE_S astPhases[kDepth] = {};
    size_t ulDepth = 0;
    // The run's result line is written (by this process or by the next stage it started):
    // nothing more is written.
    bool bResultDone = false;
    // The result file before the next stage started: present, and which file.
    bool bStageStarted = false;
    bool bFileBefore = false;
    dev_t ulDevBefore = 0;
    ino_t ulInoBefore = 0;
};

EVENTS_S g_stEvents;
pthread_mutex_t g_stLock = PTHREAD_MUTEX_INITIALIZER;
UPDATE_EVENTS_CLOCK_FN g_pfnClock = nullptr;
const char* g_pszResultFile = UPDATE_RESULT_FILE;

class Locked {
public:
    Locked() { pthread_mutex_lock(&g_stLock); }
    ~Locked() { pthread_mutex_unlock(&g_stLock); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
};

uint64_t MonotonicMs()
{
    return g_pfnClock != nullptr ? g_pfnClock() : UPDATE_MonotonicMs();
}

uint64_t WallMs()
{
    struct timespec stNow {};
    clock_gettime(CLOCK_REALTIME, &stNow);
    return static_cast<uint64_t>(stNow.tv_sec) * 1000U + static_cast<uint64_t>(stNow.tv_nsec / 1000000);
}

// A JSON line built in a fixed buffer; what does not fit is cut at a field boundary by the
// caller's check of Ok().
class Line {
public:
    void Raw(std::string_view text)
    {
        if (m_ulLen + text.size() + 2 > sizeof(m_szBuf)) { // room for "}\n"
            m_bOk = false;
            return;
        }
        memcpy(m_szBuf + m_ulLen, text.data(), text.size());
        m_ulLen += text.size();
    }
    void Fmt(const char* pszFmt, ...) __attribute__((format(printf, 2, 3)))
    {
        char szTmp[128];
        va_list ap;
        va_start(ap, pszFmt);
        int iLen = vsnprintf(szTmp, sizeof(szTmp), pszFmt, ap);
        va_end(ap);
        if (iLen < 0 || static_cast<size_t>(iLen) >= sizeof(szTmp)) {
            m_bOk = false;
            return;
        }
        Raw(std::string_view(szTmp, static_cast<size_t>(iLen)));
    }
    // A JSON string: quotes, backslashes and control characters escaped; bytes above 127 that
    // are no UTF-8 are written as "?" so the line stays valid UTF-8 for every reader.
    void Str(std::string_view text)
    {
        Raw("\"");
        for (size_t i = 0; i < text.size(); ++i) {
            unsigned char c = static_cast<unsigned char>(text[i]);
            if (c == '"' || c == '\\') {
                char acEsc[2] = {'\\', static_cast<char>(c)};
                Raw(std::string_view(acEsc, 2));
            } else if (c < 0x20 || c == 0x7f) {
                Fmt("\\u%04x", c);
            } else if (c < 0x80) {
                char ch = static_cast<char>(c);
                Raw(std::string_view(&ch, 1));
            } else {
                size_t ulSeq = (c & 0xe0) == 0xc0 ? 2 : (c & 0xf0) == 0xe0 ? 3 : (c & 0xf8) == 0xf0 ? 4 : 0;
                bool bValid = ulSeq != 0 && i + ulSeq <= text.size();
                for (size_t k = 1; bValid && k < ulSeq; ++k) {
                    bValid = (static_cast<unsigned char>(text[i + k]) & 0xc0) == 0x80;
                }
                if (bValid) {
                    Raw(text.substr(i, ulSeq));
                    i += ulSeq - 1;
                } else {
                    Raw("?");
                }
            }
        }
        Raw("\"");
    }
    void Key(const char* pszKey)
    {
        Raw(",\"");
        Raw(pszKey);
        Raw("\":");
    }
    // The common head: format version, time, process, stage and event name.
    void Head(const char* pszEvent)
    {
        Fmt("{\"v\":1,\"ts\":%llu,\"pid\":%ld", static_cast<unsigned long long>(WallMs()),
            static_cast<long>(getpid()));
        Key("stage");
        Str(Stage());
        Key("event");
        Str(pszEvent);
    }
    const char* End(size_t* pulLen)
    {
        Raw("}");
        m_szBuf[m_ulLen++] = '\n';
        *pulLen = m_ulLen;
        return m_szBuf;
    }
    bool Ok() const { return m_bOk; }

    static const char* Stage()
    {
        char szLink[64];
        ssize_t lLen = readlink("/proc/self/exe", szLink, sizeof(szLink) - 1);
        if (lLen > 0) {
            szLink[lLen] = '\0';
            if (strcmp(szLink, UPDATE_MEM_COPY) == 0) {
                return "copy";
            }
            if (strcmp(szLink, UPDATE_PKG_TOOL) == 0) {
                return "package";
            }
        }
        // The package's tool started from its sealed copy.
        return UPDATE_RunsFromSealedCopy() ? "package" : "first";
    }

private:
    char m_szBuf[kLineSize];
    size_t m_ulLen = 0;
    bool m_bOk = true;
};

// One write per line, on a descriptor opened for appending: lines of the stages that share
// the file never mix.
void Emit(Line& line)
{
    if (g_stEvents.iFd < 0 || g_stEvents.bResultDone || !line.Ok()) {
        return;
    }
    size_t ulLen = 0;
    const char* pszLine = line.End(&ulLen);
    for (;;) {
        ssize_t lRet = write(g_stEvents.iFd, pszLine, ulLen);
        if (lRet < 0 && errno == EINTR) {
            continue;
        }
        break;
    }
}

void PhaseLine(const PHASE_S& stPhase, const char* pszState, int iOk)
{
    Line line;
    line.Head("phase");
    line.Key("phase");
    line.Str(stPhase.pszPhase);
    if (stPhase.pszKind != nullptr) {
        line.Key("kind");
        line.Str(stPhase.pszKind);
    }
    line.Key("state");
    line.Str(pszState);
    if (stPhase.ullTotal != 0 || stPhase.bWritten) {
        line.Key("done");
        line.Fmt("%llu", static_cast<unsigned long long>(stPhase.ullDone));
        if (stPhase.ullTotal != 0) {
            line.Key("total");
            line.Fmt("%llu", static_cast<unsigned long long>(stPhase.ullTotal));
        }
    }
    if (iOk >= 0) {
        line.Key("ok");
        line.Raw(iOk != 0 ? "true" : "false");
    }
    Emit(line);
}

// Writes the result line atomically into the result file: a fresh file beside it, synced,
// renamed over it, the directory synced.
void KeepResult(const char* pszLine, size_t ulLen)
{
    DevicePath file(g_pszResultFile);
    const char* pszFile = file.c_str();
    const char* pszSlash = strrchr(pszFile, '/');
    if (pszSlash == nullptr) {
        return;
    }
    char szDir[256];
    char szTmp[300];
    snprintf(szDir, sizeof(szDir), "%.*s", static_cast<int>(pszSlash - pszFile), pszFile);
    if (snprintf(szTmp, sizeof(szTmp), "%s.XXXXXX", pszFile) >= static_cast<int>(sizeof(szTmp))) {
        return;
    }
    UniqueFd fd(mkostemp(szTmp, O_CLOEXEC));
    if (!fd) {
        return;
    }
    bool bOk = fchmod(fd.get(), 0644) == 0;
    for (size_t ulDone = 0; bOk && ulDone < ulLen;) {
        ssize_t lRet = write(fd.get(), pszLine + ulDone, ulLen - ulDone);
        if (lRet < 0 && errno == EINTR) {
            continue;
        }
        bOk = lRet > 0;
        ulDone += bOk ? static_cast<size_t>(lRet) : 0;
    }
    bOk = bOk && fsync(fd.get()) == 0;
    fd.reset();
    if (!bOk || rename(szTmp, pszFile) != 0) {
        (void)unlink(szTmp);
        return;
    }
    UniqueFd dir(open(szDir[0] != '\0' ? szDir : "/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir) {
        (void)fsync(dir.get());
    }
}

const char* RouteName(const UPDATE_REQUEST_S* pstReq)
{
    switch (pstReq->TransType) {
    case UPDATE_TRANS_TFTP:
        return "tftp";
    case UPDATE_TRANS_FTP:
        return "ftp";
    case UPDATE_TRANS_LOCAL:
        return "local";
    case UPDATE_TRANS_MYCLOUD:
        return "http";
    default:
        return "other";
    }
}

} // namespace

int UPDATE_EventsOpen(const char* pszPath)
{
    UPDATE_EventsClose();
    if (pszPath == nullptr || pszPath[0] == '\0') {
        pszPath = getenv(UPDATE_EVENTS_ENV);
        if (pszPath == nullptr || pszPath[0] == '\0') {
            return 0;
        }
    }
    if (strlen(pszPath) > UPDATE_EVENTS_PATH_MAX) {
        return -1;
    }
    Locked lock;
    if (strcmp(pszPath, "-") == 0) {
        g_stEvents.iFd = STDERR_FILENO;
        g_stEvents.bOwnFd = false;
    } else {
        int iFd = open(pszPath, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (iFd < 0) {
            return -1;
        }
        g_stEvents.iFd = iFd;
        g_stEvents.bOwnFd = true;
    }
    snprintf(g_stEvents.szPath, sizeof(g_stEvents.szPath), "%s", pszPath);
    return 0;
}

bool UPDATE_EventsOn()
{
    Locked lock;
    return g_stEvents.iFd >= 0;
}

const char* UPDATE_EventsPath()
{
    return g_stEvents.szPath;
}

void UPDATE_EventsClose()
{
    Locked lock;
    if (g_stEvents.bOwnFd && g_stEvents.iFd >= 0) {
        close(g_stEvents.iFd);
    }
    g_stEvents = EVENTS_S{};
}

void UPDATE_EventStart(const UPDATE_REQUEST_S* pstReq)
{
    if (!UPDATE_EventsOn()) {
        return;
    }
    UPDATE_INSTALLED_S stInstalled;
    (void)UPDATE_ReadInstalled(&stInstalled);
    const char* szPub = stInstalled.szPubVersion;
    const char* szInner = stInstalled.szInnerVersion;
    char szBoard[UPDATE_PROBE_SIZE];
    (void)UPDATE_GetBoardType(szBoard);

    Locked lock;
    Line line;
    line.Head("start");
    line.Key("tool");
    line.Str(UPDATE_TOOL_VERSION);
    line.Key("firmware");
    line.Raw("{\"pub\":");
    line.Str(szPub);
    line.Raw(",\"inner\":");
    line.Str(szInner);
    line.Raw("}");
    line.Key("board");
    line.Str(szBoard);
    line.Key("route");
    line.Str(RouteName(pstReq));
    line.Key("single");
    line.Raw(pstReq->DebugFlag == 1 ? "true" : "false");
    line.Key("check");
    line.Raw(pstReq->CheckFlag == 1 ? "true" : "false");
    line.Key("force");
    line.Raw(pstReq->ForceFlag == 1 ? "true" : "false");
    line.Key("kinds");
    line.Raw("[");
    bool bFirst = true;
    for (const UPDATE_KIND_S& stKind : UPDATE_Kinds()) {
        if ((pstReq->UpdateType & stKind.usBit) != 0 && stKind.pszName != nullptr) {
            line.Raw(bFirst ? "" : ",");
            line.Str(stKind.pszName);
            bFirst = false;
        }
    }
    line.Raw("]");
    Emit(line);
}

void UPDATE_EventPhaseBegin(const char* pszPhase, uint64_t ullTotal)
{
    Locked lock;
    if (g_stEvents.iFd < 0 || g_stEvents.ulDepth >= kDepth) {
        return;
    }
    PHASE_S& stPhase = g_stEvents.astPhases[g_stEvents.ulDepth++];
    bool bFlash = strcmp(pszPhase, "erase") == 0 || strcmp(pszPhase, "write") == 0 || strcmp(pszPhase, "readback") == 0;
    stPhase = PHASE_S{pszPhase, bFlash ? g_stEvents.pszKind : nullptr, 0, ullTotal, 0, MonotonicMs(), false};
    PhaseLine(stPhase, "begin", -1);
}

void UPDATE_EventProgress(uint64_t ullDone, uint64_t ullTotal)
{
    Locked lock;
    if (g_stEvents.iFd < 0 || g_stEvents.ulDepth == 0) {
        return;
    }
    PHASE_S& stPhase = g_stEvents.astPhases[g_stEvents.ulDepth - 1];
    if (ullTotal > stPhase.ullTotal) {
        stPhase.ullTotal = ullTotal;
    }
    // Only rising: a resumed transfer or a second pass never shows less than was shown; a
    // rise held back by the pacing shows with the next line or the end.
    if (ullDone > stPhase.ullDone) {
        stPhase.ullDone = ullDone;
    }
    if (stPhase.bWritten && stPhase.ullDone <= stPhase.ullShown) {
        return;
    }
    // A clock that steps back (a faked one, across threads) counts as no time passed.
    uint64_t ullNow = MonotonicMs();
    if (ullNow < stPhase.ullLastMs || ullNow - stPhase.ullLastMs < UPDATE_EVENTS_PROGRESS_MS) {
        return;
    }
    stPhase.ullShown = stPhase.ullDone;
    stPhase.ullLastMs = ullNow;
    stPhase.bWritten = true;
    PhaseLine(stPhase, "progress", -1);
}

void UPDATE_EventPhaseEnd(bool bOk)
{
    Locked lock;
    if (g_stEvents.iFd < 0 || g_stEvents.ulDepth == 0) {
        return;
    }
    PHASE_S& stPhase = g_stEvents.astPhases[--g_stEvents.ulDepth];
    PhaseLine(stPhase, "end", bOk ? 1 : 0);
}

void UPDATE_EventsSetKind(const char* pszKind)
{
    Locked lock;
    g_stEvents.pszKind = pszKind;
}

int UPDATE_EventResult(int iCode, bool bKeep)
{
    return UPDATE_EventResult(UPDATE_ERROR_S::FromCode(iCode), bKeep);
}

int UPDATE_EventResult(const UPDATE_ERROR_S& stErr, bool bKeep)
{
    const UPDATE_RESULT_E eResult = stErr.eClass;
    const int iCode = stErr.iCode;
    int iStatus = UPDATE_ResultStatus(eResult);
    Locked lock;
    if (g_stEvents.bResultDone) {
        g_stEvents.ulDepth = 0;
        return iStatus;
    }
    // Phases still open end as failed (the run ended inside them).
    while (g_stEvents.iFd >= 0 && g_stEvents.ulDepth > 0) {
        PhaseLine(g_stEvents.astPhases[--g_stEvents.ulDepth], "end", eResult == UPDATE_RESULT_E::Ok ? 1 : 0);
    }
    Line line;
    line.Head("result");
    line.Key("result");
    line.Str(UPDATE_ResultName(eResult));
    line.Key("status");
    line.Fmt("%d", iStatus);
    line.Key("code");
    line.Fmt("%d", iCode);
    if (!line.Ok()) {
        return iStatus;
    }
    size_t ulLen = 0;
    const char* pszLine = line.End(&ulLen);
    if (g_stEvents.iFd >= 0) {
        for (;;) {
            ssize_t lRet = write(g_stEvents.iFd, pszLine, ulLen);
            if (lRet < 0 && errno == EINTR) {
                continue;
            }
            break;
        }
    }
    // The package's tool keeps even a refusal: the run the file would belong to is its caller's.
    if (bKeep || strcmp(Line::Stage(), "package") == 0) {
        KeepResult(pszLine, ulLen);
    }
    g_stEvents.bResultDone = true;
    return iStatus;
}

void UPDATE_EventsStageStarts()
{
    struct stat st {};
    const bool bFile = stat(DevicePath(g_pszResultFile).c_str(), &st) == 0;
    Locked lock;
    g_stEvents.bStageStarted = true;
    g_stEvents.bFileBefore = bFile;
    g_stEvents.ulDevBefore = bFile ? st.st_dev : 0;
    g_stEvents.ulInoBefore = bFile ? st.st_ino : 0;
}

bool UPDATE_EventsStageEnded()
{
    // The result file is only ever replaced whole (a new file renamed over it): another file
    // there is the next stage's result.
    struct stat st {};
    const bool bFile = stat(DevicePath(g_pszResultFile).c_str(), &st) == 0;
    Locked lock;
    if (!g_stEvents.bStageStarted) {
        return g_stEvents.bResultDone;
    }
    g_stEvents.bStageStarted = false;
    if (bFile && (!g_stEvents.bFileBefore || st.st_dev != g_stEvents.ulDevBefore || st.st_ino != g_stEvents.ulInoBefore)) {
        g_stEvents.bResultDone = true;
    }
    return g_stEvents.bResultDone;
}

void UPDATE_EventsSetClock(UPDATE_EVENTS_CLOCK_FN pfnClock)
{
    g_pfnClock = pfnClock;
}

void UPDATE_EventsSetResultFile(const char* pszPath)
{
    g_pszResultFile = pszPath != nullptr ? pszPath : UPDATE_RESULT_FILE;
}
