// Package servers started in the device's network namespace: tftpd-hpa,
// an FTP server (pyftpdlib), nginx for HTTP/HTTPS, and free-form services.
#include "devsim.h"
#include "servers.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace devsim {
namespace {

// Is a socket of the given kind bound to port in the namespace of pid?
bool Listening(pid_t nsPid, const char *table, int port, bool tcp)
{
    // Reading the table through /proc/PID/net shows that process's namespace without joining it. A
    // failed read counts as not listening, so a polling caller simply tries again.
    std::string text;
    if (!ReadFile("/proc/" + std::to_string(nsPid) + "/net/" + table, text)) return false;
    // The kernel prints ports as four upper-case hex digits, so port 69 becomes ":0045" and 8080
    // becomes ":1F90". Eight bytes hold the colon, the digits and the terminator for ports up to
    // 65535.
    char want[8];
    std::snprintf(want, sizeof want, ":%04X", port);
    // The search starts at the first newline, which skips the column header.
    size_t pos = text.find('\n');
    while (pos != std::string::npos && pos + 1 < text.size()) {
        size_t end = text.find('\n', pos + 1);
        std::string line = text.substr(pos + 1, end == std::string::npos ? std::string::npos : end - pos - 1);
        pos = end;
        char local[128] = {}, remote[128] = {}, st[8] = {};
        int slot;
        if (std::sscanf(line.c_str(), "%d: %127s %127s %7s", &slot, local, remote, st) != 4) continue;
        std::string l(local);
        // Comparing only the tail of the local address makes one test serve both IPv4 and the
        // longer IPv6 addresses.
        if (l.size() < 5 || l.substr(l.size() - 5) != want) continue;
        // State 0A is TCP LISTEN; an established connection on the same port must not count. UDP
        // has no such state, so a bound socket is enough.
        if (!tcp || std::strcmp(st, "0A") == 0) return true;
    }
    return false;
}

// Wraps a string in single quotes for the shell. A quote inside closes the string, adds an escaped
// quote and reopens it: it's becomes 'it'\''s'.
std::string Quote(const std::string &s)
{
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += "'\\''";
        else out.push_back(c);
    }
    return out + "'";
}

} // namespace

bool JoinBridge(const Config &cfg, pid_t initPid, std::string &err)
{
    if (cfg.bridgePid == 0) return true;
    if (cfg.address.empty()) { err = "--bridge needs --address"; return false; }
    const std::string device = "--net=/proc/" + std::to_string(initPid) + "/ns/net";
    const std::string sw = "--net=/proc/" + std::to_string(cfg.bridgePid) + "/ns/net";
    // The switch's end is named after process 1 (unique while the device lives); the pair goes
    // when the device's namespace goes.
    const std::string port = "dv" + std::to_string(initPid);
    // Order matters: the first command creates both ends and puts the peer into the switch's
    // namespace, where the second can find it and attach it to the bridge. The address and link
    // state of eth0 follow from the device's side.
    const std::vector<std::vector<std::string>> steps = {
        {"nsenter", device, "ip", "link", "add", "eth0", "type", "veth", "peer", "name", port, "netns",
         std::to_string(cfg.bridgePid)},
        {"nsenter", sw, "ip", "link", "set", port, "master", cfg.bridgeName, "up"},
        {"nsenter", device, "ip", "address", "add", cfg.address, "dev", "eth0"},
        {"nsenter", device, "ip", "link", "set", "eth0", "up"},
    };
    for (const auto &s : steps) {
        if (RunArgv(s, true) != 0) {
            // Elements 3 and 4 are the ip object and verb, so a failed first step reads "ip link
            // add failed".
            err = "cannot link the device to bridge " + cfg.bridgeName + ": ip " + s[3] + " " + s[4] + " failed";
            return false;
        }
    }
    return true;
}

Servers::~Servers() { StopAll(); }

