// Package sources: local directory, TFTP and FTP staging into "/tmp/Program.bin", the
// version head reader and the unpacking of the package's own update tool.
#include "update_source.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <sys/stat.h>

#include "update_cmd.h"
#include "update_devpath.h"
#include "update_events.h"
#include "update_http.h"
#include "update_log.h"
#include "update_raii.h"
#include "update_result.h"
#include "update_status.h"
#include "update_workfile.h"

namespace {

constexpr const char* kStageDir = "/tmp";
constexpr const char* kPasswordMask = "******";

// DIR + "/" + NAME in a path field, cut at the field's 511 characters like any text that
// does not fit (a cut path names no package: the open that follows reports it).
void JoinPath(char* pszOut, std::string_view dir, std::string_view name)
{
    size_t ulLen = 0;
    for (std::string_view part : {dir, std::string_view("/"), name}) {
        const size_t ulTake = std::min(part.size(), UPDATE_PATH_SIZE - 1 - ulLen);
        memcpy(pszOut + ulLen, part.data(), ulTake);
        ulLen += ulTake;
    }
    pszOut[ulLen] = '\0';
}

bool IsServerType(uint16_t usTransType)
{
    return usTransType == UPDATE_TRANS_TFTP || usTransType == UPDATE_TRANS_FTP ||
           usTransType == UPDATE_TRANS_RESERVED4;
}

// A shell line in a fixed buffer: literal pieces as they are, values as single quoted
// words. Once something does not fit, the line stays failed.
class ShellLine {
public:
    ShellLine(char* pszBuf, size_t ulSize) : m_pszBuf(pszBuf), m_ulSize(ulSize)
    {
        if (m_ulSize > 0) {
            m_pszBuf[0] = '\0';
        } else {
            m_bOk = false;
        }
    }
    ShellLine& Text(std::string_view text)
    {
        if (m_bOk) {
            size_t ulUsed = strlen(m_pszBuf);
            if (ulUsed + text.size() + 1 > m_ulSize) {
                m_bOk = false;
            } else {
                memcpy(m_pszBuf + ulUsed, text.data(), text.size());
                m_pszBuf[ulUsed + text.size()] = '\0';
            }
        }
        return *this;
    }
    ShellLine& Quoted(std::string_view value)
    {
        if (m_bOk && UPDATE_AppendQuoted(m_pszBuf, m_ulSize, value) != 0) {
            m_bOk = false;
        }
        return *this;
    }
    bool Ok() const { return m_bOk; }

private:
    char* m_pszBuf;
    size_t m_ulSize;
    bool m_bOk = true;
};

// Builds the TFTP or FTP fetch line. With bMaskPassword the password word is shown as
// "******" (the form that may be logged). Returns 0, or -1 when the line does not fit.
int BuildFetchLine(uint16_t usTransType, const char* pszRemoteAddr, const char* pszUserName,
                   const char* pszPassword, const char* pszRemoteFile, bool bMaskPassword, char* pszCmd,
                   size_t ulCmdSize)
{
    const size_t ulLimit = ulCmdSize < UPDATE_CMD_MAX_LEN + 1 ? ulCmdSize : UPDATE_CMD_MAX_LEN + 1;
    ShellLine stLine(pszCmd, ulLimit);
    if (usTransType == UPDATE_TRANS_TFTP || usTransType == UPDATE_TRANS_RESERVED4) {
        char szBlock[16];
        snprintf(szBlock, sizeof(szBlock), "%u", static_cast<unsigned>(UPDATE_TFTP_BLOCK));
        stLine.Text("mkdir -p ").Text(kStageDir).Text(";tftp -g -r ").Quoted(pszRemoteFile);
        stLine.Text(" -l ").Text(UPDATE_PKG_TMP_PATH).Text(" ").Quoted(pszRemoteAddr);
        stLine.Text(" -b ").Text(szBlock).Text(" 2>>").Text(UPDATE_LOG_FILE);
    } else if (usTransType == UPDATE_TRANS_FTP) {
        stLine.Text("mkdir -p ").Text(kStageDir).Text(";ftpget -u ").Quoted(pszUserName).Text(" -p ");
        if (bMaskPassword) {
            stLine.Text(kPasswordMask);
        } else {
            stLine.Quoted(pszPassword);
        }
        stLine.Text(" ").Quoted(pszRemoteAddr).Text(" ").Text(UPDATE_PKG_TMP_PATH).Text(" ");
        stLine.Quoted(pszRemoteFile).Text(" 2>>").Text(UPDATE_LOG_FILE);
    }
    if (!stLine.Ok()) {
        if (ulCmdSize > 0) {
            pszCmd[0] = '\0';
        }
        return -1;
    }
    return 0;
}

} // namespace

