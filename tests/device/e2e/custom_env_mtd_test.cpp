// End to end on real MTD devices (inside the MTD VM): a boot-loader update of an affected
// firmware line gives both boot environment copies a fresh checksum over the block size of
// the package, leaves the environment bytes and everything past the block alone, and an
// erase the flash refuses ends the update.
//
// Run it in the VM with the board NAND; the bad-block cases need a block marked bad inside
// one of the ranges and run only when CUSTOM_ENV_BAD_BLOCK names that partition ("mtd2":
// block 1 of mtd2, "mtd7": block 0 of mtd7; each its own VM run, see
// tests/device/CMakeLists.txt).
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "harness/device_test.h"
#include "run_fixture.h"

namespace {

using devsim_test::DeviceTest;
using devsim_test::RunResult;
using testing::HasSubstr;
using testing::Not;

constexpr uint32_t kOld = 0x80000;  // block of packages below 22/15
constexpr uint32_t kNew = 0x20000;  // block of packages at or above 22/15

// Reference CRC-32 (reflected 0xEDB88320, as zlib's crc32), bit by bit.
uint32_t Crc32(const std::string& data)
{
    uint32_t crc = 0xFFFFFFFFU;
    for (unsigned char c : data) {
        crc ^= c;
        for (int k = 0; k < 8; ++k) {
            crc = (crc >> 1) ^ (0xEDB88320U & (0U - (crc & 1U)));
        }
    }
    return ~crc;
}

uint32_t StoredCrc(const std::string& block)
{
    const auto* p = reinterpret_cast<const unsigned char*>(block.data());
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// An environment image: a wrong checksum, boot-loader variables, then a position pattern.
std::string EnvImage(size_t size, unsigned salt)
{
    std::string img(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        img[i] = static_cast<char>((i * 131 + salt * 17 + (i >> 9)) & 0xFF);
    }
    const std::string vars = std::string("bootargs=console=ttyS0,115200 mem=128M\0bootcmd=nand read 0x82000000\0\0", 70);
    img.replace(4, vars.size(), vars);
    img[0] = '\x12';
    img[1] = '\x34';
    img[2] = '\x56';
    img[3] = '\x78';
    return img;
}

// Erases the partition block by block and writes the image (erase failures are tolerated:
// a bad block is written over, as the kernel does for plain writes).
void Prepare(int n, const std::string& img)
{
    std::string dev = "/dev/mtd" + std::to_string(n);
    int fd = open(dev.c_str(), O_RDWR | O_SYNC);
    ASSERT_GE(fd, 0) << dev;
    for (uint32_t start = 0; start < img.size(); start += kNew) {
        struct {
            uint32_t start;
            uint32_t length;
        } erase{start, kNew};
        (void)ioctl(fd, 0x40084D02UL, &erase);  // MEMERASE
    }
    ASSERT_EQ(static_cast<ssize_t>(img.size()), write(fd, img.data(), img.size())) << dev;
    close(fd);
}

std::string FindFwpack() { return run_e2e::FindBuilt("fwpack"); }

class CustomEnvMtdTest : public DeviceTest {
protected:
    void SetUp() override
    {
        DeviceTest::SetUp();
        if (!HasMtd(7) || MtdSize(2) != kOld || MtdSize(7) != kNew) {
            GTEST_SKIP() << "needs the board NAND of the MTD VM";
        }
        scenario.boardType = "NVR-SIM-ENV";
        scenario.versionFile = "PUB:A0101P01\nNEW:A0101P01\nINN:QKTWA714M052C28.1002.7\nBUILD:2014-05-20 10:31:07\n";
        m_env = EnvImage(kOld, 1);
        m_bak = EnvImage(kNew, 2);
    }

    // Writes the prepared copies, places a boot-loader package with the published version
    // and runs a forced boot-loader update that waits instead of rebooting.
    RunResult UpdateBootLoader(const std::string& pub)
    {
        Prepare(2, m_env);
        Prepare(7, m_bak);
        const std::string dir = ScratchDir() + "/pkg";
        const std::string uboot = WriteHostFile(dir + "/u-boot.bin", std::string(0x20000, '\xb0'));
        const std::string out = dir + "/Program.bin";
        const std::string cmd = FindFwpack() + " create -o " + out + " --inner QKTWA714M052C28.2000.1 --pub " + pub +
                                " --board " + scenario.boardType + " --slot 0=" + uboot;
        EXPECT_EQ(0, system(cmd.c_str())) << cmd;
        PlaceHostFile(out, "/mnt/pkg/Program.bin");
        return RunUpdate({"-local", "/mnt/pkg", "u-boot", "-f", "-w"});
    }

    std::string m_env;
    std::string m_bak;
};

TEST_F(CustomEnvMtdTest, RepairedCopiesCarryTheChecksumOfTheirBlock)
{
    struct {
        const char* pszName;
        const char* pszPub;
        const char* pszUboot;
        uint32_t ulSize;
        const char* pszWhy;
    } const cases[] = {
        {"package below 22/15", "R1A21P01", "1.60.0", kOld, "]Image need to update env\n"},
        {"boot loader below 58", "R1A22P15", "1.57.0", kNew, "]Local need to update env\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszName);
        scenario.ubootRev = c.pszUboot;
        RunResult r = UpdateBootLoader(c.pszPub);
        EXPECT_EQ(0, r.exitStatus) << r.console << r.log;
        EXPECT_THAT(r.log, HasSubstr("[update_nvram "));
        EXPECT_THAT(r.log, HasSubstr(c.pszWhy));
        EXPECT_THAT(r.log, HasSubstr("\nsuccess to update envcrc bakenvcrc. "));

        const std::string env = ReadMtd(2);
        const std::string bak = ReadMtd(7);
        ASSERT_EQ(m_env.size(), env.size());
        ASSERT_EQ(m_bak.size(), bak.size());
        // The block of the environment partition; past it the partition is as it was.
        EXPECT_EQ(Crc32(env.substr(4, c.ulSize - 4)), StoredCrc(env));
        EXPECT_TRUE(env.substr(4) == m_env.substr(4)) << "environment bytes or bytes past the block changed";
        // The backup partition is one block; a larger block counts its missing bytes as zeros.
        std::string bakBlock = bak.substr(4);
        bakBlock.resize(c.ulSize - 4, '\0');
        EXPECT_EQ(Crc32(bakBlock), StoredCrc(bak));
        EXPECT_TRUE(bak.substr(4) == m_bak.substr(4)) << "backup environment bytes changed";
        EXPECT_NE(StoredCrc(m_env), StoredCrc(env));
    }
}

TEST_F(CustomEnvMtdTest, NoRepairLeavesBothCopiesAlone)
{
    scenario.ubootRev = "1.58.0";
    RunResult r = UpdateBootLoader("R1A22P15");
    EXPECT_EQ(0, r.exitStatus) << r.console << r.log;
    EXPECT_THAT(r.log, HasSubstr("\nno need to update envcrc bakenvcrc. "));
    EXPECT_THAT(r.log, Not(HasSubstr("need to update env\n")));
    EXPECT_TRUE(ReadMtd(2) == m_env);
    EXPECT_TRUE(ReadMtd(7) == m_bak);
}

TEST_F(CustomEnvMtdTest, BadBlockInEitherRangeEndsTheUpdateWithNothingErased)
{
    // Both ranges are checked before the first erase: an erase that stopped at the bad block
    // would leave that copy half erased.
    const char* pszBad = getenv("CUSTOM_ENV_BAD_BLOCK");
    if (pszBad == nullptr) {
        GTEST_SKIP() << "needs a bad block inside a range (CUSTOM_ENV_BAD_BLOCK=mtd2 or mtd7)";
    }
    struct {
        const char* pszBad;     // the partition with the bad block
        const char* pszPub;     // package version: block size 0x80000 below 22/15
        const char* pszUboot;
        const char* pszMessage;
    } const cases[] = {
        {"mtd2", "R1A21P01", "1.60.0", "]Env Failed to erase flash stFhEraseInfo (0x0, 0x80000), lRet=-1\n"},
        {"mtd7", "R1A22P15", "1.57.0", "]BakEnv Failed to erase flash stFhEraseInfo (0x0, 0x20000), lRet=-1\n"},
    };
    bool bRan = false;
    for (const auto& c : cases) {
        if (std::string(pszBad) != c.pszBad) {
            continue;
        }
        bRan = true;
        scenario.ubootRev = c.pszUboot;
        Prepare(2, m_env);
        Prepare(7, m_bak);
        // What the flash holds before the run (a bad block keeps what it had).
        const std::string env = ReadMtd(2);
        const std::string bak = ReadMtd(7);
        RunResult r = UpdateBootLoader(c.pszPub);
        EXPECT_NE(0, r.exitStatus) << r.console << r.log;
        EXPECT_THAT(r.log, HasSubstr(c.pszMessage));
        EXPECT_THAT(r.log, HasSubstr("\nfailed to update back env iRet -1."));
        EXPECT_THAT(r.log, Not(HasSubstr("loading u-boot.bin")));
        EXPECT_TRUE(ReadMtd(2) == env) << "environment partition changed";
        EXPECT_TRUE(ReadMtd(7) == bak) << "backup environment partition changed";
    }
    EXPECT_TRUE(bRan) << "unknown CUSTOM_ENV_BAD_BLOCK " << pszBad;
}

}  // namespace
