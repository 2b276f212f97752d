"""The committed gallery (docs/scenarios): one SVG, PNG and text diagram
per scenario with the records of the run they are drawn from, a README that
shows each with the command that reproduces it, pictures that come out byte
for byte the same when drawn again from those records, and every SVG under
docs/ a real picture (tests/tools/svgcheck.py: it renders with rsvg-convert
and is not blank).

Skips (status 77) when rsvg-convert is missing (Debian: librsvg2-bin)."""

from __future__ import annotations

import os
import re
import shutil
import sys
import tempfile
import unittest

SOURCE_DIR = os.environ.get("KIV_SOURCE_DIR") or os.path.normpath(
    os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
GALLERY = os.path.join(SOURCE_DIR, "docs", "scenarios")
sys.path.insert(0, os.path.join(SOURCE_DIR, "tools", "scenarios"))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "tools"))

import gallery  # noqa: E402
import scenarios as sc  # noqa: E402
import svgcheck  # noqa: E402

SKIP = 77


class Gallery(unittest.TestCase):
    def test_every_scenario_is_in_the_gallery(self):
        with open(os.path.join(GALLERY, "README.md"), encoding="utf-8") as f:
            readme = f.read()
        for s in sc.SCENARIOS:
            with self.subTest(s.name):
                for ext in ("svg", "png", "txt"):
                    path = os.path.join(GALLERY, "%s.%s" % (s.name, ext))
                    self.assertTrue(os.path.isfile(path) and os.path.getsize(path) > 0, path)
                with open(os.path.join(GALLERY, s.name + ".png"), "rb") as f:
                    self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")
                self.assertIn("](%s.svg)" % s.name, readme)
                self.assertIn("scripts/lab run " + " ".join(sc.lab_args(s)), readme)
                self.assertIn(s.notice, readme)
                self.assertTrue(gallery.has_records(gallery.records_dir(GALLERY, s)), s.name)

    def test_drawing_again_from_the_records_changes_no_file(self):
        with open(os.path.join(GALLERY, "records", gallery.DRAWN_WITH), encoding="utf-8") as f:
            committed = f.read()
        # Another matplotlib draws the same pictures in other bytes: then
        # only the text diagrams and the README are compared.
        same_library = committed == gallery.drawn_with()
        with tempfile.TemporaryDirectory(prefix="kiv-gallery-") as tmp:
            shutil.copytree(os.path.join(GALLERY, "records"), os.path.join(tmp, "records"))
            self.assertEqual(gallery.main(["--draw-only", tmp]), 0)
            for name in sorted(os.listdir(tmp)):
                if name == "records" or (not same_library and name.endswith((".svg", ".png"))):
                    continue
                with self.subTest(name):
                    with open(os.path.join(tmp, name), "rb") as f, open(os.path.join(GALLERY, name), "rb") as g:
                        self.assertTrue(f.read() == g.read(), "%s differs from the committed one" % name)

    def test_what_reordering_breaks_is_named_in_the_pictures(self):
        for name, words in (("l2-stale-ack", "stale ACK: the ACK of message 1, taken in round 4"),
                            ("l2-duplicate-delivery", "duplicate delivery: message 1 handed to the application"),
                            ("l3-out-of-order", "out-of-order delivery: message 9")):
            with self.subTest(name):
                with open(os.path.join(GALLERY, name + ".svg"), encoding="utf-8") as f:
                    texts = " ".join(re.findall(r"<text[^>]*>([^<]*)</text>", f.read()))
                self.assertIn(words, texts.replace("&#x27;", "'"))

    def test_the_text_diagrams_name_them_too(self):
        for name, words in (("l2-stale-ack", "stale ACK; sent at 0.0 T, held back 3.5 T"),
                            ("l2-duplicate-delivery", "duplicate delivery"),
                            ("l3-out-of-order", "sent at 8.0 T, held back 2.5 T by the network core; delivered; "
                                                "out-of-order delivery")):
            with self.subTest(name):
                with open(os.path.join(GALLERY, name + ".txt"), encoding="utf-8") as f:
                    self.assertIn(words, f.read())

    def test_the_open_s_caption_links_to_the_engine_s_choices(self):
        notice = sc.BY_NAME["l4-lost-open-ack"].notice
        self.assertIn("an engine that tests the acknowledgement number first", notice)
        self.assertIn("(../engine-choices.md#1-a-syn-ack-is-never-the-acknowledgement-of-data)", notice)
        with open(os.path.join(SOURCE_DIR, "docs", "engine-choices.md"), encoding="utf-8") as f:
            self.assertIn("\n## 1. A SYN-ACK is never the acknowledgement of data\n", f.read())

    def test_every_committed_svg_is_a_picture(self):
        # The gallery's, and every other picture under docs/ (the run in the
        # README, the lab's plot).
        docs = os.path.join(SOURCE_DIR, "docs")
        svgs = sorted(os.path.join(d, n) for d, _, names in os.walk(docs) for n in names if n.endswith(".svg"))
        self.assertTrue(any(os.path.dirname(p) == GALLERY for p in svgs))
        for path in svgs:
            with self.subTest(os.path.relpath(path, docs)):
                self.assertEqual(svgcheck.svg_problems(path), [])


def main() -> int:
    if shutil.which(svgcheck.RSVG) is None:
        print("skipped: rsvg-convert is missing (Debian: apt-get install librsvg2-bin)")
        return SKIP
    if not os.path.isdir(GALLERY):
        print("skipped: no gallery in %s (scripts/scenarios docs/scenarios makes it)" % GALLERY)
        return SKIP
    result = unittest.TextTestRunner(verbosity=2).run(unittest.defaultTestLoader.loadTestsFromTestCase(Gallery))
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
