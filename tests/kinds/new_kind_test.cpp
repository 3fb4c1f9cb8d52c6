// A kind added with one row of the table of kinds (new_kind_row.inc: "logo", bit 0x1000, the
// profile's stLogoEn device, layout row 13) is known everywhere without another line: the
// command line selects it and hands it on, the usage text lists it, fwpack packs it into the
// slot the profile gives, the installer checks it before the first erase, writes it in its
// place of the call's sequence and reports it, and the single-image mode writes its image.
#include "flash/flash_package.h"
#include "flash/flash_sandbox.h"

#include "board_profile.h"
#include "update_args.h"
#include "update_install.h"
#include "update_kinds.h"
#include "update_single.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using namespace flashtest;

namespace {

constexpr uint16_t kLogo = 0x1000;
constexpr const char* kLogoMtd = "/dev/mtd8";

/// Profile 0 with an English boot-logo partition on mtd8, fed by slot 6 as in profile 5, and
/// the logo kind in its support mask.
BOARD_PROFILE_S LogoBoard()
{
    const BOARD_PROFILE_S* pstBoard0 = nullptr;
    EXPECT_EQ(0, UPDATE_InitBoardProfile(&pstBoard0));
    BOARD_PROFILE_S stBoard = *pstBoard0;
    stBoard.ulSupportType |= kLogo;
    stBoard.stLogoEn = {6, kLogoMtd};
    return stBoard;
}

std::string Usage()
{
    StdoutCapture out;
    UPDATE_Usage();
    return out.Text();
}

int Parse(std::vector<std::string> words, UPDATE_REQUEST_S* pstReq)
{
    words.insert(words.begin(), "update");
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    *pstReq = {};
    UPDATE_WORDS_S stUnknown = {};
    return UPDATE_ParseArgs(static_cast<int>(argv.size()), argv.data(), pstReq, &stUnknown);
}

class NewKindTest : public SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        m_stBoard = LogoBoard();
        g_pstBoardProfile = &m_stBoard;
        UPDATE_SetSleepFn([](uint32_t) {});
        Shell("mkdir -p /tmp/pkg");
        Reset();
    }

    /// The device's tools and files as new; the NAND writer's stand-in also puts the bytes it
    /// is given into the partition's file in /tmp/parts.
    static void Reset()
    {
        ResetDevice();
        Shell("rm -rf /tmp/parts && mkdir /tmp/parts");
        WriteText("/usr/sbin/nandwrite",
                  "#!/bin/sh\necho \"nandwrite $*\" >> " + std::string(kJournal) +
                      "\ntail -c +$(($4 + 1)) \"$8\" | head -c \"$6\" > /tmp/parts/$(basename \"$2\")\n",
                  0755);
        UPDATE_SetStatus(0, 0, 0);
    }

    /// fwpack of the test build; its exit status.
    static int Fwpack(const std::string& args)
    {
        const std::string cmd = std::string(UPDATE_TEST_EMULATOR) + " " + FWPACK_NEWKIND_BIN + " " + args +
                                " >/tmp/pkg/fwpack.out 2>&1";
        const int iStatus = system(cmd.c_str());
        return WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : -1;
    }

    /// A package for profile 5, which feeds the logo from slot 6: kernel, program, web, logo.
    static std::string Pack(const std::string& logo)
    {
        WriteText("/tmp/pkg/uImage", Bytes(1000, 3));
        WriteText("/tmp/pkg/program.img", Bytes(5000, 4));
        WriteText("/tmp/pkg/activex.img", Bytes(700, 5));
        WriteText("/tmp/pkg/logo.img", logo);
        EXPECT_EQ(0, Fwpack("create -o /tmp/pkg/Program.bin --inner V5.1.0.0 --pub R2316P05 --board B1 --profile 5 "
                            "--kind uImage=/tmp/pkg/uImage --kind program=/tmp/pkg/program.img "
                            "--kind activex=/tmp/pkg/activex.img --kind logo=/tmp/pkg/logo.img"))
            << ReadText("/tmp/pkg/fwpack.out");
        return "/tmp/pkg/Program.bin";
    }

    /// The installer's checks before the first erase, then the install, as the worker runs them.
    struct Run {
        int iCheck = 0;
        int iInstall = 0;
        std::string console;
    };
    static Run Install(uint16_t usType, const std::string& path)
    {
        Run run;
        UPDATE_REQUEST_S stReq = {};
        stReq.UpdateType = usType;
        uint32_t ulCount = 0;
        UPDATE_FILE_STRUCT_S* pstTable = UPDATE_ParsePackage(path.c_str(), &ulCount);
        EXPECT_NE(pstTable, nullptr);
        UPDATE_INSTALL_S stInstall = {};
        stInstall.pstRequest = &stReq;
        stInstall.pszBinFile = path.c_str();
        stInstall.pstFileStruct = pstTable;
        stInstall.ulFileCount = ulCount;
        TestRun().Reset(nullptr);
        stInstall.pstRun = &TestRun();
        StdoutCapture out;
        uint32_t ulLeftOut = 0;
        run.iCheck = UPDATE_CheckInstallTypes(&stInstall, 0, &ulLeftOut);
        run.iInstall = run.iCheck == 0 ? UPDATE_InstallTypes(&stInstall) : -1;
        if (run.iInstall == 0) {
            UPDATE_ReportResults(&stReq, &TestRun());
        }
        run.console = out.Text();
        free(pstTable);
        return run;
    }

    BOARD_PROFILE_S m_stBoard = {};
};

