// Language configuration: the number list, the language set and table, and the whole load
// from the capability file to the bytes loadtools receives.
#include "update_lang.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/private_ns.h"
#include "update_log.h"

namespace {

// The expected list is compared with a vector of four words, so a shorter entry could not match
// even if the missing words were zero.
struct NumberListCase {
    const char* pszText;
    std::vector<uint32_t> expected;  // four words
};

TEST(UpdateLangTest, ParseNumberListReadsUpToFourUnsignedWords)
{
    // Empty fields are skipped, so ",,5,,6," gives 5 and 6. A field without a leading number still
    // takes a slot as 0, so "abc,7" gives 0 and 7, and text after the digits is dropped, as in
    // "12abc".
    const NumberListCase cases[] = {
        {"3", {3, 0, 0, 0}},
        {"0,2", {0, 2, 0, 0}},
        {"4294967295,0,0,0", {0xffffffffU, 0, 0, 0}},
        {"1,2,3,4,5", {1, 2, 3, 4}},
        {",,5,,6,", {5, 6, 0, 0}},
        {"abc,7", {0, 7, 0, 0}},
        {"12abc,  9", {12, 9, 0, 0}},
        // Read as the device's 32-bit strtoul does, on every host.
        {"4294967296,99999999999999999999", {0xffffffffU, 0xffffffffU, 0, 0}},
        {"-1", {0xffffffffU, 0, 0, 0}},
        {"", {0, 0, 0, 0}},
        {",,,", {0, 0, 0, 0}},
    };
    for (const NumberListCase& c : cases) {
        // The parser gets a writable copy, which leaves the table's literal intact for the failure
        // message.
        std::string text = c.pszText;
        // The fifth word is a guard. The parser is told a maximum of 4, so the entry with five
        // numbers must leave it as it is.
        uint32_t aul[5] = {0, 0, 0, 0, 0xdeadbeefU};
        UPDATE_ParseNumberList(text.data(), 4, aul);
        EXPECT_EQ(c.expected, std::vector<uint32_t>(aul, aul + 4)) << c.pszText;
        EXPECT_EQ(0xdeadbeefU, aul[4]) << "wrote past the maximum for " << c.pszText;
    }
    // A null text, a null output and a maximum of zero must each return without writing. The array
    // starts with non-zero values so that clearing it would show up too.
    uint32_t aul[4] = {1, 2, 3, 4};
    UPDATE_ParseNumberList(nullptr, 4, aul);
    char szText[] = "5";
    UPDATE_ParseNumberList(szText, 4, nullptr);
    UPDATE_ParseNumberList(szText, 0, aul);
    EXPECT_EQ((std::vector<uint32_t>{1, 2, 3, 4}), std::vector<uint32_t>(aul, aul + 4));
}

TEST(UpdateLangTest, LanguageBitsAndCodes)
{
    // Id n sits in word n / 32 at bit n % 32. The first word holds ids 0 and 1, the second holds
    // 33 (32 + 1), and the top bit of the fourth is 3 * 32 + 31 = 127.
    const uint32_t aulSet[4] = {0x00000003U, 0x00000002U, 0, 0x80000000U};
    // Support and code are looked up independently: 2 has a code but is not in the set, while 127
    // is in the set and has only the fallback code. 35 and 36 mark the edge between an own code
    // and the fallback.
    struct {
        unsigned uId;
        int iSupported;
        const char* pszCode;
    } const cases[] = {
        {0, 1, "ZH"}, {1, 1, "EN"}, {2, 0, "ZH_TW"}, {32, 0, "UZ"}, {33, 1, "KK"},
        {35, 0, "PT_BR"}, {36, 0, UPDATE_LANG_FALLBACK_CODE}, {126, 0, UPDATE_LANG_FALLBACK_CODE},
        {127, 1, UPDATE_LANG_FALLBACK_CODE}, {128, 0, UPDATE_LANG_FALLBACK_CODE},
        {255, 0, UPDATE_LANG_FALLBACK_CODE},
    };
    // With all bits set, only the range of the id can give a 0. Id 128 would fall in word 4, past
    // the end of the array, so it must be refused before any word is read.
    const uint32_t aulAll[4] = {0xffffffffU, 0xffffffffU, 0xffffffffU, 0xffffffffU};
    for (const auto& c : cases) {
        uint8_t ucId = static_cast<uint8_t>(c.uId);
        EXPECT_EQ(c.iSupported, UPDATE_IsLanguageSupported(aulSet, ucId)) << c.uId;
        EXPECT_EQ(c.uId < 128 ? 1 : 0, UPDATE_IsLanguageSupported(aulAll, ucId)) << c.uId;
        EXPECT_STREQ(c.pszCode, UPDATE_GetLanguageCode(ucId)) << c.uId;
    }
    // A count of zero examines no word, so the answer is 1 although the first word is not zero.
    EXPECT_EQ(1, UPDATE_IsAllZero(aulSet, 0));
    EXPECT_EQ(0, UPDATE_IsAllZero(aulSet, 4));
    const uint32_t aulZero[4] = {0, 0, 0, 0};
    EXPECT_EQ(1, UPDATE_IsAllZero(aulZero, 4));
}

// The text members are borrowed pointers. The strings behind them must outlive the case, which is
// why the tests keep them in named locals.
struct LoadCase {
    const char* pszName;
    const char* pszXml;       // nullptr: no capability file
    const char* pszCfgInfo;   // bytes loadtools must receive; nullptr: no load at all
    std::vector<const char*> messages;  // expected in the log, in this order
};

const char* const kCrLfHead = "@@\r\nE_CONFIG_VER:1.00\r\n";

// The body is inserted as it stands, without escaping, so callers can pass whole elements.
std::string Xml(const std::string& body)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<DevCap>\n" + body + "\n</DevCap>\n";
}

