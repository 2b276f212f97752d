"""The renderer's reading of the programs' traces and its timeline: which
sends were lost, when things happened, what each wait round brought.
Traces here are either written out in the engine's format or taken from a
recorded run (data/level4-run); datagrams are given directly, so no tool
is needed."""

from __future__ import annotations

import os
import unittest

import kivtools
from kivdiagram import render, timeline, traces
from kivdiagram.capture import Datagram
from kivdiagram.labels import Pdu

NONE = kivtools.NONE
DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "level4-run")

SYN = Pdu(0, 1234, 0, NONE, 1, 0, 0)
SYNACK = Pdu(1234, 0, 0, 0, 1, 1, 0)
ACK0_C = Pdu(0, 1234, NONE, 0, 0, 1, 0)
ACK0_S = Pdu(1234, 0, NONE, 0, 0, 1, 0)
ACK1_S = Pdu(1234, 0, NONE, 1, 0, 1, 0)


def data_pdu(seq, text):
    raw = text.encode() + b"\n\0"
    return Pdu(0, 1234, seq, NONE, 0, 0, 0, len(raw), text.encode() + b"\n")


# ---- The engine's trace format, to write traces by hand ----------------------

def pdu_dump(prefix, p: Pdu):
    lines = ["-" * 42, prefix, "ACK Flag: %d" % p.ackflag, "FIN Flag: %d" % p.fin, "SYN Flag: %d" % p.syn,
             "Source Port: %d" % p.srcport, "Destination Port: %d" % p.dstport, "Sequence Number: %d" % p.seq,
             "Acknowledgment Number: %d" % p.ack, "Payload Size: %d" % p.length]
    if p.length:
        lines.append("Payload Data: " + p.text.decode())
    else:
        lines.append("Payload Data is NULL")
    return "\n".join(lines) + "\n" + "-" * 34 + "\n"


def addr_dump(prefix, ip="localhost", port=0):
    return "%s\n%s\nIP Address: %s\nPort: %d\n%s\n" % ("-" * 34, prefix, ip, port, "-" * 34)


def socket_dump(prefix, state="ESTABLISHED"):
    return ("-" * 34 + "\n%s\nSocket File Descriptor: 0\nSocket Protocol State: %s\nSocket Address IP: \n"
            "Socket Address Port: 0\nRemote Address IP: 127.0.0.1\nRemote Address Port: 1234\n"
            "Local Sequence Number: 0\nRemote Sequence Number: 0\nBuffer: --------------- \n"
            " 0 ; 0 ; 0 ; 0 ; 0 ; 0 ; 0 ; 0 ; 0 ; 0 ;\n-----------------\n\n" + "-" * 34 + "\n") % (prefix, state)


LOSS = "[ZOVURI-CORE] Perte du paquet\n"
ROUND = "avant creation thread TAA\naprés creation thread TAA\ndébut du TAA: thread d'attente de ACK'\n"
TOOK = "debug : 169\nTAA: reception effectuee, autodestruction entamee\ndestruction du TAA"


def client_send(prefix, p, lost=False, dest_prefix="envoi du pdu SYN vers l'adresse :"):
    return pdu_dump(prefix, p) + addr_dump(dest_prefix, "127.0.0.1", 1234) + (LOSS if lost else "")


def received(p):
    return pdu_dump("pdu reçu :", p.header_only())


def dgram(frame, t, sender, p):
    return Datagram(frame, t, sender, p, p.label())


def describe(tl):
    """The arrows as (sender, label, lost) in diagram order."""
    return [(a.sender, a.label, a.lost) for a in tl.arrows()]


