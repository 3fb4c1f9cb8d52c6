// Shared pieces of the run-sequence end-to-end tests: packages made with fwpack, and
// small readers of what a run left behind.
#pragma once

#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <link.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "harness/device_test.h"

namespace run_e2e {

using devsim_test::DeviceTest;
using devsim_test::RunResult;
using testing::HasSubstr;
using testing::Not;

// Programs built beside the test programs (fwpack, update, devsim): looked up from this
// program's directory upwards, in the build tree's top directory (the one with CMakeCache.txt).
inline std::string FindBuilt(const std::string& name)
{
    char szExe[PATH_MAX] = {};
    ssize_t n = readlink("/proc/self/exe", szExe, sizeof(szExe) - 1);
    std::string dir = n > 0 ? std::string(szExe, static_cast<size_t>(n)) : std::string();
    while (dir.find('/') != std::string::npos) {
        dir = dir.substr(0, dir.find_last_of('/'));
        if (access((dir + "/" + name).c_str(), X_OK) == 0 && access((dir + "/CMakeCache.txt").c_str(), F_OK) == 0) {
            return dir + "/" + name;
        }
    }
    return name;
}

inline std::string Quote(const std::string& s)
{
    std::string out = "'";
    for (char c : s) {
        out += (c == '\'') ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

inline std::string ReadHost(const std::string& path)
{
    std::string out;
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) {
        return out;
    }
    char buf[65536];
    size_t k;
    while ((k = fread(buf, 1, sizeof(buf), f)) > 0) {
        out.append(buf, k);
    }
    fclose(f);
    return out;
}

// Installed firmware of devsim's default version file: A0101P01 (inner V2.0.1.0).
inline constexpr const char* kNewerPub = "A0102P01";

struct PackageOptions {
    std::string inner = "V2.0.2.0";
    std::string pub = kNewerPub;
    std::vector<std::string> boards;          // default: the scenario's board type
    std::map<int, std::string> slotFiles;     // slot -> host file
    bool flipBodyByte = false;                // damage the body after the checksum was taken
    bool allKinds = true;                     // kernel, program and web images where slots 3-5 are not given
};

class RunTest : public DeviceTest {
protected:
    // A package made with fwpack; returns its host path. Kernel, program and web images in
    // slots 3, 4 and 5 unless given (or allKinds is off).
    std::string MakePackage(const PackageOptions& o)
    {
        const std::string dir = ScratchDir() + "/pkg" + std::to_string(++m_iPkgs);
        std::string cmd = "mkdir -p " + Quote(dir) + " && " + Quote(FindBuilt("fwpack")) + " create -o " + Quote(dir + "/Program.bin") + " --inner " +
                          Quote(o.inner) + " --pub " + Quote(o.pub);
        std::vector<std::string> boards = o.boards.empty() ? std::vector<std::string>{scenario.boardType} : o.boards;
        for (const std::string& b : boards) {
            cmd += " --board " + Quote(b);
        }
        std::map<int, std::string> slots = o.slotFiles;
        // What an "all" run writes on board profile 0: kernel, program and web images.
        const std::pair<int, const char*> kAll[] = {{3, "uImage"}, {4, "program.img"}, {5, "web.img"}};
        for (const auto& [slot, name] : kAll) {
            if (o.allKinds && slots.count(slot) == 0) {
                slots[slot] = WriteHostFile(dir + "/src/" + name, std::string(8192, static_cast<char>('\x5a' + slot)));
            }
        }
        for (const auto& [slot, file] : slots) {
            cmd += " --slot " + std::to_string(slot) + "=" + Quote(file);
        }
        EXPECT_EQ(0, system(cmd.c_str())) << cmd;
        const std::string out = dir + "/Program.bin";
        if (o.flipBodyByte) {
            std::string pkg = ReadHost(out);
            EXPECT_GT(pkg.size(), 4200u);
            pkg[4200] ^= 0x01;
            WriteHostFile(out, pkg);
        }
        return out;
    }

    // The device lacks the shared library of that name: the file the machine's loader finds
    // for it is seen empty. False when this machine has no such library to hide.
    bool HideLibrary(const char* pszSoname)
    {
        void* pHandle = dlopen(pszSoname, RTLD_LAZY | RTLD_LOCAL);
        link_map* pstMap = nullptr;
        if (pHandle == nullptr || dlinfo(pHandle, RTLD_DI_LINKMAP, &pstMap) != 0 || pstMap->l_name[0] != '/') {
            return false;
        }
        options.extraArgs.insert(options.extraArgs.end(), {"--hide", pstMap->l_name});
        return true;
    }

    // The package placed on the device as /mnt/pkg/Program.bin.
    void PlaceLocal(const std::string& hostPackage) { PlaceHostFile(hostPackage, "/mnt/pkg/Program.bin"); }

    std::vector<std::string> Calls(const std::string& tool)
    {
        std::vector<std::string> out;
        for (const auto& words : JournalOf(tool)) {
            std::string line;
            for (const auto& w : words) {
                line += (line.empty() ? "" : " ") + w;
            }
            out.push_back(line);
        }
        return out;
    }

    // The seconds-of-day of the first log entry holding text, or -1.
    static long EntryTime(const std::string& log, const std::string& text)
    {
        for (const std::string& line : devsim_test::Lines(log)) {
            if (line.find(text) != std::string::npos && line.size() > 19) {
                int h = 0, m = 0, s = 0;
                if (sscanf(line.c_str() + 11, "%d:%d:%d", &h, &m, &s) == 3) {
                    return h * 3600L + m * 60L + s;
                }
            }
        }
        return -1;
    }

private:
    int m_iPkgs = 0;
};

} // namespace run_e2e
