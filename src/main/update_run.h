// Run sequence of an update on the main thread: self-copy, single instance, start record,
// worker and watchdog, outcome and reboot; and the relaunch into the package's own tool.
#pragma once

#include "update_args.h"
#include "update_workfile.h"

struct UPDATE_RUN_S; // update_context.h

// How long the main thread waits for the worker's own end after the watchdog returned.
inline constexpr uint32_t UPDATE_WORKER_END_WAIT_S = 5;

/// Carries the update request of the run context to its end and returns the exit status of
/// the run's failure class (0 on success). Owns the request from here on: it is released with
/// free() on every exit (the entry allocates it with calloc).
int UPDATE_RunUpdate(int argc, char* argv[], UPDATE_RUN_S* pstRun);

/// 0 when already running as "/tmp/memupdate" or "/tmp/busybox"; otherwise copies the
/// executable to "/tmp/memupdate" and re-executes it with argv, so it returns only on
/// failure, with a non-zero code.
int UPDATE_RelocateSelf(char* argv[]);

/// Fetches the package, unpacks its update tool to "/tmp/busybox" after verifying the
/// package checksum, and runs it with the request's options and the unrecognised words.
/// Returns the launched tool's status or the failing step's code (-4: checksum mismatch); a
/// failure whose class the code does not tell is kept in the run context pstRun (may be
/// nullptr). Does not free the request.
int UPDATE_RelaunchFromPackage(UPDATE_REQUEST_S* pstReq, const UPDATE_WORDS_S* pstUnknown, UPDATE_RUN_S* pstRun);

/// Runs "chmod +x /tmp/busybox;/tmp/busybox update -local DIR WORDS... -loop" with the
/// directory and each of the words, whole, as one quoted word. Returns UPDATE_ExecCmd's
/// result, or -1 when the line would exceed 511 characters.
int UPDATE_LaunchUpdate(const char* pszPackageDir, const UPDATE_WORDS_S* pstWords);

/// Starts the package's tool from its sealed private copy iToolFd (fexecve, no shell) with the
/// words update -local DIR WORDS... -loop and waits for it. Logs the line as
/// "/tmp/busybox update -local ..." and records that it runs from the sealed copy. Returns the
/// tool's exit status, or -1 when it could not be started or was killed.
int UPDATE_LaunchSealedUpdate(int iToolFd, const char* pszPackageDir, const UPDATE_WORDS_S* pstWords);

/// The next stage from the package's tool: UPDATE_LaunchSealedUpdate from iToolFd, or
/// UPDATE_LaunchUpdate when iToolFd is -1. The hand-over's launcher (UPDATE_HandOverSetLauncher).
int UPDATE_LaunchStage(int iToolFd, const char* pszPackageDir, const UPDATE_WORDS_S* pstWords);

/// Takes the run lock for this process (Update is running, please wait. when another run
/// holds it). 0, or -1 after printing why.
int UPDATE_RefuseSecondRun();

/// Number of running processes named pszName (from pidof), or -1.
int FUNC_CountPid(const char* pszName);

/// Writes the start record (the command line, with the password masked, and the request).
void UPDATE_LogStart(int argc, char* argv[], const UPDATE_REQUEST_S* pstReq);
