// The end-to-end fixture: runs devsim for each device and reads back what
// the device kept.
#include "device_test.h"

#include "devtool.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <glob.h>
#include <algorithm>
#include <mutex>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

namespace devsim_test {
namespace {

// Replaces out with the whole file. A missing file gives false and an empty out, while an error in
// mid-read gives false with the bytes read so far, so callers that ignore the result get text they
// can still use.
bool ReadAll(const std::string &path, std::string &out)
{
    out.clear();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return n == 0;
}

// Creates or truncates the file. Empty data leaves an empty file and counts as success.
bool WriteAll(const std::string &path, const std::string &data)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    size_t off = 0;
    while (off < data.size()) {
        // A write may take fewer bytes than asked, so off moves on by what was taken and the loop
        // goes round for the rest.
        ssize_t n = ::write(fd, data.data() + off, data.size() - off);
        if (n <= 0) { ::close(fd); return false; }
        off += static_cast<size_t>(n);
    }
    // Some file systems report a failed write only at close, so its result decides too.
    return ::close(fd) == 0;
}

// Makes each missing parent and then dir itself. For "/tmp/x/y" the passes make "/tmp", "/tmp/x"
// and, once find returns npos, the full path. The results of mkdir are ignored because existing
// directories are the normal case; a real failure shows up when a file is written there.
void MakeDirs(const std::string &dir)
{
    for (size_t pos = 1; pos != std::string::npos;) {
        pos = dir.find('/', pos + 1);
        ::mkdir(dir.substr(0, pos).c_str(), 0755);
    }
}

// rm -rf --one-file-system, in-process (busybox's rm, the armhf VM's, has no such option):
// what another file system mounted below holds (a bind mount left behind) stays. Directories
// decide it: on an overlay (the VM's root) a file reports its layer's device, a directory the
// overlay's.
struct TreeRemoval {
    dev_t dev;
    std::vector<std::string> dirs;
};
// nftw passes no user pointer to its callback, so the running removal is handed over here. It is
// set only while RemoveTree walks.
thread_local TreeRemoval *t_removal = nullptr;

// Unlinks everything but directories at once and collects the directories, which can go only after
// their contents.
int VisitForRemoval(const char *path, const struct stat *st, int type, struct FTW *)
{
    if (type == FTW_D || type == FTW_DNR) {
        // Skipping the subtree keeps the walk out of a foreign mount. Its mount point is not
        // collected either, so the rmdir of its parent finds that directory not empty and leaves
        // it. The skip code is honoured only because nftw gets FTW_ACTIONRETVAL.
        if (type == FTW_D && st->st_dev != t_removal->dev) return FTW_SKIP_SUBTREE;
        t_removal->dirs.emplace_back(path);
    } else {
        ::unlink(path);
    }
    return FTW_CONTINUE;
}

void RemoveTree(const std::string &dir)
{
    // Refuses very short paths, so an empty string, "/" or "/tmp" (4 characters) can't start a
    // removal.
    if (dir.size() < 6) return;
    struct stat st {};
    // lstat, so a symbolic link in place of the directory is not followed.
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    TreeRemoval removal{st.st_dev, {}};
    t_removal = &removal;
    ::nftw(dir.c_str(), VisitForRemoval, 16, FTW_PHYS | FTW_ACTIONRETVAL);
    t_removal = nullptr;
    // The walk reports a directory before what is in it, so the reverse order removes children
    // first: "a/b" goes before "a".
    for (auto it = removal.dirs.rbegin(); it != removal.dirs.rend(); ++it) ::rmdir(it->c_str());
}

// Packs free text into a single-line argument. A real newline becomes backslash and n; a real
// backslash is doubled, so a backslash followed by n in the text stays distinct from a newline.
// Tabs and carriage returns are treated alike.
std::string Escape(const std::string &s)
{
    std::string out;
    for (char c : s) {
        if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else if (c == '\t') out += "\\t";
        else if (c == '\r') out += "\\r";
        else out.push_back(c);
    }
    return out;
}

// ELF class and machine of a file (bytes 4 and 18-19 of its header), "" when unreadable.
std::string ElfKind(const char *path)
{
    char head[20] = {};
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    ssize_t n = ::read(fd, head, sizeof(head));
    ::close(fd);
    // The brace list builds a string of exactly three characters, zero bytes included, so two
    // kinds compare in full. A file shorter than 20 bytes counts as unreadable.
    return n == static_cast<ssize_t>(sizeof(head)) ? std::string{head[4], head[18], head[19]} : "";
}

// The library for this machine's programs (other architectures' copies may be installed too).
std::string FaketimeLib()
{
    glob_t g {};
    std::string lib;
    const std::string self = ElfKind("/proc/self/exe");
    if (::glob("/usr/lib/*/faketime/libfaketimeMT.so.1", 0, nullptr, &g) == 0) {
        // Stops at the first library of the same kind as the running test program. Without one the
        // result is empty, and DevsimArgs then adds no clock options, so the run keeps real time.
        for (size_t i = 0; i < g.gl_pathc && lib.empty(); ++i) {
            if (ElfKind(g.gl_pathv[i]) == self) lib = g.gl_pathv[i];
        }
    }
    ::globfree(&g);
    return lib;
}

// Set by CaDir only once the authority was made, and shared by all tests of the process.
std::string g_caDir;

void RemoveCa()
{
    if (!g_caDir.empty()) RemoveTree(g_caDir);
}

} // namespace

