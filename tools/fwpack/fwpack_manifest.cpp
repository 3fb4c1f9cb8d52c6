// fwpack create --manifest: the package's description in one small line-based text file.
//
// One setting per line, "KEY VALUE"; blank lines and lines whose first non-blank character is
// '#' are skipped; words are separated by blanks or tabs; a value runs to the end of the line
// (trailing blanks and a CR dropped), so file names and versions may hold blanks.
//
//   inner V2.0.2.0            field2 TEXT           pub A0102P01
//   board NVR-MAIN-8CH        (one line per board type, in list order)
//   profile 0                 slots 11
//   kind uImage images/uImage slot 7 extra.bin      flash-offset 3 0x100000
#include "fwpack_manifest.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <string_view>

#include "fwpack_create.h"
#include "fwpack_io.h"
#include "fwpack_kinds.h"
#include "update_raii.h"

namespace {

constexpr size_t MANIFEST_MAX_LINE = 4096;
constexpr size_t MANIFEST_MAX_LINES = 10000;

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

std::string_view Trim(std::string_view sv)
{
    while (!sv.empty() && (IsBlank(sv.front()))) {
        sv.remove_prefix(1);
    }
    while (!sv.empty() && (IsBlank(sv.back()) || sv.back() == '\r' || sv.back() == '\n')) {
        sv.remove_suffix(1);
    }
    return sv;
}

// Splits off the first word of sv.
std::string_view FirstWord(std::string_view* psv)
{
    size_t ulEnd = 0;
    while (ulEnd < psv->size() && !IsBlank((*psv)[ulEnd])) {
        ++ulEnd;
    }
    std::string_view svWord = psv->substr(0, ulEnd);
    *psv = Trim(psv->substr(ulEnd));
    return svWord;
}

struct Reader {
    std::string strPath;
    std::string strDir;
    FWPACK_SPEC_S* pstSpec;
    size_t ulLine = 0;
    // Line of the first setting of each single-valued key (0: not set yet).
    size_t ulInner = 0, ulField2 = 0, ulPub = 0, ulProfile = 0, ulSlots = 0;

    std::string Where() const { return strPath + ":" + std::to_string(ulLine); }

    // strDir is the manifest's directory with its trailing slash ("" in the working directory).
    std::string Resolve(std::string_view svFile) const
    {
        return svFile.front() == '/' ? std::string(svFile) : strDir + std::string(svFile);
    }

    int Once(size_t* pulFirst, std::string_view svKey)
    {
        if (*pulFirst != 0) {
            return FWPACK_Fail(Where(), "%.*s given twice (first on line %zu)", static_cast<int>(svKey.size()),
                               svKey.data(), *pulFirst);
        }
        *pulFirst = ulLine;
        return 0;
    }

    int HeadField(size_t* pulFirst, std::string_view svKey, std::string_view svValue, std::string* pstrOut)
    {
        if (int iRet = Once(pulFirst, svKey); iRet != 0) {
            return iRet;
        }
        if (svValue.find('$') != std::string_view::npos) {
            return FWPACK_Fail(Where(), "%.*s \"%.*s\" contains the separator '$'", static_cast<int>(svKey.size()),
                               svKey.data(), static_cast<int>(svValue.size()), svValue.data());
        }
        *pstrOut = std::string(svValue);
        pstSpec->strHeadWhere = Where();
        return 0;
    }

    int Number(std::string_view svKey, std::string_view svValue, uint64_t ullMax, uint64_t* pullOut)
    {
        if (!FWPACK_ParseU64(svValue, pullOut) || *pullOut > ullMax) {
            return FWPACK_Fail(Where(), "%.*s \"%.*s\": expected a number up to %llu", static_cast<int>(svKey.size()),
                               svKey.data(), static_cast<int>(svValue.size()), svValue.data(),
                               static_cast<unsigned long long>(ullMax));
        }
        return 0;
    }

