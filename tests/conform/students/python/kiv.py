"""A student's KIV-TCP in Python, written from the protocol's rules for the
conformance kit's tests: the network layer shared by client and server.
One UDP socket per process, a 15-byte little-endian header then the
payload, and the simulated loss drawn from the C library's rand() through
ctypes, never seeded. Nothing here is timed by anything but time.sleep."""

import ctypes
import math
import socket
import struct
import sys
import threading

HEADER = struct.Struct("<HHIIBBB")
NO_NUMBER = 0xFFFFFFFF
LOSS_RATE = 50
THRESHOLD = int(math.floor(float(LOSS_RATE) / 100.0 * 2147483647.0 + 0.5))
IDLE, CLOSED, SYN_SENT, SYN_RECEIVED, ESTABLISHED, CLOSING, ACCEPTING, WAITING = range(8)

_libc = ctypes.CDLL("libc.so.6")
_libc.rand.restype = ctypes.c_int
_out = threading.Lock()
_sock = None
_peer = None


class Pdu:
    def __init__(self, sport=0, dport=0, seq=0, ack_num=NO_NUMBER, syn=0, ack=0, fin=0, data=b""):
        self.sport, self.dport, self.seq, self.ack_num = sport, dport, seq, ack_num
        self.syn, self.ack, self.fin, self.data = syn, ack, fin, data


def say(text, end="\n"):
    """One line (or a text without line end), whole, flushed at once."""
    raw = text.encode("utf-8") if isinstance(text, str) else text
    with _out:
        sys.stdout.buffer.write(raw + end.encode())
        sys.stdout.buffer.flush()


def open_socket(local_port, peer_port):
    global _sock, _peer
    try:
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("", local_port))
        _peer = (socket.gethostbyname("localhost"), peer_port)
    except OSError:
        return None
    _sock = s
    return s


def send(p):
    raw = HEADER.pack(p.sport, p.dport, p.seq, p.ack_num, p.syn, p.ack, p.fin) + p.data
    if _libc.rand() > THRESHOLD:
        try:
            _sock.sendto(raw, _peer)
        except OSError:
            return -1
    else:
        say("[ZOVURI-CORE] Perte du paquet")
    return len(p.data)


def decode(raw):
    if len(raw) < HEADER.size:
        return None
    return Pdu(*HEADER.unpack(raw[:HEADER.size]), data=raw[HEADER.size:])


def recv():
    try:
        raw = _sock.recv(1500)
    except OSError:
        raw = b""
    say("debug : 169")
    return decode(raw)


def dump(p, title):
    z = p.data.find(b"\0")
    text = p.data if z < 0 else p.data[:z]
    lines = ["-" * 42, title, "ACK Flag: %d" % p.ack, "FIN Flag: %d" % p.fin, "SYN Flag: %d" % p.syn,
             "Source Port: %d" % p.sport, "Destination Port: %d" % p.dport, "Sequence Number: %d" % p.seq,
             "Acknowledgment Number: %d" % p.ack_num, "Payload Size: %d" % len(p.data)]
    body = "\n".join(lines).encode() + b"\n"
    body += (b"Payload Data: " + text if p.data else b"Payload Data is NULL") + b"\n" + b"-" * 34
    say(body)
