// HTTP download against a fault-injecting loopback server, the download status file, its lock
// and the merge of the download's state into the run's rate. Every case runs in a private
// mount namespace: "/tmp/Program.bin", "/tmp/download_stat.log" and the logs are its own.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/private_ns.h"
#include "update_http.h"
#include "update_log.h"
#include "update_result.h"
#include "update_status.h"

namespace {

const std::string kTestsDir = [] {
    std::string s = __FILE__;
    return s.substr(0, s.rfind("/tests/") + 7);
}();

bool Exists(const std::string& path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

std::string HostRead(const std::string& path)
{
    return privns::ReadFile(path);
}

// One fault server per test process, serving a host scratch directory.
class FaultServer {
public:
    bool Start(bool bTls = false)
    {
        char szDir[] = "/tmp/http_test.XXXXXX";
        if (mkdtemp(szDir) == nullptr) {
            return false;
        }
        m_dir = szDir;
        std::vector<std::string> args = {"python3", kTestsDir + "device/servers/fault_http.py", "--root", m_dir,
                                         "--log", m_dir + "/requests.log", "--port-file", m_dir + "/port"};
        if (bTls) {
            std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -keyout '" +
                              m_dir + "/key.pem' -out '" + m_dir + "/cert.pem' >/dev/null 2>&1";
            if (system(cmd.c_str()) != 0) {
                return false;
            }
            args.insert(args.end(), {"--tls", m_dir + "/cert.pem", m_dir + "/key.pem"});
        }
        m_pid = fork();
        if (m_pid == 0) {
            // The server ends with the test process, also when that one is killed.
            (void)prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() == 1) {
                _exit(127);
            }
            std::vector<char*> argv;
            for (std::string& a : args) {
                argv.push_back(a.data());
            }
            argv.push_back(nullptr);
            execvp("python3", argv.data());
            _exit(127);
        }
        // Until the server has written its port, or has ended without (however slow it is to start).
        while (!Exists(m_dir + "/port")) {
            if (waitpid(m_pid, nullptr, WNOHANG) != 0) {
                m_pid = -1;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        m_port = atoi(HostRead(m_dir + "/port").c_str());
        return m_port > 0;
    }
    void Stop()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
        if (!m_dir.empty()) {
            std::string cmd = "rm -rf --one-file-system '" + m_dir + "'";
            (void)!system(cmd.c_str());
        }
    }
    std::string Url(const std::string& path, bool bTls = false) const
    {
        return std::string(bTls ? "https" : "http") + "://127.0.0.1:" + std::to_string(m_port) + path;
    }
    void AddFile(const std::string& name, const std::string& data) const { privns::WriteFile(m_dir + "/" + name, data); }
    // Range headers the server got for a path, in order ("-" for none).
    std::vector<std::string> Ranges(const std::string& path) const
    {
        std::vector<std::string> out;
        std::string log = HostRead(m_dir + "/requests.log");
        size_t pos = 0;
        while (pos < log.size()) {
            size_t end = log.find('\n', pos);
            std::string line = log.substr(pos, end - pos);
            pos = end == std::string::npos ? log.size() : end + 1;
            std::string prefix = "GET " + path + " ";
            if (line.compare(0, prefix.size(), prefix) == 0) {
                out.push_back(line.substr(prefix.size()));
            }
        }
        return out;
    }

private:
    std::string m_dir;
    pid_t m_pid = -1;
    int m_port = 0;
};

std::string Pattern(size_t ulSize, uint32_t ulSeed)
{
    std::string s(ulSize, '\0');
    uint32_t x = ulSeed;
    for (char& c : s) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

const std::string kPackage = Pattern(200 * 1024, 7);

// The download's clock runs 50 times faster than real time: the floor's 60 s pass in 1.2 s, a
// wait between attempts (a backoff, a Retry-After) sleeps a fiftieth of its time.
uint64_t RealMs()
{
    struct timespec stNow {};
    clock_gettime(CLOCK_MONOTONIC, &stNow);
    return static_cast<uint64_t>(stNow.tv_sec) * 1000U + static_cast<uint64_t>(stNow.tv_nsec / 1000000);
}

const uint64_t g_ullClockStart = RealMs();

uint64_t FastNowMs()
{
    return g_ullClockStart + (RealMs() - g_ullClockStart) * 50;
}

void FastSleepMs(uint64_t ullMs)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ullMs / 50));
}

