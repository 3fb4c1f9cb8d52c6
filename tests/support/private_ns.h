// Test support: run a test body in a private mount + PID namespace, with fresh, empty file
// systems at the device's fixed paths, so tests of "/proc/board_type", "/program/.version",
// "/var/log/update.log", "/tmp/..." or a reboot never touch the host. Needs root.
//
// API
//   int privns::Run(body, options = {})     body: a callable returning int or void
//       Forks a child that enters new mount and PID namespaces and forks again: the body runs
//       in the grandchild, which is PID 1 of the new PID namespace (so "process 1" the tool
//       signals is the body itself; a signal with no handler installed is not delivered to it,
//       which also means raise()/kill(0, ...) with a default action do not end the body).
//       The grandchild's root is a private tmpfs that holds recursive read-only bind mounts of
//       every top-level directory of the host except "/tmp" (always a fresh empty directory), plus an
//       empty tmpfs at each directory of options.tmpfs. The grandchild then chroots into it.
//       The body may use EXPECT_*, and ASSERT_* when it returns void; its outcome is
//       returned to the parent as the exit status:
//         0     the body returned 0 and no assertion failed inside it;
//         1..   the body's own value (cut to 0..255), 1 when an assertion failed,
//         128+N the body was killed by signal N, 125 when the namespace could not be set up.
//       Use it as:  PRIVNS_RUN([] { ...; });   (skips the test without root)
//       or          EXPECT_EQ(0, privns::Run(...));   after a privns::IsRoot() check
//   privns::Options
//       tmpfs      directories that get an empty tmpfs, default "/proc", "/program", "/var/log",
//                  "/tmp" and the run lock's directory (VarRunDir()). A directory missing on the host is created inside the private root;
//                  its parent must be the root or lie in a listed directory (list "/var" to
//                  create "/var/runtime/log" below it), otherwise setup fails rather than touch
//                  the host.
//       freshProc  mount a procfs of the new PID namespace at "/proc" instead (do not list
//                  "/proc" in tmpfs then). Tools that need "/proc/self/exe" want this.
//   privns::WriteFile(path, text, mode = 0644), privns::ReadFile(path), privns::MakeDirs(path),
//   privns::WriteScript(path, shellBody)   small file helpers for use inside the body
//       (WriteScript writes "#!/bin/sh\n" + body with mode 0755: a stand-in device tool).
//   privns::IsRoot()   tests skip themselves with GTEST_SKIP() when not run as root.
#pragma once

#include <gtest/gtest.h>

#include "support/keep_tree.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <sched.h>
#include <set>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <type_traits>
#include <unistd.h>
#include <vector>

namespace privns {

// The directory that holds "/var/run" (the run lock's directory): "/run" where "/var/run" is a
// link to it, as on Debian, so that a tmpfs there covers it; a tmpfs on the link itself would
// be mounted beside the root this namespace sees.
inline std::string VarRunDir()
{
    struct stat st;
    return lstat("/var/run", &st) == 0 && S_ISLNK(st.st_mode) ? "/run" : "/var/run";
}

struct Options {
    std::vector<std::string> tmpfs{"/proc", "/program", "/var/log", "/tmp", VarRunDir()};
    bool freshProc = false;
};

inline constexpr int kSetupFailed = 125;

inline bool IsRoot()
{
    return geteuid() == 0;
}

inline bool WriteFile(const std::string& path, const std::string& text, mode_t mode = 0644)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) {
        return false;
    }
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n <= 0) {
            close(fd);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    fchmod(fd, mode);
    return close(fd) == 0;
}

inline std::string ReadFile(const std::string& path)
{
    std::string out;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return out;
    }
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0) {
        out.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return out;
}

inline bool MakeDirs(const std::string& path, mode_t mode = 0755)
{
    std::string cur;
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t next = path.find('/', pos);
        if (next == std::string::npos) {
            next = path.size();
        }
        cur = path.substr(0, next);
        if (!cur.empty() && mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) {
            return false;
        }
        pos = next + 1;
    }
    return true;
}

inline bool WriteScript(const std::string& path, const std::string& body)
{
    return WriteFile(path, "#!/bin/sh\n" + body + "\n", 0755);
}

namespace detail {

inline void Fail(const char* what, const std::string& path)
{
    fprintf(stderr, "privns: %s %s: %s\n", what, path.c_str(), strerror(errno));
    fflush(stderr);
    _exit(kSetupFailed);
}

// Creates dir below root without writing to a host file system: each missing component must
// sit in a directory that belongs to the private root (the root itself or a tmpfs of ours).
inline void MakeOwnDir(const std::string& root, const std::string& dir, const std::set<std::string>& own)
{
    std::string cur;
    size_t pos = 1;
    while (pos <= dir.size()) {
        size_t next = dir.find('/', pos);
        if (next == std::string::npos) {
            next = dir.size();
        }
        std::string parent = cur.empty() ? "/" : cur;
        cur = dir.substr(0, next);
        struct stat st {};
        if (lstat((root + cur).c_str(), &st) != 0) {
            bool parentOwn = own.count(parent) != 0;
            for (const std::string& o : own) {
                if (o != "/" && parent.compare(0, o.size() + 1, o + "/") == 0) {
                    parentOwn = true;
                }
            }
            if (!parentOwn) {
                errno = EPERM;
                Fail("refusing to create a directory on the host for", cur);
            }
            if (mkdir((root + cur).c_str(), 0755) != 0) {
                Fail("mkdir", root + cur);
            }
        }
        pos = next + 1;
    }
}

inline void SetUpRoot(const Options& opt)
{
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        Fail("make private", "/");
    }
    // A checkout below the host's /tmp stays visible in the fresh /tmp of the new root.
    testsupport::KeepTree keepTmp("/tmp");
    // Scratch space for the new root: a tmpfs over /tmp, visible in this namespace only.
    if (mount("privns", "/tmp", "tmpfs", 0, "mode=0755") != 0) {
        Fail("mount tmpfs", "/tmp");
    }
    const std::string root = "/tmp/root";
    if (mkdir(root.c_str(), 0755) != 0 || mount("privns-root", root.c_str(), "tmpfs", 0, "mode=0755") != 0) {
        Fail("mount root", root);
    }

