#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets (fuzz/corpus/<target>/).

decode: the datagrams of the protocol's own exchanges, as they travel
        (15-byte little-endian header, then the payload).
intake: the input layout of intake_fuzzer.cpp: a level, debug, a socket
        table, then the PDUs the server's intake receives in those exchanges.
Run it from anywhere; it rewrites the files it owns and nothing else."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
NONE = 0xFFFFFFFF
SERVER_PORT = 1234   # the server socket's protocol port
CLIENT_PORT = 0      # the client never binds


def header(sp, dp, seq, ack_num, syn, ack, fin=0):
    return struct.pack('<HHIIBBB', sp, dp, seq, ack_num, syn, ack, fin)


# Client -> server
SYN = header(CLIENT_PORT, SERVER_PORT, 0, NONE, 1, 0)
ACK_OPEN = header(CLIENT_PORT, SERVER_PORT, NONE, 0, 0, 1)


def data(seq, text):
    return header(CLIENT_PORT, SERVER_PORT, seq, NONE, 0, 0) + text


# Server -> client
SYN_ACK = header(SERVER_PORT, CLIENT_PORT, 0, 0, 1, 1)


def ack(seq):
    return header(SERVER_PORT, CLIENT_PORT, NONE, seq, 0, 1)


LINE = b'abc\n\0'
EMPTY_LINE = b'\n\0'
LONG_LINE = b'x' * 999 + b'\0'       # a line longer than 999 characters, first part
FULL = bytes(range(256)) * 5 + b'y' * 205  # 1485 payload bytes: a 1500-byte datagram

DECODE = {
    'syn': SYN,
    'syn_ack': SYN_ACK,
    'ack_open': ACK_OPEN,
    'data0_line': data(0, LINE),
    'data1_empty_line': data(1, EMPTY_LINE),
    'data0_long_line': data(0, LONG_LINE),
    'data1_no_terminator': data(1, b'end'),
    'data0_1500_bytes': data(0, FULL),
    'ack0': ack(0),
    'ack1': ack(1),
}

IDLE, CLOSED, SYN_SENT, SYN_RECEIVED, ESTABLISHED, CLOSING, ACCEPTING, WAITING = range(8)
VERSION_INDEX = {1: 0, 2: 1, 3: 2, 4: 3}


def intake(version, debug, records, pdus, full_table=False):
    shape = (len(records) - 1) | (0x80 if full_table else 0)
    out = bytes([VERSION_INDEX[version], debug, shape])
    for state, port, expected_bit in records:
        out += struct.pack('<BHb', state, port, expected_bit)
    for pdu in pdus:
        out += pdu[:15] + struct.pack('<H', len(pdu) - 15) + pdu[15:]
    return out


UNKNOWN_PORT = data(0, LINE)[:2] + struct.pack('<H', 4321) + data(0, LINE)[4:]

INTAKE = {
    # The open, a lost ACK (SYN repeated), then data with a repeat.
    'level4_open_and_data': intake(4, 1, [(ACCEPTING, SERVER_PORT, 0)],
                                   [SYN, SYN, ACK_OPEN, ACK_OPEN, data(0, LINE), data(0, LINE), data(1, EMPTY_LINE)]),
    # Data that reaches the socket before the open ends is unexpected.
    'level4_data_before_ack': intake(4, 0, [(ACCEPTING, SERVER_PORT, 0)],
                                     [SYN, data(0, LINE), ACK_OPEN, data(0, LINE)]),
    'level2_stop_and_wait': intake(2, 1, [(ESTABLISHED, SERVER_PORT, 0)],
                                   [data(0, LINE), data(0, LINE), data(1, LONG_LINE), data(0, FULL)]),
    'level3_with_unknown_port': intake(3, 0, [(ESTABLISHED, SERVER_PORT, 0)],
                                       [data(0, LINE), UNKNOWN_PORT, data(1, b'end')]),
    'level1_everything_delivered': intake(1, 1, [(ESTABLISHED, SERVER_PORT, 0)],
                                          [data(0, LINE), UNKNOWN_PORT, SYN, ACK_OPEN]),
    # Two sockets on one port (the first wins), the rest of the table in use.
    'level4_full_table': intake(4, 1, [(ACCEPTING, SERVER_PORT, 0), (ESTABLISHED, SERVER_PORT, 0), (WAITING, 5, 0)],
                                [SYN, ACK_OPEN, data(0, LINE), header(CLIENT_PORT, 0, 0, NONE, 0, 0) + LINE],
                                full_table=True),
}


def write(target, seeds):
    d = os.path.join(HERE, 'corpus', target)
    os.makedirs(d, exist_ok=True)
    for name, blob in seeds.items():
        with open(os.path.join(d, name), 'wb') as f:
            f.write(blob)


if __name__ == '__main__':
    write('decode', DECODE)
    write('intake', INTAKE)
