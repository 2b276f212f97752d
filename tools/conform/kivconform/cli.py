"""kiv-tcp-conform: the command. `client PATH` and `server PATH` check one
program in one role; `grade` and `merge` (the class's gradebook) live in
kivconform.grade and are reached from here."""

from __future__ import annotations

import argparse
import json
import os
import re
import socket
import sys
import time
from xml.sax.saxutils import escape as xml_escape, quoteattr

from . import KIT, VERSION, escape, kit, sandbox

PROG = os.environ.get("KIV_CONFORM_PROG", "kiv-tcp-conform")
USAGE = "%s client|server PATH [options]  |  %s grade DIR --out OUT [options]  |  %s merge OUT" % (PROG, PROG, PROG)

EPILOG = """\
Checks a KIV-TCP client or server from the outside: each case runs the
program in a network namespace of its own, against the reference (the lab's
side program) playing the other role, steered by its own scripted drops and
delays; the verdict comes from a capture of the loopback, the program's
output and its exit status. The program runs under bubblewrap with bounded
memory, processes, CPU time and output (what is weaker on this host is said).

Verdicts: pass; fail (what was expected, what was seen, the datagram's bytes
where the fault is on the wire); note (allowed, with its cost); not reached
(the steering did not happen, and why).

Exit status: 0 no case failed; 1 a case failed or could not run; 2 bad options.

Examples:
  %(prog)s client build/demo/client
  %(prog)s server ./my_server --level 2 --period 1s --json out/server.json
  %(prog)s client ./client --keep out/conform --cases "the open is SYN, SYN-ACK, ACK"
""" % {"prog": PROG}


class Parser(argparse.ArgumentParser):
    def error(self, message):
        sys.stderr.write("%s: %s\nusage: %s\nRun '%s --help' for the options.\n" % (PROG, message, USAGE, PROG))
        sys.exit(2)


def duration(text: str) -> float:
    m = re.fullmatch(r"(\d+(?:\.\d+)?)(us|ms|s|min)", text.strip())
    if not m:
        raise argparse.ArgumentTypeError("%r is not a duration with its unit (5s, 250ms, 500us)" % text)
    v = float(m.group(1)) * {"us": 1e-6, "ms": 1e-3, "s": 1.0, "min": 60.0}[m.group(2)]
    if v <= 0:
        raise argparse.ArgumentTypeError("a duration must be more than 0")
    return v


def speed(text: str) -> str:
    if text == "auto" or (text.isdigit() and 1 <= int(text) <= 1000):
        return text
    raise argparse.ArgumentTypeError("%r: auto or a whole factor 1..1000" % text)


def add_kit_options(p: argparse.ArgumentParser) -> None:
    g = p.add_argument_group("kit options")
    g.add_argument("--level", type=int, choices=[2, 3, 4], default=4, help="the level the program was built for (default 4)")
    g.add_argument("--period", type=duration, default=5.0, metavar="D", help="its period (default 5s)")
    g.add_argument("--speed", type=speed, default="auto", metavar="auto|N",
                   help="acceleration under libfaketime: auto tries x20 (never a real period below 50ms) "
                        "and falls back to x1 when the program does not follow")
    g.add_argument("--cases", metavar="LIST", help="only these cases: names (or run names) separated by commas")
    g.add_argument("--strict-traces", action="store_true", help="every line printed must be one of docs/traces.md")
    g.add_argument("--json", metavar="FILE", help="the results as JSON")
    g.add_argument("--junit", metavar="FILE", help="the results as JUnit XML")
    g.add_argument("--keep", metavar="DIR", help="keep each run's folder (capture, outputs, the reference's records)")
    g.add_argument("--jobs", type=int, default=4, metavar="N", help="runs side by side (default 4)")
    g.add_argument("--folder", metavar="DIR",
                   help="the student's own folder: the program must lie in it, links and all (default: the folder "
                        "PATH names); the cage shows the program this folder only")
    g.add_argument("--require-isolation", action="store_true",
                   help="refuse to run where the cage is weaker than it should be (no uid of its own, no "
                        "bubblewrap, a cgroup or a limit missing)")
    g.add_argument("--max-time", type=duration, metavar="D",
                   help="time bound of one run (default: 60 periods of the program, in real time, plus 5s)")


