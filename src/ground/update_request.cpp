/*
 * Builds and reads the texts and word lists that carry an update request between stages of the
 * tool. The word functions share one packed layout: adding advances ulUsed, reading walks a
 * position held by the caller over the same bytes, and joining flattens the list through that
 * walk. The two append functions extend a caller's text through one bounded helper, so the text
 * must be NUL-terminated before the first append, and what overflows is cut without a report.
 */
#include "update_request.h"

#include <algorithm>
#include <cstring>

namespace {

// Appends text to the NUL-terminated contents of a buffer of ulSize bytes, cutting what does
// not fit.
void AppendText(char* pszText, size_t ulSize, std::string_view text)
{
    if (pszText == nullptr || ulSize == 0) {
        return;
    }
    // Stopping at ulSize - 1 reserves the final NUL: an 8-byte buffer holding "all " has 4 used
    // and takes 3 more.
    size_t ulUsed = strnlen(pszText, ulSize - 1);
    size_t ulCopy = std::min(text.size(), ulSize - 1 - ulUsed);
    memcpy(pszText + ulUsed, text.data(), ulCopy);
    pszText[ulUsed + ulCopy] = '\0';
}

} // namespace

void UPDATE_AppendTypeName(uint32_t ulType, int iNoDefault, char* pszText, size_t ulSize)
{
    if (ulType == UPDATE_TYPE_ALL) {
        AppendText(pszText, ulSize, "all ");
        return;
    }
    const UPDATE_KIND_S* pstKind = UPDATE_FindKind(ulType);
    // A known kind without bWordBack falls through to the default, just like an unknown type.
    if (pstKind != nullptr && pstKind->bWordBack) {
        AppendText(pszText, ulSize, pstKind->pszName);
        AppendText(pszText, ulSize, " ");
        return;
    }
    if (iNoDefault == 0) {
        AppendText(pszText, ulSize, "all ");
    }
}

void UPDATE_AppendFlags(uint16_t usForce, uint16_t usReboot, char* pszText, size_t ulSize)
{
    if (usForce == 1) {
        AppendText(pszText, ulSize, " -f");
    }
    AppendText(pszText, ulSize, usReboot == 1 ? " -r" : " -w");
}

int UPDATE_WordsAdd(UPDATE_WORDS_S* pstWords, std::string_view word)
{
    // The terminating NUL counts towards the 511 bytes, so an empty list takes a word of 510
    // characters at most.
    if (pstWords->ulUsed + word.size() + 1 > sizeof(pstWords->szText) - 1) {
        return -1;
    }
    memcpy(pstWords->szText + pstWords->ulUsed, word.data(), word.size());
    pstWords->ulUsed += static_cast<uint32_t>(word.size());
    pstWords->szText[pstWords->ulUsed++] = '\0';
    pstWords->ulCount++;
    return 0;
}

int UPDATE_WordsAddText(UPDATE_WORDS_S* pstWords, std::string_view text)
{
    while (!text.empty()) {
        size_t ulStart = text.find_first_not_of(' ');
        if (ulStart == std::string_view::npos) {
            break;
        }
        text.remove_prefix(ulStart);
        size_t ulEnd = std::min(text.find(' '), text.size());
        // On failure the words already added stay in the list.
        if (UPDATE_WordsAdd(pstWords, text.substr(0, ulEnd)) != 0) {
            return -1;
        }
        text.remove_prefix(ulEnd);
    }
    return 0;
}

bool UPDATE_WordsNext(const UPDATE_WORDS_S* pstWords, uint32_t* pulPos, std::string_view* pWord)
{
    if (*pulPos >= pstWords->ulUsed || pstWords->ulUsed > sizeof(pstWords->szText)) {
        return false;
    }
    const char* pszWord = pstWords->szText + *pulPos;
    // An empty word has length 0 and still moves the position by its NUL: "ab", "", "c" are read
    // at 0, 3 and 4, ending at 6.
    size_t ulLen = strnlen(pszWord, pstWords->ulUsed - *pulPos);
    *pWord = std::string_view(pszWord, ulLen);
    *pulPos += static_cast<uint32_t>(ulLen + 1);
    return true;
}

void UPDATE_WordsJoin(const UPDATE_WORDS_S* pstWords, char* pszText, size_t ulSize)
{
    if (pszText == nullptr || ulSize == 0) {
        return;
    }
    pszText[0] = '\0';
    uint32_t ulPos = 0;
    std::string_view word;
    while (UPDATE_WordsNext(pstWords, &ulPos, &word)) {
        AppendText(pszText, ulSize, word);
        AppendText(pszText, ulSize, " ");
    }
}
