// Run sequence helpers: launch line, start record, instance count, relaunch from a package.
#include <gtest/gtest.h>

#include "update_handover.h"

#include <dirent.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "board_profile.h"
#include "main/console_fixture.h"
#include "main/package_fixture.h"
#include "support/private_ns.h"
#include "update_args.h"
#include "update_log.h"
#include "update_run.h"
#include "update_status.h"

namespace {

using fixture::ConsoleCapture;
using fixture::PutOnPath;

// Writes each argument it gets on a line of its own, so blanks inside a word stay visible, then
// exits with 7, a status the tests can recognise when it comes back through the launcher. It has
// no interpreter line; users put "#!/bin/sh" in front.
const char kRecorder[] = "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > /tmp/args\nexit 7";

// Builds the text kRecorder leaves in /tmp/args for these arguments: {"a", "", "b"} gives
// "a\n\nb\n", so an empty word shows as an empty line and a lost one is noticed.
std::string Lines(const std::vector<std::string>& words)
{
    std::string out;
    for (const std::string& w : words) {
        out += w + "\n";
    }
    return out;
}

// Words handed on: each reaches the tool whole, blanks, tabs and empty words included.
const char* const kHostile[] = {
    "x;touch${IFS}/tmp/canary", "$(touch /tmp/canary)", "`touch${IFS}/tmp/canary`", "'\"'", "a\\b", "&&", "|", ">/tmp/canary",
    "", " ", "\t", " -f", "a b\tc",
};

} // namespace

// The recording script takes the place of /tmp/busybox, and the words it saw are compared with the
// words handed in. Any word the shell evaluated instead of passing on would either change
// /tmp/args or create /tmp/canary.
TEST(LaunchUpdate, EveryWordQuotedAndTheToolSeesThemUnchanged)
{
    PRIVNS_RUN([] {
        ConsoleCapture stConsole;
        ASSERT_TRUE(privns::WriteFile("/tmp/busybox", std::string("#!/bin/sh\n") + kRecorder, 0644));
        UPDATE_WORDS_S stOpts = {};
        // The text is split at its blanks into three words, and the blank at the end adds no empty
        // fourth one, as the expected list shows.
        ASSERT_EQ(0, UPDATE_WordsAddText(&stOpts, "all -f -w "));
        std::vector<std::string> expect = {"update", "-local", "/tmp/my pkg;touch /tmp/canary/", "all", "-f", "-w"};
        for (const char* w : kHostile) {
            ASSERT_EQ(0, UPDATE_WordsAdd(&stOpts, w));
            expect.push_back(w);
        }
        // The launcher adds this word itself, behind all the words it was given.
        expect.push_back("-loop");
        // chmod +x is part of the line: the unpacked tool need not be executable.
        EXPECT_EQ(7, UPDATE_LaunchUpdate("/tmp/my pkg;touch /tmp/canary/", &stOpts));
        EXPECT_EQ(Lines(expect), privns::ReadFile("/tmp/args"));
        EXPECT_NE(0, access("/tmp/canary", F_OK));
        std::string console = privns::ReadFile("/tmp/console");
        EXPECT_NE(std::string::npos, console.find("Launch update cmd (chmod +x /tmp/busybox;/tmp/busybox update -local "));
        // The script's status 7 is not zero, so the launch is also reported as failed on the
        // console.
        EXPECT_NE(std::string::npos, console.find(") failed\n"));

        // A line beyond 511 characters runs nothing.
        ASSERT_EQ(0, unlink("/tmp/args"));
        // The fixed start of the line, from chmod to the blank after -local, is 49 characters
        // long; with 500 more from this word it passes 511 whatever the quoting adds. /tmp/args
        // was removed before, so finding it again would prove that something ran.
        UPDATE_WORDS_S stLong = {};
        ASSERT_EQ(0, UPDATE_WordsAdd(&stLong, std::string(500, 'w')));
        EXPECT_EQ(-1, UPDATE_LaunchUpdate("/tmp/", &stLong));
        EXPECT_NE(0, access("/tmp/args", F_OK));
    });
}