// Splits at newlines without keeping them. A final newline adds no empty entry, but empty lines
// inside count: "a\n\nb\n" gives "a", "" and "b", and empty text gives no lines.
std::vector<std::string> Lines(const std::string &text)
{
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        out.push_back(text.substr(pos, nl - pos));
        pos = nl + 1;
    }
    return out;
}

void DeviceTest::SetUp()
{
    ASSERT_EQ(::geteuid(), 0u) << "the simulated device needs root";
    // A writable array, since mkdtemp puts the chosen name in place of the X's.
    char tmpl[] = "/tmp/devsim-test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    scratch_ = tmpl;
}

void DeviceTest::TearDown()
{
    const char *keep = std::getenv("DEVSIM_KEEP");
    // Only the first character is compared, so any value that starts with 1 keeps the scratch
    // directory, device roots included.
    if (keep && *keep == '1') {
        std::fprintf(stderr, "devsim test scratch kept: %s\n", scratch_.c_str());
        return;
    }
    RemoveTree(scratch_);
}

std::string DeviceTest::WriteHostFile(const std::string &path, const std::string &data)
{
    MakeDirs(path.substr(0, path.find_last_of('/')));
    EXPECT_TRUE(WriteAll(path, data)) << path;
    return path;
}

void DeviceTest::PlaceFile(const std::string &devPath, const std::string &data)
{
    // The file is named after the number of placements so far, so placing the same device path
    // twice doesn't overwrite the first host file. DevsimArgs passes the list on for every later
    // run of the test.
    std::string host = scratch_ + "/placed/" + std::to_string(placed_.size());
    WriteHostFile(host, data);
    placed_.emplace_back(host, devPath);
}

void DeviceTest::PlaceHostFile(const std::string &hostPath, const std::string &devPath)
{
    placed_.emplace_back(hostPath, devPath);
}

void DeviceTest::PlantFailure(const std::string &tool, int k, int status)
{
    // The form is tool=k:status, so ("nandwrite", 2, 1) gives "nandwrite=2:1". Plants add up and
    // stay for later runs of the test.
    fails_.push_back(tool + "=" + std::to_string(k) + ":" + std::to_string(status));
}

