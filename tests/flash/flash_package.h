// Small update packages for the installer tests: a version head with the checksum, the
// sub-image table and the body, built with the package module's own record encoder.
#pragma once

#include "flash/flash_sandbox.h"

#include "update_args.h"
#include "update_context.h"
#include "update_install.h"
#include "update_package.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace flashtest {

struct TestPackage {
    std::string path;
    std::vector<UPDATE_FILE_STRUCT_S> table;
    uint32_t ulCrc = 0;
    std::map<uint32_t, std::string> data; // slot -> bytes
};

/// Slot contents by index; slots not given are empty records. ulSlots records in all.
inline TestPackage MakePackage(const std::string& path, const std::map<uint32_t, std::string>& slots,
                               uint32_t ulSlots = 11)
{
    TestPackage pkg;
    pkg.path = path;
    pkg.data = slots;
    // A table longer than 14 records reaches past 4096 into the checksummed part; the data
    // follows the table.
    const uint32_t ulTableEnd = UPDATE_PKG_TABLE_OFFSET + ulSlots * UPDATE_FILE_STRUCT_SIZE;
    const uint32_t ulDataStart = std::max<uint32_t>(UPDATE_PKG_HEAD_SIZE, ulTableEnd);
    std::string body;
    pkg.table.resize(ulSlots);
    for (uint32_t i = 0; i < ulSlots; ++i) {
        UPDATE_FILE_STRUCT_S& rec = pkg.table[i];
        memset(&rec, 0, sizeof(rec));
        snprintf(rec.FileName, sizeof(rec.FileName), "slot%u.bin", i);
        auto it = slots.find(i);
        if (it != slots.end()) {
            rec.FileOffset = ulDataStart + static_cast<uint32_t>(body.size());
            rec.FileLength = static_cast<uint32_t>(it->second.size());
            rec.FlashOffset = 0x100000 * i;
            body += it->second;
        }
    }
    std::string head(ulDataStart, '\0');
    uint32_t ulCount = ulSlots;
    memcpy(head.data() + UPDATE_PKG_COUNT_OFFSET, &ulCount, 4);
    for (uint32_t i = 0; i < ulSlots; ++i) {
        UPDATE_EncodeFileStruct(&pkg.table[i],
                                reinterpret_cast<uint8_t*>(head.data()) + UPDATE_PKG_TABLE_OFFSET +
                                    i * UPDATE_FILE_STRUCT_SIZE);
    }
    // The version head carries the checksum of everything from 4096 on, table tail included.
    std::string covered = head.substr(UPDATE_PKG_HEAD_SIZE) + body;
    pkg.ulCrc = UPDATE_PkgCrc32(covered.data(), covered.size(), 0xFFFFFFFFu);
    std::string version = "V5.1.0.0$x$V5.1.0.0$" + std::to_string(pkg.ulCrc);
    memcpy(head.data(), version.data(), version.size());
    WriteText(path, head + body);
    return pkg;
}

/// Random-looking bytes of the given length (deterministic).
inline std::string Bytes(size_t ulLen, uint32_t ulSeed)
{
    std::string s(ulLen, '\0');
    uint32_t x = ulSeed * 2654435761u + 1;
    for (char& c : s) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

/// The run context of the installs a test makes (reset by each InstallTypesOn).
inline UPDATE_RUN_S& TestRun()
{
    static UPDATE_RUN_S s_stRun;
    return s_stRun;
}

/// UPDATE_InstallTypes on the package as the worker hands it over: the request's kinds and force
/// flag, the parsed sub-image table and the expected checksum (the package's own unless given).
inline int InstallTypesOn(const TestPackage& pkg, uint16_t usType, uint16_t usForce = 0, int64_t llCrc = -1)
{
    UPDATE_REQUEST_S stReq = {};
    stReq.UpdateType = usType;
    stReq.ForceFlag = usForce;
    uint32_t ulCount = 0;
    UPDATE_FILE_STRUCT_S* pstTable = UPDATE_ParsePackage(pkg.path.c_str(), &ulCount);
    EXPECT_NE(pstTable, nullptr);
    UPDATE_INSTALL_S stInstall = {};
    stInstall.pstRequest = &stReq;
    stInstall.pszBinFile = pkg.path.c_str();
    stInstall.pstFileStruct = pstTable;
    stInstall.ulFileCount = ulCount;
    stInstall.ulCrcNum = (llCrc < 0) ? pkg.ulCrc : static_cast<uint32_t>(llCrc);
    TestRun().Reset(nullptr);
    stInstall.pstRun = &TestRun();
    int iRet = UPDATE_InstallTypes(&stInstall);
    free(pstTable);
    return iRet;
}

struct InstallRun {
    int iRet = 0;
    std::string console;
};

/// The same, with what it printed on the console.
inline InstallRun Install(uint16_t usType, const TestPackage& pkg, uint16_t usForce = 0, int64_t llCrc = -1)
{
    InstallRun run;
    StdoutCapture out;
    run.iRet = InstallTypesOn(pkg, usType, usForce, llCrc);
    run.console = out.Text();
    return run;
}

} // namespace flashtest
