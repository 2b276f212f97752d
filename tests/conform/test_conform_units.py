"""The kit's parts that need no network: the predicted draws of the
unseeded generator, the capture reader, the client's line splitting, the
catalogue of trace lines, the speed probe's judgement, the JSON and JUnit
outputs and the command's usage errors."""

from __future__ import annotations

import os
import struct
import subprocess
import tempfile
import unittest

from conformtools import KIT, PYTHON, SOURCE_DIR, run_tests
from types import SimpleNamespace

from kivconform import checks, cli, kit, loss, observe, pcap
from kivconform.observe import Observation, Sent


class Draws(unittest.TestCase):
    def test_unseeded_sequence_and_its_drops_at_50(self):
        g = loss.draws()
        self.assertEqual([next(g) for _ in range(5)], [1804289383, 846930886, 1681692777, 1714636915, 1957747793])
        self.assertEqual(loss.threshold(50), 1073741824)
        self.assertEqual(loss.threshold(10), 214748365)
        self.assertEqual(loss.pattern(7), [False, True, False, False, False, True, True])

    def test_alignment_numbers_the_sends_on_the_wire(self):
        self.assertEqual(loss.align(4, 1)[0], [1, 3, 4, 5])
        sends, why = loss.align(4, 0)
        self.assertIsNone(sends)
        self.assertIn("drop 1 of the first 4", why)


def pcap_bytes(frames) -> bytes:
    out = struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1)
    for t, sport, dport, payload in frames:
        udp = struct.pack("!HHHH", sport, dport, 8 + len(payload), 0) + payload
        ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0, 64, 17, 0, bytes([127, 0, 0, 1]),
                         bytes([127, 0, 0, 1])) + udp
        eth = b"\0" * 12 + b"\x08\x00" + ip
        out += struct.pack("<IIII", int(t), int((t % 1) * 1e6), len(eth), len(eth)) + eth
    return out


class Capture(unittest.TestCase):
    def test_datagrams_with_their_ports_and_bytes_runts_included(self):
        syn = bytes.fromhex("0000d20400000000ffffffff010000")
        with tempfile.NamedTemporaryFile(suffix=".pcap", delete=False) as f:
            f.write(pcap_bytes([(10.5, 13485, 13484, syn), (11.0, 13484, 13485, b"\x01\x02")]))
        try:
            w = pcap.read(f.name)
        finally:
            os.unlink(f.name)
        self.assertEqual([(x.sender, x.raw) for x in w], [("client", syn), ("server", b"\x01\x02")])
        self.assertAlmostEqual(w[0].time, 10.5)


class Lines(unittest.TestCase):
    def test_messages_as_the_client_makes_them(self):
        self.assertEqual(checks.messages_of(b"abc\n\n"), [b"abc\n\0", b"\n\0"])
        long = checks.messages_of(b"x" * 1200 + b"\n")
        self.assertEqual([len(m) for m in long], [1000, 203])
        self.assertEqual(checks.messages_of(b"no end"), [b"no end\0"])
        self.assertEqual(checks.messages_of(b"a\0b\n"), [b"a\0"])

    def test_strict_traces_against_the_catalogue(self):
        md = os.path.join(SOURCE_DIR, "docs", "traces.md")
        if not os.path.exists(md):
            self.skipTest("docs/traces.md is missing")

        def judge(text: bytes) -> str:
            obs = Observation("client", 1, 5.0, {}, [], [], [], [], text, 0, [], True, "", [], [], "")
            return checks.strict_traces(obs, {"traces_md": md}).verdict

        good = ("[RIPAK] Creation du socket ZOVURI: OK\n[ZOVURI-CORE] Perte du paquet\ndebug : 169\n"
                "destruction du TAA------------------------------------------\nSource Port: 0\n").encode()
        self.assertEqual(judge(good), "pass")
        self.assertEqual(judge(b"[RIPAK] Creation du socket ZOVURI: OK\nhello from my client\n"), "fail")


class ServerAcks(unittest.TestCase):
    """The server's acknowledgements judged on a hand-made level-2 run: the
    reference's data PDUs (1, 1 again, 2), 10 s apart, and the server's
    ACKs, each at once."""

    @staticmethod
    def judge(acked: list[int]) -> checks.Verdict:
        def data(seq: int, text: bytes) -> bytes:
            return struct.pack("<HHIIBBB", 0, 1234, seq, 0xFFFFFFFF, 0, 0, 0) + text

        datas = [(10.0, data(0, b"one\0")), (20.0, data(0, b"one\0")), (30.0, data(1, b"two\0"))]
        ref = [pcap.Wire(t, 13484, 13485, raw) for t, raw in datas]
        prog = []
        for i in acked:
            t, raw = datas[i]
            ack = struct.pack("<HHIIBBB", 1234, 0, 0xFFFFFFFF, struct.unpack_from("<I", raw, 4)[0], 0, 1, 0)
            prog.append(Sent(t + 0.01, ack, observe.decode(ack)))
        obs = Observation("server", 1, 5.0, {}, ref, prog, ref, [], b"", 0, [], False, "", [], [], "")
        return checks.server_acks(obs, {"level": 2})

    def test_every_data_pdu_and_repeat_acknowledged(self):
        self.assertEqual(self.judge([0, 1, 2]).verdict, "pass")

    def test_the_pdu_left_unacknowledged_is_named_as_what_it_is(self):
        for acked, seen in (([0, 2], "a repeat one\\0 at 10.00s got no ACK"),
                            ([0, 1], "data two\\0 at 20.00s got no ACK")):
            with self.subTest(acked=acked):
                v = self.judge(acked)
                self.assertEqual((v.verdict, v.seen), ("fail", seen))