// A clock that only the download's own waits move, for a case whose subject is not time: how
// long this machine takes over its connections never reaches the floor or the bounds.
std::atomic<uint64_t> g_ullStillMs{0};

uint64_t StillNowMs()
{
    return g_ullStillMs.load();
}

void StillSleepMs(uint64_t ullMs)
{
    g_ullStillMs += ullMs;
}

void SetUpDevice()
{
    UPDATE_HttpSetClock(FastNowMs, FastSleepMs);
    UPDATE_SetRateMerge(UPDATE_HttpMergeRate); // as the program's entry does
    UPDATE_LogOpen();
}

std::string DeviceLog()
{
    UPDATE_LogClose();
    return privns::ReadFile(UPDATE_LOG_FILE);
}

class HttpDownloadTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_TRUE(s_server.Start());
        s_server.AddFile("pkg.bin", kPackage);
        s_server.AddFile("small.bin", Pattern(5000, 3));
    }
    static void TearDownTestSuite() { s_server.Stop(); }
    void SetUp() override
    {
        if (!privns::IsRoot()) {
            GTEST_SKIP() << "needs root for the private namespace";
        }
    }
    static FaultServer s_server;
};
FaultServer HttpDownloadTest::s_server;

struct DownloadCase {
    const char* pszName;
    std::string path;
    int iResult;
    bool bComplete;                   // Program.bin is the package, byte for byte
    std::vector<std::string> ranges;  // Range headers the server saw for the path
    std::vector<std::string> messages; // log lines that must appear
    const char* pszRate;              // last rate in the progress file
};

// Each request after the first asks for the rest with exactly one Range header, from an offset
// that never falls; the first has none. ulStep > 0: each asks for exactly ulStep bytes more.
void ExpectOneRangeEach(const std::vector<std::string>& ranges, size_t ulStep)
{
    ASSERT_FALSE(ranges.empty());
    EXPECT_EQ("-", ranges[0]);
    long lLast = 0;
    for (size_t i = 1; i < ranges.size(); ++i) {
        long lFrom = -1;
        char cDash = 0;
        int iEnd = 0;
        ASSERT_EQ(2, sscanf(ranges[i].c_str(), "bytes=%ld%c%n", &lFrom, &cDash, &iEnd)) << ranges[i];
        ASSERT_EQ('-', cDash);
        ASSERT_EQ(ranges[i].size(), static_cast<size_t>(iEnd)) << "one Range header, open-ended: " << ranges[i];
        EXPECT_GE(lFrom, lLast) << ranges[i];
        if (ulStep != 0) {
            EXPECT_EQ(static_cast<long>(i * ulStep), lFrom);
        }
        lLast = lFrom;
    }
}

