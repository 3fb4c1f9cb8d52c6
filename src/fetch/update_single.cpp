// Single-image mode: one raw image of one kind, fetched by TFTP or FTP or taken from a local
// directory, written to that kind's partition.
#include "update_digest.h"
#include "update_events.h"
#include "update_result.h"
#include "update_single.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "board_profile.h"
#include "update_request.h"
#include "update_cmd.h"
#include "update_flash.h"
#include "update_install.h"
#include "update_log.h"
#include "update_keys.h"
#include "update_status.h"
#include "update_workfile.h"

namespace {

constexpr size_t PATH_SIZE = 512;
constexpr size_t CMD_SIZE = 512;
constexpr int FETCH_TRIES = 3;
constexpr int TFTP_BLOCK = 8192;

// The first kind in the single-image order whose bit the update type has.
const UPDATE_KIND_S* ChooseKind(uint16_t usType)
{
    for (const UPDATE_KIND_S* pstKind : UPDATE_KindsBySingle()) {
        if ((usType & pstKind->usBit) != 0) {
            return pstKind;
        }
    }
    return nullptr;
}

bool IsServerType(uint16_t usTrans)
{
    return usTrans == UPDATE_TRANS_TFTP || usTrans == UPDATE_TRANS_FTP || usTrans == UPDATE_TRANS_RESERVED4;
}

// Copies text, cut to the buffer.
void CopyCut(char* pszDst, size_t ulSize, const char* pszSrc)
{
    snprintf(pszDst, ulSize, "%s", pszSrc);
}

// A fixed-size text field of the request as a view (never read past the field).
template <size_t N>
std::string_view Field(const char (&szField)[N])
{
    return std::string_view(szField, strnlen(szField, N));
}

// Appends plain text; -1 when it does not fit.
int AppendText(char* pszBuf, size_t ulSize, const char* pszText)
{
    size_t ulLen = strlen(pszBuf);
    size_t ulAdd = strlen(pszText);
    if (ulLen + ulAdd >= ulSize) {
        return -1;
    }
    memcpy(pszBuf + ulLen, pszText, ulAdd + 1);
    return 0;
}

// Builds the fetch command into pszCmd and the same line with the password shown masked into
// pszShown. Every value is one quoted shell word. 0, or -1 when the line does not fit.
int BuildFetchCmd(const UPDATE_REQUEST_S* pstReq, const char* pszRemote, const char* pszLocal, char* pszCmd,
                  char* pszShown)
{
    pszCmd[0] = '\0';
    pszShown[0] = '\0';
    int iRet = 0;
    char szBlock[16];
    snprintf(szBlock, sizeof(szBlock), " -b %d", TFTP_BLOCK);
    if (pstReq->TransType == UPDATE_TRANS_FTP) {
        iRet |= AppendText(pszCmd, CMD_SIZE, "ftpget -u ");
        iRet |= UPDATE_AppendQuoted(pszCmd, CMD_SIZE, Field(pstReq->UserName));
        // The shown line gets the same words, with the password word masked.
        iRet |= AppendText(pszShown, CMD_SIZE, pszCmd);
        iRet |= AppendText(pszCmd, CMD_SIZE, " -p ");
        iRet |= AppendText(pszShown, CMD_SIZE, " -p ******");
        iRet |= UPDATE_AppendQuoted(pszCmd, CMD_SIZE, Field(pstReq->Password));
        char szRest[CMD_SIZE] = "";
        iRet |= AppendText(szRest, CMD_SIZE, " ");
        iRet |= UPDATE_AppendQuoted(szRest, CMD_SIZE, Field(pstReq->RemoteAddr));
        iRet |= AppendText(szRest, CMD_SIZE, " ");
        iRet |= UPDATE_AppendQuoted(szRest, CMD_SIZE, pszLocal);
        iRet |= AppendText(szRest, CMD_SIZE, " ");
        iRet |= UPDATE_AppendQuoted(szRest, CMD_SIZE, pszRemote);
        iRet |= AppendText(pszCmd, CMD_SIZE, szRest);
        iRet |= AppendText(pszShown, CMD_SIZE, szRest);
    } else {
        iRet |= AppendText(pszCmd, CMD_SIZE, "tftp -g -r ");
        iRet |= UPDATE_AppendQuoted(pszCmd, CMD_SIZE, pszRemote);
        iRet |= AppendText(pszCmd, CMD_SIZE, " -l ");
        iRet |= UPDATE_AppendQuoted(pszCmd, CMD_SIZE, pszLocal);
        iRet |= AppendText(pszCmd, CMD_SIZE, " ");
        iRet |= UPDATE_AppendQuoted(pszCmd, CMD_SIZE, Field(pstReq->RemoteAddr));
        iRet |= AppendText(pszCmd, CMD_SIZE, szBlock);
        iRet |= AppendText(pszShown, CMD_SIZE, pszCmd);
    }
    return iRet != 0 ? -1 : 0;
}

} // namespace

uint16_t UPDATE_SingleImageKind(uint16_t usType)
{
    const UPDATE_KIND_S* pstKind = ChooseKind(usType);
    return pstKind != nullptr ? pstKind->usBit : 0;
}

