// MTD device access shared by the device's flash tools.
#include "mtdio.h"

#include "devtool.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace mtdtools {

Fd::~Fd()
{
    if (fd_ >= 0) ::close(fd_);
}

// Takes ownership of fd and closes the one held before, so fd must not be the descriptor already
// held. A negative value leaves the object empty.
void Fd::reset(int fd)
{
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

// A message longer than 1023 characters is cut by vsnprintf, but the newline is still printed.
void Err(const char *tool, const char *fmt, ...)
{
    char msg[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    std::fprintf(stderr, "%s: %s\n", tool, msg);
}

bool ParseNumber(const char *text, uint64_t &value)
{
    // Signs are refused here because strtoull accepts them: "-1" would come back as the largest
    // 64-bit value.
    if (text == nullptr || *text == '\0' || *text == '-' || *text == '+') return false;
    // strtoull reports overflow through errno and returns a value that is also a legal number, so
    // errno has to be cleared first. Base 0 reads "0x1f" as 31 and "010" as 8; "12k" fails because
    // text is left over. On failure value keeps its old content.
    errno = 0;
    char *end = nullptr;
    unsigned long long v = std::strtoull(text, &end, 0);
    if (errno != 0 || end == text || *end != '\0') return false;
    value = v;
    return true;
}

// A single read may return less than asked, hence the loop. After a failure the file position has
// moved past whatever was read. End of file does not set errno, so callers should not rely on it
// for the reason.
bool ReadFull(int fd, void *buf, size_t n)
{
    auto *p = static_cast<char *>(buf);
    while (n > 0) {
        ssize_t r = ::read(fd, p, n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// A return of 0 counts as failure, which keeps the loop from spinning without progress. Bytes
// written before a failure stay written. The descriptor's file position is neither used nor moved.
bool PwriteFull(int fd, const void *buf, size_t n, uint64_t off)
{
    auto *p = static_cast<const char *>(buf);
    while (n > 0) {
        ssize_t w = ::pwrite(fd, p, n, static_cast<off_t>(off));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
        off += static_cast<uint64_t>(w);
    }
    return true;
}

bool PreadFull(int fd, void *buf, size_t n, uint64_t off)
{
    auto *p = static_cast<char *>(buf);
    while (n > 0) {
        ssize_t r = ::pread(fd, p, n, static_cast<off_t>(off));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
        off += static_cast<uint64_t>(r);
    }
    return true;
}

// The path is copied, but only the pointer to tool is kept for later messages, so that string must
// outlive the device object.
bool MtdDevice::Open(const char *tool, const char *path)
{
    tool_ = tool;
    path_ = path;
    fd_.reset(::open(path, O_RDWR | O_CLOEXEC));
    if (!fd_.ok()) {
        Err(tool, "cannot open %s: %s", path, std::strerror(errno));
        return false;
    }
    struct stat st {};
    // The tests run left to right, so the ioctl is sent only to a character device. It fills
    // info_, on which the other methods depend.
    if (::fstat(fd_.get(), &st) != 0 || !S_ISCHR(st.st_mode) ||
        ::ioctl(fd_.get(), kMemGetInfo, &info_) != 0) {
        Err(tool, "%s is not an MTD device", path);
        return false;
    }
    // Callers divide by the erase block size and step through the device with it; zero would trap
    // in the division or loop forever.
    if (info_.erasesize == 0 || info_.size == 0) {
        Err(tool, "%s reports no erase blocks", path);
        return false;
    }
    return true;
}

// The first EOPNOTSUPP is remembered, so later calls answer 0 without asking the kernel again.
int MtdDevice::IsBad(uint64_t offset)
{
    if (!badBlockSupport_) return 0;
    int64_t pos = static_cast<int64_t>(offset);
    int r = ::ioctl(fd_.get(), kMemGetBadBlock, &pos);
    if (r < 0) {
        if (errno == EOPNOTSUPP) {
            badBlockSupport_ = false;
            return 0;
        }
        Err(tool_, "MEMGETBADBLOCK at 0x%llx on %s: %s", static_cast<unsigned long long>(offset),
            path_.c_str(), std::strerror(errno));
        return -1;
    }
    return r > 0 ? 1 : 0;
}

// The range should consist of whole erase blocks; both callers' loops pass one block at a time.
// The 32-bit fields of the request limit it to addresses below 4 GiB.
bool MtdDevice::Erase(uint32_t start, uint32_t length)
{
    EraseInfoUser e{start, length};
    if (::ioctl(fd_.get(), kMemErase, &e) != 0) {
        Err(tool_, "erase of 0x%x+0x%x on %s failed: %s", start, length, path_.c_str(), std::strerror(errno));
        return false;
    }
    return true;
}

// The file side (left) and the device side (pos) advance separately. A bad block moves only pos,
// so the data continues in the next good block: with block 1 bad, three blocks of data land in 0,
// 2 and 3.
int WriteRange(const char *tool, const char *input, uint64_t offset, uint64_t length, bool lengthGiven,
               MtdDevice &dev, uint64_t deviceStart)
{
    Fd in(::open(input, O_RDONLY | O_CLOEXEC));
    if (!in.ok()) {
        Err(tool, "cannot open %s: %s", input, std::strerror(errno));
        return 1;
    }
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) {
        Err(tool, "cannot stat %s: %s", input, std::strerror(errno));
        return 1;
    }
    const uint64_t fileSize = static_cast<uint64_t>(st.st_size);
    if (offset > fileSize) {
        Err(tool, "offset %llu lies past the end of %s (%llu bytes)", static_cast<unsigned long long>(offset),
            input, static_cast<unsigned long long>(fileSize));
        return 1;
    }
    // offset is known to be at most fileSize here, so neither subtraction can wrap.
    if (!lengthGiven) length = fileSize - offset;
    if (length > fileSize - offset) {
        Err(tool, "%s holds only %llu bytes from offset %llu, %llu requested", input,
            static_cast<unsigned long long>(fileSize - offset), static_cast<unsigned long long>(offset),
            static_cast<unsigned long long>(length));
        return 1;
    }
    if (::lseek(in.get(), static_cast<off_t>(offset), SEEK_SET) < 0) {
        Err(tool, "cannot seek %s: %s", input, std::strerror(errno));
        return 1;
    }

    const MtdInfoUser &info = dev.Info();
    const uint32_t page = dev.PageSize();
    const uint32_t block = info.erasesize;
    if (deviceStart % block != 0) {
        Err(tool, "start 0x%llx is not on an erase block boundary", static_cast<unsigned long long>(deviceStart));
        return 1;
    }
    std::vector<unsigned char> buf(block);
    const devtool::PartialFailure &partial = devtool::Partial();
    // The page budget runs across the whole call, not per erase block.
    long pagesLeft = partial.pages;
    uint64_t left = length;
    uint64_t pos = deviceStart;
    while (left > 0) {
        // Checked before each block because skipped bad blocks can push pos past the end even when
        // length is smaller than the device.
        if (pos >= info.size) {
            Err(tool, "not enough space on the device: %llu bytes left to write",
                static_cast<unsigned long long>(left));
            return 1;
        }
        int bad = dev.IsBad(pos);
        if (bad < 0) return 1;
        if (bad > 0) {
            std::printf("Skipping bad block at 0x%08llx\n", static_cast<unsigned long long>(pos));
            pos += block;
            continue;
        }
        size_t chunk = left < block ? static_cast<size_t>(left) : block;
        if (!ReadFull(in.get(), buf.data(), chunk)) {
            Err(tool, "short read from %s", input);
            return 1;
        }
        // Rounds up to whole pages: 5000 bytes with 2048-byte pages become 6144, so 1144 bytes are
        // filled. 0xff is the erased state, so the fill leaves those cells unprogrammed.
        size_t padded = (chunk + page - 1) / page * page;
        std::memset(buf.data() + chunk, 0xff, padded - chunk);
        // One write per page, as the NAND driver programs them. A device without pages (a RAM
        // or NOR device: write size 1) takes writes of any length: one for the block's share.
        const size_t unit = page > 1 ? page : padded;
        for (size_t done = 0; done < padded; done += unit) {
            // The count drops only when a failure is planted. With 70 pages of 2048 bytes and
            // 0x20000-byte blocks, 64 writes fill the first block, 6 go to the second, and the
            // next one reports 0x23000.
            if (partial.planted && pagesLeft-- == 0) {
                Err(tool, "write error at 0x%llx: %s", static_cast<unsigned long long>(pos + done), std::strerror(EIO));
                return devtool::StrikePartialFailure();
            }
            if (!PwriteFull(dev.Fd(), buf.data() + done, unit, pos + done)) {
                Err(tool, "write error at 0x%llx: %s", static_cast<unsigned long long>(pos + done), std::strerror(errno));
                return 1;
            }
        }
        // left drops by the file bytes taken, without padding, while pos moves a full block. Only
        // the last chunk can be short, so no gap arises between chunks.
        left -= chunk;
        pos += block;
    }
    return 0;
}

int NandWriteMain(const char *tool, const char *usage, const char *fixedDevice, int argc, char **argv)
{
    auto fail = [usage] {
        std::fprintf(stderr, "%s", usage);
        return 1;
    };
    const char *device = fixedDevice;
    const char *file = nullptr;
    uint64_t offset = 0, length = 0;
    bool lengthGiven = false;
    int opt;
    opterr = 0;
    // With a fixed device the option string lacks p and o, so getopt reports them as unknown and
    // the default case prints the usage.
    while ((opt = getopt(argc, argv, fixedDevice != nullptr ? "g:l:m:" : "p:o:g:l:m:")) != -1) {
        switch (opt) {
        case 'p':
        case 'o':
            // Also catches a second -p or -o, since the first one has already set device.
            if (device != nullptr) return fail();
            device = optarg;
            break;
        case 'g':
            if (!ParseNumber(optarg, offset)) return fail();
            break;
        case 'l':
            if (!ParseNumber(optarg, length)) return fail();
            lengthGiven = true;
            break;
        case 'm':
            file = optarg;
            break;
        default:
            return fail();
        }
    }
    // The last test refuses stray operands after the options.
    if (device == nullptr || file == nullptr || optind != argc) return fail();

    MtdDevice dev;
    if (!dev.Open(tool, device)) return 1;
    return WriteRange(tool, file, offset, length, lengthGiven, dev);
}

} // namespace mtdtools
