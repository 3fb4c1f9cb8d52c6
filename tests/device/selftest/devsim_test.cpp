// The simulated device itself: driver files, process table, reboot, planted
// failures, the nvram driver and the package servers.
#include "harness/device_test.h"

#include <gmock/gmock.h>

#include <csignal>
#include <cstdlib>
#include <random>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using devsim_test::DeviceTest;
using devsim_test::Lines;
using testing::HasSubstr;
using testing::Not;

namespace {

// Tests fill in scenario and options first and then run a command in the device. GoogleTest builds
// a new fixture for each test, so settings do not pass from one test to the next, but they do stay
// in force for later runs within the same test.
class Devsim : public DeviceTest {};

// The seed is fixed, so the same n gives the same bytes in every run and a failure can be
// repeated. Each byte is the low part of one generator output.
std::string RandomBytes(size_t n)
{
    std::mt19937 gen(12345);
    std::string s(n, '\0');
    for (auto &c : s) c = static_cast<char>(gen());
    return s;
}

TEST_F(Devsim, DriverFilesReadBackAsTheScenarioSays)
{
    scenario.boardType = "NVR-3520-8";
    scenario.ubootRev = "2.58.04";
    scenario.ubiRuntime = true;
    scenario.nvram = {"DEVICE_SERIAL_NUMBER:SN0001", "MAC_ADDRESS:00:11:22:33:44:55"};
    scenario.devcap = "<devcap><lang cur=\"en\"/></devcap>\n";
    scenario.versionFile = "PUB:A0102P03\nINN:inner-7\n";
    // The output is compared as one text, so the order of the files here must match the expected
    // string. grep -c counts the non-empty lines of the partition table: 9 is its heading plus
    // eight partitions.
    auto r = RunShell("cat /proc/board_type /proc/uboot_rev /proc/nvram; grep -c . /proc/mtd;"
                      "grep 'ubi1_0 /var/runtime' /proc/mounts; cat /program/.version /var/devcap/devcap.xml");
    ASSERT_EQ(r.exitStatus, 0) << r.console;
    EXPECT_EQ(r.console, "NVR-3520-8\n2.58.04\nDEVICE_SERIAL_NUMBER:SN0001\nMAC_ADDRESS:00:11:22:33:44:55\n"
                         "9\nubi1_0 /var/runtime ubifs rw,relatime 0 0\nPUB:A0102P03\nINN:inner-7\n"
                         "<devcap><lang cur=\"en\"/></devcap>\n");
}

// For each preset the shell prints those names it finds in the kernel command line, then the
// number of ubi1_0 mounts. "yaffs2" gives "yaffs2" and 0; "ubi" gives an empty line and 1,
// although scenario.ubiRuntime is not set here. The exit status is not checked because grep -c
// returns 1 when it counts 0.
TEST_F(Devsim, FileSystemPresetsNameExactlyTheirFileSystem)
{
    struct Case { const char *fs; const char *names; bool ubiRuntime; };
    const Case cases[] = {
        {"yaffs2", "yaffs2", false}, {"jffs2", "jffs2", false}, {"squashfs", "squashfs", false}, {"ubi", "", true}};
    for (const auto &c : cases) {
        scenario.fs = c.fs;
        auto r = RunShell("for w in yaffs2 jffs2 squashfs; do grep -q $w /proc/cmdline && printf $w; done; echo;"
                          "grep -c 'ubi1_0 /var/runtime' /proc/mounts");
        EXPECT_EQ(r.console, std::string(c.names) + "\n" + (c.ubiRuntime ? "1\n" : "0\n")) << c.fs;
    }
}

TEST_F(Devsim, VersionFileAtEitherPathOrNone)
{
    scenario.versionPath = "/.version";
    scenario.versionFile = "PUB:B01\n";
    auto r = RunShell("cat /.version; test -e /program/.version || echo no-program-version");
    EXPECT_EQ(r.console, "PUB:B01\nno-program-version\n");
    // versionPath and versionFile are still set from the first run, so this also shows that
    // noVersionFile overrides them. The closing echo gives the run some output even though ls
    // finds nothing.
    scenario.noVersionFile = true;
    r = RunShell("ls /.version /program/.version 2>/dev/null; echo done");
    EXPECT_EQ(r.console, "done\n");
}

TEST_F(Devsim, UpdateVersionReportComesFromTheScenarioFiles)
{
    scenario.boardType = "NVR-BOARD-9";
    scenario.ubootRev = "1.58.02";
    scenario.versionFile = "PUB:A0203P05\nNEW:A0203P06\nINN:V9.8.7\nBUILD:2019-11-02 08:09:10\n";
    auto r = RunUpdate({"-version"});
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_THAT(r.console, HasSubstr("Current version: A0203P05\n"));
    // The expected text joins two lines of the version file: the NEW value A0203P06, and the BUILD
    // date 2019-11-02 shortened to 191102.
    EXPECT_THAT(r.console, HasSubstr("New Pub version: A0203P06.191102\n"));
    EXPECT_THAT(r.console, HasSubstr("Inerversion: V9.8.7\n"));
    EXPECT_THAT(r.console, HasSubstr("Board type: NVR-BOARD-9\n"));
    EXPECT_THAT(r.console, HasSubstr("Uboot version: 1.58.02\n"));
    EXPECT_THAT(r.console, HasSubstr("Build date: 2019-11-02 08:09:10\n"));
}

TEST_F(Devsim, ProcSelfExeResolvesToTheRunningProgram)
{
    // Process numbers other than self are under the device's procfs at /.proc.
    auto r = RunShell("readlink /proc/self/exe; readlink /.proc/$$/exe; test -d /proc/self/fd && echo fd");
    // /proc/self belongs to whichever process reads it, here the readlink applet, hence the
    // busybox binary. $$ is expanded by the shell beforehand, so the second path names the shell
    // itself.
    EXPECT_EQ(r.console, "/bin/busybox.real\n/bin/sh\nfd\n");
}

TEST_F(Devsim, PlacedFilesAndThePlainDeviceLayout)
{
    // The content has no newline at its end, which is why the command below adds a bare echo after
    // cat.
    PlaceFile("/mnt/usb/Program.bin", "package bytes");
    auto r = RunShell("cat /mnt/usb/Program.bin; echo; echo $PATH; test -w /tmp && test -d /var/runtime && echo dirs;"
                      "touch /var/log/x && echo writable");
    EXPECT_EQ(r.console, "package bytes\n/usr/sbin:/usr/bin:/sbin:/bin\ndirs\nwritable\n");
    EXPECT_EQ(DeviceFile("/mnt/usb/Program.bin"), "package bytes"); // the root is kept
}

TEST_F(Devsim, PidofAndKillallSeeOnlyTheDevicesProcesses)
{
    // A host process with a name the device also runs.
    pid_t host = ::fork();
    if (host == 0) {
        ::execl("/bin/sleep", "sleep", "30", static_cast<char *>(nullptr));
        // Reached only if the exec fails. _exit keeps the forked child from going on to run the
        // rest of the test program.
        _exit(127);
    }
    scenario.processes = {"daemon", "core"};
    // The host's sleep must be invisible: pidof and killall both return 1 for it. Then one daemon
    // is counted, then daemon and core together as 2. The short sleep gives both time to end
    // before the last pidof, which must find nothing.
    auto r = RunShell("pidof sleep; echo sleep=$?; killall sleep; echo kill=$?;"
                      "pidof daemon >/tmp/p; cat /tmp/p | wc -w; pidof daemon core | wc -w;"
                      "killall daemon core; echo killed=$?; sleep 0.2; pidof daemon; echo after=$?");
    EXPECT_EQ(r.console, "sleep=1\nkillall: sleep: no process killed\nkill=1\n1\n2\nkilled=0\nafter=1\n");
    int status = 0;
    // With WNOHANG, 0 means that the child exists and has not ended. The real kill and wait come
    // only after this check.
    EXPECT_EQ(::waitpid(host, &status, WNOHANG), 0) << "the host's process was signalled";
    ::kill(host, SIGKILL);
    ::waitpid(host, &status, 0);
    auto procs = StateLines("procs");
    // Signal 15 is SIGTERM, which killall sends by default. The two matches are daemon and core.
    EXPECT_EQ(std::count_if(procs.begin(), procs.end(),
                            [](const std::string &l) { return l.find("ended by signal 15") != std::string::npos; }),
              2);
    // The killall that found no process is journalled too, so the successful call is entry 1, not
    // 0.
    EXPECT_EQ(JournalOf("killall").size(), 2u);
    EXPECT_EQ(JournalOf("killall")[1], (std::vector<std::string>{"killall", "daemon", "core"}));
}

TEST_F(Devsim, SigtermToProcessOneIsTheRebootAndStaysInside)
{
    pid_t host = ::fork();
    if (host == 0) {
        ::execl("/bin/sleep", "sleep", "30", static_cast<char *>(nullptr));
        _exit(127);
    }
    struct Case { const char *line; const char *tool; };
    // The plain kill goes through no journalled tool, hence the null. The sleep after each request
    // leaves time for the reboot to end the shell, so "not-reached" would show that it did not.
    const Case cases[] = {
        {"kill -TERM 1; sleep 5; echo not-reached", nullptr},
        {"reboot; sleep 5; echo not-reached", "reboot"},
        {"/tmp/reboot; sleep 5; echo not-reached", "tmp_reboot"},
    };
    for (const auto &c : cases) {
        auto r = RunShell(c.line);
        EXPECT_TRUE(r.rebooted) << c.line << r.console;
        // The command was cut off by the reboot and has no exit status of its own, which the
        // harness reports as -1.
        EXPECT_EQ(r.exitStatus, -1);
        EXPECT_EQ(r.rebootRecords, (std::vector<std::string>{"reboot requested"}));
        EXPECT_THAT(r.console, Not(HasSubstr("not-reached")));
        if (c.tool) {
            EXPECT_EQ(JournalOf(c.tool).size(), 1u) << c.tool;
        }
    }
    int status = 0;
    // The host's sleeper is still running after all three reboots, so none of the signals went
    // beyond the device.
    EXPECT_EQ(::waitpid(host, &status, WNOHANG), 0);
    ::kill(host, SIGKILL);
    ::waitpid(host, &status, 0);
}

TEST_F(Devsim, RecordedRebootsAndTheResetHook)
{
    // With rebootEnds off, a reboot or reset is only recorded and the command runs on, so one run
    // can show both records and still reach its last echo.
    scenario.rebootEnds = false;
    auto r = RunShell("kill -TERM 1; sleep 0.2; echo r > /proc/rmc/test; sleep 0.2; echo after");
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.console, "after\n");
    EXPECT_EQ(r.rebootRecords, (std::vector<std::string>{"reboot requested", "board reset"}));
    // The hook keeps the bytes as written: echo adds a newline, while the printf of the next run
    // does not. Both forms count as a reset.
    EXPECT_EQ(DeviceFile("/var/devsim/rmc_test"), "r\n");

