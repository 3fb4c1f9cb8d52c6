// The digest a rollout server gives for the package ("-sha256 HEX"): the package obtained on
// any route is refused when its SHA-256 differs, before anything of it is run or written.
#pragma once

#include <cstdint>

struct UPDATE_PKG_S; // update_pkg_handle.h

/// 0 when pszHex is empty (no digest given) or equals the SHA-256 of the file (64 lower-case
/// hex digits); -4 when it differs; -1 when the file cannot be read. Logs the outcome.
int UPDATE_CheckDigest(const char* pszFile, const char* pszHex);

/// The same for a package read through its handle (UPDATE_PkgRead with iWantWhole set): the
/// digest judged is the one of the bytes that read verified, not of the file read again.
/// -1 when the read took no digest of the whole file.
int UPDATE_CheckPackageDigest(const UPDATE_PKG_S* pstPkg, const char* pszHex);
