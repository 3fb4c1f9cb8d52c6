// Shared pieces of the flash end-to-end tests: build products, console tails, data patterns and
// partitions prepared from the test process.
#pragma once

#include "mtd_abi.h"
#include "run_fixture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <string>

namespace flash_e2e {

/// A build product beside this test program's build tree (fwpack, update, devsim).
using run_e2e::FindBuilt;

/// The end of a long console text, for failure messages.
inline std::string Tail(const std::string& text)
{
    return text.size() > 3000 ? "..." + text.substr(text.size() - 3000) : text;
}

/// Random-looking bytes (deterministic per salt).
inline std::string Pattern(size_t ulLen, uint32_t ulSeed)
{
    std::string s(ulLen, '\0');
    uint32_t x = ulSeed * 2654435761u + 7;
    for (char& c : s) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 23);
    }
    return s;
}

/// Erases the whole device and writes data at offset (this process, not the program under test),
/// so that a later erase or write shows.
inline void Prefill(int iMtd, uint32_t ulOffset, const std::string& data)
{
    int fd = open(("/dev/mtd" + std::to_string(iMtd)).c_str(), O_RDWR);
    ASSERT_GE(fd, 0) << "/dev/mtd" << iMtd;
    mtd_info_user stInfo = {};
    ASSERT_EQ(ioctl(fd, MEMGETINFO, &stInfo), 0);
    for (uint32_t ulStart = 0; ulStart < stInfo.size; ulStart += stInfo.erasesize) {
        erase_info_user stErase = {ulStart, stInfo.erasesize};
        ASSERT_EQ(ioctl(fd, MEMERASE, &stErase), 0);
    }
    ASSERT_EQ(pwrite(fd, data.data(), data.size(), ulOffset), static_cast<ssize_t>(data.size()));
    close(fd);
}

} // namespace flash_e2e
