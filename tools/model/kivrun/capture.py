"""Reading a capture through tshark and the KIV-TCP dissector."""

from __future__ import annotations

import os
import shutil
import subprocess
from dataclasses import dataclass

from .labels import Pdu, text_of

SERVER_UDP_PORT = 13484
CLIENT_UDP_PORT = 13485
DISSECTOR = os.path.normpath(os.path.join(os.path.dirname(__file__), "..", "..", "wireshark", "kivtcp.lua"))

_FIELDS = ["frame.number", "frame.time_epoch", "udp.srcport", "udp.dstport", "kivtcp.srcport", "kivtcp.dstport",
           "kivtcp.seq", "kivtcp.ack", "kivtcp.flags.syn", "kivtcp.flags.ack", "kivtcp.flags.fin", "kivtcp.len",
           "kivtcp.payload", "_ws.col.Info"]


class CaptureError(RuntimeError):
    pass


@dataclass
class Datagram:
    frame: int
    time: float
    sender: str  # "client" or "server"
    pdu: Pdu
    info: str
    payload: bytes = b""  # the whole payload, zero bytes and all


def read(path: str, dissector: str = DISSECTOR, tshark: str = "tshark", server_port: int = SERVER_UDP_PORT,
         client_port: int = CLIENT_UDP_PORT) -> tuple[list[Datagram], list[str]]:
    """The KIV-TCP datagrams of a capture, in capture order, and warnings
    (datagrams that are not KIV-TCP PDUs, or go between other ports)."""
    if shutil.which(tshark) is None:
        raise CaptureError("tshark is not installed (Debian: apt-get install tshark)")
    ports = "%d,%d" % (server_port, client_port)
    cmd = [tshark, "-n", "-r", path, "-X", "lua_script:" + dissector, "-o", "kivtcp.ports:" + ports, "-Y", "kivtcp",
           "-T", "fields", "-E", "separator=\t", "-E", "occurrence=f", "-E", "quote=n"]
    for f in _FIELDS:
        cmd += ["-e", f]
    run = subprocess.run(cmd, capture_output=True)
    out = run.stdout.decode("utf-8", errors="replace")
    err = run.stderr.decode("utf-8", errors="replace")
    if "Lua Error" in out or "Lua Error" in err:
        raise CaptureError("the dissector failed: " + (err.strip() or out.strip())[:500])
    if run.returncode != 0:
        raise CaptureError("tshark could not read %s: %s" % (path, err.strip()[:500]))
    datagrams: list[Datagram] = []
    warnings: list[str] = []
    for line in out.splitlines():
        cols = line.split("\t")
        if len(cols) < len(_FIELDS):
            cols += [""] * (len(_FIELDS) - len(cols))
        frame, epoch, usrc, udst = cols[0], cols[1], cols[2], cols[3]
        if cols[4] == "" or cols[10] == "":
            warnings.append("frame %s: not a whole KIV-TCP PDU (%s)" % (frame, cols[13]))
            continue
        if int(usrc) == client_port and int(udst) == server_port:
            sender = "client"
        elif int(usrc) == server_port and int(udst) == client_port:
            sender = "server"
        else:
            warnings.append("frame %s: from UDP port %s to %s, not between the two sides" % (frame, usrc, udst))
            continue
        raw = bytes.fromhex(cols[12].replace(":", "")) if cols[12] else b""
        pdu = Pdu(int(cols[4]), int(cols[5]), int(cols[6]), int(cols[7]), int(cols[8]), int(cols[9]),
                  int(cols[10]), int(cols[11]), text_of(raw))
        datagrams.append(Datagram(int(frame), float(epoch), sender, pdu, cols[13], raw))
    return datagrams, warnings
