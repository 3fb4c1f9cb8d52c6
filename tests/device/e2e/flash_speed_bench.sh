#!/bin/sh
# Start-up and flash speed in the MTD test VM, each comparison side by side in one hyperfine run;
# every program reads its input from the guest's RAM:
#  1. `update -version` against /bin/true, and the built-in flashcp of an empty file against
#     mtd-utils' flashcp (start-up alone: no block is erased or written);
#  2. the built-in flashcp against mtd-utils' flashcp, copying the same 32 MiB image to mtdram;
#  3. an "all" update of a 100 MiB package on the simulated device against the device's own
#     tools doing the same erases and writes from the same package in the device (its
#     flash_eraseall applet, its nandwrite), against mtd-utils' flash_erase and nandwrite of
#     the images, and the device's start-up alone;
#  4. one traced update run split into the raw flash commands, the prescribed waits and the rest
#     (flash_speed_split.py).
#   tests/device/e2e/flash_speed_bench.sh BUILD_DIR [RUNS]
# Needs root, the VM kernel (tools/setup.d/50-vm-kernel.sh), hyperfine, strace and mtd-utils.
# Nothing is written on the host: the work directory lives in the guest's RAM and goes with it.
set -eu
BUILD=$(cd "$1" && pwd)
RUNS=${2:-5}
HERE=$(cd "$(dirname "$0")" && pwd)
SRC=$(cd "$HERE/../../.." && pwd)

if [ "${FLASH_BENCH_INSIDE:-}" != 1 ]; then
    "$SRC/tests/device/vm/devvm" --nand --nor-size 32 --mem 2G --smp 2 --timeout 3600 \
        --env FLASH_BENCH_INSIDE=1 -- sh "$0" "$BUILD" "$RUNS"
    exit $?
fi

W=$(mktemp -d /dev/shm/flash_bench.XXXXXX)
cd "$W"
MIB=1048576
NOR=/dev/mtd8 # mtdram, after the board NAND's mtd0..mtd7
HF="hyperfine --style basic --warmup 1"

# 1. Start-up.
: > empty
$HF -N --runs $((RUNS * 4)) --export-markdown startup.md \
    -n "update -version" "$BUILD/update -version" \
    -n "/bin/true" "/bin/true" \
    -n "built-in flashcp, empty file" "$BUILD/update flashcp $W/empty $NOR" \
    -n "mtd-utils flashcp, empty file" "/usr/sbin/flashcp $W/empty $NOR" >/dev/null

# 2. flashcp, 32 MiB to mtdram.
head -c $((32 * MIB)) /dev/urandom > img32
$HF -N --runs "$RUNS" --export-markdown flashcp.md \
    -n "built-in flashcp, 32 MiB" "$BUILD/update flashcp $W/img32 $NOR" \
    -n "mtd-utils flashcp, 32 MiB" "/usr/sbin/flashcp $W/img32 $NOR" >/dev/null

# 3. A 100 MiB package: kernel 6 MiB, program 90 MiB, web 4 MiB.
head -c $((6 * MIB)) /dev/urandom > kernel.img
head -c $((90 * MIB)) /dev/urandom > program.img
head -c $((4 * MIB)) /dev/urandom > web.img
"$BUILD/fwpack" create -o Program.bin --inner V5.0.0.1 --pub A0101P02 --board NVR-SIM --slots 11 \
    --slot 3=kernel.img --slot 4=program.img --slot 5=web.img >/dev/null
cat > raw.sh <<SH
#!/bin/sh
set -e
for p in "4 kernel.img" "5 program.img" "6 web.img"; do
    set -- \$p
    /usr/sbin/flash_erase -q /dev/mtd\$1 0 0
    /usr/sbin/nandwrite -q -p /dev/mtd\$1 $W/\$2
done
SH
chmod +x raw.sh
# The same erases and writes with the tools the update itself runs on the device, straight from
# the package file in the device's RAM, as the update does.
cat > device_raw.sh <<'SH'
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
SH
DEVSIM="$BUILD/devsim run --quiet --file $W/Program.bin:/mnt/pkg/Program.bin --file $W/device_raw.sh:/tmp/device_raw.sh"
$HF --runs "$RUNS" --export-markdown update.md --export-json update.json \
    -n "update all (100 MiB)" "$DEVSIM -- update -local /mnt/pkg all -w -loop" \
    -n "device tools erase+write" "$DEVSIM -- /bin/sh /tmp/device_raw.sh" \
    -n "device start-up only" "$DEVSIM -- /bin/true" \
    -n "mtd-utils erase+write (images in RAM)" "$W/raw.sh" >/dev/null

# 4. One traced run of the update, split.
$DEVSIM --bind /usr/bin/strace --keep "$W/dev" -- strace -f --seccomp-bpf -ttt -s 256 \
    -e trace=execve,clock_nanosleep,nanosleep -o /tmp/trace update -local /mnt/pkg all -w -loop >/dev/null
cat startup.md flashcp.md update.md
echo
# The untraced update's own time: its mean less the device's start-up.
UNTRACED=$(python3 -c 'import json,sys; r=json.load(open(sys.argv[1]))["results"]; print(r[0]["mean"] - r[2]["mean"])' update.json)
python3 "$HERE/flash_speed_split.py" "$W/dev/tmp/trace" "$UNTRACED"
