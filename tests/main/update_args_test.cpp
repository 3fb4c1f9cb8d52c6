/*
 * Checks how a command line becomes an update request and how a request becomes words again for a
 * relaunch, along with the usage text, the address checks and the reboot sequence. Most parser
 * tests go through Parse, which selects a board, builds the argument vector and returns status,
 * request and unknown words; the table test compares these with the default request after the
 * case's own edit. The board is a global pointer, so a BoardScope has to live as long as the calls
 * that depend on it. The reboot tests run in a private namespace, since they signal process 1 and
 * use a file under /proc.
 */
#include "board_profile.h"
#include "update_args.h"

#include "support/private_ns.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <string>
#include <vector>
#include <ostream>

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// Selects board profile id for the duration of a test (profile 0 unless told otherwise).
class BoardScope {
public:
    explicit BoardScope(uint32_t ulId = 0)
    {
        // Saved before anything below can change the global, so the destructor puts back exactly
        // what the test found.
        m_pstSaved = g_pstBoardProfile;
        const BOARD_PROFILE_S* pstProfile = nullptr;
        // Only the status counts here; the profile reported for this machine is dropped, as the
        // next line picks one by its id.
        EXPECT_EQ(0, UPDATE_InitBoardProfile(&pstProfile));
        // The id must be in the board table: the entry found is used without a check.
        g_pstBoardProfile = UPDATE_FindBoardProfile(ulId)->pstProfile;
    }
    ~BoardScope() { g_pstBoardProfile = m_pstSaved; }

private:
    const BOARD_PROFILE_S* m_pstSaved;
};

// Argument vector whose slot argv[argc] holds a non-null sentinel: a parser that reads past
// the count takes it as a value instead of stopping.
struct Argv {
    // Takes the words without the program name, which is added here.
    explicit Argv(std::vector<std::string> words) : m_words(std::move(words))
    {
        // Has to happen before the pointers are taken: inserting moves the strings, and a short
        // string keeps its characters inside the object, so earlier pointers would go stale.
        m_words.insert(m_words.begin(), "update");
        for (std::string& w : m_words) {
            m_ptrs.push_back(w.data());
        }
        m_ptrs.push_back(m_sentinel.data());
    }
    // Leaves the sentinel out: {"-fix", "1"} gives four pointers and a count of 3, and argv()[3]
    // is the sentinel.
    int argc() const { return static_cast<int>(m_ptrs.size()) - 1; }
    char** argv() { return m_ptrs.data(); }

    // Owns the characters m_ptrs points to. A copied Argv would still point into the strings of
    // the first one, so use it where it is built.
    std::vector<std::string> m_words;
    std::string m_sentinel = "SENTINEL";
    std::vector<char*> m_ptrs;
};

// Unpacks a word list into strings by walking it with a position that starts at 0. The words come
// as views, so each is copied out, and the number found must agree with the count kept in the
// list.
std::vector<std::string> Words(const UPDATE_WORDS_S& stWords)
{
    std::vector<std::string> out;
    uint32_t ulPos = 0;
    std::string_view word;
    while (UPDATE_WordsNext(&stWords, &ulPos, &word)) {
        out.emplace_back(word);
    }
    EXPECT_EQ(stWords.ulCount, out.size());
    return out;
}

// unknown holds the unknown words joined, each followed by a blank. Blanks inside a word cannot be
// told from those between words, so tests that care about word borders use Words instead.
struct Parsed {
    int iRet;
    UPDATE_REQUEST_S stReq;
    std::string unknown;
};

// Runs the parser once with the given board selected; the previous board is back when this
// returns.
Parsed Parse(std::vector<std::string> words, uint32_t ulBoard = 0)
{
    BoardScope board(ulBoard);
    Argv args(std::move(words));
    // The request starts zeroed, so the defaults the cases expect, such as InfoType 30, must have
    // been filled in by the parser itself.
    Parsed out{};
    UPDATE_WORDS_S stUnknown = {};
    out.iRet = UPDATE_ParseArgs(args.argc(), args.argv(), &out.stReq, &stUnknown);
    for (const std::string& w : Words(stUnknown)) {
        out.unknown += w + " ";
    }
    return out;
}

// The request as the parser leaves it when no word changes it. Cases that are refused for their
// argument count expect exactly this.
UPDATE_REQUEST_S Defaults()
{
    UPDATE_REQUEST_S st{};
    // 30 stays when no version word is given; the table shows -version setting 20 and
    // -innerversion setting 0.
    st.InfoType = 30;
    st.RebootFlag = 1;
    strcpy(st.UserName, UPDATE_DEFAULT_FTP_USER);
    strcpy(st.Password, UPDATE_DEFAULT_FTP_PASSWORD);
    return st;
}

