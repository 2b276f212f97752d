"""The scripts a user runs (scripts/*): each answers --help and refuses an
unknown option; the demo's counts, read from the traces, equal the engine's
own counters; and running the scripts leaves a checkout as clean as it was.

Run by CTest (label scripts) with KIV_SOURCE_DIR and KIV_BUILD_DIR set; a
case skips, saying why, where what it needs is missing."""

from __future__ import annotations

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

SOURCE_DIR = os.environ.get("KIV_SOURCE_DIR") or os.path.normpath(
    os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
BUILD_DIR = os.environ.get("KIV_BUILD_DIR", "")
SCRIPTS = os.path.join(SOURCE_DIR, "scripts")
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "tools"))

from kivtools import run_tests  # noqa: E402


def run(cmd: list[str], timeout: float = 60, **kw) -> subprocess.CompletedProcess:
    """Runs cmd in a session of its own; on timeout the whole session is
    killed, so that a script that misreads its options leaves nothing behind."""
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                            start_new_session=True, **kw)
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.communicate()
        raise AssertionError("%s did not end within %g s" % (" ".join(cmd), timeout))
    return subprocess.CompletedProcess(cmd, proc.returncode, out.decode("utf-8", "replace"),
                                       err.decode("utf-8", "replace"))


def side_program() -> str:
    path = os.path.join(BUILD_DIR, "kiv-lab-side")
    return path if BUILD_DIR and os.access(path, os.X_OK) else ""


class EveryScript(unittest.TestCase):
    """--help: the usage first, on standard output, exit 0. An unknown
    option: the usage on standard error, exit 2. Neither builds or runs
    anything (each must answer well within the time limit)."""

    def scripts(self) -> list[str]:
        names = sorted(n for n in os.listdir(SCRIPTS) if os.path.isfile(os.path.join(SCRIPTS, n)))
        self.assertIn("demo", names)
        return names

    @staticmethod
    def usage_line(name: str) -> str:
        # "usage: scripts/demo [...]", or the command and its arguments alone.
        return r"(?im)^\s*(usage:\s*)?(scripts/)?%s(\s|$)" % re.escape(name)

    def test_help(self):
        for name in self.scripts():
            with self.subTest(script=name):
                r = run([os.path.join(SCRIPTS, name), "--help"], timeout=30)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertRegex(r.stdout, self.usage_line(name))

    def test_unknown_option(self):
        for name in self.scripts():
            with self.subTest(script=name):
                r = run([os.path.join(SCRIPTS, name), "--no-such-option"], timeout=30)
                self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
                self.assertRegex(r.stderr, self.usage_line(name))

    def test_demo_options_that_need_fast(self):
        demo = os.path.join(SCRIPTS, "demo")
        for args in (["--level", "2"], ["--loss", "10"], ["--fast", "--level", "5"], ["--fast", "--loss", "101"],
                     ["--fast", "--level"]):
            with self.subTest(args=args):
                r = run([demo] + args, timeout=30)
                self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
                self.assertRegex(r.stderr, r"(?i)usage:")

    def test_diagram_options_refused(self):
        diagram = os.path.join(SCRIPTS, "diagram")
        for args in (["--scale", "3"], ["--png", "slide.svg"], ["--rounds", "1-2", "--window", "0T-2T"],
                     ["--png"], ["a.svg", "b.svg"]):
            with self.subTest(args=args):
                r = run([diagram] + args, timeout=30)
                self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
                self.assertRegex(r.stderr, r"(?i)usage:")


COUNT_ROWS = {
    "datagrams sent": "sent",
    "of which lost by the simulated network": "lost",
    "resends (data and SYN again / SYN-ACK copies)": "resends",
    "repeats received (SYN-ACK / data and SYN)": "repeats",
    "wait rounds": "rounds",
}


def counts_table(stdout: str) -> dict[str, tuple[str, str]]:
    rows = {}
    for line in stdout.splitlines():
        m = re.match(r"^\s+(.*?)\s+(\d+)\s+(\d+|-)$", line)
        if m and m.group(1) in COUNT_ROWS:
            rows[COUNT_ROWS[m.group(1)]] = (m.group(2), m.group(3))
    return rows


