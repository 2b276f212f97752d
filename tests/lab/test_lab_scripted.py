"""Scripted loss: each case drops exactly the datagrams it names (numbered
from 1 on each side over every PDU that side sends) and nothing else (the
other side at loss 0), at a 100 ms period, far above a round trip on the
loopback even on a small, busy machine, so that every PDU arrives in the
round it was sent in (the cases run side by side: the whole takes about
as long as the longest, 13 rounds). A run that met a late arrival all the
same (a side not scheduled for a whole period) is run again.

At levels 2 and 3 the whole exchange follows from the protocol, and every
count is exact. Without an open, the client's datagram k is the k-th data
PDU (first emissions and resends in order) and the server's datagram k is
the k-th acknowledgement. A fresh loss window refuses to give a message up
until 8 of the last 10 were acknowledged: at level 3 a message's first
silent round after 8 clean messages is given up.

At level 4 the SYN-ACK resender runs on its own clock, so its copies race
with the client's rounds; those cases assert only what that race cannot
change."""

from __future__ import annotations

import tempfile
import unittest

import labtools

CLIENT = ("datagrams_sent", "datagrams_dropped", "pdus_received", "wait_rounds", "silent_rounds", "resends",
          "good_acks", "wrong_pdus", "syn_acks_during_data", "losses_accepted", "losses_refused")
SERVER = ("datagrams_sent", "datagrams_dropped", "pdus_received", "new_data", "repeated_data", "unexpected",
          "acks_sent", "queued")
RESULTS = ("delivered", "duplicates_delivered", "out_of_order", "corrupted", "reported_sent_not_delivered",
           "rounds")

# name: (level, messages, drops, client counters, server counters, results);
# every counter of CLIENT, SERVER and RESULTS that a case leaves out is 0.
EXACT = {
    # Round 1 silent, the data resent and acknowledged in round 2.
    "l2 first data PDU lost": (
        2, 3, ["client:1"],
        dict(datagrams_sent=4, datagrams_dropped=1, pdus_received=3, wait_rounds=4, silent_rounds=1, resends=1,
             good_acks=3),
        dict(datagrams_sent=3, pdus_received=3, new_data=3, acks_sent=3, queued=3),
        dict(delivered=3, rounds=4)),
    # Delivered at once; the resend is a repeat, acknowledged again only.
    "l2 first ACK lost": (
        2, 3, ["server:1"],
        dict(datagrams_sent=4, pdus_received=3, wait_rounds=4, silent_rounds=1, resends=1, good_acks=3),
        dict(datagrams_sent=4, datagrams_dropped=1, pdus_received=4, new_data=3, repeated_data=1, acks_sent=4,
             queued=3),
        dict(delivered=3, rounds=4)),
    # Message 2 (datagram 2) and its first resend (3) lost: two silent rounds.
    "l2 a data PDU and its resend lost": (
        2, 3, ["client:2-3"],
        dict(datagrams_sent=5, datagrams_dropped=2, pdus_received=3, wait_rounds=5, silent_rounds=2, resends=2,
             good_acks=3),
        dict(datagrams_sent=3, pdus_received=3, new_data=3, acks_sent=3, queued=3),
        dict(delivered=3, rounds=5)),
    # Message 1's ACK lost, then its resend: the second resend is a repeat.
    "l2 an ACK then the resend lost": (
        2, 3, ["server:1", "client:2"],
        dict(datagrams_sent=5, datagrams_dropped=1, pdus_received=3, wait_rounds=5, silent_rounds=2, resends=2,
             good_acks=3),
        dict(datagrams_sent=4, datagrams_dropped=1, pdus_received=4, new_data=3, repeated_data=1, acks_sent=4,
             queued=3),
        dict(delivered=3, rounds=5)),
    # A fresh window refuses: as at level 2, and the refusal counted.
    "l3 a loss refused (data lost)": (
        3, 3, ["client:1"],
        dict(datagrams_sent=4, datagrams_dropped=1, pdus_received=3, wait_rounds=4, silent_rounds=1, resends=1,
             good_acks=3, losses_refused=1),
        dict(datagrams_sent=3, pdus_received=3, new_data=3, acks_sent=3, queued=3),
        dict(delivered=3, rounds=4)),
    "l3 a loss refused (ACK lost)": (
        3, 3, ["server:1"],
        dict(datagrams_sent=4, pdus_received=3, wait_rounds=4, silent_rounds=1, resends=1, good_acks=3,
             losses_refused=1),
        dict(datagrams_sent=4, datagrams_dropped=1, pdus_received=4, new_data=3, repeated_data=1, acks_sent=4,
             queued=3),
        dict(delivered=3, rounds=4)),
    # After 8 clean messages the 9th's data is lost and the message given
    # up; the 10th carries the same bit, which the server still expects.
    "l3 a loss accepted (data lost)": (
        3, 10, ["client:9"],
        dict(datagrams_sent=10, datagrams_dropped=1, pdus_received=9, wait_rounds=10, silent_rounds=1,
             good_acks=9, losses_accepted=1),
        dict(datagrams_sent=9, pdus_received=9, new_data=9, acks_sent=9, queued=9),
        dict(delivered=9, reported_sent_not_delivered=1, rounds=10)),
    # The 9th is delivered but its ACK lost and the message given up: the
    # sender keeps its bit, so the server takes the 10th for a repeat and
    # acknowledges it without delivering it; the sender counts it a success.
    "l3 a loss accepted (ACK lost): the next message taken for a repeat": (
        3, 10, ["server:9"],
        dict(datagrams_sent=10, pdus_received=9, wait_rounds=10, silent_rounds=1, good_acks=9, losses_accepted=1),
        dict(datagrams_sent=10, datagrams_dropped=1, pdus_received=10, new_data=9, repeated_data=1, acks_sent=10,
             queued=9),
        dict(delivered=9, reported_sent_not_delivered=1, rounds=10)),
    # Messages 9, 10 and 11 given up (the window's ones: 8, 8, then 7);
    # with 7 ones the 12th is refused, resent (datagram 13) and delivered.
    "l3 three losses accepted, the fourth refused": (
        3, 12, ["client:9-12"],
        dict(datagrams_sent=13, datagrams_dropped=4, pdus_received=9, wait_rounds=13, silent_rounds=4, resends=1,
             good_acks=9, losses_accepted=3, losses_refused=1),
        dict(datagrams_sent=9, pdus_received=9, new_data=9, acks_sent=9, queued=9),
        dict(delivered=9, reported_sent_not_delivered=3, rounds=13)),
}

