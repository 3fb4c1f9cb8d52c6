// End to end on the simulated device: the OEM customization archive of a package (slot 10)
// and the language configuration from the capability file, checked on what the device's
// loadtools and flash_tool were given.
#include <gtest/gtest.h>
#include <gmock/gmock.h>
#include <unistd.h>

#include <climits>
#include <map>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "e2e_packages.h"
#include "harness/device_test.h"

namespace {

using namespace e2e_packages;

// Builds OEM archives on the host, installs them through the update tool and compares what
// loadtools and flash_tool received with the expected calls and bytes. Members become a zip, the
// zip goes into a package beside a web image, and the package is installed on the simulated
// device. The web write that follows the customization is expected to fail, so the tests look at
// messages, calls and kept file copies and not at the exit status. Device settings in the scenario
// have to be in place before the run.
struct Member {
    std::string name;     // below "oem/"
    std::string content;
};

const char* const kTemplate =
    "DEVICE_SERIAL_NUMBER:TEMPLATE-SN\n"
    "OEM_NAME:Acme Recorders\n"
    "MAC_ADDRESS:00:00:00:00:00:00\n"
    "MAC_ADDRESS_2:00:00:00:00:00:01\n"
    "no colon in this line\n"
    "\n"
    "BOARD_SERIAL_NUMBER:TEMPLATE-BSN\n"
    "OEM_URL:http://example.invalid/a:b\n";

// The serial numbers and the MAC address come from the device's nvram, while the other lines,
// including the one without a colon and the empty one, pass unchanged. The MAC_ADDRESS_2 line
// turns into a second MAC_ADDRESS line with the first address, so the nvram value starting 66:77
// must not show up.
const char* const kAdapted =
    "DEVICE_SERIAL_NUMBER:SN0001\n"
    "OEM_NAME:Acme Recorders\n"
    "MAC_ADDRESS:00:11:22:33:44:55\n"
    "MAC_ADDRESS:00:11:22:33:44:55\n"
    "no colon in this line\n"
    "\n"
    "BOARD_SERIAL_NUMBER:BSN-77\n"
    "OEM_URL:http://example.invalid/a:b\n";

// The run tests' fixture: its reader of the device tools' calls serves here too.
class CustomOemTest : public run_e2e::RunTest {
protected:
    void SetUp() override
    {
        // The base fixture is set up first, then the whole nvram list is replaced. Its identity
        // values differ from the template's, so a line that was not adapted shows in the
        // comparison with kAdapted.
        run_e2e::RunTest::SetUp();
        scenario.nvram = {"BOARD_SERIAL_NUMBER:BSN-77", "MAC_ADDRESS:00:11:22:33:44:55",
                          "MAC_ADDRESS_2:66:77:88:99:aa:bb", "DEVICE_SERIAL_NUMBER:SN0001"};
    }

    // A zip archive made with zip(1) holding the members under "oem/".
    std::string MakeZip(const std::vector<Member>& members)
    {
        // The counter is shared with Untar and gives each call its own directory, so members of an
        // earlier archive cannot slip into a later one.
        const std::string dir = ScratchDir() + "/zipsrc" + std::to_string(++m_iZips);
        for (const Member& m : members) {
            WriteHostFile(dir + "/oem/" + m.name, m.content);
        }
        const std::string zip = dir + ".zip";
        // The mkdir matters for an empty member list, where no file write has created "oem" and
        // zip would have nothing to pack. Changing into the directory makes the stored names start
        // with "oem/", which also means the zip path has to be absolute.
        const std::string cmd = "mkdir -p " + Quote(dir + "/oem") + " && cd " + Quote(dir) + " && zip -q -r " +
                                Quote(zip) + " oem";
        EXPECT_EQ(0, system(cmd.c_str())) << cmd;
        return ReadHost(zip);
    }

    // Places a package with a web image in slot 5 and the archive bytes in slot 10. The web
    // step's result does not count, so the run also ends well on a device without flash.
    void PlacePackage(const std::string& customZip)
    {
        const std::string dir = ScratchDir() + "/pkg" + std::to_string(++m_iPkgs);
        const std::string web = WriteHostFile(dir + "/web.img", std::string(4096, '\x5a'));
        const std::string custom = WriteHostFile(dir + "/custom.zip", customZip);
        const std::string out = dir + "/Program.bin";
        std::string cmd = FwpackCreateCmd(out, scenario.boardType, {{5, web}, {10, custom}});
        // A fatal failure here leaves only this helper; the calling test carries on. The device
        // path is the same for every package, so in the loops each case puts its package in the
        // place of the one before.
        ASSERT_EQ(0, system(cmd.c_str())) << cmd;
        PlaceHostFile(out, "/mnt/pkg/Program.bin");
    }

