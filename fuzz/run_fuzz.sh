#!/bin/sh
# Builds the libFuzzer targets with clang under AddressSanitizer and UndefinedBehaviorSanitizer,
# or runs one of them for a short time on a scratch corpus seeded from fuzz/corpus/<name>.
#
#   run_fuzz.sh build SRC_DIR OUT_DIR
#   run_fuzz.sh run   SRC_DIR OUT_DIR NAME [SECONDS]      NAME: package, acceptance, version,
#                                                         devcap, manuinfo
#
# CXX_FUZZ names the compiler (default clang++).
set -eu

mode=$1
src=$2
out=$3
cxx=${CXX_FUZZ:-clang++}
targets="package acceptance version devcap manuinfo"

flags="-std=c++20 -g -O1 -fno-omit-frame-pointer -fno-exceptions -fno-rtti -D_FILE_OFFSET_BITS=64
       -fsanitize=address,undefined -fno-sanitize-recover=undefined
       -I$src/src/ground -I$src/src/main -I$src/src/package -I$src/src/custom -I$src/src/flash -I$src/src/fetch"
libsrc="$src/src/package/update_package.cpp $src/src/package/update_crc.cpp $src/src/package/update_extract.cpp
        $src/src/package/update_pkg_crc.cpp $src/src/package/update_location.cpp
        $src/src/package/update_keys.cpp $src/src/package/ver_cmp.cpp $src/src/package/update_check.cpp
        $src/src/ground/update_log.cpp $src/src/ground/update_devpath.cpp $src/src/ground/update_events.cpp $src/src/ground/update_kinds.cpp $src/src/ground/update_result.cpp $src/src/ground/update_error.cpp $src/src/ground/update_signals.cpp $src/src/ground/update_devinfo.cpp $src/src/ground/update_cmd.cpp $src/src/ground/update_workfile.cpp
        $src/src/custom/update_custom.cpp $src/src/custom/update_lang.cpp"

case "$mode" in
build)
    mkdir -p "$out/obj"
    objs=""
    pids=""
    for f in $libsrc; do
        o="$out/obj/$(basename "$f" .cpp).o"
        # shellcheck disable=SC2086
        "$cxx" $flags -fsanitize=fuzzer-no-link -c "$f" -o "$o" &
        pids="$pids $!"
        objs="$objs $o"
    done
    for p in $pids; do wait "$p"; done
    for t in $targets; do
        # shellcheck disable=SC2086
        "$cxx" $flags -fsanitize=fuzzer "$src/fuzz/fuzz_$t.cpp" $objs -o "$out/fuzz_$t" -lmxml -lz -lpthread
    done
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
*)
    echo "usage: $0 build|run SRC_DIR OUT_DIR [NAME [SECONDS]]" >&2
    exit 2
    ;;
esac
