// What a run keeps of its install record: the identity of its package, the record's fields and
// the run's own view of the record (the one it found when it began, the one it keeps). Plain
// data held by the run context; the install record module (package/update_resume) reads and
// writes the record file and keeps these fields.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

inline constexpr uint32_t UPDATE_ID_VERSION_SIZE = 129;
inline constexpr size_t UPDATE_RECORD_RUN_SIZE = 32; // the name of the run that wrote a record

/// What makes a package this package: its versions, its checksum and its length.
struct UPDATE_PACKAGE_ID_S {
    char szInner[UPDATE_ID_VERSION_SIZE]; // first field of the version head
    char szPub[UPDATE_ID_VERSION_SIZE];   // third field
    uint32_t ulCrc;                       // the package checksum the head states (verified)
    uint64_t ullSize;                     // bytes of the package file
};

struct UPDATE_INSTALL_RECORD_S {
    UPDATE_PACKAGE_ID_S stId;
    uint32_t ulLeft;   // kinds (update-type bits, UPDATE_KIND_ENV) not yet read back
    uint32_t ulResume; // 1: a run found the record and is finishing the install
};

/// The run's own install record. The worker writes it; the installer, the boot environment
/// repair and the hand-over (on the worker thread and the threads it waits for) read and
/// update it, under its lock.
struct UPDATE_RUN_RECORD_S {
    std::mutex mRecord;
    UPDATE_INSTALL_RECORD_S stRun = {};   // this run's record, while bRecorded
    UPDATE_PACKAGE_ID_S stId = {};        // the package of this run
    bool bFound = false;                  // a record of this package was there when the run began
    uint32_t ulFoundLeft = 0;
    uint32_t ulFoundResume = 0;
    char szFoundRun[UPDATE_RECORD_RUN_SIZE] = {};
    bool bRecorded = false;
    /// Erase blocks a resume did not spend (no lock: counted from one thread, read after).
    std::atomic<uint32_t> ulErasesSaved{0};

    /// The state of a run that has found and kept no record.
    void Reset();
};