// Compares field by field, so a failure names the field and bytes behind a string's terminator do
// not matter. A field added to the request has to be added here too, or a difference in it goes
// unnoticed.
void ExpectRequest(const UPDATE_REQUEST_S& want, const UPDATE_REQUEST_S& got)
{
    EXPECT_EQ(want.UpdateType, got.UpdateType) << std::hex << "UpdateType 0x" << got.UpdateType;
    EXPECT_EQ(want.InfoType, got.InfoType);
    EXPECT_EQ(want.TransType, got.TransType);
    EXPECT_EQ(want.ForceFlag, got.ForceFlag);
    EXPECT_EQ(want.RebootFlag, got.RebootFlag);
    EXPECT_EQ(want.DebugFlag, got.DebugFlag);
    EXPECT_EQ(want.PathFlag, got.PathFlag);
    EXPECT_EQ(want.CheckFlag, got.CheckFlag);
    EXPECT_EQ(want.FixFlag, got.FixFlag);
    EXPECT_EQ(want.FixValue, got.FixValue);
    EXPECT_STREQ(want.RemoteAddr, got.RemoteAddr);
    EXPECT_STREQ(want.UserName, got.UserName);
    EXPECT_STREQ(want.Password, got.Password);
    EXPECT_STREQ(want.LocalPath, got.LocalPath);
    EXPECT_STREQ(want.CloudUrl, got.CloudUrl);
}

// One command line and its outcome. The words come without the program name, and the board is
// profile 0 unless the case names another.
struct ParseCase {
    const char* pszName;
    std::vector<std::string> words;
    int iRet;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    void (*pfnEdit)(UPDATE_REQUEST_S&); // applied to the defaults
    // Joined as in Parsed: each word is followed by a blank, the last one too.
    const char* pszUnknown = "";
    uint32_t ulBoard = 0;
};

// Test names and failure messages show the case by its name.
void PrintTo(const ParseCase& c, std::ostream* os)
{
    *os << c.pszName;
}

// Fills the list up to ulTotal words with -f, a valid option that may be repeated, so the number
// of words is the only thing that can get the line refused. The program name is not counted: a
// total of 9 reaches the parser as argc 10.
std::vector<std::string> Repeat(std::vector<std::string> head, size_t ulTotal)
{
    while (head.size() < ulTotal) {
        head.push_back("-f");
    }
    return head;
}

