"""kiv-conform grade with the kit itself, on a small class: this project's
programs, two mutants (each built from a small source edit), a folder
without a program, a file that is not a program, a name with a space and a
quote. Only the cases of the clean run (`--cases base`), so that it stays
quick. The gradebook's rows and verdicts exactly; the plan run by a plain
shell and by GNU parallel, then merged, gives the same gradebook; a grading
stopped by SIGINT or SIGKILL leaves nothing running, and merge then says
who is missing."""

from __future__ import annotations

import importlib.machinery
import importlib.util
import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

import gradetools as gt

CASES = ["--cases", "base"]
ODD = "o'brien smith"


def measure_tool():
    path = os.path.join(gt.SOURCE_DIR, "tools", "conform", "measure-grade")
    loader = importlib.machinery.SourceFileLoader("measure_grade", path)
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader("measure_grade", loader))
    loader.exec_module(module)
    return module


def programs() -> tuple[str, str]:
    client, server = (os.path.join(gt.BUILD_DIR, r) for r in ("client", "server"))
    if not (os.access(client, os.X_OK) and os.access(server, os.X_OK)):
        raise unittest.SkipTest("the programs are not built (KIV_BUILD_DIR=%r)" % gt.BUILD_DIR)
    if not os.access(os.environ.get("KIV_LAB_SIDE", ""), os.X_OK):
        raise unittest.SkipTest("the lab's side program, the kit's reference, is not built")
    from kivconform import sandbox
    if sandbox.is_sanitized(client):
        raise unittest.SkipTest("a sanitizer build: a class is graded with the kit only in the default preset")
    have = sandbox.detect()["have"]
    for tool, package in (("bwrap", "bubblewrap"), ("dumpcap", "tshark"), ("unshare", "util-linux"),
                          ("faketime", "faketime")):
        if not have.get(tool):
            raise unittest.SkipTest("the kit needs %s here (Debian: %s)" % (tool, package))
    if not have["root"] and subprocess.run(["unshare", "-rn", "true"], capture_output=True).returncode != 0:
        raise unittest.SkipTest("no network namespace can be made here (not root, no user namespaces)")
    return client, server


def make_class(root: str) -> str:
    """The class of the module's doc; the mutants from the measuring tool's
    table, so that both check the same faults."""
    client, server = programs()
    mutants = {name: (role, edit) for name, role, *edit in measure_tool().MUTANTS}
    folder = os.path.join(root, "class")
    build = measure_tool().build_program
    for student, (c, s) in {"ada": (client, server), ODD: (client, server),
                            "bob": ("bit-not-flipped", server), "cyd": (client, "repeat-not-acknowledged")}.items():
        for role, src in (("client", c), ("server", s)):
            dest = os.path.join(folder, student, role)
            if src in mutants:
                build(role, dest, tuple(mutants[src][1]))
            else:
                gt.copy_program(src, dest)
    gt.write(os.path.join(folder, "dan", "README.txt"), "on my laptop\n", 0o644)
    gt.write(os.path.join(folder, "eve", "client"), "int main() { return 0; }\n")
    return folder


def setUpModule():
    gt.require_entry()
    programs()


# The cases of the clean run, per role, with the verdicts of this
# project's programs; a mutant fails the cases that name its fault.
def expected_rows(header: list[str]) -> list[list[str]]:
    def row(name, client, server, fails, remark=""):
        cells = [name, client, server]
        for col in header[3:-5]:
            role = col.split(": ", 1)[0]
            graded = (client if role == "client" else server) not in ("none", "could not run")
            cells.append(("fail" if col in fails else "pass") if graded else "")
        n = sum(1 for c in cells[3:] if c == "pass")
        f = sum(1 for c in cells[3:] if c == "fail")
        return cells + [str(n), str(f), "0", "0", remark]

    return [
        row("ada", "pass", "pass", set()),
        row("bob", "fail", "pass", {"client: the sequence bit starts at 0 and alternates",
                                     "client: the delivered lines equal the input"}),
        # Its repeat never acknowledged, the reference sends it again until
        # the run's time bound: the last message is never delivered.
        row("cyd", "pass", "fail", {"server: every data PDU is acknowledged, a repeat again",
                                     "server: a repeat is delivered once",
                                     "server: the server's own lines and its stop"}),
        row("dan", "none", "none", set(), "no client or server in the folder"),
        row("eve", "could not run", "none", set(),
            "client: client is not a program (neither an ELF executable nor a script starting with #!)"),
        row(ODD, "pass", "pass", set()),
    ]


