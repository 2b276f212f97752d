"""Checks that an SVG file is a real picture: an SVG document that holds
none of the texts PlantUML draws in place of a diagram it could not make,
and that rsvg-convert (Debian: librsvg2-bin) renders to something other
than a blank page.

    svg_problems(path) -> list of what is wrong ([] for a good picture)
    assert_svg_picture(path)  raises AssertionError with those problems
"""

from __future__ import annotations

import re
import struct
import subprocess
import xml.etree.ElementTree as ET
import zlib

RSVG = "rsvg-convert"
# What PlantUML writes into the picture when the description is wrong or a
# part of it is missing; it exits with 0 for some of them.
PLANTUML_ERRORS = (r"An error has occured", r"Welcome to PlantUML!", r"Syntax Error",
                   r"Some diagram description contains errors", r"Cannot find Graphviz", r"Dot executable",
                   r"java\.lang\.", r"\[From \S+ \(line \d+\) \]")
# A picture is blank when fewer than this share of its pixels differ from
# its background.
MIN_INK = 0.002


def png_rows(data: bytes):
    """Width, height, bytes per pixel and an iterator over the unfiltered
    rows of an 8-bit grey, RGB or RGBA PNG that is not interlaced (what
    rsvg-convert writes)."""
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG")
    off, idat, header = 8, [], None
    while off + 8 <= len(data):
        length, kind = struct.unpack(">I4s", data[off:off + 8])
        body = data[off + 8:off + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat.append(body)
        elif kind == b"IEND":
            break
        off += 12 + length
    if header is None:
        raise ValueError("PNG without a header")
    width, height, depth, colour, _, _, interlace = header
    channels = {0: 1, 2: 3, 4: 2, 6: 4}.get(colour)
    if depth != 8 or channels is None or interlace:
        raise ValueError("PNG of a kind this check does not read (depth %d, colour type %d)" % (depth, colour))
    raw = zlib.decompress(b"".join(idat))
    stride = width * channels
    if len(raw) < height * (stride + 1):
        raise ValueError("PNG cut short")

    def rows():
        prev = bytearray(stride)
        for y in range(height):
            start = y * (stride + 1)
            ftype, line = raw[start], bytearray(raw[start + 1:start + 1 + stride])
            if ftype == 1:
                for i in range(channels, stride):
                    line[i] = (line[i] + line[i - channels]) & 0xFF
            elif ftype == 2:
                for i in range(stride):
                    line[i] = (line[i] + prev[i]) & 0xFF
            elif ftype == 3:
                for i in range(stride):
                    a = line[i - channels] if i >= channels else 0
                    line[i] = (line[i] + (a + prev[i]) // 2) & 0xFF
            elif ftype == 4:
                for i in range(stride):
                    a = line[i - channels] if i >= channels else 0
                    b = prev[i]
                    c = prev[i - channels] if i >= channels else 0
                    p = a + b - c
                    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                    line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 0xFF
            yield bytes(line)
            prev = line

    return width, height, channels, rows()


def has_ink(data: bytes, share: float = MIN_INK) -> tuple[bool, float]:
    """Whether at least that share of a PNG's pixels differ from its
    background (its top left pixel), and the share counted so far (the
    count stops once it is enough)."""
    width, height, channels, rows = png_rows(data)
    total = width * height
    need = max(1, int(share * total))
    background = blank = None
    drawn = 0
    for row in rows:
        if background is None:
            background = row[:channels]
            blank = background * width
        if row == blank:
            continue
        for x in range(0, width * channels, channels):
            if row[x:x + channels] != background:
                drawn += 1
        if drawn >= need:
            return True, drawn / total
    return False, drawn / total if total else 0.0


def svg_problems(path: str) -> list[str]:
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError as e:
        return ["cannot read %s: %s" % (path, e)]
    problems = []
    try:
        root = ET.fromstring(data)
        if not root.tag.endswith("svg"):
            problems.append("%s: the document is <%s>, not an SVG" % (path, root.tag))
    except ET.ParseError as e:
        return ["%s: not an XML document (%s)" % (path, e)]
    texts = " ".join(t for t in root.itertext())
    for error in PLANTUML_ERRORS:
        m = re.search(error, texts)
        if m:
            problems.append("%s: holds PlantUML's error text %r" % (path, m.group(0)))
    run = subprocess.run([RSVG, "--background-color", "white", "--format", "png", path], capture_output=True)
    if run.returncode != 0 or not run.stdout:
        problems.append("%s: rsvg-convert cannot render it: %s" % (path, run.stderr.decode("utf-8", "replace")
                                                                     .strip()[:300]))
        return problems
    try:
        enough, share = has_ink(run.stdout)
    except (ValueError, zlib.error) as e:
        problems.append("%s: the rendering cannot be read: %s" % (path, e))
        return problems
    if not enough:
        problems.append("%s: the picture is blank (%.4f%% of its pixels drawn)" % (path, 100 * share))
    return problems


def assert_svg_picture(path: str) -> None:
    problems = svg_problems(path)
    if problems:
        raise AssertionError("; ".join(problems))
