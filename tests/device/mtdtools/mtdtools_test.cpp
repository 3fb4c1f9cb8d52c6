// The device's MTD-writing tools on the kernel's real MTD stack. Runs inside
// the MTD test VM: devvm --nand --badblocks=mtd4:1,mtd6:0 --nor
// (board NAND mtd0..mtd7 with bad blocks, NOR-like RAM device mtd8).
#include "devtool.h"
#include "mtd_user.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace mtdtools;

namespace {

// 128 KiB, which is 64 pages of 2 KiB. Expected positions in the tests are computed from these two
// constants, while erasing uses the geometry the device reports.
constexpr uint32_t kNandBlock = 0x20000;
constexpr uint32_t kNorBlock = 0x10000;
const std::string kBin = MTDTOOLS_BIN_DIR;

using Bytes = std::vector<unsigned char>;

// The first term repeats every 256 bytes; the shifted index changes it for each 2 KiB page, so a
// page that lands in a neighbour's place is noticed. With salt 3, byte 0 is 3 and byte 2048 is 2.
Bytes Pattern(size_t n, unsigned salt)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>((i * 7 + salt) ^ (i >> 11));
    return b;
}

// A status of -1 means that the output file could not be made and nothing was run.
struct Result {
    int status = -1;
    std::string output; // standard output and standard error
};

// Runs path with argv (argv[0] given), capturing its output.
Result RunProgram(const std::string &path, const std::vector<std::string> &argv)
{
    // The file loses its name at once and lives on through the descriptor, so nothing has to be
    // removed if a test stops early.
    char tmpl[] = "/tmp/mtdtools-out.XXXXXX";
    int out = ::mkstemp(tmpl);
    Result r;
    if (out < 0) return r;
    ::unlink(tmpl);
    // Child and parent share one open file, including its position. Both output streams therefore
    // append in order, and the parent has to rewind before it reads.
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out, 1);
        ::dup2(out, 2);
        // execv wants a null-terminated array of non-const pointers. The strings belong to argv,
        // which stays alive until the exec. If the exec fails, _exit ends the child without
        // running the test program's own cleanup, and 126 becomes the status.
        std::vector<char *> args;
        for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        ::execv(path.c_str(), args.data());
        ::_exit(126);
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
    // A program killed by a signal is reported the way a shell does it: 128 plus the signal
    // number, so SIGSEGV (11) gives 139.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    ::lseek(out, 0, SEEK_SET);
    char buf[4096];
    ssize_t n;
    while ((n = ::read(out, buf, sizeof buf)) > 0) r.output.append(buf, static_cast<size_t>(n));
    ::close(out);
    return r;
}

Result Tool(const std::string &name, std::vector<std::string> args)
{
    args.insert(args.begin(), name);
    return RunProgram(kBin + "/" + name, args);
}

// "busybox APPLET ARGS..." as the device's /bin/busybox.
Result Busybox(std::vector<std::string> args)
{
    // argv[0] is "busybox" although the file is called busybox-flash, so the program takes the
    // applet from the next argument.
    args.insert(args.begin(), "busybox");
    return RunProgram(kBin + "/busybox-flash", args);
}

