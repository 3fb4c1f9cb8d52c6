// Text in fixed-size buffers: copies and appends that cut at the buffer's end and always leave
// the text terminated.
#pragma once

#include <cstddef>
#include <string_view>

/// Copies text into a buffer of ulSize bytes (ulSize > 0), cut to ulSize - 1 characters.
void UPDATE_CopyCut(char* pszOut, size_t ulSize, std::string_view text);

/// As above for a terminated text; at most ulSize - 1 of its characters are looked at.
void UPDATE_CopyCut(char* pszOut, size_t ulSize, const char* pszText);

/// Appends text to the terminated text in a buffer of ulSize bytes, cut at the buffer's end.
void UPDATE_AppendCut(char* pszBuf, size_t ulSize, std::string_view text);