TEST(NewKind, SelectedByItsWordsWhereTheBoardSupportsItAndHandedOn)
{
    BOARD_PROFILE_S stBoard = LogoBoard();
    const BOARD_PROFILE_S* pstSaved = g_pstBoardProfile;
    UPDATE_REQUEST_S stReq = {};
    for (const char* pszWord : {"logo", "logo.img"}) {
        g_pstBoardProfile = &stBoard;
        ASSERT_EQ(0, Parse({"-local", "/mnt/usb", pszWord, "-w"}, &stReq)) << pszWord;
        EXPECT_EQ(kLogo | UPDATE_TYPE_SELF, stReq.UpdateType) << pszWord;
        // Profile 0 has no such kind: the word selects nothing and is no error.
        g_pstBoardProfile = pstSaved;
        ASSERT_EQ(0, Parse({"-local", "/mnt/usb", pszWord}, &stReq));
        EXPECT_EQ(UPDATE_TYPE_SELF, stReq.UpdateType);
    }

    // The word a relaunch and a hand-over write for it.
    char szType[32] = {};
    UPDATE_AppendTypeName(kLogo, 1, szType, sizeof(szType));
    EXPECT_STREQ("logo ", szType);

    // Its usage line where the board supports it, after the other kinds' lines.
    g_pstBoardProfile = &stBoard;
    const std::string usage = Usage();
    const size_t ulLine = usage.find("        logo            update boot logo of device\n");
    EXPECT_NE(std::string::npos, ulLine) << usage;
    EXPECT_LT(usage.find("        activex         update activex and logo of device\n"), ulLine);
    EXPECT_LT(ulLine, usage.find("OPTION:\n"));
    g_pstBoardProfile = pstSaved;
    EXPECT_EQ(std::string::npos, Usage().find("logo            update"));

    EXPECT_STREQ("Logo.bin", UPDATE_GetFileNameByBit(12));
    EXPECT_STREQ("logo", UPDATE_KindName(kLogo));
}

