"""kiv-lab sweep and merge: a small sweep (levels 2 and 3, loss 0 and 20 %,
two seeds, 5 messages at a 2 ms period) gives one JSON and one table row
per run, the spread of each point and the plots; its plan, run by a plain
shell and by GNU parallel, then merged, gives the same table; a failing
run is reported and stops nothing else. Every run enters a network
namespace of its own (or, where none is allowed, uses the host's ports
one at a time: hence the udp_ports lock)."""

from __future__ import annotations

import csv
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE_DIR = os.environ.get("KIV_SOURCE_DIR") or os.path.normpath(
    os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
LAB = os.path.join(SOURCE_DIR, "tools", "lab", "kiv-lab")
SIDE = os.environ.get("KIV_LAB_SIDE", "")
SKIP = 77

SMALL = ["--levels", "2,3", "--loss", "0:20:20", "--messages", "5", "--period", "2ms"]
NAMES = sorted("l%d-p%d-s%d" % (level, loss, seed) for level in (2, 3) for loss in (0, 20) for seed in (1, 2))
# Columns that the same run repeated must give again (the rest depends on
# timing, or on the output folder through the command line).
SAME = ["run", "level", "period_us", "loss_client", "loss_server", "seed", "messages"]


def python_with_matplotlib() -> str | None:
    """Debian's matplotlib imports only under the system's interpreter."""
    for py in ("/usr/bin/python3", sys.executable):
        if py and subprocess.run([py, "-c", "import matplotlib"], capture_output=True).returncode == 0:
            return py
    return None


PYTHON = python_with_matplotlib()


def lab(*args: str, env: dict | None = None, timeout: float = 120) -> subprocess.CompletedProcess:
    return subprocess.run([PYTHON, LAB, *args], capture_output=True, text=True, timeout=timeout,
                          env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1", **(env or {})), stdin=subprocess.DEVNULL)


def read_csv(path: str) -> list[dict]:
    with open(path, newline="", encoding="utf-8") as f:
        return list(csv.DictReader(f))


def same_columns(rows: list[dict]) -> list[tuple]:
    return [tuple(r[c] for c in SAME) for r in rows]


class SmallSweep(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="kiv-sweep-")
        cls.out = os.path.join(cls.tmp.name, "sweep")
        cls.proc = lab("sweep", *SMALL, "--repeats", "2", "--jobs", "8", "--out", cls.out)
        if cls.proc.returncode != 0:
            cls.tmp.cleanup()
            raise AssertionError("the sweep failed (%d):\n%s" % (cls.proc.returncode, cls.proc.stderr))
        cls.rows = read_csv(os.path.join(cls.out, "results.csv"))

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_one_json_and_one_row_per_run(self):
        self.assertEqual(sorted(os.listdir(os.path.join(self.out, "runs"))), [n + ".json" for n in NAMES])
        self.assertEqual(sorted(r["run"] for r in self.rows), NAMES)
        for r in self.rows:
            with self.subTest(r["run"]):
                # Each run got the settings its name says, both sides alike.
                self.assertEqual(r["run"], "l%s-p%s-s%s" % (r["level"], r["loss_client"], r["seed"]))
                self.assertEqual(r["loss_server"], r["loss_client"])
                self.assertEqual((r["messages"], r["period_us"]), ("5", "2000"))
                with open(os.path.join(self.out, "runs", r["run"] + ".json")) as f:
                    result = json.load(f)
                self.assertEqual(r["client_resends"], str(result["client"]["resends"]))
                self.assertEqual(r["server_acks_sent"], str(result["server"]["acks_sent"]))
                if r["loss_client"] == "0":
                    # Nothing lost: all delivered, once. (Not one round per
                    # message: at 2 ms with 8 runs starting at once an ACK can
                    # come after its period.)
                    self.assertEqual((r["delivered"], r["duplicates_delivered"], r["corrupted"]), ("5", "0", "0"))

    def test_each_point_spans_its_seeds(self):
        points = read_csv(os.path.join(self.out, "points.csv"))
        rounds = {(p["level"], p["loss"]): p for p in points if p["figure"] == "rounds"}
        self.assertEqual(sorted(rounds), [(l, p) for l in ("2", "3") for p in ("0", "20")])
        for (level, loss), p in rounds.items():
            with self.subTest(level=level, loss=loss):
                seeds = [float(r["wait_rounds_per_message"]) for r in self.rows
                         if (r["level"], r["loss_client"]) == (level, loss)]
                self.assertEqual(len(seeds), 2)
                self.assertEqual(p["n"], "2")
                self.assertAlmostEqual(float(p["min"]), min(seeds), places=5)
                self.assertAlmostEqual(float(p["max"]), max(seeds), places=5)
                self.assertAlmostEqual(float(p["mean"]), sum(seeds) / 2, places=5)

    def test_plots_as_svg_and_png(self):
        for name in ("rounds-per-message", "delivery", "time-per-message"):
            with self.subTest(name):
                with open(os.path.join(self.out, name + ".svg"), "rb") as f:
                    svg = f.read()
                with open(os.path.join(self.out, name + ".png"), "rb") as f:
                    png = f.read()
                self.assertIn(b"<svg", svg[:500])
                self.assertGreater(len(svg), 5000)
                self.assertTrue(png.startswith(b"\x89PNG\r\n\x1a\n"))
                self.assertGreater(len(png), 5000)

    def test_merge_remakes_the_same_table_and_svg(self):
        keep = {}
        for name in ("results.csv", "rounds-per-message.svg", "delivery.svg"):
            with open(os.path.join(self.out, name), "rb") as f:
                keep[name] = f.read()
        proc = lab("merge", self.out)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        for name, before in keep.items():
            with open(os.path.join(self.out, name), "rb") as f:
                self.assertEqual(f.read(), before, name)

    def test_merge_refuses_mixed_settings_and_names_missing_runs(self):
        def change(field, value):
            def edit(runs):
                path = os.path.join(runs, "l3-p20-s2.json")
                with open(path) as f:
                    result = json.load(f)
                if field == "command":
                    result["command"] += " --size 4-10"
                else:
                    result[field] = value
                with open(path, "w") as f:
                    json.dump(result, f)
            return edit

        cases = [
            ("a run missing", lambda runs: os.unlink(os.path.join(runs, "l3-p20-s2.json")), 0,
             "the grid is incomplete: 1 of 8 runs missing (l3-p20-s2)"),
            ("another period", change("period_us", 5000), 1, "the runs differ in their period: 2ms in l2-p0-s1 "),
            ("another message count", change("messages", 6), 1, "the runs differ in their messages: "),
            ("another size", change("command", None), 1, "the runs differ in their size: 4-10 in l3-p20-s2; "),
        ]
        for name, edit, status, said in cases:
            with self.subTest(name):
                out = os.path.join(self.tmp.name, "merge-" + name.replace(" ", "-"))
                shutil.copytree(os.path.join(self.out, "runs"), os.path.join(out, "runs"))
                edit(os.path.join(out, "runs"))
                proc = lab("merge", out)
                self.assertEqual(proc.returncode, status, proc.stderr)
                self.assertIn(said, proc.stderr)
                self.assertEqual(os.path.exists(os.path.join(out, "results.csv")), status == 0)

    def test_sweep_json_holds_the_wall_figure(self):
        with open(os.path.join(self.out, "sweep.json")) as f:
            s = json.load(f)
        self.assertEqual((s["runs"], s["failed"], s["jobs"]), (8, [], 8))
        self.assertIn(s["longest_run"], NAMES)
        self.assertAlmostEqual(s["wall_over_longest_run"], s["wall_s"] / s["longest_run_s"], places=2)
        self.assertIn("sweep wall / longest run = ", self.proc.stderr)

    def plan(self, out: str) -> list[str]:
        extra = ["--side", SIDE] if SIDE else []
        proc = lab("sweep", *SMALL, "--repeats", "2", "--out", out, "--plan", *extra)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        lines = proc.stdout.splitlines()
        self.assertEqual(len(lines), len(NAMES))
        self.assertFalse(os.path.exists(out), "--plan runs nothing and writes nothing")
        return lines

    def merged_rows(self, out: str) -> list[dict]:
        proc = lab("merge", out)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        return read_csv(os.path.join(out, "results.csv"))

    def assert_same_table(self, rows: list[dict]) -> None:
        self.assertEqual(list(rows[0]), list(self.rows[0]))
        self.assertEqual(same_columns(rows), same_columns(self.rows))

    def test_plan_by_a_plain_shell_then_merge(self):
        out = os.path.join(self.tmp.name, "plan shell")  # a space: the paths must be quoted
        shells = [subprocess.Popen(["bash", "-c", line], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                  for line in self.plan(out)]
        for sh in shells:
            _, err = sh.communicate(timeout=120)
            self.assertEqual(sh.returncode, 0, err.decode())
        self.assert_same_table(self.merged_rows(out))

    @unittest.skipIf(shutil.which("parallel") is None, "GNU parallel is not installed (Debian: parallel)")
    def test_plan_under_gnu_parallel_then_merge(self):
        out = os.path.join(self.tmp.name, "plan-parallel")
        plan = "\n".join(self.plan(out)) + "\n"
        # The many-hosts form of docs/sweeps.md on this host alone (":"),
        # where --return has nothing to bring back.
        proc = subprocess.run(["parallel", "--will-cite", "--sshlogin", "8/:", "--halt", "never",
                               "--return", r"{= s/.* --json (\S+).*/$1/ =}"], input=plan,
                              capture_output=True, text=True, timeout=120)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assert_same_table(self.merged_rows(out))


class FailingRun(unittest.TestCase):
    def test_reported_with_its_command_the_others_complete(self):
        with tempfile.TemporaryDirectory(prefix="kiv-sweep-") as tmp:
            proc = lab("sweep", "--levels", "2", "--loss", "0:20:20", "--messages", "5", "--period", "2ms",
                       "--out", tmp, env={"KIV_LAB_SWEEP_BREAK": "l2-p20-s1"})
            self.assertEqual(proc.returncode, 1, proc.stderr)
            failure = [l for l in proc.stderr.splitlines() if "run l2-p20-s1 failed" in l]
            self.assertEqual(len(failure), 1, proc.stderr)
            self.assertIn("--loss 20 ", failure[0])
            self.assertIn("/nonexistent/kiv-lab-side", failure[0])
            self.assertEqual(os.listdir(os.path.join(tmp, "runs")), ["l2-p0-s1.json"])
            self.assertEqual([r["run"] for r in read_csv(os.path.join(tmp, "results.csv"))], ["l2-p0-s1"])
            with open(os.path.join(tmp, "sweep.json")) as f:
                self.assertEqual(json.load(f)["failed"], ["l2-p20-s1"])


class WithoutNamespaces(unittest.TestCase):
    def test_one_at_a_time_on_the_host_ports_and_says_so(self):
        with tempfile.TemporaryDirectory(prefix="kiv-sweep-") as tmp:
            proc = lab("sweep", "--levels", "2", "--loss", "0:20:20", "--messages", "5", "--period", "2ms",
                       "--jobs", "4", "--out", tmp, env={"KIV_LAB_SWEEP_NO_NETNS": "1"})
            self.assertEqual(proc.returncode, 0, proc.stderr)
            self.assertIn("network namespaces are not allowed here", proc.stderr)
            with open(os.path.join(tmp, "sweep.json")) as f:
                s = json.load(f)
            self.assertEqual((s["host_net"], s["jobs"]), (True, 1))
            self.assertTrue(all(" --host-net " in r["command"] for r in s["run_walls"]))


class Options(unittest.TestCase):
    def test_bad_options_exit_2_with_the_usage(self):
        good = {"--levels": "2", "--loss": "0:20:10", "--messages": "5", "--period": "2ms", "--out": "/nonexistent/x"}
        cases = [("--levels", "5"), ("--levels", "2,2"), ("--loss", "50:10:10"), ("--loss", "0:80:0"),
                 ("--loss", "0:120:20"), ("--messages", "0"), ("--period", "2 weeks"), ("--jobs", "0"),
                 ("--repeats", "x"), ("--size", "2-10"), ("--out", None),
                 # What the runner would refuse, refused before any plan.
                 ("--period", "3000s"), ("--period", "5"), ("--period", "0.5us"), ("--messages", "5000000000"),
                 ("--max-time", "10"), ("--levels", "0x2"), ("--loss", "0:50:0x5"), ("--loss", "+10"),
                 ("--repeats", "2147483647"), ("--jobs", "+2")]
        for opt, value in cases:
            with self.subTest(opt=opt, value=value):
                argv = []
                for k, v in dict(good, **{opt: value}).items():
                    if v is not None:
                        argv += [k, v]
                proc = lab("sweep", *argv, "--plan")
                self.assertEqual(proc.returncode, 2, proc.stderr)
                self.assertTrue(proc.stderr.startswith("usage: kiv-lab sweep"), proc.stderr)
                self.assertEqual(proc.stdout, "")
        proc = lab("merge")
        self.assertEqual(proc.returncode, 2)
        self.assertTrue(proc.stderr.startswith("usage: kiv-lab merge"))

    def test_help_first_the_usage(self):
        for command in ("sweep", "merge"):
            with self.subTest(command):
                proc = lab(command, "--help")
                self.assertEqual(proc.returncode, 0)
                self.assertTrue(proc.stdout.startswith("usage: kiv-lab %s" % command))

    def test_merge_of_an_empty_folder_fails(self):
        with tempfile.TemporaryDirectory() as tmp:
            os.mkdir(os.path.join(tmp, "runs"))
            proc = lab("merge", tmp)
            self.assertEqual(proc.returncode, 1)
            self.assertIn("no result", proc.stderr)


if __name__ == "__main__":
    if PYTHON is None:
        print("SKIP: matplotlib is not importable (Debian: apt-get install python3-matplotlib)")
        sys.exit(SKIP)
    if not os.access(SIDE, os.X_OK):
        print("SKIP: the side program is not built (KIV_LAB_SIDE=%r)" % SIDE)
        sys.exit(SKIP)
    result = unittest.main(verbosity=2, exit=False).result
    sys.exit(0 if result.wasSuccessful() else 1)
