// OEM customization: the manufacturing template adapted to the device's identity lines, and
// the whole archive load with a real zip archive and recording device tools.
#include "update_custom.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/private_ns.h"
#include "update_log.h"
#include "update_workfile.h"

namespace {

// MAC_ADDRESS and MAC_ADDRESS_2 have different values so that a test can tell which one ends up in
// an adapted line.
const char* const kNvram =
    "BOARD_SERIAL_NUMBER:BRD-0009\n"
    "MAC_ADDRESS:aa:bb:cc:dd:ee:ff\n"
    "MAC_ADDRESS_2:12:34:56:78:9a:bc\n"
    "DEVICE_SERIAL_NUMBER:DEV-123456\n";

// Device tools that record each call and keep a copy of the file they were given.
void InstallTools(int iStatus)
{
    // The ASSERT macros need a function that returns void, so the helper reports trouble through
    // gtest and not through a result. It does not create /tmp/got/calls: the first tool call does,
    // and tests that expect no call rely on a missing file reading as an empty string.
    ASSERT_TRUE(privns::MakeDirs("/tmp/bin"));
    ASSERT_TRUE(privns::MakeDirs("/tmp/got"));
    // Appended as the last line of both scripts, so the status the caller sees is iStatus whatever
    // the copy returned. With 2 the scripts end in "exit 2", yet the call is still recorded and
    // the file still copied.
    const std::string exitLine = "\nexit " + std::to_string(iStatus);
    // The copy is named after the second argument: "loadtools /tmp/oem/cfginfo.txt CfgInfo" leaves
    // /tmp/got/CfgInfo.
    ASSERT_TRUE(privns::WriteScript("/tmp/bin/loadtools",
                                    "echo \"loadtools $*\" >> /tmp/got/calls\ncp \"$1\" \"/tmp/got/$2\"" + exitLine));
    // Here the file is the second argument, after the "w", and the shell expansion strips
    // everything up to the last slash: /tmp/bootlogo_non.gz is kept as /tmp/got/bootlogo_non.gz.
    ASSERT_TRUE(privns::WriteScript(
        "/tmp/bin/flash_tool", "echo \"flash_tool $*\" >> /tmp/got/calls\ncp \"$2\" \"/tmp/got/${2##*/}\"" + exitLine));
    // /tmp/bin goes in front so that the recording scripts are found before any installed tool of
    // the same name, while zip, tar and python3 still come from the old PATH. PATH has to be set
    // already, because a null from getenv cannot be appended to a string.
    std::string path = std::string("/tmp/bin:") + getenv("PATH");
    setenv("PATH", path.c_str(), 1);
}

std::string Repeat(char c, size_t n) { return std::string(n, c); }

// Runs one template through UPDATE_AdaptManuInfo with and without device values and compares the
// whole output byte for byte, so lines that must stay untouched are checked as strictly as the
// replaced ones.
TEST(UpdateCustomTest, AdaptReplacesIdentityLinesWithTheDevicesOwn)
{
    if (!privns::IsRoot()) {
        GTEST_SKIP() << "needs root for a private namespace";
    }
    // A line of 511 characters is one piece; what follows on the same line is tested alone.
    const std::string longHead = "OEM_DESC:" + Repeat('a', 502);
    // 709 characters before the newline, so the line does not fit one piece of 511: the remaining
    // 198 are handled as a second piece. Neither piece starts with an identity name, and the line
    // has to come out in one unbroken run.
    const std::string longer = "OEM_NOTE:" + Repeat('b', 700) + "\n";
    // Besides plain identity lines this holds the near misses: no colon, an empty line, leading
    // colons, a longer name that ends in MAC_ADDRESS, and lower case. The last line has no newline
    // on purpose.
    const std::string templ = std::string("DEVICE_SERIAL_NUMBER:TEMPLATE\n") +
                              "OEM_NAME:Acme\n"
                              "MAC_ADDRESS:00:00:00:00:00:00\n"
                              "MAC_ADDRESS_2:00:00:00:00:00:01\n"
                              "no colon here\n"
                              "\n"
                              "::BOARD_SERIAL_NUMBER:x\n"
                              "XMAC_ADDRESS:keep\n"
                              "mac_address:keep\n" +
                              longer + longHead + "MAC_ADDRESS:tail\n" +
                              "BOARD_SERIAL_NUMBER:last";
    // Three results are easy to miss. The MAC_ADDRESS_2 line comes out as a second MAC_ADDRESS
    // line with the first address, the leading colons before BOARD_SERIAL_NUMBER are gone, and the
    // replaced last line gains a newline that the template did not have.
    const std::string adapted = std::string("DEVICE_SERIAL_NUMBER:DEV-123456\n") +
                                "OEM_NAME:Acme\n"
                                "MAC_ADDRESS:aa:bb:cc:dd:ee:ff\n"
                                "MAC_ADDRESS:aa:bb:cc:dd:ee:ff\n"
                                "no colon here\n"
                                "\n"
                                "BOARD_SERIAL_NUMBER:BRD-0009\n"
                                "XMAC_ADDRESS:keep\n"
                                "mac_address:keep\n" +
                                longer + longHead + "MAC_ADDRESS:aa:bb:cc:dd:ee:ff\n" +
                                "BOARD_SERIAL_NUMBER:BRD-0009\n";
    // With device values the output is the adapted text. Without them it must equal the template
    // exactly, including its missing final newline, and the call still returns 0.
    struct {
        const char* pszName;
        const char* pszNvram;  // nullptr: no nvram view
        std::string expected;
    } const cases[] = {
        {"device values", kNvram, adapted},
        {"no nvram view keeps the template", nullptr, templ},
    };
    for (const auto& c : cases) {
        PRIVNS_RUN([&] {
            // Fixes the umask so that the mode check below does not depend on the environment the
            // tests were started from: 0666 masked with 022 gives 0644.
            umask(022);
            if (c.pszNvram != nullptr) {
                ASSERT_TRUE(privns::WriteFile("/proc/nvram", c.pszNvram));
            }
            ASSERT_TRUE(privns::WriteFile("/tmp/manuinfo.txt", templ));
            ASSERT_TRUE(privns::WriteFile("/tmp/out.txt", "old content that must go\n"));
            ASSERT_EQ(0, UPDATE_AdaptManuInfo("/tmp/manuinfo.txt", "/tmp/out.txt")) << c.pszName;
            EXPECT_EQ(c.expected, privns::ReadFile("/tmp/out.txt")) << c.pszName;
            struct stat st {};
            ASSERT_EQ(0, stat("/tmp/out.txt", &st));
            // The mask 07777 drops the file type bits but keeps set-id and sticky bits, so one of
            // those would fail the comparison too.
            EXPECT_EQ(0644U, st.st_mode & 07777U) << c.pszName;
        });
    }
}

// Three ways to fail, each with its own log entry: no template, no directory for the output, and a
// template that may not be written.
TEST(UpdateCustomTest, AdaptFailures)
{
    if (!privns::IsRoot()) {
        GTEST_SKIP() << "needs root for a private namespace";
    }
    PRIVNS_RUN([] {
        ASSERT_EQ(0, UPDATE_LogOpen());
        EXPECT_EQ(-1, UPDATE_AdaptManuInfo("/tmp/missing.txt", "/tmp/out.txt"));
        ASSERT_TRUE(privns::WriteFile("/tmp/manuinfo.txt", "MAC_ADDRESS:1\n"));
        // The template exists by now, so this failure can only come from the output side, and the
        // log has to say "Write" instead of "Read".
        EXPECT_EQ(-1, UPDATE_AdaptManuInfo("/tmp/manuinfo.txt", "/tmp/no/such/dir/out.txt"));
        // The template is opened for update: a read-only template is refused as well.
        ASSERT_TRUE(privns::WriteFile("/tmp/ro.txt", "MAC_ADDRESS:1\n", 0444));
        // This has to be the last case. After setuid from root the process cannot become root
        // again, and the earlier steps write files as root.
        setuid(65534);  // drop root so the mode counts (this process only; namespace ends with it)
        EXPECT_EQ(-1, UPDATE_AdaptManuInfo("/tmp/ro.txt", "/tmp/out2.txt"));
        UPDATE_LogClose();
        std::string log = privns::ReadFile("/var/log/update.log");
        // The leading bracket and the trailing newline tie the text to a complete message, so
        // extra words on either side would fail. The text must match letter for letter, spelling
        // included.
        EXPECT_NE(std::string::npos, log.find("]Read MaunInfoFile: /tmp/missing.txt failed\n")) << log;
        EXPECT_NE(std::string::npos, log.find("]Write MaunInfoFile: /tmp/no/such/dir/out.txt failed\n")) << log;
        EXPECT_NE(std::string::npos, log.find("]Read MaunInfoFile: /tmp/ro.txt failed\n")) << log;
    });
}

// The customization archive's members under "oem/".
struct Member {
    // Relative to oem/: RunCustom puts the directory in front when it writes the file.
    const char* pszName;
    // A std::string and not a C string, because the logo sample contains a NUL byte.
    std::string content;
};

// One archive load: what goes into the archive, the exit status both tools return, and what must
// be seen afterwards. The calls are compared as a complete list, whereas the messages only have to
// occur somewhere in the log.
struct LoadCase {
    const char* pszName;
    std::vector<Member> members;
    int iToolStatus;
    std::vector<std::string> calls;      // device tool calls, in order
    std::vector<std::string> messages;   // expected log entries (message part)
};

// Builds a real zip from the case's members, loads it, then compares the recorded tool calls and
// the log. The tools append to their call file, so the exact comparison depends on every run
// starting in a fresh namespace.
void RunCustom(const LoadCase& c)
{
    PRIVNS_RUN([&] {
        InstallTools(c.iToolStatus);
        ASSERT_TRUE(privns::WriteFile("/proc/nvram", kNvram));
        ASSERT_TRUE(privns::MakeDirs("/tmp/src/oem"));
        for (const Member& m : c.members) {
            ASSERT_TRUE(privns::WriteFile(std::string("/tmp/src/oem/") + m.pszName, m.content));
        }
        // zip runs inside /tmp/src so that the entries are stored as "oem/..." and not with the
        // path of the source directory.
        ASSERT_EQ(0, system("cd /tmp/src && zip -q -r /tmp/custom.zip oem"));
        ASSERT_EQ(0, UPDATE_LogOpen());
        // Zero is expected for every case, also when each tool exits with 2: a file that fails to
        // load shows up in the log, not in the result of the archive load.
        EXPECT_EQ(0, UPDATE_LoadCustom("/tmp/custom.zip")) << c.pszName;
        UPDATE_LogClose();

        // The recording scripts end every call with a newline, so joining the expected calls the
        // same way makes one comparison catch a missing, extra or reordered call.
        std::string expectedCalls;
        for (const std::string& call : c.calls) {
            expectedCalls += call + "\n";
        }
        EXPECT_EQ(expectedCalls, privns::ReadFile("/tmp/got/calls")) << c.pszName;
        std::string log = privns::ReadFile("/var/log/update.log");
        for (const std::string& msg : c.messages) {
            EXPECT_NE(std::string::npos, log.find("]" + msg + "\n")) << c.pszName << ": missing " << msg << " in\n" << log;
        }
        // The tag is left without its closing bracket, so an entry from any module whose tag
        // begins with update_comm fails the case.
        EXPECT_EQ(std::string::npos, log.find("[update_comm")) << c.pszName;
    });
}

// First checks which tools are called and what is logged for full, partial and failing loads, then
// repeats the full archive to compare the bytes each tool received.
TEST(UpdateCustomTest, LoadCustomLoadsEachFileOfARealArchive)
{
    if (!privns::IsRoot()) {
        GTEST_SKIP() << "needs root for a private namespace";
    }
    // The two identity lines carry dummy values that must be replaced from kNvram, and OEM_NAME
    // between them must survive.
    const Member manu{"manuinfo.txt", "DEVICE_SERIAL_NUMBER:X\nOEM_NAME:Acme\nMAC_ADDRESS:0\n"};
    const Member cfg{"cfginfo.txt", "@@\r\nE_CONFIG_VER:1.00\r\nOEM:1\r\n$$\r\n"};
    // The explicit length keeps what follows the embedded NUL. The literal has 15 written bytes,
    // and 16 also takes in its terminator, so the sample ends in a zero byte.
    const Member logo{"bootlogo_non.gz", std::string("\x1f\x8b logo bytes\0\xff", 16)};
    // Not a real zip. The resource file is only packed and flashed, so its bytes are compared and
    // its contents need not parse.
    const Member res{"res.zip", "PK resource bundle"};
    // The tool is given manuinfoTmp.txt, the adapted copy, and not the file that came out of the
    // archive.
    const std::string loadManu = "loadtools /tmp/oem/manuinfoTmp.txt ManuInfo";
    const std::string loadCfg = "loadtools /tmp/oem/cfginfo.txt CfgInfo";
    const std::string flashLogo = "flash_tool w /tmp/bootlogo_non.gz";
    // The resource file is not flashed as it is: it is first packed into this tar.gz, which the
    // second half of the test unpacks again.
    const std::string flashRes = "flash_tool w /tmp/res_compress.tar.gz";

    // "no manuinfo" still expects the UPDATE_LoadManuInfo entry but no loadtools call for it, so
    // that entry alone does not prove that a file was loaded. "every load fails" expects all four
    // calls, so one failure must not stop the loads after it.
    const LoadCase cases[] = {
        {"all four", {manu, cfg, logo, res}, 0, {loadManu, loadCfg, flashLogo, flashRes},
         {"UPDATE_LoadManuInfo file : /tmp/oem/manuinfo.txt.", loadManu, loadCfg, flashLogo, flashRes}},
        {"no manuinfo", {cfg, logo, res}, 0, {loadCfg, flashLogo, flashRes},
         {"UPDATE_LoadManuInfo file : /tmp/oem/manuinfo.txt."}},
        {"only the logo", {logo}, 0, {flashLogo}, {flashLogo}},
        {"every load fails", {manu, cfg, logo, res}, 2, {loadManu, loadCfg, flashLogo, flashRes},
         {"UPDATE_LoadManuInfo failed.", "UPDATE_LoadCfgInfo failed.", "UPDATE_LoadLogoFile bootlogo_non.gz failed.",
          "UPDATE_LoadLogoFile res.zip failed."}},
    };
    for (const LoadCase& c : cases) {
        RunCustom(c);
    }

    // What the tools were given, for the full archive.
    PRIVNS_RUN([&] {
        InstallTools(0);
        ASSERT_TRUE(privns::WriteFile("/proc/nvram", kNvram));
        ASSERT_TRUE(privns::MakeDirs("/tmp/src/oem"));
        for (const Member& m : {manu, cfg, logo, res}) {
            ASSERT_TRUE(privns::WriteFile(std::string("/tmp/src/oem/") + m.pszName, m.content));
        }
        ASSERT_EQ(0, system("cd /tmp/src && zip -q -r /tmp/custom.zip oem"));
        EXPECT_EQ(0, UPDATE_LoadCustom("/tmp/custom.zip"));
        // DEVICE_SERIAL_NUMBER:X and MAC_ADDRESS:0 have become the values of kNvram, while the
        // line between them is unchanged.
        EXPECT_EQ("DEVICE_SERIAL_NUMBER:DEV-123456\nOEM_NAME:Acme\nMAC_ADDRESS:aa:bb:cc:dd:ee:ff\n",
                  privns::ReadFile("/tmp/got/ManuInfo"));
        EXPECT_EQ(cfg.content, privns::ReadFile("/tmp/got/CfgInfo"));
        EXPECT_EQ(logo.content, privns::ReadFile("/tmp/got/bootlogo_non.gz"));
        EXPECT_NE(0, access("/tmp/oem/bootlogo_non.gz", F_OK)) << "the logo is moved out of /tmp/oem";
        ASSERT_TRUE(privns::MakeDirs("/tmp/unpacked"));
        // Unpacked into a directory of its own, so the file found there can only have come from
        // the packed resource archive.
        ASSERT_EQ(0, system("tar -xzf /tmp/got/res_compress.tar.gz -C /tmp/unpacked"));
        EXPECT_EQ(res.content, privns::ReadFile("/tmp/unpacked/res.zip")) << "packed under its bare name";
    });
}

// The input has no zip structure at all, so the load has to stop at the archive and not reach the
// steps for single files.
TEST(UpdateCustomTest, ArchiveThatCannotBeExtractedLoadsNothing)
{
    if (!privns::IsRoot()) {
        GTEST_SKIP() << "needs root for a private namespace";
    }
    PRIVNS_RUN([] {
        InstallTools(0);
        ASSERT_TRUE(privns::WriteFile("/tmp/custom.zip", "this is not a zip archive"));
        ASSERT_EQ(0, UPDATE_LogOpen());
        int iRet = UPDATE_LoadCustom("/tmp/custom.zip");
        UPDATE_LogClose();
        // The sign matters here: an unreadable archive gives a positive result, not -1.
        EXPECT_GT(iRet, 0);
        EXPECT_EQ("", privns::ReadFile("/tmp/got/calls"));
        std::string log = privns::ReadFile("/var/log/update.log");
        EXPECT_NE(std::string::npos, log.find("]tar file /tmp/custom.zip failed.\n")) << log;
        // A load that gets past extraction logs this entry even when manuinfo.txt is absent, so
        // its absence shows that the per-file steps were not started.
        EXPECT_EQ(std::string::npos, log.find("UPDATE_LoadManuInfo file")) << log;
    });
}

// Hostile archives, made with python's zipfile, against an unzip that takes member names as
// they stand (reading the members from the start of the file, as a streaming extractor does).
const char* const kNaiveUnzip = R"PY(#!/usr/bin/python3
import os, struct, sys, zipfile, zlib
args = sys.argv[1:]
if args and args[0] == "-tq":
    try:
        sys.exit(0 if zipfile.ZipFile(args[1]).testzip() is None else 2)
    except Exception:
        sys.exit(9)
args = [a for a in args if a != "-o"]
archive, dest = args[0], args[args.index("-d") + 1]
with open("/tmp/got/unzip", "a") as log:
    log.write(" ".join(sys.argv[1:]) + "\n")
try:
    modes = {i.filename: i.external_attr >> 16 for i in zipfile.ZipFile(archive).infolist()}
except Exception:
    sys.exit(9)
data = open(archive, "rb").read()
pos = 0
while data[pos:pos + 4] == b"PK\x03\x04":
    method, csize, nlen, xlen = struct.unpack("<4xH8xI4xHH", data[pos + 4:pos + 30])
    name = data[pos + 30:pos + 30 + nlen].decode()
    body = data[pos + 30 + nlen + xlen:pos + 30 + nlen + xlen + csize]
    pos += 30 + nlen + xlen + csize
    if method == 8:
        body = zlib.decompress(body, -15)
    target = os.path.join(dest, name.replace("\\", "/"))
    if name.endswith("/"):
        os.makedirs(target, exist_ok=True)
        continue
    os.makedirs(os.path.dirname(target), exist_ok=True)
    if (modes.get(name, 0) & 0o170000) == 0o120000:
        os.symlink(body.decode(), target)
    else:
        open(target, "wb").write(body)
)PY";