    // An activex run: the customization step, then the web write, which fails on this machine
    // (it has no flash), so the run ends as a failure after the customization.
    RunResult Install() { return RunUpdate({"-local", "/mnt/pkg", "activex", "-w"}); }
    // Seeing the web step's announcement and its failure proves that the run got past the
    // customization, whatever that step made of the archive.
    static void ExpectCustomizedThenWebFailed(const RunResult& r)
    {
        EXPECT_NE(std::string::npos, r.console.find("update web oem activex & logo......\n")) << r.console << r.log;
        EXPECT_NE(std::string::npos, r.console.find("update Activex.bin failed! ulRet=-1\n")) << r.console;
    }

    // Contents of the copies the tool kept, by the name of the file it was given.
    std::map<std::string, std::string> Kept(const std::string& tool)
    {
        std::map<std::string, std::string> out;
        for (const std::string& path : KeptFiles(tool)) {
            std::string base = path.substr(path.find_last_of('/') + 1);
            // Drops everything up to the first hyphen: "1-cfginfo.txt" would become "cfginfo.txt",
            // and a name without a hyphen stays whole because npos + 1 is 0. Two copies with the
            // same name share one entry and the later one wins, so callers check the map's size
            // too.
            out[base.substr(base.find('-') + 1)] = ReadHost(path);
        }
        return out;
    }

