"""One fast exchange of kiv-lab-side's two sides (level 2, 5 ms period; the
server loses 40 % of its datagrams, seeded; the client loses a scripted
list of its own and delays one): the records of the messages, the counters
and the datagram records of both sides agree with each other and with what
crossed the loopback. A side whose UDP port is taken cannot run. Holds the
fixed UDP ports (RESOURCE_LOCK udp_ports)."""

from __future__ import annotations

import collections
import json
import os
import socket
import subprocess
import sys
import tempfile
import time
import unittest

SIDE = os.environ.get("KIV_LAB_SIDE", "")
MESSAGES = 40
SIZES = (4, 60)
DROPPED = [2, 5, 6, 11, 17, 18, 19]
DROP_LIST = "2,5-6,11,17-19"
DELAYED, DELAY_US = 3, 2000
COMMON = ["--level", "2", "--period", "5ms", "--debug", "0"]
COUNTER_NAMES = ["datagrams_sent", "datagrams_dropped", "pdus_received", "wait_rounds", "silent_rounds", "resends",
                 "good_acks", "wrong_pdus", "syn_acks_during_data", "losses_accepted", "losses_refused",
                 "syn_resends", "syn_acks_answered", "not_syn_ack_during_open", "new_data", "repeated_data",
                 "unexpected", "acks_sent", "syn_repeats", "syn_ack_resends", "queued"]


def wait_for_text(path: str, text: str, proc: subprocess.Popen, seconds: float) -> bool:
    end = time.monotonic() + seconds
    while time.monotonic() < end and proc.poll() is None:
        if os.path.exists(path):
            with open(path) as f:
                if text in f.read():
                    return True
        time.sleep(0.01)
    return False


def lines(path: str) -> list[str]:
    with open(path) as f:
        return f.read().splitlines()


def datagrams(path: str) -> list[tuple[int, str, int, str]]:
    """(time_us, event, number, hex) per line of a datagram record."""
    out = []
    for line in lines(path):
        t, event, number, hexbytes = line.split(" ")
        out.append((int(t), event, int(number), hexbytes))
    return out