// Writes /tmp/custom.zip for one hostile case: a benign "oem/cfginfo.txt" plus the member
// that would write "/escape/x.txt".
const char* const kMakeHostile = R"PY(
import struct, sys, zipfile
case = sys.argv[1]
def member(zf, name, data=b"escaped\n", mode=None):
    info = zipfile.ZipInfo(name)
    if mode is not None:
        info.external_attr = mode << 16
        info.create_system = 3
    zf.writestr(info, data)
with zipfile.ZipFile("/tmp/custom.zip", "w") as zf:
    member(zf, "oem/cfginfo.txt", b"@@\r\n$$\r\n")
    if case == "parent":
        member(zf, "../escape/x.txt")
    elif case == "inner parent":
        member(zf, "oem/../../escape/x.txt")
    elif case == "absolute":
        member(zf, "/escape/x.txt")
    elif case == "backslash":
        member(zf, "oem\\..\\..\\escape\\x.txt")
    elif case == "link":
        member(zf, "oem/out", b"/escape", 0o120777)
        member(zf, "oem/out/x.txt")
    elif case in ("renamed", "hidden"):
        member(zf, "../escape/x.txt")
data = bytearray(open("/tmp/custom.zip", "rb").read())
end = data.rfind(b"PK\x05\x06")
count, cdsize, cdoff = struct.unpack("<10xHII", data[end:end + 20])
if case == "renamed":
    # The directory calls the climbing member by a harmless name of the same length.
    at = data.index(b"../escape/x.txt", cdoff)
    data[at:at + 15] = b"oem/escape/.txt"
