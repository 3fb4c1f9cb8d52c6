// Package sources: path composition, fetch command lines, retries, head reading.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "main/console_fixture.h"
#include "support/private_ns.h"
#include "update_extract.h"
#include "update_log.h"
#include "update_source.h"
#include "update_status.h"

namespace {

// Starts from an all-zero request and fills in three fields, so the path tests depend on nothing
// else in it. A directory longer than the LocalPath field is cut by snprintf without any message.
UPDATE_REQUEST_S MakeReq(uint16_t usTrans, uint16_t usPathFlag, const char* pszPath)
{
    UPDATE_REQUEST_S st{};
    st.TransType = usTrans;
    st.PathFlag = usPathFlag;
    snprintf(st.LocalPath, sizeof(st.LocalPath), "%s", pszPath);
    return st;
}

// Joins the builder's result and its command into one string, so a single comparison checks both;
// success with nothing to run reads "0:". The buffer is first filled with 'x' and holds no
// terminator, so the builder has to end the text itself, even where it refuses the line, or stray
// 'x' bytes spoil the comparison.
std::string Cmd(uint16_t usTrans, const char* pszAddr, const char* pszUser, const char* pszPass, const char* pszRemote)
{
    char szCmd[512];
    memset(szCmd, 'x', sizeof(szCmd));
    int iRet = UPDATE_BuildLoadCmd(usTrans, pszAddr, pszUser, pszPass, pszRemote, "", szCmd, sizeof(szCmd));
    return std::to_string(iRet) + ":" + szCmd;
}

// Sum of the seconds asked for, not the number of calls: three pauses of one second give 3. It has
// to be set to 0 before CountPause is installed. CountPause adds and returns at once, so retries
// cost no real waiting time.
uint32_t g_ulPauses = 0;
void CountPause(uint32_t ulSeconds)
{
    g_ulPauses += ulSeconds;
}

// Stand-in fetch tools that write each argument on its own line to /tmp/args.<tool>, put
// first on PATH.
void InstallRecordingTools(const char* pszExit)
{
    // Both tools append, so repeated calls pile up in the files, and they share /tmp/runs, which
    // gets one "run" line per call. pszExit becomes the exit status and so decides whether a fetch
    // looks done or failed to the caller.
    for (const char* pszTool : {"tftp", "ftpget"}) {
        fixture::PutOnPath(pszTool, std::string("for a in \"$@\"; do printf '%s\\n' \"$a\"; done >> /tmp/args.") + pszTool +
                                        "\necho run >> /tmp/runs\nexit " + pszExit);
    }
}

} // namespace

// With the path flag set, the directory goes in front of Program.bin; with flag 0 it is ignored,
// as the FTP row with "ignored" shows. The local name is /tmp/Program.bin except for LOCAL and
// MYCLOUD with a directory, where the package is used in place and both names are equal. MYCLOUD
// without a directory takes /tmp/Program.bin for both, while LOCAL still gives the bare remote
// name.
TEST(ComposePackagePath, RemoteAndLocalPathByFlagAndType)
{
    struct Case {
        uint16_t trans;
        uint16_t pathFlag;
        const char* dir;
        const char* remote;
        const char* local;
    } astCases[] = {
        {UPDATE_TRANS_TFTP, 1, "fw", "fw/Program.bin", "/tmp/Program.bin"},
        {UPDATE_TRANS_FTP, 1, "a/b", "a/b/Program.bin", "/tmp/Program.bin"},
        {UPDATE_TRANS_RESERVED4, 1, "fw", "fw/Program.bin", "/tmp/Program.bin"},
        {UPDATE_TRANS_LOCAL, 1, "/mnt/usb", "/mnt/usb/Program.bin", "/mnt/usb/Program.bin"},
        {UPDATE_TRANS_MYCLOUD, 1, "/data", "/data/Program.bin", "/data/Program.bin"},
        {UPDATE_TRANS_MYCLOUD, 0, "", "/tmp/Program.bin", "/tmp/Program.bin"},
        {UPDATE_TRANS_TFTP, 0, "", "Program.bin", "/tmp/Program.bin"},
        {UPDATE_TRANS_FTP, 0, "ignored", "Program.bin", "/tmp/Program.bin"},
        {UPDATE_TRANS_LOCAL, 0, "", "Program.bin", "/tmp/Program.bin"},
    };
    for (const Case& c : astCases) {
        UPDATE_REQUEST_S st = MakeReq(c.trans, c.pathFlag, c.dir);
        char szRemote[UPDATE_PATH_SIZE];
        char szLocal[UPDATE_PATH_SIZE];
        UPDATE_ComposePackagePath(&st, szRemote, szLocal);
        EXPECT_STREQ(c.remote, szRemote) << c.trans << "/" << c.pathFlag;
        EXPECT_STREQ(c.local, szLocal) << c.trans << "/" << c.pathFlag;
    }

    // A directory of 511 characters: the remote name is cut to 511, never overruns.
    UPDATE_REQUEST_S st = MakeReq(UPDATE_TRANS_LOCAL, 1, std::string(511, 'd').c_str());
    // The 8 extra bytes are a guard zone. The directory plus "/Program.bin" would come to 511 + 12
    // = 523 characters, so the 'z' right behind UPDATE_PATH_SIZE is overwritten if the composition
    // does not stop at the size of the array.
    char szRemote[UPDATE_PATH_SIZE + 8];
    char szLocal[UPDATE_PATH_SIZE + 8];
    memset(szRemote, 'z', sizeof(szRemote));
    UPDATE_ComposePackagePath(&st, szRemote, szLocal);
    EXPECT_EQ(511u, strlen(szRemote));
    EXPECT_EQ('z', szRemote[UPDATE_PATH_SIZE]);
}

