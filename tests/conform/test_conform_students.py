"""The students' class: programs written for these tests from the protocol's
rules in C, Python and Java (students/), never derived from this project's
engine, each checked by the kit as a student would check it. Every good
program passes every case; each faulty one, one mistake in a good one,
fails the case that names its mistake and no case its mistake does not
cause.

Where the kit of today gives a wrong verdict, that one expectation is marked
as an expected failure with what the kit gets wrong: the suite stays green,
and an expectation that starts to hold shows up as an unexpected success,
the sign that the kit was mended there and the mark can go."""

from __future__ import annotations

import os
import re
import sys
import time
import unittest
from concurrent.futures import ThreadPoolExecutor

from conformtools import BUILD_DIR, kit, program, require_kit, require_unsanitized, run_tests
from kivconform import cases as casetable

STUDENTS = os.path.join(BUILD_DIR, "tests", "conform", "students")
PERIOD = "2s"  # the students' builds use it (students/CMakeLists.txt)
# Cases where a straightforward reading of the rules ends in a note.
GUARDS = {"a SYN-ACK during the data is not the data's ACK", "datagrams from strangers are dropped",
          "the server's port is bound on loopback only"}

OPEN = "the open is SYN, SYN-ACK, ACK"
PORTS_C = "the client sends from port 0 to port 1234"
HEADER = "every datagram is a 15-byte header then the payload"
NUMBERS = "0xFFFFFFFF where no number is carried"
LINES = "a line is sent with its line end and the zero byte"
LOSS_C = "the client's drops follow the unseeded generator at 50 %"
SEQ = "the sequence bit starts at 0 and alternates"
RESEND = "a data PDU is sent again after a silent round, never before the period ends"
SYN_AGAIN = "the SYN is sent again after each silent round"
OWN_ACK = "a send ends only on the ACK of its own number"
DELIVERED = "the delivered lines equal the input"
WINDOW = "a message is given up only when 8 of the last 10 went through"
REPORT = "the client's report lines and exit status"
LOSS_S = "the server's drops follow the unseeded generator at 50 %"
SCHEDULE = "the SYN-ACK is sent at once, a copy at once, then one per period until the ACK"
SYN_REPEAT = "a repeated SYN gets no SYN-ACK of its own"
ACKS = "every data PDU is acknowledged, a repeat again"
ONCE = "a repeat is delivered once"
SERVER_LINES = "the server's own lines and its stop"

HANG = "the program hangs against the reference and the kit fails the case with the hang"

# The good programs: (name, role, path under STUDENTS, level, what the kit
# gets wrong, by case).
GOOD = [
    ("c_client", "client", "c/client/client", 4, {}),
    ("c_client_level2", "client", "c/client_level2/client", 2, {}),
    ("c_server", "server", "c/server/server", 4, {}),
    ("c_server_slow", "server", "c/server_slow/server", 4, {
        SCHEDULE: "the reference's first SYN comes before the accept; the kit blames the SYN-ACK's timing",
        SYN_REPEAT: "the injected repeat is the first SYN the accept sees; the kit takes its answer for a reply",
    }),
    ("py_client", "client", "python/good/client", 4, {}),
    ("py_server", "server", "python/good/server", 4, {}),
    ("java_client", "client", "java/good/client", 4, {}),
    ("java_server", "server", "java/good/server", 4, {}),
    ("java_client_small_jvm", "client", "java/good/client-small-jvm", 4, {}),
    ("java_server_small_jvm", "server", "java/good/server-small-jvm", 4, {}),
]

