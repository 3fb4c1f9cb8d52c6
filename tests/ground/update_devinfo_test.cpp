/*
 * Runs the readers of version, board and file system information against small files placed below
 * a test device root, then the report built from them. A DEVROOT_RUN body writes the files it
 * needs, and the tests rely on it starting without those of the body before, since a missing file
 * is itself a case. The probes answer 0 for success or yes and -1 for failure or no. The last
 * tests follow the values into UPDATE_PrintVersionInfo, where the build date also becomes a suffix
 * of the new version.
 */
#include "update_devinfo.h"
#include "update_report.h"

#include "support/device_root.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// The fields start with marker texts so that a field the reader left alone can be told from one it
// set, even one it set to an empty string.
struct Versions {
    char szPub[UPDATE_VERSION_SIZE] = "keep-pub";
    char szNew[UPDATE_VERSION_SIZE] = "keep-new";
    char szInner[UPDATE_VERSION_SIZE] = "keep-inn";
    char szDate[UPDATE_BUILD_DATE_SIZE] = "keep-date";
    char szTime[UPDATE_BUILD_TIME_SIZE] = "keeptime";
    int Read() { return UPDATE_ReadVersionFile(szPub, szNew, szInner, szDate, szTime); }
};

// A prefix counts only at the start of a piece of text; blanks after it are skipped and the value
// ends at the next blank or line end. BUILD fills two fields, and a missing time clears its field
// instead of leaving the old value.
TEST(ReadVersionFile, TakesTheFirstWordOfEachKnownLine)
{
    struct {
        const char* pszName;
        std::string text;
        std::string pub, newer, inner, date, time;
    } const cases[] = {
        {"complete", "PUB:V4.1.0 extra words\nNEW:N5.0\nINN:I3.4.5\nBUILD:2014-05-20 10:31:07\n",
         "V4.1.0", "N5.0", "I3.4.5", "2014-05-20", "10:31:07"},
        {"later_line_wins", "INN:first\nINN:second\n", "keep-pub", "keep-new", "second", "keep-date", "keeptime"},
        {"blanks_after_prefix_and_crlf", "PUB: \tV1\tX\r\nBUILD:  2020-01-02\t03:04:05\r\n",
         "V1", "keep-new", "keep-inn", "2020-01-02", "03:04:05"},
        {"prefix_is_exact_and_case_sensitive", "pub:V9\n PUB:V8\nPUBX:V7\nXINN:I\n", "keep-pub", "keep-new",
         "keep-inn", "keep-date", "keeptime"},
        {"no_final_newline", "NEW:N1", "keep-pub", "N1", "keep-inn", "keep-date", "keeptime"},
        {"build_without_time", "BUILD:2014-05-20\n", "keep-pub", "keep-new", "keep-inn", "2014-05-20", ""},
        {"build_words_cut_to_their_fields", "BUILD:2014-05-20T99 10:31:07.123\n", "keep-pub", "keep-new",
         "keep-inn", "2014-05-20", "10:31:07"},
        // Pieces of 127 characters: the tail of a long line is matched as a line of its own.
        {"long_line_split_into_pieces", "INN:" + std::string(200, 'a') + "\n" + std::string(127, 'x') + "PUB:P9\n",
         "P9", "keep-new", std::string(123, 'a'), "keep-date", "keeptime"},
        {"bytes_above_0x7f", "PUB:V\xe4\xb8\xad\xff\n", "V\xe4\xb8\xad\xff", "keep-new", "keep-inn", "keep-date", "keeptime"},
    };
    // In the long line case the first piece holds 127 characters, 4 of them the prefix, which
    // leaves 123 for the value. The 127 x's then fill a piece exactly, so PUB:P9 starts a new one
    // and is matched.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszName);
        DEVROOT_RUN([&] {
            ASSERT_TRUE(devroot::WriteFile("/program/.version", c.text));
            // Present in every case: a field that the program file does not set must keep its
            // marker, not take a value from here.
            ASSERT_TRUE(devroot::WriteFile("/.version", "PUB:from-root\n"));
            Versions v;
            EXPECT_EQ(0, v.Read());
            EXPECT_EQ(c.pub, v.szPub);
            EXPECT_EQ(c.newer, v.szNew);
            EXPECT_EQ(c.inner, v.szInner);
            EXPECT_EQ(c.date, v.szDate);
            EXPECT_EQ(c.time, v.szTime);
        });
    }
}