TEST(BuildLoadCmd, LinesOfEachTransferType)
{
    EXPECT_EQ("0:mkdir -p /tmp;tftp -g -r 'Program.bin' -l /tmp/Program.bin '127.0.0.1' -b 8192 "
              "2>>/var/log/update.log",
              Cmd(UPDATE_TRANS_TFTP, "127.0.0.1", "admin", "pw", "Program.bin"));
    EXPECT_EQ("0:mkdir -p /tmp;tftp -g -r 'fw/Program.bin' -l /tmp/Program.bin '10.0.0.1' -b 8192 "
              "2>>/var/log/update.log",
              Cmd(UPDATE_TRANS_RESERVED4, "10.0.0.1", "admin", "pw", "fw/Program.bin"));
    EXPECT_EQ("0:mkdir -p /tmp;ftpget -u 'user' -p 'pass' '10.0.0.2' /tmp/Program.bin 'Program.bin' "
              "2>>/var/log/update.log",
              Cmd(UPDATE_TRANS_FTP, "10.0.0.2", "user", "pass", "Program.bin"));
    // For these two types no command is built, and that counts as success: result 0 with an empty
    // string, not an error.
    EXPECT_EQ("0:", Cmd(UPDATE_TRANS_LOCAL, "", "admin", "pw", "/mnt/Program.bin"));
    EXPECT_EQ("0:", Cmd(UPDATE_TRANS_RESERVED2, "", "admin", "pw", "Program.bin"));
    // A line that would pass 511 characters is refused whole.
    std::string longPath(480, 'p');
    // The text before the name takes 26 characters, the name 480 and its closing quote 1, which
    // makes 507; " -l /tmp/Program.bin" then passes 511. The buffer must come back empty along
    // with -1, so that no half command line is left for a caller to run.
    EXPECT_EQ("-1:", Cmd(UPDATE_TRANS_TFTP, "127.0.0.1", "a", "b", longPath.c_str()));
}

// Runs the built lines through a real shell, because only that shows whether the quoting holds.
// The text mixes a single quote, a semicolon, both forms of command substitution, a double quote
// and spaces. If a value were split or expanded, the recorded arguments would no longer match line
// for line.
TEST(BuildLoadCmd, HostileValuesReachTheToolAsOneArgumentEach)
{
    PRIVNS_RUN([] {
        InstallRecordingTools("0");
        const char* pszEvil = "x'; touch /tmp/canary; echo '$(touch /tmp/canary)`touch /tmp/canary`\" a b";
        std::string remote = std::string(pszEvil) + "/Program.bin";
        char szCmd[512];

        ASSERT_EQ(0, UPDATE_BuildLoadCmd(UPDATE_TRANS_FTP, pszEvil, pszEvil, pszEvil, remote.c_str(), "", szCmd,
                                         sizeof(szCmd)));
        ASSERT_EQ(0, system(szCmd));
        EXPECT_EQ(std::string("-u\n") + pszEvil + "\n-p\n" + pszEvil + "\n" + pszEvil + "\n/tmp/Program.bin\n" +
                      remote + "\n",
                  privns::ReadFile("/tmp/args.ftpget"));

        ASSERT_EQ(0, UPDATE_BuildLoadCmd(UPDATE_TRANS_TFTP, pszEvil, "", "", remote.c_str(), "", szCmd,
                                         sizeof(szCmd)));
        ASSERT_EQ(0, system(szCmd));
        EXPECT_EQ("-g\n-r\n" + remote + "\n-l\n/tmp/Program.bin\n" + pszEvil + "\n-b\n8192\n",
                  privns::ReadFile("/tmp/args.tftp"));
        // Checked after both commands, so it covers the FTP and the TFTP line: the file would
        // exist if the shell had run one of the embedded touch commands.
        EXPECT_NE(0, access("/tmp/canary", F_OK));
    });
}

