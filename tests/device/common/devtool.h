// devtool.h - the small library every simulated device tool links.
//
// The simulated device ("devsim") is a throw-away root in which the
// production `update` binary runs unchanged. The programs of the device that
// `update` starts (pidof, killall, reboot, mount, loadtools, flash_tool, the
// NAND tools, the flash applets of /bin/busybox ...) are small programs of
// ours. Each of them calls devtool::Start() first thing in main():
//
//     int main(int argc, char **argv)
//     {
//         if (int rc = devtool::Start("nandwrite", argc, argv); rc != devtool::kProceed)
//             return rc;            // planted failure: exit with that status
//         ... do the real work ...
//     }
//
// Start() does two things:
//
//  1. Journal. It appends ONE line for this call to the journal file
//     "<state>/journal" (default state dir "/var/devsim", see StateDir()).
//     The line is the tool name followed by argv[1..argc-1], each word
//     preceded by one blank:
//
//         nandwrite -p /dev/mtd5 /tmp/program.img
//         loadtools "/tmp/oem/manu info.txt" ManuInfo
//
//     A word is written bare when it is non-empty and made only of
//     [A-Za-z0-9] and "_@%+=:,./-"; otherwise it is written in double
//     quotes with C escapes: \" \\ \n \t \r and \xHH for any other byte
//     below 0x20 or equal to 0x7f (bytes >= 0x80 are written as they are).
//     So every call is exactly one line, and DecodeJournalLine() gives the
//     words back. The line is written with a single write(2) on an O_APPEND
//     descriptor while holding flock(LOCK_EX) on the journal, so lines of
//     concurrent tools never interleave.
//
//  2. Planted failures. If the file "<state>/fail/<tool>" exists it holds
//     "K" or "K STATUS" (decimal; STATUS defaults to 1). When K > 0 this
//     call fails: K is decremented under flock (the file is removed when it
//     reaches 0), "devsim: planted failure of <tool>" goes to stderr, one
//     line "<tool> args..." (the journal form) is appended to
//     "<state>/failed", and Start() returns STATUS (never kProceed), which
//     the tool returns from main() without doing anything else. So
//     "echo 2 > /var/devsim/fail/nandwrite" makes exactly the next two
//     nandwrite calls fail with status 1; the third one works.
//     The journal line is written for failed calls too (it records calls,
//     not successes); "<state>/failed" tells which of them failed.
//     "K STATUS PAGES" plants a failure part way through: the call starts
//     its work and a writer (nandwrite, nandwrite_mboot) fails with STATUS
//     after writing PAGES pages of its range, as a flash that stops taking
//     writes would (Partial(), StrikePartialFailure()); a range of at most
//     PAGES pages is written whole and the call succeeds.
//
// Tool names (the first argument of Start(), the journal's first word and
// the file name under fail/) are the device command names:
//     pidof killall ps reboot tmp_reboot(for "/tmp/reboot") mount sleep
//     loadtools flash_tool nandwrite nandwrite_mboot ubiupdatevol flashcp
//     flash_eraseall
// plus the busybox applets tftp ftpget unzip tar cp mv ln chmod mkdir,
// which reach busybox through the journalling shim devtools/bbshim
// ("/bin/busybox-shim"; their applet links point to it).
// and "hal_nvram" for the nvram driver's set request ("hal_nvram set NAME
// VALUE"), which process 1 of the device serves.
//
// The device's real process table (its own PID namespace) is mounted at
// "/.proc" in the root; "/proc" of the root holds the driver files and
// links into "/.proc" (self, thread-self, meminfo, ...).
//
// Where the tools live. Every device tool is built into
// ${CMAKE_BINARY_DIR}/devtools/ (set RUNTIME_OUTPUT_DIRECTORY of the target
// to ${DEVTOOLS_DIR}, which tests/device/CMakeLists.txt defines). devsim
// copies them from there into the device root at their device paths:
//     devtools/nandwrite        -> /usr/sbin/nandwrite
//     devtools/nandwrite_mboot  -> /usr/sbin/nandwrite_mboot
//     devtools/ubiupdatevol     -> /usr/sbin/ubiupdatevol
//     devtools/busybox-flash    -> /bin/busybox
//     devtools/pidof -> /bin/pidof     devtools/killall -> /usr/bin/killall
//     devtools/reboot -> /sbin/reboot and /tmp/reboot
//     devtools/mount -> /bin/mount     devtools/sleep -> /bin/sleep
//     devtools/ps -> /bin/ps
//     devtools/loadtools, flash_tool -> /usr/bin/<name>
//     any other executable in devtools/ -> /usr/bin/<name>
// The device tools are linked statically or dynamically against the host's
// libraries; the host /lib, /lib64 and /usr/lib are visible read-only in the
// root, so either works.
//
// busybox layout in the device root:
//   * "/bin/busybox.real" is Debian's busybox-static (every ordinary applet).
//   * "/bin/busybox" is devtools/busybox-flash when it was built, otherwise a
//     copy of busybox.real. busybox-flash must:
//       - when basename(argv[0]) is "busybox": take argv[1] as the applet;
//       - otherwise take basename(argv[0]) as the applet;
//       - for applet "flashcp" / "flash_eraseall": call
//         devtool::Start("flashcp" / "flash_eraseall", argc', argv') where
//         argv'[0] is the applet word (so the journal line reads
//         "flashcp -v img /dev/mtd3" for both "/bin/busybox flashcp -v img
//         /dev/mtd3" and "flashcp -v img /dev/mtd3"), then do the work;
//       - for every other applet: execv("/bin/busybox.real", argv) with argv
//         unchanged (no journal line), so busybox sees the same applet name.
//   * The ordinary applet names (tftp, ftpget, cp, mv, ...) are symlinks to
//     /bin/busybox.real; "flashcp" and "flash_eraseall" on the search path
//     (/usr/sbin) are symlinks to /bin/busybox.
//   * /bin/sh is Debian's dash (not busybox ash, whose built-in applets
//     would bypass the device's pidof and killall).
//
// Outside devsim (for example a unit test of a tool run directly on the
// host) set DEVTOOL_STATE_DIR to a scratch directory; the tools then keep
// their journal and failure files there instead of "/var/devsim".
// DEVTOOL_STATE_DIR is a knob of the simulated device only; the product
// never sees it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace devtool {

