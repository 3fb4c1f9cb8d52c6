// The update request as the command line gives it, the update-type bits and transfer types,
// and the words one stage of the tool hands to the next.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "update_kinds.h" // the update-type bits

inline constexpr const char* UPDATE_TOOL_VERSION = "v2.01";

// Transfer types.
inline constexpr uint16_t UPDATE_TRANS_TFTP = 0;
inline constexpr uint16_t UPDATE_TRANS_FTP = 1;
inline constexpr uint16_t UPDATE_TRANS_RESERVED2 = 2;
inline constexpr uint16_t UPDATE_TRANS_LOCAL = 3;
inline constexpr uint16_t UPDATE_TRANS_RESERVED4 = 4;
inline constexpr uint16_t UPDATE_TRANS_MYCLOUD = 5;

// Information kinds (InfoType).
inline constexpr uint16_t UPDATE_INFO_INNER = 0;
inline constexpr uint16_t UPDATE_INFO_VERSION = 20;
inline constexpr uint16_t UPDATE_INFO_USAGE = 30;

inline constexpr size_t UPDATE_UNKNOWN_WORDS_SIZE = 512;

/// Words handed on to another stage of the tool, each kept whole: a word may hold blanks or
/// tabs, or be empty. Each word is stored followed by one NUL; at most 511 bytes in all.
struct UPDATE_WORDS_S {
    char szText[UPDATE_UNKNOWN_WORDS_SIZE];
    uint32_t ulUsed;  // bytes of szText in use
    uint32_t ulCount; // words stored
};

/// Appends one word. 0, or -1 (list unchanged) when it does not fit.
int UPDATE_WordsAdd(UPDATE_WORDS_S* pstWords, std::string_view word);
/// Appends each blank-separated word of a text of plain words ("all -f -w "). 0 or -1.
int UPDATE_WordsAddText(UPDATE_WORDS_S* pstWords, std::string_view text);
/// The word at *pulPos (start with 0), moving *pulPos past it; false after the last word.
bool UPDATE_WordsNext(const UPDATE_WORDS_S* pstWords, uint32_t* pulPos, std::string_view* pWord);
/// The words, each followed by one blank, as a text of ulSize bytes (cut), for messages.
void UPDATE_WordsJoin(const UPDATE_WORDS_S* pstWords, char* pszText, size_t ulSize);

struct UPDATE_REQUEST_S {
    uint16_t UpdateType;
    uint16_t InfoType;
    uint16_t TransType;
    uint16_t ForceFlag;
    uint16_t RebootFlag;
    uint16_t DebugFlag;
    uint16_t PathFlag;
    uint16_t CheckFlag;
    uint16_t FixFlag;
    uint16_t FixValue;
    char RemoteAddr[32];
    char UserName[32];
    char Password[32];
    char LocalPath[512];
    char CloudUrl[256];
    // Words beyond the Parts' grammar (a fleet's agent): the events file ("-events FILE", "-"
    // for standard error) and the digest the package must have ("-sha256 HEX", 64 hex digits).
    char EventsFile[128];
    char Sha256[65];
};

/// Appends the FILE word of the mask (buffer of ulSize bytes, NUL-terminated text).
void UPDATE_AppendTypeName(uint32_t ulType, int iNoDefault, char* pszText, size_t ulSize);
/// Appends " -f" when forced, then " -r" or " -w".
void UPDATE_AppendFlags(uint16_t usForce, uint16_t usReboot, char* pszText, size_t ulSize);
