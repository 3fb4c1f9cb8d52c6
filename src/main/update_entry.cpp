#include "update_entry.h"

#include "board_profile.h"
#include "flash_applets.h"
#include "update_args.h"
#include "update_context.h"
#include "update_devinfo.h"
#include "update_report.h"
#include "update_events.h"
#include "update_handover.h"
#include "update_http.h"
#include "update_result.h"
#include "update_log.h"
#include "update_run.h"
#include "update_status.h"

#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <cstring>

namespace {

const APPLET_ENTRY_S g_astApplets[] = {
    {"update", UPDATE_Main},
    {"flashcp", UPDATE_FlashcpMain},
    {"flash_eraseall", UPDATE_FlashEraseallMain},
};

} // namespace

APPLET_MAIN_FN UPDATE_FindApplet(const char* pszName)
{
    if (pszName == nullptr) {
        return nullptr;
    }
    for (const APPLET_ENTRY_S& stApplet : g_astApplets) {
        if (strcmp(stApplet.pszName, pszName) == 0) {
            return stApplet.pfnMain;
        }
    }
    return nullptr;
}

void UPDATE_ConnectLayers()
{
    UPDATE_SetRateMerge(UPDATE_HttpMergeRate);
    UPDATE_HandOverSetLauncher(UPDATE_LaunchStage);
}

int UPDATE_Main(int argc, char* argv[])
{
    // Words of the command line that this tool does not understand, each kept whole.
    UPDATE_WORDS_S stUnknownWords = {};
    UPDATE_ConnectLayers();

    if (UPDATE_InitBoardProfile(&g_pstBoardProfile) != 0) {
        return -1;
    }
    if (argc <= 1) {
        UPDATE_Usage();
        return -1;
    }
    if (argv[1][0] != '-') {
        APPLET_MAIN_FN pfnApplet = UPDATE_FindApplet(argv[1]);
        if (pfnApplet != nullptr) {
            return pfnApplet(argc - 1, argv + 1);
        }
    }

    auto* pstReq = static_cast<UPDATE_REQUEST_S*>(calloc(1, sizeof(UPDATE_REQUEST_S)));
    if (pstReq == nullptr) {
        UPDATE_Reboot();
        return -1;
    }

    int iRet = UPDATE_ParseArgs(argc, argv, pstReq, &stUnknownWords);
    if (iRet == UPDATE_PARSE_MALFORMED) {
        // An option without its value, or more unknown words than can be handed on.
        UPDATE_Usage();
        free(pstReq);
        return -1;
    }
    // Events of an update run or a relaunch; an information run writes none.
    if ((iRet != 0 || pstReq->UpdateType != 0) && pstReq->FixFlag == 0 &&
        UPDATE_EventsOpen(pstReq->EventsFile) != 0) {
        UPDATE_PRINT("can not open events file %s, error: %s\n", pstReq->EventsFile, strerror(errno));
    }
    // The run's context outlives this call: a worker abandoned after a stall may still use it
    // while the process ends.
    static UPDATE_RUN_S s_stRun;
    s_stRun.Reset(pstReq);
    if (iRet != 0) {
        UPDATE_EventStart(pstReq);
        iRet = UPDATE_RelaunchFromPackage(pstReq, &stUnknownWords, &s_stRun);
        free(pstReq);
        s_stRun.pstRequest = nullptr;
        // A refused second run leaves the running one's result file alone.
        const UPDATE_ERROR_S stOutcome = s_stRun.Outcome(iRet);
        return UPDATE_EventResult(stOutcome, stOutcome.eClass != UPDATE_RESULT_E::Busy);
    }
    if (pstReq->FixFlag == 1) {
        UPDATE_FixBootEnv(pstReq->FixValue);
        free(pstReq);
        return 0;
    }
    if (pstReq->UpdateType == 0) {
        switch (pstReq->InfoType) {
        case UPDATE_INFO_INNER:
        case UPDATE_INFO_VERSION:
            UPDATE_PrintVersionInfo(pstReq->InfoType);
            break;
        case UPDATE_INFO_USAGE:
            UPDATE_Usage();
            break;
        default:
            break;
        }
        free(pstReq);
        fflush(stdout);
        return 0;
    }
    return UPDATE_RunUpdate(argc, argv, &s_stRun);
}
