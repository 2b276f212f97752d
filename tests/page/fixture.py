"""A small run written by hand, in the shape of the run model's JSON
document, and a plain SVG of it with one group "dgram-<id>" per datagram:
enough to build and drive a page without running the programs."""

from __future__ import annotations

import struct

NONE = 0xFFFFFFFF
CLIENT_PORT, SERVER_PORT = 0, 1234


def header(sport, dport, seq, ack, syn, ackflag, fin=0) -> bytes:
    return struct.pack("<HHIIBBB", sport, dport, seq, ack, syn, ackflag, fin)


def pdu_dump(prefix: str, raw: bytes) -> list[str]:
    sport, dport, seq, ack, syn, ackflag, fin = struct.unpack_from("<HHIIBBB", raw)
    payload = raw[15:]
    lines = ["-" * 42, prefix, "ACK Flag: %d" % ackflag, "FIN Flag: %d" % fin, "SYN Flag: %d" % syn,
             "Source Port: %d" % sport, "Destination Port: %d" % dport, "Sequence Number: %d" % seq,
             "Acknowledgment Number: %d" % ack, "Payload Size: %d" % len(payload)]
    if payload:
        text = payload.split(b"\0")[0].decode()
        lines += ("Payload Data: " + text).split("\n")
    else:
        lines.append("Payload Data is NULL")
    return lines + ["-" * 34]


SYN = header(CLIENT_PORT, SERVER_PORT, 0, NONE, 1, 0)
SYN_ACK = header(SERVER_PORT, CLIENT_PORT, 0, 0, 1, 1)
ACK_OPEN = header(CLIENT_PORT, SERVER_PORT, NONE, 0, 0, 1)
DATA = header(CLIENT_PORT, SERVER_PORT, 0, NONE, 0, 0) + b"h\xc3\xa9 <b>\n\0"
ACK_DATA = header(SERVER_PORT, CLIENT_PORT, NONE, 0, 0, 1)

# (id, sender, raw, kind, info, fate, sent, arrived, round, taken_in_round, message, delayed)
ROWS = [
    ("c1", "client", SYN, "SYN", "SYN seq=0", "dropped", 0.000, None, 1, None, None, None),
    ("c2", "client", SYN, "SYN", "SYN seq=0", "received", 0.020, 0.0201, 2, None, None, None),
    ("s1", "server", SYN_ACK, "SYN-ACK", "SYN-ACK seq=0 ack=0", "received", 0.0202, 0.0203, 2, 2, None, None),
    ("c3", "client", ACK_OPEN, "ACK", "ACK ack=0", "received", 0.040, 0.0401, None, None, None, None),
    ("c4", "client", DATA, "DATA", 'DATA seq=0 len=9 "hé <b>"', "dropped", 0.041, None, 3, None, 1, None),
    ("c5", "client", DATA, "DATA", 'DATA seq=0 len=9 "hé <b>"', "received", 0.061, 0.0661, 4, None, 1, 0.005),
    ("s2", "server", ACK_DATA, "ACK", "ACK ack=0", "dropped", 0.0662, None, 4, None, 1, None),
    ("c6", "client", DATA, "DATA", 'DATA seq=0 len=9 "hé <b>"', "received", 0.081, 0.0811, 5, None, 1, None),
    ("s3", "server", ACK_DATA, "ACK", "ACK ack=0", "received", 0.0812, 0.0813, 5, 5, 1, None),
]

# Each side's trace: a few plain lines and one PDU dump per datagram it
# sent, with one socket dump and one address dump on the client.
CLIENT_TRACE = ["[KIV-TCP] Appel de la fonction: kiv_tcp_socket", "-" * 34, "état du socket",
                "Socket File Descriptor: 0", "Socket Protocol State: IDLE", "Socket Address IP: ",
                "Socket Address Port: 0", "Remote Address IP: ", "Remote Address Port: 0",
                "Local Sequence Number: 0", "Remote Sequence Number: 0", "", "-" * 34,
                "[KIV-TCP] Appel de la fonction: kiv_tcp_connect"]
SERVER_TRACE = ["[KIV-TCP] Appel de la fonction: kiv_tcp_accept"]


