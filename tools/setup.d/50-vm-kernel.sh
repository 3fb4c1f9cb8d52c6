#!/bin/bash
# Prepare the Linux kernels that the MTD test VM (tests/device/vm/devvm) boots, one per
# architecture, each from Debian's packages fetched with apt-get download and unpacked (never
# installed):
#   amd64  linux-image-amd64; its uncompressed ELF image pulled out of the vmlinuz (QEMU
#          starts that one directly through its PVH entry, much faster than a bzImage)
#   armhf  linux-image-armmp:armhf (the zImage, booted by qemu-system-arm -M virt), plus the
#          armhf device userland: busybox-static:armhf, and the programs the guest puts over
#          busybox's applets: dash:armhf (the simulated device's system shell), script from
#          bsdutils:armhf (a pseudo-terminal for the tests), the device's package servers
#          nginx:armhf and tftpd-hpa:armhf (their libraries come from tools/packages-armhf.txt)
#          and mtd-utils:armhf
# and the few modules the VM loads, with their load order (amd64 also the network group: veth
# and bridge, for fleets of simulated devices on one switch inside the VM).
#
# Result: ${UPDATE_DEVVM_CACHE:-/var/cache/update-devvm}/current (amd64) and .../armhf/current ->
#   <kernel release>/vmlinux | zImage    the kernel (a tree of an older format is replaced by
#                                        <kernel release>.<format>, beside it: a VM starting
#                                        from the old one keeps its files)
#   <kernel release>/modules/...ko       only the modules listed below
#   <kernel release>/groups/<group>.list module paths in load order
#   <kernel release>/busybox, userland/ (armhf only: a tree laid over busybox's applets)
#
# Idempotent and quiet once the kernels are in place.
set -euo pipefail

CACHE=${UPDATE_DEVVM_CACHE:-/var/cache/update-devvm}
# Bump when a prepared tree changes (module groups, files).
declare -A FORMAT=([amd64]=3 [armhf]=4)

log() { echo "50-vm-kernel: $*"; }

for tool in apt-get apt-cache dpkg depmod modprobe xz grep; do
  command -v "$tool" >/dev/null || { log "missing tool: $tool"; exit 1; }
done

# The image package a meta package names (linux-image-<release>[:arch]).
resolve() { # meta
  apt-cache depends "$1" 2>/dev/null | awk '/Depends: linux-image-[0-9]/ {sub(/:.*/, "", $2); print $2; exit}'
}

