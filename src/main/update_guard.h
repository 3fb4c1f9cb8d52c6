// One run at a time: a lock on "/var/run/update.lock", taken before the self-copy and held by
// every stage of the run until it ends (the kernel drops it with the last holder, so a run
// killed with SIGKILL blocks nothing). A stage launched by the run (the copy in RAM, the
// package's own tool) is handed the locked descriptor and takes the lock again through it.
#pragma once

// In a directory where only root creates files: nobody else can plant, link, hold or remove
// the lock file there (in /tmp anyone could create it first and hold it, denying every update,
// or put a second name on it).
inline constexpr const char* UPDATE_LOCK_DIR = "/var/run";
inline constexpr const char* UPDATE_LOCK_FILE = "/var/run/update.lock";
// Environment entry naming the locked descriptor a launching stage hands on.
inline constexpr const char* UPDATE_LOCK_ENV = "UPDATE_LOCK_FD";

enum UPDATE_LOCK_E {
    UPDATE_LOCK_TAKEN = 0, // this process holds the lock (taken now, or handed on by the launching stage)
    UPDATE_LOCK_BUSY = 1,  // another run holds it
    UPDATE_LOCK_FAILED = -1,
};

/// Takes the run lock for the rest of the process. The lock file is created when absent and
/// never removed or replaced, whoever owns it and however many names it has (a replaced lock
/// file would let a second run in beside the one holding the old one); a link, FIFO or
/// directory at its path is neither followed nor removed: the lock then fails. Writes no
/// message.
int UPDATE_TakeRunLock();

/// Whether the next program this process starts inherits the locked descriptor (true only
/// around the exec of the next stage of the run); every other child must not hold it.
void UPDATE_PassRunLock(bool bInherit);