# Level 4, 3 messages: name -> (drops, check(test, result)). The client's
# datagram 1 is its SYN, the server's datagram 1 its first SYN-ACK.
def _syn_lost(t, r):
    # Nothing reached the server in round 1: exactly one SYN resent, and
    # the server saw one SYN only.
    t.assertEqual(r["client"]["syn_resends"], 1)
    t.assertEqual(r["server"]["syn_repeats"], 0)


def _syn_ack_lost(t, r):
    # Whatever answers the open, the client answered a SYN-ACK.
    t.assertGreaterEqual(r["client"]["syn_acks_answered"], 1)


def _open_ack_lost(t, r):
    # The server stays opening until a SYN-ACK copy is answered again.
    c = r["client"]
    t.assertGreaterEqual(c["syn_acks_answered"] + c["syn_acks_during_data"], 2)


LEVEL4 = {
    "l4 SYN lost": (["client:1"], dict(client=1, server=0), _syn_lost),
    "l4 first SYN-ACK lost": (["server:1"], dict(client=0, server=1), _syn_ack_lost),
    "l4 ACK of the open lost": (["client:2"], dict(client=1, server=0), _open_ack_lost),
}


def args_for(level: int, messages: int, drops: list[str]) -> list[str]:
    out = ["--level", str(level), "--loss", "0", "--seed", "3", "--period", "100ms", "--messages",
           str(messages), "--size", "4-64"]
    for d in drops:
        out += ["--drop", d]
    return out


class ScriptedLoss(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        labtools.require_side()
        labtools.require_netns()
        cls.tmp = tempfile.TemporaryDirectory(prefix="kiv-lab-test-")
        runs = {"case%d" % i: args_for(level, n, drops) for i, (level, n, drops, *_) in enumerate(EXACT.values())}
        runs.update({"l4case%d" % i: args_for(4, 3, drops) for i, (drops, *_) in enumerate(LEVEL4.values())})
        try:
            cls.res = labtools.run_in_parallel(runs, cls.tmp.name)
        finally:
            cls.tmp.cleanup()

    def test_levels_2_and_3_exact_counts(self):
        for i, (name, (level, n, drops, client, server, results)) in enumerate(EXACT.items()):
            r = self.res["case%d" % i]
            with self.subTest(name):
                self.assertEqual(r["loss"], {side: None if any(d.startswith(side) for d in drops) else 0
                                             for side in ("client", "server")})
                self.assertEqual({k: r["client"][k] for k in CLIENT}, {k: client.get(k, 0) for k in CLIENT})
                self.assertEqual({k: r["server"][k] for k in SERVER}, {k: server.get(k, 0) for k in SERVER})
                self.assertEqual({k: r[k] for k in RESULTS}, {k: results.get(k, 0) for k in RESULTS})
                self.assertEqual(r["messages"], n)

    def test_level_4_what_the_resender_cannot_change(self):
        for i, (name, (drops, dropped, check)) in enumerate(LEVEL4.items()):
            r = self.res["l4case%d" % i]
            with self.subTest(name):
                # Every message delivered once and acknowledged, none lost,
                # exactly the scripted datagrams dropped.
                self.assertEqual((r["delivered"], r["duplicates_delivered"], r["out_of_order"], r["corrupted"],
                                  r["reported_sent_not_delivered"]), (3, 0, 0, 0, 0))
                self.assertEqual(r["client"]["good_acks"], 3)
                self.assertEqual({side: r[side]["datagrams_dropped"] for side in ("client", "server")}, dropped)
                self.assertGreaterEqual(r["rounds"], 3)
                self.assertEqual(r["server"]["new_data"], 3)
                check(self, r)


if __name__ == "__main__":
    labtools.main()
