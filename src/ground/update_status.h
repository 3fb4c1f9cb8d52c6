// Shared status between the worker thread and the watchdog, the progress file, the
// confirmation prompt, the daemon stop and the removal of temporary files.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

inline constexpr const char* UPDATE_RATE_FILE = "/tmp/update_rate.log";
inline constexpr uint32_t UPDATE_RATE_FAILED = 101;      // rate value that posts failure
inline constexpr uint32_t UPDATE_WATCH_STALL_LIMIT = 600; // polls without a new best rate
inline constexpr size_t UPDATE_ANSWER_SIZE = 512;        // console answer buffer (511 chars)

struct UPDATE_STATUS_S {
    int32_t iErrCode; // 0 while no error is known, else the code the run ends with
    int32_t iRate;    // progress in percent as last posted
    int32_t iDone;    // 1: worker ended successfully without installing (checksum-only)
};

// The one process-wide status, zero at program start. Read or write its fields only while
// holding the status mutex.
extern UPDATE_STATUS_S g_stUpdateStatus;

// The status mutex. It is statically initialised, so it is usable from program start
// (before UPDATE_InitStatus). It guards g_stUpdateStatus and also the HTTP download record
// (UPDATE_DOWNLOAD_S): the download posts its progress under this same lock. Hold it only
// around single loads and stores; take no other lock while holding it.
pthread_mutex_t* UPDATE_StatusMutex();

// Scoped holder of the status mutex.
class UPDATE_StatusLock {
public:
    UPDATE_StatusLock() { pthread_mutex_lock(UPDATE_StatusMutex()); }
    ~UPDATE_StatusLock() { pthread_mutex_unlock(UPDATE_StatusMutex()); }
    UPDATE_StatusLock(const UPDATE_StatusLock&) = delete;
    UPDATE_StatusLock& operator=(const UPDATE_StatusLock&) = delete;
};

// Console answer buffer filled by UPDATE_ConfirmPrompt.
extern char g_szConsoleAnswer[UPDATE_ANSWER_SIZE];

/// Prepares the status before the worker starts: the fields start from zero and the lock
/// is ready (it is statically initialised, so this never re-creates a lock that another
/// thread might hold). Returns 0 or the lock's initialisation error.
int UPDATE_InitStatus();

/// Under the lock: a non-zero error code is stored in iErrCode and nothing else changes;
/// with error code 0 the rate and the done value are stored.
void UPDATE_SetStatus(int32_t iErrCode, int32_t iRate, int32_t iDone);

/// Posts a progress rate (0..100) or failure (101): folds in an HTTP download's state
/// when one was set up (through the merge below), replaces "/tmp/update_rate.log" whole (mode
/// 0644; a reader never sees a mix of two writes, see UPDATE_ReplaceWorkFile), then posts the
/// status.
void UPDATE_WriteRate(uint32_t ulRate);

/// Folds the state of a transfer that runs inside a step into a rate of 100 or less before
/// UPDATE_WriteRate writes it: the HTTP download's merge (UPDATE_HttpMergeRate), which the
/// program's entry registers. nullptr: rates are written as posted.
using UPDATE_RATE_MERGE_FN = void (*)(uint32_t* pulRate);
void UPDATE_SetRateMerge(UPDATE_RATE_MERGE_FN pfnMerge);

/// The progress file holds ulRate as another stage wrote it (the package's tool, at the end of
/// a hand-over): from now on this process writes no lower rate of 100 or less there (failure,
/// 101, is always written); its status still gets every rate. UPDATE_InitStatus clears it.
void UPDATE_SetRateFloor(uint32_t ulRate);

/// Common failure exit of a worker step: UPDATE_WriteRate(101), then UPDATE_SetStatus(code,0,0).
void UPDATE_Finish(int32_t iCode);

using UPDATE_WORKER_FN = void* (*)(void*);
/// Starts a detached thread running pfnWorker(pvArg). 0 or -1.
int UPDATE_StartWorker(UPDATE_WORKER_FN pfnWorker, void* pvArg);

/// Polls the status once a second. Returns 0 (done flag or rate 100), the worker's error
/// code, or -5 after more than 600 polls in a row without a new best rate.
int UPDATE_WatchProgress();

/// The worker's end: the worker calls UPDATE_MarkWorkerEnd as its very last act; the main
/// thread waits for it (bounded) before it releases the request, closes the log, reboots or
/// exits, so the update record and the clean-up after rate 100 are always complete.
/// UPDATE_WaitWorkerEnd returns 0 once the worker has ended, -1 after about ulSeconds.
void UPDATE_MarkWorkerEnd();
int UPDATE_WaitWorkerEnd(uint32_t ulSeconds);

/// The main thread's side after the watchdog returned iWatchResult: waits for the worker's
/// own end (about ulSeconds at most; a stalled worker, -5, is abandoned at once) and returns
/// the run's result. When the worker ended on a failure, that is the code it posted last:
/// a poll that fell between the two posts of UPDATE_Finish saw only its -1.
int UPDATE_AwaitWorker(int iWatchResult, uint32_t ulSeconds);

/// Stops the recorder's application processes ("killall daemon core"), at most once per
/// process, then waits 1 second.
void UPDATE_StopDaemons();
/// 1 once UPDATE_StopDaemons has run in this process.
int UPDATE_DaemonsStopped();

/// Asks the operator to confirm on the console. 0 for "y" or "yes", else -1. The console's
/// settings come back when the answer is read, or at the latest when the process exits while
/// the prompt still waits (a worker abandoned at its prompt).
int UPDATE_ConfirmPrompt();

/// Reads one line from standard input into pszBuf (UPDATE_ANSWER_SIZE bytes, at most 511
/// characters) with echo, backspace and arrow keys swallowed. Returns 0.
int UPDATE_ReadLine(char* pszBuf);

/// "rm -rf /tmp/Program.bin /tmp/psResult".
void UPDATE_CleanTemp();
/// UPDATE_CleanTemp, then "rm -rf /tmp/update_rate.log".
void UPDATE_CleanAll();

// Time seam. Every wait of the run (watchdog polls, fetch retry pauses, the daemon-stop
// pause, waits before a reboot) goes through UPDATE_SleepSeconds. Tests install their own
// function to compress time; nullptr restores the real sleep.
using UPDATE_SLEEP_SECONDS_FN = void (*)(uint32_t ulSeconds);
void UPDATE_SetSleepFn(UPDATE_SLEEP_SECONDS_FN pfnSleep);
void UPDATE_SleepSeconds(uint32_t ulSeconds);
