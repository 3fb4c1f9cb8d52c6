/* Configure-time check of a trusted key's point: argv[1] is the raw Ed25519 public key in hex.
 * Exit 0 when libsodium takes it as a public key a signature can match, 1 otherwise (the
 * reason on standard output). */
#include <sodium.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char** argv)
{
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    size_t len = 0;
    if (argc != 2 || sodium_hex2bin(pk, sizeof(pk), argv[1], strlen(argv[1]), NULL, &len, NULL) != 0 ||
        len != sizeof(pk)) {
        printf("not a 32-byte key\n");
        return 1;
    }
    /* The encoding of y must be below 2^255 - 19 (the sign bit aside). */
    int above = (pk[31] & 0x7f) == 0x7f && pk[0] >= 0xed;
    for (int i = 1; above && i < 31; i++) {
        above = pk[i] == 0xff;
    }
    if (above) {
        printf("a non-canonical encoding\n");
        return 1;
    }
    if (crypto_core_ed25519_is_valid_point(pk) != 1) {
        printf("a small-order point, or no point of the curve's prime-order group\n");
        return 1;
    }
    return 0;
}
