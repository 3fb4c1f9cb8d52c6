// Machine-readable events of a run ("-events FILE"): one JSON object per line for the run's
// start, each phase with its bytes, and the final result; and the result file that keeps the
// result line across the reboot. The format: README "Events", tools/events.schema.json.
#pragma once

struct UPDATE_ERROR_S; // update_error.h

#include <cstddef>
#include <cstdint>

#include "update_result.h"

struct UPDATE_REQUEST_S;

/// Where the result line of the last run is kept: the configuration partition's mount, beside
/// the update record, so it outlives the reboot.
inline constexpr const char* UPDATE_RESULT_FILE = "/var/runtime/log/update_result.json";
/// Environment word through which a stage hands its events file to the package's tool it
/// starts (an older tool ignores it; a word on the command line would be refused by one).
inline constexpr const char* UPDATE_EVENTS_ENV = "UPDATE_EVENTS";
/// Longest events path, in characters.
inline constexpr size_t UPDATE_EVENTS_PATH_MAX = 127;
/// At most one progress line per this many milliseconds and phase.
inline constexpr uint64_t UPDATE_EVENTS_PROGRESS_MS = 1000;

/// Opens the events: pszPath is a file (appended to, created 0644, never through a link) or
/// "-" for standard error; nullptr or "" takes the path from UPDATE_EVENTS in the environment,
/// and without one the events stay off. 0, or -1 (events off) when the file cannot be opened.
int UPDATE_EventsOpen(const char* pszPath);
/// True while events are written.
bool UPDATE_EventsOn();
/// The events path as opened ("-" for standard error), "" when off.
const char* UPDATE_EventsPath();
void UPDATE_EventsClose();

/// The start line: stage ("first", "copy" or "package"), tool and installed versions, board,
/// route, kinds requested.
void UPDATE_EventStart(const UPDATE_REQUEST_S* pstReq);

/// Phases: "fetch", "check", "signature", "erase", "write", "readback", "handover",
/// "reboot". A phase begins, reports its bytes (ullTotal 0 when unknown), and ends. Phases
/// nest (a fetch inside the relaunch's check, a package check inside the hand-over); the
/// progress and the end go to the innermost open phase. The kind of the flash phases comes
/// from UPDATE_EventsSetKind.
void UPDATE_EventPhaseBegin(const char* pszPhase, uint64_t ullTotal = 0);
/// Progress of the innermost phase: written at most once per second per phase, and only when
/// the bytes done rose above the last value written.
void UPDATE_EventProgress(uint64_t ullDone, uint64_t ullTotal);
/// Ends the innermost phase with its last byte count (written whatever the time).
void UPDATE_EventPhaseEnd(bool bOk);
/// The kind that the following erase, write and read-back phases belong to (nullptr: none).
void UPDATE_EventsSetKind(const char* pszKind);

/// The final result of this stage: classifies iCode (UPDATE_ResultClassify), writes the result
/// line to the events and, with bKeep (always in the package's tool: the run it belongs to is
/// its caller's), atomically into the result file. Once per process, and not at all after a
/// next stage wrote the run's result (UPDATE_EventsStageEnded). Returns the exit status of the
/// class.
int UPDATE_EventResult(int iCode, bool bKeep);
/// The same for a failure whose class is known (no failure: "ok", code 0).
int UPDATE_EventResult(const UPDATE_ERROR_S& stErr, bool bKeep);

/// Exactly one result line ends a run, whichever stage writes it. Before this stage starts the
/// next one (the package's tool, which writes its own events and its result, then reboots):
/// notes the result file as it is.
void UPDATE_EventsStageStarts();
/// After the next stage has ended: true when it wrote the run's result (it replaced the result
/// file). This stage then writes no more events, no result line and no result file of its own;
/// its exit status still comes from UPDATE_EventResult.
bool UPDATE_EventsStageEnded();

// Seams for tests: the monotonic clock in milliseconds that paces the progress lines, and the
// result file's path (nullptr restores each).
using UPDATE_EVENTS_CLOCK_FN = uint64_t (*)();
void UPDATE_EventsSetClock(UPDATE_EVENTS_CLOCK_FN pfnClock);
void UPDATE_EventsSetResultFile(const char* pszPath);