// Lets the copy of the running program to /tmp fail in two ways, by mount flags alone, and checks
// both the log record and what stays behind in /tmp. A read-only /tmp stops the copy itself; a
// noexec one takes the copy but refuses to start it.
TEST(RelocateSelf, FailuresAreRecordedUnderTheCommonModule)
{
    if (!privns::IsRoot()) {
        GTEST_SKIP() << "needs root: runs in a private mount and PID namespace";
    }
    privns::Options stOpts;
    stOpts.tmpfs = {"/program", "/var/log", "/tmp", privns::VarRunDir()};
    stOpts.freshProc = true; // the program's own "/proc/self/exe"
    EXPECT_EQ(0, privns::Run(
                     [] {
                         // The records go to the log only; /tmp holds no open file, so it can
                         // be mounted read-only.
                         char szExe[256] = {0};
                         // readlink writes no terminator; the zeroed buffer and the size less one
                         // supply it.
                         ASSERT_GT(readlink("/proc/self/exe", szExe, sizeof(szExe) - 1), 0);
                         const std::string exe = szExe;
                         // entry is the text expected right behind the record's closing bracket,
                         // and copyLeft tells whether a finished /tmp/memupdate may remain after
                         // the failure.
                         struct Case {
                             const char* name;
                             unsigned long tmpFlags; // how /tmp is mounted for the case
                             std::string entry;
                             bool copyLeft;
                         } astCases[] = {
                             {"copy cannot be written", MS_RDONLY,
                              "failed to copy " + exe + " to /tmp/memupdate, error: Read-only file system\n", false},
                             {"copy cannot be started", MS_NOEXEC, "failed to start progress /tmp/memupdate \n", true},
                         };
                         // A path of 63 characters still reaches the copy step, one of 64 does
                         // not. Both cases then expect the same record and an empty /tmp, since
                         // the mount flags no longer matter.
                         if (exe.size() >= 64) {
                             // Too long for the link buffer: refused before any copy.
                             for (Case& c : astCases) {
                                 c.entry = "read update link failed, error: File name too long\n";
                                 c.copyLeft = false;
                             }
                         }
                         char a0[] = "update";
                         char* argv[] = {a0, nullptr};
                         for (const Case& c : astCases) {
                             // A remount replaces the flags and keeps the contents of /tmp.
                             ASSERT_EQ(0, mount("none", "/tmp", nullptr, MS_REMOUNT | c.tmpFlags, nullptr)) << c.name;
                             ASSERT_EQ(0, UPDATE_LogOpen());
                             // Empties the log so that a record of the previous case cannot
                             // satisfy this one. truncate needs an existing file, which is why the
                             // log is opened first.
                             ASSERT_EQ(0, truncate(UPDATE_LOG_FILE, 0));
                             EXPECT_EQ(-1, UPDATE_RelocateSelf(argv)) << c.name;
                             UPDATE_LogClose();
                             std::string log = privns::ReadFile(UPDATE_LOG_FILE);
                             // The module tag and the message are looked up apart, because what
                             // stands between them in the brackets is not part of this test.
                             EXPECT_NE(std::string::npos, log.find("[update_comm ")) << c.name << ": " << log;
                             EXPECT_NE(std::string::npos, log.find("]" + c.entry)) << c.name << ": " << log;
                             // Without flags /tmp is writable again, which removing the copy below
                             // depends on.
                             ASSERT_EQ(0, mount("none", "/tmp", nullptr, MS_REMOUNT, nullptr));
                             // Nothing but the finished copy is left in /tmp (no temporary name;
                             // other entries are the way to a checkout below /tmp).
                             std::vector<std::string> left;
                             if (DIR* pstDir = opendir("/tmp")) {
                                 while (const dirent* pstEnt = readdir(pstDir)) {
                                     // Compares the first nine characters only, so a leftover such
                                     // as memupdate.tmp is collected too and makes the comparison
                                     // fail.
                                     if (strncmp(pstEnt->d_name, "memupdate", 9) == 0) {
                                         left.push_back(pstEnt->d_name);
                                     }
                                 }
                                 closedir(pstDir);
                             }
                             EXPECT_EQ(c.copyLeft ? std::vector<std::string>{"memupdate"} : std::vector<std::string>{}, left) << c.name;
                             (void)unlink("/tmp/memupdate");
                         }
                     },
                     stOpts));
}

// The password reaches UPDATE_LogStart twice, as the word after -password and as a field of the
// request, and neither way may it show up in the log or on the console.
TEST(LogStart, PasswordValueNeverWritten)
{
    PRIVNS_RUN([] {
        ConsoleCapture stConsole;
        ASSERT_EQ(0, UPDATE_LogOpen());
        char a0[] = "update", a1[] = "-ftp", a2[] = "10.1.1.1", a3[] = "-u", a4[] = "bob", a5[] = "-password",
             a6[] = "Hunter2", a7[] = "all";
        // Eight words and the closing null pointer; the count of 8 passed below leaves the null
        // out.
        char* argv[] = {a0, a1, a2, a3, a4, a5, a6, a7, nullptr};
        UPDATE_REQUEST_S st{};
        st.TransType = UPDATE_TRANS_FTP;
        // Logged in decimal: 0xe3 is 14 * 16 + 3 = 227.
        st.UpdateType = 0xe3;
        snprintf(st.RemoteAddr, sizeof(st.RemoteAddr), "10.1.1.1");
        snprintf(st.UserName, sizeof(st.UserName), "bob");
        snprintf(st.Password, sizeof(st.Password), "Hunter2");
        UPDATE_LogStart(8, argv, &st);
        UPDATE_LogClose();
        std::string log = privns::ReadFile(UPDATE_LOG_FILE);
        std::string console = privns::ReadFile("/tmp/console");
        EXPECT_NE(std::string::npos, log.find("Start update process: update -ftp 10.1.1.1 -u bob -password ****** all \n"));
        EXPECT_NE(std::string::npos, log.find("TransType:1, UpdateType:227, ForceFlag:0, remote:10.1.1.1, user:bob\n"));
        EXPECT_EQ(std::string::npos, log.find("Hunter2"));
        EXPECT_EQ(std::string::npos, console.find("Hunter2"));
        EXPECT_EQ(std::string::npos, console.find("TransType:")) << "the request line is logged only";
    });
}

