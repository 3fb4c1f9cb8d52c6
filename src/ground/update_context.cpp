// The run context.
#include "update_context.h"

#include "update_result.h"

void UPDATE_RUN_S::Reset(UPDATE_REQUEST_S* pstReq)
{
    pstRequest = pstReq;
    szLocalInnerVersion[0] = '\0';
    szImagePubVersion[0] = '\0';
    ulUnwritten = 0;
    bKeepUp = false;
    iRelayRate = 0;
    stRecord.Reset();
    // The record was cleared under its own lock before this one is taken, so the two are not
    // nested. The noted class is reset while this lock is held, so a concurrent Fail cannot note
    // its class between the two resets.
    std::lock_guard<std::mutex> stLock(m_mFailure);
    m_stFailure = UPDATE_ERROR_S{};
    UPDATE_ResultReset();
}

void UPDATE_RUN_S::Fail(const UPDATE_ERROR_S& stErr)
{
    if (!stErr.Failed()) {
        return;
    }
    std::lock_guard<std::mutex> stLock(m_mFailure);
    if (m_stFailure.Failed()) {
        return;
    }
    m_stFailure = stErr;
    // Noting comes before reading back: the first noted class stands, so the kept failure takes an
    // earlier step's class if there was one, while its code and context stay its own.
    UPDATE_ResultNote(stErr.eClass);
    m_stFailure.eClass = UPDATE_ResultNoted();
}

UPDATE_ERROR_S UPDATE_RUN_S::Failure() const
{
    std::lock_guard<std::mutex> stLock(m_mFailure);
    return m_stFailure;
}

UPDATE_ERROR_S UPDATE_RUN_S::Outcome(int iResult) const
{
    UPDATE_ERROR_S stErr = Failure();
    // With a kept code of 5, a result of 5 returns the kept failure with its context; a result of
    // 7 is built from the code alone.
    if (!stErr.Failed() || stErr.iCode != iResult) {
        stErr = UPDATE_ERROR_S::FromCode(iResult);
    }
    return stErr;
}

void UPDATE_RunFail(UPDATE_RUN_S* pstRun, const UPDATE_ERROR_S& stErr)
{
    if (pstRun != nullptr) {
        pstRun->Fail(stErr);
    } else if (stErr.Failed()) {
        UPDATE_ResultNote(stErr.eClass);
    }
}

void UPDATE_RUN_RECORD_S::Reset()
{
    std::lock_guard<std::mutex> stLock(mRecord);
    stRun = {};
    stId = {};
    bFound = false;
    ulFoundLeft = 0;
    ulFoundResume = 0;
    szFoundRun[0] = '\0';
    bRecorded = false;
    ulErasesSaved = 0;
}
