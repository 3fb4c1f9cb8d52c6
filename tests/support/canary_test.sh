#!/bin/bash
# The tests of the device's paths leave the host alone wherever the checkout lives: a sample
# of their binaries (namespace and device-root tests) is copied into a checkout below /tmp and
# one below /var/tmp (the directories the tests put file systems over),
# beside canary files (a file, a directory, a link, a FIFO, a file the tests' own names would
# match), and run from there by their full path. Fails when any entry beside them or in the
# copied checkout changed, appeared or went away.
# Usage: canary_test.sh EMULATOR TEST_BINARY...   (EMULATOR "" natively)
# Needs root (the sampled tests make mount and PID namespaces); exits 77 (skipped) otherwise.
set -u

emulator=$1
shift
if [ "$(id -u)" -ne 0 ]; then
    echo "needs root: the sampled tests make mount and PID namespaces"
    exit 77
fi

scratches=()
# Only this test's own scratch goes, and nothing on another file system below it.
trap 'rm -rf --one-file-system -- "${scratches[@]}"' EXIT

# run_below BASE TEST_BINARY...: 0 when the tests pass from a checkout below BASE and leave
# everything there as it was.
run_below() {
    local base=$1 scratch work logs checkout bin name before after failed=0
    shift
    scratch=$(mktemp -d "$base/canary-test.XXXXXX") || return 1
    scratches+=("$scratch")
    work=$scratch/work # what the test watches: the checkout and the files beside it
    logs=$scratch/logs
    checkout=$work/clone
    mkdir -p "$checkout/build" "$checkout/src" "$work/other/dir" "$logs" || return 1
    for bin in "$@"; do
        cp -- "$bin" "$checkout/build/" || return 1
    done
    cp -- "$script" "$checkout/src/"
    echo "keep me" >"$work/canary"
    echo "keep me too" >"$work/other/dir/file"
    echo "named like a working file" >"$work/work.bin"
    ln -s canary "$work/canary.link"
    mkfifo "$work/other/fifo"

    # Every entry below $work: path, type, mode, size, and the content's hash for files.
    snapshot() {
        (cd "$work" && find . -printf '%p %y %m %s\n' | sort &&
            find . -type f -exec sha256sum -- {} + | sort -k 2)
    }
    before=$(snapshot)
    cd "$checkout/build" || return 1
    for bin in "$@"; do
        name=${bin##*/}
        # shellcheck disable=SC2086 # the emulator is a command prefix of several words
        if ! $emulator "$checkout/build/$name" --gtest_brief=1 >"$logs/$name.log" 2>&1; then
            echo "$name failed when run from $checkout/build:"
            tail -30 "$logs/$name.log"
            failed=1
        fi
    done
    cd / || return 1
    after=$(snapshot)
    if [ "$before" != "$after" ]; then
        echo "files beside the tests below $base changed:"
        diff <(echo "$before") <(echo "$after")
        return 1
    fi
    [ $failed -eq 0 ] && echo "the sampled tests ran from $checkout and changed nothing beside it"
    return $failed
}

script=$(realpath "$0")
status=0
for base in /tmp /var/tmp; do
    run_below "$base" "$@" || status=1
done
exit $status
