// mtdio.h - MTD device access shared by the device's flash tools.
#pragma once

#include "mtd_user.h"

#include <cstdint>
#include <string>

namespace mtdtools {

// Owns one file descriptor.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd();
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }
    void reset(int fd);

private:
    int fd_ = -1;
};

// "tool: message" on standard error.
void Err(const char *tool, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// Unsigned number in decimal, 0x-hexadecimal or 0-octal; the whole text must
// be the number.
bool ParseNumber(const char *text, uint64_t &value);

// Read exactly n bytes at the current position; false on error or end of file.
bool ReadFull(int fd, void *buf, size_t n);
// Write exactly n bytes at offset off.
bool PwriteFull(int fd, const void *buf, size_t n, uint64_t off);
bool PreadFull(int fd, void *buf, size_t n, uint64_t off);

// One opened MTD character device.
class MtdDevice {
public:
    // Opens path read-write and reads its geometry; prints the reason and
    // returns false when it is not an MTD device.
    bool Open(const char *tool, const char *path);
    const MtdInfoUser &Info() const { return info_; }
    int Fd() const { return fd_.get(); }
    bool IsNand() const { return info_.type == kMtdNandFlash || info_.type == kMtdMlcNandFlash; }
    uint32_t PageSize() const { return info_.writesize ? info_.writesize : 1; }

    // 1 bad, 0 good, -1 error (printed). A device without bad block support
    // (EOPNOTSUPP) has only good blocks.
    int IsBad(uint64_t offset);
    bool Erase(uint32_t start, uint32_t length);

private:
    const char *tool_ = "";
    std::string path_;
    mtdtools::Fd fd_;
    MtdInfoUser info_{};
    bool badBlockSupport_ = true;
};

// Writes bytes [offset, offset + length) of the file `input` to the device,
// from the device's start, page by page (the last page padded with 0xff),
// skipping bad erase blocks. The blocks must have been erased. Returns 0, or
// 1 after printing the reason.
int WriteRange(const char *tool, const char *input, uint64_t offset, uint64_t length, bool lengthGiven,
               MtdDevice &dev, uint64_t deviceStart = 0);

// The NAND writers' command line: [-p|-o DEVICE] [-g OFFSET] [-l LENGTH] -m FILE. With a
// fixed device (the boot loader writer) -p and -o are not accepted. Returns the exit status.
int NandWriteMain(const char *tool, const char *usage, const char *fixedDevice, int argc, char **argv);

} // namespace mtdtools
