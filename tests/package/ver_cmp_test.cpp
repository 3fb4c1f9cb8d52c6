// Version identifier grammar, its keys and the newer-than comparison.
#include "ver_cmp.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

#include "update_log.h"

namespace {

// One row of the grammar table. A rejected identifier has iValid 0 and null keys, because its
// outputs are not compared.
struct ParseCase {
    const char* pszVersion;
    int iValid;
    const char* pszType;  // as strings: a NUL copied into a key ends it
    const char* pszValue;
    int iCFlag;
};

// The type key is the two characters after the letter plus the first three C digits. The value key
// is the digit for the letter, the next two characters, then two digits each for P, L and the end
// of C, with zeros for a part that is absent. R2316P05L02C00103 thus gives 23 + 001 and 4 + 16 +
// 05 + 02 + 03.
TEST(VersionParse, GrammarAndKeys)
{
    const ParseCase aCases[] = {
        {"R2316P05", 1, "23000", "416050000", 0},
        {"R2316P05C00102", 1, "23001", "416050002", 1},
        {"R2316P05L02C00103", 1, "23001", "416050203", 0}, // C after L leaves the flag
        {"R2316L03C00207", 1, "23002", "416000307", 0},
        {"R2316C00107", 1, "23001", "416000007", 1},
        {"R2316C00107XYZ", 1, "23001", "416000007", 1}, // later characters ignored
        {"R2316P05L02", 1, "23000", "416050200", 0},
        {"A1020", 1, "10000", "120000000", 0},
        {"R2316", 1, "23000", "416000000", 0},
        {"A10", 1, "10000", "1", 0}, // positions 3-4 read as NUL
        {"B2315P09", 1, "23000", "415090000", 0},
        {"D1a2b", 1, "1a000", "02b000000", 0}, // characters copied without a digit check
        {"E0101", 1, "01000", "501000000", 0},
        {"F0101", 1, "01000", "501000000", 0},
        {"C0101", 1, "01000", "301000000", 0},
        {"T0101", 1, "01000", "201000000", 0},
        {"X2316P05", 0, nullptr, nullptr, 0},
        {"r2316", 0, nullptr, nullptr, 0},
        {"", 0, nullptr, nullptr, 0},
        {"R2316X", 0, nullptr, nullptr, 0},
        {"R2316P05X", 0, nullptr, nullptr, 0},
        {"R2316P05L02X", 0, nullptr, nullptr, 0},
        {"R2316L03X", 0, nullptr, nullptr, 0},
    };
    for (const ParseCase& c : aCases) {
        SCOPED_TRACE(c.pszVersion);
        char szValue[UPDATE_VER_VALUE_SIZE];
        char szType[UPDATE_VER_TYPE_SIZE];
        // Reset for each row, since the parser leaves a flag that is already set alone.
        int iFlag = 0;
        ASSERT_EQ(c.iValid, UPDATE_ParseVersion(c.pszVersion, szValue, szType, &iFlag));
        if (c.iValid != 0) {
            EXPECT_STREQ(c.pszType, szType);
            EXPECT_STREQ(c.pszValue, szValue);
            EXPECT_EQ(c.iCFlag, iFlag);
        }
    }
}

// A caller has to zero the flag before parsing, or a 1 from an earlier identifier survives one
// without a C part.
TEST(VersionParse, FlagIsSetButNeverCleared)
{
    char szValue[UPDATE_VER_VALUE_SIZE];
    char szType[UPDATE_VER_TYPE_SIZE];
    int iFlag = 1;
    ASSERT_EQ(1, UPDATE_ParseVersion("R2316P05", szValue, szType, &iFlag));
    EXPECT_EQ(1, iFlag);
}

// The last two arguments are how many characters of the type and value keys count.
TEST(VersionKeys, TypeMismatchWinsOverValues)
{
    EXPECT_EQ(-1, UPDATE_CompareVersionKeys("24000", "23000", "999999999", "000000000", 5, 9));
    // With lengths 2 and 7 only 23 and 4160500 are compared, so the differing C digits drop out
    // and the keys are equal.
    EXPECT_EQ(0, UPDATE_CompareVersionKeys("23001", "23000", "416050000", "416050009", 2, 7)); // short keys
    // A key that ends early ranks below a longer one with the same beginning, here and with the
    // sides swapped in the next check.
    EXPECT_EQ(1, UPDATE_CompareVersionKeys("23000", "23000", "416050000", "41605", 5, 9));
    EXPECT_EQ(-1, UPDATE_CompareVersionKeys("23000", "23000", "1", "120000000", 5, 9));
}

class VersionCompare : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A writable array, because mkstemp puts the final name in place of the X characters.
        char szTemplate[] = "/tmp/vercmp.XXXXXX";
        ASSERT_NE(-1, mkstemp(szTemplate));
        m_strLog = szTemplate;
        ASSERT_EQ(0, UPDATE_LogOpen(m_strLog.c_str()));
    }
    void TearDown() override
    {
        UPDATE_LogClose();
        unlink(m_strLog.c_str());
    }
    // Reads the file while the log is still open, so messages must have reached it by then. A file
    // that cannot be opened gives an empty string.
    std::string Log() const
    {
        std::string strOut;
        FILE* pst = fopen(m_strLog.c_str(), "r");
        char buf[4096];
        size_t n;
        while (pst != nullptr && (n = fread(buf, 1, sizeof(buf), pst)) > 0) {
            strOut.append(buf, n);
        }
        if (pst != nullptr) {
            fclose(pst);
        }
        return strOut;
    }
    std::string m_strLog;
};

