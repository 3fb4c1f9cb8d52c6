// A private mount namespace for the flash module's tests: the fixed device paths the writers and
// the installer use ("/tmp/busybox", "/usr/sbin/nandwrite", "/bin/busybox", "/proc/cmdline",
// "/proc/mounts", "/var/runtime", "/var/log") are the sandbox's own, never the host's.
//
// Device tools are small shell scripts that append their argument line to a journal and can be
// told to fail the next K calls with a status, so a test sees exactly which commands ran.
#pragma once

#include "support/keep_tree.h"
#include <gtest/gtest.h>

#include "board_profile.h"
#include "update_handover.h"
#include "update_run.h"
#include "update_status.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace flashtest {

inline constexpr const char* kSandboxDir = "/tmp/.sandbox";
inline constexpr const char* kJournal = "/tmp/.sandbox/journal";
// One line per tool call: the tool's name and the progress rate posted when it ran.
inline constexpr const char* kRates = "/tmp/.sandbox/rates";

inline void WriteText(const std::string& path, const std::string& text, mode_t mode = 0644)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    chmod(path.c_str(), mode);
}

inline std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> out;
    std::stringstream ss(text);
    for (std::string line; std::getline(ss, line);) {
        out.push_back(line);
    }
    return out;
}

inline void Shell(const std::string& cmd)
{
    ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
}

/// Unshares the mount namespace and mounts the sandbox's file systems (fatal failure if any step fails).
inline void MountSandbox()
{
    ASSERT_EQ(geteuid(), 0u) << "the flash tests need root for their mount namespace";
    ASSERT_EQ(unshare(CLONE_NEWNS), 0);
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    {
        // A checkout below /tmp or /var stays visible over the empty file systems.
        testsupport::KeepTree keepTmp("/tmp");
        ASSERT_EQ(mount("sandbox", "/tmp", "tmpfs", 0, "mode=1777"), 0);
        ASSERT_TRUE(keepTmp.Restore());
    }
    mkdir(kSandboxDir, 0755);
    mkdir("/tmp/.sandbox/up", 0755);
    mkdir("/tmp/.sandbox/work", 0755);
    mkdir("/tmp/.sandbox/fail", 0755);
    ASSERT_EQ(mount("overlay", "/usr/bin", "overlay", 0,
                    "lowerdir=/usr/bin,upperdir=/tmp/.sandbox/up,workdir=/tmp/.sandbox/work"),
              0);
    ASSERT_EQ(mount("sandbox", "/usr/sbin", "tmpfs", 0, nullptr), 0);
    {
        testsupport::KeepTree keepVar("/var");
        ASSERT_EQ(mount("sandbox", "/var", "tmpfs", 0, nullptr), 0);
        ASSERT_TRUE(keepVar.Restore());
    }
    mkdir("/var/log", 0755);
    mkdir("/var/runtime", 0755);
    WriteText("/tmp/.sandbox/cmdline", "console=ttyS0\n");
    WriteText("/tmp/.sandbox/mounts", "rootfs / rootfs rw 0 0\n");
    ASSERT_EQ(mount("/tmp/.sandbox/cmdline", "/proc/cmdline", nullptr, MS_BIND, nullptr), 0);
    ASSERT_EQ(mount("/tmp/.sandbox/mounts", "/proc/mounts", nullptr, MS_BIND, nullptr), 0);
}

/// Enters the namespace once per process and mounts the sandbox. When that fails the process
/// ends here: the fixtures go on to empty /usr/sbin and replace tools in /usr/bin, which must
/// only ever happen inside the private namespace, never on the machine itself.
inline void EnterSandbox()
{
    static bool s_bEntered = false;
    if (s_bEntered) {
        return;
    }
    MountSandbox();
    if (::testing::Test::HasFatalFailure()) {
        fflush(stdout);
        fprintf(stderr, "flash sandbox: no private mount namespace; stopping before any tool is replaced\n");
        _exit(1);
    }
    s_bEntered = true;
}

/// Kernel command line and mount table the probes see (rewritten in place: the binds stay).
inline void SetCmdline(const std::string& text)
{
    WriteText("/tmp/.sandbox/cmdline", text + "\n");
}
inline void SetMounts(const std::string& text)
{
    WriteText("/tmp/.sandbox/mounts", text);
}

