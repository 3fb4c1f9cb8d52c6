#include "update_guard.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "update_raii.h"
#include "update_workfile.h"
#include "update_devpath.h"

namespace {

constexpr int kOpenTries = 5;
constexpr int kDirLockTries = 200; // 10 ms apart
int g_iLockFd = -1;

bool SameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Only a regular file of this user with no other name is trusted as the lock file: anything
// else was planted by someone who could also hold or remove it.
bool Trusted(const struct stat& st)
{
    return S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_nlink == 1;
}

// The descriptor's file is (still) the one at the lock path.
bool NamedByLockPath(int iFd)
{
    struct stat stFd;
    struct stat stPath;
    return fstat(iFd, &stFd) == 0 && Trusted(stFd) && lstat(DevicePath(UPDATE_LOCK_FILE).c_str(), &stPath) == 0 && SameFile(stFd, stPath);
}

// The descriptor handed on by the stage that started this one. A flock on the same open file
// is granted again; a descriptor of its own open of the file is not while the run holds it.
bool AdoptHandedOn()
{
    const char* pszFd = getenv(UPDATE_LOCK_ENV);
    if (pszFd == nullptr || *pszFd == '\0') {
        return false;
    }
    char* pszEnd = nullptr;
    long lFd = strtol(pszFd, &pszEnd, 10);
    if (*pszEnd != '\0' || lFd <= STDERR_FILENO || lFd > 65535) {
        return false;
    }
    int iFd = static_cast<int>(lFd);
    if (fcntl(iFd, F_GETFD) < 0 || !NamedByLockPath(iFd) || flock(iFd, LOCK_EX | LOCK_NB) != 0) {
        return false;
    }
    (void)fcntl(iFd, F_SETFD, FD_CLOEXEC);
    g_iLockFd = iFd;
    return true;
}

void PauseMs(long lMs)
{
    struct timespec stReq = {0, lMs * 1000 * 1000};
    while (nanosleep(&stReq, &stReq) != 0 && errno == EINTR) {
    }
}

// Replaces whatever untrusted thing sits at the lock path. Removal happens under a short lock
// of /tmp itself and only after looking again under it, so two runs that both found a planted
// file never remove the lock file the other one has just made.
int ReplacePlanted()
{
    UniqueFd dir(open(DevicePath("/tmp").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) {
        return -1;
    }
    for (int i = 0; flock(dir.get(), LOCK_EX | LOCK_NB) != 0; i++) {
        if ((errno != EWOULDBLOCK && errno != EINTR) || i >= kDirLockTries) {
            return -1;
        }
        PauseMs(10);
    }
    struct stat st;
    if (lstat(DevicePath(UPDATE_LOCK_FILE).c_str(), &st) == 0 && !Trusted(st)) {
        (void)UPDATE_RemoveWorkTree(UPDATE_LOCK_FILE); // a directory with its contents, no link followed
    }
    UniqueFd fd(open(DevicePath(UPDATE_LOCK_FILE).c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    return 0;
}

} // namespace

int UPDATE_TakeRunLock()
{
    if (g_iLockFd >= 0 || AdoptHandedOn()) {
        return UPDATE_LOCK_TAKEN;
    }
    for (int i = 0; i < kOpenTries; i++) {
        // Never follows a link, never waits on a FIFO, never writes.
        UniqueFd fd(open(DevicePath(UPDATE_LOCK_FILE).c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
        struct stat st;
        if (!fd || fstat(fd.get(), &st) != 0 || !Trusted(st)) {
            fd.reset();
            if (ReplacePlanted() != 0) {
                break;
            }
            continue;
        }
        if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno == EWOULDBLOCK ? UPDATE_LOCK_BUSY : UPDATE_LOCK_FAILED;
        }
        if (!NamedByLockPath(fd.get())) {
            continue; // replaced between the open and the lock
        }
        g_iLockFd = fd.release();
        char szFd[16];
        snprintf(szFd, sizeof(szFd), "%d", g_iLockFd);
        (void)setenv(UPDATE_LOCK_ENV, szFd, 1);
        return UPDATE_LOCK_TAKEN;
    }
    return UPDATE_LOCK_FAILED;
}

void UPDATE_PassRunLock(bool bInherit)
{
    if (g_iLockFd >= 0) {
        (void)fcntl(g_iLockFd, F_SETFD, bInherit ? 0 : FD_CLOEXEC);
    }
}
