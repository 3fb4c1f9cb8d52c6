#!/bin/sh
# The configure step refuses every kind of trusted key that no package signature can match,
# each with its reason and the openssl commands that make the right key, and takes good ones.
#   trusted_keys_test.sh SOURCE_DIR WORK_DIR OPENSSL CMAKE
set -u
src=$1 work=$2 openssl=$3 cmake=$4
rm -rf "$work"
mkdir -p "$work/keys" || exit 1
k=$work/keys

hex2bin() {
    h=$1
    while [ -n "$h" ]; do
        b=${h%"${h#??}"}
        h=${h#??}
        # shellcheck disable=SC2059 # the format is the byte's octal escape
        printf "\\$(printf %03o "0x$b")"
    done
}
pem() { # pem FILE HEX: a PUBLIC KEY block of the DER bytes HEX
    { echo "-----BEGIN PUBLIC KEY-----"; hex2bin "$2" | base64; echo "-----END PUBLIC KEY-----"; } >"$1"
}
set -e
for n in good good2; do
    "$openssl" genpkey -algorithm ed25519 -out "$k/$n.pem" 2>/dev/null
    "$openssl" pkey -in "$k/$n.pem" -pubout -out "$k/$n.pub.pem"
done
"$openssl" genpkey -algorithm rsa -pkeyopt rsa_keygen_bits:1024 -out "$k/rsa.pem" 2>/dev/null
"$openssl" pkey -in "$k/rsa.pem" -pubout -out "$k/rsa.pub.pem"
"$openssl" genpkey -algorithm ec -pkeyopt ec_paramgen_curve:P-256 -out "$k/ec.pem" 2>/dev/null
"$openssl" pkey -in "$k/ec.pem" -pubout -out "$k/ec.pub.pem"
spki=302a300506032b6570032100
# The neutral point (order 1) and y = 2^255 - 19, which is 0 written non-canonically.
pem "$k/small.pub.pem" "${spki}0100000000000000000000000000000000000000000000000000000000000000"
pem "$k/noncanon.pub.pem" "${spki}edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"
# Base64 that decodes, but to a cut key openssl does not read.
pem "$k/cut.pub.pem" "${spki}0102030405"
mkdir -p "$k/adir"
set +e

fails=0
configure() { # configure KEYS: the tiny configure's exit status, its output in $work/out
    "$cmake" -S "$src/tests/package/trusted_keys" -B "$work/build" -G Ninja -DUPDATE_SOURCE_DIR="$src" \
        "-DUPDATE_TRUSTED_KEYS=$1" >"$work/out" 2>&1
}
if ! configure "$k/good.pub.pem;$k/good2.pub.pem"; then
    echo "FAIL: two good keys are refused:"; cat "$work/out"; fails=1
fi
while IFS='|' read -r entry reason; do
    [ -n "$entry" ] || continue
    entry=$(printf '%s' "$entry" | sed "s|@|$k/|g")
    if configure "$k/good.pub.pem;$entry"; then
        echo "FAIL: $entry is taken"; fails=1; continue
    fi
    # cmake folds long messages; the reason is compared on the joined text.
    joined=$(tr -s ' \n' '  ' <"$work/out")
    for want in "UPDATE_TRUSTED_KEYS: $entry: $reason" "openssl genpkey -algorithm ed25519 -out release.pem" \
                "openssl pkey -in release.pem -pubout -out release.pub.pem"; do
        case $joined in
        *"$want"*) ;;
        *) echo "FAIL: $entry: no \"$want\" in:"; cat "$work/out"; fails=1 ;;
        esac
    done
    echo "ok: $entry: $reason"
done <<CASES
@rsa.pub.pem|an RSA public key, not an Ed25519 one
@ec.pub.pem|an EC public key, not an Ed25519 one
@good.pem|holds a private key, which never goes into a build; build in its public half: openssl pkey -in $k/good.pem -pubout -out public.pem
@good.pub.pem,@good2.pub.pem|no such file; a list separates its files with ";", not ","
@missing.pub.pem|no such file
@adir|a directory, not a key file
@small.pub.pem|an Ed25519 key whose point no signature can match: a small-order point, or no point of the curve's prime-order group
@noncanon.pub.pem|an Ed25519 key whose point no signature can match: a non-canonical encoding
@cut.pub.pem|openssl cannot read the key
CASES
# The configure step passes again once the list is good.
if ! configure "$k/good2.pub.pem"; then
    echo "FAIL: a good key is refused after a bad one:"; cat "$work/out"; fails=1
fi
exit $fails
