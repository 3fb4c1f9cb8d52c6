// End to end on the simulated device: "-mycloud URL all -check" with the package served by
// nginx over HTTP and HTTPS (test CA trusted by the device), redirect chains of our own nginx,
// and the fault-injecting server for what nginx cannot do (stalls, resets, error pages,
// missing length, a short resumed remainder).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "e2e_packages.h"
#include "harness/device_test.h"

namespace {

using namespace e2e_packages;

const std::string kSourceDir = [] {
    std::string s = __FILE__;
    return s.substr(0, s.rfind("/tests/device/"));
}();

constexpr int kFaultPort = 8080;
constexpr int kRedirectPort = 8081;

class HttpDownload : public DeviceTest {
protected:
    // A package newer than the device's firmware, for its board, with a kernel, a program and
    // web resources (what an "all" run writes).
    std::string MakePackage(const std::string& dir)
    {
        const std::string kernel = WriteHostFile(dir + "/src/uImage", Pattern(150 * 1024, 1));
        const std::string program = WriteHostFile(dir + "/src/program.img", Pattern(260 * 1024, 2));
        const std::string web = WriteHostFile(dir + "/src/web.img", Pattern(20 * 1024, 3));
        const std::string out = dir + "/Program.bin";
        const std::string cmd = FwpackCreateCmd(out, scenario.boardType, {{3, kernel}, {4, program}, {5, web}});
        EXPECT_EQ(0, system(cmd.c_str())) << cmd;
        return ReadHost(out);
    }

    // The fault-injecting server on port 8080 of the device's network, serving dir.
    void AddFaultServer(const std::string& dir)
    {
        m_faultDir = dir;
        AddService(kFaultPort, "exec python3 " + Quote(kSourceDir + "/tests/device/servers/fault_http.py") +
                                   " --root " + Quote(dir) + " --log " + Quote(dir + "/requests.log") +
                                   " --port-file " + Quote(dir + "/port") + " --port " +
                                   std::to_string(kFaultPort));
    }

    // Range headers the fault server got for a path, in order ("-" for none).
    std::vector<std::string> Ranges(const std::string& path) const
    {
        std::vector<std::string> out;
        const std::string log = ReadHost(m_faultDir + "/requests.log");
        const std::string prefix = "GET " + path + " ";
        size_t pos = 0;
        while (pos < log.size()) {
            size_t end = log.find('\n', pos);
            if (end == std::string::npos) {
                end = log.size();
            }
            std::string line = log.substr(pos, end - pos);
            if (line.compare(0, prefix.size(), prefix) == 0) {
                out.push_back(line.substr(prefix.size()));
            }
            pos = end + 1;
        }
        return out;
    }

    RunResult Check(const std::string& url) { return RunUpdate({"-mycloud", url, "all", "-check"}); }

