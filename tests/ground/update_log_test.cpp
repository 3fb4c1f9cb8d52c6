/*
 * Checks what the update log puts into its file and on standard output. The tests share a fixture
 * that pins the time zone and the log's clock, so the timestamps are known in advance, and that
 * names a file in the temporary directory. A test opens the log, writes through the function or
 * the macros, then compares the captured output and the file read back. The log and its clock are
 * process-wide, so teardown must restore both for the next test.
 */
#include "update_log.h"

#include "support/private_ns.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// 2014-03-07 09:05:01 in the zone the test sets (UTC).
time_t FixedClock()
{
    struct tm stTm {};
    stTm.tm_year = 2014 - 1900;
    // Months count from 0, so 2 is March.
    stTm.tm_mon = 2;
    stTm.tm_mday = 7;
    stTm.tm_hour = 9;
    stTm.tm_min = 5;
    stTm.tm_sec = 1;
    // timegm reads the fields as UTC whatever TZ holds, so changing the zone does not move this
    // instant.
    return timegm(&stTm);
}

class LogTest : public testing::Test {
protected:
    void SetUp() override
    {
        setenv("TZ", "UTC", 1);
        tzset();
        m_path = testing::TempDir() + "update_log_test." + std::to_string(getpid()) + ".log";
        // The name is the same for all tests of one process and opening appends, so a leftover
        // file would add old entries.
        unlink(m_path.c_str());
        UPDATE_LogSetClock(FixedClock);
    }
    void TearDown() override
    {
        // ClosedLogStillPrintsLoggedMessages depends on starting with no log open.
        UPDATE_LogClose();
        UPDATE_LogSetClock(nullptr);
        unlink(m_path.c_str());
    }
    // Tests call this while the log is still open, so an entry must have reached the file when the
    // writing call returns.
    std::string Contents() { return privns::ReadFile(m_path); }

    std::string m_path;
};

TEST_F(LogTest, EntryFormatAndTheThreeVerbs)
{
    ASSERT_EQ(0, UPDATE_LogOpen(m_path.c_str()));
    CaptureStdout();
    // The flag after the line number asks for a console copy; false leaves the text in the file
    // only. A message without a final line feed gets one.
    UPDATE_LogWrite(UPDATE_MOD_UPDATE, 4926, true, "Update %s %d", "done", 7);
    UPDATE_LogWrite(UPDATE_MOD_NVRAM, 12, false, "recorded only");
    UPDATE_PRINT("printed %s", "only");
    UPDATE_LogWrite(UPDATE_MOD_COMM, 3, true, "\nsuccess to update envcrc bakenvcrc. ");
    UPDATE_LogWrite(UPDATE_MOD_VERCMP, 1, true, "%s", "\xe4\xb8\xad\xff");
    EXPECT_EQ("Update done 7\nprinted only\nsuccess to update envcrc bakenvcrc. \n\xe4\xb8\xad\xff\n",
              GetCapturedStdout());
    EXPECT_EQ("2014-03-07 09:05:01[update 4926]Update done 7\n"
              "2014-03-07 09:05:01[update_nvram 12]recorded only\n"
              "2014-03-07 09:05:01[update_comm 3]\nsuccess to update envcrc bakenvcrc. \n"
              "2014-03-07 09:05:01[ver_cmp 1]\xe4\xb8\xad\xff\n",
              Contents());
}

TEST_F(LogTest, MacrosCarryModuleAndLine)
{
    ASSERT_EQ(0, UPDATE_LogOpen(m_path.c_str()));
    CaptureStdout();
    // The macros record the line they stand on. The four calls must stay on consecutive lines
    // directly below, or the expected numbers no longer match.
    const int iLine = __LINE__ + 1;
    UPDATE_LOG("a %d", 1);
    UPDATE_RECORD("b");
    UPDATE_LOG_AS(UPDATE_MOD_COMM, "c");
    UPDATE_RECORD_AS(UPDATE_MOD_VERCMP, "d");
    EXPECT_EQ("a 1\nc\n", GetCapturedStdout());
    std::ostringstream want;
    want << "2014-03-07 09:05:01[update " << iLine << "]a 1\n"
         << "2014-03-07 09:05:01[update " << iLine + 1 << "]b\n"
         << "2014-03-07 09:05:01[update_comm " << iLine + 2 << "]c\n"
         << "2014-03-07 09:05:01[ver_cmp " << iLine + 3 << "]d\n";
    EXPECT_EQ(want.str(), Contents());
}

TEST_F(LogTest, ClosedLogStillPrintsLoggedMessages)
{
    CaptureStdout();
    UPDATE_LOG("console copy");
    UPDATE_RECORD("goes nowhere");
    EXPECT_EQ("console copy\n", GetCapturedStdout());
    EXPECT_FALSE(UPDATE_LogIsOpen());

    // Reopening appends; closing twice is harmless.
    ASSERT_EQ(0, UPDATE_LogOpen(m_path.c_str()));
    UPDATE_RECORD("one");
    UPDATE_LogClose();
    UPDATE_LogClose();
    ASSERT_EQ(0, UPDATE_LogOpen(m_path.c_str()));
    UPDATE_RECORD("two");
    const std::string text = Contents();
    // Two line ends show that reopening kept the first entry, and that neither message sent while
    // closed was written later.
    EXPECT_EQ(2, std::count(text.begin(), text.end(), '\n'));
    // A failed open also leaves the previously open log closed.
    EXPECT_EQ(-1, UPDATE_LogOpen("/nonexistent-dir/update.log"));
    EXPECT_FALSE(UPDATE_LogIsOpen());
}