// UpdateType is a set of bits: 0x01 uImage, 0x02 program, 0x04 uboot, 0x08 config, 0x20 activex.
// On board 0 "all" gives 0xa3, and a parse that gets to its end adds 0x40, making 0xe3. That bit
// is missing after -loop, after a version or help word, and when the line is refused. Order counts
// as well: a version word clears the kinds chosen before it, and -local sets the reboot flag
// again, so only a -w behind it lasts.
const ParseCase kParseCases[] = {
    {"tftp_all", {"-tftp", "10.0.0.1", "all"}, 0,
     [](UPDATE_REQUEST_S& r) { r.UpdateType = 0xe3; strcpy(r.RemoteAddr, "10.0.0.1"); }},
    {"file_word_before_protocol", {"all", "-tftp", "10.0.0.1"}, 0,
     [](UPDATE_REQUEST_S& r) { r.UpdateType = 0xe3; strcpy(r.RemoteAddr, "10.0.0.1"); }},
    {"ftp_with_account_and_path", {"-ftp", "1.2.3.4", "program", "-u", "bob", "-p", "s3cret", "-path", "/fw"}, 0,
     [](UPDATE_REQUEST_S& r) {
         // 0x42 is program (0x02) with 0x40 added; -path sets PathFlag along with the path.
         r.UpdateType = 0x42; r.TransType = 1; r.PathFlag = 1;
         strcpy(r.RemoteAddr, "1.2.3.4"); strcpy(r.UserName, "bob"); strcpy(r.Password, "s3cret");
         strcpy(r.LocalPath, "/fw");
     }},
    {"long_option_names", {"-ftp", "1.2.3.4", "uImage", "-username", "u", "-password", "pw", "-P", "/d"}, 0,
     [](UPDATE_REQUEST_S& r) {
         // 0x41 is uImage (0x01) with 0x40; the long names and -P end in the same fields as the
         // short options above.
         r.UpdateType = 0x41; r.TransType = 1; r.PathFlag = 1;
         strcpy(r.RemoteAddr, "1.2.3.4"); strcpy(r.UserName, "u"); strcpy(r.Password, "pw");
         strcpy(r.LocalPath, "/d");
     }},
    {"local_then_wait", {"-local", "/mnt/usb", "all", "-w"}, 0,
     [](UPDATE_REQUEST_S& r) { r.UpdateType = 0xe3; r.TransType = 3; r.RebootFlag = 0; r.PathFlag = 1; strcpy(r.LocalPath, "/mnt/usb"); }},
    {"local_forces_reboot", {"all", "-wait", "-local", "/mnt/usb"}, 0,
     [](UPDATE_REQUEST_S& r) { r.UpdateType = 0xe3; r.TransType = 3; r.PathFlag = 1; strcpy(r.LocalPath, "/mnt/usb"); }},
    {"mycloud", {"-mycloud", "https://fw.example/p.bin", "all"}, 0,
     [](UPDATE_REQUEST_S& r) { r.UpdateType = 0xe3; r.TransType = 5; strcpy(r.CloudUrl, "https://fw.example/p.bin"); }},
    {"run_flags", {"-tftp", "1.1.1.1", "config", "-d", "-c", "-f", "-w"}, 0,
     [](UPDATE_REQUEST_S& r) {
         // 0x48 is config (0x08) with 0x40. -w is the one flag here that clears a default instead
         // of setting a field.
         r.UpdateType = 0x48; r.DebugFlag = 1; r.CheckFlag = 1; r.ForceFlag = 1; r.RebootFlag = 0;
         strcpy(r.RemoteAddr, "1.1.1.1");
     }},
    {"run_flags_long", {"-tftp", "1.1.1.1", "activex", "-debug", "-check", "-force", "-wait", "-reboot"}, 0,
     [](UPDATE_REQUEST_S& r) {
         // 0x60 is activex (0x20) with 0x40. -reboot comes after -wait and wins, which brings
         // RebootFlag back to its default of 1, so it is not listed.
         r.UpdateType = 0x60; r.DebugFlag = 1; r.CheckFlag = 1; r.ForceFlag = 1;
         strcpy(r.RemoteAddr, "1.1.1.1");
     }},
    {"every_file_word", {"-local", "/d", "uImage", "program.img", "u-boot", "u-boot.bin", "uboot", "config.img", "activex.img"}, 0,
     [](UPDATE_REQUEST_S& r) { r.UpdateType = 0x6f; r.TransType = 3; r.PathFlag = 1; strcpy(r.LocalPath, "/d"); }},
    {"later_words_override", {"-tftp", "1.1.1.1", "-ftp", "2.2.2.2", "uboot", "-w", "-r"}, 0,
     [](UPDATE_REQUEST_S& r) { r.UpdateType = 0x44; r.TransType = 1; strcpy(r.RemoteAddr, "2.2.2.2"); }},
    {"version", {"-version"}, 0, [](UPDATE_REQUEST_S& r) { r.InfoType = 20; }},
    {"ver", {"-ver"}, 0, [](UPDATE_REQUEST_S& r) { r.InfoType = 20; }},
    {"inner", {"-innerversion"}, 0, [](UPDATE_REQUEST_S& r) { r.InfoType = 0; }},
    {"i_then_help", {"-i", "-h"}, 0, [](UPDATE_REQUEST_S&) {}},
    {"help", {"-help"}, 0, [](UPDATE_REQUEST_S&) {}},
    {"info_then_file_word_updates_without_self_bit", {"-v", "all"}, 0,
     [](UPDATE_REQUEST_S& r) { r.UpdateType = 0xa3; r.InfoType = 20; }},
    {"file_word_then_info_forgets_kinds", {"-tftp", "1.1.1.1", "all", "-v"}, 0,
     [](UPDATE_REQUEST_S& r) { r.InfoType = 20; strcpy(r.RemoteAddr, "1.1.1.1"); }},
    {"loop_alone_is_usage", {"-loop"}, 0, [](UPDATE_REQUEST_S&) {}},
    {"loop_suppresses_self_bit", {"-local", "/tmp/", "all", "-w", "-loop"}, 0,
     [](UPDATE_REQUEST_S& r) { r.UpdateType = 0xa3; r.TransType = 3; r.RebootFlag = 0; r.PathFlag = 1; strcpy(r.LocalPath, "/tmp/"); }},
    {"fix_one", {"-fix", "1"}, 0, [](UPDATE_REQUEST_S& r) { r.FixFlag = 1; r.FixValue = 1; r.UpdateType = 0x40; }},
    {"fix_zero", {"-fix", "0"}, 0, [](UPDATE_REQUEST_S& r) { r.FixFlag = 1; r.UpdateType = 0x40; }},
    {"unsupported_kind_selects_nothing", {"-tftp", "1.1.1.1", "slaveuboot", "tvconfig"}, 0,
     [](UPDATE_REQUEST_S& r) { r.UpdateType = 0x40; strcpy(r.RemoteAddr, "1.1.1.1"); }},
    {"slave_kinds_on_slave_board", {"-tftp", "1.1.1.1", "slaveuboot", "slavekernel", "slaveprogram", "all"}, 0,
     [](UPDATE_REQUEST_S& r) { r.UpdateType = 0x7e3; strcpy(r.RemoteAddr, "1.1.1.1"); }, "", 3},
    {"tvconfig_on_tv_board", {"-tftp", "1.1.1.1", "tvconfig.img", "all"}, 0,
     [](UPDATE_REQUEST_S& r) { r.UpdateType = 0x8e3; strcpy(r.RemoteAddr, "1.1.1.1"); }, "", 6},
    {"all_filtered_by_board", {"-tftp", "1.1.1.1", "all"}, 0,
     [](UPDATE_REQUEST_S& r) { r.UpdateType = 0x43; strcpy(r.RemoteAddr, "1.1.1.1"); }, "", 1},
    {"unknown_words_collected", {"-tftp", "1.1.1.1", "all", "ALL", "-TFTP", "x"}, -1,
     [](UPDATE_REQUEST_S& r) { r.UpdateType = 0xe3; strcpy(r.RemoteAddr, "1.1.1.1"); }, "ALL -TFTP x "},
    {"web_is_unknown", {"-web", "http://h/p.bin"}, -1, [](UPDATE_REQUEST_S& r) { r.UpdateType = 0x40; }, "-web http://h/p.bin "},
    // Argument-count rules of the protocol word: the request stays at its defaults.
    {"tftp_too_few", {"-tftp", "1.1.1.1"}, -1, [](UPDATE_REQUEST_S&) {}},
    {"tftp_too_many", Repeat({"-tftp", "1.1.1.1", "all"}, 10), -1, [](UPDATE_REQUEST_S&) {}},
    {"tftp_most", Repeat({"-tftp", "1.1.1.1", "all"}, 9), 0,
     [](UPDATE_REQUEST_S& r) { r.UpdateType = 0xe3; r.ForceFlag = 1; strcpy(r.RemoteAddr, "1.1.1.1"); }},
    {"ftp_most", Repeat({"-ftp", "1.1.1.1", "all", "-u", "a", "-p", "b"}, 13), 0,
     [](UPDATE_REQUEST_S& r) {
         // ForceFlag comes from the padding: seven words of the case and six times -f make 13, the
         // most that -ftp accepts.
         r.UpdateType = 0xe3; r.TransType = 1; r.ForceFlag = 1; strcpy(r.RemoteAddr, "1.1.1.1");
         strcpy(r.UserName, "a"); strcpy(r.Password, "b");
     }},
    {"ftp_too_many", Repeat({"-ftp", "1.1.1.1", "all"}, 14), -1, [](UPDATE_REQUEST_S&) {}},
    {"mycloud_too_few", {"-mycloud", "http://h/"}, -1, [](UPDATE_REQUEST_S&) {}},
    {"mycloud_too_many", Repeat({"-mycloud", "http://h/", "all"}, 10), -1, [](UPDATE_REQUEST_S&) {}},
    {"local_too_few", {"-local"}, -1, [](UPDATE_REQUEST_S&) {}},
    {"web_too_few", {"-web"}, -1, [](UPDATE_REQUEST_S&) {}},
    {"fix_needs_exactly_one_value", {"-fix", "1", "0"}, -1, [](UPDATE_REQUEST_S&) {}},
    {"fix_alone", {"-fix"}, -1, [](UPDATE_REQUEST_S&) {}},
    // A value option standing last has no value: refused, nothing read past the vector.
    {"value_option_last", {"-tftp", "1.1.1.1", "all", "-p"}, UPDATE_PARSE_MALFORMED,
     [](UPDATE_REQUEST_S& r) { r.UpdateType = 0xa3; strcpy(r.RemoteAddr, "1.1.1.1"); }},
    {"path_last", {"all", "-path"}, UPDATE_PARSE_MALFORMED, [](UPDATE_REQUEST_S& r) { r.UpdateType = 0xa3; }},
};

