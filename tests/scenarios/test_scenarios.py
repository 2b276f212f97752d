"""The gallery's scenarios as tests: each one runs through the lab with its
scripted losses and delays, and its counters, the datagrams each side handed
to its IP layer and the messages each side's records hold must be those the
protocol gives (tools/scenarios/scenarios.py says which and why).

    test_scenarios.py --offline   the table itself and scripts/scenarios's
                                  options, no run
    test_scenarios.py NAME...     run these scenarios (default: all)

Needs $KIV_LAB_SIDE (the lab's side program); the lab runs each scenario in
a network namespace of its own."""

from __future__ import annotations

import json
import os
import subprocess
import sys
import tempfile
import unittest

SOURCE_DIR = os.environ.get("KIV_SOURCE_DIR") or os.path.normpath(
    os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tools", "scenarios"))

import gallery  # noqa: E402
import scenarios as sc  # noqa: E402

LAB = os.path.join(SOURCE_DIR, "tools", "lab", "kiv-lab")
SCRIPT = os.path.join(SOURCE_DIR, "scripts", "scenarios")
GALLERY = os.path.join(SOURCE_DIR, "tools", "scenarios", "gallery.py")
SKIP = 77


class Table(unittest.TestCase):
    """The expected outcomes agree with one another: a slip in the table
    would otherwise pass or fail for the wrong reason."""

    def test_each_scenario_adds_up(self):
        for s in sc.SCENARIOS:
            with self.subTest(s.name):
                c, v = sc.expected_counters(s, "client"), sc.expected_counters(s, "server")
                words = s.client_sends.split(), s.server_sends.split()
                self.assertEqual(len(words[0]), c["datagrams_sent"])
                self.assertEqual(len(words[1]), v["datagrams_sent"])
                self.assertEqual(sum(w.endswith("!") for w in words[0]), c["datagrams_dropped"])
                self.assertEqual(sum(w.endswith("!") for w in words[1]), v["datagrams_dropped"])
                self.assertEqual([i + 1 for i, w in enumerate(words[0]) if w.endswith("!")],
                                 list(s.drop_client))
                self.assertEqual([i + 1 for i, w in enumerate(words[1]) if w.endswith("!")],
                                 list(s.drop_server))
                self.assertEqual({("client", i + 1) for i, w in enumerate(words[0]) if w.endswith("~")} |
                                 {("server", i + 1) for i, w in enumerate(words[1]) if w.endswith("~")},
                                 {(side, n) for side, n, _d in s.delays})
                # Nothing is lost but what is scripted: each side receives
                # what the other did not drop (a PDU still queued at the
                # client's endpoint when it ends is never taken).
                self.assertEqual(v["pdus_received"], c["datagrams_sent"] - c["datagrams_dropped"])
                self.assertLessEqual(c["pdus_received"], v["datagrams_sent"] - v["datagrams_dropped"])
                self.assertEqual(v["queued"], len(s.delivered))
                self.assertTrue(set(s.delivered) <= set(range(1, s.messages + 1)))
                self.assertEqual(len(s.given_up), c["losses_accepted"])
                if s.level >= 2:
                    # Every round is silent or ends in exactly one verdict.
                    self.assertEqual(c["wait_rounds"],
                                     c["silent_rounds"] + c["good_acks"] + c["wrong_pdus"] +
                                     c["syn_acks_during_data"] + c["syn_acks_answered"] +
                                     c["not_syn_ack_during_open"])
                    self.assertEqual(c["good_acks"] + c["losses_accepted"], s.messages)
                    self.assertEqual(v["acks_sent"], v["new_data"] + v["repeated_data"])
                    data_sent = sum(w.startswith("D") for w in words[0])
                    self.assertEqual(data_sent, s.messages + c["resends"])
                for text in (s.title, s.lost, s.does, s.notice):
                    self.assertTrue(text.strip())


class Script(unittest.TestCase):
    """scripts/scenarios: usage first on --help, exit 2 with the usage on
    standard error for a bad option, exit 1 naming the Debian package of a
    missing tool; none of them runs anything or writes a file."""

    def run_script(self, args, env=None, cwd=None):
        run = subprocess.run(args, capture_output=True, text=True, env=env, cwd=cwd, timeout=60)
        return run.returncode, run.stdout, run.stderr

    def test_options(self):
        with tempfile.TemporaryDirectory(prefix="kiv-scenarios-") as tmp:
            status, out, err = self.run_script([SCRIPT, "--help"], cwd=tmp)
            self.assertEqual(status, 0, err)
            self.assertTrue(out.startswith("usage: scripts/scenarios"), out)
            for name in sc.BY_NAME:
                self.assertIn(name, out)
            for bad in (["--bogus"], ["a", "b"], ["--only", "no-such-scenario"]):
                with self.subTest(bad):
                    status, out, err = self.run_script([SCRIPT] + bad, cwd=tmp)
                    self.assertEqual(status, 2)
                    self.assertEqual(out, "")
                    self.assertTrue(err.startswith("usage: scripts/scenarios"), err)
            self.assertEqual(os.listdir(tmp), [])

    def test_a_missing_tool_is_named_with_its_package(self):
        with tempfile.TemporaryDirectory(prefix="kiv-scenarios-") as tmp:
            # A matplotlib that cannot be imported.
            os.makedirs(os.path.join(tmp, "fake", "matplotlib"))
            with open(os.path.join(tmp, "fake", "matplotlib", "__init__.py"), "w") as f:
                f.write("raise ImportError('not here')\n")
            env = dict(os.environ, PYTHONPATH=os.path.join(tmp, "fake"))
            status, out, err = self.run_script([sys.executable, GALLERY, os.path.join(tmp, "out")], env=env)
            self.assertEqual(status, 1, out + err)
            self.assertIn("matplotlib is missing (Debian: apt-get install python3-matplotlib)", err)
            self.assertEqual(sorted(os.listdir(tmp)), ["fake"])

    def test_a_folder_of_scenario_files(self):
        # A teacher's copy of a built-in scenario, changed, and a file that
        # says something impossible: each refused with its file's name.
        with open(os.path.join(sc.BUILTIN, "l2-lost-ack.toml"), encoding="utf-8") as f:
            text = f.read()
        with tempfile.TemporaryDirectory(prefix="kiv-scenarios-") as tmp:
            mine = os.path.join(tmp, "mine")
            os.makedirs(mine)
            with open(os.path.join(mine, "my-lost-ack.toml"), "w", encoding="utf-8") as f:
                f.write(text.replace("messages = 2", "messages = 3"))
            got = sc.load_dir(mine)
            self.assertEqual([(s.name, s.messages) for s in got], [("my-lost-ack", 3)])
            self.assertEqual(got[0].drop_server, sc.BY_NAME["l2-lost-ack"].drop_server)
            for bad, why in (("level = 2", "level = 7"), ("messages = 2", "mesages = 2"),
                             ("[client]", "[client]\nno_such_counter = 1"), ("title", "= broken")):
                with self.subTest(why=why):
                    with open(os.path.join(mine, "my-lost-ack.toml"), "w", encoding="utf-8") as f:
                        f.write(text.replace(bad, why, 1))
                    with self.assertRaisesRegex(sc.ScenarioError, "my-lost-ack.toml"):
                        sc.load_dir(mine)
                    status, out, err = self.run_script([SCRIPT, "--from", mine, os.path.join(tmp, "out")])
                    self.assertEqual(status, 2, err)
                    self.assertIn("my-lost-ack.toml", err)
            self.assertEqual(sorted(os.listdir(tmp)), ["mine"])

    def test_the_built_in_scenarios_are_files(self):
        names = sorted(n[:-5] for n in os.listdir(sc.BUILTIN) if n.endswith(".toml"))
        self.assertEqual(names, sorted(sc.BY_NAME))
        for name in ("l2-stale-ack", "l2-duplicate-delivery", "l3-out-of-order"):
            self.assertIn(name, sc.BY_NAME)


def run_case(name: str):
    s = sc.BY_NAME[name]

    def test(self: unittest.TestCase) -> None:
        with tempfile.TemporaryDirectory(prefix="kiv-scenario-") as keep:
            result_file = os.path.join(keep, "result.json")
            cmd = [sys.executable, LAB, "run"] + sc.lab_args(s) + [
                "--side", os.environ["KIV_LAB_SIDE"], "--keep", keep, "--json", result_file]
            run = subprocess.run(cmd, capture_output=True, input=sc.input_lines(s), timeout=120)
            out = run.stdout.decode("utf-8", "replace") + run.stderr.decode("utf-8", "replace")
            self.assertEqual(run.returncode, 0, "%s\n%s" % (" ".join(cmd), out[-3000:]))
            with open(result_file, encoding="utf-8") as f:
                result = json.load(f)
            bad = sc.check(s, result, keep)
            self.assertEqual(bad, [], "%s went otherwise:\n  %s\n%s" % (name, "\n  ".join(bad), out[-3000:]))
            # The run the gallery's pictures are drawn from did the same.
            kept = gallery.records_dir(os.path.join(SOURCE_DIR, "docs", "scenarios"), s)
            if gallery.has_records(kept):
                bad = gallery.differences(s, keep, kept)
                self.assertEqual(bad, [], "%s differs from the records in %s:\n  %s" % (name, kept, "\n  ".join(bad)))

    test.__doc__ = s.title
    return test


class Scenarios(unittest.TestCase):
    pass


for _s in sc.SCENARIOS:
    setattr(Scenarios, "test_" + _s.name.replace("-", "_"), run_case(_s.name))


def main(argv: list[str]) -> int:
    loader = unittest.TestLoader()
    if argv == ["--offline"]:
        suite = unittest.TestSuite([loader.loadTestsFromTestCase(Table), loader.loadTestsFromTestCase(Script)])
    else:
        unknown = [n for n in argv if n not in sc.BY_NAME]
        if unknown:
            print("unknown scenario: %s" % ", ".join(unknown), file=sys.stderr)
            return 2
        if not os.path.isfile(os.path.join(SOURCE_DIR, "tools", "lab", "kivlab", "run.py")):
            print("skipped: the lab's runner (tools/lab/kivlab/run.py) is missing")
            return SKIP
        side = os.environ.get("KIV_LAB_SIDE", "")
        if not os.access(side, os.X_OK):
            print("skipped: no side program ($KIV_LAB_SIDE=%r)" % side)
            return SKIP
        names = argv or [s.name for s in sc.SCENARIOS]
        suite = unittest.TestSuite(Scenarios("test_" + n.replace("-", "_")) for n in names)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
