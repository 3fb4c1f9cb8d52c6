// The package verification of a signed package against its parts, one program per mode so that
// hyperfine compares them side by side with `sha256sum` (see sign_verify_bench.sh):
//
//   sign_verify_bench verify FILE   what the tool does before it runs or writes a package: checksum
//                                   and signature (built-in test keys) in one pass
//   sign_verify_bench crc FILE      the checksum alone (what a tool without keys does)
//   sign_verify_bench hash FILE     libsodium's SHA-256 of the whole file, same 256 KiB blocks
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "update_check.h"
#include "update_package.h"
#include "update_pkg_io.h"
#include "update_raii.h"
#include "update_sign.h"

namespace {

int Hash(int iFd)
{
    UPDATE_SIGN_HASH_S stHash;
    UPDATE_SignHashInit(&stHash);
    if (pkgio::ReadBlocks(iFd, UPDATE_PKG_BLOCK_SIZE,
                          [&](const uint8_t* p, size_t ulLen) { UPDATE_SignHashUpdate(&stHash, p, ulLen); }) != 0) {
        return 1;
    }
    uint8_t aucDigest[UPDATE_SIGN_DIGEST_SIZE];
    UPDATE_SignHashFinal(&stHash, aucDigest);
    printf("%02x%02x%02x%02x...\n", aucDigest[0], aucDigest[1], aucDigest[2], aucDigest[3]);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: sign_verify_bench verify|crc|hash FILE\n");
        return 2;
    }
    UniqueFd fd(open(argv[2], O_RDONLY | O_CLOEXEC));
    char szHead[UPDATE_PKG_VERSION_SIZE + 1] = {};
    if (!fd || pread(fd.get(), szHead, UPDATE_PKG_VERSION_SIZE, 0) < 0) {
        perror(argv[2]);
        return 2;
    }
    UPDATE_VERSION_HEAD_S stHead{};
    UPDATE_SplitVersionHead(szHead, &stHead);
    const uint32_t ulCrc = UPDATE_ParseCrcSum(stHead.szCrcSum);
    if (strcmp(argv[1], "verify") == 0) {
        return UPDATE_CheckPackageCrc(ulCrc, argv[2]) == 0 ? 0 : 1;
    }
    if (strcmp(argv[1], "crc") == 0) {
        uint32_t ulGot = 0;
        return UPDATE_CountFileCrc(fd.get(), &ulGot) == 0 && ulGot == ulCrc ? 0 : 1;
    }
    if (strcmp(argv[1], "hash") == 0) {
        return Hash(fd.get());
    }
    fprintf(stderr, "sign_verify_bench: unknown mode %s\n", argv[1]);
    return 2;
}
