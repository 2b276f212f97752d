"""The output samples of README.md and docs/: every marked block names a
sample that scripts/samples makes, and still has the shape and the lines
that the tools print now. The runs are the quick forms of the samples'
own (the demo through the lab's side program at a 20 ms period instead of
the real programs); numbers, quoted texts and the lengths of arrows may
differ, the lines' form may not."""

from __future__ import annotations

import importlib.machinery
import importlib.util
import os
import subprocess
import sys
import unittest

SOURCE_DIR = os.environ.get("KIV_SOURCE_DIR") or os.path.normpath(
    os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "tools"))

import kivtools  # noqa: E402


def load_samples():
    path = os.path.join(SOURCE_DIR, "scripts", "samples")
    loader = importlib.machinery.SourceFileLoader("kiv_samples", path)
    loader_spec = importlib.util.spec_from_loader("kiv_samples", loader)
    module = importlib.util.module_from_spec(loader_spec)
    sys.modules["kiv_samples"] = module  # its dataclasses look themselves up there
    loader.exec_module(module)
    return module


samples = load_samples()
SIDE = os.environ.get("KIV_LAB_SIDE", "")
BUILD = os.environ.get("KIV_BUILD_DIR", "")


def needs(sample_name: str) -> str | None:
    """Why a sample's quick run cannot take place here, or None."""
    if not (SIDE and os.access(SIDE, os.X_OK)):
        return "the lab's side program is not built (libcli11-dev)"
    if sample_name.startswith("demo-") and not all(
            os.access(os.path.join(BUILD, p), os.X_OK) for p in ("server", "client", "kiv-lab-side")):
        return "no build of the programs and the side program in KIV_BUILD_DIR=%r" % BUILD
    if sample_name == "text-diagram" and subprocess.run(["/usr/bin/python3", "-c", "import matplotlib"], capture_output=True).returncode != 0:
        return "python3-matplotlib not installed"
    return None


class Markers(unittest.TestCase):
    def test_every_block_names_a_sample_and_every_sample_is_shown(self):
        shown = set()
        for page in samples.pages(SOURCE_DIR):
            for b in samples.blocks(page):
                with self.subTest(page=os.path.relpath(page, SOURCE_DIR), sample=b.name):
                    self.assertIn(b.name, samples.BY_NAME)
                    self.assertEqual(b.kind == "excerpt", samples.BY_NAME[b.name].excerpt_only,
                                     "an excerpt is marked `excerpt`, a made sample `sample`")
                    self.assertTrue(b.lines, "an empty block")
                shown.add(b.name)
        self.assertEqual(sorted(set(samples.BY_NAME) - shown), [])


class Normalized(unittest.TestCase):
    """What the shape check forgives and what it does not."""

    def test_forms(self):
        same = [
            ("  wait rounds per message       3.64  textbook 1/((1-0.5)(1-0.5)) = 4.00",
             "  wait rounds per message  3.5  textbook 1/((1-0.3)(1-0.3)) = 2.04"),
            ("  15.0 s  client  connection open after 3 wait rounds (0 SYN resends)",
             "   5.0 s  client  connection open after 1 wait round (1 SYN resend)"),
            ('  client  message 1 "Bonjour !" (11 bytes) sent, on its way',
             '  client  message 2 "KIV-TCP perd la moitie" (61 bytes) sent, on its way'),
            ("    0.0 T      |------- SYN seq=0 ---------->|  connection request",
             "    0.0 T      |--- SYN seq=0 ->|  connection request"),
        ]
        for a, b in same:
            with self.subTest(a):
                self.assertEqual(samples.normalized(a), samples.normalized(b))
        different = [
            ("  delivered   200  100.0 %", "  delivered   200  100.0 % of the messages"),
            ("  client  message 1 sent, on its way", "  client  message 1 sent, the network dropped it"),
            ("  wait rounds   12   -", "  waits   12   -"),
        ]
        for a, b in different:
            with self.subTest(a):
                self.assertNotEqual(samples.normalized(a), samples.normalized(b))

    def test_a_whole_block_keeps_its_lines_and_their_order(self):
        sample = samples.Sample("t", "t", lambda r: [])
        printed = ["Results", "  messages sent  200", "  delivered  200  100.0 %"]
        self.assertEqual(samples.shape_problems(sample, ["Results", "  messages sent  10", "  delivered  9  90.0 %"],
                                                printed, quick=False), [])
        for page in (printed[:2], printed + ["  extra 1"], [printed[0], printed[2], printed[1]]):
            with self.subTest(page=page):
                self.assertNotEqual(samples.shape_problems(sample, page, printed, quick=False), [])

    def test_an_excerpt_needs_each_line_printed(self):
        sample = samples.Sample("t", "t", lambda r: [], whole=False, strip=r"\s+<- .*$")
        printed = ["creation du pdu SYN:", "avant creation thread TAA", "debug : 169"]
        self.assertEqual(samples.shape_problems(
            sample, ["avant creation thread TAA     <- round 1", "…", "debug : 12"], printed, quick=False), [])
        self.assertNotEqual(samples.shape_problems(sample, ["creation du pdu SYNACK:"], printed, quick=False), [])


class Blocks(unittest.TestCase):
    """Each page's blocks against a fresh quick run."""

    @classmethod
    def setUpClass(cls):
        cls.runs = samples.Runs(quick=True)

    @classmethod
    def tearDownClass(cls):
        cls.runs.close()

    def test_each_block_has_the_shape_the_tools_print(self):
        for page in samples.pages(SOURCE_DIR):
            for b in samples.blocks(page):
                sample = samples.BY_NAME.get(b.name)
                if sample is None:
                    continue  # Markers says so
                with self.subTest(page=os.path.relpath(page, SOURCE_DIR), sample=b.name):
                    why = needs(b.name)
                    if why:
                        self.skipTest(why)
                    fresh = sample.make(self.runs)
                    problems = samples.shape_problems(sample, b.lines, fresh, quick=True)
                    self.assertEqual(problems, [], "\nthe tool prints now:\n" + "\n".join(fresh)
                                     + "\n(scripts/samples %s makes the block again)" % os.path.relpath(page, SOURCE_DIR))


if __name__ == "__main__":
    kivtools.main()