// The tests' own view of a device. It uses plain system calls instead of the tools' MtdDevice, so
// an error in that class cannot hide itself from the checks.
class Mtd {
public:
    explicit Mtd(const std::string &path) : path_(path), fd_(::open(path.c_str(), O_RDWR))
    {
        if (fd_ >= 0) ::ioctl(fd_, kMemGetInfo, &info_);
    }
    ~Mtd() { if (fd_ >= 0) ::close(fd_); }
    // info_ starts zeroed and stays so when the ioctl fails, so the size tells whether the
    // geometry was read.
    bool ok() const { return fd_ >= 0 && info_.size != 0; }
    const MtdInfoUser &info() const { return info_; }
    // A failing ioctl returns -1 and counts as good, which is what a device without bad block
    // support needs.
    bool IsBad(uint64_t off) const
    {
        int64_t o = static_cast<int64_t>(off);
        return ::ioctl(fd_, kMemGetBadBlock, &o) > 0;
    }
    // Erases every good block.
    void EraseAll() const
    {
        for (uint32_t s = 0; s < info_.size; s += info_.erasesize) {
            if (IsBad(s)) continue;
            EraseInfoUser e{s, info_.erasesize};
            // ASSERT_EQ returns from this method only; the calling test carries on with the
            // failure recorded. It also requires the method to return void.
            ASSERT_EQ(::ioctl(fd_, kMemErase, &e), 0) << path_ << " at " << s << ": " << std::strerror(errno);
        }
    }
    // The result is shorter than n after a short read, such as at the device's end, and empty
    // after an error.
    Bytes Read(uint64_t off, size_t n) const
    {
        Bytes b(n);
        ssize_t r = ::pread(fd_, b.data(), n, static_cast<off_t>(off));
        b.resize(r < 0 ? 0 : static_cast<size_t>(r));
        return b;
    }
    // The target must have been erased. On NAND, offset and size must also be whole pages.
    bool Write(uint64_t off, const Bytes &b) const
    {
        return ::pwrite(fd_, b.data(), b.size(), static_cast<off_t>(off)) == static_cast<ssize_t>(b.size());
    }

private:
    std::string path_;
    int fd_;
    MtdInfoUser info_{};
};

// Also true for an empty vector, so the caller has to make sure that something was read.
bool AllFF(const Bytes &b)
{
    return std::all_of(b.begin(), b.end(), [](unsigned char c) { return c == 0xff; });
}

// Nothing checks the bounds: off + n must not exceed the size of b.
Bytes Slice(const Bytes &b, size_t off, size_t n)
{
    return Bytes(b.begin() + static_cast<long>(off), b.begin() + static_cast<long>(off + n));
}

// A file that does not exist gives no lines, so a journal that was never written compares as
// empty.
std::vector<std::string> ReadLines(const std::string &path)
{
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

// Each test works with its own state directory. The tools find it through the environment
// variable, which they inherit across fork and exec, so one test's journal does not show up in
// another's.
class MtdTools : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/mtdtools-state.XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        state_ = tmpl;
        ::setenv("DEVTOOL_STATE_DIR", state_.c_str(), 1);
        image_ = state_ + "/image.bin";
        // 656137 bytes: five NAND blocks and a 777-byte tail that ends inside a page, so runs
        // without -l have an uneven end.
        imageData_ = Pattern(5 * kNandBlock + 777, 3);
        // The temporary stream is closed at the end of this statement, so the whole image is on
        // disk before a tool opens it.
        std::ofstream(image_, std::ios::binary)
            .write(reinterpret_cast<const char *>(imageData_.data()), static_cast<std::streamsize>(imageData_.size()));
    }
    void TearDown() override
    {
        std::string cmd = "rm -rf '" + state_ + "'";
        (void)std::system(cmd.c_str());
    }
    std::vector<std::string> Journal() const { return ReadLines(state_ + "/journal"); }
    std::vector<std::string> Failed() const { return ReadLines(state_ + "/failed"); }

    std::string state_;
    std::string image_;
    Bytes imageData_;
};

TEST_F(MtdTools, NandwriteWritesExactlyTheRangePagePadded)
{
    // The offsets need not be page-aligned, because they apply to the file; on the device the data
    // begins at 0. With length 5000, three pages are written and the last 1144 bytes of the third
    // are padding.
    struct Case {
        const char *form;
        uint64_t offset;
        long length; // -1: no -l, the rest of the file
        const char *why;
    } cases[] = {
        {"-p", 0, 2048, "one whole page"},
        {"-p", 1000, 5000, "partial last page is padded"},
        {"-o", 3, 1, "a single byte"},
        {"-p", 4096, 3 * kNandBlock + 100, "spans four erase blocks"},
        {"-o", 2 * kNandBlock, -1, "rest of the file"},
        {"-p", 17, 0, "nothing"},
    };
    Mtd dev("/dev/mtd3");
    ASSERT_TRUE(dev.ok());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        // Without this, the previous case's data would still be there and a page would be
        // programmed twice with different bytes.
        dev.EraseAll();
        std::vector<std::string> args = {c.form, "/dev/mtd3", "-g", std::to_string(c.offset)};
        if (c.length >= 0) args.insert(args.end(), {"-l", std::to_string(c.length)});
        args.insert(args.end(), {"-m", image_});
        Result r = Tool("nandwrite", args);
        ASSERT_EQ(r.status, 0) << r.output;
        const size_t len = c.length >= 0 ? static_cast<size_t>(c.length) : imageData_.size() - c.offset;
        // Reads two blocks beyond the range, so both the padding and the untouched blocks after it
        // are checked.
        Bytes got = dev.Read(0, len + 2 * kNandBlock);
        EXPECT_EQ(Slice(got, 0, len), Slice(imageData_, c.offset, len));
        EXPECT_TRUE(AllFF(Slice(got, len, got.size() - len))) << "bytes past the range changed";
    }
    std::vector<std::string> journal = Journal();
    ASSERT_EQ(journal.size(), std::size(cases));
    // Entry 1 belongs to the second case. The journal holds the tool's name and its arguments
    // joined by single spaces.
    EXPECT_EQ(journal[1], "nandwrite -p /dev/mtd3 -g 1000 -l 5000 -m " + image_);
}

