"""Stop-and-wait's cost against the textbook: at level 2 with loss p on
both sides, a round succeeds when neither the data PDU nor its ACK is
lost, with chance q = (1-p)^2, independently of the other rounds, so the
rounds a message takes follow a geometric distribution of mean 1/q =
1/(1-p)^2 and variance (1-q)/q^2. The rounds per message of a run are the
mean of N such variables: its standard error is sqrt((1-q)/N)/q, and the
measured figure must lie within 4 standard errors of 1/q (at p = 0 the
variance is 0: exactly one round per message).

The figure holds only when no timeout is premature, i.e. when every ACK
arrives within the round of the PDU it answers: at a 25 ms period no ACK
is late (wrong_pdus, the ACKs of an earlier round taken later, stays 0),
even on a small machine; the test runs alone (RUN_SERIAL) so that other
tests do not take the CPU from its rounds.
Registered in the default preset only: sanitizer builds make rounds slow
and periods unreliable."""

from __future__ import annotations

import math
import tempfile
import unittest

import labtools

MESSAGES = 150
LOSSES = (0, 20, 50)
STANDARD_ERRORS = 4


class TextbookRounds(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        labtools.require_side()
        labtools.require_netns()
        cls.tmp = tempfile.TemporaryDirectory(prefix="kiv-lab-test-")
        runs = {"loss%d" % p: ["--level", "2", "--loss", str(p), "--period", "25ms", "--messages", str(MESSAGES),
                               "--size", "4-100", "--seed", "21"] for p in LOSSES}
        try:
            cls.res = labtools.run_in_parallel(runs, cls.tmp.name)
        finally:
            cls.tmp.cleanup()

    def test_rounds_per_message_match_one_over_one_minus_p_squared(self):
        for p in LOSSES:
            r = self.res["loss%d" % p]
            with self.subTest(loss=p):
                self.assertEqual(r["client"]["wrong_pdus"], 0, "a premature timeout: the figure does not hold")
                q = (1 - p / 100) ** 2
                self.assertAlmostEqual(r["theory_rounds_per_message"], 1 / q)
                se = math.sqrt((1 - q) / MESSAGES) / q
                measured = r["wait_rounds_per_message"]
                self.assertLessEqual(abs(measured - 1 / q), STANDARD_ERRORS * se + 1e-9,
                                     "%.3f rounds per message, textbook %.3f +- %.3f" % (measured, 1 / q,
                                                                                         STANDARD_ERRORS * se))
                self.assertEqual(r["delivered"], MESSAGES)
                self.assertEqual(r["rounds"], r["client"]["wait_rounds"])


if __name__ == "__main__":
    labtools.main()
