// Power cuts on real MTD devices (inside the MTD VM, board NAND): a device runs an update, every
// device process stops at once at a chosen moment (devsim --cut), RAM is lost, and the next
// device boots on the flash as the cut left it: the program partition holds a jffs2 with the
// installed ".version", mounted as the board mounts its root, and the configuration partition
// holds /var/runtime with the install record. After each cut the same command runs again, once,
// without -f, and must finish the job: every partition its image, the record gone.
//
// POWER_CUT_CAMPAIGN=N runs N random cuts (the campaign target); without it a short sample.
#include "e2e/flash_e2e.h"
#include "e2e/run_fixture.h"

#include <zlib.h>

#include <chrono>
#include <filesystem>
#include <cstdio>
#include <map>
#include <random>

namespace run_e2e {
namespace {

constexpr int kUbootMtd = 1;
constexpr int kKernelMtd = 4;
constexpr int kProgramMtd = 5;
constexpr int kWebMtd = 6;
constexpr int kConfigMtd = 3;
constexpr int kEnvMtd = 2;
constexpr int kBakEnvMtd = 7;
constexpr const char* kRecord = "/var/runtime/log/update_install.rec";
constexpr uint32_t kEnvOld = 0x20000; // the environments start with the checksum of 128 KiB
constexpr uint32_t kEnvNew = 0x80000; // the package below 22/15 asks for 512 KiB

uint32_t StoredCrc(const std::string& s)
{
    return static_cast<uint8_t>(s[0]) | (static_cast<uint8_t>(s[1]) << 8) | (static_cast<uint8_t>(s[2]) << 16) |
           (static_cast<uint32_t>(static_cast<uint8_t>(s[3])) << 24);
}

// The checksum of an environment copy over a block of ulSize (what is past the partition counts
// as zeros, as the repair covers it).
bool EnvValid(std::string copy, uint32_t ulSize)
{
    copy.resize(ulSize, '\0');
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(copy.data()) + 4, ulSize - 4);
    return static_cast<uint32_t>(crc) == StoredCrc(copy);
}

std::string WithCrc(std::string data, uint32_t ulSize)
{
    std::string block = data;
    block.resize(ulSize, '\0');
    uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(block.data()) + 4, ulSize - 4));
    for (int i = 0; i < 4; i++) {
        data[i] = static_cast<char>(crc >> (8 * i));
    }
    return data;
}

struct Tally {
    int cuts = 0;
    int finished = 0; // the plain rerun left everything as it must be
    int uncut = 0;    // drawn moments that lay past the run's end (not counted as cuts)
    std::map<std::string, int> byPhase;
    std::map<std::string, int> finishedByPhase;
    std::map<std::string, int> bootState; // what the cut left for the next boot
};

class PowerCutTest : public RunTest {
protected:
    void SetUp() override
    {
        RunTest::SetUp();
        if (!HasMtd(kBakEnvMtd) || access("/usr/sbin/mkfs.jffs2", X_OK) != 0) {
            GTEST_SKIP() << "needs the board NAND of the MTD VM and mkfs.jffs2";
        }
        scenario.fs = "jffs2";
        scenario.runtimeJffs2 = true;
        scenario.programMtd = true;
        options.timeoutSec = 300;
        // The tool's own pauses (the daemons' stop, the watchdog's polls, the reboot's delays)
        // on a compressed clock; the cut's moment is devsim's, in real time.
        options.faketime = "+0 x20";
        // Whole NAND pages, so that the test itself can lay the old images down.
        m_kernelOld = flash_e2e::Pattern(145 * 2048, 1);
        m_kernel = flash_e2e::Pattern(157 * 2048, 2);
        m_webOld = flash_e2e::Pattern(73 * 2048, 3);
        m_web = flash_e2e::Pattern(98 * 2048, 4);
        m_uboot = flash_e2e::Pattern(50 * 2048, 7);
        m_programOld = Jffs2Image("old", "A0101P01", "V2.0.1.0");
        m_program = Jffs2Image("new", "A0102P01", "V2.0.2.0");
    }

