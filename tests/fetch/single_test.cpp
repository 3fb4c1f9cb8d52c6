// Single-image mode up to the write: kind order, names, fetch command lines and their
// retries, progress, and the refusal of a missing image before the partition is touched.
// Runs in a private mount namespace with stand-in device tools first on PATH; the writes
// into real MTD are covered on the simulated device.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "board_profile.h"
#include "support/private_ns.h"
#include "update_args.h"
#include "update_log.h"
#include "update_single.h"
#include "update_status.h"

namespace {

int g_iSleeps = 0;
void CountSleep(uint32_t ulSeconds)
{
    g_iSleeps += static_cast<int>(ulSeconds);
}

struct SingleCase {
    const char* pszName;
    uint16_t usType;
    uint16_t usTrans;
    const char* pszLocalPath; // nullptr: no -path / -local directory
    int iFetchFailures;       // stand-in fetch tool fails this many times first
    size_t ulCreated;         // bytes of the file the fetch tool leaves behind (0: none)
    int iResult;
    std::vector<std::string> calls; // fetch tool calls, one line each
    std::vector<std::string> messages;
    const char* pszRates; // progress file as seen by the daemon stop, the fetch, and at the end
    bool bCheck;          // -check: fetched and measured, nothing written
};

UPDATE_REQUEST_S MakeRequest(const SingleCase& c)
{
    UPDATE_REQUEST_S stReq{};
    stReq.UpdateType = c.usType;
    stReq.TransType = c.usTrans;
    stReq.DebugFlag = 1;
    stReq.CheckFlag = c.bCheck ? 1 : 0;
    snprintf(stReq.RemoteAddr, sizeof(stReq.RemoteAddr), "%s", "10.1.2.3");
    snprintf(stReq.UserName, sizeof(stReq.UserName), "%s", "op");
    snprintf(stReq.Password, sizeof(stReq.Password), "%s", "se'cr et");
    if (c.pszLocalPath != nullptr) {
        stReq.PathFlag = 1;
        snprintf(stReq.LocalPath, sizeof(stReq.LocalPath), "%s", c.pszLocalPath);
    }
    return stReq;
}

// Stand-ins: each records its arguments (one quoted word per argument) and the progress
// file at the time of the call.
void InstallTools(int iFailures, size_t ulCreated)
{
    privns::MakeDirs("/tmp/bin");
    const std::string record = "for a in \"$@\"; do printf '<%s>' \"$a\"; done >> /tmp/calls; echo >> /tmp/calls;"
                               "cat /tmp/update_rate.log >> /tmp/rates; echo >> /tmp/rates;";
    privns::WriteScript("/tmp/bin/killall", record);
    privns::WriteFile("/tmp/fails", std::to_string(iFailures));
    // tftp and ftpget: fail while the counter lasts; otherwise create the local file.
    std::string fetch = record +
                        "n=$(cat /tmp/fails); if [ \"$n\" -gt 0 ]; then echo $((n-1)) > /tmp/fails; exit 1; fi;";
    if (ulCreated > 0) {
        fetch += "head -c " + std::to_string(ulCreated) + " /dev/zero > \"$LOCAL\";";
    }
    privns::WriteScript("/tmp/bin/tftp", "LOCAL=$5;" + fetch);
    privns::WriteScript("/tmp/bin/ftpget", "LOCAL=$6;" + fetch);
    std::string path = std::string("/tmp/bin:") + getenv("PATH");
    setenv("PATH", path.c_str(), 1);
}

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        out.push_back(text.substr(pos, end - pos));
        pos = end == std::string::npos ? text.size() : end + 1;
    }
    return out;
}

