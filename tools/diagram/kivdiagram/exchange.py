"""Running one exchange between a server and a client while capturing it on
the loopback interface: the capture and the two sides' standard output
end up in one folder. Every process started here is ended and reaped,
whatever happens."""

from __future__ import annotations

import os
import shutil
import signal
import struct
import subprocess
import time
from dataclasses import dataclass

from . import traces

CAPTURE_FILTER = "udp port 13484 or udp port 13485"
# Exit status that means "capturing is not possible here" (CTest's skip).
NO_CAPTURE = 77


class ExchangeError(RuntimeError):
    pass


class CaptureNotPermitted(ExchangeError):
    pass


@dataclass
class Result:
    capture: str
    client_trace: str
    server_trace: str
    client_status: int


def _die_with_parent() -> None:
    """In the child before it runs: end it (SIGKILL) if this process dies
    without ending it, so that no run outlives whoever started it."""
    try:
        import ctypes
        ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        pass


def _popen(cmd: list[str], **kw) -> subprocess.Popen:
    return subprocess.Popen(cmd, preexec_fn=_die_with_parent, **kw)


def _wait_for(path: str, needle: bytes, proc: subprocess.Popen, seconds: float) -> bool:
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            with open(path, "rb") as f:
                if needle in f.read():
                    return True
        except OSError:
            pass
        if proc.poll() is not None:
            return False
        time.sleep(0.02)
    return False


def _stop(proc: subprocess.Popen | None, sig: int = signal.SIGTERM, grace: float = 3.0) -> None:
    if proc is None or proc.poll() is not None:
        if proc is not None:
            proc.wait()
        return
    try:
        proc.send_signal(sig)
        proc.wait(timeout=grace)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def count_packets(path: str) -> int:
    """Packets written so far to a pcapng file (a block cut short by a
    write in progress is not counted)."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError:
        return 0
    n = off = 0
    while off + 12 <= len(data):
        kind, length = struct.unpack_from("<II", data, off)
        if length < 12 or off + length > len(data):
            break
        if kind in (3, 6):  # simple and enhanced packet blocks
            n += 1
        off += length
    return n


def on_the_wire(trace_paths: list[str]) -> int | None:
    """How many datagrams the traces say reached the wire: the sends less
    the lost ones; None when a trace cannot be read."""
    total = 0
    for path, side in zip(trace_paths, ("client", "server")):
        try:
            with open(path, "rb") as f:
                t = traces.parse(f.read(), side)
        except (OSError, traces.TraceError):
            return None
        total += len(t.sends()) - t.loss_lines
    return total


def drain_capture(path: str, expected: int | None, seconds: float = 10) -> None:
    """Waits until the capture holds the expected number of packets (or,
    when that is unknown, until it has stopped growing for a second): the
    capture tool writes what the kernel hands it with some delay."""
    deadline = time.monotonic() + seconds
    last, since = -1, time.monotonic()
    while time.monotonic() < deadline:
        n = count_packets(path)
        if expected is not None and n >= expected:
            return
        if n != last:
            last, since = n, time.monotonic()
        elif expected is None and time.monotonic() - since >= 1.0:
            return
        time.sleep(0.05)


def start_capture(path: str, log: str, interface: str = "lo", max_seconds: int = 600) -> subprocess.Popen:
    """dumpcap (or tshark) writing the run's datagrams to path; returns once
    the capture is running. Raises CaptureNotPermitted when it cannot."""
    tool = shutil.which("dumpcap") or shutil.which("tshark")
    if tool is None:
        raise CaptureNotPermitted("neither dumpcap nor tshark is installed")
    cmd = [tool, "-i", interface, "-f", CAPTURE_FILTER, "-w", path, "-q", "-a", "duration:%d" % max_seconds]
    with open(log, "wb") as err:
        proc = _popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
    # dumpcap says "Capturing on" before it opens the device; the capture
    # runs once the file has its header and dumpcap is still there.
    ok = _wait_for(log, b"Capturing on", proc, 15)
    deadline = time.monotonic() + 5
    while ok and not (os.path.exists(path) and os.path.getsize(path) > 0):
        if proc.poll() is not None or time.monotonic() > deadline:
            ok = False
        time.sleep(0.02)
    time.sleep(0.3)
    if not ok or proc.poll() is not None:
        _stop(proc)
        with open(log, "rb") as f:
            why = [line for line in f.read().decode("utf-8", "replace").splitlines()
                   if line.strip() and not line.startswith("Capturing on")]
        raise CaptureNotPermitted("cannot capture on %s: %s" % (interface, " ".join(why[:2]) or "no reason given"))
    return proc


def run(outdir: str, server_cmd: list[str], client_cmd: list[str], client_input: bytes,
        client_timeout: float = 300, linger: float = 0.5, capture: bool = True) -> Result:
    """Starts the capture, the server, then the client with client_input on
    its standard input; when the client has exited (or client_timeout has
    passed) waits linger seconds, ends the server and the capture."""
    os.makedirs(outdir, exist_ok=True)
    cap = os.path.join(outdir, "capture.pcapng")
    ctrace = os.path.join(outdir, "client.txt")
    strace = os.path.join(outdir, "server.txt")
    for p in (cap, ctrace, strace):
        if os.path.exists(p):
            os.unlink(p)
    dumper = server = client = None
    try:
        if capture:
            dumper = start_capture(cap, os.path.join(outdir, "capture.log"),
                                   max_seconds=int(client_timeout + linger + 60))
        with open(strace, "wb") as out:
            server = _popen(server_cmd, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
        # The server is ready once its reception thread waits for datagrams.
        if not _wait_for(strace, b"je vais recv", server, 10):
            raise ExchangeError("the server did not start (see %s)" % strace)
        with open(ctrace, "wb") as out:
            client = _popen(client_cmd, stdin=subprocess.PIPE, stdout=out, stderr=subprocess.STDOUT)
        try:
            client.communicate(client_input, timeout=client_timeout)
        except subprocess.TimeoutExpired:
            raise ExchangeError("the client did not finish within %g s" % client_timeout)
        status = client.returncode
        time.sleep(linger)
        _stop(server)
        if dumper is not None:
            drain_capture(cap, on_the_wire([ctrace, strace]))
        return Result(cap, ctrace, strace, status)
    finally:
        _stop(client, signal.SIGKILL)
        _stop(server)
        _stop(dumper, signal.SIGINT, grace=10)