TEST_F(MtdTools, NandwriteSkipsBadBlocks)
{
    Mtd dev("/dev/mtd4"); // block 1 is bad
    ASSERT_TRUE(dev.ok());
    // Checks the VM's setup first: without this bad block the test would prove nothing about
    // skipping.
    ASSERT_TRUE(dev.IsBad(kNandBlock));
    dev.EraseAll();
    // Needs four good blocks, so the skipped one falls in the middle and the data must resume
    // after it.
    const size_t len = 3 * kNandBlock + 500;
    Result r = Tool("nandwrite", {"-p", "/dev/mtd4", "-g", "0", "-l", std::to_string(len), "-m", image_});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("Skipping bad block at 0x00020000"), std::string::npos) << r.output;
    EXPECT_TRUE(dev.IsBad(kNandBlock)) << "the bad block lost its mark";
    // Data runs on in the next good block: 0, then 2, 3, 4.
    EXPECT_EQ(dev.Read(0, kNandBlock), Slice(imageData_, 0, kNandBlock));
    EXPECT_EQ(dev.Read(2 * kNandBlock, kNandBlock), Slice(imageData_, kNandBlock, kNandBlock));
    EXPECT_EQ(dev.Read(3 * kNandBlock, kNandBlock), Slice(imageData_, 2 * kNandBlock, kNandBlock));
    Bytes last = dev.Read(4 * kNandBlock, kNandBlock);
    EXPECT_EQ(Slice(last, 0, 500), Slice(imageData_, 3 * kNandBlock, 500));
    EXPECT_TRUE(AllFF(Slice(last, 500, kNandBlock - 500)));
}

TEST_F(MtdTools, NandwriteRefusesWhatItCannotWrite)
{
    // An ordinary file can be opened for reading and writing, so the refusal has to come from the
    // check of what kind of file it is.
    const std::string plain = state_ + "/plain-file";
    std::ofstream(plain) << "not a device";
    struct Case {
        std::vector<std::string> args;
        const char *why;
    } cases[] = {
        {{"-p", "/dev/mtd2", "-g", "10", "-l", std::to_string(imageData_.size()), "-m", image_},
         "range past the end of the file"},
        {{"-p", "/dev/mtd7", "-g", "0", "-l", std::to_string(2 * kNandBlock), "-m", image_},
         "more data than the partition holds"},
        {{"-p", plain, "-g", "0", "-l", "10", "-m", image_}, "target is not an MTD device"},
        {{"-p", "/dev/mtd2", "-g", "0", "-l", "10"}, "no input file"},
        {{"-p", "/dev/mtd2", "-g", "zero", "-l", "10", "-m", image_}, "offset is not a number"},
        {{"-p", "/dev/mtd2", "-g", "0", "-l", "10", "-m", state_ + "/missing"}, "input file missing"},
    };
    // Erased beforehand so that a stray write by one of the cases aimed at mtd2 shows up as a byte
    // other than 0xff.
    Mtd dev("/dev/mtd2");
    ASSERT_TRUE(dev.ok());
    dev.EraseAll();
    for (const Case &c : cases) {
        Result r = Tool("nandwrite", c.args);
        EXPECT_NE(r.status, 0) << c.why;
        EXPECT_FALSE(r.output.empty()) << c.why << ": no reason printed";
    }
    EXPECT_TRUE(AllFF(dev.Read(0, dev.info().size))) << "a refused write touched mtd2";
}

