"""The engine's counters against what the same run printed and recorded, at
levels 2, 3 and 4 with random loss (50 %, 60 messages, 10 ms periods, with --keep):
every counter that has a trace line equals the number of those lines; the
datagram counters equal the datagram records; the rounds add up; and the
results agree with the records."""

from __future__ import annotations

import os
import tempfile
import unittest

import labtools

LEVELS = (2, 3, 4)
MESSAGES = 60


class CountersAgainstTraces(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        labtools.require_side()
        labtools.require_netns()
        cls.tmp = tempfile.TemporaryDirectory(prefix="kiv-lab-test-")
        runs = {"level%d" % level: ["--level", str(level), "--loss", "50", "--period", "10ms", "--messages",
                                    str(MESSAGES), "--size", "4-200", "--seed", str(10 + level), "--keep",
                                    os.path.join(cls.tmp.name, "level%d" % level)]
                for level in LEVELS}
        try:
            cls.res = labtools.run_in_parallel(runs, cls.tmp.name)
        except BaseException:
            cls.tmp.cleanup()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def kept(self, level: int) -> str:
        return os.path.join(self.tmp.name, "level%d" % level)

    def test_every_counter_with_a_trace_line_equals_its_lines(self):
        for level in LEVELS:
            keep = self.kept(level)
            traces = {side: labtools.read_text(os.path.join(keep, side + ".txt")) for side in ("client", "server")}
            res = self.res["level%d" % level]
            for name, (side, line) in labtools.TRACE_LINES.items():
                for who in ((side,) if side else ("client", "server")):
                    with self.subTest(level=level, counter=name, side=who):
                        self.assertEqual(res[who][name], labtools.count_line(traces[who], line))

    def test_datagram_counters_equal_the_datagram_records(self):
        for level in LEVELS:
            keep = self.kept(level)
            for side in ("client", "server"):
                with self.subTest(level=level, side=side):
                    events = labtools.datagram_events(os.path.join(keep, side + ".dgr"))
                    c = self.res["level%d" % level][side]
                    handed = set(events.get("sent", [])) | set(events.get("dropped", []))
                    self.assertEqual(c["datagrams_sent"], len(handed))
                    self.assertEqual(sorted(handed), list(range(1, len(handed) + 1)))
                    self.assertEqual(c["datagrams_dropped"], len(events.get("dropped", [])))
                    self.assertEqual(c["pdus_received"], len(events.get("received", [])))

    def test_rounds_add_up(self):
        for level in LEVELS:
            with self.subTest(level=level):
                res = self.res["level%d" % level]
                c, s = res["client"], res["server"]
                # Every round that brought a PDU is counted once by what it brought.
                self.assertEqual(c["wait_rounds"] - c["silent_rounds"],
                                 c["good_acks"] + c["wrong_pdus"] + c["syn_acks_during_data"]
                                 + c["syn_acks_answered"] + c["not_syn_ack_during_open"])
                # A silent round resends, gives up, resends the SYN or (level 4,
                # once) ends an open that is established.
                self.assertEqual(c["silent_rounds"], c["resends"] + c["losses_accepted"] + c["syn_resends"]
                                 + (1 if level == 4 else 0))
                # From level 3 each resend follows a refused loss.
                self.assertEqual(c["losses_refused"], c["resends"] if level >= 3 else 0)
                self.assertEqual(c["good_acks"] + c["losses_accepted"], MESSAGES)
                self.assertEqual(s["acks_sent"], s["new_data"] + s["repeated_data"])
                self.assertEqual(s["queued"], s["new_data"])
                # The server's reception thread takes everything that arrives
                # before its quiet time ends.
                self.assertEqual(s["pdus_received"] + s["kernel_drops"],
                                 c["datagrams_sent"] - c["datagrams_dropped"])
                self.assertLessEqual(c["pdus_received"], s["datagrams_sent"] - s["datagrams_dropped"])
                if level < 4:
                    self.assertEqual(res["rounds"], c["wait_rounds"])
                else:
                    # The open takes two rounds at least: the SYN-ACK's, then a silent one.
                    self.assertLessEqual(res["rounds"], c["wait_rounds"] - 2)
                    self.assertGreaterEqual(c["syn_acks_answered"], 1)

    def test_results_agree_with_the_records(self):
        for level in LEVELS:
            with self.subTest(level=level):
                res = self.res["level%d" % level]
                self.assertEqual(res["messages"], MESSAGES)
                self.assertEqual(res["duplicates_delivered"], 0)
                self.assertEqual(res["out_of_order"], 0)
                self.assertEqual(res["corrupted"], 0)
                self.assertEqual(res["delivered"], res["server"]["new_data"])
                if level >= 3:
                    # Only a given-up message (or, when its data had arrived,
                    # the next one, taken for a repeat) never reaches the
                    # application; with 50 % loss some are given up.
                    self.assertGreaterEqual(res["client"]["losses_accepted"], 1)
                    self.assertEqual(res["delivered"] + res["reported_sent_not_delivered"], MESSAGES)
                else:
                    self.assertEqual((res["delivered"], res["reported_sent_not_delivered"]), (MESSAGES, 0))
                self.assertAlmostEqual(res["delivered_share"], res["delivered"] / MESSAGES)
                self.assertAlmostEqual(res["floor_s"], res["rounds"] * 0.010)
                self.assertGreater(res["wall_s"], res["floor_s"])


if __name__ == "__main__":
    labtools.main()
