#!/usr/bin/env python3
"""A fleet of simulated devices updating at once from one nginx, with faults on the way.

  fleet.py --devices N --devsim BUILD/devsim --fwpack BUILD/fwpack [--flash] [--keep] [--bound SEC]

A switch (a network namespace of its own with the bridge br0, 10.77.0.1/16) holds nginx
(127.0.0.1:8081 there) and the fault proxy in front of it (tests/device/servers/fault_proxy.py,
10.77.0.1:8080). Each device is a devsim device with an eth0 on the bridge (10.77.X.Y/16); all
start together and run

    update -mycloud http://10.77.0.1:8080/f/FAULT/Program.bin all -check -events FILE -sha256 HEX

under /usr/bin/time -v, on a clock ten times faster than real time (libfaketime: the floor's
60 s, Retry-After and the backoff pass ten times faster; --speedup sets the factor: inside the
emulated VM, where the devices' work itself runs many times slower, a smaller factor keeps the
tool's own bounds, its watchdog and the download's idle bound, as far from that work as on a
board). The faults cycle over the devices
(FAULTS below): connections reset, answers cut short, stalls, a slow link, 503 with
Retry-After, and a device given a wrong digest.

With --flash (inside the MTD VM: devvm --nor --nor-size MIB --nor-erase 128 --net, where
/dev/mtd0 is one RAM flash device without partitions) the devices install for real: each gets
a flash of its own, eight partitions carved from /dev/mtd0 (FLASH_LAYOUT below, 9 MiB a device;
nandsim cannot be carved and makes at most 32 partitions), which it sees as /dev/mtd0..mtd7
(devsim --mtd-from). Every partition is filled with a pattern of its own device beforehand; the
devices run the same command without -check and end with the tool's reboot (which would end a
/usr/bin/time around it: the tool's peak memory is the one devsim records for its command).

It holds when every device ends within its bound with the outcome it should have (ok, or the
checksum refusal of a wrong digest, with nothing past the digest check run), every device's
events pass tools/check-events.py, its result file names the same outcome, every request
carries at most one open Range, and nginx sent at most 1.05 times N packages ($bytes_sent of
its access log). Without --flash each device holds the served package in /tmp; with --flash
every partition of every device is read back: the kernel, program and web partitions hold the
package's images followed by erased bytes, every other partition (and all of them after a
wrong digest) still its own pattern. Prints the figures: time to finish all, the slowest
device, peak memory of the tool per device. Exit status 0 when it holds, 1 otherwise (each
fault printed), 2 on bad use.
"""
import argparse
import ctypes
import fcntl
import struct
import glob
import hashlib
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

SOURCE = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", ".."))
PROXY = os.path.join(SOURCE, "tests", "device", "servers", "fault_proxy.py")
CHECK_EVENTS = os.path.join(SOURCE, "tools", "check-events.py")
SERVER_PRIORITY = ["nice", "-n", "-15"]
# How much faster than real time the devices' clock runs (--speedup).
SPEEDUP = 10

# (name, proxy path segment, wrong digest): device i meets FAULTS[i % len(FAULTS)]. The byte
# offsets are those of a package of REFERENCE_SIZE bytes (4 MiB), scaled to the package served.
REFERENCE_SIZE = 4132864
FAULTS = [
    ("plain", "ok,0,0", False),
    ("reset twice", "reset,2,@1500000", False),
    ("cut short", "cut,1,@2000000", False),
    ("stall", "stall,1,@1000000", False),
    ("slow link", "slow,0,400000", False),
    ("503 Retry-After", "busy,2,3", False),
    ("reset thrice early", "reset,3,@200000", False),
    ("wrong digest", "ok,0,0", True),
    ("stall before a byte", "stall,1,0", False),
    ("cut near the end", "cut,1,@3900000", False),
]

# --flash: one device's partitions in 128 KiB erase blocks, mtd0..mtd7 of board profile 0 with
# layout 0's names; the small rows keep layout 0's sizes, the others are cut down to what the
# package needs (the RAM flash holds every byte of every device).
BLOCK = 0x20000
FLASH_LAYOUT = [("chip", 1), ("uboot", 6), ("env", 4), ("config", 8), ("kernel", 32), ("program", 12),
                ("ActiveX", 8), ("backenv", 1)]
