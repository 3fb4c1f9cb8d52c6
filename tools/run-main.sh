#!/bin/sh
# The main job: a complete "all" update of a sample package on the simulated recorder.
#
#   tools/run-main.sh [--arch ARCH] [--build-dir DIR] [--no-build] [--work DIR] [--speed N]
#                     [--no-self-update] [--fail TOOL=K[:STATUS]]
#
# Builds update, fwpack, devsim and the device tools (into build-main/ unless --build-dir),
# makes a package with fwpack from its manifest (tools/mainjob/package.manifest): random
# kernel, program and web images, a customization archive and this build's update tool.
# Boots the MTD VM (tests/device/vm/devvm --nand) and runs the production
# "update -local /mnt/pkg all" there on a devsim device (tools/mainjob/scenario.txt): the
# installed tool runs as its copy in RAM, which hands the run over to the package's tool.
# The console and every change of the progress file are shown as the run goes; afterwards
# the partitions /dev/mtd4, /dev/mtd5 and /dev/mtd6 are read back and compared with their
# images. Prints a summary and exits 0 only when everything checked out.
#
#   --arch ARCH      amd64 (default) or armhf: the board's own architecture, the armhf build
#                    (cmake/armhf-toolchain.cmake) on the emulated ARM board (devvm --arch
#                    armhf, qemu-system-arm -M virt)
#   --build-dir DIR  build directory (default build-main, build-main-armhf for armhf, or
#                    $UPDATE_MAIN_BUILD)
#   --no-build       use the programs already built in the build directory
#   --work DIR       where the package, the images and the device's files go
#                    (default BUILD/mainjob; emptied first, so it must be new, empty
#                    or one an earlier run made)
#   --speed N        run the device's clock N times faster (libfaketime; default 1)
#   --no-self-update the package carries no update tool (the manifest's "kind update" line is
#                    left out), so the copy in RAM installs itself instead of handing over
#   --fail TOOL=K[:STATUS]  the next K calls of the device tool TOOL fail with STATUS
#                    (default 1; 0 makes them claim success without doing anything), to see
#                    how the job reports a fault
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
# The simulated device needs root (namespaces, mounts).
if [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null 2>&1; then
        exec sudo "$root/tools/run-main.sh" "$@"
    fi
    echo "run-main.sh: must run as root (the simulated device uses namespaces and mounts)" >&2
    exit 1
fi
build=${UPDATE_MAIN_BUILD:-}
do_build=1 speed=1 fails_planted="" work="" self_update=1 arch=amd64
while [ $# -gt 0 ]; do
    case $1 in
    --arch) arch=${2:?--arch needs amd64 or armhf}; shift ;;
    --arch=*) arch=${1#*=} ;;
    --build-dir) build=${2:?--build-dir needs a directory}; shift ;;
    --build-dir=*) build=${1#*=} ;;
    --no-build) do_build=0 ;;
    --self-update) self_update=1 ;;
    --no-self-update) self_update=0 ;;
    --work) work=${2:?--work needs a directory}; shift ;;
    --work=*) work=${1#*=} ;;
    --speed) speed=${2:?--speed needs a number}; shift ;;
    --speed=*) speed=${1#*=} ;;
    --fail) fails_planted="$fails_planted ${2:?--fail needs TOOL=K[:STATUS]}"; shift ;;
    --fail=*) fails_planted="$fails_planted ${1#*=}" ;;
    -h | --help) awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"; exit 0 ;;
    *) echo "run-main.sh: unknown option $1" >&2; exit 2 ;;
    esac
    shift
done
case $arch in
amd64) build=${build:-$root/build-main} ;;
armhf) build=${build:-$root/build-main-armhf} ;;
*) echo "run-main.sh: --arch needs amd64 or armhf" >&2; exit 2 ;;
esac
case $speed in '' | *[!0-9]*) echo "run-main.sh: --speed needs a whole number" >&2; exit 2 ;; esac
planted=""
for f in $fails_planted; do
    case $f in
    *[!A-Za-z0-9_=:]* | *=*=* | =* | *=) echo "run-main.sh: --fail needs TOOL=K[:STATUS], got $f" >&2; exit 2 ;;
    *=*) planted="$planted --fail $f" ;;
    *) echo "run-main.sh: --fail needs TOOL=K[:STATUS], got $f" >&2; exit 2 ;;
    esac
done
mkdir -p "$build"
build=$(cd "$build" && pwd)
job=$root/tools/mainjob
scenario=$job/scenario.txt

if [ "$do_build" -eq 1 ]; then
    log=$build/run-main.log
    echo "== Building update, fwpack, devsim and the device tools ($arch) in $build"
    toolchain=""
    [ "$arch" = armhf ] && toolchain=-DCMAKE_TOOLCHAIN_FILE=$root/cmake/armhf-toolchain.cmake
    # shellcheck disable=SC2086 # $toolchain: one word or none
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $toolchain \
        -DUPDATE_BUILD_TESTS=OFF -DUPDATE_BUILD_DEVSIM=ON -DUPDATE_BUILD_BENCH=OFF -DUPDATE_BUILD_FUZZ=OFF \
        >"$log" 2>&1 || { cat "$log"; exit 1; }
    ninja -C "$build" update fwpack devsim >>"$log" 2>&1 || { cat "$log"; exit 1; }
