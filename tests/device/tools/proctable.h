// The device's process table, read from its own procfs.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace devtool {

struct ProcInfo {
    pid_t pid;
    std::string comm;  // kernel name (at most 15 characters)
    std::string argv0; // first word of the command line
    std::string exe;   // target of the exe link ("" when unreadable)
};

// The device's procfs: "/.proc" in the device root, "/proc" elsewhere.
std::string ProcDir();

// Every live process except zombies and the caller itself.
std::vector<ProcInfo> ListProcesses();

// Does a process answer to name, the way pidof and killall match names:
// its kernel name, its argument 0, the last component of argument 0 or of
// its executable (also when name is itself a path)?
bool NameMatches(const ProcInfo &p, const std::string &name);

// Signal number of "9", "KILL", "SIGKILL"; -1 when unknown.
int ParseSignal(const std::string &text);

} // namespace devtool