void CheckDownloads(const FaultServer& server, const std::vector<DownloadCase>& cases)
{
    for (const DownloadCase& c : cases) {
        SCOPED_TRACE(c.pszName);
        const std::string url = server.Url(c.path);
        EXPECT_EQ(0, privns::Run([&] {
            SetUpDevice();
            int iRet = UPDATE_DownloadPackage(url.c_str());
            std::string log = DeviceLog();
            EXPECT_EQ(c.iResult, iRet);
            EXPECT_TRUE(UPDATE_DownloadIsSetUp());
            EXPECT_STREQ(url.c_str(), g_stDownload.szUrl);
            EXPECT_STREQ("/tmp/Program.bin", g_stDownload.szFile);
            if (c.bComplete) {
                EXPECT_TRUE(privns::ReadFile("/tmp/Program.bin") == kPackage);
                EXPECT_EQ(0u, g_stDownload.Stat);
                // The status file keeps the progress callback's last record.
                EXPECT_EQ("Stat:0,DownladRate:100", privns::ReadFile("/tmp/download_stat.log"));
                struct stat st {};
                ASSERT_EQ(0, stat("/tmp/download_stat.log", &st));
                EXPECT_EQ(0644u, st.st_mode & 07777);
            } else {
                // A failed download leaves neither the package nor the status file.
                EXPECT_FALSE(Exists("/tmp/Program.bin"));
                EXPECT_FALSE(Exists("/tmp/download_stat.log"));
                EXPECT_EQ(static_cast<uint32_t>(c.iResult), g_stDownload.Stat);
                UPDATE_StatusLock lock;
                EXPECT_EQ(-1, g_stUpdateStatus.iErrCode);
            }
            EXPECT_EQ(c.pszRate, privns::ReadFile(UPDATE_RATE_FILE));
            for (const std::string& m : c.messages) {
                EXPECT_NE(std::string::npos, log.find("]" + m + "\n")) << m << "\nlog:\n" << log;
            }
        }));
        if (!c.ranges.empty()) {
            EXPECT_EQ(c.ranges, server.Ranges(c.path));
        } else {
            ExpectOneRangeEach(server.Ranges(c.path), 0);
        }
    }
}

// Answers that end the download at the first attempt.
TEST_F(HttpDownloadTest, AnswersOfTheServer)
{
    CheckDownloads(s_server, {
        {"plain", "/ok/pkg.bin", 0, true, {"-"}, {}, "50"},
        {"redirects3", "/redirect/3/pkg.bin", 0, true, {"-"}, {}, "50"},
        {"redirects4", "/redirect/4/pkg.bin", 4, false, {"-"},
         {"Fail to call curl_easy_perform, err:47", "Download failed err is[4]"}, "101"},
        // Connections reset, answers cut short: resumed until the package is whole.
        {"reset", "/reset/30000/pkg.bin", 0, true, {}, {}, "50"},
        {"cut", "/cut/70000/pkg.bin", 0, true, {"-", "bytes=70000-", "bytes=140000-"},
         {"Http breakpoint transmission fails. err is 18/200"}, "50"},
        // 503 and 429 with Retry-After: asked again after the time the server named.
        {"busy", "/busy/2,1/pkg.bin", 0, true, {"-", "-", "-"},
         {"Http breakpoint transmission fails. err is 0/503"}, "50"},
        {"toomany", "/toomany/1,-/pkg.bin", 0, true, {"-", "-"},
         {"Http breakpoint transmission fails. err is 0/429"}, "50"},
        {"notfound300", "/notfound/300", 2, false, {"-"},
         {"Http breakpoint transmission fails. err is 0/404", "File too small, maybe no file on website.",
          "Download failed err is[2]"},
         "101"},
        // A large error page is no package either.
        {"notfound_large", "/notfound/50000", 2, false, {"-"},
         {"Http breakpoint transmission fails. err is 0/404", "File too small, maybe no file on website."}, "101"},
        {"no_length", "/nolength/pkg.bin", 2, false, {"-"}, {"File too small, maybe no file on website."}, "101"},
        {"small_file", "/ok/small.bin", 2, false, {"-"}, {"File too small, maybe no file on website."}, "101"},
    });
}

