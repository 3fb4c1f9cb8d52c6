// The update worker on a private root: acceptance, checksum-only ends, confirmation, fetch.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "board_profile.h"
#include "main/console_fixture.h"
#include "main/package_fixture.h"
#include "support/private_ns.h"
#include "update_args.h"
#include "update_log.h"
#include "update_status.h"
#include "update_context.h"
#include "update_worker.h"

namespace {

using fixture::ConsoleCapture;
using fixture::PutOnPath;

// The board type the worker finds on its private root. A package is accepted only if its list
// names exactly this.
constexpr const char* kBoard = "NVR-TEST";

// Installs the device side (board type, installed versions) and the package, then runs the
// worker on the parsed command line in this thread. Returns false when setup failed.
bool RunWorker(std::vector<std::string> words, const std::string& package, const char* pszVersionFile,
               uint16_t usUpdateType = 0)
{
    // Writes to /proc, /tmp and /program, so it may run only inside a private root. The files come
    // first because the worker reads them.
    if (UPDATE_InitBoardProfile(&g_pstBoardProfile) != 0 || !privns::WriteFile("/proc/board_type", std::string(kBoard) + "\n") ||
        !privns::MakeDirs("/tmp/pkg") || !privns::WriteFile("/tmp/pkg/Program.bin", package)) {
        return false;
    }
    // A null pointer leaves the version file out, which is how the "no version file" row is made.
    if (pszVersionFile != nullptr && !privns::WriteFile("/program/.version", pszVersionFile)) {
        return false;
    }
    std::vector<char*> argv;
    for (std::string& w : words) {
        // The pointers lead into words, a copy owned by this call, so they stay valid through
        // parsing as long as words is not resized. The closing null is not counted in argc.
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);
    UPDATE_REQUEST_S stReq{};
    UPDATE_WORDS_S stUnknown = {};
    if (UPDATE_ParseArgs(static_cast<int>(words.size()), argv.data(), &stReq, &stUnknown) != 0) {
        return false;
    }
    if (usUpdateType != 0) {
        stReq.UpdateType = usUpdateType; // a kind no command-line word selects alone
    }
    UPDATE_LogOpen();
    UPDATE_InitStatus();
    // Static, so it lives on after the call; Reset is what binds it to the new request if the
    // worker runs again in the same process.
    static UPDATE_RUN_S s_stRun;
    s_stRun.Reset(&stReq);
    UPDATE_LoadUpdate(&s_stRun);
    UPDATE_LogClose();
    // True says only that setup and parsing went through. How the worker ended is read from
    // Status() and the rate file.
    return true;
}

// The copy is made before the lock is released at the end of the scope, so the fields belong
// together.
UPDATE_STATUS_S Status()
{
    UPDATE_StatusLock stLock;
    return g_stUpdateStatus;
}

// The packages are measured against P05: "same" carries P05 and is refused, "older" carries P04
// and passes only when forced.
const char kInstalled[] = "PUB:R2316P05\nINN:V1.0.0.1\n";

} // namespace

