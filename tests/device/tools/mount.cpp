// mount: a remount ("-o remount,...") is recorded in the device's
// "remounts" file, really changes the mount point to read-only or
// read-write (as the board's mount does: writes then fail with "Read-only
// file system") and is reflected in /proc/mounts (rw/ro); every other mount
// is busybox's.
#include "devtool.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/mount.h>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::vector<std::string> Split(const std::string &s, char sep)
{
    std::vector<std::string> out;
    std::string cur;
    std::istringstream in(s);
    while (std::getline(in, cur, sep)) out.push_back(cur);
    return out;
}

// The driver file /proc/mounts is read-only; its text lives in the device's state.
constexpr const char *kMountTable = "/var/devsim/mounts";

void ReflectInMounts(const std::string &point, bool ro)
{
    std::ifstream in(kMountTable);
    if (!in) return;
    std::string line, text;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string dev, dir, type, opts, rest;
        if (f >> dev >> dir >> type >> opts && dir == point) {
            std::getline(f, rest);
            std::string joined;
            for (auto &o : Split(opts, ',')) {
                if (o == "rw" || o == "ro") o = ro ? "ro" : "rw";
                joined += (joined.empty() ? "" : ",") + o;
            }
            line = dev + " " + dir + " " + type + " " + joined + rest;
        }
        text += line + "\n";
    }
    in.close();
    std::ofstream out(kMountTable, std::ios::trunc);
    out << text;
}

// Whether the mount at point shows a whole file system (its root is "/" in mountinfo), not a
// bind of a directory of another one.
bool WholeFileSystem(const std::string &point)
{
    std::ifstream in("/proc/self/mountinfo");
    std::string line, found;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string id, parent, devno, root, dir;
        if (f >> id >> parent >> devno >> root >> dir && dir == point) found = root; // the last one is on top
    }
    return found == "/";
}

} // namespace

int main(int argc, char **argv)
{
    if (int rc = devtool::Start("mount", argc, argv); rc != devtool::kProceed) return rc;
    bool remount = false, ro = false;
    std::string point;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-o" && i + 1 < argc) {
            for (const auto &o : Split(argv[++i], ',')) {
                if (o == "remount") remount = true;
                if (o == "ro") ro = true;
                if (o == "rw") ro = false;
            }
        } else if (a == "-t" && i + 1 < argc) {
            ++i;
        } else if (!a.empty() && a[0] != '-') {
            point = a;
        }
    }
    if (!remount) {
        argv[0] = const_cast<char *>("mount");
        ::execv("/bin/busybox.real", argv);
        std::perror("mount");
        return 1;
    }
    devtool::AppendRecord("remounts", devtool::JournalLine("mount", argc, argv));
    if (point.empty()) {
        std::fprintf(stderr, "mount: no mount point given\n");
        return 1;
    }
    // A file system of its own (the VM's jffs2) is remounted as the board's mount does, which
    // also makes the file system flush and stop writing; a bind of the root's directory only
    // changes its own mount's flag, never the file system below other mounts of the device.
    const unsigned long flags = MS_REMOUNT | (ro ? MS_RDONLY : 0) | (WholeFileSystem(point) ? 0 : MS_BIND);
    if (::mount(nullptr, point.c_str(), nullptr, flags, nullptr) != 0) {
        std::fprintf(stderr, "mount: %s: %s\n", point.c_str(), std::strerror(errno));
        return 1;
    }
    ReflectInMounts(point, ro);
    return 0;
}
