"""The committed gallery (docs/scenarios): one SVG, PNG and text diagram
per scenario, a README that shows each with the command that reproduces
it, and every SVG under docs/ a real picture (tests/tools/svgcheck.py: it renders with
rsvg-convert, is not blank, and holds no PlantUML error text).

Skips (status 77) when rsvg-convert is missing (Debian: librsvg2-bin)."""

from __future__ import annotations

import os
import shutil
import sys
import unittest

SOURCE_DIR = os.environ.get("KIV_SOURCE_DIR") or os.path.normpath(
    os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
GALLERY = os.path.join(SOURCE_DIR, "docs", "scenarios")
sys.path.insert(0, os.path.join(SOURCE_DIR, "tools", "scenarios"))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "tools"))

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