def build_parser() -> argparse.ArgumentParser:
    p = Parser(prog=PROG, usage=USAGE, description=__doc__.split("\n\n")[0].replace("\n", " "), epilog=EPILOG,
               formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--version", action="version", version="%s %s" % (KIT, VERSION))
    p.add_argument("role", choices=["client", "server"], metavar="client|server", help="the role of the program")
    p.add_argument("program", metavar="PATH", help="the program: no arguments, binds its fixed UDP port on loopback")
    add_kit_options(p)
    return p


def settings_json(a, cases: list[str]) -> dict:
    return {"level": a.level, "period_us": int(round(a.period * 1e6)), "speed": a.speed,
            "strict_traces": bool(a.strict_traces), "cases": cases}


def summary_of(rows: list[dict]) -> dict[str, int]:
    """How many cases got each verdict."""
    return {k: sum(1 for r in rows if r["verdict"] == k) for k in ("pass", "fail", "note", "not reached")}


def to_json(a, out: kit.Outcome, wall: float = 0.0) -> dict:
    # Every text a program could have put in a row, escaped once more here:
    # whoever reads the JSON may print its strings as they are.
    rows = [{"name": r["name"], "verdict": r["verdict"], "expected": escape.text(r["expected"]),
             "seen": escape.text(r["seen"]), "bytes": r["bytes"], "seconds": r["seconds"]} for r in out.results]
    summary = summary_of(rows)
    return {"kit": KIT, "kit_version": VERSION, "settings": settings_json(a, [r["name"] for r in rows]),
            "role": a.role, "program": os.path.abspath(a.program), "speed_used": out.speed_used,
            "speed_note": escape.text(out.speed_note), "isolation": out.isolation,
            "isolation_weaker": [escape.text(x) for x in out.weaker],
            "faults": [{"run": run, "fault": escape.text(fault)} for run, fault in out.faults.items()],
            "cases": rows, "summary": summary, "error": escape.text(out.error) if out.error is not None else None,
            "host": socket.gethostname(), "wall_s": round(wall, 3), "ended_at": round(time.time(), 3),
            "program_sha256": sandbox.sha256_of(a.program)}



def to_junit(doc: dict) -> str:
    """The JUnit XML of a result. Every text goes through the escaper first:
    XML 1.0 cannot hold most control characters, not even as references."""
    rows = doc["cases"]
    s = doc["summary"]
    lines = ['<?xml version="1.0" encoding="UTF-8"?>',
             '<testsuite name=%s tests="%d" failures="%d" skipped="%d" errors="%d">' % (
                 quoteattr("%s %s" % (KIT, doc["role"])), len(rows), s["fail"], s["not reached"],
                 1 if doc["error"] else 0)]
    for r in rows:
        lines.append('  <testcase name=%s classname=%s time="%.2f">' % (
            quoteattr(escape.text(r["name"])), quoteattr("%s.%s" % (KIT, doc["role"])), r["seconds"]))
        msg = "expected: %s; seen: %s" % (escape.text(r["expected"]), escape.text(r["seen"]))
        if r["bytes"]:
            msg += "; bytes: " + escape.text(r["bytes"], None)
        if r["verdict"] == "fail":
            lines.append("    <failure message=%s/>" % quoteattr(msg))
        elif r["verdict"] == "not reached":
            lines.append("    <skipped message=%s/>" % quoteattr(escape.text(r["seen"])))
        elif r["verdict"] == "note":
            lines.append("    <system-out>%s</system-out>" % xml_escape(msg))
        lines.append("  </testcase>")
    lines.append("</testsuite>")
    return "\n".join(lines) + "\n"


def print_table(a, out: kit.Outcome, wall: float) -> None:
    # A terminal runs the escape sequences it is given: every text that a
    # program or its path could have shaped goes through the escaper.
    w = sys.stdout.write
    w("%s %s: the %s %s, level %d, period %gs\n" % (KIT, VERSION, a.role, escape.text(a.program, None), a.level,
                                                   a.period))
    w("isolation: %s\n" % ", ".join(out.isolation))
    for x in out.weaker:
        w("weaker: %s\n" % escape.text(x))
    w("speed: x%d%s; time bound of a run: %.1fs\n" % (
        out.speed_used, " (%s)" % escape.text(out.speed_note) if out.speed_note else "", out.max_time))
    if out.error:
        w("error: %s\n" % escape.text(out.error))
    width = max([len(r["name"]) for r in out.results] + [10])
    for r in out.results:
        w("%-11s %-*s  %s\n" % (r["verdict"].upper(), width, r["name"], escape.text(r["seen"])))
        if r["verdict"] in ("fail", "note", "not reached") and r["expected"]:
            w("%-11s %-*s  expected: %s\n" % ("", width, "", escape.text(r["expected"])))
        if r["bytes"]:
            w("%-11s %-*s  bytes: %s\n" % ("", width, "", " ".join(r["bytes"][i:i + 2] for i in range(0, len(r["bytes"]), 2))))
    counts = summary_of(out.results)
    w("%d cases: %d pass, %d fail, %d note, %d not reached, in %.1fs\n" % (
        len(out.results), counts["pass"], counts["fail"], counts["note"], counts["not reached"], wall))


def main(argv: list[str] | None = None) -> int:
    argv = sys.argv[1:] if argv is None else argv
    if argv and argv[0] in ("grade", "merge"):
        from . import grade  # the class's gradebook
        return grade.main(argv)
    if argv and argv[0] == "_case":  # one run, inside its namespace
        from . import worker
        return worker.main(argv[1:])
    a = build_parser().parse_args(argv)
    if a.jobs < 1:
        build_parser().error("--jobs: at least 1")
    if a.speed != "auto" and a.period / int(a.speed) < kit.MIN_REAL_PERIOD and int(a.speed) > 1:
        build_parser().error("--speed %s: the real period would be %.0f ms, below %d ms" % (
            a.speed, a.period / int(a.speed) * 1000, kit.MIN_REAL_PERIOD * 1000))
    names = None
    if a.cases:
        from .cases import CASES
        known = {c.name for c in CASES} | {c.run for c in CASES}
        # Names may hold commas themselves: the longest known name first.
        pieces, names, i = a.cases.split(","), [], 0
        while i < len(pieces):
            for j in range(len(pieces), i, -1):
                cand = ",".join(pieces[i:j]).strip()
                if cand in known:
                    names.append(cand)
                    i = j
                    break
            else:
                build_parser().error("--cases: no case %r" % pieces[i].strip())
    s = kit.Settings(role=a.role, program=a.program, level=a.level, period_us=int(round(a.period * 1e6)),
                     speed=a.speed, cases=names, strict=a.strict_traces,
                     keep=os.path.abspath(a.keep) if a.keep else None, jobs=a.jobs, max_time=a.max_time,
                     folder=a.folder, require_isolation=a.require_isolation)
    t0 = time.monotonic()
    out = kit.execute(s)
    if not a.keep:
        for r in out.results:
            r["folder"] = None
    wall = time.monotonic() - t0
    print_table(a, out, wall)
    doc = to_json(a, out, wall)
    if a.json:
        with open(a.json, "w") as f:
            json.dump(doc, f, indent=1, sort_keys=True)
            f.write("\n")
    if a.junit:
        with open(a.junit, "w") as f:
            f.write(to_junit(doc))
    failed = doc["summary"]["fail"] > 0 or out.error is not None or out.could_not_run
    return 1 if failed else 0