/// Installs a journalling tool at path; its journal lines start with name.
inline void InstallTool(const std::string& path, const std::string& name)
{
    std::string script =
        "#!/bin/sh\n"
        "echo \"" + name + " $*\" >> " + kJournal + "\n"
        "echo \"" + name + " $(cat /tmp/update_rate.log 2>/dev/null)\" >> " + kRates + "\n"
        "f=/tmp/.sandbox/fail/" + name + "\n"
        "if [ -f \"$f\" ]; then\n"
        "  read k st < \"$f\"\n"
        "  k=$((k - 1))\n"
        "  if [ \"$k\" -le 0 ]; then rm -f \"$f\"; else echo \"$k ${st:-1}\" > \"$f\"; fi\n"
        "  exit ${st:-1}\n"
        "fi\n"
        "exit 0\n";
    WriteText(path, script, 0755);
}

/// The next k calls of the tool fail with status.
inline void FailTool(const std::string& name, int k, int status = 1)
{
    WriteText(std::string("/tmp/.sandbox/fail/") + name, std::to_string(k) + " " + std::to_string(status) + "\n");
}

inline std::vector<std::string> Journal()
{
    return Lines(ReadText(kJournal));
}

/// Empties the journal, the planted failures and the working files of a run.
inline void ResetDevice()
{
    Shell("rm -rf /tmp/.sandbox/fail/* /tmp/.sandbox/journal /tmp/.sandbox/rates /tmp/busybox /tmp/update /tmp/oem /tmp/Program.bin "
        "/tmp/custom.zip /tmp/update_rate.log /tmp/lnAll.bin /tmp/lnUboot.bin /var/runtime/* /usr/sbin/*");
    InstallTool("/tmp/busybox", "busybox");
    InstallTool("/usr/sbin/nandwrite", "nandwrite");
    InstallTool("/usr/sbin/nandwrite_mboot", "nandwrite_mboot");
    InstallTool("/usr/sbin/ubiupdatevol", "ubiupdatevol");
    InstallTool("/usr/bin/busybox", "sysbusybox");
    InstallTool("/usr/sbin/flash_eraseall", "flash_eraseall");
    InstallTool("/usr/sbin/mount", "mount");
    InstallTool("/usr/sbin/killall", "killall");
    InstallTool("/usr/sbin/loadtools", "loadtools");
    SetCmdline("console=ttyS0");
    SetMounts("rootfs / rootfs rw 0 0\n");
}

/// Fixture of the flash module's tests: the sandbox entered and its device reset, the board
/// profile selected (a test may switch it; it is restored afterwards), the hand-over's launcher
/// registered as the program's entry registers it, the real pause again after the test.
class SandboxTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0) {
            GTEST_SKIP() << "needs root: the flash tests replace the device's tools in a mount namespace";
        }
        EnterSandbox();
        if (g_pstBoardProfile == nullptr) {
            ASSERT_EQ(UPDATE_InitBoardProfile(&g_pstBoardProfile), 0);
        }
        m_pstSaved = g_pstBoardProfile;
        UPDATE_HandOverSetLauncher(UPDATE_LaunchStage);
        ResetDevice();
    }
    void TearDown() override
    {
        g_pstBoardProfile = m_pstSaved;
        UPDATE_SetSleepFn(nullptr);
    }
    const BOARD_PROFILE_S* m_pstSaved = nullptr;
};

/// Reads the whole of an open stream from its start.
inline std::string Slurp(FILE* pFile)
{
    std::string text;
    rewind(pFile);
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof(buf), pFile)) > 0;) {
        text.append(buf, n);
    }
    return text;
}

/// Captures what the code under test prints on standard output.
class StdoutCapture {
public:
    StdoutCapture()
    {
        fflush(stdout);
        m_iSaved = dup(1);
        m_pTmp = tmpfile();
        dup2(fileno(m_pTmp), 1);
    }
    ~StdoutCapture() { Restore(); }
    std::string Text()
    {
        Restore();
        return Slurp(m_pTmp);
    }

private:
    void Restore()
    {
        if (m_iSaved >= 0) {
            fflush(stdout);
            dup2(m_iSaved, 1);
            close(m_iSaved);
            m_iSaved = -1;
        }
    }
    int m_iSaved = -1;
    FILE* m_pTmp = nullptr;
};

} // namespace flashtest
