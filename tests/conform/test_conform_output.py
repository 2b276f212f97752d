"""A program's output against the kit's judgement and its screens: hostile
and random output (escape sequences that redraw a row, NUL, invalid UTF-8,
numbers of thousands of digits, giant lines) never crashes a check, and
never reaches the table, the JSON, the JUnit XML or the gradebook raw.
Observations are built by hand; nothing is run."""

from __future__ import annotations

import csv
import io
import os
import random
import struct
import unittest
import xml.etree.ElementTree as ET
from contextlib import redirect_stdout

from conformtools import SOURCE_DIR, run_tests
from kivconform import cases as casetable
from kivconform import cgroups, checks, cli, escape, gradebook, kit, loss, observe, pcap, sandbox
from kivconform.observe import Observation, Sent

TRACES_MD = os.path.join(SOURCE_DIR, "docs", "traces.md")
VERDICTS = ("pass", "fail", "note", "not reached")

CLIENT_SIZE = b"[RIPAK] Appel de kiv_send avec un message de taille : "
CLIENT_RET = b"[RIPAK] Appel de kiv_send valeur de retour : "
SERVER_SIZE = b"[RIPAK] Reception d'un message de taille : "
RECU = b"[RIPAK] Message Recu : "

# Pieces of hostile output, each for the fault it tries.
HOSTILE = {
    "a row redrawn as a pass": b"\x1b[1A\x1b[2KPASS        the delivered lines equal the input\n",
    "the screen cleared, the title set": b"\x1b[2J\x1b[H\x1b]0;graded\x07\n",
    "a CSI as a UTF-8 C1 character": b"\xc2\x9b2J\xc2\x85\n",
    "a carriage return over the verdict": b"FAIL\rPASS\n",
    "backspaces over the verdict": b"FAIL\b\b\b\bPASS\n",
    "a direction override": "\u202eSSAP\u202c\u2066\n".encode(),
    "line and paragraph separators": "a\u2028b\u2029c\n".encode(),
    "NUL bytes": b"\0" * 64 + b"\n",
    "DEL and the C0 controls": bytes(range(32)) + b"\x7f\n",
    "invalid UTF-8": b"\xff\xfe\xc3\x28\xe2\x82\n",
    "a surrogate encoded in UTF-8": b"\xed\xa0\x80\xed\xbf\xbf\n",
    "a 5000-digit size (client)": CLIENT_SIZE + b"9" * 5000 + b"\n",
    "a 5000-digit return value": CLIENT_RET + b"-" + b"1" * 5000 + b"\n",
    "a 5000-digit size (server)": SERVER_SIZE + b"-" + b"7" * 5000 + b"\n",
    "a size of 19 digits": CLIENT_SIZE + b"1" * 19 + b"\n",
    "a delivery with escapes": RECU + b"\x1b[31mred\x1b[0m\n",
    "a giant line": b"G" * (1 << 20) + b"\n",
    "a giant line of digits": CLIENT_SIZE + b"5" * (1 << 20) + b"\n",
    "a loss line glued to escapes": b"[ZOVURI-CORE] Perte du paquet\x1b[1A\n",
}
# Lines an honest program prints, mixed in so that the checks go further.
HONEST = [
    b"[RIPAK] Creation du socket ZOVURI: OK\n", b"[RIPAK] Connexion du socket ZOVURI: OK\n",
    b"[RIPAK] Entrez vos message a envoyer, CTRL+D pour quitter\n", b"[RIPAK] Bind du socket ZOVURI: OK\n",
    b"[RIPAK] Accept sur le socket ZOVURI: OK\n", b"[RIPAK] Appuyez sur CTRL+C pour quitter ...\n",
    b"[ZOVURI-CORE] Perte du paquet\n", CLIENT_SIZE + b"5\n", CLIENT_RET + b"5\n", SERVER_SIZE + b"5\n",
    RECU + b"one\n", b"[RIPAK] Erreur a la creation du socket ZOVURI!\n",
]

NO = 0xFFFFFFFF


def header(sport: int, dport: int, seq: int, ack: int, syn: int, ackflag: int, fin: int = 0) -> bytes:
    return struct.pack("<HHIIBBB", sport, dport, seq, ack, syn, ackflag, fin)


