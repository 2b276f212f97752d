"""Mutants: each a small edit of this project's sources, one fault a student
plausibly makes, built by the test in a temporary copy (with a 2-second
period, so that the kit's runs stay short) and checked by the kit: each
fails the case that names its fault. Beside them, the straightforward
readings of the rules where this engine guards against a fault: each passes
its case with a note."""

from __future__ import annotations

import glob
import json
import os
import shutil
import subprocess
import tempfile
import unittest
from concurrent.futures import ThreadPoolExecutor

from conformtools import SOURCE_DIR, kit, program, require_kit, require_unsanitized, run_tests, verdicts

PERIOD = "2s"
# (name, file, text, replacement, role, level, the case that must fail)
MUTANTS = [
    ("the SYN-ACK resender removed", "src/connection.cpp",
     "IP_send(resender->pdu_r, dist);", "(void)dist;", "server", 4,
     "the SYN-ACK is sent at once, a copy at once, then one per period until the ACK"),
    ("a repeated SYN opening again", "src/intake.cpp",
     "{[](const intake_pdu& in) { return is_syn_while(in, ACCEPTING); },",
     "{[](const intake_pdu& in) { return is_syn_while(in, ACCEPTING) || is_syn_while(in, SYN_RECEIVED); },",
     "server", 4, "a repeated SYN gets no SYN-ACK of its own"),
    ("a resend before the period ends", "src/wait_round.cpp",
     "    sleep_usec(timeout.load(std::memory_order_relaxed));\n    if (started)",
     "    sleep_usec(timeout.load(std::memory_order_relaxed) / 2);\n    if (started)", "client", 4,
     "a data PDU is sent again after a silent round, never before the period ends"),
    ("the bit not flipped after a good ACK", "src/transfer.cpp",
     "field_store(sock.NoSeqLoc, static_cast<int8_t>((field_load(sock.NoSeqLoc) + 1) % 2));",
     "field_store(sock.NoSeqLoc, static_cast<int8_t>(field_load(sock.NoSeqLoc)));", "client", 4,
     "the sequence bit starts at 0 and alternates"),
    ("a repeat delivered twice", "src/transfer.cpp",
     "    display_kiv_tcp_sock_addr(addr, \"renvoi du pdu ACK vers l'adresse :\");\n    IP_send(ack, addr);",
     "    display_kiv_tcp_sock_addr(addr, \"renvoi du pdu ACK vers l'adresse :\");\n    IP_send(ack, addr);\n"
     "    if (app_buffer_entry* again = app_buffer_prepare(pdu.payload)) app_buffer_commit(again);",
     "server", 4, "a repeat is delivered once"),
    ("a repeat not acknowledged", "src/transfer.cpp",
     "    display_kiv_tcp_sock_addr(addr, \"renvoi du pdu ACK vers l'adresse :\");\n    IP_send(ack, addr);",
     "    display_kiv_tcp_sock_addr(addr, \"renvoi du pdu ACK vers l'adresse :\");", "server", 4,
     "every data PDU is acknowledged, a repeat again"),
    ("the ACK carrying the wrong number", "src/transfer.cpp",
     "    if (entry == nullptr) return;\n    const kiv_tcp_pdu ack = make_ack(sock, pdu.header.seq_num);",
     "    if (entry == nullptr) return;\n    const kiv_tcp_pdu ack = make_ack(sock, 1 - pdu.header.seq_num);",
     "server", 4, "the ACK carries the received sequence number"),
    ("a header field written big-endian", "src/api/wire.cpp",
     "    p[0] = static_cast<unsigned char>(v);\n    p[1] = static_cast<unsigned char>(v >> 8);",
     "    p[1] = static_cast<unsigned char>(v);\n    p[0] = static_cast<unsigned char>(v >> 8);", "client", 4,
     "the client sends from port 0 to port 1234"),
    ("the client's source port not 0", "src/apps/client.cpp",
     "    std::puts(\"[RIPAK] Creation du socket ZOVURI: OK\");",
     "    std::puts(\"[RIPAK] Creation du socket ZOVURI: OK\");\n"
     "    kiv_tcp_bind(sockfd, kiv_tcp_sock_addr{\"127.0.0.1\", 10, 4321});", "client", 4,
     "the client sends from port 0 to port 1234"),
    ("a give-up with fewer than 8 of the last 10", "src/loss_window.cpp",
     "return sum > 7 ? 1 : 0;", "return sum > 5 ? 1 : 0;", "client", 3,
     "a message is given up only when 8 of the last 10 went through"),
    ("a seeded loss layer", "src/api/zovuri_core.cpp",
     "    const int random = std::rand();",
     "    static const bool seeded = (std::srand(7), true);\n    (void)seeded;\n    const int random = std::rand();",
     "client", 4, "the client's drops follow the unseeded generator at 50 %"),
    ("a mis-thresholded loss layer", "src/api/zovuri_core.cpp",
     "return {random <= loss_threshold(", "return {random < 2 * loss_threshold(", "server", 2,
     "the server's drops follow the unseeded generator at 50 %"),
]