    std::string m_faultDir;
};

// A check run that passed: the package arrived whole, its checksum matched, no reboot.
void ExpectPassed(const RunResult& r)
{
    EXPECT_EQ(0, r.exitStatus) << r.console;
    EXPECT_FALSE(r.rebooted);
    EXPECT_THAT(r.console, Not(HasSubstr("download version failed.")));
    EXPECT_THAT(r.console, Not(HasSubstr("load or update failed!")));
}

// A check run whose download failed: no reboot, the run reports the failure.
void ExpectFailed(const RunResult& r, const std::vector<std::string>& messages)
{
    EXPECT_NE(0, r.exitStatus) << r.console;
    EXPECT_FALSE(r.rebooted);
    EXPECT_THAT(r.console, HasSubstr("load or update failed!err:"));
    for (const std::string& m : messages) {
        EXPECT_THAT(r.log, HasSubstr("]" + m + "\n")) << r.console;
    }
}

TEST_F(HttpDownload, NginxOverHttpAndHttps)
{
    const std::string pkg = MakePackage(ScratchDir() + "/pkg");
    WriteHostFile(HttpDir() + "/fw/Program.bin", pkg);
    WriteHostFile(HttpsDir() + "/fw/Program.bin", pkg);
    for (const std::string url : {"http://127.0.0.1/fw/Program.bin", "https://localhost/fw/Program.bin"}) {
        SCOPED_TRACE(url);
        RunResult r = Check(url);
        ExpectPassed(r);
        // The downloaded package is the served one; the status file keeps the last record.
        EXPECT_EQ("Stat:0,DownladRate:100", DeviceFile("/tmp/download_stat.log"));
    }
}

// TLS verification is on: a certificate the device's trust store does not know fails.
TEST_F(HttpDownload, UntrustedCertificateFails)
{
    const std::string dir = ScratchDir() + "/fault";
    const std::string pkg = MakePackage(dir);
    const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost -keyout " +
                            Quote(dir + "/key.pem") + " -out " + Quote(dir + "/cert.pem") + " >/dev/null 2>&1";
    ASSERT_EQ(0, system(cmd.c_str()));
    AddService(kFaultPort, "exec python3 " + Quote(kSourceDir + "/tests/device/servers/fault_http.py") + " --root " +
                               Quote(dir) + " --log " + Quote(dir + "/requests.log") + " --port-file " +
                               Quote(dir + "/port") + " --port " + std::to_string(kFaultPort) + " --tls " +
                               Quote(dir + "/cert.pem") + " " + Quote(dir + "/key.pem"));
    RunResult r = Check("https://localhost:8080/ok/Program.bin");
    ExpectFailed(r, {"Fail to call curl_easy_perform, err:60", "Download failed err is[4]", "download version failed."});
    EXPECT_FALSE(DeviceFileExists("/tmp/Program.bin"));
    EXPECT_FALSE(DeviceFileExists("/tmp/download_stat.log"));
}

// Our own nginx answers /rN/ with a redirect to /r(N-1)/; /r0/ holds the package.
TEST_F(HttpDownload, RedirectChains)
{
    const std::string dir = ScratchDir() + "/redir";
    const std::string pkg = MakePackage(dir);
    WriteHostFile(dir + "/www/r0/Program.bin", pkg);
    std::string conf = "daemon off; master_process off; user root; worker_processes 1; pid " + dir +
                       "/nginx.pid; error_log " + dir + "/error.log;\nevents { worker_connections 64; }\n"
                       "http { access_log " + dir + "/access.log; client_body_temp_path " + dir + "/body;\n"
                       "  proxy_temp_path " + dir + "/proxy; fastcgi_temp_path " + dir + "/fcgi;\n"
                       "  uwsgi_temp_path " + dir + "/uwsgi; scgi_temp_path " + dir + "/scgi;\n"
                       "  server { listen 127.0.0.1:" + std::to_string(kRedirectPort) + "; root " + dir + "/www;\n";
    for (int k = 1; k <= 4; ++k) {
        conf += "    location /r" + std::to_string(k) + "/ { return 302 /r" + std::to_string(k - 1) + "/Program.bin; }\n";
    }
    conf += "  }\n}\n";
    WriteHostFile(dir + "/nginx.conf", conf);
    AddService(kRedirectPort, "exec /usr/sbin/nginx -p " + Quote(dir) + " -c " + Quote(dir + "/nginx.conf"));

    ExpectPassed(Check("http://127.0.0.1:8081/r3/Program.bin"));
    RunResult r = Check("http://127.0.0.1:8081/r4/Program.bin");
    ExpectFailed(r, {"Fail to call curl_easy_perform, err:47", "download version failed."});
}

struct FaultCase {
    const char* pszName;
    std::string path;
    bool bPasses;
    std::vector<std::string> ranges;
    std::vector<std::string> messages;
};

// Answers that end at once (no stall): reset, error page, no length.
TEST_F(HttpDownload, FaultServerAnswers)
{
    const std::string dir = ScratchDir() + "/fault";
    MakePackage(dir);
    AddFaultServer(dir);
    const std::vector<FaultCase> cases = {
        {"notfound300", "/notfound/300", false, {"-"},
         {"Http breakpoint transmission fails. err is 0/404", "File too small, maybe no file on website.",
          "Download failed err is[2]", "download version failed."}},
        {"no_length", "/nolength/Program.bin", false, {"-"}, {"File too small, maybe no file on website."}},
    };
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.pszName);
        RunResult r = Check("http://127.0.0.1:8080" + c.path);
        ExpectFailed(r, c.messages);
        EXPECT_FALSE(DeviceFileExists("/tmp/Program.bin"));
        EXPECT_FALSE(DeviceFileExists("/tmp/download_stat.log"));
        EXPECT_EQ(c.ranges, Ranges(c.path));
    }
}

