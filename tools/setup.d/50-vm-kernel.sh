#!/bin/bash
# Prepare the Linux kernel that the MTD test VM (tests/device/vm/devvm) boots:
# Debian's linux-image-amd64, unpacked (not installed), its uncompressed ELF
# image pulled out of the vmlinuz (QEMU starts that one directly through its
# PVH entry, much faster than a bzImage), and the few modules the VM loads
# with their load order.
#
# Result: ${UPDATE_DEVVM_CACHE:-/var/cache/update-devvm}/current ->
#   <kernel release>/vmlinux
#   <kernel release>/modules/...ko       only the modules listed below
#   <kernel release>/groups/<group>.list module paths in load order
#
# Idempotent and quiet once the kernel is in place.
set -euo pipefail

CACHE=${UPDATE_DEVVM_CACHE:-/var/cache/update-devvm}
META=linux-image-amd64
# Bump when the prepared tree changes (module groups, files).
FORMAT=2

# Module groups the VM loads: base always, the others on request.
declare -A MODGROUPS=(
  [base]="virtio_pci 9pnet_virtio 9p overlay"
  [nand]="nandsim"
  [nor]="mtdram"
  [mtd]="mtdblock ubi jffs2 squashfs"
)

log() { echo "50-vm-kernel: $*"; }

if [[ $(cat "$CACHE/current/ready" 2>/dev/null) == "$FORMAT" ]]; then
  exit 0
fi

for tool in apt-get apt-cache dpkg depmod modprobe xz grep; do
  command -v "$tool" >/dev/null || { log "missing tool: $tool"; exit 1; }
done

# The meta package names the real image package (linux-image-<release>).
pkg=$(apt-cache depends "$META" 2>/dev/null | awk '/Depends: linux-image-[0-9]/ {print $2; exit}')
if [[ -z $pkg ]]; then
  apt-get update -qq
  pkg=$(apt-cache depends "$META" 2>/dev/null | awk '/Depends: linux-image-[0-9]/ {print $2; exit}')
fi
[[ -n $pkg ]] || { log "cannot resolve $META"; exit 1; }
release=${pkg#linux-image-}

dest=$CACHE/$release
if [[ $(cat "$dest/ready" 2>/dev/null) != "$FORMAT" ]]; then
  log "preparing kernel $release in $dest"
  mkdir -p "$CACHE"
  work=$(mktemp -d "$CACHE/.work.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  (cd "$work" && apt-get download -qq "$pkg" 2>/dev/null) || (cd "$work" && apt-get download "$pkg")
  dpkg -x "$work"/"$pkg"_*.deb "$work/root"
  depmod -b "$work/root" "$release"

  # Pull the ELF image out of the compressed kernel: try each compression
  # magic found in the file until one decompresses to an ELF header.
  vmlinuz=$work/root/boot/vmlinuz-$release
  out=$work/vmlinux
  found=0
  try_codec() { # pattern, decompressor...
    local pat=$1; shift
    local off
    for off in $(LC_ALL=C grep -obUaP "$pat" "$vmlinuz" | cut -d: -f1); do
      tail -c +$((off + 1)) "$vmlinuz" | "$@" >"$out" 2>/dev/null || true
      if [[ $(head -c 4 "$out" | od -An -tx1 | tr -d ' \n') == 7f454c46 ]]; then
        found=1
        return 0
      fi
    done
    return 1
  }
  try_codec '\xfd7zXZ\x00' xz -dc --single-stream ||
    try_codec '\x1f\x8b\x08' gzip -dc ||
    try_codec '\x28\xb5\x2f\xfd' zstd -dc ||
    true
  [[ $found == 1 ]] || { log "no ELF kernel found inside $vmlinuz"; exit 1; }

  stage=$work/stage
  mkdir -p "$stage/groups" "$stage/modules"
  mv "$out" "$stage/vmlinux"
  modroot=$work/root/lib/modules/$release/
  for group in "${!MODGROUPS[@]}"; do
    # shellcheck disable=SC2086
    modprobe -d "$work/root" -S "$release" --show-depends -a ${MODGROUPS[$group]} |
      awk '$1 == "insmod" && !seen[$2]++ {print $2}' |
      while read -r path; do
        rel=${path#"$modroot"}
        mkdir -p "$stage/modules/$(dirname "$rel")"
        cp "$path" "$stage/modules/$rel"
        echo "$rel"
      done >"$stage/groups/$group.list"
    [[ -s $stage/groups/$group.list ]] || { log "no modules for group $group"; exit 1; }
  done
  echo "$release" >"$stage/release"
  echo "$FORMAT" >"$stage/ready"
  rm -rf "$dest"
  mv "$stage" "$dest"
fi
ln -sfn "$release" "$CACHE/current.tmp"
mv -T "$CACHE/current.tmp" "$CACHE/current"
log "kernel $release ready"