void DeviceTest::PlantPartialWrite(const std::string &tool, int k, long pages, int status)
{
    // Same form with the pages as a last field. The order differs from the parameters:
    // ("nandwrite", 2, 3, 1) gives "nandwrite=2:1:3".
    fails_.push_back(tool + "=" + std::to_string(k) + ":" + std::to_string(status) + ":" + std::to_string(pages));
}

std::string DeviceTest::TftpDir()
{
    // Asking for the directory is what turns the server on: DevsimArgs adds its option once the
    // member is not empty. The FTP, HTTP and HTTPS directories below work the same way, so call
    // them before the run.
    if (tftp_.empty()) MakeDirs(tftp_ = scratch_ + "/srv/tftp");
    return tftp_;
}

std::string DeviceTest::FtpDir(const std::string &user, const std::string &password)
{
    if (ftp_.empty()) MakeDirs(ftp_ = scratch_ + "/srv/ftp");
    // The directory is made once, but the credentials are replaced on each call, so a later call
    // with the default arguments changes them back.
    ftpUser_ = user;
    ftpPassword_ = password;
    return ftp_;
}

std::string DeviceTest::HttpDir()
{
    if (http_.empty()) MakeDirs(http_ = scratch_ + "/srv/http");
    return http_;
}

std::string DeviceTest::HttpsDir()
{
    if (https_.empty()) MakeDirs(https_ = scratch_ + "/srv/https");
    return https_;
}

void DeviceTest::AddService(int port, const std::string &shellLine)
{
    services_.emplace_back(port, shellLine);
}

void DeviceTest::AddTftpStandIn(const std::string &onRequest)
{
    // onRequest is pasted in as the rest of the loop's body, so its Python lines need an indent of
    // four spaces. It can use u, t and peer, the address of the client whose datagram has just
    // arrived. The script has one fixed name, so a second call in a test overwrites the first
    // one's script.
    const std::string script = WriteHostFile(scratch_ + "/tftpd_stand_in.py",
                                             "import socket, struct, time\n"
                                             "u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                                             "u.bind(('127.0.0.1', 69))\n"
                                             "t = socket.socket()\n"
                                             "t.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                                             "t.bind(('127.0.0.1', 6969))\n"
                                             "t.listen()\n"
                                             "while True:\n"
                                             "    peer = u.recvfrom(65536)[1]\n" +
                                                 onRequest);
    AddService(6969, "exec python3 '" + script + "'");
}

std::string DeviceTest::CaDir()
{
    // Runs once per process, and a failed attempt is not repeated: later calls then return an
    // empty string as well.
    static std::once_flag once;
    std::call_once(once, [] {
        char tmpl[] = "/tmp/devsim-ca.XXXXXX";
        if (!::mkdtemp(tmpl)) return;
        std::string dir = tmpl;
        pid_t pid = ::fork();
        if (pid == 0) {
            int nul = ::open("/dev/null", O_WRONLY);
            ::dup2(nul, 1);
            ::execl(DEVSIM_BIN, "devsim", "make-ca", dir.c_str(), static_cast<char *>(nullptr));
            // _exit keeps the forked copy of the test program from running the parent's exit
            // handlers and flushing its buffered output a second time. The status 127 makes the
            // parent take the failure path.
            _exit(127);
        }
        int st = 0;
        ::waitpid(pid, &st, 0);
        if (WIFEXITED(st) && WEXITSTATUS(st) == 0) {
            g_caDir = dir;
            // Registered after g_caDir was constructed, so at exit the handler runs before that
            // string is destroyed.
            std::atexit(RemoveCa);
        } else {
            RemoveTree(dir);
        }
    });
    return g_caDir;
}

