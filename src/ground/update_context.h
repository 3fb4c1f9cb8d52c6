// The run context: the state of one update run, created by the program entry and handed down
// through the run sequence to the worker, the installer, the hand-over and the boot environment
// repair. Each of them takes what it needs from it; nothing of a run is kept in process-wide
// variables besides the ones the design names (the selected board profile, the shared status
// with its lock, the log stream).
//
// Threads: the main thread creates it and reads it after the worker has ended (or has been
// abandoned); the worker and the threads it starts (the hand-over's progress relay) write it.
// The members written by more than one thread, or read while the worker may still run, are
// atomic or behind the context's own lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "update_error.h"
#include "update_install_id.h"

struct UPDATE_REQUEST_S; // update_args.h

inline constexpr int UPDATE_RUN_VERSION_SIZE = 129;

struct UPDATE_RUN_S {
    /// The request of the run, as the entry parsed it (its block is released by the run
    /// sequence; the worker works on its own copy).
    UPDATE_REQUEST_S* pstRequest = nullptr;

    /// Versions the acceptance check read, kept for the boot environment repair: the installed
    /// inner version and the package's published version. Empty until the check has run.
    char szLocalInnerVersion[UPDATE_RUN_VERSION_SIZE] = {};
    char szImagePubVersion[UPDATE_RUN_VERSION_SIZE] = {};

    /// Kinds of the run that were asked for and not written (a web or configuration step the
    /// install goes on after): the run fails once the install is done, and they are not
    /// reported as written.
    std::atomic<uint32_t> ulUnwritten{0};
    /// A failed install left a kernel or boot loader partition without a whole image: the
    /// device must not be rebooted into it.
    std::atomic<bool> bKeepUp{false};

    /// Highest rate the hand-over's progress relay has posted in this run; a later hand-over
    /// of the same run continues above it.
    std::atomic<int32_t> iRelayRate{0};

    /// The run's install record (package/update_resume keeps it): what a run cut off left, and
    /// what this run still has to write and read back.
    UPDATE_RUN_RECORD_S stRecord;

    /// Puts the context back to the state of a run that has not begun (one process runs one
    /// update; the tests run many), the class noted by the modules below (UPDATE_ResultNote)
    /// included.
    void Reset(UPDATE_REQUEST_S* pstReq);

    /// Keeps the run's failure: the first one kept stands, later ones are ignored. Its class is
    /// the first the run met: one a module below noted before (a step whose failure the run
    /// went on after, or the failing step itself), else the error's own, which is noted in turn.
    void Fail(const UPDATE_ERROR_S& stErr);
    /// The failure kept so far (no failure when none).
    UPDATE_ERROR_S Failure() const;

    /// The failure a run that ended with iResult ends with: the kept one when it is the one of
    /// that code, else the failure behind the code (UPDATE_ERROR_S::FromCode).
    UPDATE_ERROR_S Outcome(int iResult) const;

private:
    mutable std::mutex m_mFailure;
    UPDATE_ERROR_S m_stFailure;
};

/// Keeps a failure in the run context pstRun; without one (a module driven on its own) its
/// class is noted for the run's result (UPDATE_ResultNote).
void UPDATE_RunFail(UPDATE_RUN_S* pstRun, const UPDATE_ERROR_S& stErr);
