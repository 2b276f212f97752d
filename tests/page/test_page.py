"""Building the run's page without a browser: the same run gives the same
bytes, the page holds everything it needs and nothing it could fetch or
run from elsewhere, a diagram that carries script is refused, a program's
trace lines are shown escaped (one line still one line), the trace
dumps are found as the engine prints them, and a 200-message run's page
stays within its size."""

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
sys.path[:0] = [HERE, os.path.join(SOURCE_DIR, "tools", "page")]

import fixture  # noqa: E402
from pagetools import embedded, renderer_missing  # noqa: E402

PYTHON = "/usr/bin/python3" if os.access("/usr/bin/python3", os.X_OK) else sys.executable
from kivpage import page  # noqa: E402


class Building(unittest.TestCase):
    def setUp(self):
        self.doc = fixture.doc()
        self.svg = fixture.svg(self.doc)

    def test_same_run_same_bytes(self):
        a = page.build_html(self.doc, self.svg, "A run")
        b = page.build_html(json.loads(json.dumps(self.doc)), self.svg, "A run")
        self.assertEqual(a.encode(), b.encode())

    def test_whole_in_itself(self):
        html = page.build_html(self.doc, self.svg, "A <run> & more")
        self.assertIn("<title>A &lt;run&gt; &amp; more</title>", html)
        # No link, source or import of anything outside the page.
        self.assertIsNone(re.search(r"\b(?:src|href)\s*=\s*[\"'](?!#|data:)", html))
        self.assertNotIn("@import", html)
        self.assertIn("default-src 'none'", html)
        # The XML prologue and the comments of the SVG are gone; its groups stay.
        self.assertNotIn("<?xml", html)
        self.assertNotIn("a comment that goes", html)
        self.assertEqual(len(re.findall(r'<g id="dgram-', html)), len(self.doc["datagrams"]))

    def test_data_cannot_end_its_script(self):
        self.doc["messages"][0]["cause"] = "</script><script>alert(1)</script>"
        self.doc["traces"]["client"].append("</SCRIPT> <!-- ")
        html = page.build_html(self.doc, self.svg, "A run")
        self.assertEqual(html.lower().count("</script>"), 2)
        data = embedded(html)
        self.assertEqual(data["messages"][0]["cause"], "</script><script>alert(1)</script>")
        self.assertTrue(data["traces"]["client"].endswith("</SCRIPT> <!-- "))

    def test_a_program_s_lines_shown_escaped_one_line_each(self):
        hostile = ["\x1b[1A\x1b[2KPASS", "\u202eSSAP", "bad \udcff byte", "\x00\x9b2J", "L" * 10000]
        before = len(self.doc["traces"]["client"])
        self.doc["traces"]["client"] += hostile
        self.doc["datagrams"][0]["info"] = 'DATA seq=0 len=5 "\u202eab"'
        data = embedded(page.build_html(self.doc, self.svg, "A run"))
        shown = data["traces"]["client"].split("\n")
        self.assertEqual(len(shown), before + len(hostile))  # the folds and spans still point at their lines
        self.assertEqual(shown[before:before + 4], ["\\x1b[1A\\x1b[2KPASS", "\\u202eSSAP", "bad \\xff byte",
                                                    "\\x00\\x9b2J"])
        self.assertTrue(shown[-1].endswith("(10000 characters in all)"))
        self.assertLessEqual(len(shown[-1]), page.TRACE_LINE)
        self.assertEqual(data["datagrams"][0]["info"], 'DATA seq=0 len=5 "\\u202eab"')

    def test_repeated_bytes_kept_once(self):
        data = embedded(page.build_html(self.doc, self.svg, "A run"))
        by_id = {d["id"]: d for d in data["datagrams"]}
        self.assertEqual(by_id["c4"]["raw"], by_id["c6"]["raw"])
        self.assertEqual(len(data["raws"]), len({d["raw"] for d in self.doc["datagrams"]}))
        for d in self.doc["datagrams"]:
            self.assertEqual(data["raws"][by_id[d["id"]]["raw"]], d["raw"])

    def test_diagram_that_could_run_or_fetch_is_refused(self):
        cases = [
            '<svg><script>alert(1)</script></svg>',
            '<svg><g onclick="alert(1)"/></svg>',
            '<svg><image href="http://example.org/x.png"/></svg>',
            '<svg><use xlink:href="other.svg#a"/></svg>',
            '<svg><foreignObject/></svg>',
            '<svg><a href="#x"><text>x</text></a></svg>',
            '<html></html>',
        ]
        for svg in cases:
            with self.subTest(svg=svg), self.assertRaises(page.PageError):
                page.build_html(self.doc, svg, "A run")
        # Local references, embedded images, and words in comments or text are fine.
        for svg in ['<svg><use xlink:href="#p1"/><image href="data:image/png;base64,AA=="/></svg>',
                    '<svg><!-- onload="x" --><text>one = two, javascript: src="x"</text></svg>']:
            with self.subTest(svg=svg):
                page.build_html(self.doc, svg, "A run")

    def test_bad_bytes_are_refused(self):
        for raw in ("0000d2", "zz" * 15):
            self.doc["datagrams"][0]["raw"] = raw
            with self.subTest(raw=raw), self.assertRaises(page.PageError):
                page.build_html(self.doc, self.svg, "A run")


