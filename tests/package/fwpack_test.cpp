// fwpack round trips and bad input, checked against the tool's own package reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <dirent.h>
#include <fcntl.h>
#include <random>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "board_profile.h"
#include "update_check.h"
#include "update_package.h"
#include "update_raii.h"
#include "ver_cmp.h"

// Handed to posix_spawn, so that fwpack runs in the environment of the test.
extern char** environ;

namespace {

// The build can fix the path with FWPACK_BIN; otherwise the tool is expected beside the test
// program.
std::string FwpackPath()
{
#ifdef FWPACK_BIN
    return FWPACK_BIN;
#else
    char szExe[4096] = {};
    // readlink adds no terminator and returns the length, or -1 on failure, so the string is built
    // from n and not from the buffer's end.
    ssize_t n = readlink("/proc/self/exe", szExe, sizeof(szExe) - 1);
    std::string str(szExe, n > 0 ? static_cast<size_t>(n) : 0);
    // For "/b/tests/fwpack_test" this keeps "/b/tests/" and gives "/b/tests/fwpack". With an empty
    // string find_last_of returns npos, npos + 1 wraps to 0, and the result is plain "fwpack".
    return str.substr(0, str.find_last_of('/') + 1) + "fwpack";
#endif
}

// A missing file, an unreadable one and an empty one all give "". A test that compares two results
// must therefore make sure in some other way that there was content.
std::string ReadText(const std::string& strPath)
{
    std::string str;
    UniqueFd fd(open(strPath.c_str(), O_RDONLY | O_CLOEXEC));
    char buf[65536];
    ssize_t n;
    while (fd && (n = read(fd.get(), buf, sizeof(buf))) > 0) {
        str.append(buf, static_cast<size_t>(n));
    }
    return str;
}

// An empty text succeeds as well: the file is created and a write of 0 bytes returns 0. A short
// write gives false.
bool WriteText(const std::string& strPath, const std::string& str)
{
    UniqueFd fd(open(strPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    return fd && write(fd.get(), str.data(), str.size()) == static_cast<ssize_t>(str.size());
}

// iStatus is -1 when the tool could not be started, its exit code when it ended by itself, and 128
// plus the signal number when it was killed, for example 139 for signal 11.
struct Result {
    int iStatus;
    std::string strOut;
    std::string strErr;
};

// Each test gets a fresh directory in /tmp, which holds its inputs, its packages and the tool's
// captured output, and is removed afterwards. Fwpack runs the real program in a child process, so
// the tests see what a user sees: status, standard output and error output.
class FwpackTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char szTemplate[] = "/tmp/fwpacktest.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(szTemplate));
        m_strDir = szTemplate;
        // Checked here so that a missing tool fails with its path, and not later as a bare status
        // of -1.
        ASSERT_EQ(0, access(FwpackPath().c_str(), X_OK)) << FwpackPath();
    }
    void TearDown() override
    {
        // --one-file-system keeps the removal from crossing into anything mounted below the
        // directory.
        std::string strCmd = "rm -rf --one-file-system '" + m_strDir + "'";
        ASSERT_EQ(0, system(strCmd.c_str()));
    }
    std::string Path(const std::string& strName) const { return m_strDir + "/" + strName; }

    // Runs fwpack with the arguments, in the working directory strCwd when given.
    Result Fwpack(std::vector<std::string> vecArgs, const std::string& strCwd = "") const
    {
        // The tool's path becomes the first word, or the first one after the emulator's words, and
        // posix_spawn starts whatever stands first.
        vecArgs.insert(vecArgs.begin(), FwpackPath());
#ifdef FWPACK_EMULATOR
        // Cross build: the tool runs through the emulator, like the tests themselves.
        std::string strEmu = FWPACK_EMULATOR;
        std::vector<std::string> vecEmu;
        // Splits at each bar: "emu|-L|/root" gives the three words emu, -L and /root. Text without
        // a bar is one word, and the last piece ends the loop.
        for (size_t ulStart = 0;;) {
            size_t ulBar = strEmu.find('|', ulStart);
            vecEmu.push_back(strEmu.substr(ulStart, ulBar == std::string::npos ? std::string::npos : ulBar - ulStart));
            if (ulBar == std::string::npos) {
                break;
            }
            ulStart = ulBar + 1;
        }
        vecArgs.insert(vecArgs.begin(), vecEmu.begin(), vecEmu.end());
#endif
        // Built only after the last insert into vecArgs, because an insert may move the strings
        // and leave the pointers dangling.
        std::vector<char*> argv;
        for (std::string& s : vecArgs) {
            argv.push_back(s.data());
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t stActs;
        posix_spawn_file_actions_init(&stActs);
        // Output goes to files and not to pipes, so the tool cannot block on a full pipe while
        // waitpid waits for it. The paths are absolute, so a change of working directory does not
        // affect them.
        posix_spawn_file_actions_addopen(&stActs, 1, Path(".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&stActs, 2, Path(".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (!strCwd.empty()) {
            // Changes the directory in the child only; the test's own working directory stays as
            // it was.
            posix_spawn_file_actions_addchdir_np(&stActs, strCwd.c_str());
        }
        pid_t pid = -1;
        // Returns the error number itself and does not search PATH, so argv[0] has to be a usable
        // path.
        int iRc = posix_spawn(&pid, argv[0], &stActs, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&stActs);
        Result r{-1, "", ""};
        if (iRc != 0) {
            return r;
        }
        int iWait = 0;
        waitpid(pid, &iWait, 0);
        r.iStatus = WIFEXITED(iWait) ? WEXITSTATUS(iWait) : 128 + WTERMSIG(iWait);
        r.strOut = ReadText(Path(".out"));
        r.strErr = ReadText(Path(".err"));
        // Removed before returning, so that Listing shows only inputs and whatever the tool itself
        // left behind.
        unlink(Path(".out").c_str());
        unlink(Path(".err").c_str());
        return r;
    }

    // The generator's sequence is fixed by the C++ standard, so one seed gives the same bytes on
    // each run and platform. A length of 0 makes an empty file. A name may contain directories,
    // but they must exist already.
    std::string MakeInput(const std::string& strName, size_t ulLen, uint32_t ulSeed) const
    {
        std::mt19937 rng(ulSeed);
        std::string str(ulLen, '\0');
        for (char& c : str) {
            c = static_cast<char>(rng());
        }
        EXPECT_TRUE(WriteText(Path(strName), str));
        return Path(strName);
    }

    // Files in the scratch directory other than the inputs named.
    std::vector<std::string> Listing() const
    {
        std::vector<std::string> vec;
        DIR* pst = opendir(m_strDir.c_str());
        // If the directory cannot be opened, the condition is null at once and the result is
        // empty. Hidden names are kept, so a leftover temporary file that starts with a dot is
        // noticed too.
        while (struct dirent* e = pst != nullptr ? readdir(pst) : nullptr) {
            std::string s = e->d_name;
            if (s != "." && s != "..") {
                vec.push_back(s);
            }
        }
        if (pst != nullptr) {
            closedir(pst);
        }
        // readdir promises no order, and the listings are compared as whole vectors.
        std::sort(vec.begin(), vec.end());
        return vec;
    }

    std::string m_strDir;
};

TEST_F(FwpackTest, CreateInfoVerifyExtractRoundTrip)
{
    std::string strKernel = MakeInput("uImage", 1000, 1);
    // Three whole blocks and 17 bytes more, so a reader or writer that handled only full blocks
    // would lose the tail.
    std::string strProgram = MakeInput("program.img", 3 * UPDATE_PKG_BLOCK_SIZE + 17, 2);
    // An empty image is a valid input: its slot keeps the name and has length 0.
    std::string strTool = MakeInput("busybox", 0, 3);
    Result r = Fwpack({"create", "-o", Path("Program.bin"), "--inner", "V5.2.0.1", "--field2", "F2", "--pub",
                       "R2316P05", "--board", "NVR-A", "--board", "NVR-B", "--slot", "0=" + strKernel, "--slot",
                       "1=" + strProgram, "--slot", "5=" + strTool, "--flash-offset", "0=0x100000", "--slots", "8"});
    ASSERT_EQ(0, r.iStatus) << r.strErr;

    // The device's reader sees the same table.
    uint32_t ulCount = 0;
    UniqueMem<UPDATE_FILE_STRUCT_S> table(UPDATE_ParsePackage(Path("Program.bin").c_str(), &ulCount));
    ASSERT_TRUE(table);
    // The count comes from --slots 8, though the highest slot filled is 5. The slots not given are
    // records of length 0.
    ASSERT_EQ(8U, ulCount);
    EXPECT_STREQ("uImage", table.get()[0].FileName);
    EXPECT_EQ(4096U, table.get()[0].FileOffset);
    EXPECT_EQ(1000U, table.get()[0].FileLength);
    EXPECT_EQ(0x100000U, table.get()[0].FlashOffset);
    // Data starts at 4096 and is packed without gaps: 4096 plus the 1000 bytes of slot 0 makes
    // 5096.
    EXPECT_EQ(5096U, table.get()[1].FileOffset);
    EXPECT_STREQ("busybox", table.get()[5].FileName);
    EXPECT_EQ(0U, table.get()[5].FileLength);
    EXPECT_EQ(0U, table.get()[7].FileLength);

    // Head "inner$field2$pub$crc" whose checksum the device accepts; list joined by "$".
    std::string strFile = ReadText(Path("Program.bin"));
    // c_str() cuts the string at the first zero byte, which leaves just the version head at the
    // start of the file.
    std::string strHead = strFile.c_str();
    ASSERT_EQ(0U, strHead.rfind("V5.2.0.1$F2$R2316P05$", 0)) << strHead;
    // The checksum is the text after the last "$". It goes through the device's own parser, so its
    // written form is tested along with its value.
    uint32_t ulStored = UPDATE_ParseCrcSum(strHead.substr(strHead.find_last_of('$') + 1).c_str());
    EXPECT_EQ(0, UPDATE_CheckPackageCrc(ulStored, Path("Program.bin").c_str()));
    EXPECT_STREQ("NVR-A$NVR-B", strFile.c_str() + UPDATE_PKG_COMPAT_OFFSET);

    r = Fwpack({"info", "--json", Path("Program.bin")});
    ASSERT_EQ(0, r.iStatus) << r.strErr;
    // The kind follows from the slot number and not from the file name, so uImage placed in slot 0
    // shows as u-boot. The flash offset 0x100000 comes out in decimal as 1048576.
    for (const char* psz : {"\"inner\": \"V5.2.0.1\"", "\"field2\": \"F2\"", "\"pub\": \"R2316P05\"",
                            "\"crc_ok\": true", "\"boards\": [\"NVR-A\", \"NVR-B\"]", "\"count\": 8",
                            "{\"slot\": 0, \"kind\": \"u-boot\", \"name\": \"uImage\", \"length\": 1000, \"offset\": 4096, "
                            "\"flash_offset\": 1048576}"}) {
        EXPECT_NE(std::string::npos, r.strOut.find(psz)) << psz << "\n" << r.strOut;
    }
    r = Fwpack({"info", Path("Program.bin")});
    ASSERT_EQ(0, r.iStatus);
    EXPECT_NE(std::string::npos, r.strOut.find("checksum: ok"));
    EXPECT_NE(std::string::npos, r.strOut.find("program.img"));

    EXPECT_EQ(0, Fwpack({"verify", Path("Program.bin")}).iStatus);
    struct Slot {
        const char* pszSlot;
        std::string strInput;
    };
    // All three are extracted over the same out.bin. The empty image comes last, so output that
    // was not truncated would still show the bytes of slot 1.
    for (const Slot& s : {Slot{"0", strKernel}, Slot{"1", strProgram}, Slot{"5", strTool}}) {
        SCOPED_TRACE(s.pszSlot);
        r = Fwpack({"extract", Path("Program.bin"), s.pszSlot, Path("out.bin")});
        ASSERT_EQ(0, r.iStatus) << r.strErr;
        // Compared inside EXPECT_TRUE, so that a mismatch does not print large binary contents.
        EXPECT_TRUE(ReadText(s.strInput) == ReadText(Path("out.bin")));
    }
}

// Shows where the checksum's cover begins: from 4096 to the end of the file. The board list and
// the table in front of it can change without verify noticing.
TEST_F(FwpackTest, VerifyCatchesAChangedBodyButNotAChangedHead)
{
    std::string strIn = MakeInput("k.bin", 5000, 4);
    ASSERT_EQ(0, Fwpack({"create", "-o", Path("Program.bin"), "--inner", "i", "--pub", "R2316P05", "--board", "B",
                         "--slot", "0=" + strIn})
                     .iStatus);
    std::string strGood = ReadText(Path("Program.bin"));
    struct Case {
        const char* pszName;
        size_t ulPos;
        int iStatus;
    };
    // The package has one slot of 5000 bytes, so it is 4096 + 5000 = 9096 bytes long and its last
    // body byte is at 9095.
    const Case aCases[] = {
        {"first body byte", 4096, 1},
        {"last body byte", strGood.size() - 1, 1},
        {"compatibility list byte (not covered)", 300, 0},
        {"table padding (not covered)", 4000, 0},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.pszName);
        // Each case starts from the good package again, so exactly one byte differs in each file
        // that is verified.
        std::string strBad = strGood;
        strBad[c.ulPos] = static_cast<char>(strBad[c.ulPos] ^ 0x01);
        ASSERT_TRUE(WriteText(Path("Program.bin"), strBad));
        Result r = Fwpack({"verify", Path("Program.bin")});
        EXPECT_EQ(c.iStatus, r.iStatus);
        if (c.iStatus == 1) {
            EXPECT_NE(std::string::npos, r.strOut.find("checksum mismatch")) << r.strOut;
            // One newline in the whole output: a refusal is a single line that scripts can read.
            EXPECT_EQ(1, std::count(r.strOut.begin(), r.strOut.end(), '\n'));
        }
    }
}

TEST_F(FwpackTest, LongTablesAndHeadFieldOptions)
{
    std::string strIn = MakeInput("a.bin", 300, 5);
    // 15 records: the table reaches past 4096 and the data follows it.
    ASSERT_EQ(0, Fwpack({"create", "-o", Path("Program.bin"), "--inner", "i", "--pub", "R2316P05", "--board", "B",
                         "--slot", "14=" + strIn})
                     .iStatus);
    uint32_t ulCount = 0;
    UniqueMem<UPDATE_FILE_STRUCT_S> table(UPDATE_ParsePackage(Path("Program.bin").c_str(), &ulCount));
    ASSERT_TRUE(table);
    // Without --slots the count is the highest slot plus one, here 14 + 1.
    ASSERT_EQ(15U, ulCount);
    // The usual data start of 4096 would lie inside this table, so the data moves to the end of
    // the last record.
    EXPECT_EQ(UPDATE_PKG_TABLE_OFFSET + 15 * UPDATE_FILE_STRUCT_SIZE, table.get()[14].FileOffset);
    EXPECT_EQ(0, Fwpack({"verify", Path("Program.bin")}).iStatus);

    struct Case {
        std::vector<std::string> vecOpts;
        const char* pszHead;
    };
    // The fields are inner "i", an empty second field and "p". A --crc value is written as given,
    // without calculation. An empty value still leaves its "$", while --no-crc drops the separator
    // too.
    const Case aCases[] = {
        {{"--crc", "-1686944628"}, "i$$p$-1686944628"},
        {{"--crc", ""}, "i$$p$"},
        {{"--no-crc"}, "i$$p"},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.pszHead);
        std::vector<std::string> vecArgs{"create", "-o", Path("P2.bin"), "--inner", "i", "--pub", "p", "--board", "B"};
        vecArgs.insert(vecArgs.end(), c.vecOpts.begin(), c.vecOpts.end());
        ASSERT_EQ(0, Fwpack(vecArgs).iStatus);
        EXPECT_STREQ(c.pszHead, ReadText(Path("P2.bin")).c_str());
    }
}

TEST_F(FwpackTest, BadInputGivesOneLineNamingTheFileAndStatus2)
{
    std::string strIn = MakeInput("k.bin", 5000, 6);
    // Two slots of 5000 bytes make 4096 + 10000 = 14096 bytes. The damaged files below are copies
    // of this package.
    ASSERT_EQ(0, Fwpack({"create", "-o", Path("Program.bin"), "--inner", "i", "--pub", "p", "--board", "B", "--slot",
                         "0=" + strIn, "--slot", "1=" + strIn})
                     .iStatus);
    std::string strGood = ReadText(Path("Program.bin"));
    // Ends within the first 4096 bytes, so the table cannot be read at all.
    ASSERT_TRUE(WriteText(Path("short.bin"), strGood.substr(0, 2000)));
    // Slot 0 stays whole and only slot 1 loses its last 10 bytes, which is why the expected
    // message names slot 1.
    ASSERT_TRUE(WriteText(Path("cut.bin"), strGood.substr(0, strGood.size() - 10)));
    std::string strHuge = strGood;
    // The count is stored with its low byte first: 02 00 becomes 02 00 10 00, which is 0x100002 or
    // 1048578 records, far more than the file can hold.
    strHuge[UPDATE_PKG_COUNT_OFFSET + 2] = 0x10; // count 0x100002
    ASSERT_TRUE(WriteText(Path("huge.bin"), strHuge));
    // Inputs that are no regular file (a FIFO must not block), one larger than the kernel
    // partition of profile 0 (8 MiB), and manifests with a fault on a known line.
    ASSERT_EQ(0, mkdir(Path("dir").c_str(), 0755));
    ASSERT_EQ(0, mkfifo(Path("fifo").c_str(), 0644));
    // truncate stretches the empty file to 8388609 bytes, one more than the partition holds,
    // without writing any data.
    ASSERT_EQ(0, truncate(MakeInput("big", 0, 7).c_str(), 8 * 1024 * 1024 + 1));
    const std::string strHead = "inner V1\npub A0102P01\nboard B\n";
    ASSERT_TRUE(WriteText(Path("gone.mf"), strHead + "kind uImage gone.bin\n"));
    ASSERT_TRUE(WriteText(Path("twice.mf"), strHead + "kind uImage k.bin\n# again\nkind uImage big\n"));
    ASSERT_TRUE(WriteText(Path("both.mf"), strHead + "slot 3 k.bin\nkind uImage k.bin\n"));
    ASSERT_TRUE(WriteText(Path("inner2.mf"), strHead + "\ninner V2\n"));
    ASSERT_TRUE(WriteText(Path("setting.mf"), "inner V1\nversion 2\n"));
    // A setting that is missing has no line of its own, so the message names the last line read,
    // here 2.
    ASSERT_TRUE(WriteText(Path("nopub.mf"), "inner V1\nboard B\n"));
    ASSERT_TRUE(WriteText(Path("large.mf"), strHead + "profile 0\nkind uImage big\n"));
    ASSERT_TRUE(WriteText(Path("noweb.mf"), strHead + "profile 9\nkind activex k.bin\n"));
    // The fault is reported on the slots line, 4, and not on the kind line, 5, whose slot does not
    // fit.
    ASSERT_TRUE(WriteText(Path("count.mf"), strHead + "slots 2\nkind uImage k.bin\n"));
    const std::string strOut = Path("P.bin");
    // Without further options these arguments make a valid package, so a refusal comes from the
    // options a case adds.
    auto create = [&](std::vector<std::string> vecMore) {
        std::vector<std::string> vec{"create", "-o", strOut, "--inner", "i", "--pub", "p", "--board", "B"};
        vec.insert(vec.end(), vecMore.begin(), vecMore.end());
        return vec;
    };
    auto manifest = [&](const char* pszName) {
        return std::vector<std::string>{"create", "-o", strOut, "--manifest", Path(pszName)};
    };

    // strFile is what stands between "fwpack: " and the next ": ". That is a file, a manifest with
    // its line, or the option at fault.
    struct Case {
        std::vector<std::string> vecArgs;
        std::string strFile;
        std::string strReason;
    };
    // When one setting clashes with an earlier one, the message blames the later one and names the
    // first in brackets. Status 2 stands for input that cannot be used, as opposed to 1 for a
    // package that is refused.
    const Case aCases[] = {
        {{"info", Path("none.bin")}, Path("none.bin"), "cannot open"},
        {{"verify", Path("none.bin")}, Path("none.bin"), "cannot open"},
        {{"verify", Path("short.bin")}, Path("short.bin"), "Read image file failed"},
        {{"info", Path("cut.bin")}, Path("cut.bin"), "truncated package: slot 1"},
        {{"info", "--json", Path("huge.bin")}, Path("huge.bin"), "does not fit in the file"},
        {{"extract", Path("Program.bin"), "2", Path("o.bin")}, Path("Program.bin"), "slot 2 out of range"},
        {{"extract", Path("cut.bin"), "1", Path("o.bin")}, Path("cut.bin"), "truncated package"},
        {{"create", "-o", Path("P.bin"), "--inner", "i", "--pub", "p", "--board", "B", "--slot", "0=" + Path("gone")},
         Path("gone"), "cannot open sub-image"},
        {{"create", "-o", Path("P.bin"), "--inner", "i", "--pub", "p", "--board", "B", "--slot", "3=" + strIn,
          "--slots", "2"},
         Path("P.bin"), "slot 3 out of range"},
        {{"create", "-o", Path("P.bin"), "--inner", std::string(250, 'i'), "--pub", "p", "--board", "B"}, Path("P.bin"),
         "version head"},
        {{"create", "-o", Path("P.bin"), "--inner", "a$b", "--pub", "p", "--board", "B"}, Path("P.bin"), "'$'"},
        {{"create", "-o", Path("no/dir/P.bin"), "--inner", "i", "--pub", "p", "--board", "B"}, Path("no/dir/P.bin"),
         "cannot create"},
        // Sub-images by kind on the command line.
        {create({"--kind", "uImage=" + Path("gone")}), Path("gone"), "cannot open sub-image for slot 3 (uImage)"},
        {create({"--kind", "program=" + Path("dir")}), Path("dir"), "not a regular file"},
        {create({"--kind", "program=" + Path("fifo")}), Path("fifo"), "not a regular file"},
        {create({"--kind", "uImage=" + strIn, "--kind", "uImage=" + Path("big")}), "--kind uImage=" + Path("big"),
         "kind uImage given twice (first: --kind uImage=" + strIn + ")"},
        {create({"--kind", "uImage=" + strIn, "--slot", "3=" + strIn}), "--slot 3=" + strIn,
         "slot 3 (uImage) given twice (first: --kind uImage="},
        {create({"--kind", "uImage=" + Path("big")}), Path("big"),
         "8388609 bytes, more than its partition \"kernel\" of profile 0 (8388608 bytes)"},
        {create({"--kind", "kernel=" + strIn}), "--kind kernel=" + strIn, "unknown kind \"kernel\""},
        {create({"--profile", "1", "--kind", "activex=" + strIn}), "--kind activex=" + strIn,
         "profile 1 has no partition for activex"},
        {create({"--profile", "10"}), "--profile 10", "no such board profile"},
        // The same faults in a manifest name its file and line.
        {manifest("gone.mf"), Path("gone.mf") + ":4", "cannot open sub-image " + Path("gone.bin")},
        {manifest("twice.mf"), Path("twice.mf") + ":6", "kind uImage given twice (first: " + Path("twice.mf") + ":4)"},
        {manifest("both.mf"), Path("both.mf") + ":5", "slot 3 (uImage) given twice (first: " + Path("both.mf") + ":4)"},
        {manifest("inner2.mf"), Path("inner2.mf") + ":5", "inner given twice (first on line 1)"},
        {manifest("setting.mf"), Path("setting.mf") + ":2", "unknown setting \"version\""},
        {manifest("nopub.mf"), Path("nopub.mf") + ":2", "the manifest has no pub line"},
        {manifest("large.mf"), Path("large.mf") + ":5", "more than its partition \"kernel\""},
        {manifest("noweb.mf"), Path("noweb.mf") + ":5", "profile 9 has no partition for activex"},
        {manifest("count.mf"), Path("count.mf") + ":4", "slot 3 out of range (a count of 2)"},
        {manifest("none.mf"), Path("none.mf"), "cannot open the manifest"},
        {{"create", "-o", strOut, "--manifest", Path("gone.mf"), "--kind", "uImage=" + strIn}, Path("gone.mf"),
         "only -o goes with --manifest"},
    };
    // Taken after all inputs exist and before the first run, so any name that appears later comes
    // from the tool.
    std::vector<std::string> vecBefore = Listing();
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.vecArgs[0] + " " + c.strReason);
        Result r = Fwpack(c.vecArgs);
        EXPECT_EQ(2, r.iStatus);
        EXPECT_EQ(0U, r.strErr.rfind("fwpack: " + c.strFile + ": ", 0)) << r.strErr;
        EXPECT_NE(std::string::npos, r.strErr.find(c.strReason)) << r.strErr;
        // One newline means one message: the tool stops at the first fault and does not report
        // those that follow from it.
        EXPECT_EQ(1, std::count(r.strErr.begin(), r.strErr.end(), '\n')) << r.strErr;
        // No output and no temporary file left behind.
        EXPECT_EQ(vecBefore, Listing());
    }

