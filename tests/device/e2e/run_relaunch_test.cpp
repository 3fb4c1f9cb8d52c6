// End to end on the simulated device: a command line this tool does not take hands the run
// to the update tool inside the package (here the built update itself, packed with fwpack).
#include "e2e/run_fixture.h"
#include "e2e/script_tool.h"

namespace run_e2e {
namespace {

constexpr int kSelfSlot = 8; // four after the program slot of board profile 0

class RunRelaunchTest : public RunTest {
protected:
    std::string ToolPackage(bool flip = false)
    {
        PackageOptions o;
        o.slotFiles[3] = WriteHostFile(ScratchDir() + "/src/uImage", std::string(8192, '\x5a'));
        o.slotFiles[kSelfSlot] = FindBuilt("update");
        o.flipBodyByte = flip;
        return MakePackage(o);
    }
};

TEST_F(RunRelaunchTest, UnknownWordRunsThePackagesToolWithTheWordPassedOn)
{
    PlaceLocal(ToolPackage());
    RunResult r = RunUpdate({"-local", "/mnt/pkg", "all", "-w", "-web", "http://example.invalid/fw"});
    // The package's tool is this same program: it does not take "-web" either, and as the
    // last stage it shows the usage instead of handing over again.
    EXPECT_EQ(255, r.exitStatus) << r.console;
    EXPECT_THAT(r.console, HasSubstr("Launch update cmd (/tmp/busybox update -local "
                                     "'/mnt/pkg/' 'all' '-w' '-web' 'http://example.invalid/fw' -loop)\n"));
    EXPECT_THAT(r.console, HasSubstr("unknown words: -web http://example.invalid/fw \n"));
    EXPECT_THAT(r.console, HasSubstr("Usage: update PROTOCOL"));
    EXPECT_TRUE(ReadHost(FindBuilt("update")) == DeviceFile("/tmp/busybox")) << "the package's tool was unpacked";
    EXPECT_EQ("", r.log) << "the relaunch runs before any log is opened";
    EXPECT_FALSE(r.rebooted);
}

TEST_F(RunRelaunchTest, PackageFetchedOverTftpIsRelaunchedFromItsTemporaryCopy)
{
    WriteHostFile(TftpDir() + "/Program.bin", ReadHost(ToolPackage()));
    RunResult r = RunUpdate({"-tftp", "127.0.0.1", "all", "-web", "x"});
    EXPECT_EQ(255, r.exitStatus) << r.console;
    EXPECT_THAT(r.console, HasSubstr("/tmp/busybox update -local '/tmp/' 'all' '-web' 'x' -loop)\n"));
    EXPECT_THAT(r.console, HasSubstr("unknown words: -web x \n"));
    EXPECT_TRUE(ReadHost(FindBuilt("update")) == DeviceFile("/tmp/busybox")) << "the package's tool was unpacked";
    EXPECT_EQ(1u, Calls("tftp").size()) << "fetched once";
    EXPECT_FALSE(r.rebooted);
}

TEST_F(RunRelaunchTest, RefusedRelaunchesLaunchNothing)
{
    struct Case {
        const char* name;
        bool placePackage;
        bool flip;
        std::vector<std::string> args;
        int status;
        const char* message;
    } const cases[] = {
        {"no server address", false, false, {"-web", "http://example.invalid/fw"}, 255, "Usage: update PROTOCOL"},
        {"flipped package byte", true, true, {"-local", "/mnt/pkg", "all", "-web", "x"}, 252,
         "package checksum does not match its head"},
        {"no package", false, false, {"-local", "/mnt/none", "all", "-web", "x"}, 240, "update failed! please try again!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.placePackage) {
            PlaceLocal(ToolPackage(c.flip));
        }
        RunResult r = RunUpdate(c.args);
        EXPECT_EQ(c.status, r.exitStatus) << r.console;
        EXPECT_THAT(r.console, HasSubstr(c.message));
        EXPECT_THAT(r.console, Not(HasSubstr("Launch update cmd")));
        EXPECT_FALSE(DeviceFileExists("/tmp/busybox"));
        EXPECT_FALSE(r.rebooted);
    }
}

TEST_F(RunRelaunchTest, HostileWordsRunNoCommand)
{
    PlaceLocal(ToolPackage());
    RunResult r = RunUpdate({"-local", "/mnt/pkg", "all", "$(touch /tmp/canary)", "`touch /tmp/canary`",
                             "a;touch${IFS}/tmp/canary", "'", "\"&&touch\"", "|touch", ">/tmp/canary"});
    EXPECT_EQ(255, r.exitStatus) << r.console;
    EXPECT_THAT(r.console, HasSubstr("Launch update cmd ("));
    EXPECT_THAT(r.console, HasSubstr("unknown words: $(touch /tmp/canary) `touch /tmp/canary` "
                                     "a;touch${IFS}/tmp/canary ' \"&&touch\" |touch >/tmp/canary \n"));
    EXPECT_FALSE(DeviceFileExists("/tmp/canary"));
}

TEST_F(RunRelaunchTest, CheckOnlyRunHandsOnCheckAndEachWordWhole)
{
    // The package's tool records the words it got. Words holding blanks, a tab, nothing, or
    // "-f" after a blank must reach it as single words, with "-check", so that no value adds
    // an option and the check-only run stays one.
    const std::string recorder = WriteHostFile(ScratchDir() + "/src/recorder",
                                               e2e_tool::ScriptTool(FindBuilt("testtools/script_tool"), 
                                                   "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > /tmp/tool_args\n"));
    PackageOptions o;
    o.slotFiles[3] = WriteHostFile(ScratchDir() + "/src/uImage", std::string(8192, '\x5a'));
    o.slotFiles[kSelfSlot] = recorder;
    PlaceLocal(MakePackage(o));
    struct Case {
        const char* name;
        std::vector<std::string> words; // after "-local /mnt/pkg all -check"
        std::string handed;             // what the tool got after "update -local /mnt/pkg/ all"
    } const cases[] = {
        {"blank then -f", {" -f"}, "[-check]\n[ -f]\n"},
        {"a tab", {"\t"}, "[-check]\n[\t]\n"},
        {"an empty word and -f", {"", "-f"}, "[-f]\n[-check]\n[]\n"},
        {"words with blanks", {"-w x", "a b -f -loop"}, "[-check]\n[-w x]\n[a b -f -loop]\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"-local", "/mnt/pkg", "all", "-check"};
        args.insert(args.end(), c.words.begin(), c.words.end());
        RunResult r = RunUpdate(args);
        EXPECT_EQ(0, r.exitStatus) << r.console;
        EXPECT_EQ("[update]\n[-local]\n[/mnt/pkg/]\n[all]\n" + c.handed + "[-loop]\n", DeviceFile("/tmp/tool_args"));
        EXPECT_TRUE(Calls("nandwrite").empty());
        EXPECT_THAT(r.console, Not(HasSubstr("Begin write flash")));
        EXPECT_FALSE(r.rebooted);
        EXPECT_FALSE(r.reset);
    }
}

TEST_F(RunRelaunchTest, CheckOnlyRunOfThePackagesOwnToolInstallsNothing)
{
    // The real tool as the package's tool: with "-check" handed on it stays a check run (it
    // refuses the word it does not know either) and nothing is written.
    PlaceLocal(ToolPackage());
    RunResult r = RunUpdate({"-local", "/mnt/pkg", "all", "-check", " -f"});
    EXPECT_EQ(255, r.exitStatus) << r.console;
    EXPECT_THAT(r.console, HasSubstr("/tmp/busybox update -local '/mnt/pkg/' 'all' '-check' ' -f' -loop)\n"));
    EXPECT_TRUE(Calls("nandwrite").empty());
    EXPECT_THAT(r.console, Not(HasSubstr("Begin write flash")));
    EXPECT_FALSE(r.rebooted);
}

} // namespace
} // namespace run_e2e
