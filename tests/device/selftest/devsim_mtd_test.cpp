// The simulated device inside the MTD VM: the VM's partitions are the
// device's /dev/mtdN, and the harness reads them back after the run.
#include "harness/device_test.h"

#include <random>

using devsim_test::DeviceTest;

namespace {

class DevsimMtd : public DeviceTest {};

TEST_F(DevsimMtd, DeviceWritesAPartitionTheHarnessReadsBack)
{
    ASSERT_TRUE(HasMtd(4)) << "run inside the VM (devvm --nand)";
    std::mt19937 gen(7);
    std::string image(9000, '\0');
    for (auto &c : image) c = static_cast<char>(gen());
    PlaceFile("/tmp/image.bin", image);
    auto r = RunShell("flash_eraseall /dev/mtd4 >/dev/null && "
                      "/usr/sbin/nandwrite -p /dev/mtd4 -g 100 -l 5000 -m /tmp/image.bin && echo written");
    ASSERT_EQ(r.console, "written\n");
    EXPECT_EQ(MtdSize(4), 64u * 128 * 1024);
    EXPECT_TRUE(ReadMtd(4, 0, 5000) == image.substr(100, 5000));
    EXPECT_EQ(JournalOf("nandwrite").size(), 1u);
    // The table of the machine's partitions is the device's.
    EXPECT_EQ(devsim_test::Lines(DeviceFile("/proc/mtd")).size(), 1u + 8u + (HasMtd(8) ? 1u : 0u));
}

TEST_F(DevsimMtd, NvramDriverWorksOnTheVmKernel)
{
    // A copy in the device: its /tmp, where a checkout may lie, holds nothing of the host.
    PlaceHostFile(NVRAM_HELPER, "/usr/bin/nvram_helper");
    auto r = RunShell("nvram_helper /dev/hal_nvram sync_mmap 1");
    EXPECT_EQ(r.console, "ok\n");
    EXPECT_EQ(NvramSets(), (std::vector<std::string>{"sync_mmap=1"}));
}

} // namespace