def doc() -> dict:
    spans = {}
    traces = {"client": list(CLIENT_TRACE), "server": list(SERVER_TRACE)}
    for row in ROWS:
        ident, sender, raw = row[0], row[1], row[2]
        lines = traces[sender]
        first = len(lines)
        lines.append("envoi du pdu %s" % ident)
        lines.extend(pdu_dump("creation du pdu %s:" % ident, raw))
        if ident == "c2":
            lines += ["-" * 34, "envoi du pdu vers l'adresse :", "IP Address: 127.0.0.1", "Port: 1234", "-" * 34]
        other = "server" if sender == "client" else "client"
        traces[other].append("reçu: %s" % ident)
        spans[ident] = {sender: [first, len(lines) - 1],
                        other: [len(traces[other]) - 1, len(traces[other]) - 1]}
    datagrams = []
    for n, (ident, sender, raw, kind, info, fate, sent, arrived, rnd, taken, msg, delayed) in enumerate(ROWS):
        left = None if fate == "dropped" else round(sent + (delayed or 0), 6)
        datagrams.append({
            "id": ident, "sender": sender, "number": int(ident[1:]), "raw": raw.hex(), "kind": kind,
            "info": info, "fate": fate, "delayed_s": delayed, "sent_at": sent, "left_at": left,
            "arrived_at": arrived, "round": rnd, "taken_in_round": taken, "message": msg, "late": False,
            "notes": ["repeat"] if ident == "c6" else [], "trace_span": spans[ident],
            "pdu": {"srcport": 0},
        })
    return {
        "level": 4, "period_s": 0.02, "source": "records", "datagrams": datagrams,
        "rounds": [
            {"index": 1, "start": 0.0, "end": 0.02, "phase": "open", "message": None, "outcome": "silent",
             "taken": None},
            {"index": 2, "start": 0.02, "end": 0.04, "phase": "open", "message": None, "outcome": "syn-ack",
             "taken": "s1"},
            {"index": 3, "start": 0.041, "end": 0.061, "phase": "data", "message": 1, "outcome": "silent",
             "taken": None},
            {"index": 4, "start": 0.061, "end": 0.081, "phase": "data", "message": 1, "outcome": "silent",
             "taken": None},
            {"index": 5, "start": 0.081, "end": 0.101, "phase": "data", "message": 1, "outcome": "ack",
             "taken": "s3"},
        ],
        "messages": [{"index": 1, "text": DATA[15:].hex(), "fate": "delivered once", "rounds": 3, "resends": 2,
                      "datagrams": ["c4", "c5", "s2", "c6", "s3"], "deliveries": ["c5"], "cause": None}],
        "traces": traces, "late": {"client": 0, "server": 0}, "not_fired": [], "warnings": [],
    }


def svg(document: dict) -> str:
    """Two lanes and one arrow per datagram, a cross on the lost ones."""
    dgs = document["datagrams"]
    h = 60 + 40 * len(dgs)
    out = ['<?xml version="1.0" encoding="utf-8"?>',
           '<svg xmlns="http://www.w3.org/2000/svg" width="480" height="%d" viewBox="0 0 480 %d">' % (h, h),
           '<!-- a comment that goes -->',
           '<line x1="60" y1="20" x2="60" y2="%d" stroke="#888"/>' % (h - 10),
           '<line x1="420" y1="20" x2="420" y2="%d" stroke="#888"/>' % (h - 10)]
    for n, d in enumerate(dgs):
        y0 = 40 + 40 * n
        x0, x1 = (60, 420) if d["sender"] == "client" else (420, 60)
        colour = "#D55E00" if d["fate"] == "dropped" else "#333333"
        out.append('<g id="dgram-%s"><line x1="%d" y1="%d" x2="%d" y2="%d" stroke="%s" stroke-width="1.5"/>'
                   % (d["id"], x0, y0, x1, y0 + 20, colour, ))
        out.append('<text x="240" y="%d" font-size="10" text-anchor="middle">%s</text></g>'
                   % (y0 + 6, d["info"].replace("&", "&amp;").replace("<", "&lt;")))
    out.append("</svg>")
    return "\n".join(out) + "\n"