elif case == "hidden":
    # The directory lists only the first member; the climbing one stays in the file.
    first = 46 + sum(struct.unpack("<HHH", data[cdoff + 28:cdoff + 34]))
    central = data[cdoff:cdoff + first]
    tail = bytearray(data[end:])
    struct.pack_into("<HHII", tail, 8, 1, 1, first, cdoff)
    data = data[:cdoff] + central + tail
open("/tmp/custom.zip", "wb").write(bytes(data))
)PY";

// Each archive holds a harmless oem/cfginfo.txt beside the member that climbs out. The empty call
// list therefore shows that the good member was not used either, and the empty unzip record shows
// that the refusal came before any extraction by that tool.
TEST(UpdateCustomTest, ArchiveWithMembersOutsideTmpIsRefusedWhole)
{
    if (!privns::IsRoot()) {
        GTEST_SKIP() << "needs root for a private namespace";
    }
    // The first four put the path in the name itself, and "link" goes through a symbolic link
    // stored in the archive. In "renamed" and "hidden" the central directory looks harmless and
    // only the local headers show the climbing name, so a check of the directory alone would
    // accept them.
    const char* const cases[] = {"parent", "inner parent", "absolute", "backslash", "link", "renamed", "hidden"};
    for (const char* pszCase : cases) {
        PRIVNS_RUN([&] {
            InstallTools(0);
            // It is found first through PATH and writes its arguments to /tmp/got/unzip before it
            // extracts. Its -tq mode exits before that, so a mere integrity test leaves no record.
            ASSERT_TRUE(privns::WriteFile("/tmp/bin/unzip", kNaiveUnzip, 0755));
            ASSERT_TRUE(privns::WriteFile("/tmp/mkzip.py", kMakeHostile));
            // The target directory exists beforehand, so a write that got out would succeed and be
            // seen instead of failing for want of a directory.
            ASSERT_TRUE(privns::MakeDirs("/escape"));
            // The quotes keep "inner parent" one argument for the script.
            ASSERT_EQ(0, system((std::string("python3 /tmp/mkzip.py '") + pszCase + "'").c_str())) << pszCase;
            ASSERT_EQ(0, UPDATE_LogOpen());
            int iRet = UPDATE_LoadCustom("/tmp/custom.zip");
            UPDATE_LogClose();
            EXPECT_NE(0, iRet) << pszCase;
            EXPECT_NE(0, access("/escape/x.txt", F_OK)) << pszCase << ": a member was written outside /tmp";
            EXPECT_EQ("", privns::ReadFile("/tmp/got/unzip")) << pszCase << ": extracted unchecked";
            EXPECT_EQ("", privns::ReadFile("/tmp/got/calls")) << pszCase;
            std::string log = privns::ReadFile("/var/log/update.log");
            EXPECT_NE(std::string::npos, log.find("]tar file /tmp/custom.zip failed.\n")) << pszCase << "\n" << log;
        });
    }
    // The same stand-in extracts a harmless archive of the same making.
    PRIVNS_RUN([] {
        InstallTools(0);
        ASSERT_TRUE(privns::WriteFile("/tmp/bin/unzip", kNaiveUnzip, 0755));
        ASSERT_TRUE(privns::WriteFile("/tmp/mkzip.py", kMakeHostile));
        // "harmless" matches none of the script's branches, so the archive holds oem/cfginfo.txt
        // alone. That it loads shows that the refusals above are due to the added member and not
        // to the way the archives are made.
        ASSERT_EQ(0, system("python3 /tmp/mkzip.py harmless"));
        EXPECT_EQ(0, UPDATE_LoadCustom("/tmp/custom.zip"));
        // Extracted in-process: the device's unzip is not run on it.
        EXPECT_EQ("", privns::ReadFile("/tmp/got/unzip"));
        EXPECT_EQ("loadtools /tmp/oem/cfginfo.txt CfgInfo\n", privns::ReadFile("/tmp/got/calls"));
    });
}