TEST_F(MtdTools, PlantedFailureFailsExactlyTheNextKCalls)
{
    // Each tool's failed calls leave the flash as it was; the call after
    // them does the work. flash_eraseall is reached through "busybox".
    struct Case {
        std::string tool;
        int k;
        int status;
        const char *device;
        std::vector<std::string> args;
        bool erases; // the work erases a written device, else it writes an erased one
    } cases[] = {
        {"nandwrite", 2, 1, "/dev/mtd3", {"-p", "/dev/mtd3", "-g", "5", "-l", "3000", "-m", image_}, false},
        {"nandwrite_mboot", 1, 9, "/dev/mtd1", {"-g", "5", "-l", "3000", "-m", image_}, false},
        {"flash_eraseall", 3, 2, "/dev/mtd2", {"flash_eraseall", "/dev/mtd2"}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.tool);
        Mtd dev(c.device);
        ASSERT_TRUE(dev.ok());
        dev.EraseAll();
        const Bytes written = Pattern(kNandBlock, 99);
        // An eraser needs something to erase: on a blank device a failed call and a successful one
        // would look the same.
        if (c.erases) { ASSERT_TRUE(dev.Write(0, written)); }
        const Bytes before = dev.Read(0, kNandBlock);
        // For flash_eraseall the arguments already begin with the applet name, which Busybox needs
        // in second place.
        auto call = [&] { return c.tool == "flash_eraseall" ? Busybox(c.args) : Tool(c.tool, c.args); };
        // Arms the next k calls of this tool. The loop uses them up, and the call after it must
        // succeed with no further preparation.
        ASSERT_TRUE(devtool::PlantFailure(c.tool, c.k, c.status));
        for (int i = 0; i < c.k; ++i) {
            Result r = call();
            EXPECT_EQ(r.status, c.status) << "call " << i;
            EXPECT_EQ(dev.Read(0, kNandBlock), before) << "a failed call changed flash";
        }
        Result r = call();
        EXPECT_EQ(r.status, 0) << r.output;
        if (c.erases) {
            EXPECT_TRUE(AllFF(dev.Read(0, kNandBlock)));
        } else {
            EXPECT_EQ(dev.Read(0, 3000), Slice(imageData_, 5, 3000));
        }
    }
    // The three cases make 2+1, 1+1 and 3+1 calls, nine in all, of which 2+1+3 = 6 fail.
    EXPECT_EQ(Journal().size(), 9u) << "every call is journalled, failed or not";
    std::vector<std::string> failed = Failed();
    ASSERT_EQ(failed.size(), 6u);
    // rfind with position 0 can match only at the start, so a result of 0 means that the line
    // begins with this text. Entries 0 and 1 belong to nandwrite, 2 to nandwrite_mboot and 3 to 5
    // to flash_eraseall.
    EXPECT_EQ(failed[0].rfind("nandwrite -p /dev/mtd3", 0), 0u);
    EXPECT_EQ(failed[2].rfind("nandwrite_mboot -g 5", 0), 0u);
    EXPECT_EQ(failed[5], "flash_eraseall /dev/mtd2");
}