    scenario.rebootEnds = true;
    r = RunShell("printf r > /proc/rmc/test; sleep 5; echo not-reached");
    EXPECT_TRUE(r.reset);
    EXPECT_FALSE(r.rebooted);
    EXPECT_EQ(r.console, "");
    EXPECT_EQ(DeviceFile("/var/devsim/rmc_test"), "r");

    // Only the byte 'r' resets: other texts, even with an r in them, are taken and do nothing.
    r = RunShell("for t in reset xr rr R ' r'; do printf \"$t\" > /proc/rmc/test; sleep 0.1; done; echo alive");
    EXPECT_FALSE(r.reset);
    EXPECT_EQ(r.console, "alive\n");
    // The five texts follow one another without separators: reset, xr, rr, R and a space with r.
    // Each write is added to what the file already holds.
    EXPECT_EQ(DeviceFile("/var/devsim/rmc_test"), "resetxrrrR r");
}

TEST_F(Devsim, DriverFilesAreReadOnly)
{
    // stderr is redirected before the target file, so the shell's complaint about a failed open
    // stays off the console. A write that succeeds would print the file's name. The final cat
    // shows that rm did not remove board_type, which holds the default name because the scenario
    // sets none.
    auto r = RunShell("for f in board_type uboot_rev cmdline mounts mtd nvram; do"
                      " echo x 2>/dev/null > /proc/$f && echo \"$f written\"; rm -f /proc/$f 2>/dev/null; done;"
                      "touch /proc/new 2>/dev/null || echo no-new; cat /proc/board_type");
    EXPECT_EQ(r.console, "no-new\nNVR-SIM\n");
}