// Has no state of its own; each case runs as a separate test, and Parse selects the board for it.
class ParseArgsTable : public testing::TestWithParam<ParseCase> {};

// Runs one line of kParseCases.
TEST_P(ParseArgsTable, GivesRequest)
{
    const ParseCase& c = GetParam();
    Parsed got = Parse(c.words, c.ulBoard);
    UPDATE_REQUEST_S want = Defaults();
    // The case changes only what differs from the defaults, so a field it does not name is checked
    // against its default.
    c.pfnEdit(want);
    EXPECT_EQ(c.iRet, got.iRet);
    ExpectRequest(want, got.stReq);
    EXPECT_EQ(c.pszUnknown, got.unknown);
}

// googletest needs these names to be unique and made of letters, digits and underscores, which
// limits what pszName may hold.
INSTANTIATE_TEST_SUITE_P(CommandLines, ParseArgsTable, testing::ValuesIn(kParseCases),
                         [](const testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.pszName); });

// Values longer than their field are cut without an error, leaving room for the terminator.
TEST(ParseArgs, CutsValuesToTheirFields)
{
    std::string addr(40, '7');
    std::string user(40, 'u');
    std::string pass(40, 'p');
    std::string path(600, '/');
    std::string url(300, 'h');
    Parsed got = Parse({"-tftp", addr, "all", "-u", user, "-p", pass, "-P", path});
    EXPECT_EQ(0, got.iRet);
    // The address has 40 characters and 31 are kept, one less than a field of 32 bytes. In the
    // same way the path goes from 600 to 511 and the URL from 300 to 255.
    EXPECT_EQ(std::string(31, '7'), got.stReq.RemoteAddr);
    EXPECT_EQ(std::string(31, 'u'), got.stReq.UserName);
    EXPECT_EQ(std::string(31, 'p'), got.stReq.Password);
    EXPECT_EQ(std::string(511, '/'), got.stReq.LocalPath);
    got = Parse({"-mycloud", url, "all"});
    EXPECT_EQ(std::string(255, 'h'), got.stReq.CloudUrl);
    // A value with bytes >= 0x80 is kept as it is.
    got = Parse({"-local", "/mnt/\xe4\xb8\xad", "all"});
    EXPECT_STREQ("/mnt/\xe4\xb8\xad", got.stReq.LocalPath);
}