// Turns the scenario, the options and everything placed or planted into devsim's command line. It
// reads root_, so Execute sets that first. Values that may hold newlines or tabs go through
// Escape.
std::vector<std::string> DeviceTest::DevsimArgs() const
{
    const Scenario &s = scenario;
    std::vector<std::string> a = {DEVSIM_BIN, "run", "--quiet", "--keep", root_,
                                  "--timeout", std::to_string(options.timeoutSec),
                                  "--board-type", Escape(s.boardType), "--uboot-rev", Escape(s.ubootRev),
                                  "--fs", s.fs, "--reboot", s.rebootEnds ? "end" : "record",
                                  "--version-path", s.versionPath};
    // An unset field adds no option and leaves the choice to devsim, while one set to an empty
    // string is passed on as empty.
    if (s.cmdline) a.insert(a.end(), {"--cmdline", Escape(*s.cmdline)});
    if (s.mounts) a.insert(a.end(), {"--mounts", Escape(*s.mounts)});
    if (s.ubiRuntime) a.push_back("--ubi-runtime");
    if (s.mtd) a.insert(a.end(), {"--mtd", Escape(*s.mtd)});
    // noVersionFile wins: a version text set as well is ignored.
    if (s.noVersionFile) a.push_back("--no-version");
    else if (s.versionFile) a.insert(a.end(), {"--version-text", Escape(*s.versionFile)});
    for (const auto &l : s.nvram) a.insert(a.end(), {"--nvram", Escape(l)});
    if (s.nvramOpenFails) a.push_back("--nvram-open-fails");
    if (s.runtimeJffs2) a.push_back("--runtime-jffs2");
    if (s.programMtd) a.push_back("--program-mtd");
    if (!s.tmpSize.empty()) a.insert(a.end(), {"--tmp-size", s.tmpSize});
    if (s.devcap) a.insert(a.end(), {"--devcap-text", Escape(*s.devcap)});
    for (const auto &p : s.processes) a.insert(a.end(), {"--process", p});
    for (const auto &[host, dev] : placed_) a.insert(a.end(), {"--file", host + ":" + dev});
    for (const auto &f : fails_) a.insert(a.end(), {"--fail", f});
    for (const auto &e : options.env) a.insert(a.end(), {"--env", e});
    if (!options.faketime.empty()) {
        std::string lib = FaketimeLib();
        if (!lib.empty()) {
            // LD_PRELOAD names the library by its path on this machine, so its directory is bound
            // into the device for that path to exist there.
            a.insert(a.end(), {"--bind", lib.substr(0, lib.find_last_of('/'))});
            a.insert(a.end(), {"--env", "LD_PRELOAD=" + lib, "--env", "FAKETIME=" + options.faketime,
                               "--env", "FAKETIME_NO_CACHE=1"});
#ifdef __SANITIZE_ADDRESS__
            // The sanitizer build's programs: the preloaded clock comes before their runtime.
            a.insert(a.end(), {"--env", "ASAN_OPTIONS=verify_asan_link_order=0"});
#endif
        }
    }
    if (options.tftpTimeoutsCompressed) a.insert(a.end(), {"--tftp-client", "dynamic"});
    if (!tftp_.empty()) a.insert(a.end(), {"--tftp", tftp_});
    if (!ftp_.empty()) a.insert(a.end(), {"--ftp", ftp_, "--ftp-user", ftpUser_, "--ftp-password", ftpPassword_});
    if (!http_.empty()) a.insert(a.end(), {"--http", http_});
    if (!https_.empty()) a.insert(a.end(), {"--https", https_, "--tls", CaDir()});
    for (const auto &[port, line] : services_) a.insert(a.end(), {"--service", std::to_string(port) + ":" + line});
    // The test's own options come last, just before the "--" that Execute adds, so they are still
    // read as devsim's and not as part of the device's command.
    a.insert(a.end(), options.extraArgs.begin(), options.extraArgs.end());
    return a;
}

namespace {

[[noreturn]] void ExecDevsim(std::vector<std::string> &args)
{
    std::vector<char *> av;
    // The pointers lead into the strings of args, which must stay unchanged until execv. The list
    // has to end with a null pointer.
    for (auto &s : args) av.push_back(s.data());
    av.push_back(nullptr);
    ::execv(av[0], av.data());
    // Reached only when execv failed. Both callers have already redirected stderr, so the message
    // lands in the console text of the run.
    std::perror("devsim");
    _exit(127);
}

} // namespace

