// Language configuration: the device capability file's supported-language set and current
// language, written as a configuration-information file and loaded into the device.
#include "update_lang.h"

#include <mxml.h>

#include <cstdarg>
#include <memory>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include "update_cmd.h"
#include "update_custom.h"
#include "update_log.h"
#include "update_raii.h"
#include "update_workfile.h"
#include "update_devpath.h"

namespace {

// A decimal number read the way the device's 32-bit strtoul reads it: leading blanks and an
// optional sign, digits up to the first other character, values beyond 32 bits saturate,
// a minus sign negates modulo 2^32, no digits read as 0.
uint32_t ReadU32(const char* pszText)
{
    // The cursor walks a borrowed text that must be non-null and NUL-terminated; nothing is
    // written to it. An item such as " 12abc" gives 12, and what follows the digits is ignored.
    const char* p = pszText;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) {
        ++p;
    }
    bool bNeg = false;
    if (*p == '+' || *p == '-') {
        bNeg = (*p == '-');
        ++p;
    }
    uint64_t ullValue = 0;
    bool bOverflow = false;
    bool bDigits = false;
    for (; *p >= '0' && *p <= '9'; ++p) {
        bDigits = true;
        // After an overflow the remaining digits are still consumed but no longer added. The value
        // is at most 0xFFFFFFFF before each multiplication, so the 64-bit product cannot wrap and
        // hide the overflow.
        if (!bOverflow) {
            ullValue = ullValue * 10 + static_cast<uint64_t>(*p - '0');
            if (ullValue > 0xFFFFFFFFULL) {
                bOverflow = true;
            }
        }
    }
    if (!bDigits) {
        return 0;
    }
    // Saturation is decided before the sign is applied, so "4294967296" and "-4294967296" both
    // give 0xFFFFFFFF, while "-1" reaches the negation below and gives the same value by wrapping.
    if (bOverflow) {
        return 0xFFFFFFFFU;
    }
    uint32_t ulValue = static_cast<uint32_t>(ullValue);
    return bNeg ? static_cast<uint32_t>(0U - ulValue) : ulValue;
}

// Lets a unique_ptr own a whole tree through its root. Nodes, attribute values and texts found in
// the tree are borrowed from it and end with it.
struct XmlDeleter {
    void operator()(mxml_node_t* pstNode) const { mxmlDelete(pstNode); }
};

}  // namespace

// The header's extern declaration gives this const array external linkage. Position and id agree
// in each slot, yet the lookup goes by the stored id.
const LANGUAGE_ITEM_S g_astLanguageTable[UPDATE_LANG_TABLE_SIZE] = {
    {0, "ZH"}, {1, "EN"}, {2, "ZH_TW"}, {3, "JA"}, {4, "KO"}, {5, "FR"},
    {6, "ES"}, {7, "RU"}, {8, "DE"}, {9, "FA"}, {10, "PL"}, {11, "ID"},
    {12, "TH"}, {13, "PT"}, {14, "AR"}, {15, "IW"}, {16, "IT"}, {17, "EL"},
    {18, "CS"}, {19, "TR"}, {20, "DA"}, {21, "NO"}, {22, "RO"}, {23, "DU"},
    {24, "SK"}, {25, "HU"}, {26, "BUL"}, {27, "CRO"}, {28, "LV"}, {29, "UK"},
    {30, "SER"}, {31, "VN"}, {32, "UZ"}, {33, "KK"}, {34, "ES_MX"}, {35, "PT_BR"},
    // No code known for these ids.
    {36, ""}, {37, ""}, {38, ""}, {39, ""}, {40, ""}, {41, ""}, {42, ""}, {43, ""},
    {44, ""}, {45, ""}, {46, ""}, {47, ""}, {48, ""}, {49, ""}, {50, ""}, {51, ""},
    {52, ""}, {53, ""}, {54, ""}, {55, ""}, {56, ""}, {57, ""}, {58, ""}, {59, ""},
    {60, ""}, {61, ""}, {62, ""}, {63, ""}, {64, ""}, {65, ""}, {66, ""}, {67, ""},
    {68, ""}, {69, ""}, {70, ""}, {71, ""}, {72, ""}, {73, ""}, {74, ""}, {75, ""},
    {76, ""}, {77, ""}, {78, ""}, {79, ""}, {80, ""}, {81, ""}, {82, ""}, {83, ""},
    {84, ""}, {85, ""}, {86, ""}, {87, ""}, {88, ""}, {89, ""}, {90, ""}, {91, ""},
    {92, ""}, {93, ""}, {94, ""}, {95, ""}, {96, ""}, {97, ""}, {98, ""}, {99, ""},
    {100, ""}, {101, ""}, {102, ""}, {103, ""}, {104, ""}, {105, ""}, {106, ""}, {107, ""},
    {108, ""}, {109, ""}, {110, ""}, {111, ""}, {112, ""}, {113, ""}, {114, ""}, {115, ""},
    {116, ""}, {117, ""}, {118, ""}, {119, ""}, {120, ""}, {121, ""}, {122, ""}, {123, ""},
    {124, ""}, {125, ""}, {126, ""}, {127, ""},
};