TEST_F(Devsim, HostDeviceNodesAreWrittenButNeverChanged)
{
    // The device writes /dev/null and its siblings, but its touch (or chmod) of them never
    // reaches the machine's nodes: their times stay where they were, not in 2001.
    auto r = RunShell("echo x > /dev/null && echo written; for n in null zero full random urandom; do"
                      " touch -t 200101010000 /dev/$n 2>/dev/null; done; echo done");
    EXPECT_EQ(r.console, "written\ndone\n");
    for (const char *n : {"null", "zero", "full", "random", "urandom"}) {
        struct stat st {};
        ASSERT_EQ(0, ::stat((std::string("/dev/") + n).c_str(), &st)) << n;
        // The touch would set 1 January 2001, about 978 million seconds after the epoch. The limit
        // of 1000000000 falls in September 2001, so a changed node lands below it and a normal one
        // far above.
        EXPECT_GT(st.st_mtime, 1000000000) << "/dev/" << n << " touched from inside the device";
    }
}

TEST_F(Devsim, TmpIsASmallRamDiskKeptAfterTheRun)
{
    // tmpfs magic 0x01021994, as the tool's relocation test asks; full at the board-like size.
    auto r = RunShell("stat -f -c %t /tmp; dd if=/dev/zero of=/tmp/big bs=1048576 count=70 2>/dev/null || echo full;"
                      "rm /tmp/big; echo kept > /tmp/note");
    // dd tries to write 70 MiB, so "full" means that the default /tmp holds less than that. The
    // same dd fits once the size is 100M.
    EXPECT_EQ(r.console, "1021994\nfull\n");
    EXPECT_EQ(DeviceFile("/tmp/note"), "kept\n");

    scenario.tmpSize = "100M";
    r = RunShell("dd if=/dev/zero of=/tmp/big bs=1048576 count=70 2>/dev/null && echo fits");
    EXPECT_EQ(r.console, "fits\n");
}

