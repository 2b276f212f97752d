"""The run model (tools/model/kivrun): datagrams, rounds, messages and their
fates, late arrivals and scripted events that never fired, from recorded
runs and from small records written by hand. No socket, no tool."""

from __future__ import annotations

import json
import os
import sys
import unittest

SOURCE_DIR = os.environ.get("KIV_SOURCE_DIR") or os.path.normpath(
    os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tools", "model"))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "tools"))

from kivrun import model  # noqa: E402
from kivtools import NONE, header, run_tests  # noqa: E402

DATA = os.path.join(SOURCE_DIR, "tests", "tools", "data")
PREMATURE = os.path.join(DATA, "level2-premature-timeout")


def data(seq: int, text: bytes) -> bytes:
    return header(0, 1234, seq, NONE, 0, 0) + text


def ack(n: int) -> bytes:
    return header(1234, 0, NONE, n, 0, 1)


def records(*lines) -> bytes:
    """(time_us, event, number, bytes) -> the datagram record's text."""
    return "".join("%d %s %d %s\n" % (t, ev, n, raw.hex()) for t, ev, n, raw in lines).encode()


def sent(*msgs) -> bytes:
    """(text, given_up) -> the client's message record."""
    return "".join("SENT %d %d %d %s\n" % (i, len(t), g, t.hex()) for i, (t, g) in enumerate(msgs)).encode()


def premature(hide_delay: bool = False, **kw) -> model.Run:
    """The recorded level-2 run whose first ACK the server's core held back
    30 ms; with hide_delay the record no longer says so, as when the
    machine itself held it."""
    with open(os.path.join(PREMATURE, "server.dgr")) as f:
        server = f.read()
    if hide_delay:
        server = "".join(line for line in server.splitlines(True) if " delayed " not in line)
    return model.from_records(os.path.join(PREMATURE, "client.dgr"), server.encode(),
                              os.path.join(PREMATURE, "client.txt"), os.path.join(PREMATURE, "server.txt"),
                              level=2, period_s=0.02, **kw)


class RecordedRun(unittest.TestCase):
    def test_datagrams_rounds_and_messages(self):
        run = premature(scripted={"delays": [("server", 1, 0.03)]})
        self.assertEqual(run.warnings, [])
        self.assertEqual([d.id for d in run.datagrams], ["c1", "s1", "c2", "s2", "c3", "s3", "c4", "s4"])
        by = {d.id: d for d in run.datagrams}
        self.assertTrue(all(d.fate == "received" for d in run.datagrams))
        self.assertAlmostEqual(by["s1"].delayed_s, 0.0304, places=3)
        self.assertEqual([(r.index, r.outcome, r.taken, r.message) for r in run.rounds],
                         [(1, "silent", None, 1), (2, "ack", "s2", 1), (3, "wrong pdu", "s1", 2),
                          (4, "ack", "s3", 2), (5, "ack", "s4", 3)])
        # The held ACK of "a" is taken in the round of "b": a stale ACK.
        self.assertEqual((by["s1"].answers, by["s1"].message, by["s1"].taken_in_round), ("c1", 1, 3))
        self.assertIn("stale ACK", by["s1"].notes)
        self.assertIn("repeat", by["c2"].notes)
        self.assertEqual([(m.index, m.text, m.fate, m.rounds, m.resends) for m in run.messages],
                         [(1, b"a\n\0", "delivered once", 2, 1), (2, b"b\n\0", "delivered once", 2, 0),
                          (3, b"c\n\0", "delivered once", 1, 0)])
        # A scripted delay is not a fault of the machine.
        self.assertEqual(run.late, {"client": 0, "server": 0})
        self.assertEqual(run.not_fired, [])
        self.assertEqual(model.fate_lines(run), [])

    def test_a_held_ack_the_analysis_is_not_told_of_is_late(self):
        run = premature(hide_delay=True)
        # The server sent it: the server's late PDU.
        self.assertEqual(run.late, {"client": 0, "server": 1})
        late = [d.id for d in run.datagrams if d.late]
        self.assertEqual(late, ["s1"])

    def test_trace_spans_point_at_each_datagrams_dump(self):
        run = premature()
        for d in run.datagrams:
            for side, (a, b) in d.trace_span.items():
                lines = run.traces[side]
                self.assertLessEqual(a, b)
                self.assertLess(b, len(lines))
                # A PDU's dump; a resend is told by its message alone.
                self.assertIn(lines[a], ("-" * 42, "Pas de pdu recu, envoi d'un doublon"),
                              "%s in the %s trace at line %d" % (d.id, side, a))

    def test_json_is_plain_sorted_and_stable(self):
        doc = model.to_json(premature())
        text = json.dumps(doc, sort_keys=True)
        self.assertEqual(text, json.dumps(model.to_json(premature()), sort_keys=True))
        self.assertEqual(list(doc), sorted(doc))
        first = doc["datagrams"][0]
        self.assertEqual(first["raw"], "0000d20400000000ffffffff000000610a00")
        self.assertEqual(first["pdu"]["seq"], 0)
        self.assertEqual(first["trace_span"]["client"], list(first["trace_span"]["client"]))
        for key in ("level", "period_s", "source", "datagrams", "rounds", "messages", "traces", "late",
                    "not_fired", "warnings"):
            self.assertIn(key, doc)

    def test_intake_worked_out_without_the_server_trace(self):
        with_trace = premature()
        without = model.from_records(os.path.join(PREMATURE, "client.dgr"), os.path.join(PREMATURE, "server.dgr"),
                                     os.path.join(PREMATURE, "client.txt"), None, level=2, period_s=0.02)
        self.assertEqual([(d.id, d.intake) for d in with_trace.datagrams if d.sender == "client"],
                         [("c1", "delivered"), ("c2", "repeat: acknowledged, not delivered"), ("c3", "delivered"),
                          ("c4", "delivered")])
        self.assertEqual([(d.id, d.intake) for d in without.datagrams if d.sender == "client"],
                         [(d.id, d.intake) for d in with_trace.datagrams if d.sender == "client"])


# Runs written by hand, without traces (so no rounds): each case gives the
# level, both sides' records, the client's message record and the fates
# expected, with words that the cause must hold.
CASES = [
    # Its ACK lost, message 1 is given up although delivered; message 2
    # then carries the bit the server has just seen.
    ("given up but delivered, then a repeat", 3,
     records((0, "sent", 1, data(0, b"a")), (2000, "sent", 2, data(0, b"b")), (2300, "received", 1, ack(0)),
             (3000, "sent", 3, data(1, b"c")), (3300, "received", 2, ack(1))),
     records((100, "received", 1, data(0, b"a")), (200, "dropped", 1, ack(0)),
             (2100, "received", 2, data(0, b"b")), (2200, "sent", 2, ack(0)),
             (3100, "received", 3, data(1, b"c")), (3200, "sent", 3, ack(1))),
     sent((b"a", 1), (b"b", 0), (b"c", 0)),
     [("given up but delivered", "its ACK s1 was dropped"),
      ("sent but never delivered", "taken for a repeat of message 1, because message 1 was given up after the "
                                   "server had delivered it"),
      ("delivered once", None)]),
    # Level 1: the first message held back arrives after the second; the
    # third is dropped.
    ("out of order and lost at level 1", 1,
     records((0, "delayed", 1, data(0, b"a")), (100, "sent", 2, data(0, b"b")), (200, "dropped", 3, data(0, b"c")),
             (30000, "sent", 1, data(0, b"a"))),
     records((150, "received", 1, data(0, b"b")), (30100, "received", 2, data(0, b"a"))),
     sent((b"a", 0), (b"b", 0), (b"c", 0)),
     [("out of order", "delivered after message 2: its copy c1 was held back 30 ms"), ("delivered once", None),
      ("lost (level 1)", "its data PDU c3 was dropped")]),
    # Level 2: a copy of "a" held back arrives once the server expects bit
    # 0 again: "a" is delivered twice and "c" taken for a repeat.
    ("a held-back copy delivered again", 2,
     records((0, "delayed", 1, data(0, b"a")), (5000, "sent", 2, data(0, b"a")), (5300, "received", 1, ack(0)),
             (10000, "sent", 3, data(1, b"b")), (10300, "received", 2, ack(1)),
             (12000, "sent", 1, data(0, b"a")), (15000, "sent", 4, data(0, b"c")), (15300, "received", 3, ack(0)),
             (15400, "received", 4, ack(0))),
     records((5100, "received", 1, data(0, b"a")), (5200, "sent", 1, ack(0)),
             (10100, "received", 2, data(1, b"b")), (10200, "sent", 2, ack(1)),
             (12100, "received", 3, data(0, b"a")), (12200, "sent", 3, ack(0)),
             (15100, "received", 4, data(0, b"c")), (15200, "sent", 4, ack(0))),
     sent((b"a", 0), (b"b", 0), (b"c", 0)),
     [("delivered again", "copy c1 delivered again (held back 12 ms"), ("delivered once", None),
      ("sent but never delivered", "taken for a repeat of message 1, because a held-back copy of message 1 (c1) "
                                   "had just been delivered again")]),
]


class MessageFates(unittest.TestCase):
    def test_cases(self):
        for name, level, client, server, msgs, expected in CASES:
            with self.subTest(name):
                run = model.from_records(client, server, level=level, client_messages=msgs)
                got = [(m.fate, m.cause) for m in run.messages]
                self.assertEqual([f for f, _ in got], [f for f, _ in expected], got)
                for (_, cause), (_, words) in zip(got, expected):
                    if words is None:
                        self.assertIsNone(cause)
                    else:
                        self.assertIn(words, cause or "")

    def test_terminal_list_holds_ten_then_says_how_many_more(self):
        run = model.Run(2, 0.01, "records")
        run.messages = [model.Message(i, b"", "sent but never delivered" if i % 2 else "delivered once", 1, 0,
                                      cause="why %d" % i) for i in range(1, 31)]
        lines = model.fate_lines(run)
        self.assertEqual(len(lines), 11)
        self.assertEqual(lines[0], "message 1: sent but never delivered: why 1")
        self.assertEqual(lines[-1], "and 5 more")


class FromCapture(unittest.TestCase):
    """The recorded level-4 run: a capture on lo and both programs' output."""

    RUN = os.path.join(DATA, "level4-run")

    def setUp(self):
        import shutil
        if shutil.which("tshark") is None:
            self.skipTest("tshark is not installed")

    def capture(self, side, other=True):
        other_side = model.OTHER[side]
        return model.from_capture(os.path.join(self.RUN, "capture.pcapng"), side,
                                  os.path.join(self.RUN, side + ".txt"),
                                  other_trace=os.path.join(self.RUN, other_side + ".txt") if other else None,
                                  level=4, period_s=0.02)

    def test_one_side_known_with_the_others_trace(self):
        for side in model.SIDES:
            with self.subTest(side):
                run = self.capture(side)
                sent = {s: [d for d in run.datagrams if d.sender == s] for s in model.SIDES}
                # 12 PDUs from the client, 5 lost; 8 from the server, 3 lost.
                self.assertEqual([len(sent["client"]), sum(d.fate == "dropped" for d in sent["client"])], [12, 5])
                self.assertEqual([len(sent["server"]), sum(d.fate == "dropped" for d in sent["server"])], [8, 3])
                self.assertEqual(len(run.rounds), 12)
                self.assertEqual([(m.text, m.fate, m.resends) for m in run.messages],
                                 [(b"hello\n\0", "delivered once", 0), (b"world\n\0", "delivered once", 6)])

    def test_the_client_alone(self):
        # The server's intake is worked out from the wire.
        run = self.capture("client", other=False)
        self.assertEqual([(m.text, m.fate) for m in run.messages],
                         [(b"hello\n\0", "delivered once"), (b"world\n\0", "delivered once")])
        self.assertEqual(len(run.rounds), 12)


def two_rounds(client_at: float, ack_at: float, taken: int | None, delayed: float | None = None) -> model.Run:
    """A level-2 run written by hand: the client's data c1 sent at 0 for
    round 1 (0 to 20 ms, silent unless the ACK is taken there), its copy c2
    for round 2 (20 to 40 ms); c1 reaches the wire at client_at, the
    server's ACK s1 of it at ack_at (held back `delayed` seconds by a
    scripted delay), taken by the client in round `taken`."""
    run = model.Run(2, 0.02, "records")
    c1 = model._datagram("client", 1, data(0, b"a"), model.RECEIVED, None, 0.0, client_at)
    c2 = model._datagram("client", 2, data(0, b"a"), model.RECEIVED, None, 0.02, 0.0201)
    s1 = model._datagram("server", 1, ack(0), model.RECEIVED, delayed, ack_at, ack_at)
    c1.arrived_at, c1.round, c2.arrived_at, c2.round = client_at, 1, 0.0201, 2
    s1.arrived_at, s1.taken_in_round, s1._answers, s1.answers = ack_at, taken, c1, "c1"
    run.rounds = [model.Round(1, 0.0, 0.02, "data", 1, "ack" if taken == 1 else "silent", "s1" if taken == 1 else None),
                  model.Round(2, 0.02, 0.04, "data", 1, "ack" if taken == 2 else "silent", "s1" if taken == 2 else None)]
    run.datagrams = [c1, s1, c2]
    model._late(run, {"client": [c1, c2], "server": [s1]})
    return run


class LateBySender(unittest.TestCase):
    """A late PDU is counted under the side that sent it: a view that
    excuses a failure by the machine's lateness must know whose PDU was
    late (a program under test may hold its own on purpose)."""

    CASES = [
        # (what happened, c1 on the wire, s1 leaves, taken in round, delay, late count, late datagrams)
        ("both in time", 0.001, 0.002, 1, None, {"client": 0, "server": 0}, []),
        ("the client's data left after its round", 0.025, 0.026, 2, None, {"client": 1, "server": 0}, ["c1"]),
        ("the server's ACK left after the data's round", 0.001, 0.03, 2, None, {"client": 0, "server": 1}, ["s1"]),
        ("the server's ACK held by a scripted delay", 0.001, 0.03, 2, 0.029, {"client": 0, "server": 0}, []),
    ]

    def test_each_late_pdu_counts_for_its_sender(self):
        for name, client_at, ack_at, taken, delayed, count, late in self.CASES:
            with self.subTest(name):
                run = two_rounds(client_at, ack_at, taken, delayed)
                self.assertEqual(run.late, count)
                self.assertEqual([d.id for d in run.datagrams if d.late], late)

    def test_an_answer_to_a_late_pdu_is_not_late_again(self):
        run = two_rounds(0.025, 0.026, 2)
        s1 = next(d for d in run.datagrams if d.id == "s1")
        self.assertIn("answers a late PDU", s1.notes)
        self.assertFalse(s1.late)


class NotFired(unittest.TestCase):
    def test_drops_and_delays_that_never_happened_are_named(self):
        client = records((0, "dropped", 1, data(0, b"a")), (1000, "sent", 2, data(0, b"a")),
                         (1200, "received", 1, ack(0)))
        server = records((1100, "received", 1, data(0, b"a")), (1150, "sent", 1, ack(0)))
        run = model.from_records(client, server, level=2, scripted={
            "drops": {"client": "1,5", "server": [1]}, "delays": [("client", 1, 0.01), ("server", 4, 0.01)]})
        self.assertEqual(run.not_fired, ["client drop 5 (the client sent 2 datagrams)", "server drop 1",
                                         "client delay 1 (datagram 1 was dropped)",
                                         "server delay 4 (the server sent 1 datagrams)"])


if __name__ == "__main__":
    run_tests()
