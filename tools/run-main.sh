#!/bin/sh
# The main job: builds the tool and shows its information runs (version report and usage
# text). The version report reads the device's files, so on a development machine it shows
# the "Unknown" fall-backs.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build=${UPDATE_MAIN_BUILD:-$root/build-main}

log=$build/run-main.log
mkdir -p "$build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DUPDATE_BUILD_TESTS=OFF -DUPDATE_BUILD_DEVSIM=OFF -DUPDATE_BUILD_BENCH=OFF -DUPDATE_BUILD_FUZZ=OFF \
    >"$log" 2>&1 || { cat "$log"; exit 1; }
ninja -C "$build" update >>"$log" 2>&1 || { cat "$log"; exit 1; }

echo "\$ update -version"
"$build/update" -version
echo
echo "\$ update -fix 1"
"$build/update" -fix 1
echo "(exit status 0)"
echo
echo "\$ update"
status=0
"$build/update" || status=$?
echo "(exit status $status)"
[ "$status" -eq 255 ]
