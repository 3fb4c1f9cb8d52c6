// OEM customization archive: extraction and the four loads, and the manufacturing-
// information template adapted to the device's own identity values.
#include "update_custom.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <string>
#include <vector>
#include <zlib.h>

#include "update_cmd.h"
#include "update_custom_archive.h"
#include "update_devpath.h"
#include "update_fileio.h"
#include "update_log.h"
#include "update_raii.h"
#include "update_workfile.h"

namespace {

constexpr size_t kBufSize = 512;  // a line, the nvram line and each command line

struct IDENTITY_KEY_S {
    const char* pszKey;
    const char* pszCmd;
};

// Tested in this order; the first whose name begins the line's key wins.
constexpr IDENTITY_KEY_S kIdentityKeys[] = {
    {"DEVICE_SERIAL_NUMBER", "cat /proc/nvram | grep DEVICE_SERIAL_NUMBER"},
    {"MAC_ADDRESS", "cat /proc/nvram | grep MAC_ADDRESS"},
    {"BOARD_SERIAL_NUMBER", "cat /proc/nvram | grep BOARD_SERIAL_NUMBER"},
};

// A command line of the customization steps, in a buffer of its own (ShellLine: paths go in as
// one shell word, as they are when made only of plain characters).
struct CmdBuffer {
    char szBuf[kBufSize] = {};
};
class CmdLine : private CmdBuffer, public ShellLine {
public:
    CmdLine() : ShellLine(szBuf, sizeof(szBuf)) {}
};

bool FileExists(const char* pszPath) { return access(pszPath, F_OK) == 0; }

// "/tmp/oem/<name>" into szPath; false when it does not fit.
bool OemPath(const char* pszName, char (&szPath)[kBufSize])
{
    int iLen = snprintf(szPath, sizeof(szPath), "%s/%s", UPDATE_OEM_DIR, pszName);
    return iLen > 0 && static_cast<size_t>(iLen) < sizeof(szPath);
}

// Logs the command and runs it; a command that did not fit its buffer is not run.
int RecordAndRun(const CmdLine& cmd)
{
    if (!cmd.Ok()) {
        UPDATE_RECORD("command line too long: %.64s...", cmd.Get());
        return -1;
    }
    UPDATE_RECORD("%s", cmd.Get());
    return UPDATE_ExecCmd(cmd.Get());
}

// The key of a line: its first run of characters without a colon, leading colons skipped.
std::string_view LineKey(const char* pszLine)
{
    const char* p = pszLine;
    while (*p == ':') {
        ++p;
    }
    const char* pszEnd = strchrnul(p, ':');
    return std::string_view(p, static_cast<size_t>(pszEnd - p));
}

// The device's line for a key, from the nvram view. false when it gives none.
bool ReadNvramLine(const char* pszCmd, char (&szLine)[kBufSize])
{
    UniquePipe pipe(popen(pszCmd, "re"));
    if (!pipe) {
        return false;
    }
    bool bGot = fgets(szLine, sizeof(szLine), pipe.get()) != nullptr;
    pipe.close();
    return bGot;
}

// ---- Archive check before extraction --------------------------------------------------
//
// The archive is extracted into "/tmp" by the device's unzip, which may take member names as
// they stand. Before it runs, every member is checked: a name that is absolute or climbs out
// with a ".." component, and a symbolic link (through which a later member could be written
// elsewhere), refuse the whole archive. Names are taken from both places an extractor may
// read them (the central directory and each member's local header), and the members must
// follow one another without gaps, so no member is hidden from the check.

// Only the members below "oem/" (where the customization's files sit) are extracted; any
// other member stays in the archive.
constexpr std::string_view kOemPrefix = "oem/";

constexpr uint32_t kZipEndSig = 0x06054b50;
constexpr uint32_t kZipCentralSig = 0x02014b50;
constexpr uint32_t kZipLocalSig = 0x04034b50;
constexpr uint32_t kZipDescriptorSig = 0x08074b50;
constexpr size_t kZipEndSize = 22;
constexpr size_t kZipEndSearch = kZipEndSize + 0xFFFF;  // the record plus the longest comment
constexpr size_t kZipCentralSize = 46;
constexpr size_t kZipLocalSize = 30;
constexpr uint32_t kZipMaxCentral = 4U * 1024U * 1024U;  // a customization archive's directory

uint32_t Le16(const uint8_t* p) { return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8); }
uint32_t Le32(const uint8_t* p) { return Le16(p) | (Le16(p + 2) << 16); }