    // A failed create leaves an existing package as it was.
    Result r = Fwpack({"create", "-o", Path("Program.bin"), "--inner", "i", "--pub", "p", "--board", "B", "--slot",
                       "0=" + Path("gone")});
    EXPECT_EQ(2, r.iStatus);
    // The earlier package is compared as a whole, so even a partly overwritten one would be found.
    EXPECT_TRUE(strGood == ReadText(Path("Program.bin")));
}

// Each kind lands in the slot its board profile feeds from, as the device's reader finds it,
// and info names it; a kind the profile has no partition for, or does not install, is refused.
TEST_F(FwpackTest, KindsGoToTheSlotsOfTheirProfile)
{
    // iSlot decides which half of the loop applies: -1 expects a refusal with pszShown in the
    // error text, any other value expects the image in that slot.
    struct Case {
        uint32_t ulProfile;
        const char* pszKind;
        int iSlot; // -1: refused
        const char* pszShown; // kind as info names it, or the refusal
    };
    // The same kind moves with the profile: u-boot is slot 0 in profile 0 and slot 1 in profile 5.
    // The spellings uboot and slave_kernel are accepted, but info shows u-boot and slavekernel.
    const Case aCases[] = {
        {0, "uImage", 3, "uImage"},
        {0, "program", 4, "program"},
        {0, "u-boot", 0, "u-boot"},
        {0, "uboot", 0, "u-boot"},
        {0, "config", 2, "config"},
        {0, "activex", 5, "activex"},
        {0, "update", 8, "update"},
        {0, "custom", 10, "custom"},
        {0, "slaveuboot", -1, "profile 0 has no partition for slaveuboot"},
        {0, "tvconfig", -1, "profile 0 has no partition for tvconfig"},
        {1, "activex", -1, "profile 1 has no partition for activex"},
        {2, "activex", -1, "profile 2 does not install activex (support mask 0x1f lacks 0x20)"},
        {3, "slaveuboot", 11, "slaveuboot"},
        {3, "slave_kernel", 12, "slavekernel"},
        {3, "slaveprogram", 13, "slaveprogram"},
        {5, "u-boot", 1, "u-boot"},
        {5, "slavekernel", 14, "slavekernel"}, // not in the mask, but installed with uImage
        {5, "custom", 10, "custom"},
        {6, "tvconfig", 14, "tvconfig"},
        {9, "activex", -1, "profile 9 has no partition for activex"},
    };
    std::string strIn = MakeInput("image.bin", 777, 8);
    for (const Case& c : aCases) {
        SCOPED_TRACE(std::to_string(c.ulProfile) + " " + c.pszKind);
        std::string strProfile = std::to_string(c.ulProfile);
        Result r = Fwpack({"create", "-o", Path("Program.bin"), "--inner", "i", "--pub", "A0102P01", "--board", "B",
                           "--profile", strProfile, "--kind", std::string(c.pszKind) + "=" + strIn});
        if (c.iSlot < 0) {
            EXPECT_EQ(2, r.iStatus);
            EXPECT_NE(std::string::npos, r.strErr.find(c.pszShown)) << r.strErr;
            // Holds only because accepted rows remove their package at the end of the round.
            EXPECT_NE(0, access(Path("Program.bin").c_str(), F_OK));
            continue;
        }
        ASSERT_EQ(0, r.iStatus) << r.strErr;
        uint32_t ulCount = 0;
        UniqueMem<UPDATE_FILE_STRUCT_S> table(UPDATE_ParsePackage(Path("Program.bin").c_str(), &ulCount));
        ASSERT_TRUE(table);
        // No --slots is given, so the table ends at the slot used: slot 8 gives 9 records.
        ASSERT_EQ(static_cast<uint32_t>(c.iSlot) + 1, ulCount);
        EXPECT_EQ(777U, table.get()[c.iSlot].FileLength);
        // The profile has to be named again, because info derives the kind from the slot and the
        // profile.
        r = Fwpack({"info", "--json", "--profile", strProfile, Path("Program.bin")});
        std::string strSlot = "{\"slot\": " + std::to_string(c.iSlot) + ", \"kind\": \"" + c.pszShown + "\"";
        EXPECT_NE(std::string::npos, r.strOut.find(strSlot)) << r.strOut;
        ASSERT_EQ(0, unlink(Path("Program.bin").c_str()));
    }
}

