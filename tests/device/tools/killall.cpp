// killall [-q] [-SIGNAL | -s SIGNAL] NAME...: signal (TERM by default) every
// process of this device with that name. Status 1 when a name matched none.
#include "devtool.h"
#include "proctable.h"

#include <csignal>
#include <cstdio>
#include <string>
#include <unistd.h>

// Reads the options into one signal number and a list of names, then scans the process table once
// and signals the matches for each name in turn. Start comes first, so a planted failure ends the
// run before anything is signalled.
int main(int argc, char **argv)
{
    if (int rc = devtool::Start("killall", argc, argv); rc != devtool::kProceed) return rc;
    int sig = SIGTERM;
    bool quiet = false;
    std::vector<std::string> names;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-q") quiet = true;
        else if (a == "-s" && i + 1 < argc) {
            sig = devtool::ParseSignal(argv[++i]);
        } else if (a.size() > 1 && a[0] == '-' && names.empty()) {
            // Accepted only before the first name; later, "-9" is itself taken as a name. A final
            // "-s" without a value lands here as signal "s" and is rejected.
            sig = devtool::ParseSignal(a.substr(1));
        } else names.push_back(a);
        if (sig < 0) {
            std::fprintf(stderr, "killall: bad signal name '%s'\n", argv[i]);
            return 1;
        }
    }
    if (names.empty()) {
        std::fprintf(stderr, "usage: killall [-q] [-SIGNAL] NAME...\n");
        return 1;
    }
    auto procs = devtool::ListProcesses();
    int rc = 0;
    for (const auto &name : names) {
        bool hit = false;
        for (const auto &p : procs) {
            if (p.pid == 1 || !devtool::NameMatches(p, name)) continue;
            // A process that ended after the scan makes kill fail and does not count as a hit.
            if (::kill(p.pid, sig) == 0) hit = true;
        }
        if (!hit) {
            if (!quiet) std::fprintf(stderr, "killall: %s: no process killed\n", name.c_str());
            rc = 1;
        }
    }
    return rc;
}
