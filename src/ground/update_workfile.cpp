// Working files at fixed names in /tmp: created fresh or replaced whole, opened without
// following a link or waiting for a FIFO, and run only when this tool put them there itself.
#include "update_workfile.h"

#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "update_devpath.h"
#include "update_fileio.h"
#include "update_log.h"
#include "update_raii.h"
#include <utility>

namespace {

// A name cleared again and again by someone else is given up after this many tries.
constexpr int kCreateTries = 3;

// The access mode and the flags that keep their meaning on a fresh file.
constexpr int kKeptFlags = O_ACCMODE | O_APPEND | O_SYNC | O_DSYNC;

int CreateFresh(const char* pszPath, int iFlags, mode_t ulMode)
{
    if (!UPDATE_IsWorkPath(pszPath)) {
        // Not a name in /tmp (an integrator's path, a device such as /dev/null): opened as it is.
        return open(DevicePath(pszPath).c_str(), (iFlags & kKeptFlags) | O_CREAT | O_TRUNC | O_CLOEXEC, ulMode);
    }
    for (int i = 0; i < kCreateTries; ++i) {
        if (UPDATE_ClearWorkPath(pszPath) != 0) {
            return -1;
        }
        UniqueFd fd(open(DevicePath(pszPath).c_str(), (iFlags & kKeptFlags) | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, ulMode));
        if (fd) {
            return fd.release();
        }
        if (errno != EEXIST) {
            return -1;
        }
    }
    return -1;
}

// Leaves a descriptor blocking again (reads and writes of a regular file never wait anyway).
int Blocking(UniqueFd fd)
{
    int iFl = fcntl(fd.get(), F_GETFL);
    if (iFl < 0 || fcntl(fd.get(), F_SETFL, iFl & ~O_NONBLOCK) != 0) {
        return -1;
    }
    return fd.release();
}

} // namespace

bool UPDATE_IsWorkPath(const char* pszPath)
{
    return pszPath != nullptr && strncmp(pszPath, "/tmp/", 5) == 0;
}

int UPDATE_ClearWorkPath(const char* pszPath)
{
    if (!UPDATE_IsWorkPath(pszPath)) {
        errno = EPERM; // only names in /tmp are ever removed
        return -1;
    }
    const DevicePath path(pszPath);
    struct stat stEntry {};
    if (lstat(path.c_str(), &stEntry) != 0) {
        return errno == ENOENT ? 0 : -1;
    }
    if (S_ISDIR(stEntry.st_mode)) {
        errno = EISDIR;
        return -1;
    }
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
        return -1;
    }
    return 0;
}

namespace {

// Removes everything in the open directory iDir, never following a link.
int EmptyDirectory(int iDir, int iDepth)
{
    if (iDepth > UPDATE_WORK_TREE_DEPTH) {
        errno = ELOOP;
        return -1;
    }
    int iList = fcntl(iDir, F_DUPFD_CLOEXEC, 0);
    DIR* pstDir = iList >= 0 ? fdopendir(iList) : nullptr;
    if (pstDir == nullptr) {
        if (iList >= 0) {
            close(iList);
        }
        return -1;
    }
    int iRet = 0;
    while (const dirent* pstEnt = readdir(pstDir)) {
        const char* pszName = pstEnt->d_name;
        if (strcmp(pszName, ".") == 0 || strcmp(pszName, "..") == 0 || unlinkat(iDir, pszName, 0) == 0) {
            continue;
        }
        UniqueFd sub(errno == EISDIR ? openat(iDir, pszName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1);
        if (!sub || EmptyDirectory(sub.get(), iDepth + 1) != 0 || unlinkat(iDir, pszName, AT_REMOVEDIR) != 0) {
            iRet = -1;
        }
    }
    closedir(pstDir);
    return iRet;
}

} // namespace

int UPDATE_RemoveWorkTree(const char* pszPath)
{
    if (UPDATE_ClearWorkPath(pszPath) == 0) {
        return 0;
    }
    if (errno != EISDIR) {
        return -1;
    }
    const DevicePath path(pszPath);
    UniqueFd dir(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir || EmptyDirectory(dir.get(), 0) != 0) {
        return -1;
    }
    dir.reset();
    return rmdir(path.c_str()) == 0 || errno == ENOENT ? 0 : -1;
}

int UPDATE_CreateWorkFile(const char* pszPath, mode_t ulMode)
{
    return CreateFresh(pszPath, O_WRONLY, ulMode);
}

int UPDATE_PrepareWorkFile(const char* pszPath, mode_t ulMode)
{
    UniqueFd fd(UPDATE_CreateWorkFile(pszPath, ulMode));
    if (!fd) {
        UPDATE_RECORD("cannot make %s a fresh file, error %s", pszPath, strerror(errno));
        return -1;
    }
    return 0;
}

int UPDATE_ReplaceWorkFile(const char* pszPath, const char* pszText, size_t ulLen, mode_t ulMode)
{
    const DevicePath path(pszPath);
    if (!UPDATE_IsWorkPath(pszPath)) {
        UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, ulMode));
        return fd && UPDATE_WriteAll(fd.get(), pszText, ulLen) ? 0 : -1;
    }
    char szTmp[PATH_MAX];
    int iLen = snprintf(szTmp, sizeof(szTmp), "%s.XXXXXX", path.c_str());
    if (iLen <= 0 || static_cast<size_t>(iLen) >= sizeof(szTmp)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    // An exclusive create: nothing planted under the temporary name is followed either.
    UniqueFd fd(mkostemp(szTmp, O_CLOEXEC));
    if (!fd) {
        return -1;
    }
    if (fchmod(fd.get(), ulMode) != 0 || !UPDATE_WriteAll(fd.get(), pszText, ulLen) || ::close(fd.release()) != 0 ||
        rename(szTmp, path.c_str()) != 0) {
        const int iErr = errno;
        (void)unlink(szTmp);
        errno = iErr;
        return -1;
    }
    return 0;
}