# Copy the modules of each group with their dependencies into $stage; write the load order.
copy_modules() { # unpacked-root release group=modules...
  local root=$1 release=$2 spec group mods
  shift 2
  local modroot=$root/lib/modules/$release/
  mkdir -p "$stage/groups" "$stage/modules"
  for spec in "$@"; do
    group=${spec%%=*} mods=${spec#*=}
    # shellcheck disable=SC2086
    modprobe -d "$root" -S "$release" --show-depends -a $mods |
      awk '$1 == "insmod" && !seen[$2]++ {print $2}' |
      while read -r path; do
        rel=${path#"$modroot"}
        mkdir -p "$stage/modules/$(dirname "$rel")"
        cp "$path" "$stage/modules/$rel"
        echo "$rel"
      done >"$stage/groups/$group.list"
    [[ -s $stage/groups/$group.list ]] || { log "no modules for group $group"; exit 1; }
  done
}

# Pull the ELF image out of a compressed x86 kernel: try each compression magic found in the
# file until one decompresses to an ELF header.
extract_elf() { # vmlinuz out
  local vmlinuz=$1 out=$2 pat off
  for codec in '\xfd7zXZ\x00:xz -dc --single-stream' '\x1f\x8b\x08:gzip -dc' '\x28\xb5\x2f\xfd:zstd -dc'; do
    pat=${codec%%:*}
    while read -r off; do
      # shellcheck disable=SC2086 # the decompressor's command line
      tail -c +$((off + 1)) "$vmlinuz" | ${codec#*:} >"$out" 2>/dev/null || true
      [[ $(head -c 4 "$out" | od -An -tx1 | tr -d ' \n') == 7f454c46 ]] && return 0
    done < <(LC_ALL=C grep -obUaP "$pat" "$vmlinuz" | cut -d: -f1)
  done
  return 1
}

prepare() { # arch
  local arch=$1 meta dest_root pkg release dest format=${FORMAT[$1]}
  case $arch in
  amd64) meta=linux-image-amd64 dest_root=$CACHE ;;
  armhf) meta=linux-image-armmp:armhf dest_root=$CACHE/armhf ;;
  esac
  if [[ $(cat "$dest_root/current/ready" 2>/dev/null) == "$format" ]]; then
    return 0
  fi
  pkg=$(resolve "$meta")
  if [[ -z $pkg ]]; then
    apt-get update -qq
    pkg=$(resolve "$meta")
  fi
  [[ -n $pkg ]] || { log "cannot resolve $meta"; exit 1; }
  release=${pkg#linux-image-}
  dest=$dest_root/$release
  # A tree of another format stays where it is (a VM may be reading it now); the new one goes
  # beside it and "current" moves over.
  if [[ -e $dest && $(cat "$dest/ready" 2>/dev/null) != "$format" ]]; then
    dest=$dest_root/$release.$format
  fi
  if [[ $(cat "$dest/ready" 2>/dev/null) != "$format" ]]; then
    log "preparing $arch kernel $release in $dest"
    mkdir -p "$dest_root"
    work=$(mktemp -d "$dest_root/.work.XXXXXX")
    trap 'rm -rf "$work"' EXIT
    local want=("$pkg:$arch")
    [[ $arch == armhf ]] && want+=(busybox-static:armhf dash:armhf bsdutils:armhf nginx:armhf tftpd-hpa:armhf mtd-utils:armhf)
    (cd "$work" && apt-get download -qq "${want[@]}" 2>/dev/null) || (cd "$work" && apt-get download "${want[@]}")
    dpkg -x "$work"/"$pkg"_*.deb "$work/root"
    depmod -b "$work/root" "$release"
    stage=$work/stage
    mkdir -p "$stage"
    if [[ $arch == amd64 ]]; then
      extract_elf "$work/root/boot/vmlinuz-$release" "$stage/vmlinux" ||
        { log "no ELF kernel found inside vmlinuz-$release"; exit 1; }
      copy_modules "$work/root" "$release" \
        "base=virtio_pci 9pnet_virtio 9p overlay" nand=nandsim nor=mtdram "mtd=mtdblock ubi jffs2 squashfs" \
        "net=veth bridge"
    else
      # The armmp kernel drives no NOR (no CFI chip driver, no physmap-of, no mtdram), so
      # there is no nor group.
      cp "$work/root/boot/vmlinuz-$release" "$stage/zImage"
      copy_modules "$work/root" "$release" \
        "base=virtio_mmio virtio_console 9pnet_virtio 9p overlay" nand=nandsim "mtd=mtdblock ubi jffs2 squashfs"
      dpkg -x "$work"/busybox-static_*.deb "$work/bb"
      cp "$work/bb/bin/busybox" "$stage/busybox"
      local u=$stage/userland
      mkdir -p "$u/bin" "$u/usr/bin" "$u/usr/sbin"
      dpkg -x "$work"/dash_*.deb "$work/dash"
      cp "$work/dash/bin/dash" "$u/bin/dash"
      cp "$work/dash/bin/dash" "$u/usr/bin/dash"
      dpkg -x "$work"/bsdutils_*.deb "$work/bsdutils"
      cp "$work/bsdutils/usr/bin/script" "$u/usr/bin/script"
      dpkg -x "$work"/nginx_*.deb "$work/nginx"
      cp "$work/nginx/usr/sbin/nginx" "$u/usr/sbin/nginx"
      dpkg -x "$work"/tftpd-hpa_*.deb "$work/tftpd"
      cp "$work/tftpd/usr/sbin/in.tftpd" "$u/usr/sbin/in.tftpd"
      dpkg -x "$work"/mtd-utils_*.deb "$work/mtd-utils"
      cp "$work"/mtd-utils/usr/sbin/* "$u/usr/sbin/"
    fi
    echo "$release" >"$stage/release"
    echo "$format" >"$stage/ready"
    rm -rf "$dest"
    mv "$stage" "$dest"
    rm -rf "$work"
    trap - EXIT
  fi
  ln -sfn "${dest##*/}" "$dest_root/current.tmp"
  mv -T "$dest_root/current.tmp" "$dest_root/current"
  log "$arch kernel $release ready"
}

prepare amd64
prepare armhf