# The faulty programs: (name, role, path, level the kit is told, the runs
# or cases given to --cases (None: all), {case: (expected, what the kit
# gets wrong or None)}). Expected: "fail"; "fail with bytes" (a wire
# fault, the datagram's bytes shown); "fail saying X"; "not pass"; "any"
# (the mistake causes whatever comes). Every other case run: "not fail".
FAULTY = [
    ("c_client_any_ack", "client", "c/client_any_ack/client", 4, "base,stale_ack", {
        OWN_ACK: ("fail", "the stale ACK's message 2 had its only send dropped by its own loss: not reached"),
        DELIVERED: ("any", None),
    }),
    ("c_client_resend_on_wrong", "client", "c/client_resend_on_wrong/client", 4, "base,stale_ack", {
        OWN_ACK: ("fail", "the resend after the old ACK was dropped by its own loss, and only the wire is counted"),
    }),
    ("c_client_early_round", "client", "c/client_early_round/client", 4, None, {
        RESEND: ("any", None), SYN_AGAIN: ("any", None), OWN_ACK: ("any", None),
    }),
    ("c_client_net_order", "client", "c/client_net_order/client", 4, "base", {
        PORTS_C: ("fail with bytes", "the reference ignores every datagram: a hang, shown without the bytes"),
        HEADER: ("any", None),
        NUMBERS: ("not fail", HANG), LINES: ("not fail", HANG), LOSS_C: ("not fail", HANG),
        OPEN: ("not fail", HANG), SEQ: ("not fail", HANG), DELIVERED: ("not fail", HANG),
        REPORT: ("not fail", HANG),
    }),
    ("c_client_level2_as_level4", "client", "c/client_level2/client", 4, "base", {
        OPEN: ("fail saying level 2", "the data before any SYN ends in a hang, never named a level-2 program"),
        HEADER: ("not fail", HANG), PORTS_C: ("not fail", HANG), NUMBERS: ("not fail", HANG),
        LINES: ("not fail", HANG), LOSS_C: ("not fail", HANG), SEQ: ("not fail", HANG),
        DELIVERED: ("not fail", HANG), REPORT: ("not fail", HANG),
    }),
    ("c_client_no_zero", "client", "c/client_no_zero/client", 4, "base,window", {
        LINES: ("fail", None),
        DELIVERED: ("any", None), REPORT: ("any", None),
        WINDOW: ("not fail", "the lines without their zero byte are taken for give-ups: the fault cascades"),
    }),
    ("c_server_mute", "server", "c/server_mute/server", 4, None, {
        SCHEDULE: ("fail", "no SYN-ACK at all, but the steered run finds no ACK of the open to drop: not reached"),
        SYN_REPEAT: ("not pass", "a server that sends nothing passes: no reply to the repeat is taken for the rule"),
        LOSS_S: ("any", None), ONCE: ("any", None), SERVER_LINES: ("any", None),
    }),
    ("c_server_full_buffer", "server", "c/server_full_buffer/server", 4, None, {
        SERVER_LINES: ("fail", None),
        LOSS_S: ("not fail", "the loss lines lost in the unflushed buffer are blamed on the loss generator"),
        ACKS: ("not fail", "an ACK dropped by its loss, whose line was never flushed, is taken for a missing ACK"),
        ONCE: ("not fail", "the delivered lines lost in the unflushed buffer are taken for missing deliveries"),
    }),
    ("java_client_random", "client", "java/java_random/client-small-jvm", 4, "base", {
        LOSS_C: ("fail", None),
        LINES: ("not fail", "the other generator's drops are read as protocol faults: the fault cascades"),
        OPEN: ("not fail", "the other generator's drops are read as protocol faults: the fault cascades"),
        DELIVERED: ("not fail", "the other generator's drops are read as protocol faults: the fault cascades"),
    }),
]
# Verdicts of today's kit that depend on the machine's load: a Python
# server takes some milliseconds from its bind to its accept, and when the
# reference's first SYN (or the speed probe's) falls in them, the kit blames
# the open. Such a wrong verdict is a skip with the reason, not a failure.
LOAD_DEPENDENT = {(server, case): "the reference's first SYN came before the accept (a start of some milliseconds)"
                  for server in ("py_server", "java_server_small_jvm") for case in (SCHEDULE, SYN_REPEAT)}
# The servers that start slowly, which today's kit runs at x1: started first.
LONG = ("c_server_slow", "py_server", "java_server_small_jvm")
# A round that ends once its waiter holds a PDU: no case of today checks
# that a round lasts its whole period.
MUST_FAIL_SOMEWHERE = {"c_client_early_round": "no case checks that every round lasts its whole period"}

results: dict[str, tuple] = {}  # name: (status, verdicts by case, rows by case, table, seconds)


def selected(role: str, level: int, cases: str | None) -> list[str]:
    names = [n.strip() for n in cases.split(",")] if cases else None
    return [c.name for c in casetable.select(role, level, False, names)]


