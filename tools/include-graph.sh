#!/bin/sh
# Include graph between the folders of src/: one line "from->to count" per folder pair, counted
# over every #include "name" of every file, the name resolved to the folder that holds it.
# With --check, also fails (exit 1) on any edge that goes against the layer order of
# src/layers.txt (or from a folder that list does not name), printing the offending includes.
#
# Usage: tools/include-graph.sh [--check] [SRC_DIR]
set -eu

check=0
if [ "${1:-}" = "--check" ]; then
  check=1
  shift
fi
src=${1:-$(dirname "$0")/../src}

# Layer order, bottom first, from src/layers.txt (the build links the folders the same way): a
# folder may include only its own headers and those of the folders listed before it.
order=""
if [ -f "$src/layers.txt" ]; then
  order=$(grep '^[a-z]' "$src/layers.txt")
elif [ $check -eq 1 ]; then
  echo "$src/layers.txt: no such file" >&2
  exit 2
fi

awk -v check="$check" -v order="$order" '
  BEGIN {
    n = split(order, lines, "\n")
    for (i = 1; i <= n; i++) {
      m = split(lines[i], dirs, " ")
      for (j = 1; j <= m; j++) rank[dirs[j]] = i
    }
  }
  FNR == 1 {
    path = FILENAME
    sub(/\/[^\/]*$/, "", path)
    folder = path
    sub(/.*\//, "", folder)
    name = FILENAME
    sub(/.*\//, "", name)
    if (pass == 1) owner[name] = folder
  }
  pass == 2 && /^[ \t]*#[ \t]*include[ \t]*"/ {
    hdr = $0
    sub(/^[^"]*"/, "", hdr)
    sub(/".*$/, "", hdr)
    if (!(hdr in owner)) next
    to = owner[hdr]
    if (to == folder) next
    edge = folder "->" to
    count[edge]++
    if (check && (!(folder in rank) || !(to in rank) || rank[to] >= rank[folder]))
      bad[++nbad] = FILENAME ":" FNR ": " folder " includes " to "/" hdr
  }
  END {
    for (e in count) print e, count[e] | "sort"
    close("sort")
    if (nbad) {
      print "upward or sideways includes:" > "/dev/stderr"
      for (i = 1; i <= nbad; i++) print "  " bad[i] > "/dev/stderr"
      exit 1
    }
  }
' pass=1 "$src"/*/*.h "$src"/*/*.cpp pass=2 "$src"/*/*.h "$src"/*/*.cpp
