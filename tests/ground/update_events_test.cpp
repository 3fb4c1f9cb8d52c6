// Events lines and results: the pacing of progress lines on the clock seam, progress that
// only rises, nested phases, the result classes and statuses, and the result file.
#include <csignal>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "update_args.h"
#include "update_devpath.h"
#include "update_events.h"
#include "update_result.h"

namespace {

uint64_t g_ullNowMs = 0;
uint64_t FakeClock() { return g_ullNowMs; }

std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> out;
    std::stringstream ss(text);
    for (std::string line; std::getline(ss, line);) {
        out.push_back(line);
    }
    return out;
}

class EventsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A scratch directory of its own (the build tree may be read-only to the user).
        const char* pszTmp = getenv("TMPDIR");
        std::string strDir = std::string(pszTmp != nullptr && *pszTmp != '\0' ? pszTmp : "/tmp") + "/events-test.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(strDir.data()));
        m_dir = strDir;
        m_file = m_dir + "/events.jsonl";
        g_ullNowMs = 1000;
        UPDATE_EventsSetClock(FakeClock);
        UPDATE_ResultReset();
        ASSERT_EQ(0, UPDATE_EventsOpen(m_file.c_str()));
    }
    void TearDown() override
    {
        UPDATE_EventsClose();
        UPDATE_EventsSetClock(nullptr);
        UPDATE_ResultReset();
        UPDATE_SetDeviceRoot(nullptr);
        std::string cmd = "rm -rf --one-file-system '" + m_dir + "'";
        (void)!system(cmd.c_str());
    }
    std::string m_dir;
    std::string m_file;
};

TEST_F(EventsTest, ProgressAtMostOncePerSecondOnlyRisingAndAtTheEnd)
{
    UPDATE_EventPhaseBegin("fetch");
    UPDATE_EventProgress(100, 1000);  // within the first second: held back
    g_ullNowMs += 1000;
    UPDATE_EventProgress(200, 1000);  // written
    g_ullNowMs += 400;
    UPDATE_EventProgress(300, 1000);  // held back
    g_ullNowMs += 700;
    UPDATE_EventProgress(250, 1000);  // a resumed attempt's lower count: never shown as a fall
    g_ullNowMs += 1000;
    UPDATE_EventProgress(900, 1000);
    UPDATE_EventPhaseEnd(true);
    const std::vector<std::string> lines = Lines(ReadAll(m_file));
    ASSERT_EQ(5u, lines.size()) << ReadAll(m_file);
    EXPECT_NE(std::string::npos, lines[0].find("\"phase\":\"fetch\",\"state\":\"begin\""));
    EXPECT_NE(std::string::npos, lines[1].find("\"state\":\"progress\",\"done\":200,\"total\":1000"));
    EXPECT_NE(std::string::npos, lines[2].find("\"state\":\"progress\",\"done\":300,\"total\":1000"));
    EXPECT_NE(std::string::npos, lines[3].find("\"state\":\"progress\",\"done\":900,\"total\":1000"));
    EXPECT_NE(std::string::npos, lines[4].find("\"state\":\"end\",\"done\":900,\"total\":1000,\"ok\":true"));
}

TEST_F(EventsTest, NestedPhasesKindsAndTheResultFile)
{
    const std::string root = m_dir + "/root";
    ASSERT_EQ(0, system(("mkdir -p '" + root + "/var/runtime/log'").c_str()));
    UPDATE_SetDeviceRoot(root.c_str());
    UPDATE_EventPhaseBegin("handover");
    UPDATE_EventsSetKind("uImage");
    UPDATE_EventPhaseBegin("write", 4096);
    UPDATE_EventPhaseEnd(false);
    UPDATE_ResultNote(UPDATE_RESULT_E::WriteFailed);
    UPDATE_ResultNote(UPDATE_RESULT_E::Checksum); // the first note stands
    // The still open hand-over is ended by the result.
    EXPECT_EQ(243, UPDATE_EventResult(-1, true));
    const std::vector<std::string> lines = Lines(ReadAll(m_file));
    ASSERT_EQ(5u, lines.size()) << ReadAll(m_file);
    EXPECT_NE(std::string::npos, lines[1].find("\"phase\":\"write\",\"kind\":\"uImage\",\"state\":\"begin\",\"done\":0,\"total\":4096"));
    EXPECT_NE(std::string::npos, lines[3].find("\"phase\":\"handover\",\"state\":\"end\",\"ok\":false"));
    EXPECT_NE(std::string::npos, lines[4].find("\"event\":\"result\",\"result\":\"write-failed\",\"status\":243,\"code\":-1}"));
    EXPECT_EQ(lines[4] + "\n", ReadAll(root + "/var/runtime/log/update_result.json"));
    struct stat st {};
    ASSERT_EQ(0, stat((root + "/var/runtime/log/update_result.json").c_str(), &st));
    EXPECT_EQ(0644u, st.st_mode & 0777);
    EXPECT_EQ(0, system(("test $(ls -A '" + root + "/var/runtime/log' | wc -l) -eq 1").c_str())) << "no temporary left";
}

