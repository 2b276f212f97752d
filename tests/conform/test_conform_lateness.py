"""Only the machine's lateness excuses a failure: the kit turns a failed case
into "not reached" only when the reference's own PDUs came late, never for
the program's, and each check counts what it means. Proved on two faulty
programs written for these tests from the protocol (faulty/): a C server
that holds its ACKs 1.7 periods, and a Python client that never sends its
SYN again. Beside them, the parts that need no network: the SYN-resend check
on hand-made runs, and which late PDUs the kit counts."""

from __future__ import annotations

import os
import shutil
import struct
import subprocess
import sys
import tempfile
import types
import unittest

import conformtools
from conformtools import SOURCE_DIR, kit, kit_cgroups, leftovers, require_kit, run_tests, verdicts
from kivconform import checks, observe, pcap
from kivconform import kit as kitmod
from kivconform.observe import Observation, Sent

sys.path.insert(0, os.path.join(SOURCE_DIR, "tools", "model"))
from kivrun import model  # noqa: E402

FAULTY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "faulty")
NONE = 0xFFFFFFFF
ACKS = "every data PDU is acknowledged, a repeat again"
ACK_NUMBERS = "the ACK carries the received sequence number"
SYN_AGAIN = "the SYN is sent again after each silent round"
CLIENT_LOSS = "the client's drops follow the unseeded generator at 50 %"
SERVER_LOSS = "the server's drops follow the unseeded generator at 50 %"


def pdu(sport: int, dport: int, seq: int, ack: int, syn: int, ack_flag: int, payload: bytes = b"") -> bytes:
    return struct.pack("<HHIIBBB", sport, dport, seq, ack, syn, ack_flag, 0) + payload


SYN = pdu(0, 1234, 0, NONE, 1, 0)
SYN_ACK = pdu(1234, 0, 0, 0, 1, 1)
NAN = float("nan")


def syn_run(syns: list[tuple[float, int]], synack_at: float | None, loss_times: list[float]) -> Observation:
    """A level-4 client's open, by hand, in seconds at x1 with a 5 s period:
    its SYNs on the wire (time, send number), the reference's first SYN-ACK
    reaching it, and when each of its loss lines came."""
    prog = [Sent(t, SYN, observe.decode(SYN), n) for t, n in syns]
    ref = [pcap.Wire(synack_at, 13484, 13485, SYN_ACK)] if synack_at is not None else []
    return Observation("client", 1, 5.0, {}, sorted(prog + ref, key=lambda w: w.time), prog, ref, [], b"",
                       len(loss_times), loss_times, True, "", [], [], "")


class SynResends(unittest.TestCase):
    """The drops that stand for SYNs sent again are those before the first
    SYN-ACK: a drop after it is the client's ACK or data, and a client that
    never resends is not excused by it."""

    CASES = [
        # (what the client did, its SYNs, the first SYN-ACK, its loss lines, verdict, words seen)
        ("a SYN a period apart, the second one dropped", [(0.0, 1), (10.0, 3)], 12.5, [5.0, 12.6],
         "pass", "2 SYNs on the wire, 5.00s apart"),
        ("one SYN, and its ACK of the open dropped after the SYN-ACK", [(0.0, 1)], 12.5, [12.52],
         "fail", "one SYN and no other, on the wire or dropped by its loss, in the 12.50s before the first SYN-ACK"),
        ("one SYN, its data dropped later on", [(0.0, 1)], 12.5, [12.52, 30.0, 31.0],
         "fail", "one SYN and no other"),
        ("one SYN and no SYN-ACK ever", [(0.0, 1)], None, [],
         "fail", "one SYN and no other, on the wire or dropped by its loss, and no SYN-ACK came"),
        ("its one resend dropped by its own loss before the SYN-ACK", [(0.0, 1)], 7.5, [5.0],
         "not reached", "the 1 SYN after the first, before the first SYN-ACK, dropped by the program's own loss"),
        ("the SYN-ACK within the first round: nothing to resend", [(0.0, 1)], 0.5, [],
         "not reached", "within its first round"),
        ("when its loss lines came is not known", [(0.0, 1)], 12.5, [NAN],
         "not reached", "when its 1 loss line came is not known"),
        ("a SYN again half a period early", [(0.0, 1), (2.5, 3)], 12.5, [],
         "fail", "sent again after 2.50s"),
    ]

    def test_drops_before_the_first_syn_ack_only(self):
        for name, syns, synack_at, losses, verdict, words in self.CASES:
            with self.subTest(name):
                v = checks.syn_resent(syn_run(syns, synack_at, losses), {})
                self.assertEqual(v.verdict, verdict, v.seen)
                self.assertIn(words, v.seen)


def datagram(sender: str, number: int, raw: bytes, left_at: float, late: bool = False,
             answers: model.Datagram | None = None) -> model.Datagram:
    d = model._datagram(sender, number, raw, model.RECEIVED, None, left_at, left_at)
    d.arrived_at, d.late = left_at, late
    if answers is not None:
        d.answers = answers.id
    return d


