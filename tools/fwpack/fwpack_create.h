// fwpack create: a package from its description, given on the command line or in a manifest.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct UPDATE_KIND_S;
using FWPACK_KIND_S = UPDATE_KIND_S; // fwpack_kinds.h

/// One sub-image to pack: by kind (placed through the profile) or by slot number.
struct FWPACK_INPUT_S {
    const FWPACK_KIND_S* pstKind; // nullptr: ulSlot given
    uint32_t ulSlot;
    std::string strFile;  // as written (a manifest's paths are already made relative to it)
    std::string strWhere; // "MANIFEST:LINE", or the option ("--kind uImage=FILE")
    bool bFromManifest;
};

struct FWPACK_FLASH_OFFSET_S {
    uint32_t ulSlot;
    uint32_t ulOffset;
};

/// The whole description of a package.
struct FWPACK_SPEC_S {
    std::string strOut;
    std::string strInner;
    std::string strField2;
    std::string strPub;
    bool bHaveInner = false;
    bool bHavePub = false;
    std::vector<std::string> vecBoards;
    std::vector<FWPACK_INPUT_S> vecInputs;
    std::vector<FWPACK_FLASH_OFFSET_S> vecFlash;
    bool bHaveCount = false;
    uint32_t ulCount = 0;
    bool bHaveCrcText = false;
    std::string strCrcText;
    bool bNoCrc = false;
    uint32_t ulProfile = 0;
    std::string strManifest; // where the description came from, for messages ("" : command line)
    // Manifest lines ("FILE:LINE") of the settings, for messages; empty on the command line,
    // where such faults name the output.
    std::vector<std::string> vecBoardWhere; // one per board type
    std::string strCountWhere;              // the slots setting
    std::string strHeadWhere;               // the last head field set
};

/// Highest slot number plus one that a package may have.
inline constexpr uint32_t FWPACK_MAX_SLOTS = 65536;

/// fwpack create ARGS; the exit status.
int FWPACK_CmdCreate(int argc, char** argv);
/// Writes the package the description gives to spec.strOut; 0, or FWPACK_EXIT_BAD_INPUT after
/// one line naming the fault (and no output file).
int FWPACK_BuildPackage(const FWPACK_SPEC_S& stSpec);
