"""scripts/conform on a checkout whose side program is not built yet, eight
kits started at once (a fresh host taking its first eight plan lines):
every kit gets the side program, one of them builds it while the others
wait for the lock, and none fails. In a copy of the checkout, so that its
build folder starts empty; each kit is given a program that does not exist,
so that it ends as soon as it has found the side program, without a cage."""

from __future__ import annotations

import os
import shutil
import subprocess
import tempfile
import unittest

import gradetools as gt

KITS = 8


def copy_checkout(dest: str) -> None:
    """The checkout's files (tracked, or new and not ignored) without its
    build and output folders."""
    listed = subprocess.run(["git", "-C", gt.SOURCE_DIR, "ls-files", "-z", "--cached", "--others",
                             "--exclude-standard"], capture_output=True, check=True).stdout
    for rel in sorted(set(listed.decode().split("\0")) - {""}):
        src = os.path.join(gt.SOURCE_DIR, rel)
        if not os.path.lexists(src):
            continue  # deleted in the worktree, not yet in the index
        os.makedirs(os.path.dirname(os.path.join(dest, rel)), exist_ok=True)
        if os.path.islink(src):
            os.symlink(os.readlink(src), os.path.join(dest, rel))
        else:
            shutil.copy2(src, os.path.join(dest, rel))


def setUpModule():
    for tool in ("git", "cmake", "ninja", "flock"):
        if shutil.which(tool) is None:
            raise unittest.SkipTest("%s is not installed" % tool)
    if not os.path.isdir(os.path.join(gt.SOURCE_DIR, ".git")) and \
            not os.path.isfile(os.path.join(gt.SOURCE_DIR, ".git")):
        raise unittest.SkipTest("not a git checkout")


class FirstUse(unittest.TestCase):
    def test_eight_kits_at_once_on_an_unbuilt_checkout(self):
        with tempfile.TemporaryDirectory(prefix="kiv-first-use-") as tmp:
            root = os.path.join(tmp, "checkout")
            copy_checkout(root)
            self.assertFalse(os.path.exists(os.path.join(root, "build")))
            env = {k: v for k, v in os.environ.items() if k != "KIV_LAB_SIDE"}
            env["PYTHONDONTWRITEBYTECODE"] = "1"
            missing = os.path.join(tmp, "no such folder", "client")
            kits = [subprocess.Popen([os.path.join(root, "scripts", "conform"), "client", missing, "--json",
                                      os.path.join(tmp, "%d.json" % i)], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env, cwd=tmp)
                    for i in range(KITS)]
            said = []
            for p in kits:
                with gt.ended(p):
                    out, err = p.communicate(timeout=240)
                said.append((p.returncode, out, err))
            side = os.path.join(root, "build", "demo", "kiv-lab-side")
            self.assertTrue(os.access(side, os.X_OK), "\n\n".join(err[-1500:] for _, _, err in said))
            for status, out, err in said:
                with self.subTest(err=err):
                    self.assertNotIn("could not be built", err)
                    self.assertNotIn("CMake Error", err)
                    # The kit itself ran, with the side program found, and
                    # refused only the program.
                    self.assertEqual(status, 1, err)
                    self.assertIn("error: %s is not an executable file" % missing, out)
            builders = [err for _, _, err in said if "== building the side program" in err]
            self.assertEqual(len(builders), 1, [err for _, _, err in said])
            # Nothing of the kits' lock outside the build folder.
            self.assertEqual(sorted(os.listdir(os.path.join(root, "build"))), [".conform-side.lock", "demo"])


if __name__ == "__main__":
    gt.run_tests()