// Archives on which an extractor could differ from the check: what lands is only what the check
// counted, each a plain file of mode 0644 holding exactly its declared bytes.
constexpr const char* kMakeTricky = R"PY(
import struct, sys, zipfile, zlib
case = sys.argv[1]
path = "/tmp/custom.zip"
def plain(zf, name, data, mode=0o100644, extra=b""):
    zi = zipfile.ZipInfo(name)
    zi.external_attr = mode << 16
    zi.compress_type = zipfile.ZIP_DEFLATED
    zi.extra = extra
    zf.writestr(zi, data)
with zipfile.ZipFile(path, "w") as zf:
    if case == "modes":
        plain(zf, "oem/cfginfo.txt", b"cfg\n", 0o104777)
    elif case in ("deep_limit", "deep_over"):
        # A file as deep as "/tmp/oem" is removed again (32 directories), or one deeper.
        plain(zf, "oem/cfginfo.txt", b"cfg\n")
        plain(zf, "oem/" + "d/" * (32 if case == "deep_limit" else 33) + "f", b"x")
    elif case == "unicode_path":
        # Info-ZIP Unicode path field naming another file: only the name field counts.
        upath = b"../../escape/x.txt"
        field = struct.pack("<B", 1) + struct.pack("<I", zlib.crc32(b"oem/cfginfo.txt")) + upath
        plain(zf, "oem/cfginfo.txt", b"cfg\n", extra=struct.pack("<HH", 0x7075, len(field)) + field)
    else:
        plain(zf, "oem/cfginfo.txt", b"cfg\n")
        plain(zf, "oem/res.zip", b"z" * 20000)
