// End to end on real MTD devices (inside the MTD VM, board NAND): a package that changes after it
// was verified. A process on the device rewrites bytes of the package (a sub-image being
// written, the sub-image table) as soon as the verification has been logged; every partition
// still holds exactly the verified image and the run reports success for those only. With keys
// built in and without.
//
// Sources: the local directory, TFTP and HTTP (the fetched copy in /tmp is rewritten), and a
// hand-over to the package's own tool (its slot is rewritten), from a directory that is
// relocated to /tmp and from one on a RAM file system, whose file the package's tool reads again. Every run of a case moves the
// rewrite by another random delay; the campaign (label campaign) repeats the program 30 times.
#include "e2e/run_fixture.h"

#include "update_package.h"

#include <cstdio>
#include <random>

namespace run_e2e {
namespace {

constexpr size_t kKernel = 200000;
constexpr size_t kProgram = 300000;

struct Case {
    const char* pszName;
    bool bSigned;
    const char* pszWhat;   // "kernel", "program", "table" or "tool" (the package's tool's slot)
    const char* pszSource; // "local", "ram" (the local directory on a RAM file system), "tftp" or "http"
};

class ChangingSourceMtdTest : public RunTest, public ::testing::WithParamInterface<Case> {
protected:
    void SetUp() override
    {
        RunTest::SetUp();
        if (!HasMtd(6)) {
            GTEST_SKIP() << "needs the board NAND of the MTD VM";
        }
    }

    std::string Package(bool bSigned, bool bTool)
    {
        PackageOptions o;
        if (bTool) {
            // The package carries this build's tool: the run hands over to it.
            o.slotFiles[8] = FindBuilt(bSigned ? "update_signed" : "update");
        }
        o.slotFiles[3] = WriteHostFile(ScratchDir() + "/src/uImage", std::string(kKernel, 'K'));
        o.slotFiles[4] = WriteHostFile(ScratchDir() + "/src/program.img", std::string(kProgram, 'P'));
        o.slotFiles[5] = WriteHostFile(ScratchDir() + "/src/activex.img", std::string(100000, 'W'));
        std::string file = MakePackage(o);
        if (bSigned) {
            std::string fwpack = FindBuilt("fwpack");
            std::string keys = fwpack.substr(0, fwpack.find_last_of('/')) + "/testkeys";
            std::string cmd = Quote(fwpack) + " sign --key " + Quote(keys + "/key1.pem") + " " + Quote(file) + " " +
                              Quote(file + ".signed") + " >/dev/null && mv " + Quote(file + ".signed") + " " +
                              Quote(file);
            EXPECT_EQ(0, system(cmd.c_str())) << cmd;
        }
        return file;
    }

    static UPDATE_FILE_STRUCT_S Record(const std::string& pkg, uint32_t ulSlot)
    {
        UPDATE_FILE_STRUCT_S st{};
        UPDATE_DecodeFileStruct(reinterpret_cast<const uint8_t*>(pkg.data()) + UPDATE_PKG_TABLE_OFFSET +
                                    ulSlot * UPDATE_FILE_STRUCT_SIZE,
                                &st);
        return st;
    }

