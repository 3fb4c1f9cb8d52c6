// Extraction: copies one sub-image out of the package into a file of its own.
#include "update_extract.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include "update_log.h"
#include "update_package.h"
#include "update_pkg_io.h"
#include "update_devpath.h"
#include "update_raii.h"
#include "update_workfile.h"

using pkgio::WriteFull;

namespace {

enum class CopyStep { Done, Fallback, ReadError, WriteError };

bool IsRefusal(int iErr)
{
    return iErr == EXDEV || iErr == ENOSYS || iErr == EINVAL || iErr == EOPNOTSUPP || iErr == EBADF;
}

bool IsWriteSideError(int iErr)
{
    return iErr == ENOSPC || iErr == EDQUOT || iErr == EFBIG || iErr == EPIPE || iErr == EROFS;
}

// One kernel copy loop (copy_file_range or sendfile). Advances *plIn and *pullLeft; stops at
// the end of the package. Fallback means the kernel refused before anything was lost.
template <typename Fn>
CopyStep KernelCopy(Fn&& fnCopy, off_t* plIn, uint64_t* pullLeft)
{
    while (*pullLeft > 0) {
        size_t ulStep = *pullLeft < UPDATE_PKG_BLOCK_SIZE ? static_cast<size_t>(*pullLeft) : UPDATE_PKG_BLOCK_SIZE;
        ssize_t lRet = fnCopy(plIn, ulStep);
        if (lRet < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (IsRefusal(errno)) {
                return CopyStep::Fallback;
            }
            return IsWriteSideError(errno) ? CopyStep::WriteError : CopyStep::ReadError;
        }
        if (lRet == 0) {
            break; // the package ended first
        }
        *pullLeft -= static_cast<uint64_t>(lRet);
    }
    return CopyStep::Done;
}

} // namespace

int UPDATE_UnpackFile(const char* pszBinFile, uint32_t FileOffset, uint32_t FileLength, const char* pszUnpackFileName)
{
    UniqueMem<uint8_t> buf(static_cast<uint8_t*>(calloc(1, UPDATE_PKG_BLOCK_SIZE)));
    if (!buf) {
        UPDATE_PRINT("malloc head memery failed!");
        return -1;
    }
    if (pszBinFile == nullptr || pszUnpackFileName == nullptr) {
        return -1;
    }
    UniqueFd in(UPDATE_OpenReadFile(pszBinFile));
    if (!in) {
        UPDATE_LOG("Get Binfile: %s failed", pszBinFile);
        return -1;
    }
    if (lseek(in.get(), static_cast<off_t>(FileOffset), SEEK_SET) < 0) {
        UPDATE_LOG("lseek image file failed. BinFile:%s", pszBinFile);
        return -1;
    }
    // A fixed name in /tmp: whatever is there is replaced by a fresh file, never written through.
    // Programs 0755, everything else 0644: nobody but this tool writes what it unpacked.
    const mode_t ulMode = strcmp(pszUnpackFileName, UPDATE_PKG_TOOL) == 0 ? 0755 : 0644;
    UniqueFd out(UPDATE_CreateWorkFile(pszUnpackFileName, ulMode));
    struct stat stOut {}; // fresh and empty: nothing to cut behind the copy
    if (!out) {
        UPDATE_LOG("open pszUnpackFileName file:%s. fail", pszUnpackFileName);
        return -1;
    }
    (void)fchmod(out.get(), ulMode);

    off_t lIn = static_cast<off_t>(FileOffset);
    uint64_t ullLeft = FileLength;
    const int iIn = in.get();
    const int iOut = out.get();

    CopyStep eStep = KernelCopy(
        [&](off_t* plOff, size_t ulStep) { return copy_file_range(iIn, plOff, iOut, nullptr, ulStep, 0); }, &lIn,
        &ullLeft);
    if (eStep == CopyStep::Fallback) {
        eStep = KernelCopy([&](off_t* plOff, size_t ulStep) { return sendfile(iOut, iIn, plOff, ulStep); }, &lIn,
                           &ullLeft);
    }
    if (eStep == CopyStep::Fallback) {
        eStep = CopyStep::Done;
        while (ullLeft > 0) {
            size_t ulStep = ullLeft < UPDATE_PKG_BLOCK_SIZE ? static_cast<size_t>(ullLeft) : UPDATE_PKG_BLOCK_SIZE;
            ssize_t lGot = pread(iIn, buf.get(), ulStep, lIn);
            if (lGot < 0) {
                if (errno == EINTR) {
                    continue;
                }
                eStep = CopyStep::ReadError;
                break;
            }
            if (lGot == 0) {
                break;
            }
            if (WriteFull(iOut, buf.get(), static_cast<size_t>(lGot)) != 0) {
                eStep = CopyStep::WriteError;
                break;
            }
            lIn += lGot;
            ullLeft -= static_cast<uint64_t>(lGot);
        }
    }
    off_t lWritten = lIn - static_cast<off_t>(FileOffset);
    if (eStep == CopyStep::ReadError || eStep == CopyStep::WriteError) {
        // Leave no old tail behind the part written (as truncating first would not).
        if (stOut.st_size > lWritten && ftruncate(iOut, lWritten) != 0) {
            // the failure below is reported either way
        }
        UPDATE_LOG(eStep == CopyStep::ReadError ? "read bin file fail" : "write new file fail");
        return -1;
    }
    if (stOut.st_size > lWritten && ftruncate(iOut, lWritten) != 0) {
        UPDATE_LOG("write new file fail");
        return -1;
    }
    if (close(out.release()) != 0) {
        UPDATE_LOG("write new file fail");
        return -1;
    }
    return 0;
}