TEST_F(Devsim, PlantedFailureFailsExactlyKCalls)
{
    PlaceFile("/tmp/oem/manuinfoTmp.txt", "DEVICE_SERIAL_NUMBER:SN9\n");
    // The first two loadtools calls fail with status 3 and the later ones work. Without a third
    // argument, as for flash_tool, the status is 1. That gives 3 3 0 0 for the loop and then 1 0.
    PlantFailure("loadtools", 2, 3);
    PlantFailure("flash_tool", 1);
    auto r = RunShell("for i in 1 2 3 4; do loadtools /tmp/oem/manuinfoTmp.txt ManuInfo 2>/dev/null; printf \"$? \"; done;"
                      "flash_tool w /tmp/oem/manuinfoTmp.txt 2>/dev/null; printf \"$? \";"
                      "flash_tool w /tmp/oem/manuinfoTmp.txt; echo $?");
    EXPECT_EQ(r.console, "3 3 0 0 1 0\n");
    // Failed calls are journalled like the others, so all four appear here while FailedCalls holds
    // just the planted ones, in the order they were made.
    EXPECT_EQ(JournalOf("loadtools").size(), 4u);
    EXPECT_EQ(FailedCalls(), (std::vector<std::string>{"loadtools /tmp/oem/manuinfoTmp.txt ManuInfo",
                                                       "loadtools /tmp/oem/manuinfoTmp.txt ManuInfo",
                                                       "flash_tool w /tmp/oem/manuinfoTmp.txt"}));
    // Only the calls that worked left a copy of their file.
    ASSERT_EQ(KeptFiles("loadtools").size(), 2u);
    EXPECT_EQ(KeptFiles("flash_tool").size(), 1u);
    std::string copy;
    // The first copy comes from the third call yet is numbered 1, so the number counts kept copies
    // and not calls.
    EXPECT_EQ(KeptFiles("loadtools")[0].substr(KeptFiles("loadtools")[0].rfind('/')), "/1-manuinfoTmp.txt");
}

