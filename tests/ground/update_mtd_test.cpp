// The MTD module's whole transfers and bad-block count on stand-ins: a file for the device's
// bytes, a stand-in driver on /dev/null for the bad-block answers. Erase and write on real MTD
// are tested in the VM (tests/device), through the applets and the boot-environment repair.
#include "update_mtd.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {
// Erase blocks the stand-in reports bad (bit N: the block at N * 0x10000), and whether its
// bad-block query fails instead.
uint32_t g_ulBadMask = 0;
bool g_bQueryFails = false;
} // namespace

extern "C" int ioctl(int iFd, unsigned long ulRequest, ...) noexcept
{
    va_list ap;
    va_start(ap, ulRequest);
    void* pArg = va_arg(ap, void*);
    va_end(ap);
    struct stat st = {};
    if (fstat(iFd, &st) != 0 || !S_ISCHR(st.st_mode) || st.st_rdev != makedev(1, 3) || ulRequest != MEMGETBADBLOCK) {
        return static_cast<int>(syscall(SYS_ioctl, iFd, ulRequest, pArg));
    }
    if (g_bQueryFails) {
        errno = EIO;
        return -1;
    }
    const int64_t llOffset = *static_cast<int64_t*>(pArg);
    return (g_ulBadMask >> (llOffset / 0x10000)) & 1;
}

namespace {

TEST(MtdTransfers, ReadsAndWritesAtTheirOffsetUntilTheEnd)
{
    char szPath[] = "/tmp/update_mtd_XXXXXX";
    const int iFd = mkstemp(szPath);
    ASSERT_GE(iFd, 0);
    unlink(szPath);
    ASSERT_EQ(UPDATE_MtdWrite(iFd, 4, "abcdef", 6), 6);
    char acBuf[16] = {};
    EXPECT_EQ(UPDATE_MtdRead(iFd, 6, acBuf, sizeof(acBuf)), 4) << "stops at the end of the device";
    EXPECT_EQ(std::string(acBuf, 4), "cdef");
    EXPECT_EQ(UPDATE_MtdRead(iFd, 0, acBuf, 4), 4);
    EXPECT_EQ(std::string(acBuf, 4), std::string(4, '\0'));
    EXPECT_EQ(lseek(iFd, 0, SEEK_CUR), 0) << "the position is not moved";
    close(iFd);

    int aiPipe[2];
    ASSERT_EQ(pipe(aiPipe), 0);
    errno = 0;
    EXPECT_EQ(UPDATE_MtdRead(aiPipe[0], 0, acBuf, 4), -1) << "an error with nothing read";
    EXPECT_EQ(errno, ESPIPE);
    EXPECT_EQ(UPDATE_MtdWrite(aiPipe[1], 0, acBuf, 4), -1);
    close(aiPipe[0]);
    close(aiPipe[1]);
}

TEST(MtdBadBlocks, CountsTheBlocksReportedBadOverTheWholeDevice)
{
    const int iFd = open("/dev/null", O_RDWR | O_CLOEXEC);
    ASSERT_GE(iFd, 0);
    mtd_info_user stInfo = {};
    stInfo.type = MTD_NANDFLASH;
    stInfo.size = 8 * 0x10000 + 0x800; // a last block cut short is a block too
    stInfo.erasesize = 0x10000;
    struct {
        uint32_t ulMask;
        bool bFails;
        uint32_t ulBad;
    } const cases[] = {{0, false, 0}, {0x1 | 0x20 | 0x100, false, 3}, {0x200, false, 0}, {0xffff, true, 0}};
    for (const auto& c : cases) {
        g_ulBadMask = c.ulMask;
        g_bQueryFails = c.bFails;
        EXPECT_EQ(UPDATE_MtdBadBlocks(iFd, stInfo), c.ulBad) << std::hex << c.ulMask;
    }
    stInfo.erasesize = 0;
    EXPECT_EQ(UPDATE_MtdBadBlocks(iFd, stInfo), 0u) << "no block structure, no bad blocks";
    g_ulBadMask = 0;
    g_bQueryFails = false;
    close(iFd);
}

} // namespace
