"""Running one exchange between a server and a client to draw it: the two
sides' standard output end up in one folder, with a capture of the
loopback interface (the real programs) or the datagram records of the
lab's side program (and a capture only when asked for). Every process
started here is ended and reaped, whatever happens."""

from __future__ import annotations

import os
import shutil
import signal
import struct
import subprocess
import sys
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
    capture: str | None
    client_trace: str
    server_trace: str
    client_status: int
    client_datagrams: str | None = None
    server_datagrams: str | None = None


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


# ---- The lab's side program ---------------------------------------------------------

LAB_DIR = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "lab"))


def lab_sides():
    """The lab's runner of two sides (tools/lab/kivlab/sides.py)."""
    if LAB_DIR not in sys.path:
        sys.path.insert(0, LAB_DIR)
    try:
        from kivlab import sides
    except ImportError as e:
        raise ExchangeError("the lab's runner is missing (%s/kivlab): %s" % (LAB_DIR, e)) from None
    return sides


@dataclass
class SideSettings:
    level: int = 4
    loss: int = 50
    period: str = "20ms"
    drops: dict[str, str] | None = None  # side -> LIST of its datagrams dropped (replaces the loss)
    delays: list[tuple[str, str]] | None = None  # (side, "N:D")


def side_command(program: str, name: str, settings: SideSettings, outdir: str) -> list[str]:
    """The command line of one side of the lab's side program, debug on,
    writing its records and datagram record into outdir."""
    argv = [program, name, "--level", str(settings.level), "--period", settings.period, "--debug", "1",
            "--records", os.path.join(outdir, name + ".rec"), "--datagrams", os.path.join(outdir, name + ".dgr")]
    drop = (settings.drops or {}).get(name)
    argv += ["--drop", drop] if drop is not None else ["--loss", str(settings.loss)]
    for side, delay in settings.delays or []:
        if side == name:
            argv += ["--delay", delay]
    if name == "server":
        # The end of its input (once the client is done) stops it after a
        # quiet time, with its files written.
        argv.append("--stop-on-eof")
    return argv


def run_sides(outdir: str, program: str, settings: SideSettings, client_input: bytes, client_timeout: float = 300,
              capture: bool = False) -> Result:
    """Runs the lab's side program as server, then as client with
    client_input on its standard input; the server stops once the client is
    done and nothing more arrives. With capture, the loopback is captured
    as well (CaptureNotPermitted when that is not possible)."""
    sides = lab_sides()
    os.makedirs(outdir, exist_ok=True)
    paths = {n: os.path.join(outdir, n) for n in ("capture.pcapng", "client.txt", "server.txt", "client.rec",
                                                   "server.rec", "client.dgr", "server.dgr")}
    for p in paths.values():
        if os.path.exists(p):
            os.unlink(p)
    server = sides.SideRun("server", side_command(program, "server", settings, outdir), paths["server.txt"],
                            ready_file=paths["server.rec"])
    client = sides.SideRun("client", side_command(program, "client", settings, outdir), paths["client.txt"],
                            stdin=client_input)
    dumper = None
    try:
        if capture:
            dumper = start_capture(paths["capture.pcapng"], os.path.join(outdir, "capture.log"),
                                   max_seconds=int(client_timeout + 60))
        try:
            outcome = sides.run_two(server, client, client_timeout, outdir)
        except sides.SidesError as e:
            raise ExchangeError(str(e)) from None
        if dumper is not None:
            drain_capture(paths["capture.pcapng"], on_the_wire([paths["client.txt"], paths["server.txt"]]))
        return Result(paths["capture.pcapng"] if capture else None, paths["client.txt"], paths["server.txt"],
                      outcome.client.status if outcome.client.status is not None else -1,
                      paths["client.dgr"], paths["server.dgr"])
    finally:
        _stop(dumper, signal.SIGINT, grace=10)
