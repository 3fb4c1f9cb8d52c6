/*
 * Calls the tool's entry point in-process with made-up command lines and compares its return value
 * and complete standard output with what is expected. Table rows go through RunMain, which turns
 * words into an argument vector; the applet lookup is also called directly. The tests share two
 * pieces of process-wide state: the board profile pointer and GoogleTest's stdout capture. Only
 * one capture may be open at a time, so UsageText has to finish before RunMain starts.
 */
#include "update_entry.h"

#include "board_profile.h"
#include "flash_applets.h"
#include "update_args.h"

#include "support/private_ns.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

struct Outcome {
    int iRet;
    std::string out;
};

// Takes the words by value because the argument vector points into their writable buffers, which
// must outlive the call.
Outcome RunMain(std::vector<std::string> words)
{
    std::vector<char*> argv;
    for (std::string& w : words) {
        argv.push_back(w.data());
    }
    // The closing null is not counted in the argument count, as for a real main: {"update", "-v"}
    // gives a count of 2 and three pointers.
    argv.push_back(nullptr);
    CaptureStdout();
    int iRet = UPDATE_Main(static_cast<int>(words.size()), argv.data());
    return {iRet, GetCapturedStdout()};
}

// Usage is printed with a board profile set up, then the old pointer is put back, so a later check
// of the pointer sees what UPDATE_Main did and not what was set here.
std::string UsageText()
{
    const BOARD_PROFILE_S* pstSaved = g_pstBoardProfile;
    UPDATE_InitBoardProfile(&g_pstBoardProfile);
    CaptureStdout();
    UPDATE_Usage();
    g_pstBoardProfile = pstSaved;
    return GetCapturedStdout();
}

TEST(FindApplet, ExactNamesOnly)
{
    EXPECT_EQ(&UPDATE_Main, UPDATE_FindApplet("update"));
    EXPECT_EQ(&UPDATE_FlashcpMain, UPDATE_FindApplet("flashcp"));
    EXPECT_EQ(&UPDATE_FlashEraseallMain, UPDATE_FindApplet("flash_eraseall"));
    // Near misses in case, length, a trailing space or a leading dash must not match, nor may
    // words that belong to the tool's own command line.
    for (const char* pszName : {"Update", "updat", "update ", "", "all", "-tftp", "flashcp2", "-flashcp"}) {
        EXPECT_EQ(nullptr, UPDATE_FindApplet(pszName)) << pszName;
    }
    EXPECT_EQ(nullptr, UPDATE_FindApplet(nullptr));
}

TEST(Main, InformationRunsAndRefusalsWithoutAPackage)
{
    const std::string usage = UsageText();
    struct {
        const char* pszName;
        std::vector<std::string> words;
        int iRet;
        std::string out;
    } const cases[] = {
        {"no_arguments", {"update"}, -1, usage},
        {"help", {"update", "-help"}, 0, usage},
        {"applet_name_then_help", {"/usr/bin/update", "update", "-h"}, 0, usage},
        {"loop_without_kinds", {"update", "-loop"}, 0, usage},
        {"fix_one_does_nothing_else", {"update", "-fix", "1"}, 0, ""},
        {"fix_zero", {"update", "-fix", "0"}, 0, ""},
        {"value_option_last", {"update", "-tftp", "10.0.0.1", "all", "-password"}, -1, usage},
    };
    for (const auto& c : cases) {
        Outcome got = RunMain(c.words);
        EXPECT_EQ(c.iRet, got.iRet) << c.pszName;
        EXPECT_EQ(c.out, got.out) << c.pszName;
    }
    // UsageText restored the pointer, so these checks rest on the profile the runs themselves
    // selected.
    EXPECT_NE(nullptr, g_pstBoardProfile);
    EXPECT_EQ(UPDATE_FindBoardProfile(0)->pstProfile, g_pstBoardProfile);
}

TEST(Main, AppletWordRunsTheAppletWithItsOwnNameFirst)
{
    struct {
        std::vector<std::string> words;
        std::string errStart; // the applet's diagnostic names what it saw as argument 0 or 1
    } const cases[] = {
        {{"/usr/bin/update", "flashcp", "-h"}, "Usage: flashcp "},
        {{"update", "flash_eraseall", "/nonexistent/mtd9"}, "update: "},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStderr();
        Outcome got = RunMain(c.words);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(1, got.iRet) << c.words[1];
        EXPECT_EQ("", got.out) << c.words[1];
        // Searching backwards from position 0 can match only there, so 0 means the diagnostic
        // starts with the expected text.
        EXPECT_EQ(0u, err.rfind(c.errStart, 0)) << err;
        EXPECT_NE(std::string::npos, err.find(c.words.back() == "-h" ? "flashcp" : c.words.back())) << err;
    }
}

TEST(Main, VersionRunsReadTheDeviceAndWriteNoLog)
{
    if (!privns::IsRoot()) {
        GTEST_SKIP() << "needs root for a private namespace";
    }
    PRIVNS_RUN([] {
        ASSERT_TRUE(privns::WriteFile("/program/.version", "PUB:V1\nNEW:V2\nINN:I3\nBUILD:2014-05-20 10:31:07\n"));
        ASSERT_TRUE(privns::WriteFile("/proc/board_type", "B1\n"));
        ASSERT_TRUE(privns::WriteFile("/proc/uboot_rev", "U1\n"));
        // The new version joins the NEW value and the build day as two-digit year, month and day:
        // V2 and 2014-05-20 give V2.140520.
        const std::string report = "Current version: V1\nNew Pub version: V2.140520\nInerversion: I3\n"
                                   "Board type: B1\nUboot version: U1\nBuild date: 2014-05-20 10:31:07\n";
        struct {
            std::vector<std::string> words;
            std::string out;
        } const cases[] = {
            {{"update", "-version"}, report},
            {{"update", "-v"}, report},
            {{"update", "update", "-ver"}, report},
            {{"update", "all", "-v"}, report},
            {{"update", "-i"}, "Inerversion: I3\n"},
            {{"update", "-innerversion"}, "Inerversion: I3\n"},
        };
        for (const auto& c : cases) {
            Outcome got = RunMain(c.words);
            EXPECT_EQ(0, got.iRet) << c.words.back();
            EXPECT_EQ(c.out, got.out) << c.words.back();
        }
        struct stat st {};
        // Checked once after the whole table, so a file left by any one of the runs fails it.
        EXPECT_NE(0, stat("/var/log/update.log", &st));
        EXPECT_NE(0, stat("/tmp/memupdate", &st));
    });
}

} // namespace
