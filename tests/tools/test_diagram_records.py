"""The renderer on the lab side program's datagram records (no capture, no
socket): reading the records, matching what one side sent with what the
other took, the client's rounds from its trace, windows, titles, times in
periods, and the pictures. Records and traces are written here by hand, or
by a small model of a level-2 run that writes both as the engine would."""

from __future__ import annotations

import os
import re
import subprocess
import sys
import tempfile
import unittest

import kivtools
import svgcheck
from kivtools import png_size
from kivdiagram import api, draw, records, render, timeline, traces
from test_diagram import arrow_lines, crosses, svg_texts
from kivdiagram.labels import Pdu
from test_diagram_traces import (LOSS, NONE, ROUND, TOOK, addr_dump, client_send, data_pdu, pdu_dump,
                                 received, socket_dump)

KIV_DIAGRAM = os.path.join(kivtools.DIAGRAM_DIR, "kiv-diagram")
RECORDED = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "level2-premature-timeout")
PERIOD_US = 20000


def data_raw(seq: int, text: str) -> bytes:
    return kivtools.header(0, 1234, seq, NONE, 0, 0) + text.encode() + b"\n\0"


def ack_raw(seq: int) -> bytes:
    return kivtools.header(1234, 0, NONE, seq, 0, 1)


def ack_pdu(seq: int) -> Pdu:
    """The server's acknowledgement of a data PDU with that sequence bit."""
    return Pdu(1234, 0, NONE, seq, 0, 1, 0)


def line(t: int, event: str, number: int, raw: bytes) -> str:
    return "%d %s %d %s\n" % (t, event, number, raw.hex())


class Level2Run:
    """A level-2 run as the engine writes it: both traces (debug on) and
    both datagram records. The client's datagrams in client_drops and the
    server's in server_drops are lost (numbered from 1 on each side); every
    time is moved by jitter(n) microseconds, n counting the events, to stand
    for the small differences between two runs of one scenario."""

    def __init__(self, messages, client_drops=(), server_drops=(), jitter=lambda n: 0, start_us=7_000_000):
        self.client_trace = self.server_trace = self.client_dgr = self.server_dgr = ""
        self.rounds = 0
        cnum = snum = crecv = srecv = 0
        expect = 0
        events = 0
        t = start_us

        def at(us: int) -> int:
            nonlocal events
            events += 1
            return us + jitter(events)

        for seq_text in enumerate(messages):
            seq = seq_text[0] % 2
            text = seq_text[1]
            pdu, raw = data_pdu(seq, text), data_raw(seq, text)
            first = True
            while True:
                cnum += 1
                lost = cnum in client_drops
                self.client_dgr += line(at(t), "dropped" if lost else "sent", cnum, raw)
                if first:
                    self.client_trace += (client_send("creation du pdu data:", pdu, lost,
                                                      "envoi du pdu data vers l'adresse :")
                                          + socket_dump("etat du socket") + "Packet envoye\n")
                else:
                    self.client_trace += (LOSS if lost else "") + "Pas de pdu recu, envoi d'un doublon\n"
                first = False
                self.client_trace += ROUND
                self.rounds += 1
                acked = False
                if not lost:
                    srecv += 1
                    self.server_dgr += line(at(t + 100), "received", srecv, raw)
                    new = seq == expect
                    snum += 1
                    ack_lost = snum in server_drops
                    if new:
                        self.server_trace += (pdu_dump("pdu reçu", pdu) + "PDU data recu \n"
                                              + pdu_dump("creation du pdu ACK:", ack_pdu(seq))
                                              + addr_dump("envoi du pdu ACK vers l'adresse :")
                                              + (LOSS if ack_lost else "") + "data in the buffer\nje vais recv\n")
                        expect = 1 - expect
                    else:
                        self.server_trace += (pdu_dump("pdu reçu", pdu) + "PDU data recu (Doublon)\n"
                                              + pdu_dump("recreation du pdu ACK:", ack_pdu(seq))
                                              + addr_dump("renvoi du pdu ACK vers l'adresse :")
                                              + (LOSS if ack_lost else "") + "je vais recv\n")
                    self.server_dgr += line(at(t + 150), "dropped" if ack_lost else "sent", snum, ack_raw(seq))
                    if not ack_lost:
                        crecv += 1
                        self.client_dgr += line(at(t + 200), "received", crecv, ack_raw(seq))
                        acked = True
                t += PERIOD_US
                if acked:
                    self.client_trace += (TOOK + received(ack_pdu(seq)) + "le bon Ack a été reçu\n"
                                          + socket_dump("État du socket aprés la reception du ack"))
                    break
                t += 5

    def write(self, d: str) -> list[str]:
        """The four files in folder d: client.txt, server.txt, client.dgr,
        server.dgr."""
        paths = []
        for name, text in (("client.txt", self.client_trace), ("server.txt", self.server_trace),
                           ("client.dgr", self.client_dgr), ("server.dgr", self.server_dgr)):
            paths.append(os.path.join(d, name))
            with open(paths[-1], "w", encoding="utf-8") as f:
                f.write(text)
        return paths

    def timeline(self, period=None, with_traces=True) -> timeline.Timeline:
        client = traces.parse(self.client_trace.encode(), "client") if with_traces else None
        server = traces.parse(self.server_trace.encode(), "server") if with_traces else None
        return timeline.build_from_records(client, server, records.parse(self.client_dgr),
                                           records.parse(self.server_dgr), period)


