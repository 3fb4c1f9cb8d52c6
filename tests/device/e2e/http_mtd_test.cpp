// End to end on real MTD devices (inside the MTD VM, board NAND): a package downloaded over
// HTTP installed into the flash, by this tool or handed over to the package's own, with the
// run's rate climbing from the download's half to 100, and the single-image mode writing one
// raw image to its partition.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "update_result.h"
#include "e2e/flash_e2e.h"
#include "e2e_packages.h"
#include "harness/device_test.h"

namespace {

using namespace e2e_packages;

constexpr uint64_t kKernelPart = 0x800000;

// Runs the update in the device and samples the progress file every 10 ms while it runs;
// the samples land in "/tmp/rates", one per line.
std::string SampledRun(const std::string& args)
{
    return "update " + args +
           " & p=$!; while kill -0 $p 2>/dev/null; do cat /tmp/update_rate.log 2>/dev/null >> /tmp/rates &&"
           " echo >> /tmp/rates; sleep 0.01; done; wait $p; s=$?;"
           " cat /tmp/update_rate.log 2>/dev/null >> /tmp/rates && echo >> /tmp/rates; exit $s";
}

// Distinct rates in the order first seen.
std::vector<int> Rates(const std::string& text)
{
    std::vector<int> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string line = text.substr(pos, end - pos);
        if (!line.empty()) {
            int v = atoi(line.c_str());
            if (out.empty() || out.back() != v) {
                out.push_back(v);
            }
        }
        pos = end + 1;
    }
    return out;
}

// The download is the first half, the installation the second: every sampled rate one whole
// value of 100 or less, never down, the last 100, and rates of the second half seen.
void ExpectRatesClimbToHundred(const std::vector<int>& rates)
{
    ASSERT_FALSE(rates.empty());
    EXPECT_EQ(100, rates.back()) << testing::PrintToString(rates);
    bool bSecondHalf = false;
    for (size_t i = 0; i < rates.size(); ++i) {
        EXPECT_LE(rates[i], 100);
        if (i > 0) {
            EXPECT_GE(rates[i], rates[i - 1]) << testing::PrintToString(rates);
        }
        bSecondHalf = bSecondHalf || (rates[i] > 50 && rates[i] < 100);
    }
    EXPECT_TRUE(bSecondHalf) << "no installer rate seen: " << testing::PrintToString(rates);
}

class HttpMtd : public DeviceTest {
protected:
    void SetUp() override
    {
        DeviceTest::SetUp();
        if (!HasMtd(7) || MtdSize(4) != kKernelPart) {
            GTEST_SKIP() << "needs the board NAND of the MTD VM";
        }
        scenario.processes = {"daemon", "core"};
    }
};

TEST_F(HttpMtd, DownloadedPackageIsInstalledWhileTheRateClimbsToHundred)
{
    const std::string dir = ScratchDir() + "/pkg";
    const std::string kernel = Pattern(300 * 1024, 11);
    const std::string program = Pattern(700 * 1024, 12);
    const std::string web = Pattern(200 * 1024, 13);
    const std::string cmd = FwpackCreateCmd(HttpDir() + "/Program.bin", scenario.boardType,
                                            {{3, WriteHostFile(dir + "/uImage", kernel)},
                                             {4, WriteHostFile(dir + "/program.img", program)},
                                             {5, WriteHostFile(dir + "/activex.img", web)}});
    ASSERT_EQ(0, system(cmd.c_str())) << cmd;

    RunResult r = RunShell(SampledRun("-mycloud http://127.0.0.1/Program.bin all -w"));
    ASSERT_EQ(0, r.exitStatus) << r.console << r.log;
    EXPECT_FALSE(r.rebooted);
    EXPECT_TRUE(ReadMtd(4, 0, kernel.size()) == kernel);
    EXPECT_TRUE(ReadMtd(5, 0, program.size()) == program);
    EXPECT_TRUE(ReadMtd(6, 0, web.size()) == web);

    ExpectRatesClimbToHundred(Rates(DeviceFile("/tmp/rates")));
    EXPECT_EQ("Stat:0,DownladRate:100", DeviceFile("/tmp/download_stat.log"));
}