TEST_F(MtdTools, NandwriteStoppedPartWayLeavesItsPagesAndARewriteCompletesTheRange)
{
    // 70 pages: one whole erase block (64 pages of 2 KiB) and 6 pages of the next.
    constexpr long kPages = 70;
    constexpr size_t kPage = 2048;
    // 393316 bytes take 193 pages, well beyond the 70 after which the write is to fail.
    const size_t len = 3 * kNandBlock + 100;
    Mtd dev("/dev/mtd3");
    ASSERT_TRUE(dev.ok());
    // The page arithmetic in this test holds only for this write size.
    ASSERT_EQ(dev.info().writesize, kPage);
    dev.EraseAll();
    const std::vector<std::string> args = {"-p", "/dev/mtd3", "-l", std::to_string(len), "-m", image_};
    // One failing call, which stops after 70 pages with exit status 5.
    ASSERT_TRUE(devtool::PlantPartialFailure("nandwrite", 1, kPages, 5));
    Result r = Tool("nandwrite", args);
    EXPECT_EQ(r.status, 5);
    // 70 pages of 2048 bytes are 143360, or 0x23000: the address of the first page that is not
    // written.
    EXPECT_NE(r.output.find("write error at 0x23000"), std::string::npos) << r.output;
    Bytes got = dev.Read(0, len + kNandBlock);
    EXPECT_EQ(Slice(got, 0, kPages * kPage), Slice(imageData_, 0, kPages * kPage));
    EXPECT_TRUE(AllFF(Slice(got, kPages * kPage, got.size() - kPages * kPage))) << "pages past the failure written";
    EXPECT_EQ(Failed().size(), 1u);

    // The writer's retry runs over the pages already written (the same bytes), without an erase.
    r = Tool("nandwrite", args);
    // The planted failure covered a single call, so this one runs to the end.
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(dev.Read(0, len), Slice(imageData_, 0, len));

    // A range no longer than the planted page count is written whole.
    dev.EraseAll();
    // The failure strikes on the write after the 70th page. This range ends exactly there, so the
    // planted failure must not show.
    ASSERT_TRUE(devtool::PlantPartialFailure("nandwrite", 1, kPages, 5));
    r = Tool("nandwrite", {"-p", "/dev/mtd3", "-l", std::to_string(kPages * kPage), "-m", image_});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(dev.Read(0, kPages * kPage), Slice(imageData_, 0, kPages * kPage));
}

TEST_F(MtdTools, NandwriteMbootWritesTheBootLoaderPartition)
{
    Mtd boot("/dev/mtd1");
    ASSERT_TRUE(boot.ok());
    boot.EraseAll();
    // No -p here: the tool has its device built in. 300000 bytes fill two blocks and end 37856
    // bytes into the third, which is why three blocks are read back.
    Result r = Tool("nandwrite_mboot", {"-g", "4096", "-l", "300000", "-m", image_});
    ASSERT_EQ(r.status, 0) << r.output;
    Bytes got = boot.Read(0, 3 * kNandBlock);
    EXPECT_EQ(Slice(got, 0, 300000), Slice(imageData_, 4096, 300000));
    EXPECT_TRUE(AllFF(Slice(got, 300000, got.size() - 300000)));
}

TEST_F(MtdTools, FlashEraseallErasesEveryGoodBlockAndSkipsBadOnes)
{
    for (const char *path : {"/dev/mtd6", "/dev/mtd8"}) { // mtd6 block 0 bad; mtd8 has no bad block support
        SCOPED_TRACE(path);
        Mtd dev(path);
        ASSERT_TRUE(dev.ok());
        dev.EraseAll();
        const uint32_t blk = dev.info().erasesize;
        for (uint32_t s = 0; s < dev.info().size; s += blk) {
            // Every good block gets data first, so a block that the tool missed cannot pass as
            // erased.
            if (!dev.IsBad(s)) { ASSERT_TRUE(dev.Write(s, Pattern(blk, s))); }
        }
        Result r = Busybox({"flash_eraseall", path});
        ASSERT_EQ(r.status, 0) << r.output;
        for (uint32_t s = 0; s < dev.info().size; s += blk) {
            if (!dev.IsBad(s)) { ASSERT_TRUE(AllFF(dev.Read(s, blk))) << "block at " << s << " not erased"; }
        }
        if (std::string(path) == "/dev/mtd6") {
            // Erasing must not clear the bad block mark.
            EXPECT_TRUE(dev.IsBad(0));
            EXPECT_NE(r.output.find("Skipping bad block at 0x00000000"), std::string::npos) << r.output;
        }
    }
    // The word "busybox" is absent because main passes on the arguments from the applet name
    // onwards.
    EXPECT_EQ(Journal(), (std::vector<std::string>{"flash_eraseall /dev/mtd6", "flash_eraseall /dev/mtd8"}));
}