def describe(tl):
    return [(a.sender, a.label, a.lost, a.note) for a in tl.arrows()]


def read_bytes(path: str) -> bytes:
    with open(path, "rb") as f:
        return f.read()


def no_plain_time(text: str) -> list[str]:
    """Numbers with a decimal point that are not a time in periods (x.y T)."""
    return [m.group(0) for m in re.finditer(r"\d+\.\d+(?! T)", text)]


# The premature timeout, written out: the first ACK is held back 1.5
# periods by the server's network core, the data PDU is sent again after
# the silent round and acknowledged as a repeat; the held ACK then reaches
# the client during the next message and is taken for the wrong ACK.
PREMATURE_CLIENT = (line(1_000_000, "sent", 1, data_raw(0, "a")) + line(1_020_000, "sent", 2, data_raw(0, "a"))
                    + line(1_020_150, "received", 1, ack_raw(0)) + line(1_040_000, "sent", 3, data_raw(1, "b"))
                    + line(1_040_010, "received", 2, ack_raw(0)) + line(1_060_010, "received", 3, ack_raw(1)))
PREMATURE_SERVER = (line(1_000_100, "received", 1, data_raw(0, "a")) + line(1_000_110, "delayed", 1, ack_raw(0))
                    + line(1_020_100, "received", 2, data_raw(0, "a")) + line(1_020_110, "sent", 2, ack_raw(0))
                    + line(1_030_110, "sent", 1, ack_raw(0)) + line(1_040_100, "received", 3, data_raw(1, "b"))
                    + line(1_040_110, "sent", 3, ack_raw(1)))
A0, B1 = data_pdu(0, "a"), data_pdu(1, "b")
PREMATURE_CLIENT_TRACE = (
    client_send("creation du pdu data:", A0, dest_prefix="envoi du pdu data vers l'adresse :") + "Packet envoye\n"
    + ROUND + "Pas de pdu recu, envoi d'un doublon\n"
    + ROUND + TOOK + received(ack_pdu(0)) + "le bon Ack a été reçu\n"
    + client_send("creation du pdu data:", B1, dest_prefix="envoi du pdu data vers l'adresse :") + "Packet envoye\n"
    + ROUND + TOOK + received(ack_pdu(0)) + "mauvais pdu reçu\n"
    + ROUND + TOOK + received(ack_pdu(1)) + "le bon Ack a été reçu\n")
PREMATURE_SERVER_TRACE = (
    pdu_dump("pdu reçu", A0) + "PDU data recu \n" + pdu_dump("creation du pdu ACK:", ack_pdu(0))
    + addr_dump("envoi du pdu ACK vers l'adresse :") + "data in the buffer\nje vais recv\n"
    + pdu_dump("pdu reçu", A0) + "PDU data recu (Doublon)\n" + pdu_dump("recreation du pdu ACK:", ack_pdu(0))
    + addr_dump("renvoi du pdu ACK vers l'adresse :") + "je vais recv\n"
    + pdu_dump("pdu reçu", B1) + "PDU data recu \n" + pdu_dump("creation du pdu ACK:", ack_pdu(1))
    + addr_dump("envoi du pdu ACK vers l'adresse :") + "data in the buffer\nje vais recv\n")


