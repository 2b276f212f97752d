"""What a run says about its own settings, as they apply: each side's loss
(a rate, a default rate or a script), a warning where an option does not
do what it seems to, "unseeded" only where a side draws; every scripted
delay's datagram leaves before the sides end, on either side; a --keep
folder of a run that did not finish says so; --diagram draws in the format
its extension names. Short runs at 1 to 20 ms periods, each in a network
namespace of its own."""

from __future__ import annotations

import os
import subprocess
import tempfile
import unittest

import labtools
from kivlab import run as labrun

# (options, lines the head of the report holds, pieces it must not hold)
HEADERS = [
    (["--drop", "client:1"],
     ["loss client scripted (drops 1), server default 50 %",
      "warning: --drop client:1 leaves the server at the default 50 % loss (--loss-server 0 for none)",
      "unseeded: the server draws the loss sequence of the programs"],
     ["client draws", "does not apply"]),
    (["--loss", "0", "--drop", "client:1"],
     ["loss client scripted (drops 1), server 0 %"],
     ["warning", "unseeded", "default"]),
    (["--loss-client", "30", "--loss-server", "0", "--drop", "client:1"],
     ["loss client scripted (drops 1), server 0 %",
      "warning: --loss-client 30 does not apply to the client: --drop client:1 scripts its losses"],
     ["unseeded", "default"]),
    # --loss with one side scripted is the other side's rate.
    (["--loss", "30", "--drop", "server:2"],
     ["loss client 30 %, server scripted (drops 2)", "unseeded: the client draws the loss sequence"],
     ["default", "warning"]),
    (["--drop", "client:1", "--drop", "server:2"],
     ["loss client scripted (drops 1), server scripted (drops 2)"],
     ["warning", "unseeded", "default"]),
    (["--loss", "10", "--drop", "client:1", "--drop", "server:2"],
     ["warning: --loss 10 does not apply to the client: --drop client:1 scripts its losses",
      "warning: --loss 10 does not apply to the server: --drop server:2 scripts its losses"],
     ["unseeded", "default"]),
    ([],
     ["loss client default 50 %, server default 50 %",
      "unseeded: the client and the server draw the loss sequence of the programs"],
     ["warning"]),
    (["--loss", "20", "--seed", "3"],
     ["loss client 20 %, server 20 %", "seed 3 (loss generators: client 8, server 9; contents 3)"],
     ["unseeded", "warning", "default"]),
    # At 0 % a side's draws decide nothing: no generator to name.
    (["--loss", "0", "--seed", "3"],
     ["loss client 0 %, server 0 %", "seed 3 (contents 3)"],
     ["unseeded", "loss generators"]),
]


class Header(unittest.TestCase):
    def test_each_side_as_it_applies(self):
        labtools.require_side()
        labtools.require_netns()
        for args, lines, absent in HEADERS:
            with self.subTest(args=" ".join(args)):
                proc = labtools.lab(["--level", "2", "--period", "2ms", "--messages", "2"] + args, timeout=60)
                out, err = labtools.text(proc)
                self.assertEqual(proc.returncode, 0, err)
                head = out.split("\n\n")[0]
                for line in lines:
                    self.assertIn(line, head)
                for piece in absent:
                    self.assertNotIn(piece, head)

    def test_warnings_come_from_the_settings_alone(self):
        # Without running: the same words from the parsed options.
        ap = labrun.parser()
        s = labrun.settings_from_args(ap, ["--drop", "server:1-3", "--loss-server", "10", "--messages", "1"])
        self.assertEqual(labrun.option_warnings(s), [
            "--loss-server 10 does not apply to the server: --drop server:1-3 scripts its losses",
            "--drop server:1-3 leaves the client at the default 50 % loss (--loss-client 0 for none)"])
        self.assertEqual(labrun.drawing_sides(s), ["client"])


DIAGRAM = os.path.join(labtools.SOURCE_DIR, "tools", "diagram", "kiv-diagram")
_RECORDS = ["--client-datagrams", "/nonexistent/c.dgr", "--server-datagrams", "/nonexistent/s.dgr"]
# A duration needs its unit in every tool: (tool, arguments, the hint).
UNITLESS = [
    ("side", ["client", "--period", "5"], "--period: '5' has no unit: write 5us, 5ms or 5s"),
    ("side", ["client", "--delay", "2:30"], "--delay: '30' has no unit"),
    ("side", ["server", "--stop-on-eof", "--quiet", "100"], "--quiet: '100' has no unit"),
    ("run", ["--period", "5", "--messages", "1"], "--period: '5' has no unit: write 5us, 5ms or 5s"),
    ("run", ["--max-time", "10", "--messages", "1"], "--max-time: '10' has no unit"),
    ("run", ["--delay", "server:1:30", "--messages", "1"], "'30' has no unit"),
    ("sweep", ["--levels", "2", "--loss", "0", "--messages", "1", "--period", "5", "--out", "/nonexistent/x",
               "--plan"], "--period: '5' has no unit"),
    ("diagram", _RECORDS + ["--period", "0.02"], "--period: '0.02' has no unit: write 0.02s, 0.02ms or 0.02us"),
    ("diagram", _RECORDS + ["--window", "0.1-0.3"], "--window: '0.1-0.3' has no unit"),
]


