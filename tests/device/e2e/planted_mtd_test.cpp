// End to end on real MTD in the VM: files planted at the working paths that an install writes
// flash through ("/tmp/busybox" runs the erase, "/tmp/Program.bin" and the staged single image
// are what nandwrite reads). The partitions read back right, or stay untouched when the step
// whose path could not be made right fails; nothing outside /tmp changes.
#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "e2e/planted_kinds.h"
#include "e2e/flash_e2e.h"

namespace {

using devsim_test::RunResult;
using flash_e2e::Pattern;
using flash_e2e::Prefill;
using flash_e2e::Tail;
using run_e2e::FindBuilt;
using run_e2e::Quote;
using run_e2e::ReadHost;
using testing::HasSubstr;

using planted::Kind;
using planted::kKinds;
using planted::kVictim;

struct Row {
    const char* pszName;
    const char* pszPath;
    std::vector<std::string> args;
    // Partitions left out of this list must still hold their prefill after the run, so a stray
    // write fails the row too.
    std::vector<int> written; // partitions the run writes (kernel 4, program 5, web 6)
    // Looked for in console and log together, and only for the "directory" kind; the other kinds
    // must end with status 0.
    const char* pszDirFailure;
};

class PlantedMtdTest : public run_e2e::RunTest {
protected:
    void SetUp() override
    {
        RunTest::SetUp();
        if (!HasMtd(6) || MtdSize(5) < (8u << 20)) {
            GTEST_SKIP() << "needs the board NAND of the MTD VM";
        }
        // Each image is longer than the 64 KiB prefill and ends a few bytes into a page (102417 =
        // 50 * 2048 + 17), so a match needs the new tail and not just whole pages.
        m_images[4] = Pattern(100 * 1024 + 17, 1);
        m_images[5] = Pattern(96 * 1024 + 5, 2);
        m_images[6] = Pattern(80 * 1024 + 3, 3);
        const std::string dir = ScratchDir() + "/pkg";
        // A slot number is one below its partition here: slot 3 goes to mtd4, slot 4 to mtd5, slot
        // 5 to mtd6.
        std::string cmd = FindBuilt("fwpack") + " create -o " + dir + "/Program.bin --inner V5.0.0.1 --pub A0101P02" +
                          " --board " + scenario.boardType + " --slots 11" +
                          " --slot 3=" + WriteHostFile(dir + "/uImage", m_images[4]) +
                          " --slot 4=" + WriteHostFile(dir + "/program.img", m_images[5]) +
                          " --slot 5=" + WriteHostFile(dir + "/web.img", m_images[6]);
        ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
        PlaceHostFile(dir + "/Program.bin", "/mnt/pkg/Program.bin");
        WriteHostFile(TftpDir() + "/Program.bin", ReadHost(dir + "/Program.bin"));
        WriteHostFile(TftpDir() + "/uImage", m_images[4]);
        PlaceFile(kVictim, "keep me\n");
        options.timeoutSec = 120;
        options.faketime = "+0 x20"; // an install's one-second polls and pauses
    }

    // Runs the row's command once for each planted kind and compares all three partitions after
    // every run.
    void RunRow(const Row& row)
    {
        for (const Kind& k : kKinds) {
            SCOPED_TRACE(k.pszName);
            // Laid down anew for each kind, with seeds 14 to 16 against the images' 1 to 3;
            // otherwise an image written in the previous round would pass for this one's.
            for (int i : {4, 5, 6}) {
                Prefill(i, 0, Pattern(64 * 1024, 10 + i));
            }
            std::string line = std::string(k.pszPlant);
            // The search resumes after the inserted path because a path may itself contain a 'P':
            // in "mkfifo P" the match at 7 becomes "/tmp/Program.bin" and the next search starts
            // at 23, not inside "Program".
            for (size_t pos = line.find('P'); pos != std::string::npos; pos = line.find('P', pos + strlen(row.pszPath))) {
                line.replace(pos, 1, row.pszPath);
            }
            // The tool starts only if the planting succeeded, and exec makes the shell's exit
            // status the tool's own.
            line += " && exec update";
            for (const std::string& a : row.args) {
                line += " " + Quote(a);
            }
            RunResult r = RunShell(line);
            ASSERT_FALSE(r.timedOut) << "the run hung\n" << Tail(r.console);
            EXPECT_EQ("keep me\n", DeviceFile(kVictim));
            // Target of the "dangling" link: it would appear if the tool wrote through that link.
            EXPECT_FALSE(DeviceFileExists("/etc/created"));
            const bool bFails = std::string(k.pszName) == "directory";
            if (bFails) {
                EXPECT_THAT(r.console + r.log, HasSubstr(row.pszDirFailure));
                EXPECT_TRUE(r.rebooted) << "a failed install reboots";
            } else {
                EXPECT_EQ(0, r.exitStatus) << Tail(r.console) << Tail(r.log);
                EXPECT_FALSE(r.rebooted);
            }
            // For the uImage row, mtd4 must hold its image while mtd5 and mtd6 keep their prefill;
            // after the "directory" kind all three keep it.
            for (int i : {4, 5, 6}) {
                const bool bWritten = !bFails && std::find(row.written.begin(), row.written.end(), i) != row.written.end();
                const std::string expected = bWritten ? m_images[i] : Pattern(64 * 1024, 10 + i);
                EXPECT_TRUE(ReadMtd(i, 0, expected.size()) == expected)
                    << "mtd" << i << (bWritten ? " does not hold its image" : " was touched");
            }
        }
    }

    std::map<int, std::string> m_images;
};

TEST_F(PlantedMtdTest, FlashToolsPathDuringAnInstall)
{
    RunRow({"busybox", "/tmp/busybox", {"-local", "/mnt/pkg", "all", "-w"}, {4, 5, 6}, "exec cmd cp  -f "});
}

TEST_F(PlantedMtdTest, FetchedPackageDuringAnInstall)
{
    RunRow({"Program.bin", "/tmp/Program.bin", {"-tftp", "127.0.0.1", "all", "-w"}, {4, 5, 6},
            "load bin file failed! please try again!"});
}

// Fetches the bare uImage from the TFTP directory, not the package, so only the kernel partition
// may change.
TEST_F(PlantedMtdTest, StagedSingleImage)
{
    RunRow({"uImage", "/tmp/uImage", {"-d", "-tftp", "127.0.0.1", "uImage", "-w"}, {4},
            "load image file failed! please try again!"});
}

} // namespace
