#!/usr/bin/env python3
"""Splits the time of one traced update run into the steps the run must take and the rest.

Reads an strace log (strace -f -ttt -e trace=execve,clock_nanosleep,nanosleep) of one
`update ... all` run and prints a Markdown table: the raw flash commands (flash_eraseall,
nandwrite), the prescribed waits (the collector kills, the 1 s pauses, the watchdog's last
poll, the instance count's shells) and the rest (the self-copy, the other shell lines, the
program's own work between commands, most of it the package checksum). Following every new
process costs strace time of its own: given the untraced run's time (the hyperfine figure of the
update less the simulated device's start-up), both totals are shown.
    flash_speed_split.py TRACE [UNTRACED_SECONDS]
"""
import re
import sys

LINE = re.compile(r"^(\d+)\s+(\d+\.\d+)\s+(.*)$")
EXECVE = re.compile(r'execve\("([^"]*)", \[(.*?)\]')
SLEEP = re.compile(r"(clock_)?nanosleep\(.*tv_sec=(\d+), tv_nsec=(\d+)")


def words(argv_text):
    return re.findall(r'"((?:[^"\\]|\\.)*)"', argv_text)


def classify(argv):
    line = " ".join(argv[2:]) if argv[:2] == ["sh", "-c"] else " ".join(argv)
    if "jffs2_gcd" in line:
        return "wait: collector kills (killall -9 jffs2_gcd_mtdN)"
    if line.startswith("pidof ") or line in ("cat /tmp/psResult", "rm -rf /tmp/psResult"):
        return "wait: instance count's shells (pidof, cat, rm)"
    if "flash_eraseall" in line or "nandwrite" in line:
        return "flash: erases and writes"
    if line.startswith("cp ") and line.endswith("/tmp/memupdate"):
        return "rest: self-copy to /tmp/memupdate"
    if line.startswith("cp ") and line.endswith("/tmp/busybox"):
        return "rest: copy of the running tool to /tmp/busybox"
    if line.startswith("killall daemon"):
        return "rest: stop of the recorder (killall daemon core)"
    return "rest: other shell lines (" + line.split(" ")[0] + ")"


def main(path, untraced=None):
    first = {}       # pid -> first timestamp seen
    exits = {}       # pid -> exit timestamp
    execs = {}       # pid -> (timestamp, argv) of its first execve
    sleeping = {}    # tid -> (start, seconds)
    sleeps = []      # (tid, start, end)
    main_pid = None
    for raw in open(path, encoding="utf-8", errors="replace"):
        m = LINE.match(raw.rstrip("\n"))
        if not m:
            continue
        pid, ts, rest = int(m.group(1)), float(m.group(2)), m.group(3)
        first.setdefault(pid, ts)
        if main_pid is None:
            main_pid = pid
        e = EXECVE.search(rest)
        if e and pid not in execs and " = 0" in rest or (e and pid not in execs and "<unfinished" in rest):
            execs[pid] = (ts, words(e.group(2)))
        s = SLEEP.search(rest)
        if s and not rest.startswith("<..."):
            sleeping[pid] = (ts, int(s.group(2)))
            if rest.endswith(") = 0"):
                sleeps.append((pid, ts, ts + int(s.group(2))))
                sleeping.pop(pid)
        elif "nanosleep resumed>" in rest and pid in sleeping:
            sleeps.append((pid, sleeping.pop(pid)[0], ts))
        if rest.startswith("+++ exited") or rest.startswith("+++ killed"):
            exits[pid] = ts
    start = execs[main_pid][0]
    total = exits[main_pid] - start
    threads = [p for p in first if p != main_pid and p not in execs]
    # The commands the program starts: every shell line ("sh -c"), and each program started
    # without a shell (the flash tools) outside the shell lines; what a shell starts is its own.
    spans = sorted((execs[p][0], exits.get(p, execs[p][0]), p) for p in execs if p != main_pid)
    shells = [(b, e) for b, e, p in spans if execs[p][1][:2] == ["sh", "-c"]]
    top = [(b, e, p) for b, e, p in spans
           if execs[p][1][:2] == ["sh", "-c"] or not any(sb < b <= se for sb, se in shells)]
    rows = {}
    for begin, end, pid in top:
        key = classify(execs[pid][1])
        n, t = rows.get(key, (0, 0.0))
        rows[key] = (n + 1, t + end - begin)
    for tid, begin, end in sleeps:
        if tid in threads and end - begin >= 0.9:
            n, t = rows.get("wait: 1 s pauses", (0, 0.0))
            rows["wait: 1 s pauses"] = (n + 1, t + end - begin)
    worker_end = max((exits[t] for t in threads if t in exits), default=exits[main_pid])
    rows["wait: watchdog's last poll (worker done to exit)"] = (1, exits[main_pid] - worker_end)
    # The longest stretch of the worker without a command or a pause: the package checksum.
    busy = sorted([(b, e) for b, e, _ in top] +
                  [(b, e) for tid, b, e in sleeps if tid in threads and e - b >= 0.9])
    # The stretch from the program's start to its first command counts like any other: in a
    # local run the package is read and checked there, before anything is started.
    longest = busy[0][0] - start if busy else total
    reached = busy[0][1] if busy else start
    gaps = [(busy[0][0] - start, start, "program start")] if busy else [(total, start, "program start")]
    for b, e in busy[1:]:
        longest = max(longest, b - reached)
        gaps.append((b - reached, reached, ""))
        reached = max(reached, e)
    rows["rest: longest stretch without a command (the package checksum)"] = (1, longest)
    accounted = sum(t for _, t in rows.values())
    rows["rest: the program's other work (start-ups, forks, reads, between commands)"] = (1, total - accounted)

    flash = rows.get("flash: erases and writes", (0, 0.0))[1]
    waits = sum(t for k, (_, t) in rows.items() if k.startswith("wait:"))
    rest = sum(t for k, (_, t) in rows.items() if k.startswith("rest:"))
    print("| step | count | seconds |")
    print("|---|---:|---:|")
    for key in sorted(rows, key=lambda k: (k.split(":")[0] != "flash", k.split(":")[0], k)):
        n, t = rows[key]
        print(f"| {key} | {n} | {t:.3f} |")
    print(f"| **total** | | **{total:.3f}** |")
    print()
    print(f"raw flash {flash:.3f} s; prescribed waits {waits:.3f} s; rest {rest:.3f} s "
          f"= {100.0 * rest / flash if flash else 0:.1f} % of the raw flash time")
    if untraced is not None:
        print(f"the same run untraced (hyperfine, less the device's start-up): {untraced:.3f} s; "
              f"traced: {total:.3f} s")
    print()
    print("longest stretches without a command or pause (seconds after the start):")
    for gap, at, _ in sorted(gaps, reverse=True)[:6]:
        print(f"  {gap:.3f} s at +{at - start:.3f} s")
    print(f"  ({len(gaps)} stretches, {sum(g for g, _, _ in gaps):.3f} s in all)")


if __name__ == "__main__":
    main(sys.argv[1], float(sys.argv[2]) if len(sys.argv) > 2 else None)
