// Hand-over of an installer call to the newer update tool carried in the package.
#pragma once

#include <cstddef>
#include <cstdint>

struct UPDATE_INSTALL_S; // update_install.h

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

/// Makes szLinkFile a hard link to szBinFile. 0 (ulLinked set) or -1.
int UPDATE_CreateHardLink(UPDATE_LINK_S* pstLink);

/// Gives the package back its name after a call that linked it (rename szLinkFile to
/// szBinFile); a failure is logged only.
void UPDATE_RestoreHardLink(UPDATE_LINK_S* pstLink);

/// Poll period of the progress relay in milliseconds (1000 by default; tests shorten it).
void UPDATE_HandOverSetRelayPeriod(unsigned uiMs);
