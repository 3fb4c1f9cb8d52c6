// The configuration step on the simulated device, whose /var/runtime is a mount of its own: the
// installer remounts it read-only where a flash file system holds it, and the UBI runtime's reset
// ("rm -rf /var/runtime/*") that follows then removes nothing. The configuration step failed:
// the run fails for its callers (no success line, the progress file's failure value), and the
// log says that the files stayed.
#include "e2e/run_fixture.h"

#include <ostream>

namespace {

using run_e2e::HasSubstr;
using run_e2e::Not;
using run_e2e::RunResult;

struct ConfigCase {
    const char* pszName;
    const char* pszFs;
    bool bRemountedReadOnly; // the installer's remount applies (yaffs2, jffs2)
};

// Test names and failure messages show the case by its name.
void PrintTo(const ConfigCase& c, std::ostream* os)
{
    *os << c.pszName;
}

const ConfigCase kCases[] = {
    {"Yaffs2WithUbiRuntime", "yaffs2", true},
    {"Jffs2WithUbiRuntime", "jffs2", true},
    {"PlainUbi", "ubi", false},
};

class ConfigStepOnDevice : public run_e2e::RunTest, public ::testing::WithParamInterface<ConfigCase> {};

TEST_P(ConfigStepOnDevice, ResetOfTheRuntimeVolumeAfterTheRemount)
{
    const ConfigCase& c = GetParam();
    scenario.fs = c.pszFs;
    scenario.ubiRuntime = true;
    run_e2e::PackageOptions o;
    o.slotFiles[2] = WriteHostFile(ScratchDir() + "/src/config.img", std::string(4096, 'c'));
    PlaceLocal(MakePackage(o));
    PlaceFile("/var/runtime/settings.db", "settings");

    scenario.rebootEnds = false; // a failed run reboots: recorded, the run goes on to its end
    options.faketime = "+0 x20";  // the reboot line's pauses
    RunResult r = RunShell("update -local /mnt/pkg config -w -loop; echo \"status=$?\"; cat /tmp/update_rate.log");
    EXPECT_THAT(r.console, HasSubstr("rm -rf /var/runtime/*.\n"));
    EXPECT_EQ(DeviceFileExists("/var/runtime/settings.db"), c.bRemountedReadOnly);
    EXPECT_EQ(StateLines("remounts").size(), c.bRemountedReadOnly ? 1u : 0u);
    if (c.bRemountedReadOnly) {
        EXPECT_THAT(r.log, HasSubstr("rm -rf /var/runtime/* failed with status 1: the runtime files stay."));
        EXPECT_THAT(r.console, HasSubstr("Read-only file system"));
        EXPECT_THAT(r.console, HasSubstr("update Config.bin failed! ulRet=-1\n"));
        EXPECT_THAT(r.console, Not(HasSubstr("update config success!")));
        EXPECT_THAT(r.console, Not(HasSubstr("status=0\n")));
        EXPECT_THAT(r.console, testing::EndsWith("\n101"));
    } else {
        EXPECT_THAT(r.log, Not(HasSubstr("the runtime files stay")));
        EXPECT_THAT(r.console, HasSubstr("update config success!\n"));
        EXPECT_THAT(r.console, HasSubstr("status=0\n"));
        EXPECT_THAT(r.console, testing::EndsWith("\n100"));
    }
}

INSTANTIATE_TEST_SUITE_P(FileSystems, ConfigStepOnDevice, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.pszName); });

} // namespace
