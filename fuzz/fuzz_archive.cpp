// Customization archive on arbitrary files: the check of its central directory and member
// headers, then, for an archive the check approves, the extraction of the members it approved.
// The check's promise is checked on the result: every approved member is named below "oem/"
// without a way out, its local header names it the same and its data lies in the file; the
// extraction writes below "/tmp/oem" only, only approved members, regular files and
// directories, never more than a member declares nor more than the plan counted, and leaves no
// "/tmp/oem" when it fails; what it leaves when it succeeds the working-tree removal takes. It runs in a mount namespace of its own, with an empty /tmp.
#include <fcntl.h>
#include <ftw.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "fuzz_private_root.h"
#include "update_custom.h"
#include "update_custom_archive.h"
#include "update_workfile.h"

namespace {

constexpr uint64_t kBlock = 4096;
constexpr uint64_t kFree = 8U * 1024U * 1024U;

void Check(bool bGood, const char* pszWhat)
{
    if (!bGood) {
        fprintf(stderr, "fuzz_archive: %s\n", pszWhat);
        abort();
    }
}

uint32_t Le16(const uint8_t* p) { return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8); }
uint32_t Le32(const uint8_t* p) { return Le16(p) | (Le16(p + 2) << 16); }

// A name that stays inside the directory it is extracted to, by any extractor's reading.
bool StaysInside(std::string_view name)
{
    if (name.empty() || name.find('\0') != std::string_view::npos || name[0] == '/' || name[0] == '\\') {
        return false;
    }
    size_t ulStart = 0;
    for (;;) {
        size_t ulEnd = name.find_first_of("/\\", ulStart);
        std::string_view part = name.substr(ulStart, ulEnd == std::string_view::npos ? name.npos : ulEnd - ulStart);
        if (part == "..") {
            return false;
        }
        if (ulEnd == std::string_view::npos) {
            return true;
        }
        ulStart = ulEnd + 1;
    }
}

// The path below "/tmp" a member's name is written to: empty and "." parts dropped.
std::string Normal(std::string_view name)
{
    std::string strOut;
    while (!name.empty()) {
        size_t ulSlash = name.find('/');
        std::string_view part = name.substr(0, ulSlash);
        name.remove_prefix(ulSlash == std::string_view::npos ? name.size() : ulSlash + 1);
        if (part.empty() || part == ".") {
            continue;
        }
        if (!strOut.empty()) {
            strOut += '/';
        }
        strOut += part;
    }
    return strOut;
}

// What the extraction left below /tmp, for the walk's callback.
struct Found {
    std::map<std::string, uint64_t> files; // path below /tmp, size
    std::set<std::string> dirs;
    uint64_t ullBytes = 0;
    bool bStray = false;
};
Found* g_pstFound = nullptr;

int Visit(const char* pszPath, const struct stat* pstSt, int iFlag, struct FTW*)
{
    std::string_view path(pszPath);
    if (path == "/tmp") {
        return 0;
    }
    path.remove_prefix(strlen("/tmp/"));
    if (iFlag == FTW_F && S_ISREG(pstSt->st_mode)) {
        g_pstFound->files[std::string(path)] = static_cast<uint64_t>(pstSt->st_size);
        g_pstFound->ullBytes += static_cast<uint64_t>(pstSt->st_size);
    } else if (iFlag == FTW_D) {
        g_pstFound->dirs.insert(std::string(path));
    } else {
        g_pstFound->bStray = true; // a link, a device, anything else
    }
    if (path != "oem" && !path.starts_with("oem/")) {
        g_pstFound->bStray = true;
    }
    return 0;
}

int Remove(const char* pszPath, const struct stat*, int, struct FTW*)
{
    if (strcmp(pszPath, "/tmp") != 0) {
        (void)remove(pszPath);
    }
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzzroot::Enter({"/tmp"});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pucData, size_t ulSize)
{
    static int s_iFd = memfd_create("fuzz-archive", MFD_CLOEXEC);
    Check(s_iFd >= 0 && ftruncate(s_iFd, 0) == 0 &&
              pwrite(s_iFd, pucData, ulSize, 0) == static_cast<ssize_t>(ulSize),
          "cannot write the archive");
    char szPath[64];
    snprintf(szPath, sizeof(szPath), "/proc/self/fd/%d", s_iFd);

    ARCHIVE_PLAN_S stPlan;
    if (UPDATE_CheckCustomArchive(szPath, kBlock, &stPlan) != ARCHIVE_CHECK_E::SAFE) {
        return 0;
    }
    // The plan as the bytes show it.
    Check(stPlan.ulMembers == stPlan.members.size(), "member count");
    uint64_t ullAtLeast = 0;
    std::set<std::string> files;
    for (const OEM_MEMBER_S& stMember : stPlan.members) {
        Check(stMember.strName.starts_with("oem/") && StaysInside(stMember.strName), "an approved name leads out");
        Check(stMember.bDir || stMember.ulMethod == 0 || stMember.ulMethod == 8, "an approved packing method");
        Check(stMember.ullLocal + 30 <= ulSize, "local header outside the file");
        const uint8_t* pucLocal = pucData + stMember.ullLocal;
        const uint32_t ulNameLen = Le16(pucLocal + 26);
        const uint64_t ullData = stMember.ullLocal + 30 + ulNameLen + Le16(pucLocal + 28);
        Check(Le32(pucLocal) == 0x04034b50 && ulNameLen == stMember.strName.size() &&
                  stMember.ullLocal + 30 + ulNameLen <= ulSize &&
                  memcmp(pucLocal + 30, stMember.strName.data(), ulNameLen) == 0,
              "the local header names the member otherwise");
        Check(ullData + stMember.ulCompSize <= ulSize, "member data past the file's end");
        ullAtLeast += stMember.bDir ? 0 : stMember.ulSize;
        if (!stMember.bDir) {
            files.insert(Normal(stMember.strName));
        }
    }
    Check(stPlan.ullBytes >= ullAtLeast, "the plan counts less than the members declare");

    nftw("/tmp", Remove, 16, FTW_DEPTH | FTW_PHYS);
    const int iRet = UPDATE_ExtractCustomArchive(szPath, stPlan, kFree);
    Found stFound;
    g_pstFound = &stFound;
    nftw("/tmp", Visit, 16, FTW_PHYS);
    g_pstFound = nullptr;
    Check(!stFound.bStray, "the extraction wrote outside /tmp/oem, or no plain file");
    if (iRet != 0) {
        Check(stFound.files.empty() && stFound.dirs.empty(), "a failed extraction left files");
        return 0;
    }
    Check(stFound.ullBytes <= stPlan.ullBytes && stFound.ullBytes <= kFree, "more bytes than the plan counted");
    for (const auto& [strName, ullFileSize] : stFound.files) {
        Check(files.count(strName) == 1, "a file no approved member names");
    }
    // Each approved file is there with the size its entry declares.
    for (const OEM_MEMBER_S& stMember : stPlan.members) {
        if (!stMember.bDir) {
            const auto it = stFound.files.find(Normal(stMember.strName));
            Check(it != stFound.files.end() && it->second == stMember.ulSize,
                  "an approved member is missing or of another size");
        }
    }
    // The next installation's removal of "/tmp/oem" takes the whole tree.
    Check(UPDATE_RemoveWorkTree(UPDATE_OEM_DIR) == 0 && access(UPDATE_OEM_DIR, F_OK) != 0,
          "the extracted tree cannot be removed");
    return 0;
}