@unittest.skipUnless(side_program(), "the lab's side program is not built (it needs CLI11: libcli11-dev)")
class DemoCounts(unittest.TestCase):
    """scripts/demo --fast counts from the traces; the side program counts
    in the engine. Both must agree, at every level, with losses on both
    sides, and the event lines must match the deliveries and the ends of
    the sends."""

    CASES = [  # level, loss, number of lines
        (1, 50, 6),
        (2, 50, 4),
        (3, 50, 14),  # past the fresh window's 8 successes: losses may be accepted
        (4, 50, 4),
        (4, 0, 3),
    ]

    def test_counts_equal_the_engine_counters(self):
        for level, loss, lines in self.CASES:
            with self.subTest(level=level, loss=loss), tempfile.TemporaryDirectory() as tmp:
                text = "".join("ligne %d du test\n" % i for i in range(1, lines + 1))
                env = dict(os.environ, KIV_BUILD_DIR=BUILD_DIR)
                proc = subprocess.run([os.path.join(SCRIPTS, "demo"), "--fast", "--level", str(level),
                                       "--loss", str(loss), "--out", tmp], input=text.encode(), env=env,
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
                out = proc.stdout.decode("utf-8", "replace")
                self.assertEqual(proc.returncode, 0, out + proc.stderr.decode("utf-8", "replace"))
                self.assertIn("not the programs' own", out)
                with open(os.path.join(tmp, "fast", "client.json")) as f:
                    c = json.load(f)["counters"]
                with open(os.path.join(tmp, "fast", "server.json")) as f:
                    s = json.load(f)["counters"]
                rows = counts_table(out)
                self.assertEqual(rows["sent"], (str(c["datagrams_sent"]), str(s["datagrams_sent"])))
                self.assertEqual(rows["lost"], (str(c["datagrams_dropped"]), str(s["datagrams_dropped"])))
                self.assertEqual(rows["resends"], (str(c["resends"] + c["syn_resends"]), str(s["syn_ack_resends"])))
                self.assertEqual(rows["repeats"], (str(c["syn_acks_during_data"]),
                                                   str(s["repeated_data"] + s["syn_repeats"])))
                self.assertEqual(rows["rounds"], (str(c["wait_rounds"]), "-"))
                self.assertEqual(len(re.findall(r"^\s+server  message \d+ delivered: ", out, re.M)), s["queued"])
                self.assertEqual(len(re.findall(r"^\s+client  message \d+ acknowledged after", out, re.M)),
                                 c["good_acks"])
                self.assertEqual(len(re.findall(r"^\s+client  message \d+ given up after", out, re.M)),
                                 c["losses_accepted"])
                self.assertEqual(len(re.findall(r"^\s+client  message \d+ \".*\" \(\d+ bytes\) sent", out, re.M)),
                                 lines)
                self.assertIn("messages: %d sent, %d delivered" % (lines, s["queued"]), out)


def tracked_copy(dest: str) -> None:
    """The checkout's tracked files as they are now, in a repository of their
    own with one commit: what a clean clone of this tree would hold."""
    files = subprocess.run(["git", "-C", SOURCE_DIR, "ls-files", "-z"], check=True,
                           stdout=subprocess.PIPE).stdout.split(b"\0")
    for name in filter(None, files):
        src = os.path.join(SOURCE_DIR, os.fsdecode(name))
        if not os.path.lexists(src):
            continue
        target = os.path.join(dest, os.fsdecode(name))
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copy2(src, target, follow_symlinks=False)
    git = ["git", "-C", dest, "-c", "user.name=t", "-c", "user.email=t@example.org"]
    subprocess.run(git + ["init", "-q"], check=True)
    subprocess.run(git + ["add", "-A"], check=True)
    subprocess.run(git + ["commit", "-q", "-m", "copy"], check=True)


def in_git_checkout() -> bool:
    return bool(shutil.which("git")) and subprocess.run(
        ["git", "-C", SOURCE_DIR, "rev-parse", "--is-inside-work-tree"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0


@unittest.skipUnless(in_git_checkout() and BUILD_DIR, "needs git, a git checkout and the build folder")
class NothingTrackedChanges(unittest.TestCase):
    """The demo, the diagram and the lab write under out/ (and build/), which
    .gitignore covers; afterwards git sees no change and no new file."""

    def test_git_status_stays_clean(self):
        with tempfile.TemporaryDirectory() as tmp:
            tracked_copy(tmp)
            env = dict(os.environ, KIV_BUILD_DIR=BUILD_DIR, KIV_LAB_SIDE=side_program())
            ran = []
            steps = []
            if side_program():
                steps.append(("demo --fast", [os.path.join(tmp, "scripts", "demo"), "--fast"]))
                if os.access(os.path.join(tmp, "scripts", "lab"), os.X_OK):
                    steps.append(("lab run", [os.path.join(tmp, "scripts", "lab"), "run", "--messages", "3",
                                              "--period", "5ms", "--level", "2", "--side", side_program()]))
            if shutil.which("tshark") and not subprocess.run(["/usr/bin/python3", "-c", "import matplotlib"], capture_output=True).returncode != 0:
                data = os.path.join(tmp, "tests", "tools", "data", "level4-run")
                steps.append(("diagram --from", [os.path.join(tmp, "scripts", "diagram"), "--from",
                                                 os.path.join(data, "capture.pcapng"),
                                                 os.path.join(data, "client.txt"),
                                                 os.path.join(data, "server.txt")]))
                if side_program():
                    steps.append(("diagram", [os.path.join(tmp, "scripts", "diagram")]))
            if not steps:
                self.skipTest("neither the lab's side program nor tshark and python3-matplotlib are here")
            for name, cmd in steps:
                r = run(cmd, timeout=240, env=env, cwd=tmp)
                self.assertEqual(r.returncode, 0, "%s: %s%s" % (name, r.stdout[-2000:], r.stderr[-2000:]))
                ran.append(name)
            status = subprocess.run(["git", "-C", tmp, "status", "--porcelain", "--untracked-files=all"],
                                    check=True, stdout=subprocess.PIPE).stdout.decode()
            self.assertEqual(status, "", "after %s" % ", ".join(ran))
            print("ran: %s" % ", ".join(ran), file=sys.stderr)
            self.assertTrue(os.path.isdir(os.path.join(tmp, "out")), "nothing was written under out/")


if __name__ == "__main__":
    run_tests()
