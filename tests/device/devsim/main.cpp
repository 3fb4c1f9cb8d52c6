// devsim: run a command on a simulated NVR device.
//
// The parent stays in the host's namespaces; process 1 of the device is a
// child in new mount, PID and network namespaces. Process 1 builds the root,
// serves the device's driver files (the reset hook, the nvram driver's set
// request), treats SIGTERM as the reboot and ends the device when the
// command ends.
#include "devsim.h"
#include "devtool.h"
#include "servers.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>
#include <dirent.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/close_range.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace devsim;

namespace {

// The filter compares this number with the second argument of each ioctl, so those calls are held
// for ServeNvram while other ioctls go straight to the kernel.
constexpr unsigned long kNvramSetRequest = 0x40615;
// The caller's record is the name field followed directly by the value field, 64 + 1024 = 1088
// bytes. ServeNvram copies it in one piece, so both sizes have to match what the calling programs
// lay out in memory.
constexpr size_t kNvramNameLen = 64;
constexpr size_t kNvramValueLen = 1024;

#if defined(__x86_64__)
// System call numbers mean different calls on different architectures, so the filter checks this
// value before it trusts the number. A machine with none of these branches has no kAuditArch and
// the build stops.
constexpr unsigned kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kAuditArch = AUDIT_ARCH_AARCH64;
#elif defined(__arm__)
constexpr unsigned kAuditArch = AUDIT_ARCH_ARM;
#elif defined(__i386__)
constexpr unsigned kAuditArch = AUDIT_ARCH_I386;
#endif

// The defaults and exit statuses named in this text repeat the initial values of Config and the
// kExit constants, so a change there has to be made here too.
const char kUsage[] =
    "usage: devsim run [OPTIONS] [--] [COMMAND [ARG...]]   run COMMAND (default /bin/sh) on a fresh device\n"
    "       devsim make-ca DIR                            make a test CA and a localhost server certificate\n"
    "       devsim help                                   this text\n"
    "\n"
    "Scenario (TEXT values understand \\n \\t \\\\):\n"
    "  --scenario FILE        read options from FILE, one \"name value\" per line (# comments)\n"
    "  --board-type TEXT      first line of /proc/board_type (default NVR-SIM)\n"
    "  --uboot-rev TEXT       first line of /proc/uboot_rev (default 1.00.00)\n"
    "  --fs yaffs2|jffs2|squashfs|ubi   kernel command line and mount table preset (default yaffs2)\n"
    "  --cmdline TEXT         /proc/cmdline (replaces the preset)\n"
    "  --mounts TEXT          /proc/mounts (replaces the preset)\n"
    "  --ubi-runtime          the mount table shows \"ubi1_0 /var/runtime\" (implied by --fs ubi)\n"
    "  --mtd TEXT             /proc/mtd (default: the machine's when it has MTD, else board profile 0)\n"
    "  --mtd-from K           the device's /dev/mtd0..mtd7 (and mtdblock0..7) are the machine's\n"
    "                         mtdK..mtdK+7, its /proc/mtd their lines renumbered (one board's flash\n"
    "                         among many carved from one device inside the MTD VM)\n"
    "  --version-text TEXT    contents of the version file\n"
    "  --version-file FILE    version file copied from the host\n"
    "  --version-path P       /program/.version (default) or /.version\n"
    "  --no-version           no version file at all\n"
    "  --nvram LINE           a line of /proc/nvram, e.g. DEVICE_SERIAL_NUMBER:SN0001 (repeatable)\n"
    "  --nvram-open-fails     /dev/hal_nvram has no driver: opening it fails (ENXIO)\n"
    "  --runtime-jffs2        /var/runtime is a jffs2 of /dev/mtdblock3 (inside the MTD VM)\n"
    "  --program-mtd          /program is the program partition's file system, /dev/mtdblock5,\n"
    "                         mounted read-only as the board mounts its root (inside the MTD VM)\n"
    "  --devcap FILE | --devcap-text TEXT   /var/devcap/devcap.xml\n"
    "  --process NAME         a running process NAME, e.g. daemon, core (repeatable)\n"
    "  --file HOST:DEVPATH    copy a host file into the root (repeatable)\n"
    "  --text DEVPATH=TEXT    write a file of the root (repeatable)\n"
    "  --fail TOOL=K[:STATUS[:PAGES]]  the next K calls of TOOL fail (status 1 by default);\n"
    "                         with PAGES a flash writer fails after writing PAGES pages\n"
    "  --tmp-size SIZE        size of the /tmp tmpfs, e.g. 128M (default 64M)\n"
    "Run:\n"
    "  --keep DIR             build the root in DIR (absent or empty) and keep it afterwards\n"
    "  --reboot end|record    a reboot ends the device (default) or is only recorded\n"
    "  --timeout SEC          end the device after SEC seconds (exit 202)\n"
    "  --cut [DEVPATH[~TEXT]+]MS  power cut MS milliseconds after the command starts, after the\n"
    "                         first open of DEVPATH, or once DEVPATH holds TEXT: every process\n"
    "                         stops at once (exit 203)\n"
    "  --env NAME=VALUE       extra environment of the command (repeatable)\n"
    "  --bind PATH            extra read-only host path at the same place (repeatable)\n"
    "  --hide PATH            the device sees the file at PATH (links followed) empty and\n"
    "                         read-only, e.g. a shared library it lacks (repeatable)\n"
    "  --tftp-client static|dynamic  the device's tftp: the static busybox (default), on real\n"
    "                         time as the servers are, or the dynamically linked one, which a\n"
    "                         preloaded libfaketime reaches (its timeouts on the compressed clock)\n"
    "  --update PATH          the update binary placed at /usr/bin/update (default: the build's)\n"
    "  --quiet                no devsim messages on stderr\n"
    "Servers (in the device's network namespace, on 127.0.0.1):\n"
    "  --tftp DIR             tftpd-hpa serving DIR (port 69)\n"
    "  --ftp DIR              FTP server with root DIR; --ftp-user U --ftp-password P (default admin/admin)\n"
    "  --http DIR             nginx serving DIR on port 80\n"
    "  --https DIR            nginx serving DIR on port 443 with --tls DIR (from devsim make-ca)\n"
    "  --tls DIR              certificates for --https; DIR/ca.pem is trusted by the device\n"
    "  --trust-ca FILE        another CA the device trusts (repeatable)\n"
    "  --service PORT:LINE    run the shell line LINE (host file system) and wait for TCP PORT (0: no wait)\n"
    "  --tftp-port, --ftp-port, --http-port, --https-port N\n"
    "Network (besides loopback):\n"
    "  --bridge PID:BRIDGE    an eth0 whose veth peer is a port of BRIDGE in the network namespace of\n"
    "                         process PID (a switch shared by many devices); needs --address\n"
    "  --address A/LEN        eth0's IPv4 address, e.g. 10.77.1.5/16\n"
    "\n"
    "Exit status: the command's status (128+N when killed by signal N); 200 the device rebooted\n"
    "(SIGTERM to process 1); 201 board reset through /proc/rmc/test; 202 timeout; 203 power cut;\n"
    "125 devsim failed.\n"
    "State of the run in the root's /var/devsim: journal, failed, fail/, files/, reboot, rmc_test,\n"
    "remounts, nvram_set, procs, result, peak (the command's peak memory in KiB).\n";

// Pipes between the parent and process 1.
struct Sync {
    // The parent stops reading at exactly "ok" or at the end of the pipe; any other text is shown
    // to the user as the reason the device failed.
    int ready[2];  // process 1 -> parent: "ok" or an error text, then close
    // The byte is 'g'. If the parent closes the pipe without sending it, process 1 reads end of
    // file and exits with kExitSetup before any command has started.
    int go[2];     // parent -> process 1: one byte
    // The line is the exit code, a space and a few words, for example "201 reset". The parent
    // takes devsim's exit status from it, not from the wait status of process 1.
    int result[2]; // process 1 -> parent: final result line
};

bool LoopbackUp()
{
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    ifreq ifr {};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
    ok = ok && ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    ::close(s);
    return ok;
}

// Returns the descriptor on which held calls arrive, or -1. Each test that fails jumps to the last
// instruction, which allows the call: from the architecture test at index 1, a jump of 7 lands on
// index 9. BPF loads 32 bits at a time, so the 64-bit request is tested as a low half equal to the
// number and a high half equal to 0. Children inherit the filter through fork and exec. Process 1
// is under it as well and must not make this request itself, since nobody else would answer it.
int InstallNvramFilter()
{
    sock_filter prog[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 0, 7),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_ioctl, 0, 5),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kNvramSetRequest, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1]) + 4),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog fprog {static_cast<unsigned short>(sizeof prog / sizeof prog[0]), prog};
    return static_cast<int>(::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &fprog));
}