// Runs devsim with its input from a file and both output streams on one pipe, and returns the raw
// wait status. The end of the run is seen as end of file, so the parent must close its own write
// end, and close-on-exec keeps spare copies out of devsim.
int DeviceTest::ExecuteOnPipe(std::vector<std::string> &args, const std::string &stdinPath, std::string &console)
{
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return -1;
    }
    pid_t pid = ::fork();
    if (pid == 0) {
        int in = ::open(stdinPath.c_str(), O_RDONLY);
        ::dup2(in, 0);
        ::dup2(out[1], 1);
        ::dup2(out[1], 2);
        ExecDevsim(args);
    }
    ::close(out[1]);
    // devsim gets timeoutSec as its own limit; the extra minute lets it end the device and write
    // its result before it is killed here. With 30 seconds the kill comes after 90.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeoutSec + 60);
    char buf[65536];
    for (;;) {
        pollfd p {out[0], POLLIN, 0};
        int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        deadline - std::chrono::steady_clock::now()).count());
        if (left <= 0) {
            ::kill(pid, SIGKILL);
            ADD_FAILURE() << "devsim did not end";
            break;
        }
        int rc = ::poll(&p, 1, left);
        if (rc < 0 && errno == EINTR) continue;
        // A poll that ran out goes back to the top, where the deadline check kills devsim and
        // reports it.
        if (rc <= 0) continue;
        ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // Zero means that every holder of the write end has closed it, including processes devsim
        // started.
        if (n <= 0) break;
        console.append(buf, static_cast<size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    // Also collects a devsim killed above, so no zombie stays behind.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    return status;
}

// Runs devsim on a pseudo-terminal, for programs that behave differently there or read single
// keys. The parent keeps the slave side open to watch its mode and to keep late output readable,
// so there is no end of file and waitpid tells when the run is over.
int DeviceTest::ExecuteOnTerminal(std::vector<std::string> &args, std::string &console)
{
    int master = -1, slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
        ADD_FAILURE() << "openpty: " << std::strerror(errno);
        return -1;
    }
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setsid();
        ::ioctl(slave, TIOCSCTTY, 0);
        ::dup2(slave, 0);
        ::dup2(slave, 1);
        ::dup2(slave, 2);
        // The child needs a session of its own before it can take the slave as controlling
        // terminal. After the copies to 0, 1 and 2 the spare descriptor goes, unless it is one of
        // those three.
        if (slave > 2) ::close(slave);
        ExecDevsim(args);
    }
    // With no text to type there is nothing to wait for.
    bool typed = options.stdinText.empty();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeoutSec + 60);
    char buf[65536];
    int status = 0;
    bool ended = false;
    while (!ended) {
        if (!typed) {
            termios t {};
            // Typing waits until a program has switched off line mode (ICANON), a sign that it is
            // ready to read keys. terminalTypeAtOnce sends the text without that wait.
            if (options.terminalTypeAtOnce || (::tcgetattr(slave, &t) == 0 && !(t.c_lflag & ICANON))) {
                (void)!::write(master, options.stdinText.data(), options.stdinText.size());
                typed = true;
            }
        }
        pollfd p {master, POLLIN, 0};
        // While text is waiting, the mode is checked every 5 ms so the switch is noticed soon;
        // afterwards 50 ms is enough.
        int rc = ::poll(&p, 1, typed ? 50 : 5);
        if (rc > 0) {
            ssize_t n = ::read(master, buf, sizeof buf);
            if (n > 0) console.append(buf, static_cast<size_t>(n));
        }
        if (::waitpid(pid, &status, WNOHANG) == pid) ended = true;
        else if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            ADD_FAILURE() << "devsim did not end";
            ended = true;
        }
    }
    // What the device wrote last.
    ::fcntl(master, F_SETFL, O_NONBLOCK);
    // Output written between the last poll and the end of devsim is still in the terminal's
    // buffer. With the slave open a plain read would block once it is empty, so the master is
    // non-blocking and the error ends the loop.
    for (;;) {
        ssize_t n = ::read(master, buf, sizeof buf);
        if (n <= 0) break;
        console.append(buf, static_cast<size_t>(n));
    }
    ::close(slave);
    ::close(master);
    return status;
}

