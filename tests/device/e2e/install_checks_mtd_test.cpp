// End to end on the simulated device inside the MTD VM (nandsim board NAND): packages and runs
// that must leave the partitions as they were, or holding exactly the package's images: sub-
// images larger than their partitions or empty, a customization archive with members outside
// "oem/" or larger than a small RAM /tmp, and a forced run of a truncated package. Every
// partition starts with a non-erased pattern in its first and last block, read back after the
// run.
#include "harness/device_test.h"

#include "e2e/flash_e2e.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

using devsim_test::DeviceTest;
using devsim_test::RunResult;
using flash_e2e::FindBuilt;
using flash_e2e::Pattern;
using flash_e2e::Tail;
using testing::HasSubstr;
using testing::Not;

constexpr const char* kBoard = "NVR-SIM";
constexpr uint32_t kBlock = 0x20000;
constexpr int kKernel = 4;  // the partitions written by "all" on board profile 0
constexpr int kProgram = 5;
constexpr int kWeb = 6;
constexpr int kSlotOf[] = {0, 0, 0, 0, 3, 4, 5}; // package slot by partition

class InstallChecksMtd : public DeviceTest {
protected:
    void SetUp() override
    {
        DeviceTest::SetUp();
        if (!HasMtd(7) || MtdSize(kKernel) != 0x800000 || MtdSize(kWeb) != 0x500000) {
            GTEST_SKIP() << "needs the board NAND of the MTD VM";
        }
        scenario.boardType = kBoard;
        m_images[kKernel] = Pattern(300 * 1024 + 17, 1);
        m_images[kProgram] = Pattern(700 * 1024 + 5, 2);
        m_images[kWeb] = Pattern(200 * 1024 + 3, 3);
    }

    // First and last block of each partition hold their own pattern; the rest is erased.
    void PrefillAll()
    {
        for (int n : {1, 2, 3, kKernel, kProgram, kWeb, 7}) {
            const uint64_t size = MtdSize(n);
            m_head[n] = Pattern(kBlock, 100 + n);
            m_tail[n] = Pattern(kBlock, 200 + n);
            flash_e2e::Prefill(n, 0, m_head[n]);
            if (size > kBlock) {
                int fd = open(("/dev/mtd" + std::to_string(n)).c_str(), O_RDWR);
                ASSERT_GE(fd, 0);
                ASSERT_EQ(pwrite(fd, m_tail[n].data(), kBlock, size - kBlock), static_cast<ssize_t>(kBlock));
                close(fd);
            }
        }
    }

    // The partition is as PrefillAll left it.
    void ExpectUntouched(int n)
    {
        EXPECT_TRUE(ReadMtd(n, 0, kBlock) == m_head[n]) << "/dev/mtd" << n << " changed at its start";
        if (MtdSize(n) > kBlock) {
            EXPECT_TRUE(ReadMtd(n, MtdSize(n) - kBlock, kBlock) == m_tail[n]) << "/dev/mtd" << n << " changed at its end";
        }
    }

    // The partition holds exactly the package's image, erased after it.
    void ExpectImage(int n, const std::string& image)
    {
        EXPECT_TRUE(ReadMtd(n, 0, image.size()) == image) << "/dev/mtd" << n << " does not hold its image";
        EXPECT_TRUE(ReadMtd(n, MtdSize(n) - kBlock, kBlock) == std::string(kBlock, '\xff')) << "/dev/mtd" << n;
    }

    // A package for "all" from m_images (an absent image: the slot stays empty), plus extra slots.
    std::string MakePackage(std::map<int, std::string> extra = {})
    {
        const std::string dir = ScratchDir() + "/pkg" + std::to_string(++m_pkgs);
        std::string cmd = FindBuilt("fwpack") + " create -o " + dir + "/Program.bin --inner V5.0.0.1 --pub A0101P02 --board " +
                          kBoard + " --slots 11";
        for (int n : {kKernel, kProgram, kWeb}) {
            cmd += " --slot " + std::to_string(kSlotOf[n]) + "=" + WriteHostFile(dir + "/img" + std::to_string(n), m_images[n]);
        }
        for (const auto& [slot, file] : extra) {
            cmd += " --slot " + std::to_string(slot) + "=" + file;
        }
        EXPECT_EQ(0, system(cmd.c_str())) << cmd;
        return dir + "/Program.bin";
    }

    std::map<int, std::string> m_images;
    std::map<int, std::string> m_head;
    std::map<int, std::string> m_tail;
    int m_pkgs = 0;
};

