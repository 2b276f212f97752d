"""What the runner makes of a run: deliveries matched against what the
sender sent (by index for random messages, by position for lines), the
option values, the derived time bound; then a run on lines from standard
input, its JSON under the agreed names, and its "command", which run again
gives the same counts."""

from __future__ import annotations

import json
import os
import shlex
import struct
import subprocess
import tempfile
import unittest

import labtools
from kivlab import run as labrun
from kivlab import units


def msg(i: int, tail: bytes = b"xyz") -> bytes:
    return struct.pack("<I", i) + tail


SENT = [(i, msg(i)) for i in range(4)]
LINES = [(i, t) for i, t in enumerate([b"a\n\0", b"b\n\0", b"a\n\0", b"c\n\0"])]

# (sent, received, indexed) -> (delivered, duplicates, out of order, corrupted)
MATCHES = [
    ("all in order", SENT, [m for _, m in SENT], True, (4, 0, 0, 0)),
    ("one lost", SENT, [msg(0), msg(1), msg(3)], True, (3, 0, 0, 0)),
    ("a duplicate", SENT, [msg(0), msg(1), msg(1), msg(2), msg(3)], True, (4, 1, 0, 0)),
    ("late", SENT, [msg(0), msg(2), msg(1), msg(3)], True, (4, 0, 1, 0)),
    ("altered content", SENT, [msg(0), msg(1, b"xyZ"), msg(2)], True, (2, 0, 0, 1)),
    ("unknown index", SENT, [msg(7)], True, (0, 0, 0, 1)),
    ("too short for an index", SENT, [b"ab"], True, (0, 0, 0, 1)),
    ("equal lines by position", LINES, [b"a\n\0", b"b\n\0", b"a\n\0", b"c\n\0"], False, (4, 0, 0, 0)),
    ("a line lost", LINES, [b"a\n\0", b"a\n\0", b"c\n\0"], False, (3, 0, 0, 0)),
    ("a line twice", LINES, [b"a\n\0", b"b\n\0", b"b\n\0", b"a\n\0", b"c\n\0"], False, (4, 1, 0, 0)),
    ("a line late", LINES, [b"a\n\0", b"a\n\0", b"c\n\0", b"b\n\0"], False, (4, 0, 1, 0)),
    ("an altered line", LINES, [b"a\n\0", b"x\n\0"], False, (1, 0, 0, 1)),
]

DURATIONS = [("5s", 5_000_000), ("20ms", 20_000), ("500us", 500), ("2.5ms", 2_500), ("250us", 250),
             ("1.5s", 1_500_000), ("0.000001s", 1), ("2147483647us", 2_147_483_647)]
# As the side refuses them: no unit, a fraction of a microsecond (never
# rounded), out of the period's bounds, anything but digits and a unit.
BAD_DURATIONS = ["", "250", "1.5", "0", "5 parsecs", "-1ms", "ms", "0us", "1e3us", "0.1us", "2.0000005s", ".5ms",
                 "5.ms", " 5ms", "2148s", "٣ms"]


class Matching(unittest.TestCase):
    def test_deliveries_against_what_was_sent(self):
        for name, sent, received, indexed, expected in MATCHES:
            with self.subTest(name):
                m = labrun.match_deliveries(sent, received, indexed)
                self.assertEqual((m["delivered"], m["duplicates_delivered"], m["out_of_order"], m["corrupted"]),
                                 expected)


class Values(unittest.TestCase):
    def test_durations(self):
        for text, us in DURATIONS:
            with self.subTest(text):
                self.assertEqual(units.parse_duration(text), us)
                self.assertEqual(units.parse_duration(units.format_duration(us)), us)
        for text in BAD_DURATIONS:
            with self.subTest(text):
                with self.assertRaises(ValueError):
                    units.parse_duration(text)

    def test_lists_stay_ranges(self):
        self.assertEqual(units.parse_ranges("1,3,5-7"), [(1, 1), (3, 3), (5, 7)])
        self.assertEqual(units.parse_ranges("4,2-3,3"), [(4, 4), (2, 3), (3, 3)])
        # Three ranges of ten million are six numbers, not a set of thirty million.
        big = units.parse_ranges("1-10000000,20000001-30000000,40000001-50000000")
        self.assertEqual(units.count_in(big), 30_000_000)
        self.assertEqual(units.parse_ranges("18446744073709551615"), [(2**64 - 1, 2**64 - 1)])
        for text in ("", "0", "3-1", "a", "1,,2", "1-", "18446744073709551616", " 1", "+1", "٣"):
            with self.subTest(text):
                with self.assertRaises(ValueError):
                    units.parse_ranges(text)

    def test_seeds_never_the_unseeded_sequence(self):
        # glibc takes srand(0) as srand(1), the programs' sequence.
        for seed in (0, 1, 2, labrun.SEED_MAX):
            with self.subTest(seed):
                s = labrun.side_seeds(seed)
                self.assertNotIn(s["client"], (0, 1))
                self.assertNotIn(s["server"], (0, 1))
                self.assertNotEqual(s["client"], s["server"])
                self.assertLess(s["server"], 2**32)

    def test_derived_bound_grows_with_loss_and_period(self):
        def bound(**kw):
            s = labrun.Settings(level=2, period_us=2000, messages=200)
            for k, v in kw.items():
                setattr(s, k, v)
            return labrun.derived_max_time_us(s)
        self.assertLess(bound(loss={"client": 0, "server": 0}), bound(loss={"client": 50, "server": 50}))
        self.assertLess(bound(), bound(period_us=20000))
        # Expected rounds at 50 % loss: 800, each 2 ms and more.
        self.assertGreater(bound(), 800 * 2000 * 1.5)
        self.assertLess(bound(level=1), bound())
        # Loss 100 never ends: the bound is still finite.
        self.assertLess(bound(loss={"client": 100, "server": 100}), 60e6)


