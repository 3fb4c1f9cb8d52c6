// Device paths: every fixed path of the device the tool opens itself ("/proc/board_type",
// "/program/.version", "/var/log/update.log", "/tmp/update.lock", "/dev/mtd2", ...) and every
// absolute path a working-file procedure is handed resolves below one device root. On the
// device the root is "/": the prefix is empty and a path is used as it is, without a copy.
// Messages and command lines keep naming the device's own paths.
//
// Another root is set only by a program that links UPDATE_SetDeviceRoot (update_devroot.cpp):
// the tests of single modules, which then need neither root rights nor a namespace. Nothing
// in the program calls it, so the program does not contain it; no environment variable or
// argument can move the paths.
#pragma once

#include <climits>

/// A device path resolved below the device root; lives as long as the statement that uses it.
class DevicePath {
public:
    explicit DevicePath(const char* pszPath);
    DevicePath(const DevicePath&) = delete;
    DevicePath& operator=(const DevicePath&) = delete;

    const char* c_str() const { return m_pszPath; }

private:
    const char* m_pszPath;
    char m_szJoined[PATH_MAX];
};

/// Test seam: makes pszRoot (an absolute directory, kept alive by the caller; nullptr or "" for
/// "/") the device root. Not part of the program.
void UPDATE_SetDeviceRoot(const char* pszRoot);
