#!/bin/sh
# Verifying a 256 MiB signed package: the tool's one-pass check (checksum + SHA-256 + Ed25519)
# against `sha256sum` of the same file, libsodium's SHA-256 alone and the checksum alone, in one
# hyperfine run on the warm page cache; then peak memory of the check on 32 and 256 MiB.
#   bench/sign_verify_bench.sh BUILD_DIR [SIZE_MIB]
set -eu
build=$(cd "${1:?build directory}" && pwd)
mib=${2:-256}
dir=$(mktemp -d "${UPDATE_BENCH_DIR:-/tmp}/signbench.XXXXXX")
trap 'rm -rf --one-file-system "$dir"' EXIT
bench=$build/sign_verify_bench
fwpack=$build/fwpack

make_package() { # NAME MIB
    head -c "$(($2 * 1048576))" /dev/urandom > "$dir/$1.img"
    "$fwpack" create -o "$dir/$1.unsigned" --inner V1 --pub A0102P01 --board NVR-SIM --slot 3="$dir/$1.img" >/dev/null
    "$fwpack" sign --key "$build/testkeys/key1.pem" "$dir/$1.unsigned" "$dir/$1.bin" >/dev/null
    rm -f "$dir/$1.img" "$dir/$1.unsigned"
}
make_package big "$mib"
make_package small 32

"$bench" verify "$dir/big.bin" >/dev/null || { echo "the signed package does not verify" >&2; exit 1; }
hyperfine --warmup 3 --runs 20 -N \
    -n "sha256sum" "sha256sum $dir/big.bin" \
    -n "libsodium SHA-256" "$bench hash $dir/big.bin" \
    -n "checksum only" "$bench crc $dir/big.bin" \
    -n "checksum + signature" "$bench verify $dir/big.bin" \
    --export-markdown "$dir/result.md"
cat "$dir/result.md"
for f in small big; do
    printf '%s: ' "$f"
    /usr/bin/time -v "$bench" verify "$dir/$f.bin" 2>&1 >/dev/null | grep 'Maximum resident'
done
