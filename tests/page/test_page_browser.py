"""The run's page in a real browser (headless Chromium over its DevTools
protocol): it loads from file:// with no error and no request but its
own; it draws one arrow per datagram; a click on a PDU shows its header
and bytes as the record has them and both sides' trace lines; the arrow
keys step in send order; a screenshot is a picture, not a blank.

Skips (77) where chromium or python3-websocket is missing."""

from __future__ import annotations

import json
import os
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.environ.get("KIV_SOURCE_DIR") or os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path[:0] = [HERE, os.path.join(SOURCE_DIR, "tools", "page")]

import browser  # noqa: E402
import fixture  # noqa: E402
from pagetools import renderer_missing  # noqa: E402
from kivpage import page  # noqa: E402

SKIP = 77
NONE = 0xFFFFFFFF
# The header's fields as the page names them, with their offsets and widths.
FIELDS = [("kivtcp.srcport", 0, 2), ("kivtcp.dstport", 2, 2), ("kivtcp.seq", 4, 4), ("kivtcp.ack", 8, 4),
          ("kivtcp.flags.syn", 12, 1), ("kivtcp.flags.ack", 13, 1), ("kivtcp.flags.fin", 14, 1)]


def expected_fields(raw: bytes) -> dict:
    out = {}
    for name, off, width in FIELDS:
        v = int.from_bytes(raw[off:off + width], "little")
        out[name] = "none (0xffffffff)" if width == 4 and v == NONE else str(v)
    out["kivtcp.len"] = str(len(raw) - 15)
    return out


SHOWN = """(() => {
  const rows = {};
  for (const tr of document.querySelectorAll('#sel-fields tr[data-field]'))
    rows[tr.dataset.field] = tr.querySelector('.value').textContent;
  const lines = {};
  for (const box of document.querySelectorAll('#details .trace')) {
    lines[box.dataset.side] = Array.from(box.querySelectorAll('[data-line]'), e => [Number(e.dataset.line), e.textContent]);
  }
  return {selected: document.body.dataset.selected || null,
          title: (document.getElementById('sel-title') || {}).textContent,
          fate: (document.getElementById('sel-fate') || {}).textContent,
          message: (document.getElementById('sel-message') || {}).textContent || null,
          hex: (document.getElementById('sel-hex') || {}).textContent,
          folded: document.querySelectorAll('#details .trace details:not([open])').length,
          rows, lines};
})()"""


# A point on the arrow's own stroke, a third of the way along, in the
# window's coordinates (scrolled into view first).
POINT_ON_ARROW = """(() => {
  const g = document.getElementById(%s);
  g.scrollIntoView({block: 'center'});
  const p = g.querySelector('path, line');
  const len = p.getTotalLength();
  const q = p.getPointAtLength(len / 3).matrixTransform(p.getScreenCTM());
  return [q.x, q.y];
})()"""


