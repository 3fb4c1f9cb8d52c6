// Runs inside the MTD test VM (devvm --nand --badblocks=mtd5:3 --nor): the
// board's NAND layout, the NOR-like RAM device, bad block reporting and a
// write read back through the kernel's MTD character devices.
#include "board_profile.h"
#include "mtd_user.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

using namespace mtdtools;

namespace {

struct Part {
    const char *dev;
    uint32_t size;
    uint32_t erasesize;
};

constexpr uint32_t kBlock = 0x20000;
const Part kLayout[] = {
    {"mtd0", 9 * kBlock, kBlock},   {"mtd1", 6 * kBlock, kBlock},  {"mtd2", 4 * kBlock, kBlock},
    {"mtd3", 64 * kBlock, kBlock},  {"mtd4", 64 * kBlock, kBlock}, {"mtd5", 836 * kBlock, kBlock},
    {"mtd6", 40 * kBlock, kBlock},  {"mtd7", 1 * kBlock, kBlock},  {"mtd8", 16u << 20, 0x10000},
};

class Dev {
public:
    explicit Dev(const std::string &path) : fd_(::open(path.c_str(), O_RDWR)) {}
    ~Dev() { if (fd_ >= 0) ::close(fd_); }
    int fd() const { return fd_; }
private:
    int fd_;
};

TEST(DevVm, RunsInsideTheVmWithTheGivenEnvironment)
{
    const char *v = std::getenv("DEVVM_SMOKE");
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(v, "inside");
    // The guest kernel, not the host's, which has no MTD.
    std::ifstream mtd("/proc/mtd");
    EXPECT_TRUE(mtd.good());
}

// The NOR device is there when the VM was asked for one (the armhf kernel has no NOR driver).
bool WithNor() { return std::getenv("DEVVM_SMOKE_NOR") != nullptr; }

TEST(DevVm, ProcMtdListsTheBoardLayoutThenTheNorDevice)
{
    std::ifstream in("/proc/mtd");
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_EQ(line.rfind("dev:", 0), 0u) << line;
    std::vector<std::string> lines;
    while (std::getline(in, line)) lines.push_back(line);
    ASSERT_EQ(lines.size(), std::size(kLayout) - (WithNor() ? 0 : 1));
    for (size_t i = 0; i < lines.size(); ++i) {
        char expect[64];
        std::snprintf(expect, sizeof expect, "%s: %08x %08x ", kLayout[i].dev, kLayout[i].size, kLayout[i].erasesize);
        EXPECT_EQ(lines[i].rfind(expect, 0), 0u) << "line " << i << ": " << lines[i];
    }
}

// Each partition of board profile 0 is as large as the row of flash layout 0 the tool sizes it
// by, so that an image that does not fit the board does not fit here either.
TEST(DevVm, NandPartitionsHaveTheSizesOfFlashLayoutZero)
{
    const struct { const char *dev, *row; } parts[] = {
        {"/dev/mtd1", "uboot"},  {"/dev/mtd2", "env"},     {"/dev/mtd3", "config"}, {"/dev/mtd4", "kernel"},
        {"/dev/mtd5", "program"}, {"/dev/mtd6", "ActiveX"}, {"/dev/mtd7", "backenv"},
    };
    const LAYOUT_ENTRY_S *layout = UPDATE_FindFlashLayout(0);
    ASSERT_TRUE(layout != nullptr && layout->pstLayout != nullptr);
    for (const auto &p : parts) {
        const FLASH_PART_S *row = nullptr;
        for (const FLASH_PART_S &r : layout->pstLayout->astPart)
            if (std::strcmp(r.szName, p.row) == 0) row = &r;
        ASSERT_NE(row, nullptr) << p.row;
        Dev d(p.dev);
        ASSERT_GE(d.fd(), 0) << p.dev;
        MtdInfoUser info{};
        ASSERT_EQ(::ioctl(d.fd(), kMemGetInfo, &info), 0) << p.dev;
        EXPECT_EQ(info.size, row->ulSize) << p.dev << " (" << p.row << ")";
        EXPECT_EQ(info.erasesize, row->ulEraseSize) << p.dev;
    }
}

TEST(DevVm, GeometryAndTypesOfNandAndNor)
{
    struct Case {
        const char *path;
        uint8_t type;
        uint32_t size, erasesize, writesize;
    } cases[] = {
        {"/dev/mtd5", kMtdNandFlash, 836 * kBlock, kBlock, 2048},
        {"/dev/mtd1", kMtdNandFlash, 6 * kBlock, kBlock, 2048},
        {"/dev/mtd8", kMtdRam, 16u << 20, 0x10000, 1},
    };
    for (const Case &c : cases) {
        if (!WithNor() && std::strcmp(c.path, "/dev/mtd8") == 0) continue;
        Dev d(c.path);
        ASSERT_GE(d.fd(), 0) << c.path << ": " << std::strerror(errno);
        MtdInfoUser info{};
        ASSERT_EQ(::ioctl(d.fd(), kMemGetInfo, &info), 0) << c.path;
        EXPECT_EQ(info.type, c.type) << c.path;
        EXPECT_EQ(info.size, c.size) << c.path;
        EXPECT_EQ(info.erasesize, c.erasesize) << c.path;
        EXPECT_EQ(info.writesize, c.writesize) << c.path;
    }
}

TEST(DevVm, BadBlockIsReportedOnlyWhereRequested)
{
    Dev d("/dev/mtd5");
    ASSERT_GE(d.fd(), 0);
    for (int64_t block : {0, 2, 3, 4, 835}) {
        int64_t off = block * kBlock;
        int r = ::ioctl(d.fd(), kMemGetBadBlock, &off);
        EXPECT_EQ(r, block == 3 ? 1 : 0) << "block " << block;
    }
    if (!WithNor()) return;
    // The RAM device has no bad blocks: the kernel answers "good" for all.
    Dev nor("/dev/mtd8");
    for (int64_t off : {0, 0x10000, 0xff0000}) EXPECT_EQ(::ioctl(nor.fd(), kMemGetBadBlock, &off), 0);
}

TEST(DevVm, ErasedPartitionTakesDataAndReadsItBack)
{
    for (const char *path : {"/dev/mtd4", "/dev/mtd8"}) {
        if (!WithNor() && std::strcmp(path, "/dev/mtd8") == 0) continue;
        Dev d(path);
        ASSERT_GE(d.fd(), 0) << path;
        MtdInfoUser info{};
        ASSERT_EQ(::ioctl(d.fd(), kMemGetInfo, &info), 0);
        const uint32_t span = 3 * info.erasesize;
        EraseInfoUser e{0, span};
        ASSERT_EQ(::ioctl(d.fd(), kMemErase, &e), 0) << path << ": " << std::strerror(errno);

        std::vector<unsigned char> back(span);
        ASSERT_EQ(::pread(d.fd(), back.data(), span, 0), static_cast<ssize_t>(span));
        EXPECT_EQ(std::vector<unsigned char>(span, 0xff), back) << path << " not erased";

        std::vector<unsigned char> data(2 * info.erasesize + 4096);
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 131 + (i >> 9));
        ASSERT_EQ(::pwrite(d.fd(), data.data(), data.size(), 0), static_cast<ssize_t>(data.size())) << path;
        ASSERT_EQ(::pread(d.fd(), back.data(), span, 0), static_cast<ssize_t>(span));
        EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin())) << path;
        EXPECT_TRUE(std::all_of(back.begin() + data.size(), back.end(), [](unsigned char c) { return c == 0xff; }))
            << path;
    }
}

} // namespace
