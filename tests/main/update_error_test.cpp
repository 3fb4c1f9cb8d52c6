// The error type of one failure and the run context that keeps the run's failure: class and
// code travel together, a program's exit status never becomes a class of this tool, the
// context grows in front as the failure rises and is logged once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <type_traits>

#include "support/device_root.h"
#include "update_context.h"
#include "update_error.h"
#include "update_log.h"
#include "update_result.h"

namespace {

// A plain value: copied into the run context and across threads, it owns nothing.
static_assert(std::is_trivially_copyable_v<UPDATE_ERROR_S>);

TEST(ErrorTest, ClassCodeAndExitStatusTravelTogether)
{
    struct Case {
        const char* pszName;
        UPDATE_ERROR_S stErr;
        const char* pszClass;
        int iStatus;
        int iCode;
        int iProgram;
    };
    UPDATE_ResultReset();
    const Case cases[] = {
        {"no failure", UPDATE_ERROR_S::FromCode(0), "ok", 0, 0, -1},
        {"checksum of the package", UPDATE_ERROR_S::FromCode(-4), "checksum", 252, -4, -1},
        {"a code without a note", UPDATE_ERROR_S::FromCode(252), "failed", 255, 252, -1},
        // A write tool that exited 252 fails its step: write-failed, never a checksum failure.
        {"tool exited 252 in a write", UPDATE_ERROR_S::FromProgram(UPDATE_RESULT_E::WriteFailed, 252), "write-failed",
         243, 252, 252},
        {"tool of a step without a class", UPDATE_ERROR_S::FromProgram(UPDATE_RESULT_E::Ok, 252), "failed", 255, 252,
         252},
        {"tool that ended well", UPDATE_ERROR_S::FromProgram(UPDATE_RESULT_E::WriteFailed, 0), "ok", 0, 0, -1},
        // The package's tool is a stage of this run: its status is of this tool's table.
        {"package's tool refused the checksum", UPDATE_ERROR_S::FromStage(252), "checksum", 252, 252, 252},
        {"package's tool could not write", UPDATE_ERROR_S::FromStage(243), "write-failed", 243, 243, 243},
        {"package's tool ended by a signal", UPDATE_ERROR_S::FromStage(-1), "interrupted", 245, -1, -1},
        {"class without a code", UPDATE_ERROR_S::Of(UPDATE_RESULT_E::TooLarge, 0), "too-large", 241, -1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        EXPECT_STREQ(c.pszClass, c.stErr.Name());
        EXPECT_EQ(c.iStatus, c.stErr.Status());
        EXPECT_EQ(c.iCode, c.stErr.iCode);
        EXPECT_EQ(c.iProgram, c.stErr.iProgram);
        EXPECT_EQ(c.iStatus != 0, c.stErr.Failed());
    }
    // A code crossing a boundary that carries only a code takes the class its step noted.
    UPDATE_ResultNote(UPDATE_RESULT_E::EraseFailed);
    EXPECT_STREQ("erase-failed", UPDATE_ERROR_S::FromCode(1).Name());
    UPDATE_ResultReset();
}

TEST(ErrorTest, ContextGrowsInFrontAndIsCutAtItsEnd)
{
    UPDATE_ERROR_S stErr = UPDATE_ERROR(UPDATE_RESULT_E::WriteFailed, -1, "nandwrite exited %d", 252);
    stErr.Add("writing %s", "/dev/mtd5").Add("program");
    EXPECT_STREQ("program: writing /dev/mtd5: nandwrite exited 252", stErr.Context());
    EXPECT_EQ(-1, stErr.iCode);

    // A context longer than the room keeps its outer layers and loses the innermost end.
    UPDATE_ERROR_S stLong = UPDATE_ERROR(UPDATE_RESULT_E::Failed, -1, "%s", std::string(300, 'i').c_str());
    EXPECT_EQ(UPDATE_ERROR_S::CONTEXT_SIZE - 1, std::string(stLong.Context()).size());
    stLong.Add("outer");
    const std::string text = stLong.Context();
    EXPECT_EQ(UPDATE_ERROR_S::CONTEXT_SIZE - 1, text.size());
    EXPECT_EQ(0u, text.find("outer: iii"));
    UPDATE_ERROR_S stFull = UPDATE_ERROR(UPDATE_RESULT_E::Failed, -1, "inner");
    stFull.Add("%s", std::string(300, 'o').c_str());
    EXPECT_EQ(std::string(UPDATE_ERROR_S::CONTEXT_SIZE - 1, 'o'), stFull.Context()) << "no room for the inner text";
}

TEST(ErrorTest, LoggedOnceWhereHandled)
{
    DEVROOT_RUN([] {
        ASSERT_EQ(0, UPDATE_LogOpen());
        UPDATE_ERROR_S stErr = UPDATE_ERROR(UPDATE_RESULT_E::WrongBoard, -1, "tool for %s", "64-bit ARM");
        UPDATE_LOG_ERROR(stErr);
        UPDATE_LOG_ERROR(stErr); // a layer above that handles it again writes nothing
        UPDATE_ERROR_S stCopy = stErr;
        UPDATE_RECORD_ERROR(stCopy); // the copy knows it was logged
        UPDATE_ERROR_S stNone = UPDATE_ERROR_S::Of(UPDATE_RESULT_E::Failed, -1);
        UPDATE_LOG_ERROR(stNone); // no context: nothing to log
        UPDATE_LogClose();
        const std::string log = devroot::ReadFile(UPDATE_LOG_FILE);
        EXPECT_EQ(1u, std::count(log.begin(), log.end(), '\n')) << log;
        EXPECT_NE(std::string::npos, log.find("[update ")) << log;
        EXPECT_NE(std::string::npos, log.find("]tool for 64-bit ARM\n")) << log;
    });
}

TEST(RunContextTest, FirstFailureStandsUntilReset)
{
    UPDATE_RUN_S stRun;
    stRun.Reset(nullptr);
    EXPECT_FALSE(stRun.Failure().Failed());
    stRun.Fail(UPDATE_ERROR_S{}); // no failure keeps nothing
    EXPECT_FALSE(stRun.Failure().Failed());
    stRun.Fail(UPDATE_ERROR(UPDATE_RESULT_E::Checksum, -4, "package refused"));
    stRun.Fail(UPDATE_ERROR_S::Of(UPDATE_RESULT_E::WriteFailed, -1));
    EXPECT_STREQ("checksum", stRun.Failure().Name());
    EXPECT_STREQ("package refused", stRun.Failure().Context());
    stRun.ulUnwritten = 0x20;
    stRun.iRelayRate = 40;
    snprintf(stRun.szImagePubVersion, sizeof(stRun.szImagePubVersion), "%s", "R2316P05");
    stRun.Reset(nullptr);
    EXPECT_FALSE(stRun.Failure().Failed());
    EXPECT_EQ(0u, stRun.ulUnwritten.load());
    EXPECT_EQ(0, stRun.iRelayRate.load());
    EXPECT_STREQ("", stRun.szImagePubVersion);

    // A step below noted its class before the run went on after it (a web write): the run's
    // failure keeps the code and context it ends with, and that first class.
    UPDATE_ResultNote(UPDATE_RESULT_E::WriteFailed);
    stRun.Fail(UPDATE_ERROR(UPDATE_RESULT_E::WrongBoard, -1, "tool for another machine"));
    EXPECT_STREQ("write-failed", stRun.Failure().Name());
    EXPECT_EQ(-1, stRun.Failure().iCode);
    EXPECT_STREQ("tool for another machine", stRun.Failure().Context());
    stRun.Reset(nullptr);
    EXPECT_EQ(UPDATE_RESULT_E::Ok, UPDATE_ResultNoted());
}

} // namespace
