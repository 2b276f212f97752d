#!/usr/bin/python3
"""A level-4 client written for the kit's tests from the protocol alone, as a
student would write one, with one fault on purpose: its SYN is sent once and
never again, however long the SYN-ACK takes. Everything else is plain: an
ACK for every SYN-ACK, stop-and-wait with a one-bit sequence number, a send
again after each silent round, a message given up when 8 of the last 10 went
through, the loss layer of the C library's unseeded rand() at 50 %, the
program's lines, exit 0 at the end of input.

A wait round lasts one period and takes the first PDU that came in it; the
others wait in the socket for the next round. Bounded itself: 20 s of CPU,
300 s of life, should the cage that runs it fail."""

import ctypes
import resource
import select
import signal
import socket
import struct
import sys
import time

PERIOD = 5.0
NO_NUMBER = 0xFFFFFFFF
HEADER = struct.Struct("<HHIIBBB")

resource.setrlimit(resource.RLIMIT_CPU, (20, 20))
signal.alarm(300)
libc = ctypes.CDLL("libc.so.6")  # the generator a C program draws, never seeded

sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
try:
    sock.bind(("127.0.0.1", 13485))
except OSError:
    print("[RIPAK] Erreur a la creation du socket ZOVURI!", flush=True)
    sys.exit(1)
print("[RIPAK] Creation du socket ZOVURI: OK", flush=True)


def send(seq, ack, syn, ack_flag, payload=b""):
    if libc.rand() <= 1073741824:
        print("[ZOVURI-CORE] Perte du paquet", flush=True)
        return
    sock.sendto(HEADER.pack(0, 1234, seq, ack, syn, ack_flag, 0) + payload, ("127.0.0.1", 13484))


def wait_round():
    """The first PDU of one period (its header fields), or None."""
    deadline = time.monotonic() + PERIOD
    got = None
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return got
        if got is not None:
            time.sleep(left)
            continue
        ready, _, _ = select.select([sock], [], [], left)
        if ready:
            raw = sock.recv(2048)
            if len(raw) >= HEADER.size:
                got = HEADER.unpack(raw[:HEADER.size])


def is_syn_ack(h):
    return h[4] == 1 and h[5] == 1


# The open. The fault: a silent round before the SYN-ACK sends nothing.
send(0, NO_NUMBER, 1, 0)
connected = False
while True:
    h = wait_round()
    if h is None:
        if connected:
            break
        continue
    if is_syn_ack(h):
        send(NO_NUMBER, h[2], 0, 1)
        connected = True
print("[RIPAK] Connexion du socket ZOVURI: OK", flush=True)
print("[RIPAK] Entrez vos message a envoyer, CTRL+D pour quitter", flush=True)

window = [0] * 10  # the outcomes of the last ten messages, 1 when acknowledged
bit = 0
data = sys.stdin.buffer.read()
i = 0
while i < len(data):
    j = data.find(b"\n", i, i + 999)
    end = j + 1 if j >= 0 else min(i + 999, len(data))
    chunk = data[i:end]
    i = end
    zero = chunk.find(b"\0")
    msg = (chunk[:zero] if zero >= 0 else chunk) + b"\0"
    send(bit, NO_NUMBER, 0, 0, msg)
    while True:
        h = wait_round()
        if h is None:
            if sum(window) > 7:
                window = window[1:] + [0]
                break
            send(bit, NO_NUMBER, 0, 0, msg)
            continue
        if is_syn_ack(h):
            send(NO_NUMBER, h[2], 0, 1)  # the ACK of the open was lost: answered again
            continue
        if h[5] == 1 and h[3] == bit:
            window = window[1:] + [1]
            bit ^= 1
            break
    print("[RIPAK] Appel de kiv_send avec un message de taille : %d" % len(msg), flush=True)
    print("[RIPAK] Appel de kiv_send valeur de retour : %d" % len(msg), flush=True)
sys.exit(0)
