"""kiv-lab run and scripts/lab as a user meets them when something is wrong:
bad options (exit 2, usage on standard error, the option named), a taken
port with --host-net and a run past --max-time (exit 1, one clear
sentence), a runner stopped by a signal; and in each case no process of
the run is left behind. Uses the host's UDP port 13484 (udp_ports lock)."""

from __future__ import annotations

import os
import signal
import socket
import subprocess
import tempfile
import time
import unittest

import labtools

BAD_OPTIONS = [
    (["--level", "5"], "--level"),
    (["--loss", "101"], "--loss"),
    (["--loss-client", "half"], "--loss-client"),
    (["--period", "5parsecs"], "--period"),
    (["--period", "0us"], "--period"),
    (["--period", "1h"], "--period"),
    (["--period", "3000s"], "--period"),
    (["--messages", "0"], "--messages"),
    (["--size", "3-10"], "--size"),
    (["--size", "10-5"], "--size"),
    (["--size", "ten"], "--size"),
    (["--seed", "-1"], "--seed"),
    (["--drop", "client:3-1"], "--drop"),
    (["--drop", "client:a"], "--drop"),
    (["--drop", "client:0"], "--drop"),
    (["--drop", "client:"], "--drop"),
    (["--drop", "middle:1"], "--drop"),
    (["--drop", "client:1", "--drop", "client:2"], "--drop"),
    (["--delay", "client:0:5ms"], "--delay"),
    (["--delay", "client:2"], "--delay"),
    (["--delay", "server:2:soon"], "--delay"),
    (["--delay", "server:2:3000s"], "--delay"),
    (["--max-time", "soon"], "--max-time"),
    (["--bogus"], "--bogus"),
    # Values the side program refuses are refused here too, from the same
    # table of bounds: never a run started from them.
    (["--level", "0x3"], "--level"),
    (["--level", " 3"], "--level"),
    (["--loss", "0x0a"], "--loss"),
    (["--loss", "+5"], "--loss"),
    (["--loss-server", "٣"], "--loss-server"),
    (["--messages", "5000000000"], "--messages"),
    (["--messages", "4294967296"], "--messages"),
    (["--seed", "2147483647"], "--seed"),
    (["--seed", "1_0"], "--seed"),
    (["--drop", "client:99999999999999999999"], "--drop"),
    (["--drop", "client:18446744073709551616"], "--drop"),
    (["--delay", "client:0x2:5ms"], "--delay"),
    (["--delay", "client:99999999999999999999:5ms"], "--delay"),
    (["--delay", "client:1:0us"], "--delay"),
    (["--delay", "client:1:2", "--messages", "1"], "--delay"),
    (["--delay", "client:1:5ms", "--delay", "client:1:7ms"], "--delay"),
    # A duration needs its unit, and whole microseconds: never rounded.
    (["--period", "5"], "--period"),
    (["--period", "2.0000005s"], "--period"),
    (["--period", "0.5us"], "--period"),
    (["--max-time", "10"], "--max-time"),
    (["--diagram", "out/run.pdf"], "--diagram"),
    (["--diagram", "out/run"], "--diagram"),
]


def hold_port(port: int) -> socket.socket:
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("0.0.0.0", port))
    return s


class BadOptions(unittest.TestCase):
    def test_each_bad_option_exits_2_with_the_usage(self):
        for args, named in BAD_OPTIONS:
            with self.subTest(args=args):
                proc = labtools.lab(args + ["--messages", "1"] if "--messages" not in args else args, side=False,
                                    timeout=30)
                out, err = labtools.text(proc)
                self.assertEqual(proc.returncode, 2, err)
                self.assertTrue(err.startswith("usage: "), err)
                self.assertIn(named, err.splitlines()[-1])
                self.assertNotIn("Traceback", err)
                self.assertEqual(out, "")

    def test_help_exits_0_usage_first(self):
        proc = labtools.lab(["--help"], side=False, timeout=30)
        out, _ = labtools.text(proc)
        self.assertEqual(proc.returncode, 0)
        self.assertTrue(out.startswith("usage: "))
        for option in ("--level", "--drop", "--delay", "--host-net", "--max-time", "--keep", "--diagram"):
            self.assertIn(option, out)

    def test_outputs_that_cannot_be_written_are_refused_before_the_run(self):
        with tempfile.TemporaryDirectory(prefix="kiv-lab-test-") as tmp:
            a_file = os.path.join(tmp, "a-file")
            with open(a_file, "w") as f:
                f.write("x")
            cases = [
                (["--keep", a_file], "--keep", "is not a folder"),
                (["--keep", os.path.join(a_file, "sub")], "--keep", "cannot make the folder"),
                (["--diagram", os.path.join(a_file, "sub", "run.svg")], "--diagram", "cannot make the folder"),
                (["--diagram", tmp], "--diagram", "is a folder"),
                (["--json", os.path.join(a_file, "run.json")], "--json", "is not a folder"),
                (["--json", tmp], "--json", "is a folder"),
            ]
            for args, named, why in cases:
                with self.subTest(args=args):
                    # --side names a program that does not exist: had the run
                    # started, it would have failed with exit 1 instead.
                    proc = labtools.lab(args + ["--messages", "1", "--side", "/nonexistent/kiv-lab-side"],
                                        side=False, timeout=30)
                    out, err = labtools.text(proc)
                    self.assertEqual(proc.returncode, 2, err)
                    last = err.strip().splitlines()[-1]
                    self.assertIn(named, last)
                    self.assertIn(why, last)
                    self.assertNotIn("Traceback", err)
                    self.assertEqual(out, "")

    def test_a_side_program_that_cannot_run_is_one_sentence(self):
        with tempfile.TemporaryDirectory(prefix="kiv-lab-test-") as tmp:
            not_a_program = os.path.join(tmp, "not-a-program")
            with open(not_a_program, "w") as f:
                f.write("these are not instructions\n")
            os.chmod(not_a_program, 0o755)
            not_executable = os.path.join(tmp, "not-executable")
            with open(not_executable, "w") as f:
                f.write("#!/bin/sh\n")
            for side in ("/nonexistent/kiv-lab-side", tmp, not_executable, not_a_program):
                with self.subTest(side=side):
                    proc = labtools.lab(["--messages", "1", "--level", "2", "--period", "1ms", "--side", side],
                                        side=False, timeout=30)
                    out, err = labtools.text(proc)
                    self.assertEqual(proc.returncode, 1, err)
                    self.assertIn(side, err)
                    self.assertNotIn("Traceback", err)
                    self.assertEqual([l for l in err.splitlines() if not l.startswith("(")], [err.splitlines()[-1]])
                    self.assertEqual(out, "")


