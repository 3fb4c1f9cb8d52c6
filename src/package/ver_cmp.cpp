// Published version identifiers: kind letter, two-character code, major number and optional
// P, L and C sections, translated into a type key and a value key that compare as strings.
#include "ver_cmp.h"

#include <cstring>

#include "update_log.h"

namespace {

// Reads position i of the identifier; positions at or beyond its end read as NUL.
class VersionText {
public:
    explicit VersionText(const char* psz) : m_psz(psz), m_ulLen(strnlen(psz, UPDATE_VER_MAX_LEN)) {}
    char at(size_t i) const { return i < m_ulLen ? m_psz[i] : '\0'; }
    size_t size() const { return m_ulLen; }

private:
    const char* m_psz;
    size_t m_ulLen;
};

char KindDigit(char c)
{
    switch (c) {
    case 'A':
        return '1';
    case 'B':
    case 'R':
        return '4';
    case 'C':
        return '3';
    case 'D':
        return '0';
    case 'E':
    case 'F':
        return '5';
    case 'T':
        return '2';
    default:
        return '\0';
    }
}

// C section: three-character code at iCode into type key positions 2-4, two-character number
// at iCode+3 into value key positions 7-8.
void TakeCSection(const VersionText& v, size_t ulCode, char* pszValue, char* pszType)
{
    pszType[2] = v.at(ulCode);
    pszType[3] = v.at(ulCode + 1);
    pszType[4] = v.at(ulCode + 2);
    pszValue[7] = v.at(ulCode + 3);
    pszValue[8] = v.at(ulCode + 4);
}

// L number at ulPos, then end or a C section (which leaves the C flag alone).
bool TakeLSection(const VersionText& v, size_t ulPos, char* pszValue, char* pszType)
{
    pszValue[5] = v.at(ulPos);
    pszValue[6] = v.at(ulPos + 1);
    char cNext = v.at(ulPos + 2);
    if (cNext == '\0') {
        return true;
    }
    if (cNext == 'C') {
        TakeCSection(v, ulPos + 3, pszValue, pszType);
        return true;
    }
    return false;
}

} // namespace

int UPDATE_ParseVersion(const char* pszVersion, char* pszValue, char* pszType, int* piCFlag)
{
    if (pszVersion == nullptr || pszValue == nullptr || pszType == nullptr || piCFlag == nullptr) {
        return 0;
    }
    memset(pszValue, '0', UPDATE_VER_VALUE_SIZE - 1);
    pszValue[UPDATE_VER_VALUE_SIZE - 1] = '\0';
    memset(pszType, '0', UPDATE_VER_TYPE_SIZE - 1);
    pszType[UPDATE_VER_TYPE_SIZE - 1] = '\0';

    VersionText v(pszVersion);
    char cKind = KindDigit(v.at(0));
    if (cKind == '\0') {
        return 0;
    }
    pszValue[0] = cKind;
    pszType[0] = v.at(1);
    pszType[1] = v.at(2);
    pszValue[1] = v.at(3);
    pszValue[2] = v.at(4);

    switch (v.at(5)) {
    case '\0':
        return 1;
    case 'C':
        TakeCSection(v, 6, pszValue, pszType);
        *piCFlag = 1;
        return 1;
    case 'P':
        pszValue[3] = v.at(6);
        pszValue[4] = v.at(7);
        switch (v.at(8)) {
        case '\0':
            return 1;
        case 'C':
            TakeCSection(v, 9, pszValue, pszType);
            *piCFlag = 1;
            return 1;
        case 'L':
            return TakeLSection(v, 9, pszValue, pszType) ? 1 : 0;
        default:
            return 0;
        }
    case 'L':
        return TakeLSection(v, 6, pszValue, pszType) ? 1 : 0;
    default:
        return 0;
    }
}

int UPDATE_CompareVersionKeys(const char* pszImageType, const char* pszBoardType, const char* pszImageValue,
                              const char* pszBoardValue, int iTypeLen, int iValueLen)
{
    if (strncmp(pszImageType, pszBoardType, static_cast<size_t>(iTypeLen)) != 0) {
        return -1;
    }
    int iCmp = strncmp(pszImageValue, pszBoardValue, static_cast<size_t>(iValueLen));
    if (iCmp > 0) {
        return 1;
    }
    return iCmp == 0 ? 0 : -1;
}

int UPDATE_CompareVersion(const char* pszImageVersion, const char* pszBoardVersion)
{
    if (pszImageVersion == nullptr || pszBoardVersion == nullptr) {
        return -1;
    }
    // A test build ("...T") on either side always counts as newer.
    VersionText image(pszImageVersion);
    VersionText board(pszBoardVersion);
    if ((image.size() > 0 && image.at(image.size() - 1) == 'T') ||
        (board.size() > 0 && board.at(board.size() - 1) == 'T')) {
        return 1;
    }

    char szImageValue[UPDATE_VER_VALUE_SIZE];
    char szImageType[UPDATE_VER_TYPE_SIZE];
    int iImageCFlag = 0;
    if (UPDATE_ParseVersion(pszImageVersion, szImageValue, szImageType, &iImageCFlag) == 0) {
        UPDATE_LOG_AS(UPDATE_MOD_VERCMP, "Invalid img version %s", pszImageVersion);
        return 0;
    }
    char szBoardValue[UPDATE_VER_VALUE_SIZE];
    char szBoardType[UPDATE_VER_TYPE_SIZE];
    int iBoardCFlag = 0;
    if (UPDATE_ParseVersion(pszBoardVersion, szBoardValue, szBoardType, &iBoardCFlag) == 0) {
        UPDATE_LOG_AS(UPDATE_MOD_VERCMP, "Invalid board version %s", pszBoardVersion);
        return 0;
    }
    UPDATE_LOG_AS(UPDATE_MOD_VERCMP,
                  "Image version %s (Type %s, Value %s, C %d), Board version %s (Type %s, Value %s, C %d)",
                  pszImageVersion, szImageType, szImageValue, iImageCFlag, pszBoardVersion, szBoardType,
                  szBoardValue, iBoardCFlag);

    // Installed lines older than kind 4 / major 16 carry no C code in their keys.
    bool bShort = strcmp("41600", szBoardValue) > 0 || (iImageCFlag != iBoardCFlag && iBoardCFlag == 1);
    int iTypeLen = bShort ? 2 : 5;
    int iValueLen = bShort ? 7 : 9;
    return UPDATE_CompareVersionKeys(szImageType, szBoardType, szImageValue, szBoardValue, iTypeLen, iValueLen);
}