// A manifest gives the bytes of the same package on the command line, wherever it is read
// from; builds do not depend on file times or on the order of the kind lines.
TEST_F(FwpackTest, ManifestGivesTheBytesOfTheCommandLine)
{
    ASSERT_EQ(0, mkdir(Path("desc").c_str(), 0755));
    ASSERT_EQ(0, mkdir(Path("desc/images").c_str(), 0755));
    std::string strKernel = MakeInput("desc/images/uImage", 4000, 9);
    std::string strProgram = MakeInput("desc/images/program.img", UPDATE_PKG_BLOCK_SIZE + 3, 10);
    std::string strWeb = MakeInput("desc/images/web.img", 10, 11);
    std::string strTool = MakeInput("desc/images/update", 300, 12);
    std::string strCustom = MakeInput("desc/custom.zip", 99, 13);
    std::string strRaw = MakeInput("desc/raw.bin", 5, 14);
    // Mixes the forms a manifest may have: a comment, a tab, several spaces, a CR LF line end and
    // an empty line. The value "build 42" keeps its inner space.
    const std::string strTop = "# sample package\n"
                               "inner\tV2.0.2.0\n"
                               "field2 build 42\n"
                               "pub    A0102P01\r\n"
                               "\n"
                               "board NVR-OTHER-4CH\n"
                               "board NVR-MAIN-8CH\n"
                               "profile 0\n"
                               "slots 12\n";
    // Kept apart from the other lines so that only these are reversed later. The blanks after
    // web.img must not become part of the name.
    const std::string strKinds = "kind uImage images/uImage\n"
                                 "kind program images/program.img\n"
                                 "kind activex  images/web.img   \n"
                                 "kind update images/update\n"
                                 "kind custom custom.zip\n";
    const std::string strRest = "slot 11 raw.bin\nflash-offset 3 0x100000\n";
    ASSERT_TRUE(WriteText(Path("desc/pkg.manifest"), strTop + strKinds + strRest));
    // Read from another directory, by a relative path.
    ASSERT_EQ(0, mkdir(Path("out").c_str(), 0755));
    // The working directory is the parent of desc, where no images directory exists. The images
    // are found only if their names are taken relative to the manifest.
    Result r = Fwpack({"create", "-o", "out/a.bin", "--manifest", "desc/pkg.manifest"}, m_strDir);
    ASSERT_EQ(0, r.iStatus) << r.strErr;

    // The same package by slot numbers. In profile 0 the kinds uImage, program, activex, update
    // and custom stand for the slots 3, 4, 5, 8 and 10.
    r = Fwpack({"create", "-o", Path("out/b.bin"), "--inner", "V2.0.2.0", "--field2", "build 42", "--pub",
                       "A0102P01", "--board", "NVR-OTHER-4CH", "--board", "NVR-MAIN-8CH", "--slots", "12",
                       "--slot", "3=" + strKernel, "--slot", "4=" + strProgram, "--slot", "5=" + strWeb, "--slot",
                       "8=" + strTool, "--slot", "10=" + strCustom, "--slot", "11=" + strRaw, "--flash-offset",
                       "3=0x100000"});
    ASSERT_EQ(0, r.iStatus) << r.strErr;
    std::string strA = ReadText(Path("out/a.bin"));
    // Without this, two failed reads would compare equal as empty strings. The program image alone
    // is longer than one block.
    ASSERT_GT(strA.size(), UPDATE_PKG_BLOCK_SIZE);
    EXPECT_TRUE(strA == ReadText(Path("out/b.bin")));

    // Again, with other file times and the kind lines in reverse order.
    struct timeval astTimes[2] = {{1000000000, 0}, {1000000000, 0}};
    for (const std::string& strFile : {strKernel, strProgram, strWeb, strTool, strCustom}) {
        ASSERT_EQ(0, utimes(strFile.c_str(), astTimes));
    }
    std::string strReversed;
    for (size_t ulEnd = strKinds.size(); ulEnd > 0;) {
        // Starts at ulEnd - 2 to step over the line's own newline. For "a\nb\n" the first round
        // finds the newline at 1 and takes "b\n"; the second finds none and takes "a\n" from 0.
        // The result is "b\na\n".
        size_t ulStart = strKinds.rfind('\n', ulEnd - 2);
        ulStart = ulStart == std::string::npos ? 0 : ulStart + 1;
        strReversed += strKinds.substr(ulStart, ulEnd - ulStart);
        ulEnd = ulStart;
    }
    ASSERT_TRUE(WriteText(Path("desc/pkg.manifest"), strTop + strReversed + strRest));
    ASSERT_EQ(0, Fwpack({"create", "-o", Path("out/c.bin"), "--manifest", Path("desc/pkg.manifest")}).iStatus);
    EXPECT_TRUE(strA == ReadText(Path("out/c.bin")));
    EXPECT_EQ(0, Fwpack({"verify", Path("out/c.bin")}).iStatus);
}

