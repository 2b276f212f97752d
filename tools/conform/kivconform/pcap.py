"""The wire of a case: the UDP datagrams of a pcap capture of loopback, each
with its time, its addresses and UDP ports, its raw bytes (a runt too) and
its length on the wire (the capture keeps a snap length of each). The file
is read as a stream, one record at a time."""

from __future__ import annotations

import socket
import struct
from dataclasses import dataclass
from typing import BinaryIO, Iterator

SERVER_UDP = 13484
CLIENT_UDP = 13485
LOOPBACK = "127.0.0.1"
MAX_RECORD = 1 << 18  # a record longer than this is not a capture of ours: the reading stops


@dataclass
class Wire:
    time: float  # seconds since the epoch (the capture's clock)
    sport: int
    dport: int
    raw: bytes   # the UDP payload as captured (cut at the snap length)
    src: str = LOOPBACK
    dst: str = LOOPBACK
    length: int = -1  # the UDP payload's length on the wire; -1: as raw

    def __post_init__(self) -> None:
        if self.length < 0:
            self.length = len(self.raw)

    @property
    def cut(self) -> bool:
        """Whether the capture kept only the start of the datagram."""
        return self.length > len(self.raw)

    def from_(self, port: int) -> bool:
        """Whether the datagram left the loopback address's UDP port."""
        return self.sport == port and self.src == LOOPBACK

    def to(self, port: int) -> bool:
        return self.dport == port and self.dst == LOOPBACK

    @property
    def sender(self) -> str:
        if self.from_(CLIENT_UDP) and self.to(SERVER_UDP):
            return "client"
        if self.from_(SERVER_UDP) and self.to(CLIENT_UDP):
            return "server"
        return "other"


def _ipv4_udp(pkt: bytes):
    """(source, destination, sport, dport, payload as captured, its length
    on the wire) of an IPv4 UDP packet, or None."""
    if len(pkt) < 20 or pkt[0] >> 4 != 4:
        return None
    ihl = (pkt[0] & 15) * 4
    if pkt[9] != 17:
        return None
    frag = struct.unpack("!H", pkt[6:8])[0]
    if frag & 0x1FFF:
        return None  # a later fragment; loopback never fragments these
    total = struct.unpack("!H", pkt[2:4])[0]
    udp = pkt[ihl:total]
    if len(udp) < 8:
        return None
    sport, dport, length = struct.unpack("!HHH", udp[:6])
    return (socket.inet_ntoa(pkt[12:16]), socket.inet_ntoa(pkt[16:20]), sport, dport, udp[8:length],
            max(0, length - 8))


def _ip_of(linktype: int, pkt: bytes) -> bytes | None:
    if linktype == 1:  # Ethernet (Linux loopback)
        return pkt[14:] if len(pkt) >= 14 and pkt[12:14] == b"\x08\x00" else None
    if linktype == 113:  # Linux cooked
        return pkt[16:] if len(pkt) >= 16 and pkt[14:16] == b"\x08\x00" else None
    if linktype in (101, 228):  # raw IP
        return pkt
    if linktype == 0:  # BSD loopback
        return pkt[4:]
    return None


def stream(f: BinaryIO) -> Iterator[Wire]:
    """The UDP datagrams of a pcap file, one record read at a time."""
    head = f.read(24)
    if len(head) < 24:
        return
    magic = head[:4]
    if magic in (b"\xd4\xc3\xb2\xa1", b"\x4d\x3c\xb2\xa1"):
        end = "<"
    elif magic in (b"\xa1\xb2\xc3\xd4", b"\xa1\xb2\x3c\x4d"):
        end = ">"
    else:
        raise ValueError("not a pcap capture")
    nano = magic in (b"\x4d\x3c\xb2\xa1", b"\xa1\xb2\x3c\x4d")
    linktype = struct.unpack(end + "I", head[20:24])[0]
    while True:
        rec = f.read(16)
        if len(rec) < 16:
            return
        sec, frac, incl, _orig = struct.unpack(end + "IIII", rec)
        if incl > MAX_RECORD:
            return
        pkt = f.read(incl)
        if len(pkt) < incl:
            return  # the capture was cut in the middle of a record
        ip = _ip_of(linktype, pkt)
        u = _ipv4_udp(ip) if ip is not None else None
        if u is None:
            continue
        src, dst, sport, dport, payload, length = u
        # The UDP header says how long the datagram was, even where the
        # record kept only its start.
        t = sec + frac / (1e9 if nano else 1e6)
        yield Wire(t, sport, dport, bytes(payload), src, dst, max(length, len(payload)))


def read(path: str) -> list[Wire]:
    with open(path, "rb") as f:
        try:
            return list(stream(f))
        except ValueError:
            raise ValueError("%s is not a pcap capture" % path) from None