    // The members of a gzip-compressed tar archive's single file, unpacked on the host.
    std::string Untar(const std::string& tgz, const std::string& member)
    {
        const std::string dir = ScratchDir() + "/untar" + std::to_string(++m_iZips);
        // Writing the archive into the new directory also makes sure the directory exists, which
        // tar needs for -C.
        const std::string file = WriteHostFile(dir + "/a.tar.gz", tgz);
        std::string cmd = "tar -xzf " + Quote(file) + " -C " + Quote(dir);
        EXPECT_EQ(0, system(cmd.c_str())) << cmd;
        return ReadHost(dir + "/" + member);
    }

private:
    int m_iZips = 0;
    int m_iPkgs = 0;
};

TEST_F(CustomOemTest, ArchiveLoadsKeepTheDevicesIdentity)
{
    const std::string cfg = "@@\r\nE_CONFIG_VER:1.00\r\nOEM_LOGO:1\r\n$$\r\n";
    // The explicit length of 8 keeps the zero byte and the "logo" after it; built from the bare
    // literal, the string would end after three bytes.
    const std::string logo = std::string("\x1f\x8b\x08\0logo", 8) + std::string(300, '\xee');
    const std::string res = "PK\x03\x04 resource bundle";
    PlacePackage(MakeZip({{"manuinfo.txt", kTemplate}, {"cfginfo.txt", cfg}, {"bootlogo_non.gz", logo},
                          {"res.zip", res}}));
    RunResult r = Install();
    ExpectCustomizedThenWebFailed(r);

    // Comparing whole vectors pins the order and rules out extra calls. The manufacturer data is
    // loaded from a rewritten copy, manuinfoTmp.txt, while cfginfo.txt is loaded under its own
    // name.
    EXPECT_EQ((std::vector<std::string>{"loadtools /tmp/oem/manuinfoTmp.txt ManuInfo",
                                        "loadtools /tmp/oem/cfginfo.txt CfgInfo"}),
              Calls("loadtools"));
    EXPECT_EQ((std::vector<std::string>{"flash_tool w /tmp/bootlogo_non.gz", "flash_tool w /tmp/res_compress.tar.gz"}),
              Calls("flash_tool"));
    std::map<std::string, std::string> loaded = Kept("loadtools");
    // Stops the test when a copy is missing, since operator[] would quietly add an empty string
    // for the absent name.
    ASSERT_EQ(2U, loaded.size());
    EXPECT_EQ(kAdapted, loaded["manuinfoTmp.txt"]);
    EXPECT_EQ(cfg, loaded["cfginfo.txt"]);
    std::map<std::string, std::string> flashed = Kept("flash_tool");
    ASSERT_EQ(2U, flashed.size());
    EXPECT_EQ(logo, flashed["bootlogo_non.gz"]);
    // The resource bundle reaches flash_tool wrapped in a compressed tar, so it is unpacked before
    // comparing; the logo is passed on byte for byte.
    EXPECT_EQ(res, Untar(flashed["res_compress.tar.gz"], "res.zip"));
    // This message marks the attempt, not a fault: it is expected here with the file present and
    // also in the "no manuinfo" case below.
    EXPECT_THAT(r.log, HasSubstr("]UPDATE_LoadManuInfo file : /tmp/oem/manuinfo.txt.\n"));
    EXPECT_THAT(r.log, Not(HasSubstr("Info failed.")));
    EXPECT_THAT(r.log, Not(HasSubstr("]UPDATE_LoadLogoFile")));
    EXPECT_THAT(r.log, Not(HasSubstr("load custom failed.")));
    EXPECT_THAT(r.log, HasSubstr("]update web oem activex & logo......\n"));
}

TEST_F(CustomOemTest, MissingFilesAreSkippedAndFailedLoadsDoNotStopTheOthers)
{
    const std::string cfg = "@@\r\nE_CONFIG_VER:1.00\r\n$$\r\n";
    // Each case lists the archive members, then the exact tool calls and the log lines they must
    // lead to. An empty call list means the tool must not run at all, while an empty log list
    // checks nothing.
    struct {
        const char* pszName;
        std::vector<Member> members;
        int iFailLoadtools;  // planted loadtools failures
        std::vector<std::string> loadtools;
        std::vector<std::string> flashTool;
        std::vector<std::string> logged;
    } const cases[] = {
        {"no manuinfo", {{"cfginfo.txt", cfg}, {"bootlogo_non.gz", "logo"}, {"res.zip", "res"}}, 0,
         {"loadtools /tmp/oem/cfginfo.txt CfgInfo"},
         {"flash_tool w /tmp/bootlogo_non.gz", "flash_tool w /tmp/res_compress.tar.gz"},
         {"]UPDATE_LoadManuInfo file : /tmp/oem/manuinfo.txt.\n"}},
        {"only the template", {{"manuinfo.txt", kTemplate}}, 0, {"loadtools /tmp/oem/manuinfoTmp.txt ManuInfo"}, {}, {}},
        {"empty oem directory", {}, 0, {}, {}, {}},
        {"both loads refused", {{"manuinfo.txt", kTemplate}, {"cfginfo.txt", cfg}, {"bootlogo_non.gz", "logo"}}, 2,
         {"loadtools /tmp/oem/manuinfoTmp.txt ManuInfo", "loadtools /tmp/oem/cfginfo.txt CfgInfo"},
         {"flash_tool w /tmp/bootlogo_non.gz"},
         {"]UPDATE_LoadManuInfo failed.\n", "]UPDATE_LoadCfgInfo failed.\n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszName);
        PlacePackage(MakeZip(c.members));
        // The planted count of 2 covers both loads of the last case, so the logo write that
        // follows shows that neither refusal ended the customization.
        if (c.iFailLoadtools > 0) {
            PlantFailure("loadtools", c.iFailLoadtools, 3);
        }
        RunResult r = Install();
        ExpectCustomizedThenWebFailed(r);
        EXPECT_EQ(c.loadtools, Calls("loadtools"));
        EXPECT_EQ(c.flashTool, Calls("flash_tool"));
        for (const std::string& msg : c.logged) {
            EXPECT_THAT(r.log, HasSubstr(msg));
        }
        // That message belongs to an archive that could not be unpacked; a missing member or a
        // refused load must not produce it.
        EXPECT_THAT(r.log, Not(HasSubstr("load custom failed.")));
    }
}

// An archive unzip cannot read, and one with a member that would land outside "/tmp" (made
// with python's zipfile, which keeps the name as given): neither is extracted, the
// installation goes on.
TEST_F(CustomOemTest, ArchiveThatCannotBeUnzippedIsLoggedAndTheInstallGoesOn)
{
    const std::string hostile = ScratchDir() + "/hostile.zip";
    // The harmless member is written first, so an extraction that stopped only at the second one
    // would leave cfginfo.txt behind. Unpacked in /tmp, "oem/../../escape.txt" would resolve to
    // /escape.txt. Both paths are checked after each run.
    const std::string make = "python3 -c 'import sys, zipfile\n"
                             "with zipfile.ZipFile(sys.argv[1], \"w\") as z:\n"
                             "    z.writestr(\"oem/cfginfo.txt\", \"@@\")\n"
                             "    z.writestr(zipfile.ZipInfo(\"oem/../../escape.txt\"), \"out\")' " +
                             Quote(hostile);
    ASSERT_EQ(0, system(make.c_str())) << make;
    const struct {
        const char* pszName;
        std::string archive;
    } cases[] = {
        {"not a zip", "this is no zip archive at all"},
        {"member outside /tmp", ReadHost(hostile)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszName);
        PlacePackage(c.archive);
        RunResult r = Install();
        ExpectCustomizedThenWebFailed(r);
        EXPECT_THAT(r.log, HasSubstr("]tar file /tmp/custom.zip failed.\n"));
        EXPECT_THAT(r.log, HasSubstr("]load custom failed.\n"));
        EXPECT_TRUE(Calls("loadtools").empty());
        EXPECT_TRUE(Calls("flash_tool").empty());
        EXPECT_THAT(r.log, HasSubstr("]update web oem activex & logo......\n"));
        EXPECT_EQ("", DeviceFile("/escape.txt"));
        EXPECT_EQ("", DeviceFile("/tmp/oem/cfginfo.txt"));
    }
    // Looks at the unzip calls after the loop, when the archive with the outside member was the
    // last one installed. With -d unzip is told where to extract, so no such call may have been
    // made.
    EXPECT_THAT(Calls("unzip"), Not(testing::Contains(HasSubstr(" -d "))));
}

// The body is inserted as it stands, without escaping, so callers pass finished XML elements.
std::string DevCap(const std::string& body)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<DeviceCap>\n" + body + "\n</DeviceCap>\n";
}

TEST_F(CustomOemTest, LanguageConfigurationReachesLoadtoolsAndIsRemoved)
{
    const std::string head = "@@\r\nE_CONFIG_VER:1.00\r\n";
    // The expected results fit a mask of four 32-bit words in which language n is bit n % 32 of
    // word n / 32. Support 3 has bits 0 and 1, so 1 is accepted and 2 refused; 33 is bit 1 of the
    // second word, which "0,2" sets. Missing words count as 0 and a fifth is dropped. The log
    // shows the words in decimal, the file in hexadecimal, and 257 is taken as 1, its low eight
    // bits.
    struct {
        const char* pszName;
        std::string devcap;  // empty: no capability file
        std::string loaded;  // empty: no load
        std::string logged;
    } const cases[] = {
        {"1 and 3", DevCap("<ACustomCfg SupportLanguage=\"3\"/><CurLanguage>1</CurLanguage>"),
         head + "DEFAULT_LANGUAGE:EN\r\nSUPPORT_LANGUAGE:3,0,0,0\r\n$$\r\n", "]Get xml language default:1, support:3,0,0,0.\n"},
        {"2 and 3", DevCap("<ACustomCfg SupportLanguage=\"3\"/><CurLanguage>2</CurLanguage>"), "",
         "]Default language(2) is not in support language(3/0/0/0).\n"},
        {"33 in 0,2", DevCap("<Ui><ACustomCfg SupportLanguage=\"0,2\"/></Ui><Ui><CurLanguage>33</CurLanguage></Ui>"),
         head + "DEFAULT_LANGUAGE:KK\r\nSUPPORT_LANGUAGE:0,2,0,0\r\n$$\r\n", "]Get xml language default:33"},
        {"ffffffff", DevCap("<ACustomCfg SupportLanguage=\"4294967295,0,0,0\"/><CurLanguage>5</CurLanguage>"),
         head + "DEFAULT_LANGUAGE:FR\r\nSUPPORT_LANGUAGE:ffffffff,0,0,0\r\n$$\r\n", "support:4294967295,0,0,0."},
        {"five numbers", DevCap("<ACustomCfg SupportLanguage=\"2,0,0,1,9\"/><CurLanguage>1</CurLanguage>"),
         head + "DEFAULT_LANGUAGE:EN\r\nSUPPORT_LANGUAGE:2,0,0,1\r\n$$\r\n", "support:2,0,0,1."},
        {"257", DevCap("<ACustomCfg SupportLanguage=\"3\"/><CurLanguage>257</CurLanguage>"),
         head + "DEFAULT_LANGUAGE:EN\r\nSUPPORT_LANGUAGE:3,0,0,0\r\n$$\r\n", "]Get xml language default:1,"},
        {"no elements", DevCap("<Other/>"), "", "]Default and support language are inexistence.\n"},
        {"no file", "", "", "]/var/devcap/devcap.xml inexistence\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszName);
        // The scenario lives on from case to case, so the optional has to be cleared; otherwise
        // "no file" would run with the capability file of the case before it.
        if (c.devcap.empty()) {
            scenario.devcap.reset();
        } else {
            scenario.devcap = c.devcap;
        }
        // The archive holds only an empty "oem" directory, so a loadtools call can come only from
        // the language configuration.
        PlacePackage(MakeZip({}));
        RunResult r = Install();
        ExpectCustomizedThenWebFailed(r);
        EXPECT_THAT(r.log, HasSubstr(c.logged));
        if (c.loaded.empty()) {
            EXPECT_TRUE(Calls("loadtools").empty());
        } else {
            EXPECT_EQ((std::vector<std::string>{"loadtools /tmp/cfginfo.txt CfgInfo"}), Calls("loadtools"));
            std::map<std::string, std::string> kept = Kept("loadtools");
            ASSERT_EQ(1U, kept.size());
            EXPECT_EQ(c.loaded, kept["cfginfo.txt"]);
        }
        // Checked for the refused cases as well: the temporary file must be gone whether or not it
        // was loaded.
        EXPECT_FALSE(DeviceFileExists("/tmp/cfginfo.txt"));
    }
}

}  // namespace
