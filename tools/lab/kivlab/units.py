"""Durations and datagram lists as the lab's options write them, read as
the side program reads them (the same rules, the same bounds)."""

from __future__ import annotations

import re

from . import bounds

_UNITS_US = {"s": 1_000_000, "ms": 1_000, "us": 1}
# Up to 10 digits before the point and 6 after it, as the side takes them.
_DURATION = re.compile(r"([0-9]{1,10})(?:\.([0-9]{1,6}))?(s|ms|us)?")


def parse_duration(text: str, b: bounds.Bounds = bounds.PERIOD_US) -> int:
    """`5s`, `20ms`, `500us`, `2.5ms` -> whole microseconds within b.
    ValueError for anything else: a bare number (its unit is never
    guessed), a fraction of a microsecond, a value out of bounds."""
    m = _DURATION.fullmatch(text)
    if m is None:
        raise ValueError("%r is not a duration (e.g. 5s, 20ms, 500us, 2.5ms)" % text)
    whole, fraction, unit = m.group(1), m.group(2) or "", m.group(3)
    if unit is None:
        raise ValueError("%r has no unit: write %sus, %sms or %ss" % (text, text, text, text))
    factor = _UNITS_US[unit]
    fraction_us = int(fraction or "0") * factor
    scale = 10 ** len(fraction)
    if fraction_us % scale:
        raise ValueError("%r is not a whole number of microseconds" % text)
    us = int(whole) * factor + fraction_us // scale
    if us < b.min:
        raise ValueError("%r is shorter than %dus" % (text, b.min))
    if us > b.max:
        raise ValueError("%r is longer than %s" % (text, format_duration(b.max)))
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


def parse_ranges(text: str) -> list[tuple[int, int]]:
    """`1,3,5-7` -> [(1, 1), (3, 3), (5, 7)]: datagram numbers within the
    bounds of a datagram number, ranges inclusive and increasing, kept as
    ranges (a range of millions costs two numbers). ValueError otherwise."""
    out = []
    for part in text.split(","):
        m = re.fullmatch(r"([0-9]+)(?:-([0-9]+))?", part)
        if m is None:
            raise ValueError("%r is neither a datagram number nor a range A-B (LIST: e.g. 1,3,5-7)" % part)
        a = int(m.group(1))
        b = int(m.group(2)) if m.group(2) is not None else a
        if a < bounds.DATAGRAM.min:
            raise ValueError("%r: datagrams are numbered from %d" % (part, bounds.DATAGRAM.min))
        if b > bounds.DATAGRAM.max:
            raise ValueError("%r: datagram numbers go up to %d" % (part, bounds.DATAGRAM.max))
        if b < a:
            raise ValueError("%r: the range runs backwards" % part)
        out.append((a, b))
    return out


def count_in(ranges: list[tuple[int, int]]) -> int:
    """How many numbers the ranges hold (a number listed twice counts
    twice)."""
    return sum(b - a + 1 for a, b in ranges)