class Exchange(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.path = {f"{side}.{ext}": os.path.join(cls.tmp.name, f"{side}.{ext}")
                    for side in ("client", "server") for ext in ("rec", "json", "dgr", "txt")}

        def files(side):
            return ["--records", cls.path[side + ".rec"], "--counters", cls.path[side + ".json"],
                    "--datagrams", cls.path[side + ".dgr"]]

        server = None
        try:
            with open(cls.path["server.txt"], "wb") as out:
                server = subprocess.Popen(
                    [SIDE, "server"] + COMMON + ["--loss", "40", "--seed", "7", "--stop-on-eof"] + files("server"),
                    stdin=subprocess.PIPE, stdout=out, stderr=subprocess.PIPE)
            if not wait_for_text(cls.path["server.rec"], "READY", server, 10):
                raise AssertionError("the server side did not start: %s" % server.stderr.read().decode())
            with open(cls.path["client.txt"], "wb") as out:
                cls.client = subprocess.run(
                    [SIDE, "client"] + COMMON + ["--drop", DROP_LIST, "--delay", "%d:%dus" % (DELAYED, DELAY_US),
                                                 "--messages", str(MESSAGES), "--size", "%d-%d" % SIZES,
                                                 "--content-seed", "9"] + files("client"),
                    stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.PIPE, timeout=60)
            server.stdin.close()  # the client has returned from its last send
            cls.server_status = server.wait(timeout=20)
            cls.server_stderr = server.stderr.read().decode()
        finally:
            if server is not None:
                if server.poll() is None:
                    server.kill()
                    server.wait()
                for f in (server.stdin, server.stderr):
                    f.close()

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def counters(self, side: str) -> dict:
        with open(self.path[side + ".json"]) as f:
            return json.load(f)

    def test_both_sides_end_with_0_and_say_nothing_on_stderr(self):
        self.assertEqual(self.client.returncode, 0, self.client.stderr)
        self.assertEqual(self.server_status, 0, self.server_stderr)
        self.assertEqual(self.client.stderr, b"")
        self.assertEqual(self.server_stderr, "")

    def test_every_message_sent_starts_with_its_index_and_arrives_once_in_order(self):
        client = lines(self.path["client.rec"])
        server = lines(self.path["server.rec"])
        self.assertEqual(client[0], "CONNECTED")
        self.assertEqual(server[:2], ["READY", "ACCEPTED"])
        sent = [line.split(" ") for line in client[1:]]
        self.assertEqual(len(sent), MESSAGES)
        for i, (tag, index, size, given_up, hexbytes) in enumerate(sent):
            self.assertEqual((tag, int(index), given_up), ("SENT", i, "0"))
            self.assertTrue(SIZES[0] <= int(size) <= SIZES[1])
            self.assertEqual(len(hexbytes), 2 * int(size))
            self.assertEqual(hexbytes[:8], i.to_bytes(4, "little").hex())
        received = [line.split(" ") for line in server[2:]]
        self.assertEqual([(r[0], int(r[1])) for r in received], [("RECV", i) for i in range(MESSAGES)])
        self.assertEqual([r[4] for r in received], [s[4] for s in sent])
        self.assertEqual([r[2] for r in received], [s[2] for s in sent])

    def test_counters_match_the_datagram_records(self):
        for side in ("client", "server"):
            with self.subTest(side):
                c = self.counters(side)
                self.assertEqual(c["side"], side)
                self.assertEqual(list(c["counters"]), COUNTER_NAMES)
                events = collections.Counter(d[1] for d in datagrams(self.path[side + ".dgr"]))
                n = c["counters"]
                # A delayed datagram is reported delayed, then sent when it leaves.
                self.assertEqual(n["datagrams_sent"], events["sent"] + events["dropped"])
                self.assertEqual(n["datagrams_dropped"], events["dropped"])
                self.assertEqual(n["pdus_received"], events["received"])
                self.assertEqual(c["kernel_drops"], 0)
                self.assertEqual(c["messages"], MESSAGES)
        client, server = self.counters("client"), self.counters("server")
        self.assertGreater(server["counters"]["datagrams_dropped"], 0, "40 % loss dropped nothing")
        self.assertEqual(server["counters"]["new_data"], MESSAGES)
        self.assertEqual(server["counters"]["queued"], MESSAGES)
        self.assertEqual(client["counters"]["good_acks"], MESSAGES)
        # No open at level 2: every wait round is one of the sends.
        self.assertEqual(client["rounds_in_send"], client["counters"]["wait_rounds"])
        open_start, open_end = client["open_us"]
        data_start, data_end = client["data_us"]
        self.assertTrue(open_start <= open_end <= data_start < data_end, (client["open_us"], client["data_us"]))
        self.assertGreaterEqual(data_end - data_start, client["rounds_in_send"] * 5000)
        self.assertIsNone(server["data_us"])
        self.assertIsNone(server["rounds_in_send"])
        self.assertLessEqual(server["open_us"][0], server["open_us"][1])

    def test_datagram_numbers_run_from_1_without_gap(self):
        for side in ("client", "server"):
            with self.subTest(side):
                record = datagrams(self.path[side + ".dgr"])
                handed = sorted(d[2] for d in record if d[1] in ("sent", "dropped"))
                self.assertEqual(handed, list(range(1, len(handed) + 1)))
                received = [d[2] for d in record if d[1] == "received"]
                self.assertEqual(received, list(range(1, len(received) + 1)))
                for t, _, _, hexbytes in record:
                    self.assertGreaterEqual(len(hexbytes), 30, "shorter than the 15 header bytes")

    def test_the_scripted_datagrams_are_dropped_and_no_other(self):
        record = datagrams(self.path["client.dgr"])
        sent = self.counters("client")["counters"]["datagrams_sent"]
        self.assertGreater(sent, DROPPED[-1])
        self.assertEqual([d[2] for d in record if d[1] == "dropped"], DROPPED)

    def test_the_delayed_datagram_leaves_later(self):
        record = datagrams(self.path["client.dgr"])
        third = [(t, event) for t, event, number, _ in record if number == DELAYED and event != "received"]
        self.assertEqual([event for _, event in third], ["delayed", "sent"])
        self.assertGreaterEqual(third[1][0] - third[0][0], DELAY_US)
        others = [event for _, event, number, _ in record if number != DELAYED]
        self.assertNotIn("delayed", others)

    def test_what_one_side_sent_the_other_received(self):
        # Every datagram that left the client reached the server (loopback,
        # no kernel drops), whole. (Their times are not compared: the core
        # notes a datagram sent once its send call has returned, and a busy
        # host may run the receiver first.)
        client = datagrams(self.path["client.dgr"])
        server = datagrams(self.path["server.dgr"])
        left = [d[3] for d in client if d[1] == "sent"]
        arrived = [d[3] for d in server if d[1] == "received"]
        self.assertEqual(collections.Counter(left), collections.Counter(arrived))
        # The client reads the server's acknowledgements in the order they
        # left, up to the last one it waited for (its payload-less header).
        acks = [d[3][:30] for d in sorted(server, key=lambda d: d[2]) if d[1] == "sent"]
        read = [d[3][:30] for d in client if d[1] == "received"]
        self.assertEqual(read, acks[:len(read)])


class TakenPort(unittest.TestCase):
    def test_a_side_whose_port_is_taken_exits_1_with_one_sentence(self):
        for side, port in (("server", 13484), ("client", 13485)):
            with self.subTest(side), socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as taken:
                taken.bind(("127.0.0.1", port))
                r = subprocess.run([SIDE, side, "--period", "5ms"], stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, timeout=20)
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stderr.count("\n"), 1, r.stderr)
                self.assertIn("UDP port %d" % port, r.stderr)


if __name__ == "__main__":
    if not os.access(SIDE, os.X_OK):
        print("SKIP: the lab's side program is not built (KIV_LAB_SIDE=%r)" % SIDE)
        sys.exit(77)
    unittest.main(verbosity=2)
