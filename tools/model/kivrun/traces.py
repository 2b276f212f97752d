"""Reading the engine's traces (standard output of a program run with debug
on) into the events a diagram needs.

What the traces show, in the order they are printed:

* every PDU the engine builds is dumped (a line of 42 dashes, the prefix,
  the header lines, the payload, a line of 34 dashes), then the destination
  is dumped, then the PDU is sent; when the simulated loss drops it,
  "[ZOVURI-CORE] Perte du paquet" follows;
* the client's resends are not dumped: the SYN or the data PDU leaves again
  and "SYN ACK pas encore recu, envoi d'un doublon du syn" or "Pas de pdu
  recu, envoi d'un doublon" follows the send (and its loss line, if any);
* received PDUs are dumped with the prefix "pdu reçu" (the server's intake,
  at once) or "pdu reçu :" (the client, at the end of the wait round that
  took it, header only);
* each client wait round starts with "avant creation thread TAA" and lasts
  one period; whatever the main thread prints next comes after it.

The server runs three threads that print (its reception thread, the SYN-ACK
resender, the main thread); their dumps come out whole but may interleave,
so a loss line is only a hint of which send it belongs to. The capture
settles it (see timeline.py).
"""

from __future__ import annotations

import re
from dataclasses import dataclass, field

from .labels import Pdu

LONG_SEP = "-" * 42
SHORT_SEP = "-" * 34
LOSS = "[ZOVURI-CORE] Perte du paquet"
ROUND_START = "avant creation thread TAA"
SYN_RESENT = "SYN ACK pas encore recu, envoi d'un doublon du syn"
DATA_RESENT = "Pas de pdu recu, envoi d'un doublon"
# Messages printed without a line end: the next output continues the line.
UNENDED = ("destruction du TAA", "!Destruction du TESA!")

# Lines that the acknowledgement waiter prints during a round, or the main
# thread prints before it sleeps: they do not end the round.
_IN_ROUND = (
    "aprés creation thread TAA",
    "début du TAA: thread d'attente de ACK'",
    "TAA: reception effectuee, autodestruction entamee",
    "debug : 169",
)

# Prefixes of the dumps of PDUs that the engine sends, with the thread that
# sends them in the server.
SEND_PREFIXES = {
    "creation du pdu SYN:": "main",
    "creation du pdu ACK:": "intake",
    "recreation du pdu ACK:": "intake",
    "creation du pdu data:": "main",
    "Construction du Pdu SYN ACK :": "intake",
    "renvoi du pdu syn ack": "resender",
}
RECV_PREFIXES = ("pdu reçu", "pdu reçu :")

# What the client makes of the PDU a round brought, and what the server's
# intake makes of a PDU it received: the messages that say it, and a short
# note for the diagram.
CLIENT_OUTCOMES = {
    "Bon PDU SYN ACK recu": "SYN-ACK, answered",
    "le bon Ack a été reçu": "the awaited ACK",
    "mauvais pdu reçu": "not the awaited ACK, ignored",
    "PDU SYN ACK recu a nouveau (Doublon)": "SYN-ACK again, answered",
    "Le pdu recu n'est pas un SYN ACK": "not a SYN-ACK, ignored",
}
# What a silent round led to, by the message that says so.
CLIENT_SILENT = {
    "===========Perte Acceptée============": "silent: message given up",
    SYN_RESENT: "silent: SYN sent again",
    DATA_RESENT: "silent: sent again",
    "État du socket aprés l'établissement de la connection :": "silent: connected",
}
# Printed after a silent round before what it leads to.
_SILENT_FIRST = ("============Perte inacceptable=============",)
SERVER_OUTCOMES = {
    "[KIV-TCP] Appel de la fonction: process_syn_pdu": "connection request",
    "Doublon PDU SYN recu": "repeated SYN",
    "PDU ACK recu": "connection established",
    "PDU data recu": "delivered",
    "PDU data recu (Doublon)": "repeat: acknowledged, not delivered",
    "PDU inattendu recu :": "unexpected: dropped",
    # Level 1 delivers whatever arrives, with no other message.
    "data in the buffer": "delivered",
}
# Lines after which a PDU sent by the given server thread has certainly
# left (so a later loss line is not its own).
_SERVER_CLOSERS = {
    "TESA: je renvoie le Syn ack": "resender",
    "data in the buffer": "intake",
    "je vais recv": "intake",
    "avant creation thread TESA": "intake",
}


class TraceError(ValueError):
    pass


@dataclass
class Send:
    pdu: Pdu
    line: int
    thread: str
    prefix: str  # the dump's prefix, or the resend message
    loss_hint: bool = False
    armed: bool = False  # its destination was dumped: the send is next
    open: bool = True  # a loss line may still be its own
    first_of_resender: bool = False