// Slots beyond the last item keep what the caller put there, so the caller fills the array with
// zeros first. Because strtok_r merges neighbouring commas, "1,,2" fills slots 0 and 1, not 0 and
// 2.
void UPDATE_ParseNumberList(char* pszText, uint32_t ulMaxNum, uint32_t* pulOut)
{
    if (pszText == nullptr || pulOut == nullptr) {
        return;
    }
    uint32_t ulCount = 0;
    char* pszSave = nullptr;
    for (char* pszItem = strtok_r(pszText, ",", &pszSave); pszItem != nullptr && ulCount < ulMaxNum;
         pszItem = strtok_r(nullptr, ",", &pszSave)) {
        // An item without digits still takes a slot, as 0: "5,x,7" stores 5, 0, 7.
        pulOut[ulCount++] = ReadU32(pszItem);
    }
}

// A count of 0 reads nothing and answers 1.
int UPDATE_IsAllZero(const uint32_t* pulWords, uint32_t ulCount)
{
    for (uint32_t i = 0; i < ulCount; ++i) {
        if (pulWords[i] != 0) {
            return 0;
        }
    }
    return 1;
}

// Each word holds 32 ids, lowest bit first: id 37 is bit 5 of word 1.
int UPDATE_IsLanguageSupported(const uint32_t aulSupport[UPDATE_LANG_WORDS], uint8_t ucId)
{
    uint32_t ulIndex = ucId / 32U;
    // An 8-bit id can select word 7 at most, while the set has 4 words. This bound also makes
    // UPDATE_LANG_NONE (255) an unsupported id instead of a read past the array.
    if (ulIndex >= UPDATE_LANG_WORDS) {
        return 0;
    }
    return ((aulSupport[ulIndex] >> (ucId % 32U)) & 1U) != 0 ? 1 : 0;
}

// The result points to constant storage and is never null, so callers neither free nor check it.
const char* UPDATE_GetLanguageCode(uint8_t ucId)
{
    for (const LANGUAGE_ITEM_S& stItem : g_astLanguageTable) {
        if (stItem.ulLanguageId == ucId) {
            // A slot without a code ends the search as well: id 40 is found, its code is empty,
            // and "EN" is returned.
            return stItem.szLanguageCode[0] != '\0' ? stItem.szLanguageCode : UPDATE_LANG_FALLBACK_CODE;
        }
    }
    return UPDATE_LANG_FALLBACK_CODE;
}

