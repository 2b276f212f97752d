"""What a command names itself: the check, shared by the tests of the
install and of the manual pages, that a command's --help and its errors
name it as the user typed it, never by an internal name."""

from __future__ import annotations

import re
import subprocess
import unittest
from typing import Callable

# The internal names that a user cannot type.
INTERNAL_NAMES = re.compile(r"(?<![\w/.-])(kiv-lab|kiv-diagram|kiv-conform)(?![\w-])")


def check_named(test: unittest.TestCase, run: Callable[[list[str]], subprocess.CompletedProcess],
                cmd: list[str], name: str, sub: str | None = None) -> None:
    """cmd (then sub) answers --help with a usage line that names `name`,
    then the subcommand (alone, or among its kind: "client|server PATH"),
    and a wrong option with status 2 and an error that names `name`; run
    runs a command line."""
    words = cmd + ([sub] if sub else [])
    shown = run(words + ["--help"])
    test.assertEqual(shown.returncode, 0, shown.stderr)
    first = shown.stdout.split("\n", 1)[0]
    test.assertTrue(first.startswith("usage: %s " % name), first)
    if sub:
        test.assertRegex(first[len("usage: %s " % name):], r"^(\S+\|)*%s\b" % re.escape(sub))
    test.assertIsNone(INTERNAL_NAMES.search(shown.stdout), shown.stdout)
    bad = run(words + ["--no-such-option"])
    test.assertEqual(bad.returncode, 2, bad.stdout + bad.stderr)
    test.assertIn(name, bad.stderr)
    test.assertIsNone(INTERNAL_NAMES.search(bad.stderr), bad.stderr)
