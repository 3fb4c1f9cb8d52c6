// Test support: the device's fixed paths below a scratch directory of the test's own, through
// the tool's device root (update_devpath.h). For tests of modules that only read and write
// files at those paths: no root rights, no namespace.
//
//   devroot::DeviceRoot root;            // a fresh root with empty "/proc", "/program",
//                                        // "/var/log", "/tmp" (and the directories listed),
//                                        // made the tool's device root until it goes
//   devroot::WriteFile("/proc/board_type", "NVR-16\n");   // helpers take device paths
//   stat(devroot::Path("/var/log/update.log").c_str(), &st);
//   DEVROOT_RUN([] { ... });             // the body with a fresh root of the default layout
//
// The scratch directory is made with mkdtemp below $TMPDIR (default /tmp) and removed at the
// end, without following a link or crossing into another file system.
#pragma once

#include <gtest/gtest.h>

#include "update_devpath.h"
#include "support/private_ns.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <initializer_list>
#include <string>

namespace devroot {

namespace detail {

inline std::string& Current()
{
    static std::string s_strRoot;
    return s_strRoot;
}

inline int RemoveEntry(const char* pszPath, const struct stat*, int iType, struct FTW*)
{
    if (iType == FTW_DP) {
        (void)rmdir(pszPath);
    } else {
        (void)unlink(pszPath);
    }
    return 0;
}

} // namespace detail

/// The host path of a device path below the current root.
inline std::string Path(const std::string& devPath)
{
    return detail::Current() + devPath;
}

inline bool MakeDirs(const std::string& devPath, mode_t mode = 0755)
{
    const std::string path = Path(devPath);
    for (size_t ulPos = detail::Current().size() + 1; ulPos <= path.size();) {
        size_t ulNext = path.find('/', ulPos);
        if (ulNext == std::string::npos) {
            ulNext = path.size();
        }
        if (mkdir(path.substr(0, ulNext).c_str(), mode) != 0 && errno != EEXIST) {
            return false;
        }
        ulPos = ulNext + 1;
    }
    return true;
}

inline bool WriteFile(const std::string& devPath, const std::string& text, mode_t mode = 0644)
{
    int fd = open(Path(devPath).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) {
        return false;
    }
    bool bOk = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    bOk = fchmod(fd, mode) == 0 && bOk;
    return close(fd) == 0 && bOk;
}

inline std::string ReadFile(const std::string& devPath)
{
    return privns::ReadFile(Path(devPath));
}

/// A fresh device root for as long as it lives (one at a time).
class DeviceRoot {
public:
    explicit DeviceRoot(std::initializer_list<const char*> dirs = {})
    {
        const char* pszTmp = getenv("TMPDIR");
        std::string strTemplate = std::string(pszTmp != nullptr && *pszTmp != '\0' ? pszTmp : "/tmp") +
                                  "/update-devroot.XXXXXX";
        if (mkdtemp(strTemplate.data()) == nullptr) {
            ADD_FAILURE() << "cannot make a device root below " << strTemplate;
            // Device paths must not fall back to the machine's own: below this root nothing can
            // be made or opened, so the test fails where it goes on instead of writing there.
            detail::Current() = kNoRoot;
            UPDATE_SetDeviceRoot(kNoRoot);
            return;
        }
        m_strRoot = strTemplate;
        detail::Current() = m_strRoot;
        for (const char* pszDir : {"/proc", "/program", "/var/log", "/tmp"}) {
            EXPECT_TRUE(MakeDirs(pszDir)) << pszDir;
        }
        for (const char* pszDir : dirs) {
            EXPECT_TRUE(MakeDirs(pszDir)) << pszDir;
        }
        chmod(Path("/tmp").c_str(), 01777);
        UPDATE_SetDeviceRoot(detail::Current().c_str());
    }
    ~DeviceRoot()
    {
        UPDATE_SetDeviceRoot(nullptr);
        if (!m_strRoot.empty()) {
            // Depth first, no link followed, never into another file system.
            (void)nftw(m_strRoot.c_str(), detail::RemoveEntry, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
        }
        detail::Current().clear();
    }
    DeviceRoot(const DeviceRoot&) = delete;
    DeviceRoot& operator=(const DeviceRoot&) = delete;

    const std::string& Dir() const { return m_strRoot; }

private:
    static constexpr const char* kNoRoot = "/proc/self/no-device-root";
    std::string m_strRoot;
};

} // namespace devroot

// Runs the body (a callable without arguments) with a fresh device root of the default layout.
#define DEVROOT_RUN(...)                 \
    do {                                 \
        ::devroot::DeviceRoot devRoot_;  \
        (__VA_ARGS__)();                 \
    } while (0)
