// Journal and planted failures shared by the simulated device tools.
#include "devtool.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace devtool {
namespace {

// Journals tool calls and applies failures planted as small text files under the state directory.
// Start() builds the journal line, appends it, then lets TakeFailure() consume a planted failure.
// A failure of the whole call comes back as the exit status. A partial one is parked in g_partial,
// where the tool finds it through Partial() and reports it with StrikePartialFailure(), so Start()
// has to run before either. Separate processes coordinate by flock on the files themselves, and an
// Fd going out of scope closes the descriptor and so ends its lock.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { if (fd_ >= 0) ::close(fd_); }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }
private:
    int fd_;
};

// Continues after short writes and retries on EINTR. A false return can leave part of the data
// written.
bool WriteAll(int fd, const char *p, size_t n)
{
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Searching from pos + 1 steps over a leading slash: "/var/devsim" makes "/var", then
// "/var/devsim". The results of mkdir are ignored because the directories usually exist already; a
// real problem shows up when a file in them is opened.
void MakeDirs(const std::string &dir)
{
    std::string cur;
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = dir.find('/', pos + 1);
        cur = dir.substr(0, pos);
        if (!cur.empty()) ::mkdir(cur.c_str(), 0755);
    }
}

// strchr also matches the terminating NUL of its string, so a zero byte counts as bare here.
// AppendWord() tests for '\0' itself for that reason.
bool IsBare(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::strchr("_@%+=:,./-", c) != nullptr;
}

// Must stay the inverse of DecodeJournalLine(). An empty word is written as "" because a bare one
// would vanish between the blanks. Iterating as unsigned char keeps bytes from 0x80 up out of the
// c < 0x20 test.
void AppendWord(std::string &out, std::string_view w)
{
    bool bare = !w.empty();
    for (unsigned char c : w)
        if (!IsBare(c) || c == '\0') { bare = false; break; }
    if (bare) { out.append(w); return; }
    out.push_back('"');
    for (unsigned char c : w) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        default:
            if (c < 0x20 || c == 0x7f) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\x%02x", c);
                out += buf;
            } else {
                out.push_back(static_cast<char>(c));
            }
        }
    }
    out.push_back('"');
}

int HexVal(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// State of the one call this process makes: Start() fills tool and line, TakeFailure() the other
// fields.
PartialFailure g_partial;

// Consume one planted failure of a tool; returns its status, or kProceed (also for a failure
// planted to strike part way through the call's write, which g_partial then holds).
int TakeFailure(std::string_view tool)
{
    std::string path = StateDir() + "/fail/" + std::string(tool);
    Fd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    if (!fd.ok()) return kProceed;
    if (::flock(fd.get(), LOCK_EX) != 0) return kProceed;
    // One byte is held back from pread so that the zeroed buffer stays terminated for sscanf.
    char buf[64] = {};
    ssize_t n = ::pread(fd.get(), buf, sizeof buf - 1, 0);
    if (n <= 0) return kProceed;
    long k = 0, status = 1, pages = -1;
    int fields = std::sscanf(buf, "%ld %ld %ld", &k, &status, &pages);
    if (fields < 1 || k <= 0) {
        ::unlink(path.c_str());
        return kProceed;
    }
    if (fields < 2) status = 1;
    // This call uses up one failure: "3 7" is rewritten as "2 7" and returns 7, while "1 7"
    // removes the file and returns 7.
    if (--k == 0) {
        ::unlink(path.c_str());
    } else {
        char out[64];
        int len = fields == 3 ? std::snprintf(out, sizeof out, "%ld %ld %ld\n", k, status, pages)
                              : std::snprintf(out, sizeof out, "%ld %ld\n", k, status);
        if (::ftruncate(fd.get(), 0) == 0) (void)::pwrite(fd.get(), out, static_cast<size_t>(len), 0);
    }
    // A planted status equal to kProceed would tell the tool to carry on, so it becomes 1.
    if (status == kProceed) status = 1;
    // A negative page count does not make the failure partial; it strikes the whole call.
    if (fields == 3 && pages >= 0) {
        g_partial.planted = true;
        g_partial.pages = pages;
        g_partial.status = static_cast<int>(status);
        return kProceed;
    }
    return static_cast<int>(status);
}

} // namespace

// The directories are made on every call, so callers can open files below them at once.
std::string StateDir()
{
    const char *env = std::getenv("DEVTOOL_STATE_DIR");
    std::string dir = (env && *env) ? env : "/var/devsim";
    MakeDirs(dir + "/fail");
    MakeDirs(dir + "/files");
    return dir;
}

// argv[0] is left out in favour of the tool name, so the line does not depend on the path the tool
// was started by. The tool name is not quoted, and a null argument is written as "".
std::string JournalLine(std::string_view tool, int argc, char **argv)
{
    std::string line(tool);
    for (int i = 1; i < argc; ++i) {
        line.push_back(' ');
        AppendWord(line, argv[i] ? std::string_view(argv[i]) : std::string_view());
    }
    return line;
}

