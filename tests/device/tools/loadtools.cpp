// loadtools FILE ManuInfo|CfgInfo: load manufacturing or configuration
// information into the device's store. The device keeps a copy of FILE
// under files/loadtools/.
#include "devtool.h"

#include <cstdio>
#include <string>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (int rc = devtool::Start("loadtools", argc, argv); rc != devtool::kProceed) return rc;
    if (argc != 3 || (std::string(argv[2]) != "ManuInfo" && std::string(argv[2]) != "CfgInfo")) {
        std::fprintf(stderr, "usage: loadtools FILE ManuInfo|CfgInfo\n");
        return 2;
    }
    if (devtool::KeepCopy("loadtools", argv[1]).empty()) {
        std::fprintf(stderr, "loadtools: cannot read %s\n", argv[1]);
        return 1;
    }
    return 0;
}