TEST_F(MtdTools, FlashcpChangesExactlyTheRequestedRange)
{
    // Reached as "busybox flashcp" and through a link named flashcp.
    const std::string link = state_ + "/flashcp";
    // The link sits in the state directory and is removed with it. In this form the applet comes
    // from argv[0], without an argument shift.
    ASSERT_EQ(::symlink((kBin + "/busybox-flash").c_str(), link.c_str()), 0);
    // The second case ends at 0x21234 and so touches blocks 0, 1 and 2. The third has 777 bytes
    // left in the file, 10 of which fall in block 2 and 767 in block 3. The last one needs a
    // device of exactly 16 MiB.
    struct Case {
        bool viaLink;
        uint64_t fileOffset;
        long length; // -1: no -l
        uint64_t flashOffset;
        const char *why;
    } cases[] = {
        {false, 0, 100, kNorBlock, "short range at a block start"},
        {true, 333, 2 * kNorBlock, 0x1234, "unaligned, crosses block boundaries"},
        {false, 5 * kNandBlock, -1, 3 * kNorBlock - 10, "rest of the file"},
        {true, 1, 1, 0xffffff, "last byte of the device"},
    };
    Mtd dev("/dev/mtd8");
    ASSERT_TRUE(dev.ok());
    const uint32_t size = dev.info().size;
    const Bytes before = Pattern(size, 11);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        dev.EraseAll();
        // The whole device is filled, so bytes that flashcp failed to put back after an erase
        // would differ from the expected image.
        ASSERT_TRUE(dev.Write(0, before));
        std::vector<std::string> args = {"flashcp", "-g", std::to_string(c.fileOffset)};
        if (c.length >= 0) args.insert(args.end(), {"-l", std::to_string(c.length)});
        args.insert(args.end(), {"-o", std::to_string(c.flashOffset), image_, "/dev/mtd8"});
        Result r = c.viaLink ? RunProgram(link, args) : Busybox(args);
        ASSERT_EQ(r.status, 0) << r.output;
        const size_t len = c.length >= 0 ? static_cast<size_t>(c.length) : imageData_.size() - c.fileOffset;
        // The expected device is the old content with only the requested range replaced, and it is
        // compared from the first byte to the last.
        Bytes expect = before;
        std::copy_n(imageData_.begin() + static_cast<long>(c.fileOffset), len,
                    expect.begin() + static_cast<long>(c.flashOffset));
        EXPECT_TRUE(dev.Read(0, size) == expect) << "device differs outside or inside the range";
    }
    std::vector<std::string> journal = Journal();
    ASSERT_EQ(journal.size(), std::size(cases));
    // The numbers appear as they were passed, in decimal: 131072 is two NOR blocks and 4660 is
    // 0x1234.
    EXPECT_EQ(journal[1], "flashcp -g 333 -l 131072 -o 4660 " + image_ + " /dev/mtd8");
}

TEST_F(MtdTools, FlashcpRefusesRangesThatDoNotFit)
{
    Mtd dev("/dev/mtd8");
    ASSERT_TRUE(dev.ok());
    dev.EraseAll();
    // The first case asks for 16 bytes where 8 are left on the device; the second asks for the
    // full file length from offset 10, which is 10 bytes too many.
    struct Case {
        std::vector<std::string> args;
        const char *why;
    } cases[] = {
        {{"flashcp", "-g", "0", "-l", "16", "-o", std::to_string(dev.info().size - 8), image_, "/dev/mtd8"},
         "past the end of the device"},
        {{"flashcp", "-g", "10", "-l", std::to_string(imageData_.size()), "-o", "0", image_, "/dev/mtd8"},
         "past the end of the file"},
        {{"flashcp", "-x", image_, "/dev/mtd8"}, "unknown option"},
        {{"flashcp", image_}, "no device"},
    };
    for (const Case &c : cases) {
        Result r = Busybox(c.args);
        EXPECT_NE(r.status, 0) << c.why;
    }
    EXPECT_TRUE(AllFF(dev.Read(0, dev.info().size)));
    // A bad block inside the range is an error, not a silent skip.
    Mtd bad("/dev/mtd6");
    // The range fits both file and device, so the only reason left to refuse is the bad block 0 of
    // mtd6.
    Result r = Busybox({"flashcp", "-l", "10", "-o", "0", image_, "/dev/mtd6"});
    EXPECT_NE(r.status, 0) << r.output;
}

