"""What a run let the kit observe, read back from the case's folder: the
wire (the capture), the program's output and exit, and the reference's own
records. The program's datagrams are mapped to its sends through the
unseeded draws where the counts agree."""

from __future__ import annotations

import json
import os
import struct
from dataclasses import dataclass

from . import loss, pcap

LOSS_LINE = b"[ZOVURI-CORE] Perte du paquet"
MAX_DATAGRAMS = 1000            # a run's datagrams on the wire (an honest run sends tens): more is a flood
MAX_RECORDS = 16 << 20          # bytes read of each of the reference's record files
NO_NUMBER = 0xFFFFFFFF
# Digits of a number read from a program's output, at most: more than any
# size or count of a run has, far fewer than int() refuses (4300).
MAX_DIGITS = 18


@dataclass(frozen=True)
class Huge:
    """A number printed with more than MAX_DIGITS digits: equal to no value
    a check compares it with, and shown by its length."""
    digits: int
    negative: bool = False

    def __repr__(self) -> str:
        return "%sa number of %d digits" % ("minus " if self.negative else "", self.digits)


def number(text: bytes | str) -> int | Huge:
    """A decimal number the program printed (an optional minus sign, then
    ASCII digits), bounded: past MAX_DIGITS digits it is a Huge."""
    t = text.decode("ascii", "replace") if isinstance(text, bytes) else text
    negative = t.startswith("-")
    digits = t[1:] if negative else t
    if not (digits.isascii() and digits.isdigit()):
        raise ValueError("not a decimal number: %r" % t[:40])
    if len(digits) > MAX_DIGITS:
        return Huge(len(digits), negative)
    return int(t)


@dataclass
class Hdr:
    sport: int
    dport: int
    seq: int
    ack_num: int
    syn: int
    ack: int
    fin: int
    payload: bytes

    @property
    def kind(self) -> str:
        if self.syn == 1 and self.ack == 1:
            return "SYN-ACK"
        if self.syn == 1:
            return "SYN"
        if self.ack == 1:
            return "ACK"
        return "DATA"


def decode(raw: bytes) -> Hdr | None:
    if len(raw) < 15:
        return None
    sp, dp, seq, an, syn, ack, fin = struct.unpack("<HHIIBBB", raw[:15])
    return Hdr(sp, dp, seq, an, syn, ack, fin, raw[15:])


def describe(raw: bytes) -> str:
    h = decode(raw)
    if h is None:
        return "a %d-byte datagram" % len(raw)
    num = lambda v: "-" if v == NO_NUMBER else str(v)  # noqa: E731
    return "%s seq %s ack %s (%d payload bytes)" % (h.kind, num(h.seq), num(h.ack_num), len(h.payload))


@dataclass
class Sent:
    time: float
    raw: bytes
    hdr: Hdr | None
    send: int | None = None  # the program's send number, from 1, when aligned


@dataclass
class RefDatagram:
    time_us: int
    event: str
    number: int
    raw: bytes

    @property
    def hdr(self) -> Hdr | None:
        return decode(self.raw)


@dataclass
class Observation:
    role: str
    speed: int
    period_s: float          # the program's period, in its own time
    result: dict
    wire: list[pcap.Wire]
    prog: list[Sent]          # the program's datagrams, in wire order
    ref: list[pcap.Wire]      # the reference's datagrams that reached the wire
    others: list[pcap.Wire]   # strangers' datagrams: other addresses or ports
    stdout: bytes
    losses: int
    loss_times: list[float]   # when each loss line came out (its output's chunk)
    aligned: bool
    align_reason: str
    ref_records: list[str]
    ref_datagrams: list[RefDatagram]
    dir: str
    late: int = 0  # unscripted late arrivals the run model counted

    def ptime(self, real_seconds: float) -> float:
        """A real duration in the program's own time."""
        return real_seconds * self.speed

    def dropped_between(self, a: Sent | None, b: Sent | None) -> int:
        """Sends the loss dropped between two of the program's datagrams
        (None: the start, or the end)."""
        if not self.aligned:
            return 0
        first = a.send if a is not None else 0
        if b is not None:
            last = b.send
        else:
            last = len(self.prog) + self.losses + 1
        return max(0, last - first - 1)


def _read_bytes(path: str, limit: int = -1) -> bytes:
    try:
        with open(path, "rb") as f:
            return f.read(limit)
    except OSError:
        return b""


def load(d: str, role: str, speed: int, period_s: float) -> Observation:
    with open(os.path.join(d, "result.json")) as f:
        result = json.load(f)
    wire = pcap.read(os.path.join(d, "capture.pcap")) if os.path.exists(os.path.join(d, "capture.pcap")) else []
    prog_port = pcap.CLIENT_UDP if role == "client" else pcap.SERVER_UDP
    ref_port = pcap.SERVER_UDP if role == "client" else pcap.CLIENT_UDP
    # By address and port: a datagram from another loopback address, or
    # from another port, is a stranger's.
    prog = [Sent(w.time, w.raw, decode(w.raw)) for w in wire if w.from_(prog_port)]
    ref = [w for w in wire if w.from_(ref_port) and w.to(prog_port)]
    others = [w for w in wire if not w.from_(prog_port) and not (w.from_(ref_port) and w.to(prog_port))]
    stdout = _read_bytes(os.path.join(d, "program.out"))
    losses = stdout.count(LOSS_LINE)
    try:
        with open(os.path.join(d, "program.out.times")) as f:
            chunks = json.load(f)
    except (OSError, ValueError):
        chunks = []
    # Each loss line's time is that of the last chunk that began at or
    # before it; the lines come in order, so the chunks are walked once.
    loss_times = []
    j = 0
    at = stdout.find(LOSS_LINE)
    while at >= 0:
        while j < len(chunks) and chunks[j][1] <= at:
            j += 1
        loss_times.append(chunks[j - 1][0] if j else float("nan"))
        at = stdout.find(LOSS_LINE, at + 1)
    sends, reason = loss.align(len(prog), losses)
    if sends is not None:
        for s, n in zip(prog, sends):
            s.send = n
    if len(wire) > MAX_DATAGRAMS:
        result["datagram_flood"] = True
    records = _read_bytes(os.path.join(d, "reference.rec"), MAX_RECORDS).decode("utf-8", "replace").splitlines()
    dgs = []
    for line in _read_bytes(os.path.join(d, "reference.dg"), MAX_RECORDS).decode("ascii", "replace").splitlines():
        parts = line.split()
        if len(parts) >= 3:
            try:
                dgs.append(RefDatagram(int(parts[0]), parts[1], int(parts[2]),
                                       bytes.fromhex(parts[3]) if len(parts) > 3 else b""))
            except ValueError:
                pass
    return Observation(role, speed, period_s, result, wire, prog, ref, others, stdout, losses, loss_times,
                       sends is not None, reason, records, dgs, d)


def received_messages(obs: Observation) -> list[bytes]:
    """The reference server's deliveries, in order (RECV lines)."""
    out = []
    for line in obs.ref_records:
        p = line.split()
        if len(p) >= 5 and p[0] == "RECV":
            out.append(bytes.fromhex(p[4])[: int(p[2])])
        elif len(p) == 4 and p[0] == "RECV":
            out.append(b"")
    return out