// One result line a run: a stage that started the next one (the package's tool, here a forked
// process running the same code) writes no result of its own when the next stage wrote it,
// and its own result when the next stage wrote none (an older tool, one a signal ended); a
// second result of the same process is never written.
TEST_F(EventsTest, OneResultLineWhicheverStageWritesIt)
{
    const std::string root = m_dir + "/root";
    const std::string kept = root + "/var/runtime/log/update_result.json";
    ASSERT_EQ(0, system(("mkdir -p '" + root + "/var/runtime/log'").c_str()));
    UPDATE_SetDeviceRoot(root.c_str());
    struct Case {
        const char* pszName;
        bool bKeptBefore;   // a result file of an earlier run is there
        int iNextCode;      // the next stage's result code; INT_MIN: it writes no result
        int iOwnCode;       // this stage's code, from the next stage's status
        const char* pszResult;
        int iStatus;
    } const cases[] = {
        {"next stage succeeds", true, 0, 0, "ok", 0},
        {"next stage fails, first run", false, -4, -4, "checksum", 252},
        {"next stage interrupted", true, -1, -1, "interrupted", 245},
        {"next stage writes none", true, INT_MIN, -1, "failed", 255},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        ASSERT_EQ(0, truncate(m_file.c_str(), 0));
        ASSERT_EQ(0, UPDATE_EventsOpen(m_file.c_str()));
        (void)unlink(kept.c_str());
        if (c.bKeptBefore) {
            std::ofstream(kept) << "{\"v\":1,\"event\":\"result\",\"result\":\"earlier\"}\n";
        }
        UPDATE_EventPhaseBegin("handover");
        UPDATE_EventsStageStarts();
        pid_t pid = fork();
        ASSERT_NE(-1, pid);
        if (pid == 0) {
            if (c.iNextCode != INT_MIN) {
                if (c.iNextCode == -1) {
                    UPDATE_ResultNote(UPDATE_RESULT_E::Interrupted);
                }
                (void)UPDATE_EventResult(c.iNextCode, true);
            }
            _exit(0);
        }
        int iWait = 0;
        ASSERT_EQ(pid, waitpid(pid, &iWait, 0));
        EXPECT_EQ(c.iNextCode != INT_MIN, UPDATE_EventsStageEnded());
        UPDATE_EventPhaseEnd(c.iOwnCode == 0);
        UPDATE_EventPhaseBegin("reboot");
        if (c.iOwnCode == -1 && c.iNextCode == -1) {
            UPDATE_ResultNote(UPDATE_RESULT_E::Interrupted);
        }
        EXPECT_EQ(c.iStatus, UPDATE_EventResult(c.iOwnCode, true));
        EXPECT_EQ(c.iStatus, UPDATE_EventResult(c.iOwnCode, true)) << "a second call writes nothing";
        UPDATE_ResultReset();
        const std::vector<std::string> lines = Lines(ReadAll(m_file));
        size_t ulResults = 0;
        for (const std::string& line : lines) {
            ulResults += line.find("\"event\":\"result\"") != std::string::npos ? 1 : 0;
        }
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(1u, ulResults) << ReadAll(m_file);
        EXPECT_NE(std::string::npos, lines.back().find(std::string("\"result\":\"") + c.pszResult + "\""))
            << "the result is the last line: " << ReadAll(m_file);
        EXPECT_EQ(lines.back() + "\n", ReadAll(kept)) << "the result file holds that line";
    }
}

TEST(ResultTest, ClassesNamesAndStatuses)
{
    struct Case {
        int iCode;
        UPDATE_RESULT_E eNoted;
        const char* pszName;
        int iStatus;
    } const cases[] = {
        {0, UPDATE_RESULT_E::WriteFailed, "ok", 0},  // a success is a success whatever was noted
        {-2, UPDATE_RESULT_E::Ok, "not-newer", 254},
        {-3, UPDATE_RESULT_E::Ok, "wrong-board", 253},
        {-4, UPDATE_RESULT_E::Ok, "checksum", 252},
        {-5, UPDATE_RESULT_E::Ok, "timeout", 251},
        {252, UPDATE_RESULT_E::Ok, "failed", 255},  // a tool's 252 is no checksum failure
        {252, UPDATE_RESULT_E::EraseFailed, "erase-failed", 242},
        {-4, UPDATE_RESULT_E::Signature, "signature", 252},
        {-1, UPDATE_RESULT_E::Busy, "busy", 255},
        {4, UPDATE_RESULT_E::DownloadFailed, "download-failed", 246},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        UPDATE_ResultReset();
        if (c.eNoted != UPDATE_RESULT_E::Ok) {
            UPDATE_ResultNote(c.eNoted);
        }
        UPDATE_RESULT_E eResult = UPDATE_ResultClassify(c.iCode);
        EXPECT_STREQ(c.pszName, UPDATE_ResultName(eResult));
        EXPECT_EQ(c.iStatus, UPDATE_ResultStatus(eResult));
    }
    UPDATE_ResultReset();
    // The package's tool's statuses read back into their classes.
    for (int i = 240; i <= 246; ++i) {
        EXPECT_EQ(i, UPDATE_ResultStatus(UPDATE_ResultFromStatus(i)));
    }
    EXPECT_EQ(UPDATE_RESULT_E::Interrupted, UPDATE_ResultFromStatus(-1));
    // A shell reports a command a signal ended as 128 + its number.
    EXPECT_EQ(UPDATE_RESULT_E::Interrupted, UPDATE_ResultFromStatus(128 + SIGTERM));
    EXPECT_EQ(UPDATE_RESULT_E::Interrupted, UPDATE_ResultFromStatus(128 + SIGKILL));
    EXPECT_EQ(UPDATE_RESULT_E::Failed, UPDATE_ResultFromStatus(128 + SIGSEGV)) << "a crash is no interruption";
    EXPECT_EQ(UPDATE_RESULT_E::Failed, UPDATE_ResultFromStatus(1));
}

} // namespace
