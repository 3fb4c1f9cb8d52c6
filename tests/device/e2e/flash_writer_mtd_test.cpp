// The package writer's tool lines on the simulated device inside the MTD VM: for each target
// role and file-system state the production binary runs exactly one erase and one write line,
// shows its console marker, and retries a write that fails a few times.
#include "harness/device_test.h"

#include "e2e/flash_e2e.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>
#include <ostream>

namespace {

// The writer's input: the private copy of the sub-image, "/proc/<pid>/fd/<n>".
constexpr const char* kPrivateCopy = "<private copy>";

using devsim_test::DeviceTest;
using flash_e2e::FindBuilt;
using flash_e2e::Tail;
using devsim_test::RunResult;
using testing::HasSubstr;
using testing::Not;

struct RoleCase {
    const char* pszName;
    const char* pszKind; // FILE word
    const char* pszFs;   // devsim file-system preset
    bool bUbiRuntime;
    std::vector<std::string> write; // expected journal words of the write tool
    const char* pszMarker;          // console marker, nullptr: none
};

// Test names and failure messages show the case by its name.
void PrintTo(const RoleCase& c, std::ostream* os)
{
    *os << c.pszName;
}

constexpr size_t kLen = 70000; // length of every sub-image in the package

const RoleCase kCases[] = {
    {"KernelYaffs2", "uImage", "yaffs2", false,
     {"nandwrite", "-p", "/dev/mtd4", "-g", "0", "-l", "70000", "-m", kPrivateCopy}, nullptr},
    {"ProgramYaffs2", "program", "yaffs2", false,
     {"nandwrite", "-o", "/dev/mtd5", "-g", "0", "-l", "70000", "-m", kPrivateCopy}, "MTD_PROGRAM"},
    {"ProgramJffs2", "program", "jffs2", false,
     {"nandwrite", "-p", "/dev/mtd5", "-g", "0", "-l", "70000", "-m", kPrivateCopy}, nullptr},
    {"ProgramSquashfs", "program", "squashfs", false,
     {"nandwrite", "-p", "/dev/mtd5", "-g", "0", "-l", "70000", "-m", kPrivateCopy}, nullptr},
    {"WebYaffs2", "activex", "yaffs2", false,
     {"nandwrite", "-o", "/dev/mtd6", "-g", "0", "-l", "70000", "-m", kPrivateCopy}, "MTD_PROGRAM"},
    {"UbootPlainUbi", "u-boot", "ubi", true,
     {"nandwrite_mboot", "-g", "0", "-l", "70000", "-m", kPrivateCopy}, "MTD_BOOTLOAD"},
    {"UbootYaffs2", "u-boot", "yaffs2", false,
     {"nandwrite", "-p", "/dev/mtd1", "-g", "0", "-l", "70000", "-m", kPrivateCopy}, nullptr},
    {"ConfigYaffs2", "config", "yaffs2", false, {}, nullptr},
    {"ConfigYaffs2UbiRuntime", "config", "yaffs2", true, {}, nullptr},
};

class WriterOnDevice : public DeviceTest, public ::testing::WithParamInterface<RoleCase> {
protected:
    void SetUp() override
    {
        DeviceTest::SetUp();
        if (!HasMtd(6)) {
            GTEST_SKIP() << "needs the board NAND of the MTD VM";
        }
        const std::string dir = ScratchDir() + "/pkg";
        std::string cmd = FindBuilt("fwpack") + " create -o " + dir + "/Program.bin --inner V5.0.0.1 --pub A0101P02" +
                          " --board NVR-SIM --slots 11";
        for (int slot : {0, 2, 3, 4, 5}) {
            cmd += " --slot " + std::to_string(slot) + "=" +
                   WriteHostFile(dir + "/s" + std::to_string(slot), std::string(kLen, static_cast<char>('a' + slot)));
        }
        ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
        PlaceHostFile(dir + "/Program.bin", "/mnt/pkg/Program.bin");
        options.stdinText = "y\r"; // the boot loader's confirmation
        options.faketime = "+0 x20";
    }
};

bool WordsMatch(const std::vector<std::string>& got, const std::vector<std::string>& want)
{
    if (got.size() != want.size()) {
        return false;
    }
    for (size_t i = 0; i < got.size(); ++i) {
        if (want[i] == kPrivateCopy) {
            // The sub-image's sealed private copy, as the writer opens it.
            unsigned uiPid = 0;
            unsigned uiFd = 0;
            char cEnd = 0;
            if (sscanf(got[i].c_str(), "/proc/%u/fd/%u%c", &uiPid, &uiFd, &cEnd) != 2) {
                return false;
            }
        } else if (want[i] != "*" && got[i] != want[i]) {
            return false;
        }
    }
    return true;
}

TEST_P(WriterOnDevice, RunsTheRoleCommand)
{
    const RoleCase& c = GetParam();
    scenario.fs = c.pszFs;
    scenario.ubiRuntime = c.bUbiRuntime;
    PlaceFile("/var/runtime/settings.db", "settings");
    // The configuration step fails where the reset of a UBI runtime follows the read-only remount
    // of yaffs2's /var/runtime (its files stay); the run then fails and reboots, after the writes.
    const bool bConfigFails = std::string(c.pszKind) == "config" && (c.bUbiRuntime || std::string(c.pszFs) == "ubi") &&
                              (std::string(c.pszFs) == "yaffs2" || std::string(c.pszFs) == "jffs2");
    RunResult r = RunUpdate({"-local", "/mnt/pkg", c.pszKind, "-w", "-loop"});
    if (bConfigFails) {
        ASSERT_NE(r.exitStatus, 0) << Tail(r.console) << Tail(r.log);
        EXPECT_THAT(r.console, HasSubstr("update Config.bin failed! ulRet=-1"));
    } else {
        ASSERT_EQ(r.exitStatus, 0) << Tail(r.console) << Tail(r.log);
    }

    std::vector<std::vector<std::string>> writes = JournalOf("nandwrite");
    for (const auto& w : JournalOf("nandwrite_mboot")) {
        writes.push_back(w);
    }
    if (c.write.empty()) {
        EXPECT_TRUE(writes.empty());
    } else {
        ASSERT_EQ(writes.size(), 1u);
        EXPECT_TRUE(WordsMatch(writes[0], c.write)) << testing::PrintToString(writes[0]);
    }
    if (c.pszMarker != nullptr) {
        EXPECT_THAT(r.console, HasSubstr(c.pszMarker));
    } else {
        EXPECT_THAT(r.console, Not(HasSubstr("MTD_")));
    }
    // The configuration partition: erased on a flash file system; with a UBI runtime the reset of
    // the runtime volume follows the read-only remount of yaffs2's /var/runtime, so its files stay.
    const bool bConfig = std::string(c.pszKind) == "config";
    const bool bRuntimeRule = bConfig && (c.bUbiRuntime || std::string(c.pszFs) == "ubi");
    const bool bRemountedFirst = std::string(c.pszFs) == "yaffs2" || std::string(c.pszFs) == "jffs2";
    EXPECT_EQ(DeviceFileExists("/var/runtime/settings.db"), !bRuntimeRule || bRemountedFirst);
    if (bRuntimeRule && bRemountedFirst) {
        EXPECT_THAT(r.log, HasSubstr("the runtime files stay."));
    }
    if (bConfig && !bRuntimeRule) {
        EXPECT_EQ(ReadMtd(3).find_first_not_of('\xff'), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(Roles, WriterOnDevice, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.pszName); });

class WriterRetriesOnDevice : public WriterOnDevice {};

TEST_F(WriterRetriesOnDevice, WriteFailingThreeTimesSucceedsOnTheFourthAttempt)
{
    PlantFailure("nandwrite", 3);
    RunResult r = RunUpdate({"-local", "/mnt/pkg", "uImage", "-w", "-loop"});
    ASSERT_EQ(r.exitStatus, 0) << Tail(r.console);
    EXPECT_EQ(JournalOf("nandwrite").size(), 4u);
    EXPECT_EQ(FailedCalls().size(), 3u);
    for (const char* pszMsg : {"NAND flash write failed[0].\n", "NAND flash write failed[1].\n",
                               "NAND flash write failed[2].\n"}) {
        EXPECT_THAT(r.console, HasSubstr(pszMsg));
    }
    EXPECT_THAT(r.console, Not(HasSubstr("NAND flash write failed[3].")));
    EXPECT_THAT(r.console, HasSubstr("update uImage success!"));
    const std::string kernel = ReadMtd(4, 0, kLen);
    EXPECT_EQ(kernel, std::string(kLen, 'd'));
}

TEST_F(WriterRetriesOnDevice, WriteStoppedPartWayIsRetriedOverItsWrittenPages)
{
    // 70000 bytes are 35 pages; the first attempt stops after 10 of them. The erase runs once,
    // so the retry writes over the pages the failed attempt left.
    PlantPartialWrite("nandwrite", 1, 10);
    RunResult first = RunUpdate({"-local", "/mnt/pkg", "uImage", "-w", "-loop"});
    ASSERT_EQ(first.exitStatus, 0) << Tail(first.console);
    EXPECT_EQ(JournalOf("nandwrite").size(), 2u);
    EXPECT_EQ(FailedCalls().size(), 1u);
    EXPECT_THAT(first.console, HasSubstr("NAND flash write failed[0].\n"));
    EXPECT_THAT(first.console, Not(HasSubstr("NAND flash write failed[1].")));
    EXPECT_THAT(first.console, HasSubstr("update uImage success!"));
    EXPECT_TRUE(ReadMtd(4, 0, kLen) == std::string(kLen, 'd')) << "the kernel partition does not hold the image";
    EXPECT_EQ(ReadMtd(4, kLen, 4096).find_first_not_of('\xff'), std::string::npos) << "bytes past the image";
}

} // namespace