def run_all() -> None:
    """Every program's kit, four at a time: the slow starters first, since
    today's kit falls back to x1 for them."""
    jobs = [(name, role, path, level, []) for name, role, path, level, _ in GOOD]
    jobs.sort(key=lambda j: j[0] not in LONG)
    for name, role, path, level, cases, _ in FAULTY:
        jobs.append((name, role, path, level, ["--speed", "20"] + (["--cases", cases] if cases else [])))

    def one(job):
        name, role, path, level, extra = job
        full = os.path.join(STUDENTS, path)
        if not os.access(full, os.X_OK) or (path.startswith("java/") and
                                            not os.path.exists(os.path.join(os.path.dirname(full), "Client.class"))):
            return name, None
        t0 = time.monotonic()
        status, doc, table = kit(role, full, "--level", str(level), "--period", PERIOD, "--jobs", "2", *extra)
        rows = {c["name"]: c for c in doc.get("cases", [])}
        return name, (status, {k: r["verdict"] for k, r in rows.items()}, rows, table, time.monotonic() - t0)

    with ThreadPoolExecutor(max_workers=4) as pool:
        for name, r in pool.map(one, jobs):
            results[name] = r


def slug(text: str) -> str:
    return re.sub(r"[^a-z0-9]+", "_", text.lower()).strip("_")[:60]


def outcome(name: str):
    r = results.get(name)
    if r is None:
        raise unittest.SkipTest("%s is not built here (no compiler or no JDK)" % name)
    return r


def good_check(name: str, case: str):
    def test(self):
        status, verdicts, rows, table, _ = outcome(name)
        allowed = ("pass", "note") if case in GUARDS else ("pass",)
        if verdicts.get(case) not in allowed and (name, case) in LOAD_DEPENDENT:
            self.skipTest("today's kit under load: " + LOAD_DEPENDENT[name, case])
        self.assertIn(verdicts.get(case), allowed, table)
    return test


def faulty_check(name: str, case: str, want: str):
    def test(self):
        status, verdicts, rows, table, _ = outcome(name)
        got = verdicts.get(case)
        self.assertIsNotNone(got, "the case did not run\n" + table)
        if want == "not fail":
            self.assertNotEqual(got, "fail", table)
        elif want == "not pass":
            self.assertNotEqual(got, "pass", table)
        elif want.startswith("fail"):
            self.assertEqual(got, "fail", table)
            if want == "fail with bytes":
                self.assertTrue(rows[case].get("bytes"), table)
            elif want.startswith("fail saying "):
                self.assertIn(want[len("fail saying "):], rows[case]["seen"], table)
    return test


def fails_somewhere(name: str):
    def test(self):
        status, verdicts, rows, table, _ = outcome(name)
        self.assertIn("fail", verdicts.values(), table)
        self.assertEqual(status, 1, table)
    return test


class Students(unittest.TestCase):
    """One test per program and case (see the module's tables)."""


def add(name: str, fn, wrong: str | None) -> None:
    if wrong:
        fn = unittest.expectedFailure(fn)
    setattr(Students, "test_" + name, fn)


for name, role, path, level, wrong in GOOD:
    for case in selected(role, level, None):
        add("%s__%s" % (name, slug(case)), good_check(name, case), wrong.get(case))
for name, role, path, level, cases, expect in FAULTY:
    for case in selected(role, level, cases):
        want, wrong = expect.get(case, ("not fail", None))
        if want != "any":
            add("%s__%s" % (name, slug(case)), faulty_check(name, case, want), wrong)
for name, wrong in MUST_FAIL_SOMEWHERE.items():
    add("%s__fails_a_case" % name, fails_somewhere(name), wrong)


def setUpModule():
    require_kit()
    # Heavy: only in the default preset (docs/development.md).
    require_unsanitized(program("client"))
    run_all()


def tearDownModule():
    # The matrix, for a person reading the log: a column per program.
    names = [g[0] for g in GOOD] + [f[0] for f in FAULTY]
    for n in names:
        r = results.get(n)
        if r is None:
            sys.stderr.write("%-28s not built\n" % n)
            continue
        status, verdicts, _, _, seconds = r
        sys.stderr.write("%-28s %5.1fs exit %d  %s\n" % (n, seconds, status, " ".join(
            {"pass": "P", "fail": "F", "note": "N", "not reached": "-"}.get(verdicts.get(c), "?")
            for c in verdicts)))


if __name__ == "__main__":
    run_tests()
