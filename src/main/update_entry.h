// Program entry and applet dispatch.
#pragma once

using APPLET_MAIN_FN = int (*)(int argc, char* argv[]);

struct APPLET_ENTRY_S {
    const char* pszName;
    APPLET_MAIN_FN pfnMain;
};

/// Entry function of the applet named exactly pszName, or nullptr.
APPLET_MAIN_FN UPDATE_FindApplet(const char* pszName);

/// Registers the callbacks through which the lower folders reach the ones above them: the
/// progress writer's merge of the HTTP download (UPDATE_SetRateMerge) and the hand-over's
/// launch of the package's tool (UPDATE_HandOverSetLauncher). UPDATE_Main calls it first.
void UPDATE_ConnectLayers();

/// The program entry; its result becomes the exit status.
/// An update request is handed to the run sequence in a block from calloc(): whoever owns it
/// last releases it with free().
int UPDATE_Main(int argc, char* argv[]);
