// End to end on real MTD devices (inside the MTD VM, board NAND): a package that changes after it
// was verified. A process on the device rewrites bytes of the package (a sub-image being
// written, the sub-image table) as soon as the verification has been logged; every partition
// still holds exactly the verified image and the run reports success for those only. With keys
// built in and without.
//
// CHANGING_SOURCE_RUNS (default 1) repeats every case with the rewrite moved by a random delay;
// the campaign label runs it with more.
#include "e2e/run_fixture.h"

#include "update_package.h"

#include <cstdlib>
#include <random>

namespace run_e2e {
namespace {

constexpr size_t kKernel = 200000;
constexpr size_t kProgram = 300000;

struct Case {
    const char* pszName;
    bool bSigned;
    const char* pszWhat; // "kernel", "program" or "table"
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

    std::string Package(bool bSigned)
    {
        PackageOptions o;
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
};

TEST_P(ChangingSourceMtdTest, PartitionsHoldOnlyTheVerifiedImages)
{
    const Case& c = GetParam();
    if (c.bSigned) {
        options.extraArgs.push_back("--update=" + FindBuilt("update_signed"));
    }
    const char* pszRuns = getenv("CHANGING_SOURCE_RUNS");
    const int iRuns = pszRuns != nullptr ? std::max(1, atoi(pszRuns)) : 1;
    std::mt19937 rng(12345);
    int iInstalls = 0;
    for (int iRun = 0; iRun < iRuns; ++iRun) {
        SCOPED_TRACE("run " + std::to_string(iRun));
        const std::string file = Package(c.bSigned);
        const std::string pkg = ReadHost(file);
        PlaceLocal(file);
        // What is written into the package once the verification has been logged, and where.
        std::string strPatch;
        uint64_t ullAt = 0;
        const std::string what = c.pszWhat;
        if (what == "table") {
            // The program record takes the kernel's offset: the kernel image would go to mtd5.
            UPDATE_FILE_STRUCT_S stKernel = Record(pkg, 3);
            ullAt = UPDATE_PKG_TABLE_OFFSET + 4 * UPDATE_FILE_STRUCT_SIZE + UPDATE_FILE_OFFSET_POS;
            for (int i = 0; i < 4; ++i) {
                strPatch += static_cast<char>((stKernel.FileOffset >> (8 * i)) & 0xff);
            }
        } else {
            UPDATE_FILE_STRUCT_S st = Record(pkg, what == "kernel" ? 3 : 4);
            ullAt = st.FileOffset + std::uniform_int_distribution<uint32_t>(0, st.FileLength - 4096)(rng);
            strPatch = std::string(4096, 'X');
        }
        WriteHostFile(ScratchDir() + "/patch", strPatch);
        PlaceHostFile(ScratchDir() + "/patch", "/mnt/patch");
        const int iSpins = std::uniform_int_distribution<int>(0, 2000)(rng);
        const std::string line =
            "( while ! grep -q 'count file crc' /var/log/update.log 2>/dev/null; do :; done; i=0; while [ $i -lt " +
            std::to_string(iSpins) + " ]; do i=$((i+1)); done; dd if=/mnt/patch of=/mnt/pkg/Program.bin bs=1 seek=" +
            std::to_string(ullAt) + " conv=notrunc 2>/dev/null; echo patched > /mnt/patched ) & exec update -local " +
            "/mnt/pkg all -w";
        RunResult r = RunShell(line);
        ASSERT_EQ(0, r.exitStatus) << r.console << r.log;
        EXPECT_EQ("patched\n", DeviceFile("/mnt/patched")) << "the package was not rewritten during the run";
        EXPECT_NE(pkg, DeviceFile("/mnt/pkg/Program.bin"));
        EXPECT_EQ(std::string(kKernel, 'K'), ReadMtd(4, 0, kKernel)) << "the kernel partition holds unverified bytes";
        EXPECT_EQ(std::string(kProgram, 'P'), ReadMtd(5, 0, kProgram)) << "the program partition holds unverified bytes";
        EXPECT_THAT(r.log, HasSubstr("read back /dev/mtd5: 300000 bytes as written."));
        ++iInstalls;
    }
    RecordProperty("installs", iInstalls);
}

INSTANTIATE_TEST_SUITE_P(Sources, ChangingSourceMtdTest,
                         ::testing::Values(Case{"SignedKernel", true, "kernel"}, Case{"SignedTable", true, "table"},
                                           Case{"PlainProgram", false, "program"}, Case{"PlainTable", false, "table"}),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.pszName); });

} // namespace
} // namespace run_e2e