def premature(period=0.02):
    return timeline.build_from_records(traces.parse(PREMATURE_CLIENT_TRACE.encode(), "client"),
                                       traces.parse(PREMATURE_SERVER_TRACE.encode(), "server"),
                                       records.parse(PREMATURE_CLIENT), records.parse(PREMATURE_SERVER), period)


class ReadingRecords(unittest.TestCase):
    def test_lines(self):
        got = records.parse(line(5, "sent", 1, data_raw(0, "hi")) + "\n" + line(6, "received", 1, ack_raw(0)))
        self.assertEqual([(r.time_us, r.event, r.number, r.line) for r in got],
                         [(5, "sent", 1, 1), (6, "received", 1, 3)])
        self.assertEqual(got[0].pdu, data_pdu(0, "hi"))
        self.assertEqual(got[1].pdu.label(), "ACK ack=0")

    def test_malformed_lines_are_refused_with_their_line(self):
        cases = [
            ("5 sent 1", "expected TIME_US EVENT NUMBER HEX"),
            ("5 lost 1 " + ack_raw(0).hex(), "unknown event"),
            ("x sent 1 " + ack_raw(0).hex(), "not a time"),
            ("5 sent 1 abc", "not a time"),  # odd number of hex digits
            ("5 sent 1 " + ack_raw(0)[:14].hex(), "shorter than a KIV-TCP header"),
        ]
        for text, why in cases:
            with self.subTest(text=text):
                with self.assertRaisesRegex(records.RecordError, "line 2: .*" + why):
                    records.parse(line(1, "sent", 1, ack_raw(0)) + text + "\n", "c.dgr")

    def test_departures_delayed_and_dropped(self):
        recs = records.parse(line(10, "delayed", 1, ack_raw(0)) + line(20, "dropped", 2, ack_raw(1))
                             + line(30, "sent", 3, ack_raw(1)) + line(40, "sent", 1, ack_raw(0))
                             + line(50, "delayed", 4, ack_raw(0)) + line(60, "received", 1, data_raw(0, "x")))
        gone, warnings = records.departures(recs)
        self.assertEqual([(d.number, d.handed_us, d.time_us, d.lost, d.delayed, d.left) for d in gone],
                         [(1, 10, 40, False, True, True), (2, 20, 20, True, False, True),
                          (3, 30, 30, False, False, True), (4, 50, 50, False, True, False)])
        self.assertEqual(warnings, ["datagram 4 was delayed and never left"])
        self.assertEqual([r.number for r in records.receipts(recs)], [1])


