// GoogleTest fixture for end-to-end tests on the simulated device.
//
// Every Run...() builds a fresh device root with devsim (the scenario and
// the files placed so far), starts the servers asked for, runs one command
// in it and keeps the root under the test's scratch directory, so the
// accessors below read what the run left behind.
//
//     #include "harness/device_test.h"
//
//     class TftpUpdate : public devsim_test::DeviceTest {};
//
//     TEST_F(TftpUpdate, FetchesAndChecks) {
//         scenario.boardType = "NVR-X";
//         scenario.processes = {"daemon", "core"};
//         WriteHostFile(TftpDir() + "/Program.bin", package);   // starts tftpd
//         auto r = RunUpdate({"-tftp", "127.0.0.1", "all", "-check"});
//         EXPECT_EQ(r.exitStatus, 0) << r.console;
//         EXPECT_THAT(r.console, testing::HasSubstr("..."));
//         EXPECT_EQ(JournalOf("killall").size(), 1u);
//     }
//
// Inside the MTD VM (tests named *_mtd_test.cpp) the device sees the VM's
// /dev/mtdN; ReadMtd() reads a partition after the run.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace devsim_test {

// What the device looks like before the run (devsim's scenario options).
struct Scenario {
    std::string boardType = "NVR-SIM";            // /proc/board_type (a newline is added)
    std::string ubootRev = "1.00.00";             // /proc/uboot_rev
    std::string fs = "yaffs2";                    // yaffs2 | jffs2 | squashfs | ubi: cmdline + mounts preset
    std::optional<std::string> cmdline;           // /proc/cmdline instead of the preset
    std::optional<std::string> mounts;            // /proc/mounts instead of the preset
    bool ubiRuntime = false;                      // mounts show "ubi1_0 /var/runtime" (implied by fs "ubi")
    std::optional<std::string> mtd;               // /proc/mtd (default: the machine's in the VM, else profile 0)
    std::optional<std::string> versionFile;       // version file contents (default: devsim's sample)
    std::string versionPath = "/program/.version"; // or "/.version"
    bool noVersionFile = false;                   // neither version file exists
    std::vector<std::string> nvram;               // /proc/nvram lines, e.g. "MAC_ADDRESS:00:11:22:33:44:55"
    bool nvramOpenFails = false;                  // "/dev/hal_nvram" without its driver: open fails (ENXIO)
    bool runtimeJffs2 = false;                    // /var/runtime: the VM's jffs2 on /dev/mtdblock3
    bool programMtd = false;                      // /program: the VM's program partition, mounted read-only
    std::string tmpSize;                          // size of the /tmp tmpfs, e.g. "128M" ("": devsim's 64M)
    std::optional<std::string> devcap;            // /var/devcap/devcap.xml contents
    std::vector<std::string> processes;           // running processes by name, e.g. {"daemon", "core"}
    bool rebootEnds = true;                       // false: reboots are recorded and the run goes on
};

// Options of one run.
struct RunOptions {
    std::string stdinText;                        // fed to the command's standard input (then EOF)
    int timeoutSec = 120;                         // devsim ends the device after this
    std::vector<std::string> env;                 // NAME=VALUE for the command
    // Compress real time with libfaketime (multi-threaded variant), e.g.
    // "+0 x50": sleeps and clocks run 50 times faster. Empty: real time.
    std::string faketime;
    // The tftp client's own timeouts on that compressed clock too; otherwise the client runs
    // on real time, as the server answering it does. Only for a server that never answers: a
    // compressed client gives up on a server on real time as many times sooner as the clock
    // runs faster (about half a second at x20), which a loaded machine's server can miss.
    bool tftpTimeoutsCompressed = false;
    std::vector<std::string> extraArgs;           // more devsim options, verbatim
    // Run the command on a pseudo terminal (its stdin, stdout and stderr);
    // stdinText is typed once the program has switched the terminal out of
    // line mode (as an operator answering a prompt would), or at once when
    // terminalTypeAtOnce. The console then carries the terminal's output
    // ("\r\n" line ends while output processing is on).
    bool terminal = false;
    bool terminalTypeAtOnce = false;
};

// What a run left behind.
struct RunResult {
    int devsimStatus = -1;      // devsim's raw exit status
    int exitStatus = -1;        // the command's exit status (0..255); -1 when it did not exit itself
    int signal = 0;             // signal that ended the command, else 0
    bool rebooted = false;      // the device rebooted (SIGTERM to process 1, reboot, /tmp/reboot)
    bool reset = false;         // 'r' was written to /proc/rmc/test
    bool timedOut = false;
    bool cut = false;           // a power cut (--cut) ended the device
    std::string console;        // standard output and standard error, interleaved
    std::string log;            // /var/log/update.log ("" when absent)
    std::optional<std::string> progress;       // /tmp/update_rate.log
    std::vector<std::string> rebootRecords;    // "reboot requested", "board reset", "timeout"
    std::vector<std::string> journal;          // one line per device tool call ("nandwrite -p /dev/mtd5 ...")
};

class DeviceTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    Scenario scenario;
    RunOptions options;

    // --- before the run -------------------------------------------------
    // The test's scratch directory on the host (removed after the test
    // unless DEVSIM_KEEP=1 is set in the environment).
    const std::string &ScratchDir() const { return scratch_; }
    // Write a host file (directories are made); returns its path.
    std::string WriteHostFile(const std::string &path, const std::string &data);
    // Place a file into the device root at devPath (absolute), from bytes or a host file.
    void PlaceFile(const std::string &devPath, const std::string &data);
    void PlaceHostFile(const std::string &hostPath, const std::string &devPath);
    // The next k calls of a device tool fail with status (tool names of devtool.h:
    // nandwrite, flash_eraseall, loadtools, ..., and hal_nvram for the nvram driver).
    void PlantFailure(const std::string &tool, int k, int status = 1);
    // The next k calls of a flash writer (nandwrite, nandwrite_mboot) write `pages` pages of
    // their range, then fail with status, as a flash that stops taking writes part way.
    void PlantPartialWrite(const std::string &tool, int k, long pages, int status = 1);
    // Host directories served to the device (each call enables its server):
    // tftp://127.0.0.1/, ftp://USER:PASS@127.0.0.1/, http://127.0.0.1/, https://localhost/.
    std::string TftpDir();
    std::string FtpDir(const std::string &user = "admin", const std::string &password = "admin");
    std::string HttpDir();
    std::string HttpsDir();
    // Another server for the run: a shell line run in the device's network
    // namespace on the host's file system; the run starts when TCP port
    // listens (0: at once). Stopped after the run.
    void AddService(int port, const std::string &shellLine);
    // A stand-in TFTP server on 127.0.0.1:69 in place of the real one: for each request it runs
    // the Python lines onRequest (indented by four blanks; `u` is the socket, `peer` the
    // client). It listens on TCP 6969 only to tell that it is up.
    void AddTftpStandIn(const std::string &onRequest);
    // The test CA the device trusts for HTTPS (made once per test program).
    static std::string CaDir();

    // --- the run ----------------------------------------------------------
    // Run the production update binary: "update ARGS..." on a fresh device.
    RunResult RunUpdate(const std::vector<std::string> &args);
    // Run any command (argv[0] resolved on the device's PATH).
    RunResult RunCommand(const std::vector<std::string> &argv);
    // Shorthand for RunCommand({"/bin/sh", "-c", line}).
    RunResult RunShell(const std::string &line);

    // --- after the run (the last run's kept root) -------------------------
    const std::string &RootDir() const { return root_; }
    bool DeviceFileExists(const std::string &devPath) const;
    std::string DeviceFile(const std::string &devPath) const; // "" when absent or not a plain file
    // Journal lines of one tool, each split into words (the tool name first).
    std::vector<std::vector<std::string>> JournalOf(const std::string &tool) const;
    // Journal lines of the planted failures that struck.
    std::vector<std::string> FailedCalls() const;
    // Copies of the files given to loadtools / flash_tool, in call order.
    std::vector<std::string> KeptFiles(const std::string &tool) const;
    // nvram entries set through /dev/hal_nvram ("NAME=VALUE").
    std::vector<std::string> NvramSets() const;
    // Device state files, e.g. "remounts", "procs" (lines).
    std::vector<std::string> StateLines(const std::string &name) const;

    // --- MTD (inside the VM) ---------------------------------------------
    static bool HasMtd(int n = 0);
    static uint64_t MtdSize(int n);
    // Bytes of /dev/mtdN from offset (length: to the end when npos).
    static std::string ReadMtd(int n, uint64_t offset = 0, uint64_t length = UINT64_MAX);

private:
    std::vector<std::string> DevsimArgs() const;
    RunResult Execute(const std::vector<std::string> &argv);
    int ExecuteOnPipe(std::vector<std::string> &args, const std::string &stdinPath, std::string &console);
    int ExecuteOnTerminal(std::vector<std::string> &args, std::string &console);

    std::string scratch_;
    std::string root_;
    int runs_ = 0;
    std::vector<std::pair<std::string, std::string>> placed_; // host file, device path
    std::vector<std::string> fails_;
    std::string tftp_, ftp_, http_, https_;
    std::string ftpUser_, ftpPassword_;
    std::vector<std::pair<int, std::string>> services_;
};

// Split a text into lines (without their newlines).
std::vector<std::string> Lines(const std::string &text);

} // namespace devsim_test