// Everything is gathered in local variables and copied out only after the last check, which is
// what keeps the caller's outputs untouched on failure.
int UPDATE_GetXmlLanguage(uint32_t aulSupport[UPDATE_LANG_WORDS], uint8_t* pucDefault)
{
    uint32_t aulWords[UPDATE_LANG_WORDS] = {0, 0, 0, 0};
    uint8_t ucDefault = UPDATE_LANG_NONE;

    if (access(DevicePath(UPDATE_DEVCAP_FILE).c_str(), F_OK) != 0) {
        UPDATE_LOG_AS(UPDATE_MOD_COMM, "%s inexistence", UPDATE_DEVCAP_FILE);
        return -1;
    }
    UniqueFile file(fopen(DevicePath(UPDATE_DEVCAP_FILE).c_str(), "re"));
    if (!file) {
        UPDATE_LOG_AS(UPDATE_MOD_COMM, "Failed to open file(%s)", UPDATE_DEVCAP_FILE);
        return -1;
    }
    // Without a load callback Mini-XML stores element values as text nodes, the kind mxmlGetText
    // needs further down.
    std::unique_ptr<mxml_node_t, XmlDeleter> tree(mxmlLoadFile(nullptr, file.get(), MXML_NO_CALLBACK));
    if (!tree) {
        UPDATE_LOG_AS(UPDATE_MOD_COMM, "XmlNode is NULL.");
        return -1;
    }
    // The tree is complete in memory, so the stream is no longer needed.
    file.reset();

    // The search covers all levels below the root and takes the first match. A missing node is
    // only logged here; the checks at the end decide whether the result is usable.
    mxml_node_t* pstCustom = mxmlFindElement(tree.get(), tree.get(), "ACustomCfg", nullptr, nullptr, MXML_DESCEND);
    if (pstCustom != nullptr) {
        const char* pszList = mxmlElementGetAttr(pstCustom, "SupportLanguage");
        if (pszList != nullptr) {
            // The parser writes NULs over the commas, so it gets a copy and the tree's attribute
            // stays intact. If strdup fails, the parser returns on the null text and the set stays
            // all zero.
            UniqueMem<char> list(strdup(pszList));
            UPDATE_ParseNumberList(list.get(), UPDATE_LANG_WORDS, aulWords);
        }
    } else {
        UPDATE_LOG_AS(UPDATE_MOD_COMM, "A custom node is NULL.");
    }

    mxml_node_t* pstCur = mxmlFindElement(tree.get(), tree.get(), "CurLanguage", nullptr, nullptr, MXML_DESCEND);
    if (pstCur != nullptr) {
        const char* pszText = mxmlGetText(pstCur, nullptr);
        if (pszText != nullptr) {
            // Only the low 8 bits are kept, so a saturated number ends up as 255, the same as no
            // current language.
            ucDefault = static_cast<uint8_t>(ReadU32(pszText) & 0xFFU);
        }
    } else {
        UPDATE_LOG_AS(UPDATE_MOD_COMM, "Current language node is NULL.");
    }

    if (ucDefault == UPDATE_LANG_NONE && UPDATE_IsAllZero(aulWords, UPDATE_LANG_WORDS) != 0) {
        UPDATE_LOG_AS(UPDATE_MOD_COMM, "Default and support language are inexistence.");
        return -1;
    }
    // This also rejects a file that lists languages but names no current one, because 255 is never
    // in the set. Success therefore means a default id of at most 127 and a set with at least one
    // bit.
    if (UPDATE_IsLanguageSupported(aulWords, ucDefault) == 0) {
        UPDATE_LOG_AS(UPDATE_MOD_COMM, "Default language(%u) is not in support language(%u/%u/%u/%u).",
                      static_cast<unsigned>(ucDefault), aulWords[0], aulWords[1], aulWords[2], aulWords[3]);
        return -1;
    }
    // The size comes from the local array; aulSupport is a pointer here, and its sizeof would be
    // that of a pointer.
    memcpy(aulSupport, aulWords, sizeof(aulWords));
    *pucDefault = ucDefault;
    return 0;
}