class ReadingTraces(unittest.TestCase):
    def test_a_recorded_run(self):
        with open(os.path.join(DATA, "client.txt"), "rb") as f:
            client = traces.parse(f.read(), "client")
        with open(os.path.join(DATA, "server.txt"), "rb") as f:
            server = traces.parse(f.read(), "server")
        self.assertEqual((client.warnings, server.warnings), ([], []))
        c = [(s.pdu.label(), s.loss_hint) for s in client.sends()]
        world = 'DATA seq=1 len=7 "world"'
        self.assertEqual(c, [("SYN seq=0", False), ("ACK ack=0", True), ("ACK ack=0", False), ("ACK ack=0", False),
                             ('DATA seq=0 len=7 "hello"', False), (world, True), (world, True), (world, False),
                             (world, True), (world, False), (world, True), (world, False)])
        self.assertEqual(client.loss_lines, 5)
        self.assertEqual([r.outcome for r in client.rounds()],
                         ["SYN-ACK, answered"] * 3 + ["silent: connected", "the awaited ACK"]
                         + ["silent: sent again"] * 6 + ["the awaited ACK"])
        self.assertEqual([r.received.pdu.label() if r.received else None for r in client.rounds()],
                         ["SYN-ACK seq=0 ack=0"] * 3 + [None, "ACK ack=0"] + [None] * 6 + ["ACK ack=1"])
        s = [(e.thread, e.pdu.label(), e.loss_hint) for e in server.sends()]
        self.assertEqual(s, [("intake", "SYN-ACK seq=0 ack=0", False), ("resender", "SYN-ACK seq=0 ack=0", True),
                             ("resender", "SYN-ACK seq=0 ack=0", False), ("resender", "SYN-ACK seq=0 ack=0", False),
                             ("intake", "ACK ack=0", False), ("intake", "ACK ack=1", True),
                             ("intake", "ACK ack=1", True), ("intake", "ACK ack=1", False)])
        self.assertEqual([(r.pdu.label(), r.outcome) for r in server.receipts()],
                         [("SYN seq=0", "connection request"), ("ACK ack=0", "connection established"),
                          ("ACK ack=0", "unexpected: dropped"), ('DATA seq=0 len=7 "hello"', "delivered"),
                          (world, "delivered"), (world, "repeat: acknowledged, not delivered"),
                          (world, "repeat: acknowledged, not delivered")])

    def test_resends_are_read_from_their_messages(self):
        hello = data_pdu(0, "hello")
        text = (client_send("creation du pdu data:", hello, lost=True, dest_prefix="envoi du pdu data vers l'adresse :")
                + socket_dump("etat du socket") + "Packet envoye\n"
                + ROUND + "============Perte inacceptable=============\nPas de pdu recu, envoi d'un doublon\n"
                + ROUND + "============Perte inacceptable=============\n" + LOSS
                + "Pas de pdu recu, envoi d'un doublon\n"
                + ROUND + TOOK + received(ACK0_S) + "le bon Ack a été reçu\n")
        t = traces.parse(text.encode(), "client")
        self.assertEqual([(s.pdu, s.loss_hint) for s in t.sends()], [(hello, True), (hello, False), (hello, True)])
        self.assertEqual([r.outcome for r in t.rounds()], ["silent: sent again", "silent: sent again",
                                                           "the awaited ACK"])

    def test_payload_text_keeps_its_line_ends(self):
        p = Pdu(0, 1234, 0, NONE, 0, 0, 0, 9, b"two\nlines")
        t = traces.parse(pdu_dump("creation du pdu data:", p).encode(), "client")
        self.assertEqual(t.sends()[0].pdu, p)

    def test_a_cut_dump_is_an_error(self):
        text = pdu_dump("creation du pdu SYN:", SYN).splitlines()[:5]
        with self.assertRaises(traces.TraceError):
            traces.parse(("\n".join(text) + "\n").encode(), "client")


