// The download clock's test seam, in its own object so that only a program calling it (a test)
// links it.
#include "update_http.h"

extern UPDATE_HTTP_NOW_FN g_pfnHttpNowMs;
extern UPDATE_HTTP_SLEEP_FN g_pfnHttpSleepMs;

void UPDATE_HttpSetClock(UPDATE_HTTP_NOW_FN pfnNow, UPDATE_HTTP_SLEEP_FN pfnSleep)
{
    const bool bBoth = pfnNow != nullptr && pfnSleep != nullptr;
    g_pfnHttpNowMs = bBoth ? pfnNow : nullptr;
    g_pfnHttpSleepMs = bBoth ? pfnSleep : nullptr;
}