// A member name an extractor keeps inside its target directory: relative, no ".." component
// (with '/' or '\\' as separator), no NUL.
bool IsSafeMemberName(std::string_view name)
{
    if (name.empty() || name.find('\0') != std::string_view::npos || name[0] == '/' || name[0] == '\\') {
        return false;
    }
    size_t ulStart = 0;
    while (ulStart <= name.size()) {
        size_t ulEnd = name.find_first_of("/\\", ulStart);
        if (ulEnd == std::string_view::npos) {
            ulEnd = name.size();
        }
        if (name.substr(ulStart, ulEnd - ulStart) == "..") {
            return false;
        }
        ulStart = ulEnd + 1;
    }
    return true;
}

// The directories an extraction creates for a member below "oem/": each part of its name that a
// '/' follows, empty parts and "." left out (OpenMemberDir walks the name the same way).
int MemberDepth(std::string_view name)
{
    name.remove_prefix(kOemPrefix.size());
    int iDepth = 0;
    for (size_t ulSlash = name.find('/'); ulSlash != std::string_view::npos; ulSlash = name.find('/')) {
        const std::string_view part = name.substr(0, ulSlash);
        iDepth += part.empty() || part == "." ? 0 : 1;
        name.remove_prefix(ulSlash + 1);
    }
    return iDepth;
}

struct ZIP_MEMBER_S {
    uint64_t ullLocal;     // offset of the local header in the file
    uint32_t ulCompSize;
    uint32_t ulFlags;
};

