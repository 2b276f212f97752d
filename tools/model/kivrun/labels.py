"""PDU headers and their one-line names, the same as the dissector's Info
column: "SYN seq=0", "SYN-ACK seq=0 ack=0", "ACK ack=1",
"DATA seq=1 len=5 \"hi\""."""

from __future__ import annotations

from dataclasses import dataclass

NONE = 0xFFFFFFFF
INFO_TEXT_MAX = 40

_ESCAPES = {9: "\\t", 10: "\\n", 13: "\\r", 34: '\\"', 92: "\\\\"}


@dataclass(frozen=True)
class Pdu:
    """One PDU as far as a trace and a capture both show it: the header,
    the payload length and the payload bytes up to the first zero byte."""

    srcport: int
    dstport: int
    seq: int
    ack: int
    syn: int
    ackflag: int
    fin: int
    length: int = 0
    text: bytes = b""

    def same_as(self, other: "Pdu") -> bool:
        return self == other

    def header_only(self) -> "Pdu":
        return Pdu(self.srcport, self.dstport, self.seq, self.ack, self.syn, self.ackflag, self.fin)

    def label(self) -> str:
        return info_of(self)


def text_of(raw: bytes) -> bytes:
    """The bytes of a payload up to its first zero byte."""
    z = raw.find(b"\0")
    return raw if z < 0 else raw[:z]


def _utf8_length(s: bytes, i: int) -> int | None:
    b = s[i]
    if 0xC2 <= b <= 0xDF:
        n = 2
    elif 0xE0 <= b <= 0xEF:
        n = 3
    elif 0xF0 <= b <= 0xF4:
        n = 4
    else:
        return None
    if i + n > len(s):
        return None
    if any(not 0x80 <= c <= 0xBF for c in s[i + 1:i + n]):
        return None
    b2 = s[i + 1]
    if (b == 0xE0 and b2 < 0xA0) or (b == 0xED and b2 > 0x9F) or (b == 0xF0 and b2 < 0x90) or (
            b == 0xF4 and b2 > 0x8F):
        return None
    return n


def printable(s: bytes, max_chars: int | None = None) -> str:
    """Control bytes and bytes that form no UTF-8 escaped, UTF-8 kept."""
    out: list[str] = []
    i = chars = 0
    while i < len(s):
        if max_chars is not None and chars >= max_chars:
            return "".join(out) + "..."
        b = s[i]
        if b in _ESCAPES:
            out.append(_ESCAPES[b])
            i += 1
        elif 0x20 <= b < 0x7F:
            out.append(chr(b))
            i += 1
        else:
            n = _utf8_length(s, i) if b >= 0x80 else None
            if n:
                out.append(s[i:i + n].decode("utf-8"))
                i += n
            else:
                out.append("\\x%02x" % b)
                i += 1
        chars += 1
    return "".join(out)


def kind_of(syn: int, ack: int) -> str:
    if syn == 1 and ack == 1:
        return "SYN-ACK"
    if syn == 1:
        return "SYN"
    if ack == 1:
        return "ACK"
    return "DATA"


def info_of(p: Pdu) -> str:
    kind = kind_of(p.syn, p.ackflag)
    parts = [kind]
    if p.seq != NONE:
        parts.append("seq=%d" % p.seq)
    if p.ack != NONE:
        parts.append("ack=%d" % p.ack)
    if kind == "DATA" or p.length > 0:
        parts.append("len=%d" % p.length)
        if p.length > 0:
            text = p.text
            if text.endswith(b"\n"):
                text = text[:-1]
            parts.append('"%s"' % printable(text, INFO_TEXT_MAX))
    if p.fin == 1:
        parts.append("FIN")
    return " ".join(parts)
