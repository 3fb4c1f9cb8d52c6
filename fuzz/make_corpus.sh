#!/bin/sh
# Regenerates the starting corpus under fuzz/corpus with fwpack.
#   make_corpus.sh FWPACK
set -eu
fwpack=$1
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

printf 'kernel-image' > "$tmp/uImage"
printf 'program-image-data-0123456789' > "$tmp/program.img"
printf '#!/bin/sh\necho update\n' > "$tmp/busybox"
printf 'PK\003\004custom' > "$tmp/custom.zip"
: > "$tmp/empty"

mkdir -p "$here/corpus/package" "$here/corpus/acceptance" "$here/corpus/version"
rm -f "$here/corpus/package/"* "$here/corpus/acceptance/"* "$here/corpus/version/"*

"$fwpack" create -o "$tmp/full.bin" --inner V5.2.0.1 --field2 build --pub R2316P05 \
    --board NVR-3531-16CH --board NVR-3520-8CH \
    --slot 0="$tmp/uImage" --slot 1="$tmp/program.img" --slot 5="$tmp/busybox" --slot 7="$tmp/custom.zip" \
    --flash-offset 0=0x100000 --flash-offset 1=0x400000
"$fwpack" create -o "$tmp/one.bin" --inner V1 --pub A1020 --board B --slot 0="$tmp/uImage"
"$fwpack" create -o "$tmp/long.bin" --inner V2 --pub R2316P05L02C00103 --board NVR-A \
    --slot 14="$tmp/program.img"
"$fwpack" create -o "$tmp/nocrc.bin" --inner V3 --pub R2316T --board NVR-A --no-crc --slots 3 \
    --slot 1="$tmp/empty"
"$fwpack" create -o "$tmp/negcrc.bin" --inner V4 --pub R2316C00107 --board NVR-A --crc -1686944628 \
    --slot 0="$tmp/busybox"

for p in full one long nocrc negcrc; do
    cp "$tmp/$p.bin" "$here/corpus/package/$p.bin"
    # Head and list are the first 2048 bytes of a package; the board type follows.
    { head -c 2048 "$tmp/$p.bin"; printf 'NVR-A'; } > "$here/corpus/acceptance/$p"
done

i=0
for v in "R2316P05\nR2316P04" "R2316P05C00102\nR2316P05" "R2316P05L02C00103\nR2316L03C00207" \
         "R2316C00107\nB2315P09" "A10\nA1020" "R2316P05T\nX2316P05" "R2416P05\nR2316X" "E0101L01C00101\nF0101P01L01"; do
    i=$((i + 1))
    printf "%b" "$v" > "$here/corpus/version/start$i"
done
echo "corpus written to $here/corpus"
