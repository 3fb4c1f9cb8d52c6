// A hand-over that lasts longer than the calling stage's stall limit, on the simulated device:
// while the package's tool makes progress the calling stage keeps waiting and ends well; when
// that tool stalls, the calling stage gives up (-5) and reboots.
//
// Time runs 50 times faster for the update (libfaketime), so the stall limit of 600 polls is
// about 12 s; the package's stand-in tool runs in real time and posts a new rate every 3 s.
#include "harness/device_test.h"
#include "e2e/script_tool.h"

#include "e2e/flash_e2e.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

namespace {

using devsim_test::DeviceTest;
using flash_e2e::FindBuilt;
using flash_e2e::Tail;
using devsim_test::RunResult;
using testing::HasSubstr;

class LongHandOver : public DeviceTest {
protected:
    /// Package whose update tool is a script running body in real time.
    void PlacePackage(const std::string& body)
    {
        const std::string dir = ScratchDir() + "/pkg";
        const std::string tool = WriteHostFile(dir + "/busybox", e2e_tool::ScriptTool(FindBuilt("testtools/script_tool"), "exec env -u LD_PRELOAD sh -c '" + body + "'\n"));
        const std::string cmd = FindBuilt("fwpack") + " create -o " + dir + "/Program.bin --inner V5.0.0.1 --pub A0101P02" +
                                " --board NVR-SIM --slots 11 --slot 8=" + tool;
        ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
        PlaceHostFile(dir + "/Program.bin", "/mnt/pkg/Program.bin");
        options.faketime = "+0 x50";
        options.timeoutSec = 180;
    }
};

TEST_F(LongHandOver, CallerKeepsWaitingWhileTheNewToolMakesProgress)
{
    PlacePackage("for r in 60 65 70 80 85 90 95 99 100; do sleep 3; printf $r > /tmp/update_rate.log; done");
    RunResult r = RunUpdate({"-local", "/mnt/pkg", "all", "-w"});
    EXPECT_EQ(r.exitStatus, 0) << Tail(r.console) << Tail(r.log);
    EXPECT_FALSE(r.rebooted);
    EXPECT_THAT(r.console, HasSubstr("Launch update cmd ("));
    EXPECT_EQ(r.progress.value_or(""), "100");
}

TEST_F(LongHandOver, CallerGivesUpWhenTheNewToolStalls)
{
    PlacePackage("printf 60 > /tmp/update_rate.log; sleep 20");
    scenario.rebootEnds = false;
    RunResult r = RunUpdate({"-local", "/mnt/pkg", "all", "-w"});
    EXPECT_EQ(r.exitStatus, 256 - 5) << Tail(r.console) << Tail(r.log);
    EXPECT_TRUE(r.rebooted);
    EXPECT_THAT(r.console, HasSubstr("Update failed. System reboot soon..."));
}

} // namespace