TEST_F(Devsim, BusyboxFetchAppletsAreJournalledAndCanBeMadeToFail)
{
    WriteHostFile(TftpDir() + "/Program.bin", "PKG");
    PlantFailure("tftp", 2);
    // Two planted failures use the default status 1, and the third call really fetches the file.
    // PKG follows the statuses on the same line because nothing prints a newline between them.
    auto r = RunShell("for i in 1 2 3; do tftp -g -r Program.bin -l /tmp/p 127.0.0.1 -b 8192 2>/dev/null;"
                      "printf \"$? \"; done; cat /tmp/p");
    EXPECT_EQ(r.console, "1 1 0 PKG");
    ASSERT_EQ(JournalOf("tftp").size(), 3u);
    EXPECT_EQ(JournalOf("tftp")[2],
              (std::vector<std::string>{"tftp", "-g", "-r", "Program.bin", "-l", "/tmp/p", "127.0.0.1", "-b", "8192"}));
    EXPECT_EQ(FailedCalls().size(), 2u);
}

TEST_F(Devsim, LoadtoolsAndFlashToolCheckTheirArguments)
{
    auto r = RunShell("loadtools /tmp/none ManuInfo 2>/dev/null; printf \"$? \"; loadtools /etc/hosts Other 2>/dev/null;"
                      "printf \"$? \"; flash_tool x /etc/hosts 2>/dev/null; printf \"$? \"; loadtools /etc/hosts CfgInfo; echo $?");
    // A missing file gives 1, while an unknown kind or mode gives 2. Only the last call is valid,
    // so exactly one copy is kept.
    EXPECT_EQ(r.console, "1 2 2 0\n");
    ASSERT_EQ(KeptFiles("loadtools").size(), 1u);
    // KeptFiles returns paths on the host, and DeviceFile expects a path inside the device, so the
    // leading root directory is cut off. The ASSERT above guards the index.
    EXPECT_THAT(DeviceFile(KeptFiles("loadtools")[0].substr(RootDir().size())), HasSubstr("localhost"));
}

TEST_F(Devsim, TerminalInputIsTypedOnceTheProgramLeavesLineMode)
{
    options.terminal = true;
    options.stdinText = "yes";
    // Typed early, the answer would be echoed by the line discipline and
    // thrown away by the flush of the mode switch.
    auto r = RunShell("sleep 0.2; stty -icanon -echo; head -c 3 | od -c | head -1; test -t 0 && echo tty");
    EXPECT_EQ(r.exitStatus, 0);
    // The terminal turns each newline of the output into a carriage return and a newline.
    EXPECT_EQ(r.console, "0000000   y   e   s\r\ntty\r\n");
}

TEST_F(Devsim, RemountIsRecordedAndShowsInTheMountTable)
{
    PlaceFile("/var/runtime/settings.db", "settings");
    // While the mount is read-only, rm and touch must fail under /var/runtime, yet /var/log stays
    // writable, so the change covers that one mount. After the second remount the same touch
    // works.
    auto r = RunShell("mount -o remount,ro -t yaffs2 /dev/mtdblock3 /var/runtime; echo $?;"
                      "grep ' /var/runtime ' /proc/mounts; rm -rf /var/runtime/* 2>/dev/null || echo rm-failed;"
                      "touch /var/runtime/new 2>/dev/null || echo ro; touch /var/log/x && echo log-rw;"
                      "mount -o remount,rw -t yaffs2 /dev/mtdblock3 /var/runtime; touch /var/runtime/new && echo rw");
    EXPECT_EQ(r.console, "0\n/dev/mtdblock3 /var/runtime yaffs2 ro,relatime 0 0\nrm-failed\nro\nlog-rw\nrw\n");
    // The file outlived the rm -rf, which shows that the read-only state was real and not just an
    // entry in the mount table.
    EXPECT_EQ(DeviceFile("/var/runtime/settings.db"), "settings");
    EXPECT_EQ(StateLines("remounts"),
              (std::vector<std::string>{"mount -o remount,ro -t yaffs2 /dev/mtdblock3 /var/runtime",
                                        "mount -o remount,rw -t yaffs2 /dev/mtdblock3 /var/runtime"}));
}

