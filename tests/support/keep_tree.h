// Test support: a test that puts an empty file system over a host directory such as /tmp or
// /var must keep a checkout below that directory (the build tree of the running test) visible,
// or the test could no longer reach its own binary and data.
//
//   testsupport::KeepTree keep("/tmp");   // before the mount: notes the directories below "/tmp"
//                                         // of the running executable and the working
//                                         // directory, and keeps a handle on the old "/tmp"
//   mount("x", "/tmp", "tmpfs", ...);
//   keep.Restore();                       // binds them back at the same paths, read-only; with
//   keep.Restore("/new/root");            // a prefix, below a new root that is chrooted into later
// Restore returns false (errno set) when a bind fails.
//
// Only those directories come back, each a read-only bind of its own (nothing mounted below it
// is carried along): whatever the test does in the fresh directory (a removal of everything in
// it included) cannot change a file of the host, neither the checkout nor what lies beside it.
// The directories leading to them are plain directories of the fresh file system.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iterator>
#include <set>
#include <string>

namespace testsupport {

// The running program's path as this process sees it. In a chroot whose root is a bind of a
// directory, the kernel names the program from the machine's root once the process has left
// its first mount namespace: the path is then the longest tail that names the program's file.
inline std::string ExePath()
{
    char szPath[4096];
    ssize_t n = readlink("/proc/self/exe", szPath, sizeof(szPath) - 1);
    if (n <= 0) {
        return "";
    }
    const std::string strPath(szPath, static_cast<size_t>(n));
    struct stat stExe {};
    if (stat("/proc/self/exe", &stExe) != 0) {
        return strPath;
    }
    for (size_t ulPos = 0; ulPos != std::string::npos; ulPos = strPath.find('/', ulPos + 1)) {
        struct stat st {};
        const std::string strTail = strPath.substr(ulPos);
        if (stat(strTail.c_str(), &st) == 0 && st.st_dev == stExe.st_dev && st.st_ino == stExe.st_ino) {
            return strTail;
        }
    }
    return strPath;
}

class KeepTree {
public:
    explicit KeepTree(std::string dir) : m_dir(std::move(dir))
    {
        Note(ExePath());
        // The program by the name it was started with too: under an emulator the process's
        // own file is the emulator's.
        if (char* pszReal = realpath(program_invocation_name, nullptr)) {
            Note(pszReal);
            free(pszReal);
        }
        char szPath[4096];
        if (getcwd(szPath, sizeof(szPath)) != nullptr) {
            Note(szPath, true);
        }
        if (!m_subs.empty()) {
            m_iFd = open(m_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        }
    }
    ~KeepTree()
    {
        if (m_iFd >= 0) {
            close(m_iFd);
        }
    }
    KeepTree(const KeepTree&) = delete;
    KeepTree& operator=(const KeepTree&) = delete;

    bool Restore(const std::string& prefix = "") const
    {
        if (m_iFd < 0) {
            return true;
        }
        for (const std::string& sub : m_subs) {
            std::string src = "/proc/self/fd/" + std::to_string(m_iFd) + "/" + sub;
            std::string dst = prefix + m_dir;
            for (size_t ulPos = 0; ulPos != std::string::npos;) {
                ulPos = sub.find('/', ulPos + 1);
                dst = prefix + m_dir + "/" + sub.substr(0, ulPos);
                if (mkdir(dst.c_str(), 0755) != 0 && errno != EEXIST) {
                    return false;
                }
            }
            if (mount(src.c_str(), dst.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
                mount(nullptr, dst.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
                return false;
            }
        }
        return true;
    }

    /// The kept directories, relative to the directory ("work/clone/build").
    const std::set<std::string>& Kept() const { return m_subs; }

private:
    // Notes the directory that holds path (a directory itself when bDir), when it lies below
    // m_dir. A directory below one already noted is not noted again, one above replaces it.
    void Note(const std::string& path, bool bDir = false)
    {
        const std::string below = m_dir + "/";
        if (path.compare(0, below.size(), below) != 0) {
            return;
        }
        std::string sub = path.substr(below.size());
        if (!bDir) {
            size_t ulSlash = sub.rfind('/');
            sub = ulSlash == std::string::npos ? "" : sub.substr(0, ulSlash);
        }
        while (!sub.empty() && sub.back() == '/') {
            sub.pop_back();
        }
        if (sub.empty()) {
            return; // a program directly in m_dir: nothing of it can be kept without all of m_dir
        }
        for (auto it = m_subs.begin(); it != m_subs.end();) {
            if (sub == *it || sub.compare(0, it->size() + 1, *it + "/") == 0) {
                return;
            }
            it = it->compare(0, sub.size() + 1, sub + "/") == 0 ? m_subs.erase(it) : std::next(it);
        }
        m_subs.insert(sub);
    }

    std::string m_dir;
    std::set<std::string> m_subs;
    int m_iFd = -1;
};

} // namespace testsupport
