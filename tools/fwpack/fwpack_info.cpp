// fwpack info, verify and extract: reading a package as the device reads it.
#include "fwpack_info.h"

#include <cinttypes>
#include <cstring>
#include <string>

#include "fwpack_check.h"
#include "fwpack_io.h"
#include "fwpack_kinds.h"
#include "fwpack_sign.h"

namespace {

// Options shared by info and verify: [--json] [--profile N] [--board TYPE] FILE.
struct ReadArgs {
    bool bJson = false;
    std::string strFile;
    FWPACK_PROFILE_S stProfile{};
    // Set apart from the text so that an empty board type is still checked, while no --board at
    // all skips that check.
    bool bBoard = false;
    std::string strBoard;
    std::vector<std::string> vecKeys; // verify --key: public keys the signature is checked against
};

// bAllowJson also tells the two commands apart: true admits --json for info, false admits --key
// for verify. An option that needs a value but comes last matches no branch and ends in the usage
// message.
int ParseReadArgs(int argc, char** argv, bool bAllowJson, const char* pszUsage, ReadArgs* pstArgs)
{
    uint32_t ulProfile = 0;
    for (int i = 0; i < argc; ++i) {
        std::string_view sv = argv[i];
        if (bAllowJson && sv == "--json") {
            pstArgs->bJson = true;
        } else if (!bAllowJson && sv == "--key" && i + 1 < argc) {
            pstArgs->vecKeys.emplace_back(argv[++i]);
        } else if ((sv == "--profile" || sv == "--board") && i + 1 < argc) {
            // Both options share the test for a following word. A board type is kept as it is,
            // while a profile must first parse as a 32-bit number.
            if (sv == "--board") {
                pstArgs->bBoard = true;
                pstArgs->strBoard = argv[++i];
                continue;
            }
            uint64_t ullId = 0;
            if (!FWPACK_ParseU64(argv[++i], &ullId) || ullId > UINT32_MAX) {
                return FWPACK_Fail(std::string("--profile ") + argv[i], "no such board profile (the tool has 0 to 9)");
            }
            ulProfile = static_cast<uint32_t>(ullId);
        } else if (pstArgs->strFile.empty() && !sv.empty() && sv[0] != '-') {
            // Takes one file only; a second word without a dash falls through to the usage
            // message. A file whose name starts with '-' has to be written as "./-name".
            pstArgs->strFile = argv[i];
        } else {
            return FWPACK_UsageError("%s", pszUsage);
        }
    }
    if (pstArgs->strFile.empty()) {
        return FWPACK_UsageError("%s", pszUsage);
    }
    // Looked up after the loop, so the default profile 0 is filled in as well, and of several
    // --profile options the last one counts.
    if (FWPACK_FindProfile(ulProfile, &pstArgs->stProfile) != 0) {
        return FWPACK_Fail("--profile " + std::to_string(ulProfile), "no such board profile (the tool has 0 to 9)");
    }
    return 0;
}

// Opens, checks every slot's data and reviews the package.
int ReadAndReview(const ReadArgs& stArgs, FWPACK_PACKAGE_S* pstPkg, FWPACK_REVIEW_S* pstRev)
{
    // The order matters: the table must be read before the slots can be tested, and all slot data
    // must lie inside the file before the review reads the body. A failure in any step ends the
    // command without a report on the package.
    if (int iRet = FWPACK_OpenPackage(stArgs.strFile, pstPkg); iRet != 0) {
        return iRet;
    }
    for (uint32_t i = 0; i < pstPkg->ulCount; ++i) {
        if (int iRet = FWPACK_CheckSlotData(*pstPkg, i); iRet != 0) {
            return iRet;
        }
    }
    return FWPACK_ReviewPackage(*pstPkg, stArgs.stProfile, stArgs.bBoard ? stArgs.strBoard.c_str() : nullptr,
                                pstRev);
}

// Begins with a comma, so it may only follow another member of an open object. An empty list
// prints as [].
void PrintJsonList(const char* pszKey, const std::vector<std::string>& vec)
{
    printf(", \"%s\": [", pszKey);
    for (size_t i = 0; i < vec.size(); ++i) {
        printf(i != 0 ? ", " : "");
        FWPACK_PrintJsonString(vec[i]);
    }
    printf("]");
}

// Prints one object on one line. Each piece brings its own leading comma, so a new member has to
// keep to that pattern.
void PrintJson(const FWPACK_PACKAGE_S& stPkg, const FWPACK_REVIEW_S& stRev, const FWPACK_PROFILE_S& stProfile)
{
    const UPDATE_VERSION_HEAD_S& stHead = stPkg.stHead;
    printf("{\"file\": ");
    FWPACK_PrintJsonString(stPkg.strFile);
    printf(", \"size\": %" PRIu64 ", \"head\": ", stPkg.ullSize);
    FWPACK_PrintJsonString(stPkg.strHeadText);
    printf(", \"inner\": ");
    FWPACK_PrintJsonString(stHead.szImageInnerVersion);
    printf(", \"field2\": ");
    FWPACK_PrintJsonString(stHead.szField2);
    printf(", \"pub\": ");
    FWPACK_PrintJsonString(stHead.szImagePubVersion);
    printf(", \"crc_text\": ");
    // null means that the head has no fourth field, while a field that is there but empty prints
    // as an empty string.
    if (stRev.bCrcStored) {
        FWPACK_PrintJsonString(stHead.szCrcSum);
    } else {
        printf("null");
    }
    // Without a fourth field the stored value is 0, so crc_ok is then true only if the computed
    // sum happens to be 0 as well.
    printf(", \"crc_stored\": %u, \"crc_computed\": %u, \"crc_ok\": %s", stRev.ulCrcStored, stRev.ulCrcComputed,
           stRev.ulCrcStored == stRev.ulCrcComputed ? "true" : "false");
    PrintJsonList("boards", stPkg.vecBoards);
    printf(", \"profile\": %u, \"count\": %u, \"slots\": [", stProfile.ulId, stPkg.ulCount);
    for (uint32_t i = 0; i < stPkg.ulCount; ++i) {
        const UPDATE_FILE_STRUCT_S& stRec = stPkg.vecTable[i];
        // The kind is not stored in the package. It is what the chosen profile has in this slot,
        // so another --profile can name the same slot differently.
        const FWPACK_KIND_S* pstKind = FWPACK_KindOfSlot(stProfile, i);
        printf("%s{\"slot\": %u, \"kind\": ", i != 0 ? ", " : "", i);
        if (pstKind != nullptr) {
            FWPACK_PrintJsonString(pstKind->pszTool);
        } else {
            printf("null");
        }
        printf(", \"name\": ");
        FWPACK_PrintJsonString(stRec.FileName);
        printf(", \"length\": %u, \"offset\": %u, \"flash_offset\": %u}", stRec.FileLength, stRec.FileOffset,
               stRec.FlashOffset);
    }
    // Depends on the refusals alone; a package with warnings still counts as accepted.
    printf("], \"accepted\": %s", stRev.vecRefusals.empty() ? "true" : "false");
    PrintJsonList("refusals", stRev.vecRefusals);
    PrintJsonList("warnings", stRev.vecWarnings);
    // "key" is the last signature's, the one a tool reading one signature checks.
    const std::vector<std::string> vecFpr = FWPACK_SignaturesOf(stPkg.fd.get());
    printf(", \"signed\": %s, \"key\": ", vecFpr.empty() ? "false" : "true");
    if (!vecFpr.empty()) {
        FWPACK_PrintJsonString(vecFpr.back().c_str());
    } else {
        printf("null");
    }
    PrintJsonList("signatures", vecFpr);
    UPDATE_DIGEST_BLOCK_S stDigests{};
    printf(", \"digests\": ");
    // Only a result of 1 fills the list. Any other result prints null, which keeps "no digests"
    // apart from an empty list.
    if (FWPACK_DigestsOf(stPkg.fd.get(), &stDigests) == 1) {
        printf("[");
        for (uint32_t i = 0; i < stDigests.ulCount; ++i) {
            char szHex[65];
            // Each call writes two digits and a NUL, which the next call overwrites. The last one,
            // at position 62, puts its NUL at 64, the final byte of the buffer.
            for (int j = 0; j < 32; ++j) {
                snprintf(szHex + 2 * j, 3, "%02x", stDigests.astEntry[i].aucDigest[j]);
            }
            printf("%s{\"slot\": %u, \"length\": %u, \"sha256\": \"%s\"}", i == 0 ? "" : ", ",
                   stDigests.astEntry[i].ulSlot, stDigests.astEntry[i].ulLength, szHex);
        }
        printf("]");
    } else {
        printf("null");
    }
    printf("}\n");
}

void PrintText(const FWPACK_PACKAGE_S& stPkg, const FWPACK_REVIEW_S& stRev, const FWPACK_PROFILE_S& stProfile)
{
    const UPDATE_VERSION_HEAD_S& stHead = stPkg.stHead;
    printf("file: %s (%" PRIu64 " bytes)\n", stPkg.strFile.c_str(), stPkg.ullSize);
    printf("head: %s\n", stPkg.strHeadText.c_str());
    printf("inner: %s\n", stHead.szImageInnerVersion);
    printf("field2: %s\n", stHead.szField2);
    printf("pub: %s\n", stHead.szImagePubVersion);
    // "(none)" stands for a head without a fourth field; the checksum line further down then
    // compares the computed sum with 0.
    printf("crc: %s\n", stRev.bCrcStored ? stHead.szCrcSum : "(none)");
    printf("boards: %zu\n", stPkg.vecBoards.size());
    for (const std::string& strBoard : stPkg.vecBoards) {
        printf("  %s\n", strBoard.c_str());
    }
    printf("slots: %u (kinds of board profile %u)\n", stPkg.ulCount, stProfile.ulId);
    printf("  %-4s %-13s %-24s %10s %10s %10s\n", "slot", "kind", "name", "length", "offset", "flash");
    for (uint32_t i = 0; i < stPkg.ulCount; ++i) {
        const UPDATE_FILE_STRUCT_S& stRec = stPkg.vecTable[i];
        const FWPACK_KIND_S* pstKind = FWPACK_KindOfSlot(stProfile, i);
        // The widths repeat those of the heading line above and have to change together with them.
        // A longer name is not cut but pushes its row to the right.
        printf("  %-4u %-13s %-24s %10u %10u 0x%08x\n", i, pstKind != nullptr ? pstKind->pszTool : "-",
               stRec.FileName[0] != '\0' ? stRec.FileName : "-", stRec.FileLength, stRec.FileOffset, stRec.FlashOffset);
    }
    printf("checksum: %s (stored %u, computed %u)\n", stRev.ulCrcStored == stRev.ulCrcComputed ? "ok" : "MISMATCH",
           stRev.ulCrcStored, stRev.ulCrcComputed);
    for (const std::string& str : stRev.vecRefusals) {
        printf("refused: %s\n", str.c_str());
    }
    for (const std::string& str : stRev.vecWarnings) {
        printf("warning: %s\n", str.c_str());
    }
    const std::vector<std::string> vecFpr = FWPACK_SignaturesOf(stPkg.fd.get());
    if (vecFpr.empty()) {
        printf("signature: none\n");
    } else if (vecFpr.size() == 1) {
        printf("signature: key %s\n", vecFpr[0].c_str());
    }
    // The size test in the condition keeps this loop for two or more signatures, as a single one
    // has already been printed without a number.
    for (size_t i = 0; vecFpr.size() > 1 && i < vecFpr.size(); ++i) {
        printf("signature %zu of %zu: key %s\n", i + 1, vecFpr.size(), vecFpr[i].c_str());
    }
    UPDATE_DIGEST_BLOCK_S stDigests{};
    if (FWPACK_DigestsOf(stPkg.fd.get(), &stDigests) == 1) {
        printf("digests: %u (signed)\n", stDigests.ulCount);
        for (uint32_t i = 0; i < stDigests.ulCount; ++i) {
            char szHex[65];
            for (int j = 0; j < 32; ++j) {
                snprintf(szHex + 2 * j, 3, "%02x", stDigests.astEntry[i].aucDigest[j]);
            }
            printf("  slot %u: %u bytes, sha256 %s\n", stDigests.astEntry[i].ulSlot, stDigests.astEntry[i].ulLength,
                   szHex);
        }
    } else {
        printf("digests: none\n");
    }
}

} // namespace