class Dumps(unittest.TestCase):
    def test_dumps_as_the_engine_prints_them(self):
        lines = fixture.CLIENT_TRACE + fixture.pdu_dump("creation du pdu data:", fixture.DATA) + [
            "-" * 34,  # an address dump with debug off: one line, not a dump
            "envoi",
            "-" * 34, "adresse", "", "IP Address: 127.0.0.1", "Port: 1234", "-" * 34,  # prefix ending in \n
            "-" * 42, "pdu cut short", "ACK Flag: 0",  # a dump the run's end cut off
        ]
        start = len(fixture.CLIENT_TRACE)
        pdu_end = start + len(fixture.pdu_dump("x", fixture.DATA)) - 1
        self.assertEqual(page.dump_folds(lines), [
            [1, 12, "état du socket"],
            [start, pdu_end, "creation du pdu data:"],
            [pdu_end + 3, pdu_end + 8, "adresse"],
        ])

    def test_payload_lines_stay_inside_the_dump(self):
        raw = fixture.header(0, 1234, 0, fixture.NONE, 0, 0) + b"one\ntwo\n\0"
        lines = fixture.pdu_dump("p", raw)
        self.assertEqual(page.dump_folds(lines), [[0, len(lines) - 1, "p"]])


class Size(unittest.TestCase):
    def test_two_hundred_messages_at_half_loss(self):
        """A run the size of 200 messages of up to 1000 bytes at 50 % loss
        (each message about four tries, two ACKs) in at most 4 MB, with an
        SVG of 1 MB beside it."""
        doc = fixture.doc()
        base = doc["datagrams"][-1]
        dgs, traces = [], {"client": [], "server": []}
        n = 0
        for m in range(1, 201):
            payload = bytes((m * 7 + k) % 95 + 32 for k in range(4 + (m * 97) % 997)) + b"\n\0"
            raw = (fixture.header(0, 1234, m % 2, fixture.NONE, 0, 0) + payload).hex()
            for tries in range(4):
                for sender, r in (("client", raw), ("server", fixture.ACK_DATA.hex())):
                    if sender == "server" and tries % 2 == 0:
                        continue
                    n += 1
                    first = len(traces[sender])
                    traces[sender] += fixture.pdu_dump("creation du pdu data:", bytes.fromhex(r)) + ["x" * 60] * 8
                    d = dict(base, id="%s%d" % (sender[0], n), sender=sender, number=n, raw=r, message=m,
                             sent_at=n * 0.01, trace_span={sender: [first, len(traces[sender]) - 1]})
                    dgs.append(d)
        doc["datagrams"], doc["traces"] = dgs, traces
        svg = "<svg>" + "".join('<g id="dgram-%s"><path d="M 0 0 L %d 100"/></g>' % (d["id"], n)
                                for n, d in enumerate(dgs))
        svg += "<text>%s</text></svg>" % ("x" * (1_000_000 - len(svg)))
        size = len(page.build_html(doc, svg, "A long run").encode())
        self.assertLess(size, 4_000_000)