void RunCases(const std::vector<SingleCase>& cases)
{
    for (const SingleCase& c : cases) {
        SCOPED_TRACE(c.pszName);
        EXPECT_EQ(0, privns::Run([&] {
            ASSERT_EQ(0, UPDATE_InitBoardProfile(&g_pstBoardProfile));
            InstallTools(c.iFetchFailures, c.ulCreated);
            UPDATE_SetSleepFn(CountSleep);
            UPDATE_LogOpen();
            UPDATE_REQUEST_S stReq = MakeRequest(c);
            EXPECT_EQ(c.iResult, UPDATE_LoadSingleImage(&stReq));
            UPDATE_LogClose();
            std::string log = privns::ReadFile(UPDATE_LOG_FILE);
            EXPECT_EQ(c.calls, Lines(privns::ReadFile("/tmp/calls")));
            EXPECT_EQ(c.pszRates, privns::ReadFile("/tmp/rates"));
            for (const std::string& m : c.messages) {
                EXPECT_NE(std::string::npos, log.find("]" + m + "\n")) << m << "\nlog:\n" << log;
            }
            // The password never shows.
            EXPECT_EQ(std::string::npos, log.find("se'cr")) << log;
            EXPECT_EQ(std::string::npos, log.find("cr et")) << log;
            // Pauses: the daemon stop waits once; each failed fetch once.
            int iStops = !c.calls.empty() && c.calls.front() == "<daemon><core>" ? 1 : 0;
            EXPECT_EQ(iStops + std::min(c.iFetchFailures, 3), g_iSleeps);
            if (c.calls.size() > 1 && c.iFetchFailures < 3) {
                EXPECT_NE(std::string::npos, log.find("]loading done!\n"));
            }
            if (c.ulCreated > 0) {
                // The image arrived; what stops it is the device or the size.
                EXPECT_EQ(std::string::npos, log.find("is missing")) << log;
            }
            if (c.iFetchFailures < 3 && !c.calls.empty()) {
                EXPECT_EQ("40", privns::ReadFile(UPDATE_RATE_FILE));
            }
        }));
    }
}

TEST(SingleImage, KindsNamesFetchAndProgress)
{
    if (!privns::IsRoot()) {
        GTEST_SKIP() << "needs root for the private namespace";
    }
    const std::string kStop = "<daemon><core>";
    const std::string kTftpUImage = "<-g><-r><uImage><-l></tmp/uImage><10.1.2.3><-b><8192>";
    const std::vector<SingleCase> cases = {
        // The fetch tool ran but left nothing: the partition is not touched.
        {"tftp_uimage", UPDATE_TYPE_UIMAGE, UPDATE_TRANS_TFTP, nullptr, 0, 0, -1, {kStop, kTftpUImage},
         {"image file /tmp/uImage is missing or empty.", "update uImage failed."}, "5\n10\n", false},
        // uImage comes first whatever else is selected.
        {"program_and_uimage", UPDATE_TYPE_PROGRAM | UPDATE_TYPE_UIMAGE, UPDATE_TRANS_TFTP, nullptr, 0, 0, -1,
         {kStop, kTftpUImage}, {}, "5\n10\n", false},
        {"tftp_path", UPDATE_TYPE_ACTIVEX | UPDATE_TYPE_UBOOT, UPDATE_TRANS_TFTP, "fw dir", 0, 0, -1,
         {kStop, "<-g><-r><fw dir/activex.img><-l></tmp/activex.img><10.1.2.3><-b><8192>"}, {}, "5\n10\n", false},
        {"ftp_program", UPDATE_TYPE_PROGRAM, UPDATE_TRANS_FTP, nullptr, 0, 0, -1,
         {kStop, "<-u><op><-p><se'cr et><10.1.2.3></tmp/program.img><program.img>"},
         {"loading cmd: ftpget -u 'op' -p ****** '10.1.2.3' '/tmp/program.img' 'program.img'"}, "5\n10\n", false},
        // Two failures, then the image arrives: one pause after each failure.
        {"fetch_retried", UPDATE_TYPE_UBOOT, UPDATE_TRANS_TFTP, nullptr, 2, 0, -1,
         {kStop, "<-g><-r><u-boot.bin><-l></tmp/u-boot.bin><10.1.2.3><-b><8192>",
          "<-g><-r><u-boot.bin><-l></tmp/u-boot.bin><10.1.2.3><-b><8192>",
          "<-g><-r><u-boot.bin><-l></tmp/u-boot.bin><10.1.2.3><-b><8192>"},
         {"update uImage failed."}, "5\n10\n10\n10\n", false},
        {"fetch_fails", UPDATE_TYPE_UIMAGE, UPDATE_TRANS_TFTP, nullptr, 3, 0, -1,
         {kStop, kTftpUImage, kTftpUImage, kTftpUImage}, {"load image file failed! please try again!"},
         "5\n10\n10\n10\n", false},
        // A local directory: nothing is fetched, the image is taken where it is.
        {"local_missing", UPDATE_TYPE_UIMAGE, UPDATE_TRANS_LOCAL, "/mnt/usb", 0, 0, -1, {kStop},
         {"image file /mnt/usb/uImage is missing or empty.", "update uImage failed."}, "5\n", false},
        {"config_only", UPDATE_TYPE_CONFIG, UPDATE_TRANS_TFTP, nullptr, 0, 0, -1, {},
         {"not support this type, please check you param!"}, "", false},
        // Profile 0 has no slave chip: no device to write.
        {"slave_kernel", UPDATE_TYPE_SLAVEKERNEL, UPDATE_TRANS_TFTP, nullptr, 0, 5, -1,
         {kStop, "<-g><-r><uImage_slave><-l></tmp/uImage_slave><10.1.2.3><-b><8192>"}, {"update uImage failed."},
         "5\n10\n", false},
        // One byte more than the boot loader partition: refused before the partition is erased.
        {"uboot_too_large", UPDATE_TYPE_UBOOT, UPDATE_TRANS_TFTP, nullptr, 0, 0xc0001, -1,
         {kStop, "<-g><-r><u-boot.bin><-l></tmp/u-boot.bin><10.1.2.3><-b><8192>"},
         {"image file /tmp/u-boot.bin is larger than its partition (786433 > 786432).", "update uImage failed."},
         "5\n10\n", false},
    };
    RunCases(cases);
}