// A pidof script put first on PATH prints a chosen line, and the count must equal the numbers on
// it. An empty line gives -1 and not 0, and a line without a newline at its end still counts in
// full.
TEST(CountPid, CountsProcessNumbersOfTheLine)
{
    PRIVNS_RUN([] {
        struct Case {
            const char* output;
            int count;
        } astCases[] = {{"", -1}, {"42\n", 1}, {"42 43\n", 2}, {"1 2 3", 3}};
        // The count goes through no file: a link planted at the old result path is left alone.
        ASSERT_TRUE(privns::WriteFile("/var/log/outside", "keep"));
        ASSERT_EQ(0, symlink("/var/log/outside", "/tmp/psResult"));
        for (const Case& c : astCases) {
            // Rewrites the script for each case: it first records its arguments, then prints the
            // case's output. The output is used as a printf format, so a case must not hold a
            // percent sign or a single quote.
            PutOnPath("pidof", std::string("printf '%s\\n' \"$@\" > /tmp/pidof.args\nprintf '") + c.output + "'");
            EXPECT_EQ(c.count, FUNC_CountPid("up date;touch /tmp/canary")) << c.output;
            // One line means the name arrived as one argument; split at its blank it would give
            // two.
            EXPECT_EQ("up date;touch /tmp/canary\n", privns::ReadFile("/tmp/pidof.args"));
            EXPECT_NE(0, access("/tmp/canary", F_OK));
            EXPECT_EQ("keep", privns::ReadFile("/var/log/outside"));
        }
    });
}

namespace {

// A package whose update-tool slot (four after the program slot) holds a recording script.
fixture::PackageSpec RelaunchPackage(const BOARD_PROFILE_S* pstProfile)
{
    fixture::PackageSpec spec;
    // The tool's record is the last of the table: with the program at index 2 and a delta of 4 it
    // is 6, and count becomes 7.
    uint32_t ulSelf = pstProfile->stProgram.ulFileIndex + UPDATE_SLOT_SELF_DELTA;
    spec.count = ulSelf + 1;
    // The tool stays the last slot, because RefusalsLaunchNothing removes it with pop_back and
    // takes the last byte of the package as its last byte.
    spec.slots = {{pstProfile->stProgram.ulFileIndex, "program.img", std::string(300, 'p')},
                  {ulSelf, "update", std::string("#!/bin/sh\n") + kRecorder}};
    return spec;
}

// Parses the words, with the program name first, and relaunches with the request and the unknown
// words that came out. The words are held by value because argv points into them until the call
// returns.
int Relaunch(std::vector<std::string> words, UPDATE_REQUEST_S* pstReq)
{
    std::vector<char*> argv;
    for (std::string& w : words) {
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);
    UPDATE_WORDS_S stUnknown = {};
    // -1 is the answer for unknown words, so callers must pass at least one, such as -web.
    EXPECT_EQ(-1, UPDATE_ParseArgs(static_cast<int>(words.size()), argv.data(), pstReq, &stUnknown));
    return UPDATE_RelaunchFromPackage(pstReq, &stUnknown, nullptr);
}

} // namespace

