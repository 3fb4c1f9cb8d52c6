// The error type of the tool: class, boundary code and context of one failure.
#include "update_error.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "update_log.h"

UPDATE_ERROR_S UPDATE_ERROR_S::Of(UPDATE_RESULT_E eFail, int iFailCode)
{
    UPDATE_ERROR_S stErr;
    if (eFail == UPDATE_RESULT_E::Ok && iFailCode == 0) {
        return stErr;
    }
    // A code without a class is a failure all the same; a class without a code gets the
    // Parts' general failure code.
    stErr.eClass = eFail == UPDATE_RESULT_E::Ok ? UPDATE_RESULT_E::Failed : eFail;
    stErr.iCode = iFailCode != 0 ? iFailCode : -1;
    return stErr;
}

UPDATE_ERROR_S UPDATE_ERROR_S::FromCode(int iFailCode)
{
    if (iFailCode == 0) {
        return UPDATE_ERROR_S{};
    }
    return Of(UPDATE_ResultClassify(iFailCode), iFailCode);
}

UPDATE_ERROR_S UPDATE_ERROR_S::FromProgram(UPDATE_RESULT_E eStep, int iStatus)
{
    if (iStatus == 0) {
        return UPDATE_ERROR_S{};
    }
    UPDATE_ERROR_S stErr = Of(eStep, iStatus);
    stErr.iProgram = iStatus;
    return stErr;
}

UPDATE_ERROR_S UPDATE_ERROR_S::FromStage(int iStatus)
{
    if (iStatus == 0) {
        return UPDATE_ERROR_S{};
    }
    UPDATE_ERROR_S stErr = Of(UPDATE_ResultFromStatus(iStatus), iStatus);
    stErr.iProgram = iStatus;
    return stErr;
}

UPDATE_ERROR_S& UPDATE_ERROR_S::Add(const char* pszFmt, ...)
{
    char szText[CONTEXT_SIZE];
    va_list ap;
    va_start(ap, pszFmt);
    int iLen = vsnprintf(szText, sizeof(szText), pszFmt, ap);
    va_end(ap);
    if (iLen <= 0) {
        return *this;
    }
    size_t ulText = strnlen(szText, sizeof(szText) - 1);
    // "text: inner", the inner text moved back and cut at the end when the room runs out.
    const size_t ulSep = usLen != 0 ? 2 : 0;
    const size_t ulRoom = CONTEXT_SIZE - 1;
    size_t ulInner = usLen;
    if (ulText + ulSep + ulInner > ulRoom) {
        ulInner = ulText + ulSep < ulRoom ? ulRoom - ulText - ulSep : 0;
    }
    if (ulInner != 0) {
        memmove(szContext + ulText + ulSep, szContext, ulInner);
        memcpy(szContext + ulText, ": ", ulSep);
    }
    memcpy(szContext, szText, ulText);
    usLen = static_cast<uint16_t>(ulText + (ulInner != 0 ? ulSep + ulInner : 0));
    szContext[usLen] = '\0';
    return *this;
}

UPDATE_ERROR_S& UPDATE_ERROR_S::Log(int iLine)
{
    if (!bLogged && usLen != 0) {
        UPDATE_LogWrite(UPDATE_MOD_UPDATE, iLine, true, "%s", szContext);
        bLogged = true;
    }
    return *this;
}

UPDATE_ERROR_S& UPDATE_ERROR_S::Record(int iLine)
{
    if (!bLogged && usLen != 0) {
        UPDATE_LogWrite(UPDATE_MOD_UPDATE, iLine, false, "%s", szContext);
        bLogged = true;
    }
    return *this;
}