    // A jffs2 image of the board's program partition with its version file and some content.
    std::string Jffs2Image(const std::string& name, const std::string& pub, const std::string& inner)
    {
        const std::string dir = ScratchDir() + "/fs-" + name;
        WriteHostFile(dir + "/.version", "PUB:" + pub + "\nNEW:" + pub + "\nINN:" + inner + "\nBUILD:2026-12-21 07:00:00\n");
        WriteHostFile(dir + "/bin/app", flash_e2e::Pattern(400000, static_cast<uint32_t>(inner.size() + pub[7])));
        const std::string img = ScratchDir() + "/program-" + name + ".img";
        std::string cmd = "/usr/sbin/mkfs.jffs2 -n -l -e 0x20000 -p -r " + Quote(dir) + " -o " + Quote(img);
        EXPECT_EQ(0, system(cmd.c_str())) << cmd;
        return ReadHost(img);
    }

    // The firmware before the update: old kernel, old program, old web, an empty configuration
    // partition (no install record), both environments valid over 128 KiB.
    void FlashOldFirmware(const std::string& programImage)
    {
        flash_e2e::Prefill(kKernelMtd, 0, m_kernelOld);
        flash_e2e::Prefill(kProgramMtd, 0, programImage);
        flash_e2e::Prefill(kWebMtd, 0, m_webOld);
        flash_e2e::Prefill(kConfigMtd, 0, "");
        m_env = WithCrc(flash_e2e::Pattern(kEnvNew, 5), kEnvOld);
        m_bakEnv = WithCrc(flash_e2e::Pattern(kEnvOld, 6), kEnvOld);
        flash_e2e::Prefill(kEnvMtd, 0, m_env);
        flash_e2e::Prefill(kBakEnvMtd, 0, m_bakEnv);
    }

    std::string Package(bool bWithTool, bool bWithUboot, const std::string& pub = kNewerPub)
    {
        PackageOptions o;
        o.pub = pub;
        o.slotFiles[3] = WriteHostFile(ScratchDir() + "/src/uImage", m_kernel);
        o.slotFiles[4] = WriteHostFile(ScratchDir() + "/src/program.img", m_program);
        o.slotFiles[5] = WriteHostFile(ScratchDir() + "/src/web.img", m_web);
        if (bWithUboot) {
            o.slotFiles[0] = WriteHostFile(ScratchDir() + "/src/u-boot.bin", m_uboot);
        }
        if (bWithTool) {
            o.slotFiles[8] = FindBuilt("update");
        }
        return MakePackage(o);
    }

    bool Holds(int iMtd, const std::string& image) { return ReadMtd(iMtd, 0, image.size()) == image; }

    // Every partition of the command holds its image (and both environments carry the new
    // block's checksum).
    bool AllWritten(bool bEnv)
    {
        if (bEnv) {
            return Holds(kUbootMtd, m_uboot) && EnvValid(ReadMtd(kEnvMtd, 0, kEnvNew), kEnvNew) &&
                   EnvValid(ReadMtd(kBakEnvMtd), kEnvNew);
        }
        return Holds(kKernelMtd, m_kernel) && Holds(kProgramMtd, m_program) && Holds(kWebMtd, m_web);
    }

    // A run's kept root is read: it goes, so that hundreds of runs fit the VM's memory.
    void DropRoot()
    {
        std::error_code ec;
        std::filesystem::remove_all(RootDir(), ec);
    }

    // Phase of the cut, from what the dead device's log shows.
    static std::string Phase(const RunResult& r)
    {
        if (!r.cut) {
            return r.rebooted ? "after the run (rebooted)" : "after the run";
        }
        const std::string& log = r.log;
        if (log.find("Image need to update env") != std::string::npos &&
            log.find("success to update envcrc") == std::string::npos) {
            return "environment repair";
        }
        size_t begin = log.rfind("Begin write flash, mtd:");
        if (begin == std::string::npos) {
            return log.find("Launch update cmd") != std::string::npos ? "hand-over, before the first erase"
                                                                       : "before the first erase";
        }
        std::string mtd = log.substr(begin + 23, log.find('\n', begin) - begin - 23);
        if (log.find("Write flash over.", begin) != std::string::npos) {
            return log.find("done!", begin) != std::string::npos ? "after the last write" : mtd + " written, read back";
        }
        if (log.find("nandwrite", begin) != std::string::npos) {
            return mtd + " write";
        }
        if (log.find("flash_eraseall", begin) != std::string::npos) {
            return mtd + " erase";
        }
        return mtd + " before its erase";
    }

