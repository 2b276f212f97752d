"""Helpers for the grading tests: a class folder built from a table, the
grader run as a user runs it, the gradebook read back, and the processes
a grading left behind."""

from __future__ import annotations

import contextlib
import csv
import os
import shutil
import stat
import subprocess
import sys
import time
import unittest

SOURCE_DIR = os.environ.get("KIV_SOURCE_DIR") or os.path.normpath(
    os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
BUILD_DIR = os.environ.get("KIV_BUILD_DIR", "")
ENTRY = os.path.join(SOURCE_DIR, "tools", "conform", "kiv-conform")
FAKE_KIT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fakekit.py")
PYTHON = "/usr/bin/python3" if os.access("/usr/bin/python3", os.X_OK) else sys.executable
SKIP = 77
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "tools"))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tools", "conform"))

from kivtools import processes_mentioning, run_tests  # noqa: E402,F401


def require_entry() -> None:
    if not os.path.isfile(ENTRY):
        raise unittest.SkipTest("the kit's entry %s is missing" % ENTRY)


def write(path: str, text: str | bytes, mode: int = 0o755) -> None:
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(text.encode() if isinstance(text, str) else text)
    os.chmod(path, mode)


def copy_program(src: str, dst: str) -> None:
    os.makedirs(os.path.dirname(dst), exist_ok=True)
    shutil.copy2(src, dst)
    os.chmod(dst, os.stat(dst).st_mode | stat.S_IXUSR)


def conform(*args: str, env: dict | None = None, timeout: float = 170, kit: str | None = None,
            cwd: str | None = None) -> subprocess.CompletedProcess:
    """kiv-conform ARGS, with the stand-in kit when kit is given."""
    extra = {"KIV_CONFORM_GRADE_KIT": kit} if kit else {}
    # Names need not be UTF-8: their bytes come back as they were.
    return subprocess.run([PYTHON, ENTRY, *args], capture_output=True, text=True, errors="surrogateescape",
                          timeout=timeout, stdin=subprocess.DEVNULL, cwd=cwd,
                          env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1", **extra, **(env or {})))


def start_conform(*args: str, kit: str | None = None, env: dict | None = None) -> subprocess.Popen:
    extra = {"KIV_CONFORM_GRADE_KIT": kit} if kit else {}
    return subprocess.Popen([PYTHON, ENTRY, *args], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True,
                            env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1", **extra, **(env or {})))


@contextlib.contextmanager
def ended(p: subprocess.Popen):
    """The block, then p killed if it still runs: a failed check leaves no
    grader behind."""
    try:
        yield p
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()


def read_csv(path: str) -> list[list[str]]:
    with open(path, newline="", encoding="utf-8") as f:
        return list(csv.reader(f))


def merged(out: str) -> list[list[str]]:
    """`kiv-conform merge OUT`, then the rows of the gradebook it made."""
    proc = conform("merge", out)
    if proc.returncode != 0:
        raise AssertionError("merge exited with %d:\n%s" % (proc.returncode, proc.stderr))
    return read_csv(os.path.join(out, "gradebook.csv"))


def wait_until_none(marker: str, within_s: float) -> list[str]:
    """The processes still mentioning marker after waiting up to within_s
    for them to end (a parent-death signal takes a moment to act)."""
    until = time.monotonic() + within_s
    while True:
        left = processes_mentioning(marker)
        if not left or time.monotonic() > until:
            return left
        time.sleep(0.1)


def wait_for_files(paths: list[str], within_s: float) -> bool:
    until = time.monotonic() + within_s
    while not all(os.path.exists(p) for p in paths):
        if time.monotonic() > until:
            return False
        time.sleep(0.1)
    return True