// Runs the load in a private root with the capability file and a loadtools that records its
// calls and keeps a copy of the file it was given; checks the log, the copy and the clean-up.
void RunLoad(const LoadCase& c, int iLoadtoolsStatus)
{
    privns::Options opt;
    // These directories start out empty in each private root, so the capability file, the log and
    // the loader's records come from this run alone.
    opt.tmpfs = {"/proc", "/var", "/var/log", "/tmp"};
    int iRc = privns::Run(
        [&] {
            ASSERT_TRUE(privns::MakeDirs("/var/devcap"));
            ASSERT_TRUE(privns::MakeDirs("/tmp/bin"));
            ASSERT_TRUE(privns::MakeDirs("/tmp/got"));
            // The arguments are appended, so a second call would show as a second line. The file
            // is copied because the original is already removed when the checks run.
            ASSERT_TRUE(privns::WriteScript(
                "/tmp/bin/loadtools",
                "echo \"$*\" >> /tmp/got/calls\ncp \"$1\" /tmp/got/file\nexit " + std::to_string(iLoadtoolsStatus)));
            // The script's directory goes first so that it is found before any other loadtools.
            // The old PATH stays behind it because the script itself needs cp.
            std::string path = std::string("/tmp/bin:") + getenv("PATH");
            setenv("PATH", path.c_str(), 1);
            if (c.pszXml != nullptr) {
                ASSERT_TRUE(privns::WriteFile("/var/devcap/devcap.xml", c.pszXml));
            }
            ASSERT_EQ(0, UPDATE_LogOpen());
            UPDATE_LoadLanguageCfg();
            UPDATE_LogClose();

            // The log is read only after it has been closed, so the checks see its final content.
            std::string log = privns::ReadFile("/var/log/update.log");
            // Each search starts where the previous message was found, which enforces the order.
            // After a miss the position stays put, so the remaining messages are still looked for.
            size_t ulPos = 0;
            for (const char* pszMsg : c.messages) {
                size_t ulAt = log.find(pszMsg, ulPos);
                EXPECT_NE(std::string::npos, ulAt) << c.pszName << ": missing \"" << pszMsg << "\" in\n" << log;
                if (ulAt != std::string::npos) {
                    ulPos = ulAt;
                }
            }
            // This holds for every outcome: the file must be gone after a good load and a failed
            // one, and must not appear when the language was refused.
            EXPECT_NE(0, access("/tmp/cfginfo.txt", F_OK)) << c.pszName << ": file left behind";
            if (c.pszCfgInfo == nullptr) {
                // The script creates the calls file when it runs, so empty content here means that
                // loadtools was not started.
                EXPECT_EQ("", privns::ReadFile("/tmp/got/calls")) << c.pszName;
                EXPECT_EQ(std::string::npos, log.find("Get xml language")) << c.pszName;
            } else {
                // Comparing the whole content proves both the arguments and that there was exactly
                // one call.
                EXPECT_EQ("/tmp/cfginfo.txt CfgInfo\n", privns::ReadFile("/tmp/got/calls")) << c.pszName;
                EXPECT_EQ(c.pszCfgInfo, privns::ReadFile("/tmp/got/file")) << c.pszName;
            }
        },
        opt);
    // A failed ASSERT in the body leaves only the lambda, so the result of the run has to be
    // checked out here.
    EXPECT_EQ(0, iRc) << c.pszName;
}

