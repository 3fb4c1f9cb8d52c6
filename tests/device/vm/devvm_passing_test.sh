#!/bin/bash
# devvm hands back the command's exit status, its standard output and
# standard error separately, and runs it in the caller's working directory
# with the caller's environment.
set -u
devvm=$1
work=$(mktemp -d)
trap 'rm -rf --one-file-system "$work"' EXIT
fail=0
check() { # what expected actual
    if [[ $2 != "$3" ]]; then
        echo "FAIL: $1: expected [$2], got [$3]"
        fail=1
    fi
}

mkdir "$work/dir with 'quote'"
cd "$work/dir with 'quote'" || exit 1
export DEVVM_PASSING_VAR="a 'b' \$c
line2"

# VMs at once: a failing command with output on both streams, and a
# status above 127. The scripts are the guest shell's (expanded there).
# shellcheck disable=SC2016
"$devvm" -- sh -c 'pwd; printf "%s|" "$DEVVM_PASSING_VAR" "$1"; echo; echo to-stderr >&2; exit 37' \
    sh "arg with 'quote' and \$x" >"$work/out1" 2>"$work/err1" &
p1=$!
# shellcheck disable=SC2016
"$devvm" --clean-env --env=ONLY=this -- sh -c 'echo "${DEVVM_PASSING_VAR-unset} $ONLY"; exit 255' \
    >"$work/out2" 2>"$work/err2" &
p2=$!
"$devvm" -- /nonexistent/program >"$work/out3" 2>"$work/err3" &
p3=$!
# A process left running by the command does not hold the VM: held, it would run into the
# timeout (status 124). The timeout lies well above four emulated boots at once on a loaded
# machine (about 80 s seen) and below the test's own limit.
"$devvm" --timeout 300 -- sh -c 'sleep 100000 & echo left; exit 3' >"$work/out4" 2>"$work/err4" &
p4=$!
wait "$p1"; rc1=$?
wait "$p2"; rc2=$?
wait "$p3"; rc3=$?
wait "$p4"; rc4=$?

check "status of a failing command" 37 "$rc1"
check "standard output" "$work/dir with 'quote'
a 'b' \$c
line2|arg with 'quote' and \$x|" "$(cat "$work/out1")"
check "standard error" "to-stderr" "$(cat "$work/err1")"
check "status 255" 255 "$rc2"
check "clean environment" "unset this" "$(cat "$work/out2")"
check "missing program" 127 "$rc3"
check "status with a process left behind" 3 "$rc4"
check "output with a process left behind" left "$(cat "$work/out4")"

if ((fail)); then
    for f in "$work"/err*; do echo "--- $f"; cat "$f"; done
    exit 1
fi
echo "devvm passing: all checks passed"
