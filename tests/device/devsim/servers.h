// Servers started by devsim in the device's network namespace.
#pragma once

#include "devsim.h"

#include <string>
#include <sys/types.h>
#include <vector>

namespace devsim {

// Links the device (process 1 is initPid) to the bridge of --bridge: a veth pair, "eth0" in the
// device with the --address, the other end a port of the bridge in the switch's namespace.
// Nothing is done without --bridge.
bool JoinBridge(const Config &cfg, pid_t initPid, std::string &err);

class Servers {
public:
    ~Servers();
    // Start every server the configuration asks for in the network namespace
    // of nsPid and wait until each one listens.
    bool Start(const Config &cfg, pid_t nsPid, std::string &err);
    void StopAll();
    void KeepLogs(const std::string &dir); // copy the server logs into dir
    void Cleanup();                        // remove the servers' scratch directory

private:
    struct Proc { std::string name; pid_t pid; };
    bool Spawn(const std::string &name, const std::vector<std::string> &argv, int port, bool tcp, std::string &err);
    pid_t nsPid_ = -1;
    std::string workDir_;
    std::vector<Proc> procs_;
};

} // namespace devsim
