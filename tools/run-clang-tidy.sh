#!/bin/sh
# clang-tidy over the tool's sources (src/) with the checks of the tree's .clang-tidy, from a
# build's compile database (the flags the build uses). Prints the findings; exits non-zero when
# there is one.
#
#   run-clang-tidy.sh SRC_DIR BUILD_DIR [CLANG_TIDY]
#
# The files run in parallel, one clang-tidy per core.
set -eu

src=$(cd "$1" && pwd)
build=$2
tidy=${3:-clang-tidy}
db=$build/compile_commands.json
[ -f "$db" ] || {
    echo "no compile database in $build (configure with CMAKE_EXPORT_COMPILE_COMMANDS)" >&2
    exit 2
}
jobs=$(nproc 2>/dev/null || echo 2)

# The translation units below src/, once each (the program and its signed twin share main.cpp).
files=$(sed -n 's/^ *"file": "\(.*\)",\{0,1\}$/\1/p' "$db" | grep "^$src/src/.*\.cpp$" | sort -u)
[ -n "$files" ] || {
    echo "no source of $src/src in $db" >&2
    exit 2
}
count=$(printf '%s\n' "$files" | wc -l)
out=$(mktemp)
trap 'rm -f "$out"' EXIT
rc=0
# --quiet drops clang-tidy's count of the warnings it suppressed in system headers.
printf '%s\n' "$files" | xargs -P "$jobs" -n 1 "$tidy" -p "$build" --quiet >"$out" 2>&1 || rc=$?
grep -v -e ' warnings\{0,1\} generated\.$' -e '^Suppressed [0-9]* warnings' \
    -e '^Use -header-filter=' "$out" || true
findings=$(grep -c -E '^[^ ]+:[0-9]+:[0-9]+: (warning|error):' "$out" || true)
echo "clang-tidy: $count files, $findings findings"
[ "$rc" -eq 0 ] && [ "$findings" -eq 0 ]
