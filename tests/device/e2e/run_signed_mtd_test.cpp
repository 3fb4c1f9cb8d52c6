// End to end on real MTD devices (inside the MTD VM, board NAND): signed packages. A tool with
// trusted keys refuses a tampered package on a forced install without touching any partition
// and installs one signed by an unknown key and then by a trusted one; a tool without keys
// installs such a doubly signed package exactly as the unsigned one. (Tools already on devices
// read the last signature only, which is the trusted one here: update_sign_test checks the
// package against that reader.)
#include "e2e/run_fixture.h"

#include "update_package.h"
#include "update_sign.h"

namespace run_e2e {
namespace {

class RunSignedMtdTest : public RunTest {
protected:
    void SetUp() override
    {
        RunTest::SetUp();
        if (!HasMtd(6)) {
            GTEST_SKIP() << "needs the board NAND of the MTD VM";
        }
    }

    std::string KeyDir() const
    {
        std::string fwpack = FindBuilt("fwpack");
        return fwpack.substr(0, fwpack.find_last_of('/')) + "/testkeys";
    }

    std::string Package(char fill, std::vector<int> keys)
    {
        PackageOptions o;
        o.slotFiles[3] = WriteHostFile(ScratchDir() + "/src/uImage", std::string(200000, fill));
        o.slotFiles[4] = WriteHostFile(ScratchDir() + "/src/program.img", std::string(300000, fill + 1));
        o.slotFiles[5] = WriteHostFile(ScratchDir() + "/src/activex.img", std::string(100000, fill + 2));
        std::string file = MakePackage(o);
        for (int key : keys) {
            std::string cmd = Quote(FindBuilt("fwpack")) + " sign --key " +
                              Quote(KeyDir() + "/key" + std::to_string(key) + ".pem") + " " + Quote(file) + " " +
                              Quote(file + ".signed") + " >/dev/null && mv " + Quote(file + ".signed") + " " +
                              Quote(file);
            EXPECT_EQ(0, system(cmd.c_str())) << cmd;
        }
        return file;
    }

    // SHA-256 of every partition, in order.
    static std::vector<std::string> Partitions()
    {
        std::vector<std::string> out;
        for (int n = 0; HasMtd(n); ++n) {
            std::string data = ReadMtd(n);
            UPDATE_SIGN_HASH_S hash;
            uint8_t digest[UPDATE_SIGN_DIGEST_SIZE];
            UPDATE_SignHashInit(&hash);
            UPDATE_SignHashUpdate(&hash, data.data(), data.size());
            UPDATE_SignHashFinal(&hash, digest);
            out.emplace_back(reinterpret_cast<const char*>(digest), sizeof(digest));
        }
        return out;
    }

    void ExpectReadBack(char fill)
    {
        EXPECT_EQ(std::string(200000, fill), ReadMtd(4, 0, 200000));
        EXPECT_EQ(std::string(300000, fill + 1), ReadMtd(5, 0, 300000));
    }
};

TEST_F(RunSignedMtdTest, ForcedInstallOfATamperedPackageLeavesEveryPartitionAsItWas)
{
    options.extraArgs.push_back("--update=" + FindBuilt("update_signed"));
    scenario.rebootEnds = false;
    options.faketime = "+0 x20"; // the reboot's pauses
    std::string file = Package('\x41', {1});
    std::string pkg = ReadHost(file);
    const uint32_t crc =
        UPDATE_PkgCrc32(pkg.data() + UPDATE_PKG_HEAD_SIZE, pkg.size() - UPDATE_PKG_HEAD_SIZE, 0xFFFFFFFFU);
    pkg[UPDATE_PKG_HEAD_SIZE + 5000] ^= 0x20; // in the kernel
    const size_t fix = pkg.size() - 4;
    UPDATE_SignCrcFixup(UPDATE_PkgCrc32(pkg.data() + UPDATE_PKG_HEAD_SIZE, fix - UPDATE_PKG_HEAD_SIZE, 0xFFFFFFFFU),
                        crc, reinterpret_cast<uint8_t*>(&pkg[fix]));
    WriteHostFile(file, pkg);
    PlaceLocal(file);

    const std::vector<std::string> before = Partitions();
    RunResult r = RunUpdate({"-local", "/mnt/pkg", "all", "-f", "-w"});
    EXPECT_EQ(252, r.exitStatus) << r.console;
    EXPECT_THAT(r.console, HasSubstr("package signature refused: bad signature, key "));
    EXPECT_TRUE(before == Partitions()) << "a partition changed";
}

TEST_F(RunSignedMtdTest, RotatedPackageInstallsAndReadsBackRight)
{
    options.extraArgs.push_back("--update=" + FindBuilt("update_signed"));
    PlaceLocal(Package('\x51', {3, 2}));
    RunResult r = RunUpdate({"-local", "/mnt/pkg", "all", "-w"});
    ASSERT_EQ(0, r.exitStatus) << r.console;
    EXPECT_THAT(r.console, HasSubstr(" (signature 2 of 2)."));
    ExpectReadBack('\x51');
}

TEST_F(RunSignedMtdTest, ToolWithoutKeysInstallsADoublySignedPackageAsTheUnsignedOne)
{
    PlaceLocal(Package('\x61', {}));
    ASSERT_EQ(0, RunUpdate({"-local", "/mnt/pkg", "all", "-w"}).exitStatus);
    const std::vector<std::string> unsignedResult = Partitions();
    ExpectReadBack('\x61');

    PlaceLocal(Package('\x71', {})); // other contents in between
    ASSERT_EQ(0, RunUpdate({"-local", "/mnt/pkg", "all", "-w"}).exitStatus);
    ASSERT_FALSE(unsignedResult == Partitions());

    PlaceLocal(Package('\x61', {3, 1}));
    RunResult r = RunUpdate({"-local", "/mnt/pkg", "all", "-w"});
    ASSERT_EQ(0, r.exitStatus) << r.console;
    EXPECT_TRUE(unsignedResult == Partitions()) << "the doubly signed package wrote other flash contents";
}

} // namespace
} // namespace run_e2e
