#include "update_guard.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "update_devpath.h"
#include "update_raii.h"

namespace {

constexpr int kOpenTries = 5;
int g_iLockFd = -1;

bool SameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The descriptor's file is (still) the one at the lock path.
bool NamedByLockPath(int iFd)
{
    struct stat stFd;
    struct stat stPath;
    return fstat(iFd, &stFd) == 0 && S_ISREG(stFd.st_mode) && lstat(DevicePath(UPDATE_LOCK_FILE).c_str(), &stPath) == 0 &&
           SameFile(stFd, stPath);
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

} // namespace

int UPDATE_TakeRunLock()
{
    if (g_iLockFd >= 0 || AdoptHandedOn()) {
        return UPDATE_LOCK_TAKEN;
    }
    // The directory is part of the system; a device that lacks it gets it, owned by root.
    (void)mkdir(DevicePath(UPDATE_LOCK_DIR).c_str(), 0755);
    for (int i = 0; i < kOpenTries; i++) {
        // Never follows a link, never waits on a FIFO, never writes.
        UniqueFd fd(open(DevicePath(UPDATE_LOCK_FILE).c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
        struct stat st;
        if (!fd || fstat(fd.get(), &st) != 0) {
            return UPDATE_LOCK_FAILED;
        }
        if (!S_ISREG(st.st_mode)) {
            errno = EINVAL;
            return UPDATE_LOCK_FAILED;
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