@dataclass
class Recv:
    pdu: Pdu
    line: int
    outcome: str = ""


@dataclass
class RoundStart:
    number: int
    line: int


@dataclass
class RoundEnd:
    number: int
    line: int
    outcome: str = ""
    received: Recv | None = None


@dataclass
class Trace:
    side: str
    events: list = field(default_factory=list)
    loss_lines: int = 0
    warnings: list = field(default_factory=list)

    def sends(self) -> list[Send]:
        return [e for e in self.events if isinstance(e, Send)]

    def receipts(self) -> list[Recv]:
        return [e for e in self.events if isinstance(e, Recv)]

    def rounds(self) -> list[RoundEnd]:
        return [e for e in self.events if isinstance(e, RoundEnd)]


def split_lines(data: bytes) -> list[str]:
    """Lines of a trace, with each unended message on a line of its own."""
    text = data.decode("utf-8", errors="surrogateescape")
    out: list[str] = []
    for line in text.split("\n"):
        while True:
            for msg in UNENDED:
                if line.startswith(msg) and len(line) > len(msg):
                    out.append(msg)
                    line = line[len(msg):]
                    break
            else:
                break
        out.append(line)
    if out and out[-1] == "":
        out.pop()
    return out


# A header line's value: ASCII digits, at most 20 (a 32-bit field has 10;
# int() refuses a number of thousands). A longer one is no header line.
_FIELD = re.compile(r"^(ACK Flag|FIN Flag|SYN Flag|Source Port|Destination Port|Sequence Number|"
                    r"Acknowledgment Number|Payload Size): (-?[0-9]{1,20})$")


def _parse_pdu_dump(lines: list[str], i: int) -> tuple[str, Pdu, int]:
    """The dump that starts at lines[i] (the 42 dashes): its prefix, its PDU
    and the index of the line after it."""
    if i + 1 >= len(lines):
        raise TraceError("line %d: PDU dump cut short" % (i + 1))
    prefix = lines[i + 1].rstrip(" ")
    j = i + 2
    while j < len(lines) and lines[j] == "":
        j += 1  # a prefix that ends with a line end
    values: dict[str, int] = {}
    while j < len(lines):
        m = _FIELD.match(lines[j])
        if not m:
            break
        values[m.group(1)] = int(m.group(2))
        j += 1
    if len(values) != 8 or j >= len(lines):
        raise TraceError("line %d: PDU dump without its header lines" % (i + 1))
    text = b""
    if lines[j] == "Payload Data is NULL":
        j += 1
    elif lines[j].startswith("Payload Data: "):
        parts = [lines[j][len("Payload Data: "):]]
        j += 1
        while j < len(lines) and lines[j] != SHORT_SEP:
            parts.append(lines[j])
            j += 1
        text = "\n".join(parts).encode("utf-8", errors="surrogateescape")
    else:
        raise TraceError("line %d: PDU dump without its payload line" % (j + 1))
    if j >= len(lines) or lines[j] != SHORT_SEP:
        raise TraceError("line %d: PDU dump not closed" % (i + 1))
    pdu = Pdu(values["Source Port"], values["Destination Port"], values["Sequence Number"],
              values["Acknowledgment Number"], values["SYN Flag"], values["ACK Flag"], values["FIN Flag"],
              values["Payload Size"], text)
    return prefix, pdu, j + 1


def _skip_other_dump(lines: list[str], i: int) -> tuple[str, str, int]:
    """A socket or address dump at lines[i] (34 dashes): its kind
    ("socket", "address" or "" for a lone separator), prefix and end."""
    if i + 2 < len(lines) and lines[i + 2].startswith("IP Address:"):
        return "address", lines[i + 1], min(i + 5, len(lines))
    if i + 2 < len(lines) and lines[i + 2].startswith("Socket File Descriptor:"):
        j = i + 3
        while j < len(lines) and not lines[j].startswith("Remote Sequence Number:"):
            j += 1
        while j < len(lines) and lines[j] != SHORT_SEP:
            j += 1
        return "socket", lines[i + 1], j + 1
    return "", "", i + 1


def _silent_outcome(lines: list[str], i: int) -> str:
    """What the silent round that ended at lines[i] led to."""
    for k in range(i, min(i + 40, len(lines))):
        s = lines[k].rstrip(" ")
        if s in CLIENT_SILENT:
            return CLIENT_SILENT[s]
        if s == ROUND_START:
            break
    return "silent"


def parse(data: bytes, side: str) -> Trace:
    """The events of one program's trace; side is "client" or "server"."""
    return parse_lines(split_lines(data), side)