// Stalls of the server: the floor (60 s below 100 bytes/s) ends the attempt. The
// device's clocks run ten times faster, so each stall takes a few seconds.
TEST_F(HttpDownload, FaultServerStalls)
{
    const std::string dir = ScratchDir() + "/fault";
    const std::string pkg = MakePackage(dir);
    AddFaultServer(dir);
    options.timeoutSec = 300;
    options.faketime = "+0 x10";
    const std::string tail = std::to_string(pkg.size() - 5000);
    const std::vector<FaultCase> cases = {
        // Resumed from exactly the bytes received; the assembled package passes its checksum.
        {"stall_resume", "/stall/123457/Program.bin", true, {"-", "bytes=123457-"},
         {"Http breakpoint transmission fails. err is 28/200", "Http breakpoint transmission fails. err is 0/206"}},
        // A stall before any data: asked again after a pause; a remainder under 10240 bytes
        // completes the package (its whole length counts, not the last answer's).
        {"stall_first_byte", "/stall/0/Program.bin", true, {"-", "-"},
         {"Http breakpoint transmission fails. err is 28/200"}},
        {"short_remainder", "/stall/" + tail + "/Program.bin", true, {"-", "bytes=" + tail + "-"}, {}},
    };
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.pszName);
        RunResult r = Check("http://127.0.0.1:8080" + c.path);
        if (c.bPasses) {
            ExpectPassed(r);
            for (const std::string& m : c.messages) {
                EXPECT_THAT(r.log, HasSubstr("]" + m + "\n"));
            }
        } else {
            ExpectFailed(r, c.messages);
            EXPECT_FALSE(DeviceFileExists("/tmp/Program.bin"));
            EXPECT_FALSE(DeviceFileExists("/tmp/download_stat.log"));
        }
        EXPECT_EQ(c.ranges, Ranges(c.path));
    }
}

// A package already in "/tmp" is used as it is: no download, no status file.
TEST_F(HttpDownload, ExistingPackageSkipsTheDownload)
{
    const std::string dir = ScratchDir() + "/fault";
    PlaceFile("/tmp/Program.bin", MakePackage(dir));
    AddFaultServer(dir);
    RunResult r = Check("http://127.0.0.1:8080/ok/Program.bin");
    ExpectPassed(r);
    EXPECT_TRUE(Ranges("/ok/Program.bin").empty());
    EXPECT_FALSE(DeviceFileExists("/tmp/download_stat.log"));
}

// A package at that name that this tool cannot have left is no package of ours: another user's
// file, a file others may write, a second name of someone else's file. It is downloaded again,
// into a fresh file of root's that nobody else writes.
TEST_F(HttpDownload, PlantedPackageIsDownloadedAgain)
{
    const std::string dir = ScratchDir() + "/fault";
    const std::string served = MakePackage(dir);
    // A valid package of other content: used, it would pass the checksum.
    const std::string other = WriteHostFile(ScratchDir() + "/other/src/uImage", Pattern(150 * 1024, 9));
    const std::string cmd = FwpackCreateCmd(ScratchDir() + "/other/Program.bin", scenario.boardType, {{3, other}});
    ASSERT_EQ(0, system(cmd.c_str())) << cmd;
    AddFaultServer(dir);
    struct Planting {
        const char* pszName;
        const char* pszLine; // run on the device before the update
    };
    const Planting kPlanted[] = {
        {"another user's file", "chown 1000:1000 /tmp/Program.bin"},
        {"a file others may write", "chmod 0666 /tmp/Program.bin"},
        {"a second name", "mv /tmp/Program.bin /tmp/mine && ln /tmp/mine /tmp/Program.bin"},
    };
    for (const Planting& p : kPlanted) {
        SCOPED_TRACE(p.pszName);
        PlaceHostFile(ScratchDir() + "/other/Program.bin", "/tmp/Program.bin");
        RunResult r = RunShell(std::string(p.pszLine) +
                               " && update -mycloud http://127.0.0.1:8080/ok/Program.bin all -check; "
                               "echo status=$?; ls -ln /tmp/Program.bin");
        EXPECT_THAT(r.console, HasSubstr("status=0"));
        EXPECT_THAT(r.log, HasSubstr("/tmp/Program.bin exists but is not this tool's (owner, links or mode): it is "
                                     "downloaded again."));
        EXPECT_THAT(r.log, Not(HasSubstr("used instead of a download")));
        EXPECT_TRUE(served == DeviceFile("/tmp/Program.bin")) << "/tmp/Program.bin is not the served package";
        EXPECT_THAT(r.console, HasSubstr("-rw-r--r--    1 0        0 "));
    }
    EXPECT_EQ(3u, Ranges("/ok/Program.bin").size());
}

} // namespace
