// fwpack: the kinds of sub-image a package carries, placed through the tool's compiled-in board
// profiles and flash layouts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "board_profile.h"

/// One kind: the word the tool uses for it, where the profile keeps its slot, and the layout
/// row of its partition.
struct FWPACK_KIND_S {
    const char* pszName;  // command-line word of the tool ("u-boot"), shown by info
    const char* pszAlias; // report word where it differs ("uboot"), or nullptr
    uint16_t usBit;       // update-type bit; 0 for the update tool and the customization archive
    uint16_t usAlsoBit;   // a slave kind is also installed with its main kind
    BOARD_PART_S BOARD_PROFILE_S::*pstEntry; // nullptr: slot relative to the program slot
    uint32_t ulProgramDelta;                 // for those: slots after the program slot
    int iLayoutRow;                          // -1: the kind is not written to a partition
};

inline constexpr size_t FWPACK_KIND_COUNT = 11;
extern const FWPACK_KIND_S g_astFwpackKinds[FWPACK_KIND_COUNT];

/// The kind named by its word or alias, or nullptr.
const FWPACK_KIND_S* FWPACK_FindKind(std::string_view svName);

/// A board profile with its flash layout of the same id.
struct FWPACK_PROFILE_S {
    uint32_t ulId;
    const BOARD_PROFILE_S* pstProfile;
    const FLASH_LAYOUT_S* pstLayout;
};
/// 0, or -1 when the tool has no profile or no layout of that id.
int FWPACK_FindProfile(uint32_t ulId, FWPACK_PROFILE_S* pstOut);

/// The slot that feeds the kind on the profile: 0 and *pulSlot, or -1 with the reason
/// ("profile 1 has no partition for activex") in pszReason (may be nullptr).
int FWPACK_KindSlot(const FWPACK_PROFILE_S& stProfile, const FWPACK_KIND_S& stKind, uint32_t* pulSlot,
                    char* pszReason, size_t ulReasonSize);

/// The kind the profile feeds from the slot, or nullptr.
const FWPACK_KIND_S* FWPACK_KindOfSlot(const FWPACK_PROFILE_S& stProfile, uint32_t ulSlot);

/// The partition row of the kind in the profile's layout, or nullptr when the kind is not
/// written to a partition or the layout gives that row no size (unknown or absent).
const FLASH_PART_S* FWPACK_KindPartition(const FWPACK_PROFILE_S& stProfile, const FWPACK_KIND_S& stKind);
