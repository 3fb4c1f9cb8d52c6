// Acceptance of a package: board compatibility and the version gate.
#include "update_check.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "update_context.h"
#include "update_devinfo.h"
#include "update_log.h"
#include "update_package.h"
#include "ver_cmp.h"

namespace {

// Longest text kept of each field, without its terminator: CopyField writes one byte more, so a
// destination needs at least the length plus one. A longer field is cut, not refused.
constexpr size_t HEAD_INNER_LEN = 128;
constexpr size_t HEAD_SCRATCH_LEN = 32;
constexpr size_t HEAD_PUB_LEN = 128;
constexpr size_t HEAD_CRC_LEN = 16;

// Copies at most ulMax characters of the field [p, p+ulLen) into pszOut (ulMax+1 bytes).
void CopyField(const char* p, size_t ulLen, char* pszOut, size_t ulMax)
{
    size_t ulTake = ulLen < ulMax ? ulLen : ulMax;
    memcpy(pszOut, p, ulTake);
    pszOut[ulTake] = '\0';
}

// Walks the text of at most ulBound bytes, cutting it at each "$" in place. Calls fnField with
// each field's start and length; stops when fnField returns false.
template <typename Fn>
void SplitInPlace(char* pszText, size_t ulBound, Fn&& fnField)
{
    // strnlen keeps the walk inside the buffer when a text fills all ulBound bytes and has no
    // terminator.
    size_t ulLen = strnlen(pszText, ulBound);
    size_t ulStart = 0;
    // The end of the text counts as a separator too, so the last field is delivered without a
    // trailing "$" and an empty text gives one empty field. "a$$b" gives "a", "" and "b".
    for (size_t i = 0; i <= ulLen; ++i) {
        if (i == ulLen || pszText[i] == '$') {
            // At i == ulLen there is no separator to cut, and when the text fills its bound that
            // byte may lie past the buffer.
            if (i < ulLen) {
                pszText[i] = '\0';
            }
            if (!fnField(pszText + ulStart, i - ulStart)) {
                return;
            }
            ulStart = i + 1;
        }
    }
}

} // namespace

// Reads the sum as decimal digits, up to the first character that is none; null or empty text
// gives 0.
uint32_t UPDATE_ParseCrcSum(const char* pszCrcSum)
{
    if (pszCrcSum == nullptr) {
        return 0;
    }
    char szText[HEAD_CRC_LEN + 1];
    CopyField(pszCrcSum, strnlen(pszCrcSum, HEAD_CRC_LEN), szText, HEAD_CRC_LEN);
    // Sixteen characters cannot overflow a 64-bit number; keep the low 32 bits.
    long long llValue = strtoll(szText, nullptr, 10);
    // Going through unsigned makes the cut modulo 2^32: "4294967297" becomes 1.
    return static_cast<uint32_t>(static_cast<unsigned long long>(llValue));
}

// Cuts pszVersionHead in place, so a caller that needs the whole head must use it before this
// call. Returns the number of fields found, 0 for null and at most 4: "A$B$C$123$x" returns 4 and
// leaves "x" unread.
int UPDATE_SplitVersionHead(char* pszVersionHead, UPDATE_VERSION_HEAD_S* pstHead)
{
    *pstHead = UPDATE_VERSION_HEAD_S{};
    if (pszVersionHead == nullptr) {
        return 0;
    }
    SplitInPlace(pszVersionHead, UPDATE_PKG_VERSION_SIZE, [&](const char* p, size_t ulLen) {
        // The counter both selects the destination and counts the field, so an empty field still
        // takes its place and the later ones don't shift.
        switch (pstHead->iFields++) {
        case 0:
            CopyField(p, ulLen, pstHead->szImageInnerVersion, HEAD_INNER_LEN);
            return true;
        case 1:
            CopyField(p, ulLen, pstHead->szField2, HEAD_SCRATCH_LEN);
            return true;
        case 2:
            CopyField(p, ulLen, pstHead->szImagePubVersion, HEAD_PUB_LEN);
            return true;
        default:
            CopyField(p, ulLen, pstHead->szCrcSum, HEAD_CRC_LEN);
            return false; // further fields are skipped
        }
    });
    return pstHead->iFields;
}

