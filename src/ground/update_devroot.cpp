// The device root's test seam, in its own object so that only a program calling it (a test)
// links it.
#include "update_devpath.h"

extern const char* g_pszUpdateDeviceRoot;

void UPDATE_SetDeviceRoot(const char* pszRoot)
{
    g_pszUpdateDeviceRoot = pszRoot != nullptr ? pszRoot : "";
}