class ReferenceLateness(unittest.TestCase):
    """Which late PDUs of the run model the kit counts for a run (x20, a 5 s
    period: 0.25 s of real time a round): the reference's own, never the
    program's; and never an answer of the reference that left at once after
    the program's PDU (late only against the program's round)."""

    def late_counted(self, role: str, datagrams: list[model.Datagram]) -> int:
        run = model.Run(4, 0.25, "capture", datagrams=datagrams)
        for d in datagrams:
            run.late[d.sender] += d.late
        fake = types.SimpleNamespace(from_capture=lambda **_: run, to_json=lambda _: {})
        with tempfile.TemporaryDirectory(prefix="conform-late-") as d:
            open(os.path.join(d, "capture.pcap"), "wb").close()
            obs = Observation(role, 20, 5.0, {}, [], [], [], [], b"", 0, [], True, "", [], [], d)
            saved = kitmod._kivrun
            kitmod._kivrun = lambda: fake
            try:
                return kitmod._late_arrivals(kitmod.Settings(role, "/bin/true"), obs)
            finally:
                kitmod._kivrun = saved

    def test_only_the_references_lateness_counts(self):
        data0 = pdu(0, 1234, 0, NONE, 0, 0, b"a\n\0")
        ack0 = pdu(1234, 0, NONE, 0, 0, 1)
        for name, role, build, want in [
            ("the server under test holds its ACK 1.7 periods", "server",
             lambda c: [c, datagram("server", 1, ack0, 10.425, late=True, answers=c)], 0),
            ("the reference client's data left after its round", "server",
             lambda c: [datagram("client", 1, data0, 10.3, late=True)], 1),
            ("the reference server's ACK left 0.3 s after the data", "client",
             lambda c: [c, datagram("server", 1, ack0, 10.3, late=True, answers=c)], 1),
            ("the reference server's ACK left at once, after the client's round", "client",
             lambda c: [c, datagram("server", 1, ack0, 10.002, late=True, answers=c)], 0),
            ("the client under test sent its data after its round", "client",
             lambda c: [datagram("client", 1, data0, 10.3, late=True)], 0),
        ]:
            with self.subTest(name):
                self.assertEqual(self.late_counted(role, build(datagram("client", 1, data0, 10.0))), want)


class FaultyPrograms(unittest.TestCase):
    """Each fails the case its fault breaks, with a true reason; the other
    rules it keeps (its loss layer first) still pass."""

    def setUp(self):
        require_kit()
        self.root = tempfile.mkdtemp(prefix="conform-faulty-")
        os.chmod(self.root, 0o755)
        self.addCleanup(shutil.rmtree, self.root, True)

    def kit_on(self, role: str, path: str, *args: str) -> tuple[dict, str]:
        status, doc, table = kit(role, path, *args, timeout=200)
        self.assertEqual(status, 1, table)
        self.assertIsNone(doc["error"], table)
        self.assertEqual(leftovers(self.root), [], table)
        self.assertEqual(kit_cgroups(conformtools.last_kit_pid), [], table)
        return doc, table

    def test_a_server_holding_its_acks_fails_never_excused(self):
        if shutil.which("cc") is None:
            self.skipTest("no C compiler (Debian: gcc)")
        server = os.path.join(self.root, "server")
        build = subprocess.run(["cc", "-std=c11", "-D_DEFAULT_SOURCE", "-O2", "-o", server,
                                os.path.join(FAULTY, "ack_holding_server.c")], capture_output=True, text=True)
        self.assertEqual(build.returncode, 0, build.stderr)
        doc, table = self.kit_on("server", server)
        got = verdicts(doc)
        self.assertEqual(got[ACKS], "fail", table)
        seen = {c["name"]: c["seen"] for c in doc["cases"]}
        self.assertRegex(seen[ACKS], r"^(data|a repeat) .* got no ACK$", table)
        self.assertEqual(got[SERVER_LOSS], "pass", table)
        # Its late ACKs are its own: nothing is excused by them.
        self.assertEqual([n for n, v in got.items() if v == "not reached"], [], table)
        self.assertFalse(any("late" in c["seen"] for c in doc["cases"]), table)

    def test_a_client_that_never_sends_its_syn_again_fails(self):
        client = os.path.join(self.root, "client")
        shutil.copy(os.path.join(FAULTY, "syn_once_client.py"), client)
        os.chmod(client, 0o755)
        # At x20 given: with one SYN only, the probe of its period cannot
        # see a period and would run it at x1.
        doc, table = self.kit_on("client", client, "--speed", "20", "--cases", ",".join((SYN_AGAIN, CLIENT_LOSS)))
        self.assertEqual(verdicts(doc), {SYN_AGAIN: "fail", CLIENT_LOSS: "pass"}, table)
        case = next(c for c in doc["cases"] if c["name"] == SYN_AGAIN)
        self.assertRegex(case["seen"], r"^one SYN and no other, on the wire or dropped by its loss, in the "
                                       r"[\d.]+s before the first SYN-ACK came$", table)
        self.assertEqual(case["bytes"], SYN.hex(), table)


if __name__ == "__main__":
    run_tests()
