#!/bin/bash
# The whole test suite, in four builds:
#   native     every target, every test (all labels; "static": shellcheck of the shell scripts)
#   sanitize   AddressSanitizer + UndefinedBehaviorSanitizer: unit tests and the end-to-end
#              tests on the simulated device (not those in the VM, which it does not build)
#   tsan       ThreadSanitizer: the unit tests of the threaded modules only
#   armhf      cross build for the board, unit tests under qemu-user, the VM group on the
#              emulated ARM board
# Every build treats compiler warnings as errors. Build output goes to log files under the build
# directory; the ctest summary of each run is printed under its heading. Exits non-zero when any
# build or test run fails (all of them always run).
# Environment: UPDATE_TEST_OUT (build root, default <repo>/build-tests), UPDATE_TEST_JOBS (CTest's
# parallel level, default the number of cores), UPDATE_TEST_WAIT_JOBS (the level of the groups
# whose tests mostly wait: simulated devices, servers, timeouts; default twice UPDATE_TEST_JOBS).
set -u

root=$(cd "$(dirname "$0")/.." && pwd)
out=${UPDATE_TEST_OUT:-$root/build-tests}
jobs=${UPDATE_TEST_JOBS:-$(nproc)}
wait_jobs=${UPDATE_TEST_WAIT_JOBS:-$((jobs * 2))}
mkdir -p "$out"

failed=()

# run_suite NAME GROUPS -- CMAKE_ARGS...
# GROUPS: '|'-separated "HEADING=CTEST_ARGS" items, one ctest run each (-j$jobs unless the
# CTEST_ARGS give their own -j).
run_suite() {
    local name=$1 ctest_args=$2
    shift 3
    local dir=$out/$name
    local log=$dir/build.log
    mkdir -p "$dir"
    echo "== $name"
    local t0=$SECONDS
    if ! cmake -S "$root" -B "$dir" -G Ninja -DUPDATE_WERROR=ON "$@" >"$log" 2>&1 ||
        ! ninja -C "$dir" >>"$log" 2>&1; then
        grep -E 'error|Error|FAILED' "$log" | head -40
        echo "$name: build failed (full log: $log)"
        failed+=("$name build")
        return
    fi
    echo "-- $name: build took $((SECONDS - t0)) s"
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
        local args=${group#*=} j=-j$jobs
        case " $args " in *" -j"*) j="" ;; esac # the group's own parallel level
        t0=$SECONDS
        # shellcheck disable=SC2086
        (cd "$dir" && ctest $j --output-on-failure $args) >"$clog" 2>&1
        local rc=$?
        echo "-- $name: ${group%%=*} took $((SECONDS - t0)) s"
        # ctest's summary: from the pass-rate line to the end, without the hint lines.
        sed -n '/tests passed, .* tests failed out of/,$p' "$clog" |
            grep -v -e '^Output from these tests are in' -e '^Use "--rerun-failed' -e '^Errors while running CTest'
        if [ $rc -ne 0 ]; then
            echo "$name: tests failed (full output: $clog)"
            failed+=("$name tests")
        fi
    done
}

# Every test runs once and must pass the first time (no retries). The tests on the simulated
# device spend most of their time waiting (a device's processes, servers, timeouts): their
# groups run twice as many at once as there are cores. A VM keeps one core busy: the VM
# groups run one per core.
# The campaigns (label campaign: the hundred-device fleet, the power cuts, the changing source) are run on their own: ctest -L campaign.
run_suite native "unit, simulated device and end-to-end tests=-j$wait_jobs -LE mtd -E ^campaign_|tests in the MTD VM=-L mtd" \
    -- -DCMAKE_BUILD_TYPE=RelWithDebInfo
run_suite sanitize "unit tests=-L unit|end-to-end tests on the simulated device=-j$wait_jobs -L e2e -LE mtd" \
    -- -DCMAKE_BUILD_TYPE=Debug -DUPDATE_SANITIZE=ON -DUPDATE_BUILD_BENCH=OFF -DUPDATE_BUILD_FUZZ=OFF \
    -DUPDATE_BUILD_VM_TESTS=OFF
# ThreadSanitizer: only the unit tests of the modules that run threads (watchdog, status, download).
run_suite tsan "unit tests of the threaded modules=-L unit" \
    -- -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUPDATE_SANITIZE_THREAD=ON -DUPDATE_BUILD_DEVSIM=OFF \
    -DUPDATE_BUILD_BENCH=OFF -DUPDATE_BUILD_FUZZ=OFF
# armhf: unit tests under qemu-user; the VM group on the emulated ARM board (qemu-system-arm).
run_suite armhf "unit tests under qemu-user=-L unit|tests on the emulated ARM board=-L mtd" \
    -- -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_TOOLCHAIN_FILE="$root/cmake/armhf-toolchain.cmake" \
    -DUPDATE_BUILD_BENCH=OFF -DUPDATE_BUILD_FUZZ=OFF

echo "== all builds and their tests took $((SECONDS / 60)) min $((SECONDS % 60)) s"
if [ ${#failed[@]} -ne 0 ]; then
    echo "FAILED: ${failed[*]}"
    exit 1
fi
echo "all test runs passed"