ARCHIVE_CHECK_E CheckArchive(const char* pszZipFile, uint64_t ullBlock, ARCHIVE_PLAN_S* pstPlan)
{
    *pstPlan = {};
    UniqueFd fd(open(pszZipFile, O_RDONLY | O_CLOEXEC));
    struct stat stInfo {};
    if (!fd || fstat(fd.get(), &stInfo) != 0 || !S_ISREG(stInfo.st_mode) ||
        static_cast<uint64_t>(stInfo.st_size) < kZipEndSize) {
        return ARCHIVE_CHECK_E::UNREADABLE;
    }
    const uint64_t ullFileSize = static_cast<uint64_t>(stInfo.st_size);

    // End record: the last signature in the file, whose comment must end with the file (an
    // extractor that searches for it from the end finds no other).
    size_t ulTail = static_cast<size_t>(std::min<uint64_t>(ullFileSize, kZipEndSearch));
    std::vector<uint8_t> tail(ulTail);
    if (!UPDATE_ReadAllAt(fd.get(), ullFileSize - ulTail, tail.data(), ulTail)) {
        return ARCHIVE_CHECK_E::UNREADABLE;
    }
    size_t ulEnd = ulTail - kZipEndSize + 1;
    bool bFound = false;
    while (ulEnd-- > 0) {
        if (Le32(&tail[ulEnd]) == kZipEndSig) {
            bFound = ulEnd + kZipEndSize + Le16(&tail[ulEnd + 20]) == ulTail;
            break;
        }
    }
    if (!bFound) {
        return ARCHIVE_CHECK_E::UNREADABLE;
    }
    const uint8_t* pucEnd = &tail[ulEnd];
    const uint32_t ulDisk = Le16(pucEnd + 4);
    const uint32_t ulCdDisk = Le16(pucEnd + 6);
    const uint32_t ulCountHere = Le16(pucEnd + 8);
    const uint32_t ulCount = Le16(pucEnd + 10);
    const uint32_t ulCdSize = Le32(pucEnd + 12);
    const uint32_t ulCdOffset = Le32(pucEnd + 16);
    const uint64_t ullEndPos = ullFileSize - ulTail + ulEnd;
    // One disk, no 64-bit extension, a directory that ends where the end record starts.
    if (ulDisk != 0 || ulCdDisk != 0 || ulCountHere != ulCount || ulCount == 0xFFFF ||
        ulCdOffset == 0xFFFFFFFFU || ulCdSize > kZipMaxCentral || ulCdSize > ullEndPos) {
        return ARCHIVE_CHECK_E::UNREADABLE;
    }
    // Nothing may stand before the first member (an extractor reading from the start would
    // take it for one).
    const uint64_t ullCdPos = ullEndPos - ulCdSize;
    if (ullCdPos != ulCdOffset) {
        return ARCHIVE_CHECK_E::UNREADABLE;
    }

    std::vector<uint8_t> central(ulCdSize);
    if (!UPDATE_ReadAllAt(fd.get(), ullCdPos, central.data(), ulCdSize)) {
        return ARCHIVE_CHECK_E::UNREADABLE;
    }
    std::vector<ZIP_MEMBER_S> members;
    size_t ulPos = 0;
    std::vector<uint8_t> localName;
    for (uint32_t i = 0; i < ulCount; ++i) {
        if (ulPos + kZipCentralSize > ulCdSize || Le32(&central[ulPos]) != kZipCentralSig) {
            return ARCHIVE_CHECK_E::UNREADABLE;
        }
        const uint8_t* pucEntry = &central[ulPos];
        const uint32_t ulFlags = Le16(pucEntry + 8);
        const uint32_t ulCompSize = Le32(pucEntry + 20);
        const uint32_t ulSize = Le32(pucEntry + 24);
        const uint32_t ulNameLen = Le16(pucEntry + 28);
        const uint32_t ulExtraLen = Le16(pucEntry + 30);
        const uint32_t ulCommentLen = Le16(pucEntry + 32);
        const uint32_t ulMode = Le32(pucEntry + 38) >> 16;
        const uint32_t ulLocal = Le32(pucEntry + 42);
        const size_t ulNext = ulPos + kZipCentralSize + ulNameLen + ulExtraLen + ulCommentLen;
        if (ulNext > ulCdSize || ulCompSize == 0xFFFFFFFFU || ulSize == 0xFFFFFFFFU || ulLocal == 0xFFFFFFFFU) {
            return ARCHIVE_CHECK_E::UNREADABLE;
        }
        std::string_view name(reinterpret_cast<const char*>(pucEntry + kZipCentralSize), ulNameLen);
        if (!IsSafeMemberName(name)) {
            UPDATE_RECORD("archive member %.*s leaves the extraction directory.", static_cast<int>(name.size()),
                          name.data());
            return ARCHIVE_CHECK_E::UNSAFE;
        }
        if ((ulMode & S_IFMT) == S_IFLNK) {
            UPDATE_RECORD("archive member %.*s is a link.", static_cast<int>(name.size()), name.data());
            return ARCHIVE_CHECK_E::UNSAFE;
        }
        const bool bDir = name.ends_with('/');
        if (name.starts_with(kOemPrefix)) {
            // Plain files and directories only, and what they unpack to counted whole.
            if ((ulMode & S_IFMT) != 0 && (ulMode & S_IFMT) != S_IFREG && (ulMode & S_IFMT) != S_IFDIR) {
                UPDATE_RECORD("archive member %.*s is no plain file.", static_cast<int>(name.size()), name.data());
                return ARCHIVE_CHECK_E::UNSAFE;
            }
            // No deeper than "/tmp/oem" can be removed again (after a failed extraction, and by
            // the next installation).
            if (MemberDepth(name) > UPDATE_WORK_TREE_DEPTH) {
                UPDATE_RECORD("archive member %.*s lies more than %d directories deep.", static_cast<int>(name.size()),
                              name.data(), UPDATE_WORK_TREE_DEPTH);
                return ARCHIVE_CHECK_E::UNSAFE;
            }
            const uint64_t ullSize = bDir ? 0 : ulSize;
            pstPlan->ullBytes += ullBlock * ((ullSize + ullBlock - 1) / ullBlock + (bDir ? 1 : 0));
            pstPlan->ulMembers++;
            const uint32_t ulMethod = Le16(pucEntry + 10);
            if (!bDir && ulMethod != 0 && ulMethod != 8) {
                UPDATE_RECORD("archive member %.*s is packed with method %u.", static_cast<int>(name.size()),
                              name.data(), ulMethod);
                return ARCHIVE_CHECK_E::UNSAFE;
            }
            OEM_MEMBER_S stMember;
            stMember.strName.assign(name);
            stMember.ullLocal = ulLocal;
            stMember.ulMethod = ulMethod;
            stMember.ulCompSize = ulCompSize;
            stMember.ulSize = ulSize;
            stMember.ulCrc = Le32(pucEntry + 16);
            stMember.bDir = bDir;
            pstPlan->members.push_back(std::move(stMember));
        } else {
            UPDATE_RECORD("archive member %.*s is not below %s, left in the archive.", static_cast<int>(name.size()),
                          name.data(), "oem/");
        }
        // The member's local header names it the same way.
        uint8_t aucLocal[kZipLocalSize];
        const uint64_t ullLocal = ulLocal;
        localName.resize(ulNameLen);
        if (!UPDATE_ReadAllAt(fd.get(), ullLocal, aucLocal, sizeof(aucLocal)) || Le32(aucLocal) != kZipLocalSig ||
            Le16(aucLocal + 26) != ulNameLen || !UPDATE_ReadAllAt(fd.get(), ullLocal + kZipLocalSize, localName.data(), ulNameLen) ||
            memcmp(localName.data(), name.data(), ulNameLen) != 0 ||
            ((ulFlags & 0x8U) == 0 && (Le32(aucLocal + 18) != ulCompSize || Le32(aucLocal + 22) != ulSize))) {
            UPDATE_RECORD("archive member %.*s is named otherwise in its header.", static_cast<int>(name.size()),
                          name.data());
            return ARCHIVE_CHECK_E::UNSAFE;
        }
        members.push_back({ullLocal, ulCompSize, ulFlags});
        ulPos = ulNext;
    }
    // Nothing may be listed beyond the counted entries (an extractor that reads on would find it).
    if (ulPos != ulCdSize) {
        UPDATE_RECORD("archive %s lists more than its %u entries.", pszZipFile, ulCount);
        return ARCHIVE_CHECK_E::UNSAFE;
    }
    // The members, in file order, fill the space up to the directory without a gap.
    std::sort(members.begin(), members.end(),
              [](const ZIP_MEMBER_S& a, const ZIP_MEMBER_S& b) { return a.ullLocal < b.ullLocal; });
    uint64_t ullExpect = 0;
    for (const ZIP_MEMBER_S& stMember : members) {
        uint8_t aucLocal[kZipLocalSize];
        if (stMember.ullLocal != ullExpect || !UPDATE_ReadAllAt(fd.get(), stMember.ullLocal, aucLocal, sizeof(aucLocal))) {
            return ARCHIVE_CHECK_E::UNSAFE;
        }
        ullExpect = stMember.ullLocal + kZipLocalSize + Le16(aucLocal + 26) + Le16(aucLocal + 28) + stMember.ulCompSize;
        if ((stMember.ulFlags & 0x8U) != 0) {
            // Data descriptor after the data, with or without its signature.
            uint8_t aucSig[4];
            if (!UPDATE_ReadAllAt(fd.get(), ullExpect, aucSig, sizeof(aucSig))) {
                return ARCHIVE_CHECK_E::UNSAFE;
            }
            ullExpect += Le32(aucSig) == kZipDescriptorSig ? 16 : 12;
        }
    }
    if (ullExpect != ullCdPos) {
        UPDATE_RECORD("archive %s holds data outside its listed members.", pszZipFile);
        return ARCHIVE_CHECK_E::UNSAFE;
    }
    return ARCHIVE_CHECK_E::SAFE;
}