TEST_F(InstallChecksMtd, SubImagesThatCannotBeWrittenWholeLeaveTheirPartitionAsItWas)
{
    struct Case {
        const char* name;
        int part;              // partition whose image is replaced
        size_t size;           // by this many bytes (0: an empty slot)
        bool written;          // kernel and program are written (the web step is passed over)
        const char* message;
    } const cases[] = {
        {"kernel larger than its partition", kKernel, 0x800000 + 1, false,
         "sub image 3 (8388609 bytes) does not fit /dev/mtd4 (8388608 bytes)"},
        {"web larger than its partition", kWeb, 0x500000 + 1, true,
         "sub image 5 (5242881 bytes) does not fit /dev/mtd6 (5242880 bytes)"},
        {"empty kernel slot", kKernel, 0, false, "sub image 3 is empty, /dev/mtd4 is left as it is."},
        {"empty program slot", kProgram, 0, false, "sub image 4 is empty, /dev/mtd5 is left as it is."},
    };
    // Every case fails, and a failed run reboots: recorded, the run goes on to its end.
    scenario.rebootEnds = false;
    options.faketime = "+0 x20";
    const std::map<int, std::string> images = m_images;
    options.faketime = "+0 x20"; // an install's one-second polls and pauses (no download here)
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_images = images;
        m_images[c.part] = Pattern(c.size, 9);
        PrefillAll();
        PlaceHostFile(MakePackage(), "/mnt/pkg/Program.bin");
        // "-loop": this stage installs itself and reports what it wrote.
        RunResult r = RunShell("update -local /mnt/pkg all -w -loop; echo \"status=$?\"; echo \"rate=$(cat /tmp/update_rate.log)\"");
        EXPECT_THAT(r.console, HasSubstr(c.message)) << Tail(r.console);
        EXPECT_THAT(r.console, Not(HasSubstr("update all success!")));
        EXPECT_THAT(r.console, Not(HasSubstr("update activex success!")));
        EXPECT_THAT(r.console, Not(HasSubstr("status=0\n")));
        EXPECT_THAT(r.console, HasSubstr("rate=101\n")) << "the progress file shows the failure";
        if (c.written) {
            EXPECT_THAT(r.console, HasSubstr("update Activex.bin failed! ulRet=-1\n")) << Tail(r.console);
            EXPECT_THAT(r.console, HasSubstr("Update failed. System reboot soon...")) << Tail(r.console);
            ExpectImage(kKernel, m_images[kKernel]);
            ExpectImage(kProgram, m_images[kProgram]);
            ExpectUntouched(kWeb);
        } else {
            EXPECT_THAT(r.console, HasSubstr("update All.bin failed! ulRet=-1"));
            EXPECT_THAT(r.console, Not(HasSubstr("Begin write flash")));
            for (int n : {kKernel, kProgram, kWeb}) {
                ExpectUntouched(n);
            }
        }
        for (int n : {1, 2, 3, 7}) {
            ExpectUntouched(n);
        }
    }
}

TEST_F(InstallChecksMtd, CheckOnlyPassesWhatTheInstallationThenWrites)
{
    // The check-only run makes the installation's checks before its first erase (its refusals:
    // run_check_test); a package it passes, carrying this build's tool, the installation
    // writes through the hand-over, and every partition reads back right.
    PrefillAll();
    PlaceHostFile(MakePackage({{8, FindBuilt("update")}}), "/mnt/pkg/Program.bin");
    RunResult check = RunUpdate({"-local", "/mnt/pkg", "all", "-check"});
    EXPECT_EQ(0, check.exitStatus) << Tail(check.console);
    EXPECT_THAT(check.console, Not(HasSubstr("Begin write flash")));
    for (int n : {1, 2, 3, kKernel, kProgram, kWeb, 7}) {
        ExpectUntouched(n);
    }
    RunResult install = RunUpdate({"-local", "/mnt/pkg", "all", "-w"});
    EXPECT_EQ(0, install.exitStatus) << Tail(install.console);
    EXPECT_THAT(install.console, HasSubstr("Launch update cmd ("));
    EXPECT_THAT(install.console, HasSubstr("update all success!\n"));
    for (int n : {kKernel, kProgram, kWeb}) {
        ExpectImage(n, m_images[n]);
    }
    for (int n : {1, 2, 3, 7}) {
        ExpectUntouched(n);
    }
}

TEST_F(InstallChecksMtd, BadBlockCountsAgainstThePartitionsRoom)
{
    // Run with block 3 of /dev/mtd4 marked bad (install_checks_mtd_bad_block_test): a kernel
    // that fits the partition's size but not its good blocks is refused by the check-only run,
    // as the installation would refuse it, before anything is erased.
    if (std::getenv("INSTALL_CHECKS_BAD_BLOCK") == nullptr) {
        GTEST_SKIP() << "needs a bad block in /dev/mtd4";
    }
    m_images[kKernel] = Pattern(0x800000 - 0x10000, 4);
    PlaceHostFile(MakePackage(), "/mnt/pkg/Program.bin");
    RunResult r = RunUpdate({"-local", "/mnt/pkg", "all", "-check"});
    EXPECT_NE(0, r.exitStatus) << Tail(r.console);
    EXPECT_THAT(r.console, HasSubstr("sub image 3 (8323072 bytes) does not fit /dev/mtd4 (8257536 bytes)"));
    EXPECT_THAT(r.console, Not(HasSubstr("Begin write flash")));
    EXPECT_TRUE(JournalOf("nandwrite").empty());
}

