"""kiv-lab-side's options: every bad value is refused before any socket is
opened (exit 2, the reason and the usage on standard error, nothing on
standard output); well-formed ones are taken; --help answers with the usage
first; a file that cannot be written stops the side with exit 1 and one
sentence."""

from __future__ import annotations

import os
import subprocess
import sys
import unittest

SIDE = os.environ.get("KIV_LAB_SIDE", "")
USAGE = "Usage: kiv-lab-side server|client [OPTIONS]"

# (arguments, a piece of the reason on standard error)
BAD_OPTIONS = [
    ([], "SIDE is required"),
    (["peer"], "peer not in {server,client}"),
    (["client", "--level", "5"], "--level: '5' is not within 1 to 4"),
    (["server", "--level", "0"], "--level: '0' is not within 1 to 4"),
    (["client", "--level", "two"], "--level: 'two' is not a whole number in decimal digits"),
    (["client", "--level", "0x3"], "--level: '0x3' is not a whole number in decimal digits"),
    (["client", "--loss", "101"], "--loss: '101' is not within 0 to 100"),
    (["client", "--loss", "0x0a"], "--loss: '0x0a' is not a whole number"),
    (["client", "--loss", "-5"], "--loss: '-5' is not a whole number"),
    (["client", "--debug", "2"], "--debug: '2' is not within 0 to 1"),
    (["server", "--count", "-1"], "--count: '-1' is not a whole number"),
    (["server", "--count", "0"], "--count: '0' is not within 1 to 4294967295"),
    (["server", "--count", "18446744073709551616"], "--count: '18446744073709551616' is not within 1 to 4294967295"),
    (["client", "--messages", "0"], "--messages: '0' is not within 1 to 4294967295"),
    (["client", "--messages", "4294967296"], "--messages: '4294967296' is not within 1 to 4294967295"),
    (["client", "--messages", "1", "--content-seed", "-1"], "--content-seed: '-1' is not a whole number"),
    (["client", "--seed", "0x10"], "--seed: '0x10' is not a whole number"),
    (["client", "--seed", "4294967296"], "--seed: '4294967296' is not within 2 to 4294967295"),
    (["client", "--drop", "3-1"], "--drop: '3-1': the range runs backwards"),
    (["client", "--drop", "x"], "--drop: 'x' is neither a datagram number nor a range"),
    (["client", "--drop", "1,,4"], "--drop: '' is neither a datagram number nor a range"),
    (["client", "--drop", "2-"], "--drop: '2-' is neither"),
    (["server", "--drop", "0,2"], "--drop: '0': datagrams are numbered from 1"),
    (["client", "--seed", "1"], "--seed: 1 gives the unseeded draws"),
    (["client", "--seed", "0"], "--seed: 0 gives the unseeded draws"),
    (["client", "--messages", "3", "--size", "3-100"], "--size: '3-100': sizes go from 4"),
    (["client", "--messages", "3", "--size", "4-1486"], "--size: '4-1486': sizes go from 4"),
    (["client", "--messages", "3", "--size", "100-50"], "--size: '100-50': the range runs backwards"),
    (["client", "--size", "4-100"], "--size requires --messages"),
    (["client", "--period", "0us"], "--period: '0us' is shorter than 1us"),
    (["client", "--period", "500"], "--period: '500' has no unit: write 500us, 500ms or 500s"),
    (["server", "--stop-on-eof", "--quiet", "50"], "--quiet: '50' has no unit"),
    (["client", "--period", "2.5us"], "--period: '2.5us' is not a whole number of microseconds"),
    (["client", "--period", "3h"], "--period: '3h' is not a duration"),
    (["client", "--period", "5000s"], "--period: '5000s' is longer than"),
    (["client", "--delay", "3"], "--delay: '3' is not N:D"),
    (["client", "--delay", "0:5ms"], "--delay: '0:5ms': datagrams are numbered from 1"),
    (["client", "--delay", "1:0"], "--delay: '0' has no unit"),
    (["client", "--delay", "1:0us"], "--delay: '0us' is shorter than 1us"),
    (["client", "--drop", "18446744073709551616"], "--drop: '18446744073709551616' is neither"),
    (["client", "--delay", "2:5ms", "--delay", "2:7ms"], "--delay: datagram 2 is delayed twice"),
    (["client", "--count", "3"], "--count is an option of the server side"),
    (["client", "--stop-on-eof"], "--stop-on-eof is an option of the server side"),
    (["server", "--messages", "3"], "--messages is an option of the client side"),
    (["server", "--quiet", "1s"], "--quiet requires --stop-on-eof"),
    (["server", "--records"], "--records"),
    (["server", "--colour"], "--colour"),
]

# Well-formed options: the side gets past them to its files (an unwritable
# one here, so that no socket is opened: exit 1).
GOOD_OPTIONS = [
    ["client", "--level", "1", "--loss", "0", "--period", "2.5ms", "--debug", "0"],
    ["client", "--period", "500us", "--seed", "2", "--messages", "1", "--level", "04", "--loss", "010"],
    ["client", "--seed", "4294967295", "--messages", "4294967295", "--size", "1485", "--content-seed", "0"],
    ["client", "--drop", "1,3,5-7", "--delay", "2:1.5ms", "--delay", "1:3s", "--messages", "1", "--size", "4-4"],
    ["server", "--drop", "7-7,18446744073709551615", "--loss", "100", "--delay", "1:1us", "--count", "1"],
    ["server", "--stop-on-eof", "--quiet", "0us", "--period", "5s", "--count", "4294967295"],
]


def run(args: list[str]) -> subprocess.CompletedProcess:
    return subprocess.run([SIDE] + args, capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=20)


class Options(unittest.TestCase):
    def test_bad_options_exit_2_with_the_reason_and_the_usage(self):
        for args, reason in BAD_OPTIONS:
            with self.subTest(args=" ".join(args)):
                r = run(args)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn(reason, r.stderr)
                self.assertIn(USAGE, r.stderr)
                self.assertEqual(r.stdout, "", "the side went on to its socket calls")

    def test_good_options_are_taken(self):
        for args in GOOD_OPTIONS:
            with self.subTest(args=" ".join(args)):
                r = run(args + ["--records", "/nonexistent/folder/file"])
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertIn("cannot open the records file /nonexistent/folder/file", r.stderr)

    def test_help_puts_the_usage_first_and_exits_0(self):
        r = run(["--help"])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(r.stdout.startswith("Usage: kiv-lab-side"), r.stdout[:200])
        for option in ("--level", "--loss", "--period", "--debug", "--seed", "--drop", "--delay", "--messages",
                       "--size", "--content-seed", "--count", "--stop-on-eof", "--quiet", "--records", "--counters",
                       "--datagrams", "Examples:", "Exit status"):
            self.assertIn(option, r.stdout)
        self.assertEqual(r.stderr, "")

    def test_a_file_that_cannot_be_written_stops_the_side_before_its_socket(self):
        for option in ("--records", "--counters", "--datagrams"):
            with self.subTest(option):
                r = run(["server", option, "/nonexistent/folder/file"])
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stderr.count("\n"), 1, r.stderr)
                self.assertIn("/nonexistent/folder/file", r.stderr)
                self.assertEqual(r.stdout, "")


if __name__ == "__main__":
    if not os.access(SIDE, os.X_OK):
        print("SKIP: the lab's side program is not built (KIV_LAB_SIDE=%r)" % SIDE)
        sys.exit(77)
    unittest.main(verbosity=2)
