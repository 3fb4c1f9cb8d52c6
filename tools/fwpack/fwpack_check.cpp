// fwpack: a package read with the tool's own reader, and what the device would refuse in it.
// Every check calls the code the device runs (package reader, head splitter, board list
// check, version parser, checksum), so fwpack and the device cannot disagree.
#include "fwpack_check.h"

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fwpack_io.h"
#include "fwpack_kinds.h"
#include "update_args.h"
#include "update_handover.h"
#include "ver_cmp.h"

namespace {

// The machine of the recorder boards (armhf): 32-bit, little-endian, ARM.
constexpr UPDATE_ELF_ID_S kBoardElf = {1, 1, 40};

// While it lives, the console copies of the device code's messages go to memory instead of
// standard output; Text() gives what was written.
class DeviceConsole {
public:
    DeviceConsole()
    {
        fflush(stdout);
        m_mem.reset(memfd_create("fwpack-console", MFD_CLOEXEC));
        m_saved.reset(fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3));
        if (m_mem && m_saved && dup2(m_mem.get(), STDOUT_FILENO) < 0) {
            m_saved.reset();
        }
    }
    ~DeviceConsole() { Restore(); }
    DeviceConsole(const DeviceConsole&) = delete;
    DeviceConsole& operator=(const DeviceConsole&) = delete;

    /// The last line written, without its line end.
    std::string LastLine()
    {
        Restore();
        std::string str;
        char szBuf[4096];
        ssize_t lGot;
        off_t lPos = 0;
        while (m_mem && (lGot = pread(m_mem.get(), szBuf, sizeof(szBuf), lPos)) > 0) {
            str.append(szBuf, static_cast<size_t>(lGot));
            lPos += lGot;
        }
        while (!str.empty() && str.back() == '\n') {
            str.pop_back();
        }
        size_t ulNl = str.find_last_of('\n');
        return ulNl == std::string::npos ? str : str.substr(ulNl + 1);
    }

private:
    void Restore()
    {
        if (m_saved) {
            fflush(stdout);
            dup2(m_saved.get(), STDOUT_FILENO);
            m_saved.reset();
        }
    }
    UniqueFd m_mem;
    UniqueFd m_saved;
};

std::string FieldText(const char* p, size_t ulSize)
{
    return std::string(p, strnlen(p, ulSize));
}

template <typename... Args>
std::string Format(const char* pszFmt, Args... args)
{
    char szText[512];
    snprintf(szText, sizeof(szText), pszFmt, args...);
    return szText;
}

} // namespace