// Lives in process 1 and does not outlast Run. Until "ok" has been sent to the parent a problem
// ends in Fail; once the go byte has arrived the device ends through Finish, which is what
// delivers a result line.
class Device {
public:
    Device(const Config &cfg, std::string root, Sync sync) : cfg_(cfg), root_(std::move(root)), sync_(sync) {}
    [[noreturn]] void Run();

private:
    void Fail(const std::string &msg);
    void Record(const char *file, const std::string &line) { devtool::AppendRecord(file, line); }
    [[noreturn]] void Finish(int code, const std::string &result);
    void KeepMounted();
    long CommandPeak();
    long cmdPeakKib_ = -1; // the command's ru_maxrss once reaped
    pid_t StartChild(const std::vector<std::string> &argv, bool waitExec);
    void ServeNvram();
    void ServeRmc();

    // A reference into this process's own copy of the parent's memory, made by the clone. Options
    // the parent changes after the clone are not seen here.
    const Config &cfg_;
    std::string root_;
    Sync sync_;
    int notifyFd_ = -1;
    int rmcFd_ = -1;
    // With --keep: the root's own directories below the mounts that end with the device
    // (the /tmp tmpfs, the driver files' tmpfs at /proc, a jffs2 /var/runtime), and their
    // device paths.
    std::vector<std::pair<int, std::string>> kept_;
    pid_t cmdPid_ = -1;
    int cutWatch_ = -1; // inotify of --cut's device path
    off_t cutScanned_ = 0; // bytes of --cut's file already searched for its text
    bool CutTextSeen();
};

