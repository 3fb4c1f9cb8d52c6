// The production binary's flashcp and flash_eraseall applets on the kernel's MTD devices of the
// test VM: nandsim NAND (mtd0..mtd7, 128 KiB blocks) and the mtdram NOR-like device (mtd8,
// 64 KiB blocks). Each case prepares the flash from this process, runs "update flashcp ..." or
// "update flash_eraseall ..." on the simulated device and reads the flash back.
#include "harness/device_test.h"

#include "e2e/flash_e2e.h"

#include "mtd_abi.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <string>

namespace {

using devsim_test::DeviceTest;
using flash_e2e::Pattern;
using flash_e2e::Prefill;

// Runs the flash-copy and erase-all applets against real kernel MTD devices and checks the flash
// contents together with the console text. Each test first fills the flash with a known pattern,
// so that erased, written and untouched areas can be told apart when read back. Copying and
// argument errors are tested on the NOR-like device, bad-block handling on a small NAND device.
// Without both devices the tests are skipped.
constexpr int kNor = 8;
constexpr uint32_t kNorBlock = 0x10000;
constexpr int kNandEnv = 2; // 4 blocks of 128 KiB, not used by other cases
constexpr uint32_t kNandBlock = 0x20000;
// Marks a block bad (the kernel's MEMSETBADBLOCK, _IOW('M', 12, loff_t)).
constexpr unsigned long kMemSetBadBlock = _IOW('M', 12, int64_t);

class FlashApplets : public DeviceTest {
protected:
    void SetUp() override
    {
        DeviceTest::SetUp();
        // Skipping in SetUp keeps the test body from running, so no case touches flash that is not
        // there.
        if (!HasMtd(kNor) || !HasMtd(kNandEnv)) {
            GTEST_SKIP() << "needs the MTD test VM";
        }
    }
};

TEST_F(FlashApplets, CopiesAFileRangeAndReadsBackEqual)
{
    // 200 KiB + 123 bytes from file offset 8 (octal 010) to flash offset 0x20000 (decimal).
    const std::string file = Pattern(300 * 1024, 1);
    // The length is 204923 bytes, 0x3207b, and ends inside a block on purpose. Offset, length and
    // flash position are passed in octal, hexadecimal and decimal, so all three notations have to
    // be parsed.
    const uint32_t ulLen = 200 * 1024 + 123;
    // Fills 1 MiB with another seed than the file's, so old flash contents cannot pass for copied
    // data.
    Prefill(kNor, 0, Pattern(16 * kNorBlock, 2));
    PlaceFile("/tmp/img.bin", file);

    char szLen[16];
    snprintf(szLen, sizeof(szLen), "0x%x", ulLen);
    auto r = RunUpdate({"flashcp", "-g", "010", "-l", szLen, "-o", "131072", "/tmp/img.bin", "/dev/mtd8"});
    ASSERT_EQ(r.exitStatus, 0) << r.console;

    // Rounds up: 204923 bytes need 4 blocks of 65536, which leaves 57221 erased bytes behind the
    // data.
    const uint32_t ulBlocks = (ulLen + kNorBlock - 1) / kNorBlock; // 4 blocks
    EXPECT_EQ(ReadMtd(kNor, 0x20000, ulLen), file.substr(8, ulLen));
    EXPECT_EQ(ReadMtd(kNor, 0x20000 + ulLen, ulBlocks * kNorBlock - ulLen),
              std::string(ulBlocks * kNorBlock - ulLen, '\xff'))
        << "the rest of the last erased block stays erased";
    EXPECT_EQ(ReadMtd(kNor, 0, 0x20000), Pattern(16 * kNorBlock, 2).substr(0, 0x20000)) << "before: untouched";
    // The copy covers 0x20000 to 0x5ffff, so the block at 0x60000 is the first that must keep its
    // old pattern.
    const uint32_t ulAfter = 0x20000 + ulBlocks * kNorBlock;
    EXPECT_EQ(ReadMtd(kNor, ulAfter, kNorBlock), Pattern(16 * kNorBlock, 2).substr(ulAfter, kNorBlock))
        << "after: untouched";
    EXPECT_NE(r.console.find("\rErasing block: 4/4 (100%) \n"), std::string::npos) << r.console;
    // Progress counts whole KiB, so the 123 bytes beyond 200 KiB do not show.
    EXPECT_NE(r.console.find("\rWriting kb: 200/200 (100%) \n"), std::string::npos) << r.console;
    EXPECT_NE(r.console.find("\rVerifying kb: 200/200 (100%) \n"), std::string::npos) << r.console;
}

TEST_F(FlashApplets, OneByteErasesOneWholeBlockAndVerifiesTheByte)
{
    const std::string before = Pattern(3 * kNorBlock, 3);
    Prefill(kNor, 0, before);
    PlaceFile("/tmp/one.bin", "Z");

    auto r = RunUpdate({"flashcp", "-l", "1", "-o", "0x10000", "/tmp/one.bin", "/dev/mtd8"});
    ASSERT_EQ(r.exitStatus, 0) << r.console;
    EXPECT_EQ(ReadMtd(kNor, 0x10000, kNorBlock), "Z" + std::string(kNorBlock - 1, '\xff'));
    EXPECT_EQ(ReadMtd(kNor, 0, kNorBlock), before.substr(0, kNorBlock));
    EXPECT_EQ(ReadMtd(kNor, 0x20000, kNorBlock), before.substr(0x20000, kNorBlock));
    // One byte is 0 whole KiB, so the total is 0 and the percentage has to come out as 0 as well.
    // The single search string also pins the order: erase, write, verify.
    EXPECT_NE(r.console.find("\rErasing block: 1/1 (100%) \n\rWriting kb: 0/0 (0%) \n\rVerifying kb: 0/0 (0%) \n"),
              std::string::npos)
        << r.console;
}

TEST_F(FlashApplets, EmptyFileWithLengthZeroTouchesNothing)
{
    const std::string before = Pattern(kNorBlock, 4);
    Prefill(kNor, 0, before);
    PlaceFile("/tmp/empty.bin", "");
    auto r = RunUpdate({"flashcp", "-l", "0", "/tmp/empty.bin", "/dev/mtd8"});
    EXPECT_EQ(r.exitStatus, 0) << r.console;
    EXPECT_EQ(ReadMtd(kNor, 0, kNorBlock), before);
    // A zero length is a success that never reaches the erase phase, not an error.
    EXPECT_EQ(r.console.find("Erasing block"), std::string::npos) << r.console;
}

TEST_F(FlashApplets, FailuresReportTheirCauseBeforeAnythingIsErased)
{
    struct Case {
        const char* pszName;
        std::vector<std::string> args;
        std::string message;
    };
    // The device ends at 0x1000000, so 0x10000 bytes from 0xff0000 would just fit and 0x10001 is
    // one too many. The file in that case has only 100 bytes, so the expected message also shows
    // that the device's end is reported ahead of the short file. In the first case, offset 50 plus
    // length 100 asks for 150 of 100 bytes.
    const Case cases[] = {
        {"PastTheFileEnd", {"flashcp", "-g", "50", "-l", "100", "/tmp/hundred.bin", "/dev/mtd8"},
         "update: '/tmp/hundred.bin' holds 100 bytes, fewer than offset 0x32 + length 0x64\n"},
        {"PastTheDeviceEnd", {"flashcp", "-o", "0xff0000", "-l", "0x10001", "/tmp/hundred.bin", "/dev/mtd8"},
         "update: 0x10001 bytes at 0xff0000 pass the end of /dev/mtd8 (size 0x1000000)\n"},
        {"MisalignedFlashOffset", {"flashcp", "-o", "0x100", "/tmp/hundred.bin", "/dev/mtd8"},
         "update: flash offset 0x100 is not a multiple of the erase size 0x10000 of /dev/mtd8\n"},
        {"RegularFileAsDevice", {"flashcp", "/tmp/hundred.bin", "/tmp/hundred.bin"},
         "update: /tmp/hundred.bin is not a MTD flash device\n"},
        {"NoDevice", {"flash_eraseall"}, "update: can't open '' (error No such file or directory)\n"},
        {"UsageForV", {"flashcp", "-v", "/tmp/hundred.bin", "/dev/mtd8"},
         "Usage: flashcp [-v] -g file_offset -l file_length -o flash_offset\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        const std::string before = Pattern(kNorBlock, 5);
        Prefill(kNor, 0, before);
        {
            // The last block is filled too, because the case that passes the device's end starts
            // there; the other copies would begin in or near the first block.
            int fd = open("/dev/mtd8", O_RDWR);
            ASSERT_EQ(pwrite(fd, before.data(), before.size(), 0xff0000), static_cast<ssize_t>(before.size()));
            close(fd);
        }
        PlaceFile("/tmp/hundred.bin", Pattern(100, 6));
        auto r = RunUpdate(c.args);
        EXPECT_EQ(r.exitStatus, 1) << r.console;
        EXPECT_NE(r.console.find(c.message), std::string::npos) << r.console;
        EXPECT_EQ(ReadMtd(kNor, 0, kNorBlock), before);
        EXPECT_EQ(ReadMtd(kNor, 0xff0000, kNorBlock), before);
    }
}

TEST_F(FlashApplets, EraseallErasesEveryBlockOfANorDevice)
{
    Prefill(kNor, 5 * kNorBlock, Pattern(3 * kNorBlock, 7));
    auto r = RunUpdate({"flash_eraseall", "/dev/mtd8"});
    ASSERT_EQ(r.exitStatus, 0) << r.console;
    // The whole 16 MiB are compared, not just the three blocks filled above.
    EXPECT_EQ(ReadMtd(kNor), std::string(16u << 20, '\xff'));
    EXPECT_NE(r.console.find("\rErasing 64 Kibyte @ 0 -  0% complete."), std::string::npos);
    // The percentage is cut, not rounded: at the last of 256 blocks, 255 are done, which is 99.6%.
    // The 100% line carries the end address instead of a block's.
    EXPECT_NE(r.console.find("\rErasing 64 Kibyte @ ff0000 - 99% complete."), std::string::npos);
    EXPECT_NE(r.console.find("\rErasing 64 Kibyte @ 1000000 - 100% complete.\n"), std::string::npos);
}

TEST_F(FlashApplets, EraseallSkipsBadNandBlocks)
{
    // The pattern goes in before the block is marked, because the kernel refuses to erase a block
    // marked bad. The test does not clear the mark afterwards, so other tests should stay off this
    // device.
    Prefill(kNandEnv, 0, Pattern(4 * kNandBlock, 8));
    {
        int fd = open("/dev/mtd2", O_RDWR);
        ASSERT_GE(fd, 0);
        int64_t llBad = kNandBlock; // block 1
        ASSERT_EQ(ioctl(fd, kMemSetBadBlock, &llBad), 0);
        close(fd);
    }
    auto r = RunUpdate({"flash_eraseall", "/dev/mtd2"});
    ASSERT_EQ(r.exitStatus, 0) << r.console;
    EXPECT_NE(r.console.find("update: \nSkipping bad block at 0x00020000"), std::string::npos) << r.console;
    EXPECT_EQ(r.console.find("Erasing 128 Kibyte @ 20000 "), std::string::npos) << "the bad block is not erased";
    // The skipped block still counts as progress: the last block is number 3 of 4, hence 75%.
    EXPECT_NE(r.console.find("\rErasing 128 Kibyte @ 60000 - 75% complete."), std::string::npos);
    EXPECT_NE(r.console.find("\rErasing 128 Kibyte @ 80000 - 100% complete.\n"), std::string::npos);
    // Only blocks 0, 2 and 3 are read back; nothing is claimed about the contents of the bad
    // block.
    EXPECT_EQ(ReadMtd(kNandEnv, 0, kNandBlock), std::string(kNandBlock, '\xff'));
    EXPECT_EQ(ReadMtd(kNandEnv, 2 * kNandBlock, 2 * kNandBlock), std::string(2 * kNandBlock, '\xff'));
}

} // namespace