TEST(ParseArgs, UnknownWordsFillTheBufferButNeverOverflowIt)
{
    // 511 characters of words and spaces fit exactly.
    std::vector<std::string> words{"-local", "/d", "all"};
    std::string expect;
    // Six words of 72 characters, each with its blank, take 6 * 73 = 438. Every word has its own
    // letter, so a lost or swapped one shows in the comparison.
    for (int i = 0; i < 6; ++i) {
        words.push_back(std::string(72, static_cast<char>('a' + i)));
        expect += words.back() + " ";
    }
    // 511 - 438 - 1 = 72 characters; with the blank behind them the total is exactly 511.
    words.push_back(std::string(511 - expect.size() - 1, 'z'));
    expect += words.back() + " ";
    ASSERT_EQ(511u, expect.size());
    Parsed got = Parse(words);
    EXPECT_EQ(-1, got.iRet);
    EXPECT_EQ(expect, got.unknown);

    // One more word cannot be handed on whole: the command line is refused, the buffer intact.
    words.push_back("w");
    got = Parse(words);
    EXPECT_EQ(UPDATE_PARSE_MALFORMED, got.iRet);
    // The word that did not fit is left out entirely, while those before it stay readable.
    EXPECT_EQ(expect, got.unknown);
}

// The text depends on the board: the slave lines stand between the FILE and OPTION parts, and only
// for boards that have these kinds. Any change to the wording or the blanks has to be made here as
// well.
TEST(Usage, PrintsTheTextByteForByte)
{
    static const char kCommon[] =
        "Update v2.01\n"
        "update software of device.\n\n"
        "Usage: update PROTOCOL [remote ip/local path] FILE [OPTION]\n\n"
        "Usage: update PROTOCOL [remote ip/local path/url] FILE [OPTION]\n\n"
        "PROTOCOL:\n"
        "        -tftp           load remote file with tftp protocol\n"
        "        -ftp            load remote file with  ftp protocol\n"
        "        -local          load file from local path\n"
        "        -mycloud        load file from cloud\n"
        "FILE:\n"
        "        all             update uImage, program and webctrl of device\n"
        "        uImage          update uImage  of device\n"
        "        program         update program of device\n"
        "        config          update config of device\n"
        "        u-boot          update u-boot  of device\n"
        "        activex         update activex and logo of device\n";
    static const char kSlave[] =
        "        slaveuboot      update slave uboot of device\n"
        "        slavekernel     update slave kernel of device\n"
        "        slaveprogram    update slave program of device\n";
    static const char kOptions[] =
        "OPTION:\n"
        "        -username ftp username to be used\n"
        "        -password ftp password to be used\n"
        "        -reboot   reboot  device after update\n"
        "        -wait     not reboot device after update\n"
        "        -force    force update and ignore version\n"
        "        -path     path of files in tftp or ftp server\n"
        "        -help     print help\n";
    struct {
        uint32_t ulBoard;
        std::string want;
    } const cases[] = {
        {0, std::string(kCommon) + kOptions},
        {3, std::string(kCommon) + kSlave + kOptions},
        {5, std::string(kCommon) + kOptions}, // 0x107f: bit 0x1000, not 0x100
    };
    for (const auto& c : cases) {
        // Built inside the loop, so the global board is restored before the next case selects its
        // own.
        BoardScope board(c.ulBoard);
        CaptureStdout();
        UPDATE_Usage();
        EXPECT_EQ(c.want, GetCapturedStdout()) << "board " << c.ulBoard;
    }
}

