// Acceptance of a package: board list, version gate, expected checksum and published values.
// Checks that read "/program/.version" and "/proc/board_type" run on a device root of their own.
#include "update_check.h"
#include "update_context.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/device_root.h"
#include "update_log.h"
#include "update_package.h"

namespace {

// Head and list buffers of the package's sizes, filled with text.
struct PackageHead {
    // Both buffers are zero-filled to their full field size before the constructor body runs, so
    // any text shorter than its field ends in a NUL without one being copied.
    std::vector<char> head = std::vector<char>(UPDATE_PKG_VERSION_SIZE, '\0');
    std::vector<char> list = std::vector<char>(UPDATE_PKG_COMPAT_SIZE, '\0');
    PackageHead(const std::string& strHead, const std::string& strList)
    {
        // The smaller of the two sizes bounds the copy: text longer than the field is cut, and
        // text that fills the field leaves no NUL behind it.
        memcpy(head.data(), strHead.data(), std::min(strHead.size(), head.size()));
        memcpy(list.data(), strList.data(), std::min(strList.size(), list.size()));
    }
};

// Puts strLast at position iCount, behind iCount - 1 filler entries that each end in '$'.
// ListOf(3, "NVR-A") gives "OTHER-BOARD-1$OTHER-BOARD-2$NVR-A", and a count of 1 gives strLast
// alone.
std::string ListOf(int iCount, const std::string& strLast)
{
    std::string str;
    for (int i = 1; i < iCount; ++i) {
        str += "OTHER-BOARD-" + std::to_string(i) + "$";
    }
    return str + strLast;
}

TEST(BoardCompatible, ExactMatchOnTheFirst19Characters)
{
    // Its first 19 characters are "NVR-3531-16CH-HDMI-", so the entry made of these plus "xxxxxx"
    // differs from the 20th character on and must still match.
    const std::string strBoard30 = "NVR-3531-16CH-HDMI-REV2-ABCDEF"; // 30 characters
    struct Case {
        const char* pszName;
        std::string strList;
        std::string strBoard;
        int iResult;
    };
    // Entries are compared whole up to the 19-character limit, so neither a prefix nor an
    // extension of the board name matches. The two ListOf cases fix the limit of 64 entries: the
    // same name is found at position 64 and ignored at 65. An empty board type does not match an
    // empty list.
    const Case aCases[] = {
        {"only entry", "NVR-A", "NVR-A", 0},
        {"among others", "NVR-X$NVR-A$NVR-Y", "NVR-A", 0},
        {"shorter beginning is no match", "NVR", "NVR-A", -1},
        {"longer entry is no match", "NVR-A1", "NVR-A", -1},
        {"25 vs 30 characters equal on 19", strBoard30.substr(0, 19) + "xxxxxx", strBoard30, 0},
        {"64th entry", ListOf(64, "NVR-A"), "NVR-A", 0},
        {"65th entry", ListOf(65, "NVR-A"), "NVR-A", -1},
        {"empty list", "", "NVR-A", -1},
        {"empty list, empty board type", "", "", -1},
        {"empty entries skipped", "$$NVR-A$", "NVR-A", 0},
        {"Unknown board", "NVR-A", "Unknown", -1},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.pszName);
        PackageHead stPkg("", c.strList);
        EXPECT_EQ(c.iResult, UPDATE_CheckBoardCompatible(stPkg.list.data(), c.strBoard.c_str()));
    }
}

TEST(BoardCompatible, ListWithoutNulEndsAtItsField)
{
    std::vector<char> list(UPDATE_PKG_COMPAT_SIZE + 16, 'Z');
    std::string strTail = "$NVR-A";
    // The last entry ends on the field's final byte and is followed by 'Z', not by a NUL. A check
    // that read on would see "NVR-AZZZ..." and find no match.
    memcpy(list.data() + UPDATE_PKG_COMPAT_SIZE - strTail.size(), strTail.data(), strTail.size());
    EXPECT_EQ(0, UPDATE_CheckBoardCompatible(list.data(), "NVR-A"));
    // The bytes after the field are never touched.
    EXPECT_EQ('Z', list[UPDATE_PKG_COMPAT_SIZE]);
}

TEST(CrcSum, ConvertedAsSigned64BitKeepingLow32Bits)
{
    struct Case {
        const char* pszText;
        uint32_t ulValue;
    };
    // The checksum may be written signed or unsigned: -1686944628 + 4294967296 = 2608022668, so
    // both texts give the same 32 bits. Conversion stops at the first character that is no digit,
    // and text without a leading number gives 0. Values from 4294967296 on keep only their
    // remainder, so 4294967297 becomes 1.
    const Case aCases[] = {
        {"2608022668", 2608022668U}, {"-1686944628", 2608022668U}, {"12ab", 12U},
        {"", 0U},                    {"  +42", 42U},               {"abc", 0U},
        {"4294967296", 0U},          {"4294967297", 1U},
        {"12345678901234567", 1234567890123456ULL & 0xFFFFFFFFU}, // 16 characters are used
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.pszText);
        EXPECT_EQ(c.ulValue, UPDATE_ParseCrcSum(c.pszText));
    }
}