DEVICE_BLOCKS = sum(blocks for _name, blocks in FLASH_LAYOUT)
# Partition of each image slot of the package.
SLOT_PART = {3: 4, 4: 5, 5: 6}
BLKPG = 0x1269
BLKPG_ADD_PARTITION = 1


def fault_segment(segment, size):
    kind, count, value = segment.split(",")
    if value.startswith("@"):
        value = str(int(value[1:]) * size // REFERENCE_SIZE)
    return ",".join((kind, count, value))


def run(argv, **kw):
    return subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, **kw)


def in_switch(pid, argv):
    return ["nsenter", "--net=/proc/%d/ns/net" % pid] + argv


def listening(pid, port):
    want = ":%04X" % port
    try:
        with open("/proc/%d/net/tcp" % pid) as f:
            next(f)
            for line in f:
                fields = line.split()
                if fields[1].endswith(want) and fields[3] == "0A":
                    return True
    except OSError:
        pass
    return False


def faketime_lib():
    libs = sorted(glob.glob("/usr/lib/*/faketime/libfaketimeMT.so.1"))
    mine = [lib for lib in libs if "/%s-" % os.uname().machine in lib]
    return mine[0] if mine else None


def package(fwpack, srv, scratch, mib):
    # What an "all" run writes: a kernel of about the asked size, a program and web resources.
    images = {3: ("uImage", mib * 1024 * 1024 - 112 * 1024), 4: ("program.img", 32 * 1024),
              5: ("web.img", 16 * 1024)}
    slots = []
    contents = {}
    for slot, (name, size) in images.items():
        image = os.path.join(scratch, name)
        contents[slot] = os.urandom(size)
        with open(image, "wb") as f:
            f.write(contents[slot])
        slots += ["--slot", "%d=%s" % (slot, image)]
    out = os.path.join(srv, "Program.bin")
    run([fwpack, "create", "-o", out, "--inner", "V2.0.2.0", "--pub", "A0102P01", "--board", "NVR-SIM"]
        + slots)
    with open(out, "rb") as f:
        data = f.read()
    return out, len(data), hashlib.sha256(data).hexdigest(), contents


def proc_mtd():
    """{number: (size, erase size, name)} of /proc/mtd."""
    table = {}
    for line in read("/proc/mtd").splitlines()[1:]:
        dev, size, erase, name = line.split(" ", 3)
        table[int(dev[3:-1])] = (int(size, 16), int(erase, 16), name.strip('"'))
    return table


def carve(devices):
    """Carves each device's partitions from /dev/mtd0; returns its first MTD number, or an error."""
    table = proc_mtd()
    want = devices * DEVICE_BLOCKS * BLOCK
    if list(table) != [0] or table[0][1] != BLOCK or table[0][0] < want:
        return None, ("needs /dev/mtd0 alone, a flash of at least %d MiB in 128 KiB blocks, without partitions "
                      "(devvm --nor --nor-size %d --nor-erase 128); /proc/mtd: %s"
                      % (want >> 20, -(-want >> 20), read("/proc/mtd").strip()))
    fd = os.open("/dev/mtd0", os.O_RDWR | os.O_CLOEXEC)
    try:
        offset = 0
        for _ in range(devices):
            for name, blocks in FLASH_LAYOUT:
                # struct blkpg_partition {long long start, length; int pno; char devname[64], volname[64];}
                part = ctypes.create_string_buffer(struct.pack("qqi64s64s4x", offset, blocks * BLOCK, 0,
                                                               name.encode(), b""))
                fcntl.ioctl(fd, BLKPG, struct.pack("iiiP", BLKPG_ADD_PARTITION, 0, ctypes.sizeof(part),
                                                   ctypes.addressof(part)))
                offset += blocks * BLOCK
    finally:
        os.close(fd)
    table = proc_mtd()
    firsts = [1 + len(FLASH_LAYOUT) * d for d in range(devices)]
    for first in firsts:
        for n, (name, blocks) in enumerate(FLASH_LAYOUT):
            if table.get(first + n) != (blocks * BLOCK, BLOCK, name):
                return None, "mtd%d is not the carved %s: %s" % (first + n, name, table.get(first + n))
    return firsts, None