TEST(LoadPackage, ThreeTriesOneSecondApartThenFailure)
{
    PRIVNS_RUN([] {
        // Exit status 1 makes every fetch fail, so the load uses up its tries and returns -1.
        InstallRecordingTools("1");
        fixture::ConsoleCapture stConsole;
        ASSERT_EQ(0, UPDATE_LogOpen());
        g_ulPauses = 0;
        UPDATE_SetSleepFn(CountPause);
        EXPECT_EQ(-1, UPDATE_LoadPackage(UPDATE_TRANS_TFTP, "127.0.0.1", "admin", "pw", "Program.bin", ""));
        UPDATE_SetSleepFn(nullptr);
        UPDATE_LogClose();
        EXPECT_EQ("run\nrun\nrun\n", privns::ReadFile("/tmp/runs"));
        // Three runs and 3 seconds in total: the last failure is followed by a pause as well, not
        // just the gaps between tries.
        EXPECT_EQ(3u, g_ulPauses);
        std::string console = privns::ReadFile("/tmp/console");
        EXPECT_NE(std::string::npos, console.find("loading Program.bin....\n"));
        EXPECT_NE(std::string::npos, console.find("load bin file failed! please try again!\n"));
        EXPECT_EQ(std::string::npos, console.find("loading cmd:")) << "the command line is logged only";
        EXPECT_NE(std::string::npos, privns::ReadFile(UPDATE_LOG_FILE).find("loading cmd: mkdir -p /tmp;tftp"));
    });
}

TEST(LoadPackage, FtpPasswordNeverShown)
{
    PRIVNS_RUN([] {
        InstallRecordingTools("0");
        fixture::ConsoleCapture stConsole;
        ASSERT_EQ(0, UPDATE_LogOpen());
        // The password also occurs inside the user name and the address text: only the
        // password word is masked, and it appears nowhere.
        EXPECT_EQ(0, UPDATE_LoadPackage(UPDATE_TRANS_FTP, "10.0.0.9", "s3cr3t-user", "s3cr3t", "Program.bin", ""));
        UPDATE_LogClose();
        std::string log = privns::ReadFile(UPDATE_LOG_FILE);
        EXPECT_NE(std::string::npos, log.find("ftpget -u 's3cr3t-user' -p ****** '10.0.0.9'")) << log;
        std::string all = log + privns::ReadFile("/tmp/console");
        size_t pos = 0;
        // Walks through every place where the password text occurs in the log and the console
        // output. Each must be the start of the 11-character user name "s3cr3t-user"; a hit
        // followed by anything else is the password itself and fails the comparison.
        while ((pos = all.find("s3cr3t", pos)) != std::string::npos) {
            EXPECT_EQ(0, all.compare(pos, 11, "s3cr3t-user")) << all;
            pos++;
        }
        // Masking must touch the shown text alone: the tool still gets the real password. The line
        // breaks on both sides demand it as a whole argument, so the user name, which begins with
        // the same letters, cannot satisfy the search.
        EXPECT_NE(std::string::npos, privns::ReadFile("/tmp/args.ftpget").find("\ns3cr3t\n"));
        EXPECT_NE(std::string::npos, privns::ReadFile("/tmp/console").find("done!\n"));
    });
}