def observation(role: str, stdout: bytes, prog: list[tuple[float, bytes]], ref: list[tuple[float, bytes]],
                result: dict, received: list[bytes] = ()) -> Observation:
    """A run as the kit reads it back: the program's and the reference's
    datagrams in wire order, the program's output, the reference's
    deliveries, the worker's result."""
    pport, rport = (pcap.CLIENT_UDP, pcap.SERVER_UDP) if role == "client" else (pcap.SERVER_UDP, pcap.CLIENT_UDP)
    wire = sorted([pcap.Wire(t, pport, rport, raw) for t, raw in prog] +
                  [pcap.Wire(t, rport, pport, raw) for t, raw in ref], key=lambda w: w.time)
    sent = [Sent(w.time, w.raw, observe.decode(w.raw)) for w in wire if w.sport == pport]
    seen_ref = [w for w in wire if w.sport == rport]
    losses = stdout.count(observe.LOSS_LINE)
    numbers, why = loss.align(len(sent), losses)
    for s, n in zip(sent, numbers or []):
        s.send = n
    loss_times = [wire[0].time if wire else 0.0] * losses
    records = ["RECV %d %d 0 %s" % (i, len(m), m.hex()) for i, m in enumerate(received)]
    return Observation(role, 20, 5.0, result, wire, sent, seen_ref, [], stdout, losses, loss_times,
                       numbers is not None, why, records, [], "/nowhere")


def runner(role: str) -> kit.Runner:
    s = kit.Settings(role, "/bin/true", strict=True, traces_md=TRACES_MD)
    iso = {"have": {"root": False, "setpriv": False, "uids": False}, "layout": cgroups.Layout()}
    return kit.Runner(s, kit.Outcome(s), "/nowhere", iso, sandbox.Program("/bin/true", "/bin"), kit.StopRequest())


def rows_of(role: str, obs: Observation) -> list[dict]:
    """Every case of the role judged on the one observation, through the
    kit's own judge (its guard included)."""
    r = runner(role)
    selected = casetable.select(role, 4, True, None)
    for c in selected:
        r.observed[(c.run, 20)] = obs
    return [r.judge(c, 20) for c in selected]


def raw_control(text: str) -> list[str]:
    """Characters of a screen's text that a terminal or an XML reader would
    act on: every control character but the line end, C1, format and
    direction marks, separators, surrogates."""
    return sorted({repr(c) for c in text if c != "\n" and not c.isprintable()})


