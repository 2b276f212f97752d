"""The committed gallery (docs/scenarios): one SVG, PNG and text diagram
per scenario, a README that shows each, and every SVG a real picture: it
renders (rsvg-convert), is not blank, and holds no PlantUML error text.

Skips (status 77) when rsvg-convert is missing (Debian: librsvg2-bin)."""

from __future__ import annotations

import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

SOURCE_DIR = os.environ.get("KIV_SOURCE_DIR") or os.path.normpath(
    os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
GALLERY = os.path.join(SOURCE_DIR, "docs", "scenarios")
sys.path.insert(0, os.path.join(SOURCE_DIR, "tools", "scenarios"))

import scenarios as sc  # noqa: E402

SKIP = 77

# What PlantUML writes into a picture when it cannot draw the source.
PLANTUML_ERRORS = ("Syntax Error", "syntax error", "An error has occured", "An error has occurred",
                   "Error line", "Cannot find Graphviz", "Dot executable", "java.lang.", "Exception in thread",
                   "plantuml.com/stdlib")


def png_pixels(data: bytes) -> tuple[int, int, int, list[bytes]]:
    """Width, height, bytes per pixel and the unfiltered rows of an 8-bit,
    non-interlaced PNG (what rsvg-convert writes)."""
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG")
    pos, idat, head = 8, [], None
    while pos < len(data):
        length, kind = struct.unpack_from(">I4s", data, pos)
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            head = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat.append(body)
        pos += 12 + length
    if head is None:
        raise ValueError("PNG without a header")
    width, height, depth, colour, _c, _f, interlace = head
    channels = {0: 1, 2: 3, 4: 2, 6: 4}.get(colour)
    if depth != 8 or interlace or channels is None:
        raise ValueError("PNG kind not read here (depth %d, colour %d, interlace %d)" % (depth, colour, interlace))
    raw = zlib.decompress(b"".join(idat))
    stride = width * channels
    rows, prev = [], bytearray(stride)
    for y in range(height):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - channels] if i >= channels else 0
            b = prev[i]
            c = prev[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + a) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + b) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 0xFF
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 0xFF
        rows.append(bytes(line))
        prev = line
    return width, height, channels, rows


def inked_share(rows: list[bytes], channels: int) -> float:
    """Share of the pixels that differ from the most common one (the
    background)."""
    counts: dict[bytes, int] = {}
    total = 0
    for row in rows:
        for i in range(0, len(row), channels):
            px = row[i:i + channels]
            counts[px] = counts.get(px, 0) + 1
            total += 1
    return 1 - max(counts.values()) / total if total else 0.0


class Gallery(unittest.TestCase):
    def test_every_scenario_is_in_the_gallery(self):
        with open(os.path.join(GALLERY, "README.md"), encoding="utf-8") as f:
            readme = f.read()
        for s in sc.SCENARIOS:
            with self.subTest(s.name):
                for ext in ("svg", "png", "txt"):
                    path = os.path.join(GALLERY, "%s.%s" % (s.name, ext))
                    self.assertTrue(os.path.isfile(path) and os.path.getsize(path) > 0, path)
                self.assertIn("](%s.svg)" % s.name, readme)
                self.assertIn("scripts/lab run " + " ".join(sc.lab_args(s)), readme)

    def test_every_svg_renders_to_a_picture_without_error_text(self):
        svgs = sorted(n for n in os.listdir(GALLERY) if n.endswith(".svg"))
        self.assertTrue(svgs)
        with tempfile.TemporaryDirectory(prefix="kiv-gallery-") as tmp:
            for name in svgs:
                with self.subTest(name):
                    path = os.path.join(GALLERY, name)
                    with open(path, encoding="utf-8", errors="replace") as f:
                        text = f.read()
                    for marker in PLANTUML_ERRORS:
                        self.assertNotIn(marker, text)
                    png = os.path.join(tmp, name + ".png")
                    run = subprocess.run(["rsvg-convert", "-f", "png", "-o", png, path], capture_output=True)
                    self.assertEqual(run.returncode, 0, run.stderr.decode("utf-8", "replace"))
                    with open(png, "rb") as f:
                        width, height, channels, rows = png_pixels(f.read())
                    self.assertGreater(width, 100)
                    self.assertGreater(height, 100)
                    # Arrows, lanes and labels ink a few percent of a diagram.
                    self.assertGreater(inked_share(rows, channels), 0.01)


def main() -> int:
    if shutil.which("rsvg-convert") is None:
        print("skipped: rsvg-convert is missing (Debian: apt-get install librsvg2-bin)")
        return SKIP
    if not os.path.isdir(GALLERY):
        print("skipped: no gallery in %s (scripts/scenarios docs/scenarios makes it)" % GALLERY)
        return SKIP
    result = unittest.TextTestRunner(verbosity=2).run(unittest.defaultTestLoader.loadTestsFromTestCase(Gallery))
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