class Units(unittest.TestCase):
    def test_a_bare_number_is_refused_with_a_hint(self):
        for tool, args, hint in UNITLESS:
            with self.subTest(tool=tool, args=" ".join(args)):
                if tool == "side":
                    labtools.require_side()
                    cmd = [labtools.SIDE] + args
                elif tool == "diagram":
                    cmd = [labtools.PYTHON, DIAGRAM] + args
                else:
                    cmd = [labtools.PYTHON, labtools.LAB, tool] + args
                proc = subprocess.run(cmd, capture_output=True, text=True, timeout=30, stdin=subprocess.DEVNULL)
                self.assertEqual(proc.returncode, 2, proc.stderr)
                self.assertIn(hint, proc.stderr)
                self.assertNotIn("Traceback", proc.stderr)
                self.assertEqual(proc.stdout, "")


class Delays(unittest.TestCase):
    def setUp(self):
        labtools.require_side()
        labtools.require_netns()
        self.tmp = tempfile.TemporaryDirectory(prefix="kiv-lab-test-")

    def tearDown(self):
        self.tmp.cleanup()

    def test_every_delayed_datagram_leaves(self):
        # Each delay is longer than the server's quiet time (60 ms at 20 ms),
        # so that a side that ended without its delay queue would lose it.
        cases = [
            ("server ACK past the quiet time", ["--delay", "server:1:300ms"], {"server": [1]}),
            ("client data past the quiet time", ["--delay", "client:1:300ms"], {"client": [1]}),
            ("both sides", ["--delay", "client:2:200ms", "--delay", "server:2:250ms"], {"client": [2], "server": [2]}),
        ]
        for name, args, delayed in cases:
            with self.subTest(name):
                keep = os.path.join(self.tmp.name, name.replace(" ", "-"))
                proc = labtools.lab(["--level", "2", "--loss", "0", "--period", "20ms", "--messages", "2",
                                     "--keep", keep] + args, timeout=60)
                _, err = labtools.text(proc)
                self.assertEqual(proc.returncode, 0, err)
                for side in ("client", "server"):
                    events = labtools.datagram_events(os.path.join(keep, side + ".dgr"))
                    self.assertEqual(sorted(events.get("delayed", [])), delayed.get(side, []), side)
                    for n in delayed.get(side, []):
                        # Reported sent twice: when decided, never; when it left.
                        self.assertEqual(events["sent"].count(n), 1, "%s datagram %d never left" % (side, n))

    def test_a_delayed_datagram_that_never_left_fails_the_run_by_name(self):
        d = self.tmp.name
        files = labrun._files(d)
        with open(files["client"]["dgr"], "w") as f:
            f.write("10 sent 1 00\n20 delayed 2 00\n30 sent 2 00\n40 delayed 3 00\n")
        with open(files["server"]["dgr"], "w") as f:
            f.write("15 delayed 1 00\n")
        self.assertEqual(labrun.delayed_not_sent(files), ["client datagram 3", "server datagram 1"])


class KeptFolder(unittest.TestCase):
    def setUp(self):
        labtools.require_side()
        labtools.require_netns()
        self.tmp = tempfile.TemporaryDirectory(prefix="kiv-lab-test-")
        self.keep = os.path.join(self.tmp.name, "kept")

    def tearDown(self):
        self.tmp.cleanup()

    def marker(self) -> str | None:
        path = os.path.join(self.keep, labrun.INCOMPLETE)
        return labtools.read_text(path) if os.path.exists(path) else None

    def test_marked_incomplete_until_a_run_finishes_there(self):
        proc = labtools.lab(["--level", "2", "--loss", "100", "--period", "10ms", "--messages", "1",
                             "--max-time", "300ms", "--keep", self.keep], timeout=60)
        self.assertEqual(proc.returncode, 1)
        self.assertIn("this run did not finish: passed --max-time 300 ms", self.marker() or "")
        proc = labtools.lab(["--level", "2", "--loss", "0", "--period", "1ms", "--messages", "1",
                             "--keep", self.keep], timeout=60)
        self.assertEqual(proc.returncode, 0, labtools.text(proc)[1])
        self.assertIsNone(self.marker())
        self.assertGreater(os.path.getsize(os.path.join(self.keep, "client.json")), 0)


class DiagramFormat(unittest.TestCase):
    def test_the_extension_names_the_format(self):
        labtools.require_side()
        labtools.require_netns()
        if subprocess.run([labtools.PYTHON, "-c", "import matplotlib"], capture_output=True).returncode != 0:
            self.skipTest("matplotlib is not importable (Debian: python3-matplotlib)")
        with tempfile.TemporaryDirectory(prefix="kiv-lab-test-") as tmp:
            for name, magic in (("run.png", b"\x89PNG\r\n\x1a\n"), ("run.svg", b"<")):
                with self.subTest(name):
                    path = os.path.join(tmp, name)
                    proc = labtools.lab(["--level", "2", "--loss", "0", "--period", "2ms", "--messages", "1",
                                         "--diagram", path], timeout=120)
                    self.assertEqual(proc.returncode, 0, labtools.text(proc)[1])
                    with open(path, "rb") as f:
                        head = f.read(200)
                    self.assertTrue(head.startswith(magic), head[:20])
                    if name.endswith(".svg"):
                        self.assertIn(b"<svg", head)


if __name__ == "__main__":
    labtools.main()
