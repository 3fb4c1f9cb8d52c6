// Outcome of an update run: one failure class per way a run can end, its stable name (the
// "result" of the events and of the result file) and its exit status.
#pragma once

#include <cstdint>

enum class UPDATE_RESULT_E : uint8_t {
    Ok,
    NoPackage,      // no package where it was looked for, or the file is no package
    WrongBoard,     // the package is not for this board
    NotNewer,       // not newer than the installed firmware (or the installed version unreadable)
    Checksum,       // package checksum, or the digest given with -sha256, does not match
    Signature,      // a build with trusted keys refused the package's signature
    TooLarge,       // an image does not fit its partition
    EraseFailed,    // erasing a partition failed
    WriteFailed,    // writing a partition failed
    ReadBackDiffers,// a partition read back differs from its image
    Interrupted,    // the run (or the package's tool) was ended by a signal
    DownloadFailed, // the transfer of the package failed
    Timeout,        // no progress within the watchdog's limit, or the download's time bound ran out
    Busy,           // another update runs
    Usage,          // the command line or the server address cannot be used
    Failed,         // any other failure
};

/// Stable name of a class: "ok", "no-package", "wrong-board", ... (README, result table).
const char* UPDATE_ResultName(UPDATE_RESULT_E eResult);

/// Exit status of a class (0..255). Classes with a prescribed code keep it (-1 = 255,
/// -2 = 254, -3 = 253, -4 = 252, -5 = 251); the others have statuses 240..246 of their own,
/// which the tool never passes through from a program it ran.
int UPDATE_ResultStatus(UPDATE_RESULT_E eResult);

/// The class an exit status of this tool stands for (the package's tool of a hand-over uses
/// the same table). 255 and unknown statuses give Failed; a status of -1 from the runner
/// (killed by a signal) and a shell's 128 + SIGHUP, SIGINT, SIGQUIT, SIGKILL or SIGTERM (a
/// command such a signal ended) give Interrupted.
UPDATE_RESULT_E UPDATE_ResultFromStatus(int iStatus);

/// Notes the class of a failure where it is known (the failing step). The first note of a
/// process wins; later notes are ignored. Safe from any thread.
void UPDATE_ResultNote(UPDATE_RESULT_E eResult);

/// The class noted so far, Ok when none.
UPDATE_RESULT_E UPDATE_ResultNoted();

/// Forgets the note (tests; a process runs one update).
void UPDATE_ResultReset();

/// The class of a run that ended with the Parts' result code iCode: Ok for 0, the noted
/// class when one was noted, else by the code (-2 not newer, -3 wrong board, -4 checksum,
/// -5 timeout, anything else Failed).
UPDATE_RESULT_E UPDATE_ResultClassify(int iCode);