// Forks argv into the device's namespace and, unless port is 0, polls up to 15 seconds until the
// port shows up in the socket tables. With port 0 success only means that the fork worked.
bool Servers::Spawn(const std::string &name, const std::vector<std::string> &argv, int port, bool tcp, std::string &err)
{
    // Opened before the fork so that a failure can still be reported through err; close-on-exec
    // keeps the descriptor out of the server.
    int netFd = ::open(("/proc/" + std::to_string(nsPid_) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
    if (netFd < 0) { err = "cannot open the device's network namespace"; return false; }
    std::string logPath = workDir_ + "/" + name + ".log";
    pid_t pid = ::fork();
    if (pid < 0) { ::close(netFd); err = "fork failed"; return false; }
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The namespace must be joined before exec, so that the server's sockets are created
        // inside it. The process group set next lets StopAll signal the server together with its
        // children.
        if (::setns(netFd, CLONE_NEWNET) != 0) _exit(126);
        ::setpgid(0, 0);
        int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        int nul = ::open("/dev/null", O_RDONLY);
        if (nul >= 0) ::dup2(nul, 0);
        // Redirected before exec, so the message about a failed exec also lands in the log that
        // the parent quotes.
        if (log >= 0) { ::dup2(log, 1); ::dup2(log, 2); }
        std::vector<char *> av;
        for (const auto &a : argv) av.push_back(const_cast<char *>(a.c_str()));
        av.push_back(nullptr);
        ::execvp(av[0], av.data());
        std::fprintf(stderr, "devsim: cannot run %s: %s\n", av[0], std::strerror(errno));
        _exit(127);
    }
    ::close(netFd);
    // Recorded before the wait, so a server that never listens is still ended by StopAll.
    procs_.push_back({name, pid});
    if (port == 0) return true;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
        // Both address families are checked because a server bound to an IPv6 socket appears only
        // in the second table.
        if (Listening(nsPid_, tcp ? "tcp" : "udp", port, tcp) || Listening(nsPid_, tcp ? "tcp6" : "udp6", port, tcp))
            return true;
        int status;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            // The child has been reaped and its pid may be reused; -1 keeps StopAll from
            // signalling a stranger. The last entry is this child, pushed above.
            procs_.back().pid = -1;
            std::string log;
            ReadFile(logPath, log);
            err = name + " server ended at start:\n" + log;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    err = name + " server did not listen on port " + std::to_string(port);
    return false;
}

// Stops at the first failure and leaves servers already started running; StopAll ends them.
bool Servers::Start(const Config &cfg, pid_t nsPid, std::string &err)
{
    nsPid_ = nsPid;
    char tmpl[] = "/tmp/devsim-srv.XXXXXX";
    if (!::mkdtemp(tmpl)) { err = "cannot create a server directory"; return false; }
    workDir_ = tmpl;
    if (!cfg.tftpDir.empty()) {
        // Plain "-L -s DIR" listens on the namespace's port 69; the "-a" form is
        // only used for another port.
        std::vector<std::string> argv = {"/usr/sbin/in.tftpd", "-4", "-L", "-u", "root", "-s", cfg.tftpDir};
        if (cfg.tftpPort != 69) argv.insert(argv.begin() + 3, {"-a", "127.0.0.1:" + std::to_string(cfg.tftpPort)});
        if (!Spawn("tftp", argv, cfg.tftpPort, false, err)) return false;
    }
    if (!cfg.ftpDir.empty()) {
        if (!Spawn("ftp", {"/usr/bin/python3", FtpdScript(), "--root", cfg.ftpDir, "--port", std::to_string(cfg.ftpPort),
                           "--user", cfg.ftpUser, "--password", cfg.ftpPassword}, cfg.ftpPort, true, err))
            return false;
    }
    if (!cfg.httpDir.empty() || !cfg.httpsDir.empty()) {
        std::string w = workDir_;
        // Without daemon and master mode nginx stays the very process that Spawn forked. A
        // daemonizing nginx would exit at once and be taken for a failed start.
        std::string conf = "daemon off;\nmaster_process off;\nuser root;\nworker_processes 1;\npid " + w + "/nginx.pid;\n"
                           "error_log " + w + "/nginx-error.log info;\nevents { worker_connections 256; }\nhttp {\n"
                           "  access_log " + w + "/nginx-access.log;\n  client_body_temp_path " + w + "/body;\n"
                           "  proxy_temp_path " + w + "/proxy;\n  fastcgi_temp_path " + w + "/fastcgi;\n"
                           "  uwsgi_temp_path " + w + "/uwsgi;\n  scgi_temp_path " + w + "/scgi;\n"
                           "  default_type application/octet-stream;\n  sendfile on;\n";
        if (!cfg.httpDir.empty())
            conf += "  server { listen 127.0.0.1:" + std::to_string(cfg.httpPort) + "; root " + cfg.httpDir + "; }\n";
        if (!cfg.httpsDir.empty()) {
            if (cfg.tlsDir.empty()) { err = "--https needs --tls DIR (made by: devsim make-ca DIR)"; return false; }
            conf += "  server { listen 127.0.0.1:" + std::to_string(cfg.httpsPort) + " ssl; root " + cfg.httpsDir + ";\n"
                    "    ssl_certificate " + cfg.tlsDir + "/server.pem; ssl_certificate_key " + cfg.tlsDir + "/server.key; }\n";
        }
        conf += "}\n";
        if (!WriteFile(w + "/nginx.conf", conf)) { err = "cannot write nginx.conf"; return false; }
        // One nginx serves both ports, but Spawn waits for just one. With HTTP on 8080 and HTTPS
        // on 8443, Spawn waits for 8080 and the loop below for 8443.
        int port = !cfg.httpDir.empty() ? cfg.httpPort : cfg.httpsPort;
        if (!Spawn("http", {"/usr/sbin/nginx", "-e", w + "/nginx-error.log", "-p", w, "-c", w + "/nginx.conf"}, port, true, err))
            return false;
        if (!cfg.httpDir.empty() && !cfg.httpsDir.empty()) {
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!Listening(nsPid_, "tcp", cfg.httpsPort, true)) {
                if (std::chrono::steady_clock::now() > deadline) { err = "nginx did not listen for HTTPS"; return false; }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
    }
    int n = 0;
    for (const auto &s : cfg.services) {
        if (!Spawn("service" + std::to_string(n++), {"/bin/sh", "-c", s.cmd}, s.port, true, err)) return false;
    }
    return true;
}

void Servers::StopAll()
{
    // All servers are signalled before any is waited for, so they share the three seconds. The
    // second kill reaches a child that has not yet entered its own group.
    for (auto &p : procs_)
        if (p.pid > 0) ::kill(-p.pid, SIGTERM), ::kill(p.pid, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    for (auto &p : procs_) {
        while (p.pid > 0) {
            int status;
            pid_t r = ::waitpid(p.pid, &status, WNOHANG);
            // ECHILD means there is no such child left to reap, so the entry is finished too.
            if (r == p.pid || (r < 0 && errno == ECHILD)) { p.pid = -1; break; }
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(-p.pid, SIGKILL);
                ::kill(p.pid, SIGKILL);
                ::waitpid(p.pid, &status, 0);
                p.pid = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    // An empty list makes a repeated call harmless, such as the destructor's after an explicit
    // stop.
    procs_.clear();
}

// Must run before Cleanup, which deletes the logs and clears the directory name.
void Servers::KeepLogs(const std::string &dir)
{
    if (workDir_.empty()) return;
    if (!dir.empty()) {
        MakeDirs(dir);
        // The wildcard stays outside the quotes so that the shell expands it.
        RunArgv({"/bin/sh", "-c", "cp " + Quote(workDir_) + "/*.log " + Quote(dir) + "/ 2>/dev/null; true"}, true);
    }
}

void Servers::Cleanup()
{
    if (workDir_.empty()) return;
    RunArgv({"rm", "-rf", workDir_}, true);
    workDir_.clear();
}

// Creates a self-signed CA and a server certificate issued by it. Start later points nginx at
// server.pem and server.key in this directory.
bool MakeCa(const std::string &dir, std::string &err)
{
    if (!MakeDirs(dir)) { err = "cannot create " + dir; return false; }
    std::string ext = dir + "/server.ext";
    if (!WriteFile(ext, "subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                        "keyUsage=critical,digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n")) {
        err = "cannot write " + ext;
        return false;
    }
    const std::vector<std::vector<std::string>> steps = {
        {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", dir + "/ca.key", "-out", dir + "/ca.pem", "-days", "3650", "-subj", "/CN=devsim test CA",
         "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
        {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", dir + "/server.key", "-out", dir + "/server.csr", "-subj", "/CN=localhost"},
        {"openssl", "x509", "-req", "-in", dir + "/server.csr", "-CA", dir + "/ca.pem", "-CAkey", dir + "/ca.key",
         "-CAcreateserial", "-out", dir + "/server.pem", "-days", "3650", "-extfile", ext},
    };
    // Each step needs the earlier files: the last one signs server.csr with ca.key, so the first
    // failure ends the run.
    for (const auto &s : steps) {
        if (RunArgv(s, true) != 0) { err = "openssl failed: " + s[1]; return false; }
    }
    return true;
}

} // namespace devsim
