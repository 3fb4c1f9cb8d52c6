// The device root: "/" unless a test sets another, and only absolute paths move below it.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "update_devpath.h"

namespace {

TEST(DevicePath, OnTheDevicePathsAreUsedAsTheyAre)
{
    const char* pszLock = "/tmp/update.lock";
    EXPECT_EQ(pszLock, DevicePath(pszLock).c_str()) << "no copy without a root";
    UPDATE_SetDeviceRoot("");
    EXPECT_EQ(pszLock, DevicePath(pszLock).c_str());
}

TEST(DevicePath, AbsolutePathsResolveBelowTheRoot)
{
    static const std::string strRoot = "/build/dev-root";
    UPDATE_SetDeviceRoot(strRoot.c_str());
    EXPECT_STREQ("/build/dev-root/proc/board_type", DevicePath("/proc/board_type").c_str());
    EXPECT_STREQ("/build/dev-root/dev/mtd2", DevicePath("/dev/mtd2").c_str());
    EXPECT_STREQ("Program.bin", DevicePath("Program.bin").c_str()) << "a relative path stays relative";
    // A path that does not fit below the root names nothing instead of a cut path.
    const std::string strLong = "/tmp/" + std::string(PATH_MAX - strRoot.size() - 5, 'x');
    EXPECT_STREQ("", DevicePath(strLong.c_str()).c_str());
    UPDATE_SetDeviceRoot(nullptr);
    EXPECT_STREQ("/proc/board_type", DevicePath("/proc/board_type").c_str());
}

} // namespace