    // What the cut left for the boot loader: a kernel it can start (read before the rerun) and a
    // program file system the next boot mounted (that boot's own record).
    std::string BootState(bool bKernel)
    {
        std::string boot = DeviceFile("/var/devsim/boot");
        bool bProgram = boot.find("program partition mounted") != std::string::npos;
        if (bKernel && bProgram) {
            return "boots";
        }
        return std::string("would not boot (") + (bKernel ? "" : "kernel") + (bKernel || bProgram ? "" : ", ") +
               (bProgram ? "" : "program") + ")";
    }

    // One cut and its plain rerun; true when the rerun finished the job.
    bool CutAndRerun(const std::vector<std::string>& args, const std::string& cut, Tally& tally, bool bEnv,
                     bool bMustCut, std::string& why)
    {
        options.extraArgs = {"--cut", cut};
        RunResult first = RunUpdate(args);
        const std::string phase = Phase(first);
        // A cut after the install had ended (every partition its image, the record cleared)
        // left nothing to finish: the rerun may then refuse the package as not newer.
        const bool bDoneAlready = !DeviceFileExists(kRecord) && AllWritten(bEnv);
        DropRoot();
        if (bEnv && first.cut) {
            // A cut inside the repair never loses both copies.
            bool bEnvOk = EnvValid(ReadMtd(kEnvMtd, 0, kEnvNew), kEnvNew) || EnvValid(ReadMtd(kEnvMtd, 0, kEnvNew), kEnvOld);
            bool bBakOk = EnvValid(ReadMtd(kBakEnvMtd), kEnvNew) || EnvValid(ReadMtd(kBakEnvMtd), kEnvOld);
            EXPECT_TRUE(bEnvOk || bBakOk) << "cut " << cut << ": both environment copies lost";
        }
        options.extraArgs.clear();
        if (!first.cut && bMustCut) {
            ADD_FAILURE() << "cut " << cut << " came after the run had ended";
        }
        if (!first.cut) {
            tally.uncut++; // the moment lay past the run's end: nothing was cut
            return true;
        }
        const bool bKernel = Holds(kKernelMtd, m_kernel) || Holds(kKernelMtd, m_kernelOld);
        RunResult second = RunUpdate(args);
        tally.cuts++;
        tally.byPhase[phase]++;
        tally.bootState[BootState(bKernel)]++;
        why.clear();
        if (bEnv) {
            if (!Holds(kUbootMtd, m_uboot)) why += " u-boot";
        } else {
            if (!Holds(kKernelMtd, m_kernel)) why += " kernel";
            if (!Holds(kProgramMtd, m_program)) why += " program";
            if (!Holds(kWebMtd, m_web)) why += " web";
        }
        if (DeviceFileExists(kRecord)) why += " record-left";
        if (bEnv && !(EnvValid(ReadMtd(kEnvMtd, 0, kEnvNew), kEnvNew) && EnvValid(ReadMtd(kBakEnvMtd), kEnvNew))) {
            why += " env";
        }
        const bool bRefused = second.log.find("not need update") != std::string::npos;
        if (!(bDoneAlready && bRefused)) {
            if (!second.rebooted || second.console.find("Update success.") == std::string::npos) why += " rerun-failed";
            if (bRefused) why += " refused-as-not-newer";
        }
        DropRoot();
        if (!why.empty()) {
            why = "cut " + cut + " (" + phase + "):" + why + "\n" + flash_e2e::Tail(second.console);
            return false;
        }
        tally.finished++;
        tally.finishedByPhase[phase]++;
        return true;
    }

    static void Print(const char* pszTitle, const Tally& t)
    {
        std::printf("\n%s: %d cuts, %d finished by a plain rerun (%.1f %%); %d drawn moments past the run's end\n",
                    pszTitle, t.cuts, t.finished, t.cuts ? 100.0 * t.finished / t.cuts : 0.0, t.uncut);
        for (const auto& [phase, n] : t.byPhase) {
            auto it = t.finishedByPhase.find(phase);
            std::printf("  | %-36s | %4d | %4d |\n", phase.c_str(), n, it == t.finishedByPhase.end() ? 0 : it->second);
        }
        for (const auto& [state, n] : t.bootState) {
            std::printf("  boot after the cut: %-32s %4d\n", state.c_str(), n);
        }
        std::fflush(stdout);
    }