void UPDATE_ComposePackagePath(const UPDATE_REQUEST_S* pstReq, char* pszRemoteFile, char* pszLocalFile)
{
    if (pstReq->PathFlag == 1) {
        JoinPath(pszRemoteFile, std::string_view(pstReq->LocalPath, strnlen(pstReq->LocalPath, sizeof(pstReq->LocalPath))),
                 UPDATE_PKG_NAME);
        if (IsServerType(pstReq->TransType)) {
            snprintf(pszLocalFile, UPDATE_PATH_SIZE, "%s", UPDATE_PKG_TMP_PATH);
        } else {
            snprintf(pszLocalFile, UPDATE_PATH_SIZE, "%s", pszRemoteFile);
        }
        return;
    }
    if (pstReq->TransType == UPDATE_TRANS_MYCLOUD) {
        snprintf(pszRemoteFile, UPDATE_PATH_SIZE, "%s", UPDATE_PKG_TMP_PATH);
    } else {
        snprintf(pszRemoteFile, UPDATE_PATH_SIZE, "%s", UPDATE_PKG_NAME);
    }
    snprintf(pszLocalFile, UPDATE_PATH_SIZE, "%s", UPDATE_PKG_TMP_PATH);
}

int UPDATE_BuildLoadCmd(uint16_t usTransType, const char* pszRemoteAddr, const char* pszUserName,
                        const char* pszPassword, const char* pszRemoteFile, const char* pszCloudUrl,
                        char* pszCmd, size_t ulCmdSize)
{
    if (ulCmdSize > 0) {
        pszCmd[0] = '\0';
    }
    if (usTransType == UPDATE_TRANS_MYCLOUD) {
        int iRet = UPDATE_DownloadPackage(pszCloudUrl);
        if (iRet != 0) {
            UPDATE_LOG("download version failed.");
        }
        return iRet;
    }
    if (!IsServerType(usTransType)) {
        return 0;
    }
    return BuildFetchLine(usTransType, pszRemoteAddr, pszUserName, pszPassword, pszRemoteFile, false, pszCmd,
                          ulCmdSize);
}

namespace {

int LoadPackage(uint16_t usTransType, const char* pszRemoteAddr, const char* pszUserName, const char* pszPassword,
                const char* pszRemoteFile, const char* pszCloudUrl)
{
    char szCmd[UPDATE_CMD_MAX_LEN + 1];
    int iRet = UPDATE_BuildLoadCmd(usTransType, pszRemoteAddr, pszUserName, pszPassword, pszRemoteFile,
                                   pszCloudUrl, szCmd, sizeof(szCmd));
    if (iRet != 0) {
        UPDATE_LOG("Get remote bin file failed.");
        return iRet;
    }
    if (!IsServerType(usTransType) || szCmd[0] == '\0') {
        return 0; // the package is already on the device
    }

    char szShown[UPDATE_CMD_MAX_LEN + 1];
    (void)BuildFetchLine(usTransType, pszRemoteAddr, pszUserName, pszPassword, pszRemoteFile, true, szShown,
                         sizeof(szShown));
    UPDATE_LOG("loading Program.bin....");
    UPDATE_RECORD("loading cmd: %s", szShown);

    for (uint32_t i = 0; i < UPDATE_FETCH_TRIES; i++) {
        // The fetch tool writes into an existing file and follows a link there: each try gets
        // a fresh file of ours (a failed tftp removes its output).
        if (UPDATE_PrepareWorkFile(UPDATE_PKG_TMP_PATH, 0644) == 0 && UPDATE_ExecCmd(szCmd) == 0) {
            UPDATE_LOG("done!");
            return 0;
        }
        UPDATE_SleepSeconds(1);
    }
    UPDATE_LOG("load bin file failed! please try again!");
    return -1;
}

} // namespace

