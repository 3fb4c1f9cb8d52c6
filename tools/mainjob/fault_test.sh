#!/bin/sh
# The main job must report a fault of the device and fail, also a fault the update itself
# cannot see. One case per call:
#
#   fault_test.sh CASE BUILD
#
#   silent-write  every nandwrite claims success without writing: the read-back of the kernel
#                 partition finds it empty ten times, the update fails, posts 101 and reboots
#   failed-write  the kernel write fails ten times: the update fails, posts 101 and reboots
set -u

case=$1 build=$2
here=$(cd "$(dirname "$0")" && pwd)
case $case in
silent-write)
    fail=nandwrite=30:0
    expect="update FAIL|reboot OK|progress FAIL|record FAIL|/dev/mtd4 FAIL" ;;
failed-write)
    fail=nandwrite=10
    expect="update FAIL|reboot OK|progress FAIL|record FAIL|/dev/mtd4 FAIL" ;;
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
