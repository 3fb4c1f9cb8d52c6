// The version report of an information run: the installed firmware, the board, the boot
// loader and the package keys built in.
#pragma once

#include <cstdint>

/// Console report: kind 0 the inner version only, kind 20 the full six-line report.
void UPDATE_PrintVersionInfo(uint32_t ulKind);
