// Building the device root: directories, host libraries, busybox, device
// tools, driver files and the scenario's files.
#include "devsim.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <glob.h>
#include <set>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace devsim {
namespace {

const char *const kHostBusybox[] = {"/bin/busybox", "/usr/bin/busybox"};
constexpr int kPidLinks = 4096; // process numbers with a "/proc/<pid>" link

bool Exists(const std::string &p)
{
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

bool IsDir(const std::string &p)
{
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Read-only bind of a host file or directory at the same or another path.
bool BindRo(const std::string &src, const std::string &dst, std::string &err)
{
    struct stat st {};
    if (::stat(src.c_str(), &st) != 0) { err = "no such host path " + src; return false; }
    if (S_ISDIR(st.st_mode)) {
        if (!MakeDirs(dst)) { err = "cannot create " + dst; return false; }
    } else {
        MakeDirs(dst.substr(0, dst.find_last_of('/')));
        if (!Exists(dst) && !WriteFile(dst, "", 0644)) { err = "cannot create " + dst; return false; }
    }
    if (::mount(src.c_str(), dst.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
        err = "bind " + src + ": " + std::strerror(errno);
        return false;
    }
    // Read-only down to every mount below it (a remount alone changes only the top one).
    mount_attr attr {};
    attr.attr_set = MOUNT_ATTR_RDONLY;
    if (::mount_setattr(AT_FDCWD, dst.c_str(), AT_RECURSIVE, &attr, sizeof attr) != 0 &&
        ::mount(nullptr, dst.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
        err = "read-only remount of " + dst + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

// A path in /tmp (or /tmp itself), after resolving links.
bool BelowTmp(const std::string &path)
{
    char real[PATH_MAX];
    std::string p = ::realpath(path.c_str(), real) != nullptr ? std::string(real) : path;
    return p == "/tmp" || p.rfind("/tmp/", 0) == 0;
}

// Writable bind (device nodes).
bool BindDev(const std::string &src, const std::string &dst, std::string &err)
{
    if (!Exists(dst) && !WriteFile(dst, "", 0644)) { err = "cannot create " + dst; return false; }
    if (::mount(src.c_str(), dst.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        err = "bind " + src + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

bool Link(const std::string &target, const std::string &path)
{
    ::unlink(path.c_str());
    return ::symlink(target.c_str(), path.c_str()) == 0;
}

std::string CmdlinePreset(const std::string &fs)
{
    const std::string head = "mem=128M console=ttyAMA0,115200 ";
    if (fs == "jffs2") return head + "root=/dev/mtdblock5 rootfstype=jffs2 rw";
    if (fs == "squashfs") return head + "root=/dev/mtdblock5 rootfstype=squashfs ro";
    if (fs == "ubi") return head + "ubi.mtd=5 root=ubi0:rootfs rootfstype=ubifs ro";
    return head + "root=/dev/mtdblock5 rootfstype=yaffs2 rw";
}

std::string MountsPreset(const Config &cfg)
{
    std::string root, runtime;
    if (cfg.fs == "jffs2") root = "/dev/root / jffs2 rw,relatime 0 0\n";
    else if (cfg.fs == "squashfs") root = "/dev/root / squashfs ro,relatime 0 0\n";
    else if (cfg.fs == "ubi") root = "ubi0:rootfs / ubifs ro,relatime 0 0\n";
    else root = "/dev/root / yaffs2 rw,relatime 0 0\n";
    if (cfg.ubiRuntime || cfg.fs == "ubi") runtime = "ubi1_0 /var/runtime ubifs rw,relatime 0 0\n";
    else if (cfg.fs == "yaffs2") runtime = "/dev/mtdblock3 /var/runtime yaffs2 rw,relatime 0 0\n";
    else runtime = "/dev/mtdblock3 /var/runtime jffs2 rw,relatime 0 0\n";
    return "rootfs / rootfs rw 0 0\n" + root + "proc /proc proc rw,relatime 0 0\n" +
           "tmpfs /tmp tmpfs rw,relatime 0 0\n" + runtime;
}

// The board's flash devices: mtd0..mtd7.
constexpr int kBoardMtds = 8;

// The machine's /proc/mtd lines of mtdFrom..mtdFrom+7 renumbered mtd0..mtd7 under its
// header; empty when one of them is missing.
std::string MtdSlice(const std::string &real, int mtdFrom)
{
    size_t eol = real.find('\n');
    if (eol == std::string::npos) return "";
    std::string text = real.substr(0, eol + 1);
    for (int n = 0; n < kBoardMtds; ++n) {
        std::string tag = "\nmtd" + std::to_string(mtdFrom + n) + ":";
        size_t at = real.find(tag);
        if (at == std::string::npos) return "";
        size_t end = real.find('\n', at + 1);
        if (end == std::string::npos) end = real.size();
        text += "mtd" + std::to_string(n) + real.substr(at + tag.size() - 1, end - at - tag.size() + 1) + "\n";
    }
    return text;
}

// The machine's block device of the device's partition n.
std::string MachineBlock(const Config &cfg, int n)
{
    return "/dev/mtdblock" + std::to_string((cfg.mtdFrom >= 0 ? cfg.mtdFrom : 0) + n);
}

// The partitions of board profile 0 (2 KiB pages, 128 KiB blocks).
std::string MtdPreset(const Config &cfg)
{
    // When the machine has a real MTD stack (the VM), show its table (or the device's slice).
    std::string real;
    if (ReadFile("/proc/mtd", real) && real.find('\n') != std::string::npos &&
        real.find('\n') + 1 < real.size())
        return cfg.mtdFrom >= 0 ? MtdSlice(real, cfg.mtdFrom) : real;
    static const struct { unsigned blocks; const char *name; } parts[] = {
        {9, "chip"}, {6, "uboot"}, {4, "env"}, {64, "config"}, {64, "kernel"},
        {836, "program"}, {40, "ActiveX"}, {1, "backenv"}};
    std::string text = "dev:    size   erasesize  name\n";
    int n = 0;
    for (const auto &p : parts) {
        char line[128];
        std::snprintf(line, sizeof line, "mtd%d: %08x %08x \"%s\"\n", n++, p.blocks * 0x20000u, 0x20000u, p.name);
        text += line;
    }
    return text;
}

std::string DefaultVersion()
{
    return "PUB:A0101P01\nNEW:A0101P01\nINN:V2.0.1.0\nBUILD:2014-05-20 10:31:07\n";
}

// Where each known device tool goes; anything else lands in /usr/bin.
std::string ToolPath(const std::string &name)
{
    static const struct { const char *name, *path; } map[] = {
        {"pidof", "/bin/pidof"},
        {"killall", "/usr/bin/killall"},
        {"reboot", "/sbin/reboot"},
        {"mount", "/bin/mount"},
        {"sleep", "/bin/sleep"},
        {"ps", "/bin/ps"},
        {"bbshim", "/bin/busybox-shim"},
        {"loadtools", "/usr/bin/loadtools"},
        {"flash_tool", "/usr/bin/flash_tool"},
        {"nandwrite", "/usr/sbin/nandwrite"},
        {"nandwrite_mboot", "/usr/sbin/nandwrite_mboot"},
        {"ubiupdatevol", "/usr/sbin/ubiupdatevol"},
        {"busybox-flash", "/bin/busybox"},
        {"devproc", ""},
    };
    for (const auto &m : map)
        if (name == m.name) return m.path;
    return "/usr/bin/" + name;
}

// Applets whose calls are journalled (and can be made to fail) through the shim.
bool Shimmed(const std::string &applet)
{
    for (const char *a : {"tftp", "ftpget", "unzip", "tar", "cp", "mv", "ln", "chmod", "mkdir"})
        if (applet == a) return true;
    return false;
}

bool InstallBusybox(const std::string &root, bool shim, bool tftpDynamic, std::string &err)
{
    std::string host;
    for (const char *p : kHostBusybox)
        if (Exists(p)) { host = p; break; }
    if (host.empty()) { err = "busybox-static is not installed (apt-get install busybox-static)"; return false; }
    if (!BindRo(host, root + "/bin/busybox.real", err)) return false;
    // The tftp client the shim runs, "/bin/busybox.tftp": the static busybox, whose timeouts
    // run on real time as the server's answers do; or Debian's dynamically linked busybox,
    // which a preloaded clock reaches, for a server that never answers.
    if (shim) {
        if (tftpDynamic) {
            if (!Exists(DynamicBusybox())) {
                err = "the device's tftp client " + DynamicBusybox() + " is missing (run tools/setup.sh)";
                return false;
            }
            if (!BindRo(DynamicBusybox(), root + "/bin/busybox.dyn", err)) return false;
        }
        if (!Link(tftpDynamic ? "busybox.dyn" : "busybox.real", root + "/bin/busybox.tftp")) {
            err = "cannot link /bin/busybox.tftp";
            return false;
        }
    }
    // Applet links at busybox's own paths (busybox itself lists them; no shell: in the MTD VM
    // every program started costs a good part of a second).
    std::string list;
    if (!CaptureArgv({host, "--list-full"}, list) || list.empty()) { err = "cannot list busybox applets"; return false; }
    for (size_t pos = 0; pos < list.size();) {
        size_t nl = list.find('\n', pos);
        if (nl == std::string::npos) nl = list.size();
        std::string rel = list.substr(pos, nl - pos);
        pos = nl + 1;
        while (!rel.empty() && rel.back() == '\r') rel.pop_back();
        if (rel.empty() || rel == "bin/sh" || rel == "linuxrc" || rel == "bin/busybox") continue;
        std::string path = root + "/" + rel;
        MakeDirs(path.substr(0, path.find_last_of('/')));
        std::string applet = rel.substr(rel.find_last_of('/') + 1);
        Link(shim && Shimmed(applet) ? "/bin/busybox-shim" : "/bin/busybox.real", path);
    }
    return true;
}

bool InstallTools(const Config &cfg, const std::string &root, std::string &err)
{
    std::string dir = DevtoolsDir();
    DIR *d = ::opendir(dir.c_str());
    if (!d) { err = "device tools not built: " + dir; return false; }
    std::set<std::string> names;
    while (dirent *e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        struct stat st {};
        std::string path = dir + "/" + n;
        if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !(st.st_mode & 0111)) continue;
        names.insert(n);
    }
    ::closedir(d);
    for (const auto &n : names) {
        std::string dst = ToolPath(n);
        if (dst.empty()) continue;
        ::unlink((root + dst).c_str());
        if (!CopyFile(dir + "/" + n, root + dst, 0755)) { err = "cannot install " + n; return false; }
    }
    if (names.count("reboot") && !CopyFile(dir + "/reboot", root + "/tmp/reboot", 0755)) {
        err = "cannot install /tmp/reboot";
        return false;
    }
    if (!names.count("busybox-flash")) Link("/bin/busybox.real", root + "/bin/busybox");
    else {
        Link("/bin/busybox", root + "/usr/sbin/flashcp");
        Link("/bin/busybox", root + "/usr/sbin/flash_eraseall");
    }
    for (const auto &proc : cfg.processes) {
        if (!names.count("devproc")) { err = "devproc not built"; return false; }
        if (!CopyFile(dir + "/devproc", root + "/usr/bin/" + proc, 0755)) { err = "cannot install process " + proc; return false; }
    }
    return true;
}

bool BuildEtc(const Config &cfg, const std::string &root, std::string &err)
{
    std::string etc = root + "/etc";
    MakeDirs(etc + "/ssl/certs");
    bool ok = WriteFile(etc + "/passwd", "root:x:0:0:root:/root:/bin/sh\nnobody:x:65534:65534:nobody:/nonexistent:/bin/false\n") &&
              WriteFile(etc + "/group", "root:x:0:\nnogroup:x:65534:\n") &&
              WriteFile(etc + "/hosts", "127.0.0.1\tlocalhost\n::1\tlocalhost\n") &&
              WriteFile(etc + "/nsswitch.conf", "passwd: files\ngroup: files\nhosts: files\nservices: files\nprotocols: files\n") &&
              WriteFile(etc + "/resolv.conf", "");
    if (!ok) { err = "cannot write /etc"; return false; }
    for (const char *f : {"/etc/services", "/etc/protocols", "/etc/localtime"})
        if (Exists(f)) CopyFile(f, root + f, 0644);
    // The device's trusted certificates: the host's bundle plus the test CAs.
    std::string bundle, extra;
    ReadFile("/etc/ssl/certs/ca-certificates.crt", bundle);
    std::vector<std::string> cas = cfg.trustCa;
    if (!cfg.tlsDir.empty()) cas.push_back(cfg.tlsDir + "/ca.pem");
    for (const auto &ca : cas) {
        if (!ReadFile(ca, extra)) { err = "cannot read CA " + ca; return false; }
        if (!bundle.empty() && bundle.back() != '\n') bundle.push_back('\n');
        bundle += extra;
    }
    if (!WriteFile(etc + "/ssl/certs/ca-certificates.crt", bundle)) { err = "cannot write CA bundle"; return false; }
    return true;
}

bool BuildDev(const Config &cfg, const std::string &root, std::string &err)
{
    std::string dev = root + "/dev";
    // A file system of the device's own, whatever the root lies on (a kept root on a 9p share
    // of the VM holds no device node).
    MakeDirs(dev);
    if (::mount("devsim-dev", dev.c_str(), "tmpfs", MS_NOSUID, "mode=0755") != 0) {
        err = std::string("cannot mount the device's /dev: ") + std::strerror(errno);
        return false;
    }
    MakeDirs(dev + "/shm");
    // Nodes of the device's own for the machine's character devices: what runs on the device
    // (a chmod, a rename, an rm) changes its node, never the machine's. A bind of the machine's
    // node only where no node can be made.
    for (const char *n : {"null", "zero", "full", "random", "urandom", "tty"}) {
        const std::string host = std::string("/dev/") + n, own = dev + "/" + n;
        struct stat st {};
        if (::stat(host.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) continue;
        if (::mknod(own.c_str(), S_IFCHR | 0666, st.st_rdev) == 0 && ::chmod(own.c_str(), 0666) == 0) continue;
        ::unlink(own.c_str());
        if (!BindDev(host, own, err)) return false;
    }
    ::mount("tmpfs", (dev + "/shm").c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777");
    Link("/proc/self/fd", dev + "/fd");
    Link("/proc/self/fd/0", dev + "/stdin");
    Link("/proc/self/fd/1", dev + "/stdout");
    Link("/proc/self/fd/2", dev + "/stderr");
    // The MTD devices of the machine (inside the VM), or the device's slice of them, and UBI
    // volumes.
    if (cfg.mtdFrom >= 0) {
        for (int n = 0; n < kBoardMtds; ++n) {
            std::string own = std::to_string(n), machine = std::to_string(cfg.mtdFrom + n);
            if (!Exists("/dev/mtd" + machine)) {
                err = "--mtd-from " + std::to_string(cfg.mtdFrom) + ": the machine has no /dev/mtd" + machine;
                return false;
            }
            for (const char *kind : {"mtd", "mtdblock"}) {
                for (const char *suffix : {"", "ro"}) {
                    std::string src = "/dev/" + std::string(kind) + machine + suffix;
                    if (Exists(src) && !BindDev(src, dev + "/" + kind + own + suffix, err)) return false;
                }
            }
        }
    }
    glob_t g {};
    for (const char *pat : {"/dev/mtd*", "/dev/ubi*"}) {
        if (cfg.mtdFrom >= 0 && std::string(pat) == "/dev/mtd*") continue;
        if (::glob(pat, 0, nullptr, &g) == 0) {
            for (size_t i = 0; i < g.gl_pathc; ++i) {
                struct stat st {};
                std::string src = g.gl_pathv[i];
                if (::stat(src.c_str(), &st) != 0 || !(S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))) continue;
                if (!BindDev(src, dev + src.substr(4), err)) { ::globfree(&g); return false; }
            }
        }
        ::globfree(&g);
    }
    // The nvram driver node; its set request is served by process 1. Without the driver the
    // node is one of a device number no driver serves, whose open fails with ENXIO.
    if (cfg.nvramOpenFails) {
        if (::mknod((dev + "/hal_nvram").c_str(), S_IFCHR | 0666, makedev(0, 0)) != 0) {
            err = "cannot create /dev/hal_nvram";
            return false;
        }
    } else if (!WriteFile(dev + "/hal_nvram", "", 0666)) {
        err = "cannot create /dev/hal_nvram";
        return false;
    }
    return true;
}

bool BuildProc(const Config &cfg, const std::string &root, std::string &err)
{
    std::string proc = root + "/proc";
    // Its own file system too, for the FIFO (kept with the root like /tmp: see devsim's init).
    MakeDirs(proc);
    if (::mount("devsim-proc", proc.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
        err = std::string("cannot mount the driver files' directory: ") + std::strerror(errno);
        return false;
    }
    MakeDirs(proc + "/rmc");
    std::string nvram;
    for (const auto &l : cfg.nvram) nvram += l + "\n";
    bool ok = WriteFile(proc + "/board_type", cfg.boardType + "\n") &&
              WriteFile(proc + "/uboot_rev", cfg.ubootRev + "\n") &&
              WriteFile(proc + "/cmdline", (cfg.cmdlineSet ? cfg.cmdline : CmdlinePreset(cfg.fs)) + "\n") &&
              WriteFile(root + "/var/devsim/mounts", cfg.mountsSet ? cfg.mounts : MountsPreset(cfg)) &&
              WriteFile(proc + "/mtd", cfg.mtdSet ? cfg.mtd : MtdPreset(cfg)) &&
              WriteFile(proc + "/nvram", nvram);
    if (!ok) { err = "cannot write the driver files"; return false; }
    if (::mkfifo((proc + "/rmc/test").c_str(), 0622) != 0) { err = "cannot create /proc/rmc/test"; return false; }
    // The mount table: devsim's mount changes it through "/var/devsim/mounts".
    if (!BindRo(root + "/var/devsim/mounts", proc + "/mounts", err)) return false;
    // The real process table of the device, for /proc/self and the tools.
    std::string real = root + "/.proc";
    MakeDirs(real);
    if (::mount("proc", real.c_str(), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
        err = std::string("cannot mount the device's procfs: ") + std::strerror(errno);
        return false;
    }
    DIR *d = ::opendir(real.c_str());
    if (!d) { err = "cannot list procfs"; return false; }
    while (dirent *e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == ".." || (n[0] >= '0' && n[0] <= '9')) continue;
        if (Exists(proc + "/" + n)) continue;
        Link("/.proc/" + n, proc + "/" + n);
    }
    ::closedir(d);
    // Process directories too ("/proc/<pid>/task", ".../maps"), which the sanitizers' leak
    // check walks: links for the numbers a device run uses (its PID namespace counts from 1).
    int dir = ::open(proc.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) { err = "cannot open " + proc; return false; }
    for (int pid = 1; pid <= kPidLinks; ++pid) {
        std::string n = std::to_string(pid);
        if (::symlinkat(("/.proc/" + n).c_str(), dir, n.c_str()) != 0) {
            ::close(dir);
            err = "cannot link /proc/" + n;
            return false;
        }
    }
    ::close(dir);
    return true;
}

} // namespace

bool BuildRoot(const Config &cfg, const std::string &root, std::string &err)
{
    for (const char *d : {"/bin", "/sbin", "/usr/bin", "/usr/sbin", "/root", "/home", "/mnt", "/program",
                          "/var/log", "/var/run", "/var/runtime/log", "/var/devcap", "/var/devsim/fail",
                          "/var/devsim/files", "/sys", "/run"})
        if (!MakeDirs(root + d)) { err = std::string("cannot create ") + d; return false; }
    // /tmp is the board's RAM disk: a tmpfs of a board-like size, whatever the root lies on.
    MakeDirs(root + "/tmp", 01777);
    if (::mount("tmpfs", (root + "/tmp").c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                ("mode=1777,size=" + cfg.tmpSize).c_str()) != 0) {
        err = "cannot mount the /tmp tmpfs: " + std::string(std::strerror(errno));
        return false;
    }
    // /var/runtime is a file system of its own (the configuration partition), so that a
    // read-only remount of it is real: a bind of the root's directory, or inside the MTD VM
    // on request the board's own jffs2 on the configuration partition.
    MakeDirs(root + "/var/runtime");
    const bool runtimeOk =
        cfg.runtimeJffs2
            ? ::mount(MachineBlock(cfg, 3).c_str(), (root + "/var/runtime").c_str(), "jffs2", MS_NOSUID | MS_NODEV, nullptr) == 0
            : ::mount((root + "/var/runtime").c_str(), (root + "/var/runtime").c_str(), nullptr, MS_BIND, nullptr) == 0;
    if (!runtimeOk) {
        err = "cannot mount /var/runtime: " + std::string(std::strerror(errno));
        return false;
    }
    MakeDirs(root + "/var/runtime/log");
    // The program partition holds the board's root file system (root=/dev/mtdblock5): it is
    // mounted read-only where the tool reads the installed version. A partition that does not
    // mount (erased, or cut while written) leaves /program empty, as a board would fail to boot
    // on it; the device then comes up without it, and /var/devsim/boot says so.
    if (cfg.programMtd) {
        const char *type = cfg.fs == "squashfs" ? "squashfs" : "jffs2";
        if (::mount(MachineBlock(cfg, 5).c_str(), (root + "/program").c_str(), type, MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) == 0)
            WriteFile(root + "/var/devsim/boot", "program partition mounted\n");
        else
            WriteFile(root + "/var/devsim/boot", std::string("program partition does not mount: ") + std::strerror(errno) + "\n");
    }
    MakeDirs(root + "/var/tmp", 01777);
    ::chmod((root + "/var/tmp").c_str(), 01777);

    // Host libraries (and the C runtime of dynamically linked programs).
    for (const char *l : {"/lib", "/lib64", "/lib32", "/libx32"}) {
        char target[256];
        ssize_t n = ::readlink(l, target, sizeof target - 1);
        if (n > 0) {
            target[n] = '\0';
            Link(target, root + l);
        } else if (IsDir(l) && !BindRo(l, root + l, err)) {
            return false;
        }
    }
    for (const char *l : {"/usr/lib", "/usr/lib64", "/usr/lib32", "/usr/libx32", "/usr/share"})
        if (IsDir(l) && !BindRo(l, root + l, err)) return false;

    // The build and source trees at their own paths, read-only. The device's /tmp is its RAM
    // disk and holds nothing of the host: a tree below the host's /tmp stays outside (the
    // device runs its own copies of the build's programs).
    std::string src = SourceDir(), build = BuildDir();
    if (IsDir(src) && !BelowTmp(src) && !BindRo(src, root + src, err)) return false;
    if (IsDir(build) && !BelowTmp(build) && build.rfind(src + "/", 0) != 0 && !BindRo(build, root + build, err))
        return false;
    for (const auto &b : cfg.binds) {
        if (BelowTmp(b)) { err = "--bind " + b + ": the device's /tmp holds nothing of the host"; return false; }
        if (!BindRo(b, root + b, err)) return false;
    }
    // A hidden file: an empty file over the one the path leads to, so that every name of it
    // (a library's SONAME link too) finds nothing to load.
    if (!cfg.hidden.empty()) {
        std::string empty = root + "/var/devsim/hidden";
        if (!WriteFile(empty, "", 0444)) { err = "cannot create " + empty; return false; }
        for (const auto &h : cfg.hidden) {
            char real[PATH_MAX];
            if (::realpath(h.c_str(), real) == nullptr) { err = "--hide: no such host file " + h; return false; }
            if (!BindRo(empty, root + real, err)) return false;
        }
    }

    // System shell: dash, so that pidof and killall in shell lines are the device's.
    std::string dash = Exists("/usr/bin/dash") ? "/usr/bin/dash" : "/bin/dash";
    if (!CopyFile(dash, root + "/bin/sh", 0755)) { err = "dash is not installed (apt-get install dash)"; return false; }
    Link("sh", root + "/bin/dash");

    struct stat shim {};
    bool haveShim = ::stat((DevtoolsDir() + "/bbshim").c_str(), &shim) == 0;
    if (!InstallBusybox(root, haveShim, cfg.tftpDynamic, err) || !InstallTools(cfg, root, err)) return false;

    std::string update = cfg.updateBin.empty() ? DefaultUpdateBin() : cfg.updateBin;
    if (Exists(update)) {
        if (!BindRo(update, root + "/usr/bin/update", err)) return false;
    } else if (!cfg.updateBin.empty()) {
        err = "no update binary at " + update;
        return false;
    }

    if (!BuildEtc(cfg, root, err) || !BuildDev(cfg, root, err) || !BuildProc(cfg, root, err)) return false;

    // Scenario files.
    if (!cfg.noVersion && !(cfg.programMtd && cfg.versionPath == "/program/.version") && !WriteFile(root + cfg.versionPath, cfg.versionSet ? cfg.versionText : DefaultVersion())) {
        err = "cannot write the version file";
        return false;
    }
    if (cfg.devcapSet) {
        bool ok = cfg.devcapHost.empty() ? WriteFile(root + "/var/devcap/devcap.xml", cfg.devcapText)
                                         : CopyFile(cfg.devcapHost, root + "/var/devcap/devcap.xml", 0644);
        if (!ok) { err = "cannot place /var/devcap/devcap.xml"; return false; }
    }
    for (const auto &f : cfg.files) {
        MakeDirs(root + f.device.substr(0, f.device.find_last_of('/')));
        if (!CopyFile(f.host, root + f.device)) { err = "cannot place " + f.host + " at " + f.device; return false; }
    }
    for (const auto &t : cfg.texts) {
        MakeDirs(root + t.device.substr(0, t.device.find_last_of('/')));
        if (!WriteFile(root + t.device, t.text)) { err = "cannot write " + t.device; return false; }
    }
    if (!WriteFile(root + "/var/devsim/journal", "")) { err = "cannot create the journal"; return false; }
    // The driver files are read-only, as a driver's are (writes fail with "Read-only file
    // system"); the reset hook, a FIFO, stays writable.
    if (!BindRo(root + "/proc", root + "/proc", err)) return false;
    for (const auto &f : cfg.fails) {
        size_t eq = f.find('=');
        std::string tool = f.substr(0, eq), spec = f.substr(eq + 1);
        std::string text = spec.find(':') == std::string::npos ? spec + " 1" : spec;
        for (char &c : text)
            if (c == ':') c = ' ';
        text += "\n";
        if (!WriteFile(root + "/var/devsim/fail/" + tool, text)) { err = "cannot plant failure " + f; return false; }
    }
    return true;
}

} // namespace devsim