TEST(UpdateLangTest, LoadLanguageCfgWritesLoadsAndRemovesTheFile)
{
    if (!privns::IsRoot()) {
        GTEST_SKIP() << "needs root for a private namespace";
    }
    const std::string head = kCrLfHead;
    const std::string en3 = head + "DEFAULT_LANGUAGE:EN\r\nSUPPORT_LANGUAGE:3,0,0,0\r\n$$\r\n";
    const std::string kk = head + "DEFAULT_LANGUAGE:KK\r\nSUPPORT_LANGUAGE:0,2,0,0\r\n$$\r\n";
    // The attribute holds decimal numbers but the file carries them in hexadecimal without a
    // prefix: 4294967295 is written as ffffffff, and 16 further down as 10.
    const std::string ff = head + "DEFAULT_LANGUAGE:ZH\r\nSUPPORT_LANGUAGE:ffffffff,0,0,0\r\n$$\r\n";
    const std::string five = head + "DEFAULT_LANGUAGE:EN\r\nSUPPORT_LANGUAGE:3,4,5,6\r\n$$\r\n";
    const std::string id100 = head + "DEFAULT_LANGUAGE:EN\r\nSUPPORT_LANGUAGE:0,0,0,10\r\n$$\r\n";
    const std::string x1 = Xml("<ACustomCfg SupportLanguage=\"3\"/>\n<CurLanguage>1</CurLanguage>");
    const std::string x2 = Xml("<ACustomCfg SupportLanguage=\"3\"/>\n<CurLanguage>2</CurLanguage>");
    // The elements are nested below the root's children and another attribute comes first, so the
    // lookup must search by name at depth. Id 33 is bit 1 of the second word, hence "0,2".
    const std::string x33 = Xml("<Cfg><ACustomCfg Other=\"x\" SupportLanguage=\"0,2\"></ACustomCfg></Cfg>"
                                "<Ui><CurLanguage>33</CurLanguage></Ui>");
    const std::string xff = Xml("<ACustomCfg SupportLanguage=\"4294967295,0,0,0\"/><CurLanguage>0</CurLanguage>");
    const std::string x5 = Xml("<ACustomCfg SupportLanguage=\"3,4,5,6,7\"/><CurLanguage>1</CurLanguage>");
    // The id is kept in eight bits, so 257 becomes 257 - 256 = 1 and the result equals that of the
    // first case.
    const std::string x257 = Xml("<ACustomCfg SupportLanguage=\"3\"/><CurLanguage>257</CurLanguage>");
    // Id 100 is 3 * 32 + 4, so it needs bit 4, value 16, in the fourth word. It passes the support
    // check, and the file then names EN.
    const std::string x100 = Xml("<ACustomCfg SupportLanguage=\"0,0,0,16\"/><CurLanguage>100</CurLanguage>");
    const std::string xNone = Xml("<Other/>");
    // Without the attribute the set stays all zero, so even a valid current language is refused.
    const std::string xNoAttr = Xml("<ACustomCfg/><CurLanguage>1</CurLanguage>");
    // An empty element leaves the default at 255, which is outside the 128 ids of the set and
    // therefore refused.
    const std::string xNoText = Xml("<ACustomCfg SupportLanguage=\"3\"/><CurLanguage></CurLanguage>");
    const std::string xBad = "<DevCap><ACustomCfg SupportLanguage=\"3\"";

    // A refused language produces no file at all. Id 2, for example, needs bit value 4, and the
    // set 3 holds only 1 and 2.
    const LoadCase cases[] = {
        {"1 and 3", x1.c_str(), en3.c_str(), {"Get xml language default:1, support:3,0,0,0."}},
        {"2 not in 3", x2.c_str(), nullptr, {"Default language(2) is not in support language(3/0/0/0)."}},
        {"33 in 0,2", x33.c_str(), kk.c_str(), {"Get xml language default:33, support:0,2,0,0."}},
        {"ffffffff", xff.c_str(), ff.c_str(), {"support:4294967295,0,0,0."}},
        {"five numbers", x5.c_str(), five.c_str(), {"support:3,4,5,6."}},
        {"257 is 1", x257.c_str(), en3.c_str(), {"Get xml language default:1, support:3,0,0,0."}},
        {"id without code", x100.c_str(), id100.c_str(), {"Get xml language default:100, support:0,0,0,16."}},
        {"no elements", xNone.c_str(), nullptr,
         {"[update_comm ", "A custom node is NULL.", "Current language node is NULL.",
          "Default and support language are inexistence."}},
        {"no attribute", xNoAttr.c_str(), nullptr, {"Default language(1) is not in support language(0/0/0/0)."}},
        {"no text", xNoText.c_str(), nullptr, {"Default language(255) is not in support language(3/0/0/0)."}},
        {"no file", nullptr, nullptr, {"[update_comm ", "/var/devcap/devcap.xml inexistence"}},
        {"malformed", xBad.c_str(), nullptr, {"XmlNode is NULL."}},
    };
    for (const LoadCase& c : cases) {
        RunLoad(c, 0);
    }
}