namespace {

// Writes one line of at most 63 characters followed by CR LF. 0, or -1 on a write error.
int WriteCfgLine(FILE* pstFile, const char* pszFmt, ...) __attribute__((format(printf, 2, 3)));
int WriteCfgLine(FILE* pstFile, const char* pszFmt, ...)
{
    char szLine[64];
    va_list ap;
    va_start(ap, pszFmt);
    int iLen = vsnprintf(szLine, sizeof(szLine), pszFmt, ap);
    va_end(ap);
    if (iLen < 0) {
        return -1;
    }
    // vsnprintf returns the length the untruncated text would have had, so the length really held
    // in the buffer is measured again.
    size_t ulLen = strlen(szLine);
    if (fwrite(szLine, 1, ulLen, pstFile) != ulLen || fwrite("\r\n", 1, 2, pstFile) != 2) {
        return -1;
    }
    return 0;
}

// The whole file, in order. 0, or -1 when any part could not be written.
int WriteCfgInfo(FILE* pstFile, const uint32_t aulSupport[UPDATE_LANG_WORDS], uint8_t ucDefault)
{
    if (WriteCfgLine(pstFile, "@@") != 0 || WriteCfgLine(pstFile, "E_CONFIG_VER:1.00") != 0) {
        return -1;
    }
    // An id outside the table leaves the line out instead of writing the fallback code for it.
    if (ucDefault < UPDATE_LANG_TABLE_SIZE &&
        WriteCfgLine(pstFile, "DEFAULT_LANGUAGE:%s", UPDATE_GetLanguageCode(ucDefault)) != 0) {
        return -1;
    }
    // The words are read as decimal but written as hexadecimal: 35 becomes 23. The longest line
    // has 17 + 4 * 8 + 3 = 52 characters and fits the buffer uncut.
    if (UPDATE_IsAllZero(aulSupport, UPDATE_LANG_WORDS) == 0 &&
        WriteCfgLine(pstFile, "SUPPORT_LANGUAGE:%x,%x,%x,%x", aulSupport[0], aulSupport[1], aulSupport[2],
                     aulSupport[3]) != 0) {
        return -1;
    }
    return WriteCfgLine(pstFile, "$$");
}

}  // namespace

void UPDATE_LoadLanguageCfg()
{
    uint32_t aulSupport[UPDATE_LANG_WORDS] = {0, 0, 0, 0};
    uint8_t ucDefault = UPDATE_LANG_NONE;
    // The reason is already logged, and no work file exists yet that would need removing.
    if (UPDATE_GetXmlLanguage(aulSupport, &ucDefault) != 0) {
        return;
    }
    UPDATE_LOG("Get xml language default:%u, support:%u,%u,%u,%u.", static_cast<unsigned>(ucDefault),
               aulSupport[0], aulSupport[1], aulSupport[2], aulSupport[3]);

    // Created afresh or cut to nothing; whatever else is planted under the fixed name in /tmp is
    // replaced, never followed (the file it names would be overwritten) or waited for.
    UniqueFile file;
    int iFd = UPDATE_OpenWorkFile(UPDATE_CFGINFO_FILE, O_WRONLY | O_TRUNC, 0644);
    if (iFd >= 0) {
        (void)fchmod(iFd, 0644); // readable by all, writable by this tool only, whatever the umask
        // On success the stream owns the descriptor; when fdopen fails it does not, so the
        // descriptor is closed by hand below.
        file.reset(fdopen(iFd, "w"));
        if (!file) {
            close(iFd);
        }
    }
    if (!file) {
        UPDATE_LOG("Failed to open %s.", UPDATE_CFGINFO_FILE);
        return;
    }
    int iWritten = WriteCfgInfo(file.get(), aulSupport, ucDefault);
    // Output may sit in the stream's buffer until now, so a full disk can first show at the close.
    // The file must also be complete before its path is handed to the loader.
    if (file.close() != 0) {
        iWritten = -1;
    }
    if (iWritten != 0) {
        // A cut-short file must not reach the device's configuration store.
        UPDATE_LOG("Failed to write %s.", UPDATE_CFGINFO_FILE);
    } else {
        long lRet = UPDATE_LoadCfgInfo(UPDATE_CFGINFO_FILE);
        if (lRet != 0) {
            UPDATE_LOG("Failed to load %s, %ld.", UPDATE_CFGINFO_FILE, lRet);
        }
    }
    (void)UPDATE_ExecCmd("rm -f /tmp/cfginfo.txt");
}