TEST_F(HttpMtd, DownloadedPackageHandedOverToItsOwnToolClimbsToHundred)
{
    // The package carries this build's tool: after the download it installs and writes the
    // progress file itself, then this stage posts its own end. Two processes write the file
    // while it is sampled: the samples still climb, whole, to 100.
    const std::string dir = ScratchDir() + "/pkg";
    const std::string kernel = Pattern(300 * 1024, 14);
    const std::string program = Pattern(700 * 1024, 15);
    const std::string web = Pattern(200 * 1024, 16);
    const std::string cmd = FwpackCreateCmd(HttpDir() + "/Program.bin", scenario.boardType,
                                            {{3, WriteHostFile(dir + "/uImage", kernel)},
                                             {4, WriteHostFile(dir + "/program.img", program)},
                                             {5, WriteHostFile(dir + "/activex.img", web)},
                                             {8, run_e2e::FindBuilt("update")}});
    ASSERT_EQ(0, system(cmd.c_str())) << cmd;

    RunResult r = RunShell(SampledRun("-mycloud http://127.0.0.1/Program.bin all -w"));
    ASSERT_EQ(0, r.exitStatus) << r.console << r.log;
    EXPECT_NE(std::string::npos, r.console.find("Launch update cmd (")) << r.console;
    EXPECT_TRUE(ReadMtd(4, 0, kernel.size()) == kernel);
    EXPECT_TRUE(ReadMtd(5, 0, program.size()) == program);
    EXPECT_TRUE(ReadMtd(6, 0, web.size()) == web);
    ExpectRatesClimbToHundred(Rates(DeviceFile("/tmp/rates")));
}

class SingleImageMtd : public HttpMtd {
protected:
    void SetUp() override
    {
        HttpMtd::SetUp();
        scenario.rebootEnds = false; // the run goes on to its end; reboots are recorded
        options.faketime = "+0 x10"; // the one-second pauses and the reboot line's sleeps
    }

    // The partitions the single-image mode must not touch, as they were before the run.
    void Snapshot()
    {
        m_program = ReadMtd(5, 0, 1 << 20);
        m_web = ReadMtd(6, 0, 1 << 20);
    }
    void ExpectOthersUntouched()
    {
        EXPECT_TRUE(ReadMtd(5, 0, 1 << 20) == m_program) << "program partition changed";
        EXPECT_TRUE(ReadMtd(6, 0, 1 << 20) == m_web) << "web partition changed";
    }

    std::string m_program;
    std::string m_web;
};

TEST_F(SingleImageMtd, TftpImageIsWrittenToTheKernelPartition)
{
    const std::string kernel = Pattern(400 * 1024 + 123, 21);
    WriteHostFile(TftpDir() + "/uImage", kernel);
    // program is selected too: the kernel comes first and is the only image written (and, with
    // -loop, the only one reported).
    WriteHostFile(TftpDir() + "/program.img", Pattern(64 * 1024, 22));
    Snapshot();
    RunResult r = RunShell(SampledRun("-d -tftp 127.0.0.1 program uImage -loop"));
    EXPECT_EQ(0, r.exitStatus) << r.console << r.log;
    EXPECT_TRUE(ReadMtd(4, 0, kernel.size()) == kernel);
    ExpectOthersUntouched();
    EXPECT_EQ((std::vector<int>{5, 10, 40}), Rates(DeviceFile("/tmp/rates")))
        << "progress as sampled: " << DeviceFile("/tmp/rates");
    EXPECT_THAT(r.log, HasSubstr("]loading cmd: tftp -g -r 'uImage' -l '/tmp/uImage' '127.0.0.1' -b 8192\n"));
    EXPECT_THAT(r.log, HasSubstr("]loading done!\n"));
    EXPECT_EQ(1u, JournalOf("killall").size());
    EXPECT_THAT(r.console, HasSubstr("update uImage success!"));
    EXPECT_THAT(r.console, Not(HasSubstr("update program success!")));
    for (const auto& call : JournalOf("nandwrite")) {
        EXPECT_THAT(call, testing::Contains("/dev/mtd4"));
    }
    EXPECT_TRUE(r.rebooted) << r.console;
}

TEST_F(SingleImageMtd, LocalImageIsWrittenWithoutFetch)
{
    const std::string kernel = Pattern(256 * 1024, 31);
    PlaceFile("/mnt/usb/uImage", kernel);
    Snapshot();
    RunResult r = RunUpdate({"-d", "-local", "/mnt/usb", "uImage"});
    EXPECT_EQ(0, r.exitStatus) << r.console << r.log;
    EXPECT_TRUE(ReadMtd(4, 0, kernel.size()) == kernel);
    ExpectOthersUntouched();
    EXPECT_THAT(r.log, Not(HasSubstr("loading")));
    EXPECT_EQ("40", r.progress.value_or(""));
}

