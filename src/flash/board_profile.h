// Compiled-in board profiles and flash layouts.
#pragma once

#include <cstdint>

#include "update_kinds.h"

inline constexpr uint32_t FLASH_TYPE_NOR = 1;
inline constexpr uint32_t FLASH_TYPE_NAND = 2;
inline constexpr int FLASH_LAYOUT_ROWS = 20;

struct FLASH_PART_S {
    char szName[16];
    uint32_t ulOffset;
    uint32_t ulSize;
    uint32_t ulEraseSize;
    uint32_t ulFlag;
};

struct FLASH_LAYOUT_S {
    FLASH_PART_S astPart[FLASH_LAYOUT_ROWS];
};

struct BOARD_PART_S {
    uint32_t ulFileIndex;
    const char* pszMtd; // nullptr: the board has no such partition
};

struct BOARD_PROFILE_S {
    uint32_t ulReserved;
    uint32_t ulFlashType;
    uint32_t ulSupportType;
    BOARD_PART_S stPartTable;
    BOARD_PART_S stUboot;
    BOARD_PART_S stEnv;
    BOARD_PART_S stConfig;
    BOARD_PART_S stKernel;
    BOARD_PART_S stProgram;
    BOARD_PART_S stWeb;
    BOARD_PART_S stBackEnv;
    BOARD_PART_S stLogoEn;
    BOARD_PART_S stLogoNon;
    BOARD_PART_S stSlaveUboot;
    BOARD_PART_S stSlaveKernel;
    BOARD_PART_S stSlaveProgram;
    BOARD_PART_S stTvConfig;
    const FLASH_LAYOUT_S* pstLayout;
};

struct BOARD_ENTRY_S {
    uint32_t ulBoardId;
    const BOARD_PROFILE_S* pstProfile;
};

struct LAYOUT_ENTRY_S {
    uint32_t ulLayoutId;
    const FLASH_LAYOUT_S* pstLayout;
};

/// The selected profile; set once at start, read-only afterwards.
extern const BOARD_PROFILE_S* g_pstBoardProfile;

const BOARD_ENTRY_S* UPDATE_FindBoardProfile(uint32_t ulBoardId);
const LAYOUT_ENTRY_S* UPDATE_FindFlashLayout(uint32_t ulLayoutId);
int UPDATE_InitBoardProfile(const BOARD_PROFILE_S** ppstProfile);
int UPDATE_CountMtd();
void UPDATE_KillJffs2Gc();

/// True when pszDev names the same device as the entry (an absent entry never matches).
bool UPDATE_IsPartDevice(const BOARD_PART_S& stPart, const char* pszDev);

/// The profile's partition entry ePart (the entries in the profile's order), or nullptr for
/// UPDATE_PART_E::None.
const BOARD_PART_S* UPDATE_ProfilePart(const BOARD_PROFILE_S* pstProfile, UPDATE_PART_E ePart);
/// The profile's entry for the kind, or nullptr when the kind has none.
const BOARD_PART_S* UPDATE_KindPart(const BOARD_PROFILE_S* pstProfile, const UPDATE_KIND_S& stKind);
/// The package slot that feeds the kind on the profile: its entry's, or the program slot plus
/// the kind's distance from it.
uint32_t UPDATE_KindSlot(const BOARD_PROFILE_S* pstProfile, const UPDATE_KIND_S& stKind);
/// True when pszDev is the device of a kind whose device has the role (UPDATE_ROLE_E) on the
/// selected profile; an absent entry never matches.
bool UPDATE_IsRoleDevice(uint8_t ucRole, const char* pszDev);