class FromRecords(unittest.TestCase):
    def test_lost_data_then_lost_ack(self):
        run = Level2Run(["hello"], client_drops={1}, server_drops={1})
        tl = run.timeline(0.02)
        hello = 'DATA seq=0 len=7 "hello"'
        self.assertEqual(describe(tl), [("client", hello, True, ""), ("client", hello, False, "delivered"),
                                        ("server", "ACK ack=0", True, ""),
                                        ("client", hello, False, "repeat: acknowledged, not delivered"),
                                        ("server", "ACK ack=0", False, "")])
        self.assertEqual(tl.warnings, [])
        self.assertEqual(tl.source, "records")
        rounds = tl.rounds()
        self.assertEqual([r.outcome for r in rounds], ["silent: sent again"] * 2 + ["the awaited ACK"])
        self.assertEqual([(round(r.start / 0.02, 1), round(r.end / 0.02, 1)) for r in rounds],
                         [(0.0, 1.0), (1.0, 2.0), (2.0, 3.0)])
        self.assertEqual(round(rounds[2].taken_at / 0.02, 2), 2.01)
        # Lost PDUs have the times of their records, not estimates.
        self.assertEqual([round(a.time * 1e6) for a in tl.arrows()], [0, 20005, 20155, 40010, 40160])
        times = [i.time for i in tl.items]
        self.assertEqual(times, sorted(times))
        # Each round starts after the PDU it waits for and ends before the next.
        kinds = [i.kind for i in tl.items]
        self.assertEqual(kinds, ["arrow", "round_start", "round_end", "arrow", "round_start", "arrow", "round_end",
                                 "arrow", "round_start", "arrow", "round_end"])

    def test_the_period_is_inferred_from_the_rounds(self):
        tl = Level2Run(["a", "b"], client_drops={1, 2}).timeline()
        self.assertAlmostEqual(tl.period, 0.020005, delta=1e-5)

    def test_premature_timeout(self):
        tl = premature()
        a, b = 'DATA seq=0 len=3 "a"', 'DATA seq=1 len=3 "b"'
        self.assertEqual(describe(tl), [("client", a, False, "delivered"),
                                        ("client", a, False, "repeat: acknowledged, not delivered"),
                                        ("server", "ACK ack=0", False, ""), ("server", "ACK ack=0", False, ""),
                                        ("client", b, False, "delivered"), ("server", "ACK ack=1", False, "")])
        held = [round(x.delayed_by / 0.02, 2) for x in tl.arrows()]
        self.assertEqual(held, [0, 0, 0, 1.5, 0, 0], "the held ACK leaves at its sent time")
        self.assertEqual([r.outcome for r in tl.rounds()], ["silent: sent again", "the awaited ACK",
                                                            "not the awaited ACK, ignored", "the awaited ACK"])
        self.assertEqual([round(r.taken_at / 0.02, 2) if r.taken_at is not None else None for r in tl.rounds()],
                         [None, 1.01, 2.0, 3.0])
        self.assertEqual(tl.warnings, [])
        text = render.to_text(tl, period_units=True)
        self.assertIn("held back 1.5 T by the network core", text)

    def test_untaken_and_unmatched_datagrams(self):
        # A copy the client never takes, and a receipt nobody sent.
        crec = records.parse(line(0, "sent", 1, data_raw(0, "a")) + line(300, "received", 1, ack_raw(0))
                             + line(400, "received", 2, ack_raw(1)))
        srec = records.parse(line(100, "received", 1, data_raw(0, "a")) + line(200, "sent", 1, ack_raw(0))
                             + line(250, "sent", 2, ack_raw(0)))
        tl = timeline.build_from_records(None, None, crec, srec, 0.02)
        self.assertEqual([(x.label, x.untaken) for x in tl.arrows()],
                         [('DATA seq=0 len=3 "a"', False), ("ACK ack=0", False), ("ACK ack=0", True)])
        self.assertIn("client record: 1 datagrams received that the server record never sent", tl.warnings)
        self.assertIn("never taken by the client", render.to_text(tl))

    def test_a_datagram_leaves_no_later_than_it_is_taken(self):
        # The sender notes its send once the call has returned; the server
        # took the data PDU and answered before that.
        crec = records.parse(line(500, "sent", 1, data_raw(0, "a")) + line(400, "received", 1, ack_raw(0)))
        srec = records.parse(line(200, "received", 1, data_raw(0, "a")) + line(300, "sent", 1, ack_raw(0)))
        tl = timeline.build_from_records(None, None, crec, srec, 0.02)
        self.assertEqual([(x.sender, round(x.time * 1e6)) for x in tl.arrows()], [("client", 0), ("server", 100)])

    def test_records_alone(self):
        tl = Level2Run(["a"], client_drops={1}).timeline(with_traces=False)
        self.assertEqual([(x.sender, x.lost, x.note) for x in tl.arrows()],
                         [("client", True, ""), ("client", False, ""), ("server", False, "")])
        self.assertEqual(tl.rounds(), [])
        self.assertIn("no client trace: the wait rounds are not drawn", tl.warnings)

    def test_a_trace_that_does_not_match_its_record_is_reported(self):
        run = Level2Run(["a"], client_drops={1})
        crec = records.parse(run.client_dgr.splitlines(True)[0])  # the first emission only
        tl = timeline.build_from_records(traces.parse(run.client_trace.encode(), "client"), None, crec,
                                         records.parse(run.server_dgr), 0.02)
        self.assertTrue(any("its trace shows 2 sends, its record 1" in w for w in tl.warnings), tl.warnings)


