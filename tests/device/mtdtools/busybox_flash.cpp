// busybox-flash - the device's "/bin/busybox".
//
// Serves the flash applets itself and hands every other applet to the real
// busybox ("/bin/busybox.real"), unchanged:
//
//   busybox flashcp [-v] [-g FILE_OFFSET] [-l LENGTH] [-o FLASH_OFFSET] FILE DEVICE
//   busybox flash_eraseall [-q] DEVICE
//
// (or reached through links named flashcp / flash_eraseall).
//
// flashcp writes bytes [FILE_OFFSET, FILE_OFFSET + LENGTH) of FILE to DEVICE
// at FLASH_OFFSET and reads them back to verify; only that byte range of the
// device changes (each touched erase block is read, erased and written back
// with the new bytes). Without -l the rest of FILE is written. A bad block in
// the range is an error.
//
// flash_eraseall erases every erase block of DEVICE, skipping bad blocks.
#include "devtool.h"
#include "mtdio.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char *kRealBusybox = "/bin/busybox.real";

// The view points into path, so it is valid only as long as that string. A null path and a path
// ending in a slash both give an empty name; "/usr/sbin/flashcp" gives "flashcp".
std::string_view BaseName(const char *path)
{
    std::string_view p(path ? path : "");
    size_t slash = p.rfind('/');
    return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

int FlashcpUsage()
{
    std::fprintf(stderr,
                 "usage: flashcp [-v] [-g FILE_OFFSET] [-l LENGTH] [-o FLASH_OFFSET] FILE DEVICE\n");
    return 1;
}

// Options, file range and device range are all settled, and the new bytes are in memory, before
// the first erase, so a command refused for any of these leaves the flash as it was.
int Flashcp(int argc, char **argv)
{
    constexpr const char *kTool = "flashcp";
    uint64_t fileOffset = 0, length = 0, flashOffset = 0;
    bool lengthGiven = false, verbose = false;
    int opt;
    opterr = 0;
    // getopt keeps its position in globals. Scanning starts at 1 because main has already shifted
    // argv so that its entry 0 is the applet name.
    optind = 1;
    while ((opt = getopt(argc, argv, "vg:l:o:")) != -1) {
        switch (opt) {
        case 'v':
            verbose = true;
            break;
        case 'g':
            if (!mtdtools::ParseNumber(optarg, fileOffset)) return FlashcpUsage();
            break;
        case 'l':
            if (!mtdtools::ParseNumber(optarg, length)) return FlashcpUsage();
            lengthGiven = true;
            break;
        case 'o':
            if (!mtdtools::ParseNumber(optarg, flashOffset)) return FlashcpUsage();
            break;
        default:
            return FlashcpUsage();
        }
    }
    if (argc - optind != 2) return FlashcpUsage();
    const char *file = argv[optind];
    const char *device = argv[optind + 1];

    mtdtools::Fd in(::open(file, O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!in.ok() || ::fstat(in.get(), &st) != 0) {
        mtdtools::Err(kTool, "cannot open %s: %s", file, std::strerror(errno));
        return 1;
    }
    const uint64_t fileSize = static_cast<uint64_t>(st.st_size);
    // Written as a subtraction because fileOffset + length could wrap around 64 bits; the first
    // test keeps the subtraction itself from wrapping. With a 100-byte file and offset 10, a
    // length of 91 exceeds the remaining 90 and is refused.
    if (fileOffset > fileSize || (lengthGiven && length > fileSize - fileOffset)) {
        mtdtools::Err(kTool, "%s is too short for the requested range", file);
        return 1;
    }
    if (!lengthGiven) length = fileSize - fileOffset;

    mtdtools::MtdDevice dev;
    if (!dev.Open(kTool, device)) return 1;
    const mtdtools::MtdInfoUser &info = dev.Info();
    // The size is a 32-bit field, so a range that passes here lies below 4 GiB and the block
    // starts can later be cast to uint32_t without losing bits.
    if (flashOffset > info.size || length > info.size - flashOffset) {
        mtdtools::Err(kTool, "range 0x%llx+0x%llx does not fit %s (0x%x bytes)",
                      static_cast<unsigned long long>(flashOffset), static_cast<unsigned long long>(length), device,
                      info.size);
        return 1;
    }
    // Needed for an unaligned offset: with FLASH_OFFSET 0x1234 and length 0 the loop below would
    // still see start 0 < end 0x1234 and erase and rewrite block 0.
    if (length == 0) return 0;

    std::vector<unsigned char> data(static_cast<size_t>(length));
    if (!mtdtools::PreadFull(in.get(), data.data(), data.size(), fileOffset)) {
        mtdtools::Err(kTool, "short read from %s", file);
        return 1;
    }

    const uint32_t block = info.erasesize;
    std::vector<unsigned char> buf(block);
    const uint64_t end = flashOffset + length;
    // Rounds the first start down to its block. For offset 0x1234, length 0x20000 and 0x10000-byte
    // blocks, end is 0x21234 and the loop visits 0, 0x10000 and 0x20000.
    for (uint64_t start = flashOffset / block * block; start < end; start += block) {
        int bad = dev.IsBad(start);
        if (bad < 0) return 1;
        if (bad > 0) {
            mtdtools::Err(kTool, "bad block at 0x%llx inside the target range", static_cast<unsigned long long>(start));
            return 1;
        }
        // The erase below wipes the whole block, so bytes outside the requested range survive only
        // through this copy.
        if (!mtdtools::PreadFull(dev.Fd(), buf.data(), block, start)) {
            mtdtools::Err(kTool, "read error at 0x%llx on %s: %s", static_cast<unsigned long long>(start), device,
                          std::strerror(errno));
            return 1;
        }
        // Clips the range to this block. In the example above, block 0 takes 0xedcc bytes at
        // buffer position 0x1234, and block 0x20000 takes the last 0x1234 bytes, from data
        // position 0x1edcc.
        uint64_t from = start > flashOffset ? start : flashOffset;
        uint64_t to = start + block < end ? start + block : end;
        std::memcpy(buf.data() + (from - start), data.data() + (from - flashOffset), static_cast<size_t>(to - from));
        if (verbose) std::printf("Erasing and writing block at 0x%08llx\n", static_cast<unsigned long long>(start));
        // Flash has to be erased before it can take arbitrary new bytes. Erase prints its own
        // reason, so none is added here.
        if (!dev.Erase(static_cast<uint32_t>(start), block)) return 1;
        if (!mtdtools::PwriteFull(dev.Fd(), buf.data(), block, start)) {
            mtdtools::Err(kTool, "write error at 0x%llx on %s: %s", static_cast<unsigned long long>(start), device,
                          std::strerror(errno));
            return 1;
        }
    }

    // Verification covers only the requested range, not the old bytes that were put back around
    // it.
    std::vector<unsigned char> back(data.size());
    if (!mtdtools::PreadFull(dev.Fd(), back.data(), back.size(), flashOffset)) {
        mtdtools::Err(kTool, "read back of %s failed: %s", device, std::strerror(errno));
        return 1;
    }
    if (std::memcmp(back.data(), data.data(), data.size()) != 0) {
        mtdtools::Err(kTool, "verification of %s failed", device);
        return 1;
    }
    if (verbose) std::printf("Wrote and verified %llu bytes\n", static_cast<unsigned long long>(length));
    return 0;
}

int FlashEraseall(int argc, char **argv)
{
    constexpr const char *kTool = "flash_eraseall";
    bool quiet = false;
    int opt;
    opterr = 0;
    optind = 1;
    while ((opt = getopt(argc, argv, "q")) != -1) {
        if (opt != 'q') {
            std::fprintf(stderr, "usage: flash_eraseall [-q] DEVICE\n");
            return 1;
        }
        quiet = true;
    }
    if (argc - optind != 1) {
        std::fprintf(stderr, "usage: flash_eraseall [-q] DEVICE\n");
        return 1;
    }
    const char *device = argv[optind];
    mtdtools::MtdDevice dev;
    if (!dev.Open(kTool, device)) return 1;
    const mtdtools::MtdInfoUser &info = dev.Info();
    unsigned erased = 0, skipped = 0;
    // The loop advances only because Open refuses a device whose erasesize is 0.
    for (uint64_t start = 0; start < info.size; start += info.erasesize) {
        int bad = dev.IsBad(start);
        if (bad < 0) return 1;
        if (bad > 0) {
            std::printf("Skipping bad block at 0x%08llx\n", static_cast<unsigned long long>(start));
            ++skipped;
            continue;
        }
        // The first failed erase ends the run, leaving the later blocks as they were. Bad blocks
        // do not affect the exit status.
        if (!dev.Erase(static_cast<uint32_t>(start), info.erasesize)) return 1;
        ++erased;
    }
    // -q drops only this summary; the lines about skipped blocks are still printed.
    if (!quiet)
        std::printf("Erased %u blocks of %u Kibyte on %s, skipped %u bad blocks\n", erased, info.erasesize / 1024,
                    device, skipped);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    char **args = argv;
    int count = argc;
    std::string_view applet = BaseName(argv[0]);
    // Shifting by one makes "busybox flashcp ..." look like a call through a link named flashcp. A
    // bare "busybox" keeps its name and goes to the real program.
    if (applet == "busybox" || applet == "busybox-flash") {
        if (argc >= 2) {
            applet = BaseName(argv[1]);
            args = argv + 1;
            count = argc - 1;
        }
    }
    if (applet == "flashcp" || applet == "flash_eraseall") {
        const bool cp = applet == "flashcp";
        // Any result other than kProceed becomes the exit status at once, before the applet parses
        // its options or opens the device.
        if (int rc = devtool::Start(cp ? "flashcp" : "flash_eraseall", count, args); rc != devtool::kProceed)
            return rc;
        int rc = cp ? Flashcp(count, args) : FlashEraseall(count, args);
        std::fflush(stdout);
        return rc;
    }
    ::execv(kRealBusybox, argv);
    // Reached only when execv fails, since success replaces this process. It was given the
    // unshifted argv, so the real busybox sees the caller's own words. 127 is the shell's status
    // for a command that cannot be found.
    std::fprintf(stderr, "busybox: cannot run %s: %s\n", kRealBusybox, std::strerror(errno));
    return 127;
}
