"""kiv-lab's subcommands: run (run.py), sweep and merge (sweep.py, loaded
only when asked for)."""

from __future__ import annotations

import sys

USAGE = """usage: kiv-lab COMMAND [options]

commands:
  run      one experiment: a server side and a client side, their counters
           and a results block (kiv-lab run --help)
  sweep    many runs over a grid of settings (kiv-lab sweep --help)
  merge    gathers the results of a sweep (kiv-lab merge --help)
"""


def main(argv: list[str] | None = None) -> int:
    argv = sys.argv[1:] if argv is None else argv
    if not argv or argv[0] in ("-h", "--help"):
        if not argv:
            sys.stderr.write(USAGE)
            return 2
        sys.stdout.write(USAGE)
        return 0
    command, rest = argv[0], argv[1:]
    if command == "run":
        from . import run
        return run.main(rest)
    if command in ("sweep", "merge"):
        from . import sweep
        return sweep.sweep_main(rest) if command == "sweep" else sweep.merge_main(rest)
    sys.stderr.write("kiv-lab: unknown command %r\n%s" % (command, USAGE))
    return 2
