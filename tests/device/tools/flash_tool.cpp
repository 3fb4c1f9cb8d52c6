// flash_tool w FILE: write a boot logo or resource archive into the
// device's storage. The device keeps a copy of FILE under files/flash_tool/.
#include "devtool.h"

#include <cstdio>
#include <string>

int main(int argc, char **argv)
{
    if (int rc = devtool::Start("flash_tool", argc, argv); rc != devtool::kProceed) return rc;
    if (argc != 3 || std::string(argv[1]) != "w") {
        std::fprintf(stderr, "usage: flash_tool w FILE\n");
        return 2;
    }
    if (devtool::KeepCopy("flash_tool", argv[2]).empty()) {
        std::fprintf(stderr, "flash_tool: cannot read %s\n", argv[2]);
        return 1;
    }
    return 0;
}
