#!/bin/sh
# Inside the emulated ARM board (devvm --arch armhf): start-up and checksum figures of the armhf
# build, each beside its reference in the same VM (ratios; absolute times under emulation mean
# little). hyperfine does not run in the guest, so start-up is a loop timed with the guest clock.
#
#   arm_figures.sh UPDATE-PROGRAM [UPDATE-BENCH]
set -u
update=$1 bench=${2:-}
n=${FIGURES_RUNS:-200}
empty=$(mktemp /tmp/figures.XXXXXX)

# The guest clock through /proc/uptime (busybox date has no %N): 10 ms steps, so many runs.
ms() { # command... : mean microseconds per run over $n runs
    t0=$(cut -d' ' -f1 /proc/uptime)
    i=0
    while [ $i -lt "$n" ]; do "$@" >/dev/null 2>&1; i=$((i + 1)); done
    t1=$(cut -d' ' -f1 /proc/uptime)
    awk -v a="$t0" -v b="$t1" -v n="$n" 'BEGIN { printf "%d", (b - a) * 1000000 / n }'
}

echo "start-up, mean of $n runs (microseconds):"
t_true=$(ms /bin/true)
t_ver=$(ms "$update" -version)
t_cp=$(ms "$update" flashcp -l 0 "$empty" /dev/mtd2)
t_ref=$(ms /usr/sbin/flashcp "$empty" /dev/mtd2)
printf '  %-44s %8s us\n' "/bin/true" "$t_true" "update -version" "$t_ver" \
    "update flashcp (empty file, /dev/mtd2)" "$t_cp" "mtd-utils flashcp (empty file, /dev/mtd2)" "$t_ref"
awk -v a="$t_ver" -v b="$t_true" -v c="$t_cp" -v d="$t_ref" 'BEGIN {
    printf "  update -version / true: %.2f; built-in flashcp / mtd-utils flashcp: %.2f\n", a / b, c / d }'
rm -f "$empty"

if [ -n "$bench" ]; then
    echo "package checksum engines against zlib crc32() (same buffer, same VM):"
    "$bench" --benchmark_filter='BM_(PkgCrcFast|PkgCrcPortable|ZlibCrc32)/' --benchmark_min_time=0.3 \
        --benchmark_repetitions=5 --benchmark_report_aggregates_only=true 2>&1 |
        grep -E '_median|^Run on'
fi