// Whether --cut's file now holds its text (searched from where the last look ended, with the
// text's length less one byte of overlap).
bool Device::CutTextSeen()
{
    // Called after a change in the watched directory, so the file may not exist yet; that counts
    // as "not yet" and the next change brings another look. O_NONBLOCK keeps the event loop from
    // hanging should the path be a FIFO.
    int fd = ::open((root_ + cfg_.cutPath).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    // Stepping back finds a text that was written in two parts. With the 4-byte text "DONE" and 10
    // bytes already searched, reading restarts at 6, so "DO" at offset 8 joins "NE" arriving at
    // offset 10.
    off_t from = std::max<off_t>(0, cutScanned_ - static_cast<off_t>(cfg_.cutText.size()));
    std::string data;
    char buf[65536];
    ssize_t n;
    while ((n = ::pread(fd, buf, sizeof buf, from + static_cast<off_t>(data.size()))) > 0) data.append(buf, static_cast<size_t>(n));
    ::close(fd);
    cutScanned_ = from + static_cast<off_t>(data.size());
    return data.find(cfg_.cutText) != std::string::npos;
}

// Usable only while the ready pipe is open, that is before Run reports "ok". The parent prints the
// text unchanged, hence the prefix and newline here. _exit skips the exit handlers and stdio
// buffers copied from the parent.
void Device::Fail(const std::string &msg)
{
    std::string text = "devsim: " + msg + "\n";
    (void)!::write(sync_.ready[1], text.data(), text.size());
    _exit(kExitSetup);
}

// The command's peak memory in KiB as the device ends: its maximum resident set (with the
// children it waited for) when it has ended, else its VmHWM so far (a reboot ends a program
// that cannot report it itself). -1 when neither is known.
long Device::CommandPeak()
{
    // A value already stored by the reaping loop in Run is used as it is, because the command can
    // be waited for only once. Before the command has started there is no process to ask and the
    // result stays -1.
    if (cmdPeakKib_ < 0 && cmdPid_ > 0) {
        rusage ru {};
        // WNOHANG makes this return 0 at once while the command still runs, which leads to the
        // branch that reads its status file.
        if (::wait4(cmdPid_, nullptr, WNOHANG, &ru) == cmdPid_) {
            cmdPeakKib_ = ru.ru_maxrss;
        } else {
            std::string status;
            ReadFile(root_ + "/.proc/" + std::to_string(cmdPid_) + "/status", status);
            size_t at = status.find("\nVmHWM:");
            // The 7 characters of "\nVmHWM:" are skipped and strtol passes over the blanks, so
            // "\nVmHWM:  5120 kB" gives 5120. The leading newline ties the match to the start of a
            // line.
            if (at != std::string::npos) cmdPeakKib_ = std::strtol(status.c_str() + at + 7, nullptr, 10);
        }
    }
    return cmdPeakKib_;
}

// The order matters. The peak is read while the command's status file still exists, then
// everything else is killed, then the mounted directories are copied out, and only then is the
// parent told. The exit of process 1 ends the PID namespace, so nothing of the device survives it.
void Device::Finish(int code, const std::string &result)
{
    if (long peak = CommandPeak(); peak >= 0) WriteFile(root_ + "/var/devsim/peak", std::to_string(peak) + "\n");
    WriteFile(root_ + "/var/devsim/result", result + "\n");
    ::kill(-1, SIGKILL); // every other process of the device
    KeepMounted();
    std::string line = std::to_string(code) + " " + result + "\n";
    (void)!::write(sync_.result[1], line.data(), line.size());
    _exit(code);
}

// The /tmp tmpfs (and a jffs2 /var/runtime) end with the device: copy what they hold into
// the kept root's own directories below them.
void Device::KeepMounted()
{
    // Without --keep the whole root is a tmpfs that goes away with the device, so there is nothing
    // to save.
    if (kept_.empty()) return;
    // Process 1 inherits orphans, so waiting until no child is left covers the whole device. This
    // would block for as long as some process lived, and therefore relies on the SIGKILL sent by
    // Finish just before.
    for (;;) { // the killed processes first, so that nothing writes while the copy runs
        pid_t pid = ::waitpid(-1, nullptr, 0);
        if (pid < 0 && errno != EINTR) break;
    }
    for (const auto &[fd, devPath] : kept_) {
        // A child does each copy because cp has to start in the directory below the mount, reached
        // through the descriptor opened before the mount covered it. The same path by name leads
        // to the mounted file system, which is the source. A failed copy is passed over and the
        // remaining directories are still handled.
        pid_t pid = ::fork();
        if (pid == 0) {
            if (::fchdir(fd) != 0) _exit(126);
            if (devPath == "/proc") {
                // Its reset hook, a FIFO, cannot be made on every file system (a 9p share).
                int nul = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
                if (nul >= 0) ::dup2(nul, STDERR_FILENO);
            }
            // The trailing "/." copies the contents, hidden files included, and not a directory of
            // that name. Process 1 has not changed its own root, so this is the full host path and
            // cp is the host's.
            std::string from = root_ + devPath + "/.";
            ::execl("/bin/cp", "cp", "-a", from.c_str(), ".", static_cast<char *>(nullptr));
            _exit(127);
        }
        if (pid > 0)
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
    }
}

// Returns the child's pid, or -1 when the pipe or the fork failed. A program that cannot be
// executed still yields a pid and shows up later as exit status 127 or 126. With waitExec the call
// returns only once the new program has replaced the child or failed to, so a dummy process
// already carries its own name when the command looks for it.
pid_t Device::StartChild(const std::vector<std::string> &argv, bool waitExec)
{
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return -1;
    pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        // Process 1 blocks these signals to read them from a signalfd, and a blocked mask survives
        // exec. Without this reset the command could not be ended by SIGTERM or SIGINT.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int s : {SIGTERM, SIGCHLD, SIGINT, SIGHUP, SIGPIPE}) ::signal(s, SIG_DFL);
        // Done in the child alone: process 1 keeps the host's root because it goes on using paths
        // that start with root_.
        if (::chroot(root_.c_str()) != 0 || ::chdir("/") != 0) _exit(126);
        ::clearenv();
        ::setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1);
        ::setenv("HOME", "/root", 1);
        ::setenv("SHELL", "/bin/sh", 1);
        ::setenv("USER", "root", 1);
        ::setenv("LOGNAME", "root", 1);
        ::setenv("TERM", "vt100", 1);
        // Applied after the defaults, so --env can replace PATH or HOME. The split is at the first
        // '=', so "A=b=c" sets A to "b=c".
        for (const auto &e : cfg_.env) {
            size_t eq = e.find('=');
            ::setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
        }
        // The pointers refer to argv's own strings, which stay alive until exec. Descriptors from
        // 3 up are then marked close-on-exec rather than closed, so that p[1] is still open to
        // report a failed exec.
        std::vector<char *> av;
        for (const auto &a : argv) av.push_back(const_cast<char *>(a.c_str()));
        av.push_back(nullptr);
        ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
        ::execvp(av[0], av.data());
        // Saved at once, because the message below may change errno before the exit status is
        // chosen from it.
        int e = errno;
        std::fprintf(stderr, "devsim: cannot run %s: %s\n", av[0], std::strerror(e));
        char c = 1;
        (void)!::write(p[1], &c, 1);
        // The shell's convention: 127 for a program that was not found, 126 for one that could not
        // be run.
        _exit(e == ENOENT ? 127 : 126);
    }
    ::close(p[1]);
    if (waitExec) {
        char c;
        // A successful exec closes the write end and the read returns 0; a failed one delivers a
        // byte. Either ends the wait, and the difference is not passed on.
        while (::read(p[0], &c, 1) < 0 && errno == EINTR) {}
    }
    ::close(p[0]);
    return pid;
}