DATA = os.path.join(SOURCE_DIR, "tests", "tools", "data", "level2-premature-timeout")
DIAGRAM = os.path.join(SOURCE_DIR, "tools", "diagram", "kiv-diagram")


class FromTheRenderer(unittest.TestCase):
    """kiv-diagram --html on a real run's records: the same bytes twice,
    every datagram drawn; a page named .svg is refused."""

    def setUp(self):
        why = renderer_missing()
        if why:
            self.skipTest(why)
        self.tmp = tempfile.TemporaryDirectory(prefix="kiv-page-diagram-")
        self.addCleanup(self.tmp.cleanup)

    def diagram(self, *args: str) -> subprocess.CompletedProcess:
        inputs = ["--client-datagrams", os.path.join(DATA, "client.dgr"),
                  "--server-datagrams", os.path.join(DATA, "server.dgr"),
                  "--client-trace", os.path.join(DATA, "client.txt"),
                  "--server-trace", os.path.join(DATA, "server.txt"), "--period", "20ms", "--no-text"]
        return subprocess.run([PYTHON, DIAGRAM, *inputs, *args], capture_output=True, text=True,
                              stdin=subprocess.DEVNULL, timeout=120)

    def test_same_records_same_page(self):
        pages = []
        for n, opt in enumerate(("--html", "--out")):
            out = os.path.join(self.tmp.name, "run%d.html" % n)
            p = self.diagram(opt, out)
            self.assertEqual(p.returncode, 0, p.stderr)
            with open(out, "rb") as f:
                pages.append(f.read())
        self.assertEqual(pages[0], pages[1])
        html = pages[0].decode("utf-8")
        data = embedded(html)
        self.assertEqual(len(data["datagrams"]), 8)
        self.assertEqual(set(re.findall(r'id="dgram-([^"-]+)"', html)), {d["id"] for d in data["datagrams"]})

    def test_wrong_extension_refused(self):
        p = self.diagram("--html", os.path.join(self.tmp.name, "run.svg"))
        self.assertEqual(p.returncode, 2)
        self.assertIn("--html", p.stderr)


class FromAConformanceFolder(unittest.TestCase):
    """A conformance run's folder (capture, the program's output, the
    reference's trace) gives its page."""

    def test_case_page(self):
        import shutil
        if shutil.which("tshark") is None:
            self.skipTest("tshark is missing (Debian: apt-get install tshark)")
        why = renderer_missing()
        if why:
            self.skipTest(why)
        from kivpage import runpage
        data = os.path.join(SOURCE_DIR, "tests", "tools", "data", "level4-run")
        with tempfile.TemporaryDirectory(prefix="kiv-page-case-") as tmp:
            for src, dst in (("capture.pcapng", "capture.pcap"), ("client.txt", "program.out"),
                             ("server.txt", "reference.out")):
                shutil.copy(os.path.join(data, src), os.path.join(tmp, dst))
            path = runpage.write_case_page(tmp, "client", "a case: failed", level=4)
            self.assertEqual(path, os.path.join(tmp, "run.html"))
            with open(path, encoding="utf-8") as f:
                html = f.read()
            ids = {d["id"] for d in embedded(html)["datagrams"]}
            self.assertTrue(ids)
            self.assertEqual(set(re.findall(r'id="dgram-([^"-]+)"', html)), ids)
            os.unlink(os.path.join(tmp, "capture.pcap"))
            with self.assertRaises(runpage.PageError):
                runpage.write_case_page(tmp, "client", "a case: failed")


if __name__ == "__main__":
    unittest.main(verbosity=2)
