// Text in fixed-size buffers.
#include "update_text.h"

#include <cstring>

void UPDATE_CopyCut(char* pszOut, size_t ulSize, std::string_view text)
{
    const size_t ulCopy = text.size() < ulSize - 1 ? text.size() : ulSize - 1;
    memcpy(pszOut, text.data(), ulCopy);
    pszOut[ulCopy] = '\0';
}

void UPDATE_CopyCut(char* pszOut, size_t ulSize, const char* pszText)
{
    UPDATE_CopyCut(pszOut, ulSize, std::string_view(pszText, strnlen(pszText, ulSize - 1)));
}

void UPDATE_AppendCut(char* pszBuf, size_t ulSize, std::string_view text)
{
    const size_t ulUsed = strnlen(pszBuf, ulSize);
    // No room is left for even one character beside the terminator. strnlen returns ulSize when
    // the buffer holds no terminator, so an unterminated buffer ends here too and is left exactly
    // as it was.
    if (ulUsed + 1 >= ulSize) {
        return;
    }
    UPDATE_CopyCut(pszBuf + ulUsed, ulSize - ulUsed, text);
}
