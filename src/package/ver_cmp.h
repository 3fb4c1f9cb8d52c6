// Published version identifiers: parsing into comparable keys and the newer-than test.
#pragma once

inline constexpr int UPDATE_VER_VALUE_SIZE = 10; // 9 characters + NUL
inline constexpr int UPDATE_VER_TYPE_SIZE = 6;   // 5 characters + NUL
inline constexpr int UPDATE_VER_MAX_LEN = 128;

/// 1 when the package identifier counts as newer than the installed one, 0 when equal or
/// either is invalid, -1 when older, of another type code, or an argument is missing.
int UPDATE_CompareVersion(const char* pszImageVersion, const char* pszBoardVersion);

/// Parses an identifier into szValue (10 bytes) and szType (6 bytes); sets *piCFlag to 1 when
/// a C section follows the major or P number directly, never clears it. 1 valid, 0 invalid.
int UPDATE_ParseVersion(const char* pszVersion, char* pszValue, char* pszType, int* piCFlag);

/// -1 when the type keys differ within iTypeLen; otherwise 1, 0 or -1 as the image value key
/// is greater than, equal to or less than the board one within iValueLen.
int UPDATE_CompareVersionKeys(const char* pszImageType, const char* pszBoardType,
                              const char* pszImageValue, const char* pszBoardValue, int iTypeLen,
                              int iValueLen);
