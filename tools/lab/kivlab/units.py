"""Durations and datagram lists as the lab's options write them."""

from __future__ import annotations

import re

_UNITS_US = {"s": 1_000_000, "ms": 1_000, "us": 1}
_DURATION = re.compile(r"^(\d+(?:\.\d*)?|\.\d+)(s|ms|us)?$")


def parse_duration(text: str, bare_unit: str = "us") -> int:
    """`5s`, `20ms`, `500us`, `2.5ms` -> microseconds (a bare number is in
    bare_unit). ValueError for anything else or below one microsecond."""
    m = _DURATION.match(text.strip())
    if m is None:
        raise ValueError("%r is not a duration (examples: 5s, 20ms, 500us, 2.5ms)" % text)
    us = round(float(m.group(1)) * _UNITS_US[m.group(2) or bare_unit])
    if us < 1:
        raise ValueError("%r is shorter than a microsecond" % text)
    return us


def format_duration(us: int) -> str:
    """The shortest exact spelling: 5000000 -> 5s, 2000 -> 2ms, 2500 -> 2500us."""
    for unit in ("s", "ms"):
        if us % _UNITS_US[unit] == 0:
            return "%d%s" % (us // _UNITS_US[unit], unit)
    return "%dus" % us


def human_duration(us: float) -> str:
    """For people: 2 ms, 1.5 s, 500 µs."""
    if us >= 1_000_000:
        return "%g s" % round(us / 1e6, 3)
    if us >= 1_000:
        return "%g ms" % round(us / 1e3, 3)
    return "%g µs" % round(us, 1)


def parse_list(text: str) -> list[int]:
    """`1,3,5-7` -> [1, 3, 5, 6, 7]: datagram numbers from 1, ranges
    inclusive and increasing. ValueError otherwise."""
    numbers: set[int] = set()
    if not text:
        raise ValueError("an empty list")
    for part in text.split(","):
        m = re.fullmatch(r"(\d+)(?:-(\d+))?", part.strip())
        if m is None:
            raise ValueError("%r is neither a number nor a range A-B" % part)
        a = int(m.group(1))
        b = int(m.group(2)) if m.group(2) is not None else a
        if a < 1 or b < a:
            raise ValueError("%r: datagrams are numbered from 1 and a range goes upwards" % part)
        if b - a > 10_000_000:
            raise ValueError("%r: too long a range" % part)
        numbers.update(range(a, b + 1))
    return sorted(numbers)