// Only a quote at the start of a word opens quoting. When false is returned, words may already
// hold the words decoded before the error. An empty or all-blank line is false too, since it names
// no tool.
bool DecodeJournalLine(std::string_view line, std::vector<std::string> &words)
{
    words.clear();
    size_t i = 0;
    while (i < line.size()) {
        if (line[i] == ' ') { ++i; continue; }
        std::string w;
        if (line[i] != '"') {
            while (i < line.size() && line[i] != ' ') w.push_back(line[i++]);
            words.push_back(std::move(w));
            continue;
        }
        ++i;
        bool closed = false;
        while (i < line.size()) {
            char c = line[i++];
            if (c == '"') { closed = true; break; }
            if (c != '\\') { w.push_back(c); continue; }
            if (i >= line.size()) return false;
            char e = line[i++];
            switch (e) {
            case '"': w.push_back('"'); break;
            case '\\': w.push_back('\\'); break;
            case 'n': w.push_back('\n'); break;
            case 't': w.push_back('\t'); break;
            case 'r': w.push_back('\r'); break;
            case 'x': {
                if (i + 2 > line.size()) return false;
                int h = HexVal(line[i]), l = HexVal(line[i + 1]);
                if (h < 0 || l < 0) return false;
                // For \x1b, h is 1 and l is 11, giving 16 + 11 = 27.
                w.push_back(static_cast<char>(h * 16 + l));
                i += 2;
                break;
            }
            default: return false;
            }
        }
        if (!closed) return false;
        // A closing quote has to end the word; "a"b is malformed.
        if (i < line.size() && line[i] != ' ') return false;
        words.push_back(std::move(w));
    }
    return !words.empty();
}

bool AppendRecord(std::string_view name, std::string_view line)
{
    std::string path = StateDir() + "/" + std::string(name);
    Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (!fd.ok()) return false;
    ::flock(fd.get(), LOCK_EX);
    // The newline joins the text before writing, so that the record normally goes out in one write
    // on the O_APPEND descriptor.
    std::string text(line);
    text.push_back('\n');
    return WriteAll(fd.get(), text.data(), text.size());
}

const PartialFailure &Partial() { return g_partial; }

// Meant for a writer that has reached Partial().pages. Start() does not add a partial failure to
// "failed", so this call is what records it.
int StrikePartialFailure()
{
    std::fprintf(stderr, "devsim: planted failure of %s after %ld pages\n", g_partial.tool.c_str(), g_partial.pages);
    AppendRecord("failed", g_partial.line);
    return g_partial.status;
}

int Start(std::string_view tool, int argc, char **argv, bool quiet)
{
    // The call is journalled before any failure is looked up, so failed calls appear in the
    // journal as well.
    std::string line = JournalLine(tool, argc, argv);
    AppendRecord("journal", line);
    g_partial.tool = std::string(tool);
    g_partial.line = line;
    int status = TakeFailure(tool);
    if (status != kProceed) {
        if (!quiet) std::fprintf(stderr, "devsim: planted failure of %.*s\n", static_cast<int>(tool.size()), tool.data());
        AppendRecord("failed", line);
    }
    return status;
}

// Takes the lowest n for which "<n>-<basename>" does not exist yet. O_EXCL makes the existence
// test and the creation one step, and any error other than EEXIST ends the search, since a higher
// number would not cure it.
std::string KeepCopy(std::string_view tool, const std::string &path)
{
    std::string dir = StateDir() + "/files/" + std::string(tool);
    MakeDirs(dir);
    Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.ok()) return "";
    // Serialise numbering across concurrent calls through a lock on the directory.
    Fd lock(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (lock.ok()) ::flock(lock.get(), LOCK_EX);
    size_t slash = path.find_last_of('/');
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string dest;
    int out = -1;
    for (int n = 1; n < 100000 && out < 0; ++n) {
        dest = dir + "/" + std::to_string(n) + "-" + base;
        out = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (out < 0 && errno != EEXIST) return "";
    }
    Fd outFd(out);
    if (!outFd.ok()) return "";
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(in.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return "";
        if (n == 0) break;
        if (!WriteAll(outFd.get(), buf, static_cast<size_t>(n))) return "";
    }
    return dest;
}

// The file order is K STATUS PAGES, unlike the parameter order. An earlier plan for the tool is
// replaced.
bool PlantPartialFailure(std::string_view tool, int k, long pages, int status)
{
    std::string path = StateDir() + "/fail/" + std::string(tool);
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd.ok()) return false;
    std::string text = std::to_string(k) + " " + std::to_string(status) + " " + std::to_string(pages) + "\n";
    return WriteAll(fd.get(), text.data(), text.size());
}

bool PlantFailure(std::string_view tool, int k, int status)
{
    std::string path = StateDir() + "/fail/" + std::string(tool);
    // A count of zero or less cancels the plan; having none to cancel counts as success.
    if (k <= 0) return ::unlink(path.c_str()) == 0 || errno == ENOENT;
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd.ok()) return false;
    std::string text = std::to_string(k) + " " + std::to_string(status) + "\n";
    return WriteAll(fd.get(), text.data(), text.size());
}

} // namespace devtool