// ---- Files at fixed paths in /tmp ---------------------------------------------------------
//
// Anyone may create names in /tmp. "/tmp/oem" is made fresh by this program, so what lies in
// it is the archive's; a file moved out of it to "/tmp/<name>" replaces whatever was planted
// there (a rename never follows a link), and the tool is run only on the very file moved.

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Removes whatever lies at a fixed path (a link is removed itself, never followed). true
// when nothing is there afterwards.
bool ClearFixedPath(const char* pszPath)
{
    return UPDATE_RemoveWorkTree(pszPath) == 0;
}

// Moves "/tmp/oem/<name>", a plain file, to "/tmp/<name>" into szTarget. false (logged) when
// it is no plain file or "/tmp/<name>" is not that file afterwards.
bool MoveOutOfOem(const char* pszName, char (&szTarget)[kBufSize])
{
    char szPath[kBufSize];
    struct stat stSrc {};
    int iLen = snprintf(szTarget, sizeof(szTarget), "/tmp/%s", pszName);
    if (!OemPath(pszName, szPath) || iLen <= 0 || static_cast<size_t>(iLen) >= sizeof(szTarget) ||
        lstat(szPath, &stSrc) != 0 || !S_ISREG(stSrc.st_mode)) {
        UPDATE_RECORD("%s/%s is no plain file.", UPDATE_OEM_DIR, pszName);
        return false;
    }
    if (!ClearFixedPath(szTarget)) {
        UPDATE_RECORD("%s cannot be replaced.", szTarget);
        return false;
    }
    CmdLine mv;
    mv.Text("mv ").Word(szPath).Text(" /tmp/");
    if (mv.Ok()) {
        (void)UPDATE_ExecCmd(mv.Get());
    }
    struct stat stDst {};
    if (lstat(szTarget, &stDst) != 0 || !S_ISREG(stDst.st_mode) || !SameFile(stSrc, stDst)) {
        UPDATE_RECORD("%s cannot be replaced.", szTarget);
        return false;
    }
    return true;
}

