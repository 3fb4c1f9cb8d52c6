// Internal declarations of the devsim command (simulated device root).
#pragma once

#include <string>
#include <vector>

namespace devsim {

// Exit statuses of devsim itself (besides the command's own 0..255 / 128+signal).
inline constexpr int kExitReboot = 200;  // SIGTERM to process 1 / reboot tools
inline constexpr int kExitReset = 201;   // 'r' written to /proc/rmc/test
inline constexpr int kExitTimeout = 202; // --timeout expired
inline constexpr int kExitCut = 203;     // --cut: power cut
inline constexpr int kExitSetup = 125;   // devsim could not build or run the device

struct PlacedFile {
    std::string host;   // source on the host
    std::string device; // absolute path in the device root
};

struct TextFile {
    std::string device;
    std::string text;
};

struct Service {
    int port = 0;       // TCP port to wait for (0: no wait)
    std::string cmd;    // shell line run in the device's network namespace
};

struct Config {
    // scenario
    std::string boardType = "NVR-SIM";
    std::string ubootRev = "1.00.00";
    std::string fs = "yaffs2";          // yaffs2 | jffs2 | squashfs | ubi
    std::string cmdline;                // empty: the preset of fs
    bool cmdlineSet = false;
    std::string mounts;                 // empty: the preset of fs
    bool mountsSet = false;
    bool ubiRuntime = false;
    std::string mtd;
    bool mtdSet = false;
    int mtdFrom = -1;                   // the device's mtd0..mtd7 are the machine's mtdK..mtdK+7
    std::string versionText;            // contents of the version file
    bool versionSet = false;
    bool noVersion = false;
    std::string versionPath = "/program/.version";
    std::vector<std::string> nvram;     // lines of /proc/nvram
    bool nvramOpenFails = false;        // /dev/hal_nvram without its driver: open fails (ENXIO)
    bool runtimeJffs2 = false;          // /var/runtime: jffs2 of /dev/mtdblock3 (the VM), not a bind
    bool programMtd = false;            // /program: the program partition's file system (the VM)
    std::string devcapHost;             // host file copied to /var/devcap/devcap.xml
    std::string devcapText;
    bool devcapSet = false;
    std::vector<std::string> processes; // dummy processes started before the command
    std::vector<PlacedFile> files;
    std::vector<TextFile> texts;
    std::vector<std::string> fails;     // TOOL=K[:STATUS]
    std::vector<std::string> env;       // NAME=VALUE
    std::vector<std::string> binds;     // extra read-only binds (same path)
    std::string tmpSize = "64M";        // size of the /tmp tmpfs (the board's RAM disk)
    std::vector<std::string> hidden;    // host files the device sees empty (a library it lacks)
    bool tftpDynamic = false;           // tftp in the dynamically linked busybox (a preloaded clock reaches it)

    // run
    std::string keepDir;
    bool rebootEnds = true;
    int timeoutSec = 0;
    std::string cutPath;                // --cut: after the first open of this device path ("" = start)
    std::string cutText;                // --cut: ... or once that file holds this text
    double cutMs = -1;                  // --cut: milliseconds after that moment (<0: no cut)
    bool quiet = false;
    std::string updateBin;              // host path of the production binary
    std::vector<std::string> command;

    // servers
    std::string tftpDir, ftpDir, httpDir, httpsDir, tlsDir;
    std::string ftpUser = "admin", ftpPassword = "admin";
    int tftpPort = 69, ftpPort = 21, httpPort = 80, httpsPort = 443;
    std::vector<std::string> trustCa;   // extra PEM files the device trusts
    std::vector<Service> services;

    // network: besides loopback, an "eth0" (one end of a veth pair) with an address, whose
    // other end is a port of a bridge in another network namespace (a switch many devices share)
    int bridgePid = 0;                  // a process in the switch's network namespace
    std::string bridgeName;             // the bridge there
    std::string address;                // eth0's address, e.g. 10.77.1.5/16
};

// Paths fixed at build time.
std::string DevtoolsDir();
std::string BuildDir();
std::string SourceDir();
std::string DefaultUpdateBin();
std::string FtpdScript();
std::string DynamicBusybox(); // Debian's dynamically linked busybox (tools/setup.d/60-devsim-busybox.sh)

// Option parsing (argv after "run"); returns false with a message in err.
bool ParseRunArgs(const std::vector<std::string> &args, Config &cfg, std::string &err);
bool LoadScenario(const std::string &path, Config &cfg, std::string &err);

// Build the device root at root (already an empty directory / tmpfs) from
// inside the device's mount namespace. procMounted: the device's procfs is
// mounted at root/.proc already.
bool BuildRoot(const Config &cfg, const std::string &root, std::string &err);

// Create a test certificate authority and a server certificate for
// localhost / 127.0.0.1 in dir: ca.pem ca.key server.pem server.key.
bool MakeCa(const std::string &dir, std::string &err);

// Small helpers shared by the parts.
bool WriteFile(const std::string &path, const std::string &text, int mode = 0644);
bool ReadFile(const std::string &path, std::string &text);
bool CopyFile(const std::string &from, const std::string &to, int mode = -1);
bool MakeDirs(const std::string &dir, int mode = 0755);
int RunArgv(const std::vector<std::string> &argv, bool quiet);
// Runs argv (no shell) and collects its standard output; true when it exited with status 0.
bool CaptureArgv(const std::vector<std::string> &argv, std::string &out);
std::string Unescape(const std::string &s);

} // namespace devsim
