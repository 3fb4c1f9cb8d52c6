#!/bin/bash
# The whole test suite, in three builds:
#   native     every target, every test (all labels)
#   sanitize   AddressSanitizer + UndefinedBehaviorSanitizer, unit tests
#   armhf      cross build for the board, unit tests under qemu-user
# Build output goes to log files under the build directory; the ctest summary of each run is
# printed. Exits non-zero when any build or test run fails (all three always run).
# Environment: UPDATE_TEST_OUT (build root, default <repo>/build-tests), UPDATE_TEST_JOBS.
set -u

root=$(cd "$(dirname "$0")/.." && pwd)
out=${UPDATE_TEST_OUT:-$root/build-tests}
jobs=${UPDATE_TEST_JOBS:-$(nproc)}
mkdir -p "$out"

failed=()

# run_suite NAME CTEST_ARGS -- CMAKE_ARGS...
run_suite() {
    local name=$1 ctest_args=$2
    shift 3
    local dir=$out/$name
    local log=$dir/build.log
    mkdir -p "$dir"
    echo "== $name"
    if ! cmake -S "$root" -B "$dir" -G Ninja "$@" >"$log" 2>&1 ||
        ! ninja -C "$dir" >>"$log" 2>&1; then
        grep -E 'error|Error|FAILED' "$log" | head -40
        echo "$name: build failed (full log: $log)"
        failed+=("$name build")
        return
    fi
    # shellcheck disable=SC2086
    (cd "$dir" && ctest -j"$jobs" --output-on-failure $ctest_args) >"$dir/ctest.log" 2>&1
    local rc=$?
    # ctest's summary: from the pass-rate line to the end, without the hint lines.
    sed -n '/tests passed, .* tests failed out of/,$p' "$dir/ctest.log" |
        grep -v -e '^Output from these tests are in' -e '^Use "--rerun-failed' -e '^Errors while running CTest'
    if [ $rc -ne 0 ]; then
        echo "$name: tests failed (full output: $dir/ctest.log)"
        failed+=("$name tests")
    fi
}

run_suite native "" -- -DCMAKE_BUILD_TYPE=RelWithDebInfo
run_suite sanitize "-L unit" -- -DCMAKE_BUILD_TYPE=Debug -DUPDATE_SANITIZE=ON \
    -DUPDATE_BUILD_DEVSIM=OFF -DUPDATE_BUILD_BENCH=OFF -DUPDATE_BUILD_FUZZ=OFF
run_suite armhf "-L unit" -- -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/armhf-toolchain.cmake" \
    -DUPDATE_BUILD_DEVSIM=OFF -DUPDATE_BUILD_BENCH=OFF -DUPDATE_BUILD_FUZZ=OFF

if [ ${#failed[@]} -ne 0 ]; then
    echo "FAILED: ${failed[*]}"
    exit 1
fi
echo "all test runs passed"
