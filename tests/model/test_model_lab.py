"""The run model through the lab: real runs of the side program (each in a
network namespace of its own), scripted so that the outcome is known:
message fates with their causes, scripted events that never fired, late
arrivals from a delay the analysis is not told of, and a seeded run that
repeats exactly."""

from __future__ import annotations

import os
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lab"))

import labtools  # noqa: E402
from labtools import run_tests  # noqa: E402


class LabRuns(unittest.TestCase):
    def setUp(self):
        labtools.require_side()
        labtools.require_netns()
        self.tmp = tempfile.TemporaryDirectory(prefix="kiv-model-")
        self.addCleanup(self.tmp.cleanup)

    def run_clean(self, args, env=None, tries=3):
        """A run without late arrivals: a scripted outcome holds only when
        the machine ran both sides in time, so a run that met them is run
        again, as the sweep does."""
        for _ in range(tries):
            res, out = self.run_lab(args, env)
            if res["late_arrivals_total"] == 0:
                return res, out
        self.skipTest("%d runs in a row met late arrivals: the machine is too busy for this period" % tries)

    def run_lab(self, args, env=None):
        path = os.path.join(self.tmp.name, "run.json")
        proc = labtools.lab(args + ["--json", path], env=env)
        out, err = labtools.text(proc)
        self.assertEqual(proc.returncode, 0, err + out)
        import json
        with open(path) as f:
            return json.load(f), out

    def test_fates_causes_and_what_never_fired(self):
        # Level 3 without loss: after 8 acknowledged messages the ACK of the
        # ninth is dropped, so it is given up although delivered, and the
        # tenth carries the bit the server has just seen.
        res, out = self.run_clean(["--level", "3", "--loss", "0", "--period", "10ms", "--messages", "11",
                                 "--drop", "server:9", "--drop", "client:40", "--delay", "client:50:1ms"])
        self.assertEqual(res["message_fates"], {"delivered once": 9, "given up but delivered": 1,
                                                "sent but never delivered": 1})
        self.assertEqual([m["index"] for m in res["message_list"]], list(range(1, 12)))
        odd = [m for m in res["message_list"] if m["fate"] != "delivered once"]
        self.assertEqual([(m["index"], m["fate"], m["datagrams"]) for m in odd],
                         [(9, "given up but delivered", ["c9", "s9"]),
                          (10, "sent but never delivered", ["c10", "s10"])])
        self.assertIn("taken for a repeat of message 9", odd[1]["cause"])
        self.assertEqual(res["not_fired"], ["client drop 40 (the client sent 11 datagrams)",
                                            "client delay 50 (the client sent 11 datagrams)"])
        self.assertIn("    message 10: sent but never delivered: taken for a repeat of message 9", out)
        self.assertIn("  scripted but never fired: client drop 40", out)
        # Each word explained once, under its first use.
        for words in ("(a wait round:", "(a repeat:", "(given up:"):
            self.assertEqual(out.count(words), 1, words)

    def test_a_stale_ack_ends_a_newer_messages_round(self):
        # The ACK of message 1 is held 100 ms (two 40 ms rounds and a half:
        # half a round of margin either side, which a busy machine keeps);
        # message 3's data is dropped, and its round takes that old ACK,
        # which carries the bit message 3 awaits: message 3 is counted as
        # sent and never delivered, and message 4 is taken for a repeat.
        res, out = self.run_clean(["--level", "2", "--loss", "0", "--period", "40ms", "--messages", "5",
                                 "--delay", "server:1:100ms", "--drop", "client:4"])
        odd = [(m["index"], m["fate"], m["cause"]) for m in res["message_list"] if m["fate"] != "delivered once"]
        self.assertEqual(odd, [
            (3, "sent but never delivered", "the old ACK of message 1 ended its round; its data never reached the "
                                            "server"),
            (4, "sent but never delivered", "taken for a repeat of message 2, because the old ACK of message 1 "
                                            "ended message 3's round")])
        self.assertEqual(res["late_arrivals"], {"client": 0, "server": 0})
        self.assertEqual(res["not_fired"], [])

    def test_a_delay_the_analysis_is_not_told_of_is_a_late_arrival(self):
        # The server's second datagram (the ACK of message 2) leaves 100 ms
        # late, after the 40 ms round it answers has ended.
        args = ["--level", "2", "--loss", "0", "--period", "40ms", "--messages", "4", "--delay", "server:2:100ms"]
        _, out = self.run_clean(args)
        self.assertIn("no PDU came after the end of its round", out)
        untold, out = self.untold(args)
        # Counted under its sender, the server.
        self.assertEqual(untold["late_arrivals"], {"client": 0, "server": 1})
        self.assertEqual(untold["late_arrivals_total"], 1)
        self.assertRegex(out, r"late arrivals +1  sent by the client 0, by the server 1: ")
        # In the open as well: the first SYN-ACK held back past the SYN's round.
        args = ["--level", "4", "--loss", "0", "--period", "40ms", "--messages", "2", "--delay", "server:1:100ms"]
        self.run_clean(args)
        self.assertEqual(self.untold(args)[0]["late_arrivals"], {"client": 0, "server": 1})
        # The client's first data PDU held past its own round: the client's;
        # the ACK that answers it is not counted again.
        args = ["--level", "2", "--loss", "0", "--period", "40ms", "--messages", "3", "--delay", "client:1:100ms"]
        self.run_clean(args)
        self.assertEqual(self.untold(args)[0]["late_arrivals"], {"client": 1, "server": 0})

    def untold(self, args):
        """The run with its delays hidden from the analysis; the machine may
        add late arrivals of its own, so a run with more is run again."""
        for _ in range(3):
            res, out = self.run_lab(args, env={"KIV_LAB_UNTOLD_DELAYS": "1"})
            if res["late_arrivals_total"] <= 1:
                return res, out
        self.skipTest("three runs in a row met late arrivals of the machine's own")

    def test_a_seeded_run_without_timing_faults_repeats_exactly(self):
        # Level 3: loss on both sides, resends and given-up messages. (At
        # level 4 the SYN-ACK resender looks once a period, as the client's
        # rounds end: how many copies it sends can differ from run to run.)
        args = ["--level", "3", "--loss", "30", "--period", "10ms", "--messages", "12", "--seed", "7"]
        keys = ("messages", "delivered", "rounds", "message_fates", "message_list", "client", "server")
        seen = []
        for _ in range(2):
            # A run that met late arrivals is not the protocol's result:
            # it is run again, as the sweep does.
            res, _ = self.run_clean(args)
            seen.append({k: res[k] for k in keys})
        self.assertEqual(seen[0], seen[1])


if __name__ == "__main__":
    run_tests()
