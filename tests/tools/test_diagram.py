"""The renderer from the outside: a capture read through tshark and the
dissector, the SVG of the time-true chart, and scripts/diagram on files a
user made by hand (the recorded run in data/level4-run)."""

from __future__ import annotations

import html
import os
import re
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

import kivtools
import test_dissector
from kivdiagram import capture, draw

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "level4-run")
RUN = [os.path.join(DATA, f) for f in ("capture.pcapng", "client.txt", "server.txt")]
KIV_DIAGRAM = os.path.join(kivtools.DIAGRAM_DIR, "kiv-diagram")
SCRIPT = os.path.join(kivtools.SOURCE_DIR, "scripts", "diagram")


def svg_texts(svg: bytes) -> list[str]:
    """Every line of text of the picture (text stays text in the SVG)."""
    return [html.unescape(t) for t in re.findall(r"<text[^>]*>([^<]*)</text>", svg.decode("utf-8"))]


def crosses(svg: bytes) -> int:
    """Lost PDUs: each ends in a cross of its own, "dgram-ID-cross"."""
    return len(re.findall(r'<g id="dgram-[cs]\d+-cross">', svg.decode("utf-8")))


def arrows(svg: bytes) -> dict[str, str]:
    """Each datagram's id ("c3") and the style of its arrow's shaft."""
    found = re.findall(r'<g id="dgram-([cs]\d+)">\s*<path d="[^"]*"(?: clip-path="[^"]*")? style="([^"]*)"',
                       svg.decode("utf-8"))
    return dict(found)


def arrow_lines(svg: bytes, colour: str) -> list[str]:
    """The styles of the arrows' shafts of that colour."""
    return [style for style in arrows(svg).values() if "stroke: %s;" % colour.lower() in style]


class Labels(unittest.TestCase):
    def test_arrow_labels_are_the_info_column(self):
        with tempfile.TemporaryDirectory() as d:
            cap = os.path.join(d, "all.pcap")
            kivtools.write_pcap(cap, [(c["ports"][0], c["ports"][1], c["data"]) for c in test_dissector.CASES])
            datagrams, warnings = capture.read(cap)
        self.assertEqual(warnings, [])
        self.assertEqual(len(datagrams), len(test_dissector.CASES))
        for case, d in zip(test_dissector.CASES, datagrams):
            with self.subTest(case["name"]):
                self.assertEqual(d.pdu.label(), d.info)
                self.assertEqual(d.info, case["info"])
                self.assertEqual(d.sender, "client" if case["ports"][0] == kivtools.CLIENT_UDP else "server")

    def test_datagrams_that_are_no_pdu_are_reported(self):
        with tempfile.TemporaryDirectory() as d:
            cap = os.path.join(d, "odd.pcap")
            kivtools.write_pcap(cap, [(13485, 13484, b"\x01\x02"),
                                      (13485, 40000, kivtools.header(0, 1234, 0, kivtools.NONE, 1, 0)),
                                      (13485, 13484, kivtools.header(0, 1234, 0, kivtools.NONE, 1, 0))])
            datagrams, warnings = capture.read(cap)
        self.assertEqual([d.frame for d in datagrams], [3])
        self.assertEqual(len(warnings), 2)
        self.assertIn("frame 1", warnings[0])
        self.assertIn("frame 2", warnings[1])

    def test_the_capture_is_read_with_the_dissector_given(self):
        with tempfile.TemporaryDirectory() as d:
            missing = os.path.join(d, "missing.lua")
            run = subprocess.run([sys.executable, KIV_DIAGRAM, "--capture", RUN[0], "--client-trace", RUN[1],
                                  "--server-trace", RUN[2], "--dissector", missing, "--no-text"], capture_output=True)
        self.assertEqual(run.returncode, 1, run.stderr.decode())
        self.assertIn("missing.lua", run.stderr.decode())