// ---------------------------------------------------------------------------------------------
// UPDATE_CheckUpdateValid on a device with a version file and a board type.

constexpr const char* kVersionFile = "PUB:R2316P04\nNEW:R2316P04\nINN:V5.1.0.3\nBUILD:2014-05-20 10:31:07\n";

// A null argument leaves that file out, which is how the cases for a missing version file or board
// type are made. Files are only added here, not removed. A failed ASSERT returns from this helper
// alone, and the calling test body goes on.
void SetUpDevice(const char* pszVersionFile, const char* pszBoardType)
{
    if (pszVersionFile != nullptr) {
        ASSERT_TRUE(devroot::WriteFile("/program/.version", pszVersionFile));
    }
    if (pszBoardType != nullptr) {
        ASSERT_TRUE(devroot::WriteFile("/proc/board_type", std::string(pszBoardType) + "\n"));
    }
    ASSERT_EQ(0, UPDATE_LogOpen("/var/log/update.log"));
}

// Reads the log anew on every call and searches all of it, so a message from any earlier step on
// the same device root is found too.
bool LogHas(const std::string& str)
{
    return devroot::ReadFile("/var/log/update.log").find(str) != std::string::npos;
}

TEST(CheckUpdateValid, Outcomes)
{
    struct Case {
        const char* pszName;
        const char* pszVersionFile;
        const char* pszBoard;
        int iForce;
        std::string strHead;
        std::string strList;
        int iResult;
        const char* pszMessage;
    };
    // The head holds '$'-separated fields: the inner version first, the public version third and
    // the checksum fourth. The third is compared with the PUB line of the version file, so
    // R2316P05 passes against R2316P04, while an equal or lower one gives -2. A board mismatch
    // gives -3. The force flag lifts only the version comparison: a missing version file is still
    // refused with -2 and a wrong board with -3.
    const Case aCases[] = {
        {"newer package for this board", kVersionFile, "NVR-A", 0, "V5.2$x$R2316P05$1", "NVR-X$NVR-A", 0,
         "Board Compatible"},
        {"equal version", kVersionFile, "NVR-A", 0, "V5.2$x$R2316P04$1", "NVR-A", -2,
         "Local version bigger than or equal as update version, not need update!"},
        {"older version", kVersionFile, "NVR-A", 0, "V5.0$x$R2316P03$1", "NVR-A", -2, "not need update!"},
        {"older version forced", kVersionFile, "NVR-A", 1, "V5.0$x$R2316P03$1", "NVR-A", 0, "Board Compatible"},
        {"other board", kVersionFile, "NVR-A", 0, "V5.2$x$R2316P05$1", "NVR-B$$NVR-C", -3,
         "Board type is not compatible.\n"},
        {"other board: both named", kVersionFile, "NVR-A", 0, "V5.2$x$R2316P05$1", "NVR-B$$NVR-C", -3,
         "]this device's board type is \"NVR-A\"; the package is for \"NVR-B\", \"NVR-C\".\n"},
        {"other board forced", kVersionFile, "NVR-A", 1, "V5.2$x$R2316P05$1", "NVR-B", -3,
         "Board type is not compatible."},
        {"board is the 65th entry", kVersionFile, "NVR-A", 1, "V5.2$x$R2316P05$1", ListOf(65, "NVR-A"), -3,
         "Board type is not compatible."},
        {"empty list", kVersionFile, "NVR-A", 1, "V5.2$x$R2316P05$1", "", -3,
         "this device's board type is \"NVR-A\"; the package lists no board type."},
        {"no board type file compares as Unknown", kVersionFile, nullptr, 0, "V5.2$x$R2316P05$1", "Unknown", 0,
         "pszBoardType: Unknown"},
        {"version file missing", nullptr, "NVR-A", 0, "V5.2$x$R2316P05$1", "NVR-A", -2, "get Currentversion failed!"},
        {"version file missing forced", nullptr, "NVR-A", 1, "V5.2$x$R2316P05$1", "NVR-A", -2,
         "get Currentversion failed!"},
        {"invalid package version", kVersionFile, "NVR-A", 0, "V5.2$x$X2316P05$1", "NVR-A", -2,
         "Invalid img version X2316P05"},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.pszName);
        // Each case needs a root of its own: a version file or board type left by an earlier case
        // would defeat the cases that pass null for it.
        DEVROOT_RUN([&] {
            SetUpDevice(c.pszVersionFile, c.pszBoard);
            PackageHead stPkg(c.strHead, c.strList);
            uint32_t ulCrc = 0;
            EXPECT_EQ(c.iResult,
                      UPDATE_CheckUpdateValid(c.iForce, stPkg.head.data(), stPkg.list.data(), &ulCrc, nullptr));
            EXPECT_TRUE(LogHas(c.pszMessage)) << devroot::ReadFile("/var/log/update.log");
        });
    }
}

