// End to end on the simulated device: a check-only run makes every check the installation
// makes before its first erase, so it refuses what the installation would fail on: a kernel one
// erase block too large for its partition, a package whose copy for the package's tool does not
// fit in the 64 MiB /tmp, an update tool built for another machine. (That it passes a package
// the installation then writes, on real flash: install_checks_mtd_test.)
#include "e2e/run_fixture.h"

namespace run_e2e {
namespace {

constexpr int kSelfSlot = 8; // four after the program slot of board profile 0
constexpr size_t kEraseBlock = 0x20000;

class RunCheckTest : public RunTest {
protected:
    // Kernel, program and web images, the built update tool, plus the case's changes.
    std::string Package(std::map<int, std::string> change)
    {
        PackageOptions o;
        o.slotFiles[3] = WriteHostFile(ScratchDir() + "/src/uImage", std::string(300000, 'k'));
        o.slotFiles[4] = WriteHostFile(ScratchDir() + "/src/program.img", std::string(500000, 'p'));
        o.slotFiles[5] = WriteHostFile(ScratchDir() + "/src/web.img", std::string(100000, 'w'));
        o.slotFiles[kSelfSlot] = FindBuilt("update");
        for (auto& [slot, file] : change) {
            o.slotFiles[slot] = file;
        }
        return MakePackage(o);
    }
};

TEST_F(RunCheckTest, RefusesWhatTheInstallationWouldFailOn)
{
    // A 32-bit ARM program header: the package's tool of a board build.
    std::string arm(4096, '\0');
    arm.replace(0, 20, std::string("\x7f" "ELF\x01\x01\x01\0\0\0\0\0\0\0\0\0\x02\0\x28\0", 20));
    struct Case {
        const char* name;
        std::map<int, std::string> change;
        const char* reason;
    } const cases[] = {
        {"kernel one erase block too large",
         {{3, WriteHostFile(ScratchDir() + "/src/big-uImage", std::string(0x800000 + kEraseBlock, 'K'))}},
         "sub image 3 (8519680 bytes) does not fit /dev/mtd4 (8388608 bytes), it is left as it is."},
        {"package too large for /tmp",
         {{4, WriteHostFile(ScratchDir() + "/src/big-program.img", std::string(66u << 20, 'P'))}},
         "does not fit in /tmp ("},
        {"update tool of another machine", {{kSelfSlot, WriteHostFile(ScratchDir() + "/src/arm-update", arm)}},
         "the package's update tool is a program for 32-bit ARM (ELF class 1, machine 40), this device runs x86-64"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // /mnt/pkg lies outside memory: the package's tool would work on a copy in /tmp.
        PlaceLocal(Package(c.change));
        RunResult r = RunUpdate({"-local", "/mnt/pkg", "all", "-check"});
        EXPECT_NE(0, r.exitStatus) << r.console;
        EXPECT_THAT(r.console, HasSubstr(c.reason)) << r.console;
        EXPECT_THAT(r.console, HasSubstr("update All.bin failed! ulRet=-1\n"));
        EXPECT_FALSE(r.rebooted);
        EXPECT_TRUE(Calls("flash_eraseall").empty());
        EXPECT_TRUE(Calls("nandwrite").empty());
        EXPECT_FALSE(DeviceFileExists("/tmp/busybox")) << "no tool unpacked";
    }

    // Without the faults the same package passes.
    PlaceLocal(Package({}));
    RunResult r = RunUpdate({"-local", "/mnt/pkg", "all", "-check"});
    EXPECT_EQ(0, r.exitStatus) << r.console;
    EXPECT_TRUE(Calls("nandwrite").empty());
}

} // namespace
} // namespace run_e2e
