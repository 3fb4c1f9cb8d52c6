// End to end on real MTD devices (inside the MTD VM, board NAND): a second run started while
// the first one writes flash is refused and disturbs nothing; the first ends well and its
// partitions read back as the package holds them.
#include "e2e/run_fixture.h"

namespace run_e2e {
namespace {

class RunGuardMtdTest : public RunTest {
protected:
    void SetUp() override
    {
        RunTest::SetUp();
        if (!HasMtd(6)) {
            GTEST_SKIP() << "needs the board NAND of the MTD VM";
        }
    }
};

TEST_F(RunGuardMtdTest, SecondRunWhileTheFirstInstallsIsRefused)
{
    const std::string kernel(200000, '\x11');
    const std::string program(300000, '\x22');
    const std::string web(100000, '\x33');
    PackageOptions o;
    o.slotFiles[3] = WriteHostFile(ScratchDir() + "/src/uImage", kernel);
    o.slotFiles[4] = WriteHostFile(ScratchDir() + "/src/program.img", program);
    o.slotFiles[5] = WriteHostFile(ScratchDir() + "/src/activex.img", web);
    PlaceLocal(MakePackage(o));
    options.timeoutSec = 300;
    // The second run starts once the first has begun to write the kernel partition.
    RunResult r = RunShell("update -local /mnt/pkg all -w > /tmp/first.out 2>&1 & first=$!; "
                           "i=0; while [ $i -lt 600 ] && ! grep -qs 'update uImage' /tmp/first.out; do sleep 0.05; i=$((i+1)); done; "
                           "update -local /mnt/pkg all -w; echo \"second=$?\"; "
                           "wait $first; echo \"first=$?\"");
    EXPECT_THAT(DeviceFile("/tmp/first.out"), HasSubstr("update uImage......"));
    EXPECT_THAT(r.console, HasSubstr("Update is running, please wait.\nsecond=255\n"));
    EXPECT_THAT(r.console, HasSubstr("first=0\n")) << DeviceFile("/tmp/first.out");
    EXPECT_FALSE(r.rebooted);
    EXPECT_EQ("100", r.progress.value_or("absent"));
    EXPECT_TRUE(kernel == ReadMtd(4, 0, kernel.size())) << "kernel partition";
    EXPECT_TRUE(program == ReadMtd(5, 0, program.size())) << "program partition";
    EXPECT_TRUE(web == ReadMtd(6, 0, web.size())) << "web partition";
    int iStarts = 0;
    for (const std::string& line : devsim_test::Lines(r.log)) {
        iStarts += line.find("]Start update process: ") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(1, iStarts) << "the refused run wrote nothing to the log";
}

} // namespace
} // namespace run_e2e
