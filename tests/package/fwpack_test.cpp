// fwpack round trips and bad input, checked against the tool's own package reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <random>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "update_check.h"
#include "update_package.h"
#include "update_raii.h"

extern char** environ;

namespace {

std::string FwpackPath()
{
#ifdef FWPACK_BIN
    return FWPACK_BIN;
#else
    char szExe[4096] = {};
    ssize_t n = readlink("/proc/self/exe", szExe, sizeof(szExe) - 1);
    std::string str(szExe, n > 0 ? static_cast<size_t>(n) : 0);
    return str.substr(0, str.find_last_of('/') + 1) + "fwpack";
#endif
}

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

bool WriteText(const std::string& strPath, const std::string& str)
{
    UniqueFd fd(open(strPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    return fd && write(fd.get(), str.data(), str.size()) == static_cast<ssize_t>(str.size());
}

struct Result {
    int iStatus;
    std::string strOut;
    std::string strErr;
};

class FwpackTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char szTemplate[] = "/tmp/fwpacktest.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(szTemplate));
        m_strDir = szTemplate;
        ASSERT_EQ(0, access(FwpackPath().c_str(), X_OK)) << FwpackPath();
    }
    void TearDown() override
    {
        std::string strCmd = "rm -rf '" + m_strDir + "'";
        ASSERT_EQ(0, system(strCmd.c_str()));
    }
    std::string Path(const std::string& strName) const { return m_strDir + "/" + strName; }

    Result Fwpack(std::vector<std::string> vecArgs) const
    {
        vecArgs.insert(vecArgs.begin(), FwpackPath());
#ifdef FWPACK_EMULATOR
        // Cross build: the tool runs through the emulator, like the tests themselves.
        std::string strEmu = FWPACK_EMULATOR;
        std::vector<std::string> vecEmu;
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
        std::vector<char*> argv;
        for (std::string& s : vecArgs) {
            argv.push_back(s.data());
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t stActs;
        posix_spawn_file_actions_init(&stActs);
        posix_spawn_file_actions_addopen(&stActs, 1, Path(".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&stActs, 2, Path(".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        pid_t pid = -1;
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
        unlink(Path(".out").c_str());
        unlink(Path(".err").c_str());
        return r;
    }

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
        while (struct dirent* e = pst != nullptr ? readdir(pst) : nullptr) {
            std::string s = e->d_name;
            if (s != "." && s != "..") {
                vec.push_back(s);
            }
        }
        if (pst != nullptr) {
            closedir(pst);
        }
        std::sort(vec.begin(), vec.end());
        return vec;
    }

    std::string m_strDir;
};

TEST_F(FwpackTest, CreateInfoVerifyExtractRoundTrip)
{
    std::string strKernel = MakeInput("uImage", 1000, 1);
    std::string strProgram = MakeInput("program.img", 3 * UPDATE_PKG_BLOCK_SIZE + 17, 2);
    std::string strTool = MakeInput("busybox", 0, 3);
    Result r = Fwpack({"create", "-o", Path("Program.bin"), "--inner", "V5.2.0.1", "--field2", "F2", "--pub",
                       "R2316P05", "--board", "NVR-A", "--board", "NVR-B", "--slot", "0=" + strKernel, "--slot",
                       "1=" + strProgram, "--slot", "5=" + strTool, "--flash-offset", "0=0x100000", "--slots", "8"});
    ASSERT_EQ(0, r.iStatus) << r.strErr;

    // The device's reader sees the same table.
    uint32_t ulCount = 0;
    UniqueMem<UPDATE_FILE_STRUCT_S> table(UPDATE_ParsePackage(Path("Program.bin").c_str(), &ulCount));
    ASSERT_TRUE(table);
    ASSERT_EQ(8U, ulCount);
    EXPECT_STREQ("uImage", table.get()[0].FileName);
    EXPECT_EQ(4096U, table.get()[0].FileOffset);
    EXPECT_EQ(1000U, table.get()[0].FileLength);
    EXPECT_EQ(0x100000U, table.get()[0].FlashOffset);
    EXPECT_EQ(5096U, table.get()[1].FileOffset);
    EXPECT_STREQ("busybox", table.get()[5].FileName);
    EXPECT_EQ(0U, table.get()[5].FileLength);
    EXPECT_EQ(0U, table.get()[7].FileLength);

    // Head "inner$field2$pub$crc" whose checksum the device accepts; list joined by "$".
    std::string strFile = ReadText(Path("Program.bin"));
    std::string strHead = strFile.c_str();
    ASSERT_EQ(0U, strHead.rfind("V5.2.0.1$F2$R2316P05$", 0)) << strHead;
    uint32_t ulStored = UPDATE_ParseCrcSum(strHead.substr(strHead.find_last_of('$') + 1).c_str());
    EXPECT_EQ(0, UPDATE_CheckPackageCrc(ulStored, Path("Program.bin").c_str()));
    EXPECT_STREQ("NVR-A$NVR-B", strFile.c_str() + UPDATE_PKG_COMPAT_OFFSET);

    r = Fwpack({"info", "--json", Path("Program.bin")});
    ASSERT_EQ(0, r.iStatus) << r.strErr;
    for (const char* psz : {"\"inner\": \"V5.2.0.1\"", "\"field2\": \"F2\"", "\"pub\": \"R2316P05\"",
                            "\"crc_ok\": true", "\"boards\": [\"NVR-A\", \"NVR-B\"]", "\"count\": 8",
                            "{\"slot\": 0, \"name\": \"uImage\", \"length\": 1000, \"offset\": 4096, \"flash_offset\": 1048576}"}) {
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
    for (const Slot& s : {Slot{"0", strKernel}, Slot{"1", strProgram}, Slot{"5", strTool}}) {
        SCOPED_TRACE(s.pszSlot);
        r = Fwpack({"extract", Path("Program.bin"), s.pszSlot, Path("out.bin")});
        ASSERT_EQ(0, r.iStatus) << r.strErr;
        EXPECT_TRUE(ReadText(s.strInput) == ReadText(Path("out.bin")));
    }
}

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
    const Case aCases[] = {
        {"first body byte", 4096, 1},
        {"last body byte", strGood.size() - 1, 1},
        {"compatibility list byte (not covered)", 300, 0},
        {"table padding (not covered)", 4000, 0},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.pszName);
        std::string strBad = strGood;
        strBad[c.ulPos] = static_cast<char>(strBad[c.ulPos] ^ 0x01);
        ASSERT_TRUE(WriteText(Path("Program.bin"), strBad));
        Result r = Fwpack({"verify", Path("Program.bin")});
        EXPECT_EQ(c.iStatus, r.iStatus);
        if (c.iStatus == 1) {
            EXPECT_NE(std::string::npos, r.strOut.find("checksum mismatch")) << r.strOut;
            EXPECT_EQ(1, std::count(r.strOut.begin(), r.strOut.end(), '\n'));
        }
    }
}

TEST_F(FwpackTest, LongTablesAndHeadFieldOptions)
{
    std::string strIn = MakeInput("a.bin", 300, 5);
    // 15 records: the table reaches past 4096 and the data follows it.
    ASSERT_EQ(0, Fwpack({"create", "-o", Path("Program.bin"), "--inner", "i", "--pub", "p", "--board", "B", "--slot",
                         "14=" + strIn})
                     .iStatus);
    uint32_t ulCount = 0;
    UniqueMem<UPDATE_FILE_STRUCT_S> table(UPDATE_ParsePackage(Path("Program.bin").c_str(), &ulCount));
    ASSERT_TRUE(table);
    ASSERT_EQ(15U, ulCount);
    EXPECT_EQ(UPDATE_PKG_TABLE_OFFSET + 15 * UPDATE_FILE_STRUCT_SIZE, table.get()[14].FileOffset);
    EXPECT_EQ(0, Fwpack({"verify", Path("Program.bin")}).iStatus);

    struct Case {
        std::vector<std::string> vecOpts;
        const char* pszHead;
    };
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
    ASSERT_EQ(0, Fwpack({"create", "-o", Path("Program.bin"), "--inner", "i", "--pub", "p", "--board", "B", "--slot",
                         "0=" + strIn, "--slot", "1=" + strIn})
                     .iStatus);
    std::string strGood = ReadText(Path("Program.bin"));
    ASSERT_TRUE(WriteText(Path("short.bin"), strGood.substr(0, 2000)));
    ASSERT_TRUE(WriteText(Path("cut.bin"), strGood.substr(0, strGood.size() - 10)));
    std::string strHuge = strGood;
    strHuge[UPDATE_PKG_COUNT_OFFSET + 2] = 0x10; // count 0x100002
    ASSERT_TRUE(WriteText(Path("huge.bin"), strHuge));

    struct Case {
        std::vector<std::string> vecArgs;
        std::string strFile;
        const char* pszReason;
    };
    const Case aCases[] = {
        {{"info", Path("none.bin")}, Path("none.bin"), "cannot open"},
        {{"verify", Path("none.bin")}, Path("none.bin"), "cannot open"},
        {{"verify", Path("short.bin")}, Path("short.bin"), "truncated package"},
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
    };
    std::vector<std::string> vecBefore = Listing();
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.vecArgs[0] + " " + c.pszReason);
        Result r = Fwpack(c.vecArgs);
        EXPECT_EQ(2, r.iStatus);
        EXPECT_EQ(0U, r.strErr.rfind("fwpack: " + c.strFile + ": ", 0)) << r.strErr;
        EXPECT_NE(std::string::npos, r.strErr.find(c.pszReason)) << r.strErr;
        EXPECT_EQ(1, std::count(r.strErr.begin(), r.strErr.end(), '\n')) << r.strErr;
        // No output and no temporary file left behind.
        EXPECT_EQ(vecBefore, Listing());
    }

    // A failed create leaves an existing package as it was.
    Result r = Fwpack({"create", "-o", Path("Program.bin"), "--inner", "i", "--pub", "p", "--board", "B", "--slot",
                       "0=" + Path("gone")});
    EXPECT_EQ(2, r.iStatus);
    EXPECT_TRUE(strGood == ReadText(Path("Program.bin")));
}

} // namespace