TEST(ReadVersionFile, FallsBackToRootFileOnlyWhenProgramFileIsAbsent)
{
    DEVROOT_RUN([] {
        ASSERT_TRUE(devroot::WriteFile("/.version", "PUB:root-pub\n"));
        Versions v;
        EXPECT_EQ(0, v.Read());
        EXPECT_STREQ("root-pub", v.szPub);
    });
    // "/program/.version" exists but cannot be opened (a socket): no fall-back.
    DEVROOT_RUN([] {
        ASSERT_TRUE(devroot::WriteFile("/.version", "PUB:root-pub\n"));
        // Binding leaves a socket file at the path. Opening it fails even for root, which removing
        // read permission would not achieve, and the error differs from that of a missing file.
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        strcpy(addr.sun_path, devroot::Path("/program/.version").c_str());
        ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
        Versions v;
        CaptureStdout();
        EXPECT_EQ(-1, v.Read());
        EXPECT_EQ("open version file error\n", GetCapturedStdout());
        // On failure the three versions become Unknown but date and time are not touched, so a
        // caller must initialise those two itself.
        EXPECT_STREQ("Unknown", v.szPub);
        EXPECT_STREQ("Unknown", v.szNew);
        EXPECT_STREQ("Unknown", v.szInner);
        EXPECT_STREQ("keep-date", v.szDate);
        EXPECT_STREQ("keeptime", v.szTime);
    });
    // A directory in its place opens but reads nothing: the reader ends instead of spinning.
    DEVROOT_RUN([] {
        // With stdio, a failed read sets the error flag and not end of file, so a loop that waits
        // only for end of file would never finish here.
        ASSERT_TRUE(devroot::MakeDirs("/program/.version"));
        Versions v;
        EXPECT_EQ(0, v.Read());
        EXPECT_STREQ("keep-pub", v.szPub);
    });
}

// Both probes give the first line without its newline, cut to 127 characters. A lone newline is a
// success with an empty result, while an empty file counts as a failure, just like an absent one.
TEST(KernelProbes, BoardTypeAndBootLoaderRevision)
{
    struct {
        const char* pszName;
        const char* pszContent; // nullptr: file absent
        int iRet;
        std::string want;
    } const cases[] = {
        {"line", "NVR-3520A\nsecond line\n", 0, "NVR-3520A"},
        {"lone_newline", "\n", 0, ""},
        {"no_newline", "B58X", 0, "B58X"},
        {"empty", "", -1, "Unknown"},
        {"absent", nullptr, -1, "Unknown"},
        {"long_line_cut", nullptr, 0, std::string(127, 'q')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszName);
        DEVROOT_RUN([&] {
            std::string content = c.pszContent != nullptr ? c.pszContent : "";
            // The table holds plain C strings, so this long text is built here. Its nullptr would
            // otherwise mean an absent file, which is why the name is checked again before
            // writing.
            if (std::string(c.pszName) == "long_line_cut") {
                content = std::string(300, 'q') + "\n";
            }
            if (c.pszContent != nullptr || std::string(c.pszName) == "long_line_cut") {
                ASSERT_TRUE(devroot::WriteFile("/proc/board_type", content));
                ASSERT_TRUE(devroot::WriteFile("/proc/uboot_rev", content));
            }
            char szOut[UPDATE_PROBE_SIZE];
            // Filled without a terminator, so the comparison holds only if the probe ends the
            // string itself.
            memset(szOut, 'X', sizeof(szOut));
            EXPECT_EQ(c.iRet, UPDATE_GetBoardType(szOut));
            EXPECT_EQ(c.want, szOut);
            memset(szOut, 'X', sizeof(szOut));
            EXPECT_EQ(c.iRet, UPDATE_GetUbootVersion(szOut));
            EXPECT_EQ(c.want, szOut);
        });
    }
}