TEST_F(Devsim, NvramDriverAcceptsTheSetRequest)
{
    // A copy in the device: its /tmp, where a checkout may lie, holds nothing of the host.
    PlaceHostFile(NVRAM_HELPER, "/usr/bin/nvram_helper");
    auto r = RunShell("nvram_helper /dev/hal_nvram sync_mmap 1; nvram_helper /dev/null sync_mmap 2");
    EXPECT_EQ(r.console, "ok\nerror Inappropriate ioctl for device\n"); // other devices: the kernel answers
    EXPECT_EQ(NvramSets(), (std::vector<std::string>{"sync_mmap=1"}));
    // The request is journalled under the driver's name, not the helper's. The request to
    // /dev/null leaves no entry.
    EXPECT_EQ(JournalOf("hal_nvram"), (std::vector<std::vector<std::string>>{{"hal_nvram", "set", "sync_mmap", "1"}}));

    PlantFailure("hal_nvram", 1, 1);
    r = RunShell("nvram_helper /dev/hal_nvram a 1; nvram_helper /dev/hal_nvram b 2");
    EXPECT_EQ(r.console, "error Input/output error\nok\n");
    // The failed request for a is not recorded as a set. Neither is sync_mmap from the run before,
    // so NvramSets covers the latest run only.
    EXPECT_EQ(NvramSets(), (std::vector<std::string>{"b=2"}));

    scenario.nvramOpenFails = true;
    r = RunShell("nvram_helper /dev/hal_nvram a 1");
    EXPECT_EQ(r.console, "open No such device or address\n");
    EXPECT_TRUE(NvramSets().empty());
}

TEST_F(Devsim, ServersServeTheDeviceOverTftpFtpHttpAndHttps)
{
    // At the 8192-byte blocks asked of tftp, 200000 bytes make 24 full blocks and a last one of
    // 3392. With random content, a lost or swapped block changes the result.
    const std::string payload = RandomBytes(200000);
    WriteHostFile(TftpDir() + "/Program.bin", payload);
    WriteHostFile(FtpDir("nvruser", "s3cret") + "/fw/Program.bin", payload);
    WriteHostFile(HttpDir() + "/Program.bin", payload);
    WriteHostFile(HttpsDir() + "/Program.bin", payload);
    // The HTTPS fetches use the host's curl, which is bound into the device for this run.
    options.extraArgs = {"--bind", "/usr/bin/curl"};
    auto r = RunShell("tftp -g -r Program.bin -l /tmp/t.bin 127.0.0.1 -b 8192 2>/dev/null && echo tftp;" // no progress bar
                      "ftpget -u nvruser -p s3cret 127.0.0.1 /tmp/f.bin fw/Program.bin && echo ftp;"
                      "ftpget -u nvruser -p wrong 127.0.0.1 /tmp/x.bin fw/Program.bin 2>/dev/null || echo ftp-refused;"
                      "wget -q -O /tmp/h.bin http://127.0.0.1/Program.bin && echo http;"
                      "curl -sS --fail -o /tmp/s.bin https://localhost/Program.bin && echo https;"
                      "curl -sS --fail -r 100- -o /tmp/part.bin https://127.0.0.1/Program.bin && echo range");
    EXPECT_EQ(r.console, "tftp\nftp\nftp-refused\nhttp\nhttps\nrange\n");
    for (const char *f : {"/tmp/t.bin", "/tmp/f.bin", "/tmp/h.bin", "/tmp/s.bin"})
        EXPECT_TRUE(DeviceFile(f) == payload) << f;
    // The range "100-" starts at byte 100, so 199900 bytes are expected. Comparing inside
    // EXPECT_TRUE keeps a failure from printing the whole binary content.
    EXPECT_TRUE(DeviceFile("/tmp/part.bin") == payload.substr(100));
}