class Alignment(unittest.TestCase):
    """Lost sends are those that the capture lacks; the loss lines only
    settle which of several equal PDUs it was."""

    def test_interleaved_threads_the_capture_decides(self):
        # The intake dumps its ACK, the resender dumps a SYN-ACK copy, then
        # the loss line comes: it is the ACK's, since the copy is on the wire.
        text = (pdu_dump("pdu reçu", data_pdu(0, "hi")) + "PDU data recu \n"
                + pdu_dump("creation du pdu ACK:", ACK0_S)
                + pdu_dump("renvoi du pdu syn ack", SYNACK)
                + addr_dump("envoi du pdu ACK vers l'adresse :") + addr_dump("a l'adresse") + LOSS
                + "TESA: je renvoie le Syn ack\ndata in the buffer\nje vais recv\n")
        server = traces.parse(text.encode(), "server")
        self.assertEqual([s.loss_hint for s in server.sends()], [False, True], "the trace alone guesses wrong")
        got = timeline.align([s.pdu for s in server.sends()], [s.loss_hint for s in server.sends()], [SYNACK])
        self.assertEqual(got, [None, 0])

    def test_equal_pdus_the_loss_line_decides(self):
        text = (pdu_dump("Construction du Pdu SYN ACK : \n", SYNACK)
                + addr_dump("Envoi du PDU SYN ACK à l'adresse:") + "avant creation thread TESA\n"
                + "aprés creation thread TESA\n" + pdu_dump("renvoi du pdu syn ack", SYNACK)
                + addr_dump("a l'adresse") + LOSS + "TESA: je renvoie le Syn ack\n")
        server = traces.parse(text.encode(), "server")
        self.assertEqual([s.loss_hint for s in server.sends()], [False, True])
        got = timeline.align([s.pdu for s in server.sends()], [s.loss_hint for s in server.sends()], [SYNACK])
        self.assertEqual(got, [0, None])

    def test_cases(self):
        a, b, c = SYN, SYNACK, ACK0_C
        cases = [
            # items, hints, datagrams, expected
            ([a, b, c], [False] * 3, [a, b, c], [0, 1, 2]),
            ([a, a, a], [False, True, False], [a, a], [0, None, 1]),
            ([a, a, a], [True, True, False], [a], [None, None, 0]),
            ([a, b, a], [False, False, False], [a, a], [0, None, 1]),  # no loss line: b lost all the same
            ([a, b], [False, False], [a, c, b], [0, 2]),  # c is in no trace
            ([a, a], [False, False], [a], [0, None]),  # no hint: the earliest is matched
            ([a], [False], [a, a], [0]),
            ([], [], [a], []),
        ]
        for items, hints, datagrams, want in cases:
            with self.subTest(items=[p.label() for p in items], hints=hints):
                self.assertEqual(timeline.align(items, hints, datagrams), want)