class WithTheKit(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="kiv-grade-kit-")
        cls.dir = make_class(cls.tmp.name)
        cls.out = os.path.join(cls.tmp.name, "out")
        cls.proc = gt.conform("grade", cls.dir, "--out", cls.out, "--jobs", "8", *CASES)
        cls.table = gt.read_csv(os.path.join(cls.out, "gradebook.csv")) if cls.proc.returncode == 0 else None

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_gradebook_rows_exactly(self):
        self.assertEqual(self.proc.returncode, 0, self.proc.stderr)
        header = self.table[0]
        self.assertEqual(header[:3], ["student", "client", "server"])
        self.assertIn("client: the sequence bit starts at 0 and alternates", header)
        self.assertIn("server: every data PDU is acknowledged, a repeat again", header)
        # The copies of one program (this project's build, handed in by
        # three students) are remarked on, beside the rest.
        copies = re.compile(r"(?:; )?(client|server): the same bytes as (.*?) \(sha256 [0-9a-f]{12}\)")
        rows, said = [], {}
        for row in self.table[1:]:
            said[row[0]] = {m.group(1): m.group(2) for m in copies.finditer(row[-1])}
            rows.append(row[:-1] + [copies.sub("", row[-1]).lstrip("; ")])
        self.assertEqual(rows, expected_rows(header), "\n".join(map(str, self.table)))
        self.assertEqual(said["ada"]["client"].split(", ")[:2], ["cyd's client", "o'brien smith's client"])
        self.assertIn("this project's own build", said["ada"]["client"])
        self.assertEqual(said["bob"]["server"].split(", ")[:2], ["ada's server", "o'brien smith's server"])
        self.assertNotIn("client", said["bob"])  # a mutant: bytes of its own

    def plan(self, out: str) -> list[str]:
        proc = gt.conform("grade", self.dir, "--out", out, "--plan", *CASES)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        lines = proc.stdout.splitlines()
        self.assertEqual(len(lines), 8)
        return lines

    def test_plan_by_a_plain_shell_then_merge(self):
        self.assertIsNotNone(self.table, self.proc.stderr)
        out = os.path.join(self.tmp.name, "plan shell")
        shells = [subprocess.Popen(["sh", "-c", line], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.PIPE) for line in self.plan(out)]
        for sh in shells:
            with gt.ended(sh):
                _, err = sh.communicate(timeout=150)
            self.assertIn(sh.returncode, (0, 1), err.decode("utf-8", "replace"))
        self.assertEqual(gt.merged(out), self.table)

    @unittest.skipIf(shutil.which("parallel") is None, "GNU parallel is not installed (Debian: parallel)")
    def test_plan_under_gnu_parallel_then_merge(self):
        self.assertIsNotNone(self.table, self.proc.stderr)
        out = os.path.join(self.tmp.name, "plan-parallel")
        plan = "\n".join(self.plan(out)) + "\n"
        proc = subprocess.run(["parallel", "--will-cite", "--sshlogin", "8/:", "--halt", "never",
                               "--return", r"{= s/.* --json (\S+).*/$1/ =}"], input=plan,
                              capture_output=True, text=True, timeout=170)
        self.assertLessEqual(proc.returncode, 8, proc.stderr)  # parallel: how many commands failed
        self.assertEqual(gt.merged(out), self.table)


def finished(path: str) -> bool:
    """Whether the kit wrote a whole result there (a kit stopped midway
    writes one that says "interrupted")."""
    try:
        with open(path) as f:
            return json.load(f).get("error") != "interrupted"
    except (OSError, ValueError):
        return False


def case_runs_started(temp: str) -> bool:
    """Whether a kit working in temp has started a run of its cases (a run's
    folder other than the speed probe's, its job written)."""
    for kit in os.listdir(temp):
        try:
            runs = os.listdir(os.path.join(temp, kit))
        except OSError:
            continue
        if any(not r.startswith("probe-") and os.path.exists(os.path.join(temp, kit, r, "job.json")) for r in runs):
            return True
    return False


class Interrupted(unittest.TestCase):
    """Stopped once the programs under test are running in their cages:
    nothing the grading started is left (the programs, their kits, the
    reference, the captures: everything names the test's folder, the
    kits' temporary folders included)."""

    maxDiff = None  # what is left, in full

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="kiv-grade-kit-stop-")
        cls.dir = make_class(cls.tmp.name)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def run_and_stop(self, sig: int, during_cases: bool = False) -> None:
        """Stopped once a program runs in its cage (the kits' speed probe,
        run first), or, with during_cases, once a kit runs its cases side by
        side (runs still queued behind them must not start)."""
        name = "%d%s" % (sig, "-cases" if during_cases else "")
        out = os.path.join(self.tmp.name, "out-" + name)
        temp = os.path.join(self.tmp.name, "tmp-" + name)
        os.makedirs(temp)
        p = subprocess.Popen([gt.PYTHON, gt.ENTRY, "grade", self.dir, "--out", out, "--jobs", "8", *CASES],
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                             env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1", TMPDIR=temp))
        with gt.ended(p):
            until = time.monotonic() + 60
            while not any("bwrap" in c for c in gt.processes_mentioning(self.dir)) or \
                    (during_cases and not case_runs_started(temp)):
                self.assertLess(time.monotonic(), until, "no case started")
                time.sleep(0.1)
            time.sleep(0.3 if during_cases else 0.5)
            p.send_signal(sig)
            _, err = p.communicate(timeout=60)
        self.assertEqual(p.returncode, 130 if sig == signal.SIGINT else -sig, err)
        # The kits end their runs at once (none waits for its queued runs).
        left = gt.wait_until_none(self.tmp.name, 10)
        self.assertEqual(left, [], "left running")
        self.assertEqual(os.listdir(temp), [], "temporary files left")
        merge = gt.conform("merge", out)
        graded = {s for s in os.listdir(os.path.join(out, "results"))
                  if all(finished(os.path.join(out, "results", s, r + ".json")) for r in ("client", "server"))}
        missing = sorted({"ada", "bob", "cyd", "o_brien_smith-fda51e6a"} - graded)
        self.assertTrue(missing, "every program was graded before the stop")
        self.assertEqual(merge.returncode, 1, merge.stderr)
        self.assertIn("without a result: ", merge.stderr)
        said = merge.stderr.split("without a result: ", 1)[1].splitlines()[0]
        for key in missing:
            self.assertIn(ODD if key.startswith("o_brien") else key, said)

    def test_sigint(self):
        self.run_and_stop(signal.SIGINT)

    def test_sigkill(self):
        self.run_and_stop(signal.SIGKILL)

    def test_sigkill_while_the_cases_run(self):
        self.run_and_stop(signal.SIGKILL, during_cases=True)


if __name__ == "__main__":
    gt.run_tests()