class LinesFromStandardInput(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        labtools.require_side()
        labtools.require_netns()
        cls.tmp = tempfile.TemporaryDirectory(prefix="kiv-lab-test-")
        cls.json_path = os.path.join(cls.tmp.name, "lines.json")
        cls.input = b"hello\nworld\nhello\n\nlast line without its end"
        # A period long enough that no acknowledgement comes after its round,
        # even on a loaded machine: the rerun must meet the same events.
        cls.proc = labtools.lab(["--level", "2", "--loss", "30", "--period", "40ms", "--seed", "4", "--json",
                                 cls.json_path], stdin=cls.input)
        cls.out, cls.err = labtools.text(cls.proc)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def res(self):
        self.assertEqual(self.proc.returncode, 0, self.err)
        with open(self.json_path) as f:
            return json.load(f)

    def test_every_line_delivered_once(self):
        r = self.res()
        self.assertEqual((r["messages"], r["delivered"], r["duplicates_delivered"], r["corrupted"],
                          r["reported_sent_not_delivered"]), (5, 5, 0, 0, 0))

    def test_json_names(self):
        r = self.res()
        names = {"level", "period_us", "loss", "seed", "messages", "delivered", "duplicates_delivered",
                 "out_of_order", "corrupted", "reported_sent_not_delivered", "wall_s", "floor_s", "rounds",
                 "wait_rounds_per_message", "theory_rounds_per_message", "over_floor_per_round_ms",
                 "delivered_share", "sent_not_delivered_share", "client", "server", "command"}
        self.assertLessEqual(names, set(r))
        self.assertEqual((r["level"], r["period_us"], r["loss"], r["seed"]), (2, 40000, {"client": 30, "server": 30}, 4))
        for side in ("client", "server"):
            self.assertEqual(set(r[side]), set(labrun.COUNTER_NAMES) | {"kernel_drops"})
        self.assertAlmostEqual(r["theory_rounds_per_message"], 1 / 0.49)
        self.assertAlmostEqual(r["wait_rounds_per_message"], r["rounds"] / 5)
        self.assertAlmostEqual(r["over_floor_per_round_ms"], (r["wall_s"] - r["floor_s"]) / r["rounds"] * 1e3)

    def test_report_shows_the_same_figures(self):
        r = self.res()
        self.assertRegex(self.out, r"\nwait_rounds +%d +- " % r["client"]["wait_rounds"])
        self.assertRegex(self.out, r"\nnew_data +- +%d " % r["server"]["new_data"])
        self.assertRegex(self.out, r"messages sent +5\n")
        self.assertRegex(self.out, r"delivered +5 +100\.0 %")
        self.assertIn("textbook 1/((1-0.3)(1-0.3)) = 2.04", self.out)
        self.assertIn("seed 4 ", self.out)
        self.assertNotIn("unseeded", self.out)

    def test_command_reproduces_the_run(self):
        r = self.res()
        cmd = shlex.split(r["command"])
        self.assertEqual(cmd[1], "run")
        again = os.path.join(self.tmp.name, "again.json")
        cmd = [labtools.PYTHON, labtools.LAB] + cmd[1:] + ["--json", again]
        proc = subprocess.run(cmd, input=self.input, capture_output=True, timeout=120)
        self.assertEqual(proc.returncode, 0, proc.stderr.decode())
        with open(again) as f:
            r2 = json.load(f)
        # Level 2 is deterministic once seeded: the same draws in the same order.
        self.assertEqual(r2["client"], r["client"])
        self.assertEqual({k: v for k, v in r2["server"].items()}, r["server"])


if __name__ == "__main__":
    labtools.main()