class RecordedRun(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        cls.svg_path = os.path.join(cls.dir.name, "run.svg")
        cls.proc = subprocess.run([sys.executable, KIV_DIAGRAM, "--capture", RUN[0], "--client-trace", RUN[1],
                                  "--server-trace", RUN[2], "--svg", cls.svg_path], capture_output=True)
        cls.svg = b""
        if os.path.exists(cls.svg_path):
            with open(cls.svg_path, "rb") as f:
                cls.svg = f.read()

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def test_runs_cleanly(self):
        self.assertEqual(self.proc.returncode, 0, self.proc.stderr.decode())
        self.assertEqual(self.proc.stderr, b"", "no warning for a consistent run")

    def test_svg_has_both_lanes_every_arrow_and_the_crosses(self):
        root = ET.fromstring(self.svg)
        self.assertTrue(root.tag.endswith("svg"))
        texts = svg_texts(self.svg)
        self.assertIn("client", texts)
        self.assertIn("server", texts)
        self.assertEqual(len(arrows(self.svg)), 20)
        for label, count in (("SYN seq=0", 1), ("SYN-ACK seq=0 ack=0", 4), ("ACK ack=0", 4),
                             ('DATA seq=0 len=7 "hello"', 1), ('DATA seq=1 len=7 "world"', 7), ("ACK ack=1", 3)):
            with self.subTest(label):
                self.assertEqual(texts.count(label), count)
        self.assertEqual(crosses(self.svg), 8)
        self.assertEqual(sum(t.startswith("round ") for t in texts), 12)

    def test_lost_arrows_dashed_and_delivered_solid(self):
        lost = arrow_lines(self.svg, draw.LOST)
        self.assertEqual(len(lost), 8)
        self.assertTrue(all("dasharray" in s for s in lost), lost)
        delivered = arrow_lines(self.svg, draw.DELIVERED)
        self.assertEqual(len(delivered), 12)
        self.assertFalse(any("dasharray" in s for s in delivered), delivered)

    def test_client_lane_left_of_server_lane(self):
        s = self.svg.decode()
        client_x = float(re.search(r'translate\(([\d.]+) [\d.]+\)">client</text>', s).group(1))
        server_x = float(re.search(r'translate\(([\d.]+) [\d.]+\)">server</text>', s).group(1))
        self.assertLess(client_x, server_x)

    def test_text_diagram_on_stdout(self):
        out = self.proc.stdout.decode()
        self.assertIn("SYN seq=0", out)
        self.assertEqual(len(re.findall(r"X-|-X", out)), 8)


class Script(unittest.TestCase):
    def test_from_files_made_by_hand(self):
        with tempfile.TemporaryDirectory() as d:
            out_svg = os.path.join(d, "mine.svg")
            env = dict(os.environ, KIV_DIAGRAM_RUN_DIR=os.path.join(d, "run"))
            run = subprocess.run(["bash", SCRIPT, "--from"] + RUN + [out_svg], capture_output=True, env=env,
                                 cwd=d)
            self.assertEqual(run.returncode, 0, run.stderr.decode())
            with open(out_svg, "rb") as f:
                svg = f.read()
        self.assertEqual(crosses(svg), 8)
        self.assertIn('DATA seq=1 len=7 "world"', run.stdout.decode())

    def test_usage_errors(self):
        for args in (["--from", "only-one"], ["a.svg", "b.svg"], ["--bogus"]):
            with self.subTest(args=args):
                run = subprocess.run(["bash", SCRIPT] + args, capture_output=True)
                self.assertEqual(run.returncode, 2)
                self.assertIn("usage: scripts/diagram", run.stderr.decode())


class Escaping(unittest.TestCase):
    def test_payload_text_is_drawn_as_it_is(self):
        text = 'a**b** //c// <U+0041> $x \\ ~~d~~ "q" é'
        self.assertLess(len(text), 40, "the Info column cuts longer texts")
        raw = text.encode() + b"\n\0"
        pdu = kivtools.header(0, 1234, 0, kivtools.NONE, 0, 0) + raw
        with tempfile.TemporaryDirectory() as d:
            cap = os.path.join(d, "c.pcap")
            kivtools.write_pcap(cap, [(13485, 13484, pdu)])
            empty = os.path.join(d, "empty.txt")
            open(empty, "w").close()
            svg_path = os.path.join(d, "c.svg")
            run = subprocess.run([sys.executable, KIV_DIAGRAM, "--capture", cap, "--client-trace", empty,
                                  "--server-trace", empty, "--svg", svg_path, "--no-text"], capture_output=True)
            self.assertEqual(run.returncode, 0, run.stderr.decode())
            with open(svg_path, "rb") as f:
                texts = svg_texts(f.read())
        want = 'DATA seq=0 len=%d "%s"' % (len(raw), text.replace("\\", "\\\\").replace('"', '\\"'))
        self.assertIn(want, [t.replace("\u200b", "") for t in texts])


if __name__ == "__main__":
    kivtools.main(requires=["tshark"])
