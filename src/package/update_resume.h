// The install record: an install in progress, kept in the configuration partition's file
// system so that it outlives a power cut, with the package's identity and the kinds not yet
// read back from flash. A run that finds the record of its own package finishes that install.
#pragma once

#include <cstdint>

#include "update_install_id.h"

struct UPDATE_RUN_S; // update_context.h

inline constexpr const char* UPDATE_INSTALL_RECORD = "/var/runtime/log/update_install.rec";
inline constexpr const char* UPDATE_INSTALL_RECORD_NEW = "/var/runtime/log/update_install.rec.new";
/// Kind bit of the boot environment repair in the record (above every update-type bit).
inline constexpr uint32_t UPDATE_KIND_ENV = 0x10000;

/// The identity of a package from its version head (256 bytes, not yet split) and its length
/// (the verifying read's).
void UPDATE_PackageIdentity(const char* pszVersionHead, uint64_t ullSize, UPDATE_PACKAGE_ID_S* pstId);

bool UPDATE_SameIdentity(const UPDATE_PACKAGE_ID_S* pstA, const UPDATE_PACKAGE_ID_S* pstB);

/// Reads the record. 0 with the record; 1 when there is none; -1 when it cannot be read or is
/// not trusted (not a regular file of this user with one name, writable by another user, or in
/// a directory another user may write to), logged; an untrusted record counts as none.
int UPDATE_ReadInstallRecord(UPDATE_INSTALL_RECORD_S* pstRecord);

/// Replaces the record whole (a fresh file written, synced and renamed over the old one). 0 or -1.
int UPDATE_WriteInstallRecord(const UPDATE_INSTALL_RECORD_S* pstRecord);

/// Removes the record (and the directory entry is synced). 0 when none is left, else -1.
int UPDATE_ClearInstallRecord();

// The run's own record, kept in the run context pstRun. A module driven without a run context
// (pstRun nullptr) keeps no record: nothing is found, written or left.

/// Looks for a record of this package. True when one is there: the run finishes that install
/// (the version gate does not refuse it). Remembers the identity for UPDATE_BeginInstall.
bool UPDATE_FindInstall(UPDATE_RUN_S* pstRun, const UPDATE_PACKAGE_ID_S* pstId);

/// Records the install before its first erase: the kinds of ulKinds to write, plus what a
/// record of the same package still had left. 0 or -1 (then nothing is written to flash).
int UPDATE_BeginInstall(UPDATE_RUN_S* pstRun, uint32_t ulKinds);

/// 1 when the run finishes an install that a cut or a failure left (a partition already
/// holding its image is then not written again), else 0.
int UPDATE_IsResume(UPDATE_RUN_S* pstRun);

/// True while this run keeps a record.
bool UPDATE_InstallRecorded(UPDATE_RUN_S* pstRun);

/// Kinds the record still has left (0 without a record).
uint32_t UPDATE_InstallLeft(UPDATE_RUN_S* pstRun);

/// The kinds of ulKinds were written and read back: they leave the record, which goes once
/// nothing is left. 0 or -1 (the record could not be rewritten: it keeps them).
int UPDATE_InstallDone(UPDATE_RUN_S* pstRun, uint32_t ulKinds);

/// Reads the record again after a stage this run started has ended: it may have taken kinds off
/// or removed the record.
void UPDATE_ReloadInstall(UPDATE_RUN_S* pstRun);

/// Ends the record now (the configuration step is about to erase the partition it lives on,
/// or the run is forgotten). 0 or -1.
int UPDATE_EndInstall(UPDATE_RUN_S* pstRun);

/// Erase cycles a resume did not spend (erase blocks of partitions that already held their
/// image, and of environment copies that needed no repair).
void UPDATE_AddErasesSaved(UPDATE_RUN_S* pstRun, uint32_t ulBlocks);
uint32_t UPDATE_ErasesSaved(UPDATE_RUN_S* pstRun);
