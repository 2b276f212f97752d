"""The KIV-TCP dissector, checked field by field on captures written here:
every kind of PDU the protocol sends, odd but well-formed PDUs, and
datagrams too short to hold a header."""

from __future__ import annotations

import os
import tempfile
import unittest
import xml.etree.ElementTree as ET

import kivtools
from kivtools import CLIENT_UDP, NONE, SERVER_UDP, header

C2S = (CLIENT_UDP, SERVER_UDP)
S2C = (SERVER_UDP, CLIENT_UDP)

FIELDS = ["_ws.col.Protocol", "kivtcp.srcport", "kivtcp.dstport", "kivtcp.seq", "kivtcp.ack", "kivtcp.flags.syn",
          "kivtcp.flags.ack", "kivtcp.flags.fin", "kivtcp.len", "kivtcp.payload", "_ws.col.Info"]


def pdu(name, ports, data, info, **expect):
    return {"name": name, "ports": ports, "data": data, "info": info, "expect": expect}


# Well-formed PDUs: what each field holds and what the Info column says.
CASES = [
    pdu("SYN of the client", C2S, header(0, 1234, 0, NONE, 1, 0), "SYN seq=0",
        srcport="0", dstport="1234", seq="0", ack="4294967295", syn="1", ackflag="0", fin="0", len="0", payload=""),
    pdu("SYN-ACK of the server", S2C, header(1234, 0, 0, 0, 1, 1), "SYN-ACK seq=0 ack=0",
        srcport="1234", dstport="0", seq="0", ack="0", syn="1", ackflag="1", fin="0", len="0"),
    pdu("ACK of the open", C2S, header(0, 1234, NONE, 0, 0, 1), "ACK ack=0",
        seq="4294967295", ack="0", syn="0", ackflag="1", len="0"),
    pdu("ACK of data with bit 1", S2C, header(1234, 0, NONE, 1, 0, 1), "ACK ack=1",
        srcport="1234", dstport="0", ack="1", ackflag="1"),
    pdu("data as the text client sends a line", C2S, header(0, 1234, 0, NONE, 0, 0) + b"hello\n\0",
        'DATA seq=0 len=7 "hello"', seq="0", ack="4294967295", syn="0", ackflag="0", fin="0", len="7",
        payload="68656c6c6f0a00"),
    pdu("data with bytes after the zero byte", C2S, header(0, 1234, 1, NONE, 0, 0) + b"hi\0xy",
        'DATA seq=1 len=5 "hi"', seq="1", len="5", payload="6869007879"),
    pdu("data without payload", C2S, header(0, 1234, 0, NONE, 0, 0), "DATA seq=0 len=0", len="0", payload=""),
    pdu("data without a zero byte", C2S, header(0, 1234, 1, NONE, 0, 0) + b"abc", 'DATA seq=1 len=3 "abc"',
        len="3", payload="616263"),
    pdu("an empty line: line end and zero byte", C2S, header(0, 1234, 0, NONE, 0, 0) + b"\n\0",
        'DATA seq=0 len=2 ""', len="2"),
    pdu("control bytes, quotes and backslashes escaped", C2S,
        header(0, 1234, 0, NONE, 0, 0) + b'a\tb"c\\d\x01\n\0', 'DATA seq=0 len=10 "a\\tb\\"c\\\\d\\x01"'),
    pdu("UTF-8 kept, bytes that are no UTF-8 escaped", C2S,
        header(0, 1234, 0, NONE, 0, 0) + "été".encode() + b"\xff\xc3\n\0", 'DATA seq=0 len=9 "été\\xff\\xc3"'),
    pdu("a long line cut in the Info column", C2S, header(0, 1234, 1, NONE, 0, 0) + b"x" * 998 + b"\n\0",
        'DATA seq=1 len=1000 "' + "x" * 40 + '..."', len="1000"),
    pdu("a SYN-ACK with a payload shows it", S2C, header(1234, 0, 0, 0, 1, 1) + b"ab\0",
        'SYN-ACK seq=0 ack=0 len=3 "ab"', len="3"),
    pdu("FIN set", C2S, header(0, 1234, 0, NONE, 0, 0, 1), "DATA seq=0 len=0 FIN", fin="1"),
    pdu("numbers other than 0, 1 and none", C2S, header(65535, 7, 4294967294, 123456, 0, 1),
        "ACK seq=4294967294 ack=123456", srcport="65535", dstport="7", seq="4294967294", ack="123456"),
    pdu("SYN flag byte 2: kept as sent, not taken as set", C2S, header(0, 1234, 0, NONE, 2, 0), "DATA seq=0 len=0",
        syn="2"),
    pdu("ACK flag byte 255", S2C, header(1234, 0, NONE, 0, 0, 255), "DATA ack=0 len=0", ackflag="255"),
]

