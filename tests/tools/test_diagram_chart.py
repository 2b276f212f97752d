"""The time-true chart (kivdiagram.draw) on small runs of the run model's
shape made by hand: ids on every datagram's drawing, a delayed datagram
slanted by its delay, no bar for an idle round, the named notes, the same
bytes from the same run, the PNG's scale."""

from __future__ import annotations

import re
import unittest
from dataclasses import dataclass, field

import kivtools
from kivdiagram import draw
from kivtools import png_size
from test_diagram import arrows, crosses, svg_texts

T = 0.2  # the period, seconds


@dataclass
class Dgram:
    id: str
    sender: str
    info: str
    kind: str
    fate: str
    sent_at: float
    arrived_at: float | None
    delayed_s: float | None = None
    message: int | None = None
    notes: list = field(default_factory=list)
    intake: str = ""
    taken_in_round: int | None = None


@dataclass
class Rnd:
    index: int
    start: float
    end: float
    outcome: str
    taken: str | None = None
    message: int | None = None
    note: str = ""


@dataclass
class Run:
    period_s: float
    datagrams: list
    rounds: list


def stale_ack_run() -> Run:
    """Message 1's ACK held back 2.5 periods ends message 2's round 3;
    message 2's data PDU is lost; round 4 takes nothing and nothing
    happens in it."""
    d = [
        Dgram("c1", "client", 'DATA seq=0 len=2 "a"', "DATA", "received", 0.0, 0.0001, message=1,
              intake="delivered"),
        Dgram("s1", "server", "ACK ack=0", "ACK", "received", 0.0002, 0.5002, delayed_s=0.5, message=1,
              notes=["stale ACK"], taken_in_round=3),
        Dgram("c2", "client", 'DATA seq=0 len=2 "a"', "DATA", "received", 0.2, 0.2001, message=1, notes=["repeat"],
              intake="repeat: acknowledged, not delivered"),
        Dgram("s2", "server", "ACK ack=0", "ACK", "received", 0.2002, 0.2003, message=1, taken_in_round=2),
        Dgram("c3", "client", 'DATA seq=1 len=2 "b"', "DATA", "dropped", 0.4, None, message=2),
    ]
    r = [Rnd(1, 0.0, 0.2, "silent", note="silent: sent again", message=1),
         Rnd(2, 0.2, 0.4, "ack", "s2", 1, "the awaited ACK"),
         Rnd(3, 0.4, 0.6, "ack", "s1", 2, "the awaited ACK"),
         Rnd(4, 0.6, 0.8, "silent", note="silent: connected")]
    return Run(T, d, r)


class Chart(unittest.TestCase):
    def setUp(self):
        self.run = stale_ack_run()
        self.svg = draw.render_svg(self.run, "KIV-TCP: stale", "level 2, period T = 200 ms")

    def test_every_datagram_has_its_id(self):
        self.assertEqual(sorted(arrows(self.svg)), ["c1", "c2", "c3", "s1", "s2"])
        ids = re.findall(r' id="([^"]+)"', self.svg.decode())
        self.assertEqual(len(ids), len(set(ids)), "ids are unique")
        for d in self.run.datagrams:
            with self.subTest(d.id):
                self.assertIn("dgram-%s-label" % d.id, ids)
        self.assertEqual(crosses(self.svg), 1)
        self.assertIn("dasharray", arrows(self.svg)["c3"])
        self.assertNotIn("dasharray", arrows(self.svg)["c1"])

    def test_text_stays_text(self):
        texts = svg_texts(self.svg)
        self.assertEqual(texts.count("KIV-TCP: stale"), 1, "the title is said once")
        self.assertIn("level 2, period T = 200 ms", texts)
        self.assertIn('DATA seq=1 len=2 "b"', texts)
        self.assertIn("held back 2.5 T by the network core", texts)

    def test_named_notes(self):
        words = " ".join(svg_texts(self.svg))
        self.assertIn("stale ACK: the ACK of message 1, taken in round 3, which waits for message 2", words)
        self.assertIn("repeat: acknowledged again, not delivered", words)
        self.assertIn("delivered (message 1)", words)
        run = stale_ack_run()
        run.datagrams[0].notes = ["duplicate delivery"]
        run.datagrams[2].notes = ["out-of-order delivery"]
        words = " ".join(svg_texts(draw.render_svg(run)))
        self.assertIn("duplicate delivery: message 1 handed to the application again", words)
        self.assertIn("out-of-order delivery: message 1, after a later message", words)

    def test_the_legend_explains_each_word_once(self):
        legend = " ".join(t for t in svg_texts(self.svg) if t not in ("",))
        for word in ("waiter", "round", "period", "repeat", "given up", "stale ACK", "duplicate delivery",
                     "out-of-order delivery", "dropped by the simulated loss"):
            with self.subTest(word):
                self.assertIn(word, legend)

    def test_a_delayed_datagram_slants_by_its_delay(self):
        arrows_, rounds = draw._collect(self.run, None, None)
        at, _y = draw._layout(arrows_, rounds)
        drop = {a.id: at[("arrive", a.id)] - at[("send", a.id)] for a in arrows_}
        self.assertAlmostEqual(drop["c2"], draw.GAP, places=6, msg="an undelayed one slopes by the gap")
        self.assertGreater(drop["s1"], 2.0, "held back 2.5 periods")
        # Order is kept: each event at or below the one before it.
        self.assertLess(at[("arrive", "c2")], at[("send", "s2")])
        self.assertLessEqual(at[("end", 2)], at[("send", "c3")])

    def test_no_bar_for_an_idle_round(self):
        ids = re.findall(r'<g id="(round-\d+)">', self.svg.decode())
        self.assertEqual(ids, ["round-1", "round-2", "round-3"])
        self.assertIn("round 4: silent: connected", svg_texts(self.svg))

    def test_the_same_run_gives_the_same_bytes(self):
        self.assertEqual(self.svg, draw.render_svg(stale_ack_run(), "KIV-TCP: stale", "level 2, period T = 200 ms"))
        self.assertEqual(draw.render_png(self.run), draw.render_png(stale_ack_run()))
        self.assertNotIn(b"<dc:date>", self.svg)

    def test_png_scale(self):
        for scale, width in ((2, 2016), (3, 3024), (1, 1008)):
            with self.subTest(scale=scale):
                w, h = png_size(draw.render_png(self.run, scale=scale))
                self.assertEqual(w, width)
        self.assertGreaterEqual(draw.NOTE_PT * 2, 20, "notes 20 px high at the default scale")
        with self.assertRaises(draw.ChartError):
            draw.render_png(self.run, scale=0)
        # A run far too long for one picture is refused with a hint, not a crash.
        long_run = Run(T, [], [Rnd(n, (n - 1) * T, n * T, "silent", note="silent: sent again")
                               for n in range(1, 500)])
        with self.assertRaisesRegex(draw.ChartError, "too long for one PNG"):
            draw.render_png(long_run)

    def test_a_part_of_the_run(self):
        svg = draw.render_svg(self.run, t_from=0.4, t_to=0.6)
        self.assertEqual(sorted(arrows(svg)), ["c3", "s1"])
        self.assertIn("sent at 0.0 T", svg_texts(svg))
        self.assertEqual(re.findall(r'<g id="(round-\d+)">', svg.decode()), ["round-3"])
        with self.assertRaises(draw.ChartError):
            draw.render_svg(self.run, t_from=5.0, t_to=6.0)


if __name__ == "__main__":
    kivtools.main()
