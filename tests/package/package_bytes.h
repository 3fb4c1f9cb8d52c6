// Byte buffers for package tests: random content, little-endian fields, whole-file read and write.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "update_raii.h"

namespace pkgtest {

using Bytes = std::vector<uint8_t>;

inline Bytes RandomBytes(size_t ulLen, uint32_t ulSeed)
{
    // A fixed seed repeats the same bytes on every run.
    std::mt19937 rng(ulSeed);
    Bytes v(ulLen);
    for (auto& b : v) {
        b = static_cast<uint8_t>(rng());
    }
    return v;
}

// Overwrites four existing bytes, so v must already reach ulPos + 4; 0x01020304 is stored as 04 03
// 02 01.
inline void PutLe32(Bytes& v, size_t ulPos, uint32_t ulValue)
{
    for (int i = 0; i < 4; ++i) {
        v[ulPos + i] = static_cast<uint8_t>(ulValue >> (8 * i));
    }
}

inline bool WriteBytes(const std::string& strPath, const Bytes& v)
{
    UniqueFd fd(open(strPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    // A short write counts as failure, since no second call follows.
    return fd && write(fd.get(), v.data(), v.size()) == static_cast<ssize_t>(v.size());
}

inline Bytes ReadBytes(const std::string& strPath)
{
    Bytes v;
    UniqueFd fd(open(strPath.c_str(), O_RDONLY | O_CLOEXEC));
    uint8_t buf[65536];
    ssize_t n;
    // A failed open, a read error and the end of the file all end the loop alike, so a missing
    // file reads as empty.
    while (fd && (n = read(fd.get(), buf, sizeof(buf))) > 0) {
        v.insert(v.end(), buf, buf + n);
    }
    return v;
}

} // namespace pkgtest
