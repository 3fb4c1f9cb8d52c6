// fwpack: the kinds of sub-image a package carries, placed through the tool's compiled-in board
// profiles and flash layouts.
#include "fwpack_kinds.h"

#include <cstdio>
#include <cstring>

#include "update_args.h"
#include "update_package.h"

const FWPACK_KIND_S g_astFwpackKinds[FWPACK_KIND_COUNT] = {
    {"uImage", nullptr, UPDATE_TYPE_UIMAGE, 0, &BOARD_PROFILE_S::stKernel, 0, 4},
    {"program", nullptr, UPDATE_TYPE_PROGRAM, 0, &BOARD_PROFILE_S::stProgram, 0, 5},
    {"u-boot", "uboot", UPDATE_TYPE_UBOOT, 0, &BOARD_PROFILE_S::stUboot, 0, 1},
    {"config", nullptr, UPDATE_TYPE_CONFIG, 0, &BOARD_PROFILE_S::stConfig, 0, 3},
    {"activex", nullptr, UPDATE_TYPE_ACTIVEX, 0, &BOARD_PROFILE_S::stWeb, 0, 6},
    {"slaveuboot", "slave_uboot", UPDATE_TYPE_SLAVEUBOOT, UPDATE_TYPE_UBOOT, &BOARD_PROFILE_S::stSlaveUboot, 0, 9},
    {"slavekernel", "slave_kernel", UPDATE_TYPE_SLAVEKERNEL, UPDATE_TYPE_UIMAGE, &BOARD_PROFILE_S::stSlaveKernel, 0,
     10},
    {"slaveprogram", "slave_program", UPDATE_TYPE_SLAVEPROGRAM, UPDATE_TYPE_PROGRAM,
     &BOARD_PROFILE_S::stSlaveProgram, 0, 11},
    {"tvconfig", nullptr, UPDATE_TYPE_TVCONFIG, 0, &BOARD_PROFILE_S::stTvConfig, 0, 16},
    // The update tool goes to /tmp/busybox and the customization archive to /tmp/custom.zip:
    // every board takes them, no partition receives them.
    {"update", nullptr, 0, 0, nullptr, UPDATE_SLOT_SELF_DELTA, -1},
    {"custom", nullptr, 0, 0, nullptr, UPDATE_SLOT_CUSTOM_DELTA, -1},
};

const FWPACK_KIND_S* FWPACK_FindKind(std::string_view svName)
{
    for (const FWPACK_KIND_S& stKind : g_astFwpackKinds) {
        if (svName == stKind.pszName || (stKind.pszAlias != nullptr && svName == stKind.pszAlias)) {
            return &stKind;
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
    if (stKind.pstEntry == nullptr) {
        *pulSlot = stBoard.stProgram.ulFileIndex + stKind.ulProgramDelta;
        return 0;
    }
    const BOARD_PART_S& stPart = stBoard.*stKind.pstEntry;
    if (stPart.pszMtd == nullptr) {
        if (pszReason != nullptr) {
            snprintf(pszReason, ulReasonSize, "profile %u has no partition for %s", stProfile.ulId, stKind.pszName);
        }
        return -1;
    }
    // The request parser drops the bits the board does not support, so such a kind is never
    // installed (a slave kind also comes with its main kind).
    if ((stBoard.ulSupportType & (stKind.usBit | stKind.usAlsoBit)) == 0) {
        if (pszReason != nullptr) {
            snprintf(pszReason, ulReasonSize, "profile %u does not install %s (support mask 0x%x lacks 0x%x)",
                     stProfile.ulId, stKind.pszName, stBoard.ulSupportType, stKind.usBit);
        }
        return -1;
    }
    *pulSlot = stPart.ulFileIndex;
    return 0;
}

const FWPACK_KIND_S* FWPACK_KindOfSlot(const FWPACK_PROFILE_S& stProfile, uint32_t ulSlot)
{
    for (const FWPACK_KIND_S& stKind : g_astFwpackKinds) {
        uint32_t ulKindSlot = 0;
        if (FWPACK_KindSlot(stProfile, stKind, &ulKindSlot, nullptr, 0) == 0 && ulKindSlot == ulSlot) {
            return &stKind;
        }
    }
    return nullptr;
}

const FLASH_PART_S* FWPACK_KindPartition(const FWPACK_PROFILE_S& stProfile, const FWPACK_KIND_S& stKind)
{
    if (stKind.iLayoutRow < 0 || stKind.iLayoutRow >= FLASH_LAYOUT_ROWS) {
        return nullptr;
    }
    const FLASH_PART_S& stRow = stProfile.pstLayout->astPart[stKind.iLayoutRow];
    return stRow.ulSize != 0 ? &stRow : nullptr;
}