def parse_lines(lines: list[str], side: str) -> Trace:
    """The events of a trace already split by split_lines()."""
    if side not in ("client", "server"):
        raise ValueError(side)
    trace = Trace(side)
    events = trace.events
    open_sends: list[Send] = []  # the sends still open, in order (a long trace has many)
    pending_losses = 0
    last_of_kind: dict[str, Pdu] = {}
    rounds = 0
    in_round: RoundStart | None = None
    round_pdu: Recv | None = None
    last_recv: Recv | None = None  # a server receipt still without its outcome
    resender_started = False

    def close(thread: str | None = None) -> None:
        keep = []
        for s in open_sends:
            if s.open and (thread is None or s.thread == thread):
                s.open = False
            elif s.open:
                keep.append(s)
        open_sends[:] = keep

    def end_round(i: int, outcome: str) -> None:
        nonlocal in_round, round_pdu
        if in_round is None:
            return
        events.append(RoundEnd(in_round.number, i + 1, outcome, round_pdu))
        in_round = None
        round_pdu = None

    i = 0
    while i < len(lines):
        line = lines[i]
        stripped = line.rstrip(" ")
        # The end of a client round: the first thing the main thread prints
        # after its sleep.
        if side == "client" and in_round is not None and stripped not in _IN_ROUND \
                and stripped != "destruction du TAA" and line != LONG_SEP:
            if stripped in CLIENT_SILENT or stripped in _SILENT_FIRST or stripped == LOSS or line == SHORT_SEP:
                if round_pdu is None:
                    end_round(i, _silent_outcome(lines, i))
            elif stripped in CLIENT_OUTCOMES:
                end_round(i, CLIENT_OUTCOMES[stripped])
            elif round_pdu is None:
                end_round(i, "silent")
        if line == LONG_SEP:
            prefix, pdu, nxt = _parse_pdu_dump(lines, i)
            if prefix in SEND_PREFIXES:
                thread = SEND_PREFIXES[prefix] if side == "server" else "main"
                if side == "client":
                    close()
                first = False
                if thread == "resender":
                    first = not resender_started
                    resender_started = True
                s = Send(pdu, i + 1, thread, prefix, first_of_resender=first)
                open_sends.append(s)
                events.append(s)
                kind = "SYN" if prefix == "creation du pdu SYN:" else (
                    "DATA" if prefix == "creation du pdu data:" else "")
                if kind:
                    last_of_kind[kind] = pdu
            elif prefix in RECV_PREFIXES:
                r = Recv(pdu, i + 1)
                if side == "server":
                    close("intake")
                    last_recv = r
                    events.append(r)
                else:
                    close()
                    round_pdu = r
                    if in_round is None:
                        # A dump of a PDU the waiter took, with no round
                        # open: keep it as a receipt all the same.
                        events.append(r)
            else:
                trace.warnings.append("line %d: PDU dump with an unknown prefix %r" % (i + 1, prefix))
            i = nxt
            continue
        if line == SHORT_SEP:
            kind, prefix, nxt = _skip_other_dump(lines, i)
            if kind == "address":
                # The resender dumps its destination as "a l'adresse".
                by_resender = prefix.rstrip(" ") == "a l'adresse"
                for s in reversed(open_sends):
                    if s.open and not s.armed and (s.thread == "resender") == by_resender:
                        s.armed = True
                        break
            i = nxt
            continue
        if stripped == LOSS:
            trace.loss_lines += 1
            candidates = [s for s in open_sends if s.open and s.armed and not s.loss_hint]
            if candidates:
                candidates[-1].loss_hint = True
                candidates[-1].open = False
            else:
                pending_losses += 1
        elif stripped == ROUND_START:
            close()
            if in_round is not None:
                end_round(i, "")
            rounds += 1
            in_round = RoundStart(rounds, i + 1)
            events.append(in_round)
        elif stripped in (SYN_RESENT, DATA_RESENT) and side == "client":
            kind = "SYN" if stripped == SYN_RESENT else "DATA"
            pdu = last_of_kind.get(kind)
            if pdu is None:
                trace.warnings.append("line %d: resend of a %s never dumped" % (i + 1, kind))
            else:
                s = Send(pdu, i + 1, "main", stripped, loss_hint=pending_losses > 0, armed=True, open=False)
                events.append(s)
            pending_losses = max(0, pending_losses - 1)
        elif stripped == "Packet envoye":
            close()
        elif side == "server" and stripped in _SERVER_CLOSERS:
            close(_SERVER_CLOSERS[stripped])
            if stripped == "avant creation thread TESA":
                resender_started = False
        if side == "server" and last_recv is not None and stripped in SERVER_OUTCOMES:
            last_recv.outcome = SERVER_OUTCOMES[stripped]
            last_recv = None
        i += 1

    if in_round is not None:
        end_round(len(lines) - 1, "cut short" if round_pdu is None else "")
    if pending_losses:
        trace.warnings.append("%d loss line(s) that follow no send" % pending_losses)
    return trace
