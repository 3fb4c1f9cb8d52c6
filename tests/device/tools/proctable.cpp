// Process table scan shared by pidof and killall.
#include "proctable.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace devtool {
namespace {

// Builds the process list from procfs and decides which entries a name or signal word refers to.
// ListProcesses picks the directory through ProcDir, reads each numeric entry's stat, cmdline and
// exe link, and fills a ProcInfo that NameMatches later compares without touching procfs again.
// Entries can vanish during the scan, so a failed read yields an empty string here, and a process
// whose stat is unreadable is left out.
std::string ReadSmall(const std::string &path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

std::string Base(const std::string &p)
{
    size_t s = p.find_last_of('/');
    return s == std::string::npos ? p : p.substr(s + 1);
}

} // namespace

std::string ProcDir()
{
    struct stat st {};
    return ::stat("/.proc/self", &st) == 0 ? "/.proc" : "/proc";
}

std::vector<ProcInfo> ListProcesses()
{
    std::vector<ProcInfo> out;
    std::string dir = ProcDir();
    pid_t self = ::getpid();
    DIR *d = ::opendir(dir.c_str());
    if (!d) return out;
    while (dirent *e = ::readdir(d)) {
        char *end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        // Non-numeric entries such as "self" stop strtol early and leave *end set.
        if (*e->d_name == '\0' || *end || pid <= 0 || pid == self) continue;
        std::string base = dir + "/" + e->d_name;
        std::string stat = ReadSmall(base + "/stat");
        // The name may itself contain parentheses, so the last ')' ends it: "12 (a) b) S" gives
        // "a) b", with the state letter two places after that ')'.
        size_t open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open) continue;
        if (close + 2 < stat.size() && stat[close + 2] == 'Z') continue;
        ProcInfo p;
        p.pid = static_cast<pid_t>(pid);
        p.comm = stat.substr(open + 1, close - open - 1);
        std::string cmd = ReadSmall(base + "/cmdline");
        // Words in cmdline are separated by NUL bytes, so going through c_str() keeps just the
        // first.
        p.argv0 = std::string(cmd.c_str());
        char link[4096];
        ssize_t n = ::readlink((base + "/exe").c_str(), link, sizeof link - 1);
        // readlink writes no terminator, hence the explicit length.
        if (n > 0) p.exe.assign(link, static_cast<size_t>(n));
        out.push_back(std::move(p));
    }
    ::closedir(d);
    return out;
}

bool NameMatches(const ProcInfo &p, const std::string &name)
{
    if (name.empty()) return false;
    if (name == p.comm || name == p.argv0) return true;
    std::string b = Base(name);
    // Without the empty check, a name ending in '/' has an empty base and would match every
    // process lacking a command line.
    if (!p.argv0.empty() && b == Base(p.argv0)) return true;
    if (!p.exe.empty() && (name == p.exe || b == Base(p.exe))) return true;
    return false;
}

int ParseSignal(const std::string &text)
{
    if (text.empty()) return -1;
    char *end = nullptr;
    long n = std::strtol(text.c_str(), &end, 10);
    // "9" gives 9, while "0" and numbers from NSIG upwards give -1.
    if (*end == '\0') return n > 0 && n < NSIG ? static_cast<int>(n) : -1;
    // Case matters: "SIGKILL" and "KILL" are found, "kill" is not.
    std::string s = text.rfind("SIG", 0) == 0 ? text.substr(3) : text;
    static const struct { const char *name; int sig; } names[] = {
        {"HUP", SIGHUP}, {"INT", SIGINT}, {"QUIT", SIGQUIT}, {"KILL", SIGKILL}, {"TERM", SIGTERM},
        {"USR1", SIGUSR1}, {"USR2", SIGUSR2}, {"STOP", SIGSTOP}, {"CONT", SIGCONT}, {"ALRM", SIGALRM},
        {"PIPE", SIGPIPE}, {"ABRT", SIGABRT}};
    for (const auto &e : names)
        if (s == e.name) return e.sig;
    return -1;
}

} // namespace devtool
