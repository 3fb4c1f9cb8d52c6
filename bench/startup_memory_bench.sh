#!/bin/sh
# Start-up and peak memory of the update program on this machine:
#  1. `update -version` against /bin/true, side by side in one hyperfine run;
#  2. peak resident size (/usr/bin/time -v) of a check-only run of a local package and of a
#     check-only run that downloads the package over HTTP first, for packages of 1, 64 and
#     512 MiB, each on a fresh simulated device.
#   bench/startup_memory_bench.sh BUILD_DIR [SIZES_MIB...]
# Needs root (devsim), hyperfine, nginx and time (/usr/bin/time).
set -eu
BUILD=$(cd "$1" && pwd)
shift
SIZES=${*:-1 64 512}
W=$(mktemp -d "${TMPDIR:-/tmp}/startup_bench.XXXXXX")
trap 'rm -rf --one-file-system "$W"' EXIT

hyperfine -N --style basic --warmup 20 --runs "${RUNS:-300}" --export-markdown "$W/startup.md" \
    -n "update -version" "$BUILD/update -version" -n "/bin/true" "/bin/true" >/dev/null
cat "$W/startup.md"
echo

# One device per run (its /tmp large enough for the biggest download); /usr/bin/time inside it
# measures the update process (and the largest of the programs it waits for).
peak() {
    # shellcheck disable=SC2086 # RUN_ARGS: the update's arguments, words without blanks in them
    "$BUILD/devsim" run --quiet --timeout 600 --tmp-size 1G --bind /usr/bin/time "$@" -- \
        /usr/bin/time -f %M -o /tmp/peak_rss update $RUN_ARGS >"$W/run.log" 2>&1 || {
        echo "run failed: $RUN_ARGS" >&2
        cat "$W/run.log" >&2
        exit 1
    }
}
echo "| package | check-only run, local | check-only run, HTTP download |"
echo "|---|---|---|"
for mib in $SIZES; do
    mkdir -p "$W/www"
    head -c $((mib * 1048576)) /dev/urandom > "$W/program.img"
    "$BUILD/fwpack" create -o "$W/www/Program.bin" --inner V2.0.2.0 --pub A0102P01 --board NVR-SIM \
        --slots 11 --slot 4="$W/program.img" >/dev/null
    rm -f "$W/program.img"
    RUN_ARGS="-local /mnt/pkg all -check"
    peak --file "$W/www/Program.bin:/mnt/pkg/Program.bin" --keep "$W/dev1"
    local_kib=$(cat "$W/dev1/tmp/peak_rss")
    RUN_ARGS="-mycloud http://127.0.0.1/Program.bin all -check"
    peak --http "$W/www" --keep "$W/dev2"
    http_kib=$(cat "$W/dev2/tmp/peak_rss")
    rm -rf --one-file-system "$W/dev1" "$W/dev2" "$W/www"
    echo "| $mib MiB | $local_kib KiB | $http_kib KiB |"
done
