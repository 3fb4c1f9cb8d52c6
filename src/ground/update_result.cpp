// Failure classes, their names and exit statuses.
#include "update_result.h"

#include <atomic>
#include <csignal>

namespace {

// Lookups by status scan these rows in table order, so the order decides which class a shared
// status gives.
struct RESULT_ROW_S {
    UPDATE_RESULT_E eResult;
    const char* pszName;
    int iStatus;
};

// The one table: README "Results" lists the same rows.
constexpr RESULT_ROW_S kResults[] = {
    {UPDATE_RESULT_E::Ok, "ok", 0},
    {UPDATE_RESULT_E::NoPackage, "no-package", 240},
    {UPDATE_RESULT_E::WrongBoard, "wrong-board", 253},
    {UPDATE_RESULT_E::NotNewer, "not-newer", 254},
    {UPDATE_RESULT_E::Checksum, "checksum", 252},
    {UPDATE_RESULT_E::Signature, "signature", 252},
    {UPDATE_RESULT_E::TooLarge, "too-large", 241},
    {UPDATE_RESULT_E::EraseFailed, "erase-failed", 242},
    {UPDATE_RESULT_E::WriteFailed, "write-failed", 243},
    {UPDATE_RESULT_E::ReadBackDiffers, "read-back-differs", 244},
    {UPDATE_RESULT_E::Interrupted, "interrupted", 245},
    {UPDATE_RESULT_E::DownloadFailed, "download-failed", 246},
    {UPDATE_RESULT_E::Timeout, "timeout", 251},
    {UPDATE_RESULT_E::Busy, "busy", 255},
    {UPDATE_RESULT_E::Usage, "usage", 255},
    {UPDATE_RESULT_E::Failed, "failed", 255},
};

const RESULT_ROW_S& Row(UPDATE_RESULT_E eResult)
{
    for (const RESULT_ROW_S& stRow : kResults) {
        if (stRow.eResult == eResult) {
            return stRow;
        }
    }
    // A value without a row gets the last one, so Failed has to stay at the end of the table.
    return kResults[sizeof(kResults) / sizeof(kResults[0]) - 1];
}

// Lies outside the enum's uint8_t range, so an empty slot differs from every class, Ok included.
constexpr int kNone = -1;
std::atomic<int> g_iNoted{kNone};

} // namespace

const char* UPDATE_ResultName(UPDATE_RESULT_E eResult)
{
    return Row(eResult).pszName;
}

int UPDATE_ResultStatus(UPDATE_RESULT_E eResult)
{
    return Row(eResult).iStatus;
}

UPDATE_RESULT_E UPDATE_ResultFromStatus(int iStatus)
{
    // Has to come before the mask below, which would turn -1 into 255 and so into Failed.
    if (iStatus == -1) {
        return UPDATE_RESULT_E::Interrupted;
    }
    // Other negative codes fold to their exit byte: -3 becomes 253, which the table maps to
    // WrongBoard.
    const int iByte = iStatus & 0xff;
    // The shell line's report of a tool that a signal to stop ended (128 + the signal).
    for (int iSignal : {SIGHUP, SIGINT, SIGQUIT, SIGKILL, SIGTERM}) {
        // SIGINT (2) gives 130 and SIGTERM (15) gives 143; none of the five sums equals a status
        // in the table.
        if (iByte == 128 + iSignal) {
            return UPDATE_RESULT_E::Interrupted;
        }
    }
    // Statuses shared by several classes (252, 255) give the first row, or Failed for 255.
    if (iByte == 255) {
        // Settled before the scan, which would stop at Busy, the first row with 255.
        return UPDATE_RESULT_E::Failed;
    }
    for (const RESULT_ROW_S& stRow : kResults) {
        // For 252 this returns Checksum, whose row precedes Signature; the status alone cannot
        // tell them apart.
        if (stRow.iStatus == iByte) {
            return stRow.eResult;
        }
    }
    return UPDATE_RESULT_E::Failed;
}

void UPDATE_ResultNote(UPDATE_RESULT_E eResult)
{
    // The exchange succeeds only while the slot still holds kNone, in one atomic step, so of two
    // threads noting at once exactly one is kept.
    int iExpected = kNone;
    (void)g_iNoted.compare_exchange_strong(iExpected, static_cast<int>(eResult));
}

UPDATE_RESULT_E UPDATE_ResultNoted()
{
    int iNoted = g_iNoted.load();
    return iNoted == kNone ? UPDATE_RESULT_E::Ok : static_cast<UPDATE_RESULT_E>(iNoted);
}

void UPDATE_ResultReset()
{
    g_iNoted.store(kNone);
}

UPDATE_RESULT_E UPDATE_ResultClassify(int iCode)
{
    if (iCode == 0) {
        return UPDATE_RESULT_E::Ok;
    }
    UPDATE_RESULT_E eNoted = UPDATE_ResultNoted();
    // The note is more precise than the code: with Signature noted, -4 gives Signature and not
    // Checksum. A code of 0 has already returned Ok, whatever was noted.
    if (eNoted != UPDATE_RESULT_E::Ok) {
        return eNoted;
    }
    switch (iCode) {
    case -2:
        return UPDATE_RESULT_E::NotNewer;
    case -3:
        return UPDATE_RESULT_E::WrongBoard;
    case -4:
        return UPDATE_RESULT_E::Checksum;
    case -5:
        return UPDATE_RESULT_E::Timeout;
    default:
        return UPDATE_RESULT_E::Failed;
    }
}