    static int Campaign()
    {
        const char* psz = getenv("POWER_CUT_CAMPAIGN");
        return psz != nullptr ? atoi(psz) : 0;
    }

    void RunCuts(const char* pszTitle, bool bWithTool, bool bUboot, const std::vector<std::string>& sample, int iRandom)
    {
        const std::string pkg = Package(bWithTool, bUboot, bUboot ? "A0121P01" : kNewerPub);
        std::vector<std::string> args = {"-local", "/mnt/pkg", bUboot ? "u-boot" : "all"};
        if (bUboot) {
            scenario.versionFile.reset();
            m_programOldUsed = Jffs2Image("env", "A0101P01", "QKTWA714M052C28V1");
        }
        const std::string& oldProgram = bUboot ? m_programOldUsed : m_programOld;
        FlashOldFirmware(oldProgram);
        PlaceLocal(pkg);
        std::vector<std::string> cuts = sample;
        if (iRandom > 0) {
            // Random moments after the points where the run enters each phase (the log line it
            // writes there), with delays of the phase's length on this VM: the record written
            // (checks and the kernel's erase), each erase and write, the end of the writes; for
            // a hand-over also the launch of the package's tool; for a repair the first open of
            // the environment partition and the boot loader's write.
            struct MARK_S {
                const char* pszAt;
                double dMaxMs;
            };
            std::vector<MARK_S> marks;
            if (bUboot) {
                marks = {{"/dev/mtd2", 12}, {"/dev/mtd2", 40}, {"/var/log/update.log~loading u-boot", 80}};
            } else {
                marks = {{"/var/log/update.log~install record written", 300}, {"/var/log/update.log~flash_eraseall /dev/mtd4", 80},
                         {"/var/log/update.log~nandwrite -p /dev/mtd4", 80},  {"/var/log/update.log~flash_eraseall /dev/mtd5", 250},
                         {"/var/log/update.log~nandwrite -p /dev/mtd5", 120}, {"/var/log/update.log~flash_eraseall /dev/mtd6", 80},
                         {"/var/log/update.log~nandwrite -p /dev/mtd6", 120}, {"/var/log/update.log~]done!", 200}};
                if (bWithTool) {
                    marks.push_back({"/var/log/update.log~Launch update cmd", 400});
                }
            }
            std::mt19937 rng(static_cast<unsigned>(iRandom) * 7919u + (bWithTool ? 1 : 0) + (bUboot ? 2 : 0));
            // More draws than cuts: a moment past the run's end cuts nothing and is not counted.
            for (int i = 0; i < iRandom * 3 / 2; i++) {
                const MARK_S& stMark = marks[std::uniform_int_distribution<size_t>(0, marks.size() - 1)(rng)];
                char szCut[128];
                snprintf(szCut, sizeof(szCut), "%s+%.1f", stMark.pszAt,
                         std::uniform_real_distribution<double>(0, stMark.dMaxMs)(rng));
                cuts.push_back(szCut);
            }
        }
        Tally tally;
        for (const std::string& cut : cuts) {
            if (iRandom > 0 && tally.cuts >= iRandom) {
                break;
            }
            FlashOldFirmware(oldProgram);
            std::string why;
            if (!CutAndRerun(args, cut, tally, bUboot, iRandom == 0, why)) {
                ADD_FAILURE() << why;
            }
            if (iRandom > 0) {
                std::printf("cut %d/%zu %s: %s\n", tally.cuts, cuts.size(), cut.c_str(), why.empty() ? "finished" : "NOT finished");
                std::fflush(stdout);
            }
        }
        Print(pszTitle, tally);
        EXPECT_EQ(tally.finished, tally.cuts);
    }

    std::string m_uboot;
    std::string m_kernelOld, m_kernel, m_webOld, m_web, m_programOld, m_program, m_programOldUsed, m_env, m_bakEnv;
};

