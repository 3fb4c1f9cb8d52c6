/*
 * Turns the command line into an update request and a separate list of words it does not know, and
 * holds the steps the request needs around the update itself. Parsing fills defaults first, checks
 * the argument count against the first word, then walks the words through one option table. The
 * remote address is only copied while parsing; its form is judged by a later call on the finished
 * request. The relaunch step runs the other way, turning request and unknown words back into
 * arguments for the next stage. The reboot at the end works apart from the request and shares only
 * the replaceable sleep function with its setter.
 */
#include "update_args.h"

#include "board_profile.h"
#include "update_log.h"
#include "update_devpath.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <unistd.h>

#ifndef UPDATE_DEFAULT_FTP_USER
#error "UPDATE_DEFAULT_FTP_USER must be set by the build"
#endif
#ifndef UPDATE_DEFAULT_FTP_PASSWORD
#error "UPDATE_DEFAULT_FTP_PASSWORD must be set by the build"
#endif

namespace {

// While this is null, UPDATE_Reboot waits with the plain sleep().
UPDATE_SLEEP_FN g_pfnRebootSleep = nullptr;

// Copies the value into a field of N bytes, cut to N - 1 characters; the last byte stays 0.
template <size_t N>
void SetField(char (&szField)[N], const char* pszValue)
{
    // The length is bounded first, so ulLen is at most N - 1 and the memset below clears at least
    // one byte. Clearing the whole tail also wipes what a longer earlier value left behind, such
    // as a default that the command line replaces with a shorter word.
    size_t ulLen = strnlen(pszValue, N - 1);
    memcpy(szField, pszValue, ulLen);
    memset(szField + ulLen, 0, N - ulLen);
}


struct COUNT_RULE_S {
    const char* pszWord;
    int iMin;
    int iMax; // 0: no upper limit
};

constexpr COUNT_RULE_S kCountRules[] = {
    {"-tftp", 4, 10}, {"-ftp", 4, 14}, {"-web", 3, 0}, {"-local", 3, 0}, {"-mycloud", 4, 10}, {"-fix", 3, 3},
};

enum class Opt {
    Version, Inner, Help, Debug, Tftp, Ftp, Local, MyCloud, Check, Reboot, Wait, Force, Path, User,
    Password, Loop, Fix, Zero, One, Events, Sha256,
};

// bValue marks an option that consumes the following word as its value.
struct OPTION_S {
    const char* pszWord;
    Opt eOpt;
    bool bValue;
};

// Words match whole and case counts: "-p" is the password, "-P" the path. "0" and "1" are options
// of their own rather than values of "-fix", which is why "-fix" has bValue false.
constexpr OPTION_S kOptions[] = {
    {"-version", Opt::Version, false}, {"-ver", Opt::Version, false}, {"-v", Opt::Version, false},
    {"-i", Opt::Inner, false}, {"-innerversion", Opt::Inner, false},
    {"-help", Opt::Help, false}, {"-h", Opt::Help, false},
    {"-d", Opt::Debug, false}, {"-debug", Opt::Debug, false},
    {"-tftp", Opt::Tftp, true}, {"-ftp", Opt::Ftp, true}, {"-local", Opt::Local, true},
    {"-mycloud", Opt::MyCloud, true},
    {"-check", Opt::Check, false}, {"-c", Opt::Check, false},
    {"-reboot", Opt::Reboot, false}, {"-r", Opt::Reboot, false},
    {"-wait", Opt::Wait, false}, {"-w", Opt::Wait, false},
    {"-force", Opt::Force, false}, {"-f", Opt::Force, false},
    {"-path", Opt::Path, true}, {"-P", Opt::Path, true},
    {"-u", Opt::User, true}, {"-username", Opt::User, true},
    {"-p", Opt::Password, true}, {"-password", Opt::Password, true},
    {"-loop", Opt::Loop, false}, {"-fix", Opt::Fix, false},
    {"0", Opt::Zero, false}, {"1", Opt::One, false},
    {"-events", Opt::Events, true}, {"-sha256", Opt::Sha256, true},
};

// The words of the options beyond the Parts' grammar (each with its value) do not count
// against the Parts' argument counts.
int ExtraWords(int argc, char* argv[])
{
    // Stopping at i + 1 < argc counts an option only when its value is there too. The extra step
    // over the value keeps a value spelled like one of these options from being counted again.
    int iExtra = 0;
    for (int i = 1; i + 1 < argc && argv[i] != nullptr; ++i) {
        if (strcmp(argv[i], "-events") == 0 || strcmp(argv[i], "-sha256") == 0) {
            iExtra += 2;
            ++i;
        }
    }
    return iExtra;
}

// 64 hex digits, either case, stored in lower case; false for anything else.
bool SetDigest(char (&szDigest)[65], const char* pszValue)
{
    // The exact length is checked first, so the 64 digits and the terminator fill the 65 bytes
    // precisely. A wrong digit further on returns with the field partly written, so the content
    // counts only after true.
    if (strlen(pszValue) != 64) {
        return false;
    }
    for (size_t i = 0; i < 64; ++i) {
        char c = pszValue[i];
        if (c >= 'A' && c <= 'F') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
        szDigest[i] = c;
    }
    szDigest[64] = '\0';
    return true;
}

// ForceFlag, FixFlag, FixValue, CloudUrl, EventsFile and Sha256 are not set here: they keep what
// the caller's request held before parsing.
void SetDefaults(UPDATE_REQUEST_S* pstReq)
{
    pstReq->UpdateType = 0;
    pstReq->InfoType = UPDATE_INFO_USAGE;
    pstReq->TransType = UPDATE_TRANS_TFTP;
    pstReq->PathFlag = 0;
    pstReq->CheckFlag = 0;
    pstReq->RebootFlag = 1;
    pstReq->DebugFlag = 0;
    SetField(pstReq->UserName, UPDATE_DEFAULT_FTP_USER);
    SetField(pstReq->Password, UPDATE_DEFAULT_FTP_PASSWORD);
    SetField(pstReq->RemoteAddr, "");
    SetField(pstReq->LocalPath, "");
}

// A first word without a rule passes with any count; for the others both limits are inclusive.
bool CountFits(int argc, const char* pszFirst)
{
    for (const COUNT_RULE_S& stRule : kCountRules) {
        if (strcmp(pszFirst, stRule.pszWord) == 0) {
            return argc >= stRule.iMin && (stRule.iMax == 0 || argc <= stRule.iMax);
        }
    }
    return true;
}

} // namespace

