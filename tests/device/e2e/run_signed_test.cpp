// End to end on the simulated device: a tool built with trusted keys (update_signed, test keys
// 1 and 2) runs or writes only packages signed by one of them, in check-only runs, through the
// relaunch and on forced installs; a tool without keys takes signed packages as before. The
// events of the check-only runs name a refusal by the signature as such.
#include "e2e/events_fixture.h"

#include "update_package.h"
#include "update_sign.h"

namespace run_e2e {
namespace {

constexpr int kSelfSlot = 8; // four after the program slot of board profile 0

enum class Tamper { None, Body, Head, Tool };

struct SignedCase {
    const char* name;
    int key; // 0: unsigned
    Tamper tamper;
    bool accepted;
    const char* logLine; // the signature's log line (the fingerprint follows "key ")
};

const SignedCase kCases[] = {
    {"key 1", 1, Tamper::None, true, "package signature good, key "},
    {"key 2", 2, Tamper::None, true, "package signature good, key "},
    {"key not built in", 3, Tamper::None, false, "package signature refused: unknown key, key "},
    {"unsigned", 0, Tamper::None, false, "package signature refused: no signature."},
    {"kernel byte", 1, Tamper::Body, false, "package signature refused: bad signature, key "},
    {"version head", 2, Tamper::Head, false, "package signature refused: bad signature, key "},
    {"update-tool byte", 1, Tamper::Tool, false, "package signature refused: bad signature, key "},
};

class RunSignedTest : public RunEventsTest {
protected:
    void UseSignedTool() { options.extraArgs.push_back("--update=" + FindBuilt("update_signed")); }

    std::string KeyDir() const
    {
        std::string fwpack = FindBuilt("fwpack");
        return fwpack.substr(0, fwpack.find_last_of('/')) + "/testkeys";
    }

    std::string Fingerprint(int key)
    {
        std::string out = devsim_test::Lines(Shell(Quote(FindBuilt("fwpack")) + " verify --key " +
                                                   Quote(KeyDir() + "/key" + std::to_string(key) + ".pub.pem") + " " +
                                                   Quote(m_signedFor[key])))
                              .back();
        return out.substr(out.rfind(' ') + 1);
    }

    static std::string Shell(const std::string& cmd)
    {
        std::string out;
        FILE* p = popen(cmd.c_str(), "r");
        char buf[512];
        size_t k;
        while (p != nullptr && (k = fread(buf, 1, sizeof(buf), p)) > 0) {
            out.append(buf, k);
        }
        if (p != nullptr) {
            pclose(p);
        }
        return out;
    }

    // A package with a kernel and the built update tool, signed and tampered as the case says;
    // a tampered package gets its checksum made valid again.
    std::string CasePackage(const SignedCase& c)
    {
        PackageOptions o;
        o.slotFiles[3] = WriteHostFile(ScratchDir() + "/src/uImage", std::string(8192, '\x5a'));
        o.slotFiles[kSelfSlot] = FindBuilt("update");
        std::string file = MakePackage(o);
        if (c.key != 0) {
            std::string cmd = Quote(FindBuilt("fwpack")) + " sign --key " +
                              Quote(KeyDir() + "/key" + std::to_string(c.key) + ".pem") + " " + Quote(file) + " " +
                              Quote(file + ".signed") + " >/dev/null && mv " + Quote(file + ".signed") + " " +
                              Quote(file);
            EXPECT_EQ(0, system(cmd.c_str())) << cmd;
            m_signedFor[c.key] = file;
        }
        if (c.tamper == Tamper::None) {
            return file;
        }
        std::string pkg = ReadHost(file);
        const uint32_t crc = UPDATE_PkgCrc32(pkg.data() + UPDATE_PKG_HEAD_SIZE, pkg.size() - UPDATE_PKG_HEAD_SIZE,
                                             0xFFFFFFFFU);
        switch (c.tamper) {
        case Tamper::Body:
            pkg[UPDATE_PKG_HEAD_SIZE + 100] ^= 0x01; // the kernel comes first
            break;
        case Tamper::Head:
            pkg[1] ^= 0x01; // the inner version
            break;
        default:
            pkg[pkg.size() - UPDATE_SIGN_TRAILER_SIZE - 1000] ^= 0x01; // the tool comes last
            break;
        }
        // The trailer's fix-up word takes the change, so the checksum stays the head's.
        const size_t fix = pkg.size() - 4;
        uint32_t state = UPDATE_PkgCrc32(pkg.data() + UPDATE_PKG_HEAD_SIZE, fix - UPDATE_PKG_HEAD_SIZE, 0xFFFFFFFFU);
        UPDATE_SignCrcFixup(state, crc, reinterpret_cast<uint8_t*>(&pkg[fix]));
        EXPECT_EQ(crc, UPDATE_PkgCrc32(pkg.data() + UPDATE_PKG_HEAD_SIZE, pkg.size() - UPDATE_PKG_HEAD_SIZE,
                                       0xFFFFFFFFU));
        WriteHostFile(file, pkg);
        return file;
    }