class ProbeRunner:
    """A program seen by the speed probe: its periodic sends every
    `every` real seconds, from 0 (with `copies` at once, as a server's first
    SYN-ACK), less those its own loss layer drops."""

    def __init__(self, role: str, period_s: float, every: float, drops: list[bool] | None = None, copies: int = 1):
        self.s = kit.Settings(role, "program")
        self.period, self.every, self.drops, self.copies = period_s, every, drops or [], copies
        self.probes: list[float] = []

    def period_s(self) -> float:
        return self.period

    def run(self, name, speed, steer, probe_time=None):
        self.probes.append(probe_time)
        sends = [0.0] * self.copies + [k * self.every for k in range(1, int(probe_time / self.every) + 1)]
        seen = [t for n, t in enumerate(sends) if not (n < len(self.drops) and self.drops[n])]
        return SimpleNamespace(prog=[Sent(t, b"", None) for t in seen])


class SpeedProbe(unittest.TestCase):
    def test_the_programs_own_drops_never_make_it_x1(self):
        # x20 of 5 s: a period of 250 ms.
        cases = {"every send seen": ProbeRunner("client", 5, 0.25),
                 "the unseeded draws at 50 %": ProbeRunner("client", 5, 0.25, loss.pattern(20)),
                 "the server's first SYN-ACK and its copy": ProbeRunner("server", 5, 0.25, copies=2),
                 "that first SYN-ACK dropped": ProbeRunner("server", 5, 0.25, [True], copies=2),
                 # One send seen in the first probe: the longer one sees two.
                 "the unseeded draws at 90 %": ProbeRunner("client", 5, 0.25, loss.pattern(20, 90))}
        for name, r in cases.items():
            with self.subTest(name):
                self.assertEqual(kit._probe(r, 20), (True, ""))

    def test_a_program_that_does_not_follow(self):
        cases = {"its waits unscaled, x4 of 200 ms": (ProbeRunner("client", 0.2, 0.2), 4, "4 periods of x4 apart"),
                 "its waits unscaled, x20": (ProbeRunner("client", 5, 5.0), 20, "sent 1 periodic datagram"),
                 "its period off": (ProbeRunner("client", 5, 0.35), 20, "a gap of 350 ms")}
        for name, (r, speed, why) in cases.items():
            with self.subTest(name):
                follows, said = kit._probe(r, speed)
                self.assertFalse(follows)
                self.assertIn(why, said)

    def test_a_second_probe_only_when_the_first_saw_too_little(self):
        r = ProbeRunner("client", 5, 0.25, loss.pattern(20, 90))
        kit._probe(r, 20)
        self.assertEqual(len(r.probes), 2)
        self.assertGreater(r.probes[1], 2 * r.probes[0])
        r = ProbeRunner("client", 5, 0.25)
        kit._probe(r, 20)
        self.assertEqual(len(r.probes), 1)


class Outputs(unittest.TestCase):
    def doc(self):
        a = cli.build_parser().parse_args(["client", "/bin/true"])
        from kivconform.kit import Outcome, Settings
        out = Outcome(Settings("client", "/bin/true"), speed_used=20, isolation=["bubblewrap"], weaker=[])
        out.results = [{"name": "a", "verdict": "pass", "expected": "e", "seen": "s", "bytes": None, "seconds": 1.0},
                       {"name": "b", "verdict": "fail", "expected": "e<", "seen": "s&", "bytes": "00ff", "seconds": 2.0},
                       {"name": "c", "verdict": "not reached", "expected": "", "seen": "why", "bytes": None,
                        "seconds": 0.0},
                       {"name": "d", "verdict": "note", "expected": "e", "seen": "cost", "bytes": None, "seconds": 0.0}]
        return cli.to_json(a, out)

    def test_json_keys_and_summary(self):
        d = self.doc()
        self.assertEqual(d["kit"], "kiv-tcp-conform")
        self.assertEqual(d["settings"], {"level": 4, "period_us": 5000000, "speed": "auto", "strict_traces": False,
                                         "cases": ["a", "b", "c", "d"]})
        self.assertEqual(d["summary"], {"pass": 1, "fail": 1, "note": 1, "not reached": 1})

    def test_junit(self):
        x = cli.to_junit(self.doc())
        self.assertIn('<testsuite name="kiv-tcp-conform client"', x)
        self.assertIn('<failure message="expected: e&lt;; seen: s&amp;; bytes: 00ff"/>', x)
        self.assertIn('<skipped message="why"/>', x)
        self.assertIn("<system-out>", x)


class Usage(unittest.TestCase):
    def run_kit(self, *args):
        return subprocess.run([PYTHON, KIT, *args], capture_output=True, text=True, timeout=30)

    def test_help_and_bad_options(self):
        h = self.run_kit("--help")
        self.assertEqual(h.returncode, 0)
        self.assertTrue(h.stdout.startswith("usage: "), h.stdout[:80])
        for bad in (["client"], ["both", "/bin/true"], ["client", "/bin/true", "--period", "5"],
                    ["client", "/bin/true", "--speed", "fast"], ["client", "/bin/true", "--level", "1"],
                    ["client", "/bin/true", "--cases", "no such case"],
                    ["client", "/bin/true", "--period", "100ms", "--speed", "20"]):
            with self.subTest(args=bad):
                p = self.run_kit(*bad)
                self.assertEqual(p.returncode, 2, p.stderr)
                self.assertIn("usage:", p.stderr)

    def test_a_program_that_is_not_there(self):
        p = self.run_kit("client", "/nonexistent/client")
        self.assertEqual(p.returncode, 1)
        self.assertIn("is not an executable file", p.stdout)


if __name__ == "__main__":
    run_tests()