TEST_F(InstallChecksMtd, CustomizationArchiveStaysInsideOemAndInsideTheFreeSpace)
{
    // The archive's top-level "Program.bin" and "busybox" would replace the verified package
    // (fetched to /tmp over TFTP) and the flash tool; a 64 MiB member does not fit a 40 MiB
    // RAM /tmp. Either way the partitions get the package's images, and the run succeeds
    // without the customization.
    const std::string src = ScratchDir() + "/custom";
    WriteHostFile(src + "/oem/cfginfo.txt", "@@\r\nOEM:1\r\n$$\r\n");
    WriteHostFile(src + "/Program.bin", Pattern(100000, 7));
    WriteHostFile(src + "/busybox", "#!/bin/sh\nexit 0\n");
    ASSERT_EQ(0, system(("cd " + src + " && zip -q -r ../top.zip oem Program.bin busybox").c_str()));
    WriteHostFile(src + "/big/oem/big.bin", std::string(64u << 20, '\0'));
    ASSERT_EQ(0, system(("cd " + src + "/big && zip -q -r ../../big.zip oem").c_str()));

    // /tmp becomes a 40 MiB tmpfs for the run; what was in it is kept.
    const std::string kSmallTmp = "mkdir /mnt/t && cp -a /tmp/. /mnt/t/ && /bin/busybox.real mount -t tmpfs -o size=40m tmpfs /tmp "
                                  "&& cp -a /mnt/t/. /tmp/ && ";
    struct Case {
        const char* name;
        const char* archive;
        bool smallTmp;
        std::vector<std::string> messages;
    } const cases[] = {
        {"top-level members", "top.zip", false,
         {"]archive member Program.bin is not below oem/, left in the archive.\n",
          "]archive member busybox is not below oem/, left in the archive.\n", "loadtools /tmp/oem/cfginfo.txt CfgInfo"}},
        {"larger than /tmp", "big.zip", true, {"]tar file /tmp/custom.zip failed.\n", "unpacks to 67"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PrefillAll();
        WriteHostFile(TftpDir() + "/Program.bin", run_e2e::ReadHost(MakePackage({{10, ScratchDir() + "/" + c.archive}})));
        RunResult r = RunShell(std::string(c.smallTmp ? kSmallTmp : "") +
                               "update -tftp 127.0.0.1 all -w -loop; echo \"status=$?\"; ls -d /tmp/oem /tmp/oem/* 2>&1; "
                               "cat /var/log/update.log");
        EXPECT_THAT(r.console, HasSubstr("status=0\n")) << Tail(r.console);
        for (const std::string& m : c.messages) {
            EXPECT_THAT(r.console, HasSubstr(m)) << Tail(r.console);
        }
        if (c.smallTmp) {
            EXPECT_THAT(r.console, HasSubstr("ls: /tmp/oem: No such file or directory")) << "nothing half-unpacked stays";
        }
        EXPECT_THAT(r.console, HasSubstr("update all success!\n"));
        for (int n : {kKernel, kProgram, kWeb}) {
            ExpectImage(n, m_images[n]);
        }
        for (int n : {1, 2, 3, 7}) {
            ExpectUntouched(n);
        }
    }
}

TEST_F(InstallChecksMtd, ForcedRunOfATruncatedPackageWritesNothing)
{
    // Cut short, as a killed download leaves it: from the package directory, and as an
    // existing "/tmp/Program.bin" that the HTTP route takes instead of downloading.
    struct Case {
        const char* name;
        std::string devPath;
        std::vector<std::string> args;
        const char* message;
    } const cases[] = {
        {"local", "/mnt/pkg/Program.bin", {"-local", "/mnt/pkg", "all", "-f", "-w", "-loop"}, nullptr},
        {"http, existing file", "/tmp/Program.bin", {"-mycloud", "http://127.0.0.1/Program.bin", "all", "-f", "-w", "-loop"},
         "/tmp/Program.bin exists, used instead of a download."},
    };
    options.faketime = "+0 x20"; // an install's one-second polls and pauses (no download here)
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PrefillAll();
        std::string pkg = run_e2e::ReadHost(MakePackage());
        pkg.resize(pkg.size() - 100000);
        PlaceFile(c.devPath, pkg);
        RunResult r = RunUpdate(c.args);
        EXPECT_NE(0, r.exitStatus) << Tail(r.console);
        EXPECT_THAT(r.console, HasSubstr("update check crc failed.\n")) << Tail(r.console);
        if (c.message != nullptr) {
            EXPECT_THAT(r.console, HasSubstr(c.message)) << Tail(r.console);
        }
        EXPECT_THAT(r.console, Not(HasSubstr("Begin write flash")));
        for (int n : {1, 2, 3, kKernel, kProgram, kWeb, 7}) {
            ExpectUntouched(n);
        }
    }
}

} // namespace
