// The digest a rollout server gives for the package ("-sha256 HEX"): the package obtained on
// any route is refused when its SHA-256 differs, before anything of it is run or written.
#pragma once

/// 0 when pszHex is empty (no digest given) or equals the SHA-256 of the file (64 lower-case
/// hex digits); -4 when it differs; -1 when the file cannot be read. Logs the outcome.
int UPDATE_CheckDigest(const char* pszFile, const char* pszHex);
