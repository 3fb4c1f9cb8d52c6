// The install record in the configuration partition's file system.
#include "update_resume.h"

#include "update_check.h"
#include "update_context.h"
#include "update_log.h"
#include "update_package.h"
#include "update_devpath.h"
#include "update_raii.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

// Keeps a small text record on disk of what an install still has to do, so that a later run can
// tell that an earlier one was cut off. UPDATE_FindInstall looks for a record of the same package
// and must come before UPDATE_BeginInstall, which builds on what it found and writes the record.
// UPDATE_InstallDone takes finished kinds out and removes the file with the last one;
// UPDATE_EndInstall removes it at once. The run's copy in stRecord is guarded by mRecord and
// changes only after the file did.
constexpr const char* kRecordDir = "/var/runtime/log";
constexpr const char* kMagic = "update install record 1";
// The stage that wrote the record hands this name on to the stages it starts, so that they
// tell their own run's record from one a cut left.
constexpr const char* kRunEnv = "UPDATE_INSTALL_RUN";
// Bounds both sides: WriteRecord refuses a text that does not fit, and ReadRecord takes no more
// than this.
constexpr size_t kRecordMax = 1024;
constexpr size_t kRunSize = UPDATE_RECORD_RUN_SIZE;


// Versions as one word each: control characters and blanks would break the record's lines.
void CopyWord(char* pszOut, size_t ulSize, const char* pszIn)
{
    size_t i = 0;
    // Stops one short of ulSize to leave room for the end: "a b c" into 4 bytes gives "a?b".
    // ulSize must be at least 1.
    for (; pszIn[i] != '\0' && i + 1 < ulSize; ++i) {
        // Unsigned, so that bytes from 0x80 on are kept and not taken for control characters.
        unsigned char c = static_cast<unsigned char>(pszIn[i]);
        pszOut[i] = (c <= ' ' || c == 0x7f) ? '?' : static_cast<char>(c);
    }
    pszOut[i] = '\0';
}

