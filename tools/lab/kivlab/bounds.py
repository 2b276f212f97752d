"""The bounds of the lab's values, read from bounds.txt beside this file:
the same table that the side program is built with, so that the runner and
the sweep refuse exactly what the side would."""

from __future__ import annotations

import os
import re
from dataclasses import dataclass

TABLE_FILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "bounds.txt")


@dataclass(frozen=True)
class Bounds:
    name: str
    min: int
    max: int  # inclusive
    what: str

    def __contains__(self, value: int) -> bool:
        return self.min <= value <= self.max


def read_table(path: str = TABLE_FILE) -> dict[str, Bounds]:
    """NAME MIN MAX WHAT rows; lines that do not start with a letter are
    comments."""
    table = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            if not line[:1].isalpha():
                continue
            m = re.fullmatch(r"([a-z_]+) +([0-9]+) +([0-9]+) +(.+)", line.strip())
            if m is None:
                raise ValueError("%s: not NAME MIN MAX WHAT: %r" % (path, line))
            table[m.group(1)] = Bounds(m.group(1), int(m.group(2)), int(m.group(3)), m.group(4))
    return table


TABLE = read_table()
LEVEL = TABLE["level"]
LOSS = TABLE["loss"]
MESSAGES = TABLE["messages"]
SIZE = TABLE["size"]
PERIOD_US = TABLE["period_us"]
DELAY_US = TABLE["delay_us"]
QUIET_US = TABLE["quiet_us"]
DATAGRAM = TABLE["datagram"]
SEED = TABLE["seed"]
MAX_TIME_US = TABLE["max_time_us"]


def whole(text: str, b: Bounds) -> int:
    """A whole number in decimal digits (no sign, no base prefix, no
    spaces; leading zeros are decimal) within b, as the side reads it.
    ValueError with the reason otherwise."""
    if re.fullmatch(r"[0-9]+", text) is None:
        raise ValueError("%r is not a whole number in decimal digits" % text)
    v = int(text)
    if v not in b:
        raise ValueError("%r is not within %d to %d" % (text, b.min, b.max))
    return v