    int Line(std::string_view svLine)
    {
        svLine = Trim(svLine);
        if (svLine.empty() || svLine.front() == '#') {
            return 0;
        }
        std::string_view svKey = FirstWord(&svLine);
        std::string_view svValue = svLine;
        FWPACK_SPEC_S& stSpec = *pstSpec;
        if (svKey == "inner" || svKey == "pub") {
            if (svValue.empty()) {
                return FWPACK_Fail(Where(), "%.*s needs a value", static_cast<int>(svKey.size()), svKey.data());
            }
            bool bInner = svKey == "inner";
            (bInner ? stSpec.bHaveInner : stSpec.bHavePub) = true;
            return HeadField(bInner ? &ulInner : &ulPub, svKey, svValue, bInner ? &stSpec.strInner : &stSpec.strPub);
        }
        if (svKey == "field2") {
            return HeadField(&ulField2, svKey, svValue, &stSpec.strField2);
        }
        if (svKey == "board") {
            if (svValue.empty() || svValue.find('$') != std::string_view::npos) {
                return FWPACK_Fail(Where(), "board type \"%.*s\" is empty or contains '$'",
                                   static_cast<int>(svValue.size()), svValue.data());
            }
            stSpec.vecBoards.emplace_back(svValue);
            stSpec.vecBoardWhere.push_back(Where());
            return 0;
        }
        if (svKey == "profile") {
            uint64_t ullId = 0;
            FWPACK_PROFILE_S stProfile{};
            if (int iRet = Once(&ulProfile, svKey); iRet != 0) {
                return iRet;
            }
            if (!FWPACK_ParseU64(svValue, &ullId) || ullId > UINT32_MAX ||
                FWPACK_FindProfile(static_cast<uint32_t>(ullId), &stProfile) != 0) {
                return FWPACK_Fail(Where(), "no board profile \"%.*s\" (the tool has 0 to 9)",
                                   static_cast<int>(svValue.size()), svValue.data());
            }
            stSpec.ulProfile = static_cast<uint32_t>(ullId);
            return 0;
        }
        if (svKey == "slots") {
            uint64_t ullCount = 0;
            if (int iRet = Once(&ulSlots, svKey); iRet != 0) {
                return iRet;
            }
            if (int iRet = Number(svKey, svValue, FWPACK_MAX_SLOTS, &ullCount); iRet != 0) {
                return iRet;
            }
            stSpec.bHaveCount = true;
            stSpec.strCountWhere = Where();
            stSpec.ulCount = static_cast<uint32_t>(ullCount);
            return 0;
        }
        if (svKey == "kind" || svKey == "slot" || svKey == "flash-offset") {
            std::string_view svFirst = FirstWord(&svValue);
            if (svFirst.empty() || svValue.empty()) {
                return FWPACK_Fail(Where(), "%.*s needs two values: %s", static_cast<int>(svKey.size()), svKey.data(),
                                   svKey == "kind" ? "NAME FILE" : svKey == "slot" ? "N FILE" : "N OFFSET");
            }
            FWPACK_INPUT_S stIn{nullptr, 0, Resolve(svValue), Where(), true};
            uint64_t ullSlot = 0;
            if (svKey == "kind") {
                stIn.pstKind = FWPACK_FindKind(svFirst);
                if (stIn.pstKind == nullptr) {
                    return FWPACK_Fail(Where(), "unknown kind \"%.*s\"", static_cast<int>(svFirst.size()),
                                       svFirst.data());
                }
                stSpec.vecInputs.push_back(stIn);
                return 0;
            }
            if (int iRet = Number("slot", svFirst, FWPACK_MAX_SLOTS - 1, &ullSlot); iRet != 0) {
                return iRet;
            }
            if (svKey == "slot") {
                stIn.ulSlot = static_cast<uint32_t>(ullSlot);
                stSpec.vecInputs.push_back(stIn);
                return 0;
            }
            uint64_t ullOffset = 0;
            if (int iRet = Number("offset", svValue, UINT32_MAX, &ullOffset); iRet != 0) {
                return iRet;
            }
            stSpec.vecFlash.push_back({static_cast<uint32_t>(ullSlot), static_cast<uint32_t>(ullOffset)});
            return 0;
        }
        return FWPACK_Fail(Where(), "unknown setting \"%.*s\" (settings: inner field2 pub board profile slots kind "
                           "slot flash-offset)", static_cast<int>(svKey.size()), svKey.data());
    }
};

} // namespace

int FWPACK_ReadManifest(const std::string& strPath, FWPACK_SPEC_S* pstSpec)
{
    UniqueFd fd(open(strPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat stSt {};
    if (!fd || fstat(fd.get(), &stSt) != 0) {
        return FWPACK_Fail(strPath, "cannot open the manifest: %s", strerror(errno));
    }
    if (!S_ISREG(stSt.st_mode)) {
        return FWPACK_Fail(strPath, "the manifest is not a regular file");
    }
    UniqueFile stFile(fdopen(fd.get(), "r"));
    if (!stFile) {
        return FWPACK_Fail(strPath, "cannot read the manifest: %s", strerror(errno));
    }
    fd.release();
    size_t ulSlash = strPath.find_last_of('/');
    Reader stReader{strPath, ulSlash == std::string::npos ? "" : strPath.substr(0, ulSlash + 1), pstSpec};
    pstSpec->strManifest = strPath;
    char* pszLine = nullptr;
    size_t ulCap = 0;
    ssize_t lLen;
    int iRet = 0;
    while (iRet == 0 && (lLen = getline(&pszLine, &ulCap, stFile.get())) >= 0) {
        ++stReader.ulLine;
        size_t ulLen = static_cast<size_t>(lLen);
        if (ulLen > MANIFEST_MAX_LINE || stReader.ulLine > MANIFEST_MAX_LINES) {
            iRet = FWPACK_Fail(stReader.Where(), "line longer than %zu characters, or more than %zu lines",
                               MANIFEST_MAX_LINE, MANIFEST_MAX_LINES);
        } else if (memchr(pszLine, '\0', ulLen) != nullptr) {
            iRet = FWPACK_Fail(stReader.Where(), "not a text line (NUL byte)");
        } else {
            iRet = stReader.Line(std::string_view(pszLine, ulLen));
        }
    }
    free(pszLine);
    if (iRet != 0) {
        return iRet;
    }
    if (ferror(stFile.get()) != 0) {
        return FWPACK_Fail(strPath, "cannot read the manifest: %s", strerror(errno));
    }
    if (!pstSpec->bHaveInner || !pstSpec->bHavePub || pstSpec->vecBoards.empty()) {
        return FWPACK_Fail(strPath + ":" + std::to_string(stReader.ulLine), "the manifest has no %s line",
                           !pstSpec->bHaveInner ? "inner" : !pstSpec->bHavePub ? "pub" : "board");
    }
    return 0;
}