// Stalls: the low-speed rule ends the attempt; one that brought data is resumed.
TEST_F(HttpDownloadTest, StallsAndResume)
{
    const std::string tail = std::to_string(kPackage.size() - 5000);
    CheckDownloads(s_server, {
        // Stall after 70000 bytes: the next attempt asks for exactly the rest.
        {"stall_resume", "/stall/70000/pkg.bin", 0, true, {"-", "bytes=70000-"},
         {"Http breakpoint transmission fails. err is 28/200", "Http breakpoint transmission fails. err is 0/206"},
         "50"},
        // Two stalls in a row, each after some data.
        {"stall_twice", "/stall/1000,9000/pkg.bin", 0, true, {"-", "bytes=1000-", "bytes=10000-"}, {}, "50"},
        // A stall before any data: asked again after a pause, from where it stood.
        {"stall_first_byte", "/stall/0/pkg.bin", 0, true, {"-", "-"},
         {"Http breakpoint transmission fails. err is 28/200"}, "50"},
        {"stall_first_byte_of_resume", "/stall/4096,0/pkg.bin", 0, true, {"-", "bytes=4096-", "bytes=4096-"}, {}, "50"},
        // Resumed close to the end: the package is judged by its whole length, not by the
        // last answer's rest.
        {"short_remainder", "/stall/" + tail + "/pkg.bin", 0, true, {"-", "bytes=" + tail + "-"}, {}, "50"},
    });
}

// A server that never sends a byte: attempt after attempt is dropped at the floor and the waits
// between them grow, until 9 minutes have passed without a byte (below the watchdog's limit):
// the download ends as a timeout, the package removed. 11 s on the compressed clock.
TEST_F(HttpDownloadTest, NoByteForNineMinutesEndsAsATimeout)
{
    std::string plan;
    for (int i = 0; i < 30; ++i) {
        plan += i == 0 ? "0" : ",0";
    }
    const std::string path = "/stall/" + plan + "/pkg.bin";
    const std::string url = s_server.Url(path);
    EXPECT_EQ(0, privns::Run([&] {
        SetUpDevice();
        UPDATE_ResultReset();
        const uint64_t ullBegin = FastNowMs();
        EXPECT_EQ(4, UPDATE_DownloadPackage(url.c_str()));
        const uint64_t ullSpent = FastNowMs() - ullBegin;
        const std::string log = DeviceLog();
        EXPECT_EQ(UPDATE_RESULT_E::Timeout, UPDATE_ResultNoted());
        EXPECT_FALSE(Exists("/tmp/Program.bin"));
        EXPECT_NE(std::string::npos, log.find("]Fail to call curl_easy_perform, err:28\n")) << log;
        // Not before the bound: it ends early only where the next wait (at most 60 s) would
        // cross the 9 minutes. Not long after: no attempt starts once they have passed, but
        // the last one, begun just before, runs until the floor drops it, one floor period
        // (60 s) and the floor's check, which on this clock moves 50 times as fast as the
        // machine runs the download (a busy machine's real second is 50 s here). A second
        // floor period covers that; without the bound the download goes on to the served
        // package after 30 attempts (below).
        EXPECT_GE(ullSpent, 8u * 60 * 1000);
        EXPECT_LE(ullSpent, (9u + 2) * 60 * 1000);
    }));
    const std::vector<std::string> ranges = s_server.Ranges(path);
    EXPECT_GE(ranges.size(), 5u);
    EXPECT_LT(ranges.size(), 30u);
    for (const std::string& r : ranges) {
        EXPECT_EQ("-", r) << "nothing came, so nothing is resumed";
    }
}