// A fresh, empty "/tmp/oem" made by this program. false (logged) when it cannot be made.
bool MakeOemDir()
{
    if (!ClearFixedPath(UPDATE_OEM_DIR) || mkdir(UPDATE_OEM_DIR, 0755) != 0) {
        UPDATE_RECORD("%s cannot be made: %s.", UPDATE_OEM_DIR, strerror(errno));
        return false;
    }
    return true;
}

// Free bytes of /tmp and its block size.
bool TmpSpace(uint64_t* pullFree, uint64_t* pullBlock)
{
    struct statfs stFs {};
    if (statfs("/tmp", &stFs) != 0 || stFs.f_bsize <= 0) {
        return false;
    }
    *pullBlock = static_cast<uint64_t>(stFs.f_bsize);
    *pullFree = static_cast<uint64_t>(stFs.f_bavail) * static_cast<uint64_t>(stFs.f_bsize);
    return true;
}

// Opens (creating when missing) the directories of a member's name below "/tmp/oem", never
// following a link. The directory of the last component, or -1.
int OpenMemberDir(std::string_view name, std::string_view* pLeaf)
{
    UniqueFd dir(open(DevicePath(UPDATE_OEM_DIR).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    name.remove_prefix(kOemPrefix.size());
    while (dir) {
        size_t ulSlash = name.find('/');
        if (ulSlash == std::string_view::npos) {
            *pLeaf = name;
            return dir.release();
        }
        std::string part(name.substr(0, ulSlash));
        name.remove_prefix(ulSlash + 1);
        if (part.empty() || part == ".") {
            continue;
        }
        if (mkdirat(dir.get(), part.c_str(), 0755) != 0 && errno != EEXIST) {
            return -1;
        }
        dir = UniqueFd(openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    return -1;
}

// Writes one member from its local header on. 0 or -1.
int ExtractMember(int iZip, const OEM_MEMBER_S& stMember)
{
    std::string_view leaf;
    UniqueFd dir(OpenMemberDir(stMember.strName, &leaf));
    if (!dir) {
        return -1;
    }
    if (stMember.bDir || leaf.empty()) {
        return 0;
    }
    uint8_t aucLocal[kZipLocalSize];
    if (!UPDATE_ReadAllAt(iZip, stMember.ullLocal, aucLocal, sizeof(aucLocal))) {
        return -1;
    }
    uint64_t ullData = stMember.ullLocal + kZipLocalSize + Le16(aucLocal + 26) + Le16(aucLocal + 28);
    std::string strLeaf(leaf);
    UniqueFd out(openat(dir.get(), strLeaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!out || fchmod(out.get(), 0644) != 0) {
        return -1;
    }
    constexpr size_t kChunk = size_t{64} * 1024;
    std::vector<uint8_t> in(kChunk);
    std::vector<uint8_t> outBuf(kChunk);
    uint64_t ullWritten = 0;
    uLong ulCrc = crc32(0L, Z_NULL, 0);
    auto put = [&](const uint8_t* p, size_t ulLen) {
        // Never more than the size the check approved (and counted against /tmp's room).
        if (ullWritten + ulLen > stMember.ulSize) {
            UPDATE_RECORD("archive member %s inflates past its declared %u bytes.", stMember.strName.c_str(),
                          stMember.ulSize);
            return false;
        }
        size_t ulDone = 0;
        while (ulDone < ulLen) {
            ssize_t lRet = write(out.get(), p + ulDone, ulLen - ulDone);
            if (lRet < 0 && errno == EINTR) {
                continue;
            }
            if (lRet <= 0) {
                return false;
            }
            ulDone += static_cast<size_t>(lRet);
        }
        ulCrc = crc32(ulCrc, p, static_cast<uInt>(ulLen));
        ullWritten += ulLen;
        return true;
    };
    if (stMember.ulMethod == 0) {
        if (stMember.ulCompSize != stMember.ulSize) {
            return -1;
        }
        for (uint64_t ullDone = 0; ullDone < stMember.ulCompSize;) {
            size_t ulTake = static_cast<size_t>(std::min<uint64_t>(kChunk, stMember.ulCompSize - ullDone));
            if (!UPDATE_ReadAllAt(iZip, ullData + ullDone, in.data(), ulTake) || !put(in.data(), ulTake)) {
                return -1;
            }
            ullDone += ulTake;
        }
    } else {
        z_stream stZ {};
        if (inflateInit2(&stZ, -MAX_WBITS) != Z_OK) {
            return -1;
        }
        int iZ = Z_OK;
        uint64_t ullRead = 0;
        bool bOk = true;
        while (bOk && iZ != Z_STREAM_END) {
            if (stZ.avail_in == 0) {
                if (ullRead == stMember.ulCompSize) {
                    bOk = false; // the packed data ends before the stream does
                    break;
                }
                size_t ulTake = static_cast<size_t>(std::min<uint64_t>(kChunk, stMember.ulCompSize - ullRead));
                if (!UPDATE_ReadAllAt(iZip, ullData + ullRead, in.data(), ulTake)) {
                    bOk = false;
                    break;
                }
                ullRead += ulTake;
                stZ.next_in = in.data();
                stZ.avail_in = static_cast<uInt>(ulTake);
            }
            stZ.next_out = outBuf.data();
            stZ.avail_out = static_cast<uInt>(outBuf.size());
            iZ = inflate(&stZ, Z_NO_FLUSH);
            if (iZ != Z_OK && iZ != Z_STREAM_END) {
                bOk = false;
                break;
            }
            bOk = put(outBuf.data(), outBuf.size() - stZ.avail_out);
        }
        inflateEnd(&stZ);
        if (!bOk) {
            return -1;
        }
    }
    if (ullWritten != stMember.ulSize || ulCrc != stMember.ulCrc) {
        UPDATE_RECORD("archive member %s does not unpack to its declared size and checksum.",
                      stMember.strName.c_str());
        return -1;
    }
    return close(out.release()) == 0 ? 0 : -1;
}

// Extracts the "oem/" members of a checked archive into a fresh "/tmp/oem". 0 or the failing
// status; nothing half-unpacked stays behind.
int ExtractOem(const char* pszZipFile, const ARCHIVE_PLAN_S& stPlan, uint64_t ullFree)
{
    if (stPlan.ullBytes > ullFree) {
        UPDATE_RECORD("archive %s unpacks to %llu bytes, /tmp has %llu free.", pszZipFile,
                      static_cast<unsigned long long>(stPlan.ullBytes), static_cast<unsigned long long>(ullFree));
        return -1;
    }
    if (!MakeOemDir()) {
        return -1;
    }
    if (stPlan.ulMembers == 0) {
        UPDATE_RECORD("archive %s holds nothing below %s.", pszZipFile, "oem/");
        return 0;
    }
    // Extracted here, from the checked file, member by member as the check approved them:
    // regular files below "oem/" only, each created fresh (no link followed, nothing replaced),
    // mode 0644, inflated to exactly its declared size and checksum. Nothing the check did not
    // list is looked at.
    UniqueFd zip(open(pszZipFile, O_RDONLY | O_CLOEXEC));
    int iRet = zip ? 0 : -1;
    for (const OEM_MEMBER_S& stMember : stPlan.members) {
        if (iRet != 0) {
            break;
        }
        iRet = ExtractMember(zip.get(), stMember);
        if (iRet != 0) {
            UPDATE_RECORD("archive member %s cannot be extracted as checked.", stMember.strName.c_str());
        }
    }
    if (iRet != 0) {
        (void)ClearFixedPath(UPDATE_OEM_DIR);
    }
    return iRet;
}

}  // namespace

ARCHIVE_CHECK_E UPDATE_CheckCustomArchive(const char* pszZipFile, uint64_t ullBlock, ARCHIVE_PLAN_S* pstPlan)
{
    return CheckArchive(pszZipFile, ullBlock, pstPlan);
}

int UPDATE_ExtractCustomArchive(const char* pszZipFile, const ARCHIVE_PLAN_S& stPlan, uint64_t ullFree)
{
    return ExtractOem(pszZipFile, stPlan, ullFree);
}

int UPDATE_AdaptManuInfo(const char* pszSrcFile, const char* pszDstFile)
{
    UniqueFile src(fopen(pszSrcFile, "r+e"));
    if (!src) {
        UPDATE_LOG("Read MaunInfoFile: %s failed", pszSrcFile);
        return -1;
    }
    CmdLine rm;
    rm.Text("rm -rf ").Word(pszDstFile);
    if (rm.Ok()) {
        (void)UPDATE_ExecCmd(rm.Get());
    }
    UniqueFd fd(open(pszDstFile, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    // Readable by the device's tools, writable by nobody else, whatever the file-creation mask.
    if (!fd || fchmod(fd.get(), 0644) != 0) {
        UPDATE_LOG("Write MaunInfoFile: %s failed", pszDstFile);
        return -1;
    }
    UniqueFile dst(fdopen(fd.get(), "w+"));
    if (!dst) {
        UPDATE_LOG("Write MaunInfoFile: %s failed", pszDstFile);
        return -1;
    }
    fd.release();

    char szLine[kBufSize];
    char szDevice[kBufSize];
    while (fgets(szLine, sizeof(szLine), src.get()) != nullptr) {
        std::string_view key = LineKey(szLine);
        for (const IDENTITY_KEY_S& stId : kIdentityKeys) {
            if (key.starts_with(stId.pszKey)) {
                if (ReadNvramLine(stId.pszCmd, szDevice)) {
                    memcpy(szLine, szDevice, sizeof(szLine));
                }
                break;
            }
        }
        if (fputs(szLine, dst.get()) < 0) {
            UPDATE_LOG("Write MaunInfoFile: %s failed", pszDstFile);
            return -1;
        }
    }
    if (dst.close() != 0) {
        UPDATE_LOG("Write MaunInfoFile: %s failed", pszDstFile);
        return -1;
    }
    return 0;
}

int UPDATE_LoadManuInfo(const char* pszManuInfoFile)
{
    UPDATE_RECORD("UPDATE_LoadManuInfo file : %s.", pszManuInfoFile);
    if (!FileExists(pszManuInfoFile)) {
        return 0;
    }
    int iRet = UPDATE_AdaptManuInfo(pszManuInfoFile, UPDATE_MANUINFO_TMP_FILE);
    if (iRet != 0) {
        UPDATE_RECORD("UPDATE_AdaptManuInfo file failed: %s.", pszManuInfoFile);
        return iRet;
    }
    CmdLine cmd;
    cmd.Text("loadtools ").Word(UPDATE_MANUINFO_TMP_FILE).Text(" ManuInfo");
    return RecordAndRun(cmd);
}

int UPDATE_LoadCfgInfo(const char* pszCfgInfoFile)
{
    CmdLine cmd;
    cmd.Text("loadtools ").Word(pszCfgInfoFile).Text(" CfgInfo");
    if (!FileExists(pszCfgInfoFile)) {
        return 0;
    }
    return RecordAndRun(cmd);
}

namespace {

// The entry N of "/tmp/oem" (a link itself, not what it names) into *pst: false when there is
// none.
bool OemEntry(const char* pszFileName, char (&szPath)[kBufSize], struct stat* pst)
{
    return OemPath(pszFileName, szPath) && lstat(szPath, pst) == 0;
}

// Moves N out of "/tmp/oem" and loads it with "flash_tool w /tmp/N": the tool's status, or -1.
int FlashFromOem(const char* pszFileName)
{
    char szTarget[kBufSize];
    if (!MoveOutOfOem(pszFileName, szTarget)) {
        return -1;
    }
    CmdLine cmd;
    cmd.Text("flash_tool w ").Word(szTarget);
    return RecordAndRun(cmd);
}

} // namespace

int UPDATE_LoadLogoFile(const char* pszFileName)
{
    char szPath[kBufSize];
    struct stat st {};
    if (!OemEntry(pszFileName, szPath, &st)) {
        return 0;
    }
    return FlashFromOem(pszFileName);
}

int UPDATE_LoadResFile(const char* pszFileName)
{
    char szPath[kBufSize];
    struct stat st {};
    if (!OemEntry(pszFileName, szPath, &st)) {
        return 0;
    }
    if (!S_ISREG(st.st_mode)) {
        UPDATE_RECORD("%s is no plain file.", szPath);
        return -1;
    }
    // Packed inside "/tmp/oem", then moved out like the logo.
    char szPacked[kBufSize];
    if (!OemPath(UPDATE_RES_TAR_NAME, szPacked) || !ClearFixedPath(szPacked)) {
        return -1;
    }
    CmdLine pack;
    pack.Text("cd ").Word(UPDATE_OEM_DIR).Text(" && tar zcvf ").Word(UPDATE_RES_TAR_NAME).Text(" ");
    pack.Word(pszFileName);
    int iRet = RecordAndRun(pack);
    if (iRet != 0) {
        (void)ClearFixedPath(szPacked);
        return iRet;
    }
    return FlashFromOem(UPDATE_RES_TAR_NAME);
}

int UPDATE_LoadCustom(const char* pszZipFile)
{
    return UPDATE_LoadCustomAs(pszZipFile, pszZipFile);
}

int UPDATE_LoadCustomAs(const char* pszZipFile, const char* pszShown)
{
    int iRet = -1;
    uint64_t ullFree = 0;
    uint64_t ullBlock = 0;
    ARCHIVE_PLAN_S stPlan;
    if (!TmpSpace(&ullFree, &ullBlock)) {
        UPDATE_RECORD("free space of /tmp unknown: %s.", strerror(errno));
        UPDATE_RECORD("tar file %s failed.", pszShown);
        return -1;
    }
    switch (CheckArchive(pszZipFile, ullBlock, &stPlan)) {
    case ARCHIVE_CHECK_E::SAFE:
        iRet = ExtractOem(pszZipFile, stPlan, ullFree);
        break;
    case ARCHIVE_CHECK_E::UNREADABLE: {
        // Not an archive whose members can be checked: only unzip's test run tells why it
        // cannot be used; one that unzip could read all the same is not extracted unchecked.
        char szUnzip[] = "unzip";
        char szTest[] = "-tq";
        char* apszTest[] = {szUnzip, szTest, const_cast<char*>(pszZipFile), nullptr};
        iRet = UPDATE_SpawnTool(apszTest);
        if (iRet == 0) {
            UPDATE_RECORD("archive %s cannot be checked.", pszZipFile);
            iRet = -1;
        }
        break;
    }
    case ARCHIVE_CHECK_E::UNSAFE:
        break;
    }
    if (iRet != 0) {
        UPDATE_RECORD("tar file %s failed.", pszShown);
        return iRet;
    }
    if (UPDATE_LoadManuInfo(UPDATE_MANUINFO_FILE) != 0) {
        UPDATE_RECORD("UPDATE_LoadManuInfo failed.");
    }
    if (UPDATE_LoadCfgInfo(UPDATE_OEM_CFGINFO_FILE) != 0) {
        UPDATE_RECORD("UPDATE_LoadCfgInfo failed.");
    }
    if (UPDATE_LoadLogoFile(UPDATE_BOOTLOGO_NAME) != 0) {
        UPDATE_RECORD("UPDATE_LoadLogoFile %s failed.", UPDATE_BOOTLOGO_NAME);
    }
    if (UPDATE_LoadResFile(UPDATE_RES_NAME) != 0) {
        UPDATE_RECORD("UPDATE_LoadLogoFile %s failed.", UPDATE_RES_NAME);
    }
    return 0;
}
