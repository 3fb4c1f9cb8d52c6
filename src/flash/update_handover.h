// Hand-over of an installer call to the newer update tool carried in the package.
#pragma once

#include <cstddef>
#include <cstdint>

#include "update_error.h"

struct UPDATE_INSTALL_S; // update_install.h
struct UPDATE_FILE_STRUCT_S; // update_package.h
struct UPDATE_WORDS_S; // update_request.h

/// What an ELF header says about the machine a program runs on.
struct UPDATE_ELF_ID_S {
    uint8_t ucClass;    // EI_CLASS: 1 32-bit, 2 64-bit
    uint8_t ucData;     // EI_DATA: 1 little-endian, 2 big-endian
    uint16_t usMachine; // e_machine (EM_ARM 40, EM_X86_64 62, ...)
};

/// Reads the ELF identity of the program at ullOffset of the open file. 0, or -1 when the bytes
/// there are no ELF header.
int UPDATE_ReadElfId(int iFd, uint64_t ullOffset, UPDATE_ELF_ID_S* pstId);
/// The ELF identity of this program's own machine. 0 or -1.
int UPDATE_OwnElfId(UPDATE_ELF_ID_S* pstId);
/// A short name of the machine ("32-bit ARM", "x86-64", ...) for messages.
const char* UPDATE_ElfMachineName(const UPDATE_ELF_ID_S& stId);

/// The package's update tool (record pstTool of pszBinFile) is a program for the machine this
/// tool runs on: the ELF class, byte order and machine of this program. No failure, or one of
/// code -1 with the reason as its context (class wrong-board for a program of another machine),
/// which the caller logs where it handles it. Checked before the tool is unpacked and run
/// (hand-over, relaunch) and by a check-only run. iToolCopy is the tool's verified private copy
/// (its bytes from offset 0); -1 reads the tool from the package file.
UPDATE_ERROR_S UPDATE_CheckPackageTool(const char* pszBinFile, const UPDATE_FILE_STRUCT_S* pstTool,
                                       int iToolCopy = -1);

/// Tests of the hand-over's own steps run script stand-ins as the package's tool: they replace
/// UPDATE_CheckPackageTool's check (nullptr: the check above).
using UPDATE_TOOL_CHECK_FN = int (*)(const char* pszBinFile, const UPDATE_FILE_STRUCT_S* pstTool);
void UPDATE_HandOverSetToolCheck(UPDATE_TOOL_CHECK_FN pfnCheck);

/// The checks of a hand-over before anything is unpacked, copied or run: the package's update
/// tool suits this machine, and when the package must first be copied to "/tmp/Program.bin",
/// the copy fits in /tmp. 0, or -1 with the reason logged and the failure kept in the install's
/// run context.
int UPDATE_CheckHandOver(const UPDATE_INSTALL_S* pstInstall);

inline constexpr size_t UPDATE_LINK_PATH_SIZE = 513;

/// The package's second name for one installer call; cleared before the call.
struct UPDATE_LINK_S {
    char szLinkFile[UPDATE_LINK_PATH_SIZE]; // "<dir>/ln<kind file name>"
    char szBinFile[UPDATE_LINK_PATH_SIZE];  // "<dir>/Program.bin"
    uint32_t ulLinked;                      // 1 when this call made the hard link
};

/// Unpacks the package's update tool to "/tmp/busybox" and runs it on the same package with the
/// kinds of ulType (self-update bit removed), "-w" and "-loop"; while it runs, its progress is
/// relayed to this process's status. Returns the new tool's exit status, or the failing step's.
int UPDATE_HandOver(UPDATE_INSTALL_S* pstInstall, UPDATE_LINK_S* pstLink, uint32_t ulType);

/// Starts the package's tool on the package in pszPackageDir with the words (its kinds and
/// flags) and waits for it; returns its status. iToolFd is the tool's sealed private copy to
/// start, or -1 to start "/tmp/busybox". The run sequence's UPDATE_LaunchStage, which the
/// program's entry registers; without one the hand-over fails (-1) before it begins.
using UPDATE_LAUNCH_FN = int (*)(int iToolFd, const char* pszPackageDir, const UPDATE_WORDS_S* pstWords);
void UPDATE_HandOverSetLauncher(UPDATE_LAUNCH_FN pfnLaunch);

/// Makes szLinkFile a hard link to szBinFile. 0 (ulLinked set) or -1.
int UPDATE_CreateHardLink(UPDATE_LINK_S* pstLink);

/// Gives the package back its name after a call that linked it (rename szLinkFile to
/// szBinFile); a failure is logged only.
void UPDATE_RestoreHardLink(UPDATE_LINK_S* pstLink);

/// Poll period of the progress relay in milliseconds (1000 by default; tests shorten it).
void UPDATE_HandOverSetRelayPeriod(unsigned uiMs);