// Every failure ends with the run's failure line and the reboot.
TEST_F(SingleImageMtd, FailuresEndWithTheRebootLine)
{
    struct {
        const char* pszName;
        std::vector<std::string> args;
        bool bServeImage;
        int iEraseFailures;
        std::vector<std::string> messages;
    } const cases[] = {
        {"config alone", {"-d", "-tftp", "127.0.0.1", "config"}, false, 0,
         {"not support this type, please check you param!"}},
        {"fetch fails three times", {"-d", "-tftp", "127.0.0.1", "uImage"}, false, 0,
         {"load image file failed! please try again!"}},
        {"write fails", {"-d", "-tftp", "127.0.0.1", "uImage"}, true, 1, {"Erase flash failed.", "update uImage failed."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszName);
        if (c.bServeImage) {
            WriteHostFile(TftpDir() + "/uImage", Pattern(64 * 1024, 41));
        } else {
            TftpDir(); // the server runs, but holds no image
        }
        if (c.iEraseFailures > 0) {
            PlantFailure("flash_eraseall", c.iEraseFailures);
        }
        Snapshot();
        RunResult r = RunUpdate(c.args);
        EXPECT_NE(0, r.exitStatus) << r.console;
        for (const std::string& m : c.messages) {
            EXPECT_THAT(r.log, HasSubstr("]" + m + "\n")) << r.console;
        }
        EXPECT_THAT(r.log, HasSubstr("]load or update failed!\n")) << r.console;
        EXPECT_TRUE(r.rebooted) << r.console;
        ExpectOthersUntouched();
    }
}

// A check-only run measures the image and writes nothing; an image that is empty (no package,
// 240) or larger than the partition (too large, 241) is refused before the erase, checked or
// not. The kernel partition holds a pattern before each run and is read back after it.
TEST_F(SingleImageMtd, CheckedAndRefusedImagesLeaveThePartitionAsItWas)
{
    struct {
        const char* pszName;
        size_t ulImage;
        bool bCheck;
        int iStatus;
        std::vector<std::string> messages;
    } const cases[] = {
        {"check, image fits", 256 * 1024, true, 0,
         {"check only: image file /mnt/usb/uImage (262144 bytes) fits /dev/mtd4 (8388608 bytes), nothing is written."}},
        {"check, larger than the partition", kKernelPart + 1, true, UPDATE_ResultStatus(UPDATE_RESULT_E::TooLarge),
         {"image file /mnt/usb/uImage is larger than its partition (8388609 > 8388608).", "update uImage failed.",
          "load or update failed!"}},
        {"check, empty image", 0, true, UPDATE_ResultStatus(UPDATE_RESULT_E::NoPackage),
         {"image file /mnt/usb/uImage is missing or empty.", "update uImage failed.", "load or update failed!"}},
        {"write, larger than the partition", kKernelPart + 1, false, UPDATE_ResultStatus(UPDATE_RESULT_E::TooLarge),
         {"image file /mnt/usb/uImage is larger than its partition (8388609 > 8388608).", "update uImage failed.",
          "load or update failed!"}},
        {"write, empty image", 0, false, UPDATE_ResultStatus(UPDATE_RESULT_E::NoPackage),
         {"image file /mnt/usb/uImage is missing or empty.", "update uImage failed.", "load or update failed!"}},
    };
    const std::string before = Pattern(256 * 1024, 51);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszName);
        flash_e2e::Prefill(4, 0, before);
        PlaceFile("/mnt/usb/uImage", Pattern(c.ulImage, 52));
        Snapshot();
        std::vector<std::string> args = {"-d", "-local", "/mnt/usb", "uImage"};
        if (c.bCheck) {
            args.push_back("-check");
        }
        RunResult r = RunUpdate(args);
        EXPECT_EQ(c.iStatus, r.exitStatus) << r.console << r.log;
        for (const std::string& m : c.messages) {
            EXPECT_THAT(r.log, HasSubstr("]" + m + "\n")) << r.console;
        }
        EXPECT_TRUE(ReadMtd(4, 0, before.size()) == before) << "kernel partition changed";
        ExpectOthersUntouched();
        // Refused before the writer runs; a checked run also leaves the recorder running,
        // claims no success and never reboots.
        EXPECT_TRUE(JournalOf("flash_eraseall").empty());
        EXPECT_TRUE(JournalOf("nandwrite").empty());
        if (c.bCheck) {
            EXPECT_TRUE(JournalOf("killall").empty());
            EXPECT_THAT(r.console, Not(HasSubstr("success")));
            EXPECT_FALSE(r.rebooted) << r.console;
        } else {
            EXPECT_TRUE(r.rebooted) << r.console;
        }
    }
}

} // namespace
