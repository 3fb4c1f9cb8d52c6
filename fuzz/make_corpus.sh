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

# The signed scan: recipe bytes (fuzz_signed.cpp) before each file. Packages signed by fwpack
# with the target's keys (Ed25519 from fixed seeds: 0x11..., 0x22... trusted, 0x33... not),
# stacked up to three; unsigned packages with records for the target to append; a package
# stretched to the scan's block boundary.
mkdir -p "$here/corpus/signed"
rm -f "$here/corpus/signed/"*
for k in 11 22 33; do
    # PKCS#8 of an Ed25519 key: the fixed DER prefix, then the 32-byte seed.
    { printf '\060\056\002\001\000\060\005\006\003\053\145\160\004\042\004\040'
      head -c 32 /dev/zero | tr '\000' "\\$(printf '%03o' $((0x$k)))"
    } > "$tmp/key$k.der"
    { echo "-----BEGIN PRIVATE KEY-----"; base64 "$tmp/key$k.der"; echo "-----END PRIVATE KEY-----"; } > "$tmp/key$k.pem"
done
"$fwpack" sign --key "$tmp/key11.pem" "$tmp/full.bin" "$tmp/full-s1.bin"
"$fwpack" sign --key "$tmp/key33.pem" "$tmp/full-s1.bin" "$tmp/full-s13.bin"
"$fwpack" sign --key "$tmp/key22.pem" "$tmp/full-s13.bin" "$tmp/full-s132.bin"
"$fwpack" sign --key "$tmp/key22.pem" "$tmp/one.bin" "$tmp/one-s2.bin"
"$fwpack" sign --key "$tmp/key33.pem" "$tmp/long.bin" "$tmp/long-s3.bin"
for p in full-s1 full-s13 full-s132 one-s2 long-s3; do
    { printf '\000\000\000\000\000'; cat "$tmp/$p.bin"; } > "$here/corpus/signed/$p"
done
# Two records appended, by trusted key 1 then the untrusted one, slot 0 copied later; three
# with a broken signature in the middle, at the block boundary, after a digest block.
{ printf '\002\000\010\000\001'; cat "$tmp/one.bin"; } > "$here/corpus/signed/one-append"
{ printf '\033\000\064\000\003'; cat "$tmp/full.bin"; } > "$here/corpus/signed/full-stretch"

# The customization archive: archives zip makes as the tests make them, an "oem/" tree packed
# and stored, a member beside it that stays in the archive, members streamed with data
# descriptors. Fixed dates, so that the seeds come out the same each time.
mkdir -p "$here/corpus/archive" "$tmp/zip/oem/sub"
rm -f "$here/corpus/archive/"*
printf 'DEVICE_SERIAL_NUMBER=1\nMAC_ADDRESS=00:11:22:33:44:55\nVENDOR=OEM\n' > "$tmp/zip/oem/manuinfo.txt"
printf 'cfg=1\n' > "$tmp/zip/oem/cfginfo.txt"
head -c 300 /dev/zero | tr '\000' 'x' > "$tmp/zip/oem/sub/bootlogo_non.gz"
printf 'readme\n' > "$tmp/zip/readme.txt"
find "$tmp/zip" -exec touch -d '2020-01-01 00:00:00' {} +
(
    cd "$tmp/zip"
    zip -q -X -r "$here/corpus/archive/tree.zip" oem readme.txt
    zip -q -X -0 "$here/corpus/archive/stored.zip" oem/cfginfo.txt
    zip -q -X -fz- - oem/manuinfo.txt oem/sub/bootlogo_non.gz | cat > "$here/corpus/archive/streamed.zip"
)
# Deep trees: a file as many directories deep as a working tree is removed (32), then the same
# name once more, so that the extraction fails and must take the tree away again; and one
# directory deeper, which the check refuses.
python3 - "$here/corpus/archive" <<'PY'
import sys, warnings, zipfile
warnings.simplefilter("ignore")  # the repeated name is the point
for name, depth in (("deep-limit.zip", 32), ("deep-over.zip", 33)):
    with zipfile.ZipFile(sys.argv[1] + "/" + name, "w", zipfile.ZIP_STORED) as zf:
        deep = "oem/" + "d/" * depth + "f"
        for data in (b"x", b"y"):
            zf.writestr(zipfile.ZipInfo(deep, (2020, 1, 1, 0, 0, 0)), data)
PY

i=0
for v in "R2316P05\nR2316P04" "R2316P05C00102\nR2316P05" "R2316P05L02C00103\nR2316L03C00207" \
         "R2316C00107\nB2315P09" "A10\nA1020" "R2316P05T\nX2316P05" "R2416P05\nR2316X" "E0101L01C00101\nF0101P01L01"; do
    i=$((i + 1))
    printf "%b" "$v" > "$here/corpus/version/start$i"
done
echo "corpus written to $here/corpus"
