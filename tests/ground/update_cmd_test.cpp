/*
 * Checks the command helpers against real child processes: what they return, what they print and
 * which arguments the child really got. Most tests run the fixture's args.sh, which writes its
 * argument count and arguments to a record file, then compare that file through Recorded().
 * UPDATE_ExecCmd goes through a shell, so values must be quoted first; the UPDATE_Spawn calls hand
 * words to the program without one.
 */
#include "update_cmd.h"

#include "support/private_ns.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// Each run of args.sh overwrites the record file, so a stale record looks like a fresh one. A test
// that expects a refused command must unlink m_out first; Recorded() is then empty if nothing ran.
class CmdTest : public testing::Test {
protected:
    void SetUp() override
    {
        m_dir = testing::TempDir() + "update_cmd_test." + std::to_string(getpid()) + "/";
        ASSERT_TRUE(privns::MakeDirs(m_dir));
        m_script = m_dir + "args.sh";
        m_out = m_dir + "out";
        // Records its argument count and arguments.
        ASSERT_TRUE(privns::WriteScript(m_script, "echo \"$#:$*\" > " + m_out));
        unlink(m_out.c_str());
    }
    void TearDown() override
    {
        std::string cmd = "rm -rf --one-file-system '" + m_dir + "'";
        ASSERT_EQ(0, system(cmd.c_str()));
    }
    std::string Script(const std::string& name, const std::string& body)
    {
        std::string path = m_dir + name;
        EXPECT_TRUE(privns::WriteScript(path, body));
        return path;
    }
    std::string Recorded() { return privns::ReadFile(m_out); }

    std::string m_dir, m_script, m_out;
};

// Exit codes up to 255 come back unchanged, so 255 stays distinct from the -1 for a shell ended by
// a signal. $$ is the shell's own pid, so the kill lines end the shell itself.
TEST_F(CmdTest, ExecCmdDecodesTheShellStatus)
{
    struct {
        std::string line;
        int iRet;
    } const cases[] = {
        {"true", 0},
        {"exit 3", 3},
        {"exit 255", 255},
        {"kill -9 $$", -1},
        {"kill -TERM $$", -1},
        {"/nonexistent/prog 2>/dev/null", 127},
        {"echo one > " + m_out + "; exit 9", 9},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.iRet, UPDATE_ExecCmd(c.line.c_str())) << c.line;
    }
    EXPECT_EQ("one\n", Recorded());
}

TEST_F(CmdTest, QuotedValuesReachTheShellAsOneWord)
{
    const std::string evil[] = {"a b", "x'; touch " + m_dir + "pwned; echo '", "$(touch " + m_dir + "pwned)",
                                "`id`", "back\\slash", "\xe4\xb8\xad", ""};
    for (const std::string& value : evil) {
        char szLine[512] = {};
        // In the shell, quoted text joins the word it directly follows, so this space keeps the
        // value a separate argument.
        snprintf(szLine, sizeof(szLine), "%s ", m_script.c_str());
        ASSERT_EQ(0, UPDATE_AppendQuoted(szLine, sizeof(szLine), value)) << value;
        ASSERT_EQ(0, UPDATE_ExecCmd(szLine)) << szLine;
        EXPECT_EQ("1:" + value + "\n", Recorded()) << szLine;
    }
    struct stat st {};
    EXPECT_NE(0, stat((m_dir + "pwned").c_str(), &st));

    // A value that does not fit leaves the buffer as it was.
    char szSmall[8] = "ab ";
    // The three characters present, six for the quoted value and the terminator need 10 bytes; the
    // buffer has 8.
    EXPECT_EQ(-1, UPDATE_AppendQuoted(szSmall, sizeof(szSmall), "abcd"));
    EXPECT_STREQ("ab ", szSmall);
    char szQuoted[16];
    // The inner quote closes the quoting, adds an escaped quote and opens it again. The 9 is the
    // resulting length without the terminator.
    EXPECT_EQ(9, UPDATE_ShellQuote("it's", szQuoted, sizeof(szQuoted)));
    EXPECT_STREQ("'it'\\''s'", szQuoted);
}

// The mask is six asterisks whatever the secret's length, and an empty secret changes nothing.
TEST(MaskSecret, ReplacesEveryOccurrence)
{
    struct {
        const char *pszLine, *pszSecret, *pszWant;
    } const cases[] = {
        {"ftpget -u admin -p pelvo 1.2.3.4", "pelvo", "ftpget -u admin -p ****** 1.2.3.4"},
        {"pw pw", "pw", "****** ******"},
        {"no secret here", "", "no secret here"},
        {"abc", "abcd", "abc"},
    };
    for (const auto& c : cases) {
        char szOut[128];
        UPDATE_MaskSecret(c.pszLine, c.pszSecret, szOut, sizeof(szOut));
        EXPECT_STREQ(c.pszWant, szOut);
    }
    char szSmall[10];
    UPDATE_MaskSecret("-p secret tail", "secret", szSmall, sizeof(szSmall));
    EXPECT_STREQ("-p ******", szSmall);
}

TEST_F(CmdTest, SpawnCmdLineLengthLimit)
{
    std::string line = m_script + " a";
    // Padding with spaces sets the length without adding words: 511 characters pass, one more is
    // refused.
    line.resize(511, ' ');
    CaptureStdout();
    EXPECT_EQ(0, UPDATE_SpawnCmd(line.c_str()));
    EXPECT_EQ("", GetCapturedStdout());
    EXPECT_EQ("1:a\n", Recorded());

    unlink(m_out.c_str());
    line.push_back(' ');
    CaptureStdout();
    EXPECT_EQ(-1, UPDATE_SpawnCmd(line.c_str()));
    EXPECT_EQ("Invalid argument: cmd len 512\n", GetCapturedStdout());
    EXPECT_EQ("", Recorded());
}

