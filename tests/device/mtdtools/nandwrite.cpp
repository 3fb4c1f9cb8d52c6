// nandwrite - the device's NAND writer.
//
//   nandwrite -p DEVICE -g OFFSET -l LENGTH -m FILE
//   nandwrite -o DEVICE -g OFFSET -l LENGTH -m FILE
//
// Writes bytes [OFFSET, OFFSET + LENGTH) of FILE to the start of DEVICE (an
// erased MTD partition), page by page with the last page padded with 0xff,
// skipping bad erase blocks. -p writes a padded raw image; -o marks a file
// system image that the device writes the same way. Without -l the rest of
// FILE from OFFSET is written; without -g OFFSET is 0.
#include "devtool.h"
#include "mtdio.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

constexpr const char *kTool = "nandwrite";

int Usage()
{
    std::fprintf(stderr, "usage: nandwrite -p|-o DEVICE [-g OFFSET] [-l LENGTH] -m FILE\n");
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    if (int rc = devtool::Start(kTool, argc, argv); rc != devtool::kProceed) return rc;

    const char *device = nullptr;
    const char *file = nullptr;
    uint64_t offset = 0, length = 0;
    bool lengthGiven = false;
    int opt;
    opterr = 0;
    while ((opt = getopt(argc, argv, "p:o:g:l:m:")) != -1) {
        switch (opt) {
        case 'p':
        case 'o':
            if (device != nullptr) return Usage();
            device = optarg;
            break;
        case 'g':
            if (!mtdtools::ParseNumber(optarg, offset)) return Usage();
            break;
        case 'l':
            if (!mtdtools::ParseNumber(optarg, length)) return Usage();
            lengthGiven = true;
            break;
        case 'm':
            file = optarg;
            break;
        default:
            return Usage();
        }
    }
    if (device == nullptr || file == nullptr || optind != argc) return Usage();

    mtdtools::MtdDevice dev;
    if (!dev.Open(kTool, device)) return 1;
    return mtdtools::WriteRange(kTool, file, offset, length, lengthGiven, dev);
}
