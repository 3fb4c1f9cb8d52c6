// Boot environment repair: the decision over the installed line, board, package version and
// boot-loader revision (probes included), the repair's failure paths on the fixed devices,
// and the nvram setter's console-only messages.
#include "update_nvram.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "support/device_root.h"
#include "update_check.h"
#include "update_context.h"
#include "update_log.h"

namespace {

// An expected message is matched from the closing bracket of the log prefix to the line end, so it
// must be the complete text.
struct DecisionCase {
    const char* pszInner;
    const char* pszBoard;  // nullptr: no "/proc/board_type" (probe gives "Unknown")
    const char* pszPub;
    const char* pszUboot;  // nullptr: no "/proc/uboot_rev" (probe gives "Unknown")
    int iExpected;
    const char* pszMessage;  // nullptr: no message
};

// The line is recognised by its beginning, so the text after "C28" does not matter. The table also
// tries it one character short and with a lower-case first letter, and neither counts.
constexpr const char* kQk = "QKTWA714M052C28.1000.20.0";
constexpr const char* kHk = "HKTWA714M050C46_B";
constexpr const char* kImage = "Image need to update env";
constexpr const char* kLocal = "Local need to update env";

// The rows follow the order of the decision: installed line, board, package version, then
// boot-loader revision. With package R1A22P15, revision AB57 needs the repair and AB58 does not. A
// missing revision reads as "Unknown" and asks for nothing, while an empty one does ask for the
// repair.
const DecisionCase kDecisions[] = {
    // Other firmware lines never need it.
    {"NVR1000000000000", "Other", "R1A21", "AB10", 0, nullptr},
    {"QKTWA714M052C2", "Other", "R1A21", "AB10", 0, nullptr},
    {"qKTWA714M052C28", "Other", "R1A21", "AB10", 0, nullptr},
    // The installed version could not be read.
    {"Unknown", nullptr, "R1A21", nullptr, 0, nullptr},
    // Exempt boards, exactly.
    {kQk, "DXQ-K410-P24@32-B", "R1A21", "AB10", 0, nullptr},
    {kHk, "DXQ-K410-P24@64-B", "R1A21", "AB10", 0, nullptr},
    {kQk, "DXQ-K410-P24@32-BX", "R1A21", "AB60", 1, kImage},
    // Packages below 22/15.
    {kQk, nullptr, "R1A21P20", "AB60", 1, kImage},
    {kHk, "Other", "R1A22P14", "AB60", 1, kImage},
    {kQk, "Other", "R1A22", "AB60", 1, kImage},
    {kQk, "Other", "R1A2", "AB60", 1, kImage},
    {kQk, "Other", "", "AB60", 1, kImage},
    // At or above 22/15: the boot-loader revision decides.
    {kQk, "Other", "R1A22P15", "AB57", 1, kLocal},
    {kQk, "Other", "R1A22P15", "AB58", 0, nullptr},
    {kHk, "Other", "R1A23", "AB58", 0, nullptr},
    {kQk, "Other", "R1A23", "AB10", 1, kLocal},
    {kQk, "Other", "R1A22P99", "AB5", 1, kLocal},
    {kQk, "Other", "R1A22P15", "", 1, kLocal},
    {kQk, nullptr, "R1A22P15", nullptr, 0, nullptr},
    {kQk, nullptr, "R1A21", nullptr, 1, kImage},
};

// The run context the acceptance check would have filled.
UPDATE_RUN_S g_stRun;

// Both fields are overwritten on each call, so the shared context carries no version over from the
// case before. Longer texts would be cut to the field size.
void SetPublished(const char* pszInner, const char* pszPub)
{
    snprintf(g_stRun.szLocalInnerVersion, sizeof(g_stRun.szLocalInnerVersion), "%s", pszInner);
    snprintf(g_stRun.szImagePubVersion, sizeof(g_stRun.szImagePubVersion), "%s", pszPub);
}

// The table has no name column, so the inputs serve as the name. Null entries are replaced because
// a string cannot be built from a null pointer.
std::string CaseName(const DecisionCase& c)
{
    return std::string(c.pszInner) + " | " + (c.pszBoard ? c.pszBoard : "(none)") + " | " + c.pszPub + " | " +
           (c.pszUboot ? c.pszUboot : "(none)");
}

TEST(UpdateNvramTest, RepairDecisionWithProbedBoardAndBootLoader)
{
    DEVROOT_RUN([] {
        for (const DecisionCase& c : kDecisions) {
            // Both probe files are removed first, so that a null entry really means an absent file
            // and not the value left by the previous row.
            unlink(devroot::Path("/proc/board_type").c_str());
            unlink(devroot::Path("/proc/uboot_rev").c_str());
            if (c.pszBoard != nullptr) {
                // The newline is part of the probed file and has to be dropped by the reader,
                // otherwise the exact match on the exempt boards would fail.
                ASSERT_TRUE(devroot::WriteFile("/proc/board_type", std::string(c.pszBoard) + "\n"));
            }
            if (c.pszUboot != nullptr) {
                ASSERT_TRUE(devroot::WriteFile("/proc/uboot_rev", std::string(c.pszUboot) + "\n"));
            }
            SetPublished(c.pszInner, c.pszPub);
            // The old log is deleted before the new one is opened, so the content checked below
            // belongs to this row only.
            unlink(devroot::Path("/var/log/update.log").c_str());
            ASSERT_EQ(0, UPDATE_LogOpen());
            EXPECT_EQ(c.iExpected, UPDATE_NeedEnvRepair(&g_stRun)) << CaseName(c);
            UPDATE_LogClose();
            std::string log = devroot::ReadFile("/var/log/update.log");
            if (c.pszMessage == nullptr) {
                // The log must be completely empty here, so opening and closing it may not write
                // anything either.
                EXPECT_EQ("", log) << CaseName(c);
            } else {
                EXPECT_NE(std::string::npos, log.find("[update_nvram ")) << log;
                EXPECT_NE(std::string::npos, log.find(std::string("]") + c.pszMessage + "\n")) << CaseName(c) << "\n"
                                                                                               << log;
            }
        }
    });
}

TEST(UpdateNvramTest, VersionTestComparesTwoCharacterFields)
{
    // The two characters after "R1A" are compared with "22", then the two after the next letter
    // with "15", as text. So "P2" passes because '2' sorts after '1', "P1" fails as the shorter
    // text, and "R1A9" passes on its first digit. The letter between the fields is not checked, as
    // "L15" shows.
    struct {
        const char* pszPub;
        int iNew;
    } const cases[] = {
        {"R1A22P15", 1}, {"R1A22P14", 0}, {"R1A22P1", 0}, {"R1A22P2", 1}, {"R1A23", 1},
        {"R1A21P99", 0}, {"R1A9", 1}, {"R1A", 0}, {"", 0}, {"R1A22L15", 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.iNew, UPDATE_IsEnvVersionNew(c.pszPub)) << c.pszPub;
    }
}

struct RepairFailCase {
    const char* pszName;
    const char* pszPub;
    const char* pszEnv;  // how /dev/mtd2 is made: "file", "fifo", "dir", nullptr (absent)
    const char* pszBak;
    const char* pszMessage;
};

// The content is used for plain files only, and any kind other than "file" or "fifo" makes a
// directory.
void MakeNode(const char* pszPath, const char* pszKind, const std::string& content)
{
    if (pszKind == nullptr) {
        return;
    }
    std::string kind = pszKind;
    if (kind == "file") {
        ASSERT_TRUE(devroot::WriteFile(pszPath, content));
    } else if (kind == "fifo") {
        ASSERT_EQ(0, mkfifo(devroot::Path(pszPath).c_str(), 0600));
    } else {
        ASSERT_EQ(0, mkdir(devroot::Path(pszPath).c_str(), 0755));
    }
}

TEST(UpdateNvramTest, RepairFailuresLeaveTheDevicesAsTheyWere)
{
    // The node kinds stop the repair at different steps: a directory cannot be opened for writing,
    // and a FIFO opens but cannot be read like flash. The erase length follows the package
    // version: R1A21 is below 22/15 and uses 0x80000, while R1A22P15 uses 0x20000.
    const RepairFailCase cases[] = {
        {"no env device", "R1A21", nullptr, "file", "]Failed to open /dev/mtd2\n"},
        {"env is a directory", "R1A21", "dir", "file", "]Failed to open /dev/mtd2\n"},
        {"no backup device", "R1A21", "file", nullptr, "]Failed to open /dev/mtd7\n"},
        {"env cannot be read", "R1A21", "fifo", "file", "]Env Failed to read flash\n"},
        {"backup cannot be read", "R1A21", "file", "fifo", "]BakEnv Failed to read flash\n"},
        // Plain files refuse the erase request.
        {"erase refused, old block", "R1A21", "file", "file",
         "]Env Failed to erase flash stFhEraseInfo (0x0, 0x80000), lRet=-1\n\n"},
        {"erase refused, new block", "R1A22P15", "file", "file",
         "]Env Failed to erase flash stFhEraseInfo (0x0, 0x20000), lRet=-1\n\n"},
    };
    // The size equals the larger erase length, so both block sizes lie within the file.
    std::string content(0x80000, '\0');
    for (size_t i = 0; i < content.size(); ++i) {
        // Neighbouring bytes differ and the pattern repeats only after 256 bytes (3, 10, 17 and so
        // on), so a blanked or shifted block would not compare equal.
        content[i] = static_cast<char>(i * 7 + 3);
    }
    for (const RepairFailCase& c : cases) {
        // The root is created inside the loop, before the nodes, so each case builds its devices
        // in a root of its own.
        devroot::DeviceRoot root({"/dev"});
        MakeNode("/dev/mtd2", c.pszEnv, content);
        MakeNode("/dev/mtd7", c.pszBak, content);
        SetPublished(kQk, c.pszPub);
        ASSERT_EQ(0, UPDATE_LogOpen());
        EXPECT_EQ(-1, UPDATE_RepairEnvCrc(&g_stRun)) << c.pszName;
        UPDATE_LogClose();
        std::string log = devroot::ReadFile("/var/log/update.log");
        EXPECT_NE(std::string::npos, log.find(c.pszMessage)) << c.pszName << "\n" << log;
        EXPECT_NE(std::string::npos, log.find("[update_nvram ")) << c.pszName;
        for (const char* pszDev : {"/dev/mtd2", "/dev/mtd7"}) {
            struct stat st {};
            // Only plain files are compared. Absent nodes and directories have no content to
            // check, and reading a FIFO without a writer could block.
            if (stat(devroot::Path(pszDev).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
                // The comparison is made inside EXPECT_TRUE so that a failure does not print half
                // a megabyte of binary data.
                EXPECT_TRUE(devroot::ReadFile(pszDev) == content) << c.pszName << ": " << pszDev << " changed";
            }
        }
    }
}

// Runs fn with standard output sent to a file and returns what it printed.
template <typename Fn>
std::string CaptureStdout(Fn fn)
{
    // Text still buffered from earlier must go to the real output first, or it would end up in the
    // capture.
    fflush(stdout);
    // This copy of the descriptor is the only way back to the real output once descriptor 1 points
    // to the file.
    int iSaved = dup(1);
    int iFd = open(devroot::Path("/tmp/stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(iFd, 1);
    close(iFd);
    fn();
    // The second flush must come before descriptor 1 is restored, otherwise the captured text
    // would go to the console and be missing from the file.
    fflush(stdout);
    dup2(iSaved, 1);
    close(iSaved);
    return devroot::ReadFile("/tmp/stdout.txt");
}

TEST(UpdateNvramTest, SetEnvToFlashReportsOnTheConsoleOnly)
{
    devroot::DeviceRoot root({"/dev"});
    NVRAM_ENV_S stEnv {};
    snprintf(stEnv.szEnvName, sizeof(stEnv.szEnvName), "sync_mmap");
    snprintf(stEnv.szEnvValue, sizeof(stEnv.szEnvValue), "1");
    ASSERT_EQ(0, UPDATE_LogOpen());
    int iRet = 0;
    // The device does not exist yet, so the open fails. The line number in the message is left out
    // of the check, so only the fixed start and the newline are compared.
    std::string out = CaptureStdout([&] { iRet = SetEnvToFlash(&stEnv); });
    EXPECT_EQ(-1, iRet);
    EXPECT_TRUE(out.starts_with("open /dev/hal_nvram failed in SetEnvToFlash at line ")) << out;
    EXPECT_TRUE(out.ends_with("\n")) << out;

    // A plain file lets the open succeed, which moves the failure on to the request itself.
    ASSERT_TRUE(devroot::WriteFile("/dev/hal_nvram", ""));
    out = CaptureStdout([&] { iRet = SetEnvToFlash(&stEnv); });
    EXPECT_EQ(-1, iRet);
    // A regular file refuses the request; the kernel says ENOTTY, a user-mode emulator
    // that does not know the request number says ENOSYS.
    EXPECT_TRUE(out == "Failed to set nvram value(1) of sync_mmap, errno(Inappropriate ioctl for device)\n" ||
                out == "Failed to set nvram value(1) of sync_mmap, errno(Function not implemented)\n")
        << out;
    UPDATE_LogClose();
    // The log was open during both calls, so an empty file shows that the messages went to the
    // console alone.
    EXPECT_EQ("", devroot::ReadFile("/var/log/update.log"));
}

}  // namespace