// Yes is 0 and no is -1, so the results must not be used as booleans. The three checks are
// independent: a line naming squashfs,jffs2 answers yes to two of them. An unreadable command line
// means no.
TEST(KernelProbes, FileSystemsNamedOnTheCommandLine)
{
    struct {
        const char* pszCmdline; // nullptr: file absent
        int iYaffs2, iJffs2, iSquashfs;
    } const cases[] = {
        {"mem=64M console=ttyS0 root=/dev/mtdblock5 rootfstype=yaffs2\n", 0, -1, -1},
        {"root=/dev/mtdblock3 rootfstype=jffs2 noinitrd\n", -1, 0, -1},
        {"rootfstype=squashfs,jffs2\n", -1, 0, 0},
        {"console=ttyAMA0\n", -1, -1, -1},
        {"", -1, -1, -1},
        {nullptr, -1, -1, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszCmdline != nullptr ? c.pszCmdline : "(absent)");
        DEVROOT_RUN([&] {
            if (c.pszCmdline != nullptr) {
                ASSERT_TRUE(devroot::WriteFile("/proc/cmdline", c.pszCmdline));
            }
            EXPECT_EQ(c.iYaffs2, UPDATE_IsYaffs2());
            EXPECT_EQ(c.iJffs2, UPDATE_IsJffs2());
            EXPECT_EQ(c.iSquashfs, UPDATE_IsSquashfs());
        });
    }
}

