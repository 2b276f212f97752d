#!/usr/bin/python3
"""A stand-in for the conformance kit with the kit's command line, JSON
result and exit status, for the grading tests: its cases are fixed names,
and each case's verdict is what the program under test prints when run
with KIV_FAKE_CASE set to the case's name ("VERDICT|what was seen", then lines
that make the run slow or faulty, below; or "crash|MESSAGE": it prints the
message and ends with status 3). On
SIGTERM it ends the program it runs (its whole group) and exits, as the
kit does."""

import argparse
import ctypes
import json
import os
import re
import signal
import socket
import subprocess
import sys
import time

SOURCE_DIR = os.environ.get("KIV_SOURCE_DIR") or os.path.normpath(
    os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tools", "conform"))
from kivconform import VERSION  # noqa: E402

CASES = {
    "client": ["every datagram has a 15-byte header", "the SYN is sent again after a silent round",
               "the sequence bit alternates"],
    "server": ["the SYN-ACK is sent again each period", "a repeat is acknowledged again",
               "the delivered lines equal the input"],
}
running = None
doc = args = None


def duration_us(text):
    m = re.fullmatch(r"(\d+)(s|ms|us)", text)
    if not m:
        raise argparse.ArgumentTypeError("not a duration: %r" % text)
    return int(m.group(1)) * {"s": 1000000, "ms": 1000, "us": 1}[m.group(2)]


def on_term(signum, _frame):
    """As the kit: the program ended, a result saying "interrupted"."""
    if running is not None:
        try:
            os.killpg(running.pid, signal.SIGKILL)
        except OSError:
            pass
    if doc is not None and args.json:
        # As the kit: its settings list only the cases it finished.
        doc["error"] = "interrupted"
        doc["settings"]["cases"] = [c["name"] for c in doc["cases"]]
        with open(args.json, "w") as f:
            json.dump(doc, f)
    os._exit(1)


def start(path, case):
    def child():
        ctypes.CDLL(None).prctl(1, signal.SIGKILL)
    return subprocess.Popen([path], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            env=dict(os.environ, KIV_FAKE_CASE=case), start_new_session=True, preexec_fn=child)


def main():
    global running, doc, args
    # KIV_FAKE_STUBBORN: a kit that does not stop on SIGTERM.
    signal.signal(signal.SIGTERM, signal.SIG_IGN if os.environ.get("KIV_FAKE_STUBBORN") else on_term)
    ap = argparse.ArgumentParser(prog="fakekit")
    ap.add_argument("role", choices=["client", "server"])
    ap.add_argument("path")
    ap.add_argument("--json")
    ap.add_argument("--junit")
    ap.add_argument("--keep")
    ap.add_argument("--level", type=int, choices=[1, 2, 3, 4], default=4)
    ap.add_argument("--period", type=duration_us, default=5000000)
    ap.add_argument("--speed", default="auto")
    ap.add_argument("--cases")
    ap.add_argument("--strict-traces", action="store_true")
    ap.add_argument("--max-time")
    ap.add_argument("--jobs", type=int)
    ap.add_argument("--folder")
    ap.add_argument("--require-isolation", action="store_true")
    args = ap.parse_args()
    if os.environ.get("KIV_FAKE_REFUSE"):
        ap.error("refused, as asked")
    cases = CASES[args.role]
    if args.cases:
        wanted = args.cases.split(",")
        cases = [c for c in cases if c in wanted]
    t0 = time.monotonic()
    doc = {"kit": "kiv-tcp-conform", "kit_version": VERSION, "role": args.role,
           "program": os.path.abspath(args.path), "speed_used": 20, "speed_note": "",
           "isolation": ["none: a stand-in"], "faults": [], "host": socket.gethostname(),
           "isolation_weaker": [],
           "cases": [], "error": None,
           "settings": {"level": args.level, "period_us": args.period,
                        "speed": args.speed if args.speed == "auto" else int(args.speed),
                        "strict_traces": args.strict_traces, "cases": cases}}
    kept = []
    for case in cases:
        try:
            running = start(args.path, case)
        except OSError as e:
            doc["error"] = "the program could not be started: %s" % e.strerror
            doc["cases"] = doc["settings"]["cases"] = []  # as the kit: no case was run
            break
        out, _ = running.communicate()
        running = None
        # A line per case: VERDICT|seen, then any of "x1|why" (the program
        # ran at x1) and "fault|RUN|what" (a fault of the whole run RUN).
        lines = out.decode("utf-8", "surrogateescape").strip().splitlines() or [""]
        verdict, _, seen = lines[0].partition("|")
        if verdict == "crash":
            # A kit that dies on the program's output, its message in its log.
            sys.stdout.buffer.write(seen.encode("utf-8", "surrogateescape") + b"\n")
            sys.stdout.flush()
            os._exit(3)
        for extra in lines[1:]:
            what, _, why = extra.partition("|")
            if what == "x1":
                doc.update(speed_used=1, speed_note="the program does not follow x20 (%s): run at x1" % why)
            elif what == "fault":
                run, _, fault = why.partition("|")
                if not any(f["run"] == run for f in doc["faults"]):
                    doc["faults"].append({"run": run, "fault": fault})
        doc["cases"].append({"name": case, "verdict": verdict, "expected": "as the rule says", "seen": seen,
                             "bytes": "0001" if verdict == "fail" else None, "seconds": 0.01})
        if args.keep:
            # As the kit keeps a run: its folder, and a page where it failed.
            folder = os.path.join(args.keep, "run-%d" % len(doc["cases"]))
            os.makedirs(folder, exist_ok=True)
            if verdict == "fail":
                with open(os.path.join(folder, "run.html"), "w") as f:
                    f.write("<!DOCTYPE html><title>the run of %s</title><h1>the run</h1>\n" % case)
            kept.append({"name": case, "verdict": verdict, "folder": folder})
    if args.keep:
        os.makedirs(args.keep, exist_ok=True)
        with open(os.path.join(args.keep, "cases.json"), "w") as f:
            json.dump(kept, f)
    doc["wall_s"] = round(time.monotonic() - t0, 3)
    doc["ended_at"] = time.time()
    doc["summary"] = {v: sum(c["verdict"] == v for c in doc["cases"]) for v in ("pass", "fail", "note", "not reached")}
    print("%s %s: %s" % (args.role, args.path, doc["summary"]))
    if args.json:
        with open(args.json + ".tmp", "w") as f:
            json.dump(doc, f, indent=2, sort_keys=True)
        os.replace(args.json + ".tmp", args.json)
    return 1 if doc["error"] or doc["summary"]["fail"] else 0


sys.exit(main())