TEST(CheckIpAddr, AcceptsDottedQuadsAndNamesTheFault)
{
    struct {
        const char* pszAddr;
        int iRet;
        const char* pszOut;
    } const cases[] = {
        {"10.0.0.1", 0, ""},
        {"999.1.1.1", 0, ""},
        {"1.22.333.4", 0, ""},
        {"10.0.0", -1, "ip address  error(i)\n"},
        {"1.2.3.4.5", -1, "ip address  error(i)\n"},
        {"1.2.3.1234", -1, "ip address  error(i)\n"},
        {"1.2.3.", -1, "ip address  error(i)\n"},
        {"", -1, "ip address  error(i)\n"},
        {"10..0.1", -1, "ip address  error(j)\n"},
        {"1234.0.0.1", -1, "ip address  error(j)\n"},
        {".1.2.3", -1, "ip address  error(j)\n"},
        {"10.0.0.1a", -1, ""},
        {"10.0.0.-1", -1, ""},
        {"10.0.0.\xb9", -1, ""},
        {"\xb1\x30.0.0.1", -1, ""},
    };
    for (const auto& c : cases) {
        // The capture starts before the call and ends in the second check, so the output compared
        // belongs to this address alone.
        CaptureStdout();
        EXPECT_EQ(c.iRet, UPDATE_CheckIpAddr(c.pszAddr)) << c.pszAddr;
        EXPECT_EQ(c.pszOut, GetCapturedStdout()) << c.pszAddr;
    }
}

// Types 0, 1 and 4 need an address; for 2, 3 and 5 it is not looked at, so even "junk" passes. An
// empty address brings the usage text, an unacceptable one a message that names it.
TEST(CheckRemote, NeedsAnAcceptableAddressOnlyForServers)
{
    BoardScope board;
    CaptureStdout();
    // Taken from UPDATE_Usage under the same board, so this test does not depend on the wording,
    // which the Usage test checks.
    UPDATE_Usage();
    const std::string usage = GetCapturedStdout();
    struct {
        uint16_t usTrans;
        const char* pszAddr;
        int iRet;
        // For 10.0.0 two lines are expected, the address check's own message first; host.example
        // fails that check silently and gives only the second line.
        std::string out;
    } const cases[] = {
        {3, "", 0, ""},
        {5, "", 0, ""},
        {2, "", 0, ""},
        {3, "junk", 0, ""},
        {0, "10.0.0.1", 0, ""},
        {1, "10.0.0.1", 0, ""},
        {0, "", -1, usage},
        {1, "", -1, usage},
        {4, "", -1, usage},
        {1, "host.example", -1, "invalid remote address: host.example\n"},
        {0, "10.0.0", -1, "ip address  error(i)\ninvalid remote address: 10.0.0\n"},
    };
    for (const auto& c : cases) {
        UPDATE_REQUEST_S st = Defaults();
        st.TransType = c.usTrans;
        strcpy(st.RemoteAddr, c.pszAddr);
        CaptureStdout();
        EXPECT_EQ(c.iRet, UPDATE_CheckRemote(&st)) << c.usTrans << " " << c.pszAddr;
        EXPECT_EQ(c.out, GetCapturedStdout()) << c.usTrans << " " << c.pszAddr;
    }
}

