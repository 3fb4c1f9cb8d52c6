// A stand-in for a process of the recorder's application (daemon, core):
// it waits for a signal and records how it ended in the device's "procs"
// file ("NAME PID ended by signal N").
#include "devtool.h"

#include <csignal>
#include <string>
#include <unistd.h>

int main(int, char **argv)
{
    std::string name = argv[0];
    size_t slash = name.find_last_of('/');
    if (slash != std::string::npos) name = name.substr(slash + 1);
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2}) sigaddset(&set, s);
    ::sigprocmask(SIG_BLOCK, &set, nullptr);
    devtool::AppendRecord("procs", name + " " + std::to_string(::getpid()) + " started");
    int sig = 0;
    ::sigwait(&set, &sig);
    devtool::AppendRecord("procs", name + " " + std::to_string(::getpid()) + " ended by signal " + std::to_string(sig));
    return 0;
}