// Returns 0 when every word was understood, UPDATE_PARSE_MALFORMED for a missing or unusable value
// or a word that could not be kept, and -1 for a wrong argument count or unknown words. After a
// wrong count the request holds just the defaults and pstUnknown has not been touched.
int UPDATE_ParseArgs(int argc, char* argv[], UPDATE_REQUEST_S* pstReq, UPDATE_WORDS_S* pstUnknown)
{
    SetDefaults(pstReq);
    if (argc >= 2 && argv[1] != nullptr && !CountFits(argc - ExtraWords(argc, argv), argv[1])) {
        return -1;
    }

    // Without a board profile no kind is supported, so kind words then add nothing to UpdateType.
    const uint32_t ulSupport = g_pstBoardProfile != nullptr ? g_pstBoardProfile->ulSupportType : 0;
    bool bInfo = false;
    bool bLoop = false;
    bool bUnknown = false;
    bool bMalformed = false;

    for (int i = 1; i < argc && argv[i] != nullptr; ++i) {
        const char* pszWord = argv[i];
        const OPTION_S* pstOpt = nullptr;
        for (const OPTION_S& stOpt : kOptions) {
            if (strcmp(pszWord, stOpt.pszWord) == 0) {
                pstOpt = &stOpt;
                break;
            }
        }
        if (pstOpt == nullptr) {
            const UPDATE_KIND_S* pstKind = UPDATE_FindKindWord(pszWord);
            if (pstKind != nullptr || strcmp(pszWord, "all") == 0) {
                const uint32_t ulBits = pstKind != nullptr ? pstKind->usBit : UPDATE_TYPE_ALL;
                // Kinds add up over the words. One the board lacks is masked out without an error,
                // and "all" shrinks to the supported bits.
                pstReq->UpdateType = static_cast<uint16_t>(pstReq->UpdateType | (ulBits & ulSupport));
                continue;
            }
            // Handed on to the package's tool as one word each; a word that does not fit whole
            // is not dropped silently: the command line is refused instead.
            bUnknown = true;
            if (UPDATE_WordsAdd(pstUnknown, pszWord) != 0) {
                bMalformed = true;
            }
            continue;
        }

        const char* pszValue = nullptr;
        if (pstOpt->bValue) {
            // A value option as the last word has nothing to consume; parsing stops here and the
            // line is refused below.
            if (i + 1 >= argc || argv[i + 1] == nullptr) {
                bMalformed = true;
                break;
            }
            // The value is taken whatever it looks like, so "-path -f" sets the path to "-f" and
            // does not force.
            pszValue = argv[++i];
        }
        switch (pstOpt->eOpt) {
        case Opt::Version:
            // Kinds named before an information option are dropped; kinds named after it are still
            // added. With several such options the last decides InfoType.
            pstReq->UpdateType = 0;
            pstReq->InfoType = UPDATE_INFO_VERSION;
            bInfo = true;
            break;
        case Opt::Inner:
            pstReq->UpdateType = 0;
            pstReq->InfoType = UPDATE_INFO_INNER;
            bInfo = true;
            break;
        case Opt::Help:
            pstReq->UpdateType = 0;
            pstReq->InfoType = UPDATE_INFO_USAGE;
            bInfo = true;
            break;
        case Opt::Debug:
            pstReq->DebugFlag = 1;
            break;
        case Opt::Tftp:
            pstReq->TransType = UPDATE_TRANS_TFTP;
            SetField(pstReq->RemoteAddr, pszValue);
            break;
        case Opt::Ftp:
            pstReq->TransType = UPDATE_TRANS_FTP;
            SetField(pstReq->RemoteAddr, pszValue);
            break;
        case Opt::Local:
            pstReq->TransType = UPDATE_TRANS_LOCAL;
            // Order matters: "-local" switches the reboot back on, so a "-wait" before it is
            // undone while one after it holds.
            pstReq->RebootFlag = 1;
            pstReq->PathFlag = 1;
            SetField(pstReq->LocalPath, pszValue);
            break;
        case Opt::MyCloud:
            pstReq->TransType = UPDATE_TRANS_MYCLOUD;
            SetField(pstReq->CloudUrl, pszValue);
            break;
        case Opt::Check:
            pstReq->CheckFlag = 1;
            break;
        case Opt::Reboot:
            pstReq->RebootFlag = 1;
            break;
        case Opt::Wait:
            pstReq->RebootFlag = 0;
            break;
        case Opt::Force:
            pstReq->ForceFlag = 1;
            break;
        case Opt::Path:
            pstReq->PathFlag = 1;
            SetField(pstReq->LocalPath, pszValue);
            break;
        case Opt::User:
            SetField(pstReq->UserName, pszValue);
            break;
        case Opt::Password:
            SetField(pstReq->Password, pszValue);
            break;
        case Opt::Loop:
            // Its sole effect is to keep the tool's own bit out of UpdateType below.
            bLoop = true;
            break;
        case Opt::Fix:
            pstReq->FixFlag = 1;
            break;
        case Opt::Zero:
            pstReq->FixValue = 0;
            break;
        case Opt::One:
            pstReq->FixValue = 1;
            break;
        case Opt::Events:
            // A path too long to hand on whole is refused, not cut.
            if (strlen(pszValue) >= sizeof(pstReq->EventsFile) || pszValue[0] == '\0') {
                bMalformed = true;
            } else {
                SetField(pstReq->EventsFile, pszValue);
            }
            break;
        case Opt::Sha256:
            if (!SetDigest(pstReq->Sha256, pszValue)) {
                bMalformed = true;
            }
            break;
        }
    }

    // Tested before the unknown words, so a line with both faults is reported as malformed.
    if (bMalformed) {
        return UPDATE_PARSE_MALFORMED;
    }
    // An ordinary run also covers the tool itself. This bit is not masked by the board's support,
    // and UPDATE_BuildRelaunchArgs takes it out again.
    if (!bInfo && !bLoop) {
        pstReq->UpdateType = static_cast<uint16_t>(pstReq->UpdateType | UPDATE_TYPE_SELF);
    }
    return bUnknown ? -1 : 0;
}

