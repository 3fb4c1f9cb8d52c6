#!/bin/sh
# Builds the libFuzzer programs (fuzz/CMakeLists.txt: one per fuzz_NAME.cpp, each linked with
# the tool's library, every module built by clang under AddressSanitizer and
# UndefinedBehaviorSanitizer), or runs one of them for a short time on a scratch corpus seeded
# from fuzz/corpus/NAME.
#
#   run_fuzz.sh build    SRC_DIR OUT_DIR
#   run_fuzz.sh run      SRC_DIR OUT_DIR NAME [SECONDS]
#   run_fuzz.sh campaign SRC_DIR OUT_DIR NAME [SECONDS [WORKERS [KEEP_DIR]]]
#
# A campaign runs the target in WORKERS processes (libFuzzer's -fork, default 2) for SECONDS
# (default 600), going on after a finding; the corpus it grows and every crash, leak or timeout
# input stay in KEEP_DIR (default OUT_DIR/campaign-NAME: new/, artifacts/). KEEP_DIR must not lie
# below /tmp, which some targets hide. It exits 1 when there are artifacts.
#
# CXX_FUZZ and CC_FUZZ name the compilers (default clang++, clang), CMAKE the cmake to use.
set -eu

mode=$1
src=$2
out=$3

case "$mode" in
build)
    # A build tree of its own: the tool's library and the programs, nothing else. -O1 with
    # assertions kept, as libFuzzer's documents advise.
    "${CMAKE:-cmake}" -S "$src" -B "$out" -G Ninja -DUPDATE_FUZZ_ENGINE=ON \
        -DCMAKE_CXX_COMPILER="${CXX_FUZZ:-clang++}" -DCMAKE_C_COMPILER="${CC_FUZZ:-clang}" \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" \
        -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g" \
        -DUPDATE_BUILD_TESTS=OFF -DUPDATE_BUILD_DEVSIM=OFF -DUPDATE_BUILD_VM_TESTS=OFF \
        -DUPDATE_BUILD_BENCH=OFF -DUPDATE_BUILD_FUZZ=ON >"$out.configure.log" 2>&1 || {
        cat "$out.configure.log"
        exit 1
    }
    "${CMAKE:-cmake}" --build "$out" --target fuzz_programs
    echo "fuzz targets built in $out"
    ;;
run)
    name=$4
    secs=${5:-5}
    # Some targets hide /tmp or /var behind an empty file system of their own, which would also
    # hide a build tree below them; the corpora therefore live in /dev/shm during the run.
    base=/dev/shm
    [ -d "$base" ] && [ -w "$base" ] || base=$out
    work=$(mktemp -d "$base/fuzz_$name.XXXXXX")
    trap 'rm -rf "$work"' EXIT
    mkdir -p "$work/new" "$work/seeds"
    cp -R "$src/fuzz/corpus/$name/." "$work/seeds/"
    # New inputs go to the scratch directory; the seeds in the tree stay as they are.
    "$out/fuzz_$name" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
        -print_final_stats=1 "$work/new" "$work/seeds"
    ;;
campaign)
    name=$4
    secs=${5:-600}
    workers=${6:-2}
    keep=${7:-$out/campaign-$name}
    mkdir -p "$keep/new" "$keep/seeds" "$keep/artifacts"
    cp -R "$src/fuzz/corpus/$name/." "$keep/seeds/"
    # The forking parent keeps its exchange files below TMPDIR, which must stay visible to the
    # workers: not /tmp.
    base=/dev/shm
    [ -d "$base" ] && [ -w "$base" ] || base=$out
    exchange=$(mktemp -d "$base/fuzz_exchange_$name.XXXXXX")
    trap 'rm -rf "$exchange"' EXIT
    rc=0
    TMPDIR=$exchange "$out/fuzz_$name" -fork="$workers" -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 \
        -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -max_len=65536 -print_final_stats=1 \
        -artifact_prefix="$keep/artifacts/" "$keep/new" "$keep/seeds" >"$keep/log" 2>&1 || rc=$?
    tail -n 3 "$keep/log"
    found=$(find "$keep/artifacts" -type f | wc -l)
    echo "fuzz_$name: libFuzzer exit $rc, $found artifacts in $keep/artifacts, log $keep/log"
    [ "$rc" -eq 0 ] && [ "$found" -eq 0 ]
    ;;
*)
    echo "usage: $0 build|run|campaign SRC_DIR OUT_DIR [NAME [SECONDS [WORKERS [KEEP_DIR]]]]" >&2
    exit 2
    ;;
esac
