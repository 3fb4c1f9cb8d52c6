// ubiupdatevol - the device's UBI volume writer.
//
//   ubiupdatevol VOLUME --skip OFFSET -s LENGTH FILE
//   ubiupdatevol VOLUME -t
//
// Replaces the contents of the UBI volume (for example "/dev/ubi0_0") with
// bytes [OFFSET, OFFSET + LENGTH) of FILE through the kernel's volume update
// request; UBI itself erases and skips bad blocks. Without -s the rest of
// FILE from OFFSET is written. -t empties the volume.
#include "devtool.h"
#include "mtdio.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char *kTool = "ubiupdatevol";

// Gives back 1, the same status as a failed open, read or write, so callers can pass the result
// straight on from main.
int Usage()
{
    std::fprintf(stderr, "usage: ubiupdatevol VOLUME [--skip OFFSET] [-s LENGTH] FILE | ubiupdatevol VOLUME -t\n");
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    if (int rc = devtool::Start(kTool, argc, argv); rc != devtool::kProceed) return rc;

    // --size and --truncate share the letters of -s and -t. 'k' is absent from the short option
    // string, so skip has only its long form and a bare -k ends in Usage.
    static const option longOpts[] = {
        {"skip", required_argument, nullptr, 'k'},
        {"size", required_argument, nullptr, 's'},
        {"truncate", no_argument, nullptr, 't'},
        {nullptr, 0, nullptr, 0},
    };
    uint64_t skip = 0, length = 0;
    bool lengthGiven = false, truncate = false;
    int opt;
    // Silences getopt's own messages, which leaves the usage line as the one answer to a bad
    // option.
    opterr = 0;
    while ((opt = getopt_long(argc, argv, "s:t", longOpts, nullptr)) != -1) {
        switch (opt) {
        case 'k':
            if (!mtdtools::ParseNumber(optarg, skip)) return Usage();
            break;
        case 's':
            if (!mtdtools::ParseNumber(optarg, length)) return Usage();
            lengthGiven = true;
            break;
        case 't':
            truncate = true;
            break;
        default:
            return Usage();
        }
    }
    // glibc's getopt_long moves operands behind the options, so VOLUME may come first: "VOLUME
    // --skip 100 -s 50 FILE" leaves two operands from optind on, VOLUME and then FILE.
    const int positional = argc - optind;
    if (truncate ? positional != 1 : positional != 2) return Usage();
    const char *volume = argv[optind];
    const char *file = truncate ? nullptr : argv[optind + 1];

    mtdtools::Fd vol(::open(volume, O_RDWR | O_CLOEXEC));
    if (!vol.ok()) {
        mtdtools::Err(kTool, "cannot open %s: %s", volume, std::strerror(errno));
        return 1;
    }
    struct stat st {};
    // A regular file or a block device opens just as well, so the type is checked before anything
    // is sent to it.
    if (::fstat(vol.get(), &st) != 0 || !S_ISCHR(st.st_mode)) {
        mtdtools::Err(kTool, "%s is not a UBI volume", volume);
        return 1;
    }

    mtdtools::Fd in;
    if (!truncate) {
        in.reset(::open(file, O_RDONLY | O_CLOEXEC));
        struct stat fst {};
        if (!in.ok() || ::fstat(in.get(), &fst) != 0) {
            mtdtools::Err(kTool, "cannot open %s: %s", file, std::strerror(errno));
            return 1;
        }
        const uint64_t size = static_cast<uint64_t>(fst.st_size);
        // Must come before the subtractions below: the sizes are unsigned, and size - skip would
        // wrap if skip were larger. With a file of 1000 bytes and --skip 300, the default length
        // is 700 and -s 800 is refused.
        if (skip > size) {
            mtdtools::Err(kTool, "--skip %llu lies past the end of %s", static_cast<unsigned long long>(skip), file);
            return 1;
        }
        if (!lengthGiven) length = size - skip;
        if (length > size - skip) {
            mtdtools::Err(kTool, "%s holds only %llu bytes after --skip %llu", file,
                          static_cast<unsigned long long>(size - skip), static_cast<unsigned long long>(skip));
            return 1;
        }
        if (::lseek(in.get(), static_cast<off_t>(skip), SEEK_SET) < 0) {
            mtdtools::Err(kTool, "cannot seek %s: %s", file, std::strerror(errno));
            return 1;
        }
    }

    // The kernel is told the exact byte count first and then expects that many bytes from write.
    // The file's size and offset are checked before this point, so a bad range leaves the volume
    // as it was. With -t alone the count is 0 and the loop below does not run.
    int64_t bytes = static_cast<int64_t>(length);
    if (::ioctl(vol.get(), mtdtools::kUbiIocVolUp, &bytes) != 0) {
        mtdtools::Err(kTool, "cannot start the update of %s: %s", volume, std::strerror(errno));
        return 1;
    }
    std::vector<unsigned char> buf(64 * 1024);
    uint64_t left = length;
    while (left > 0) {
        // For 150000 bytes the chunks are 65536, 65536 and 18928.
        size_t chunk = left < buf.size() ? static_cast<size_t>(left) : buf.size();
        if (!mtdtools::ReadFull(in.get(), buf.data(), chunk)) {
            mtdtools::Err(kTool, "short read from %s", file);
            return 1;
        }
        size_t done = 0;
        // One write may take only part of the chunk, so the rest is sent from where it stopped. An
        // interrupted call is repeated, and a return of 0 counts as a failure, which keeps the
        // loop from spinning without progress.
        while (done < chunk) {
            ssize_t w = ::write(vol.get(), buf.data() + done, chunk - done);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                mtdtools::Err(kTool, "write to %s failed: %s", volume, std::strerror(errno));
                return 1;
            }
            done += static_cast<size_t>(w);
        }
        left -= chunk;
    }
    return 0;
}