// Returns 0 at the first entry that equals the board type, otherwise -1. The list is cut in place;
// a null or empty list matches no board.
int UPDATE_CheckBoardCompatible(char* pszCompatList, const char* pszBoardType)
{
    const char* pszBoard = pszBoardType != nullptr ? pszBoardType : "";
    int iEntries = 0;
    bool bMatch = false;
    // The entries examined, for the refusal's line (cut at the buffer's end).
    char szSeen[512] = "";
    size_t ulSeen = 0;
    if (pszCompatList != nullptr) {
        SplitInPlace(pszCompatList, UPDATE_PKG_COMPAT_SIZE, [&](const char* p, size_t ulLen) {
            // Empty entries count towards this limit too; whatever follows it is not examined.
            if (iEntries >= UPDATE_COMPAT_MAX_ENTRIES) {
                return false;
            }
            ++iEntries;
            char szEntry[UPDATE_COMPAT_ENTRY_LEN + 1];
            CopyField(p, ulLen, szEntry, UPDATE_COMPAT_ENTRY_LEN);
            UPDATE_RECORD("Get compatible board type: %s, pszBoardType: %s", szEntry, pszBoard);
            if (szEntry[0] != '\0' && ulSeen < sizeof(szSeen) - 1) {
                int iLen = snprintf(szSeen + ulSeen, sizeof(szSeen) - ulSeen, "%s\"%s\"", ulSeen != 0 ? ", " : "",
                                    szEntry);
                // snprintf returns the length it wanted, not what it wrote. With ulSeen at 505, a
                // further 10-character entry asks for 14 more; the sum 519 is held at 511, and
                // later entries are no longer added.
                ulSeen = iLen < 0 ? ulSeen : std::min(sizeof(szSeen) - 1, ulSeen + static_cast<size_t>(iLen));
            }
            // An empty entry (empty list, doubled separator) names no board.
            if (szEntry[0] != '\0' && strncmp(pszBoard, szEntry, UPDATE_COMPAT_ENTRY_LEN) == 0) {
                UPDATE_RECORD("Board Compatible");
                bMatch = true;
                return false;
            }
            return true;
        });
    }
    if (bMatch) {
        return 0;
    }
    UPDATE_LOG("Board type is not compatible.");
    if (ulSeen == 0) {
        UPDATE_LOG("this device's board type is \"%s\"; the package lists no board type.", pszBoard);
    } else {
        UPDATE_LOG("this device's board type is \"%s\"; the package is for %s.", pszBoard, szSeen);
    }
    return -1;
}

// Returns 0 to accept, -2 for an unreadable local version or an image that isn't newer, -3 for the
// wrong board. Both texts are cut in place.
int UPDATE_CheckUpdateValid(int ForceFlag, char* pszVersionHead, char* pszCompatList, uint32_t* puCrcNum,
                            UPDATE_RUN_S* pstRun)
{
    static_assert(UPDATE_RUN_VERSION_SIZE == UPDATE_VERSION_BUF_SIZE);
    char szPubVersion[UPDATE_VERSION_BUF_SIZE] = {};
    char szNewVersion[UPDATE_VERSION_BUF_SIZE] = {};
    char szInnerVersion[UPDATE_VERSION_BUF_SIZE] = {};
    char szBuildDate[UPDATE_BUILD_DATE_SIZE + 1] = {};
    char szBuildTime[UPDATE_BUILD_TIME_SIZE + 1] = {};
    if (UPDATE_ReadVersionFile(szPubVersion, szNewVersion, szInnerVersion, szBuildDate, szBuildTime) != 0) {
        UPDATE_RECORD("get Currentversion failed!");
        // Only the finishing of an interrupted install goes on without a readable local version;
        // ForceFlag 1 does not.
        if (ForceFlag != UPDATE_FORCE_FINISH) {
            return -2;
        }
    }
    // Stored before the checks below, so the run context has the versions even when the package is
    // refused.
    if (pstRun != nullptr) {
        memcpy(pstRun->szLocalInnerVersion, szInnerVersion, sizeof(pstRun->szLocalInnerVersion));
        pstRun->szLocalInnerVersion[sizeof(pstRun->szLocalInnerVersion) - 1] = '\0';
    }

    UPDATE_VERSION_HEAD_S stHead {};
    if (pszVersionHead != nullptr) {
        UPDATE_SplitVersionHead(pszVersionHead, &stHead);
    }
    // With fewer than four fields there is no sum, and *puCrcNum keeps the caller's value.
    if (stHead.iFields >= 4 && puCrcNum != nullptr) {
        *puCrcNum = UPDATE_ParseCrcSum(stHead.szCrcSum);
        UPDATE_RECORD("crcSum:%s, *puCrcNum:%u", stHead.szCrcSum, *puCrcNum);
    }
    const char* szImageInnerVersion = stHead.szImageInnerVersion;
    const char* szImagePubVersion = stHead.szImagePubVersion;
    if (pstRun != nullptr) {
        static_assert(sizeof(pstRun->szImagePubVersion) == sizeof(stHead.szImagePubVersion));
        memcpy(pstRun->szImagePubVersion, stHead.szImagePubVersion, sizeof(pstRun->szImagePubVersion));
    }

    char szBoardType[UPDATE_VERSION_BUF_SIZE] = "Unknown";
    UPDATE_GetBoardType(szBoardType);
    szBoardType[sizeof(szBoardType) - 1] = '\0';

    // Comes before the force test, so no flag lets a package for another board through.
    if (UPDATE_CheckBoardCompatible(pszCompatList, szBoardType) != 0) {
        return -3;
    }
    if (ForceFlag == 1 || ForceFlag == UPDATE_FORCE_FINISH) {
        return 0;
    }
    UPDATE_RECORD("BoardType:%s, \nLocal InnerVersion: %s, \nImage InnerVersion: %s, \nLocal PubVersion: %s, "
                  "\nImage PubVersion: %s",
                  szBoardType, szInnerVersion, szImageInnerVersion, szPubVersion, szImagePubVersion);
    // The image must be strictly newer by its public version; the inner versions are only logged.
    if (UPDATE_CompareVersion(szImagePubVersion, szPubVersion) > 0) {
        return 0;
    }
    UPDATE_LOG("Local version bigger than or equal as update version, not need update!");
    return -2;
}