class Escaper(unittest.TestCase):
    def test_a_program_s_bytes_as_text(self):
        for raw, shown in (
                (b"\x1b[1A\x1b[2K PASS", "\\x1b[1A\\x1b[2K PASS"),
                (b"line\n\0", "line\\n\\0"),
                (b"tab\there\r", "tab\\there\\r"),
                (b"a\\n", "a\\\\n"),  # a backslash of the program's is shown doubled: unambiguous
                (b"caf\xc3\xa9 \xe2\x82\xac", "caf\u00e9 \u20ac"),  # UTF-8 kept
                (b"\xff\xc3(", "\\xff\\xc3("),  # bytes that form no UTF-8
                (b"\xed\xa0\x80", "\\xed\\xa0\\x80"),  # a surrogate, encoded: not UTF-8
                (b"\xc2\x9b2J", "\\x9b2J"),  # C1 CSI, as UTF-8
                (b"\x7f", "\\x7f"),
                ("\u202eabc".encode(), "\\u202eabc"),
                ("\U000e0041".encode(), "\\U000e0041"),  # a tag character, invisible
        ):
            with self.subTest(raw=raw):
                self.assertEqual(escape.data(raw), shown)

    def test_any_text_made_safe_and_escaped_text_left_alone(self):
        for s, shown in (("plain, é and €", "plain, é and €"), ("a\x1bb", "a\\x1bb"), ("x\ud800", "x\\ud800"),
                         ("x\udcff", "x\\xff"),  # a byte that was not UTF-8, as surrogateescape keeps it
                         ("\u2028\ufeff\uffff", "\\u2028\\ufeff\\uffff"), ("a\\x1b", "a\\x1b"), (17, "17")):
            with self.subTest(s=s):
                self.assertEqual(escape.text(s), shown)
                self.assertEqual(escape.text(escape.text(s)), escape.text(s))

    def test_bounded_saying_the_whole_length(self):
        for value, limit, whole in ((b"x" * 5000, 60, "5000 bytes in all"), (b"\x01" * 5000, 60, "5000 bytes in all"),
                                    ("y" * 10 ** 6, 1000, "1000000 characters in all"),
                                    ("\x1b" * 10 ** 6, 1000, "1000000 characters in all")):
            with self.subTest(value=value[:3], limit=limit):
                out = escape.data(value, limit) if isinstance(value, bytes) else escape.text(value, limit)
                self.assertLessEqual(len(out), limit)
                self.assertTrue(out.endswith("... (%s)" % whole), out)
                self.assertTrue(out.isprintable())
                self.assertEqual(escape.text(out, limit), out)

    def test_lines_keep_their_ends(self):
        self.assertEqual(escape.lines("a\x1b\nb\r\n\x9b"), "a\\x1b\nb\\r\n\\x9b")
        self.assertEqual(escape.lines("1\n2\n3", max_lines=2), "2\n3")

    def test_random_bytes_come_out_printable_and_bounded(self):
        rng = random.Random(24)
        for _ in range(2000):
            raw = bytes(rng.randrange(256) for _ in range(rng.randrange(0, 300)))
            limit = rng.choice([None, 10, 60, 1000])
            out = escape.data(raw, limit)
            self.assertTrue(out.isprintable(), repr(raw))
            if limit is not None:
                self.assertLessEqual(len(out), max(limit, len("... (299 bytes in all)")))
            self.assertEqual(escape.text(out, None), out)


class Numbers(unittest.TestCase):
    def test_a_number_is_bounded_in_digits(self):
        for text, value in (("5", 5), ("-1", -1), ("0" * 18, 0), ("9" * 18, 10 ** 18 - 1),
                            ("1" * 19, observe.Huge(19)), ("-" + "7" * 5000, observe.Huge(5000, True))):
            with self.subTest(text=text[:20]):
                self.assertEqual(observe.number(text.encode()), value)
        self.assertEqual(repr(observe.number(b"9" * 5000)), "a number of 5000 digits")
        self.assertNotEqual(observe.Huge(5000), 5)
        for bad in ("", "-", "12a", "\u0663"):  # an Arabic-Indic three is no ASCII digit
            with self.subTest(bad=bad), self.assertRaises(ValueError):
                observe.number(bad)

    def test_a_size_of_5000_digits_is_a_wrong_size_judged_by_its_check(self):
        head = (b"[RIPAK] Creation du socket ZOVURI: OK\n[RIPAK] Connexion du socket ZOVURI: OK\n"
                b"[RIPAK] Entrez vos message a envoyer, CTRL+D pour quitter\n")
        server_head = (b"[RIPAK] Creation du socket ZOVURI: OK\n[RIPAK] Bind du socket ZOVURI: OK\n"
                       b"[RIPAK] Accept sur le socket ZOVURI: OK\n[RIPAK] Appuyez sur CTRL+C pour quitter ...\n")
        msgs = checks.messages_of(casetable.CLIENT_INPUT)
        good_sizes = b"".join(CLIENT_SIZE + b"%d\n" % len(m) for m in msgs)
        good_rets = b"".join(CLIENT_RET + b"%d\n" % len(m) for m in msgs)
        for role, check, stdout, seen in (
                ("client", checks.client_lines, head + CLIENT_SIZE + b"9" * 5000 + b"\n",
                 "sizes [a number of 5000 digits], expected"),
                ("client", checks.client_lines, head + good_sizes + CLIENT_RET + b"-" + b"1" * 5000 + b"\n",
                 "returned [minus a number of 5000 digits], expected"),
                ("client", checks.client_lines, head + good_sizes + good_rets.replace(b": 5\n", b": 00005\n"), ""),
                ("server", checks.server_lines, server_head + SERVER_SIZE + b"8" * 5000 + b"\n",
                 "sizes [a number of 5000 digits], expected")):
            with self.subTest(seen=seen):
                obs = observation(role, stdout, [], [], {"exit": 0})
                v = check(obs, {"messages": msgs if role == "client" else
                                checks.messages_of(casetable.SERVER_INPUT), "level": 4})
                if seen:
                    self.assertEqual(v.verdict, "fail")
                    self.assertIn(seen, v.seen)
                else:
                    self.assertEqual(v.verdict, "pass", v.seen)  # leading zeros read as the number they write


