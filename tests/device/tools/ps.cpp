// ps: this device's processes ("PID COMMAND"), read from the device's procfs;
// busybox's ps would look for them under /proc, which holds the driver files.
#include "devtool.h"
#include "proctable.h"

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (int rc = devtool::Start("ps", argc, argv); rc != devtool::kProceed) return rc;
    auto procs = devtool::ListProcesses();
    std::sort(procs.begin(), procs.end(), [](const auto &a, const auto &b) { return a.pid < b.pid; });
    std::printf("  PID COMMAND\n");
    for (const auto &p : procs) {
        std::string cmd;
        int fd = ::open((devtool::ProcDir() + "/" + std::to_string(p.pid) + "/cmdline").c_str(), O_RDONLY);
        if (fd >= 0) {
            char buf[4096];
            ssize_t n = ::read(fd, buf, sizeof buf);
            ::close(fd);
            for (ssize_t i = 0; i < n; ++i) cmd.push_back(buf[i] ? buf[i] : ' ');
            while (!cmd.empty() && cmd.back() == ' ') cmd.pop_back();
        }
        std::printf("%5d %s\n", static_cast<int>(p.pid), cmd.empty() ? ("[" + p.comm + "]").c_str() : cmd.c_str());
    }
    return 0;
}
