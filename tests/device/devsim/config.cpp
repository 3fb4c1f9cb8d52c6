// devsim option and scenario parsing, file helpers.
#include "devsim.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Turns command-line options and scenario files into a Config, and supplies the file and process
// helpers around it. ParseRunArgs() and LoadScenario() only cut their input into a key and a
// value; both pass these to Apply(), which checks and stores them. The scenario option leads from
// Apply() back into LoadScenario(), so scenarios can include others. Options take effect in the
// order met: single settings are overwritten by later ones, while lists such as files or fails
// grow. Parsing stops at the first error, which travels up in err.
extern char **environ;

namespace devsim {

// These paths are fixed at build time by macros from the build system.
std::string DevtoolsDir() { return DEVSIM_DEVTOOLS_DIR; }
std::string BuildDir() { return DEVSIM_BUILD_DIR; }
std::string SourceDir() { return DEVSIM_SOURCE_DIR; }
std::string DefaultUpdateBin() { return DEVSIM_UPDATE_BIN; }
std::string FtpdScript() { return DEVSIM_FTPD_SCRIPT; }
std::string DynamicBusybox() { return DEVSIM_DYNAMIC_BUSYBOX; }

// The mode given to open is narrowed by the umask and ignored for an existing file, so fchmod sets
// it again at the end. The result of close counts, because some file systems report write errors
// only there.
bool WriteFile(const std::string &path, const std::string &text, int mode)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return false;
    size_t off = 0;
    while (off < text.size()) {
        ssize_t n = ::write(fd, text.data() + off, text.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) { ::close(fd); return false; }
        off += static_cast<size_t>(n);
    }
    ::fchmod(fd, static_cast<mode_t>(mode));
    return ::close(fd) == 0;
}

// Reads to end of file instead of trusting a size, which also suits files that report size 0, such
// as those in /proc. After a read error, text can hold the part read so far.
bool ReadFile(const std::string &path, std::string &text)
{
    text.clear();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) { ::close(fd); return false; }
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return true;
}

// A negative mode means the source's own permission bits, including setuid, setgid and sticky. The
// source is read completely before the target is unlinked. Unlinking gives the target a new inode,
// so an existing symlink or hard link is replaced instead of written through, and a target that is
// being executed does not fail with ETXTBSY.
bool CopyFile(const std::string &from, const std::string &to, int mode)
{
    std::string data;
    struct stat st {};
    if (::stat(from.c_str(), &st) != 0 || !ReadFile(from, data)) return false;
    ::unlink(to.c_str());
    return WriteFile(to, data, mode >= 0 ? mode : static_cast<int>(st.st_mode & 07777));
}

