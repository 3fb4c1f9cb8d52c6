// pidof NAME...: process numbers of this device's processes of that name,
// newest first, separated by blanks. Options: -s (one number), -o PID
// (omit; %PPID is the caller's parent). Status 1 when none was found.
#include "devtool.h"
#include "proctable.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (int rc = devtool::Start("pidof", argc, argv); rc != devtool::kProceed) return rc;
    bool single = false;
    std::set<pid_t> omit;
    std::vector<std::string> names;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-s") single = true;
        else if (a == "-x") continue;
        else if (a == "-o" && i + 1 < argc) {
            std::string v = argv[++i];
            omit.insert(v == "%PPID" ? ::getppid() : static_cast<pid_t>(std::atol(v.c_str())));
        } else if (a.size() > 1 && a[0] == '-') {
            std::fprintf(stderr, "pidof: unknown option %s\n", a.c_str());
            return 2;
        } else names.push_back(a);
    }
    auto procs = devtool::ListProcesses();
    std::sort(procs.begin(), procs.end(), [](const auto &a, const auto &b) { return a.pid > b.pid; });
    std::string out;
    for (const auto &name : names) {
        for (const auto &p : procs) {
            if (omit.count(p.pid) || !devtool::NameMatches(p, name)) continue;
            if (!out.empty()) out.push_back(' ');
            out += std::to_string(p.pid);
            if (single) break;
        }
        if (single && !out.empty()) break;
    }
    if (out.empty()) return 1;
    std::printf("%s\n", out.c_str());
    return 0;
}
