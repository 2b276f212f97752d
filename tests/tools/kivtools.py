"""Helpers for the tests of the Wireshark dissector and of the diagram
renderer: a small pcap writer, tshark runs that fail on any Lua error,
and a main() that skips (exit status 77) when a tool is missing."""

from __future__ import annotations

import os
import shutil
import struct
import subprocess
import sys
import unittest

SOURCE_DIR = os.environ.get("KIV_SOURCE_DIR") or os.path.normpath(
    os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
DISSECTOR = os.path.join(SOURCE_DIR, "tools", "wireshark", "kivtcp.lua")
DIAGRAM_DIR = os.path.join(SOURCE_DIR, "tools", "diagram")
# The lab's side program (empty when it is not built) and the build folder.
SIDE = os.environ.get("KIV_LAB_SIDE", "")
BUILD_DIR = os.environ.get("KIV_BUILD_DIR", "")
sys.path.insert(0, DIAGRAM_DIR)

SERVER_UDP = 13484
CLIENT_UDP = 13485
NONE = 0xFFFFFFFF
SKIP = 77

# Expert-info codes as tshark prints them in -T fields (epan/proto.h).
PI_WARN = 0x00600000
PI_ERROR = 0x00800000
PI_MALFORMED = 0x07000000
PI_PROTOCOL = 0x09000000


def header(sport: int, dport: int, seq: int, ack: int, syn: int, ackflag: int, fin: int = 0) -> bytes:
    """The 15-byte KIV-TCP header: little-endian numbers, flag bytes as given."""
    return struct.pack("<HHIIBBB", sport, dport, seq, ack, syn, ackflag, fin)


def png_size(data: bytes) -> tuple[int, int]:
    """The width and height of a PNG, from its header."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    return struct.unpack(">II", data[16:24])


def _ipv4_checksum(h: bytes) -> int:
    s = sum(struct.unpack("!10H", h))
    s = (s & 0xFFFF) + (s >> 16)
    s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF


def write_pcap(path: str, datagrams: list[tuple[int, int, bytes]], start: float = 1000.0,
               step: float = 0.01) -> None:
    """A pcap (Ethernet, as a capture on lo gives) with one UDP datagram
    127.0.0.1 -> 127.0.0.1 per (source port, destination port, payload)."""
    out = [struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1)]
    for n, (sport, dport, data) in enumerate(datagrams):
        udp = struct.pack("!HHHH", sport, dport, 8 + len(data), 0) + data
        ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), n & 0xFFFF, 0, 64, 17, 0, b"\x7f\0\0\x01",
                         b"\x7f\0\0\x01")
        ip = ip[:10] + struct.pack("!H", _ipv4_checksum(ip)) + ip[12:]
        frame = b"\0" * 12 + b"\x08\x00" + ip + udp
        t = start + n * step
        sec = int(t)
        usec = int(round((t - sec) * 1e6))
        out.append(struct.pack("<IIII", sec, usec, len(frame), len(frame)) + frame)
    with open(path, "wb") as f:
        f.write(b"".join(out))


class TsharkError(AssertionError):
    pass


def tshark(args: list[str], dissector: str = DISSECTOR) -> str:
    """tshark with the dissector loaded; fails on a Lua error anywhere in
    what it prints, or on a non-zero exit status."""
    run = subprocess.run(["tshark", "-n", "-X", "lua_script:" + dissector] + args, capture_output=True)
    out = run.stdout.decode("utf-8", "replace")
    err = run.stderr.decode("utf-8", "replace")
    if "Lua Error" in out or "Lua Error" in err or "Lua: Error" in err:
        raise TsharkError("Lua error in tshark %s:\n%s\n%s" % (" ".join(args), err, out))
    if run.returncode != 0:
        raise TsharkError("tshark %s exited with %d:\n%s" % (" ".join(args), run.returncode, err))
    return out


def fields(capture: str, names: list[str], extra: list[str] | None = None) -> list[dict[str, str]]:
    """One dict per frame, field name -> value as tshark prints it
    (first occurrence; "" when absent)."""
    args = ["-r", capture, "-T", "fields", "-E", "separator=\t", "-E", "occurrence=f", "-E", "quote=n"]
    for n in names:
        args += ["-e", n]
    rows = []
    for line in tshark(args + (extra or [])).splitlines():
        cols = line.split("\t")
        cols += [""] * (len(names) - len(cols))
        rows.append(dict(zip(names, cols)))
    return rows


def missing_tools(tools: list[str]) -> list[str]:
    return [t for t in tools if shutil.which(t) is None]


def main(requires: list[str] = (), needs_side: bool = False) -> None:
    """Runs the module's tests; exits with 77 (skipped) and says why when a
    tool it needs is missing."""
    missing = missing_tools(list(requires))
    if missing:
        print("SKIP: %s not installed (Debian: apt-get install %s)" % (", ".join(missing), " ".join(missing)))
        sys.exit(SKIP)
    if needs_side and not os.access(SIDE, os.X_OK):
        print("SKIP: the lab's side program is not built (KIV_LAB_SIDE=%r; Debian: apt-get install libcli11-dev)"
              % SIDE)
        sys.exit(SKIP)
    run_tests()


def processes_mentioning(marker: str) -> list[str]:
    """"PID: command line" of each live process (not a zombie, not this
    one) whose command line contains marker (a test's own folder): what a
    run would leave behind."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit() or int(pid) == os.getpid():
            continue
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                cmd = f.read().replace(b"\0", b" ").decode("utf-8", "replace")
            with open("/proc/%s/stat" % pid) as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
        except OSError:
            continue
        if marker in cmd and state != "Z":
            found.append("%s: %s" % (pid, cmd))
    return found


def run_tests() -> None:
    """Runs the calling module's tests; exits with 77 (skipped) when every
    test skipped, so that CTest reports a skip rather than a pass."""
    prog = unittest.main(module="__main__", verbosity=2, exit=False)
    result = prog.result
    if not result.wasSuccessful():
        sys.exit(1)
    if result.skipped and len(result.skipped) >= result.testsRun:
        print("SKIP: every test skipped: " + "; ".join(sorted({why for _, why in result.skipped})))
        sys.exit(SKIP)
    sys.exit(0)
