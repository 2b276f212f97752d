"""The wire of a case: the UDP datagrams of a pcap capture of loopback, each
with its time, its UDP ports and its raw bytes (a runt too)."""

from __future__ import annotations

import struct
from dataclasses import dataclass

SERVER_UDP = 13484
CLIENT_UDP = 13485


@dataclass
class Wire:
    time: float  # seconds since the epoch (the capture's clock)
    sport: int
    dport: int
    raw: bytes

    @property
    def sender(self) -> str:
        if self.sport == CLIENT_UDP and self.dport == SERVER_UDP:
            return "client"
        if self.sport == SERVER_UDP and self.dport == CLIENT_UDP:
            return "server"
        return "other"


def _ipv4_udp(pkt: bytes):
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
    return sport, dport, udp[8:length]


def read(path: str) -> list[Wire]:
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < 24:
        return []
    magic = data[:4]
    if magic in (b"\xd4\xc3\xb2\xa1", b"\x4d\x3c\xb2\xa1"):
        end = "<"
    elif magic in (b"\xa1\xb2\xc3\xd4", b"\xa1\xb2\x3c\x4d"):
        end = ">"
    else:
        raise ValueError("%s is not a pcap capture" % path)
    nano = magic in (b"\x4d\x3c\xb2\xa1", b"\xa1\xb2\x3c\x4d")
    linktype = struct.unpack(end + "I", data[20:24])[0]
    out: list[Wire] = []
    off = 24
    while off + 16 <= len(data):
        sec, frac, incl, _orig = struct.unpack(end + "IIII", data[off:off + 16])
        off += 16
        pkt = data[off:off + incl]
        off += incl
        if linktype == 1:  # Ethernet (Linux loopback)
            if len(pkt) < 14 or pkt[12:14] != b"\x08\x00":
                continue
            ip = pkt[14:]
        elif linktype == 113:  # Linux cooked
            if len(pkt) < 16 or pkt[14:16] != b"\x08\x00":
                continue
            ip = pkt[16:]
        elif linktype in (101, 228):  # raw IP
            ip = pkt
        elif linktype == 0:  # BSD loopback
            ip = pkt[4:]
        else:
            continue
        u = _ipv4_udp(ip)
        if u is None:
            continue
        t = sec + frac / (1e9 if nano else 1e6)
        out.append(Wire(t, u[0], u[1], bytes(u[2])))
    return out