    int m_iRefused = 0;
};

TEST_P(ChangingSourceMtdTest, PartitionsHoldOnlyTheVerifiedImages)
{
    const Case& c = GetParam();
    if (c.bSigned) {
        options.extraArgs.push_back("--update=" + FindBuilt("update_signed"));
    }
    // Each run of the program moves the rewrite (the campaign repeats the program's tests).
    static int s_iRun = 0;
    const int iRun = s_iRun++;
    std::mt19937 rng(12345 + iRun);
    int iInstalls = 0;
    {
        SCOPED_TRACE("run " + std::to_string(iRun));
        const std::string what = c.pszWhat;
        const std::string source = c.pszSource;
        const std::string file = Package(c.bSigned, what == "tool");
        const std::string pkg = ReadHost(file);
        // Where the device reads the package: the local directory, or the fetched copy.
        std::string strDevPkg = "/mnt/pkg/Program.bin";
        std::string strRun = "-local /mnt/pkg all -w";
        if (source == "local") {
            PlaceLocal(file);
        } else if (source == "ram") {
            // Not relocated: the package's tool reads the very file that is being rewritten.
            PlaceHostFile(file, "/tmp/pkg/Program.bin");
            strDevPkg = "/tmp/pkg/Program.bin";
            strRun = "-local /tmp/pkg all -w";
        } else if (source == "tftp") {
            WriteHostFile(TftpDir() + "/Program.bin", pkg);
            strDevPkg = "/tmp/Program.bin";
            strRun = "-tftp 127.0.0.1 all -w";
        } else {
            WriteHostFile(HttpDir() + "/Program.bin", pkg);
            strDevPkg = "/tmp/Program.bin";
            strRun = "-mycloud http://127.0.0.1/Program.bin all -w";
        }
        const std::string before4 = ReadMtd(4, 0, kKernel);
        // What is written into the package once the verification has been logged, and where.
        std::string strPatch;
        uint64_t ullAt = 0;
        if (what == "table") {
            // The program record takes the kernel's offset: the kernel image would go to mtd5.
            UPDATE_FILE_STRUCT_S stKernel = Record(pkg, 3);
            ullAt = UPDATE_PKG_TABLE_OFFSET + 4 * UPDATE_FILE_STRUCT_SIZE + UPDATE_FILE_OFFSET_POS;
            for (int i = 0; i < 4; ++i) {
                strPatch += static_cast<char>((stKernel.FileOffset >> (8 * i)) & 0xff);
            }
        } else {
            UPDATE_FILE_STRUCT_S st = Record(pkg, what == "kernel" ? 3 : (what == "program" ? 4 : 8));
            ullAt = st.FileOffset + std::uniform_int_distribution<uint32_t>(0, st.FileLength - 4096)(rng);
            strPatch = std::string(4096, 'X');
        }
        WriteHostFile(ScratchDir() + "/patch", strPatch);
        PlaceHostFile(ScratchDir() + "/patch", "/mnt/patch");
        const int iSpins = std::uniform_int_distribution<int>(0, 2000)(rng);
        const std::string line =
            "( while ! grep -q 'count file crc' /var/log/update.log 2>/dev/null; do :; done; i=0; while [ $i -lt " +
            std::to_string(iSpins) + " ]; do i=$((i+1)); done; dd if=/mnt/patch of=" + strDevPkg + " bs=1 seek=" +
            std::to_string(ullAt) + " conv=notrunc 2>/dev/null; echo patched > /mnt/patched ) & exec update " + strRun;
        RunResult r = RunShell(line);
        EXPECT_EQ("patched\n", DeviceFile("/mnt/patched")) << "the package was not rewritten during the run";
        const std::string after4 = ReadMtd(4, 0, kKernel);
        if (what == "tool") {
            // The package's tool runs from its sealed copy; it reads the package on its own and
            // verifies it again: it installs the verified images or, when the rewrite came before
            // its own check, refuses before anything is erased.
            EXPECT_TRUE(r.exitStatus == 0 || after4 == before4) << r.console << r.log;
            EXPECT_THAT(r.log, HasSubstr("the package's tool runs from its verified sealed copy"));
            if (r.exitStatus != 0) {
                EXPECT_THAT(r.log, HasSubstr("update check crc failed.")) << r.log;
                ++m_iRefused;
            }
        }
        if (what != "tool" || r.exitStatus == 0) {
            EXPECT_EQ(0, r.exitStatus) << r.console << r.log;
            EXPECT_EQ(std::string(kKernel, 'K'), after4) << "the kernel partition holds unverified bytes";
            EXPECT_EQ(std::string(kProgram, 'P'), ReadMtd(5, 0, kProgram))
                << "the program partition holds unverified bytes";
            EXPECT_THAT(r.log, HasSubstr("read back /dev/mtd5: 300000 bytes as written."));
            iInstalls += r.exitStatus == 0 ? 1 : 0;
        }
    }
    RecordProperty("installs", iInstalls);
    RecordProperty("refused", m_iRefused);
    printf("[ counts   ] %s: %d installs with the verified images, %d refused before any erase\n", c.pszName,
           iInstalls, m_iRefused);
}

INSTANTIATE_TEST_SUITE_P(Sources, ChangingSourceMtdTest,
                         ::testing::Values(Case{"SignedLocalKernel", true, "kernel", "local"},
                                           Case{"SignedLocalTable", true, "table", "local"},
                                           Case{"SignedTftpProgram", true, "program", "tftp"},
                                           Case{"SignedHttpKernel", true, "kernel", "http"},
                                           Case{"SignedHandOverTool", true, "tool", "local"},
                                           Case{"SignedHandOverToolRam", true, "tool", "ram"},
                                           Case{"PlainLocalProgram", false, "program", "local"},
                                           Case{"PlainTftpTable", false, "table", "tftp"},
                                           Case{"PlainHandOverTool", false, "tool", "local"}),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.pszName); });

} // namespace
} // namespace run_e2e
