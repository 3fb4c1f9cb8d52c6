// nandwrite_mboot - the device's NAND boot loader writer.
//
//   nandwrite_mboot -g OFFSET -l LENGTH -m FILE
//
// Writes bytes [OFFSET, OFFSET + LENGTH) of FILE into the boot loader
// partition "/dev/mtd1" (erased beforehand), from its start, page-padded and
// skipping bad erase blocks, like nandwrite.
#include "devtool.h"
#include "mtdio.h"

int main(int argc, char **argv)
{
    constexpr const char *kTool = "nandwrite_mboot";
    if (int rc = devtool::Start(kTool, argc, argv); rc != devtool::kProceed) return rc;
    return mtdtools::NandWriteMain(kTool, "usage: nandwrite_mboot [-g OFFSET] [-l LENGTH] -m FILE\n", "/dev/mtd1", argc, argv);
}
