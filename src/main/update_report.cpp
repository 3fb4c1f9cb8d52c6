/*
 * Collects the version texts, board type, boot loader version and build date in stack buffers,
 * then prints the part that the requested kind selects.
 */
#include "update_report.h"

#include "update_devinfo.h"
#include "update_keys.h"

#include <cstdio>
#include <initializer_list>

// The readers run whatever the kind is; a kind other than 0 or 20 prints nothing.
void UPDATE_PrintVersionInfo(uint32_t ulKind)
{
    char szPubVersion[UPDATE_VERSION_SIZE];
    char szNewVersion[UPDATE_VERSION_SIZE];
    char szInnerVersion[UPDATE_VERSION_SIZE];
    char szBoardType[UPDATE_PROBE_SIZE];
    char szUbootVersion[UPDATE_PROBE_SIZE];
    char szBuildDate[UPDATE_BUILD_DATE_SIZE] = {};
    char szBuildTime[UPDATE_BUILD_TIME_SIZE] = {};
    char szSuffix[UPDATE_DATE_SUFFIX_SIZE] = {};
    // Preset so that a field left untouched by its reader prints as UPDATE_UNKNOWN instead of
    // stray stack bytes.
    for (char* psz : {szPubVersion, szNewVersion, szInnerVersion, szBoardType, szUbootVersion}) {
        snprintf(psz, UPDATE_VERSION_SIZE, "%s", UPDATE_UNKNOWN);
    }

    UPDATE_ReadVersionFile(szPubVersion, szNewVersion, szInnerVersion, szBuildDate, szBuildTime);
    UPDATE_GetBoardType(szBoardType);
    UPDATE_GetUbootVersion(szUbootVersion);
    // Must follow UPDATE_ReadVersionFile, which is handed the build date and new version buffers
    // used here.
    UPDATE_AppendDateSuffix(szBuildDate, szSuffix, szNewVersion);

    if (ulKind == 0) {
        printf("Inerversion: %s\n", szInnerVersion);
    } else if (ulKind == 20) {
        printf("Current version: %s\n", szPubVersion);
        printf("New Pub version: %s\n", szNewVersion);
        printf("Inerversion: %s\n", szInnerVersion);
        printf("Board type: %s\n", szBoardType);
        printf("Uboot version: %s\n", szUbootVersion);
        printf("Build date: %s %s\n", szBuildDate, szBuildTime);
        // The package keys built in (none in a build without them): one line per key.
        for (size_t i = 0; i < UPDATE_TrustedKeyPemCount(); ++i) {
            char szFpr[32];
            if (UPDATE_TrustedKeyFingerprintText(i, szFpr, sizeof(szFpr)) == 0) {
                printf("Trusted key: %s\n", szFpr);
            } else {
                // The number is the key's index, counted from 0; a key without a fingerprint does
                // not stop the listing.
                printf("Trusted key: %u is no Ed25519 public key\n", static_cast<unsigned>(i));
            }
        }
    }
    fflush(stdout);
}
