// Acceptance of a package: board compatibility and the version gate.
#pragma once

#include <cstdint>

struct UPDATE_RUN_S; // update_context.h

inline constexpr int UPDATE_COMPAT_MAX_ENTRIES = 64;
inline constexpr int UPDATE_COMPAT_ENTRY_LEN = 19;
inline constexpr int UPDATE_VERSION_BUF_SIZE = 129;
inline constexpr int UPDATE_FORCE_FINISH = 2;

/// Accepts or refuses the package from its version head (256-byte buffer) and compatibility
/// list (1792-byte buffer); both are split in place at each "$". Stores the expected package
/// checksum from the head's fourth field into *puCrcNum (left as is without that field).
/// Returns 0 (accept), -2 (installed version unreadable or package not newer), -3 (board type
/// not listed). ForceFlag 1 skips the version gate only; UPDATE_FORCE_FINISH (an install of this
/// same package that did not end) skips it too and accepts an unreadable version file (the
/// program partition that holds it may be the one left half-written).
/// The installed inner version and the package's published version go into the run context
/// (pstRun, when given) as soon as they are read, refused or not: the boot environment repair
/// takes them from there.
int UPDATE_CheckUpdateValid(int ForceFlag, char* pszVersionHead, char* pszCompatList, uint32_t* puCrcNum,
                            UPDATE_RUN_S* pstRun);

/// 0 when pszBoardType is among the first 64 "$"-separated entries of the list (first 19
/// characters, exact), -1 otherwise. The list is split in place.
int UPDATE_CheckBoardCompatible(char* pszCompatList, const char* pszBoardType);

/// The version head's fields as the acceptance check takes them (each cut to its limit).
struct UPDATE_VERSION_HEAD_S {
    char szImageInnerVersion[128 + 1]; // first field
    char szField2[32 + 1];             // second field, read and not used
    char szImagePubVersion[128 + 1];   // third field
    char szCrcSum[16 + 1];             // fourth field: the package checksum in decimal
    int iFields;                       // fields present, at most 4 (later ones are skipped)
};
/// Splits the head (a 256-byte buffer; without a NUL it ends at byte 256) in place at each "$" and
/// copies the first four fields. Returns the number of fields taken.
int UPDATE_SplitVersionHead(char* pszVersionHead, UPDATE_VERSION_HEAD_S* pstHead);

/// The head's checksum text converted as a 64-bit signed decimal, low 32 bits kept.
uint32_t UPDATE_ParseCrcSum(const char* pszCrcSum);
