// Working files at fixed names in /tmp, where anyone may write. Whatever is found under such a
// name (a symbolic link, a link to nowhere, a FIFO, a device, a file of another owner or with a
// second name) is replaced, never written through, opened blocking or run; a directory cannot
// be replaced safely and makes the step fail with EISDIR. A path outside /tmp is never removed:
// it is opened as it is (an integrator may point it anywhere; it may be a device such as
// /dev/null). Every absolute path resolves below the device root (update_devpath.h); the /tmp
// rules look at the device's own path.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "update_raii.h"

// The stages' program images: the tool's copy in RAM and the package's own update tool.
inline constexpr const char* UPDATE_MEM_COPY = "/tmp/memupdate";
inline constexpr const char* UPDATE_PKG_TOOL = "/tmp/busybox";

/// True for a path inside "/tmp" (the directory anyone may write to).
bool UPDATE_IsWorkPath(const char* pszPath);

/// Removes whatever non-directory entry is at pszPath in /tmp (a link itself, not what it
/// names). 0 when nothing is there any more; -1 with errno (EISDIR for a directory, EPERM for a
/// path outside /tmp).
int UPDATE_ClearWorkPath(const char* pszPath);

/// The directory levels below its path that UPDATE_RemoveWorkTree descends: a tree nested deeper
/// is not removed (ELOOP). What is unpacked into a working directory stays within it.
inline constexpr int UPDATE_WORK_TREE_DEPTH = 32;

/// As UPDATE_ClearWorkPath, but a directory is removed too, with everything below it (up to
/// UPDATE_WORK_TREE_DEPTH levels); no link inside is followed. 0 when nothing is there any
/// more; -1 with errno.
int UPDATE_RemoveWorkTree(const char* pszPath);

/// Creates pszPath fresh (exclusive create, no link followed, close-on-exec) with the
/// permission bits ulMode less the umask, after clearing the name. A descriptor open for writing, or -1 with
/// errno.
int UPDATE_CreateWorkFile(const char* pszPath, mode_t ulMode);

/// Makes pszPath an empty file of ours, fresh, for an external tool to write into (tools such as
/// tftp, ftpget and cp open an existing output and follow a link there: in the sticky /tmp
/// nobody else can replace a file of ours). Records the cause when it cannot. 0 or -1 (errno).
int UPDATE_PrepareWorkFile(const char* pszPath, mode_t ulMode);

/// Replaces the whole content of pszPath in /tmp at once with the ulLen bytes of pszText
/// (permission bits ulMode, whatever the umask): they are written to a fresh file of a unique
/// name beside it, which is then renamed over the name. A reader sees the old text or the new,
/// never a mix of two writes and never an empty file, whoever else writes the name; whatever
/// was planted there (a link, a FIFO, a file of another owner or with a second name) is
/// replaced, never written through. A directory in the way fails with EISDIR. A path outside
/// /tmp is written in place. 0, or -1 with errno.
int UPDATE_ReplaceWorkFile(const char* pszPath, const char* pszText, size_t ulLen, mode_t ulMode);

/// Opens a working file that is rewritten in place: iFlags is O_WRONLY or O_RDWR plus O_TRUNC,
/// O_SYNC, O_APPEND as wanted. A regular file of ours with one name that nobody else may write
/// is kept (then cut when O_TRUNC is asked); anything else there (also a file of ours that was
/// group- or other-writable, which another process may hold open) is replaced by a fresh file
/// with ulMode. Never blocks on a FIFO. A descriptor, or -1 with errno (EISDIR: a directory is in the way).
int UPDATE_OpenWorkFile(const char* pszPath, int iFlags, mode_t ulMode);

/// Opens a file for reading, close-on-exec. In /tmp a link is not followed (ELOOP) and a FIFO or
/// device is not waited for (EINVAL); a regular file or a directory (whose reads fail at once)
/// is opened. Other paths are opened as they are. A descriptor or -1 with errno.
int UPDATE_OpenReadFile(const char* pszPath);

/// UPDATE_OpenReadFile as a stream in pszMode ("r", "rb"). Empty, with errno, when either step
/// fails.
UniqueFile UPDATE_OpenReadStream(const char* pszPath, const char* pszMode);

/// True when pszPath is a regular file (not a link) of this process's user, with one name,
/// writable by nobody else and executable, and, when it is an ELF program, whole (its headers,
/// segments and section headers all lie inside the file): a program this tool put there
/// itself, never a copy that a full /tmp cut short.
bool UPDATE_IsOwnProgram(const char* pszPath);

/// The trust rule for a file in /tmp: a regular file of this process's user, with one name,
/// writable by nobody else. Checked on the open descriptor that is then read.
bool UPDATE_IsTrustedTmpFile(int iFd);

/// Copies the program open as iSrcFd to pszPath in /tmp (mode 0755): written whole under a
/// temporary name and then renamed, so that a copy cut short never holds the name. 0 or -1.
int UPDATE_WriteProgramFile(int iSrcFd, const char* pszPath);

/// As UPDATE_WriteProgramFile, but a directory at pszPath gives way: it is removed with
/// everything below it (no link inside followed) and the copy takes its place.
int UPDATE_ReplaceProgramFile(int iSrcFd, const char* pszPath);

inline constexpr size_t UPDATE_WORK_TMP_NAME_SIZE = 128;

/// True when this program runs from a sealed private copy (the package's tool started by a
/// hand-over or a relaunch with fexecve): nobody can change what runs.
bool UPDATE_RunsFromSealedCopy();