data = bytearray(open(path, "rb").read())
end = data.rfind(b"PK\x05\x06")
if case == "past_count":
    # The end record counts one entry; the second stays listed behind it.
    struct.pack_into("<HH", data, end + 8, 1, 1)
elif case == "over_inflate":
    # oem/res.zip declares 10 bytes and inflates to 20000.
    cd = struct.unpack_from("<I", data, end + 16)[0]
    pos = cd
    for _ in range(2):
        nlen, elen, clen = struct.unpack_from("<HHH", data, pos + 28)
        name = bytes(data[pos + 46:pos + 46 + nlen])
        if name == b"oem/res.zip":
            struct.pack_into("<I", data, pos + 24, 10)
            local = struct.unpack_from("<I", data, pos + 42)[0]
            struct.pack_into("<I", data, local + 22, 10)
        pos += 46 + nlen + elen + clen
open(path, "wb").write(bytes(data))
)PY";

// Covers archives whose records disagree with each other or carry unusual attributes. Three must
// be refused without leaving a file, and three must load with the name, mode and contents the
// check settled on.
TEST(UpdateCustomTest, TrickyArchivesLandOnlyAsChecked)
{
    if (!privns::IsRoot()) {
        GTEST_SKIP() << "needs root for a private namespace";
    }
    struct {
        // Also the argument for the script. deep_limit and deep_over differ by one level, 32
        // against 33 nested directories, and so pin the limit from both sides.
        const char* pszCase;
        bool bLoaded;          // the archive is taken
        const char* pszAbsent; // a file that must not exist afterwards
    } const cases[] = {
        {"past_count", false, "/tmp/oem/res.zip"},
        {"over_inflate", false, "/tmp/oem/res.zip"},
        {"modes", true, nullptr},
        {"unicode_path", true, "/escape/x.txt"},
        {"deep_limit", true, nullptr},
        {"deep_over", false, "/tmp/oem/d"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszCase);
        PRIVNS_RUN([&] {
            InstallTools(0);
            ASSERT_TRUE(privns::WriteFile("/tmp/mkzip.py", kMakeTricky));
            ASSERT_TRUE(privns::MakeDirs("/escape"));
            ASSERT_EQ(0, system((std::string("python3 /tmp/mkzip.py ") + c.pszCase).c_str()));
            ASSERT_EQ(0, UPDATE_LogOpen());
            int iRet = UPDATE_LoadCustom("/tmp/custom.zip");
            UPDATE_LogClose();
            std::string log = privns::ReadFile("/var/log/update.log");
            // Checked before the two outcomes part, because unicode_path is loaded and still must
            // not have written to the path in its extra field.
            if (c.pszAbsent != nullptr) {
                EXPECT_NE(0, access(c.pszAbsent, F_OK)) << log;
            }
            EXPECT_EQ("", privns::ReadFile("/tmp/got/unzip"));
            if (!c.bLoaded) {
                EXPECT_NE(0, iRet);
                // cfginfo.txt is the first and harmless member of each refused archive, so it
                // would be the one left behind if files were kept as they were extracted.
                EXPECT_NE(0, access("/tmp/oem/cfginfo.txt", F_OK)) << "something half-unpacked stayed";
                EXPECT_EQ("", privns::ReadFile("/tmp/got/calls"));
                // Leaves only the lambda of this case; the loop goes on with the next one.
                return;
            }
            EXPECT_EQ(0, iRet) << log;
            struct stat st {};
            // lstat does not follow a symbolic link, so the regular file test below is about the
            // entry itself.
            ASSERT_EQ(0, lstat("/tmp/oem/cfginfo.txt", &st)) << log;
            EXPECT_TRUE(S_ISREG(st.st_mode));
            // The "modes" archive stores 04777 for this file. The set-id bit is inside the mask,
            // so the comparison fails if it was carried over.
            EXPECT_EQ(0644U, st.st_mode & 07777U);
            EXPECT_EQ("cfg\n", privns::ReadFile("/tmp/oem/cfginfo.txt"));
            // The next installation removes the whole tree.
            EXPECT_EQ(0, UPDATE_RemoveWorkTree("/tmp/oem"));
            EXPECT_NE(0, access("/tmp/oem", F_OK));
        });
    }
}

