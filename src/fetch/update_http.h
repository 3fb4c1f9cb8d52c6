// HTTP and HTTPS download of the package into "/tmp/Program.bin" with resume, and the
// download status file "/tmp/download_stat.log" that folds the download into the run's rate.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr const char* UPDATE_HTTP_PACKAGE_FILE = "/tmp/Program.bin";
inline constexpr const char* UPDATE_DOWNLOAD_STAT_FILE = "/tmp/download_stat.log";

// Download states (Stat).
inline constexpr uint32_t DOWNLOAD_STAT_OK = 0;         // running, or finished with enough data
inline constexpr uint32_t DOWNLOAD_STAT_INIT = 1;       // set up, no progress reported yet
inline constexpr uint32_t DOWNLOAD_STAT_TOO_SMALL = 2;  // last attempt's content length <= 10239
inline constexpr uint32_t DOWNLOAD_STAT_FAILED = 4;     // transfer failed / status file missing
inline constexpr uint32_t DOWNLOAD_STAT_UNREADABLE = 5; // status file exists but cannot be opened

/// The smallest content length of the last attempt that counts as a package.
inline constexpr uint32_t UPDATE_HTTP_MIN_CONTENT = 10240;

struct UPDATE_DOWNLOAD_S {
    double dTotalSize;    // bytes expected in the current transfer (0 until known)
    double dNowSize;      // bytes received in the current transfer
    uint32_t DownladRate; // dNowSize * 100 / dTotalSize, rounded down; 0 while the total is 0
    uint32_t Stat;        // DOWNLOAD_STAT_*
    char szUrl[256];      // address being downloaded; empty when no download was set up
    char szFile[128];     // local target file
};

/// The one process-wide download record, zero at start. Its fields are loaded and stored
/// under the status mutex of the shared run status.
extern UPDATE_DOWNLOAD_S g_stDownload;

/// True once a download was set up in this process (szUrl not empty). UPDATE_HttpMergeRate asks
/// this before it merges a rate of 100 or less with UPDATE_MergeDownloadRate.
bool UPDATE_DownloadIsSetUp();

/// Downloads pszUrl into "/tmp/Program.bin" unless that file already exists.
/// 0: package in place; 2 or 4: state of the failed download; -1: could not set up.
int UPDATE_DownloadPackage(const char* pszUrl);

/// 1 when the download address names a file: a path after the host that does not end with "/"
/// (before any "?" or "#"); else 0. An address naming none would fetch a page, not a package.
int UPDATE_UrlNamesFile(const char* pszUrl);

/// Resets the record (Stat 1, sizes and rate 0, no url/file) and writes the status file.
/// 0 or -1.
int UPDATE_InitDownloadStat(UPDATE_DOWNLOAD_S* pstDownload);

/// Runs the transfer of pstDownload->szUrl into pstDownload->szFile, resuming after every
/// low-speed abort that made progress. Returns Stat at the end (0 or 2), 4 after a failed
/// transfer, -1 when the download cannot start.
int UPDATE_HttpDownload(UPDATE_DOWNLOAD_S* pstDownload);

/// Writes "Stat:%u,DownladRate:%u" of the process-wide record to the status file (under an
/// exclusive flock), then posts progress with UPDATE_WriteRate(0). 0 or -1.
int UPDATE_WriteDownloadStat();

/// libcurl write callback: writes the piece to the FILE* in pFile and flushes it; pauses 1 ms
/// once per receive buffer (4 MiB) of data.
/// Returns the number of bytes written.
size_t UPDATE_HttpWriteCallback(void* pData, size_t ulSize, size_t ulCount, void* pFile);

/// libcurl progress callback: stores the sizes and the percentage, writes the status file.
/// Always 0 (the transfer goes on).
int UPDATE_HttpProgressCallback(void* pUnused, double dDlTotal, double dDlNow, double dUlTotal,
                                double dUlNow);

/// Reads the status file: a missing file gives state 4 and rate 0; a file that cannot be
/// opened leaves both outputs untouched; a record that does not match gives 0.
void UPDATE_ReadDownloadStat(uint32_t* pulRate, uint32_t* pulStat);

/// Folds the download's state into a progress rate: states 0 and 1 give
/// (rate + download rate) / 2; any other state logs the failure, removes the package and
/// the status file, and gives 101.
void UPDATE_MergeDownloadRate(uint32_t* pulRate);

/// The progress writer's merge (UPDATE_SetRateMerge): UPDATE_MergeDownloadRate while a download
/// is set up in this process, else the rate stays.
void UPDATE_HttpMergeRate(uint32_t* pulRate);

/// The period of the floor: an attempt that brings fewer than 100 bytes a second over this many
/// seconds is dropped (and resumed). 60 unless set otherwise; 0 restores 60.
void UPDATE_HttpSetLowSpeedTime(long lSeconds);

/// The clock of the download's waits between attempts and of its time bounds (milliseconds of a
/// monotonic clock, and a pause of so many milliseconds).
using UPDATE_HTTP_NOW_FN = uint64_t (*)();
using UPDATE_HTTP_SLEEP_FN = void (*)(uint64_t ullMs);

/// Test seam (update_http_clock.cpp, linked only by a program that calls it): the download's
/// floor, waits and bounds run on pfnNow and pfnSleep; nullptr for either restores the
/// monotonic clock and nanosleep. Not part of the program.
void UPDATE_HttpSetClock(UPDATE_HTTP_NOW_FN pfnNow, UPDATE_HTTP_SLEEP_FN pfnSleep);
