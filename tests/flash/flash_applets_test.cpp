// The flash applets' command lines and failure paths that need no flash device: usage, number
// syntax, files that are not MTD devices, missing arguments, and the read/write helpers. The
// erase/write/verify work itself is tested on real MTD devices in the VM (tests/device).
#include "flash_applets.h"

#include "flash/flash_sandbox.h"

#include "mtd_abi.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

// A stand-in for an MTD driver whose answers the kernel's drivers do not give: bad-block queries
// that fail. It serves the MTD requests on the null device (1, 3) while g_iFakeMtdType is set;
// every other request goes to the kernel.
// Under AddressSanitizer an impossible allocation must fail as malloc does, not abort.
extern "C" const char* __asan_default_options()
{
    return "allocator_may_return_null=1";
}

namespace {
int g_iFakeMtdType = 0;         // MTD type the stand-in reports, 0: off
int g_iBadBlockErrno = 0;       // errno of every MEMGETBADBLOCK, 0: answer "good"
uint32_t g_ulWriteSize = 1;     // page size the stand-in reports
const char* g_pszEraseLog = ""; // each erased start is appended here
} // namespace

extern "C" int ioctl(int iFd, unsigned long ulRequest, ...) noexcept
{
    va_list ap;
    va_start(ap, ulRequest);
    void* pArg = va_arg(ap, void*);
    va_end(ap);
    struct stat st = {};
    const bool bFake = g_iFakeMtdType != 0 && fstat(iFd, &st) == 0 && S_ISCHR(st.st_mode) &&
                       st.st_rdev == makedev(1, 3);
    if (!bFake) {
        return static_cast<int>(syscall(SYS_ioctl, iFd, ulRequest, pArg));
    }
    if (ulRequest == MEMGETINFO) {
        auto* pstInfo = static_cast<mtd_info_user*>(pArg);
        *pstInfo = {};
        pstInfo->type = static_cast<uint8_t>(g_iFakeMtdType);
        pstInfo->size = 4 * 0x10000;
        pstInfo->erasesize = 0x10000;
        pstInfo->writesize = g_ulWriteSize;
        return 0;
    }
    if (ulRequest == MEMGETBADBLOCK) {
        errno = g_iBadBlockErrno;
        return g_iBadBlockErrno != 0 ? -1 : 0;
    }
    if (ulRequest == MEMERASE) {
        FILE* p = fopen(g_pszEraseLog, "a");
        fprintf(p, "%x\n", static_cast<erase_info_user*>(pArg)->start);
        fclose(p);
        return 0;
    }
    errno = ENOTTY;
    return -1;
}

namespace {

struct AppletRun {
    int iStatus = -1;
    std::string out;
    std::string err;
};

using flashtest::Slurp;

/// Runs the applet in a child process, as the program's dispatcher would.
AppletRun RunApplet(int (*pfnMain)(int, char**), std::vector<std::string> args)
{
    FILE* pOut = tmpfile();
    FILE* pErr = tmpfile();
    AppletRun run;
    pid_t pid = fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << strerror(errno);
        fclose(pOut);
        fclose(pErr);
        return run;
    }
    if (pid == 0) {
        dup2(fileno(pOut), 1);
        dup2(fileno(pErr), 2);
        std::vector<char*> argv;
        for (std::string& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        int iRet = pfnMain(static_cast<int>(args.size()), argv.data());
        fflush(nullptr);
        _exit(iRet);
    }
    int iWait = 0;
    EXPECT_EQ(waitpid(pid, &iWait, 0), pid);
    run.iStatus = WIFEXITED(iWait) ? WEXITSTATUS(iWait) : -1;
    run.out = Slurp(pOut);
    run.err = Slurp(pErr);
    fclose(pOut);
    fclose(pErr);
    return run;
}

class AppletTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char szTemplate[] = "/tmp/flash_applets_XXXXXX";
        ASSERT_NE(mkdtemp(szTemplate), nullptr);
        m_dir = szTemplate;
        m_file = m_dir + "/image.bin";
        FILE* p = fopen(m_file.c_str(), "w");
        fputs("0123456789", p);
        fclose(p);
        // The character device that is no MTD device: a node of the null device of the test's
        // own, so that what the applets do to their device never reaches the machine's
        // /dev/null. Without the right to make one (not root, a file system without device
        // nodes) the machine's own serves, which such a user cannot change.
        const std::string node = m_dir + "/null";
        if (mknod(node.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) {
            const int fd = open(node.c_str(), O_RDWR | O_CLOEXEC);
            if (fd >= 0) {
                close(fd);
                m_dev = node;
            } else {
                unlink(node.c_str());
            }
        }
    }
    void TearDown() override { (void)!system(("rm -rf --one-file-system " + m_dir).c_str()); }
    std::string m_dir;
    std::string m_file;
    std::string m_dev = "/dev/null";
};