class Timing(unittest.TestCase):
    def build(self, client_text, server_text, datagrams, period=None):
        return timeline.build(traces.parse(client_text.encode(), "client"),
                              traces.parse(server_text.encode(), "server"), datagrams, period)

    def test_lost_sends_are_placed_by_rounds(self):
        # SYN at 0 (lost), resent after round 1 (lost), after round 2 (sent
        # at 2.0): the lost ones are at 0 and 1, each round one second.
        client = (client_send("creation du pdu SYN:", SYN, lost=True)
                  + ROUND + LOSS + "SYN ACK pas encore recu, envoi d'un doublon du syn\n"
                  + ROUND + "SYN ACK pas encore recu, envoi d'un doublon du syn\n"
                  + ROUND + "SYN ACK pas encore recu, envoi d'un doublon du syn\n" + ROUND)
        dg = [dgram(1, 102.0, "client", SYN), dgram(2, 103.0, "client", SYN)]
        tl = self.build(client, "", dg)
        self.assertEqual(describe(tl), [("client", "SYN seq=0", True)] * 2 + [("client", "SYN seq=0", False)] * 2)
        self.assertEqual([round(a.time, 6) for a in tl.arrows()], [0.0, 1.0, 2.0, 3.0])
        self.assertAlmostEqual(tl.period, 1.0)
        self.assertEqual([(round(r.start, 6), round(r.end, 6)) for r in tl.rounds()],
                         [(0.0, 1.0), (1.0, 2.0), (2.0, 3.0), (3.0, 4.0)])
        self.assertEqual([r.outcome for r in tl.rounds()], ["silent: SYN sent again"] * 3 + ["cut short"])

    def test_a_round_ends_after_the_pdu_it_took(self):
        # The ACK leaves at 0.95 in a round that, by the client's own sends,
        # would end at 0.9: the round's end moves after the ACK.
        hello = data_pdu(0, "hello")
        client = (client_send("creation du pdu data:", hello, dest_prefix="envoi du pdu data vers l'adresse :")
                  + "Packet envoye\n" + ROUND + TOOK + received(ACK0_S) + "le bon Ack a été reçu\n"
                  + client_send("creation du pdu data:", data_pdu(1, "x"),
                                dest_prefix="envoi du pdu data vers l'adresse :"))
        dg = [dgram(1, 10.0, "client", hello), dgram(2, 10.95, "server", ACK0_S),
              dgram(3, 10.9, "client", data_pdu(1, "x"))]
        tl = self.build(client, "", dg)
        kinds = [(i.kind, i.arrow.label if i.arrow else i.round.outcome) for i in tl.items]
        self.assertEqual(kinds, [("arrow", 'DATA seq=0 len=7 "hello"'), ("round_start", "the awaited ACK"),
                                 ("arrow", 'DATA seq=1 len=3 "x"'), ("arrow", "ACK ack=0"),
                                 ("round_end", "the awaited ACK")])
        end = tl.rounds()[0].end
        self.assertGreater(end, 0.95)

    def test_server_receipts_name_what_the_intake_did(self):
        hello = data_pdu(0, "hello")
        server = (pdu_dump("pdu reçu", hello) + "PDU data recu \n" + pdu_dump("creation du pdu ACK:", ACK0_S)
                  + addr_dump("envoi du pdu ACK vers l'adresse :") + LOSS + "data in the buffer\nje vais recv\n"
                  + pdu_dump("pdu reçu", hello) + "PDU data recu (Doublon)\n"
                  + pdu_dump("recreation du pdu ACK:", ACK0_S) + addr_dump("renvoi du pdu ACK vers l'adresse :")
                  + "je vais recv\n")
        dg = [dgram(1, 5.0, "client", hello), dgram(2, 6.0, "client", hello), dgram(3, 6.001, "server", ACK0_S)]
        tl = self.build("", server, dg)
        self.assertEqual([(a.sender, a.label, a.lost, a.note) for a in tl.arrows()],
                         [("client", 'DATA seq=0 len=7 "hello"', False, "delivered"),
                          ("server", "ACK ack=0", True, ""),
                          ("client", 'DATA seq=0 len=7 "hello"', False, "repeat: acknowledged, not delivered"),
                          ("server", "ACK ack=0", False, "")])
        # The lost ACK left right after the receipt that caused it.
        self.assertEqual(tl.arrows()[1].time, 0.0)

    def test_datagrams_in_no_trace_are_drawn_and_reported(self):
        server = pdu_dump("Construction du Pdu SYN ACK : \n", SYNACK) + addr_dump("Envoi du PDU SYN ACK à l'adresse:")
        tl = self.build("", server, [dgram(6, 1.0, "server", SYNACK), dgram(7, 2.0, "server", SYNACK)])
        self.assertEqual(describe(tl), [("server", "SYN-ACK seq=0 ack=0", False)] * 2)
        self.assertTrue(any("frame 7" in w for w in tl.warnings), tl.warnings)
        # A trace without any dump: drawn from the capture, with a hint.
        tl = self.build("", "", [dgram(7, 1.0, "server", SYNACK)])
        self.assertEqual(describe(tl), [("server", "SYN-ACK seq=0 ack=0", False)])
        self.assertTrue(any("debug on" in w for w in tl.warnings), tl.warnings)

    def test_loss_lines_that_the_capture_contradicts_are_reported(self):
        client = client_send("creation du pdu SYN:", SYN, lost=True) + ROUND
        tl = self.build(client, "", [dgram(1, 0.0, "client", SYN)])
        self.assertEqual(describe(tl), [("client", "SYN seq=0", False)])
        self.assertTrue(any("loss lines" in w for w in tl.warnings))


