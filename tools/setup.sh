#!/bin/sh
# Installs everything a fresh Debian 12 machine needs to build and test the tool:
# the packages of tools/packages.txt, the armhf packages of tools/packages-armhf.txt
# (multiarch), then runs the hooks tools/setup.d/*.sh in order.
# Idempotent; prints nothing when everything is already there.
set -eu

here=$(cd "$(dirname "$0")" && pwd)

if [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null 2>&1; then
        exec sudo "$here/setup.sh" "$@"
    fi
    echo "setup.sh: must run as root" >&2
    exit 1
fi

# One package per line; blank lines and '#' comments ignored.
list() {
    [ -f "$1" ] || return 0
    sed -e 's/#.*//' -e 's/[[:space:]]//g' "$1" | grep -v '^$' || true
}

native=$(list "$here/packages.txt")
armhf=$(list "$here/packages-armhf.txt" | sed -e 's/:armhf$//' -e 's/$/:armhf/')

if [ -n "$armhf" ] && ! dpkg --print-foreign-architectures | grep -qx armhf; then
    dpkg --add-architecture armhf
fi

missing=""
for pkg in $native $armhf; do
    if ! dpkg-query -W -f='${Status}\n' "$pkg" 2>/dev/null | grep -q '^install ok installed$'; then
        missing="$missing $pkg"
    fi
done

if [ -n "$missing" ]; then
    # shellcheck disable=SC2086
    set -- $missing
    echo "setup.sh: installing $# packages, this takes a few minutes:$missing"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    # shellcheck disable=SC2086
    apt-get install -y -qq --no-install-recommends $missing >/dev/null
fi

for hook in "$here"/setup.d/*.sh; do
    [ -e "$hook" ] || continue
    bash "$hook"
done