/// What the kernel (or an emulator) answers an MTD request on the null device at path.
std::string NullIoctlError(const std::string& path)
{
    int fd = open(path.c_str(), O_RDWR);
    mtd_info_user stInfo = {};
    errno = 0;
    int iRet = ioctl(fd, MEMGETINFO, &stInfo);
    std::string text = iRet < 0 ? strerror(errno) : "none";
    close(fd);
    return text;
}

/// Writes a scratch file whole (no shell: nothing here depends on starting one).
bool WriteBytes(const std::string& path, const std::string& bytes)
{
    FILE* p = fopen(path.c_str(), "wb");
    if (p == nullptr) {
        return false;
    }
    const bool bOk = fwrite(bytes.data(), 1, bytes.size(), p) == bytes.size();
    return fclose(p) == 0 && bOk;
}

/// What the stand-in erased, one start a line; empty when nothing was.
std::string ReadEraseLog(const std::string& path)
{
    FILE* p = fopen(path.c_str(), "r");
    std::string erased = p != nullptr ? Slurp(p) : "";
    if (p != nullptr) {
        fclose(p);
    }
    return erased;
}

constexpr const char* kUsage = "Usage: flashcp [-v] -g file_offset -l file_length -o flash_offset\n";

TEST_F(AppletTest, FlashcpUsageForBadOptionsAndNumbers)
{
    const std::vector<std::vector<std::string>> cases = {
        {"flashcp", "-v", m_file, m_dev},
        {"flashcp", "-h"},
        {"flashcp", m_file, m_dev, "-g"},       // option without its value
        {"flashcp", "-l", "12x", m_file, m_dev}, // not a number
        {"flashcp", "-o", "0x100000000", m_file, m_dev}, // beyond 32 bits
        {"flashcp", "-g", "-1", m_file, m_dev},
        {"flashcp", "-l", "08", m_file, m_dev}, // leading 0 means octal: 8 is no digit
        {"flashcp", "-l", "\t5", m_file, m_dev}, // blanks before the number
        {"flashcp", "-g", "0x", m_file, m_dev},  // a prefix without digits
        {"flashcp", "-l", "", m_file, m_dev},
    };
    for (const auto& args : cases) {
        AppletRun run = RunApplet(UPDATE_FlashcpMain, args);
        EXPECT_EQ(run.iStatus, 1) << args[1];
        EXPECT_EQ(run.err, kUsage) << args[1];
        EXPECT_EQ(run.out, "") << args[1];
    }
}

TEST_F(AppletTest, FlashcpRefusesWhatIsNotAnMtdDevice)
{
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const std::string other = m_dir + "/other.bin";
    ASSERT_TRUE(WriteBytes(other, "0123456789"));
    const Case cases[] = {
        {{"flashcp", "-l", "0x4", "-g", "010", m_file, other}, "update: " + other + " is not a MTD flash device\n"},
        {{"flashcp", m_file, m_dev}, "update: " + m_dev + " is not a MTD flash device\n"},
        {{"flashcp", m_dir + "/missing", m_dev},
         "update: can't open '" + m_dir + "/missing' (error No such file or directory)\n"},
        {{"flashcp", m_file}, "update: can't open '' (error No such file or directory)\n"},
    };
    for (const Case& c : cases) {
        AppletRun run = RunApplet(UPDATE_FlashcpMain, c.args);
        EXPECT_EQ(run.iStatus, 1);
        EXPECT_EQ(run.err, c.err);
    }
    // The check happens before anything is written.
    FILE* p = fopen(other.c_str(), "r");
    char buf[16] = {};
    ASSERT_EQ(fread(buf, 1, sizeof(buf), p), 10u);
    fclose(p);
    EXPECT_STREQ(buf, "0123456789");
}

