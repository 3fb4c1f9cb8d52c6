// The namespace test support must keep every write away from the host.
#include "support/private_ns.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool Exists(const std::string& path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

mode_t ModeOf(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The directory of this test program: a host directory (the build directory).
std::string ExeDir()
{
    char szExe[4096] = {};
    ssize_t lLen = readlink("/proc/self/exe", szExe, sizeof(szExe) - 1);
    std::string exe = lLen > 0 ? std::string(szExe, static_cast<size_t>(lLen)) : std::string();
    return exe.substr(0, exe.rfind('/'));
}

TEST(PrivateNs, FilesAtFixedPathsStayInsideTheNamespace)
{
    if (!privns::IsRoot()) {
        GTEST_SKIP() << "needs root";
    }
    const std::string marker = "privns_test_marker." + std::to_string(getpid());
    const bool bProgramOnHost = Exists("/program");
    const std::string hostCmdline = privns::ReadFile("/proc/cmdline");

    privns::Options opt;
    opt.tmpfs.push_back("/var");
    opt.tmpfs.push_back("/var/runtime/log");
    PRIVNS_RUN(
        [&] {
            EXPECT_EQ(1, getpid());
            EXPECT_TRUE(privns::WriteFile("/tmp/" + marker, "x"));
            EXPECT_TRUE(privns::WriteFile("/program/" + marker, "x"));
            EXPECT_TRUE(privns::WriteFile("/var/runtime/log/" + marker, "x"));
            EXPECT_TRUE(privns::WriteFile("/proc/cmdline", "rootfstype=yaffs2\n"));
            EXPECT_TRUE(privns::WriteFile("/." + marker, "x"));
            EXPECT_EQ("rootfstype=yaffs2\n", privns::ReadFile("/proc/cmdline"));
            // The host's programs are still there for the tool's shell lines.
            EXPECT_EQ(0, system("/bin/sh -c 'echo ok > /tmp/sh.out'"));
            EXPECT_EQ("ok\n", privns::ReadFile("/tmp/sh.out"));
        },
        opt);
    EXPECT_FALSE(Exists("/tmp/" + marker));
    EXPECT_FALSE(Exists("/var/runtime/log/" + marker));
    EXPECT_FALSE(Exists("/." + marker));
    EXPECT_EQ(bProgramOnHost, Exists("/program"));
    EXPECT_EQ(hostCmdline, privns::ReadFile("/proc/cmdline"));
}

TEST(PrivateNs, HostDirectoriesAndDeviceNodesAreReadOnly)
{
    if (!privns::IsRoot()) {
        GTEST_SKIP() << "needs root";
    }
    const std::string besideExe = ExeDir() + "/privns_test_marker." + std::to_string(getpid());
    const mode_t nullMode = ModeOf("/dev/null");
    EXPECT_EQ(0, privns::Run([&] {
        // Nothing lands beside the test program; a device node keeps its mode (a chmod to the
        // mode it has: no change even where it went through), while writing to it still works.
        errno = 0;
        EXPECT_FALSE(privns::WriteFile(besideExe, "x"));
        EXPECT_EQ(EROFS, errno) << besideExe << ": " << strerror(errno);
        errno = 0;
        EXPECT_NE(0, chmod("/dev/null", nullMode));
        EXPECT_EQ(EROFS, errno);
        int iNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
        EXPECT_GE(iNull, 0);
        EXPECT_EQ(1, write(iNull, "x", 1));
        close(iNull);
    }));
    EXPECT_NE(0, unlink(besideExe.c_str())) << "written through to the host";
    EXPECT_EQ(nullMode, ModeOf("/dev/null"));
}

TEST(PrivateNs, ReportsTheBodysOutcome)
{
    if (!privns::IsRoot()) {
        GTEST_SKIP() << "needs root";
    }
    EXPECT_EQ(7, privns::Run([] { return 7; }));
    // A directory below a host directory that is not shadowed is refused, not created.
    privns::Options opt;
    opt.tmpfs = {"/usr/privns-test-missing"};
    EXPECT_EQ(privns::kSetupFailed, privns::Run([] {}, opt));
    EXPECT_FALSE(Exists("/usr/privns-test-missing"));
}

TEST(PrivateNs, FreshProcShowsOnlyTheNamespace)
{
    if (!privns::IsRoot()) {
        GTEST_SKIP() << "needs root";
    }
    privns::Options opt;
    opt.tmpfs = {"/tmp"};
    opt.freshProc = true;
    PRIVNS_RUN(
        [] {
            EXPECT_TRUE(Exists("/proc/self/exe"));
            // Only the body is listed (threads, an emulator's too, are not listed).
            std::string pids;
            DIR* pstDir = opendir("/proc");
            ASSERT_NE(nullptr, pstDir);
            while (struct dirent* pstEnt = readdir(pstDir)) {
                if (pstEnt->d_name[0] >= '0' && pstEnt->d_name[0] <= '9') {
                    pids += std::string(pstEnt->d_name) + " ";
                }
            }
            closedir(pstDir);
            EXPECT_EQ("1 ", pids);
        },
        opt);
}

} // namespace