    void ExpectLogLine(const SignedCase& c, const RunResult& r)
    {
        std::string want = c.logLine;
        if (want.back() == ' ') {
            want += Fingerprint(c.key);
        }
        EXPECT_THAT(r.console, HasSubstr(want));
    }

    std::map<int, std::string> m_signedFor;
};

TEST_F(RunSignedTest, CheckOnlyRunsAcceptOnlyPackagesOfBuiltInKeys)
{
    UseSignedTool();
    for (const SignedCase& c : kCases) {
        SCOPED_TRACE(c.name);
        PlaceLocal(CasePackage(c));
        RunResult r = RunUpdate({"-local", "/mnt/pkg", "all", "-check", "-events", kEvents});
        EXPECT_EQ(c.accepted ? 0 : 252, r.exitStatus) << r.console;
        // A refusal by the signature is a class of its own, the checksum's status.
        Validate(c.accepted ? "ok" : "signature");
        ExpectLogLine(c, r);
        if (!c.accepted) {
            // The reason first, then the refusal's own line.
            EXPECT_THAT(r.console, HasSubstr("update check crc failed.\n"));
            EXPECT_LT(r.console.find(std::string(c.logLine).substr(0, 24)), r.console.find("update check crc failed.\n"));
        }
        EXPECT_FALSE(r.rebooted);
        EXPECT_TRUE(Calls("nandwrite").empty());
    }
}

TEST_F(RunSignedTest, RelaunchStartsThePackagesToolOnlyWhenThePackageVerifies)
{
    UseSignedTool();
    for (const SignedCase& c : kCases) {
        SCOPED_TRACE(c.name);
        PlaceLocal(CasePackage(c));
        RunResult r = RunUpdate({"-local", "/mnt/pkg", "all", "-w", "-web", "x"});
        ExpectLogLine(c, r);
        if (c.accepted) {
            // The package's tool (the build without keys) ran and, as the last stage, showed the usage.
            EXPECT_EQ(255, r.exitStatus) << r.console;
            EXPECT_THAT(r.console, HasSubstr("Launch update cmd (/tmp/busybox update"));
            EXPECT_THAT(r.console, HasSubstr("unknown words: -web x \n"));
        } else {
            EXPECT_EQ(252, r.exitStatus) << r.console;
            EXPECT_THAT(r.console, Not(HasSubstr("Launch update cmd")));
            EXPECT_FALSE(DeviceFileExists("/tmp/busybox")) << "nothing of a refused package is unpacked";
        }
        EXPECT_FALSE(r.rebooted);
    }
}

TEST_F(RunSignedTest, HandOverStartsThePackagesToolOnlyWhenThePackageVerifies)
{
    UseSignedTool();
    scenario.rebootEnds = false;
    options.faketime = "+0 x20"; // the reboot's own pauses
    for (const SignedCase& c : {kCases[0], kCases[2], kCases[6]}) {
        SCOPED_TRACE(c.name);
        PlaceLocal(CasePackage(c));
        RunResult r = RunUpdate({"-local", "/mnt/pkg", "all", "-w"});
        ExpectLogLine(c, r);
        if (c.accepted) {
            // The package's tool (the build without keys) ran as the second stage.
            EXPECT_THAT(r.console, HasSubstr("Launch update cmd (/tmp/busybox update"));
            EXPECT_THAT(r.console, HasSubstr("Start update process: update -local /tmp all -w -loop \n"));
        } else {
            EXPECT_EQ(252, r.exitStatus) << r.console;
            EXPECT_THAT(r.console, Not(HasSubstr("Launch update cmd")));
            EXPECT_FALSE(DeviceFileExists("/tmp/busybox"));
            EXPECT_TRUE(Calls("nandwrite").empty());
            EXPECT_TRUE(Calls("flash_eraseall").empty());
        }
    }
}

TEST_F(RunSignedTest, ForcedInstallOfARefusedPackageErasesAndWritesNothing)
{
    UseSignedTool();
    scenario.rebootEnds = false;
    options.faketime = "+0 x20"; // the reboot's own pauses
    for (const SignedCase& c : {kCases[3], kCases[4]}) {
        SCOPED_TRACE(c.name);
        PlaceLocal(CasePackage(c));
        RunResult r = RunUpdate({"-local", "/mnt/pkg", "uImage", "-f", "-w"});
        EXPECT_EQ(252, r.exitStatus) << r.console;
        ExpectLogLine(c, r);
        EXPECT_TRUE(Calls("flash_eraseall").empty()) << r.console;
        EXPECT_TRUE(Calls("nandwrite").empty());
        EXPECT_TRUE(Calls("flashcp").empty());
    }
}

TEST_F(RunSignedTest, SingleImageModeRefusesBeforeAnyFetchOrErase)
{
    UseSignedTool();
    PlaceFile("/mnt/usb/uImage", std::string(65536, '\x42'));
    scenario.rebootEnds = false; // the run goes on to its end; a reboot is recorded
    options.faketime = "+0 x100"; // the reboot line's pauses
    // The refusal reboots like any failed single-image run, except a check-only one.
    for (bool bCheck : {false, true}) {
        SCOPED_TRACE(bCheck ? "-check" : "write");
        std::vector<std::string> args = {"-d", "-local", "/mnt/usb", "uImage"};
        if (bCheck) {
            args.push_back("-check");
        }
        RunResult r = RunUpdate(args);
        EXPECT_EQ(252, r.exitStatus) << r.console;
        EXPECT_THAT(r.log, HasSubstr("]single image refused: this update accepts signed packages only.\n")) << r.console;
        EXPECT_THAT(r.log, HasSubstr("]load or update failed!\n"));
        EXPECT_EQ(!bCheck, r.rebooted) << r.console;
        EXPECT_TRUE(Calls("flash_eraseall").empty());
        EXPECT_TRUE(Calls("nandwrite").empty());
        EXPECT_TRUE(Calls("tftp").empty());
    }
}

TEST_F(RunSignedTest, VersionListsTheBuiltInKeysAndARotatedPackageVerifies)
{
    // A package signed by the unknown key 3, then by key 2: the tool with keys 1 and 2 takes it,
    // naming the second signature; -version lists both keys it trusts; fwpack info shows both
    // signatures with their keys.
    PlaceLocal(CasePackage({"rotated", 3, Tamper::None, true, ""}));
    const std::string file = m_signedFor[3];
    std::string cmd = Quote(FindBuilt("fwpack")) + " sign --key " + Quote(KeyDir() + "/key2.pem") + " " + Quote(file) +
                      " " + Quote(file);
    std::string signedOut = Shell(cmd);
    EXPECT_THAT(signedOut, HasSubstr(" (signature 2 of 2)\n")) << signedOut;
    m_signedFor[1] = m_signedFor[2] = file;
    PlaceLocal(file);
    const std::string fpr2 = Fingerprint(2); // verify --key names the signature that matched
    ASSERT_EQ(16U, fpr2.size());
    std::string info = Shell(Quote(FindBuilt("fwpack")) + " info " + Quote(file));
    EXPECT_THAT(info, HasSubstr("signature 2 of 2: key " + fpr2 + "\n")) << info;
    EXPECT_THAT(info, HasSubstr("signature 1 of 2: key ")) << info;

    UseSignedTool();
    RunResult r = RunUpdate({"-local", "/mnt/pkg", "all", "-check"});
    EXPECT_EQ(0, r.exitStatus) << r.console;
    EXPECT_THAT(r.console, HasSubstr("package signature good, key " + fpr2 + " (signature 2 of 2).\n"));

    r = RunUpdate({"-version"});
    EXPECT_EQ(0, r.exitStatus) << r.console;
    std::string one = Shell(Quote(FindBuilt("fwpack")) + " sign --key " + Quote(KeyDir() + "/key1.pem") + " " +
                            Quote(file) + " " + Quote(file + ".1"));
    const std::string key1 = one.substr(one.find("key ") + 4, 16);
    EXPECT_THAT(r.console, HasSubstr("Trusted key: " + key1 + "\nTrusted key: " + fpr2 + "\n")) << r.console;
}

TEST_F(RunSignedTest, ToolWithoutKeysTakesASignedPackageAsBefore)
{
    PlaceLocal(CasePackage(kCases[0]));
    RunResult r = RunUpdate({"-local", "/mnt/pkg", "all", "-check"});
    EXPECT_EQ(0, r.exitStatus) << r.console;
    EXPECT_THAT(r.console, Not(HasSubstr("package signature")));
}

} // namespace
} // namespace run_e2e