// A word is written when the whole value is one known kind, or 0xa3 for "all". Otherwise
// iNoDefault decides: 1 leaves the text alone, 0 writes "all". So 0x003 gives nothing or "all",
// and 0xe3, which is 0xa3 with 0x40 set, is no match either. 0x10001 shows that the upper bits are
// not dropped.
TEST(AppendTypeName, WritesOneWordPerSingleKindOrAll)
{
    struct {
        uint32_t ulType;
        int iNoDefault;
        const char* pszWant;
    } const cases[] = {
        {0x001, 1, "uImage "}, {0x002, 1, "program "}, {0x004, 1, "uboot "}, {0x008, 1, "config "},
        {0x020, 1, "activex "}, {0x100, 1, "slaveuboot "}, {0x200, 1, "slavekernel "},
        {0x400, 1, "slaveprogram "}, {0x0a3, 1, "all "}, {0x0a3, 0, "all "}, {0x002, 0, "program "},
        {0x003, 1, ""}, {0x003, 0, "all "}, {0x800, 1, ""}, {0x800, 0, "all "}, {0x010, 1, ""},
        {0x040, 1, ""}, {0x080, 1, ""}, {0x000, 1, ""}, {0x000, 0, "all "}, {0x0e3, 1, ""},
        {0x10001, 1, ""},
    };
    for (const auto& c : cases) {
        // The text is not empty at the start, so overwriting instead of appending would be
        // noticed.
        char szText[64] = "x ";
        UPDATE_AppendTypeName(c.ulType, c.iNoDefault, szText, sizeof(szText));
        EXPECT_EQ(std::string("x ") + c.pszWant, szText) << std::hex << c.ulType << " " << c.iNoDefault;
    }
    // Six bytes hold "ab", three more characters and the terminator, so "program " is cut to
    // "pro".
    char szSmall[6] = "ab";
    UPDATE_AppendTypeName(0x2, 0, szSmall, sizeof(szSmall));
    EXPECT_STREQ("abpro", szSmall);
}

// Only the value 1 counts as set: a force flag of 2 adds no -f, and a reboot flag of 2 gives -w.
TEST(AppendFlags, ForceThenRebootOrWait)
{
    struct {
        uint16_t usForce, usReboot;
        const char* pszWant;
    } const cases[] = {
        {1, 1, "all -f -r"}, {1, 0, "all -f -w"}, {0, 1, "all -r"}, {0, 0, "all -w"}, {2, 1, "all -r"}, {0, 2, "all -w"},
    };
    for (const auto& c : cases) {
        char szText[32] = "all";
        UPDATE_AppendFlags(c.usForce, c.usReboot, szText, sizeof(szText));
        EXPECT_STREQ(c.pszWant, szText);
    }
}

// The list starts with the file word, then -f, -w and -check as the request has them, then the
// unknown words in their order. Rebooting is the default and adds no word. A mixture such as 0x43,
// which is 0x40 with uImage and program, has no single name, so it gets no file word.
TEST(BuildRelaunchArgs, WhatTheRunWasAskedThenEachUnknownWordWhole)
{
    using Words_t = std::vector<std::string>;
    struct {
        uint16_t usType, usForce, usReboot, usCheck;
        Words_t unknown;
        Words_t want;
    } const cases[] = {
        {0xe3, 1, 0, 0, {"http://h/p.bin"}, {"all", "-f", "-w", "http://h/p.bin"}},
        {0xa3, 0, 1, 0, {}, {"all"}},
        {0x42, 0, 1, 0, {"x", "y"}, {"program", "x", "y"}},
        {0x43, 1, 1, 0, {"x"}, {"-f", "x"}},
        {0x40, 0, 0, 0, {"-web", "u"}, {"-w", "-web", "u"}},
        // A check-only run stays one; words with blanks, a tab or nothing stay single words.
        {0xe3, 0, 1, 1, {" -f"}, {"all", "-check", " -f"}},
        {0xe3, 0, 0, 1, {"", " ", "\t", "a b -f"}, {"all", "-w", "-check", "", " ", "\t", "a b -f"}},
    };
    for (const auto& c : cases) {
        UPDATE_REQUEST_S st = Defaults();
        st.UpdateType = c.usType;
        st.ForceFlag = c.usForce;
        st.RebootFlag = c.usReboot;
        st.CheckFlag = c.usCheck;
        UPDATE_WORDS_S stUnknown = {};
        for (const std::string& w : c.unknown) {
            ASSERT_EQ(0, UPDATE_WordsAdd(&stUnknown, w));
        }
        UPDATE_WORDS_S stOut;
        // Fills the result with junk, so the builder has to set the count and the words itself and
        // cannot rely on a zeroed list.
        memset(&stOut, 'x', sizeof(stOut));
        EXPECT_EQ(0, UPDATE_BuildRelaunchArgs(&st, &stUnknown, &stOut));
        EXPECT_EQ(c.want, Words(stOut));
    }
}