    std::vector<std::string> dirs = opt.tmpfs;
    if (std::find(dirs.begin(), dirs.end(), "/tmp") == dirs.end()) {
        dirs.push_back("/tmp");
    }
    std::sort(dirs.begin(), dirs.end());
    std::set<std::string> topShadowed;
    for (const std::string& d : dirs) {
        if (d.size() > 1 && d[0] == '/' && d.find('/', 1) == std::string::npos) {
            topShadowed.insert(d.substr(1));
        }
    }
    if (opt.freshProc) {
        topShadowed.insert("proc");
    }

    DIR* pstDir = opendir("/");
    if (pstDir == nullptr) {
        Fail("opendir", "/");
    }
    while (struct dirent* pstEnt = readdir(pstDir)) {
        std::string name = pstEnt->d_name;
        if (name == "." || name == ".." || name == "tmp" || topShadowed.count(name) != 0) {
            continue;
        }
        std::string src = "/" + name;
        std::string dst = root + src;
        struct stat st {};
        if (lstat(src.c_str(), &st) != 0) {
            continue;
        }
        if (S_ISLNK(st.st_mode)) {
            char target[4096];
            ssize_t n = readlink(src.c_str(), target, sizeof(target) - 1);
            if (n > 0) {
                target[n] = '\0';
                if (symlink(target, dst.c_str()) != 0) {
                    Fail("symlink", dst);
                }
            }
        } else if (S_ISDIR(st.st_mode)) {
            if (mkdir(dst.c_str(), 0755) != 0 || mount(src.c_str(), dst.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
                Fail("bind", src);
            }
            // Read-only down to every mount below it (a remount alone changes only the top
            // one): the body writes nothing of the host, nor changes the mode of a device
            // node such as /dev/null (writing to a device goes on).
            mount_attr attr {};
            attr.attr_set = MOUNT_ATTR_RDONLY;
            if (mount_setattr(AT_FDCWD, dst.c_str(), AT_RECURSIVE, &attr, sizeof attr) != 0 &&
                mount(nullptr, dst.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
                Fail("read-only remount", dst);
            }
        }
    }
    closedir(pstDir);

    std::set<std::string> own{"/"};
    for (const std::string& d : dirs) {
        MakeOwnDir(root, d, own);
        if (mount("privns", (root + d).c_str(), "tmpfs", 0, "mode=0755") != 0) {
            Fail("mount tmpfs", root + d);
        }
        own.insert(d);
    }
    if (opt.freshProc) {
        MakeOwnDir(root, "/proc", own);
        if (mount("proc", (root + "/proc").c_str(), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
            Fail("mount proc", root + "/proc");
        }
    }
    chmod((root + "/tmp").c_str(), 01777);
    if (!keepTmp.Restore(root)) {
        Fail("bind back the checkout below", "/tmp");
    }
    if (chroot(root.c_str()) != 0 || chdir("/") != 0) {
        Fail("chroot", root);
    }
}

inline int DecodeStatus(int status)
{
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    if (WIFSIGNALED(status)) {
        return 128 + WTERMSIG(status);
    }
    return kSetupFailed;
}

} // namespace detail

template <typename Body>
int Run(Body&& body, const Options& opt = {})
{
    fflush(stdout);
    fflush(stderr);
    pid_t outer = fork();
    if (outer < 0) {
        return kSetupFailed;
    }
    if (outer == 0) {
        if (unshare(CLONE_NEWNS | CLONE_NEWPID) != 0) {
            detail::Fail("unshare", "mount+pid");
        }
        pid_t inner = fork();
        if (inner < 0) {
            _exit(kSetupFailed);
        }
        if (inner == 0) {
            detail::SetUpRoot(opt);
            int rc = 0;
            if constexpr (std::is_void_v<decltype(body())>) {
                body();
            } else {
                rc = body();
            }
            fflush(stdout);
            fflush(stderr);
            if (::testing::Test::HasFailure() && rc == 0) {
                rc = 1;
            }
            _exit(rc & 0xff);
        }
        int status = 0;
        while (waitpid(inner, &status, 0) < 0) {
            if (errno != EINTR) {
                _exit(kSetupFailed);
            }
        }
        _exit(detail::DecodeStatus(status));
    }
    int status = 0;
    while (waitpid(outer, &status, 0) < 0) {
        if (errno != EINTR) {
            return kSetupFailed;
        }
    }
    return detail::DecodeStatus(status);
}

} // namespace privns

// Skips the test when not run as root (a namespace needs it).
#define PRIVNS_RUN(...)                                                          \
    do {                                                                         \
        if (!::privns::IsRoot()) {                                               \
            GTEST_SKIP() << "needs root: runs in a private mount and PID namespace"; \
        }                                                                        \
        ASSERT_EQ(0, ::privns::Run(__VA_ARGS__));                                \
    } while (0)