class Script(unittest.TestCase):
    def script(self, args, env=None):
        return subprocess.run(["bash", labtools.SCRIPT] + args, capture_output=True, text=True, timeout=120,
                              stdin=subprocess.DEVNULL, env=dict(os.environ, **(env or {})))

    def test_help_and_unknown_options(self):
        proc = self.script(["--help"])
        self.assertEqual(proc.returncode, 0)
        self.assertTrue(proc.stdout.startswith("usage: scripts/lab"))
        for args in (["--bogus"], ["bogus"], []):
            with self.subTest(args=args):
                proc = self.script(args)
                self.assertEqual(proc.returncode, 2)
                self.assertIn("usage: scripts/lab", proc.stderr)
                self.assertEqual(proc.stdout, "")

    def test_a_run_through_the_script(self):
        labtools.require_side()
        labtools.require_netns()
        proc = self.script(["run", "--level", "2", "--loss", "0", "--period", "1ms", "--messages", "3"],
                           env={"KIV_LAB_SIDE": labtools.SIDE})
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertIn("Results", proc.stdout)
        self.assertRegex(proc.stdout, r"delivered +3 +100\.0 %")


class Stops(unittest.TestCase):
    def setUp(self):
        labtools.require_side()
        self.tmp = tempfile.TemporaryDirectory(prefix="kiv-lab-test-")
        self.keep = os.path.join(self.tmp.name, "kept")
        # The sides' command lines name their files in the kept folder.
        self.marker = self.keep + os.sep

    def tearDown(self):
        self.tmp.cleanup()

    def assertNothingLeft(self):
        # A side killed by the runner is reaped before the runner exits.
        deadline = time.monotonic() + 2
        while labtools.processes_mentioning(self.marker) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(labtools.processes_mentioning(self.marker), [])

    def test_a_taken_port_with_host_net(self):
        for port, side in ((13484, "server"), (13485, "client")):
            with self.subTest(port=port):
                held = hold_port(port)
                try:
                    proc = labtools.lab(["--host-net", "--level", "2", "--loss", "0", "--period", "1ms",
                                         "--messages", "2", "--keep", self.keep], timeout=60)
                finally:
                    held.close()
                out, err = labtools.text(proc)
                self.assertEqual(proc.returncode, 1, err + out)
                self.assertIn("the %s side exited with status 1: " % side, err)
                self.assertEqual(len(err.strip().splitlines()), 1, err)
                self.assertEqual(out, "")
                self.assertNothingLeft()

    def test_a_taken_host_port_does_not_matter_in_a_namespace(self):
        labtools.require_netns()
        held = hold_port(13484)
        try:
            proc = labtools.lab(["--level", "2", "--loss", "0", "--period", "1ms", "--messages", "2"], timeout=60)
        finally:
            held.close()
        self.assertEqual(proc.returncode, 0, labtools.text(proc)[1])

    def test_past_max_time(self):
        # At loss 100 no message ever gets through.
        t0 = time.monotonic()
        proc = labtools.lab(["--level", "2", "--loss", "100", "--period", "10ms", "--messages", "1",
                             "--max-time", "1s", "--keep", self.keep], timeout=60)
        took = time.monotonic() - t0
        out, err = labtools.text(proc)
        self.assertEqual(proc.returncode, 1, err)
        self.assertIn("passed --max-time 1 s", err)
        self.assertNotIn("Traceback", err)
        self.assertEqual(out, "")
        self.assertLess(took, 10)
        self.assertNothingLeft()

    def test_runner_stopped_by_a_signal(self):
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGKILL):
            with self.subTest(signal=sig.name):
                self.keep = os.path.join(self.tmp.name, sig.name)
                self.marker = self.keep + os.sep
                proc = subprocess.Popen([labtools.PYTHON, labtools.LAB, "run", "--level", "2", "--loss", "100",
                                         "--period", "10ms", "--messages", "1", "--keep", self.keep,
                                         "--side", labtools.SIDE],
                                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                try:
                    # Both sides run once the client has its records open.
                    deadline = time.monotonic() + 20
                    while not os.path.exists(os.path.join(self.keep, "client.rec")):
                        self.assertLess(time.monotonic(), deadline, "the client side never started")
                        time.sleep(0.02)
                    time.sleep(0.1)
                    self.assertEqual(len(labtools.processes_mentioning(self.marker)), 2)
                    proc.send_signal(sig)
                    _, err = proc.communicate(timeout=20)
                finally:
                    if proc.poll() is None:
                        proc.kill()
                        proc.communicate()
                self.assertNotEqual(proc.returncode, 0)
                self.assertNotIn(b"Traceback", err)
                self.assertNothingLeft()

if __name__ == "__main__":
    labtools.main()
