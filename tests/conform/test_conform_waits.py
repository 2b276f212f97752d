"""The kit's waits library under the acceleration the cage gives a program
(libfaketime and the library, preloaded as sandbox.command says): every
timed wait of waits/waiter.c, and Python's Event.wait and Queue.get, lasts
its whole time in the program's own clock and a twentieth of it in real
time; a deadline already passed returns at once; without acceleration each
wait keeps its length, with the library loaded or not. Also where the kit
finds the library and which programs no preload reaches."""

from __future__ import annotations

import os
import shutil
import struct
import subprocess
import tempfile
import time
import unittest
from concurrent.futures import ThreadPoolExecutor

from conformtools import BUILD_DIR, PYTHON, SIDE, run_tests
from kivconform import accel, sandbox

WAITER = os.path.join(BUILD_DIR, "tests", "conform", "waits", "waiter")
STATIC_CLIENT = os.path.join(BUILD_DIR, "tests", "conform", "waits", "static-client")
WAITS = os.path.join(BUILD_DIR, accel.WAITS_LIB)
SPEED = 20
HANG_S = 5  # a wait still going then is a hang

PYTHON_WAITS = {
    "threading.Event.wait": "import threading\nassert threading.Event().wait(1) is False",
    "queue.Queue.get": "import queue\ntry:\n    queue.Queue().get(timeout=1)\nexcept queue.Empty:\n    pass\n"
                       "else:\n    raise SystemExit('no timeout')",
}


def accelerated(program: str, waits: str | None = WAITS) -> list[str]:
    """The command line of the program under x20, as the cage would start
    it (without the cage)."""
    have = {"faketime": sandbox.faketime_lib(), "waits": waits, "bwrap": False, "prlimit": False}
    prog = sandbox.Program(os.path.realpath(program), os.path.dirname(os.path.realpath(program)))
    argv, _env = sandbox.command(prog, have, SPEED, 10, None, False)
    return argv


def timed(argv: list[str], env: dict | None = None) -> tuple[int, float, float, str]:
    """Its exit status, the time its own clock saw the wait take (its first
    line), the real time it took, and its errors."""
    start = time.monotonic()
    try:
        p = subprocess.run(argv, capture_output=True, text=True, timeout=HANG_S, env=env)
    except subprocess.TimeoutExpired:
        return -1, 0.0, time.monotonic() - start, "it hung: still waiting after %ds" % HANG_S
    real = time.monotonic() - start
    try:
        own = float(p.stdout.split()[0])
    except (IndexError, ValueError):
        own = 0.0
    return p.returncode, own, real, p.stderr.strip()


def python_wait(code: str) -> list[str]:
    """Python code timed by its own monotonic clock, printed first."""
    return [PYTHON, "-c", "import time\nt = time.monotonic()\n%s\nprint(time.monotonic() - t)" % code]


def waits() -> list[tuple[str, bool, float]]:
    """Each wait of the waiter: its name, whether it takes a deadline, and
    the seconds it waits."""
    out = subprocess.run([WAITER, "--list"], capture_output=True, text=True, check=True).stdout
    return [(name, absolute == "1", float(seconds)) for name, absolute, seconds in map(str.split, out.splitlines())]


class Accelerated(unittest.TestCase):
    def test_each_wait_lasts_its_time_in_the_programs_clock(self):
        cases = [(name, [WAITER, name], seconds) for name, _, seconds in waits()]
        cases += [(name, python_wait(code), 1.0) for name, code in PYTHON_WAITS.items()]
        for name, argv, seconds in cases:
            with self.subTest(name):
                rc, own, real, err = timed(accelerated(argv[0]) + argv[1:])
                self.assertEqual(rc, 0, err)
                self.assertGreaterEqual(own, 0.95 * seconds, "it ended early in its own time")
                self.assertLess(real, 0.4, "about 50 ms at x%d" % SPEED)

    def test_a_deadline_passed_times_out_at_once(self):
        for name, absolute, _ in waits():
            if not absolute:
                continue
            with self.subTest(name):
                rc, own, real, err = timed(accelerated(WAITER) + [name, "past"])
                self.assertEqual(rc, 0, err)  # ETIMEDOUT
                self.assertLess(own, 0.5)
                self.assertLess(real, 0.4)


