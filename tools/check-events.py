#!/usr/bin/env python3
"""Checks the events of update runs (update -events FILE) against tools/events.schema.json.

  check-events.py [--expect RESULT] FILE...

Every line must be one JSON object valid under the schema; within a stage of a process the
bytes done of a phase never fall, and each of its progress lines shows a rise; each run
(from a start line of a stage other than the package's tool's, which runs inside its caller's
run) has exactly one result line, its last line. With --expect, the last result line of each
file must name RESULT.
Exit status 0 when everything holds; otherwise each fault is printed, and the status is 1.
"""
import argparse
import json
import os
import sys

import jsonschema

SCHEMA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "events.schema.json")


def check(path, schema, expect):
    faults = []
    validator = jsonschema.Draft202012Validator(schema)
    done = {}      # (pid, phase, kind) -> bytes done last shown
    shown = {}     # (pid, phase, kind) -> bytes done of the last progress line
    results = {}   # pid -> result line
    last = None
    runs = []      # [first line number, result line numbers, last line number] of each run
    with open(path, "rb") as f:
        lines = f.read().split(b"\n")
    if lines and lines[-1] == b"":
        lines.pop()
    if not lines:
        faults.append("%s: no events" % path)
    for n, raw in enumerate(lines, 1):
        where = "%s:%d" % (path, n)
        try:
            ev = json.loads(raw.decode("utf-8"))
        except (UnicodeDecodeError, ValueError) as e:
            faults.append("%s: not JSON: %s" % (where, e))
            continue
        for err in validator.iter_errors(ev):
            faults.append("%s: %s" % (where, err.message))
        if not isinstance(ev, dict):
            continue
        pid = ev.get("pid")
        if not runs or (ev.get("event") == "start" and ev.get("stage") != "package"):
            runs.append([n, [], n])
            done, shown, results = {}, {}, {}  # a process id may come again in the next run
        runs[-1][2] = n
        if pid in results:
            faults.append("%s: line after the result of process %s" % (where, pid))
        if ev.get("event") == "phase":
            key = (pid, ev.get("phase"), ev.get("kind"))
            if ev.get("state") == "begin":
                done[key] = -1
                shown.pop(key, None)
            if ev.get("state") == "progress":
                # At most one a second is paced on the monotonic clock, which the lines do not
                # carry (ts is the wall clock): here only that a phase's progress lines are
                # distinct rises (the pacing: the events unit test, on a clock seam).
                if key in shown and ev.get("done") == shown[key]:
                    faults.append("%s: progress line repeats %s" % (where, ev.get("done")))
                shown[key] = ev.get("done")
            if ev.get("state") != "begin" and "done" in ev:
                if ev["done"] < done.get(key, -1):
                    faults.append("%s: progress fell from %d to %d" % (where, done[key], ev["done"]))
                done[key] = ev["done"]
                if "total" in ev and ev["done"] > ev["total"]:
                    faults.append("%s: done %d above total %d" % (where, ev["done"], ev["total"]))
        elif ev.get("event") == "result":
            results[pid] = ev
            last = ev
            runs[-1][1].append(n)
    for first, result_lines, end in runs:
        if len(result_lines) != 1:
            faults.append("%s:%d: the run has %d result lines %s, not one" % (path, first, len(result_lines), result_lines))
        elif result_lines[0] != end:
            faults.append("%s:%d: line after the run's result" % (path, end))
    if expect is not None and (last is None or last.get("result") != expect):
        faults.append("%s: last result %s, expected %s" % (path, last and last.get("result"), expect))
    return faults


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--expect")
    p.add_argument("files", nargs="+")
    a = p.parse_args()
    with open(SCHEMA) as f:
        schema = json.load(f)
    jsonschema.Draft202012Validator.check_schema(schema)
    faults = []
    for path in a.files:
        faults += check(path, schema, a.expect)
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