TEST_F(NewKindTest, PackedCheckedWrittenAndReported)
{
    const std::string logo = Bytes(3000, 6);
    const std::string path = Pack(logo);
    // fwpack placed it where the profile feeds it from, and names it.
    ASSERT_EQ(0, Fwpack("info --profile 5 /tmp/pkg/Program.bin"));
    const std::string info = ReadText("/tmp/pkg/fwpack.out");
    EXPECT_NE(std::string::npos, info.find("  6    logo ")) << info;
    // Profile 0 has no partition for it.
    EXPECT_EQ(2, Fwpack("create -o /tmp/pkg/P0.bin --inner V1 --pub V1 --board B1 --kind logo=/tmp/pkg/logo.img"));
    EXPECT_NE(std::string::npos, ReadText("/tmp/pkg/fwpack.out").find("profile 0 has no partition for logo"))
        << ReadText("/tmp/pkg/fwpack.out");

    Reset();
    Run run = Install(kLogo, path);
    ASSERT_EQ(0, run.iCheck) << run.console;
    ASSERT_EQ(0, run.iInstall) << run.console;
    uint32_t ulCount = 0;
    UPDATE_FILE_STRUCT_S* pstTable = UPDATE_ParsePackage(path.c_str(), &ulCount);
    ASSERT_NE(nullptr, pstTable);
    ASSERT_GT(ulCount, 6u);
    const UPDATE_FILE_STRUCT_S stRec = pstTable[6];
    free(pstTable);
    EXPECT_EQ(Journal(), (std::vector<std::string>{
                             std::string("busybox flash_eraseall ") + kLogoMtd,
                             std::string("nandwrite -p ") + kLogoMtd + " -g " + std::to_string(stRec.FileOffset) +
                                 " -l " + std::to_string(stRec.FileLength) + " -m " + path,
                         }));
    EXPECT_EQ(logo, ReadText("/tmp/parts/mtd8"));
    EXPECT_NE(std::string::npos, run.console.find("update logo......\n")) << run.console;
    EXPECT_NE(std::string::npos, run.console.find("update logo success!\n")) << run.console;

    // In a run of "all" and the logo, the logo is its own call after the combined one.
    Reset();
    run = Install(UPDATE_TYPE_ALL | kLogo, path);
    ASSERT_EQ(0, run.iInstall) << run.console;
    std::vector<std::string> mtds;
    for (const std::string& line : Journal()) {
        if (line.rfind("busybox flash_eraseall ", 0) == 0) {
            mtds.push_back(line.substr(23));
        }
    }
    EXPECT_EQ(mtds, (std::vector<std::string>{"/dev/mtd4", "/dev/mtd5", "/dev/mtd6", kLogoMtd}));
    EXPECT_NE(std::string::npos, run.console.find("update all success!\n")) << run.console;
}

TEST_F(NewKindTest, ALogoLargerThanItsPartitionIsRefusedBeforeAnyErase)
{
    // Layout 0's row 13 holds 256 KiB; profile 5's layout gives the row no size, so fwpack
    // packs it.
    const std::string path = Pack(Bytes(0x40001, 7));
    Reset();
    Run run = Install(UPDATE_TYPE_UIMAGE | kLogo, path);
    EXPECT_EQ(-1, run.iCheck);
    EXPECT_TRUE(Journal().empty());
    EXPECT_NE(std::string::npos, run.console.find("update Logo.bin failed! ulRet=-1\n")) << run.console;

    // A board without the logo's device has no such step: nothing to check, nothing written.
    Reset();
    m_stBoard.stLogoEn = {0, nullptr};
    run = Install(kLogo, path);
    EXPECT_EQ(0, run.iInstall) << run.console;
    EXPECT_TRUE(Journal().empty());
}

TEST_F(NewKindTest, SingleImageModeWritesItsImageToItsPartition)
{
    const std::string logo = Bytes(2000, 8);
    WriteText("/tmp/pkg/logo.img", logo);
    // The daemon stop's killall is the sandbox's stand-in.
    const std::string saved = getenv("PATH");
    setenv("PATH", ("/usr/sbin:" + saved).c_str(), 1);
    UPDATE_REQUEST_S stReq = {};
    stReq.UpdateType = kLogo | UPDATE_TYPE_SELF;
    stReq.DebugFlag = 1;
    stReq.TransType = UPDATE_TRANS_LOCAL;
    stReq.PathFlag = 1;
    snprintf(stReq.LocalPath, sizeof(stReq.LocalPath), "%s", "/tmp/pkg");
    int iRet = 0;
    {
        StdoutCapture out;
        iRet = UPDATE_LoadSingleImage(&stReq);
    }
    setenv("PATH", saved.c_str(), 1);
    EXPECT_EQ(0, iRet);
    EXPECT_EQ(kLogo, UPDATE_SingleImageKind(stReq.UpdateType));
    std::vector<std::string> writes;
    for (const std::string& line : Journal()) {
        if (line.find(kLogoMtd) != std::string::npos) {
            writes.push_back(line);
        }
    }
    const std::string mtd = kLogoMtd;
    EXPECT_EQ(writes, (std::vector<std::string>{"sysbusybox flash_eraseall " + mtd,
                                                "nandwrite -p " + mtd + " -g 0 -l 2000 -m /tmp/pkg/logo.img"}));
    EXPECT_EQ(logo, ReadText("/tmp/parts/mtd8"));
}

} // namespace
