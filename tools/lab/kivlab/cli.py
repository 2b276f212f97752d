"""kiv-lab's subcommands: run (run.py), sweep and merge (sweep.py, loaded
only when asked for)."""

from __future__ import annotations

import os
import sys

USAGE = """usage: {prog} COMMAND [options]

commands:
  run      one experiment: a server side and a client side, their counters
           and a results block ({prog} run --help)
  sweep    many runs over a grid of settings ({prog} sweep --help)
  merge    gathers the results of a sweep ({prog} merge --help)
"""


def main(argv: list[str] | None = None) -> int:
    argv = sys.argv[1:] if argv is None else argv
    # The name the lab was started by: kiv-lab's entry script sets it.
    prog = os.environ.get("KIV_LAB_PROG") or "kiv-lab"
    usage = USAGE.format(prog=prog)
    if not argv or argv[0] in ("-h", "--help"):
        if not argv:
            sys.stderr.write(usage)
            return 2
        sys.stdout.write(usage)
        return 0
    command, rest = argv[0], argv[1:]
    if command == "run":
        from . import run
        return run.main(rest)
    if command in ("sweep", "merge"):
        from . import sweep
        return sweep.sweep_main(rest) if command == "sweep" else sweep.merge_main(rest)
    sys.stderr.write("%s: unknown command %r\n%s" % (prog, command, usage))
    return 2