TEST(UpdateLangTest, FailedLoadIsLoggedAndTheFileStillRemoved)
{
    if (!privns::IsRoot()) {
        GTEST_SKIP() << "needs root for a private namespace";
    }
    const std::string x1 = Xml("<ACustomCfg SupportLanguage=\"3\"/>\n<CurLanguage>1</CurLanguage>");
    const std::string en3 = std::string(kCrLfHead) + "DEFAULT_LANGUAGE:EN\r\nSUPPORT_LANGUAGE:3,0,0,0\r\n$$\r\n";
    // The script's exit status 3 must appear at the end of the message. The expected bytes are
    // still given because the file is written and handed over before the loader fails.
    LoadCase c{"loadtools fails", x1.c_str(), en3.c_str(), {"Failed to load /tmp/cfginfo.txt, 3."}};
    RunLoad(c, 3);
}

TEST(UpdateLangTest, UnreadableFileLeavesTheOutputsUntouched)
{
    if (!privns::IsRoot()) {
        GTEST_SKIP() << "needs root for a private namespace";
    }
    privns::Options opt;
    opt.tmpfs = {"/proc", "/var", "/var/log", "/tmp"};
    int iRc = privns::Run(
        [] {
            ASSERT_TRUE(privns::MakeDirs("/var/devcap"));
            ASSERT_TRUE(privns::WriteFile("/var/devcap/devcap.xml",
                                          Xml("<ACustomCfg SupportLanguage=\"3\"/><CurLanguage>1</CurLanguage>"), 0));
            // The log is opened while the process is still root, because the change of user on the
            // next line cannot be undone.
            ASSERT_EQ(0, UPDATE_LogOpen());
            ASSERT_EQ(0, setuid(65534));  // the file's mode counts only without root
            // The start values 7 and 9 differ from the 3,0,0,0 and 1 in the capability file, so
            // any write to the outputs would be noticed.
            uint32_t aul[4] = {7, 7, 7, 7};
            uint8_t ucDefault = 9;
            EXPECT_EQ(-1, UPDATE_GetXmlLanguage(aul, &ucDefault));
            EXPECT_EQ((std::vector<uint32_t>{7, 7, 7, 7}), std::vector<uint32_t>(aul, aul + 4));
            EXPECT_EQ(9, ucDefault);
            UPDATE_LogClose();
            EXPECT_NE(std::string::npos,
                      privns::ReadFile("/var/log/update.log").find("]Failed to open file(/var/devcap/devcap.xml)\n"));
        },
        opt);
    EXPECT_EQ(0, iRc);
}