TEST(LoadUpdate, CheckOnlyAndRefusals)
{
    if (!privns::IsRoot()) {
        GTEST_SKIP() << "needs root for a private namespace";
    }
    fixture::PackageSpec good;
    good.slots = {{3, "uImage", std::string(3000, 'k')}, {4, "program.img", std::string(5000, 'p')},
                  {5, "web.img", std::string(2000, 'w')}};
    std::string goodPkg = fixture::BuildPackage(good);
    std::string flipped = goodPkg;
    // The sub-images begin at 4096, so this flips one bit in the eleventh byte of the kernel. The
    // head keeps its old checksum, which no longer matches.
    flipped[4096 + 10] ^= 0x40;
    fixture::PackageSpec other = good;
    // NVR-TEST2 begins with the board's own name, so a check that compared only the beginning
    // would accept this package.
    other.boards = {"NVR-OTHER", "NVR-TEST2"};
    fixture::PackageSpec same = good;
    same.pub = "R2316P05";
    fixture::PackageSpec older = good;
    older.pub = "R2316P04";

    const std::vector<std::string> kCheck = {"update", "-local", "/tmp/pkg", "all", "-check"};
    // With -f an older version is accepted, but a board that is not listed and a missing version
    // file are still refused.
    const std::vector<std::string> kForced = {"update", "-local", "/tmp/pkg", "all", "-check", "-f"};
    struct Case {
        const char* name;
        std::vector<std::string> words;
        std::string package;
        const char* versionFile;
        int err;       // iErrCode at the end
        int done;      // iDone at the end
        const char* rate; // progress file afterwards ("" = absent)
        const char* message;
    } astCases[] = {
        {"good package", kCheck, goodPkg, kInstalled, 0, 1, "", nullptr},
        {"flipped body byte", kCheck, flipped, kInstalled, -4, 0, "101", "update check crc failed."},
        // A forced installation verifies the package all the same, before anything is written,
        // whether it would install in place or hand over to the package's tool.
        {"flipped body byte, forced install", {"update", "-local", "/tmp/pkg", "all", "-f", "-w", "-loop"}, flipped,
         kInstalled, -4, 0, "101", "update check crc failed."},
        {"flipped body byte, forced first stage", {"update", "-local", "/tmp/pkg", "all", "-f", "-w"}, flipped,
         kInstalled, -4, 0, "101", "update check crc failed."},
        {"board not listed", kCheck, fixture::BuildPackage(other), kInstalled, -3, 0, "101", "check update valid failed."},
        {"board not listed, forced", kForced, fixture::BuildPackage(other), kInstalled, -3, 0, "101", "check update valid failed."},
        {"same version", kCheck, fixture::BuildPackage(same), kInstalled, -2, 0, "101", "check update valid failed."},
        {"older version, forced", kForced, fixture::BuildPackage(older), kInstalled, 0, 1, "", nullptr},
        {"no version file", kForced, goodPkg, nullptr, -2, 0, "101", "check update valid failed."},
        {"not a package", kCheck, "tiny", kInstalled, -1, 0, "101", "update failed! please try again!"},
        {"boot loader declined", {"update", "-local", "/tmp/pkg", "u-boot", "-loop", "-check"}, goodPkg, kInstalled, -1, 0,
         "101", "user quit updating u-boot.bin!"},
    };
    for (const Case& c : astCases) {
        // Each row gets its own private root, so no rate file, console text or package of one row
        // reaches the next.
        int iRet = privns::Run([&] {
            ConsoleCapture stConsole(true);
            ASSERT_TRUE(RunWorker(c.words, c.package, c.versionFile));
            UPDATE_STATUS_S st = Status();
            EXPECT_EQ(c.err, st.iErrCode);
            EXPECT_EQ(c.done, st.iDone);
            EXPECT_EQ(0, st.iRate) << "a checksum-only run posts no rate";
            // ReadFile gives "" for a missing file, so a good check must leave no rate file. A
            // failure writes 101 there while iRate stays 0.
            EXPECT_EQ(c.rate, privns::ReadFile(UPDATE_RATE_FILE));
            std::string console = privns::ReadFile("/tmp/console");
            if (c.message != nullptr) {
                EXPECT_NE(std::string::npos, console.find(c.message));
            }
            EXPECT_EQ(std::string::npos, console.find("done!")) << "nothing was installed";
            EXPECT_EQ(std::string::npos, console.find("Begin write flash")) << "no flash write was started";
            EXPECT_NE(0, access("/tmp/busybox", F_OK)) << "no flash tool or package tool was made ready";
            EXPECT_EQ(0, access("/tmp/pkg/Program.bin", F_OK)) << "a local package stays";
        });
        EXPECT_EQ(0, iRet) << c.name;
    }
}

TEST(LoadUpdate, BootLoaderAskedOnlyWithoutFirstStageBit)
{
    // A first-stage run (no -loop) asks nothing; stdin at its end would decline.
    PRIVNS_RUN([] {
        ConsoleCapture stConsole(true);
        fixture::PackageSpec good;
        good.slots = {{0, "u-boot.bin", std::string(100, 'u')}, {4, "program.img", std::string(100, 'p')}};
        ASSERT_TRUE(RunWorker({"update", "-local", "/tmp/pkg", "u-boot", "-check"}, fixture::BuildPackage(good), kInstalled));
        // iDone reaches 1 although nobody answered. The "boot loader declined" row above differs
        // by -loop and ends with -1.
        EXPECT_EQ(1, Status().iDone);
        EXPECT_EQ(std::string::npos, privns::ReadFile("/tmp/console").find("please confirm"));
    });
}