int UPDATE_LoadSingleImage(const UPDATE_REQUEST_S* pstReq)
{
    if (pstReq == nullptr) {
        return -1;
    }
    const UPDATE_KIND_S* pstKind = ChooseKind(pstReq->UpdateType);
    if (pstKind == nullptr) {
        UPDATE_LOG("not support this type, please check you param!");
        return -1;
    }
    // A raw image carries no signature: a program that accepts signed firmware only writes
    // none, and refuses before anything is fetched or erased.
    if (UPDATE_SignRequired()) {
        UPDATE_LOG("single image refused: this update accepts signed packages only.");
        UPDATE_ResultNote(UPDATE_RESULT_E::Signature);
        return -4;
    }

    // Names of the image on the server (or in the directory) and on the device.
    char szRemote[PATH_SIZE];
    char szLocal[PATH_SIZE];
    char szStaged[PATH_SIZE];
    const char* pszImage = pstKind->stSingle.pszImage;
    snprintf(szStaged, sizeof(szStaged), "/tmp/%s", pszImage);
    bool bServer = IsServerType(pstReq->TransType);
    if (pstReq->PathFlag == 1) {
        snprintf(szRemote, sizeof(szRemote), "%.*s/%s",
                 static_cast<int>(strnlen(pstReq->LocalPath, sizeof(pstReq->LocalPath))), pstReq->LocalPath,
                 pszImage);
        CopyCut(szLocal, sizeof(szLocal), bServer ? szStaged : szRemote);
    } else {
        CopyCut(szRemote, sizeof(szRemote), pszImage);
        CopyCut(szLocal, sizeof(szLocal), szStaged);
    }

    char szCmd[CMD_SIZE];
    char szShown[CMD_SIZE];
    if (bServer && BuildFetchCmd(pstReq, szRemote, szLocal, szCmd, szShown) != 0) {
        UPDATE_LOG("load image file failed! please try again!");
        return -1;
    }

    // A check-only run fetches and measures the image; it writes nothing and leaves the
    // recorder running.
    const bool bCheckOnly = pstReq->CheckFlag == 1;
    UPDATE_WriteRate(5);
    if (!bCheckOnly && UPDATE_DaemonsStopped() == 0) {
        UPDATE_StopDaemons();
    }
    UPDATE_WriteRate(10);

    if (bServer) {
        UPDATE_RECORD("loadinging....");
        UPDATE_RECORD("loading cmd: %s", szShown);
        UPDATE_PRINT("\n");
        bool bLoaded = false;
        UPDATE_EventPhaseBegin("fetch");
        for (int iTry = 0; iTry < FETCH_TRIES; ++iTry) {
            // The fetch tool follows a link at its output: each try gets a fresh file of ours.
            if (UPDATE_PrepareWorkFile(szLocal, 0644) == 0 && UPDATE_ExecCmd(szCmd) == 0) {
                bLoaded = true;
                break;
            }
            UPDATE_SleepSeconds(1);
        }
        UPDATE_EventPhaseEnd(bLoaded);
        if (!bLoaded) {
            UPDATE_LOG("load image file failed! please try again!");
            UPDATE_ResultNote(UPDATE_RESULT_E::DownloadFailed);
            return -1;
        }
        UPDATE_RECORD("loading done!");
    }

    UPDATE_WriteRate(40);

    // A missing or empty image is refused before the writer erases the partition; in /tmp a
    // link (to a device, say) or a FIFO is no image either.
    struct stat stInfo {};
    const int iSeen = UPDATE_IsWorkPath(szLocal) ? lstat(szLocal, &stInfo) : stat(szLocal, &stInfo);
    if (iSeen != 0 || !S_ISREG(stInfo.st_mode) || stInfo.st_size <= 0 ||
        static_cast<uint64_t>(stInfo.st_size) > UINT32_MAX) {
        UPDATE_LOG("image file %s is missing or empty.", szLocal);
        UPDATE_LOG("update uImage failed.");
        UPDATE_ResultNote(UPDATE_RESULT_E::NoPackage);
        return -1;
    }
    uint32_t ulLength = static_cast<uint32_t>(stInfo.st_size);
    // The digest the rollout server gave is the image's.
    UPDATE_EventPhaseBegin("check", ulLength);
    int iDigest = UPDATE_CheckDigest(szLocal, pstReq->Sha256);
    if (iDigest != 0) {
        UPDATE_LOG("update uImage failed.");
        return iDigest;
    }

    const BOARD_PROFILE_S* pstProfile = g_pstBoardProfile;
    const BOARD_PART_S* pstPart = UPDATE_KindPart(pstProfile, *pstKind);
    const char* pszMtd = pstPart != nullptr ? pstPart->pszMtd : nullptr;
    if (pszMtd == nullptr) {
        UPDATE_LOG("update uImage failed.");
        return -1;
    }
    // An image larger than its partition would be cut by the writer after the erase; the
    // installer's measure of the partition holds here too (bad blocks left out on NAND).
    uint64_t ullRoom = UPDATE_PartitionRoom(pszMtd, pstKind->cRow);
    if (ullRoom != 0 && ulLength > ullRoom) {
        UPDATE_LOG("image file %s is larger than its partition (%u > %llu).", szLocal, ulLength,
                   static_cast<unsigned long long>(ullRoom));
        UPDATE_LOG("update uImage failed.");
        UPDATE_ResultNote(UPDATE_RESULT_E::TooLarge);
        return -1;
    }
    UPDATE_EventPhaseEnd(true);

    if (bCheckOnly) {
        if (ullRoom != 0) {
            UPDATE_LOG("check only: image file %s (%u bytes) fits %s (%llu bytes), nothing is written.", szLocal,
                       ulLength, pszMtd, static_cast<unsigned long long>(ullRoom));
        } else {
            UPDATE_LOG("check only: image file %s (%u bytes) for %s, partition size unknown, nothing is written.",
                       szLocal, ulLength, pszMtd);
        }
        return 0;
    }

    UPDATE_EventsSetKind(pstKind->pszName);
    int iRet = UPDATE_WriteImage(pszMtd, szLocal, pstProfile->ulFlashType, 0, ulLength, 0);
    UPDATE_EventsSetKind(nullptr);
    if (iRet != 0) {
        // One text for every kind, whichever was written.
        UPDATE_LOG("update uImage failed.");
        return iRet;
    }
    return 0;
}
