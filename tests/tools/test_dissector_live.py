"""The dissector on a real run: a level-4 exchange of two lines between the
lab's two sides (20 ms period, 50 % loss), captured on lo."""

from __future__ import annotations

import os
import tempfile
import unittest

import kivtools
from kivdiagram import exchange

FIELDS = ["frame.number", "udp.srcport", "_ws.col.Protocol", "_ws.col.Info", "kivtcp.srcport", "kivtcp.dstport",
          "kivtcp.len", "_ws.expert.message"]


class LiveCapture(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        common = ["--level", "4", "--period", "20ms", "--loss", "50", "--debug", "1"]
        out = cls.dir.name
        try:
            cls.run_result = exchange.run(
                out, [kivtools.SIDE, "server"] + common + ["--records", os.path.join(out, "server.rec")],
                [kivtools.SIDE, "client"] + common + ["--records", os.path.join(out, "client.rec")],
                b"hello\nworld\n", client_timeout=60, linger=0.1)
        except exchange.CaptureNotPermitted as e:
            cls.dir.cleanup()
            raise unittest.SkipTest("capturing on lo is not permitted here: %s" % e)
        cls.rows = kivtools.fields(cls.run_result.capture, FIELDS)

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def sent_by(self, udp_port):
        return [r for r in self.rows if r["udp.srcport"] == str(udp_port)]

    def test_the_run_went_through(self):
        self.assertEqual(self.run_result.client_status, 0)
        with open(os.path.join(self.dir.name, "server.rec")) as f:
            received = [line.split()[-1] for line in f if line.startswith("RECV")]
        self.assertEqual(received, [b"hello\n\0".hex(), b"world\n\0".hex()])

    def test_every_datagram_is_a_whole_pdu(self):
        self.assertGreaterEqual(len(self.rows), 5)
        for r in self.rows:
            with self.subTest(frame=r["frame.number"]):
                self.assertEqual(r["_ws.col.Protocol"], "KIV-TCP")
                self.assertNotIn("Malformed", r["_ws.col.Info"])
                self.assertEqual(r["_ws.expert.message"], "")
                self.assertNotEqual(r["kivtcp.len"], "")

    def test_protocol_ports_follow_the_sides(self):
        for r in self.sent_by(kivtools.CLIENT_UDP):
            self.assertEqual((r["kivtcp.srcport"], r["kivtcp.dstport"]), ("0", "1234"))
        for r in self.sent_by(kivtools.SERVER_UDP):
            self.assertEqual((r["kivtcp.srcport"], r["kivtcp.dstport"]), ("1234", "0"))

    def test_handshake_then_data(self):
        infos = [(r["udp.srcport"], r["_ws.col.Info"]) for r in self.rows]
        c, s = str(kivtools.CLIENT_UDP), str(kivtools.SERVER_UDP)

        def first(item, after=-1):
            for n in range(after + 1, len(infos)):
                if infos[n] == item:
                    return n
            self.fail("%s not found after frame %d in %s" % (item, after + 1, infos))

        self.assertEqual(infos[0], (c, "SYN seq=0"), "the capture starts with the SYN")
        synack = first((s, "SYN-ACK seq=0 ack=0"))
        ack = first((c, "ACK ack=0"), synack)
        hello = first((c, 'DATA seq=0 len=7 "hello"'), ack)
        hello_ack = first((s, "ACK ack=0"), hello)
        world = first((c, 'DATA seq=1 len=7 "world"'), hello_ack)
        first((s, "ACK ack=1"), world)


if __name__ == "__main__":
    kivtools.main(requires=["tshark", "dumpcap"], needs_side=True)
