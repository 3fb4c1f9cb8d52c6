// The journal codec and the planted-failure counter of the device tools.
#include "devtool.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Exercises the device tools' journal in both directions and the counter that makes a tool fail on
// request. The first two tests turn argument lists into one-line text with JournalLine and read
// them back with DecodeJournalLine, which has to restore the words exactly or refuse the line. The
// last test plants a failure, calls Start repeatedly and then reads the files left in
// DEVTOOL_STATE_DIR, so that variable must be set before the first of those calls.
TEST(DevtoolJournal, EveryWordSurvivesTheRoundTrip)
{
    const std::vector<std::vector<std::string>> calls = {
        {"nandwrite", "-p", "/dev/mtd5", "-g", "2048", "-l", "100", "-m", "/tmp/Program.bin"},
        {"loadtools", "/tmp/oem/manu info.txt", "ManuInfo"},
        {"ftpget", "-u", "admin", "-p", "pa\"ss\\word", "127.0.0.1"},
        {"mount", "", "two\nlines", "tab\there", std::string("ctl\x01\x7f", 5), "\xc3\xa9t\xc3\xa9"},
    };
    for (const auto &call : calls) {
        std::vector<char *> argv;
        for (const auto &w : call) argv.push_back(const_cast<char *>(w.c_str()));
        std::string line = devtool::JournalLine(call[0], static_cast<int>(argv.size()), argv.data());
        // A raw newline would split one call over two journal lines, so the word "two\nlines" has
        // to come out escaped.
        EXPECT_EQ(line.find('\n'), std::string::npos) << line;
        std::vector<std::string> words;
        ASSERT_TRUE(devtool::DecodeJournalLine(line, words)) << line;
        EXPECT_EQ(words, call) << line;
    }
    char tool[] = "nandwrite", a[] = "-p", b[] = "/dev/mtd5";
    char *plain[] = {tool, a, b};
    // Words without special characters stay unquoted, which keeps ordinary calls readable and
    // searchable as plain text.
    EXPECT_EQ(devtool::JournalLine("nandwrite", 3, plain), "nandwrite -p /dev/mtd5");
}

TEST(DevtoolJournal, MalformedLinesAreRejected)
{
    std::vector<std::string> words;
    // In order: an unclosed quote, an unknown escape, text straight after a closing quote, a hex
    // escape with one digit, and an empty line.
    for (const char *bad : {"tool \"open", "tool \"bad\\q\"", "tool \"x\"y", "tool \"\\x4\"", ""})
        EXPECT_FALSE(devtool::DecodeJournalLine(bad, words)) << bad;
}

TEST(DevtoolFailures, PlantedFailureStrikesExactlyKCalls)
{
    char dir[] = "/tmp/devtool-test.XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    ::setenv("DEVTOOL_STATE_DIR", dir, 1);
    char t[] = "loadtools", f[] = "/tmp/x", k[] = "ManuInfo";
    char *argv[] = {t, f, k};
    ASSERT_TRUE(devtool::PlantFailure("loadtools", 2, 7));
    std::vector<int> got;
    for (int i = 0; i < 4; ++i) got.push_back(devtool::Start("loadtools", 3, argv));
    EXPECT_EQ(got, (std::vector<int>{7, 7, devtool::kProceed, devtool::kProceed}));
    EXPECT_EQ(devtool::Start("nandwrite", 3, argv), devtool::kProceed); // other tools unaffected
    std::ifstream journal(std::string(dir) + "/journal"), failed(std::string(dir) + "/failed");
    std::string line;
    int journalLines = 0, failedLines = 0;
    while (std::getline(journal, line)) ++journalLines;
    while (std::getline(failed, line)) {
        ++failedLines;
        EXPECT_EQ(line, "loadtools /tmp/x ManuInfo");
    }
    // Four loadtools starts and one nandwrite start give 5: calls that are made to fail are
    // journalled too, and those 2 also go to "failed".
    EXPECT_EQ(journalLines, 5);
    EXPECT_EQ(failedLines, 2);
    ::unsetenv("DEVTOOL_STATE_DIR");
    std::string cmd = std::string("rm -rf ") + dir;
    EXPECT_EQ(std::system(cmd.c_str()), 0);
}

} // namespace