// -check: the image is fetched (with its retries) and measured like any other, the recorder
// goes on running, and the run ends before the writer with 0 when the image would be written.
TEST(SingleImage, CheckOnlyFetchesAndMeasuresWithoutWriting)
{
    if (!privns::IsRoot()) {
        GTEST_SKIP() << "needs root for the private namespace";
    }
    const std::string kTftpUboot = "<-g><-r><u-boot.bin><-l></tmp/u-boot.bin><10.1.2.3><-b><8192>";
    const std::vector<SingleCase> cases = {
        {"fits", UPDATE_TYPE_UBOOT, UPDATE_TRANS_TFTP, nullptr, 0, 0xc0000, 0, {kTftpUboot},
         {"check only: image file /tmp/u-boot.bin (786432 bytes) fits /dev/mtd1 (786432 bytes), nothing is written."},
         "10\n", true},
        {"too_large", UPDATE_TYPE_UBOOT, UPDATE_TRANS_TFTP, nullptr, 0, 0xc0001, -1, {kTftpUboot},
         {"image file /tmp/u-boot.bin is larger than its partition (786433 > 786432).", "update uImage failed."},
         "10\n", true},
        {"fetched_empty", UPDATE_TYPE_UBOOT, UPDATE_TRANS_TFTP, nullptr, 1, 0, -1, {kTftpUboot, kTftpUboot},
         {"image file /tmp/u-boot.bin is missing or empty.", "update uImage failed."}, "10\n10\n", true},
        {"fetch_fails", UPDATE_TYPE_UBOOT, UPDATE_TRANS_TFTP, nullptr, 3, 0, -1, {kTftpUboot, kTftpUboot, kTftpUboot},
         {"load image file failed! please try again!"}, "10\n10\n10\n", true},
        {"local_missing", UPDATE_TYPE_UIMAGE, UPDATE_TRANS_LOCAL, "/mnt/usb", 0, 0, -1, {},
         {"image file /mnt/usb/uImage is missing or empty.", "update uImage failed."}, "", true},
    };
    RunCases(cases);
}

} // namespace