// A result of -1 covers both an older image and another type code, and 0 covers both equal
// versions and an identifier that does not parse.
TEST_F(VersionCompare, Outcomes)
{
    struct Case {
        const char* pszImage;
        const char* pszBoard;
        int iResult;
    };
    // The C00103 row needs the full keys: 416050003 is above 416050002, while the first seven
    // characters are equal and would give 0.
    const Case aCases[] = {
        {"R2316P05", "R2316P04", 1},
        {"R2316P05", "R2316P05", 0},
        {"R2316", "R2316P01", -1},
        {"R2316P05", "B2315P09", 1},           // installed below 41600: short keys
        {"R2416P05", "R2316P04", -1},          // another type code
        {"R2316P05C00102", "R2316P05", -1},    // board C flag 0: full keys, types differ
        {"R2316P05", "R2316P05C00102", 0},     // board C flag 1 and differs: short keys
        {"R2316P05L02", "R2316P05L01", 1},
        {"R2316P05C00103", "R2316P05C00102", 1}, // same C code, higher C number
        {"R2316P05T", "R2316P09", 1},          // a test build is always newer
        {"R2316P01", "R2316P09T", 1},
        {"X2316P05", "R2316P04", 0},
        {"R2316P05", "R2316X", 0},
        {"", "R2316P04", 0},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(std::string(c.pszImage) + " vs " + c.pszBoard);
        EXPECT_EQ(c.iResult, UPDATE_CompareVersion(c.pszImage, c.pszBoard));
    }
    // A null on either side gives -1, unlike an identifier that fails to parse.
    EXPECT_EQ(-1, UPDATE_CompareVersion(nullptr, "R2316P04"));
    EXPECT_EQ(-1, UPDATE_CompareVersion("R2316P04", nullptr));
}

TEST_F(VersionCompare, MessagesCarryTheVerCmpModule)
{
    UPDATE_CompareVersion("X2316P05", "R2316P04");
    UPDATE_CompareVersion("R2316P05", "R2316X");
    UPDATE_CompareVersion("R2316P05C00102", "R2316P04");
    UPDATE_CompareVersion("R2316P05T", "R2316P04"); // no parsing, no message
    std::string strLog = Log();
    EXPECT_NE(std::string::npos, strLog.find("[ver_cmp "));
    // The bracket and the newline pin the message to the whole text after the module tag.
    EXPECT_NE(std::string::npos, strLog.find("]Invalid img version X2316P05\n"));
    EXPECT_NE(std::string::npos, strLog.find("]Invalid board version R2316X\n"));
    EXPECT_NE(std::string::npos,
              strLog.find("]Image version R2316P05C00102 (Type 23001, Value 416050002, C 1), "
                          "Board version R2316P04 (Type 23000, Value 416040000, C 0)\n"));
    // An empty log would pass these two absence checks too, so they count only together with the
    // matches above.
    EXPECT_EQ(std::string::npos, strLog.find("R2316P05T"));
    EXPECT_EQ(std::string::npos, strLog.find("[update "));
}

} // namespace