void UPDATE_Usage()
{
    const uint32_t ulSupport = g_pstBoardProfile != nullptr ? g_pstBoardProfile->ulSupportType : 0;
    printf("Update %s\n", UPDATE_TOOL_VERSION);
    static const char* const kHead[] = {
        "update software of device.\n",
        "Usage: update PROTOCOL [remote ip/local path] FILE [OPTION]\n",
        "Usage: update PROTOCOL [remote ip/local path/url] FILE [OPTION]\n",
        "PROTOCOL:",
        "        -tftp           load remote file with tftp protocol",
        "        -ftp            load remote file with  ftp protocol",
        "        -local          load file from local path",
        "        -mycloud        load file from cloud",
        "FILE:",
        "        all             update uImage, program and webctrl of device",
    };
    for (const char* pszLine : kHead) {
        printf("%s\n", pszLine);
    }
    for (const UPDATE_KIND_S* pstKind : UPDATE_KindsByUsage()) {
        // Kinds flagged bUsageIfSupported are listed only when the board has their bit; the rest
        // are listed on every board.
        if (!pstKind->bUsageIfSupported || (ulSupport & pstKind->usBit) != 0) {
            printf("        %-16s%s\n", pstKind->apszWords[0], pstKind->pszUsage);
        }
    }
    static const char* const kTail[] = {
        "OPTION:",
        "        -username ftp username to be used",
        "        -password ftp password to be used",
        "        -reboot   reboot  device after update",
        "        -wait     not reboot device after update",
        "        -force    force update and ignore version",
        "        -path     path of files in tftp or ftp server",
        "        -help     print help",
    };
    for (const char* pszLine : kTail) {
        printf("%s\n", pszLine);
    }
    // Into a pipe or file stdout is fully buffered; the flush brings the text out now instead of
    // at exit.
    fflush(stdout);
}

