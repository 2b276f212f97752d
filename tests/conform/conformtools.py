"""Helpers for the conformance kit's tests: running the kit on a program
with its JSON, the skips when this host cannot cage a program, and the
check that a run left no process, cgroup or folder behind."""

from __future__ import annotations

import json
import os
import subprocess
import sys
import tempfile
import unittest

SOURCE_DIR = os.environ.get("KIV_SOURCE_DIR") or os.path.normpath(
    os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
BUILD_DIR = os.environ.get("KIV_BUILD_DIR", "")
SIDE = os.environ.get("KIV_LAB_SIDE", "")
KIT_DIR = os.path.join(SOURCE_DIR, "tools", "conform")
KIT = os.path.join(KIT_DIR, "kiv-conform")
PYTHON = "/usr/bin/python3" if os.access("/usr/bin/python3", os.X_OK) else sys.executable
sys.path.insert(0, KIT_DIR)
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "tools"))

from kivconform import cgroups, sandbox  # noqa: E402
from kivtools import processes_mentioning, run_tests  # noqa: E402,F401


def program(name: str, level: int = 4) -> str:
    if level == 4:
        return os.path.join(BUILD_DIR, name)
    return os.path.join(BUILD_DIR, "tests", "conform", "level%d" % level, name)


def require_kit() -> None:
    if not os.access(SIDE, os.X_OK):
        raise unittest.SkipTest("the side program is not built (KIV_LAB_SIDE=%r)" % SIDE)
    have = sandbox.detect()["have"]
    for tool in ("bwrap", "dumpcap", "unshare"):
        if not have[tool]:
            raise unittest.SkipTest("%s is missing (Debian: bubblewrap, tshark, util-linux)" % tool)
    if not have["faketime"]:
        raise unittest.SkipTest("libfaketime is missing (Debian: faketime)")
    if os.geteuid() != 0:
        probe = subprocess.run(["unshare", "-rn", "true"], capture_output=True)
        if probe.returncode != 0:
            raise unittest.SkipTest("no network namespace can be made here (not root, no user namespaces)")


def require_unsanitized(path: str) -> None:
    if sandbox.is_sanitized(path):
        raise unittest.SkipTest("a sanitizer build: its whole kit is run only in the default preset")


def kit(role: str, path: str, *args: str, timeout: float = 280) -> tuple[int, dict, str]:
    """Runs the kit; its exit status, its JSON and its table."""
    with tempfile.TemporaryDirectory(prefix="conform-test-") as d:
        out = os.path.join(d, "out.json")
        env = dict(os.environ, KIV_LAB_SIDE=SIDE, TMPDIR=d)
        p = subprocess.Popen([PYTHON, KIT, role, path, "--json", out, *args], stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, text=True, env=env)
        try:
            text, _ = p.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            p.kill()
            text, _ = p.communicate()
        global last_kit_pid
        last_kit_pid = p.pid
        doc = {}
        if os.path.exists(out):
            with open(out) as f:
                doc = json.load(f)
        left = [x for x in os.listdir(d) if x != "out.json"]
        if left:
            raise AssertionError("the kit left %s in its temporary folder" % left)
        return p.returncode, doc, text


def verdicts(doc: dict) -> dict[str, str]:
    return {c["name"]: c["verdict"] for c in doc.get("cases", [])}


def leftovers(marker: str) -> list[str]:
    """Processes whose command line names the marker."""
    return ["process " + p[:120] for p in processes_mentioning(marker)]


last_kit_pid = 0


def kit_cgroups(pid: int) -> list[str]:
    """The cgroups a kit process made that are still there, in every
    hierarchy that bounds its runs."""
    return cgroups.run_cgroups(cgroups.discover(), pid) if os.geteuid() == 0 else []
