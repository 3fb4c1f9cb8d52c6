// reboot and /tmp/reboot: ask process 1 of the device to reboot (SIGTERM).
// Journalled as "reboot" or, when started as /tmp/reboot, "tmp_reboot".
#include "devtool.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <cerrno>
#include <string>
#include <unistd.h>

int main(int argc, char **argv)
{
    std::string self = argc > 0 ? argv[0] : "reboot";
    const char *tool = self.rfind("/tmp/", 0) == 0 ? "tmp_reboot" : "reboot";
    if (int rc = devtool::Start(tool, argc, argv); rc != devtool::kProceed) return rc;
    // No sync(2): on the simulated device it would flush the whole host's disks.
    if (::kill(1, SIGTERM) != 0) {
        std::fprintf(stderr, "%s: cannot signal init: %s\n", self.c_str(), std::strerror(errno));
        return 1;
    }
    return 0;
}