int UPDATE_LoadPackage(uint16_t usTransType, const char* pszRemoteAddr, const char* pszUserName,
                       const char* pszPassword, const char* pszRemoteFile, const char* pszCloudUrl)
{
    // The fetch is a phase of the events when something is transferred.
    const bool bFetch = IsServerType(usTransType) || usTransType == UPDATE_TRANS_MYCLOUD;
    if (bFetch) {
        UPDATE_EventPhaseBegin("fetch");
    }
    int iRet = LoadPackage(usTransType, pszRemoteAddr, pszUserName, pszPassword, pszRemoteFile, pszCloudUrl);
    if (bFetch) {
        struct stat stPkg {};
        if (iRet == 0 && stat(UPDATE_PKG_TMP_PATH, &stPkg) == 0) {
            UPDATE_EventProgress(static_cast<uint64_t>(stPkg.st_size), static_cast<uint64_t>(stPkg.st_size));
        }
        UPDATE_EventPhaseEnd(iRet == 0);
    }
    if (iRet != 0) {
        UPDATE_ResultNote(bFetch ? UPDATE_RESULT_E::DownloadFailed : UPDATE_RESULT_E::NoPackage);
    }
    return iRet;
}

int UPDATE_LoadVersionHead(uint16_t usTransType, const char* pszRemoteAddr, const char* pszUserName,
                           const char* pszPassword, const char* pszRemoteFile, const char* pszCloudUrl,
                           char* pszVersionHead, char* pszCompatList)
{
    int iRet = UPDATE_LoadPackage(usTransType, pszRemoteAddr, pszUserName, pszPassword, pszRemoteFile,
                                  pszCloudUrl);
    if (iRet != 0) {
        UPDATE_LOG("Get remote bin file failed.");
        return iRet;
    }

    const char* pszFile = IsServerType(usTransType) ? UPDATE_PKG_TMP_PATH : pszRemoteFile;
    UPDATE_RECORD("open file:%s", pszFile);
    UniqueFile stFile;
    {
        UniqueFd fd(UPDATE_OpenReadFile(pszFile));
        if (fd) {
            stFile.reset(fdopen(fd.get(), "rb"));
            if (stFile) {
                (void)fd.release();
            }
        }
    }
    if (!stFile) {
        UPDATE_LOG("Get version failed (error %s)", strerror(errno));
        UPDATE_ResultNote(UPDATE_RESULT_E::NoPackage);
        return -1;
    }
    // A short package is no read error: the fields keep the caller's zeros.
    (void)fread(pszVersionHead, 1, UPDATE_PKG_VERSION_SIZE, stFile.get());
    if (ferror(stFile.get()) == 0) {
        (void)fread(pszCompatList, 1, UPDATE_PKG_COMPAT_SIZE, stFile.get());
    }
    if (ferror(stFile.get()) != 0) {
        UPDATE_LOG("Read version file failed!");
        return -1;
    }
    // The head and the list fill their buffers when the package has no terminator in them.
    UPDATE_RECORD("read head:%.*s, compatlist: %.*s", static_cast<int>(UPDATE_PKG_VERSION_SIZE), pszVersionHead,
                  static_cast<int>(UPDATE_PKG_COMPAT_SIZE), pszCompatList);
    return 0;
}