// An earlier oem/cfginfo.txt is in the way. The load has to overwrite it without a prompt, and the
// tool must be given the new contents.
TEST(UpdateCustomTest, ArchiveReplacesFilesAlreadyInTmpWithoutAsking)
{
    if (!privns::IsRoot()) {
        GTEST_SKIP() << "needs root for a private namespace";
    }
    PRIVNS_RUN([] {
        InstallTools(0);
        ASSERT_TRUE(privns::MakeDirs("/tmp/src/oem"));
        ASSERT_TRUE(privns::WriteFile("/tmp/src/oem/cfginfo.txt", "@@\r\nNEW:1\r\n$$\r\n"));
        ASSERT_EQ(0, system("cd /tmp/src && zip -q -r /tmp/custom.zip oem"));
        ASSERT_TRUE(privns::MakeDirs("/tmp/oem"));
        ASSERT_TRUE(privns::WriteFile("/tmp/oem/cfginfo.txt", "@@\r\nOLD:1\r\n$$\r\n"));
        // No one to answer a question: unzip's input is empty.
        int iNull = open("/dev/null", O_RDONLY);
        ASSERT_GE(iNull, 0);
        dup2(iNull, STDIN_FILENO);
        close(iNull);
        EXPECT_EQ(0, UPDATE_LoadCustom("/tmp/custom.zip"));
        // Looks at the copy the tool received, which proves that the new file was in place before
        // the load step ran and not just at the end.
        EXPECT_EQ("@@\r\nNEW:1\r\n$$\r\n", privns::ReadFile("/tmp/got/CfgInfo"));
    });
}

TEST(UpdateCustomTest, CutShortArchiveIsNeverExtracted)
{
    if (!privns::IsRoot()) {
        GTEST_SKIP() << "needs root for a private namespace";
    }
    PRIVNS_RUN([] {
        InstallTools(0);
        ASSERT_TRUE(privns::MakeDirs("/tmp/src/oem"));
        ASSERT_TRUE(privns::WriteFile("/tmp/src/oem/cfginfo.txt", "@@\r\n$$\r\n"));
        ASSERT_EQ(0, system("cd /tmp/src && zip -q -r /tmp/whole.zip oem"));
        const std::string whole = privns::ReadFile("/tmp/whole.zip");
        // Guards the loop below: with an empty or tiny archive it would pass while testing next to
        // nothing.
        ASSERT_GT(whole.size(), 100U);
        // Every cut: the check reads only what the file holds, and unzip never extracts.
        for (size_t ulLen = 0; ulLen < whole.size(); ++ulLen) {
            // Lengths run from 0 to one byte short of the whole. A zip ends with its end record,
            // so even the longest cut has lost a part of it.
            ASSERT_TRUE(privns::WriteFile("/tmp/custom.zip", whole.substr(0, ulLen)));
            EXPECT_NE(0, UPDATE_LoadCustom("/tmp/custom.zip")) << ulLen;
            ASSERT_NE(0, access("/tmp/oem/cfginfo.txt", F_OK)) << ulLen;
        }
        // One check after the loop is enough, because the tools append: a call made for any of the
        // cuts would still be in the file.
        EXPECT_EQ("", privns::ReadFile("/tmp/got/calls"));
    });
}