TEST_F(AppletTest, FlashEraseallRefusesWhatIsNotAnMtdDevice)
{
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const Case cases[] = {
        {{"flash_eraseall"}, "update: can't open '' (error No such file or directory)\n"},
        {{"flash_eraseall", m_file}, "update: " + m_file + ": not a char device\n"},
        {{"flash_eraseall", m_dev}, "update: ioctl 0x80204d01 failed (error " + NullIoctlError(m_dev) + ")\n"},
    };
    for (const Case& c : cases) {
        AppletRun run = RunApplet(UPDATE_FlashEraseallMain, c.args);
        EXPECT_EQ(run.iStatus, 1);
        EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(run.out, "");
    }
}

TEST_F(AppletTest, EraseallWithoutBadBlockSupportErasesNorButRefusesNand)
{
    const std::string eraseLog = m_dir + "/erased";
    g_pszEraseLog = eraseLog.c_str();
    struct Case {
        int iType;
        int iErrno;
        int iStatus;
        std::string erased;
        std::string err;
    };
    const Case cases[] = {
        {MTD_NORFLASH, EOPNOTSUPP, 0, "0\n10000\n20000\n30000\n", ""},
        {MTD_NANDFLASH, EOPNOTSUPP, 1, "", "update: bad block check not available\n"},
        {MTD_NORFLASH, EIO, 1, "", "update: MEMGETBADBLOCK error (error Input/output error)\n"},
    };
    for (const Case& c : cases) {
        unlink(eraseLog.c_str());
        g_iFakeMtdType = c.iType;
        g_iBadBlockErrno = c.iErrno;
        AppletRun run = RunApplet(UPDATE_FlashEraseallMain, {"flash_eraseall", m_dev});
        g_iFakeMtdType = 0;
        EXPECT_EQ(run.iStatus, c.iStatus) << c.iType;
        EXPECT_EQ(ReadEraseLog(eraseLog), c.erased) << c.iType;
        EXPECT_EQ(run.err, c.err) << c.iType;
    }
    // On NOR the check is switched off after the first refusal: the last line is the 100 % line.
    g_iFakeMtdType = MTD_NORFLASH;
    g_iBadBlockErrno = EOPNOTSUPP;
    AppletRun run = RunApplet(UPDATE_FlashEraseallMain, {"flash_eraseall", m_dev});
    g_iFakeMtdType = 0;
    EXPECT_NE(run.out.find("\rErasing 64 Kibyte @ 30000 - 75% complete.\rErasing 64 Kibyte @ 40000 - 100% complete.\n"),
              std::string::npos)
        << run.out;
}