// Makes each prefix in turn: "/a/b" gives "/a", then "/a/b". Existing parts are accepted, and mode
// is subject to the umask.
bool MakeDirs(const std::string &dir, int mode)
{
    if (dir.empty()) return false;
    size_t pos = 0;
    while (true) {
        pos = dir.find('/', pos + 1);
        std::string cur = dir.substr(0, pos);
        if (!cur.empty() && ::mkdir(cur.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) return false;
        if (pos == std::string::npos) break;
    }
    // EEXIST is also what mkdir reports for a plain file, so the last component is checked to be a
    // directory.
    struct stat st {};
    return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Waits for the child and returns its exit status, or 128 plus the signal number if it was killed:
// SIGKILL (9) gives 137. -1 means it could not be started or waited for. argv needs at least the
// program name, which is looked up on PATH when it has no slash.
int RunArgv(const std::vector<std::string> &argv, bool quiet)
{
    std::vector<char *> av;
    // The pointers refer to the caller's strings, which outlive the spawn; posix_spawn takes char
    // * but does not modify them.
    for (const auto &a : argv) av.push_back(const_cast<char *>(a.c_str()));
    av.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (quiet) {
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid;
    int rc = posix_spawnp(&pid, av[0], &fa, nullptr, av.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Collects standard output only; standard error stays the caller's. True requires exit status 0,
// yet out keeps whatever was printed even when the result is false.
bool CaptureArgv(const std::vector<std::string> &argv, std::string &out)
{
    out.clear();
    std::vector<char *> av;
    for (const auto &a : argv) av.push_back(const_cast<char *>(a.c_str()));
    av.push_back(nullptr);
    int p[2];
    // O_CLOEXEC keeps both pipe ends out of the child, apart from the copy that dup2 puts on
    // descriptor 1.
    if (::pipe2(p, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    pid_t pid;
    int rc = posix_spawnp(&pid, av[0], &fa, nullptr, av.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(p[1]);
    if (rc != 0) {
        ::close(p[0]);
        return false;
    }
    char buf[4096];
    // End of file arrives only once no write end is open, hence the parent's close of p[1]
    // beforehand. Draining comes before waitpid, because a child with more output than the pipe
    // holds would block and never exit.
    for (;;) {
        ssize_t n = ::read(p[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(p[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Knows \n, \t, \r and \\. Any other escape keeps its backslash, so \d stays \d, and so does a
// single backslash at the end.
std::string Unescape(const std::string &s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\' || i + 1 >= s.size()) { out.push_back(s[i]); continue; }
        char e = s[++i];
        switch (e) {
        case 'n': out.push_back('\n'); break;
        case 't': out.push_back('\t'); break;
        case 'r': out.push_back('\r'); break;
        case '\\': out.push_back('\\'); break;
        default: out.push_back('\\'); out.push_back(e); break;
        }
    }
    return out;
}

namespace {

// Accepts 0 to 1000000 with nothing after the digits; v is untouched on failure. The check for an
// empty string is needed because strtol reports no error for it. Callers add tighter limits of
// their own.
bool ParseInt(const std::string &s, int &v)
{
    char *end = nullptr;
    errno = 0;
    long n = std::strtol(s.c_str(), &end, 10);
    if (s.empty() || *end || errno || n < 0 || n > 1000000) return false;
    v = static_cast<int>(n);
    return true;
}

// An empty path stays empty instead of turning into the base directory.
std::string Absolute(const std::string &path, const std::string &base)
{
    if (path.empty() || path[0] == '/') return path;
    return base + "/" + path;
}

// One option with its value; base resolves relative host paths.
bool Apply(Config &cfg, const std::string &key, const std::string &val, bool hasVal,
           const std::string &base, std::string &err)
{
    // ParseRunArgs() repeats this list and the two must agree. A flag missing there would swallow
    // the next argument as its value; one missing here would be refused for having none.
    static const char *flags[] = {"ubi-runtime", "no-version", "quiet", "nvram-open-fails", "runtime-jffs2", "program-mtd"};
    bool isFlag = false;
    for (const char *f : flags) isFlag |= key == f;
    if (!isFlag && !hasVal) { err = "option --" + key + " needs a value"; return false; }
    auto host = [&](const std::string &p) { return Absolute(p, base); };
    // Cuts at the first separator, so B may contain it again: "/etc/x=a=b" gives "/etc/x" and
    // "a=b". A must not be empty, B may be.
    auto split = [&](const std::string &v, char sep, std::string &a, std::string &b) {
        size_t p = v.find(sep);
        if (p == std::string::npos || p == 0) { err = "--" + key + " expects A" + sep + "B, got '" + v + "'"; return false; }
        a = v.substr(0, p);
        b = v.substr(p + 1);
        return true;
    };
    // base is the directory of the scenario being read, so a nested scenario is found relative to
    // the file that names it.
    if (key == "scenario") return LoadScenario(host(val), cfg, err);
    if (key == "board-type") cfg.boardType = Unescape(val);
    else if (key == "uboot-rev") cfg.ubootRev = Unescape(val);
    else if (key == "fs") {
        if (val != "yaffs2" && val != "jffs2" && val != "squashfs" && val != "ubi") {
            err = "--fs must be yaffs2, jffs2, squashfs or ubi";
            return false;
        }
        cfg.fs = val;
    } else if (key == "cmdline") { cfg.cmdline = Unescape(val); cfg.cmdlineSet = true; }
    else if (key == "mounts") { cfg.mounts = Unescape(val); cfg.mountsSet = true; }
    else if (key == "ubi-runtime") cfg.ubiRuntime = true;
    else if (key == "nvram-open-fails") cfg.nvramOpenFails = true;
    else if (key == "runtime-jffs2") cfg.runtimeJffs2 = true;
    else if (key == "program-mtd") cfg.programMtd = true;
    else if (key == "cut") {
        // MS, DEVPATH+MS or DEVPATH~TEXT+MS: milliseconds after the command starts, after the
        // first open of DEVPATH (a file the device has from the start, e.g. /dev/mtd2), or after
        // DEVPATH (e.g. /var/log/update.log) first holds TEXT.
        size_t plus = val.rfind('+');
        // The last '+' is used so that the path or text may contain one.
        // "/var/log/update.log~done+200" gives ms "200", then path "/var/log/update.log" and text
        // "done".
        std::string ms = plus == std::string::npos ? val : val.substr(plus + 1);
        if (plus != std::string::npos) {
            cfg.cutPath = val.substr(0, plus);
            size_t tilde = cfg.cutPath.find('~');
            if (tilde != std::string::npos) {
                cfg.cutText = Unescape(cfg.cutPath.substr(tilde + 1));
                cfg.cutPath = cfg.cutPath.substr(0, tilde);
            }
        }
        char *end = nullptr;
        cfg.cutMs = std::strtod(ms.c_str(), &end);
        // The number has to be used up completely and not be negative. With a '+' present, the
        // path must be absolute; a plain "500" has no path to check.
        if (ms.empty() || *end != '\0' || cfg.cutMs < 0 ||
            (plus != std::string::npos && (cfg.cutPath.empty() || cfg.cutPath[0] != '/'))) {
            err = "--cut takes MS, DEVPATH+MS or DEVPATH~TEXT+MS";
            return false;
        }
    }
    else if (key == "mtd") { cfg.mtd = Unescape(val); cfg.mtdSet = true; }
    else if (key == "mtd-from") {
        if (!ParseInt(val, cfg.mtdFrom) || cfg.mtdFrom < 0) { err = "--mtd-from takes a device number"; return false; }
    }
    else if (key == "version-text") { cfg.versionText = Unescape(val); cfg.versionSet = true; cfg.noVersion = false; }
    else if (key == "version-file") {
        // The file's bytes are taken as they are, without Unescape(), unlike version-text. Both
        // clear noVersion, so of these and no-version the one given last decides.
        if (!ReadFile(host(val), cfg.versionText)) { err = "cannot read version file " + host(val); return false; }
        cfg.versionSet = true;
        cfg.noVersion = false;
    } else if (key == "no-version") cfg.noVersion = true;
    else if (key == "version-path") {
        if (val != "/program/.version" && val != "/.version") { err = "--version-path must be /program/.version or /.version"; return false; }
        cfg.versionPath = val;
    } else if (key == "nvram") cfg.nvram.push_back(Unescape(val));
    else if (key == "devcap") { cfg.devcapHost = host(val); cfg.devcapText.clear(); cfg.devcapSet = true; }
    else if (key == "devcap-text") { cfg.devcapText = Unescape(val); cfg.devcapHost.clear(); cfg.devcapSet = true; }
    else if (key == "process") {
        // A slash would make it a path, not a name.
        if (val.empty() || val.find('/') != std::string::npos) { err = "--process takes a plain process name"; return false; }
        cfg.processes.push_back(val);
    } else if (key == "file") {
        PlacedFile f;
        if (!split(val, ':', f.host, f.device)) return false;
        f.host = host(f.host);
        // For an empty device path, [0] reads the string's terminator, so that case is refused
        // here too.
        if (f.device[0] != '/') { err = "--file: device path must be absolute: " + f.device; return false; }
        cfg.files.push_back(f);
    } else if (key == "text") {
        TextFile t;
        std::string raw;
        if (!split(val, '=', t.device, raw)) return false;
        if (t.device[0] != '/') { err = "--text: device path must be absolute: " + t.device; return false; }
        // Escapes are resolved after the split, so they cannot affect where the path ends.
        t.text = Unescape(raw);
        cfg.texts.push_back(t);
    } else if (key == "fail") {
        std::string tool, count, status, pages;
        if (!split(val, '=', tool, count)) return false;
        // "nandwrite=2:5:10" becomes count "2", status "5" and pages "10". After this, colon is
        // npos unless a second colon was found.
        size_t colon = count.find(':');
        if (colon != std::string::npos) {
            status = count.substr(colon + 1);
            count = count.substr(0, colon);
            colon = status.find(':');
            if (colon != std::string::npos) {
                pages = status.substr(colon + 1);
                status = status.substr(0, colon);
            }
        }
        int k = 0, st = 0, pg = 0;
        // An empty status is allowed and skipped, but a second colon demands a page count. A
        // status above 255 is refused since it does not fit an exit status. The slash test keeps
        // tool a plain file name.
        if (!ParseInt(count, k) || (!status.empty() && (!ParseInt(status, st) || st > 255)) ||
            (colon != std::string::npos && !ParseInt(pages, pg)) || tool.find('/') != std::string::npos) {
            err = "--fail expects TOOL=K[:STATUS[:PAGES]] with numbers, got '" + val + "'";
            return false;
        }
        // The numbers were parsed only to check them; the original text is what gets stored.
        cfg.fails.push_back(val);
    } else if (key == "env") {
        if (val.find('=') == std::string::npos || val[0] == '=') { err = "--env expects NAME=VALUE"; return false; }
        cfg.env.push_back(val);
    } else if (key == "tmp-size") {
        // tmpfs sizes: a number of bytes with an optional k, m or g.
        size_t digits = val.find_first_not_of("0123456789");
        // Either all digits, or digits and exactly one unit letter: for "64M", digits is 2 and 2 +
        // 1 equals the length. An empty value passes this test but is refused by the zero check
        // below.
        bool ok = digits != 0 && (digits == std::string::npos ||
                                  (digits + 1 == val.size() && std::string("kKmMgG").find(val[digits]) != std::string::npos));
        if (!ok || std::strtoull(val.c_str(), nullptr, 10) == 0) { err = "--tmp-size takes a size such as 64M"; return false; }
        cfg.tmpSize = val;
    } else if (key == "bind") cfg.binds.push_back(host(val));
    else if (key == "tftp-client") {
        if (val != "static" && val != "dynamic") { err = "--tftp-client must be static or dynamic"; return false; }
        cfg.tftpDynamic = val == "dynamic";
    } else if (key == "hide") {
        if (val.empty() || val[0] != '/') { err = "--hide takes an absolute path"; return false; }
        cfg.hidden.push_back(val);
    }
    else if (key == "keep") cfg.keepDir = host(val);
    else if (key == "reboot") {
        if (val != "end" && val != "record") { err = "--reboot must be end or record"; return false; }
        cfg.rebootEnds = val == "end";
    } else if (key == "timeout") {
        if (!ParseInt(val, cfg.timeoutSec)) { err = "--timeout takes seconds"; return false; }
    } else if (key == "quiet") cfg.quiet = true;
    else if (key == "update") cfg.updateBin = host(val);
    else if (key == "tftp") cfg.tftpDir = host(val);
    else if (key == "ftp") cfg.ftpDir = host(val);
    else if (key == "ftp-user") cfg.ftpUser = val;
    else if (key == "ftp-password") cfg.ftpPassword = val;
    else if (key == "http") cfg.httpDir = host(val);
    else if (key == "https") cfg.httpsDir = host(val);
    else if (key == "tls") cfg.tlsDir = host(val);
    else if (key == "trust-ca") cfg.trustCa.push_back(host(val));
    else if (key == "tftp-port" || key == "ftp-port" || key == "http-port" || key == "https-port") {
        int p = 0;
        // ParseInt() would let 0 and values up to 1000000 through, so the port range is checked
        // separately.
        if (!ParseInt(val, p) || p < 1 || p > 65535) { err = "--" + key + " takes a port number"; return false; }
        (key == "tftp-port" ? cfg.tftpPort : key == "ftp-port" ? cfg.ftpPort : key == "http-port" ? cfg.httpPort : cfg.httpsPort) = p;
    } else if (key == "bridge") {
        std::string pid, name;
        // Linux limits interface names to 15 characters plus the terminator and allows no slash in
        // them. When split() fails, its message is replaced by the fuller one below.
        if (!split(val, ':', pid, name) || !ParseInt(pid, cfg.bridgePid) || cfg.bridgePid < 1 || name.empty() ||
            name.size() > 15 || name.find('/') != std::string::npos) {
            err = "--bridge expects PID:BRIDGE (a process in the switch's network namespace, its bridge)";
            return false;
        }
        cfg.bridgeName = name;
    } else if (key == "address") {
        size_t slash = val.find('/');
        int len = -1;
        if (slash == std::string::npos || slash == 0 || !ParseInt(val.substr(slash + 1), len) || len < 1 || len > 32 ||
            val.find_first_not_of("0123456789./") != std::string::npos) {
            err = "--address expects an IPv4 address with its prefix length, e.g. 10.77.1.5/16";
            return false;
        }
        cfg.address = val;
    } else if (key == "service") {
        Service s;
        std::string port;
        // Only the first colon separates, so the shell line may contain more of them.
        if (!split(val, ':', port, s.cmd) || !ParseInt(port, s.port) || s.port > 65535) {
            err = "--service expects PORT:SHELL-LINE";
            return false;
        }
        cfg.services.push_back(s);
    } else {
        err = "unknown option --" + key;
        return false;
    }
    return true;
}

// Falls back to "/" so that relative host paths still get an absolute base.
std::string Cwd()
{
    char buf[4096];
    return ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string("/");
}

} // namespace

// Options end at "--", which is dropped, or at the first argument without a leading "--".
// Everything after that is the command, even words that look like options. Relative host paths are
// resolved against the current directory.
bool ParseRunArgs(const std::vector<std::string> &args, Config &cfg, std::string &err)
{
    std::string base = Cwd();
    size_t i = 0;
    for (; i < args.size(); ++i) {
        const std::string &a = args[i];
        if (a == "--") { ++i; break; }
        if (a.rfind("--", 0) != 0) break;
        std::string key = a.substr(2), val;
        bool hasVal = false;
        // Cutting at the first '=' leaves later ones in the value: "--text=/a=b" gives key "text"
        // and value "/a=b".
        size_t eq = key.find('=');
        if (eq != std::string::npos) {
            val = key.substr(eq + 1);
            key = key.substr(0, eq);
            hasVal = true;
        } else if (key != "ubi-runtime" && key != "no-version" && key != "quiet" && key != "nvram-open-fails" &&
                   key != "runtime-jffs2" && key != "program-mtd") {
            // The next argument is taken even if it starts with "--". If there is none, hasVal
            // stays false and Apply() reports the missing value.
            if (i + 1 < args.size()) { val = args[++i]; hasVal = true; }
        }
        if (!Apply(cfg, key, val, hasVal, base, err)) return false;
    }
    for (; i < args.size(); ++i) cfg.command.push_back(args[i]);
    if (cfg.command.empty()) cfg.command.push_back("/bin/sh");
    return true;
}

// Each line is a key without dashes, blanks, then the value, as in "fail nandwrite=2:5". Settings
// from lines before an error remain in cfg.
bool LoadScenario(const std::string &path, Config &cfg, std::string &err)
{
    std::string text;
    if (!ReadFile(path, text)) { err = "cannot read scenario " + path; return false; }
    // Host paths in the file are relative to the file's own directory. Apply() passes a path
    // already joined to its base, so there is a slash to cut at.
    std::string base = path.substr(0, path.find_last_of('/'));
    // For a file directly in the root, such as "/x", the cut leaves nothing.
    if (base.empty()) base = "/";
    size_t lineNo = 0, pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        // A last line without a newline is still handled; moving pos to the end stops the loop
        // after it.
        pos = nl == std::string::npos ? text.size() : nl + 1;
        ++lineNo;
        size_t b = line.find_first_not_of(" \t");
        // '#' starts a comment only as the first non-blank character; later in a line it belongs
        // to the value.
        if (b == std::string::npos || line[b] == '#') continue;
        line = line.substr(b);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
        size_t sp = line.find_first_of(" \t");
        std::string key = line.substr(0, sp), val;
        bool hasVal = false;
        if (sp != std::string::npos) {
            // Trailing blanks were removed above, so a blank found at sp is always followed by a
            // value and the inner search cannot fail.
            val = line.substr(line.find_first_not_of(" \t", sp));
            hasVal = true;
        }
        if (!Apply(cfg, key, val, hasVal, base, err)) {
            // Each nesting level puts its own position in front, so an error in an included
            // scenario reads "outer:3: inner:7: message".
            err = path + ":" + std::to_string(lineNo) + ": " + err;
            return false;
        }
    }
    return true;
}

} // namespace devsim
