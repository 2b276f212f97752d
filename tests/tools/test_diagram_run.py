"""scripts/diagram end to end: a two-line exchange at level 4 between the
two sides it runs (20 ms period, 50 % loss), captured and drawn, with the
programs of this build."""

from __future__ import annotations

import os
import re
import subprocess
import tempfile
import unittest

import kivtools
from kivdiagram import capture, traces
from test_diagram import crosses, svg_texts

SCRIPT = os.path.join(kivtools.SOURCE_DIR, "scripts", "diagram")


class DiagramOfARun(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        cls.run_dir = os.path.join(cls.dir.name, "run")
        cls.svg_path = os.path.join(cls.dir.name, "exchange.svg")
        env = dict(os.environ, KIV_BUILD_DIR=kivtools.BUILD_DIR, KIV_DIAGRAM_RUN_DIR=cls.run_dir)
        cls.proc = subprocess.run(["bash", SCRIPT, cls.svg_path], capture_output=True, env=env, timeout=150)
        if cls.proc.returncode == kivtools.SKIP:
            cls.dir.cleanup()
            raise unittest.SkipTest(cls.proc.stderr.decode().strip().splitlines()[-1])
        if cls.proc.returncode != 0:
            cls.dir.cleanup()
            raise AssertionError("scripts/diagram failed:\n" + cls.proc.stderr.decode())
        with open(cls.svg_path, "rb") as f:
            cls.svg = f.read()
        cls.traces = {}
        for side in ("client", "server"):
            with open(os.path.join(cls.run_dir, side + ".txt"), "rb") as f:
                cls.traces[side] = traces.parse(f.read(), side)
        cls.datagrams, _ = capture.read(os.path.join(cls.run_dir, "capture.pcapng"))

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def test_the_messages_went_through(self):
        with open(os.path.join(self.run_dir, "server.rec")) as f:
            got = [line.split()[-1] for line in f if line.startswith("RECV")]
        self.assertEqual(got, [b"hello\n\0".hex(), b"world\n\0".hex()])

    def test_traces_and_capture_agree(self):
        # What each side sent, less what its loss lines dropped, is what
        # the capture holds from it.
        for side, trace in self.traces.items():
            with self.subTest(side):
                on_wire = [d for d in self.datagrams if d.sender == side]
                self.assertEqual(len(trace.sends()) - trace.loss_lines, len(on_wire))
        self.assertNotIn("warning", self.proc.stderr.decode())

    def test_svg_draws_every_pdu_and_marks_the_lost(self):
        lost = sum(t.loss_lines for t in self.traces.values())
        sent = sum(len(t.sends()) for t in self.traces.values())
        self.assertEqual(crosses(self.svg), lost)
        texts = svg_texts(self.svg)
        labels = {"SYN seq=0", "SYN-ACK seq=0 ack=0", "ACK ack=0", "ACK ack=1", 'DATA seq=0 len=7 "hello"',
                  'DATA seq=1 len=7 "world"'}
        self.assertEqual(sum(t in labels for t in texts), sent)
        rounds = len(self.traces["client"].rounds())
        self.assertEqual(sum(t.startswith("round ") for t in texts), rounds)

    def test_text_diagram_shows_handshake_and_data(self):
        out = self.proc.stdout.decode()
        order = [out.index(s) for s in ("SYN seq=0", "SYN-ACK seq=0 ack=0", 'DATA seq=0 len=7 "hello"',
                                        'DATA seq=1 len=7 "world"')]
        self.assertEqual(order, sorted(order))
        self.assertEqual(len(re.findall(r"X-|-X", out)), sum(t.loss_lines for t in self.traces.values()))


if __name__ == "__main__":
    if not os.path.isdir(kivtools.BUILD_DIR):
        print("SKIP: no build folder (KIV_BUILD_DIR=%r)" % kivtools.BUILD_DIR)
        raise SystemExit(kivtools.SKIP)
    kivtools.main(requires=["tshark", "dumpcap"])