fi
for p in update fwpack devsim devtools/nandwrite; do
    if [ ! -x "$build/$p" ]; then
        echo "run-main.sh: $build/$p is not built (run without --no-build)" >&2
        exit 1
    fi
done

# -- The sample package --------------------------------------------------------------
work=${work:-$build/mainjob}
if [ -d "$work" ] && [ -n "$(ls -A "$work")" ] && [ ! -e "$work/.mainjob" ]; then
    echo "run-main.sh: $work is not empty and not a main job's directory; not emptying it" >&2
    exit 2
fi
rm -rf --one-file-system "$work"
mkdir -p "$work/images" "$work/custom/oem"
: >"$work/.mainjob"
work=$(cd "$work" && pwd)
# fwpack runs on this machine: the armhf one under qemu-user, as the armhf build's tests do.
fwpack() {
    if [ "$arch" = armhf ]; then
        /usr/bin/qemu-arm-static /usr/arm-linux-gnueabihf/lib/ld-linux-armhf.so.3 \
            --library-path /usr/arm-linux-gnueabihf/lib "$build/fwpack" "$@"
    else
        "$build/fwpack" "$@"
    fi
}
MiB=1048576
# Odd lengths, so that the last page of each partition is a padded one.
head -c $((3 * MiB + 1234)) /dev/urandom >"$work/images/uImage"
head -c $((6 * MiB + 777)) /dev/urandom >"$work/images/program.img"
head -c $((2 * MiB + 55)) /dev/urandom >"$work/images/web.img"
# Customization: the OEM's manufacturing template (its serial number is a placeholder that
# the device's own value replaces) and configuration information.
printf 'DEVICE_SERIAL_NUMBER:OEM-TEMPLATE\nMODEL:NVR-MAIN-8CH\nVENDOR:Example OEM\n' \
    >"$work/custom/oem/manuinfo.txt"
printf 'LANGUAGE:English\nVIDEO_STANDARD:PAL\n' >"$work/custom/oem/cfginfo.txt"
(cd "$work/custom" && zip -q -r ../custom.zip oem)

# The package's description: the manifest beside the images, its paths relative to it.
manifest=$work/package.manifest
if [ "$self_update" -eq 1 ]; then
    cp "$job/package.manifest" "$manifest"
    cp "$build/update" "$work/images/update"
else
    sed '/^kind[[:space:]]\{1,\}update[[:space:]]/d' "$job/package.manifest" >"$manifest"
fi
setting() { sed -n "s/^$1[[:space:]]\{1,\}//p" "$manifest" | head -n 1; }
board=$(sed -n 's/^board-type[[:space:]]\{1,\}//p' "$scenario" | head -n 1)
installed=$(sed -n 's/^version-text[[:space:]]\{1,\}PUB:\([^\\]*\).*/\1/p' "$scenario" | head -n 1)
pub=$(setting pub) inner=$(setting inner)
echo "== Sample package: published $pub (device runs $installed), board $board"
echo "\$ fwpack create -o Program.bin --manifest package.manifest"
sed -n '/^[^#]/s/^/    /p' "$manifest"
fwpack create -o "$work/Program.bin" --manifest "$manifest"
fwpack info "$work/Program.bin" | grep -v ' -  *0  *0 0x00000000$'
echo

# -- The run on the device inside the MTD VM -------------------------------------------
[ -z "$planted" ] || echo "== Planted device tool failures:$planted"
vm_timeout=480
if [ "$arch" = armhf ]; then
    echo "== Booting the emulated ARM board (qemu-system-arm, board NAND mtd0..mtd7) and running the device"
    vm_timeout=1500
else
    echo "== Booting the MTD VM (board NAND mtd0..mtd7) and running the device"
fi
echo "   What follows is the device's own console: the update tool and the device's programs print"
echo "   there verbatim, so lines such as \"killall: jffs2_gcd_mtd0: no process killed\" are expected."
echo "   The summary after it says whether the update did its job."
# Flash erase progress rewrites its line with carriage returns; a log keeps the last state.
show() { if [ -t 1 ]; then cat; else sed -u 's/.*\r//'; fi; }
{
    vm=0
    # shellcheck disable=SC2086 # $planted: option words checked above
    "$root/tests/device/vm/devvm" --arch "$arch" --nand --timeout "$vm_timeout" --clean-env --rw "$work" -- \
        "$job/device-run.sh" "$build" "$work" "$scenario" "$speed" $planted 2>&1 || vm=$?
    echo "$vm" >"$work/vm.status"
} | tee "$work/console.txt" | show