class PageInBrowser(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="kiv-page-test-")
        cls.addClassCleanup(cls.tmp.cleanup)
        cls.doc = fixture.doc()
        cls.path = os.path.join(cls.tmp.name, "run page.html")  # a space: the URL is escaped
        page.write_page(cls.path, cls.doc, fixture.svg(cls.doc), "A small run")
        cls.url = "file://" + cls.path.replace(" ", "%20")
        cls.browser = browser.opened(cls.url, 1280, 900)

    @classmethod
    def tearDownClass(cls):
        cls.browser.close()
        profile = cls.browser.used_profile
        # Nothing of the browser is left: no process, no profile folder.
        left = browser.processes_of(profile)
        if left or os.path.exists(profile):
            raise AssertionError("the browser left %s behind" % (left or profile))

    def shown(self) -> dict:
        return self.browser.eval(SHOWN)

    def test_loads_alone_without_errors(self):
        b = self.browser
        self.assertEqual(b.problems(), [])
        others = [u for u in b.requests() if u != self.url and not u.startswith("data:")]
        self.assertEqual(others, [], "the page fetched more than itself")
        self.assertEqual(b.eval("document.title"), "A small run")

    def test_one_arrow_per_datagram(self):
        drawn = self.browser.eval(
            "Array.from(new Set(Array.from(document.querySelectorAll('#diagram [id^=\"dgram-\"]'), e => e.id)))")
        self.assertEqual(sorted(drawn), sorted("dgram-" + d["id"] for d in self.doc["datagrams"]))
        self.assertEqual(self.browser.eval("document.querySelectorAll('#pick option').length"),
                         len(self.doc["datagrams"]))

    def click_on(self, ident: str) -> None:
        self.browser.click(*self.browser.eval(POINT_ON_ARROW % json.dumps("dgram-" + ident)))

    def test_click_shows_fields_bytes_fate_message_and_traces(self):
        for d in self.doc["datagrams"]:
            if d["id"] not in ("c5", "s2", "c1", "s3"):
                continue
            with self.subTest(datagram=d["id"]):
                self.click_on(d["id"])
                s = self.shown()
                raw = bytes.fromhex(d["raw"])
                self.assertEqual(s["selected"], d["id"])
                self.assertTrue(s["title"].startswith(d["id"] + ": " + d["info"]), s["title"])
                fields = expected_fields(raw)
                self.assertEqual({k: s["rows"][k] for k in fields}, fields)
                # Every byte, in order, in the hex view (offsets stripped).
                hex_bytes = "".join(line[6:].replace(" ", "") for line in s["hex"].splitlines())
                self.assertEqual(hex_bytes, raw.hex())
                self.assertIn(d["fate"] if d["fate"] != "received" else "received by the", s["fate"])
                if d["taken_in_round"]:
                    self.assertIn("taken in round %d" % d["taken_in_round"], s["fate"])
                for side, (a, b) in d["trace_span"].items():
                    lines = self.doc["traces"][side]
                    self.assertEqual(s["lines"][side], [[i, lines[i]] for i in range(a, b + 1)], side)
                self.assertGreaterEqual(s["folded"], 1, "the PDU dump is folded")
        self.click_on("c5")
        s = self.shown()
        self.assertEqual(s["rows"]["kivtcp.payload"], '"hé <b>\\n" then a zero byte')
        self.assertIn("delayed 5.000 ms", s["fate"])
        self.assertIn("delivered once", s["message"])

    def test_arrow_keys_step_in_send_order(self):
        b = self.browser
        order = [d["id"] for d in self.doc["datagrams"]]
        b.eval("document.getElementById('diagram').focus()")
        b.key("Home")
        seen = [self.shown()["selected"]]
        for _ in range(len(order) + 1):  # one past the end stays on the last
            b.key("ArrowRight", key_code=39)
            seen.append(self.shown()["selected"])
        self.assertEqual(seen, order + [order[-1], order[-1]])
        b.key("ArrowLeft", key_code=37)
        self.assertEqual(self.shown()["selected"], order[-2])
        b.key("ArrowUp", key_code=38)
        self.assertEqual(self.shown()["selected"], order[-3])
        # The timeline and the counters follow: at s2, the server has handed
        # over one SYN-ACK and one ACK, one of them dropped.
        b.eval("document.getElementById('pick').value = 's2';"
               "document.getElementById('pick').dispatchEvent(new Event('change'))")
        self.assertEqual(b.eval("document.getElementById('time').value"), str(order.index("s2")))
        counts = b.eval("Object.fromEntries(Array.from(document.querySelectorAll("
                        "'#counters tr[data-side=\"server\"] td'), td => [td.dataset.counter, td.firstChild.textContent]))")
        self.assertEqual((counts["handed"], counts["dropped"], counts["delivered"]), ("2", "1", "1"))
        self.assertEqual(b.problems(), [])

    def test_print_style_and_addresses(self):
        b = self.browser
        b.call("Emulation.setEmulatedMedia", media="print")
        try:
            hidden = b.eval("['prev', 'next', 'pick', 'time'].map(id => getComputedStyle("
                            "document.getElementById(id)).display === 'none' || "
                            "getComputedStyle(document.getElementById(id).closest('nav, .timeline')).display === 'none')")
            self.assertEqual(hidden, [True] * 4)
            self.assertEqual(b.eval("getComputedStyle(document.getElementById('diagram')).overflow"), "visible")
        finally:
            b.call("Emulation.setEmulatedMedia", media="")
        # The address names the selected PDU, and opens the page on it.
        b.eval("document.getElementById('pick').value = 's2';"
               "document.getElementById('pick').dispatchEvent(new Event('change'))")
        self.assertEqual(b.eval("location.hash"), "#s2")
        b.open(self.url + "#c3")
        self.assertEqual(self.shown()["selected"], "c3")
        b.open(self.url + "#projector")
        self.assertGreaterEqual(b.eval("parseFloat(getComputedStyle(document.body).fontSize)"), 24)
        b.open(self.url)
        self.assertEqual(b.problems(), [])

    def test_projector_mode_and_screenshot(self):
        b = self.browser
        b.eval("document.getElementById('diagram').focus()")
        b.key("p")
        size = b.eval("parseFloat(getComputedStyle(document.body).fontSize)")
        self.assertGreaterEqual(size, 24)
        b.key("p")
        self.assertLess(b.eval("parseFloat(getComputedStyle(document.body).fontSize)"), 24)
        self.click_on("c4")
        w, h, rows = browser.png_pixels(b.screenshot(scale=0.25))
        self.assertEqual((w, h), (320, 225))
        pixels = [bytes(r[i:i + 3]) for r in rows for i in range(0, len(r), len(r) // w)]
        background = max(set(pixels), key=pixels.count)
        ink = sum(1 for p in pixels if p != background)
        self.assertGreater(ink / len(pixels), 0.02, "the screenshot is (almost) blank")
        self.assertGreater(len(set(pixels)), 8, "the screenshot has hardly any colours")


DATA = os.path.join(SOURCE_DIR, "tests", "tools", "data", "level2-premature-timeout")


def record_bytes(path: str) -> dict:
    """{number: bytes} of what a side handed over, read from its record
    line by line, apart from the page and the model."""
    out = {}
    with open(path) as f:
        for line in f:
            _, event, number, hexdata = line.split()
            if event != "received":
                out.setdefault(int(number), bytes.fromhex(hexdata))
    return out


class RealRunInBrowser(unittest.TestCase):
    """A real run's records and traces (one acknowledgement held back 30
    ms), through the run model and the renderer."""

    @classmethod
    def setUpClass(cls):
        why = renderer_missing()
        if why:
            raise unittest.SkipTest(why)
        from kivrun import model
        from kivpage import runpage
        f = {name: os.path.join(DATA, name) for name in ("client.dgr", "server.dgr", "client.txt", "server.txt")}
        cls.run_ = model.from_records(f["client.dgr"], f["server.dgr"], f["client.txt"], f["server.txt"],
                                      level=2, period_s=0.02)
        cls.records = {"client": record_bytes(f["client.dgr"]), "server": record_bytes(f["server.dgr"])}
        cls.tmp = tempfile.TemporaryDirectory(prefix="kiv-page-test-")
        cls.addClassCleanup(cls.tmp.cleanup)
        cls.path = os.path.join(cls.tmp.name, "run.html")
        runpage.write_run_page(cls.path, cls.run_, "A real run")
        again = runpage.run_page(model.from_records(f["client.dgr"], f["server.dgr"], f["client.txt"],
                                                    f["server.txt"], level=2, period_s=0.02), "A real run")
        with open(cls.path, encoding="utf-8") as fh:
            cls.same = fh.read() == again
        cls.url = "file://" + cls.path
        cls.browser = browser.opened(cls.url, 1280, 900)

    @classmethod
    def tearDownClass(cls):
        cls.browser.close()

    def test_two_builds_are_the_same_bytes(self):
        self.assertTrue(self.same)

    def test_loads_alone_and_draws_every_datagram(self):
        b = self.browser
        self.assertEqual(b.problems(), [])
        self.assertEqual([u for u in b.requests() if u != self.url and not u.startswith("data:")], [])
        arrows = b.eval("Array.from(new Set(Array.from(document.querySelectorAll('#diagram [id^=\"dgram-\"]'),"
                        " e => e.id).filter(id => /^dgram-[^-]+$/.test(id))))")
        self.assertEqual(sorted(arrows), sorted("dgram-" + d.id for d in self.run_.datagrams))

    def test_each_pdu_as_its_record_has_it(self):
        b = self.browser
        b.eval("document.getElementById('diagram').focus()")
        b.key("Home")
        for n, d in enumerate(self.run_.datagrams):
            with self.subTest(datagram=d.id):
                if n:
                    b.key("ArrowDown", key_code=40)
                s = b.eval(SHOWN)
                self.assertEqual(s["selected"], d.id, "the keys step in send order")
                raw = self.records[d.sender][d.number]
                fields = expected_fields(raw)
                self.assertEqual({k: s["rows"][k] for k in fields}, fields)
                hex_bytes = "".join(line[6:].replace(" ", "") for line in s["hex"].splitlines())
                self.assertEqual(hex_bytes, raw.hex())
                for side in ("client", "server"):
                    a, z = d.trace_span[side]
                    lines = self.run_.traces[side]
                    self.assertEqual(s["lines"][side], [[i, lines[i]] for i in range(a, z + 1)], side)
        # The held-back acknowledgement says so.
        held = next(d for d in self.run_.datagrams if d.delayed_s)
        b.eval("document.getElementById('pick').value = %s;"
               "document.getElementById('pick').dispatchEvent(new Event('change'))" % json.dumps(held.id))
        self.assertIn("delayed 30.400 ms", b.eval(SHOWN)["fate"])

    def test_click_on_an_arrow(self):
        b = self.browser
        for d in self.run_.datagrams:
            with self.subTest(datagram=d.id):
                b.click(*b.eval(POINT_ON_ARROW % json.dumps("dgram-" + d.id)))
                self.assertEqual(b.eval(SHOWN)["selected"], d.id)


def main() -> int:
    why = browser.missing()
    if why:
        print("skipped: " + why)
        return SKIP
    prog = unittest.main(exit=False, verbosity=2)
    return 0 if prog.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
