// fwpack create --manifest: the package's description in one small line-based text file.
#pragma once

#include <string>

struct FWPACK_SPEC_S;

/// Reads the manifest into the description (paths made relative to the manifest's directory).
/// 0, or FWPACK_EXIT_BAD_INPUT after one line "fwpack: FILE:LINE: reason".
int FWPACK_ReadManifest(const std::string& strPath, FWPACK_SPEC_S* pstSpec);