// A file that is not there counts as nothing to do: each single load returns 0 and starts no tool.
// This is what lets an archive carry just some of the files.
TEST(UpdateCustomTest, SingleLoadsOfMissingFilesRunNothing)
{
    if (!privns::IsRoot()) {
        GTEST_SKIP() << "needs root for a private namespace";
    }
    PRIVNS_RUN([] {
        InstallTools(0);
        EXPECT_EQ(0, UPDATE_LoadManuInfo("/tmp/oem/manuinfo.txt"));
        EXPECT_EQ(0, UPDATE_LoadCfgInfo("/tmp/oem/cfginfo.txt"));
        // The logo and resource loads take a bare file name, whereas the two info loads take a
        // full path.
        EXPECT_EQ(0, UPDATE_LoadLogoFile("bootlogo_non.gz"));
        EXPECT_EQ(0, UPDATE_LoadResFile("res.zip"));
        EXPECT_EQ("", privns::ReadFile("/tmp/got/calls"));
    });
}

TEST(UpdateCustomTest, PathsWithShellCharactersStayOneWord)
{
    if (!privns::IsRoot()) {
        GTEST_SKIP() << "needs root for a private namespace";
    }
    PRIVNS_RUN([] {
        InstallTools(5);
        // Spaces, a command substitution, a semicolon and quotes: if a shell saw this unquoted, it
        // would split the path, run touch and drop the quotes.
        const std::string path = "/tmp/cfg $(touch pwned); 'x'.txt";
        ASSERT_TRUE(privns::WriteFile(path, "@@\r\n$$\r\n"));
        // The tool's exit status, 5 from InstallTools, comes back unchanged as the result.
        EXPECT_EQ(5, UPDATE_LoadCfgInfo(path.c_str()));
        EXPECT_EQ("loadtools " + path + " CfgInfo\n", privns::ReadFile("/tmp/got/calls"));
        // The touch in the path uses a relative name, so its file would land in the working
        // directory, which this check takes to be the root.
        EXPECT_NE(0, access("/pwned", F_OK));
    });
}

// Unlike a climbing path, a member that is merely outside oem/ does not refuse the archive: it is
// skipped with a log entry, the rest is loaded and the result is 0.
TEST(UpdateCustomTest, OnlyMembersBelowOemAreExtracted)
{
    if (!privns::IsRoot()) {
        GTEST_SKIP() << "needs root for a private namespace";
    }
    PRIVNS_RUN([] {
        InstallTools(0);
        // Files of the running update that a top-level member would replace.
        ASSERT_TRUE(privns::WriteFile("/tmp/Program.bin", "the verified package"));
        ASSERT_TRUE(privns::WriteFile("/tmp/busybox", "the flash tool", 0755));
        ASSERT_TRUE(privns::MakeDirs("/tmp/src/oem"));
        ASSERT_TRUE(privns::MakeDirs("/tmp/src/__MACOSX/oem"));
        ASSERT_TRUE(privns::WriteFile("/tmp/src/oem/cfginfo.txt", "@@\r\nOEM:1\r\n$$\r\n"));
        ASSERT_TRUE(privns::WriteFile("/tmp/src/Program.bin", "archive bytes"));
        ASSERT_TRUE(privns::WriteFile("/tmp/src/busybox", "#!/bin/sh\necho replaced\n"));
        // The path contains "oem/" but does not start with it, so a search for the text anywhere
        // in the name would wrongly take this member.
        ASSERT_TRUE(privns::WriteFile("/tmp/src/__MACOSX/oem/._cfginfo.txt", "resource fork"));
        ASSERT_EQ(0, system("cd /tmp/src && zip -q -r /tmp/custom.zip oem Program.bin busybox __MACOSX"));
        ASSERT_EQ(0, UPDATE_LogOpen());
        EXPECT_EQ(0, UPDATE_LoadCustom("/tmp/custom.zip"));
        UPDATE_LogClose();
        EXPECT_EQ("the verified package", privns::ReadFile("/tmp/Program.bin"));
        EXPECT_EQ("the flash tool", privns::ReadFile("/tmp/busybox"));
        EXPECT_NE(0, access("/tmp/__MACOSX", F_OK));
        EXPECT_EQ("loadtools /tmp/oem/cfginfo.txt CfgInfo\n", privns::ReadFile("/tmp/got/calls"));
        std::string log = privns::ReadFile("/var/log/update.log");
        // Each skipped file must be logged under its full name in the archive, not just its last
        // part.
        for (const char* pszLeft : {"Program.bin", "busybox", "__MACOSX/oem/._cfginfo.txt"}) {
            EXPECT_NE(std::string::npos, log.find(std::string("]archive member ") + pszLeft +
                                                  " is not below oem/, left in the archive.\n"))
                << pszLeft << "\n" << log;
        }
    });
}

// The archive itself is small in both cases, so the decision has to rest on the unpacked size and
// not on the size of the zip file.
TEST(UpdateCustomTest, ArchiveLargerThanTheFreeSpaceOfTmpIsRefusedAndLeavesNothing)
{
    if (!privns::IsRoot()) {
        GTEST_SKIP() << "needs root for a private namespace";
    }
    struct {
        const char* pszName;
        size_t ulMember;     // bytes of oem/cfginfo.txt (zeros: the archive stays small)
        const char* pszUnzip; // stand-in unzip, or nullptr for the machine's
        bool bLoaded;
    } const cases[] = {
        {"fits", 1 << 20, nullptr, true},
        {"larger than /tmp", 6 << 20, nullptr, false},
    };
    for (const auto& c : cases) {
        PRIVNS_RUN([&] {
            // Must come before InstallTools, since mounting over /tmp hides what was there before.
            // Of the 4 MiB, the 1 MiB case needs about 2: the extracted file and the copy that the
            // loadtools script keeps. The 6 MiB file cannot fit.
            ASSERT_EQ(0, system("mount -t tmpfs -o size=4m tmpfs /tmp"));
            InstallTools(0);
            if (c.pszUnzip != nullptr) {
                ASSERT_TRUE(privns::WriteScript("/tmp/bin/unzip", c.pszUnzip));
            }
            // The source lies outside /tmp so that the large file does not use up the space under
            // test.
            ASSERT_TRUE(privns::MakeDirs("/var/log/src/oem"));
            ASSERT_TRUE(privns::WriteFile("/var/log/src/oem/cfginfo.txt", std::string(c.ulMember, '\0')));
            ASSERT_EQ(0, system("cd /var/log/src && zip -q -r /tmp/custom.zip oem"));
            ASSERT_EQ(0, UPDATE_LogOpen());
            int iRet = UPDATE_LoadCustom("/tmp/custom.zip");
            UPDATE_LogClose();
            std::string log = privns::ReadFile("/var/log/update.log");
            if (c.bLoaded) {
                EXPECT_EQ(0, iRet) << c.pszName;
                EXPECT_EQ("loadtools /tmp/oem/cfginfo.txt CfgInfo\n", privns::ReadFile("/tmp/got/calls")) << c.pszName;
                return;
            }
            EXPECT_NE(0, iRet) << c.pszName;
            EXPECT_NE(std::string::npos, log.find("]tar file /tmp/custom.zip failed.\n")) << c.pszName << "\n" << log;
            EXPECT_NE(0, access("/tmp/oem", F_OK)) << c.pszName << ": something half-unpacked stayed";
            EXPECT_EQ("", privns::ReadFile("/tmp/got/calls")) << c.pszName;
        });
    }
}

