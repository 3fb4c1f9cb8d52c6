// fwpack: the kinds of sub-image a package carries (the rows of the tool's table of kinds that
// have a word of fwpack), placed through the tool's compiled-in board profiles and flash layouts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "board_profile.h"
#include "update_kinds.h"

/// One kind: its word (pszTool) and second word (pszToolAlias), its profile entry or distance
/// from the program slot, and the layout row of its partition.
using FWPACK_KIND_S = UPDATE_KIND_S;

/// fwpack's kinds: those written to a partition in bit order, then those the device unpacks
/// (the update tool, the customization archive).
std::span<const FWPACK_KIND_S* const> FWPACK_Kinds();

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