int FWPACK_OpenPackage(const std::string& strFile, FWPACK_PACKAGE_S* pstPkg)
{
    FWPACK_PACKAGE_S& stPkg = *pstPkg;
    stPkg.strFile = strFile;
    stPkg.fd.reset(open(strFile.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat stSt {};
    if (!stPkg.fd || fstat(stPkg.fd.get(), &stSt) != 0) {
        return FWPACK_Fail(strFile, "cannot open: %s", strerror(errno));
    }
    if (!S_ISREG(stSt.st_mode)) {
        return FWPACK_Fail(strFile, "not a regular file");
    }
    stPkg.ullSize = static_cast<uint64_t>(stSt.st_size);

    // The device's reader, with its messages kept for the reason.
    UniqueMem<UPDATE_FILE_STRUCT_S> table;
    {
        DeviceConsole console;
        table = UniqueMem<UPDATE_FILE_STRUCT_S>(UPDATE_ParsePackage(strFile.c_str(), &stPkg.ulCount));
        if (!table) {
            std::string strMsg = console.LastLine();
            return FWPACK_Fail(strFile, "the device cannot read the sub-image table: %s", strMsg.c_str());
        }
    }
    stPkg.vecTable.assign(table.get(), table.get() + stPkg.ulCount);

    // Head and list as the device reads them: zero-filled buffers one byte longer than the fields.
    char szHead[UPDATE_PKG_VERSION_SIZE + 1] = {};
    char szList[UPDATE_PKG_COMPAT_SIZE + 1] = {};
    if (FWPACK_ReadAt(stPkg.fd.get(), szHead, UPDATE_PKG_VERSION_SIZE, UPDATE_PKG_VERSION_OFFSET) < 0 ||
        FWPACK_ReadAt(stPkg.fd.get(), szList, UPDATE_PKG_COMPAT_SIZE, UPDATE_PKG_COMPAT_OFFSET) < 0) {
        return FWPACK_Fail(strFile, "cannot read the header: %s", strerror(errno));
    }
    stPkg.strHeadText = FieldText(szHead, UPDATE_PKG_VERSION_SIZE);
    stPkg.strListText = FieldText(szList, UPDATE_PKG_COMPAT_SIZE);
    UPDATE_SplitVersionHead(szHead, &stPkg.stHead);
    if (!stPkg.strListText.empty()) {
        for (size_t ulStart = 0;;) {
            size_t ulPos = stPkg.strListText.find('$', ulStart);
            stPkg.vecBoards.push_back(stPkg.strListText.substr(ulStart, ulPos == std::string::npos ? ulPos : ulPos - ulStart));
            if (ulPos == std::string::npos) {
                break;
            }
            ulStart = ulPos + 1;
        }
    }
    return 0;
}

int FWPACK_CheckSlotData(const FWPACK_PACKAGE_S& stPkg, uint32_t ulSlot)
{
    const UPDATE_FILE_STRUCT_S& stRec = stPkg.vecTable[ulSlot];
    uint64_t ullEnd = static_cast<uint64_t>(stRec.FileOffset) + stRec.FileLength;
    if (stRec.FileLength != 0 && ullEnd > stPkg.ullSize) {
        return FWPACK_Fail(stPkg.strFile, "truncated package: slot %u ends at %" PRIu64 ", file has %" PRIu64 " bytes",
                           ulSlot, ullEnd, stPkg.ullSize);
    }
    return 0;
}

int FWPACK_ReviewPackage(const FWPACK_PACKAGE_S& stPkg, const FWPACK_PROFILE_S& stProfile, const char* pszBoard,
                         FWPACK_REVIEW_S* pstReview)
{
    FWPACK_REVIEW_S& stRev = *pstReview;
    std::vector<std::string>& vecRefuse = stRev.vecRefusals;

    // Board list: the device compares the first 64 entries; an empty entry names no board.
    char szList[UPDATE_PKG_COMPAT_SIZE + 1] = {};
    memcpy(szList, stPkg.strListText.data(), stPkg.strListText.size());
    if (pszBoard != nullptr) {
        DeviceConsole console;
        if (UPDATE_CheckBoardCompatible(szList, pszBoard) != 0) {
            vecRefuse.push_back(Format("board type \"%s\" is not in the package's list: the device ends with -3",
                                       pszBoard));
        }
    } else {
        bool bAny = false;
        for (size_t i = 0; i < stPkg.vecBoards.size() && i < static_cast<size_t>(UPDATE_COMPAT_MAX_ENTRIES); ++i) {
            bAny = bAny || !stPkg.vecBoards[i].empty();
        }
        if (!bAny) {
            vecRefuse.push_back("the compatibility list names no board type: every device ends with -3");
        }
    }
    if (stPkg.vecBoards.size() > static_cast<size_t>(UPDATE_COMPAT_MAX_ENTRIES)) {
        stRev.vecWarnings.push_back(Format("the list has %zu board types; the device examines only the first %d",
                                           stPkg.vecBoards.size(), UPDATE_COMPAT_MAX_ENTRIES));
    }

    // Version gate: an identifier the comparison cannot read is never newer (a test build,
    // ending in "T", always is).
    const char* pszPub = stPkg.stHead.szImagePubVersion;
    size_t ulPubLen = strlen(pszPub);
    char szValue[UPDATE_VER_VALUE_SIZE];
    char szType[UPDATE_VER_TYPE_SIZE];
    int iCFlag = 0;
    if ((ulPubLen == 0 || pszPub[ulPubLen - 1] != 'T') && UPDATE_ParseVersion(pszPub, szValue, szType, &iCFlag) != 1) {
        vecRefuse.push_back(Format("published version \"%s\" is not a valid version identifier: the device ends "
                                   "with -2 unless forced", pszPub));
    }

    // Checksum: a head without a fourth field leaves the expected value at 0.
    stRev.bCrcStored = stPkg.stHead.iFields >= 4;
    stRev.ulCrcStored = stRev.bCrcStored ? UPDATE_ParseCrcSum(stPkg.stHead.szCrcSum) : 0;
    if (UPDATE_CountFileCrc(stPkg.fd.get(), &stRev.ulCrcComputed) != 0) {
        return FWPACK_Fail(stPkg.strFile, "cannot read the body: %s", strerror(errno));
    }
    if (stRev.ulCrcStored != stRev.ulCrcComputed) {
        vecRefuse.push_back(stRev.bCrcStored
                                ? Format("checksum mismatch: head says %u, body has %u: the device ends with -4",
                                         stRev.ulCrcStored, stRev.ulCrcComputed)
                                : Format("checksum mismatch: the head has no checksum field (body %u): the device "
                                         "ends with -4", stRev.ulCrcComputed));
    }

    // The board of the profile: each kind's slot against its partition, and runs that fail.
    const BOARD_PROFILE_S& stBoard = *stProfile.pstProfile;
    uint32_t ulAll = stBoard.ulSupportType & UPDATE_TYPE_ALL;
    for (const FWPACK_KIND_S* pstKind : FWPACK_Kinds()) {
        const FWPACK_KIND_S& stKind = *pstKind;
        uint32_t ulSlot = 0;
        if (FWPACK_KindSlot(stProfile, stKind, &ulSlot, nullptr, 0) != 0) {
            continue;
        }
        const UPDATE_FILE_STRUCT_S* pstRec = UPDATE_GetFileStruct(stPkg.vecTable.data(), stPkg.ulCount, ulSlot);
        if (stKind.cRow < 0) {
            // The hand-over runs the update tool as /tmp/busybox, only when it is a program for
            // the board's machine: every board of the profiles runs 32-bit little-endian ARM.
            UPDATE_ELF_ID_S stId{};
            if (stKind.usBit == UPDATE_TYPE_SELF && pstRec != nullptr && pstRec->FileLength != 0) {
                if (UPDATE_ReadElfId(stPkg.fd.get(), pstRec->FileOffset, &stId) != 0) {
                    stRev.vecWarnings.push_back(
                        Format("slot %u (update) holds no ELF program: the hand-over to it fails", ulSlot));
                } else if (stId.ucClass != kBoardElf.ucClass || stId.ucData != kBoardElf.ucData ||
                           stId.usMachine != kBoardElf.usMachine) {
                    stRev.vecWarnings.push_back(Format("slot %u (update) is a program for %s, the board of profile %u "
                                                       "runs %s programs: the device refuses to hand over to it",
                                                       ulSlot, UPDATE_ElfMachineName(stId), stProfile.ulId,
                                                       UPDATE_ElfMachineName(kBoardElf)));
                }
            }
            continue;
        }
        const FLASH_PART_S* pstPart = FWPACK_KindPartition(stProfile, stKind);
        if (pstRec != nullptr && pstPart != nullptr && pstRec->FileLength > pstPart->ulSize) {
            vecRefuse.push_back(Format("slot %u (%s) holds %u bytes, more than its partition \"%.16s\" of profile %u "
                                       "(%u bytes): the device does not install %s", ulSlot, stKind.pszTool,
                                       pstRec->FileLength, pstPart->szName, stProfile.ulId, pstPart->ulSize,
                                       stKind.pszTool));
        }
        if (pstRec != nullptr && pstRec->FileLength != 0) {
            continue;
        }
        if (pstRec != nullptr && pstRec->FileName[0] != '\0') {
            stRev.vecWarnings.push_back(Format("slot %u (%s) names \"%s\" but is empty: a run for %s fails on "
                                               "profile %u", ulSlot, stKind.pszTool, pstRec->FileName,
                                               stKind.pszTool, stProfile.ulId));
        } else if ((stKind.usBit & ulAll) != 0 && stKind.stStep.eRule == UPDATE_STEP_E::EndsCall) {
            // The web step of an "all" run goes on without its image; kernel and program fail.
            stRev.vecWarnings.push_back(Format("slot %u (%s) is empty: an \"all\" run fails on profile %u", ulSlot,
                                               stKind.pszTool, stProfile.ulId));
        }
    }
    for (uint32_t i = 0; i < stPkg.ulCount; ++i) {
        if (stPkg.vecTable[i].FileLength != 0 && FWPACK_KindOfSlot(stProfile, i) == nullptr) {
            stRev.vecWarnings.push_back(Format("slot %u holds %u bytes that profile %u installs nowhere", i,
                                               stPkg.vecTable[i].FileLength, stProfile.ulId));
        }
    }
    return 0;
}
