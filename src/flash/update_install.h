// Sub-image installer: splits the requested kinds into calls and writes each call's
// sub-images into the partitions of the board profile.
#pragma once

#include "update_request.h"
#include "update_package.h"

#include <cstdint>

struct UPDATE_LINK_S; // update_handover.h
struct UPDATE_RUN_S;  // update_context.h
struct UPDATE_PKG_S;  // update_pkg_handle.h

/// Install context, filled by the worker and passed through every call.
struct UPDATE_INSTALL_S {
    UPDATE_REQUEST_S* pstRequest;              // read: UpdateType, ForceFlag
    uint32_t ulType;                           // kind mask of the current call
    const char* pszFileName;                   // "All.bin" or the kind's file name
    const char* pszBinFile;                    // path of the package file
    const UPDATE_FILE_STRUCT_S* pstFileStruct; // the package's sub-image table
    uint32_t ulCrcNum;                         // expected package checksum from the version head
    uint32_t ulFileCount;                      // records in pstFileStruct; slots at or beyond it hold nothing
    UPDATE_RUN_S* pstRun;                      // the run's context (kinds left unwritten, a boot partition
                                               // left without its image, the relayed rate); required
    UPDATE_PKG_S* pstPkg;                      // the verified package: every sub-image comes from its private
                                               // copies (nullptr: from pszBinFile, as the table says)
};

/// Slots (bit i: slot i) whose sub-images the write steps of a request's kinds write.
uint64_t UPDATE_InstallSlots(uint32_t ulUpdateType);

/// Result of a walk that a held signal stopped after a partition's write (Part codes stay -1).
inline constexpr int UPDATE_INSTALL_INTERRUPTED = -1;

/// The kinds the request writes into partitions, as the install record lists them.
uint32_t UPDATE_InstallKinds(const UPDATE_REQUEST_S* pstRequest);


/// Installs every selected kind: the combined "All.bin" call first when the request covers the
/// board's "all" set, then the single kinds in bit order. 0, or the result of the first call that
/// failed (later kinds are not installed).
int UPDATE_InstallTypes(UPDATE_INSTALL_S* pstInstall);

/// The checks the calls of UPDATE_InstallTypes make before their first erase, made for all the
/// calls at once and in the same code: each write step's sub-image is there and fits its
/// partition (bad blocks counted), and a call that hands over passes UPDATE_CheckHandOver (the
/// package's tool suits this machine, the copy to /tmp fits). The sub-images of a call that
/// hands over are the package's tool's to check, except in a check-only run (iCheckOnly 1),
/// which starts no tool. The worker runs this before anything is stopped or written; a
/// check-only run ends on it. 0 or -1 (a call would fail); the kinds that would be left out
/// (the web step) in *pulLeftOut.
int UPDATE_CheckInstallTypes(UPDATE_INSTALL_S* pstInstall, int iCheckOnly, uint32_t* pulLeftOut);

/// Installs the mask in ulType (the self-update bit added when the request has it) and restores
/// the package name when the call made a hard link. Returns UPDATE_InstallSubImages' result.
int UPDATE_InstallType(UPDATE_INSTALL_S* pstInstall);

/// One call's sequence: checksum (-4 on a mismatch), "/tmp/oem" removal, hand-over, language
/// configuration, "/tmp/busybox", customization archive, write steps. 0 or the failing step's result.
int UPDATE_InstallSubImages(UPDATE_INSTALL_S* pstInstall, UPDATE_LINK_S* pstLink);

/// The three slave-chip steps (each only where the layout has that slave partition).
/// 0 or the failing writer's result.
int UPDATE_InstallSlave(UPDATE_INSTALL_S* pstInstall);

/// Bytes the partition pszMtd can take: the device's size less its bad blocks (NAND), or the size
/// of layout row iRow when the device tells none. 0 when neither is known. The installer and
/// the single-image mode check an image against it before anything is erased.
uint64_t UPDATE_PartitionRoom(const char* pszMtd, int iRow);

/// Prints the success lines of a run started without the self-update bit; a kind the run
/// context lists as not written is not reported.
void UPDATE_ReportResults(const UPDATE_REQUEST_S* pstRequest, const UPDATE_RUN_S* pstRun);
