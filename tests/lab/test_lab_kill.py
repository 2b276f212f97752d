"""A lab killed outright (SIGKILL) leaves nothing behind. A sweep's runs
end with it (their parent-death signal), with their sides, and remove
their folders; a network namespace lives only as long as a process in it,
so no process left means no namespace left. A run killed outright cannot
remove its own folder: the next run removes it, since its lock is free.
Each test gives the lab a TMPDIR of its own, so that its folders are
counted alone."""

from __future__ import annotations

import glob
import os
import signal
import subprocess
import tempfile
import time
import unittest

import labtools


def wait_for(condition, seconds: float) -> bool:
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


class Killed(unittest.TestCase):
    def setUp(self):
        labtools.require_side()
        labtools.require_netns()
        self.tmp = tempfile.TemporaryDirectory(prefix="kiv-lab-test-")
        self.tmpdir = os.path.join(self.tmp.name, "tmp")
        os.mkdir(self.tmpdir)
        self.env = dict(os.environ, TMPDIR=self.tmpdir, PYTHONDONTWRITEBYTECODE="1")

    def tearDown(self):
        # Whatever a failed test left is ended here, by its id.
        for line in labtools.processes_mentioning(self.tmp.name):
            try:
                os.kill(int(line.split(":", 1)[0]), signal.SIGKILL)
            except OSError:
                pass
        self.tmp.cleanup()

    def run_folders(self) -> list[str]:
        return glob.glob(os.path.join(self.tmpdir, "kiv-lab-*", "run-*"))

    def sides_running(self) -> int:
        # The sides' command lines name the files in their run's folder.
        return len(labtools.processes_mentioning(self.tmpdir + os.sep))

    def start(self, args: list[str]) -> subprocess.Popen:
        return subprocess.Popen([labtools.PYTHON, labtools.LAB] + args, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=self.env)

    def test_a_killed_sweep_leaves_nothing(self):
        out = os.path.join(self.tmp.name, "sweep")
        # Four runs at 100 % loss: they last until the sweep is killed.
        sweep = self.start(["sweep", "--levels", "2,3", "--loss", "100", "--repeats", "2", "--messages", "1",
                            "--period", "10ms", "--max-time", "60s", "--jobs", "4", "--out", out,
                            "--side", labtools.SIDE])
        try:
            self.assertTrue(wait_for(lambda: self.sides_running() == 8, 30), "the four runs never all started")
            self.assertEqual(len(self.run_folders()), 4)
        finally:
            sweep.kill()
            sweep.wait()
        self.assertTrue(wait_for(lambda: not labtools.processes_mentioning(self.tmp.name), 5),
                        "left running:\n" + "\n".join(labtools.processes_mentioning(self.tmp.name)))
        self.assertTrue(wait_for(lambda: not self.run_folders(), 5), "folders left: %s" % self.run_folders())

    def test_a_killed_run_leaves_its_folder_to_the_next_run(self):
        run = self.start(["run", "--level", "2", "--loss", "100", "--period", "10ms", "--messages", "1",
                          "--side", labtools.SIDE])
        try:
            self.assertTrue(wait_for(lambda: self.sides_running() == 2, 20), "the run's sides never started")
        finally:
            run.kill()
            run.wait()
        self.assertTrue(wait_for(lambda: self.sides_running() == 0, 5),
                        "sides left:\n" + "\n".join(labtools.processes_mentioning(self.tmpdir)))
        left = self.run_folders()
        self.assertEqual(len(left), 1)
        proc = labtools.lab(["--level", "2", "--loss", "0", "--period", "1ms", "--messages", "1"],
                            env={"TMPDIR": self.tmpdir}, timeout=60)
        self.assertEqual(proc.returncode, 0, labtools.text(proc)[1])
        self.assertEqual(self.run_folders(), [])


if __name__ == "__main__":
    labtools.main()