def pattern(i, n, size):
    """What partition n of device i holds before the run: its own bytes, not erased flash."""
    unit = b"dev%03d mtd%d " % (i, n)
    return (unit * (size // len(unit) + 1))[:size]


def fill(i, first):
    for n, (_name, blocks) in enumerate(FLASH_LAYOUT):
        with open("/dev/mtd%d" % (first + n), "r+b", buffering=0) as f:
            f.write(pattern(i, n, blocks * BLOCK))


def flash_faults(tag, i, first, images):
    """Reads back every partition of device i; images: {partition: bytes} it must hold."""
    faults = []
    for n, (name, blocks) in enumerate(FLASH_LAYOUT):
        size = blocks * BLOCK
        with open("/dev/mtd%d" % (first + n), "rb", buffering=0) as f:
            got = f.read(size)
        if n in images:
            want, what = images[n] + b"\xff" * (size - len(images[n])), "the image, then erased bytes"
        else:
            want, what = pattern(i, n, size), "its pattern from before the run"
        if got != want:
            at = next((k for k in range(min(len(got), len(want))) if got[k] != want[k]), min(len(got), len(want)))
            faults.append("%s: mtd%d (%s, machine mtd%d) does not hold %s: first difference at 0x%x" % (
                tag, n, name, first + n, what, at))
    return faults


def sha256_of(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def events_of(text):
    out = []
    for line in text.splitlines():
        try:
            out.append(json.loads(line))
        except ValueError:
            pass
    return out


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read().decode("utf-8", "replace")
    except OSError:
        return ""


def device_argv(a, root, sw, address, lib, first=None):
    """devsim's words for one device on the switch, on the compressed clock, with /usr/bin/time."""
    argv = [a.devsim, "run", "--quiet", "--keep", root, "--timeout", str(a.bound),
            "--bridge", "%d:br0" % sw, "--address", address,
            "--file", "/usr/bin/time:/usr/bin/time", "--bind", os.path.dirname(lib),
            "--env", "LD_PRELOAD=" + lib, "--env", "FAKETIME=+0 x%d" % a.speedup, "--env", "FAKETIME_NO_CACHE=1"]
    if first is not None:
        argv += ["--mtd-from", str(first)]
    for e in a.env:
        argv += ["--env", e]
    return argv


def peak_rss(root):
    """The tool's peak memory: /usr/bin/time's, or (--flash: the tool is devsim's command, since
    its reboot ends the device and a time around it) the command's that devsim recorded."""
    for line in read(os.path.join(root, "var/devsim/time.txt")).splitlines():
        if "Maximum resident set size" in line:
            return int(line.rsplit(":", 1)[1])
    peak = read(os.path.join(root, "var/devsim/peak")).strip()
    return int(peak) if peak.isdigit() else None


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--devices", type=int, default=100)
    p.add_argument("--package-mib", type=int, default=4, help="package size (the kernel image's slot)")
    p.add_argument("--flash", action="store_true", help="install for real, each device on a flash of its own (MTD VM)")
    p.add_argument("--devsim", required=True)
    p.add_argument("--fwpack", required=True)
    # The download's own bound is 60 minutes, 6 on the clock ten times faster: a device still
    # running at 7 is ended by devsim (a timeout, exit 202) and counts as hanging.
    p.add_argument("--bound", type=int, default=420, help="seconds a device may take (real time)")
    p.add_argument("--speedup", type=int, default=SPEEDUP,
                   help="the devices' clock runs this many times faster than real time (default %d)" % SPEEDUP)
    p.add_argument("--keep", action="store_true", help="keep the scratch directory (also with DEVSIM_KEEP=1)")
    p.add_argument("--env", action="append", default=[], help="NAME=VALUE for the tool (repeatable)")
    p.add_argument("--reference", action="store_true",
                   help="afterwards, curl fetches the package on one more device: its peak memory")
    a = p.parse_args()
    a.keep = a.keep or os.environ.get("DEVSIM_KEEP") == "1"
    kernel_room = dict(FLASH_LAYOUT)["kernel"] * BLOCK
    if a.flash and a.package_mib * 1024 * 1024 > kernel_room:
        print("fleet: --flash takes a package of at most %d MiB (the kernel partition)" % (kernel_room >> 20),
              file=sys.stderr)
        return 2
    if os.geteuid() != 0:
        print("fleet: needs root (network namespaces, devsim)", file=sys.stderr)
        return 2
    lib = faketime_lib()
    if lib is None:
        print("fleet: libfaketime (libfaketimeMT.so.1) is missing", file=sys.stderr)
        return 2

    scratch = tempfile.mkdtemp(prefix="fleet.", dir="/tmp")
    started = time.monotonic()
    srv = os.path.join(scratch, "srv")
    os.makedirs(srv)
    procs = []
    faults = []
    try:
        pkg, size, digest, images = package(a.fwpack, srv, scratch, a.package_mib)
        firsts = [None] * a.devices
        if a.flash:
            firsts, why = carve(a.devices)
            if why:
                print("fleet: " + why, file=sys.stderr)
                return 2
            for i, first in enumerate(firsts):
                fill(i, first)

        # The switch: a network namespace held by a process of its own, with the bridge. The
        # bridge's own address is set: otherwise it takes the lowest of its ports' and changes
        # as devices join, and the devices' neighbour entries for the server go stale.
        holder = subprocess.Popen(["unshare", "--net", "--", "sleep", "infinity"])
        procs.append(holder)
        own = os.readlink("/proc/self/ns/net")
        for _ in range(200):
            try:
                if os.readlink("/proc/%d/ns/net" % holder.pid) != own:
                    break
            except OSError:
                pass
            time.sleep(0.01)
        sw = holder.pid
        for argv in (["ip", "link", "set", "lo", "up"], ["ip", "link", "add", "br0", "address", "02:00:0a:4d:00:01", "type", "bridge"],
                     ["ip", "address", "add", "10.77.0.1/16", "dev", "br0"], ["ip", "link", "set", "br0", "up"]):
            run(in_switch(sw, argv))

        conf = os.path.join(scratch, "nginx.conf")
        access = os.path.join(scratch, "access.log")
        with open(conf, "w") as f:
            f.write("daemon off;\nmaster_process off;\nuser root;\nworker_processes 1;\npid %s/nginx.pid;\n"
                    "error_log %s/nginx-error.log info;\nevents { worker_connections 1024; }\nhttp {\n"
                    "  log_format sent '$remote_addr $status $bytes_sent \"$http_range\"';\n"
                    "  access_log %s sent;\n  client_body_temp_path %s/body;\n  proxy_temp_path %s/proxy;\n"
                    "  fastcgi_temp_path %s/fastcgi;\n  uwsgi_temp_path %s/uwsgi;\n  scgi_temp_path %s/scgi;\n"
                    "  default_type application/octet-stream;\n  sendfile on;\n"
                    "  server { listen 127.0.0.1:8081 sndbuf=32k; root %s; }\n}\n"
                    % ((scratch,) * 2 + (access,) + (scratch,) * 5 + (srv,)))
        # The servers run at a higher priority than the devices: a rollout server is a machine of
        # its own, not one that the devices' work (and, in the VM, its emulation) starves.
        nginx = subprocess.Popen(in_switch(sw, SERVER_PRIORITY + ["/usr/sbin/nginx", "-e", scratch + "/nginx-error.log", "-p", scratch,
                                                "-c", conf]))
        procs.append(nginx)
        proxy_log = os.path.join(scratch, "proxy.log")
        proxy = subprocess.Popen(in_switch(sw, SERVER_PRIORITY + ["python3", PROXY, "--listen", "10.77.0.1:8080", "--upstream",
                                                "127.0.0.1:8081", "--log", proxy_log]))
        procs.append(proxy)
        # A readiness wait, not a bound of the product: in an emulated VM beside other VMs the
        # proxy's interpreter alone can take many seconds to start.
        deadline = time.monotonic() + 180
        while not (listening(sw, 8080) and listening(sw, 8081)):
            for what, proc in (("nginx", nginx), ("the proxy", proxy)):
                if proc.poll() is not None:
                    print("fleet: %s exited with status %d before it listened" % (what, proc.returncode), file=sys.stderr)
                    return 1
            if time.monotonic() > deadline:
                print("fleet: %s not listening after 180 s" % " and ".join(
                    what for what, port in (("nginx", 8081), ("the proxy", 8080)) if not listening(sw, port)), file=sys.stderr)
                return 1
            time.sleep(0.05)

        # The devices, all at once.
        devices = []
        for i in range(a.devices):
            name, segment, wrong = FAULTS[i % len(FAULTS)]
            root = os.path.join(scratch, "dev%03d" % i)
            address = "10.77.%d.%d/16" % (1 + i // 250, 1 + i % 250)
            given = ("0" * 64) if wrong else digest
            timed = [] if a.flash else ["/usr/bin/time", "-v", "-o", "/var/devsim/time.txt"]
            argv = device_argv(a, root, sw, address, lib, firsts[i]) + ["--"] + timed + [
                    "update", "-mycloud", "http://10.77.0.1:8080/f/%s/Program.bin" % fault_segment(segment, size),
                    "all"] + ([] if a.flash else ["-check"]) + ["-events", "/tmp/events.jsonl", "-sha256", given]
            devices.append({"i": i, "fault": name, "wrong": wrong, "root": root, "argv": argv, "first": firsts[i]})
        begin = time.monotonic()
        for d in devices:
            d["out"] = open(os.path.join(scratch, "dev%03d.out" % d["i"]), "w")
            d["start"] = time.monotonic()
            d["proc"] = subprocess.Popen(d["argv"], stdout=d["out"], stderr=subprocess.STDOUT)
        left = list(devices)
        while left:
            for d in list(left):
                if d["proc"].poll() is not None:
                    d["end"] = time.monotonic()
                    d["out"].close()
                    left.remove(d)
                elif time.monotonic() - d["start"] > a.bound + 60:
                    d["proc"].kill()
            time.sleep(0.05)
        finish_all = max(d["end"] for d in devices) - begin
        checks_begin = time.monotonic()

        # Each device's outcome.
        ok_events, refused_events = [], []
        right = refused = 0
        for d in devices:
            faults_before = len(faults)
            tag = "device %d (%s)" % (d["i"], d["fault"])
            want_status, want_result = (252, "checksum") if d["wrong"] else (0, "ok")
            # Without -check a run ends with the tool's reboot (after a refusal too), which ends
            # the device.
            want_end = "reboot" if a.flash else "exit %d" % want_status
            result = read(os.path.join(d["root"], "var/devsim/result")).strip()
            if result != want_end:
                faults.append("%s: ended with '%s', not '%s' (devsim %d): %s" % (
                    tag, result, want_end, d["proc"].returncode,
                    read(os.path.join(scratch, "dev%03d.out" % d["i"]))[-400:]))
            events_path = os.path.join(d["root"], "tmp/events.jsonl")
            (refused_events if d["wrong"] else ok_events).append(events_path)
            events = read(events_path)
            kept = read(os.path.join(d["root"], "var/runtime/log/update_result.json")).strip()
            if '"result":"%s"' % want_result not in kept or kept not in events:
                faults.append("%s: result file '%s' is not the events' result %s" % (tag, kept, want_result))
            held = os.path.join(d["root"], "tmp/Program.bin")
            if a.flash:
                # Every partition read back.
                faults += flash_faults(tag, d["i"], d["first"], {} if d["wrong"] else
                                       {SLOT_PART[slot]: data for slot, data in images.items()})
                if not d["wrong"]:
                    for kind in ("uImage", "program", "activex"):
                        for phase in ("erase", "write"):
                            if not any(e.get("phase") == phase and e.get("kind") == kind and e.get("state") == "end"
                                       and e.get("ok") for e in events_of(events)):
                                faults.append("%s: no %s of %s ended ok in the events" % (tag, phase, kind))
                    if not any(e.get("phase") == "reboot" for e in events_of(events)):
                        faults.append("%s: no reboot phase in the events" % tag)
            elif not d["wrong"] and (not os.path.isfile(held) or sha256_of(held) != digest):
                faults.append("%s: /tmp/Program.bin is not the served package" % tag)
            if d["wrong"]:
                # Refused at the check, before anything else runs; the package is removed.
                if '"phase":"check","state":"end","done":%d,"total":%d,"ok":false' % (size, size) not in events:
                    faults.append("%s: the check did not refuse the package" % tag)
                for phase in ("signature", "erase", "write", "readback", "handover") + (() if a.flash else ("reboot",)):
                    if '"phase":"%s"' % phase in events:
                        faults.append("%s: the phase %s ran after a wrong digest" % (tag, phase))
                # (Without -check the reboot follows, and /tmp goes with it.)
                if not a.flash and os.path.exists(held):
                    faults.append("%s: the refused package stayed in /tmp" % tag)
            rss = peak_rss(d["root"])
            if rss is None:
                faults.append("%s: no peak memory of the tool" % tag)
            d["rss"] = rss
            if len(faults) == faults_before:
                if d["wrong"]:
                    refused += 1
                else:
                    right += 1
        for files, want in ((ok_events, "ok"), (refused_events, "checksum")):
            if files:
                r = subprocess.run([sys.executable, CHECK_EVENTS, "--expect", want] + files, stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT, text=True)
                if r.returncode != 0:
                    faults.append("events do not check out:\n" + r.stdout[-4000:])

        # What went over the wire: at most one open Range per request; nginx's bytes.
        requests = read(proxy_log).splitlines()
        for line in requests:
            ranges = line.split(" ")[3]
            if "|" in ranges or (ranges != "-" and not (ranges.startswith("bytes=") and ranges.endswith("-"))):
                faults.append("request with other than one open Range: " + line)
        sent = 0
        answers = 0
        for line in read(access).splitlines():
            fields = line.split(" ")
            sent += int(fields[2])
            answers += 1
        limit = 1.05 * a.devices * size
        if sent > limit:
            faults.append("nginx sent %d bytes, more than 1.05 x %d packages (%d)" % (sent, a.devices, int(limit)))

        checks = time.monotonic() - checks_begin
        # The reference: curl fetching the same package the same way on one more device.
        reference = None
        if a.reference:
            root = os.path.join(scratch, "reference")
            argv = device_argv(a, root, sw, "10.77.255.1/16", lib, firsts[0]) + [
                "--file", "/usr/bin/curl:/usr/bin/curl", "--", "/usr/bin/time", "-v", "-o", "/var/devsim/time.txt",
                "curl", "-sS", "-o", "/tmp/Program.bin", "http://10.77.0.1:8080/f/ok,0,0/Program.bin"]
            subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT, timeout=a.bound + 60)
            reference = peak_rss(root)
        for pr in (proxy, nginx):
            pr.send_signal(signal.SIGTERM)
            pr.wait(timeout=10)

        slowest = max(devices, key=lambda d: d["end"] - d["start"])
        rss = sorted(d["rss"] for d in devices if d["rss"] is not None)
        print("fleet: %d devices, package %d bytes, clock x%d, %s" % (
            a.devices, size, a.speedup, "installed, each on a flash of its own" if a.flash else "download and check only"))
        print("fleet: time to finish all %.1f s; slowest device %d (%s) %.1f s" % (
            finish_all, slowest["i"], slowest["fault"], slowest["end"] - slowest["start"]))
        print("fleet: %d devices updated right, %d refused the wrong digest cleanly, %d of %d with a fault" % (
            right, refused, a.devices - right - refused, a.devices))
        print("fleet: before the devices %.1f s (package, switch, servers%s), checks afterwards %.1f s" % (
            begin - started, ", flash carved and filled" if a.flash else "", checks))
        by_fault = {}
        for d in devices:
            by_fault.setdefault(d["fault"], []).append(d["end"] - d["start"])
        for name, _seg, _wrong in FAULTS:
            if name in by_fault:
                t = by_fault[name]
                print("fleet:   %-20s %3d devices, %.1f .. %.1f s" % (name, len(t), min(t), max(t)))
        if rss:
            print("fleet: peak memory of the tool per device: min %d KiB, median %d KiB, max %d KiB" % (
                rss[0], int(statistics.median(rss)), rss[-1]))
        if reference is not None:
            print("fleet: reference, curl fetching the same package on a device of its own: %d KiB" % reference)
        print("fleet: nginx sent %d bytes in %d answers = %.4f x %d packages (limit 1.05); %d requests at the proxy"
              % (sent, answers, sent / (a.devices * size), a.devices, len(requests)))
        for f in faults:
            print("fleet: FAULT: " + f)
        print("fleet: %s" % ("holds" if not faults else "%d faults" % len(faults)))
        return 0 if not faults else 1
    finally:
        for pr in reversed(procs):
            if pr.poll() is None:
                pr.kill()
                pr.wait()
        if a.keep:
            print("fleet: scratch kept: " + scratch)
        else:
            shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