TEST_F(LogTest, LocalTimeAndPaddedFields)
{
    // POSIX TZ offsets count westward, hence the minus sign for a zone ahead of UTC.
    setenv("TZ", "XST-8", 1); // eight hours east of UTC
    tzset();
    ASSERT_EQ(0, UPDATE_LogOpen(m_path.c_str()));
    UPDATE_LogSetClock([]() -> time_t { return 1700000000; }); // 2023-11-14 22:13:20 UTC
    UPDATE_RECORD_AS("update", "x");
    // 22:13:20 plus eight hours is 06:13:20 on the next day, so the date must change too.
    EXPECT_EQ(0u, Contents().find("2023-11-15 06:13:20[update "));
}

TEST_F(LogTest, LongMessagesAreWrittenWhole)
{
    ASSERT_EQ(0, UPDATE_LogOpen(m_path.c_str()));
    const std::string big(5000, 'm');
    CaptureStdout();
    const int iLine = __LINE__ + 1;
    UPDATE_LOG("%s|end", big.c_str());
    // Comparing inside EXPECT_TRUE keeps a failure from printing thousands of characters.
    EXPECT_TRUE(big + "|end\n" == GetCapturedStdout());
    EXPECT_TRUE("2014-03-07 09:05:01[update " + std::to_string(iLine) + "]" + big + "|end\n" == Contents());
}

TEST_F(LogTest, TwoThreadsNeverMixWithinALine)
{
    ASSERT_EQ(0, UPDATE_LogOpen(m_path.c_str()));
    auto writer = [](char c) {
        const std::string body(300, c);
        for (int i = 0; i < 500; ++i) {
            UPDATE_RECORD("%s %d", body.c_str(), i);
        }
    };
    std::thread a(writer, 'a');
    std::thread b(writer, 'b');
    a.join();
    b.join();
    std::istringstream in(Contents());
    std::string line;
    int iLines = 0;
    // A line matches only if its 300 letters are all from one thread.
    const std::regex re("2014-03-07 09:05:01\\[update [0-9]+\\](a{300}|b{300}) [0-9]+");
    while (std::getline(in, line)) {
        ++iLines;
        ASSERT_TRUE(std::regex_match(line, re)) << line.substr(0, 80);
    }
    // Two threads write 500 entries each, so a lost or split entry changes the count.
    EXPECT_EQ(1000, iLines);
}

} // namespace

TEST_F(LogTest, ControlCharactersOfValuesAreWrittenAsEscapes)
{
    // A value from outside cannot start a forged entry or send a sequence to the terminal;
    // the format's own line ends, and every other conversion, stay as printf writes them.
    struct Case {
        const char* name;
        std::string value;
        std::string shown;
    } const cases[] = {
        {"line feed forging an entry", "a\n2014-03-07 09:05:01[update 1]forged", "a\\n2014-03-07 09:05:01[update 1]forged"},
        {"carriage return", "x\rY", "x\\rY"},
        {"tab", "a\tb", "a\\tb"},
        {"escape sequence", "\x1b[2J\x1b]0;t\x07", "\\x1b[2J\\x1b]0;t\\x07"},
        {"delete and other controls", std::string("\x7f\x01\x1f", 3), "\\x7f\\x01\\x1f"},
        {"plain text, backslash and UTF-8 kept", "C:\\pkg \xe4\xb8\xad", "C:\\pkg \xe4\xb8\xad"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(0, UPDATE_LogOpen(m_path.c_str()));
        // The file exists only after the open, so truncating comes second; it drops the previous
        // case's entry.
        ASSERT_EQ(0, truncate(m_path.c_str(), 0));
        CaptureStdout();
        // For %-6.3s, precision 3 keeps a, b and the line feed, and width 6 adds three spaces;
        // only then does the line feed become two characters.
        UPDATE_LogWrite(UPDATE_MOD_UPDATE, 9, true, "\r\nfile %s: %d|%-6.3s|%5s|%.*s|%lu|%04x", c.value.c_str(), -3,
                        "ab\ncd", "\t", 2, "\x1bZZ", 42ul, 0xbeefu);
        // This text already ends in a line feed, and no second one is added.
        UPDATE_PRINT("path %s\n", c.value.c_str());
        // Precision and width count the value's own characters, before escaping.
        const std::string message = "\r\nfile " + c.shown + ": -3|ab\\n   |    \\t|\\x1bZ|42|beef";
        EXPECT_EQ(message + "\npath " + c.shown + "\n", GetCapturedStdout());
        EXPECT_EQ("2014-03-07 09:05:01[update 9]" + message + "\n", Contents());
        UPDATE_LogClose();
    }
}