class Windows(unittest.TestCase):
    def setUp(self):
        # Three messages: b's first emission and its first ACK are lost.
        self.tl = Level2Run(["a", "b", "c"], client_drops={2}, server_drops={2}).timeline(0.02)

    def test_rounds(self):
        self.assertEqual(len(self.tl.rounds()), 5)
        tl = timeline.select_rounds(self.tl, 2, 3)
        b = 'DATA seq=1 len=3 "b"'
        # From the PDU round 2 waits for to the end of round 3.
        self.assertEqual([(x.label, x.lost) for x in tl.arrows()], [(b, True), (b, False), ("ACK ack=1", True)])
        self.assertEqual([r.number for r in tl.rounds()], [2, 3])
        self.assertEqual([i.kind for i in tl.items][-1], "round_end")
        one = timeline.select_rounds(self.tl, 1, 1)
        self.assertEqual([x.label for x in one.arrows()], ['DATA seq=0 len=3 "a"', "ACK ack=0"])

    def test_time_window_cuts_rounds_at_its_edges(self):
        tl = api.select(self.tl, window="1.5T-2.5T")
        # Round 2 began before the window, round 3 goes on after it.
        self.assertEqual([i.kind for i in tl.items], ["round_start", "round_end", "arrow", "round_start",
                                                      "arrow", "round_end"])
        self.assertEqual([r.number for r in tl.rounds()], [2, 3])
        self.assertTrue(tl.items[-1].cut)
        self.assertFalse(tl.items[1].cut)
        self.assertEqual(tl.items, api.select(self.tl, window="30ms-50ms").items)
        self.assertEqual(tl.items, api.select(self.tl, window="0.03s-0.05s").items)

    def test_bad_windows(self):
        cases = [({"rounds": "6-7"}, "the run has rounds 1-5"), ({"rounds": "0-2"}, "first must be 1"),
                 ({"rounds": "3-2"}, "not after the last"), ({"rounds": "x"}, "not a range"),
                 ({"window": "9T-10T"}, "nothing happens"), ({"window": "2T-1T"}, "ends before"),
                 ({"window": "2-x"}, "not a time window")]
        for kw, why in cases:
            with self.subTest(kw):
                with self.assertRaisesRegex(api.DiagramError, why):
                    api.select(self.tl, **kw)
        no_period = Level2Run(["a"]).timeline(with_traces=False)
        with self.assertRaisesRegex(api.DiagramError, "needs the period"):
            api.select(no_period, window="1T-2T")
        with self.assertRaisesRegex(api.DiagramError, "no wait round"):
            api.select(no_period, rounds="1-1")


class InPeriods(unittest.TestCase):
    """Times in periods come out the same from two runs of one scenario."""

    def test_two_runs_give_the_same_text(self):
        runs = [Level2Run(["a", "b"], client_drops={1}, server_drops={2}, jitter=j, start_us=s)
                for j, s in ((lambda n: 0, 1_000_000), (lambda n: (n * 37) % 900, 55_123_456))]
        outs = [render.to_text(run.timeline(0.02), period_units=True) for run in runs]
        self.assertEqual(outs[0], outs[1])
        self.assertEqual(no_plain_time(outs[0]), [])
        self.assertIn("round 1: silent: sent again", outs[0])

    def test_waiter_note_once_at_the_first_round_that_took_a_pdu(self):
        tl = Level2Run(["a", "b"], client_drops={1}).timeline(0.02)
        text = render.to_text(tl, period_units=True)
        self.assertIn("the waiter took it at 1.0 T", text)
        self.assertEqual(text.count("only when its period ends"), 1)
        self.assertLess(text.index("round 2: the awaited ACK"), text.index("only when its period ends"))


