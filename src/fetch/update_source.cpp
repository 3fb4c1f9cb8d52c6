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

} // namespace

void UPDATE_ComposePackagePath(const UPDATE_REQUEST_S* pstReq, char* pszRemoteFile, char* pszLocalFile)
{
    if (pstReq->PathFlag == 1) {
        JoinPath(pszRemoteFile, std::string_view(pstReq->LocalPath, strnlen(pstReq->LocalPath, sizeof(pstReq->LocalPath))),
                 UPDATE_PKG_NAME);
        if (UPDATE_IsServerTrans(pstReq->TransType)) {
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

int UPDATE_BuildFetchLine(const UPDATE_FETCH_S* pstFetch, bool bMaskPassword, char* pszCmd, size_t ulCmdSize)
{
    const size_t ulLimit = ulCmdSize < UPDATE_CMD_MAX_LEN + 1 ? ulCmdSize : UPDATE_CMD_MAX_LEN + 1;
    ShellLine stLine(pszCmd, ulLimit);
    const uint16_t usTrans = pstFetch->usTransType;
    if (!UPDATE_IsServerTrans(usTrans)) {
        return stLine.Ok() ? 0 : -1; // nothing to fetch: the line stays empty
    }
    // The package lands in the staging directory, and the tool's errors go to the log; an
    // image's line names its local file as a quoted word like every other value.
    const bool bPackage = pstFetch->eForm == UPDATE_FETCH_PACKAGE;
    auto local = [&] {
        if (bPackage) {
            stLine.Text(pstFetch->localFile);
        } else {
            stLine.Quoted(pstFetch->localFile);
        }
    };
    if (bPackage) {
        stLine.Text("mkdir -p ").Text(kStageDir).Text(";");
    }
    if (usTrans == UPDATE_TRANS_FTP) {
        stLine.Text("ftpget -u ").Quoted(pstFetch->userName).Text(" -p ");
        if (bMaskPassword) {
            stLine.Text(kPasswordMask);
        } else {
            stLine.Quoted(pstFetch->password);
        }
        stLine.Text(" ").Quoted(pstFetch->remoteAddr).Text(" ");
        local();
        stLine.Text(" ").Quoted(pstFetch->remoteFile);
    } else {
        char szBlock[16];
        snprintf(szBlock, sizeof(szBlock), "%u", static_cast<unsigned>(UPDATE_TFTP_BLOCK));
        stLine.Text("tftp -g -r ").Quoted(pstFetch->remoteFile).Text(" -l ");
        local();
        stLine.Text(" ").Quoted(pstFetch->remoteAddr).Text(" -b ").Text(szBlock);
    }
    if (bPackage) {
        stLine.Text(" 2>>").Text(UPDATE_LOG_FILE);
    }
    if (!stLine.Ok()) {
        if (ulCmdSize > 0) {
            pszCmd[0] = '\0';
        }
        return -1;
    }
    return 0;
}

namespace {

// The package's fetch from the values of the command line.
UPDATE_FETCH_S PackageFetch(uint16_t usTransType, const char* pszRemoteAddr, const char* pszUserName,
                            const char* pszPassword, const char* pszRemoteFile)
{
    return {UPDATE_FETCH_PACKAGE, usTransType, pszRemoteAddr, pszUserName, pszPassword, pszRemoteFile,
            UPDATE_PKG_TMP_PATH};
}

} // namespace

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
    if (!UPDATE_IsServerTrans(usTransType)) {
        return 0;
    }
    const UPDATE_FETCH_S stFetch = PackageFetch(usTransType, pszRemoteAddr, pszUserName, pszPassword, pszRemoteFile);
    return UPDATE_BuildFetchLine(&stFetch, false, pszCmd, ulCmdSize);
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
    if (!UPDATE_IsServerTrans(usTransType) || szCmd[0] == '\0') {
        return 0; // the package is already on the device
    }

    char szShown[UPDATE_CMD_MAX_LEN + 1];
    const UPDATE_FETCH_S stFetch = PackageFetch(usTransType, pszRemoteAddr, pszUserName, pszPassword, pszRemoteFile);
    (void)UPDATE_BuildFetchLine(&stFetch, true, szShown, sizeof(szShown));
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
    const bool bFetch = UPDATE_IsServerTrans(usTransType) || usTransType == UPDATE_TRANS_MYCLOUD;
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

    const char* pszFile = UPDATE_IsServerTrans(usTransType) ? UPDATE_PKG_TMP_PATH : pszRemoteFile;
    UPDATE_RECORD("open file:%s", pszFile);
    UniqueFile stFile = UPDATE_OpenReadStream(pszFile, "rb");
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