// Whatever can be known before the erase is checked before it: a refused copy erases nothing.
// The stand-in is 4 blocks of 0x10000; the null device swallows writes and reads back nothing, so a
// copy that gets past the checks ends with a short read in its verify pass.
TEST_F(AppletTest, FlashcpRefusesBeforeErasingWhatCannotBeCopied)
{
    const std::string eraseLog = m_dir + "/erased";
    g_pszEraseLog = eraseLog.c_str();
    const std::string big = m_dir + "/big.bin";
    const std::string empty = m_dir + "/empty.bin";
    ASSERT_TRUE(WriteBytes(big, std::string(262145, '\0')));
    ASSERT_TRUE(WriteBytes(empty, ""));
    struct Case {
        std::vector<std::string> args; // after "flashcp"; then the null device
        uint32_t ulWriteSize;
        int iStatus;
        std::string erased;
        std::string err;
    };
    const Case cases[] = {
        {{big}, 1, 1, "", "update: 0x40001 bytes at 0x0 pass the end of " + m_dev + " (size 0x40000)\n"},
        {{"-o", "0x30000", "-l", "0x10001", big}, 1, 1, "",
         "update: 0x10001 bytes at 0x30000 pass the end of " + m_dev + " (size 0x40000)\n"},
        {{"-o", "0xffff0000", "-l", "0x20000", big}, 1, 1, "",
         "update: 0x20000 bytes at 0xffff0000 pass the end of " + m_dev + " (size 0x40000)\n"},
        {{"-o", "0x8000", "-l", "4", m_file}, 1, 1, "",
         "update: flash offset 0x8000 is not a multiple of the erase size 0x10000 of " + m_dev + "\n"},
        {{"-l", "4", m_file}, 0x800, 1, "",
         "update: length 0x4 is not a multiple of the page size 0x800 of " + m_dev + "\n"},
        {{"-g", "8", "-l", "4", m_file}, 1, 1, "",
         "update: '" + m_file + "' holds 10 bytes, fewer than offset 0x8 + length 0x4\n"},
        {{"-g", "0xffffffff", "-l", "0xffffffff", m_file}, 1, 1, "",
         "update: 0xffffffff bytes at 0x0 pass the end of " + m_dev + " (size 0x40000)\n"},
        {{"-l", "4", m_dir}, 1, 1, "", "update: can't read '" + m_dir + "' (error Is a directory)\n"},
        // Not faults: an empty copy does nothing wherever it points; a range that ends exactly
        // at the device end is copied.
        {{"-o", "0x8000", empty}, 0x800, 0, "", ""},
        {{"-o", "0x30000", "-l", "0x10000", big}, 0x800, 1, "30000\n", "update: short read\n"},
    };
    for (const Case& c : cases) {
        unlink(eraseLog.c_str());
        g_iFakeMtdType = MTD_NORFLASH;
        g_ulWriteSize = c.ulWriteSize;
        std::vector<std::string> args = {"flashcp"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back(m_dev);
        AppletRun run = RunApplet(UPDATE_FlashcpMain, args);
        g_iFakeMtdType = 0;
        g_ulWriteSize = 1;
        EXPECT_EQ(run.iStatus, c.iStatus) << c.err;
        EXPECT_EQ(ReadEraseLog(eraseLog), c.erased) << c.err;
        EXPECT_EQ(run.err, c.err);
    }
}

TEST(AppletHelpers, ReadsStopAtEndOfFileAndShortReadsAreReported)
{
    int aiPipe[2];
    ASSERT_EQ(pipe(aiPipe), 0);
    ASSERT_EQ(write(aiPipe[1], "abc", 3), 3);
    close(aiPipe[1]);
    char buf[10] = {};
    EXPECT_EQ(UPDATE_ReadFull(aiPipe[0], buf, sizeof(buf)), 3);
    EXPECT_EQ(UPDATE_ReadFull(aiPipe[0], buf, sizeof(buf)), 0);
    close(aiPipe[0]);
    EXPECT_EQ(UPDATE_ReadFull(-1, buf, sizeof(buf)), -1) << "an error with nothing read returns the error";
    EXPECT_EQ(UPDATE_WriteFull(-1, buf, sizeof(buf)), -1);

    AppletRun run = RunApplet(
        [](int, char**) {
            int fds[2];
            (void)!pipe(fds);
            (void)!write(fds[1], "abc", 3);
            close(fds[1]);
            char b[8];
            if (UPDATE_ReadOrDie(fds[0], b, 0) != 0) {
                return 2;
            }
            return UPDATE_ReadOrDie(fds[0], b, sizeof(b)) < 0 ? 1 : 0;
        },
        {"x"});
    EXPECT_EQ(run.iStatus, 1);
    EXPECT_EQ(run.err, "update: short read\n");
}

TEST(AppletHelpers, SeekAndMallocFailuresNameTheirCause)
{
    AppletRun run = RunApplet(
        [](int, char**) {
            int fds[2];
            (void)!pipe(fds);
            UPDATE_SeekOrDie(fds[0], 4096, SEEK_SET);
            UPDATE_SeekOrDie(fds[0], 0, SEEK_END);
            free(UPDATE_MallocOrDie(0)); // a zero size is no failure, whatever malloc gives
            return UPDATE_MallocOrDie(SIZE_MAX) == nullptr ? 1 : 0;
        },
        {"x"});
    EXPECT_EQ(run.iStatus, 1);
    // A sanitizer's own warning lines ("==pid==...") are not the applet's.
    std::string err;
    for (size_t ulPos = 0; ulPos < run.err.size();) {
        size_t ulEnd = run.err.find('\n', ulPos);
        ulEnd = (ulEnd == std::string::npos) ? run.err.size() : ulEnd + 1;
        if (run.err.compare(ulPos, 2, "==") != 0) {
            err += run.err.substr(ulPos, ulEnd - ulPos);
        }
        ulPos = ulEnd;
    }
    EXPECT_EQ(err, "update: lseek(4096) (error Illegal seek)\nupdate: lseek (error Illegal seek)\n"
                   "update: out-of-memory\n");
}

} // namespace
