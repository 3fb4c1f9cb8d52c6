#!/bin/bash
# The simulated device's tftp client: Debian's dynamically linked busybox, unpacked (not
# installed: it conflicts with busybox-static, whose static binary the MTD VM's initramfs
# needs). A dynamically linked client is reached by libfaketime, so its timeouts run on the
# device's compressed clock like everything else the tests compress.
#
# Result: ${UPDATE_DEVSIM_CACHE:-/var/cache/update-devsim}/busybox (the binary).
# Idempotent and quiet once it is in place.
set -euo pipefail

CACHE=${UPDATE_DEVSIM_CACHE:-/var/cache/update-devsim}
PKG=busybox

log() { echo "60-devsim-busybox: $*"; }

version=$(apt-cache policy "$PKG" 2>/dev/null | awk '/Candidate:/ {print $2; exit}')
if [[ -z $version || $version == "(none)" ]]; then
  log "no candidate for $PKG in the package lists"
  exit 1
fi
if [[ -x $CACHE/busybox && $(cat "$CACHE/busybox.version" 2>/dev/null) == "$version" ]]; then
  exit 0
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# apt fetches as its own user where it can.
chown _apt "$work" 2>/dev/null || true
log "unpacking $PKG $version"
(cd "$work" && apt-get download -qq "$PKG=$version" >/dev/null)
dpkg-deb -x "$work"/"$PKG"_*.deb "$work/root"
mkdir -p "$CACHE"
install -m 0755 "$work/root/bin/busybox" "$CACHE/busybox.new"
mv -f "$CACHE/busybox.new" "$CACHE/busybox"
echo "$version" >"$CACHE/busybox.version"
