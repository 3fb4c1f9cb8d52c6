#!/bin/sh
# Inside the MTD VM: the device part of the main job.
#
#   device-run.sh BUILD WORK SCENARIO SPEED [DEVSIM-OPTION...]
#
# Scribbles over the kernel, program and web partitions (so that only a real erase and write
# gives the expected contents), runs "update -local /mnt/pkg all" on a devsim device built
# from SCENARIO with WORK/Program.bin placed at /mnt/pkg, prints every change of the
# device's progress file while the run goes, then keeps the device's state files in
# WORK/device and what each partition reads back in WORK/flash.txt. SPEED > 1 runs
# the device's clock that many times faster (libfaketime), for the reboot's pauses. The
# DEVSIM-OPTIONs (such as planted failures) go to the update run.
set -u

build=$1 work=$2 scenario=$3 speed=$4
shift 4
dev=/run/mainjob-device
# mtd, role, image file of the partitions the "all" update writes on board profile 0
parts="4 kernel uImage
5 program program.img
6 web web.img"

now() { date +%s.%N | cut -c1-14; }
t0=$(now)
elapsed() { echo "$(now) $t0" | awk '{ printf "%5.1fs", $1 - $2 }'; }

# Random data over the first block, the block after the image and the last block.
scribble() {
    mtd=/dev/mtd$1 len=$2
    blk=$(cat /sys/class/mtd/mtd"$1"/erasesize) size=$(cat /sys/class/mtd/mtd"$1"/size)
    page=$(cat /sys/class/mtd/mtd"$1"/writesize)
    for off in 0 $(( (len + blk - 1) / blk * blk )) $((size - blk)); do
        [ "$off" -lt "$size" ] || continue
        dd if=/dev/urandom of="$mtd" bs="$page" seek=$((off / page)) count=$((blk / page)) \
            conv=notrunc 2>/dev/null || echo "scribble $mtd at $off failed" >&2
    done
}

echo "$parts" | while read -r n role img; do
    scribble "$n" "$(stat -c %s "$work/images/$img")"
done

echo "\$ update -version        (on the device, before the update)"
"$build/devsim" run --quiet --scenario "$scenario" -- update -version
echo

# devsim's options for the update run: the extra ones, then these.
set -- "$@" --scenario "$scenario" --keep "$dev" --timeout 120 --file "$work/Program.bin:/mnt/pkg/Program.bin"
if [ "$speed" -gt 1 ]; then
    case $(uname -m) in arm*) triple=arm-linux-gnueabihf ;; *) triple=x86_64-linux-gnu ;; esac
    lib=/usr/lib/$triple/faketime/libfaketimeMT.so.1
    [ -e "$lib" ] || lib=""
    if [ -z "$lib" ]; then
        echo "libfaketime is missing (tools/setup.sh installs it)" >&2
        exit 125
    fi
    set -- "$@" --bind "${lib%/*}" --env "LD_PRELOAD=$lib" --env "FAKETIME=+0 x$speed" --env FAKETIME_NO_CACHE=1
fi

# The progress file as other processes of the device see it.
rates=$work/rates.txt
: >"$rates"
(
    last=""
    while :; do
        r=$(cat "$dev/tmp/update_rate.log" 2>/dev/null) || r=""
        if [ -n "$r" ] && [ "$r" != "$last" ]; then
            echo ">>> [$(elapsed)] progress file /tmp/update_rate.log: $r"
            echo "$r" >>"$rates"
            last=$r
        fi
        [ -e "$work/.stop" ] && break
        sleep 0.02
    done
) &
watcher=$!

echo ">>> [$(elapsed)] starting the update"
echo "\$ update -local /mnt/pkg all"
"$build/devsim" run "$@" -- update -local /mnt/pkg all
status=$?
touch "$work/.stop"
wait "$watcher"
echo "$status" >"$work/devsim.status"
echo ">>> [$(elapsed)] device ended, devsim status $status"

# What the run left on the device.
mkdir -p "$work/device"
cp -r "$dev/var/devsim" "$work/device/state" 2>/dev/null
for f in /var/log/update.log /tmp/update_rate.log /var/runtime/log/update_record.log; do
    [ -e "$dev$f" ] && cp "$dev$f" "$work/device/${f##*/}"
done
# The stages the run went through: the copy in RAM and the package's tool, each this build's
# update tool.
: >"$work/device/stages"
for f in /tmp/memupdate /tmp/busybox; do
    if [ -f "$dev$f" ] && cmp -s "$dev$f" "$build/update"; then echo "$f" >>"$work/device/stages"; fi
done

# Read back each partition in one pass: its sha256 (the host compares it with the image
# followed by erased bytes, 0xff, to the partition's end) and whether the image part matches.
echo ">>> [$(elapsed)] reading back /dev/mtd4, /dev/mtd5, /dev/mtd6"
: >"$work/flash.txt"
echo "$parts" | while read -r n role img; do
    file=$work/images/$img
    len=$(stat -c %s "$file") size=$(cat /sys/class/mtd/mtd"$n"/size)
    got=$(sha256sum "/dev/mtd$n" | cut -c1-64)
    if cmp -s -n "$len" "$file" "/dev/mtd$n"; then
        head="image-matches"
    else
        head="image-differs-at-$(cmp -n "$len" "$file" "/dev/mtd$n" 2>&1 | sed -n 's/.*differ: byte \([0-9]*\).*/\1/p')"
    fi
    echo "mtd$n $role $img $len $size $got $head" >>"$work/flash.txt"
done
echo ">>> [$(elapsed)] read back"
exit 0
