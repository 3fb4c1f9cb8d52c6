#!/bin/busybox sh
# shellcheck shell=dash
# Process 1 of the MTD test VM (packed as /init into the initramfs by devvm).
#
# Mounts the host root (9p, read-only) under a writable overlay, loads the
# kernel modules, creates the requested MTD devices, runs the job and hands its
# exit status back on the control port (ttyS3), then powers the VM off.
# /job/config (written by devvm) sets MODULES, NAND_ARGS, NOR_ARGS, RW_DIRS, ARCH.
#
# Ports (amd64: serial ports ttyS0..ttyS3; armhf: the console UART ttyAMA0 and
# the virtio consoles hvc0..hvc2): console and this script's diagnostics, the
# job's standard output, its standard error, the exit status line.
#
# On armhf the root is the host's under a layer of armhf programs: busybox's
# applets at their paths, then dash, script and mtd-utils' tools (the host's own
# programs are amd64; its armhf libraries come from Debian's multiarch
# packages).

/bin/busybox mkdir -p /sbin /usr/bin /usr/sbin
/bin/busybox --install -s
export PATH=/bin:/sbin:/usr/bin:/usr/sbin

say() { echo "devvm-init: $*"; }

CTL=/dev/ttyS3 OUT=/dev/ttyS1 ERR=/dev/ttyS2

finish() { # status
    echo "DEVVM_EXIT $1" >&9
    sync
    # isa-debug-exit on port 0xf4 ends QEMU at once.
    printf '\001' | dd of=/dev/port bs=1 seek=244 count=1 2>/dev/null
    poweroff -f
}

die() {
    say "$*"
    echo "DEVVM_SETUP_FAILED $*" >&9
    finish 125
}

mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
# shellcheck source=/dev/null # written by devvm for each run
. /job/config

for m in $MODULES; do
    insmod "/modules/$m" || grep -q "^$(basename "$m" .ko | tr - _) " /proc/modules ||
        die "cannot load module $m"
done

if [ "$ARCH" = armhf ]; then
    OUT=/dev/hvc0 ERR=/dev/hvc1 CTL=/dev/hvc2
    # The consoles come up after their nodes: wait until each is a terminal (up to 20 s).
    i=0
    until { stty -F "$OUT" raw -echo && stty -F "$ERR" raw -echo && stty -F "$CTL" raw -echo; } 2>/dev/null; do
        i=$((i + 1))
        [ $i -lt 200 ] || { say "the virtio consoles do not open"; poweroff -f; }
        sleep 0.1
    done
fi
exec 9>"$CTL"
# Raw, set while held open (the virtio consoles forget their settings on the last close).
stty raw -echo <&9 2>/dev/null

mkdir -p /host /ovl /newroot
mount -t 9p -o trans=virtio,version=9p2000.L,ro,cache=loose,msize=512000 hostroot /host ||
    die "cannot mount the host root"
mount -t tmpfs -o mode=0755 tmpfs /ovl
mkdir -p /ovl/upper /ovl/work
lower=/host
if [ "$ARCH" = armhf ]; then
    lower=/ovl/arm:/host
    mkdir -p /ovl/arm/bin
    cp /bin/busybox /ovl/arm/bin/busybox
    for a in $(busybox --list-full); do
        case $a in bin/busybox | linuxrc) continue ;; esac
        mkdir -p "/ovl/arm/${a%/*}"
        ln -s /bin/busybox "/ovl/arm/$a"
    done
    (cd /userland && find . -type f) | while read -r f; do
        mkdir -p "/ovl/arm/${f%/*}"
        rm -f "/ovl/arm/$f"
        cp "/userland/$f" "/ovl/arm/$f"
    done
fi
mount -t overlay -o lowerdir=$lower,upperdir=/ovl/upper,workdir=/ovl/work overlay /newroot ||
    die "cannot mount the overlay root"

if [ -n "$NAND_ARGS" ]; then
    # shellcheck disable=SC2086
    insmod /modules/kernel/drivers/mtd/nand/raw/nandsim.ko $NAND_ARGS || die "nandsim refused: $NAND_ARGS"
fi
if [ -n "$NOR_ARGS" ]; then
    # shellcheck disable=SC2086
    insmod /modules/kernel/drivers/mtd/devices/mtdram.ko $NOR_ARGS || die "mtdram refused: $NOR_ARGS"
fi

for d in proc sys dev; do
    mount --bind "/$d" "/newroot/$d" || die "cannot bind /$d"
done
mount -t tmpfs -o mode=0755 tmpfs /newroot/run || die "cannot mount /run"
mkdir -p /newroot/dev/pts /newroot/dev/shm
mount -t devpts devpts /newroot/dev/pts 2>/dev/null
mount -t tmpfs -o mode=1777 tmpfs /newroot/dev/shm 2>/dev/null

i=0
for d in $RW_DIRS; do
    mount -t 9p -o trans=virtio,version=9p2000.L,cache=none,msize=512000 "rw$i" "/newroot$d" ||
        die "cannot mount $d read-write"
    i=$((i + 1))
done

cp /job/run.sh /newroot/run/devvm-job.sh

# The job writes into pipes, as on the host, not onto a terminal.
mkfifo /newroot/run/devvm-out /newroot/run/devvm-err
exec 7>"$OUT" 8>"$ERR"
stty raw -echo <&7
stty raw -echo <&8
cat /newroot/run/devvm-out >&7 7>&- 8>&- 9>&- &
outpid=$!
cat /newroot/run/devvm-err >&8 7>&- 8>&- 9>&- &
errpid=$!
exec 7>&- 8>&-
env -i chroot /newroot /bin/sh /run/devvm-job.sh </dev/null 9>&- >/newroot/run/devvm-out 2>/newroot/run/devvm-err
status=$?
# Processes the job left behind end with it (they would keep the output
# pipes open). Kernel threads are kthreadd (2) and its children.
for p in /proc/[0-9]*; do
    pid=${p#/proc/}
    case $pid in 1 | 2 | "$outpid" | "$errpid") continue ;; esac
    ppid=$(sed -n 's/^PPid:[[:space:]]*//p' "$p/status" 2>/dev/null)
    [ -n "$ppid" ] && [ "$ppid" != 2 ] && kill -9 "$pid" 2>/dev/null
done
wait $outpid $errpid
sync
finish "$status"