// Judges the form alone: four runs of one to three digits with dots between. Host names fail at
// their first letter, without a log line.
int UPDATE_CheckIpAddr(const char* pszAddr)
{
    if (pszAddr == nullptr) {
        return -1;
    }
    int iDots = 0;
    int iRun = 0;
    for (const char* p = pszAddr; *p != '\0'; ++p) {
        if (*p == '.') {
            if (iRun < 1 || iRun > 3) {
                UPDATE_LOG("ip address  error(j)");
                return -1;
            }
            ++iDots;
            iRun = 0;
        } else if (*p >= '0' && *p <= '9') {
            ++iRun;
        } else {
            return -1;
        }
    }
    // The last run has no dot behind it, so its length is checked here: "10.0.0." arrives with
    // iRun 0 and fails, as does an empty text with no dots.
    if (iDots != 3 || iRun < 1 || iRun > 3) {
        UPDATE_LOG("ip address  error(i)");
        return -1;
    }
    return 0;
}

int UPDATE_CheckRemote(const UPDATE_REQUEST_S* pstReq)
{
    // These transports do not need RemoteAddr, so it may be empty or hold anything.
    if (pstReq->TransType == UPDATE_TRANS_LOCAL || pstReq->TransType == UPDATE_TRANS_MYCLOUD ||
        pstReq->TransType == UPDATE_TRANS_RESERVED2) {
        return 0;
    }
    if (pstReq->RemoteAddr[0] == '\0') {
        UPDATE_Usage();
        return -1;
    }
    int iRet = UPDATE_CheckIpAddr(pstReq->RemoteAddr);
    if (iRet != 0) {
        UPDATE_LOG("invalid remote address: %s", pstReq->RemoteAddr);
    }
    return iRet;
}

int UPDATE_BuildRelaunchArgs(const UPDATE_REQUEST_S* pstReq, const UPDATE_WORDS_S* pstUnknown,
                             UPDATE_WORDS_S* pstWords)
{
    *pstWords = {};
    char szType[32] = {0};
    // The tool's own bit is left out of the type names given to the next stage.
    UPDATE_AppendTypeName(static_cast<uint32_t>(pstReq->UpdateType & ~UPDATE_TYPE_SELF), 1, szType, sizeof(szType));
    int iRet = UPDATE_WordsAddText(pstWords, szType);
    if (iRet == 0 && pstReq->ForceFlag == 1) {
        iRet = UPDATE_WordsAdd(pstWords, "-f");
    }
    // Only the departure from the default is passed on; the parser starts with RebootFlag 1.
    if (iRet == 0 && pstReq->RebootFlag == 0) {
        iRet = UPDATE_WordsAdd(pstWords, "-w");
    }
    // The next stage is asked what this one was asked: a check-only run stays one.
    if (iRet == 0 && pstReq->CheckFlag == 1) {
        iRet = UPDATE_WordsAdd(pstWords, "-check");
    }
    uint32_t ulPos = 0;
    std::string_view word;
    // Unknown words follow the options in their original order. The first word that cannot be
    // added ends the loop, and its error is returned, so the list is complete only on 0.
    while (iRet == 0 && pstUnknown != nullptr && UPDATE_WordsNext(pstUnknown, &ulPos, &word)) {
        iRet = UPDATE_WordsAdd(pstWords, word);
    }
    return iRet;
}

int UPDATE_FixBootEnv(uint16_t usValue)
{
    (void)usValue;
    return 0;
}

// Null brings back the plain sleep().
void UPDATE_SetRebootSleep(UPDATE_SLEEP_FN pfnSleep)
{
    g_pfnRebootSleep = pfnSleep;
}

void UPDATE_Reboot()
{
    static constexpr unsigned kDelays[] = {6, 2, 1};
    // Three rounds, 9 seconds of waiting in all. Each flushes the file systems before signalling
    // process 1, so data written during the wait is covered too.
    for (unsigned uiDelay : kDelays) {
        if (g_pfnRebootSleep != nullptr) {
            g_pfnRebootSleep(uiDelay);
        } else {
            sleep(uiDelay);
        }
        sync();
        kill(1, SIGTERM);
    }
    // Reached only if the process is still running after the last signal. Where the file cannot be
    // opened, the function simply returns, so callers must expect it to come back.
    FILE* pstFile = fopen(DevicePath("/proc/rmc/test").c_str(), "we");
    if (pstFile != nullptr) {
        fputc('r', pstFile);
        fclose(pstFile);
    }
}
