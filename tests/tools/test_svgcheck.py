"""The picture check that the gallery's test runs on every committed SVG:
a drawing passes; a blank page, PlantUML's error picture, a file that is
no SVG and a PNG it cannot read are each reported."""

from __future__ import annotations

import os
import shutil
import subprocess
import tempfile
import unittest
import zlib

import kivtools
import svgcheck
from kivdiagram import draw
from test_diagram_chart import stale_ack_run

BLANK = ('<?xml version="1.0"?><svg xmlns="http://www.w3.org/2000/svg" width="300" height="200">'
         '<rect width="300" height="200" fill="#FFFFFF"/></svg>')
DOT = ('<?xml version="1.0"?><svg xmlns="http://www.w3.org/2000/svg" width="300" height="200">'
       '<rect x="10" y="10" width="40" height="30" fill="#000000"/></svg>')


def plantuml_error_svg() -> bytes:
    """What PlantUML 1.2020 writes for a description it cannot read (it
    exits with an error, and the picture shows the error)."""
    with tempfile.TemporaryDirectory() as d:
        src = os.path.join(d, "bad.puml")
        with open(src, "w") as f:
            f.write("@startuml\nC -> S : x\nnot a description (\n@enduml\n")
        subprocess.run(["plantuml", "-tsvg", src], capture_output=True)
        with open(os.path.join(d, "bad.svg"), "rb") as f:
            return f.read()


class SvgCheck(unittest.TestCase):
    def check(self, data: bytes) -> list[str]:
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "p.svg")
            with open(path, "wb") as f:
                f.write(data)
            return svgcheck.svg_problems(path)

    def test_cases(self):
        cases = [
            ("a diagram", draw.render_svg(stale_ack_run()), None),
            ("a small mark on a page", DOT.encode(), None),
            ("a blank page", BLANK.encode(), "the picture is blank"),
            ("no SVG", b"<html><body>hello</body></html>", "not an SVG"),
            ("no XML", b"PNG?", "not an XML document"),
            ("an SVG that cannot be drawn", b'<svg xmlns="http://www.w3.org/2000/svg" width="0" height="0"/>',
             "rsvg-convert cannot render it"),
        ]
        if shutil.which("plantuml"):
            cases.append(("PlantUML's error picture", plantuml_error_svg(),
                          "holds PlantUML's error text 'Syntax Error'"))
        for name, data, why in cases:
            with self.subTest(name):
                problems = self.check(data)
                if why is None:
                    self.assertEqual(problems, [])
                else:
                    self.assertTrue(any(why in p for p in problems), problems)

    def test_assert_form_and_a_missing_file(self):
        with self.assertRaisesRegex(AssertionError, "cannot read"):
            svgcheck.assert_svg_picture("/nonexistent/x.svg")

    def test_png_reader_against_every_filter(self):
        # Two rows of 3 RGB pixels, stored with each of the five filters:
        # the reader gets back the same pixels.
        pixels = [bytes([10, 20, 30, 200, 100, 50, 0, 0, 255]), bytes([10, 20, 31, 199, 101, 50, 5, 0, 250])]

        def filtered(ftype, line, prev):
            out = bytearray()
            for i, v in enumerate(line):
                a = line[i - 3] if i >= 3 else 0
                b = prev[i]
                c = prev[i - 3] if i >= 3 else 0
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pred = [0, a, b, (a + b) // 2, a if pa <= pb and pa <= pc else b if pb <= pc else c][ftype]
                out.append((v - pred) & 0xFF)
            return bytes([ftype]) + bytes(out)

        for ftype in range(5):
            with self.subTest(filter=ftype):
                raw = filtered(ftype, pixels[0], bytes(9)) + filtered(ftype, pixels[1], pixels[0])
                png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", (3).to_bytes(4, "big") + (2).to_bytes(4, "big")
                                                     + bytes([8, 2, 0, 0, 0]))
                       + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))
                w, h, channels, rows = svgcheck.png_rows(png)
                self.assertEqual((w, h, channels), (3, 2, 3))
                self.assertEqual(list(rows), pixels)
                # Background: the top left pixel; every other pixel differs from it.
                self.assertEqual(svgcheck.has_ink(png, 0.5), (True, 5 / 6))


def chunk(kind: bytes, body: bytes) -> bytes:
    return len(body).to_bytes(4, "big") + kind + body + zlib.crc32(kind + body).to_bytes(4, "big")


if __name__ == "__main__":
    kivtools.main(requires=["rsvg-convert"])