// Accepts a real directory, not a link to one, that belongs to this user or to root and that group
// and others cannot write. Whoever can write the directory could swap the record in it.
bool TrustedDir()
{
    struct stat st;
    if (lstat(DevicePath(kRecordDir).c_str(), &st) != 0) {
        return false;
    }
    return S_ISDIR(st.st_mode) && (st.st_uid == geteuid() || st.st_uid == 0) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Stricter than the directory check: the owner must be this user, and a second hard link is
// refused. Mode 0600 passes, 0620 does not.
bool TrustedFile(const struct stat& st)
{
    return S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_nlink == 1 &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// A rename or unlink survives a power cut for certain only once the directory itself is synced.
int SyncDir()
{
    UniqueFd dir(open(DevicePath(kRecordDir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return (dir && fsync(dir.get()) == 0) ? 0 : -1;
}

// Parses "key value" lines into the record. The run name comes with it (may be empty).
bool Parse(char* pszText, UPDATE_INSTALL_RECORD_S* pstRecord, char (&szRun)[kRunSize])
{
    *pstRecord = {};
    szRun[0] = '\0';
    int iFields = 0;
    bool bMagic = false;
    // strtok cuts the text up in place, so the caller's buffer is used up by this.
    for (char* pszLine = strtok(pszText, "\n"); pszLine != nullptr; pszLine = strtok(nullptr, "\n")) {
        if (!bMagic) {
            if (strcmp(pszLine, kMagic) != 0) {
                return false;
            }
            bMagic = true;
            continue;
        }
        char* pszValue = strchr(pszLine, ' ');
        if (pszValue == nullptr) {
            return false;
        }
        *pszValue++ = '\0';
        // Stays null for text values and for unknown keys, which then skip the number check below
        // and are ignored.
        char* pszEnd = nullptr;
        errno = 0;
        if (strcmp(pszLine, "inner") == 0) {
            CopyWord(pstRecord->stId.szInner, sizeof(pstRecord->stId.szInner), pszValue);
            iFields |= 1;
        } else if (strcmp(pszLine, "pub") == 0) {
            CopyWord(pstRecord->stId.szPub, sizeof(pstRecord->stId.szPub), pszValue);
            iFields |= 2;
        } else if (strcmp(pszLine, "crc") == 0) {
            pstRecord->stId.ulCrc = static_cast<uint32_t>(strtoul(pszValue, &pszEnd, 10));
            iFields |= 4;
        } else if (strcmp(pszLine, "size") == 0) {
            pstRecord->stId.ullSize = strtoull(pszValue, &pszEnd, 10);
            iFields |= 8;
        } else if (strcmp(pszLine, "left") == 0) {
            pstRecord->ulLeft = static_cast<uint32_t>(strtoul(pszValue, &pszEnd, 16));
            iFields |= 16;
        } else if (strcmp(pszLine, "resume") == 0) {
            pstRecord->ulResume = static_cast<uint32_t>(strtoul(pszValue, &pszEnd, 10));
            iFields |= 32;
        } else if (strcmp(pszLine, "run") == 0) {
            CopyWord(szRun, sizeof(szRun), pszValue);
        }
        // The number must fill the whole value: "crc 12x" stops at the x and refuses the record,
        // as does a value out of range, which sets errno.
        if (pszEnd != nullptr && (*pszEnd != '\0' || errno != 0)) {
            return false;
        }
    }
    // All six fields, 1 + 2 + 4 + 8 + 16 + 32; a record without one of them is refused. The run
    // name has no bit and may be missing.
    return iFields == 63;
}

// Returns 0 with the record, 1 when there is none, and -1 when one exists but is ignored.
int ReadRecord(UPDATE_INSTALL_RECORD_S* pstRecord, char (&szRun)[kRunSize])
{
    // O_NOFOLLOW refuses a link in the record's place, and O_NONBLOCK keeps the open from hanging
    // on a pipe.
    UniqueFd fd(open(DevicePath(UPDATE_INSTALL_RECORD).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT) {
            return 1;
        }
        UPDATE_LOG("install record %s not read (%s): it is ignored.", UPDATE_INSTALL_RECORD, strerror(errno));
        return -1;
    }
    struct stat st;
    // Checked on the open descriptor, so the file that is checked is the one that is read.
    if (fstat(fd.get(), &st) != 0 || !TrustedFile(st) || !TrustedDir()) {
        UPDATE_LOG("install record %s is not trusted (another user may have written it): it is ignored.",
                   UPDATE_INSTALL_RECORD);
        return -1;
    }
    // One byte more than is read, so the text stays terminated even when the file is longer.
    char szText[kRecordMax + 1] = {};
    ssize_t lLen = read(fd.get(), szText, kRecordMax);
    if (lLen <= 0 || !Parse(szText, pstRecord, szRun)) {
        UPDATE_LOG("install record %s is not readable: it is ignored.", UPDATE_INSTALL_RECORD);
        return -1;
    }
    return 0;
}

// Writes a new file, syncs it and renames it over the old one, so that a cut leaves either the old
// record or the new one, not half of one.
int WriteRecord(const UPDATE_INSTALL_RECORD_S* pstRecord, const char* pszRun)
{
    if (!TrustedDir()) {
        // A directory that exists but fails the check makes mkdir fail too, so its permissions are
        // not changed here. One just made is checked again.
        if (mkdir(DevicePath(kRecordDir).c_str(), 0755) != 0 || !TrustedDir()) {
            UPDATE_LOG("install record not written: %s is missing or writable by others.", kRecordDir);
            return -1;
        }
    }
    char szText[kRecordMax];
    int iLen = snprintf(szText, sizeof(szText), "%s\ninner %s\npub %s\ncrc %" PRIu32 "\nsize %" PRIu64
                        "\nleft %" PRIx32 "\nresume %" PRIu32 "\nrun %s\n",
                        kMagic, pstRecord->stId.szInner, pstRecord->stId.szPub, pstRecord->stId.ulCrc,
                        pstRecord->stId.ullSize, pstRecord->ulLeft, pstRecord->ulResume, pszRun);
    if (iLen < 0 || static_cast<size_t>(iLen) >= sizeof(szText)) {
        return -1;
    }
    (void)unlink(DevicePath(UPDATE_INSTALL_RECORD_NEW).c_str());
    // O_EXCL insists on a new file; the unlink before it removes what a cut write may have left,
    // which would otherwise block this open.
    UniqueFd fd(open(DevicePath(UPDATE_INSTALL_RECORD_NEW).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    bool bOk = static_cast<bool>(fd) && write(fd.get(), szText, static_cast<size_t>(iLen)) == iLen &&
               fsync(fd.get()) == 0;
    // close comes first in the expression, so it runs even when the write has failed.
    bOk = ::close(fd.release()) == 0 && bOk;
    if (!bOk || rename(DevicePath(UPDATE_INSTALL_RECORD_NEW).c_str(), DevicePath(UPDATE_INSTALL_RECORD).c_str()) != 0 || SyncDir() != 0) {
        UPDATE_LOG("install record %s not written: %s", UPDATE_INSTALL_RECORD, strerror(errno));
        (void)unlink(DevicePath(UPDATE_INSTALL_RECORD_NEW).c_str());
        return -1;
    }
    return 0;
}

} // namespace

void UPDATE_PackageIdentity(const char* pszVersionHead, uint64_t ullSize, UPDATE_PACKAGE_ID_S* pstId)
{
    *pstId = {};
    // The head may fill its field without an end mark; the extra byte terminates this copy.
    char szHead[UPDATE_PKG_VERSION_SIZE + 1] = {};
    memcpy(szHead, pszVersionHead, strnlen(pszVersionHead, UPDATE_PKG_VERSION_SIZE));
    UPDATE_VERSION_HEAD_S stHead;
    (void)UPDATE_SplitVersionHead(szHead, &stHead);
    // The same cleaning is applied when a record is read, so the words compare equal after a round
    // trip through the file.
    CopyWord(pstId->szInner, sizeof(pstId->szInner), stHead.szImageInnerVersion);
    CopyWord(pstId->szPub, sizeof(pstId->szPub), stHead.szImagePubVersion);
    pstId->ulCrc = UPDATE_ParseCrcSum(stHead.szCrcSum);
    pstId->ullSize = ullSize;
}

bool UPDATE_SameIdentity(const UPDATE_PACKAGE_ID_S* pstA, const UPDATE_PACKAGE_ID_S* pstB)
{
    return strcmp(pstA->szInner, pstB->szInner) == 0 && strcmp(pstA->szPub, pstB->szPub) == 0 &&
           pstA->ulCrc == pstB->ulCrc && pstA->ullSize == pstB->ullSize;
}

int UPDATE_ReadInstallRecord(UPDATE_INSTALL_RECORD_S* pstRecord)
{
    char szRun[kRunSize];
    return ReadRecord(pstRecord, szRun);
}

int UPDATE_WriteInstallRecord(const UPDATE_INSTALL_RECORD_S* pstRecord)
{
    // The "-" stands in the place of a run name, as this record belongs to no run.
    return WriteRecord(pstRecord, "-");
}

int UPDATE_ClearInstallRecord()
{
    if (unlink(DevicePath(UPDATE_INSTALL_RECORD).c_str()) != 0 && errno != ENOENT) {
        UPDATE_LOG("install record %s not removed: %s", UPDATE_INSTALL_RECORD, strerror(errno));
        return -1;
    }
    // If the directory itself does not exist, there is nothing to sync and the record is gone as
    // well.
    return SyncDir() == 0 || errno == ENOENT ? 0 : -1;
}

bool UPDATE_FindInstall(UPDATE_RUN_S* pstRun, const UPDATE_PACKAGE_ID_S* pstId)
{
    if (pstRun == nullptr) {
        return false;
    }
    UPDATE_RUN_RECORD_S& stRec = pstRun->stRecord;
    std::lock_guard<std::mutex> stLock(stRec.mRecord);
    // Kept even when no record is found, because UPDATE_BeginInstall writes its record under this
    // identity.
    stRec.stId = *pstId;
    UPDATE_INSTALL_RECORD_S stFound;
    // stFound is looked at only after a successful read. A record of another package counts as
    // none, and nothing of it is taken over.
    stRec.bFound = ReadRecord(&stFound, stRec.szFoundRun) == 0 && UPDATE_SameIdentity(&stFound.stId, pstId);
    stRec.ulFoundLeft = stRec.bFound ? stFound.ulLeft : 0;
    stRec.ulFoundResume = stRec.bFound ? stFound.ulResume : 0;
    return stRec.bFound;
}

int UPDATE_BeginInstall(UPDATE_RUN_S* pstRun, uint32_t ulKinds)
{
    if (pstRun == nullptr) {
        return 0;
    }
    UPDATE_RUN_RECORD_S& stRec = pstRun->stRecord;
    std::lock_guard<std::mutex> stLock(stRec.mRecord);
    // The stage that started this one wrote the record of this same run: it is taken over as
    // it is. Any other record of this package was left by a run that did not end.
    const char* pszRun = getenv(kRunEnv);
    const bool bSameRun =
        stRec.bFound && pszRun != nullptr && stRec.szFoundRun[0] != '\0' && strcmp(pszRun, stRec.szFoundRun) == 0;
    char szRun[kRunSize];
    if (bSameRun) {
        snprintf(szRun, sizeof(szRun), "%s", pszRun);
    } else {
        struct timespec stNow = {};
        clock_gettime(CLOCK_REALTIME, &stNow);
        // Process number and nanoseconds, such as "812-5000", tell this run from an earlier one
        // that had the same process number.
        snprintf(szRun, sizeof(szRun), "%ld-%ld", static_cast<long>(getpid()), static_cast<long>(stNow.tv_nsec));
    }
    UPDATE_INSTALL_RECORD_S stRecord = {};
    stRecord.stId = stRec.stId;
    // What a cut run left is added to what this one will do: kinds 0x3 with 0x4 found give 0x7.
    stRecord.ulLeft = ulKinds | stRec.ulFoundLeft;
    // Within the same run the recorded value is passed on, so a started stage does not take its
    // own run for a cut one. Otherwise it is 1 when a record of this package was found, and 0 when
    // none was.
    stRecord.ulResume = bSameRun ? stRec.ulFoundResume : (stRec.bFound ? 1 : 0);
    if (stRecord.ulLeft == 0) {
        return 0; // nothing this record would have to remember
    }
    if (WriteRecord(&stRecord, szRun) != 0) {
        return -1;
    }
    (void)setenv(kRunEnv, szRun, 1);
    // Reached only after the record is on disk, so bRecorded does not promise a file that was not
    // written.
    stRec.stRun = stRecord;
    stRec.bRecorded = true;
    UPDATE_RECORD("install record written: left 0x%x, resume %u", stRecord.ulLeft, stRecord.ulResume);
    return 0;
}

int UPDATE_IsResume(UPDATE_RUN_S* pstRun)
{
    if (pstRun == nullptr) {
        return 0;
    }
    std::lock_guard<std::mutex> stLock(pstRun->stRecord.mRecord);
    // A found record is not enough: until UPDATE_BeginInstall has written its own, the answer is
    // 0.
    return (pstRun->stRecord.bRecorded && pstRun->stRecord.stRun.ulResume == 1) ? 1 : 0;
}

bool UPDATE_InstallRecorded(UPDATE_RUN_S* pstRun)
{
    if (pstRun == nullptr) {
        return false;
    }
    std::lock_guard<std::mutex> stLock(pstRun->stRecord.mRecord);
    return pstRun->stRecord.bRecorded;
}

uint32_t UPDATE_InstallLeft(UPDATE_RUN_S* pstRun)
{
    if (pstRun == nullptr) {
        return 0;
    }
    std::lock_guard<std::mutex> stLock(pstRun->stRecord.mRecord);
    // 0 can mean that nothing is left or that no record was written; UPDATE_InstallRecorded tells
    // the two apart.
    return pstRun->stRecord.bRecorded ? pstRun->stRecord.stRun.ulLeft : 0;
}

// Takes kinds off the record. With 0x7 left, finishing 0x3 writes a record with 0x4, and finishing
// 0x4 then removes the file.
int UPDATE_InstallDone(UPDATE_RUN_S* pstRun, uint32_t ulKinds)
{
    if (pstRun == nullptr) {
        return 0;
    }
    UPDATE_RUN_RECORD_S& stRec = pstRun->stRecord;
    std::lock_guard<std::mutex> stLock(stRec.mRecord);
    if (!stRec.bRecorded || (stRec.stRun.ulLeft & ulKinds) == 0) {
        return 0;
    }
    // Worked out on a copy, so that a failed write leaves the run's state equal to the file.
    UPDATE_INSTALL_RECORD_S stRecord = stRec.stRun;
    stRecord.ulLeft &= ~ulKinds;
    if (stRecord.ulLeft == 0) {
        // Takes no lock itself, so it can be called while mRecord is held.
        if (UPDATE_ClearInstallRecord() != 0) {
            return -1;
        }
        stRec.bRecorded = false;
        stRec.stRun.ulLeft = 0;
        UPDATE_RECORD("install record cleared: every partition reads back as its image");
        return 0;
    }
    // The run name is carried over, so that stages started later still recognise the record as
    // their own run's.
    const char* pszRun = getenv(kRunEnv);
    if (WriteRecord(&stRecord, pszRun != nullptr ? pszRun : "-") != 0) {
        return -1;
    }
    stRec.stRun = stRecord;
    return 0;
}

// Brings the run's copy up to date with the file, which a stage running as another process may
// have changed or removed.
void UPDATE_ReloadInstall(UPDATE_RUN_S* pstRun)
{
    if (pstRun == nullptr) {
        return;
    }
    UPDATE_RUN_RECORD_S& stRec = pstRun->stRecord;
    std::lock_guard<std::mutex> stLock(stRec.mRecord);
    if (!stRec.bRecorded) {
        return;
    }
    UPDATE_INSTALL_RECORD_S stFile;
    char szRun[kRunSize];
    int iRet = ReadRecord(&stFile, szRun);
    // No file any more: the record was cleared, so nothing is left to do. One that cannot be read,
    // or belongs to another package, changes nothing here.
    if (iRet == 1) {
        stRec.bRecorded = false;
    } else if (iRet == 0 && UPDATE_SameIdentity(&stFile.stId, &stRec.stRun.stId)) {
        stRec.stRun.ulLeft = stFile.ulLeft;
    }
}

// Removes the record whatever kinds are still left in it, unlike UPDATE_InstallDone.
int UPDATE_EndInstall(UPDATE_RUN_S* pstRun)
{
    if (pstRun == nullptr) {
        return 0;
    }
    UPDATE_RUN_RECORD_S& stRec = pstRun->stRecord;
    std::lock_guard<std::mutex> stLock(stRec.mRecord);
    if (!stRec.bRecorded) {
        return 0;
    }
    if (UPDATE_ClearInstallRecord() != 0) {
        return -1;
    }
    stRec.bRecorded = false;
    return 0;
}

void UPDATE_AddErasesSaved(UPDATE_RUN_S* pstRun, uint32_t ulBlocks)
{
    if (pstRun != nullptr) {
        // Counted without mRecord, as the counter is atomic.
        pstRun->stRecord.ulErasesSaved += ulBlocks;
    }
}

uint32_t UPDATE_ErasesSaved(UPDATE_RUN_S* pstRun)
{
    return pstRun != nullptr ? pstRun->stRecord.ulErasesSaved.load() : 0;
}