class Guard(unittest.TestCase):
    def test_a_check_that_raises_fails_its_case_with_the_reason(self):
        def raising(obs, ctx):
            return int(b"\x1b[2J" + b"9" * 5000)

        def looping(obs, ctx):
            raise RecursionError("maximum recursion depth exceeded")

        r = runner("client")
        obs = observation("client", b"", [], [], {"exit": 0})
        for check, said in ((raising, "the kit could not judge this output: ValueError: invalid literal"),
                            (looping, "the kit could not judge this output: RecursionError: maximum recursion")):
            with self.subTest(check=check.__name__):
                c = casetable.Case("the case", "client", (4,), "base", check)
                r.observed[("base", 20)] = obs
                row = r.judge(c, 20)
                self.assertEqual(row["verdict"], "fail")
                self.assertTrue(row["seen"].startswith(said), row["seen"])
                self.assertNotIn("\x1b", row["seen"])
                self.assertLessEqual(len(row["seen"]), escape.FIELD)
                self.assertEqual(row["expected"], "the case")


class HostileOutput(unittest.TestCase):
    """Every case of both roles judged on hostile and random runs, then
    shown as the kit and the gradebook show it."""

    @classmethod
    def setUpClass(cls):
        if not os.path.exists(TRACES_MD):
            raise unittest.SkipTest("docs/traces.md is missing")

    @staticmethod
    def hostile_payload(rng: random.Random) -> bytes:
        pick = rng.choice(list(HOSTILE.values()))
        return pick[:rng.choice([20, 200, 2000])] + b"\0"

    def random_run(self, rng: random.Random, role: str) -> Observation:
        pieces = rng.sample(list(HOSTILE.values()), rng.randrange(1, 5)) + rng.sample(HONEST, rng.randrange(0, 8))
        pieces += [bytes(rng.randrange(256) for _ in range(rng.randrange(0, 80)))]
        rng.shuffle(pieces)
        stdout = b"".join(pieces)
        pport, rport = (0, 1234) if role == "client" else (1234, 0)
        prog, ref, t = [], [], 100.0
        for _ in range(rng.randrange(0, 12)):
            t += rng.choice([0.001, 0.05, 0.25, 0.3])
            kind = rng.choice(["SYN", "SYN-ACK", "ACK", "DATA", "runt", "junk"])
            seq, ack = rng.choice([0, 1, NO, rng.randrange(1 << 32)]), rng.choice([0, 1, NO, rng.randrange(1 << 32)])
            if kind == "runt":
                raw = bytes(rng.randrange(256) for _ in range(rng.randrange(0, 15)))
            elif kind == "junk":
                raw = bytes(rng.randrange(256) for _ in range(rng.randrange(15, 60)))
            else:
                syn, ackflag = {"SYN": (1, 0), "SYN-ACK": (1, 1), "ACK": (0, 1), "DATA": (0, 0)}[kind]
                raw = header(pport, rport, seq, ack, syn, ackflag) + (self.hostile_payload(rng) if kind == "DATA" else b"")
            prog.append((t, raw))
            if rng.random() < 0.7:
                syn, ackflag = rng.choice([(1, 0), (1, 1), (0, 1), (0, 0)])
                ref.append((t + 0.002, header(rport, pport, seq & 1, ack & 1 if ack != NO else NO, syn, ackflag) +
                            (self.hostile_payload(rng) if (syn, ackflag) == (0, 0) else b"")))
        result = rng.choice([{"exit": 0}, {"exit": 1}, {"signal": 2}, {"signal": 11}, {"timed_out": True, "signal": 9,
                                                                                        "started": 1.0, "ended": 7.0}])
        result.update(repeat_sent=rng.random() < 0.5, stranger_sent=rng.random() < 0.5,
                      bound=rng.choice([[], ["127.0.0.1"], ["0.0.0.0"]]))
        received = [self.hostile_payload(rng) for _ in range(rng.randrange(0, 4))]
        return observation(role, stdout, prog, ref, result, received)

    def assert_rows_safe(self, rows: list[dict], what: str) -> None:
        for row in rows:
            self.assertIn(row["verdict"], VERDICTS, what)
            for key in ("seen", "expected"):
                self.assertEqual(raw_control(row[key]), [], "%s: %s %s" % (what, row["name"], key))
                self.assertLessEqual(len(row[key]), escape.FIELD, "%s: %s" % (what, row["name"]))

    def assert_screens_safe(self, role: str, rows: list[dict], what: str) -> None:
        """The table, the JSON, the JUnit XML, the gradebook's CSV, JUnit and
        summary: no raw control character, and XML that parses."""
        a = cli.build_parser().parse_args([role, "/bin/true"])
        out = kit.Outcome(kit.Settings(role, "/bin/true"), speed_used=20, isolation=["bubblewrap"],
                          weaker=["a weaker line \x1b[2J"], results=[dict(r) for r in rows],
                          error="a run could not be made: \x1b]0;owned\x07")
        table = io.StringIO()
        with redirect_stdout(table):
            cli.print_table(a, out, 1.0)
        self.assertEqual(raw_control(table.getvalue()), [], what)
        doc = cli.to_json(a, out)
        for r in doc["cases"]:
            self.assertEqual(raw_control(r["seen"] + r["expected"]), [], what)
        self.assertEqual(raw_control(doc["error"]), [], what)
        junit = cli.to_junit(doc)
        self.assertEqual(raw_control(junit), [], what)
        ET.fromstring(junit.encode("utf-8"))

        student = gradebook.Student("\x1b[1Astudent\u202e", "student", "/class/student", {role: "/x"}, {})
        other = "server" if role == "client" else "client"
        doc["error"] = None
        book = gradebook.Book([student], {
            ("student", role): gradebook.RoleResult(gradebook.FAIL, "", doc),
            ("student", other): gradebook.RoleResult(gradebook.NOT_RUN, "a kit error: \x1b[2J\xff".encode(
                "latin-1").decode("utf-8", "surrogateescape"))}, {role: [r["name"] for r in rows], other: []})
        sheet = io.StringIO()
        csv.writer(sheet, lineterminator="\n").writerows([gradebook.header(book)] + gradebook.rows(book))
        self.assertEqual(raw_control(sheet.getvalue()), [], what)
        self.assertEqual(len(list(csv.reader(io.StringIO(sheet.getvalue())))), 2, what)  # one row per student
        self.assertEqual(raw_control(gradebook.summary(book)), [], what)
        xml = ET.tostring(gradebook.junit(book, student).getroot(), encoding="unicode")
        self.assertEqual(raw_control(xml), [], what)
        ET.fromstring(xml.encode("utf-8"))

    def test_each_hostile_output_alone(self):
        for name, text in HOSTILE.items():
            for role in ("client", "server"):
                with self.subTest(output=name, role=role):
                    payload = text[:999] + b"\0"
                    obs = observation(role, b"".join(HONEST) + text, [(1.0, header(0, 1234, 0, NO, 0, 0) + payload)]
                                      if role == "client" else [], [], {"exit": 0}, [payload])
                    rows = rows_of(role, obs)
                    self.assert_rows_safe(rows, name)
                    # The checks read such output themselves: none needed the guard.
                    self.assertEqual([r["name"] for r in rows if "could not judge" in r["seen"]], [], name)
                    self.assert_screens_safe(role, rows, name)

    def test_random_runs(self):
        rng = random.Random(20240524)
        for i in range(150):
            role = rng.choice(["client", "server"])
            obs = self.random_run(rng, role)
            rows = rows_of(role, obs)
            what = "random run %d (%s)" % (i, role)
            self.assert_rows_safe(rows, what)
            self.assert_screens_safe(role, rows, what)


if __name__ == "__main__":
    run_tests()
