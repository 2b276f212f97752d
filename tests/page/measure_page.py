#!/usr/bin/env python3
"""Measures the run's page of a kept lab run (the folder of
`scripts/lab run --keep DIR`): its size, whether two builds are the same
bytes, and how long headless Chromium takes to load it from file://
(median of a few loads). With --screenshot, also writes a picture of the
page with one PDU selected, as the documentation shows it.

    scripts/lab run --level 4 --loss 50 --period 5ms --messages 200 --seed 7 --keep out/page/big
    /usr/bin/python3 tests/page/measure_page.py out/page/big --out out/page/big.html
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path[:0] = [HERE, os.path.join(SOURCE_DIR, "tools", "page")]

import browser  # noqa: E402
from kivpage import runpage  # noqa: E402

SIDES = ("client", "server")
TIMING = """(() => { const n = performance.getEntriesByType('navigation')[0];
  return {load_ms: n.loadEventEnd - n.startTime, ready_ms: n.domContentLoadedEventEnd - n.startTime}; })()"""


def build(kept: str, out: str, level: int | None, period_s: float | None, title: str) -> bytes:
    counters = {}
    for side in SIDES:
        path = os.path.join(kept, side + ".json")
        if os.path.exists(path):
            with open(path) as f:
                counters[side] = json.load(f).get("counters", {})
    runpage.write_folder_page(out, title, kept, level=level, period_s=period_s, counters=counters)
    with open(out, "rb") as f:
        return f.read()


def main() -> int:
    ap = argparse.ArgumentParser(prog="measure_page.py", description=__doc__.split("\n\n")[0])
    ap.add_argument("kept", help="a folder kept by scripts/lab run --keep")
    ap.add_argument("--out", required=True, metavar="OUT.html", help="where to write the page")
    ap.add_argument("--level", type=int, default=4)
    ap.add_argument("--period", type=float, metavar="SECONDS", help="the run's period")
    ap.add_argument("--title", default="KIV-TCP: a lab run")
    ap.add_argument("--loads", type=int, default=5, help="how many loads to time (default 5)")
    ap.add_argument("--screenshot", metavar="OUT.png", help="a picture of the page, 1280x800")
    ap.add_argument("--select", metavar="ID", help="the PDU selected in the picture")
    a = ap.parse_args()
    first = build(a.kept, a.out, a.level, a.period, a.title)
    second = build(a.kept, a.out, a.level, a.period, a.title)
    print("page: %s, %d bytes (%.2f MB), two builds %s" % (a.out, len(first), len(first) / 1e6,
                                                           "identical" if first == second else "DIFFER"))
    why = browser.missing()
    if why:
        print("no load time: " + why)
        return 0
    url = "file://" + os.path.abspath(a.out)
    loads = []
    with browser.Browser(1280, 800) as b:
        for _ in range(max(1, a.loads)):
            b.events.clear()
            b.open(url)
            loads.append(b.eval(TIMING))
        problems = b.problems()
        drawn = b.eval("new Set(Array.from(document.querySelectorAll('#diagram [id^=\"dgram-\"]'), e => e.id)"
                       ".filter(id => /^dgram-[^-]+$/.test(id))).size")
        count = b.eval("document.querySelectorAll('#pick option').length")
        t0 = b.eval("performance.now()")
        b.key("End")
        step_ms = b.eval("performance.now()") - t0
        if a.screenshot:
            if a.select:
                b.eval("document.getElementById('pick').value = %s;"
                       "document.getElementById('pick').dispatchEvent(new Event('change'))" % json.dumps(a.select))
            with open(a.screenshot, "wb") as f:
                f.write(b.screenshot())
    print("load from file:// (median of %d): %.0f ms to the load event, %.0f ms to the document ready"
          % (len(loads), statistics.median(x["load_ms"] for x in loads), statistics.median(x["ready_ms"] for x in loads)))
    print("PDUs: %d listed, %d drawn; one step (End) with the panel, marks and counters: %.0f ms"
          % (count, drawn, step_ms))
    if problems:
        print("problems: " + "; ".join(problems))
        return 1
    return 0 if first == second else 1


if __name__ == "__main__":
    sys.exit(main())
