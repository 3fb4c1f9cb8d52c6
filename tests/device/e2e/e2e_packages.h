// Shared pieces of the download and customization end-to-end tests: packages made with the
// fwpack tool built beside the tests, image contents, host file reading and shell quoting.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "run_fixture.h"

namespace e2e_packages {

// What every test of these files names.
using devsim_test::DeviceTest;
using devsim_test::RunResult;
using testing::HasSubstr;
using testing::Not;

// Quoting, host reads and the lookup of programs built beside the tests are the run tests'.
using run_e2e::Quote;
using run_e2e::ReadHost;

inline std::string FindFwpack() { return run_e2e::FindBuilt("fwpack"); }

// Image content of a given size: a reproducible pseudo-random byte pattern per salt.
inline std::string Pattern(size_t size, unsigned salt)
{
    std::string s(size, '\0');
    unsigned x = salt;
    for (char& c : s) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

// Command line that packs the host files of the slots into out: a package for the board that
// is newer than the simulated device's installed firmware (inner V2.0.2.0, published A0102P01).
inline std::string FwpackCreateCmd(const std::string& out, const std::string& board,
                                   const std::vector<std::pair<int, std::string>>& slots)
{
    std::string cmd = Quote(FindFwpack()) + " create -o " + Quote(out) + " --inner V2.0.2.0 --pub A0102P01 --board " +
                      Quote(board);
    for (const auto& slot : slots) {
        cmd += " --slot " + std::to_string(slot.first) + "=" + Quote(slot.second);
    }
    return cmd;
}

}  // namespace e2e_packages