// Follows the whole way from command line to started tool: parse, read the package in the -local
// directory, unpack its tool, start it with rebuilt words.
TEST(RelaunchFromPackage, RunsThePackagesToolWithTheWordsPassedOn)
{
    // A procfs of its own: the tool runs from its sealed copy, which a script reads as /dev/fd/N.
    privns::Options opt;
    opt.tmpfs = {"/program", "/var/log", "/tmp"};
    opt.freshProc = true;
    PRIVNS_RUN([] {
        ConsoleCapture stConsole;
        // Must come before RelaunchPackage, which takes the slot index from this profile.
        ASSERT_EQ(0, UPDATE_InitBoardProfile(&g_pstBoardProfile));
        ASSERT_TRUE(privns::MakeDirs("/tmp/pkg"));
        ASSERT_TRUE(privns::WriteFile("/tmp/pkg/Program.bin", fixture::BuildPackage(RelaunchPackage(g_pstBoardProfile))));
        UPDATE_REQUEST_S st{};
        // The recording script stands in for a program of this machine.
        UPDATE_HandOverSetToolCheck([](const char*, const UPDATE_FILE_STRUCT_S*) { return 0; });
        // 7 is the exit status of the recording script, handed back through the launcher.
        EXPECT_EQ(7, Relaunch({"update", "-local", "/tmp/pkg", "all", "-f", "-w", "-check", "-web", "$(touch /tmp/canary)"}, &st));
        UPDATE_HandOverSetToolCheck(nullptr);
        // The path has gained its closing slash, the known options come before the unknown words,
        // and -loop stands last.
        EXPECT_EQ(Lines({"update", "-local", "/tmp/pkg/", "all", "-f", "-w", "-check", "-web", "$(touch /tmp/canary)", "-loop"}),
                  privns::ReadFile("/tmp/args"));
        EXPECT_NE(0, access("/tmp/canary", F_OK));
    }, opt);
}

// Each package is wrong in one way, and the refusal must come before anything is unpacked or
// started. The tool check is not replaced here, so even the intact package is refused, because its
// tool is a script.
TEST(RelaunchFromPackage, RefusalsLaunchNothing)
{
    PRIVNS_RUN([] {
        ConsoleCapture stConsole;
        ASSERT_EQ(0, UPDATE_InitBoardProfile(&g_pstBoardProfile));
        ASSERT_TRUE(privns::MakeDirs("/tmp/pkg"));
        fixture::PackageSpec good = RelaunchPackage(g_pstBoardProfile);
        std::string flipped = fixture::BuildPackage(good);
        // The script's closing "exit 7" turns into "exit 6", still a valid script, so only the
        // checksum can tell the difference.
        flipped[flipped.size() - 1] ^= 0x01; // last byte of the tool: the body no longer matches
        fixture::PackageSpec noCrc = good;
        noCrc.withCrc = false;
        fixture::PackageSpec noTool = good;
        // count stays as it was, so the tool's record is still there but all zero, and the
        // checksum is built over the shorter body. The refusal is thus about the tool and not the
        // checksum.
        noTool.slots.pop_back();

        struct Case {
            const char* name;
            std::string package;
            int result;
            const char* message;
        } astCases[] = {
            {"flipped body byte", flipped, -4, "package checksum does not match its head"},
            {"head without checksum", fixture::BuildPackage(noCrc), -4, "package checksum does not match its head"},
            {"no update tool in the package", fixture::BuildPackage(noTool), -1, "RelocateUpdate failed."},
            {"a script as the package's tool", fixture::BuildPackage(good), -1, "the package's update tool (update) is no ELF program"},
            {"not a package", "short", -1, "update failed! please try again!"},
        };
        for (const Case& c : astCases) {
            // Both may be absent, so the results are ignored; a file left by an earlier case would
            // fail the checks below.
            unlink("/tmp/busybox");
            unlink("/tmp/args");
            ASSERT_TRUE(privns::WriteFile("/tmp/pkg/Program.bin", c.package));
            // The console was opened for appending, so after the cut the next output starts at
            // offset 0 and the search below sees this case alone.
            ASSERT_EQ(0, ftruncate(STDOUT_FILENO, 0));
            UPDATE_REQUEST_S st{};
            EXPECT_EQ(c.result, Relaunch({"update", "-local", "/tmp/pkg", "all", "-web", "x"}, &st)) << c.name;
            EXPECT_NE(std::string::npos, privns::ReadFile("/tmp/console").find(c.message)) << c.name;
            EXPECT_NE(0, access("/tmp/busybox", F_OK)) << c.name << ": nothing unpacked";
            EXPECT_NE(0, access("/tmp/args", F_OK)) << c.name << ": nothing launched";
            // The rate file ends at 101 for a checksum refusal (-4) just as for the others (-1).
            EXPECT_EQ("101", privns::ReadFile(UPDATE_RATE_FILE)) << c.name;
        }

        // No server address for TFTP: the usage text, nothing fetched.
        ASSERT_EQ(0, ftruncate(STDOUT_FILENO, 0));
        UPDATE_REQUEST_S st{};
        // Without a protocol word the transfer type stays 0, which is TFTP, and the address stays
        // empty. Both words are unknown, so the parse result is -1 here too.
        EXPECT_EQ(-1, Relaunch({"update", "-web", "http://x"}, &st));
        EXPECT_NE(std::string::npos, privns::ReadFile("/tmp/console").find("Usage: update PROTOCOL"));
    });
}
