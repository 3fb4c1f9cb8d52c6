// The test support's checkout lookup from inside a chroot whose root is a bind of a directory (a
// build root made by hand or by a CI runner): once a test leaves its first mount namespace,
// the kernel names the running program from the machine's root, and a checkout below /tmp
// must still be found and bound back over a fresh /tmp.
#include "support/keep_tree.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace {

constexpr const char* kInside = "KEEP_TREE_TEST_INSIDE";
constexpr const char* kProgram = "/tmp/checkout/keep_tree_test";

bool CopyFile(const char* pszFrom, const std::string& strTo)
{
    int iIn = open(pszFrom, O_RDONLY | O_CLOEXEC);
    int iOut = open(strTo.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
    bool bOk = iIn >= 0 && iOut >= 0;
    char buf[65536];
    ssize_t n;
    while (bOk && (n = read(iIn, buf, sizeof(buf))) > 0) {
        bOk = write(iOut, buf, static_cast<size_t>(n)) == n;
    }
    if (iIn >= 0) {
        close(iIn);
    }
    if (iOut >= 0) {
        bOk = close(iOut) == 0 && bOk;
    }
    return bOk;
}

// A chroot below the host's /tmp, bound onto itself, holding the machine's /usr, its top-level
// links (/bin, /lib, ... on a merged-/usr system), a procfs and a copy of this program at
// kProgram, which runs there with kInside set, set up by util-linux's unshare, mount and chroot
// as a runner's script would (through the build's emulator when it is another architecture's).
// Returns the program's exit status.
int RunInChroot()
{
    char szRoot[] = "/tmp/keep-tree-test.XXXXXX";
    if (mkdtemp(szRoot) == nullptr) {
        return 125;
    }
    const std::string strRoot = szRoot;
    for (const char* pszDir : {"/usr", "/proc", "/tmp", "/tmp/checkout"}) {
        mkdir((strRoot + pszDir).c_str(), 0755);
    }
    for (const char* pszLink : {"/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32"}) {
        char szTarget[256];
        ssize_t n = readlink(pszLink, szTarget, sizeof(szTarget) - 1);
        if (n > 0) {
            szTarget[n] = '\0';
            (void)symlink(szTarget, (strRoot + pszLink).c_str());
        }
    }
    // The program by its name, not "/proc/self/exe": under an emulator that is the emulator's.
    if (!CopyFile(program_invocation_name, strRoot + kProgram)) {
        return 125;
    }
    const std::string strCmd = std::string(kInside) + "=1 unshare -m sh -c 'R=" + strRoot +
                               "; mount --make-rprivate / && mount --bind $R $R && mount --rbind /usr $R/usr &&"
                               " mount -t proc proc $R/proc && chroot $R " + UPDATE_TEST_EMULATOR + " " + kProgram +
                               " --gtest_filter=KeepTree.FindsTheCheckoutFromInsideAChroot'";
    int iStatus = system(strCmd.c_str());
    // The chroot's mounts ended with its namespace: only plain files are left.
    (void)system(("rm -rf --one-file-system '" + strRoot + "'").c_str());
    return WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : 128 + WTERMSIG(iStatus);
}

TEST(KeepTree, FindsTheCheckoutFromInsideAChroot)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root: the chroot and the mount namespace";
    }
    if (getenv(kInside) == nullptr) {
        EXPECT_EQ(RunInChroot(), 0);
        return;
    }
    // Inside the chroot: what a sandboxed test does before it mounts a fresh /tmp.
    ASSERT_EQ(unshare(CLONE_NEWNS), 0);
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    if (std::string(UPDATE_TEST_EMULATOR).empty()) {
        EXPECT_EQ(testsupport::ExePath(), kProgram); // under an emulator it names the emulator
    }
    testsupport::KeepTree keep("/tmp");
    ASSERT_EQ(mount("fresh", "/tmp", "tmpfs", 0, "mode=1777"), 0);
    EXPECT_TRUE(keep.Restore());
    EXPECT_EQ(access(kProgram, X_OK), 0) << "the checkout is not back below the fresh /tmp";
}

} // namespace
