// Language configuration: reads the supported and current languages from the device
// capability file and loads them into the device's configuration store.
#pragma once

#include <cstdint>

inline constexpr const char* UPDATE_DEVCAP_FILE = "/var/devcap/devcap.xml";
inline constexpr const char* UPDATE_CFGINFO_FILE = "/tmp/cfginfo.txt";

inline constexpr uint32_t UPDATE_LANG_WORDS = 4;        // 128-bit supported-language set
inline constexpr uint32_t UPDATE_LANG_TABLE_SIZE = 128;
inline constexpr uint8_t UPDATE_LANG_NONE = 255;        // no current language given

// Code written for a language id that has no code in the table (ids 36..127): the
// device's firmware cannot name that language, so the default falls back to English.
inline constexpr const char* UPDATE_LANG_FALLBACK_CODE = "EN";

struct LANGUAGE_ITEM_S {
    uint32_t ulLanguageId;
    char szLanguageCode[20];
};

/// Ids 0..35 carry their codes; slots 36..127 hold their id with no code.
extern const LANGUAGE_ITEM_S g_astLanguageTable[UPDATE_LANG_TABLE_SIZE];

/// Reads the capability file, writes "/tmp/cfginfo.txt", loads it and removes it.
/// Every outcome is logged.
void UPDATE_LoadLanguageCfg();

/// 0 with the supported set and the default id set; -1 with the outputs untouched.
int UPDATE_GetXmlLanguage(uint32_t aulSupport[UPDATE_LANG_WORDS], uint8_t* pucDefault);

/// Splits pszText (changed in place) at commas and stores up to ulMaxNum unsigned decimal
/// values in pulOut; empty items are skipped. Nothing happens for a null text or output.
void UPDATE_ParseNumberList(char* pszText, uint32_t ulMaxNum, uint32_t* pulOut);

/// 1 when all ulCount words are 0, else 0.
int UPDATE_IsAllZero(const uint32_t* pulWords, uint32_t ulCount);

/// 1 when the id's bit is set in the set; 0 otherwise, always 0 for ids above 127.
int UPDATE_IsLanguageSupported(const uint32_t aulSupport[UPDATE_LANG_WORDS], uint8_t ucId);

/// Code of the first table slot with the given id; UPDATE_LANG_FALLBACK_CODE for an id
/// the table has no code for. Never reads past the table.
const char* UPDATE_GetLanguageCode(uint8_t ucId);
