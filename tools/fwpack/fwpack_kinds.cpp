// fwpack: the kinds of sub-image a package carries, from the tool's table of kinds, placed
// through the tool's compiled-in board profiles and flash layouts.
#include "fwpack_kinds.h"

#include <cstdio>
#include <cstring>
#include <vector>


std::span<const FWPACK_KIND_S* const> FWPACK_Kinds()
{
    static const std::vector<const FWPACK_KIND_S*> s_vecKinds = [] {
        std::vector<const FWPACK_KIND_S*> vec;
        for (bool bUnpacked : {false, true}) {
            for (const UPDATE_KIND_S& stKind : UPDATE_Kinds()) {
                if (stKind.pszTool != nullptr && (stKind.ePart == UPDATE_PART_E::None) == bUnpacked) {
                    vec.push_back(&stKind);
                }
            }
        }
        return vec;
    }();
    return s_vecKinds;
}

const FWPACK_KIND_S* FWPACK_FindKind(std::string_view svName)
{
    for (const FWPACK_KIND_S* pstKind : FWPACK_Kinds()) {
        if (svName == pstKind->pszTool || (pstKind->pszToolAlias != nullptr && svName == pstKind->pszToolAlias)) {
            return pstKind;
        }
    }
    return nullptr;
}

int FWPACK_FindProfile(uint32_t ulId, FWPACK_PROFILE_S* pstOut)
{
    const BOARD_ENTRY_S* pstBoard = UPDATE_FindBoardProfile(ulId);
    const LAYOUT_ENTRY_S* pstLayout = UPDATE_FindFlashLayout(ulId);
    if (pstBoard == nullptr || pstBoard->pstProfile == nullptr || pstLayout == nullptr ||
        pstLayout->pstLayout == nullptr) {
        return -1;
    }
    *pstOut = FWPACK_PROFILE_S{ulId, pstBoard->pstProfile, pstLayout->pstLayout};
    return 0;
}

int FWPACK_KindSlot(const FWPACK_PROFILE_S& stProfile, const FWPACK_KIND_S& stKind, uint32_t* pulSlot,
                    char* pszReason, size_t ulReasonSize)
{
    const BOARD_PROFILE_S& stBoard = *stProfile.pstProfile;
    const BOARD_PART_S* pstPart = UPDATE_KindPart(&stBoard, stKind);
    if (pstPart == nullptr) {
        // The update tool and the customization archive: every board takes them.
        *pulSlot = UPDATE_KindSlot(&stBoard, stKind);
        return 0;
    }
    if (pstPart->pszMtd == nullptr) {
        if (pszReason != nullptr) {
            snprintf(pszReason, ulReasonSize, "profile %u has no partition for %s", stProfile.ulId, stKind.pszTool);
        }
        return -1;
    }
    // The request parser drops the bits the board does not support, so such a kind is never
    // installed (a slave kind also comes with its main kind).
    if ((stBoard.ulSupportType & (stKind.usBit | stKind.stStep.usAlsoWith)) == 0) {
        if (pszReason != nullptr) {
            snprintf(pszReason, ulReasonSize, "profile %u does not install %s (support mask 0x%x lacks 0x%x)",
                     stProfile.ulId, stKind.pszTool, stBoard.ulSupportType, stKind.usBit);
        }
        return -1;
    }
    *pulSlot = pstPart->ulFileIndex;
    return 0;
}

const FWPACK_KIND_S* FWPACK_KindOfSlot(const FWPACK_PROFILE_S& stProfile, uint32_t ulSlot)
{
    for (const FWPACK_KIND_S* pstKind : FWPACK_Kinds()) {
        uint32_t ulKindSlot = 0;
        if (FWPACK_KindSlot(stProfile, *pstKind, &ulKindSlot, nullptr, 0) == 0 && ulKindSlot == ulSlot) {
            return pstKind;
        }
    }
    return nullptr;
}

const FLASH_PART_S* FWPACK_KindPartition(const FWPACK_PROFILE_S& stProfile, const FWPACK_KIND_S& stKind)
{
    if (stKind.cRow < 0 || stKind.cRow >= FLASH_LAYOUT_ROWS) {
        return nullptr;
    }
    const FLASH_PART_S& stRow = stProfile.pstLayout->astPart[stKind.cRow];
    return stRow.ulSize != 0 ? &stRow : nullptr;
}