// Start() returns this when the tool shall go on with its work.
inline constexpr int kProceed = -1;

// The device's state directory: $DEVTOOL_STATE_DIR when set and non-empty,
// otherwise "/var/devsim". Created (with fail/ and files/) when missing.
std::string StateDir();

// Journal the call and apply a planted failure (see the top of this file).
// Returns kProceed, or the exit status the tool must end with now.
// quiet: no stderr line for a planted failure (drivers served by process 1).
int Start(std::string_view tool, int argc, char **argv, bool quiet = false);

// The journal line for a call, without the trailing newline.
std::string JournalLine(std::string_view tool, int argc, char **argv);

// Split one journal line (without its newline) back into its words; the
// first word is the tool name. Returns false on a malformed line.
bool DecodeJournalLine(std::string_view line, std::vector<std::string> &words);

// Append one line (a newline is added) to "<state>/<name>" atomically
// (flock + single write). Tools use it for their own records, e.g.
// AppendRecord("reboot", "reboot requested").
bool AppendRecord(std::string_view name, std::string_view line);

// Keep a copy of a file a tool was given: copied to
// "<state>/files/<tool>/<N>-<basename>" where N counts this tool's copies
// from 1. Returns the path of the copy ("" on failure).
std::string KeepCopy(std::string_view tool, const std::string &path);

// Plant a failure of the next k calls of a tool (writes "<state>/fail/<tool>").
bool PlantFailure(std::string_view tool, int k, int status = 1);
// Plant a failure of the next k calls after `pages` pages of their write.
bool PlantPartialFailure(std::string_view tool, int k, long pages, int status = 1);

// A failure planted to strike part way through this call (after Start()).
struct PartialFailure {
    bool planted = false;
    long pages = 0;     // pages written before the failure
    int status = 1;
    std::string tool, line;
};
const PartialFailure &Partial();
// Record the failure of this call ("<state>/failed", a stderr line); returns its status.
int StrikePartialFailure();

} // namespace devtool
