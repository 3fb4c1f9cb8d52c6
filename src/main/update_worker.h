// The update worker thread: fetch, read, accept, verify or install, update record.
#pragma once

#include "update_args.h"

inline constexpr const char* UPDATE_RECORD_FILE = "/var/runtime/log/update_record.log";

/// Thread function started by UPDATE_StartWorker with the run context (UPDATE_RUN_S*). Reports
/// through the shared status, and keeps the failure it ends with in the run context. It works
/// on its own copy of the context's request, taken at start, so the main thread may release the
/// request once the watchdog has returned. Its last act is UPDATE_MarkWorkerEnd(). Returns
/// nullptr.
void* UPDATE_LoadUpdate(void* pvRun);