class Unaccelerated(unittest.TestCase):
    def test_each_wait_keeps_its_length(self):
        # The library alone (no factor) goes through to libc; both ways at
        # once, each wait a real second.
        alone = dict(os.environ, LD_PRELOAD=WAITS, ASAN_OPTIONS="verify_asan_link_order=0")
        alone.pop("FAKETIME", None)
        cases = [(name, seconds, how, env) for name, _, seconds in waits()
                 for how, env in (("plain", None), ("library", alone))]
        with ThreadPoolExecutor(max_workers=8) as pool:
            results = list(pool.map(lambda c: timed([WAITER, c[0]], c[3]), cases))
        for (name, seconds, how, _env), (rc, own, real, err) in zip(cases, results):
            with self.subTest(name, preload=how):
                self.assertEqual(rc, 0, err)
                self.assertGreaterEqual(own, 0.95 * seconds)
                self.assertGreaterEqual(real, 0.95 * seconds)
                self.assertLess(real, seconds + 2.0)


class Preload(unittest.TestCase):
    def test_the_library_comes_before_libfaketime(self):
        # Both define sem_timedwait; libfaketime's scales it the wrong way.
        env = [a for a in accelerated(WAITER) if a.startswith("LD_PRELOAD=")]
        self.assertEqual(env, ["LD_PRELOAD=%s:%s" % (WAITS, sandbox.faketime_lib())])

    def test_found_beside_the_side_program_when_every_uid_can_load_it(self):
        if SIDE:
            self.assertEqual(accel.find_waits(SIDE), os.path.realpath(WAITS))
        self.assertIsNone(accel.find_waits(None))
        d = tempfile.mkdtemp(prefix="conform-waits-")
        try:
            os.chmod(d, 0o755)
            shutil.copy(WAITS, d)
            side = os.path.join(d, "kiv-lab-side")
            self.assertEqual(accel.find_waits(side), os.path.join(d, accel.WAITS_LIB))
            os.chmod(os.path.join(d, accel.WAITS_LIB), 0o600)
            self.assertIsNone(accel.find_waits(side))
        finally:
            shutil.rmtree(d)


def elf(interp: bool, note: tuple[bytes, int] | None) -> bytes:
    """A 64-bit little-endian ELF file with a PT_INTERP and a PT_NOTE
    segment, or not."""
    phdrs, body, at = [], b"", 64 + 2 * 56
    if interp:
        path = b"/lib64/ld-linux-x86-64.so.2\0"
        phdrs.append(struct.pack("<IIQQQQQQ", 3, 4, at + len(body), 0, 0, len(path), len(path), 1))
        body += path
    if note:
        name, kind = note
        n = struct.pack("<III", len(name) + 1, 4, kind) + (name + b"\0").ljust(4, b"\0") + b"abcd"
        phdrs.append(struct.pack("<IIQQQQQQ", 4, 4, at + len(body), 0, 0, len(n), len(n), 4))
        body += n
    head = b"\x7fELF\x02\x01\x01" + bytes(9) + struct.pack("<HHIQQQIHHHHHH", 2, 62, 1, 0, 64, 0, 0, 64, 56,
                                                          len(phdrs), 64, 0, 0)
    return head + b"".join(phdrs).ljust(2 * 56, b"\0") + body


class Refused(unittest.TestCase):
    def test_programs_no_preload_reaches(self):
        d = tempfile.mkdtemp(prefix="conform-elf-")
        try:
            cases = {"dynamic": (elf(True, (b"GNU", 3)), None),
                     "static": (elf(False, None), "a static binary"),
                     "go": (elf(True, (b"Go", 4)), "a Go program"),
                     "static go": (elf(False, (b"Go", 4)), "a Go program"),
                     "script": (b"#!/bin/sh\nexit 0\n", None),
                     "empty": (b"", None)}
            for name, (data, expected) in cases.items():
                with self.subTest(name):
                    path = os.path.join(d, name)
                    with open(path, "wb") as f:
                        f.write(data)
                    self.assertEqual(accel.preload_refused(path), expected)
            self.assertIsNone(accel.preload_refused(WAITER))
            if os.path.exists(STATIC_CLIENT):
                self.assertEqual(accel.preload_refused(STATIC_CLIENT), "a static binary")
        finally:
            shutil.rmtree(d)


def setUpModule():
    if not sandbox.faketime_lib():
        raise unittest.SkipTest("libfaketime is missing (Debian: faketime)")
    for path in (WAITER, WAITS):
        if not os.path.exists(path):
            raise unittest.SkipTest("%s is not built" % path)


if __name__ == "__main__":
    run_tests()
