#!/usr/bin/env python3
"""A fleet of simulated devices updating at once from one nginx, with faults on the way.

  fleet.py --devices N --devsim BUILD/devsim --fwpack BUILD/fwpack [--keep] [--bound SEC]

A switch (a network namespace of its own with the bridge br0, 10.77.0.1/16) holds nginx
(127.0.0.1:8081 there) and the fault proxy in front of it (tests/device/servers/fault_proxy.py,
10.77.0.1:8080). Each device is a devsim device with an eth0 on the bridge (10.77.X.Y/16); all
start together and run

    update -mycloud http://10.77.0.1:8080/f/FAULT/Program.bin all -check -events FILE -sha256 HEX

under /usr/bin/time -v, on a clock ten times faster than real time (libfaketime: the floor's
60 s, Retry-After and the backoff pass ten times faster). The faults cycle over the devices
(FAULTS below): connections reset, answers cut short, stalls, a slow link, 503 with
Retry-After, and a device given a wrong digest.

It holds when every device ends within its bound with the outcome it should have (ok, or the
checksum refusal of a wrong digest, with nothing past the digest check run), every device's
events pass tools/check-events.py, its result file names the same outcome, every request
carries at most one open Range, and nginx sent at most 1.05 times N packages ($bytes_sent of
its access log). Prints the figures: time to finish all, the slowest device, peak memory of the
tool per device. Exit status 0 when it holds, 1 otherwise (each fault printed), 2 on bad use.
"""
import argparse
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
SPEEDUP = 10

# (name, proxy path segment, wrong digest): device i meets FAULTS[i % len(FAULTS)].
FAULTS = [
    ("plain", "ok,0,0", False),
    ("reset twice", "reset,2,1500000", False),
    ("cut short", "cut,1,2000000", False),
    ("stall", "stall,1,1000000", False),
    ("slow link", "slow,0,400000", False),
    ("503 Retry-After", "busy,2,3", False),
    ("reset thrice early", "reset,3,200000", False),
    ("wrong digest", "ok,0,0", True),
    ("stall before a byte", "stall,1,0", False),
    ("cut near the end", "cut,1,3900000", False),
]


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
    for slot, (name, size) in images.items():
        image = os.path.join(scratch, name)
        with open(image, "wb") as f:
            f.write(os.urandom(size))
        slots += ["--slot", "%d=%s" % (slot, image)]
    out = os.path.join(srv, "Program.bin")
    run([fwpack, "create", "-o", out, "--inner", "V2.0.2.0", "--pub", "A0102P01", "--board", "NVR-SIM"]
        + slots)
    with open(out, "rb") as f:
        data = f.read()
    return out, len(data), hashlib.sha256(data).hexdigest()