int UPDATE_ReplaceUpdate(const UPDATE_FILE_STRUCT_S* pstFile, const char* pszBinFile)
{
    UPDATE_RECORD("replace update ......");
    UPDATE_RECORD("read FileName:%s, FileLength:%d, FileOffset: %d, pszBinFile: %s", pstFile->FileName,
                  static_cast<int>(pstFile->FileLength), static_cast<int>(pstFile->FileOffset), pszBinFile);
    // Unpacked under a temporary name and renamed only when whole: a copy cut short by a full
    // /tmp never holds the name a later run would take for this tool's own.
    char szTmp[UPDATE_WORK_TMP_NAME_SIZE];
    snprintf(szTmp, sizeof(szTmp), "%s.part", UPDATE_PKG_TOOL);
    int iRet = UPDATE_UnpackFile(pszBinFile, pstFile->FileOffset, pstFile->FileLength, szTmp);
    if (iRet == 0) {
        (void)chmod(DevicePath(szTmp).c_str(), 0755);
        iRet = UPDATE_ClearWorkPath(UPDATE_PKG_TOOL) == 0 &&
                       rename(DevicePath(szTmp).c_str(), DevicePath(UPDATE_PKG_TOOL).c_str()) == 0
                   ? 0
                   : -1;
    }
    if (iRet != 0) {
        (void)UPDATE_ClearWorkPath(szTmp);
        UPDATE_RECORD("unpack update to %s failed.", UPDATE_PKG_TOOL);
    }
    return iRet;
}

int UPDATE_ReplaceUpdateFrom(const UPDATE_FILE_STRUCT_S* pstFile, int iToolFd, const char* pszBinFile)
{
    UPDATE_RECORD("replace update ......");
    UPDATE_RECORD("read FileName:%s, FileLength:%d, FileOffset: %d, pszBinFile: %s", pstFile->FileName,
                  static_cast<int>(pstFile->FileLength), static_cast<int>(pstFile->FileOffset), pszBinFile);
    // From the sealed copy of the verified bytes; written whole before it takes the name.
    int iRet = UPDATE_WriteProgramFile(iToolFd, UPDATE_PKG_TOOL);
    if (iRet != 0) {
        UPDATE_RECORD("unpack update to %s failed.", UPDATE_PKG_TOOL);
    }
    return iRet;
}
