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

int main(int argc, char **argv)
{
    constexpr const char *kTool = "nandwrite";
    if (int rc = devtool::Start(kTool, argc, argv); rc != devtool::kProceed) return rc;
    return mtdtools::NandWriteMain(kTool, "usage: nandwrite -p|-o DEVICE [-g OFFSET] [-l LENGTH] -m FILE\n", nullptr, argc, argv);
}
