"""The sweep's views of the runs' models: the table's columns, the points
with the runs that met late arrivals, the level-by-loss table, and the rerun
of a late run (its command here a stand-in that writes a result). No socket."""

from __future__ import annotations

import json
import os
import sys
import tempfile
import unittest

SOURCE_DIR = os.environ.get("KIV_SOURCE_DIR") or os.path.normpath(
    os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tools", "lab"))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "tools"))

from kivlab import plot, sweep  # noqa: E402
from kivtools import run_tests  # noqa: E402


def row(level, loss, seed, rounds, delivered, late=0):
    return {"run": "l%d-p%d-s%d" % (level, loss, seed), "level": level, "loss_client": loss, "seed": seed,
            "wait_rounds_per_message": rounds, "delivered_share": delivered, "sent_not_delivered_share": 0.0,
            "periods_per_message": rounds * 1.1, "late_arrivals_total": late}


class Table(unittest.TestCase):
    def test_fates_become_columns_and_the_message_list_stays_in_the_json(self):
        r = sweep.flatten({"level": 3, "late_arrivals": {"client": 1, "server": 0}, "late_arrivals_total": 1,
                           "message_fates": {"delivered once": 8, "given up, never delivered": 2},
                           "message_list": [{"index": 1}], "not_fired": [], "command": "x"})
        self.assertEqual((r["late_arrivals_client"], r["late_arrivals_server"], r["late_arrivals_total"]), (1, 0, 1))
        self.assertEqual((r["fate_delivered_once"], r["fate_given_up_never_delivered"]), (8, 2))
        self.assertNotIn("message_list", r)

    def test_points_count_their_late_runs(self):
        pts = plot.points([row(2, 0, 1, 1.0, 1.0), row(2, 0, 2, 1.2, 1.0, late=2), row(3, 0, 1, 1.0, 0.9)])
        rounds = {(p["level"], p["loss"]): p for p in pts if p["figure"] == "rounds"}
        self.assertEqual((rounds[(2, 0)]["n"], rounds[(2, 0)]["late"]), (2, 1))
        self.assertAlmostEqual(rounds[(2, 0)]["mean"], 1.1)
        self.assertEqual(rounds[(3, 0)]["late"], 0)

    def test_level_by_loss_table(self):
        pts = plot.points([row(2, 0, 1, 1.0, 1.0), row(2, 50, 1, 4.1, 1.0, late=1), row(3, 0, 1, 1.0, 1.0),
                           row(3, 50, 1, 3.0, 0.8)])
        lines = sweep.level_table(pts).splitlines()
        self.assertEqual(lines[0], "Level by loss (each side; one run per point; rounds: wait rounds per message)")
        self.assertEqual(lines[1].split(), ["loss", "L2", "delivered", "L2", "rounds", "textbook", "L3", "delivered",
                                            "L3", "rounds"])
        self.assertEqual(lines[2].split(), ["0", "%", "100.0", "%", "1.00", "1.00", "100.0", "%", "1.00"])
        # Beside level 2 the textbook figure 1/(1-p)^2; a star where a run was late.
        self.assertEqual(lines[3].split(), ["50", "%", "100.0", "%*", "4.10*", "4.00", "80.0", "%", "3.00"])
        self.assertTrue(lines[4].startswith("  * some run of that point met late arrivals"))


def late_run(tmp: str, late: int, script: str) -> tuple[str, sweep.Run]:
    """The path of a result that met `late` late arrivals, and its run, whose
    command is the Python `script` given that path."""
    path = os.path.join(tmp, "l2-p0-s1.json")
    with open(path, "w") as f:
        json.dump({"late_arrivals_total": late}, f)
    return path, sweep.Run("l2-p0-s1", 2, 0, 1, path, [sys.executable, "-c", script, path])


class Rerun(unittest.TestCase):
    def test_a_late_run_is_run_again_and_its_clean_result_kept(self):
        with tempfile.TemporaryDirectory(prefix="kiv-model-sweep-") as tmp:
            write = "import json, sys; json.dump({'late_arrivals_total': 0}, open(sys.argv[1], 'w'))"
            path, run = late_run(tmp, 1, write)
            first = sweep.Outcome(run, 0, 0.1)
            outcomes, counts = sweep.rerun_late([first], 2, 4, tmp)
            self.assertEqual(counts, {"l2-p0-s1": 1})
            self.assertFalse(sweep.met_late(path))
            self.assertIsNot(outcomes[0], first)

    def test_a_failed_rerun_keeps_the_earlier_result(self):
        with tempfile.TemporaryDirectory(prefix="kiv-model-sweep-") as tmp:
            path, run = late_run(tmp, 3, "import os, sys; os.unlink(sys.argv[1]); sys.exit(1)")
            outcomes, counts = sweep.rerun_late([sweep.Outcome(run, 0, 0.1)], 2, 4, tmp)
            self.assertEqual(counts, {"l2-p0-s1": 2})
            self.assertEqual(outcomes[0].status, 0)
            with open(path) as f:
                self.assertEqual(json.load(f), {"late_arrivals_total": 3})


if __name__ == "__main__":
    run_tests()