// Answers one held ioctl; the calling thread sleeps in the kernel until the reply is sent. Further
// requests keep the descriptor readable and are taken on later passes of Run's loop.
void Device::ServeNvram()
{
    seccomp_notif_sizes sizes {};
    if (::syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) != 0) return;
    // The running kernel may use larger structures than the headers this was built with, so the
    // buffers take the larger of the two sizes.
    std::vector<char> reqBuf(std::max<size_t>(sizes.seccomp_notif, sizeof(seccomp_notif)));
    std::vector<char> respBuf(std::max<size_t>(sizes.seccomp_notif_resp, sizeof(seccomp_notif_resp)));
    auto *req = reinterpret_cast<seccomp_notif *>(reqBuf.data());
    auto *resp = reinterpret_cast<seccomp_notif_resp *>(respBuf.data());
    std::fill(reqBuf.begin(), reqBuf.end(), 0);
    // Fails, for instance, when the caller was killed before its request was fetched. There is
    // then nobody to answer.
    if (::ioctl(notifyFd_, SECCOMP_IOCTL_NOTIF_RECV, req) != 0) return;
    std::fill(respBuf.begin(), respBuf.end(), 0);
    resp->id = req->id;
    // Only the nvram device answers this request; any other descriptor goes to the kernel.
    char link[4096] = {};
    // req->pid is a number of the device's PID namespace: look it up in the device's procfs.
    std::string fdPath = root_ + "/.proc/" + std::to_string(req->pid) + "/fd/" + std::to_string(req->data.args[0] & 0xffffffffu);
    ssize_t n = ::readlink(fdPath.c_str(), link, sizeof link - 1);
    // Process 1 sees paths from the host's root, so the link has to equal root_ plus the device
    // path. This is why root_ must be an absolute path without symbolic links. For any other
    // target the CONTINUE flag lets the kernel carry out the ioctl, with the reply's error and
    // value left at zero as that flag requires.
    if (n <= 0 || std::string(link, static_cast<size_t>(n)) != root_ + "/dev/hal_nvram") {
        resp->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
        ::ioctl(notifyFd_, SECCOMP_IOCTL_NOTIF_SEND, resp);
        return;
    }
    char rec[kNvramNameLen + kNvramValueLen] = {};
    iovec local {rec, sizeof rec}, remote {reinterpret_cast<void *>(req->data.args[2]), sizeof rec};
    // The third ioctl argument is an address in the caller's memory. Anything short of the full
    // 1088 bytes counts as a failed read and the caller gets EFAULT, even if the name and value
    // themselves are short.
    bool read = ::process_vm_readv(req->pid, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(sizeof rec);
    // The caller may have died during the copy and its pid may have been given to another process.
    // Only a request that is still valid proves that the bytes came from the caller.
    if (::ioctl(notifyFd_, SECCOMP_IOCTL_NOTIF_ID_VALID, &req->id) != 0) return;
    if (!read) {
        resp->error = -EFAULT;
        resp->val = -1;
    } else {
        // strnlen bounds both fields, so a name that fills all 64 bytes without a terminating zero
        // does not run on into the value.
        std::string name(rec, strnlen(rec, kNvramNameLen));
        std::string value(rec + kNvramNameLen, strnlen(rec + kNvramNameLen, kNvramValueLen));
        std::string a0 = "hal_nvram", a1 = "set", a2 = name, a3 = value;
        char *argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), nullptr};
        // The request is passed on as if a tool had been called as "hal_nvram set NAME VALUE". Any
        // answer but kProceed makes the caller's ioctl fail with EIO and leaves nvram_set without
        // an entry; otherwise the reply's zeros make the ioctl return 0.
        int status = devtool::Start("hal_nvram", 4, argv, true);
        if (status != devtool::kProceed) {
            resp->error = -EIO;
            resp->val = -1;
        } else {
            Record("nvram_set", name + "=" + value);
        }
    }
    ::ioctl(notifyFd_, SECCOMP_IOCTL_NOTIF_SEND, resp);
}