// Only volume ubi1_0 on /var/runtime counts; ubi1_1 at the same place does not. The long first
// line checks that the search still finds an entry that follows it.
TEST(KernelProbes, UbiRuntimeMount)
{
    const std::string longLine = "/dev/some/very/long/device/name/beyond/fifty/characters /mnt/x ext4 rw 0 0\n";
    struct {
        const char* pszName;
        const char* pszMounts; // nullptr: file absent
        int iRet;
        const char* pszOut;
    } const cases[] = {
        {"mounted_after_long_line", "MOUNTS_WITH", 0, ""},
        {"other_volume", "ubi1_1 /var/runtime ubifs rw 0 0\nubi0_0 / ubifs rw 0 0\n", -1, ""},
        {"absent", nullptr, -1, "fopen /proc/mounts is error \r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszName);
        DEVROOT_RUN([&] {
            if (c.pszMounts != nullptr) {
                std::string text = c.pszMounts;
                if (text == "MOUNTS_WITH") {
                    text = longLine + "ubi1_0 /var/runtime ubifs rw,relatime 0 0\n";
                }
                ASSERT_TRUE(devroot::WriteFile("/proc/mounts", text));
            }
            CaptureStdout();
            EXPECT_EQ(c.iRet, UPDATE_IsUbiRuntime());
            EXPECT_EQ(c.pszOut, GetCapturedStdout());
        });
    }
}

// The suffix is a dot and year modulo 100, month and day, each padded to two digits, with 0 for
// missing parts. It is cut to 7 characters: 2014-123-45 would give .1412345 and ends as .141234,
// and a year of -2014 gives -14, so .-140520 loses its last digit.
TEST(AppendDateSuffix, TwoDigitYearMonthDay)
{
    struct {
        const char* pszDate;
        const char* pszSuffix;
    } const cases[] = {
        {"2014-05-20", ".140520"}, {"2014-5-7", ".140507"}, {"", ".000000"}, {"2014", ".140000"},
        {"garbage", ".000000"}, {"1999-12-31", ".991231"}, {"2000-01-01", ".000101"},
        {"-2014-05-20", ".-14052"}, {"2014-123-45", ".141234"},
    };
    for (const auto& c : cases) {
        char szSuffix[UPDATE_DATE_SUFFIX_SIZE];
        char szVersion[UPDATE_VERSION_SIZE] = "V4.1";
        UPDATE_AppendDateSuffix(c.pszDate, szSuffix, szVersion);
        EXPECT_STREQ(c.pszSuffix, szSuffix) << c.pszDate;
        EXPECT_EQ(std::string("V4.1") + c.pszSuffix, szVersion) << c.pszDate;
    }
    // A version that nearly fills its buffer keeps its 127-character limit.
    char szSuffix[UPDATE_DATE_SUFFIX_SIZE];
    char szVersion[UPDATE_VERSION_SIZE];
    // With 125 characters used, only the first two of .140520 fit below the limit.
    std::string base(125, 'v');
    strcpy(szVersion, base.c_str());
    UPDATE_AppendDateSuffix("2014-05-20", szSuffix, szVersion);
    EXPECT_EQ(base + ".1", szVersion);
}

// An argument of 20 prints the full report, 0 just the inner version. The date suffix goes on the
// new version alone: 2014-05-20 turns V4.2.0 into V4.2.0.140520.
TEST(PrintVersionInfo, FullReportAndInnerVersion)
{
    DEVROOT_RUN([] {
        ASSERT_TRUE(devroot::WriteFile("/program/.version",
                                      "PUB:V4.1.0\nNEW:V4.2.0\nINN:I4.2.0.7\nBUILD:2014-05-20 10:31:07\n"));
        ASSERT_TRUE(devroot::WriteFile("/proc/board_type", "NVR-16\n"));
        ASSERT_TRUE(devroot::WriteFile("/proc/uboot_rev", "U-58-2013\n"));
        CaptureStdout();
        UPDATE_PrintVersionInfo(20);
        EXPECT_EQ("Current version: V4.1.0\n"
                  "New Pub version: V4.2.0.140520\n"
                  "Inerversion: I4.2.0.7\n"
                  "Board type: NVR-16\n"
                  "Uboot version: U-58-2013\n"
                  "Build date: 2014-05-20 10:31:07\n",
                  GetCapturedStdout());
        CaptureStdout();
        UPDATE_PrintVersionInfo(0);
        EXPECT_EQ("Inerversion: I4.2.0.7\n", GetCapturedStdout());
        struct stat st {};
        EXPECT_NE(0, stat(devroot::Path("/var/log/update.log").c_str(), &st)) << "the report writes no log";
    });
}

// Without a build date the suffix is .000000, and the date line ends in two blanks: one after the
// label, one between the empty date and time. The second run shows the same for a readable file
// that has no BUILD line.
TEST(PrintVersionInfo, FallbacksWhenNothingCanBeRead)
{
    DEVROOT_RUN([] {
        CaptureStdout();
        UPDATE_PrintVersionInfo(20);
        EXPECT_EQ("open version file error\n"
                  "Current version: Unknown\n"
                  "New Pub version: Unknown.000000\n"
                  "Inerversion: Unknown\n"
                  "Board type: Unknown\n"
                  "Uboot version: Unknown\n"
                  "Build date:  \n",
                  GetCapturedStdout());
    });
    DEVROOT_RUN([] {
        ASSERT_TRUE(devroot::WriteFile("/.version", "PUB:P\nNEW:N\nINN:I\n"));
        CaptureStdout();
        UPDATE_PrintVersionInfo(20);
        std::string out = GetCapturedStdout();
        EXPECT_NE(std::string::npos, out.find("New Pub version: N.000000\n")) << out;
        // Comparing the last match with the size minus the text's length checks that the report
        // ends with this line.
        EXPECT_EQ(out.size() - strlen("Build date:  \n"), out.rfind("Build date:  \n")) << out;
    });
}

} // namespace