// The full report is printed for a refused package too, and only the exit status tells the
// difference. Signatures are listed but not checked against a key.
int FWPACK_CmdInfo(int argc, char** argv)
{
    ReadArgs stArgs;
    if (int iRet = ParseReadArgs(argc, argv, true, "info takes [--json] [--profile N] [--board TYPE] FILE", &stArgs);
        iRet != 0) {
        return iRet;
    }
    FWPACK_PACKAGE_S stPkg;
    FWPACK_REVIEW_S stRev;
    if (int iRet = ReadAndReview(stArgs, &stPkg, &stRev); iRet != 0) {
        return iRet;
    }
    if (stArgs.bJson) {
        PrintJson(stPkg, stRev, stArgs.stProfile);
    } else {
        PrintText(stPkg, stRev, stArgs.stProfile);
    }
    return stRev.vecRefusals.empty() ? 0 : FWPACK_EXIT_REFUSED;
}

// Prints the verdict and the refusals on stdout and the warnings on stderr. Warnings leave the
// exit status alone, so a script sees only refusals, unreadable input and the result of the key
// check.
int FWPACK_CmdVerify(int argc, char** argv)
{
    ReadArgs stArgs;
    if (int iRet = ParseReadArgs(argc, argv, false, "verify takes [--profile N] [--board TYPE] [--key PUBLIC.pem ...] FILE",
                                 &stArgs);
        iRet != 0) {
        return iRet;
    }
    FWPACK_PACKAGE_S stPkg;
    FWPACK_REVIEW_S stRev;
    if (int iRet = ReadAndReview(stArgs, &stPkg, &stRev); iRet != 0) {
        return iRet;
    }
    const char* pszFile = stArgs.strFile.c_str();
    // A wrong checksum is itself one of the refusals, so this line may be printed only when there
    // are none.
    if (stRev.vecRefusals.empty()) {
        printf("%s: checksum ok (%u)\n", pszFile, stRev.ulCrcComputed);
    }
    for (const std::string& str : stRev.vecRefusals) {
        printf("%s: refused: %s\n", pszFile, str.c_str());
    }
    // stdout may be buffered while stderr is not. Without the flush, the warnings could appear
    // ahead of the lines above when both go to the same place.
    fflush(stdout);
    for (const std::string& str : stRev.vecWarnings) {
        fprintf(stderr, "fwpack: %s: warning: %s\n", pszFile, str.c_str());
    }
    // A refused package returns here even if keys were given, so its signature is not looked at.
    if (!stRev.vecRefusals.empty()) {
        return FWPACK_EXIT_REFUSED;
    }
    // Without --key the result is 0 whether or not the package is signed.
    return stArgs.vecKeys.empty() ? 0 : FWPACK_VerifySignature(pszFile, stArgs.vecKeys);
}