TEST_F(Devsim, DeviceNetworkIsItsOwn)
{
    // Only loopback, and nothing of the host's listens there.
    auto r = RunShell("grep -c : /proc/self/net/dev;"
                      "wget -q -T 2 -O /tmp/x http://127.0.0.1:1/ 2>/dev/null || echo refused");
    // In the kernel's table each interface line has a colon and the two heading lines have none,
    // so 1 stands for loopback alone.
    EXPECT_EQ(r.console, "1\nrefused\n");
}

// Result of a command run on the host. status is -1 if the command could not be started or did not
// exit normally, for example when a signal ended it.
struct Shell {
    int status;
    std::string out;
};

// Runs cmd through the host's shell, outside the fixture's device. The added redirection applies
// to the last command of the line only, so callers pass a single command. Output is read to its
// end before pclose, since a child that still writes would otherwise find the pipe closed.
Shell Sh(const std::string &cmd)
{
    FILE *p = ::popen((cmd + " 2>&1").c_str(), "r");
    Shell r {-1, ""};
    if (!p) return r;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) r.out += buf;
    int status = ::pclose(p);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

TEST_F(Devsim, RefusesToRunWithoutRoot)
{
    // Drops user, group and supplementary groups before devsim starts. The message is checked
    // along with the status, so that a failure of setpriv itself does not pass for the refusal.
    auto r = Sh(std::string("setpriv --reuid=65534 --regid=65534 --clear-groups ") + DEVSIM_BIN + " run -- true");
    EXPECT_EQ(r.status, 125);
    EXPECT_THAT(r.out, HasSubstr("must run as root"));
}

TEST_F(Devsim, BadCommandLinesAreRefusedBeforeAnythingRuns)
{
    // One file is enough to make the directory non-empty, which the --keep case below relies on.
    WriteHostFile(ScratchDir() + "/full/x", "");
    struct Case { std::string args; int status; const char *message; };
    // Three kinds of status are told apart: 2 for a command line that cannot be understood, 125
    // when the device cannot be set up as asked, and 127 when the program to run cannot be
    // started.
    const Case cases[] = {
        {"run --no-such-option -- true", 2, "unknown option --no-such-option"},
        {"run --fs ext4 -- true", 2, "--fs must be"},
        {"run --fail nandwrite -- true", 2, "--fail expects"},
        {"run --fail nandwrite=two -- true", 2, "--fail expects"},
        {"run --file /etc/hosts:relative -- true", 2, "must be absolute"},
        {"run --keep " + ScratchDir() + "/full -- true", 125, "must be absent or empty"},
        {"run -- /no/such/program", 127, "cannot run /no/such/program"},
        // The device's /tmp holds nothing of the host.
        {"run --bind " + ScratchDir() + " -- true", 125, "the device's /tmp holds nothing of the host"},
        {"frobnicate", 2, "unknown command"},
    };
    for (const auto &c : cases) {
        auto r = Sh(std::string(DEVSIM_BIN) + " " + c.args);
        EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.out;
        EXPECT_THAT(r.out, HasSubstr(c.message)) << c.args;
    }
}

// A signal to the process group sent in the device reaches the device's processes only, never
// the shell that started devsim (here a shell of its own session, which records what it gets).
TEST_F(Devsim, SignalsToTheProcessGroupStayInTheDevice)
{
    // kill with process number 0 signals the sender's whole group. The empty trap lets the inner
    // shell survive its own signals and reach its last echo.
    const std::string inside = "trap : USR1 INT; kill -USR1 0; kill -INT 0; sleep 0.2; echo inside-done";
    // setsid gives the calling shell a session and group of its own, so a signal that did escape
    // would reach that shell and not the test run. Its traps would then print a line, which the
    // exact comparison below would catch.
    auto r = Sh("setsid sh -c 'trap \"echo caller-got-usr1\" USR1; trap \"echo caller-got-int\" INT; " +
                std::string(DEVSIM_BIN) + " run -- sh -c \"" + inside + "\"; echo caller-status-$?'");
    EXPECT_EQ(r.out, "inside-done\ncaller-status-0\n");
}

