#!/bin/sh
# What verifying every byte costs, in the MTD test VM, on a 100 MiB package (kernel 6 MiB,
# program 90 MiB, web 4 MiB):
#  1. an "all" update on the simulated device (one read of the package, private copies, writes,
#     read-back of every partition) against the device's own tools doing the same erases and
#     writes from the same package (the write alone), and the device's start-up, in one hyperfine
#     run; and, per partition, the write alone (mtd-utils' nandwrite) against the update's
#     read-back of it (readback_bench) and a plain read of the same range;
#  2. bytes read from the package source per byte written, counted over every process of the run
#     (strace of every read, pread, copy_file_range and sendfile on a descriptor of the package):
#     a plain package, a package with the update tool (hand-over), and the hand-over from a source
#     that is not a RAM file system (the VM's overlay root, so the package is relocated to /tmp).
#   bench/package_integrity_bench.sh BUILD_DIR [RUNS]
# The device's /tmp is 256 MiB here (the board's is 64 MiB), so that the 100 MiB package can be
# relocated for the third case at all.
# Needs root, the VM kernel (tools/setup.d/50-vm-kernel.sh), hyperfine and strace. Nothing is
# written on the host: the work directories live in the guest's RAM.
set -eu
BUILD=$(cd "$1" && pwd)
RUNS=${2:-3}
HERE=$(cd "$(dirname "$0")" && pwd)
SRC=$(cd "$HERE/.." && pwd)

if [ "${INTEGRITY_BENCH_INSIDE:-}" != 1 ]; then
    "$SRC/tests/device/vm/devvm" --nand --mem 2G --smp 2 --timeout 3600 \
        --env INTEGRITY_BENCH_INSIDE=1 -- sh "$0" "$BUILD" "$RUNS"
    exit $?
fi

W=$(mktemp -d /dev/shm/integrity_bench.XXXXXX)
ROOTPKG=$(mktemp -d /root/integrity_pkg.XXXXXX) # the overlay root: no RAM file system
cd "$W"
MIB=1048576
HF="hyperfine --style basic --warmup 1"

head -c $((6 * MIB)) /dev/urandom > kernel.img
head -c $((90 * MIB)) /dev/urandom > program.img
head -c $((4 * MIB)) /dev/urandom > web.img
"$BUILD/fwpack" create -o Program.bin --inner V5.0.0.1 --pub A0101P02 --board NVR-SIM --slots 11 \
    --slot 3=kernel.img --slot 4=program.img --slot 5=web.img >/dev/null
mkdir -p tool
"$BUILD/fwpack" create -o tool/Program.bin --inner V5.0.0.1 --pub A0101P02 --board NVR-SIM --slots 11 \
    --slot 3=kernel.img --slot 4=program.img --slot 5=web.img --slot 8="$BUILD/update" >/dev/null
cp tool/Program.bin "$ROOTPKG/Program.bin"
WRITTEN=$(( (6 + 90 + 4) * MIB ))

# The same erases and writes with the device's tools, straight from the package, no read-back.
cat > device_raw.sh <<'SH'
#!/bin/sh
set -e
cp /usr/bin/update /tmp/busybox
P=/mnt/pkg/Program.bin
/tmp/busybox flash_eraseall /dev/mtd4 >/dev/null
/usr/sbin/nandwrite -p /dev/mtd4 -g 4096 -l 6291456 -m $P
/tmp/busybox flash_eraseall /dev/mtd5 >/dev/null
/usr/sbin/nandwrite -o /dev/mtd5 -g 6295552 -l 94371840 -m $P
/tmp/busybox flash_eraseall /dev/mtd6 >/dev/null
/usr/sbin/nandwrite -o /dev/mtd6 -g 100667392 -l 4194304 -m $P
SH
DEVSIM="$BUILD/devsim run --quiet --tmp-size 256M --file $W/Program.bin:/mnt/pkg/Program.bin --file $W/device_raw.sh:/tmp/device_raw.sh"
$HF --runs "$RUNS" --export-markdown update.md --export-json update.json \
    -n "update all (100 MiB, read-back)" "$DEVSIM -- update -local /mnt/pkg all -w -loop" \
    -n "device tools erase+write (no read-back)" "$DEVSIM -- /bin/sh /tmp/device_raw.sh" \
    -n "device start-up only" "$DEVSIM -- /bin/true" >/dev/null
cat update.md
echo