class CommandLine(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        # Twelve PDUs: four messages, two data PDUs and an ACK lost.
        cls.model = Level2Run(["one", "two", "three", "four"], client_drops={2, 6}, server_drops={3})
        cls.paths = cls.model.write(cls.dir.name)

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def kiv_diagram(self, *args):
        c, s, cd, sd = self.paths
        return subprocess.run([sys.executable, KIV_DIAGRAM, "--client-trace", c, "--server-trace", s,
                               "--client-datagrams", cd, "--server-datagrams", sd] + list(args),
                              capture_output=True)

    def test_png_and_svg_of_a_whole_run(self):
        png = os.path.join(self.dir.name, "run.png")
        svg = os.path.join(self.dir.name, "run.svg")
        proc = self.kiv_diagram("--png", png, "--svg", svg, "--period", "20ms", "--scenario", "l2-losses",
                                "--level", "2", "--loss", "client 2,6 and server 3 dropped")
        self.assertEqual(proc.returncode, 0, proc.stderr.decode())
        self.assertEqual(proc.stderr, b"")
        tl = self.model.timeline(0.02)
        self.assertEqual(len(tl.arrows()), 12)
        with open(png, "rb") as f:
            w, h = png_size(f.read())
        self.assertEqual(w, 2016, "14 inches at 144 pixels an inch (the default scale 2)")
        self.assertEqual(svgcheck.svg_problems(svg), [])
        with open(svg, "rb") as f:
            data = f.read()
        texts = svg_texts(data)
        self.assertIn("KIV-TCP: l2-losses", texts)
        self.assertIn("level 2, loss: client 2,6 and server 3 dropped, period T = 20 ms", texts)
        self.assertEqual(crosses(data), 3)
        self.assertEqual(len(arrow_lines(data, draw.LOST)), 3)
        self.assertTrue(all("dasharray" in s for s in arrow_lines(data, draw.LOST)))
        out = proc.stdout.decode()
        self.assertEqual(no_plain_time(out), [])
        self.assertIn("time in periods (T = 20 ms)", out)

    def test_regenerating_gives_the_same_files(self):
        outs = []
        for n in range(2):
            png = os.path.join(self.dir.name, "again%d.png" % n)
            svg = os.path.join(self.dir.name, "again%d.svg" % n)
            proc = self.kiv_diagram("--png", png, "--svg", svg, "--period", "20ms", "--rounds", "2-4")
            self.assertEqual(proc.returncode, 0, proc.stderr.decode())
            outs.append([read_bytes(p) for p in (png, svg)] + [proc.stdout])
        self.assertEqual(outs[0], outs[1])

    def test_rounds_and_seconds(self):
        proc = self.kiv_diagram("--rounds", "2-3", "--seconds", "--no-text", "--text",
                                os.path.join(self.dir.name, "r.txt"))
        self.assertEqual(proc.returncode, 0, proc.stderr.decode())
        self.assertEqual(proc.stdout, b"")
        with open(os.path.join(self.dir.name, "r.txt")) as f:
            text = f.read()
        self.assertIn("time in seconds", text)
        self.assertRegex(text, r"round 2: ")
        self.assertNotRegex(text, r"round [14]: ")

    def test_without_matplotlib_the_text_still_comes(self):
        with tempfile.TemporaryDirectory() as d:
            os.makedirs(os.path.join(d, "matplotlib"))
            with open(os.path.join(d, "matplotlib", "__init__.py"), "w") as f:
                f.write("raise ImportError('not here')\n")
            c, s, cd, sd = self.paths
            env = dict(os.environ, PYTHONPATH=d)
            for args, status in (([], 0), (["--svg", os.path.join(d, "x.svg")], 1)):
                with self.subTest(args=args):
                    proc = subprocess.run([sys.executable, KIV_DIAGRAM, "--client-datagrams", cd, "--server-datagrams",
                                           sd, "--period", "20ms"] + args, capture_output=True, env=env)
                    self.assertEqual(proc.returncode, status, proc.stderr.decode())
                    if status:
                        self.assertIn("the pictures need matplotlib", proc.stderr.decode())
                        self.assertIn("python3-matplotlib", proc.stderr.decode())
                    else:
                        self.assertIn("DATA seq=0", proc.stdout.decode())
            self.assertFalse(os.path.exists(os.path.join(d, "x.svg")))

    def test_the_title_says_which_part(self):
        for args, want in ((["--rounds", "3"], "round 3 of 7"), (["--window", "2T-4T"], "from 2.0 T to 4.0 T")):
            with self.subTest(args=args):
                proc = self.kiv_diagram("--period", "20ms", "--scenario", "s", *args)
                self.assertEqual(proc.returncode, 0, proc.stderr.decode())
                self.assertEqual(proc.stdout.decode().splitlines()[:2], ["KIV-TCP: s", "period T = 20 ms, %s" % want])

    def test_without_traces(self):
        c, s, cd, sd = self.paths
        proc = subprocess.run([sys.executable, KIV_DIAGRAM, "--client-datagrams", cd, "--server-datagrams", sd,
                               "--period", "20ms"], capture_output=True)
        self.assertEqual(proc.returncode, 0, proc.stderr.decode())
        self.assertEqual(len(re.findall(r"X-|-X", proc.stdout.decode())), 3)

    def test_usage_errors(self):
        c, s, cd, sd = self.paths
        cases = [
            [],
            ["--client-datagrams", cd],
            ["--client-datagrams", cd, "--server-datagrams", sd, "--capture", "x.pcap", "--client-trace", c,
             "--server-trace", s],
            ["--capture", "x.pcap", "--client-trace", c],
            ["--client-datagrams", cd, "--server-datagrams", sd, "--rounds", "2-x"],
            ["--client-datagrams", cd, "--server-datagrams", sd, "--window", "1T"],
            ["--client-datagrams", cd, "--server-datagrams", sd, "--period", "fast"],
            ["--client-datagrams", cd, "--server-datagrams", sd, "--rounds", "1-2", "--window", "1T-2T"],
            ["--client-datagrams", cd, "--server-datagrams", sd, "--level", "5"],
        ]
        for args in cases:
            with self.subTest(args=args):
                proc = subprocess.run([sys.executable, KIV_DIAGRAM] + args, capture_output=True)
                self.assertEqual(proc.returncode, 2, proc.stderr.decode())
                self.assertTrue(proc.stderr.startswith(b"usage: kiv-diagram"), proc.stderr.decode())

    def test_runs_that_cannot_be_drawn(self):
        cases = [(["--rounds", "9-10"], "the run has rounds 1-"),
                 (["--period-units"], None),  # the period is inferred from the trace: fine
                 (["--client-datagrams", os.path.join(self.dir.name, "missing.dgr")], "missing.dgr")]
        for args, why in cases:
            with self.subTest(args=args):
                proc = self.kiv_diagram(*args)
                if why is None:
                    self.assertEqual(proc.returncode, 0, proc.stderr.decode())
                else:
                    self.assertEqual(proc.returncode, 1)
                    self.assertIn(why, proc.stderr.decode())

    def test_help(self):
        proc = subprocess.run([sys.executable, KIV_DIAGRAM, "--help"], capture_output=True)
        self.assertEqual(proc.returncode, 0)
        self.assertTrue(proc.stdout.startswith(b"usage: kiv-diagram"))
        for option in (b"--client-datagrams", b"--png", b"--rounds", b"--window", b"--scenario", b"--period-units"):
            self.assertIn(option, proc.stdout)


class RecordedSideRun(unittest.TestCase):
    """A real run of the lab's side program (data/level2-premature-timeout):
    the server's first ACK held back 30 ms at a 20 ms period."""

    @classmethod
    def setUpClass(cls):
        cls.files = [os.path.join(RECORDED, f) for f in ("client.txt", "server.txt", "client.dgr", "server.dgr")]
        cls.tl = api.build(*cls.files, period=0.02)

    def test_what_happened(self):
        a, b, c = ('DATA seq=%d len=3 "%s"' % (n % 2, x) for n, x in enumerate("abc"))
        self.assertEqual(self.tl.warnings, [])
        self.assertEqual(describe(self.tl), [("client", a, False, "delivered"),
                                             ("client", a, False, "repeat: acknowledged, not delivered"),
                                             ("server", "ACK ack=0", False, ""), ("server", "ACK ack=0", False, ""),
                                             ("client", b, False, "delivered"), ("server", "ACK ack=1", False, ""),
                                             ("client", c, False, "delivered"), ("server", "ACK ack=0", False, "")])
        self.assertEqual([x.taken_in for x in self.tl.arrows() if x.sender == "server"], [2, 3, 4, 5])
        self.assertEqual([r.outcome for r in self.tl.rounds()],
                         ["silent: sent again", "the awaited ACK", "not the awaited ACK, ignored", "the awaited ACK",
                          "the awaited ACK"])

    def test_the_rounds_clock(self):
        # Real rounds last a little more than the period; on the rounds'
        # clock each lasts one.
        self.assertGreater(self.tl.rounds()[-1].end, 5 * 0.02)
        self.assertEqual([(round(self.tl.periods(r.start), 6), round(self.tl.periods(r.end), 6))
                          for r in self.tl.rounds()], [(n, n + 1) for n in range(5)])
        held = self.tl.arrows()[3]
        self.assertEqual(round(self.tl.periods(held.time), 1), 1.5)
        self.assertAlmostEqual(self.tl.at_periods(self.tl.periods(held.time)), held.time, places=9)
        self.assertAlmostEqual(self.tl.at_periods(2.0), self.tl.rounds()[1].end, places=9)

    def test_text_in_periods(self):
        text = render.to_text(self.tl, period_units=True)
        self.assertEqual(no_plain_time(text), [])
        rows = [" ".join((r.split("|")[0] + r.split("|", 2)[2]).split()) for r in text.splitlines()
                if r.count("|") >= 2 and "ACK ack=0 ---" in r]
        self.assertEqual(rows, ["1.0 T :", "1.5 T : waits in the client's socket for round 3's waiter; sent at "
                                         "0.0 T, held back 1.5 T by the network core", "4.0 T :"])

    def test_picture_of_rounds_2_to_3(self):
        with tempfile.TemporaryDirectory() as d:
            png, svg = os.path.join(d, "r.png"), os.path.join(d, "r.svg")
            proc = subprocess.run([sys.executable, KIV_DIAGRAM, "--client-trace", self.files[0], "--server-trace",
                                   self.files[1], "--client-datagrams", self.files[2], "--server-datagrams",
                                   self.files[3], "--period", "20ms", "--rounds", "2-3", "--svg", svg, "--png",
                                   png, "--scenario", "l2-premature-timeout", "--level", "2", "--loss", "0"],
                                  capture_output=True)
            self.assertEqual(proc.returncode, 0, proc.stderr.decode())
            self.assertEqual(svgcheck.svg_problems(svg), [])
            picture = read_bytes(svg)
            texts = [t.replace("\u00a0", " ") for t in svg_texts(picture)]
            w, h = png_size(read_bytes(png))
        self.assertGreaterEqual(w / h, 3 / 2, "two rounds make a slide")
        self.assertIn("level 2, loss 0 %, period T = 20 ms, rounds 2-3 of 5", texts)
        self.assertIn("round 3: not the awaited ACK, ignored (took ACK ack=0)", texts)
        self.assertIn("held back 1.5 T by the network core", texts)
        self.assertEqual(crosses(picture), 0)


class FunctionApi(unittest.TestCase):
    def test_render_run(self):
        with tempfile.TemporaryDirectory() as d:
            run = Level2Run(["hello"], client_drops={1})
            c, s, cd, sd = run.write(d)
            out_svg, out_png = os.path.join(d, "sub", "r.svg"), os.path.join(d, "r.png")
            warnings = []
            text = api.render_run(c, s, cd, sd, out_svg=out_svg, out_png=out_png, title="Lost data",
                                  rounds="1-2", period="20ms", level=2, loss="client:1", scenario="l2-lost-data",
                                  warnings=warnings)
            self.assertEqual(warnings, [])
            self.assertEqual(text.splitlines()[:2], ["Lost data", "l2-lost-data, level 2, loss: client:1, "
                                                               "period T = 20 ms, rounds 1-2 of 2"])
            self.assertEqual(svgcheck.svg_problems(out_svg), [])
            with open(out_png, "rb") as f:
                self.assertGreater(png_size(f.read())[0], 0)
            # The same from the package, records alone, no picture.
            import kivdiagram
            text = kivdiagram.render_run(None, None, cd, sd, period=0.02, warnings=warnings)
            self.assertIn("X", text)
            with self.assertRaises(kivdiagram.DiagramError):
                kivdiagram.render_run(None, None, cd, os.path.join(d, "none.dgr"))


if __name__ == "__main__":
    kivtools.main(requires=["rsvg-convert"])