TEST(LoadUpdate, ServerFetchStopsTheDaemonsOnce)
{
    PRIVNS_RUN([] {
        ConsoleCapture stConsole(true);
        // Replaces the waits by nothing, so that the test does not spend real time on them.
        UPDATE_SetSleepFn([](uint32_t) {});
        // Adds one line of arguments per call, so comparing the whole file later also counts the
        // calls.
        PutOnPath("killall", "echo \"$@\" >> /tmp/killall.calls");
        // The stand-in TFTP client serves the package of /tmp/pkg.
        PutOnPath("tftp", "cp /tmp/pkg/Program.bin /tmp/Program.bin");
        fixture::PackageSpec good;
        good.slots = {{3, "uImage", std::string(100, 'k')}, {4, "program.img", std::string(100, 'p')},
                      {5, "web.img", std::string(100, 'w')}};
        ASSERT_TRUE(RunWorker({"update", "-tftp", "127.0.0.1", "all", "-check"}, fixture::BuildPackage(good), kInstalled));
        EXPECT_EQ(1, Status().iDone);
        UPDATE_StopDaemons(); // a later stop in the same process does nothing
        EXPECT_EQ("daemon core\n", privns::ReadFile("/tmp/killall.calls"));
        EXPECT_NE(std::string::npos, privns::ReadFile(UPDATE_LOG_FILE).find("loading cmd: mkdir -p /tmp;tftp -g -r 'Program.bin'"));
        // Puts the sleep function back to its default so that the replacement does not outlast the
        // test.
        UPDATE_SetSleepFn(nullptr);
    });
}

TEST(LoadUpdate, InstalledSingleKindEndsAt100WithoutUpdateRecord)
{
    if (!privns::IsRoot()) {
        GTEST_SKIP() << "needs root: runs in a private mount and PID namespace";
    }
    // The boot logo has no write step of its own: the installation succeeds without flash.
    privns::Options stOpts;
    // These file systems start empty, so the log directories, the flash tool script and the
    // version file have to be made below.
    stOpts.tmpfs = {"/proc", "/program", "/var", "/tmp"};
    EXPECT_EQ(0, privns::Run(
                     [] {
                         ASSERT_TRUE(privns::MakeDirs("/var/log"));
                         ASSERT_TRUE(privns::MakeDirs("/var/runtime/log"));
                         ConsoleCapture stConsole(true);
                         // The installer's own flash tools come from the installed copy.
                         ASSERT_TRUE(privns::WriteScript("/tmp/update", "exit 0"));
                         // Planted only to be found missing at the end, as proof that the clean-up
                         // ran.
                         ASSERT_TRUE(privns::WriteFile("/tmp/psResult", "1"));
                         PutOnPath("killall", "echo \"$@\" >> /tmp/killall.calls");
                         UPDATE_SetSleepFn([](uint32_t) {});
                         fixture::PackageSpec good;
                         // The package holds no boot logo at all. The word uImage only gets the
                         // command line parsed; UPDATE_TYPE_BOOTLOGO then replaces the kind.
                         good.slots = {{4, "program.img", std::string(100, 'p')}};
                         ASSERT_TRUE(RunWorker({"update", "-local", "/tmp/pkg", "uImage", "-loop"},
                                               fixture::BuildPackage(good), kInstalled, UPDATE_TYPE_BOOTLOGO));
                         UPDATE_STATUS_S st = Status();
                         EXPECT_EQ(0, st.iErrCode);
                         // An installation reports its success by a rate of 100 and leaves iDone
                         // at 0; a checksum-only run does the reverse, with iDone 1 and no rate.
                         EXPECT_EQ(100, st.iRate);
                         EXPECT_EQ(0, st.iDone);
                         EXPECT_EQ("100", privns::ReadFile(UPDATE_RATE_FILE));
                         EXPECT_NE(std::string::npos, privns::ReadFile("/tmp/console").find("done!\n"));
                         EXPECT_NE(0, access("/var/runtime/log/update_record.log", F_OK)) << "not an \"all\" update";
                         EXPECT_NE(0, access("/tmp/psResult", F_OK)) << "temporary files removed";
                         EXPECT_EQ(0, access("/tmp/pkg/Program.bin", F_OK)) << "a local package stays";
                         EXPECT_EQ("daemon core\n", privns::ReadFile("/tmp/killall.calls")) << "stopped before installing";
                         UPDATE_SetSleepFn(nullptr);
                     },
                     stOpts));
}
