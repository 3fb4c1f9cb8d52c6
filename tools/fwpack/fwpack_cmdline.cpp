// fwpack create's command line: options into a package description, or a manifest.
#include <string>
#include <string_view>

#include "fwpack_create.h"
#include "fwpack_io.h"
#include "fwpack_kinds.h"
#include "fwpack_manifest.h"

namespace {

// Splits "N=VALUE"; the slot number must be below FWPACK_MAX_SLOTS.
bool SplitSlotArg(const std::string& strArg, uint32_t* pulSlot, std::string* pstrValue)
{
    // The first '=' ends the number, so "3=a=b.bin" gives slot 3 and the value "a=b.bin". An empty
    // value is not refused here; callers that need one check it themselves.
    size_t ulEq = strArg.find('=');
    uint64_t ullSlot = 0;
    // The test for a missing '=' has to come first, since the substr after it uses the position
    // found. The range is checked on 64 bits, before the number is narrowed.
    if (ulEq == std::string::npos || !FWPACK_ParseU64(std::string_view(strArg).substr(0, ulEq), &ullSlot) ||
        ullSlot >= FWPACK_MAX_SLOTS) {
        return false;
    }
    *pulSlot = static_cast<uint32_t>(ullSlot);
    *pstrValue = strArg.substr(ulEq + 1);
    return true;
}

// The tool names of all kinds with a space between them, for the error messages of --kind.
std::string KindWords()
{
    std::string str;
    for (const FWPACK_KIND_S* pstKind : FWPACK_Kinds()) {
        str += str.empty() ? "" : " ";
        str += pstKind->pszTool;
    }
    return str;
}

// The command line's words into the description; 0 or the exit status after the report.
int ParseCreate(int argc, char** argv, FWPACK_SPEC_S* pstSpec, std::string* pstrManifest, bool* pbOther)
{
    // The words start at index 0, so the caller has already taken off the program and command
    // names.
    for (int i = 0; i < argc; ++i) {
        std::string strOpt = argv[i];
        std::string strValue;
        bool bInline = false;
        size_t ulEq = strOpt.find('=');
        // Only words with two dashes carry their value after '='. "--slot=3=a.bin" is cut at its
        // first '=' into "--slot" and "3=a.bin", the same pair that "--slot 3=a.bin" gives.
        if (strOpt.rfind("--", 0) == 0 && ulEq != std::string::npos) {
            strValue = strOpt.substr(ulEq + 1);
            strOpt = strOpt.substr(0, ulEq);
            // Kept apart from the value because that may be empty: "--field2=" sets an empty field
            // and must not take the next word as its value.
            bInline = true;
        }
        if (strOpt != "-o" && strOpt != "--output" && strOpt != "--manifest") {
            *pbOther = true;
        }
        // Handled before a value is fetched, as this option has none and would otherwise swallow
        // the next word.
        if (strOpt == "--no-crc") {
            pstSpec->bNoCrc = true;
            continue;
        }
        if (!bInline) {
            if (i + 1 >= argc) {
                return FWPACK_UsageError("option %s needs a value", strOpt.c_str());
            }
            strValue = argv[++i];
        }
        // Rebuilt with a space, so that a message reads the same for "--slot=3=a.bin" and "--slot
        // 3=a.bin".
        std::string strWhere = strOpt + " " + strValue;
        if (strOpt == "-o" || strOpt == "--output") {
            pstSpec->strOut = strValue;
        } else if (strOpt == "--manifest") {
            *pstrManifest = strValue;
        } else if (strOpt == "--inner") {
            // The flag tells an empty version from one not given; FWPACK_BuildPackage insists on
            // the flag, not on the text.
            pstSpec->strInner = strValue;
            pstSpec->bHaveInner = true;
        } else if (strOpt == "--pub") {
            pstSpec->strPub = strValue;
            pstSpec->bHavePub = true;
        } else if (strOpt == "--field2") {
            pstSpec->strField2 = strValue;
        } else if (strOpt == "--board") {
            pstSpec->vecBoards.push_back(strValue);
        } else if (strOpt == "--crc") {
            pstSpec->strCrcText = strValue;
            pstSpec->bHaveCrcText = true;
        } else if (strOpt == "--slot") {
            FWPACK_INPUT_S stIn{nullptr, 0, "", strWhere, false};
            if (!SplitSlotArg(strValue, &stIn.ulSlot, &stIn.strFile) || stIn.strFile.empty()) {
                return FWPACK_Fail(strWhere, "expected N=FILE with N below %u", FWPACK_MAX_SLOTS);
            }
            pstSpec->vecInputs.push_back(stIn);
        } else if (strOpt == "--kind") {
            // Split at the first '=' as for slots, so the file name may contain others. A '=' in
            // the last place means that the file name is empty.
            size_t ulKindEq = strValue.find('=');
            FWPACK_INPUT_S stIn{nullptr, 0, "", strWhere, false};
            if (ulKindEq == std::string::npos || ulKindEq + 1 == strValue.size()) {
                return FWPACK_Fail(strWhere, "expected NAME=FILE (kinds: %s)", KindWords().c_str());
            }
            // The slot stays 0 for now. It depends on the profile, and --profile may still follow,
            // so FWPACK_BuildPackage places the input later.
            stIn.pstKind = FWPACK_FindKind(std::string_view(strValue).substr(0, ulKindEq));
            if (stIn.pstKind == nullptr) {
                return FWPACK_Fail(strWhere, "unknown kind \"%s\" (kinds: %s)", strValue.substr(0, ulKindEq).c_str(),
                                   KindWords().c_str());
            }
            stIn.strFile = strValue.substr(ulKindEq + 1);
            pstSpec->vecInputs.push_back(stIn);
        } else if (strOpt == "--flash-offset") {
            uint32_t ulSlot = 0;
            std::string strOff;
            uint64_t ullOff = 0;
            if (!SplitSlotArg(strValue, &ulSlot, &strOff) || !FWPACK_ParseU64(strOff, &ullOff) || ullOff > UINT32_MAX) {
                return FWPACK_Fail(strWhere, "expected N=OFFSET (32-bit, decimal or 0x hex)");
            }
            pstSpec->vecFlash.push_back({ulSlot, static_cast<uint32_t>(ullOff)});
        } else if (strOpt == "--slots") {
            uint64_t ullCount = 0;
            // The count may equal the limit, unlike a slot number: 65536 slots are numbered 0 to
            // 65535.
            if (!FWPACK_ParseU64(strValue, &ullCount) || ullCount > FWPACK_MAX_SLOTS) {
                return FWPACK_Fail(strWhere, "expected a count up to %u", FWPACK_MAX_SLOTS);
            }
            pstSpec->ulCount = static_cast<uint32_t>(ullCount);
            pstSpec->bHaveCount = true;
        } else if (strOpt == "--profile") {
            // The lookup here only makes the message name the option. Just the number is kept, and
            // FWPACK_BuildPackage looks the profile up again.
            uint64_t ullProfile = 0;
            FWPACK_PROFILE_S stProfile{};
            if (!FWPACK_ParseU64(strValue, &ullProfile) || ullProfile > UINT32_MAX ||
                FWPACK_FindProfile(static_cast<uint32_t>(ullProfile), &stProfile) != 0) {
                return FWPACK_Fail(strWhere, "no such board profile (the tool has 0 to 9)");
            }
            pstSpec->ulProfile = static_cast<uint32_t>(ullProfile);
        } else {
            return FWPACK_UsageError("unknown option %s", strOpt.c_str());
        }
    }
    return 0;
}

} // namespace

int FWPACK_CmdCreate(int argc, char** argv)
{
    FWPACK_SPEC_S stSpec;
    std::string strManifest;
    bool bOther = false;
    if (int iRet = ParseCreate(argc, argv, &stSpec, &strManifest, &bOther); iRet != 0) {
        return iRet;
    }
    if (stSpec.strOut.empty()) {
        return FWPACK_UsageError("create needs -o OUT");
    }
    if (!strManifest.empty()) {
        // Checked after the whole line is parsed, so an option before --manifest is refused just
        // like one after it.
        if (bOther) {
            return FWPACK_Fail(strManifest, "the manifest describes the whole package; only -o goes with --manifest");
        }
        // The output named by -o is put back after the manifest is read into the same description,
        // so it holds whatever the reader leaves in that field.
        std::string strOut = stSpec.strOut;
        if (int iRet = FWPACK_ReadManifest(strManifest, &stSpec); iRet != 0) {
            return iRet;
        }
        stSpec.strOut = strOut;
    }
    return FWPACK_BuildPackage(stSpec);
}
