// End to end on the simulated device: links, links to nowhere, FIFOs, directories and read-only
// files planted at the tool's fixed working paths in /tmp before a run. No file outside /tmp
// changes, no run hangs (the device is ended after a bound), and each run ends either well or
// with the failure of the step whose path could not be made right.
#include <sys/stat.h>

#include "e2e/planted_kinds.h"
#include "e2e/e2e_packages.h"
#include "e2e/run_fixture.h"
#include "e2e/script_tool.h"

namespace run_e2e {
namespace {

using planted::Kind;
using planted::kCreated;
using planted::kKinds;
using planted::kVictim;

enum class Stage { CheckTftp, Install, HandOver, HandOverTftp, InstallCustom, InstallDevcap };

struct Row {
    const char* pszName;
    const char* pszPath;
    Stage eSetup;
    bool bWritten;             // the run writes the path: afterwards it is a plain file or gone
    // A directory there: the step's failure (the message; nullptr: the run still ends well).
    const char* pszDirFailure;
};

const Row kRows[] = {
    {"FetchedPackage", "/tmp/Program.bin", Stage::CheckTftp, true, "load bin file failed! please try again!"},
    {"OwnTools", "/tmp/busybox", Stage::Install, true, "exec cmd cp  -f "},
    {"HandedOverTool", "/tmp/busybox", Stage::HandOver, true, "unpack update to /tmp/busybox failed."},
    {"SecondName", "/tmp/lnAll.bin", Stage::HandOverTftp, true, nullptr},
    // The archive is checked and extracted from its private copy: nothing under the name is used.
    {"CustomArchive", "/tmp/custom.zip", Stage::InstallCustom, false, nullptr},
    {"ProgressFile", "/tmp/update_rate.log", Stage::Install, true, nullptr},
    {"CapabilityFile", "/tmp/cfginfo.txt", Stage::InstallDevcap, true, nullptr},
    {"InstalledCopy", "/tmp/update", Stage::Install, false, nullptr},
};

std::string Replace(std::string text, const std::string& from, const std::string& to)
{
    for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
        text.replace(pos, from.size(), to);
    }
    return text;
}

class PlantedTest : public RunTest, public testing::WithParamInterface<Row> {
protected:
    // Package with a configuration image, plus the images of an "all" run for a check-only run,
    // plus the given slots; placed in /mnt/pkg and served by TFTP. The installs are configuration
    // runs on a plain UBI system, which empty /var/runtime and write no flash, and the hand-overs
    // carry no image the stand-in tool would have to write, so they end well on this machine.
    void PlacePackage(std::vector<std::pair<int, std::string>> slots, bool bAllImages = false)
    {
        const std::string dir = ScratchDir() + "/pkg";
        for (int slot : {2, 3, 4, 5}) {
            if (slot == 2 || bAllImages) {
                slots.emplace_back(slot, WriteHostFile(dir + "/img" + std::to_string(slot), std::string(4096, '\x5a')));
            }
        }
        const std::string out = dir + "/Program.bin";
        const std::string cmd = e2e_packages::FwpackCreateCmd(out, scenario.boardType, slots);
        ASSERT_EQ(0, system(cmd.c_str())) << cmd;
        PlaceHostFile(out, "/mnt/pkg/Program.bin");
        WriteHostFile(TftpDir() + "/Program.bin", ReadHost(out));
    }

    std::vector<std::string> Args(Stage eSetup)
    {
        const std::string dir = ScratchDir() + "/pkg";
        // The package's tool: a stand-in that ends well at once.
        const std::string tool = dir + "/tool";
        switch (eSetup) {
        case Stage::CheckTftp:
            PlacePackage({}, true);
            return {"-tftp", "127.0.0.1", "all", "-check"};
        case Stage::HandOver:
            PlacePackage({{8, WriteHostFile(tool, e2e_tool::ScriptTool(FindBuilt("testtools/script_tool"), "exit 0\n"))}});
            return {"-local", "/mnt/pkg", "all", "-w"};
        case Stage::HandOverTftp:
            PlacePackage({{8, WriteHostFile(tool, e2e_tool::ScriptTool(FindBuilt("testtools/script_tool"), "exit 0\n"))}});
            return {"-tftp", "127.0.0.1", "all", "-w"};
        case Stage::InstallCustom:
            PlacePackage({{10, WriteHostFile(dir + "/custom.zip", "not an archive")}});
            scenario.fs = "ubi";
            return {"-local", "/mnt/pkg", "config", "-w"};
        case Stage::InstallDevcap:
            scenario.devcap = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<DevCap>\n<ACustomCfg SupportLanguage=\"3\"/>"
                              "<CurLanguage>1</CurLanguage>\n</DevCap>\n";
            PlacePackage({});
            scenario.fs = "ubi";
            return {"-local", "/mnt/pkg", "config", "-w"};
        case Stage::Install:
            break;
        }
        PlacePackage({});
        scenario.fs = "ubi";
        return {"-local", "/mnt/pkg", "config", "-w"};
    }

    // lstat of a device path on the host (a link there is not followed into the host).
    bool DeviceLstat(const std::string& path, struct stat* pst) const
    {
        return lstat((RootDir() + path).c_str(), pst) == 0;
    }
};

TEST_P(PlantedTest, EveryKindEndsWithoutHangOrWriteOutside)
{
    const Row& row = GetParam();
    const std::vector<std::string> args = Args(row.eSetup);
    PlaceFile(kVictim, "keep me\n");
    options.timeoutSec = 60;
    options.faketime = "+0 x20"; // an install's one-second polls and pauses
    for (const Kind& k : kKinds) {
        SCOPED_TRACE(k.pszName);
        std::string line = Replace(k.pszPlant, "P", row.pszPath) + " && exec update";
        for (const std::string& a : args) {
            line += " " + Quote(a);
        }
        RunResult r = RunShell(line);
        const bool bDir = std::string(k.pszName) == "directory";
        ASSERT_FALSE(r.timedOut) << "the run hung\n" << r.console << r.log;
        EXPECT_EQ("keep me\n", DeviceFile(kVictim));
        struct stat st = {};
        EXPECT_FALSE(DeviceLstat(kCreated, &st)) << "a file was made outside /tmp";
        if (bDir && row.pszDirFailure != nullptr) {
            EXPECT_THAT(r.console + r.log, HasSubstr(row.pszDirFailure));
            EXPECT_NE(0, r.exitStatus);
            // A check-only run never reboots; a failed install always does.
            EXPECT_EQ(row.eSetup != Stage::CheckTftp, r.rebooted) << r.console;
            EXPECT_TRUE(Calls("nandwrite").empty()) << "nothing written after the failed step";
            continue;
        }
        EXPECT_EQ(0, r.exitStatus) << r.console << r.log;
        EXPECT_FALSE(r.rebooted);
        if (row.bWritten && !bDir && DeviceLstat(row.pszPath, &st)) {
            EXPECT_TRUE(S_ISREG(st.st_mode)) << row.pszPath << " is still what was planted";
            EXPECT_EQ(1u, st.st_nlink);
        }
        if (row.eSetup != Stage::CheckTftp) {
            // The flash tools ran from a program of the tool's own, nothing planted.
            ASSERT_TRUE(DeviceLstat("/tmp/busybox", &st));
            EXPECT_TRUE(S_ISREG(st.st_mode));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(FixedPaths, PlantedTest, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<Row>& info) { return std::string(info.param.pszName); });

} // namespace
} // namespace run_e2e