int FWPACK_CmdExtract(int argc, char** argv)
{
    if (argc != 3) {
        return FWPACK_UsageError("extract takes FILE SLOT OUT");
    }
    FWPACK_PACKAGE_S stPkg;
    if (int iRet = FWPACK_OpenPackage(argv[0], &stPkg); iRet != 0) {
        return iRet;
    }
    uint64_t ullSlot = 0;
    // Parsed after the package is opened, because the range test needs its count; a bad package is
    // therefore reported before a bad slot.
    if (!FWPACK_ParseU64(argv[1], &ullSlot)) {
        return FWPACK_Fail(argv[0], "slot \"%s\" is not a number", argv[1]);
    }
    // Compared as 64 bits before the cast: 4294967296 would otherwise turn into slot 0 and extract
    // the wrong data.
    if (ullSlot >= stPkg.ulCount) {
        return FWPACK_Fail(argv[0], "slot %" PRIu64 " out of range (the package has %u)", ullSlot, stPkg.ulCount);
    }
    uint32_t ulSlot = static_cast<uint32_t>(ullSlot);
    // Tests the data of this slot alone, and no review is made. A package that verify refuses can
    // thus still be taken apart, as long as it opens.
    if (int iRet = FWPACK_CheckSlotData(stPkg, ulSlot); iRet != 0) {
        return iRet;
    }
    const UPDATE_FILE_STRUCT_S& stRec = stPkg.vecTable[ulSlot];
    FwpackOutput out;
    if (int iRet = out.Open(argv[2]); iRet != 0) {
        return iRet;
    }
    // Takes the package by its path again, not through the descriptor in stPkg, and writes to the
    // name that the output object gives, not to OUT directly. Commit comes only after it succeeds.
    // An empty slot passes length 0.
    if (UPDATE_UnpackFile(argv[0], stRec.FileOffset, stRec.FileLength, out.name()) != 0) {
        return FWPACK_Fail(argv[2], "cannot unpack slot %u of %s", ulSlot, argv[0]);
    }
    return out.Commit(0644);
}