// Words holding blanks, a tab or nothing at all must come out as they went in, and the size limit
// applies to the words with their terminators.
TEST(ParseArgs, UnknownWordsStayWholeAndTooManyAreRefused)
{
    Argv args({"-local", "/d", "all", "", " -f", "\t", "a b"});
    UPDATE_REQUEST_S st{};
    UPDATE_WORDS_S stUnknown = {};
    EXPECT_EQ(-1, UPDATE_ParseArgs(args.argc(), args.argv(), &st, &stUnknown));
    // The extra parentheses keep the commas of the list from being taken as separate macro
    // arguments.
    EXPECT_EQ((std::vector<std::string>{"", " -f", "\t", "a b"}), Words(stUnknown));
    EXPECT_EQ(0, st.ForceFlag) << "a word holding -f is no force option";

    // 511 bytes hold the words with one terminator each; a word that does not fit refuses all.
    Argv full({"-local", "/d", "all", std::string(300, 'a'), std::string(210, 'b')});
    // Emptied before each parse, so the result does not depend on what the previous one left.
    stUnknown = {};
    // 300 + 1 + 210 + 1 = 512 bytes, one more than there is room for.
    EXPECT_EQ(UPDATE_PARSE_MALFORMED, UPDATE_ParseArgs(full.argc(), full.argv(), &st, &stUnknown));
    // One character less makes 301 + 210 = 511, which fits; -1 then only says that there are
    // unknown words.
    Argv fits({"-local", "/d", "all", std::string(300, 'a'), std::string(209, 'b')});
    stUnknown = {};
    EXPECT_EQ(-1, UPDATE_ParseArgs(fits.argc(), fits.argv(), &st, &stUnknown));
    EXPECT_EQ(2u, stUnknown.ulCount);
}

// Reboot: three SIGTERMs to process 1 after 6, 2 and 1 seconds, then the board reset hook.
std::vector<unsigned> g_delays;
// Raised by the signal handler that the first reboot test installs.
int g_iTerms = 0;
// How many signals had arrived when each of the first three sleeps began; this is what ties the
// signals to the delays.
int g_iTermsAtSleep[3];

// Takes the place of the sleep in UPDATE_Reboot: notes the delay and returns at once. The result 0
// means, as with sleep, that no time was left over.
unsigned RecordSleep(unsigned uiSeconds)
{
    // The size before push_back is the number of this call. A fourth call would not fit the array,
    // but it still lands in g_delays and fails the comparison there.
    if (g_delays.size() < 3) {
        g_iTermsAtSleep[g_delays.size()] = g_iTerms;
    }
    g_delays.push_back(uiSeconds);
    return 0;
}

// The delays are recorded instead of waited for, so the order of sleeps and signals can be checked
// without the nine seconds they add up to.
TEST(Reboot, SignalsInitThriceThenWritesTheResetHook)
{
    if (!privns::IsRoot()) {
        GTEST_SKIP() << "needs root for a private namespace";
    }
    PRIVNS_RUN([] {
        // The body is process 1 of its namespace: the signals reach this handler.
        struct sigaction sa {};
        // Must be in place before the reboot: the kernel drops a signal sent from inside the
        // namespace to its process 1 when no handler is set.
        sa.sa_handler = [](int) { ++g_iTerms; };
        sigaction(SIGTERM, &sa, nullptr);
        ASSERT_TRUE(privns::MakeDirs("/proc/rmc"));
        // Created empty beforehand, so the "r" found at the end was written by UPDATE_Reboot.
        ASSERT_TRUE(privns::WriteFile("/proc/rmc/test", ""));
        UPDATE_SetRebootSleep(RecordSleep);
        UPDATE_Reboot();
        UPDATE_SetRebootSleep(nullptr);
        EXPECT_EQ((std::vector<unsigned>{6, 2, 1}), g_delays);
        EXPECT_EQ(3, g_iTerms);
        // Counts of 0, 1 and 2 mean that each signal follows its own delay: sleep 6, signal, sleep
        // 2, signal, sleep 1, signal.
        EXPECT_EQ(0, g_iTermsAtSleep[0]);
        EXPECT_EQ(1, g_iTermsAtSleep[1]);
        EXPECT_EQ(2, g_iTermsAtSleep[2]);
        EXPECT_EQ("r", privns::ReadFile("/proc/rmc/test"));
    });
}

// On a machine without the hook the reboot must print nothing and must not create the file either.
TEST(Reboot, MissingResetHookIsSilent)
{
    if (!privns::IsRoot()) {
        GTEST_SKIP() << "needs root for a private namespace";
    }
    PRIVNS_RUN([] {
        signal(SIGTERM, [](int) {});
        // The return type is spelled out because a plain 0 would make it int, and the lambda would
        // not convert to the function pointer.
        UPDATE_SetRebootSleep([](unsigned) -> unsigned { return 0; });
        CaptureStdout();
        UPDATE_Reboot();
        EXPECT_EQ("", GetCapturedStdout());
        struct stat st {};
        // Opening the hook with a flag that creates files would leave one here.
        EXPECT_NE(0, stat("/proc/rmc/test", &st));
    });
}

} // namespace
