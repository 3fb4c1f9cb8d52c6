#include "update_devpath.h"

#include <cstdio>

// The device root's prefix ("" on the device); set only through UPDATE_SetDeviceRoot.
const char* g_pszUpdateDeviceRoot = "";

DevicePath::DevicePath(const char* pszPath) : m_pszPath(pszPath)
{
    if (*g_pszUpdateDeviceRoot == '\0' || pszPath == nullptr || pszPath[0] != '/') {
        return;
    }
    int iLen = snprintf(m_szJoined, sizeof(m_szJoined), "%s%s", g_pszUpdateDeviceRoot, pszPath);
    if (iLen < 0 || static_cast<size_t>(iLen) >= sizeof(m_szJoined)) {
        m_szJoined[0] = '\0'; // a path that does not fit below the root names nothing, not a cut path
    }
    m_pszPath = m_szJoined;
}
