// Test support: a test that puts an empty file system over a host directory such as /tmp or
// /var must keep a checkout below that directory (source and build tree of the running test)
// visible, or the test could no longer reach its own binary and data.
//
//   testsupport::KeepTree keep("/tmp");   // before the mount: notes the top directories below
//                                         // "/tmp" of the running executable and the working
//                                         // directory, and keeps a handle on the old "/tmp"
//   mount("x", "/tmp", "tmpfs", ...);
//   keep.Restore();                       // binds them back at the same paths; with a prefix,
//   keep.Restore("/new/root");            // below a new root that is chrooted into later
// Restore returns false (errno set) when a bind fails.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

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
            Note(szPath);
        }
        if (!m_tops.empty()) {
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
        for (const std::string& top : m_tops) {
            std::string src = "/proc/self/fd/" + std::to_string(m_iFd) + "/" + top;
            std::string dst = prefix + m_dir + "/" + top;
            mkdir(dst.c_str(), 0755);
            if (mount(src.c_str(), dst.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
                return false;
            }
        }
        return true;
    }

private:
    void Note(const std::string& path)
    {
        const std::string below = m_dir + "/";
        if (path.compare(0, below.size(), below) != 0) {
            return;
        }
        size_t ulEnd = path.find('/', below.size());
        std::string top = path.substr(below.size(), ulEnd == std::string::npos ? std::string::npos : ulEnd - below.size());
        if (!top.empty()) {
            m_tops.insert(top);
        }
    }

    std::string m_dir;
    std::set<std::string> m_tops;
    int m_iFd = -1;
};

} // namespace testsupport
