// The update worker thread: fetch, read, accept, verify or install, update record.
#pragma once

#include "update_args.h"

inline constexpr const char* UPDATE_RECORD_FILE = "/var/runtime/log/update_record.log";

/// Thread function started by UPDATE_StartWorker with a UPDATE_REQUEST_S*. Reports only
/// through the shared status. It works on its own copy of the request, taken at start, so
/// the main thread may release the request once the watchdog has returned. Its last act is
/// UPDATE_MarkWorkerEnd(). Returns nullptr.
void* UPDATE_LoadUpdate(void* pvRequest);
