// fwpack's signature commands: signing a package, checking its signature, showing its key.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "update_pkg_digest.h"
#include "update_sign.h"

/// Signs IN into OUT (temporary name, then renamed); a signed IN gets one signature more. With a private key the signature is made
/// here; with a public key and pszSigFile, a signature made elsewhere (for example by `openssl
/// pkeyutl`) is checked and attached. Returns 0, or -1 with the reason in *pstrReason.
int FWPACK_SignPackage(const char* pszIn, const char* pszOut, const char* pszKeyFile, const char* pszSigFile,
                       std::string* pstrReason);

/// Reads a key file: an Ed25519 private key (PKCS#8 PEM, as `openssl genpkey` writes it; *pbPrivate
/// true, aucSeed filled) or public key (as `openssl pkey -pubout` writes it). 0 or -1.
int FWPACK_ReadKeyFile(const char* pszFile, UPDATE_SIGN_KEY_S* pstKey, uint8_t* pucSeed, bool* pbPrivate,
                       std::string* pstrReason);

/// `fwpack sign` command line (after the word "sign"). Exit status.
int FWPACK_CmdSign(int argc, char** argv);

/// The signature check of `fwpack verify --key`: 0 good, 1 refused (a line on standard output
/// says why), 2 bad input (a key file that is not a key).
int FWPACK_VerifySignature(const char* pszFile, const std::vector<std::string>& vecKeyFiles);

/// What `fwpack info` shows of the signatures: the fingerprint of each record's key, in file
/// order (the last one is what a tool reading one signature checks); empty when unsigned.
std::vector<std::string> FWPACK_SignaturesOf(int iFd);

/// `fwpack digest IN OUT`: OUT is IN with its digest block appended, for a signature made
/// elsewhere (the openssl recipe), attached afterwards with `fwpack sign --signature`.
int FWPACK_CmdDigest(int argc, char** argv);

/// The signed digest block of a signed package (before its first signature): 1 and *pstBlock
/// filled, or 0 (none).
int FWPACK_DigestsOf(int iFd, UPDATE_DIGEST_BLOCK_S* pstBlock);