# Datagrams shorter than the header.
SHORT = [b"", b"\x01", header(0, 1234, 0, NONE, 1, 0)[:14], b"\x00\x00\xd2\x04\x00\x00\x00\x00"]

_KEYS = {"srcport": "kivtcp.srcport", "dstport": "kivtcp.dstport", "seq": "kivtcp.seq", "ack": "kivtcp.ack",
         "syn": "kivtcp.flags.syn", "ackflag": "kivtcp.flags.ack", "fin": "kivtcp.flags.fin", "len": "kivtcp.len",
         "payload": "kivtcp.payload"}


class Captures(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        cls.good = os.path.join(cls.dir.name, "good.pcap")
        cls.short = os.path.join(cls.dir.name, "short.pcap")
        kivtools.write_pcap(cls.good, [(c["ports"][0], c["ports"][1], c["data"]) for c in CASES])
        kivtools.write_pcap(cls.short, [(CLIENT_UDP, SERVER_UDP, d) for d in SHORT])

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()


class Fields(Captures):
    def test_each_pdu_field_by_field(self):
        rows = kivtools.fields(self.good, FIELDS)
        self.assertEqual(len(rows), len(CASES))
        for case, row in zip(CASES, rows):
            with self.subTest(case["name"]):
                self.assertEqual(row["_ws.col.Protocol"], "KIV-TCP")
                self.assertEqual(row["_ws.col.Info"], case["info"])
                for key, want in case["expect"].items():
                    self.assertEqual(row[_KEYS[key]], want, key)
                # The length is there on every PDU, and it is the payload's.
                self.assertEqual(row["kivtcp.len"], str(len(case["data"]) - 15))

    def test_filters_select_by_field(self):
        def frames(flt):
            return [int(r["frame.number"]) for r in kivtools.fields(self.good, ["frame.number"], ["-Y", flt])]

        syn = [n + 1 for n, c in enumerate(CASES) if c["data"][12] == 1]
        self.assertEqual(frames("kivtcp.flags.syn == 1"), syn)
        no_ack = [n + 1 for n, c in enumerate(CASES) if c["data"][8:12] == b"\xff" * 4]
        self.assertEqual(frames("kivtcp.ack == 0xffffffff"), no_ack)
        self.assertEqual(frames('kivtcp.payload contains "hello"'), [5])
        self.assertEqual(frames("kivtcp.len > 100"), [12])
        self.assertEqual(frames("kivtcp.dstport == 1234 && kivtcp.flags.ack == 1"),
                         [n + 1 for n, c in enumerate(CASES)
                          if c["data"][2:4] == b"\xd2\x04" and c["data"][13] == 1])

    def test_flag_bytes_other_than_0_and_1_get_a_warning(self):
        rows = kivtools.fields(self.good, ["_ws.expert.severity", "_ws.expert.group", "_ws.expert.message"])
        for case, row in zip(CASES, rows):
            with self.subTest(case["name"]):
                odd = [name for name, b in zip(("SYN", "ACK", "FIN"), case["data"][12:15]) if b > 1]
                if odd:
                    self.assertEqual(int(row["_ws.expert.severity"]), kivtools.PI_WARN)
                    self.assertEqual(int(row["_ws.expert.group"]), kivtools.PI_PROTOCOL)
                    self.assertIn("%s flag byte is %d" % (odd[0], case["data"][12 + ("SYN", "ACK", "FIN").index(
                        odd[0])]), row["_ws.expert.message"])
                else:
                    self.assertEqual(row["_ws.expert.severity"], "")


class Display(Captures):
    """What a person reads in the packet details."""

    def pdml(self, capture):
        return ET.fromstring(kivtools.tshark(["-r", capture, "-T", "pdml"]))

    def test_none_is_shown_as_none_and_the_value_kept(self):
        packets = self.pdml(self.good).findall("packet")
        for case, packet in zip(CASES, packets):
            for name, off in (("kivtcp.seq", 4), ("kivtcp.ack", 8)):
                with self.subTest(case["name"], field=name):
                    field = packet.find(".//field[@name='%s']" % name)
                    value = int.from_bytes(case["data"][off:off + 4], "little")
                    self.assertEqual(int(field.get("show")), value)
                    if value == NONE:
                        self.assertIn(": none", field.get("showname"))
                    else:
                        self.assertTrue(field.get("showname").endswith(": %d" % value), field.get("showname"))

    def test_payload_shows_its_text_up_to_the_zero_byte(self):
        packets = self.pdml(self.good).findall("packet")
        want = {5: '"hello\\n"', 6: '"hi"', 8: '"abc"', 11: '"été\\xff\\xc3\\n"'}
        for frame, text in want.items():
            with self.subTest(frame=frame):
                field = packets[frame - 1].find(".//field[@name='kivtcp.payload']")
                self.assertIn(text, field.get("showname"))
        self.assertIsNone(packets[6].find(".//field[@name='kivtcp.payload']"), "no payload, no payload field")

    def test_detail_view_has_no_error_for_valid_pdus(self):
        text = kivtools.tshark(["-r", self.good, "-V"])
        self.assertEqual(text.count("KIV-TCP, "), len(CASES))
        self.assertNotIn("Malformed", text)
        self.assertNotIn("Dissector bug", text)


class Short(Captures):
    def test_short_datagrams_are_malformed(self):
        rows = kivtools.fields(self.short, ["_ws.col.Protocol", "_ws.col.Info", "_ws.expert.severity",
                                            "_ws.expert.group", "kivtcp.len", "kivtcp.srcport", "kivtcp.dstport",
                                            "kivtcp.seq"])
        self.assertEqual(len(rows), len(SHORT))
        for data, row in zip(SHORT, rows):
            with self.subTest(size=len(data)):
                self.assertEqual(row["_ws.col.Protocol"], "KIV-TCP")
                self.assertIn("Malformed", row["_ws.col.Info"])
                self.assertIn("(%d bytes" % len(data), row["_ws.col.Info"])
                self.assertEqual(int(row["_ws.expert.severity"]), kivtools.PI_ERROR)
                self.assertEqual(int(row["_ws.expert.group"]), kivtools.PI_MALFORMED)
                self.assertEqual(row["kivtcp.len"], "", "a datagram without a header has no payload length")
                # The fields that fit whole are decoded.
                self.assertEqual(row["kivtcp.srcport"] != "", len(data) >= 2)
                self.assertEqual(row["kivtcp.seq"] != "", len(data) >= 8)
        self.assertEqual(rows[3]["kivtcp.dstport"], "1234")

    def test_filter_finds_them(self):
        rows = kivtools.fields(self.short, ["frame.number"], ["-Y", "kivtcp && _ws.expert.severity == error"])
        self.assertEqual(len(rows), len(SHORT))


class Ports(unittest.TestCase):
    """Which datagrams are KIV-TCP: those of UDP ports 13484 and 13485, or
    of the ports the preference names."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.cap = os.path.join(self.dir.name, "ports.pcap")
        syn = header(0, 1234, 0, NONE, 1, 0)
        kivtools.write_pcap(self.cap, [(13485, 13484, syn), (13484, 40000, syn), (40000, 13485, syn),
                                       (5000, 5001, syn), (13000, 13999, syn)])

    def protocols(self, *prefs):
        extra = []
        for p in prefs:
            extra += ["-o", p]
        return [r["_ws.col.Protocol"] for r in kivtools.fields(self.cap, ["_ws.col.Protocol"], extra)]

    def test_ports(self):
        cases = [
            ((), ["KIV-TCP", "KIV-TCP", "KIV-TCP", "UDP", "UDP"]),
            (("kivtcp.ports:5001",), ["UDP", "UDP", "UDP", "KIV-TCP", "UDP"]),
            (("kivtcp.ports:13000-13100,5000",), ["UDP", "UDP", "UDP", "KIV-TCP", "KIV-TCP"]),
            (("kivtcp.ports:",), ["UDP"] * 5),
        ]
        for prefs, want in cases:
            with self.subTest(prefs=prefs):
                self.assertEqual(self.protocols(*prefs), want)


if __name__ == "__main__":
    kivtools.main(requires=["tshark"])