// verify and info refuse each package the device refuses before installing, with the reason;
// the device's own checks give the same verdict on the same file.
TEST_F(FwpackTest, VerifyAndInfoRefuseWhatTheDeviceRefuses)
{
    std::string strKernel = MakeInput("uImage", 3000, 15);
    std::string strProgram = MakeInput("program.img", 5000, 16);
    ASSERT_EQ(0, truncate(MakeInput("big", 0, 17).c_str(), 8 * 1024 * 1024 + 1));
    // Options in vecMore come after the standard ones, and a second --pub replaces the first; the
    // row with the published version "garbage" depends on that.
    auto create = [&](const char* pszName, std::vector<std::string> vecMore) {
        std::vector<std::string> vec{"create", "-o", Path(pszName), "--inner", "V2", "--pub", "A0102P01", "--board",
                                     "B", "--kind", "program=" + strProgram};
        vec.insert(vec.end(), vecMore.begin(), vecMore.end());
        EXPECT_EQ(0, Fwpack(vec).iStatus) << pszName;
        return Path(pszName);
    };
    // Overwrites as many bytes as strBytes has, so the length and all offsets stay the same. The
    // source file is not touched, and the changed copy gets its own name.
    auto patch = [&](const std::string& strFrom, const char* pszName, size_t ulPos, const std::string& strBytes) {
        std::string str = ReadText(strFrom);
        str.replace(ulPos, strBytes.size(), strBytes);
        EXPECT_TRUE(WriteText(Path(pszName), str));
        return Path(pszName);
    };
    auto list = [](const std::string& strFile) {
        std::string str = ReadText(strFile);
        // One byte more than the field, left at zero, so that a list filling the whole field still
        // ends as a string.
        std::vector<char> vec(UPDATE_PKG_COMPAT_SIZE + 1, '\0');
        memcpy(vec.data(), str.data() + UPDATE_PKG_COMPAT_OFFSET, UPDATE_PKG_COMPAT_SIZE);
        return vec;
    };
    auto crcText = [](const std::string& strFile) {
        std::vector<char> vec(UPDATE_PKG_VERSION_SIZE + 1, '\0');
        memcpy(vec.data(), ReadText(strFile).data(), UPDATE_PKG_VERSION_SIZE);
        UPDATE_VERSION_HEAD_S stHead;
        // A head with fewer than four fields has no checksum, and 0 stands in for it. The row
        // without a checksum field relies on the package check failing with that value.
        return UPDATE_SplitVersionHead(vec.data(), &stHead) >= 4 ? UPDATE_ParseCrcSum(stHead.szCrcSum) : 0U;
    };
    const std::string strGood = create("good.bin", {"--kind", "uImage=" + strKernel});
    const std::string strEmpty = Path("empty.bin");
    ASSERT_EQ(0, Fwpack({"create", "-o", strEmpty, "--inner", "V2", "--pub", "A0102P01", "--board", "B"}).iStatus);
    // The layout of profile 0, the one the expected messages name. The last row takes the kernel
    // partition's size from it.
    const FLASH_LAYOUT_S* pstLayout = UPDATE_FindFlashLayout(0)->pstLayout;

    struct Case {
        const char* pszName;
        std::string strFile;
        std::vector<std::string> vecOpts; // before the file
        int iStatus;                      // 0 accepted, 1 refused, 2 unreadable
        const char* pszReason;
        // Asks the device's own functions whether they refuse the file, so each row compares two
        // separate verdicts.
        std::function<bool(const std::string&)> fnDeviceRefuses;
    };
    auto parseFails = [](const std::string& f) {
        uint32_t ulCount = 0;
        // The table is owned here and freed on return; only whether there was one matters.
        UniqueMem<UPDATE_FILE_STRUCT_S> table(UPDATE_ParsePackage(f.c_str(), &ulCount));
        return !table;
    };
    auto boardRefused = [&](const char* pszBoard) {
        // pszBoard is captured by value because the returned function outlives this call, while
        // list is a local of the test and may be captured by reference.
        return [&, pszBoard](const std::string& f) { return UPDATE_CheckBoardCompatible(list(f).data(), pszBoard) != 0; };
    };
    auto crcFails = [&](const std::string& f) { return UPDATE_CheckPackageCrc(crcText(f), f.c_str()) != 0; };
    // The accepted row must pass all the device checks together; the others name the one that
    // fails. Byte strings with zeros are given their length, as they would otherwise end early.
    // The count bytes 40 00 00 01, low byte first, make 0x01000040 records.
    const Case aCases[] = {
        {"accepted", strGood, {}, 0, "checksum ok", [&](const std::string& f) {
             return parseFails(f) || boardRefused("B")(f) || crcFails(f) || UPDATE_CompareVersion("A0102P01", "A0101P01") != 1;
         }},
        {"no sub-image", strEmpty, {}, 2, "Read image file failed", parseFails},
        {"count beyond the file", patch(strGood, "count.bin", UPDATE_PKG_COUNT_OFFSET, std::string("\x40\x00\x00\x01", 4)),
         {}, 2, "does not fit in the file", parseFails},
        {"empty board list", patch(strGood, "nolist.bin", UPDATE_PKG_COMPAT_OFFSET, std::string(1, '\0')), {}, 1,
         "names no board type", boardRefused("")},
        {"board list of empty entries", patch(strGood, "dollars.bin", UPDATE_PKG_COMPAT_OFFSET, std::string("$\0", 2)),
         {}, 1, "names no board type", boardRefused("")},
        {"another board", strGood, {"--board", "NVR-X"}, 1, "board type \"NVR-X\" is not in the package's list",
         boardRefused("NVR-X")},
        {"invalid published version", create("pub.bin", {"--pub", "garbage"}), {}, 1,
         "published version \"garbage\" is not a valid version identifier",
         [](const std::string&) { return UPDATE_CompareVersion("garbage", "A0101P01") != 1; }},
        {"no checksum field", create("nocrc.bin", {"--no-crc"}), {}, 1, "the head has no checksum field", crcFails},
        {"checksum of another body", create("crc.bin", {"--crc", "12345"}), {}, 1, "head says 12345", crcFails},
        {"changed body", patch(strGood, "body.bin", UPDATE_PKG_HEAD_SIZE + 10, "x"), {}, 1, "checksum mismatch",
         crcFails},
        {"kernel larger than its partition", create("large.bin", {"--slot", "3=" + Path("big")}), {}, 1,
         "slot 3 (uImage) holds 8388609 bytes, more than its partition \"kernel\" of profile 0",
         [&](const std::string&) { return 8388609U > pstLayout->astPart[4].ulSize; }},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.pszName);
        // Checked before fwpack runs, so a row whose device check disagrees with its expected
        // status is reported on its own.
        EXPECT_EQ(c.iStatus != 0, c.fnDeviceRefuses(c.strFile));
        std::vector<std::string> vecVerify{"verify"};
        vecVerify.insert(vecVerify.end(), c.vecOpts.begin(), c.vecOpts.end());
        vecVerify.push_back(c.strFile);
        Result r = Fwpack(vecVerify);
        EXPECT_EQ(c.iStatus, r.iStatus);
        // An unreadable package is an error and is explained on the error output. A verdict, good
        // or bad, goes to the standard output.
        EXPECT_NE(std::string::npos, (c.iStatus == 2 ? r.strErr : r.strOut).find(c.pszReason)) << r.strOut << r.strErr;
        // Once as JSON and once as text with the profile named, so both forms of info must give
        // the same status.
        for (const char* pszForm : {"--json", "--profile"}) {
            std::vector<std::string> vecInfo{"info", pszForm};
            if (strcmp(pszForm, "--profile") == 0) {
                vecInfo.push_back("0");
            }
            vecInfo.insert(vecInfo.end(), c.vecOpts.begin(), c.vecOpts.end());
            vecInfo.push_back(c.strFile);
            r = Fwpack(vecInfo);
            EXPECT_EQ(c.iStatus, r.iStatus);
            if (c.iStatus == 1 && strcmp(pszForm, "--json") == 0) {
                EXPECT_NE(std::string::npos, r.strOut.find("\"accepted\": false")) << r.strOut;
            } else if (c.iStatus == 1) {
                size_t ulLine = r.strOut.find(c.pszReason);
                ASSERT_NE(std::string::npos, ulLine) << r.strOut;
                // Goes back to the line's start. If the reason is on the first line, rfind returns
                // npos and ulLine + 1 wraps to 0, the start of the output. The 9 is the length of
                // "refused: ".
                ulLine = r.strOut.rfind('\n', ulLine);
                EXPECT_EQ(0U, r.strOut.compare(ulLine + 1, 9, "refused: ")) << r.strOut;
            }
        }
    }
}

