"""Reading the datagram records that the lab's side program writes, one per
side, in place of a capture.

Each line is `TIME_US EVENT NUMBER HEX`: a monotonic time in microseconds
(one clock for both sides of a machine), what the network core did (sent,
dropped, delayed, received), the datagram's number on that side, and the 15
header bytes then the payload bytes in hex. Sent, dropped and delayed count
the PDUs handed to the lossy send (a delayed one is reported again as sent
when it leaves, with the same number); received ones are numbered apart, in
the order they were taken. The client's acknowledgement waiter takes the
header only, so its receipts carry no payload.
"""

from __future__ import annotations

import struct
from dataclasses import dataclass

from .labels import Pdu, text_of

EVENTS = ("sent", "dropped", "delayed", "received")
HEADER_SIZE = 15


class RecordError(ValueError):
    pass


@dataclass
class Record:
    time_us: int
    event: str
    number: int
    raw: bytes
    line: int

    @property
    def pdu(self) -> Pdu:
        return pdu_of(self.raw)


def pdu_of(raw: bytes) -> Pdu:
    """The PDU of a datagram: the 15 header bytes, then the payload."""
    sport, dport, seq, ack, syn, ackflag, fin = struct.unpack_from("<HHIIBBB", raw)
    payload = raw[HEADER_SIZE:]
    return Pdu(sport, dport, seq, ack, syn, ackflag, fin, len(payload), text_of(payload))


def header_of(p: Pdu) -> bytes:
    """The 15 header bytes of a PDU (pdu_of read backwards)."""
    return struct.pack("<HHIIBBB", p.srcport, p.dstport, p.seq, p.ack, p.syn, p.ackflag, p.fin)


def parse(text: str, name: str = "record") -> list[Record]:
    """The records of one side, in the order written."""
    out: list[Record] = []
    for n, line in enumerate(text.splitlines(), 1):
        if not line.strip():
            continue
        cols = line.split()
        where = "%s line %d" % (name, n)
        if len(cols) != 4:
            raise RecordError("%s: expected TIME_US EVENT NUMBER HEX, got %r" % (where, line[:80]))
        t, event, number, hexdata = cols
        if event not in EVENTS:
            raise RecordError("%s: unknown event %r (expected one of %s)" % (where, event, ", ".join(EVENTS)))
        try:
            time_us, num = int(t), int(number)
            raw = bytes.fromhex(hexdata)
        except ValueError:
            raise RecordError("%s: not a time, a number and hex bytes: %r" % (where, line[:80])) from None
        if len(raw) < HEADER_SIZE:
            raise RecordError("%s: %d bytes, shorter than a KIV-TCP header" % (where, len(raw)))
        out.append(Record(time_us, event, num, raw, n))
    return out


def read(path: str) -> list[Record]:
    with open(path, "r", encoding="ascii", errors="replace") as f:
        return parse(f.read(), path)


@dataclass
class Departure:
    """One PDU handed to the lossy send, as far as the record tells it."""

    number: int
    raw: bytes
    handed_us: int  # when the sender handed it over
    time_us: int  # when it left, or was dropped
    lost: bool
    delayed: bool = False
    left: bool = True  # False: delayed and never seen leaving

    @property
    def pdu(self) -> Pdu:
        return pdu_of(self.raw)


def departures(records: list[Record]) -> tuple[list[Departure], list[str]]:
    """The PDUs one side handed over, in the order it handed them over,
    and warnings."""
    by_number: dict[int, Departure] = {}
    warnings: list[str] = []
    for r in records:
        if r.event == "received":
            continue
        d = by_number.get(r.number)
        if r.event == "delayed":
            if d is not None:
                warnings.append("line %d: datagram %d delayed after it was handed over" % (r.line, r.number))
                continue
            by_number[r.number] = Departure(r.number, r.raw, r.time_us, r.time_us, False, delayed=True, left=False)
        elif d is not None and d.delayed and not d.left and r.event == "sent":
            d.time_us = r.time_us
            d.left = True
        elif d is not None:
            warnings.append("line %d: datagram %d %s a second time" % (r.line, r.number, r.event))
        else:
            by_number[r.number] = Departure(r.number, r.raw, r.time_us, r.time_us, r.event == "dropped")
    out = [by_number[n] for n in sorted(by_number)]
    for d in out:
        if d.delayed and not d.left:
            warnings.append("datagram %d was delayed and never left" % d.number)
    return out, warnings


def receipts(records: list[Record]) -> list[Record]:
    """What one side received, in the order it took them."""
    return sorted((r for r in records if r.event == "received"), key=lambda r: (r.number, r.time_us))
