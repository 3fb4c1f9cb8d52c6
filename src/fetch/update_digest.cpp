// SHA-256 of the package against the digest given on the command line.
#include "update_digest.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "update_events.h"
#include "update_log.h"
#include "update_package.h"
#include "update_pkg_handle.h"
#include "update_pkg_io.h"
#include "update_raii.h"
#include "update_result.h"
#include "update_sign.h"
#include "update_workfile.h"

namespace {

// Judges the digest taken of the package against the one given.
int Judge(const uint8_t (&aucDigest)[UPDATE_SIGN_DIGEST_SIZE], const char* pszHex)
{
    // Two hex digits for each byte and one closing NUL.
    char szHex[2 * UPDATE_SIGN_DIGEST_SIZE + 1];
    for (size_t i = 0; i < sizeof(aucDigest); ++i) {
        // Each call writes two digits and a NUL, and the next call overwrites that NUL; the last
        // one ends the string.
        snprintf(szHex + 2 * i, 3, "%02x", aucDigest[i]);
    }
    // The compare is exact: pszHex must be the full digest in lower case.
    if (strcmp(szHex, pszHex) != 0) {
        UPDATE_LOG("package digest %s differs from the expected %s, the package is refused.", szHex, pszHex);
        UPDATE_ResultNote(UPDATE_RESULT_E::Checksum);
        return -4;
    }
    UPDATE_RECORD("package digest %s as expected.", szHex);
    return 0;
}

} // namespace

// Hashes the file block by block, so memory use does not grow with the package. A mismatch gives
// -4, an unreadable package -1.
int UPDATE_CheckDigest(const char* pszFile, const char* pszHex)
{
    // Without an expected digest the check passes and the package is not even opened.
    if (pszHex == nullptr || pszHex[0] == '\0') {
        return 0;
    }
    UniqueFd fd(UPDATE_OpenReadFile(pszFile));
    if (!fd) {
        UPDATE_LOG("package %s cannot be read for its digest.", pszFile);
        UPDATE_ResultNote(UPDATE_RESULT_E::NoPackage);
        return -1;
    }
    struct stat stSt {};
    // The size serves only the progress report; if fstat fails the total is 0 and hashing goes on.
    const uint64_t ullSize = fstat(fd.get(), &stSt) == 0 ? static_cast<uint64_t>(stSt.st_size) : 0;
    UPDATE_SIGN_HASH_S stHash;
    UPDATE_SignHashInit(&stHash);
    uint64_t ullPos = 0;
    int iRead = pkgio::ReadBlocks(fd.get(), UPDATE_PKG_BLOCK_SIZE, [&](const uint8_t* p, size_t ulLen) {
        UPDATE_SignHashUpdate(&stHash, p, ulLen);
        ullPos += ulLen;
        UPDATE_EventProgress(ullPos, ullSize);
    });
    // A hash over part of the file is dropped before it can be compared.
    if (iRead != 0) {
        UPDATE_LOG("package %s cannot be read for its digest.", pszFile);
        UPDATE_ResultNote(UPDATE_RESULT_E::NoPackage);
        return -1;
    }
    uint8_t aucDigest[UPDATE_SIGN_DIGEST_SIZE];
    UPDATE_SignHashFinal(&stHash, aucDigest);
    return Judge(aucDigest, pszHex);
}

// Same verdicts as UPDATE_CheckDigest, but from the digest already held in pstPkg, so the file is
// not read again.
int UPDATE_CheckPackageDigest(const UPDATE_PKG_S* pstPkg, const char* pszHex)
{
    if (pszHex == nullptr || pszHex[0] == '\0') {
        return 0;
    }
    // aucWhole is used only when the flag is 1; otherwise the result is that of an unreadable
    // package.
    if (pstPkg->iWholeTaken != 1) {
        UPDATE_LOG("package %s cannot be read for its digest.", pstPkg->szPath);
        UPDATE_ResultNote(UPDATE_RESULT_E::NoPackage);
        return -1;
    }
    return Judge(pstPkg->aucWhole, pszHex);
}