# -- Summary ---------------------------------------------------------------------------
vm=$(cat "$work/vm.status")
dev=$work/device
state=$dev/state
fails=0
line() { printf '  %-14s %-4s %s\n' "$1" "$2" "$3"; }
check() { # NAME DETAIL CONDITION...
    name=$1 detail=$2
    shift 2
    if "$@"; then line "$name" OK "$detail"; else line "$name" FAIL "$detail"; fails=$((fails + 1)); fi
}
has() { [ -f "$2" ] && grep -qF -- "$1" "$2"; }
flat() { [ -f "$1" ] && tr '\n' ' ' <"$1" | sed 's/ $//'; }

echo
echo "== Summary"
if [ "$vm" -ne 0 ]; then
    line "VM" FAIL "devvm ended with status $vm (124 timeout, 125 could not run)"
    echo "RESULT: FAIL"
    exit 1
fi
status=$(cat "$work/devsim.status" 2>/dev/null || echo none)
result=$(cat "$state/result" 2>/dev/null || echo none)
if [ "$status" = 200 ] && has "Update success. System reboot now..." "$dev/update.log"; then
    check "update" "succeeded; no exit status: the device rebooted at its end (devsim 200)" true
elif [ "$status" = 200 ]; then
    last=$(grep -i 'fail' "$dev/update.log" 2>/dev/null | tail -n 1 | sed 's/^[^]]*\]//')
    check "update" "the device rebooted without success (last failure logged: ${last:-none})" false
else
    check "update" "ended with devsim status $status ($result), not by the reboot" false
fi
# The three stages: the installed tool, its copy in RAM, the package's tool started by the copy.
stage() { grep -qx "$1" "$dev/stages" 2>/dev/null; }
if [ "$self_update" -eq 1 ]; then
    handed_over() {
        stage /tmp/memupdate && stage /tmp/busybox && has "Launch update cmd (" "$dev/update.log" &&
            has "Start update process: update -local /mnt/pkg/ all -w -loop" "$dev/update.log" &&
            has "update all success!" "$work/console.txt"
    }
    check "hand-over" "update -> its copy /tmp/memupdate -> the package's tool /tmp/busybox (-loop), which installed" \
        handed_over
else
    installed_by_copy() {
        stage /tmp/memupdate && ! has "Launch update cmd (" "$dev/update.log"
    }
    check "hand-over" "none: the package carries no update tool, the copy /tmp/memupdate installed" \
        installed_by_copy
fi
check "reboot" "$(flat "$state/reboot")" has "reboot requested" "$state/reboot"
final=$(cat "$dev/update_rate.log" 2>/dev/null || echo absent)
check "progress" "final rate $final; rates seen (polled): $(flat "$work/rates.txt")" [ "$final" = 100 ]
ended=$(grep -c 'ended by signal' "$state/procs" 2>/dev/null || true)
check "application" "$(grep -c started "$state/procs" 2>/dev/null || true) processes (daemon, core), $ended stopped by the update" \
    [ "$ended" = 2 ]
check "record" "$(flat "$dev/update_record.log" || echo "no update record")" \
    has "Upgraded Verion: $inner" "$dev/update_record.log"
manu=""
for f in "$state"/files/loadtools/*-manuinfoTmp.txt; do
    [ -e "$f" ] && manu=$f && break
done
serial=$(sed -n 's/^nvram[[:space:]]\{1,\}\(DEVICE_SERIAL_NUMBER:.*\)/\1/p' "$scenario")
check "customization" "manufacturing info loaded with the device's own $serial" has "$serial" "${manu:-/none}"
echo "  partitions written (device's nandwrite calls):"
grep '^nandwrite ' "$state/journal" 2>/dev/null | uniq -c |
    awk '{ n = $1; sub(/^ *[0-9]+ /, ""); print "    " (n > 1 ? n "x " : "") $0 }' | grep . || echo "    none"
for n in 4 5 6; do
    read -r mtd role img len size got head <<EOF
$(grep "^mtd$n " "$work/flash.txt" 2>/dev/null || echo "mtd$n ? none 0 0 - not-read-back")
EOF
    want=-
    if [ -f "$work/images/$img" ] && [ "$size" -ge "$len" ]; then
        want=$({ cat "$work/images/$img"; head -c $((size - len)) /dev/zero | tr '\000' '\377'; } |
            sha256sum | cut -c1-64)
    fi
    case $head in
    image-matches) why="bytes after the image are not all 0xff" ;;
    image-differs-at-*) why="image differs from byte ${head#image-differs-at-} on" ;;
    *) why="not read back" ;;
    esac
    [ "$want" = "$got" ] && why=""
    check "/dev/$mtd" "$role: $len bytes of image + $((size - len)) bytes 0xff, sha256 $(echo "$got" | cut -c1-16)${why:+: $why}" \
        [ "$want" = "$got" ]
done
echo "  console in $work/console.txt, device files in $dev (update.log, state/journal, ...)"
if [ "$fails" -eq 0 ]; then
    echo "RESULT: PASS"
else
    echo "RESULT: FAIL ($fails checks failed)"
    exit 1
fi
