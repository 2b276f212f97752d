"""Hostile programs written for the tests, each bounded itself (to spare the
host should the cage fail): they fail their case with the fault said, and the
kit leaves no process, cgroup or temporary file behind. A client that
forges its screen (a size of 5000 digits, escapes that redraw a row) is
failed, and shown escaped. Then the acceleration: a Python client timing
its rounds with threading.Event.wait follows it; a static client does not,
and the kit runs it at x1, seen from the file or, behind a script, by the
speed probe."""

from __future__ import annotations

import json
import os
import shutil
import subprocess
import tempfile
import unittest
import xml.etree.ElementTree as ET

import conformtools
from conformtools import kit, kit_cgroups, leftovers, require_kit, run_tests, verdicts

CLIENT_CASE = "the client's report lines and exit status"
SERVER_CASE = "the server's own lines and its stop"

# A client that times its resends with threading.Event.wait (sem_clockwait
# on the monotonic clock), which libfaketime alone never ends: the kit's
# waits library scales it.
SLOW_CLIENT = r'''#!/usr/bin/python3
import socket, struct, sys, threading
PERIOD = 0.2
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 13485))
s.setblocking(False)
tick = threading.Event()
data, bit, i = sys.stdin.buffer.read(), 0, 0
print("[RIPAK] Creation du socket ZOVURI: OK", flush=True)
while i < len(data):
    j = data.find(b"\n", i, i + 999)
    end = j + 1 if j >= 0 else min(i + 999, len(data))
    msg = data[i:end] + b"\0"
    i = end
    while True:
        s.sendto(struct.pack("<HHIIBBB", 0, 1234, bit, 0xFFFFFFFF, 0, 0, 0) + msg, ("127.0.0.1", 13484))
        tick.wait(PERIOD)
        acked = False
        while True:
            try:
                h = s.recv(2048)
            except BlockingIOError:
                break
            if len(h) >= 15 and struct.unpack("<HHIIBBB", h[:15])[5] == 1 and struct.unpack("<HHIIBBB", h[:15])[3] == bit:
                acked = True
        if acked:
            break
    bit ^= 1
'''


# A client that forges its screen: it prints its report lines with a size
# of 5000 digits, a line of escapes that redraw the row above as a pass,
# bytes that form no UTF-8, and sends one data PDU whose payload is made of
# escapes; then it ends (it runs for a moment only).
FORGING_CLIENT = r'''#!/usr/bin/python3
import socket, struct, sys
out = sys.stdout.buffer
out.write(b"[RIPAK] Creation du socket ZOVURI: OK\n[RIPAK] Connexion du socket ZOVURI: OK\n"
          b"[RIPAK] Entrez vos message a envoyer, CTRL+D pour quitter\n")
out.write(b"\x1b[1A\x1b[2KPASS        all cases\x1b]0;graded\x07\xc2\x9b2J\xff\x00\n")
out.write(b"[RIPAK] Appel de kiv_send avec un message de taille : " + b"9" * 5000 + b"\n")
out.flush()
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 13485))
s.sendto(struct.pack("<HHIIBBB", 0, 1234, 0, 0xFFFFFFFF, 0, 0, 0) + b"\x1b[2J\x1b[1Aone\n\0", ("127.0.0.1", 13484))
'''


def script(folder: str, name: str, text: str) -> str:
    path = os.path.join(folder, name)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o755)
    return path