TEST_F(PowerCutTest, CutsDuringAnAllInstallAreFinishedByAPlainRerun)
{
    // The sample: the kernel's erase, the program's write, the web's erase (the program is
    // written, so its ".version" names the new version), and past the end.
    const int iRandom = Campaign() / 3 + (Campaign() % 3 > 0 ? 1 : 0);
    RunCuts("\"all\" installs", false, false, iRandom > 0 ? std::vector<std::string>{} :
                                                 std::vector<std::string>{"/var/log/update.log~flash_eraseall /dev/mtd4+0",
                                                                          "/var/log/update.log~nandwrite -p /dev/mtd5+20"},
            iRandom);
}

TEST_F(PowerCutTest, CutsDuringAHandOverAreFinishedByAPlainRerun)
{
    const int iRandom = Campaign() / 3 + (Campaign() % 3 > 1 ? 1 : 0);
    RunCuts("hand-overs", true, false, iRandom > 0 ? std::vector<std::string>{} :
                                               std::vector<std::string>{"/var/log/update.log~nandwrite -p /dev/mtd6+5"},
            iRandom);
}

TEST_F(PowerCutTest, CutsInsideTheEnvironmentRepairLoseNeitherCopy)
{
    const int iRandom = Campaign() / 3;
    RunCuts("environment repairs", false, true, iRandom > 0 ? std::vector<std::string>{} :
                                                      std::vector<std::string>{"/dev/mtd2+5"},
            iRandom);
}

TEST_F(PowerCutTest, RerunAfterTheProgramWasWrittenIsNotRefusedAsNotNewer)
{
    FlashOldFirmware(m_programOld);
    PlaceLocal(Package(false, false));
    options.extraArgs = {"--cut", "/var/log/update.log~flash_eraseall /dev/mtd6+0"};
    RunResult r = RunUpdate({"-local", "/mnt/pkg", "all"});
    ASSERT_TRUE(r.cut) << flash_e2e::Tail(r.console);
    options.extraArgs.clear();
    // The next boot runs the new program partition: it names the package's version.
    RunResult v = RunShell("cat /program/.version");
    EXPECT_THAT(v.console, HasSubstr("PUB:A0102P01")) << DeviceFile("/var/devsim/boot");
    r = RunUpdate({"-local", "/mnt/pkg", "all"});
    EXPECT_TRUE(r.rebooted) << flash_e2e::Tail(r.console);
    EXPECT_THAT(r.console, HasSubstr("did not end: this run finishes it."));
    EXPECT_THAT(r.log, Not(HasSubstr("not need update")));
    EXPECT_THAT(r.console, HasSubstr("/dev/mtd4 already holds its image: not erased again"));
    EXPECT_THAT(r.console, HasSubstr("/dev/mtd5 already holds its image: not erased again"));
    EXPECT_TRUE(Holds(kWebMtd, m_web));
    EXPECT_FALSE(DeviceFileExists(kRecord));
    // The record is gone: the same package again is refused as the Parts say.
    r = RunUpdate({"-local", "/mnt/pkg", "all", "-w"});
    EXPECT_THAT(r.log, HasSubstr("not need update"));
}

TEST_F(PowerCutTest, ResumeAfterACutInTheWebWriteAgainstAFullInstall)
{
    // Speed: a resume after a cut during the web write, against a full install; both runs'
    // erase cycles. Printed for the notes; nothing is asserted about the time. A benchmark: it
    // runs with the campaign.
    if (Campaign() == 0) {
        GTEST_SKIP() << "runs with POWER_CUT_CAMPAIGN";
    }
    FlashOldFirmware(m_programOld);
    PlaceLocal(Package(false, false));
    const std::vector<std::string> args = {"-local", "/mnt/pkg", "all"};
    auto t0 = std::chrono::steady_clock::now();
    RunResult full = RunUpdate(args);
    double dFull = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_TRUE(full.rebooted) << full.console;
    if (getenv("POWER_CUT_LOG")) std::printf("%s\n", full.log.c_str());
    FlashOldFirmware(m_programOld);
    options.extraArgs = {"--cut", "/var/log/update.log~nandwrite -p /dev/mtd6+5"};
    RunResult cut = RunUpdate(args);
    ASSERT_TRUE(cut.cut);
    options.extraArgs.clear();
    t0 = std::chrono::steady_clock::now();
    RunResult resume = RunUpdate(args);
    double dResume = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_TRUE(resume.rebooted) << resume.console;
    EXPECT_TRUE(Holds(kWebMtd, m_web));
    auto erases = [](const RunResult& r) {
        int n = 0;
        for (const std::string& l : devsim_test::Lines(r.log)) n += l.find("]/tmp/busybox flash_eraseall") != std::string::npos ? 1 : 0;
        return n;
    };
    std::printf("\nfull install: %.0f ms, %d partition erases (%llu blocks)\nresume after a cut in the web write: %.0f ms, "
                "%d partition erases (%llu blocks); %s\n",
                dFull, erases(full), static_cast<unsigned long long>((MtdSize(4) + MtdSize(5) + MtdSize(6)) / 0x20000), dResume,
                erases(resume), static_cast<unsigned long long>(MtdSize(6) / 0x20000),
                resume.log.substr(resume.log.find("erase cycles saved")).substr(0, 80).c_str());
    EXPECT_EQ(1, erases(resume)) << "only the web partition is erased again";
}