// A thousand drops on one download: every answer is cut after 200 bytes. The download goes
// on to the end (no wait between attempts that brought data), the package is byte for byte the
// served one, and every request asks for exactly the rest with one Range header.
TEST_F(HttpDownloadTest, AThousandDrops)
{
    const size_t ulCut = 200;
    const std::string path = "/cut/" + std::to_string(ulCut) + "/pkg.bin";
    const std::string url = s_server.Url(path);
    EXPECT_EQ(0, privns::Run([&] {
        SetUpDevice();
        // Each drop is resumed at once; on the device a thousand short answers take far less
        // than the floor's period, which a loaded machine's real time would not show.
        UPDATE_HttpSetClock(StillNowMs, StillSleepMs);
        EXPECT_EQ(0, UPDATE_DownloadPackage(url.c_str()));
        (void)DeviceLog();
        EXPECT_TRUE(privns::ReadFile("/tmp/Program.bin") == kPackage);
    }));
    const std::vector<std::string> ranges = s_server.Ranges(path);
    EXPECT_EQ((kPackage.size() + ulCut - 1) / ulCut, ranges.size());
    EXPECT_GE(ranges.size(), 1001u);
    ExpectOneRangeEach(ranges, ulCut);
}

// While a download runs, the status file and the progress file follow it: the run's rate is
// half the download's percentage; afterwards the worker's rates climb from 50 to 100.
TEST_F(HttpDownloadTest, StatusFileDuringAndAfterTheDownload)
{
    const std::string url = s_server.Url("/stall/100000/pkg.bin");
    EXPECT_EQ(0, privns::Run([&] {
        SetUpDevice();
        std::atomic<bool> bDone{false};
        std::set<std::string> records;
        std::set<std::string> rates;
        std::thread watcher([&] {
            while (!bDone) {
                int iFd = open("/tmp/download_stat.log", O_RDONLY);
                if (iFd >= 0) {
                    // Readers in other processes lock too; the writer never leaves half a record.
                    flock(iFd, LOCK_SH);
                    char sz[64] = {};
                    ssize_t n = read(iFd, sz, sizeof(sz) - 1);
                    flock(iFd, LOCK_UN);
                    close(iFd);
                    if (n > 0) {
                        records.insert(sz);
                        std::string rate = privns::ReadFile(UPDATE_RATE_FILE);
                        if (!rate.empty()) {
                            rates.insert(rate);
                        }
                    }
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
        int iRet = UPDATE_DownloadPackage(url.c_str());
        bDone = true;
        watcher.join();
        EXPECT_EQ(0, iRet);
        // During the stall the file holds the percentage reached: 100000 of 204800 bytes.
        EXPECT_TRUE(records.count("Stat:0,DownladRate:48")) << ::testing::PrintToString(records);
        EXPECT_TRUE(rates.count("24")) << ::testing::PrintToString(rates);
        // Set up (state 1), then running (state 0): never a failure state in between.
        for (const std::string& r : records) {
            EXPECT_TRUE(r == "Stat:1,DownladRate:0" || r.rfind("Stat:0,DownladRate:", 0) == 0) << r;
        }
        EXPECT_EQ("Stat:0,DownladRate:100", privns::ReadFile("/tmp/download_stat.log"));
        UPDATE_WriteRate(60);
        EXPECT_EQ("80", privns::ReadFile(UPDATE_RATE_FILE));
        UPDATE_WriteRate(100);
        EXPECT_EQ("100", privns::ReadFile(UPDATE_RATE_FILE));
        UPDATE_StatusLock lock;
        EXPECT_EQ(100, g_stUpdateStatus.iRate);
    }));
}

TEST_F(HttpDownloadTest, ExistingPackageIsNotDownloaded)
{
    const std::string url = s_server.Url("/ok/pkg.bin?existing");
    EXPECT_EQ(0, privns::Run([&] {
        SetUpDevice();
        privns::WriteFile("/tmp/Program.bin", "local copy");
        EXPECT_EQ(0, UPDATE_DownloadPackage(url.c_str()));
        EXPECT_EQ("local copy", privns::ReadFile("/tmp/Program.bin"));
        EXPECT_FALSE(Exists("/tmp/download_stat.log"));
        EXPECT_FALSE(UPDATE_DownloadIsSetUp());
        UPDATE_WriteRate(40); // not merged
        EXPECT_EQ("40", privns::ReadFile(UPDATE_RATE_FILE));
    }));
    EXPECT_TRUE(s_server.Ranges("/ok/pkg.bin?existing").empty());
}

TEST_F(HttpDownloadTest, TargetPlantedUnderThePackageName)
{
    const std::string url = s_server.Url("/ok/pkg.bin?nofile");
    EXPECT_EQ(0, privns::Run([&] {
        SetUpDevice();
        // A link to nowhere, and FIFOs under the package and status names, are replaced by
        // the download, never followed or waited on.
        ASSERT_EQ(0, symlink("/tmp/elsewhere", "/tmp/Program.bin"));
        ASSERT_EQ(0, mkfifo("/tmp/download_stat.log", 0666));
        EXPECT_EQ(0, UPDATE_DownloadPackage(url.c_str()));
        EXPECT_FALSE(Exists("/tmp/elsewhere"));
        struct stat stPkg = {};
        EXPECT_EQ(0, lstat("/tmp/Program.bin", &stPkg));
        EXPECT_TRUE(S_ISREG(stPkg.st_mode));
        ASSERT_EQ(0, unlink("/tmp/Program.bin"));
        ASSERT_EQ(0, unlink("/tmp/download_stat.log"));
        ASSERT_EQ(0, mkfifo("/tmp/Program.bin", 0666));
        EXPECT_EQ(0, UPDATE_DownloadPackage(url.c_str()));
        EXPECT_EQ(0, lstat("/tmp/Program.bin", &stPkg));
        EXPECT_TRUE(S_ISREG(stPkg.st_mode));
        EXPECT_EQ("Stat:0,DownladRate:100", privns::ReadFile("/tmp/download_stat.log"));
        // A directory cannot be replaced: the download fails at once.
        ASSERT_EQ(0, unlink("/tmp/Program.bin"));
        ASSERT_EQ(0, mkdir("/tmp/Program.bin", 0755));
        EXPECT_EQ(-1, UPDATE_DownloadPackage(url.c_str()));
        EXPECT_EQ(1u, g_stDownload.Stat);
        EXPECT_EQ("Stat:1,DownladRate:0", privns::ReadFile("/tmp/download_stat.log"));
        EXPECT_NE(std::string::npos, DeviceLog().find("]Fail to open file\n"));
    }));
}

// Only HTTP and HTTPS: the address comes from the command line.
TEST_F(HttpDownloadTest, OtherProtocolsAreRefused)
{
    EXPECT_EQ(0, privns::Run([&] {
        SetUpDevice();
        EXPECT_EQ(4, UPDATE_DownloadPackage("file:///etc/passwd"));
        EXPECT_FALSE(Exists("/tmp/Program.bin"));
        EXPECT_NE(std::string::npos, DeviceLog().find("]Fail to call curl_easy_perform, err:1\n"));
    }));
}

// TLS verification stays on: a certificate the device does not trust fails the download.
TEST(HttpsDownload, UntrustedCertificateFails)
{
    if (!privns::IsRoot()) {
        GTEST_SKIP() << "needs root for the private namespace";
    }
    FaultServer server;
    ASSERT_TRUE(server.Start(true));
    server.AddFile("pkg.bin", kPackage);
    const std::string url = server.Url("/ok/pkg.bin", true);
    EXPECT_EQ(0, privns::Run([&] {
        SetUpDevice();
        EXPECT_EQ(4, UPDATE_DownloadPackage(url.c_str()));
        EXPECT_FALSE(Exists("/tmp/Program.bin"));
        EXPECT_EQ("101", privns::ReadFile(UPDATE_RATE_FILE));
        EXPECT_NE(std::string::npos, DeviceLog().find("]Fail to call curl_easy_perform, err:60\n"));
    }));
    server.Stop();
}

// The merge of a progress rate with the status file.
TEST(DownloadMerge, RateByStatusFile)
{
    if (!privns::IsRoot()) {
        GTEST_SKIP() << "needs root for the private namespace";
    }
    // The run's own download record decides; the status file, which any process may have
    // written (here: a failure record planted over a good download), changes nothing.
    struct MergeCase {
        const char* pszName;
        uint32_t ulStat;       // the run's record
        uint32_t ulDlRate;
        const char* pszPlanted; // what another process left in the status file, or nullptr
        uint32_t ulRate;
        uint32_t ulExpect;
        const char* pszMessage;
    };
    const MergeCase cases[] = {
        {"ok100", DOWNLOAD_STAT_OK, 100, nullptr, 40, 70, nullptr},
        {"ok57", DOWNLOAD_STAT_OK, 57, nullptr, 0, 28, nullptr},
        {"init", DOWNLOAD_STAT_INIT, 0, nullptr, 61, 30, nullptr},
        {"planted_failure_ignored", DOWNLOAD_STAT_OK, 100, "Stat:4,DownladRate:0", 40, 70, nullptr},
        {"planted_garbage_ignored", DOWNLOAD_STAT_OK, 100, "garbage", 90, 95, nullptr},
        {"too_small", DOWNLOAD_STAT_TOO_SMALL, 100, nullptr, 40, 101, "Download failed err is[2]"},
        {"failed", DOWNLOAD_STAT_FAILED, 0, "Stat:0,DownladRate:100", 40, 101, "Download failed err is[4]"},
    };
    for (const MergeCase& c : cases) {
        SCOPED_TRACE(c.pszName);
        EXPECT_EQ(0, privns::Run([&] {
            SetUpDevice();
            privns::WriteFile("/tmp/Program.bin", "package");
            if (c.pszPlanted != nullptr) {
                privns::WriteFile("/tmp/download_stat.log", c.pszPlanted);
                chmod("/tmp/download_stat.log", 0666);
            }
            {
                UPDATE_StatusLock lock;
                g_stDownload.Stat = c.ulStat;
                g_stDownload.DownladRate = c.ulDlRate;
            }
            uint32_t ulRate = c.ulRate;
            UPDATE_MergeDownloadRate(&ulRate);
            EXPECT_EQ(c.ulExpect, ulRate);
            std::string log = DeviceLog();
            if (c.pszMessage != nullptr) {
                EXPECT_NE(std::string::npos, log.find(std::string("]") + c.pszMessage + "\n")) << log;
                EXPECT_FALSE(Exists("/tmp/Program.bin"));
            } else {
                EXPECT_TRUE(Exists("/tmp/Program.bin"));
                EXPECT_EQ(std::string::npos, log.find("Download failed"));
            }
        }));
    }
}

// The progress writer merges only while a download is set up, and never the failure value.
TEST(DownloadMerge, ThroughTheProgressWriter)
{
    if (!privns::IsRoot()) {
        GTEST_SKIP() << "needs root for the private namespace";
    }
    EXPECT_EQ(0, privns::Run([&] {
        SetUpDevice();
        {
            UPDATE_StatusLock lock;
            g_stDownload.Stat = DOWNLOAD_STAT_OK;
            g_stDownload.DownladRate = 100;
        }
        UPDATE_WriteRate(40);
        EXPECT_EQ("40", privns::ReadFile(UPDATE_RATE_FILE));
        strcpy(g_stDownload.szUrl, "http://127.0.0.1/x");
        UPDATE_WriteRate(40);
        EXPECT_EQ("70", privns::ReadFile(UPDATE_RATE_FILE));
        {
            UPDATE_StatusLock lock;
            EXPECT_EQ(70, g_stUpdateStatus.iRate);
        }
        UPDATE_WriteRate(101);
        EXPECT_EQ("101", privns::ReadFile(UPDATE_RATE_FILE));
    }));
}

TEST(DownloadStatFile, ProgressCallbackRecordAndLock)
{
    if (!privns::IsRoot()) {
        GTEST_SKIP() << "needs root for the private namespace";
    }
    EXPECT_EQ(0, privns::Run([&] {
        SetUpDevice();
        ASSERT_EQ(0, UPDATE_InitDownloadStat(&g_stDownload));
        EXPECT_EQ("Stat:1,DownladRate:0", privns::ReadFile("/tmp/download_stat.log"));
        strcpy(g_stDownload.szUrl, "http://127.0.0.1/x");

        // Total not known yet: rate 0.
        EXPECT_EQ(0, UPDATE_HttpProgressCallback(nullptr, 0, 0, 0, 0));
        EXPECT_EQ("Stat:0,DownladRate:0", privns::ReadFile("/tmp/download_stat.log"));
        EXPECT_EQ(0, UPDATE_HttpProgressCallback(nullptr, 200, 57, 0, 0));
        EXPECT_EQ("Stat:0,DownladRate:28", privns::ReadFile("/tmp/download_stat.log"));
        EXPECT_EQ("14", privns::ReadFile(UPDATE_RATE_FILE));
        EXPECT_EQ(200.0, g_stDownload.dTotalSize);
        EXPECT_EQ(57.0, g_stDownload.dNowSize);

        // A writer waits while another process holds the lock, and replaces the whole record.
        int iFd = open("/tmp/download_stat.log", O_RDONLY);
        ASSERT_GE(iFd, 0);
        ASSERT_EQ(0, flock(iFd, LOCK_EX));
        std::atomic<bool> bWritten{false};
        std::thread writer([&] {
            UPDATE_HttpProgressCallback(nullptr, 1000, 1000, 0, 0);
            bWritten = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_FALSE(bWritten);
        EXPECT_EQ("Stat:0,DownladRate:28", privns::ReadFile("/tmp/download_stat.log"));
        flock(iFd, LOCK_UN);
        writer.join();
        close(iFd);
        EXPECT_EQ("Stat:0,DownladRate:100", privns::ReadFile("/tmp/download_stat.log"));
        EXPECT_EQ("50", privns::ReadFile(UPDATE_RATE_FILE));
    }));
}

TEST(HttpWriteCallback, WritesWholeChunkOrReportsTheShortfall)
{
    char szPath[] = "/tmp/http_cb.XXXXXX";
    int iFd = mkstemp(szPath);
    ASSERT_GE(iFd, 0);
    FILE* pstFile = fdopen(iFd, "wb+");
    std::string chunk = Pattern(70000, 1);
    EXPECT_EQ(chunk.size(), UPDATE_HttpWriteCallback(chunk.data(), 1, chunk.size(), pstFile));
    // On disk at once, before the stream is closed.
    EXPECT_TRUE(privns::ReadFile(szPath) == chunk);
    fclose(pstFile);
    unlink(szPath);

    FILE* pstFull = fopen("/dev/full", "wb");
    ASSERT_NE(nullptr, pstFull);
    EXPECT_NE(chunk.size(), UPDATE_HttpWriteCallback(chunk.data(), 1, chunk.size(), pstFull));
    fclose(pstFull);
}

} // namespace

TEST(HttpAddress, AnAddressThatNamesNoFileIsToldApart)
{
    struct {
        const char* pszUrl;
        int iNamesFile;
    } const astCases[] = {
        {"http://10.0.0.1/fw/Program.bin", 1},
        {"https://fw.example.com/get?model=nvr", 1},
        {"http://10.0.0.1:8080/Program.bin#latest", 1},
        {"http://10.0.0.1", 0},
        {"http://10.0.0.1/", 0},
        {"http://10.0.0.1/fw/", 0},
        {"http://10.0.0.1/fw/?model=nvr", 0},
        {"http://10.0.0.1?file=Program.bin", 0},
        {"", 0},
    };
    for (const auto& c : astCases) {
        EXPECT_EQ(c.iNamesFile, UPDATE_UrlNamesFile(c.pszUrl)) << c.pszUrl;
    }
}