TEST_F(MtdTools, BusyboxHandsOtherAppletsToTheRealBusybox)
{
    // The VM's root is a throw-away overlay, so the device's layout can be
    // made here: /bin/busybox.real is Debian's busybox.
    ::unlink("/bin/busybox.real");
    ASSERT_EQ(::symlink("/bin/busybox", "/bin/busybox.real"), 0) << std::strerror(errno);
    // The arguments are handed over unchanged, so the real busybox finds its applet in argv[1] as
    // usual.
    Result r = Busybox({"echo", "hello", "from busybox"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "hello from busybox\n");
    r = Busybox({"false"});
    // exec replaces the process, so the applet's own exit status reaches the caller.
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Journal().empty()) << "other applets are not journalled";
    ::unlink("/bin/busybox.real");
}

TEST_F(MtdTools, UbiupdatevolReplacesTheVolumeContents)
{
    // Attach the erased mtd3 to UBI and make one dynamic volume on it.
    Mtd part("/dev/mtd3");
    ASSERT_TRUE(part.ok());
    part.EraseAll();
    int ctrl = ::open("/dev/ubi_ctrl", O_RDWR);
    ASSERT_GE(ctrl, 0) << std::strerror(errno);
    // The order matters: attach the partition, create the volume, update it, and detach only when
    // the UBI descriptors are closed.
    UbiAttachReq att{};
    att.ubi_num = kUbiDevNumAuto;
    att.mtd_num = 3;
    ASSERT_EQ(::ioctl(ctrl, kUbiIocAtt, &att), 0) << std::strerror(errno);
    // With the automatic number requested, the kernel writes the one it chose back into the
    // structure, and the device names below are built from it.
    const int32_t ubiNum = att.ubi_num;
    const std::string ubiDev = "/dev/ubi" + std::to_string(ubiNum);
    int ubi = ::open(ubiDev.c_str(), O_RDWR);
    ASSERT_GE(ubi, 0) << ubiDev << ": " << std::strerror(errno);
    UbiMkvolReq mk{};
    // A fixed volume id, so that the volume's device name is known to end in "_0".
    mk.vol_id = 0;
    mk.alignment = 1;
    mk.bytes = 1 << 20;
    mk.vol_type = kUbiDynamicVolume;
    std::strcpy(mk.name, "tvconfig");
    // The length excludes the terminating null.
    mk.name_len = static_cast<int16_t>(std::strlen(mk.name));
    ASSERT_EQ(::ioctl(ubi, kUbiIocMkVol, &mk), 0) << std::strerror(errno);
    ::close(ubi);
    const std::string vol = ubiDev + "_0";

    Result r = Tool("ubiupdatevol", {vol, "--skip", "100", "-s", "70000", image_});
    ASSERT_EQ(r.status, 0) << r.output;
    int v = ::open(vol.c_str(), O_RDONLY);
    ASSERT_GE(v, 0);
    Bytes got(70000);
    ASSERT_EQ(::read(v, got.data(), got.size()), 70000);
    ::close(v);
    EXPECT_EQ(got, Slice(imageData_, 100, 70000));

    // A range past the end of the file is refused before the volume is touched.
    r = Tool("ubiupdatevol", {vol, "--skip", "100", "-s", std::to_string(imageData_.size()), image_});
    EXPECT_NE(r.status, 0);
    // A refused call is journalled too, so it is the last entry.
    EXPECT_EQ(Journal().back(), "ubiupdatevol " + vol + " --skip 100 -s " + std::to_string(imageData_.size()) + " " +
                                    image_);

    // Detaching gives mtd3 back to the other tests. The kernel refuses it while a volume is open,
    // so v has to be closed first.
    int32_t num = ubiNum;
    EXPECT_EQ(::ioctl(ctrl, kUbiIocDet, &num), 0) << std::strerror(errno);
    ::close(ctrl);
}

} // namespace
