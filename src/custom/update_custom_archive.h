// The customization archive's check and extraction, each on its own: the check reads the
// archive's central directory and every member's local header and approves the "oem/" members
// an extraction may write; the extraction writes exactly those into a fresh "/tmp/oem".
// UPDATE_LoadCustom runs both; the fuzz target of the check reaches them here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum class ARCHIVE_CHECK_E { SAFE, UNSAFE, UNREADABLE };

// One "oem/" member as the check approved it: what the extraction writes, and nothing else.
struct OEM_MEMBER_S {
    std::string strName;    // below "oem/", checked
    uint64_t ullLocal = 0;  // offset of its local header
    uint32_t ulMethod = 0;  // 0 stored, 8 deflated
    uint32_t ulCompSize = 0;
    uint32_t ulSize = 0;    // the size it must inflate to, exactly
    uint32_t ulCrc = 0;
    bool bDir = false;
};

// What the extraction of the "oem/" members will take.
struct ARCHIVE_PLAN_S {
    uint64_t ullBytes = 0;   // their unpacked sizes, each rounded up to the block size
    uint32_t ulMembers = 0;  // "oem/" members
    std::vector<OEM_MEMBER_S> members;
};

/// Checks the archive at pszZipFile (a regular file) for an extraction into a file system of
/// ullBlock-byte blocks and fills *pstPlan. SAFE when every member may be extracted as listed.
ARCHIVE_CHECK_E UPDATE_CheckCustomArchive(const char* pszZipFile, uint64_t ullBlock, ARCHIVE_PLAN_S* pstPlan);

/// Extracts the members of a plan UPDATE_CheckCustomArchive approved into a fresh "/tmp/oem",
/// refused when they take more than ullFree bytes. 0 or -1; nothing half-unpacked stays behind.
int UPDATE_ExtractCustomArchive(const char* pszZipFile, const ARCHIVE_PLAN_S& stPlan, uint64_t ullFree);
