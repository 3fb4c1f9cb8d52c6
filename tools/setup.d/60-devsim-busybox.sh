#!/bin/bash
# The simulated device's tftp client: Debian's dynamically linked busybox, unpacked (not
# installed: it conflicts with busybox-static, whose static binary the MTD VM's initramfs
# needs). A dynamically linked client is reached by libfaketime, so its timeouts run on the
# device's compressed clock: for the tests whose server is down or never answers (devsim
# --tftp-client dynamic); a server that answers is fetched from by the static client.
#
# Result: ${UPDATE_DEVSIM_CACHE:-/var/cache/update-devsim}/busybox (the binary), and
# .../armhf/busybox when the armhf architecture is enabled.
# Idempotent and quiet once it is in place.
set -euo pipefail

CACHE=${UPDATE_DEVSIM_CACHE:-/var/cache/update-devsim}
PKG=busybox

log() { echo "60-devsim-busybox: $*"; }

# unpack_busybox ARCH DEST: busybox of ARCH ("" for this machine's) as DEST.
unpack_busybox() {
  local dest=$2 pkg=$PKG${1:+:$1} version work
  version=$(apt-cache policy "$pkg" 2>/dev/null | awk '/Candidate:/ {print $2; exit}')
  if [[ -z $version || $version == "(none)" ]]; then
    log "no candidate for $pkg in the package lists"
    return 1
  fi
  if [[ -x $dest && $(cat "$dest.version" 2>/dev/null) == "$version" ]]; then
    return 0
  fi
  work=$(mktemp -d)
  # apt fetches as its own user where it can.
  chown _apt "$work" 2>/dev/null || true
  log "unpacking $pkg $version"
  (cd "$work" && apt-get download -qq "$pkg=$version" >/dev/null)
  dpkg-deb -x "$work"/"$PKG"_*.deb "$work/root"
  mkdir -p "$(dirname "$dest")"
  install -m 0755 "$work/root/bin/busybox" "$dest.new"
  mv -f "$dest.new" "$dest"
  echo "$version" >"$dest.version"
  rm -rf "$work"
}

unpack_busybox "" "$CACHE/busybox"
# The armhf device (the emulated ARM board) runs the armhf build's devsim with its own client.
if dpkg --print-foreign-architectures | grep -qx armhf; then
  unpack_busybox armhf "$CACHE/armhf/busybox"
fi
