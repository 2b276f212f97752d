"""kiv-exchange --side end to end: the lab's side program plays both sides
with scripted losses at a 20 ms period, and the run is drawn from its
datagram records; where capturing is permitted the same run drawn from
its capture gives the same arrows. Runs in a network namespace of its own
when the system allows one (the fixed UDP ports)."""

from __future__ import annotations

import os
import subprocess
import sys
import tempfile
import unittest

import kivtools
import svgcheck
from kivdiagram import api, exchange

SIDE = kivtools.SIDE
EXCHANGE = os.path.join(kivtools.DIAGRAM_DIR, "kiv-exchange")


def netns() -> list[str]:
    sides = exchange.lab_sides()
    return sides.netns_command() or []


def run_exchange(out: str, *args: str) -> subprocess.CompletedProcess:
    return subprocess.run(netns() + [sys.executable, EXCHANGE, "--out", out, "--side", SIDE, "--period", "20ms"]
                          + list(args), capture_output=True, timeout=120)


def arrows(tl):
    return [(a.sender, a.label, a.lost) for a in tl.arrows()]


HELLO, WORLD = 'DATA seq=0 len=7 "hello"', 'DATA seq=1 len=7 "world"'
CASES = [
    # name, options, arrows (sender, label, lost), round outcomes (None: not checked)
    ("level 2, the first data PDU and the second ACK lost",
     ["--level", "2", "--drop", "client:1", "--drop", "server:2"],
     [("client", HELLO, True), ("client", HELLO, False), ("server", "ACK ack=0", False),
      ("client", WORLD, False), ("server", "ACK ack=1", True), ("client", WORLD, False),
      ("server", "ACK ack=1", False)],
     ["silent: sent again", "the awaited ACK", "silent: sent again", "the awaited ACK"]),
    ("level 1, the second message lost",
     ["--level", "1", "--drop", "client:2", "--line", "a", "--line", "b", "--line", "c"],
     [("client", 'DATA seq=0 len=3 "a"', False), ("client", 'DATA seq=0 len=3 "b"', True),
      ("client", 'DATA seq=0 len=3 "c"', False)],
     []),
]


class SideRuns(unittest.TestCase):
    def test_scripted_runs(self):
        for name, options, want, outcomes in CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as d:
                opts = options if "--line" in options else options + ["--line", "hello", "--line", "world"]
                proc = run_exchange(d, *opts)
                self.assertEqual(proc.returncode, 0, proc.stderr.decode())
                files = [os.path.join(d, f) for f in ("client.txt", "server.txt", "client.dgr", "server.dgr")]
                tl = api.build(*files, period=0.02)
                self.assertEqual(tl.warnings, [])
                self.assertEqual(arrows(tl), want)
                self.assertEqual([r.outcome for r in tl.rounds()], outcomes)
                svg = os.path.join(d, "run.svg")
                warnings = []
                text = api.render_run(*files, out_svg=svg, period="20ms", warnings=warnings)
                self.assertEqual(warnings, [])
                self.assertEqual(svgcheck.svg_problems(svg), [])
                self.assertIn("time in periods (T = 20 ms)", text)

    def test_level4_open(self):
        # The resender's copies race with the client's rounds: only what
        # timing cannot change is checked.
        with tempfile.TemporaryDirectory() as d:
            proc = run_exchange(d, "--level", "4", "--loss", "0", "--line", "hello")
            self.assertEqual(proc.returncode, 0, proc.stderr.decode())
            tl = api.build(*[os.path.join(d, f) for f in ("client.txt", "server.txt", "client.dgr", "server.dgr")],
                           period=0.02)
        self.assertEqual(tl.warnings, [])
        got = arrows(tl)
        self.assertEqual(got[0], ("client", "SYN seq=0", False))
        self.assertFalse(any(lost for _, _, lost in got))
        self.assertEqual(sum(label == HELLO for _, label, _ in got), 1)
        rounds = tl.rounds()
        self.assertEqual(rounds[-1].outcome, "the awaited ACK")
        self.assertIn("silent: connected", [r.outcome for r in rounds])
        notes = [a.note for a in tl.arrows() if a.sender == "client"]
        self.assertEqual(notes.count("connection established"), 1)
        self.assertEqual(notes.count("delivered"), 1)

    def test_records_and_capture_agree(self):
        with tempfile.TemporaryDirectory() as d:
            proc = run_exchange(d, *CASES[0][1], "--line", "hello", "--line", "world", "--capture")
            if proc.returncode == exchange.NO_CAPTURE:
                self.skipTest(proc.stderr.decode().strip().splitlines()[-1])
            self.assertEqual(proc.returncode, 0, proc.stderr.decode())
            files = [os.path.join(d, f) for f in ("client.txt", "server.txt", "client.dgr", "server.dgr")]
            from_records = api.build(*files, period=0.02)
            from_capture = api.build(files[0], files[1], capture_file=os.path.join(d, "capture.pcapng"), period=0.02)
        self.assertEqual(from_capture.warnings, [])
        self.assertEqual(arrows(from_records), arrows(from_capture))
        self.assertEqual([(r.number, r.outcome) for r in from_records.rounds()],
                         [(r.number, r.outcome) for r in from_capture.rounds()])

    def test_usage_errors(self):
        for args in (["--drop", "both:1"], ["--delay", "server:30ms"], ["--drop", "client:1", "--drop", "client:2"]):
            with self.subTest(args=args):
                proc = subprocess.run([sys.executable, EXCHANGE, "--out", "x", "--side", SIDE] + args,
                                      capture_output=True)
                self.assertEqual(proc.returncode, 2)
                self.assertTrue(proc.stderr.startswith(b"usage: kiv-exchange"))
        proc = subprocess.run([sys.executable, EXCHANGE, "--out", "x", "--programs", "s", "c", "--drop", "client:1"],
                              capture_output=True)
        self.assertEqual(proc.returncode, 2)

    def test_a_side_that_refuses_its_options(self):
        with tempfile.TemporaryDirectory() as d:
            proc = run_exchange(d, "--drop", "client:x")
        self.assertEqual(proc.returncode, 1)
        self.assertIn("the client side exited with status 2", proc.stderr.decode())


if __name__ == "__main__":
    kivtools.main(requires=["rsvg-convert"], needs_side=True)
