// End to end on the simulated device without flash: a boot-loader update that needs the boot
// environment repair fails cleanly when the environment device is missing, and one that does
// not need it says so and goes on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "harness/device_test.h"
#include "run_fixture.h"

namespace {

using devsim_test::DeviceTest;
using devsim_test::RunResult;
using testing::HasSubstr;
using testing::Not;

// Drives a boot-loader update from start to finish and judges it by the exit status, log and
// recorded nandwrite calls. One fixture method gives the simulated device its installed versions,
// packs a dummy boot loader, puts the package on the device and runs the update. Both tests
// publish the same version, so only the device's installed inner version decides whether the
// environment repair is wanted.
std::string FindFwpack() { return run_e2e::FindBuilt("fwpack"); }

class CustomEnvTest : public DeviceTest {
protected:
    RunResult UpdateBootLoader(const std::string& inner, const std::string& pub)
    {
        // ADD_FAILURE is not fatal: the test is marked failed but the update still runs, because a
        // method that returns a RunResult cannot use the ASSERT macros.
        if (HasMtd(2)) {
            ADD_FAILURE() << "this test wants a device without flash";
        }
        scenario.versionFile = "PUB:A0101P01\nNEW:A0101P01\nINN:" + inner + "\nBUILD:2014-05-20 10:31:07\n";
        const std::string dir = ScratchDir() + "/pkg";
        const std::string uboot = WriteHostFile(dir + "/u-boot.bin", std::string(4096, '\xb0'));
        const std::string out = dir + "/Program.bin";
        const std::string cmd = FindFwpack() + " create -o " + out + " --inner X1 --pub " + pub + " --board " +
                                scenario.boardType + " --slot 0=" + uboot;
        EXPECT_EQ(0, system(cmd.c_str())) << cmd;
        PlaceHostFile(out, "/mnt/pkg/Program.bin");
        return RunUpdate({"-local", "/mnt/pkg", "u-boot", "-f", "-w"});
    }
};

TEST_F(CustomEnvTest, MissingEnvironmentDeviceEndsTheUpdate)
{
    RunResult r = UpdateBootLoader("HKTWA714M050C46.3", "R1A21P01");
    EXPECT_NE(0, r.exitStatus) << r.console << r.log;
    EXPECT_THAT(r.log, HasSubstr("]Image need to update env\n"));
    EXPECT_THAT(r.log, HasSubstr("]Failed to open /dev/mtd2\n"));
    // The repair must fail before any boot-loader write, so the loading message and nandwrite
    // calls have to be absent.
    EXPECT_THAT(r.log, HasSubstr("\nfailed to update back env iRet -1."));
    EXPECT_THAT(r.log, Not(HasSubstr("loading u-boot.bin")));
    EXPECT_TRUE(JournalOf("nandwrite").empty());
}

TEST_F(CustomEnvTest, OtherFirmwareLinesNeedNoRepair)
{
    RunResult r = UpdateBootLoader("V2.0.1.0", "R1A21P01");
    EXPECT_THAT(r.log, HasSubstr("\nno need to update envcrc bakenvcrc. "));
    EXPECT_THAT(r.log, Not(HasSubstr("Failed to open /dev/mtd2")));
}

}  // namespace