// info warns of the runs that would fail on the profile's board.
TEST_F(FwpackTest, InfoWarnsOfRunsThatFailOnTheBoard)
{
    std::string strKernel = MakeInput("uImage", 3000, 18);
    std::string strEmpty = MakeInput("web.img", 0, 19);
    // Each slot but 3 has one fault: 4 is left out, 5 is empty, 6 belongs to no partition of the
    // profile, and 8 holds kernel bytes where a program is expected.
    ASSERT_EQ(0, Fwpack({"create", "-o", Path("Program.bin"), "--inner", "V2", "--pub", "A0102P01", "--board", "B",
                         "--kind", "uImage=" + strKernel, "--kind", "activex=" + strEmpty, "--slot", "6=" + strKernel,
                         "--kind", "update=" + strKernel})
                     .iStatus);
    Result r = Fwpack({"info", Path("Program.bin")});
    // Warnings leave the status at 0: the package is acceptable, though some runs with it would
    // fail.
    EXPECT_EQ(0, r.iStatus) << r.strErr;
    for (const char* psz : {"warning: slot 4 (program) is empty: an \"all\" run fails on profile 0",
                            "warning: slot 5 (activex) names \"web.img\" but is empty: a run for activex fails",
                            "warning: slot 6 holds 3000 bytes that profile 0 installs nowhere",
                            "warning: slot 8 (update) holds no ELF program: the hand-over to it fails",
                            "  3    uImage        uImage"}) {
        EXPECT_NE(std::string::npos, r.strOut.find(psz)) << psz << "\n" << r.strOut;
    }
    // The one sound slot must not be mentioned in a warning; its table row has a different form
    // and does not match this text.
    EXPECT_EQ(std::string::npos, r.strOut.find("slot 3 (uImage)")) << r.strOut;
    r = Fwpack({"verify", Path("Program.bin")});
    EXPECT_EQ(0, r.iStatus);
    // verify puts its warnings on the error output, whereas info prints them among its other
    // lines.
    EXPECT_NE(std::string::npos, r.strErr.find("warning: slot 4 (program) is empty")) << r.strErr;

    // An update tool for another machine than the boards' 32-bit ARM; none for an ARM one.
    struct {
        // The first 20 bytes of an ELF header, just enough to include the machine field. The
        // literal is split after \x7f because the E that follows is a hex digit and would be read
        // as part of the escape.
        const char* pszHead;
        const char* pszWarning; // nullptr: no warning about the tool
    } const astTools[] = {
        {"\x7f" "ELF\x02\x01\x01\0\0\0\0\0\0\0\0\0\x03\0\x3e\0",
         "warning: slot 8 (update) is a program for x86-64, the board of profile 0 runs 32-bit ARM programs: the "
         "device refuses to hand over to it"},
        {"\x7f" "ELF\x02\x01\x01\0\0\0\0\0\0\0\0\0\x03\0\xb7\0", "warning: slot 8 (update) is a program for 64-bit ARM"},
        {"\x7f" "ELF\x01\x01\x01\0\0\0\0\0\0\0\0\0\x02\0\x28\0", nullptr},
    };
    for (const auto& t : astTools) {
        std::string strTool = Path("tool.bin");
        // The length is explicit because the head contains zero bytes, at which a plain conversion
        // would stop.
        std::string strBytes(t.pszHead, 20);
        // Filled up to 2000 bytes, so the file is far longer than the header bytes under test.
        strBytes.resize(2000, 'x');
        FILE* pf = fopen(strTool.c_str(), "wb");
        ASSERT_NE(nullptr, pf);
        fwrite(strBytes.data(), 1, strBytes.size(), pf);
        fclose(pf);
        // The kernel is included so that the package also has an ordinary sub-image beside the
        // tool. The same Tool.bin is replaced in each round.
        ASSERT_EQ(0, Fwpack({"create", "-o", Path("Tool.bin"), "--inner", "V2", "--pub", "A0102P01", "--board", "B",
                             "--kind", "uImage=" + strKernel, "--kind", "update=" + strTool})
                         .iStatus);
        r = Fwpack({"info", Path("Tool.bin")});
        if (t.pszWarning != nullptr) {
            EXPECT_NE(std::string::npos, r.strOut.find(t.pszWarning)) << r.strOut;
        } else {
            // The text is the form used in warnings, so its absence shows that the ARM program
            // drew none.
            EXPECT_EQ(std::string::npos, r.strOut.find("slot 8 (update)")) << r.strOut;
        }
    }
}

} // namespace