// Takes what is waiting in the reset hook, up to 256 bytes at a time; a longer text leaves the
// rest for the next poll. The raw bytes are stored before they are judged, so the write that
// resets the board is on record too.
void Device::ServeRmc()
{
    char buf[256];
    ssize_t n = ::read(rmcFd_, buf, sizeof buf);
    if (n <= 0) return;
    int fd = ::open((root_ + "/var/devsim/rmc_test").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
        (void)!::write(fd, buf, static_cast<size_t>(n));
        ::close(fd);
    }
    // The driver resets the board on the byte 'r' (with the newline of the shell's echo);
    // any other text is taken and does nothing.
    std::string_view text(buf, static_cast<size_t>(n));
    // The whole of what was read has to match: "r\n" resets the board, while "run\n" is merely
    // stored.
    if (text == "r" || text == "r\n") {
        Record("reboot", "board reset");
        if (cfg_.rebootEnds) Finish(kExitReset, "reset");
    }
}

// Closing the parent's pipe ends here matters as much as using our own: were go[1] still open in
// this process, the read of the go byte could never see end of file when the parent gives up.
void Device::Run()
{
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::prctl(PR_SET_NAME, "init");
    // A session and process group of the device's own: a signal to the process group sent in
    // the device ("kill -USR1 0", SIGINT to the group) reaches the device's processes only,
    // never the shell that started devsim.
    if (::setsid() < 0) Fail(std::string("cannot start the device's session: ") + std::strerror(errno));
    ::close(sync_.ready[0]);
    ::close(sync_.go[1]);
    ::close(sync_.result[0]);
    // The new namespace starts as a copy of the host's mounts, which may still be shared with it.
    // Without this step the mounts made for the device could appear on the host.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) Fail("cannot make mounts private");
    if (!LoopbackUp()) Fail("cannot bring loopback up");
    // Mounted inside the device's namespace only, so the host goes on seeing an empty directory
    // that the parent can remove with rmdir.
    if (cfg_.keepDir.empty() && ::mount("tmpfs", root_.c_str(), "tmpfs", 0, "mode=0755") != 0)
        Fail(std::string("cannot mount the root tmpfs: ") + std::strerror(errno));
    if (!cfg_.keepDir.empty()) {
        // These directories have to be opened before BuildRoot mounts over them, since afterwards
        // their names lead to the mounted file systems. KeepMounted uses the descriptors to get
        // back underneath.
        std::vector<std::string> mounted = {"/tmp", "/proc"};
        if (cfg_.runtimeJffs2) mounted.push_back("/var/runtime");
        for (const auto &d : mounted) {
            MakeDirs(root_ + d, d == "/tmp" ? 01777 : 0755);
            int fd = ::open((root_ + d).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (fd < 0) Fail("cannot open the kept root's " + d);
            kept_.emplace_back(fd, d);
        }
        ::chmod((root_ + "/var/runtime").c_str(), 0755);
    }
    std::string err;
    if (!BuildRoot(cfg_, root_, err)) Fail(err);
    ::setenv("DEVTOOL_STATE_DIR", (root_ + "/var/devsim").c_str(), 1);

    // Possible only after BuildRoot has created the hook. Opening the FIFO for reading and writing
    // keeps a writer present, so poll does not report a hang-up again and again after a shell's
    // echo has closed its end.
    rmcFd_ = ::open((root_ + "/proc/rmc/test").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (rmcFd_ < 0) Fail("cannot open the reset hook");

    sigset_t mask;
    sigemptyset(&mask);
    // Blocked signals stay pending for the signalfd, even those sent to process 1, which would
    // otherwise drop signals it has no handler for. SIGINT and SIGHUP are read in the loop and
    // have no effect there.
    for (int s : {SIGTERM, SIGCHLD, SIGINT, SIGHUP}) sigaddset(&mask, s);
    ::sigprocmask(SIG_BLOCK, &mask, nullptr);
    int sigFd = ::signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK);
    if (sigFd < 0) Fail("signalfd failed");

    ::prctl(PR_SET_NO_NEW_PRIVS, 0, 0, 0, 0);
    // Installed after the root is built and before the first device process starts, so each of
    // those processes inherits it.
    notifyFd_ = InstallNvramFilter();
    if (notifyFd_ < 0) Fail(std::string("cannot install the nvram driver filter: ") + std::strerror(errno));
    ::fcntl(notifyFd_, F_SETFD, FD_CLOEXEC);

    (void)!::write(sync_.ready[1], "ok", 2);
    ::close(sync_.ready[1]);
    char go = 0;
    // Between "ok" and this byte the parent connects the bridge and starts the servers, so the
    // command finds the network complete when it starts.
    if (::read(sync_.go[0], &go, 1) != 1 || go != 'g') _exit(kExitSetup);
    ::close(sync_.go[0]);

    // The watch is in place before any device process starts, so even an open at the very
    // beginning is noticed.
    if (cfg_.cutMs >= 0 && !cfg_.cutPath.empty()) {
        // A text is looked for whenever a file of the path's directory changes.
        std::string watched = root_ + cfg_.cutPath;
        uint32_t mask = IN_OPEN;
        if (!cfg_.cutText.empty()) {
            // The directory is watched because the file may not exist yet: for /tmp/log the watch
            // is on the root's /tmp. CutTextSeen opens the file for reading only, which raises
            // none of the three events chosen here.
            watched = watched.substr(0, watched.find_last_of('/'));
            mask = IN_MODIFY | IN_CREATE | IN_CLOSE_WRITE;
        }
        cutWatch_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (cutWatch_ < 0 || ::inotify_add_watch(cutWatch_, watched.c_str(), mask) < 0)
            Finish(kExitSetup, "setup failure: cannot watch " + cfg_.cutPath);
    }
    // Started first and waited for up to their exec, so the command sees them running from its
    // first moment.
    for (const auto &p : cfg_.processes)
        if (StartChild({"/usr/bin/" + p}, true) < 0) Finish(kExitSetup, "setup failure");
    cmdPid_ = StartChild(cfg_.command, false);
    if (cmdPid_ < 0) Finish(kExitSetup, "setup failure");

    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(cfg_.timeoutSec);
    // The power cut: at a moment after the start, or after the first open of a device file.
    using Clock = std::chrono::steady_clock;
    // Empty means that no cut is scheduled. With a device path it stays empty until the watch
    // fires, and the delay is counted from that moment.
    std::optional<Clock::time_point> cutAt;
    auto cutDelay = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(cfg_.cutMs));
    if (cfg_.cutMs >= 0 && cfg_.cutPath.empty()) cutAt = Clock::now() + cutDelay;
    for (;;) {
        // The cut watch comes last so that the loop can drop it from poll by passing 3 entries
        // instead of 4 once it has fired.
        pollfd fds[4] = {{sigFd, POLLIN, 0}, {rmcFd_, POLLIN, 0}, {notifyFd_, POLLIN, 0}, {cutWatch_, POLLIN, 0}};
        int wait = -1;
        if (cfg_.timeoutSec > 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
            if (left <= 0) {
                Record("reboot", "timeout");
                Finish(kExitTimeout, "timeout");
            }
            // Waits are capped at one second, which also keeps the value within int for a long
            // timeout; the time left is worked out anew on each pass.
            wait = static_cast<int>(std::min<long long>(left, 1000));
        }
        if (cutAt) {
            auto left = *cutAt - Clock::now();
            if (left <= Clock::duration::zero()) {
                Record("reboot", "power cut");
                Finish(kExitCut, "cut");
            }
            // Short waits near the moment: poll's milliseconds would round it late.
            auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
            // With 10.4 ms left poll waits at most 9 ms; with the remaining 1.4 ms the thread
            // sleeps exactly that long, and the next pass makes the cut.
            if (ms < 2) {
                std::this_thread::sleep_for(left);
                continue;
            }
            wait = wait < 0 ? static_cast<int>(ms - 1) : std::min(wait, static_cast<int>(ms - 1));
        }
        int r = ::poll(fds, cutWatch_ >= 0 ? 4 : 3, wait);
        if (cutWatch_ >= 0 && (fds[3].revents & POLLIN)) {
            char events[4096];
            // The events are only drained, as their details are not needed. The descriptor is
            // non-blocking, so the loop ends when it is empty.
            while (::read(cutWatch_, events, sizeof events) > 0) {}
            if (cfg_.cutText.empty() || CutTextSeen()) {
                ::close(cutWatch_);
                // The trigger works once: later opens or writes do not move the moment of the cut.
                cutWatch_ = -1;
                cutAt = Clock::now() + cutDelay;
            }
        }
        if (r < 0 && errno != EINTR) Finish(kExitSetup, "setup failure");
        if (fds[2].revents & POLLIN) ServeNvram();
        // Served before the signals, so when the command writes 'r' and ends at once, and both
        // show up in the same poll, the run ends as a board reset and not with the command's
        // status.
        if (fds[1].revents & POLLIN) ServeRmc();
        if (fds[0].revents & POLLIN) {
            signalfd_siginfo si {};
            while (::read(sigFd, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
                if (si.ssi_signo == SIGTERM) {
                    Record("reboot", "reboot requested");
                    // With --reboot record the request is only noted, and the command and the loop
                    // go on.
                    if (cfg_.rebootEnds) Finish(kExitReboot, "reboot");
                }
            }
            // Several children can end behind a single SIGCHLD, so all that have ended are
            // collected. Orphans and dummy processes are simply reaped; the command is the one
            // whose end also ends the device.
            for (;;) {
                int status = 0;
                rusage ru {};
                pid_t pid = ::wait4(-1, &status, WNOHANG, &ru);
                if (pid <= 0) break;
                if (pid == cmdPid_) {
                    cmdPeakKib_ = ru.ru_maxrss;
                    // The status follows the shell's rule: a command that returns 3 gives 3 and
                    // "exit 3", one killed by signal 9 gives 137 and "signal 9".
                    if (WIFEXITED(status)) Finish(WEXITSTATUS(status), "exit " + std::to_string(WEXITSTATUS(status)));
                    Finish(128 + WTERMSIG(status), "signal " + std::to_string(WTERMSIG(status)));
                }
            }
        }
    }
}

// The parent's counterpart of Device::Fail: it prints and hands back the status for the caller to
// return.
int Fail(const std::string &msg)
{
    std::fprintf(stderr, "devsim: %s\n", msg.c_str());
    return kExitSetup;
}

// Only a missing path counts as absent. A path that cannot be examined, is not a directory or
// cannot be listed gives false, so --keep refuses it.
bool DirEmptyOrAbsent(const std::string &dir)
{
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return errno == ENOENT;
    if (!S_ISDIR(st.st_mode)) return false;
    DIR *d = ::opendir(dir.c_str());
    if (!d) return false;
    bool empty = true;
    while (dirent *e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
            empty = false;
            break;
        }
    }
    ::closedir(d);
    return empty;
}

