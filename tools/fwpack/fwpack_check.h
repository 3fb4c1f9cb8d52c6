// fwpack: a package read with the tool's own reader, and what the device would refuse in it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "update_check.h"
#include "update_package.h"
#include "update_raii.h"

struct FWPACK_PROFILE_S;

struct FWPACK_PACKAGE_S {
    std::string strFile;
    UniqueFd fd;
    uint64_t ullSize = 0;
    std::string strHeadText;       // the head up to its NUL (at most 256 bytes)
    UPDATE_VERSION_HEAD_S stHead;  // its fields as the acceptance check takes them
    std::string strListText;       // the compatibility list up to its NUL
    std::vector<std::string> vecBoards;
    uint32_t ulCount = 0;
    std::vector<UPDATE_FILE_STRUCT_S> vecTable;
};

/// Opens the package and reads its head, list and table as the device does. 0, or
/// FWPACK_EXIT_BAD_INPUT after one line: the file cannot be opened, or the device's package
/// reader refuses it (the reason is the message the device logs).
int FWPACK_OpenPackage(const std::string& strFile, FWPACK_PACKAGE_S* pstPkg);

/// 0 when the data of the slot lies inside the file; else FWPACK_EXIT_BAD_INPUT after the
/// report ("truncated package").
int FWPACK_CheckSlotData(const FWPACK_PACKAGE_S& stPkg, uint32_t ulSlot);

struct FWPACK_REVIEW_S {
    bool bCrcStored = false;    // the head has a fourth field
    uint32_t ulCrcStored = 0;   // the expected checksum the device takes from it (0 without)
    uint32_t ulCrcComputed = 0; // the checksum of the body
    std::vector<std::string> vecRefusals; // why the device refuses the package before installing
    std::vector<std::string> vecWarnings; // runs that would fail on the profile's board
};

/// Goes through the device's checks before it installs (board list, version identifier,
/// checksum, and for the profile each kind's slot against its partition) and the runs that
/// would fail on that board. pszBoard: a board type to check against the list, or nullptr.
/// 0, or FWPACK_EXIT_BAD_INPUT after the report when the body cannot be read.
int FWPACK_ReviewPackage(const FWPACK_PACKAGE_S& stPkg, const FWPACK_PROFILE_S& stProfile, const char* pszBoard,
                         FWPACK_REVIEW_S* pstReview);
