#!/bin/sh
# Speed of the flash path on the MTD test VM's board NAND, side by side in one hyperfine run each:
#  1. the built-in flashcp against mtd-utils' flashcp, copying the same 32 MiB image to /dev/mtd5;
#  2. a full "all" update of a 100 MiB package on the simulated device against the sum of the raw
#     erase and write times of its three partitions done with mtd-utils (flash_erase, nandwrite),
#     with the device's start-up (devsim with the same package and /bin/true) measured as well.
#   tests/device/e2e/flash_speed_bench.sh BUILD_DIR [RUNS]
# Needs root, the VM kernel (tools/setup.d/50-vm-kernel.sh), hyperfine and mtd-utils.
set -eu
BUILD=$(cd "$1" && pwd)
RUNS=${2:-5}
HERE=$(cd "$(dirname "$0")" && pwd)
SRC=$(cd "$HERE/../../.." && pwd)

if [ "${FLASH_BENCH_INSIDE:-}" != 1 ]; then
    W=$(mktemp -d "$BUILD/flash_bench.XXXXXX")
    trap 'rm -rf "$W"' EXIT
    exec "$SRC/tests/device/vm/devvm" --nand --mem 1G --smp 2 --timeout 1800 --rw "$W" \
        --env FLASH_BENCH_INSIDE=1 --env FLASH_BENCH_WORK="$W" -- sh "$0" "$BUILD" "$RUNS"
fi

W=$FLASH_BENCH_WORK
cd "$W"
MIB=1048576

# 1. flashcp, 32 MiB from RAM to the program partition.
head -c $((32 * MIB)) /dev/urandom > /tmp/img32
# The start-up of each program alone (an empty file: no block is erased or written) shows how
# much of the difference is loading the program rather than copying.
: > /tmp/empty
hyperfine -i --style basic --warmup 1 --runs "$RUNS" --export-markdown flashcp.md \
    -n "built-in flashcp" "$BUILD/update flashcp /tmp/img32 /dev/mtd5" \
    -n "mtd-utils flashcp" "/usr/sbin/flashcp /tmp/img32 /dev/mtd5" \
    -n "built-in flashcp, empty file" "$BUILD/update flashcp /tmp/empty /dev/mtd5" \
    -n "mtd-utils flashcp, empty file" "/usr/sbin/flashcp /tmp/empty /dev/mtd5"

# 2. A 100 MiB package: kernel 6 MiB, program 90 MiB, web 4 MiB.
head -c $((6 * MIB)) /dev/urandom > kernel.img
head -c $((90 * MIB)) /dev/urandom > program.img
head -c $((4 * MIB)) /dev/urandom > web.img
"$BUILD/fwpack" create -o Program.bin --inner V5.0.0.1 --pub A0101P02 --board NVR-SIM --slots 11 \
    --slot 3=kernel.img --slot 4=program.img --slot 5=web.img
cat > raw.sh <<EOF
#!/bin/sh
set -e
for p in "4 kernel.img" "5 program.img" "6 web.img"; do
    set -- \$p
    /usr/sbin/flash_erase -q /dev/mtd\$1 0 0
    /usr/sbin/nandwrite -q -p /dev/mtd\$1 $W/\$2
done
EOF
chmod +x raw.sh
# The same erases and writes with the tools the update itself runs on the device (its own
# flash_eraseall applet, the device's nandwrite), straight from the package file.
cat > device_raw.sh <<'EOF'
#!/bin/sh
set -e
cp /usr/bin/update /tmp/busybox
P=/mnt/pkg/Program.bin
/tmp/busybox flash_eraseall /dev/mtd4 >/dev/null
/usr/sbin/nandwrite -p /dev/mtd4 -g 4096 -l 6291456 -m $P
/tmp/busybox flash_eraseall /dev/mtd5 >/dev/null
/usr/sbin/nandwrite -o /dev/mtd5 -g 6295552 -l 94371840 -m $P
/tmp/busybox flash_eraseall /dev/mtd6 >/dev/null
/usr/sbin/nandwrite -o /dev/mtd6 -g 100667392 -l 4194304 -m $P
EOF
DEVSIM="$BUILD/devsim run --quiet --file $W/Program.bin:/mnt/pkg/Program.bin --file $W/device_raw.sh:/tmp/device_raw.sh --"
hyperfine --style basic --runs "$RUNS" --export-markdown update.md \
    -n "update all (100 MiB)" "$DEVSIM update -local /mnt/pkg all -w -loop" \
    -n "device start-up only" "$DEVSIM /bin/true" \
    -n "device tools erase+write" "$DEVSIM /bin/sh /tmp/device_raw.sh" \
    -n "mtd-utils erase+write" "$W/raw.sh"
cat flashcp.md update.md