TEST_F(Devsim, ScenarioFileSetsTheDevice)
{
    WriteHostFile(ScratchDir() + "/sc/version.txt", "PUB:A0909P09\n");
    WriteHostFile(ScratchDir() + "/sc/pkg.bin", "PKG");
    // version.txt and pkg.bin are named relative to the scenario file's own directory. In the text
    // line the file holds a backslash and an n, which the device turns into a real line break.
    WriteHostFile(ScratchDir() + "/sc/device.scenario",
                  "# board under test\n"
                  "board-type   NVR-SCENARIO\n"
                  "fs squashfs\n"
                  "ubi-runtime\n"
                  "version-file version.txt\n"
                  "nvram MAC_ADDRESS:aa:bb\n"
                  "file pkg.bin:/mnt/usb/Program.bin\n"
                  "text /tmp/two=line1\\nline2\n");
    // The two bare echo commands end the package and the text file, neither of which has a newline
    // at its end. The last two counts, 1 and 1, come from the fs and ubi-runtime lines.
    auto r = Sh(std::string(DEVSIM_BIN) + " run --quiet --scenario " + ScratchDir() +
                "/sc/device.scenario -- /bin/sh -c 'cat /proc/board_type /program/.version /proc/nvram "
                "/mnt/usb/Program.bin; echo; cat /tmp/two; echo; grep -c squashfs /proc/cmdline; grep -c ubi1_0 /proc/mounts'");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "NVR-SCENARIO\nPUB:A0909P09\nMAC_ADDRESS:aa:bb\nPKG\nline1\nline2\n1\n1\n");
}

TEST_F(Devsim, TftpOnACompressedClockWaitsForALateServerUnlessAskedNotTo)
{
    // A server that answers one and a half seconds late (real time, as the servers run): the
    // device's tftp still gets the file while the command's clock runs 20 times faster; with
    // the client's own timeouts on that clock it gives up after about half a second.
    AddTftpStandIn("    time.sleep(1.5)\n"
                   "    u.sendto(struct.pack('!HH', 3, 1) + b'late but whole', peer)\n");
    // At this rate the server's delay of 1.5 real seconds lasts 30 seconds on the command's clock.
    options.faketime = "+0 x20";
    for (bool bCompressed : {false, true}) {
        SCOPED_TRACE(bCompressed ? "timeouts compressed" : "timeouts on real time");
        options.tftpTimeoutsCompressed = bCompressed;
        // stderr is merged because the client reports its timeout there. The status is printed
        // before the file, so each expected text covers both the outcome and what follows it.
        auto r = RunShell("tftp -g -r f -l /tmp/f 127.0.0.1 -b 8192 2>&1; echo status=$?; cat /tmp/f");
        if (bCompressed) {
            EXPECT_THAT(r.console, HasSubstr("tftp: timeout\nstatus=1\n"));
        } else {
            // The 14 bytes are fewer than one block, which in TFTP marks the last packet, so a
            // single late reply completes the file.
            EXPECT_THAT(r.console, HasSubstr("status=0\nlate but whole"));
        }
    }
}

TEST_F(Devsim, FaketimeReachesTheCommandsDynamicPrograms)
{
    // The leading @ sets the starting time and the clock runs on from there. Only the date is
    // printed, so the seconds that pass before the program reads the clock do not matter.
    options.faketime = "@2001-02-03 04:05:06";
    options.extraArgs = {"--bind", "/usr/bin/date"};
    auto r = RunCommand({"/usr/bin/date", "+%Y-%m-%d"});
    EXPECT_EQ(r.console, "2001-02-03\n");
}

} // namespace
