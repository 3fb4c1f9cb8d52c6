#!/bin/sh
# The main job must report a fault of the device and fail, also a fault the device's tools do
# not report. One case per call:
#
#   fault_test.sh CASE BUILD
#
#   silent-write  every nandwrite claims success without writing: the read-back of the kernel
#                 partition finds it erased ten times, the update fails, posts 101 and does not
#                 reboot into the erased kernel partition; no partition holds its image
#   failed-write  the kernel write fails ten times: the update fails and posts 101; it does not
#                 reboot into the erased kernel partition
set -u

case=$1 build=$2
here=$(cd "$(dirname "$0")" && pwd)
case $case in
silent-write)
    fail=nandwrite=30:0
    expect="update FAIL|reboot FAIL|progress FAIL|record FAIL|/dev/mtd4 FAIL|/dev/mtd5 FAIL|/dev/mtd6 FAIL" ;;
failed-write)
    fail=nandwrite=10
    expect="update FAIL|reboot FAIL|progress FAIL|record FAIL|/dev/mtd4 FAIL" ;;
*)
    echo "fault_test.sh: unknown case $case" >&2
    exit 2 ;;
esac

out=$build/mainjob-$case.out
status=0
"$here/../run-main.sh" --build-dir "$build" --no-build --speed 10 --work "$build/mainjob-$case" \
    --fail "$fail" >"$out" 2>&1 || status=$?
sed -n '/^== Summary/,$p' "$out"
bad=0
if [ "$status" -ne 1 ]; then
    echo "expected exit status 1, got $status"
    bad=1
fi
grep -q '^RESULT: FAIL' "$out" || { echo "expected RESULT: FAIL"; bad=1; }
old_ifs=$IFS
IFS='|'
for e in $expect; do
    name=${e% *} verdict=${e##* }
    grep -q "^  $name  *$verdict " "$out" || { echo "expected $name $verdict"; bad=1; }
done
IFS=$old_ifs
[ "$bad" -eq 0 ] || { echo "--- whole output in $out"; exit 1; }