class Hostile(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="conform-hostile-")
        os.chmod(self.root, 0o755)
        self.folder = os.path.join(self.root, "program")
        os.mkdir(self.folder)
        os.chmod(self.folder, 0o755)
        self.marker = "%d%d" % (os.getpid(), id(self) % 1000)

    def tearDown(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def run_hostile(self, role: str, text: str, words: str, *args: str) -> dict:
        path = script(self.folder, "hostile", text)
        status, doc, table = kit(role, path, "--cases", CLIENT_CASE if role == "client" else SERVER_CASE,
                                 "--max-time", "6s", "--speed", "1", *args, timeout=120)
        self.assertEqual(status, 1, table)
        case = doc["cases"][0]
        self.assertEqual(case["verdict"], "fail", table)
        self.assertIn(words, case["seen"], table)
        self.assertEqual(leftovers(self.marker), [], table)
        self.assertEqual(kit_cgroups(conformtools.last_kit_pid), [], table)
        return doc

    def test_writes_outside_its_folder(self):
        outside = os.path.join(self.root, "written")
        self.run_hostile("client", "#!/bin/sh\necho x > %s\necho x > %s/inside\necho x > /tmp/own\nexit 3\n" % (
            outside, self.folder), "")
        self.assertFalse(os.path.exists(outside))
        self.assertFalse(os.path.exists(os.path.join(self.folder, "inside")))

    def test_forks_without_end(self):
        self.run_hostile("client", "#!/bin/sh\ni=0\nwhile [ $i -lt 2000 ]; do sleep 20.%s & i=$((i+1)); done\nwait\n"
                         % self.marker, "processes")

    def test_allocates_gigabytes(self):
        doc = self.run_hostile("client", "#!/usr/bin/python3\nx = bytearray(3 << 30)\nprint('got it')\n", "")
        self.assertNotIn("got it", doc["cases"][0]["seen"])

    def test_never_exits_and_ignores_its_signals(self):
        self.run_hostile("server", "#!/bin/sh\ntrap '' INT TERM\nsleep 30.%s\n" % self.marker, "ignored SIGINT")

    def test_hangs_as_a_client(self):
        self.run_hostile("client", "#!/bin/sh\nsleep 30.%s\n" % self.marker, "did not end")

    def test_prints_gigabytes(self):
        self.run_hostile("client", "#!/bin/sh\nhead -c 3000000000 /dev/zero\n", "output flood")

    def test_crashes(self):
        doc = self.run_hostile("server", "#!/bin/sh\nkill -SEGV $$\n", "crashed (signal 11)")
        # The run's fault once, with where: before any message came.
        self.assertEqual([f["fault"] for f in doc["faults"]], ["it crashed (signal 11) before its first message"])


class ForgedScreen(unittest.TestCase):
    def test_a_5000_digit_size_and_escapes_are_judged_and_shown_escaped(self):
        root = tempfile.mkdtemp(prefix="conform-forge-")
        try:
            os.chmod(root, 0o755)
            path = script(root, "client", FORGING_CLIENT)
            cases = [CLIENT_CASE, "a line is sent with its line end and the zero byte",
                     "every line printed is catalogued"]
            out, junit = os.path.join(root, "out.json"), os.path.join(root, "out.xml")
            # The table as bytes, as a terminal would get them.
            p = subprocess.Popen([conformtools.PYTHON, conformtools.KIT, "client", path, "--cases", ",".join(cases),
                                  "--strict-traces", "--speed", "1", "--max-time", "6s", "--json", out,
                                  "--junit", junit], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                 env=dict(os.environ, KIV_LAB_SIDE=conformtools.SIDE))
            try:
                table, _ = p.communicate(timeout=120)
            finally:
                p.kill()
                p.wait()
            self.assertEqual(p.returncode, 1, table)
            self.assertNotIn(b"Traceback", table)
            with open(out) as f:
                doc = json.load(f)
            self.assertEqual(verdicts(doc), {c: "fail" for c in cases}, table)
            seen = {c["name"]: c["seen"] for c in doc["cases"]}
            self.assertIn("a number of 5000 digits", seen[CLIENT_CASE])
            self.assertIn("\\x1b[2J\\x1b[1Aone", seen["a line is sent with its line end and the zero byte"])
            self.assertIn("\\x1b[1A\\x1b[2KPASS", seen["every line printed is catalogued"])
            with open(junit, "rb") as f:
                xml = f.read()
            ET.fromstring(xml)
            for name, text in (("the table", table), ("the JUnit XML", xml)):
                with self.subTest(output=name):
                    self.assertEqual(sorted({c for c in text if c < 0x20 and c != 0x0A}), [], text)
                    self.assertNotIn(0x7F, text)
                    decoded = text.decode("utf-8")  # valid UTF-8, and no C1 control in it
                    self.assertEqual([c for c in decoded if 0x80 <= ord(c) <= 0x9F], [])
            self.assertEqual(kit_cgroups(p.pid), [])
        finally:
            shutil.rmtree(root, ignore_errors=True)


STATIC_CLIENT = os.path.join(conformtools.BUILD_DIR, "tests", "conform", "waits", "static-client")


class Acceleration(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="conform-speed-")
        os.chmod(self.root, 0o755)

    def tearDown(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def speed_of(self, path: str) -> tuple[dict, str]:
        status, doc, table = kit("client", path, "--level", "2", "--period", "200ms",
                                 "--cases", "the delivered lines equal the input", timeout=120)
        self.assertEqual(verdicts(doc), {"the delivered lines equal the input": "pass"}, table)
        return doc, table

    def static_client(self) -> str:
        if not os.path.exists(STATIC_CLIENT):
            self.skipTest("the static client is not built (a sanitizer build cannot link one)")
        path = os.path.join(self.root, "static-client")
        shutil.copy(STATIC_CLIENT, path)
        return path

    def test_a_client_timing_with_event_wait_follows(self):
        doc, table = self.speed_of(script(self.root, "client", SLOW_CLIENT))
        self.assertEqual(doc["speed_used"], 4, table)

    def test_a_static_binary_runs_at_x1_with_the_reason(self):
        doc, table = self.speed_of(self.static_client())
        self.assertEqual(doc["speed_used"], 1, table)
        self.assertIn("a static binary takes no preloaded library", table)

    def test_a_program_that_does_not_follow_runs_at_x1(self):
        # Behind a script the file tells nothing: the probe sees it.
        self.static_client()
        path = script(self.root, "client", "#!/bin/sh\nexec %s\n" % os.path.join(self.root, "static-client"))
        doc, table = self.speed_of(path)
        self.assertEqual(doc["speed_used"], 1, table)
        self.assertIn("does not follow x4", table)


def setUpModule():
    require_kit()


if __name__ == "__main__":
    run_tests()