TEST(LoadVersionHead, ReadsHeadAndListOfALocalPackage)
{
    PRIVNS_RUN([] {
        fixture::ConsoleCapture stConsole;
        ASSERT_TRUE(privns::MakeDirs("/tmp/usb"));
        // The package starts as zeros, so the texts copied in without their terminators still end
        // at the next zero byte. The version head lies at offset 0 and the board list at offset
        // 256.
        std::string pkg(4096, '\0');
        const char szHead[] = "V1.2$x$V1.2.3$12345";
        const char szList[] = "BOARD_A$BOARD_B";
        memcpy(&pkg[0], szHead, sizeof(szHead) - 1);
        memcpy(&pkg[256], szList, sizeof(szList) - 1);
        pkg[255] = 'H'; // a head that fills its field is still cut at the field
        ASSERT_TRUE(privns::WriteFile("/tmp/usb/Program.bin", pkg));

        char szVer[UPDATE_PKG_VERSION_SIZE + 1] = {0};
        char szCompat[UPDATE_PKG_COMPAT_SIZE + 1] = {0};
        EXPECT_EQ(0, UPDATE_LoadVersionHead(UPDATE_TRANS_LOCAL, "", "", "", "/tmp/usb/Program.bin", "", szVer,
                                            szCompat));
        EXPECT_STREQ(szHead, szVer);
        // EXPECT_STREQ stops at the zero after the 19 characters of the head. The 'H' at offset
        // 255, the last byte before the list, shows that the whole field is copied, not just the
        // text up to its first zero.
        EXPECT_EQ('H', szVer[255]);
        EXPECT_STREQ(szList, szCompat);

        EXPECT_EQ(-1, UPDATE_LoadVersionHead(UPDATE_TRANS_LOCAL, "", "", "", "/tmp/none/Program.bin", "", szVer,
                                             szCompat));
        std::string console = privns::ReadFile("/tmp/console");
        EXPECT_NE(std::string::npos, console.find("Get version failed (error No such file or directory)\n"));
        EXPECT_EQ(std::string::npos, console.find("loading")) << "a local package is not fetched";

        // A package name that opens but cannot be read.
        EXPECT_EQ(-1, UPDATE_LoadVersionHead(UPDATE_TRANS_LOCAL, "", "", "", "/tmp/usb", "", szVer, szCompat));
        // The call above names the directory /tmp/usb itself. Linux lets a directory be opened for
        // reading but fails the read, so this reaches the read error and not the open error tested
        // before it.
        EXPECT_NE(std::string::npos, privns::ReadFile("/tmp/console").find("Read version file failed!\n"));
    });
}

TEST(ReplaceUpdate, UnpacksTheToolRecordToTmpBusybox)
{
    PRIVNS_RUN([] {
        fixture::ConsoleCapture stConsole;
        ASSERT_EQ(0, UPDATE_LogOpen());
        // The tool's bytes start at 4096 + 12 = 4108, counted from the start of the package and
        // not from its body, and run for 10 bytes. The text on both sides of them would show up in
        // the result if offset or length were off by even one.
        std::string pkg = std::string(4096, '\0') + "head-of-body" + "TOOL-BYTES" + "tail";
        ASSERT_TRUE(privns::WriteFile("/tmp/Program.bin", pkg));
        UPDATE_FILE_STRUCT_S stRec{};
        snprintf(stRec.FileName, sizeof(stRec.FileName), "%s", "update");
        stRec.FileOffset = 4096 + 12;
        stRec.FileLength = 10;
        EXPECT_EQ(0, UPDATE_ReplaceUpdate(&stRec, "/tmp/Program.bin"));
        EXPECT_EQ("TOOL-BYTES", privns::ReadFile("/tmp/busybox"));

        // The file from the first unpacking has to go, or the access check below would find it and
        // could not tell whether the failed call left something behind.
        ASSERT_EQ(0, unlink("/tmp/busybox"));
        EXPECT_NE(0, UPDATE_ReplaceUpdate(&stRec, "/tmp/none.bin"));
        EXPECT_NE(0, access("/tmp/busybox", F_OK));
        UPDATE_LogClose();
        std::string log = privns::ReadFile(UPDATE_LOG_FILE);
        EXPECT_NE(std::string::npos, log.find("]replace update ......\n"));
        EXPECT_NE(std::string::npos,
                  log.find("]read FileName:update, FileLength:10, FileOffset: 4108, pszBinFile: /tmp/Program.bin\n"));
        EXPECT_NE(std::string::npos, log.find("]unpack update to /tmp/busybox failed.\n"));
        std::string console = privns::ReadFile("/tmp/console");
        for (const char* pszLine : {"replace update", "read FileName:", "unpack update to"}) {
            EXPECT_EQ(std::string::npos, console.find(pszLine)) << pszLine << ": logged only";
        }
    });
}
