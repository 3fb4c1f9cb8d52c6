// End to end on real MTD devices (inside the MTD VM, board NAND): what reaches flash or runs is
// what was verified. A writer that reports success but leaves a wrong byte is caught by the
// read-back (retried, then failed); the hand-over names the very file that was verified, also
// in a directory named like the package; a full /tmp during the self-copy (or an older tool's
// copy cut short) leaves nothing that a second run would take for the tool; a sub image record
// past the end of the package leaves its partition as it is.
#include "e2e/run_fixture.h"

#include "update_package.h"

namespace run_e2e {
namespace {

constexpr size_t kKernel = 200000;
constexpr size_t kWrongByte = 150000; // past the three pages the stand-in writer writes

class IntegrityMtdTest : public RunTest {
protected:
    void SetUp() override
    {
        RunTest::SetUp();
        if (!HasMtd(6)) {
            GTEST_SKIP() << "needs the board NAND of the MTD VM";
        }
    }

    // A kernel image of erased bytes but one: a write that stops after three pages and reports
    // success leaves exactly that byte wrong.
    static std::string KernelImage()
    {
        std::string img(kKernel, '\xff');
        img[kWrongByte] = '\x00';
        return img;
    }
};

// The stand-in writer writes three pages of its range and reports success iBadWrites times.
class BadWriter : public IntegrityMtdTest {
protected:
    void Run(int iBadWrites, bool bWritten)
    {
        PackageOptions o;
        o.slotFiles[3] = WriteHostFile(ScratchDir() + "/src/uImage", KernelImage());
        PlaceLocal(MakePackage(o));
        PlantPartialWrite("nandwrite", iBadWrites, 3, 0);
        options.faketime = "+0 x20";
        scenario.rebootEnds = false;
        RunResult r = RunUpdate({"-local", "/mnt/pkg", "uImage", "-w"});
        EXPECT_THAT(r.log, HasSubstr("read back /dev/mtd4 differs from the image at byte 150000: the write failed."));
        EXPECT_THAT(r.log, HasSubstr("NAND flash write failed[1]."));
        if (bWritten) {
            EXPECT_EQ(0, r.exitStatus) << r.console << r.log;
            EXPECT_EQ(KernelImage(), ReadMtd(4, 0, kKernel));
            EXPECT_THAT(r.log, HasSubstr("read back /dev/mtd4: 200000 bytes as written."));
        } else {
            EXPECT_NE(0, r.exitStatus);
            // The kernel partition was erased and not written whole: the device stays up.
            EXPECT_FALSE(r.rebooted);
            EXPECT_THAT(r.log, HasSubstr("/dev/mtd4 was erased and not written whole"));
            EXPECT_THAT(r.console, HasSubstr("NAND flash write final failed."));
            EXPECT_THAT(r.console, HasSubstr("update uImage.bin failed! ulRet=-1"));
            EXPECT_THAT(r.log, Not(HasSubstr("bytes as written.")));
        }
    }
};

TEST_F(BadWriter, TwoBadWritesAreRetriedAndTheThirdReadsBackRight)
{
    Run(2, true);
}

TEST_F(BadWriter, TenBadWritesFailTheStepAndNothingIsReportedWritten)
{
    Run(10, false);
}

TEST_F(IntegrityMtdTest, HandOverNamesTheVerifiedFileInADirectoryNamedLikeThePackage)
{
    PackageOptions o;
    o.slotFiles[3] = WriteHostFile(ScratchDir() + "/src/uImage", std::string(8192, '\x5a'));
    // The package carries this build's tool: it installs from the directory it is handed.
    o.slotFiles[8] = FindBuilt("update");
    // On a RAM file system, so that the package is not relocated: the directory is handed on.
    PlaceHostFile(MakePackage(o), "/tmp/Program.bin.usb/Program.bin");
    RunResult r = RunUpdate({"-local", "/tmp/Program.bin.usb", "all", "-w"});
    EXPECT_EQ(0, r.exitStatus) << r.console << r.log;
    EXPECT_THAT(r.log, HasSubstr("Launch update cmd (/tmp/busybox update -local '/tmp/Program.bin.usb/' 'all' '-w' "
                                 "-loop)"));
    EXPECT_THAT(r.log, HasSubstr("the package's tool runs from its verified sealed copy"));
    EXPECT_THAT(r.log, Not(HasSubstr("/tmp//Program.bin")));
    EXPECT_EQ(std::string(8192, '\x5a'), ReadMtd(4, 0, 8192));
}

TEST_F(IntegrityMtdTest, FullTmpDuringTheSelfCopyLeavesNothingASecondRunTakes)
{
    PackageOptions o;
    o.slotFiles[3] = WriteHostFile(ScratchDir() + "/src/uImage", std::string(8192, '\x5a'));
    PlaceLocal(MakePackage(o));
    RunResult r = RunShell(
        "dd if=/dev/zero of=/tmp/fill bs=65536 2>/dev/null; update -local /mnt/pkg uImage -check; "
        "echo first=$?; ls /tmp; rm -f /tmp/fill; exec update -local /mnt/pkg uImage -w");
    EXPECT_THAT(r.console, HasSubstr("first=255"));
    EXPECT_EQ(0, r.exitStatus) << r.console << r.log;
    // The second run's copies are whole: the program itself.
    const std::string self = ReadHost(FindBuilt("update"));
    EXPECT_EQ(self, DeviceFile("/tmp/memupdate"));
    EXPECT_EQ(self, DeviceFile("/tmp/busybox"));
    EXPECT_EQ(std::string(8192, '\x5a'), ReadMtd(4, 0, 8192));
}

// What a full /tmp can leave of a program copy: an older tool's copy to "/tmp/busybox" cut short
// (root's, 0755, one name), and this tool's self-copy cut in the middle. The next run neither
// runs the cut copy nor keeps it: its flash tools are whole and the partition is written.
TEST_F(IntegrityMtdTest, AProgramCopyCutShortIsNeverRunByTheNextRun)
{
    PackageOptions o;
    o.slotFiles[3] = WriteHostFile(ScratchDir() + "/src/uImage", std::string(8192, '\x5a'));
    PlaceLocal(MakePackage(o));
    struct Planting {
        const char* pszName;
        const char* pszLine;
    };
    const Planting kPlanted[] = {
        {"an older tool's copy cut short", "head -c 1000000 /usr/bin/update > /tmp/busybox && chmod 755 /tmp/busybox"},
        {"the self-copy cut in the middle",
         "dd if=/dev/zero of=/tmp/room bs=1M count=1 2>/dev/null && dd if=/dev/zero of=/tmp/fill bs=65536 2>/dev/null; "
         "rm /tmp/room; update -local /mnt/pkg uImage -check; echo first=$?; rm /tmp/fill"},
    };
    const std::string self = ReadHost(FindBuilt("update"));
    for (const Planting& p : kPlanted) {
        SCOPED_TRACE(p.pszName);
        RunResult r = RunShell(std::string(p.pszLine) + "; exec update -local /mnt/pkg uImage -w");
        EXPECT_EQ(0, r.exitStatus) << r.console << r.log;
        EXPECT_THAT(r.console, Not(HasSubstr("killed by signal")));
        EXPECT_TRUE(self == DeviceFile("/tmp/busybox")) << "the flash tools are not this tool, whole";
        EXPECT_TRUE(self == DeviceFile("/tmp/memupdate")) << "the copy in RAM is not this tool, whole";
        EXPECT_TRUE(std::string(8192, '\x5a') == ReadMtd(4, 0, 8192)) << "the kernel partition was not written";
    }
}

// A record whose sub image reaches past the end of the package (the table of the head is no
// part of the checksummed body): refused before anything is stopped or erased, the partition
// keeps what it held.
TEST_F(IntegrityMtdTest, RecordPastTheEndOfThePackageLeavesThePartitionAsItIs)
{
    PackageOptions o;
    o.slotFiles[3] = WriteHostFile(ScratchDir() + "/src/uImage", std::string(8192, '\x5a'));
    PlaceLocal(MakePackage(o));
    RunResult first = RunUpdate({"-local", "/mnt/pkg", "uImage", "-w"});
    ASSERT_EQ(0, first.exitStatus) << first.console << first.log;
    ASSERT_EQ(std::string(8192, '\x5a'), ReadMtd(4, 0, 8192));

    o.slotFiles[3] = WriteHostFile(ScratchDir() + "/src/uImage2", std::string(8192, '\x33'));
    const std::string file = MakePackage(o);
    std::string pkg = ReadHost(file);
    const size_t ulLengthAt = UPDATE_PKG_TABLE_OFFSET + 3 * UPDATE_FILE_STRUCT_SIZE + UPDATE_FILE_LENGTH_POS;
    const uint32_t ulLength = 8192 + 100000;
    for (int i = 0; i < 4; ++i) {
        pkg[ulLengthAt + i] = static_cast<char>((ulLength >> (8 * i)) & 0xff);
    }
    WriteHostFile(file, pkg);
    PlaceLocal(file);
    scenario.rebootEnds = false;
    for (const char* pszKinds : {"uImage", "all"}) {
        SCOPED_TRACE(pszKinds);
        RunResult r = RunUpdate({"-local", "/mnt/pkg", pszKinds, "-w"});
        EXPECT_NE(0, r.exitStatus) << r.console << r.log;
        EXPECT_THAT(r.log, HasSubstr("reaches past the end of the package"));
        EXPECT_THAT(r.log, Not(HasSubstr("flash_eraseall /dev/mtd4")));
        EXPECT_TRUE(std::string(8192, '\x5a') == ReadMtd(4, 0, 8192)) << "the kernel partition was changed";
    }
}

} // namespace
} // namespace run_e2e
