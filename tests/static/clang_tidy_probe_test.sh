#!/bin/sh
# The check set of .clang-tidy on clang_tidy_probe.cpp: exactly the lines marked "// flag: CHECK"
# are flagged, each by the check it names. Catches a set that checks nothing (a mistyped option
# or check name) as well as one that flags the names of the tree's convention.
#
#   clang_tidy_probe_test.sh SRC_DIR [CLANG_TIDY]
set -eu

src=$(cd "$1" && pwd)
tidy=${2:-clang-tidy}
probe=$src/tests/static/clang_tidy_probe.cpp
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# The probe is read with the tree's .clang-tidy (it lies below the tree's root).
"$tidy" --quiet "$probe" -- -std=c++20 >"$tmp/out" 2>&1 || true
sed -n 's/^[^ ]*:\([0-9]*\):[0-9]*: [a-z]*: .* \[\([a-z-]*\).*\]$/\1 \2/p' "$tmp/out" | sort -u >"$tmp/got"
grep -n '// flag: ' "$probe" | sed 's/^\([0-9]*\):.*\/\/ flag: \([a-z-]*\).*$/\1 \2/' | sort -u >"$tmp/want"
if ! cmp -s "$tmp/want" "$tmp/got"; then
    echo "flagged lines differ from the marked ones (- marked, + flagged):"
    diff "$tmp/want" "$tmp/got" | sed -n 's/^< /- /p; s/^> /+ /p'
    cat "$tmp/out"
    exit 1
fi
echo "clang-tidy probe: $(wc -l <"$tmp/want") marked lines flagged, nothing else"