// Every run gets a new device root, so nothing a device wrote carries over to the next run. The
// readers below look at the latest root only; copy what you need before running again.
RunResult DeviceTest::Execute(const std::vector<std::string> &argv)
{
    RunResult r;
    root_ = scratch_ + "/root" + std::to_string(++runs_);
    std::vector<std::string> args = DevsimArgs();
    args.push_back("--");
    args.insert(args.end(), argv.begin(), argv.end());
    std::string stdinPath = scratch_ + "/stdin" + std::to_string(runs_);
    // Written for terminal runs too, though only the pipe variant reads it.
    WriteAll(stdinPath, options.stdinText);

    int status = 0;
    if (options.terminal) status = ExecuteOnTerminal(args, r.console);
    else status = ExecuteOnPipe(args, stdinPath, r.console);
    // A devsim ended by a signal is given as a shell would: SIGKILL (9) becomes 137.
    r.devsimStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);

    // The first word devsim left here says how the device ended, and one branch applies. "exit
    // 252" gives 252 from the sixth character on, "signal 11" gives 11 from the eighth. No known
    // word means the device did not run, which fails the test with the console text.
    std::string result = DeviceFile("/var/devsim/result");
    if (result.rfind("exit ", 0) == 0) r.exitStatus = std::atoi(result.c_str() + 5);
    else if (result.rfind("signal ", 0) == 0) r.signal = std::atoi(result.c_str() + 7);
    else if (result.rfind("reboot", 0) == 0) r.rebooted = true;
    else if (result.rfind("reset", 0) == 0) r.reset = true;
    else if (result.rfind("timeout", 0) == 0) r.timedOut = true;
    else if (result.rfind("cut", 0) == 0) r.cut = true;
    else ADD_FAILURE() << "devsim did not run the device (status " << r.devsimStatus << "):\n" << r.console;
    r.log = DeviceFile("/var/log/update.log");
    // Without the file, progress keeps its initial value.
    if (DeviceFileExists("/tmp/update_rate.log")) r.progress = DeviceFile("/tmp/update_rate.log");
    r.rebootRecords = StateLines("reboot");
    // A reboot that was only recorded still counts as requested.
    for (const auto &l : r.rebootRecords) {
        if (l == "reboot requested") r.rebooted = true;
        if (l == "board reset") r.reset = true;
    }
    r.journal = StateLines("journal");
    return r;
}

RunResult DeviceTest::RunUpdate(const std::vector<std::string> &args)
{
    // The program's own name comes first, as a command's argument list needs it; RunCommand
    // expects the caller to include it.
    std::vector<std::string> argv = {"update"};
    argv.insert(argv.end(), args.begin(), args.end());
    return Execute(argv);
}

RunResult DeviceTest::RunCommand(const std::vector<std::string> &argv) { return Execute(argv); }

RunResult DeviceTest::RunShell(const std::string &line) { return Execute({"/bin/sh", "-c", line}); }

bool DeviceTest::DeviceFileExists(const std::string &devPath) const
{
    struct stat st {};
    // Without the check for an empty root, a call before the first run would look at this
    // machine's own files. lstat makes a dangling link count as existing.
    return !root_.empty() && ::lstat((root_ + devPath).c_str(), &st) == 0;
}