// The program counts as a word, so 29 arguments make the 30 allowed. The arg num in the message
// counts from 0: 30 is the 31st word, and 1 is the first argument, refused at 64 characters where
// 63 pass.
TEST_F(CmdTest, SpawnCmdWordCountAndWordLengthLimits)
{
    std::string line = m_script;
    for (int i = 1; i < 30; ++i) {
        line += " w";
    }
    EXPECT_EQ(0, UPDATE_SpawnCmd(line.c_str()));
    EXPECT_EQ(0u, Recorded().find("29:w w"));

    unlink(m_out.c_str());
    CaptureStdout();
    EXPECT_EQ(-1, UPDATE_SpawnCmd((line + " abcde").c_str()));
    EXPECT_EQ("Invalid argument: arg num 30 arg len 5\n", GetCapturedStdout());
    EXPECT_EQ("", Recorded());

    const std::string w63(63, 'x');
    EXPECT_EQ(0, UPDATE_SpawnCmd((m_script + " " + w63).c_str()));
    EXPECT_EQ("1:" + w63 + "\n", Recorded());
    unlink(m_out.c_str());
    CaptureStdout();
    EXPECT_EQ(-1, UPDATE_SpawnCmd((m_script + " " + w63 + "y").c_str()));
    EXPECT_EQ("Invalid argument: arg num 1 arg len 64\n", GetCapturedStdout());
    EXPECT_EQ("", Recorded());
}

// Quotes stay part of the words, so 'x y' arrives as two arguments. Runs of blanks separate once,
// and a line of blanks alone names no program and gives -1.
TEST_F(CmdTest, SpawnCmdSplitsAtSpacesAndTabsWithoutQuoting)
{
    struct {
        std::string line;
        std::string want;
    } const cases[] = {
        {"\t " + m_script + "\ta \t\tb  \t", "2:a b\n"},
        {m_script + " 'x y'", "2:'x y'\n"},
        {m_script + " $HOME;id", "1:$HOME;id\n"},
        {m_script + " \xe4\xb8\xad\xff", "1:\xe4\xb8\xad\xff\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(0, UPDATE_SpawnCmd(c.line.c_str())) << c.line;
        EXPECT_EQ(c.want, Recorded()) << c.line;
    }
    EXPECT_EQ(-1, UPDATE_SpawnCmd(" \t "));
}

// A program that cannot be started gives 1, the same value as a program that exits with 1; only
// the printed message tells them apart.
TEST_F(CmdTest, SpawnCmdExitCodesSignalsAndMissingPrograms)
{
    const std::string exit7 = Script("exit7.sh", "exit 7");
    const std::string killed = Script("killed.sh", "kill -9 $$");
    const std::string plain = m_dir + "plain";
    ASSERT_TRUE(privns::WriteFile(plain, "not a program\n", 0644));
    struct {
        std::string line;
        int iRet;
        std::string outPattern;
    } const cases[] = {
        {exit7, 7, ""},
        {killed, -1, "[0-9]+ killed by signal 9\n"},
        {"/nonexistent/prog -x", 1, "Failed to exe cmd No such file or directory\n"},
        {"true", 1, "Failed to exe cmd No such file or directory\n"}, // no search along PATH
        {plain, 1, "Failed to exe cmd Permission denied\n"},
    };
    for (const auto& c : cases) {
        CaptureStdout();
        EXPECT_EQ(c.iRet, UPDATE_SpawnCmd(c.line.c_str())) << c.line;
        std::string out = GetCapturedStdout();
        EXPECT_TRUE(std::regex_match(out, std::regex(c.outPattern))) << c.line << ": " << out;
    }
}

// The wait must go on past the stop and the continue until the real exit, whose code 5 is
// returned. The script sleeps after being continued so that this can be reported before it exits.
TEST_F(CmdTest, StoppedAndContinuedChildIsWaitedForToItsEnd)
{
    // The child stops itself; a helper continues it once it is seen stopped (and the stop
    // has had time to be reported).
    const std::string stopper = Script(
        "stop.sh",
        "( while :; do s=$(cut -d' ' -f3 /proc/$$/stat 2>/dev/null) || exit 0; [ \"$s\" = T ] && break; "
        "sleep 0.05; done; sleep 0.3; kill -CONT $$ ) >/dev/null 2>&1 &\n"
        "kill -STOP $$\nsleep 0.3\nexit 5");
    CaptureStdout();
    EXPECT_EQ(5, UPDATE_SpawnCmd(stopper.c_str()));
    std::string out = GetCapturedStdout();
    EXPECT_TRUE(std::regex_match(out, std::regex("([0-9]+) stopped by signal 19\n\\1 continued by signal\n"))) << out;
}

TEST_F(CmdTest, SpawnArgvKeepsEachArgumentWhole)
{
    std::string a0 = m_script, a1 = "a b", a2 = "";
    char* argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
    EXPECT_EQ(0, UPDATE_SpawnArgv(argv));
    // The count 2 shows that the space did not split the first argument and that the empty one was
    // kept; echo joins them with a space, hence the blank at the end.
    EXPECT_EQ("2:a b \n", Recorded());
    // No program named: refused without starting a child.
    char* apszEmpty[] = {nullptr};
    CaptureStdout();
    EXPECT_EQ(-1, UPDATE_SpawnArgv(apszEmpty));
    EXPECT_EQ(-1, UPDATE_SpawnArgv(nullptr));
    EXPECT_EQ("", GetCapturedStdout());
}

} // namespace