// Global because a signal handler takes no other arguments; it is set before the handlers are
// installed.
pid_t g_initPid = -1;

// SIGKILL and not SIGTERM, which process 1 would take for a reboot request. The kernel ends the
// device's other processes along with process 1, the parent's reads then see end of file, and its
// normal clean-up runs.
void ForwardKill(int)
{
    if (g_initPid > 0) ::kill(g_initPid, SIGKILL);
}

// Order of a run: prepare the root directory and certificates, clone process 1, wait for "ok", set
// up bridge and servers, send the go byte, read the result until end of file, then stop the
// servers and tidy up.
int RunDevice(Config &cfg)
{
    if (::geteuid() != 0)
        return Fail("must run as root: it makes mount, PID and network namespaces (try: sudo devsim ...)");
    std::string root;
    bool tmpRoot = cfg.keepDir.empty();
    if (tmpRoot) {
        char tmpl[] = "/tmp/devsim.XXXXXX";
        if (!::mkdtemp(tmpl)) return Fail("cannot create a root directory");
        root = tmpl;
    } else {
        if (!DirEmptyOrAbsent(cfg.keepDir)) return Fail("--keep " + cfg.keepDir + " must be absent or empty");
        if (!MakeDirs(cfg.keepDir)) return Fail("cannot create " + cfg.keepDir);
        char real[4096];
        // An absolute path free of links is needed because ServeNvram compares root_ with what
        // readlink reports for an open descriptor.
        if (!::realpath(cfg.keepDir.c_str(), real)) return Fail("cannot resolve " + cfg.keepDir);
        root = real;
    }
    // This must come before the clone, which gives process 1 its own copy of cfg. For a temporary
    // root the directory lies beside it, for example /tmp/devsim.abc123.tls, because the tmpfs
    // that process 1 mounts over the root would hide it from the device.
    if (!cfg.httpsDir.empty() && cfg.tlsDir.empty()) {
        // No certificates given: make them for this run inside the root's state.
        cfg.tlsDir = tmpRoot ? root + ".tls" : root + "/var/devsim/tls";
        std::string err;
        if (!MakeCa(cfg.tlsDir, err)) return Fail(err);
    }

    Sync sync {};
    // Close-on-exec keeps programs started by either side from holding a pipe end open, which
    // would hold back the end of file the other side waits for.
    if (::pipe2(sync.ready, O_CLOEXEC) || ::pipe2(sync.go, O_CLOEXEC) || ::pipe2(sync.result, O_CLOEXEC))
        return Fail("pipe failed");
    // Output still in the stdio buffers would be copied into the child and could appear twice.
    std::fflush(nullptr);
    // Without a new stack or CLONE_VM this behaves like fork: the child goes on here with a copy
    // of the memory. SIGCHLD as the exit signal lets the plain waitpid below collect it.
    long pid = ::syscall(SYS_clone, CLONE_NEWNS | CLONE_NEWPID | CLONE_NEWNET | SIGCHLD, nullptr, nullptr, nullptr, 0);
    if (pid < 0) return Fail(std::string("cannot create the device's namespaces: ") + std::strerror(errno));
    if (pid == 0) {
        Device dev(cfg, root, sync);
        dev.Run();
    }
    g_initPid = static_cast<pid_t>(pid);
    ::signal(SIGINT, ForwardKill);
    ::signal(SIGTERM, ForwardKill);
    ::signal(SIGHUP, ForwardKill);
    ::close(sync.ready[1]);
    ::close(sync.go[0]);
    ::close(sync.result[1]);

    std::string ready;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(sync.ready[0], buf, sizeof buf)) > 0) {
        ready.append(buf, static_cast<size_t>(n));
        if (ready == "ok") break;
    }
    Servers servers;
    int code = kExitSetup;
    std::string result;
    if (ready != "ok") {
        std::fputs(ready.empty() ? "devsim: the device did not start\n" : ready.c_str(), stderr);
        ::kill(g_initPid, SIGKILL);
    } else {
        std::string err;
        // Both steps need the pid of a live process 1 to name the device's network namespace, so
        // they cannot run before the clone. If either fails, process 1 is killed while it still
        // waits for its byte.
        if (!JoinBridge(cfg, g_initPid, err) || !servers.Start(cfg, g_initPid, err)) {
            std::fprintf(stderr, "devsim: %s\n", err.c_str());
            ::kill(g_initPid, SIGKILL);
        } else {
            (void)!::write(sync.go[1], "g", 1);
        }
    }
    ::close(sync.go[1]);
    while ((n = ::read(sync.result[0], buf, sizeof buf)) > 0) result.append(buf, static_cast<size_t>(n));
    // The result pipe has reached its end by now, so process 1 is gone or about to be. The wait
    // only reaps it; the status itself is not used.
    int status = 0;
    while (::waitpid(g_initPid, &status, 0) < 0 && errno == EINTR) {}
    servers.StopAll();
    // Has to follow StopAll and precede Cleanup. A temporary root offers no place to keep the
    // logs.
    if (!tmpRoot) servers.KeepLogs(root + "/var/devsim/servers");
    servers.Cleanup();
    if (tmpRoot) {
        ::rmdir(root.c_str());
        // The comparison limits the removal to the directory generated for this run; one given
        // with --tls stays.
        if (!cfg.tlsDir.empty() && cfg.tlsDir == root + ".tls") RunArgv({"rm", "-rf", cfg.tlsDir}, true);
    }
    if (!result.empty()) {
        // From "200 reboot\n" atoi takes 200, and the words after the first space form the text.
        code = std::atoi(result.c_str());
        std::string what = result.substr(result.find(' ') + 1);
        while (!what.empty() && what.back() == '\n') what.pop_back();
        if (!cfg.quiet && code >= kExitReboot && code <= kExitCut)
            std::fprintf(stderr, "devsim: %s\n", code == kExitReboot ? "reboot requested, device ended"
                                                 : code == kExitReset ? "board reset through /proc/rmc/test, device ended"
                                                 : code == kExitCut   ? "power cut, device ended"
                                                                      : "timeout, device ended");
    } else if (ready == "ok") {
        // Reached when process 1 was killed after reporting "ok", for example by ForwardKill.
        code = kExitSetup;
        std::fputs("devsim: the device ended without a result\n", stderr);
    }
    return code;
}

} // namespace

int main(int argc, char **argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty() || args[0] == "help" || args[0] == "--help" || args[0] == "-h") {
        // Calling devsim with no arguments is a usage error, with the text on stderr and status 2;
        // asking for help prints it on stdout and succeeds.
        std::fputs(kUsage, args.empty() ? stderr : stdout);
        return args.empty() ? 2 : 0;
    }
    if (args[0] == "make-ca") {
        if (args.size() != 2) return Fail("usage: devsim make-ca DIR");
        std::string err;
        if (!MakeCa(args[1], err)) return Fail(err);
        return 0;
    }
    if (args[0] != "run") {
        std::fprintf(stderr, "devsim: unknown command '%s'\n%s", args[0].c_str(), kUsage);
        return 2;
    }
    Config cfg;
    std::string err;
    // Everything after "run" goes to the parser. A bad option ends with 2, which sets it apart
    // from the 125 of a device that could not be built.
    if (!ParseRunArgs(std::vector<std::string>(args.begin() + 1, args.end()), cfg, err)) {
        std::fprintf(stderr, "devsim: %s (see devsim help)\n", err.c_str());
        return 2;
    }
    return RunDevice(cfg);
}