# The same, for the straightforward readings: their case ends in a note.
STRAIGHTFORWARD = [
    ("a SYN-ACK taken as the data's ACK", "src/transfer.cpp",
     "        if (h.ack == 1 && h.syn == 1) {\n            answer_repeated_syn_ack(sock, h);\n            continue;\n        }\n"
     "        if (h.ack == 1 && h.ack_num == widen(field_load(sock.NoSeqLoc))) break;",
     "        if (h.ack == 1 && h.ack_num == widen(field_load(sock.NoSeqLoc))) break;\n"
     "        if (h.ack == 1 && h.syn == 1) {\n            answer_repeated_syn_ack(sock, h);\n            continue;\n        }",
     "client", 4, "a SYN-ACK during the data is not the data's ACK"),
    ("strangers' datagrams taken", "src/api/zovuri_core.cpp",
     "from.sin_addr.s_addr == remote_addr.sin_addr.s_addr && from.sin_port == remote_addr.sin_port;", "true;",
     "server", 4, "datagrams from strangers are dropped"),
    ("the port bound on every address", "src/api/zovuri_core.cpp",
     "              bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;",
     "              (local.sin_addr.s_addr = htonl(INADDR_ANY), true) &&\n"
     "              bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;",
     "server", 4, "the server's port is bound on loopback only"),
]
ALL = [(m, "fail") for m in MUTANTS] + [(m, "note") for m in STRAIGHTFORWARD]


def build(root: str, m) -> tuple[str, str]:
    """The mutant's program, built from a copy of the sources with its one
    edit (and the shorter period): its path, or "" and why not."""
    name, path, old, new, role, level, _case = m
    d = os.path.join(root, "m%d" % [x for x, _ in ALL].index(m))
    for sub in ("src", "include"):
        shutil.copytree(os.path.join(SOURCE_DIR, sub), os.path.join(d, sub))
    edits = [(path, old, new), ("src/zovuri.cpp", "std::atomic<int32_t> timeout{5000000};",
                                "std::atomic<int32_t> timeout{2000000};")]
    for p, a, b in edits:
        f = os.path.join(d, p)
        with open(f) as fh:
            text = fh.read()
        if text.count(a) != 1:
            return "", "%s: the text to change is not found once in %s" % (name, p)
        with open(f, "w") as fh:
            fh.write(text.replace(a, b))
    sources = glob.glob(os.path.join(d, "src", "api", "*.cpp")) + glob.glob(os.path.join(d, "src", "*.cpp"))
    out = os.path.join(d, "bin", role)
    os.makedirs(os.path.dirname(out))
    cxx = os.environ.get("CXX", "c++")
    cmd = [cxx, "-std=c++20", "-O1", "-pthread", "-DKIV_DEFAULT_VERSION=%d" % level, "-I", os.path.join(d, "include"),
           "-I", os.path.join(d, "src"), *sources, os.path.join(d, "src", "apps", role + ".cpp"), "-o", out]
    p = subprocess.run(cmd, capture_output=True, text=True)
    if p.returncode != 0:
        return "", "%s did not build: %s" % (name, p.stderr[-800:])
    for x in (d, os.path.dirname(out)):
        os.chmod(x, 0o755)
    return out, ""


class Mutants(unittest.TestCase):
    def test_each_mutant_fails_its_case(self):
        if shutil.which(os.environ.get("CXX", "c++")) is None:
            self.skipTest("no C++ compiler")
        root = tempfile.mkdtemp(prefix="conform-mutants-")
        try:
            os.chmod(root, 0o755)
            with ThreadPoolExecutor(max_workers=4) as pool:
                built = list(pool.map(lambda mv: build(root, mv[0]), ALL))

            def judge(pair):
                (m, verdict), (path, why) = pair
                if not path:
                    return m, verdict, None, why
                # Kept apart from the program's folder, which the cage binds read-only.
                keep = os.path.join(root, "keep", os.path.basename(os.path.dirname(os.path.dirname(path))))
                status, doc, table = kit(m[4], path, "--level", str(m[5]), "--period", PERIOD, "--jobs", "2",
                                         "--cases", m[6], "--keep", keep)
                return m, verdict, (status, doc, keep), table

            # The mutant whose fault is a time bound is judged again at x1: it
            # goes first, the others beside it.
            with ThreadPoolExecutor(max_workers=3) as pool:
                judged = list(pool.map(judge, zip(ALL, built)))
            for m, verdict, result, table in judged:
                with self.subTest(program=m[0]):
                    self.assertIsNotNone(result, table)
                    status, doc, keep = result
                    self.assertEqual(verdicts(doc).get(m[6]), verdict, table)
                    self.assertEqual(status, 1 if verdict == "fail" else 0, table)
                    # A failed case's kept run opens as a page; a passed one has none.
                    with open(os.path.join(keep, "cases.json")) as f:
                        folder = {c["name"]: c["folder"] for c in json.load(f)}[m[6]]
                    page = os.path.join(folder, "run.html")
                    if verdict == "fail" and shutil.which("tshark"):
                        error = os.path.join(folder, "page.error")
                        self.assertTrue(os.path.exists(page), open(error).read() if os.path.exists(error) else table)
                    elif verdict != "fail":
                        self.assertFalse(os.path.exists(page))
        finally:
            shutil.rmtree(root, ignore_errors=True)


def setUpModule():
    require_kit()
    # Heavy: only in the default preset (docs/development.md).
    require_unsanitized(program("client"))


if __name__ == "__main__":
    run_tests()