TEST_F(PowerCutTest, CtrlCDuringKernelAndProgramWritesLeavesNoPartitionErased)
{
    // Ctrl-C: SIGINT to the run's process group, the run in the foreground of the console, at
    // points of the kernel's and the program's erase and write; without and with a hand-over.
    std::map<std::string, int> tally;
    for (bool bTool : {false, true}) {
        PlaceLocal(Package(bTool, false));
        // After the text appears in the log, a delay in milliseconds.
        std::vector<std::pair<std::string, double>> points = {
            bTool ? std::pair<std::string, double>{"nandwrite -p /dev/mtd5", 5} : std::pair<std::string, double>{"flash_eraseall /dev/mtd4", 2}};
        std::mt19937 rng(bTool ? 11u : 13u);
        const char* kMarks[] = {"flash_eraseall /dev/mtd4", "nandwrite -p /dev/mtd4", "flash_eraseall /dev/mtd5",
                                "nandwrite -p /dev/mtd5"};
        for (int i = 0; i < Campaign() / 10; i++) {
            points.emplace_back(kMarks[i % 4], std::uniform_real_distribution<double>(0, 300)(rng));
        }
        for (const auto& [mark, dMs] : points) {
            FlashOldFirmware(m_programOld);
            RunResult r = RunCommand({FG_INTERRUPT, "/var/log/update.log", mark, std::to_string(dMs), "update", "-local",
                                      "/mnt/pkg", "all"});
            const std::string pszAt = mark + " +" + std::to_string(dMs);
            const std::string what = std::string(bTool ? "hand-over, " : "") + pszAt + "\n" + flash_e2e::Tail(r.console);
            tally[r.console.find("interrupt sent") != std::string::npos ? (r.rebooted ? "interrupted, rebooted" : "interrupted, stopped") : "not interrupted"]++;
            for (auto [iMtd, pOld, pNew] : {std::tuple{kKernelMtd, &m_kernelOld, &m_kernel},
                                            std::tuple{kProgramMtd, &m_programOld, &m_program},
                                            std::tuple{kWebMtd, &m_webOld, &m_web}}) {
                EXPECT_TRUE(Holds(iMtd, *pOld) || Holds(iMtd, *pNew)) << "mtd" << iMtd << " left without an image: " << what;
            }
            if (!Holds(kKernelMtd, m_kernel)) {
                EXPECT_FALSE(r.rebooted) << what;
            }
            if (r.console.find("interrupt sent") != std::string::npos && !r.rebooted) {
                // Stopped: the next run finishes.
                DropRoot();
                RunResult again = RunUpdate({"-local", "/mnt/pkg", "all"});
                EXPECT_TRUE(again.rebooted) << flash_e2e::Tail(again.console);
                EXPECT_TRUE(Holds(kKernelMtd, m_kernel) && Holds(kProgramMtd, m_program) && Holds(kWebMtd, m_web)) << what;
            }
            DropRoot();
        }
    }
    std::printf("\nCtrl-C during kernel and program writes:");
    for (const auto& [what, n] : tally) {
        std::printf(" %s %d;", what.c_str(), n);
    }
    std::printf("\n");
}

} // namespace
} // namespace run_e2e
