"""Hostile programs written for the tests, each bounded itself (to spare the
host should the cage fail): they fail their case with the fault said, and the
kit leaves no process, cgroup or temporary file behind. Then the
acceleration: a Python client timing its rounds with threading.Event.wait
follows it; a static client does not, and the kit runs it at x1, seen from
the file or, behind a script, by the speed probe."""

from __future__ import annotations

import os
import shutil
import tempfile
import unittest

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
        self.run_hostile("server", "#!/bin/sh\nkill -SEGV $$\n", "crashed (signal 11)")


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
