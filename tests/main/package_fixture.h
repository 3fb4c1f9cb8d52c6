// Test fixture: a small firmware package built in memory with the package module's own
// record encoder and checksum.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "update_package.h"

namespace fixture {

// index picks the table record this entry fills, whatever its place in the list; a name longer
// than the record's field is cut.
struct Slot {
    uint32_t index;
    std::string name;
    std::string data;
};

// count sets the number of table records and must exceed the highest slot index, or at() in
// BuildPackage throws.
struct PackageSpec {
    std::string inner = "V1.0.0.2";
    std::string pub = "R2316P06";
    std::vector<std::string> boards = {"NVR-TEST"};
    std::vector<Slot> slots;
    uint32_t count = 9;
    bool withCrc = true;
};

inline std::string BuildPackage(const PackageSpec& spec)
{
    std::string body;
    std::string table;
    std::vector<UPDATE_FILE_STRUCT_S> records(spec.count);
    for (auto& r : records) {
        memset(&r, 0, sizeof(r));
    }
    for (const Slot& s : spec.slots) {
        UPDATE_FILE_STRUCT_S& r = records.at(s.index);
        snprintf(r.FileName, sizeof(r.FileName), "%s", s.name.c_str());
        r.FileLength = static_cast<uint32_t>(s.data.size());
        // Offsets count from the start of the package, so behind a first slot of 300 bytes the
        // second gets UPDATE_PKG_HEAD_SIZE + 300.
        r.FileOffset = UPDATE_PKG_HEAD_SIZE + static_cast<uint32_t>(body.size());
        body += s.data;
    }
    for (const auto& r : records) {
        uint8_t raw[UPDATE_FILE_STRUCT_SIZE];
        UPDATE_EncodeFileStruct(&r, raw);
        table.append(reinterpret_cast<const char*>(raw), sizeof(raw));
    }
    // The checksum covers the body alone: a changed record table or board list leaves it as it
    // was.
    uint32_t crc = UPDATE_PkgCrc32(body.data(), body.size(), 0xFFFFFFFFu);
    std::string head = spec.inner + "$$" + spec.pub;
    if (spec.withCrc) {
        head += "$" + std::to_string(crc);
    }
    std::string list;
    for (const std::string& b : spec.boards) {
        list += (list.empty() ? "" : "$") + b;
    }
    // The zero fill also ends the head text and the board list.
    std::string pkg(UPDATE_PKG_HEAD_SIZE, '\0');
    memcpy(&pkg[0], head.data(), head.size());
    memcpy(&pkg[UPDATE_PKG_COMPAT_OFFSET], list.data(), list.size());
    uint32_t n = spec.count;
    for (int i = 0; i < 4; i++) {
        // Low byte first: a count of 9 is stored as 09 00 00 00.
        pkg[UPDATE_PKG_COUNT_OFFSET + i] = static_cast<char>((n >> (8 * i)) & 0xff);
    }
    memcpy(&pkg[UPDATE_PKG_TABLE_OFFSET], table.data(), table.size());
    return pkg + body;
}

} // namespace fixture