TEST(UpdateLangTest, HugeAttributeListReadsFourWords)
{
    if (!privns::IsRoot()) {
        GTEST_SKIP() << "needs root for a private namespace";
    }
    std::string list;
    // This makes an attribute of 400,000 characters, of which only the first four numbers may
    // count.
    for (int i = 0; i < 200000; ++i) {
        list += "1,";
    }
    // Id 0 is bit 0 of the first word, which the leading 1 supplies, so the load goes through with
    // ZH.
    const std::string x = Xml("<ACustomCfg SupportLanguage=\"" + list + "\"/><CurLanguage>0</CurLanguage>");
    const std::string expected = std::string(kCrLfHead) + "DEFAULT_LANGUAGE:ZH\r\nSUPPORT_LANGUAGE:1,1,1,1\r\n$$\r\n";
    LoadCase c{"huge list", x.c_str(), expected.c_str(), {"support:1,1,1,1."}};
    RunLoad(c, 0);
}

TEST(UpdateLangTest, LinkPlantedAtTheConfigurationFileIsReplacedNotFollowed)
{
    if (!privns::IsRoot()) {
        GTEST_SKIP() << "needs root for a private namespace";
    }
    privns::Options opt;
    opt.tmpfs = {"/proc", "/var", "/var/log", "/tmp"};
    int iRc = privns::Run(
        [] {
            ASSERT_TRUE(privns::MakeDirs("/var/devcap"));
            ASSERT_TRUE(privns::WriteFile("/var/devcap/devcap.xml",
                                          Xml("<ACustomCfg SupportLanguage=\"3\"/><CurLanguage>1</CurLanguage>")));
            ASSERT_TRUE(privns::WriteFile("/var/victim", "keep me\n"));
            // The link is in place before the load starts. Writing through it would replace the
            // content of /var/victim, which is compared afterwards.
            ASSERT_EQ(0, symlink("/var/victim", "/tmp/cfginfo.txt"));
            ASSERT_EQ(0, UPDATE_LogOpen());
            UPDATE_LoadLanguageCfg();
            UPDATE_LogClose();
            EXPECT_EQ("keep me\n", privns::ReadFile("/var/victim"));
            // A fresh file took the name and went on to the loader (absent here).
            const std::string log = privns::ReadFile("/var/log/update.log");
            EXPECT_EQ(std::string::npos, log.find("]Failed to open /tmp/cfginfo.txt.\n")) << log;
            // No loadtools script is installed in this root, so the load must fail at this step.
            // The status after the comma is left out of the match.
            EXPECT_NE(std::string::npos, log.find("]Failed to load /tmp/cfginfo.txt, ")) << log;
        },
        opt);
    EXPECT_EQ(0, iRc);
}

}  // namespace