// Puts five kinds of obstacle at each of three fixed paths, 15 runs in all. In every one the load
// must succeed, the tools must receive the archive's bytes, and nothing outside /tmp may change.
TEST(UpdateCustomTest, FilesPlantedAtTheFixedPathsAreReplacedNeverFollowed)
{
    if (!privns::IsRoot()) {
        GTEST_SKIP() << "needs root for a private namespace";
    }
    // "/var/log/outside" stands for a directory outside /tmp.
    const char* const kinds[] = {"link", "dangling link", "fifo", "directory", "read-only file"};
    // The directory the archive is extracted to, the place the logo is moved to, and the packed
    // resource file.
    const char* const paths[] = {"/tmp/oem", "/tmp/bootlogo_non.gz", "/tmp/res_compress.tar.gz"};
    // Seven bytes, this time without the literal's terminator.
    const std::string logo("\x1f\x8b logo", 7);
    for (const char* pszPath : paths) {
        for (const char* pszKind : kinds) {
            SCOPED_TRACE(std::string(pszKind) + " at " + pszPath);
            PRIVNS_RUN([&] {
                alarm(30); // a step that blocks on a FIFO ends the test instead of hanging it
                InstallTools(0);
                ASSERT_TRUE(privns::MakeDirs("/var/log/outside"));
                ASSERT_TRUE(privns::WriteFile("/var/log/outside/file", "outside"));
                ASSERT_TRUE(privns::MakeDirs("/tmp/src/oem"));
                ASSERT_TRUE(privns::WriteFile("/tmp/src/oem/bootlogo_non.gz", logo));
                ASSERT_TRUE(privns::WriteFile("/tmp/src/oem/res.zip", "PK bundle"));
                ASSERT_EQ(0, system("cd /tmp/src && zip -q -r /tmp/custom.zip oem"));
                // Copied into a std::string so that the comparisons below go by text and not by
                // pointer.
                const std::string kind = pszKind;
                if (kind == "link") {
                    // The target fits the path. /tmp/oem points to a directory, so following it
                    // would drop bootlogo_non.gz there; the other two point to a file whose
                    // contents would be overwritten.
                    ASSERT_EQ(0, symlink(std::string(pszPath) == "/tmp/oem" ? "/var/log/outside" : "/var/log/outside/file",
                                         pszPath));
                } else if (kind == "dangling link") {
                    // The target does not exist, so opening the path for creation through the link
                    // would make it appear.
                    ASSERT_EQ(0, symlink("/var/log/outside/new", pszPath));
                } else if (kind == "fifo") {
                    // Opening a FIFO for writing blocks until someone reads from it, which is the
                    // hang that the alarm above bounds.
                    ASSERT_EQ(0, mkfifo(pszPath, 0666));
                } else if (kind == "directory") {
                    // The inner directory makes it non-empty, so neither unlink nor a single rmdir
                    // can clear it.
                    ASSERT_TRUE(privns::MakeDirs(std::string(pszPath) + "/inner"));
                } else {
                    // At /tmp/oem this is a plain file where the extraction needs a directory; at
                    // the other two paths its contents must not reach the flash tool.
                    ASSERT_TRUE(privns::WriteFile(pszPath, "planted", 0444));
                }
                ASSERT_EQ(0, UPDATE_LoadCustom("/tmp/custom.zip"));
                // The three checks go with the kinds of link: the file behind a link, the missing
                // target of the dangling one, and the directory behind /tmp/oem.
                EXPECT_EQ("outside", privns::ReadFile("/var/log/outside/file"));
                EXPECT_NE(0, access("/var/log/outside/new", F_OK));
                EXPECT_NE(0, access("/var/log/outside/bootlogo_non.gz", F_OK));
                // The archive has neither manuinfo.txt nor cfginfo.txt, so these two calls are the
                // complete list.
                EXPECT_EQ("flash_tool w /tmp/bootlogo_non.gz\nflash_tool w /tmp/res_compress.tar.gz\n",
                          privns::ReadFile("/tmp/got/calls"));
                EXPECT_EQ(logo, privns::ReadFile("/tmp/got/bootlogo_non.gz"));
                ASSERT_TRUE(privns::MakeDirs("/tmp/unpacked"));
                ASSERT_EQ(0, system("tar -xzf /tmp/got/res_compress.tar.gz -C /tmp/unpacked"));
                EXPECT_EQ("PK bundle", privns::ReadFile("/tmp/unpacked/res.zip"));
                alarm(0);
            });
        }
    }
}

}  // namespace