// Returns an empty string for a missing file as well as for an empty one; ask DeviceFileExists to
// tell them apart.
std::string DeviceTest::DeviceFile(const std::string &devPath) const
{
    std::string text;
    if (root_.empty()) return text;
    // Only a plain file is read: a FIFO a run left behind would block the test, and a link
    // would lead out of the device root.
    struct stat st {};
    if (::lstat((root_ + devPath).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return text;
    ReadAll(root_ + devPath, text);
    return text;
}

// Gives the decoded calls in journal order, each as its words with the tool's name first. An empty
// tool name selects all calls, and lines that don't decode are left out.
std::vector<std::vector<std::string>> DeviceTest::JournalOf(const std::string &tool) const
{
    std::vector<std::vector<std::string>> out;
    for (const auto &line : StateLines("journal")) {
        std::vector<std::string> words;
        if (devtool::DecodeJournalLine(line, words) && (tool.empty() || words[0] == tool)) out.push_back(words);
    }
    return out;
}

std::vector<std::string> DeviceTest::FailedCalls() const { return StateLines("failed"); }

std::vector<std::string> DeviceTest::KeptFiles(const std::string &tool) const
{
    std::vector<std::pair<long, std::string>> found;
    std::string dir = root_ + "/var/devsim/files/" + tool;
    if (DIR *d = ::opendir(dir.c_str())) {
        while (dirent *e = ::readdir(d)) {
            // Only names that start with a digit are kept files; this also drops "." and "..".
            if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
            found.emplace_back(std::atol(e->d_name), dir + "/" + e->d_name);
        }
        ::closedir(d);
    }
    // readdir has no useful order, so the leading number sorts the files: 2 comes before 10, which
    // a comparison of names would reverse.
    std::sort(found.begin(), found.end());
    std::vector<std::string> out;
    for (auto &f : found) out.push_back(f.second);
    return out;
}

std::vector<std::string> DeviceTest::NvramSets() const { return StateLines("nvram_set"); }

// Reads one of the record files devsim keeps in the device root. A file that doesn't exist gives
// an empty list, the same as nothing recorded.
std::vector<std::string> DeviceTest::StateLines(const std::string &name) const
{
    return Lines(DeviceFile("/var/devsim/" + name));
}

// Looks at this machine's /dev, not at the device root, as do the two functions below. A plain
// file of that name doesn't count.
bool DeviceTest::HasMtd(int n)
{
    struct stat st {};
    return ::stat(("/dev/mtd" + std::to_string(n)).c_str(), &st) == 0 && S_ISCHR(st.st_mode);
}

uint64_t DeviceTest::MtdSize(int n)
{
    std::string text;
    // Zero stands for an unknown size; ReadMtd then reads without a limit of its own.
    if (!ReadAll("/sys/class/mtd/mtd" + std::to_string(n) + "/size", text)) return 0;
    return std::strtoull(text.c_str(), nullptr, 10);
}

std::string DeviceTest::ReadMtd(int n, uint64_t offset, uint64_t length)
{
    std::string out;
    int fd = ::open(("/dev/mtd" + std::to_string(n)).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    uint64_t size = MtdSize(n);
    // UINT64_MAX asks for everything from offset on. Other lengths are cut at the end of the
    // partition: with size 131072, offset 131000 and length 100, 72 bytes remain. An offset at or
    // past the end leaves nothing to read.
    if (size && (length == UINT64_MAX || offset + length > size)) length = size > offset ? size - offset : 0;
    char buf[65536];
    while (length > 0) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(length, sizeof buf));
        ssize_t got = ::pread(fd, buf, want, static_cast<off_t>(offset));
        // End of data or an error ends the loop, so the result can be shorter than asked; compare
        // its size where that matters.
        if (got <= 0) break;
        out.append(buf, static_cast<size_t>(got));
        offset += static_cast<uint64_t>(got);
        length -= static_cast<uint64_t>(got);
    }
    ::close(fd);
    return out;
}

} // namespace devsim_test
