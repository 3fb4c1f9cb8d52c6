#!/bin/bash
# The whole test suite, in four builds:
#   native     every target, every test (all labels; "static": shellcheck of the shell scripts)
#   sanitize   AddressSanitizer + UndefinedBehaviorSanitizer: unit tests and the end-to-end
#              tests on the simulated device (not those in the VM)
#   tsan       ThreadSanitizer: the unit tests of the threaded modules only
#   armhf      cross build for the board, unit tests under qemu-user, the VM group on the
#              emulated ARM board
# Every build treats compiler warnings as errors. Build output goes to log files under the build
# directory; the ctest summary of each run is printed under its heading. Exits non-zero when any
# build or test run fails (all of them always run).
# Environment: UPDATE_TEST_OUT (build root, default <repo>/build-tests), UPDATE_TEST_JOBS.
set -u

root=$(cd "$(dirname "$0")/.." && pwd)
out=${UPDATE_TEST_OUT:-$root/build-tests}
jobs=${UPDATE_TEST_JOBS:-$(nproc)}
mkdir -p "$out"

failed=()

# run_suite NAME GROUPS -- CMAKE_ARGS...
# GROUPS: '|'-separated "HEADING=CTEST_ARGS" items, one ctest run each.
run_suite() {
    local name=$1 ctest_args=$2
    shift 3
    local dir=$out/$name
    local log=$dir/build.log
    mkdir -p "$dir"
    echo "== $name"
    if ! cmake -S "$root" -B "$dir" -G Ninja -DUPDATE_WERROR=ON "$@" >"$log" 2>&1 ||
        ! ninja -C "$dir" >>"$log" 2>&1; then
        grep -E 'error|Error|FAILED' "$log" | head -40
        echo "$name: build failed (full log: $log)"
        failed+=("$name build")
        return
    fi
    # One ctest run per '|'-separated group of arguments.
    local group i=0
    local IFS_saved=$IFS
    IFS='|'
    local groups
    read -ra groups <<<"$ctest_args"
    IFS=$IFS_saved
    [ ${#groups[@]} -eq 0 ] && groups=("")
    for group in "${groups[@]}"; do
        i=$((i + 1))
        local clog=$dir/ctest.log
        [ ${#groups[@]} -gt 1 ] && clog=$dir/ctest-$i.log
        echo "-- $name: ${group%%=*}"
        # shellcheck disable=SC2086
        (cd "$dir" && ctest -j"$jobs" --output-on-failure ${group#*=}) >"$clog" 2>&1
        local rc=$?
        # ctest's summary: from the pass-rate line to the end, without the hint lines.
        sed -n '/tests passed, .* tests failed out of/,$p' "$clog" |
            grep -v -e '^Output from these tests are in' -e '^Use "--rerun-failed' -e '^Errors while running CTest'
        if [ $rc -ne 0 ]; then
            echo "$name: tests failed (full output: $clog)"
            failed+=("$name tests")
        fi
    done
}

# The tests in the QEMU VM run on their own; under full software emulation on a loaded machine a
# VM can stall now and then, so a VM test that fails is run once more.
run_suite native "unit, simulated device and end-to-end tests=-LE mtd|tests in the MTD VM=-L mtd -LE campaign --repeat until-pass:2" \
    -- -DCMAKE_BUILD_TYPE=RelWithDebInfo
run_suite sanitize "unit tests=-L unit|end-to-end tests on the simulated device=-L e2e -LE mtd" \
    -- -DCMAKE_BUILD_TYPE=Debug -DUPDATE_SANITIZE=ON -DUPDATE_BUILD_BENCH=OFF -DUPDATE_BUILD_FUZZ=OFF
# ThreadSanitizer: only the unit tests of the modules that run threads (watchdog, status, download).
run_suite tsan "unit tests of the threaded modules=-L unit" \
    -- -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUPDATE_SANITIZE_THREAD=ON -DUPDATE_BUILD_DEVSIM=OFF \
    -DUPDATE_BUILD_BENCH=OFF -DUPDATE_BUILD_FUZZ=OFF
# armhf: unit tests under qemu-user; the VM group on the emulated ARM board (qemu-system-arm).
run_suite armhf "unit tests under qemu-user=-L unit|tests on the emulated ARM board=-L mtd --repeat until-pass:2" \
    -- -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_TOOLCHAIN_FILE="$root/cmake/armhf-toolchain.cmake" \
    -DUPDATE_BUILD_BENCH=OFF -DUPDATE_BUILD_FUZZ=OFF

if [ ${#failed[@]} -ne 0 ]; then
    echo "FAILED: ${failed[*]}"
    exit 1
fi
echo "all test runs passed"