# Traced inside the device: every read of the run, with the path of its descriptor.
# One traced plain run: writes against read-backs, and the bytes read from the package.
$DEVSIM --bind /usr/bin/strace --keep "$W/dev-plain" -- strace -f --seccomp-bpf -ttt -y -s 0 -e trace=read,pread64,readv,preadv,preadv2,copy_file_range,sendfile -o /tmp/trace update -local /mnt/pkg all -w -loop \
    >/dev/null 2>&1 || true
# The hand-over, the package in the device's RAM (no relocation).
"$BUILD/devsim" run --quiet --tmp-size 256M --file "$W/tool/Program.bin:/mnt/pkg/Program.bin" --bind /usr/bin/strace \
    --keep "$W/dev-handover" -- strace -f --seccomp-bpf -ttt -y -s 0 -e trace=read,pread64,readv,preadv,preadv2,copy_file_range,sendfile -o /tmp/trace update -local /mnt/pkg all -w >/dev/null 2>&1 || true
# The hand-over from a directory that is no RAM file system: relocated to /tmp in the same read.
"$BUILD/devsim" run --quiet --tmp-size 256M --bind "$ROOTPKG" --bind /usr/bin/strace --keep "$W/dev-reloc" -- \
    strace -f --seccomp-bpf -ttt -y -s 0 -e trace=read,pread64,readv,preadv,preadv2,copy_file_range,sendfile -o /tmp/trace update -local "$ROOTPKG" all -w >/dev/null 2>&1 || true

python3 - "$W" "$WRITTEN" <<'PY'
import re, sys
w, written = sys.argv[1], int(sys.argv[2])
LINE = re.compile(r"^(\d+)\s+(\d+\.\d+)\s+(.*)$")
IO = re.compile(r"^(read|pread64|readv|preadv|preadv2|copy_file_range|sendfile)\((\d+)<([^>]*)>.*\)\s+=\s+(\d+)")
EXEC = re.compile(r'^execve\("([^"]*)"')
def parse(path):
    src, reloc, events = 0, 0, []
    unfinished = {}
    for raw in open(path, errors="replace"):
        m = LINE.match(raw.rstrip("\n"))
        if not m:
            continue
        pid, ts, rest = int(m.group(1)), float(m.group(2)), m.group(3)
        if "<unfinished ...>" in rest:
            unfinished[pid] = rest.split("<unfinished")[0]
            continue
        if rest.startswith("<... ") and pid in unfinished:
            rest = unfinished.pop(pid) + rest.split("resumed>", 1)[1]
        io = IO.match(rest)
        if io:
            fdpath, n = io.group(3), int(io.group(4))
            if fdpath.endswith("/Program.bin") and not fdpath.startswith("/tmp/"):
                src += n
            elif fdpath == "/tmp/Program.bin":
                reloc += n
        e = EXEC.match(rest)
        if e and " = 0" in rest:
            events.append((ts, pid, e.group(1)))
        if rest.startswith("+++ exited") or rest.startswith("exit_group"):
            events.append((ts, pid, "exit"))
    return src, reloc, events
print("| run | bytes read from the package source per byte written | from the copy in /tmp |")
print("|---|---:|---:|")
for name, label in (("plain", "plain package, no hand-over"), ("handover", "hand-over, package in RAM"),
                    ("reloc", "hand-over, package on a file system that is no RAM disk")):
    try:
        src, reloc, _ = parse(f"{w}/dev-{name}/tmp/trace")
    except OSError:
        print(f"| {label} | (no trace) | |")
        continue
    print(f"| {label} | {src / written:.2f} | {reloc / written:.2f} |")
PY

# The read-back against the write, partition by partition: mtd-utils' nandwrite of the image
# (the write alone), then the read-back the update does after it (UPDATE_ReadBackCompare) and a
# plain read of the same range, in one program (readback_bench).
for part in 4:kernel.img 5:program.img 6:web.img; do
    n=${part%%:*}
    img=${part#*:}
    /usr/sbin/flash_erase -q "/dev/mtd$n" 0 0
    T0=$(date +%s.%N)
    /usr/sbin/nandwrite -q -p "/dev/mtd$n" "$W/$img"
    T1=$(date +%s.%N)
    python3 -c "import sys; print(f'write of {sys.argv[3]} to /dev/mtd{sys.argv[4]}: {float(sys.argv[2]) - float(sys.argv[1]):.3f} s')" \
        "$T0" "$T1" "$img" "$n"
    "$BUILD/readback_bench" "/dev/mtd$n" "$W/$img"
done