def sha256_of(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read().decode("utf-8", "replace")
    except OSError:
        return ""


def device_argv(a, root, sw, address, lib):
    """devsim's words for one device on the switch, on the compressed clock, with /usr/bin/time."""
    argv = [a.devsim, "run", "--quiet", "--keep", root, "--timeout", str(a.bound),
            "--bridge", "%d:br0" % sw, "--address", address,
            "--file", "/usr/bin/time:/usr/bin/time", "--bind", os.path.dirname(lib),
            "--env", "LD_PRELOAD=" + lib, "--env", "FAKETIME=+0 x%d" % SPEEDUP, "--env", "FAKETIME_NO_CACHE=1"]
    for e in a.env:
        argv += ["--env", e]
    return argv


def peak_rss(path):
    for line in read(path).splitlines():
        if "Maximum resident set size" in line:
            return int(line.rsplit(":", 1)[1])
    return None


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--devices", type=int, default=100)
    p.add_argument("--package-mib", type=int, default=4, help="package size (the kernel image's slot)")
    p.add_argument("--devsim", required=True)
    p.add_argument("--fwpack", required=True)
    # The download's own bound is 60 minutes, 6 on the compressed clock: a device still running
    # at 7 is ended by devsim (a timeout, exit 202) and counts as hanging.
    p.add_argument("--bound", type=int, default=420, help="seconds a device may take (real time)")
    p.add_argument("--keep", action="store_true", help="keep the scratch directory (also with DEVSIM_KEEP=1)")
    p.add_argument("--env", action="append", default=[], help="NAME=VALUE for the tool (repeatable)")
    p.add_argument("--reference", action="store_true",
                   help="afterwards, curl fetches the package on one more device: its peak memory")
    a = p.parse_args()
    a.keep = a.keep or os.environ.get("DEVSIM_KEEP") == "1"
    if os.geteuid() != 0:
        print("fleet: needs root (network namespaces, devsim)", file=sys.stderr)
        return 2
    lib = faketime_lib()
    if lib is None:
        print("fleet: libfaketime (libfaketimeMT.so.1) is missing", file=sys.stderr)
        return 2

    scratch = tempfile.mkdtemp(prefix="fleet.", dir="/tmp")
    srv = os.path.join(scratch, "srv")
    os.makedirs(srv)
    procs = []
    faults = []
    try:
        pkg, size, digest = package(a.fwpack, srv, scratch, a.package_mib)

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
        nginx = subprocess.Popen(in_switch(sw, ["/usr/sbin/nginx", "-e", scratch + "/nginx-error.log", "-p", scratch,
                                                "-c", conf]))
        procs.append(nginx)
        proxy_log = os.path.join(scratch, "proxy.log")
        proxy = subprocess.Popen(in_switch(sw, ["python3", PROXY, "--listen", "10.77.0.1:8080", "--upstream",
                                                "127.0.0.1:8081", "--log", proxy_log]))
        procs.append(proxy)
        deadline = time.monotonic() + 20
        while not (listening(sw, 8080) and listening(sw, 8081)):
            if time.monotonic() > deadline or nginx.poll() is not None or proxy.poll() is not None:
                print("fleet: nginx or the proxy did not start", file=sys.stderr)
                return 1
            time.sleep(0.05)

        # The devices, all at once.
        devices = []
        for i in range(a.devices):
            name, segment, wrong = FAULTS[i % len(FAULTS)]
            root = os.path.join(scratch, "dev%03d" % i)
            address = "10.77.%d.%d/16" % (1 + i // 250, 1 + i % 250)
            given = ("0" * 64) if wrong else digest
            argv = device_argv(a, root, sw, address, lib) + [
                    "--", "/usr/bin/time", "-v", "-o", "/var/devsim/time.txt",
                    "update", "-mycloud", "http://10.77.0.1:8080/f/%s/Program.bin" % segment, "all", "-check",
                    "-events", "/tmp/events.jsonl", "-sha256", given]
            devices.append({"i": i, "fault": name, "wrong": wrong, "root": root, "argv": argv})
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

        # Each device's outcome.
        ok_events, refused_events = [], []
        for d in devices:
            tag = "device %d (%s)" % (d["i"], d["fault"])
            want_status, want_result = (252, "checksum") if d["wrong"] else (0, "ok")
            result = read(os.path.join(d["root"], "var/devsim/result")).strip()
            if result != "exit %d" % want_status:
                faults.append("%s: ended with '%s', not 'exit %d' (devsim %d): %s" % (
                    tag, result, want_status, d["proc"].returncode,
                    read(os.path.join(scratch, "dev%03d.out" % d["i"]))[-400:]))
            events_path = os.path.join(d["root"], "tmp/events.jsonl")
            (refused_events if d["wrong"] else ok_events).append(events_path)
            events = read(events_path)
            kept = read(os.path.join(d["root"], "var/runtime/log/update_result.json")).strip()
            if '"result":"%s"' % want_result not in kept or kept not in events:
                faults.append("%s: result file '%s' is not the events' result %s" % (tag, kept, want_result))
            held = os.path.join(d["root"], "tmp/Program.bin")
            if not d["wrong"] and (not os.path.isfile(held) or sha256_of(held) != digest):
                faults.append("%s: /tmp/Program.bin is not the served package" % tag)
            if d["wrong"]:
                # Refused at the check, before anything else runs; the package is removed.
                if '"phase":"check","state":"end","done":%d,"total":%d,"ok":false' % (size, size) not in events:
                    faults.append("%s: the check did not refuse the package" % tag)
                for phase in ("signature", "erase", "write", "readback", "handover", "reboot"):
                    if '"phase":"%s"' % phase in events:
                        faults.append("%s: the phase %s ran after a wrong digest" % (tag, phase))
                if os.path.exists(held):
                    faults.append("%s: the refused package stayed in /tmp" % tag)
            rss = peak_rss(os.path.join(d["root"], "var/devsim/time.txt"))
            if rss is None:
                faults.append("%s: no peak memory from /usr/bin/time" % tag)
            d["rss"] = rss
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

        # The reference: curl fetching the same package the same way on one more device.
        reference = None
        if a.reference:
            root = os.path.join(scratch, "reference")
            argv = device_argv(a, root, sw, "10.77.255.1/16", lib) + [
                "--file", "/usr/bin/curl:/usr/bin/curl", "--", "/usr/bin/time", "-v", "-o", "/var/devsim/time.txt",
                "curl", "-sS", "-o", "/tmp/Program.bin", "http://10.77.0.1:8080/f/ok,0,0/Program.bin"]
            subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT, timeout=a.bound + 60)
            reference = peak_rss(os.path.join(root, "var/devsim/time.txt"))
        for pr in (proxy, nginx):
            pr.send_signal(signal.SIGTERM)
            pr.wait(timeout=10)

        slowest = max(devices, key=lambda d: d["end"] - d["start"])
        rss = sorted(d["rss"] for d in devices if d["rss"] is not None)
        print("fleet: %d devices, package %d bytes, clock x%d" % (a.devices, size, SPEEDUP))
        print("fleet: time to finish all %.1f s; slowest device %d (%s) %.1f s" % (
            finish_all, slowest["i"], slowest["fault"], slowest["end"] - slowest["start"]))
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
