"""Helpers for the lab's tests: running `kiv-lab run`, reading what a kept
run left (traces, records, datagram records, counters), counting trace
lines, and checking that no process of a run is left behind."""

from __future__ import annotations

import json
import os
import subprocess
import sys
import unittest

SOURCE_DIR = os.environ.get("KIV_SOURCE_DIR") or os.path.normpath(
    os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
LAB_DIR = os.path.join(SOURCE_DIR, "tools", "lab")
LAB = os.path.join(LAB_DIR, "kiv-lab")
SCRIPT = os.path.join(SOURCE_DIR, "scripts", "lab")
SIDE = os.environ.get("KIV_LAB_SIDE", "")
PYTHON = "/usr/bin/python3" if os.access("/usr/bin/python3", os.X_OK) else sys.executable
SKIP = 77
sys.path.insert(0, LAB_DIR)
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "tools"))

from kivlab import sides  # noqa: E402
from kivtools import processes_mentioning, run_tests  # noqa: E402,F401

# The trace line of each counter that has one (its end: a message printed
# without a line end, such as "destruction du TAA", may run into the next
# one), with the side whose standard output prints it; datagrams_dropped is
# printed by both.
TRACE_LINES = {
    "good_acks": ("client", "le bon Ack a été reçu"),
    "wrong_pdus": ("client", "mauvais pdu reçu"),
    "syn_acks_during_data": ("client", "PDU SYN ACK recu a nouveau (Doublon) "),
    "losses_accepted": ("client", "===========Perte Acceptée============"),
    "losses_refused": ("client", "============Perte inacceptable============="),
    "resends": ("client", "Pas de pdu recu, envoi d'un doublon"),
    "syn_resends": ("client", "SYN ACK pas encore recu, envoi d'un doublon du syn"),
    "syn_acks_answered": ("client", "Bon PDU SYN ACK recu "),
    "not_syn_ack_during_open": ("client", "Le pdu recu n'est pas un SYN ACK"),
    "wait_rounds": ("client", "avant creation thread TAA"),
    "datagrams_dropped": (None, "[ZOVURI-CORE] Perte du paquet"),
    "new_data": ("server", "PDU data recu "),
    "repeated_data": ("server", "PDU data recu (Doublon)"),
    "unexpected": ("server", "PDU inattendu recu :"),
    "syn_repeats": ("server", "Doublon PDU SYN recu"),
    "syn_ack_resends": ("server", "TESA: je renvoie le Syn ack"),
    "queued": ("server", "data in the buffer"),
}


def require_side() -> None:
    if not os.access(SIDE, os.X_OK):
        raise unittest.SkipTest("the side program is not built (KIV_LAB_SIDE=%r)" % SIDE)


def require_netns() -> None:
    """Runs without --host-net use the fixed ports of the host when no
    namespace can be made; these tests hold no lock on them, so skip."""
    if sides.netns_command() is None:
        raise unittest.SkipTest("no private network namespace here (unshare -rn)")


def _lab_command(args: list[str], side: bool = True) -> list[str]:
    """kiv-lab run ARGS (with --side unless side is false)."""
    return [PYTHON, LAB, "run"] + args + (["--side", SIDE] if side else [])


def _lab_env(env: dict | None = None) -> dict:
    return dict(os.environ, PYTHONDONTWRITEBYTECODE="1", **(env or {}))


def lab(args: list[str], stdin: bytes | None = None, timeout: float = 120, env: dict | None = None,
        side: bool = True) -> subprocess.CompletedProcess:
    """kiv-lab run ARGS (with --side unless side is false); text output."""
    return subprocess.run(_lab_command(args, side), input=stdin if stdin is not None else b"", capture_output=True,
                          timeout=timeout, env=_lab_env(env))


def text(proc: subprocess.CompletedProcess) -> tuple[str, str]:
    return proc.stdout.decode("utf-8", "replace"), proc.stderr.decode("utf-8", "replace")


def run_json(test: unittest.TestCase, args: list[str], workdir: str, name: str = "run",
             stdin: bytes | None = None, timeout: float = 120) -> dict:
    """Runs and returns the JSON object; fails the test with the run's
    output when the run failed."""
    path = os.path.join(workdir, name + ".json")
    proc = lab(args + ["--json", path], stdin=stdin, timeout=timeout)
    out, err = text(proc)
    if proc.returncode != 0:
        test.fail("kiv-lab run %s exited with %d:\n%s\n%s" % (" ".join(args), proc.returncode, err, out))
    with open(path) as f:
        return json.load(f)


def run_in_parallel(runs: dict, workdir: str, timeout: float = 120, reruns: int = 2) -> dict:
    """name -> args: runs them all at once (each in its own namespace) and
    returns name -> JSON object; AssertionError when one failed. A run that
    met late arrivals (a side the machine did not schedule in time, which
    the lab counts) is run again, up to `reruns` times, as a sweep does:
    its counts are then the machine's, not the protocol's."""
    results = _run_all(runs, workdir, timeout)
    for _ in range(reruns):
        late = {name: runs[name] for name, r in results.items() if r.get("late_arrivals_total")}
        if not late:
            break
        results.update(_run_all(late, workdir, timeout))
    return results


def _run_all(runs: dict, workdir: str, timeout: float) -> dict:
    procs = {}
    for name, args in runs.items():
        path = os.path.join(workdir, name + ".json")
        procs[name] = (path, subprocess.Popen(
            _lab_command(args + ["--json", path]), stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=_lab_env()))
    results, failures = {}, []
    for name, (path, proc) in procs.items():
        try:
            out, err = proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            out, err = proc.communicate()
        if proc.returncode != 0:
            failures.append("%s: exit %s\n%s" % (name, proc.returncode, err.decode("utf-8", "replace")))
            continue
        with open(path) as f:
            results[name] = json.load(f)
    if failures:
        raise AssertionError("\n".join(failures))
    return results


def read_text(path: str) -> str:
    with open(path, "rb") as f:
        return f.read().decode("utf-8", "replace")


def count_line(trace: str, line: str) -> int:
    """Lines of the trace that end with line."""
    return sum(1 for t in trace.split("\n") if t.endswith(line))


def datagram_events(path: str) -> dict:
    """event -> set of datagram numbers, from a datagram record."""
    out: dict = {}
    with open(path) as f:
        for row in f:
            parts = row.split()
            if len(parts) >= 3:
                out.setdefault(parts[1], []).append(int(parts[2]))
    return out


def side_json(keep: str, side: str) -> dict:
    with open(os.path.join(keep, side + ".json")) as f:
        return json.load(f)


def main() -> None:
    """Runs the module's tests; exit 77 (skipped) when every test skipped."""
    run_tests()