int UPDATE_OpenWorkFile(const char* pszPath, int iFlags, mode_t ulMode)
{
    const DevicePath path(pszPath);
    if (!UPDATE_IsWorkPath(pszPath)) {
        return open(path.c_str(), (iFlags & (kKeptFlags | O_TRUNC)) | O_CREAT | O_CLOEXEC, ulMode);
    }
    // Opened without O_TRUNC first: a file that is not ours must not be cut before it is seen.
    // Only a file nobody else could have opened for writing is kept (one that was group- or
    // other-writable may still be open in another process): anything else is made fresh.
    UniqueFd fd(open(path.c_str(), (iFlags & kKeptFlags) | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, ulMode));
    if (fd) {
        if (UPDATE_IsTrustedTmpFile(fd.get())) {
            if ((iFlags & O_TRUNC) != 0 && ftruncate(fd.get(), 0) != 0) {
                return -1;
            }
            return Blocking(std::move(fd));
        }
        fd.reset();
    }
    return CreateFresh(pszPath, iFlags, ulMode);
}

int UPDATE_OpenReadFile(const char* pszPath)
{
    const DevicePath path(pszPath);
    if (!UPDATE_IsWorkPath(pszPath)) {
        return open(path.c_str(), O_RDONLY | O_CLOEXEC);
    }
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        return -1;
    }
    struct stat stFile {};
    if (fstat(fd.get(), &stFile) != 0) {
        return -1;
    }
    // A directory is opened (its reads fail at once); a FIFO or device would be waited on.
    if (!S_ISREG(stFile.st_mode) && !S_ISDIR(stFile.st_mode)) {
        errno = EINVAL;
        return -1;
    }
    return Blocking(std::move(fd));
}

UniqueFile UPDATE_OpenReadStream(const char* pszPath, const char* pszMode)
{
    UniqueFd fd(UPDATE_OpenReadFile(pszPath));
    UniqueFile file(fd ? fdopen(fd.get(), pszMode) : nullptr);
    if (file) {
        (void)fd.release();
    }
    return file;
}

