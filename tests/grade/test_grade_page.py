"""The class's page (OUT/gradebook.html) in a real browser (headless
Chromium over its DevTools protocol), from a grading with --keep by the
stand-in kit: one row per student and one cell per case, as the gradebook
has them; each verdict written as a symbol and its word as well as
coloured; a failed cell links to its kept run's page, and the link opens
it; a student folder named like markup stays text. No request but the
page's own.

Skips (77) where chromium or python3-websocket is missing."""

from __future__ import annotations

import os
import sys
import tempfile
import unittest
import urllib.parse

import gradetools as gt

sys.path.insert(0, os.path.join(gt.SOURCE_DIR, "tests", "page"))
import browser  # noqa: E402

from test_grade import BIT_NOT_FLIPPED, GOOD, REPEAT_NOT_ACKED, make_class  # noqa: E402

MARKUP = "<img src=x onerror=document.title='pwned'>"
CLASS = {"ada": {"client": GOOD, "server": GOOD}, "bob": {"client": BIT_NOT_FLIPPED},
         "cyd": {"client": GOOD, "server": REPEAT_NOT_ACKED}, MARKUP: {"client": GOOD}}

TABLE = """(() => Array.from(document.querySelectorAll('#grades tbody tr'), tr => ({
  student: tr.querySelector('th').textContent,
  cells: Array.from(tr.querySelectorAll('td'), td => ({
    text: td.textContent, verdict: td.dataset.verdict || null,
    colour: getComputedStyle(td).backgroundColor,
    href: td.querySelector('a') ? td.querySelector('a').href : null})),
})))()"""


def setUpModule():
    why = browser.missing()
    if why:
        raise unittest.SkipTest(why)


class ClassPage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="kiv-grade-page-")
        cls.addClassCleanup(cls.tmp.cleanup)
        folder = make_class(cls.tmp.name, CLASS)
        cls.out = os.path.join(cls.tmp.name, "out put")  # a space: the page's address is escaped
        proc = gt.conform("grade", folder, "--out", cls.out, "--keep", kit=gt.FAKE_KIT)
        if proc.returncode != 0:
            raise AssertionError(proc.stderr)
        cls.book = gt.read_csv(os.path.join(cls.out, "gradebook.csv"))
        cls.url = "file://" + urllib.parse.quote(os.path.join(cls.out, "gradebook.html"))
        cls.b = browser.opened(cls.url)
        cls.addClassCleanup(cls.b.close)
        cls.table = cls.b.eval(TABLE)

    def test_loads_alone_without_error(self):
        self.assertEqual(self.b.problems(), [])
        self.assertEqual(self.b.requests(), [self.url])
        self.assertEqual(self.b.eval("document.title"), "kiv-tcp-conform: the class's gradebook")

    def test_the_gradebooks_rows_and_cells(self):
        # The same students, states, verdicts and counts as the CSV, in its
        # order; a verdict's cell reads as its symbol and its word.
        symbol = {"pass": "\u2713 pass", "fail": "\u2717 fail", "note": "! note", "not reached": "\u2013 not reached",
                  "": ""}
        shown = [[r["student"]] + [c["text"] for c in r["cells"]] for r in self.table]
        expected = [[row[0]] + row[1:3] + [symbol[v] for v in row[3:-5]] + row[-5:] for row in self.book[1:]]
        self.assertEqual(shown, expected)

    def test_colour_and_words_agree(self):
        colours: dict = {}
        for r in self.table:
            for c in r["cells"]:
                if c["verdict"]:
                    self.assertTrue(c["text"].endswith(c["verdict"]), c)
                    colours.setdefault(c["verdict"], set()).add(c["colour"])
        self.assertEqual(set(colours), {"pass", "fail", "note"})
        # One colour per verdict, each its own.
        self.assertTrue(all(len(v) == 1 for v in colours.values()), colours)
        self.assertEqual(len({next(iter(v)) for v in colours.values()}), 3, colours)

    def test_markup_in_a_name_stays_text(self):
        self.assertIn(MARKUP, [r["student"] for r in self.table])
        self.assertEqual(self.b.eval("document.querySelectorAll('img').length"), 0)

    def test_a_failed_cell_links_to_its_runs_page(self):
        failed = [(r["student"], c) for r in self.table for c in r["cells"] if c["verdict"] == "fail"]
        self.assertEqual(sorted(s for s, _ in failed), ["bob", "cyd"])
        for student, c in failed:
            with self.subTest(student):
                self.assertIsNotNone(c["href"])
                self.assertTrue(os.path.isfile(urllib.parse.unquote(urllib.parse.urlparse(c["href"]).path)), c)
        others = [c for r in self.table for c in r["cells"] if c["verdict"] in ("pass", "note")]
        self.assertTrue(others and all(c["href"] is None for c in others))
        with browser.Browser() as b:
            b.open(self.url)
            b.eval("document.querySelector('td.fail a').click()")
            b.wait_event("Page.loadEventFired")
            self.assertEqual(b.eval("location.href"), failed[0][1]["href"])
            self.assertEqual(b.eval("document.querySelector('h1').textContent"), "the run")


if __name__ == "__main__":
    gt.run_tests()
