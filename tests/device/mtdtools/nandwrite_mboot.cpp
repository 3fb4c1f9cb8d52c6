// nandwrite_mboot - the device's NAND boot loader writer.
//
//   nandwrite_mboot -g OFFSET -l LENGTH -m FILE
//
// Writes bytes [OFFSET, OFFSET + LENGTH) of FILE into the boot loader
// partition "/dev/mtd1" (erased beforehand), from its start, page-padded and
// skipping bad erase blocks, like nandwrite.
#include "devtool.h"
#include "mtdio.h"

#include <cstdio>
#include <unistd.h>

namespace {

constexpr const char *kTool = "nandwrite_mboot";
constexpr const char *kBootDevice = "/dev/mtd1";

int Usage()
{
    std::fprintf(stderr, "usage: nandwrite_mboot [-g OFFSET] [-l LENGTH] -m FILE\n");
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    if (int rc = devtool::Start(kTool, argc, argv); rc != devtool::kProceed) return rc;

    const char *file = nullptr;
    uint64_t offset = 0, length = 0;
    bool lengthGiven = false;
    int opt;
    opterr = 0;
    while ((opt = getopt(argc, argv, "g:l:m:")) != -1) {
        switch (opt) {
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
    if (file == nullptr || optind != argc) return Usage();

    mtdtools::MtdDevice dev;
    if (!dev.Open(kTool, kBootDevice)) return 1;
    return mtdtools::WriteRange(kTool, file, offset, length, lengthGiven, dev);
}