class RecordedRun(unittest.TestCase):
    """The recorded run, through the whole timeline and the text diagram."""

    @classmethod
    def setUpClass(cls):
        with open(os.path.join(DATA, "client.txt"), "rb") as f:
            client = traces.parse(f.read(), "client")
        with open(os.path.join(DATA, "server.txt"), "rb") as f:
            server = traces.parse(f.read(), "server")
        # The run's datagrams, as the capture holds them (sender, PDU, time).
        world = data_pdu(1, "world")
        wire = [("client", SYN, 0.0), ("server", SYNACK, 0.000124), ("server", SYNACK, 0.020633),
                ("client", ACK0_C, 0.040914), ("server", SYNACK, 0.040914), ("client", ACK0_C, 0.061261),
                ("client", data_pdu(0, "hello"), 0.082593), ("server", ACK0_S, 0.082791),
                ("client", world, 0.143828), ("client", world, 0.184732), ("client", world, 0.225811),
                ("server", ACK1_S, 0.226081)]
        cls.tl = timeline.build(client, server, [dgram(n + 1, 1000 + t, s, p) for n, (s, p, t) in enumerate(wire)])

    def test_every_send_is_drawn_once_lost_or_not(self):
        tl = self.tl
        self.assertEqual(tl.warnings, [])
        arrows = tl.arrows()
        self.assertEqual(len(arrows), 20)
        self.assertEqual(sum(a.lost for a in arrows if a.sender == "client"), 5)
        self.assertEqual(sum(a.lost for a in arrows if a.sender == "server"), 3)
        self.assertEqual(sorted(a.frame for a in arrows if not a.lost), list(range(1, 13)))
        times = [i.time for i in tl.items]
        self.assertEqual(times, sorted(times), "time runs downward")
        self.assertAlmostEqual(tl.period, 0.0204, delta=0.001)

    def test_lost_pdus_sit_between_their_neighbours(self):
        d = describe(self.tl)
        self.assertEqual(d[:6], [("client", "SYN seq=0", False), ("server", "SYN-ACK seq=0 ack=0", False),
                                 ("server", "SYN-ACK seq=0 ack=0", True), ("client", "ACK ack=0", True),
                                 ("server", "SYN-ACK seq=0 ack=0", False), ("client", "ACK ack=0", False)])
        world = 'DATA seq=1 len=7 "world"'
        self.assertEqual([lost for s, label, lost in d if label == world], [True, True, False, True, False, True,
                                                                            False])
        self.assertEqual([lost for s, label, lost in d if s == "server" and label == "ACK ack=1"],
                         [True, True, False])

    def test_rounds(self):
        rounds = self.tl.rounds()
        self.assertEqual([r.number for r in rounds], list(range(1, 13)))
        for r in rounds:
            self.assertAlmostEqual(r.end - r.start, self.tl.period, delta=0.003)

    def test_text_diagram(self):
        text = render.to_text(self.tl)
        lines = text.splitlines()
        head = next(n for n, line in enumerate(lines) if line.strip().startswith("time"))
        self.assertLess(lines[head].index("client"), lines[head].index("server"))
        body = lines[head + 1:]
        arrows = [line for line in body if "-" * 5 in line]
        self.assertEqual(len(arrows), 20)
        self.assertEqual(sum("X" in line for line in arrows), 8)
        # A lost PDU's arrow stops with its cross short of the other lane.
        for line in arrows:
            lanes = line[line.index("|"):line.rindex("|") + 1]
            if "--->|" in lanes:
                self.assertTrue(lanes.startswith("|-"), line)
            elif lanes.startswith("|<"):
                self.assertTrue(lanes.endswith("-|"), line)
            else:
                self.assertRegex(lanes, r"^\|-+ .* -+X +\|$|^\| +X-+ .* -+\|$", line)
        self.assertEqual(sum("round %d:" % n in text for n in range(1, 13)), 12)
        self.assertIn("round 12: the awaited ACK (took ACK ack=1)", text)
        self.assertIn("delivered", text)


if __name__ == "__main__":
    kivtools.main()