namespace {

// The ELF file open as iFd (ullSize bytes) holds every part its headers name: the program
// headers, each segment's bytes and the section headers. A copy cut short (a full /tmp) lacks
// its end. A file that is no ELF program (a script) is not judged here: true.
template <typename Ehdr, typename Phdr>
bool ElfIsWhole(int iFd, uint64_t ullSize, bool bSwap)
{
    auto get = [bSwap](auto v) {
        if (!bSwap) {
            return v;
        }
        decltype(v) out = 0;
        for (size_t i = 0; i < sizeof(v); ++i) {
            out = static_cast<decltype(v)>((out << 8) | ((v >> (8 * i)) & 0xff));
        }
        return out;
    };
    Ehdr stHead {};
    if (ullSize < sizeof(stHead) || pread(iFd, &stHead, sizeof(stHead), 0) != static_cast<ssize_t>(sizeof(stHead))) {
        return false;
    }
    const uint64_t ullPhOff = get(stHead.e_phoff);
    const uint64_t ullPhNum = get(stHead.e_phnum);
    const uint64_t ullPhSize = get(stHead.e_phentsize);
    const uint64_t ullShOff = get(stHead.e_shoff);
    const uint64_t ullShEnd = ullShOff + static_cast<uint64_t>(get(stHead.e_shnum)) * get(stHead.e_shentsize);
    if (ullPhOff + ullPhNum * ullPhSize > ullSize || (ullShOff != 0 && ullShEnd > ullSize) ||
        (ullPhNum != 0 && ullPhSize < sizeof(Phdr))) {
        return false;
    }
    for (uint64_t i = 0; i < ullPhNum; ++i) {
        Phdr stPh {};
        if (pread(iFd, &stPh, sizeof(stPh), static_cast<off_t>(ullPhOff + i * ullPhSize)) !=
                static_cast<ssize_t>(sizeof(stPh)) ||
            static_cast<uint64_t>(get(stPh.p_offset)) + get(stPh.p_filesz) > ullSize) {
            return false;
        }
    }
    return true;
}

bool IsWholeProgram(int iFd, uint64_t ullSize)
{
    unsigned char aucIdent[EI_NIDENT] = {};
    const ssize_t lGot = pread(iFd, aucIdent, sizeof(aucIdent), 0);
    if (lGot < 0 || ullSize == 0) {
        return false;
    }
    if (memcmp(aucIdent, ELFMAG, std::min<size_t>(SELFMAG, static_cast<size_t>(lGot))) != 0) {
        return true; // no ELF program (a script): nothing here tells where it ends
    }
    if (lGot != static_cast<ssize_t>(sizeof(aucIdent))) {
        return false; // cut within its identification
    }
    const bool bSwap = (aucIdent[EI_DATA] == ELFDATA2LSB) != (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);
    if (aucIdent[EI_CLASS] == ELFCLASS64) {
        return ElfIsWhole<Elf64_Ehdr, Elf64_Phdr>(iFd, ullSize, bSwap);
    }
    return aucIdent[EI_CLASS] == ELFCLASS32 && ElfIsWhole<Elf32_Ehdr, Elf32_Phdr>(iFd, ullSize, bSwap);
}

} // namespace

bool UPDATE_IsOwnProgram(const char* pszPath)
{
    UniqueFd fd(open(DevicePath(pszPath).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat stFile {};
    return fd && fstat(fd.get(), &stFile) == 0 && S_ISREG(stFile.st_mode) && stFile.st_uid == geteuid() &&
           stFile.st_nlink == 1 && (stFile.st_mode & (S_IWGRP | S_IWOTH)) == 0 &&
           (stFile.st_mode & S_IXUSR) != 0 && IsWholeProgram(fd.get(), static_cast<uint64_t>(stFile.st_size));
}

bool UPDATE_IsTrustedTmpFile(int iFd)
{
    struct stat stFile {};
    return fstat(iFd, &stFile) == 0 && S_ISREG(stFile.st_mode) && stFile.st_uid == geteuid() &&
           stFile.st_nlink == 1 && (stFile.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

namespace {

int WriteProgram(int iSrcFd, const char* pszPath, bool bDirectoryGoes)
{
    // Written whole under a temporary name of its own, then renamed over the fixed name: a copy
    // cut short (a full /tmp) never appears under the name that is run.
    char szTmp[PATH_MAX];
    int iLen = snprintf(szTmp, sizeof(szTmp), "%s.XXXXXX", DevicePath(pszPath).c_str());
    if (iLen <= 0 || static_cast<size_t>(iLen) >= sizeof(szTmp) || !UPDATE_IsWorkPath(pszPath)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    UniqueFd out(mkostemp(szTmp, O_CLOEXEC));
    if (!out) {
        return -1;
    }
    auto fail = [&szTmp]() {
        int iErr = errno;
        (void)unlink(szTmp);
        errno = iErr;
        return -1;
    };
    if (UPDATE_CopyAll(iSrcFd, out.get()) != 0) {
        return fail();
    }
    if (fchmod(out.get(), 0755) != 0 || ::close(out.release()) != 0) {
        return fail();
    }
    // The name is taken over in one step; only a directory stands in its way.
    const DevicePath path(pszPath);
    if (rename(szTmp, path.c_str()) != 0) {
        struct stat st {};
        if (!bDirectoryGoes || lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            return fail();
        }
        (void)UPDATE_RemoveWorkTree(pszPath);
        if (rename(szTmp, path.c_str()) != 0) {
            return fail();
        }
    }
    return 0;
}

} // namespace

int UPDATE_WriteProgramFile(int iSrcFd, const char* pszPath)
{
    return WriteProgram(iSrcFd, pszPath, false);
}

int UPDATE_ReplaceProgramFile(int iSrcFd, const char* pszPath)
{
    return WriteProgram(iSrcFd, pszPath, true);
}

bool UPDATE_RunsFromSealedCopy()
{
    UniqueFd fd(open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
    if (!fd) {
        return false;
    }
    int iSeals = fcntl(fd.get(), F_GET_SEALS);
    return iSeals >= 0 && (iSeals & F_SEAL_WRITE) != 0;
}
