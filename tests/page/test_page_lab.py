"""`kiv-lab run --html`: a lab run's page, with every datagram of the run
drawn and listed and the engine's counters of both sides; an output the
page could not be written to is refused before the run."""

from __future__ import annotations

import json
import os
import re
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.environ.get("KIV_SOURCE_DIR") or os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path[:0] = [HERE, os.path.join(SOURCE_DIR, "tests", "lab"), os.path.join(SOURCE_DIR, "tools", "model")]

import labtools  # noqa: E402
from pagetools import embedded, renderer_missing  # noqa: E402

SKIP = 77


class LabPage(unittest.TestCase):
    def setUp(self):
        labtools.require_side()
        labtools.require_netns()
        why = renderer_missing()
        if why:
            self.skipTest(why)
        self.tmp = tempfile.TemporaryDirectory(prefix="kiv-page-lab-")
        self.addCleanup(self.tmp.cleanup)

    def lab(self, *args: str) -> subprocess.CompletedProcess:
        env = dict(os.environ, KIV_LAB_SIDE=labtools.SIDE)
        return subprocess.run([labtools.PYTHON, labtools.LAB, "run", *args], capture_output=True, text=True,
                              stdin=subprocess.DEVNULL, env=env, timeout=60)

    def test_a_run_page(self):
        keep = os.path.join(self.tmp.name, "kept")
        out = os.path.join(self.tmp.name, "page", "run.html")
        p = self.lab("--level", "4", "--loss", "50", "--seed", "5", "--period", "20ms", "--messages", "3",
                     "--keep", keep, "--html", out)
        self.assertEqual(p.returncode, 0, p.stderr)
        from kivrun import model
        run = model.from_folder(keep, level=4, period_s=0.02)
        with open(out, encoding="utf-8") as f:
            html = f.read()
        drawn = set(re.findall(r'id="dgram-([^"-]+)"', html))
        self.assertEqual(drawn, {d.id for d in run.datagrams})
        data = embedded(html)
        self.assertEqual([d["id"] for d in data["datagrams"]], [d.id for d in run.datagrams])
        self.assertEqual(data["level"], 4)
        self.assertTrue(data["title"].startswith("KIV-TCP: level 4, 20 ms period"), data["title"])
        for side in ("client", "server"):
            with open(os.path.join(keep, side + ".json")) as f:
                self.assertEqual(data["counters"][side], json.load(f)["counters"])

    def test_an_output_it_cannot_write_is_refused_first(self):
        blocker = os.path.join(self.tmp.name, "a file")
        with open(blocker, "w"):
            pass
        for target, words in ((self.tmp.name, "is a folder"), (os.path.join(blocker, "run.html"), "")):
            with self.subTest(target=target):
                p = self.lab("--level", "2", "--period", "20ms", "--messages", "1", "--html", target)
                self.assertEqual(p.returncode, 2, p.stderr)
                self.assertIn("--html", p.stderr)
                self.assertIn(words, p.stderr)


if __name__ == "__main__":
    labtools.run_tests()