TEST(CheckUpdateValid, ExpectedChecksumFromTheFourthField)
{
    struct Case {
        std::string strHead;
        uint32_t ulCrc;
    };
    // The first two rows are the signed and unsigned spelling of one checksum. An empty fourth
    // field is converted and gives 0, whereas a head without a fourth field is not converted at
    // all.
    const Case aCases[] = {
        {"inner$x$R2316P05$2608022668", 2608022668U},
        {"inner$x$R2316P05$-1686944628", 2608022668U},
        {"inner$x$R2316P05$12ab", 12U},
        {"inner$x$R2316P05$", 0U},
        {"inner$x$R2316P05", 0U},             // three fields: left as the caller set it
        {"inner$x$R2316P05$7$99$extra", 7U},  // further fields ignored
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.strHead);
        DEVROOT_RUN([&] {
            SetUpDevice(kVersionFile, "NVR-A");
            PackageHead stPkg(c.strHead, "NVR-A");
            uint32_t ulCrc = 0;
            EXPECT_EQ(0, UPDATE_CheckUpdateValid(1, stPkg.head.data(), stPkg.list.data(), &ulCrc, nullptr));
            EXPECT_EQ(c.ulCrc, ulCrc);
        });
    }
    DEVROOT_RUN([&] {
        SetUpDevice(kVersionFile, "NVR-A");
        PackageHead stPkg("inner$x$R2316P05$-1686944628", "NVR-A");
        uint32_t ulCrc = 0;
        // No force is needed, since R2316P05 is newer than the device's R2316P04. The log line
        // must show the field as text beside the unsigned value it was converted to.
        UPDATE_CheckUpdateValid(0, stPkg.head.data(), stPkg.list.data(), &ulCrc, nullptr);
        EXPECT_TRUE(LogHas("crcSum:-1686944628, *puCrcNum:2608022668"));
        // The head was split in place: as one string it now shows its first field only.
        EXPECT_STREQ("inner", stPkg.head.data());
    });
}

TEST(CheckUpdateValid, PublishesVersionsForTheRestOfTheRun)
{
    DEVROOT_RUN([&] {
        SetUpDevice(kVersionFile, "NVR-A");
        std::string strLongPub(140, 'P'); // more than the 128 characters kept
        PackageHead stPkg("inner$x$R2316P05$1", "NVR-B");
        uint32_t ulCrc = 0;
        // One structure serves all three calls below, so that each call shows what it overwrites
        // and what it leaves alone.
        UPDATE_RUN_S stRun;
        // The version passes and the board does not, so -3 together with filled-in versions shows
        // that publishing comes before the board check.
        EXPECT_EQ(-3, UPDATE_CheckUpdateValid(0, stPkg.head.data(), stPkg.list.data(), &ulCrc, &stRun));
        EXPECT_STREQ("V5.1.0.3", stRun.szLocalInnerVersion); // published even when refused later
        EXPECT_STREQ("R2316P05", stRun.szImagePubVersion);
        EXPECT_TRUE(LogHas("Get compatible board type: NVR-B, pszBoardType: NVR-A"));

        PackageHead stLong("inner$x$" + strLongPub + "$1", "NVR-A");
        UPDATE_CheckUpdateValid(1, stLong.head.data(), stLong.list.data(), &ulCrc, &stRun);
        EXPECT_EQ(std::string(128, 'P'), stRun.szImagePubVersion);

        // Without a version file nothing is republished.
        ASSERT_EQ(0, unlink(devroot::Path("/program/.version").c_str()));
        PackageHead stOther("inner$x$R2316P09$1", "NVR-A");
        // The -2 for the missing version file comes before publishing: the image version stays at
        // the 128 'P' characters of the previous call and does not become R2316P09.
        EXPECT_EQ(-2, UPDATE_CheckUpdateValid(0, stOther.head.data(), stOther.list.data(), &ulCrc, &stRun));
        EXPECT_EQ(std::string(128, 'P'), stRun.szImagePubVersion);
        EXPECT_STREQ("V5.1.0.3", stRun.szLocalInnerVersion);
    });
}

TEST(CheckUpdateValid, LogsTheComparedVersions)
{
    DEVROOT_RUN([&] {
        SetUpDevice(kVersionFile, "NVR-A");
        PackageHead stPkg("V5.2.0.0$x$R2316P05$1", "NVR-A");
        uint32_t ulCrc = 0;
        EXPECT_EQ(0, UPDATE_CheckUpdateValid(0, stPkg.head.data(), stPkg.list.data(), &ulCrc, nullptr));
        // The whole block is searched as one string, which fixes the order of the values and the
        // line breaks between them. The local values come from the INN and PUB lines of
        // kVersionFile, the image values from the first and third head fields.
        EXPECT_TRUE(LogHas("BoardType:NVR-A, \nLocal InnerVersion: V5.1.0.3, \nImage InnerVersion: V5.2.0.0, "
                           "\nLocal PubVersion: R2316P04, \nImage PubVersion: R2316P05"));
    });
}

} // namespace
