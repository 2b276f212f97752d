"""The one escaper of what a program printed or sent, for every place that
shows it: the conformance kit's table, logs, JSON, JUnit and gradebook, and
the run page. A program's bytes are untrusted: an escape sequence shown raw
redraws a terminal's rows, a control character makes XML invalid, a
direction override reorders a line, a line of megabytes buries the rest.

    data(raw)   a program's bytes as text: UTF-8 kept, every other byte \\xNN,
                line ends, NUL and the backslash escaped
    text(s)     any text made safe to show: every character that is not
                printable escaped (controls C0, DEL and C1, format and
                direction marks, line and paragraph separators, lone
                surrogates: those of bytes that were not UTF-8 as \\xNN)
    lines(s)    the same, line by line, the line ends kept

What comes out holds printable characters only (so also only characters
XML 1.0 allows), and is bounded: past `limit` characters it is cut, and
says how long the whole was. text() leaves escaped text as it is, so a
result may pass through it again at each place it is written."""

from __future__ import annotations

# Characters of one field (a "seen" column, a remark, an error) at most.
FIELD = 1000

_NAMED = {"\t": "\\t", "\n": "\\n", "\r": "\\r"}
_DATA_NAMED = dict(_NAMED, **{"\0": "\\0", "\\": "\\\\"})


def _escaped(c: str) -> str:
    o = ord(c)
    if c in _NAMED:
        return _NAMED[c]
    if 0xDC80 <= o <= 0xDCFF:
        return "\\x%02x" % (o - 0xDC00)  # a byte that was not UTF-8, as surrogateescape keeps it
    if o < 0x100:
        return "\\x%02x" % o
    if o < 0x10000:
        return "\\u%04x" % o
    return "\\U%08x" % o


def _bounded(s: str, limit: int | None, named: dict, whole: str) -> str:
    """s escaped; when that passes limit, cut so that the result with its
    note of the whole's length stays within limit (then text() leaves it
    as it is)."""
    out: list[str] = []
    n = 0
    for c in s:
        piece = named.get(c) or (c if c.isprintable() else _escaped(c))
        n += len(piece)
        out.append(piece)
    if limit is None or n <= limit:
        return "".join(out)
    note = "... (%s)" % whole
    room, kept = max(0, limit - len(note)), 0
    for i, piece in enumerate(out):
        if kept + len(piece) > room:
            return "".join(out[:i]) + note
        kept += len(piece)
    return "".join(out) + note


def text(s, limit: int | None = FIELD) -> str:
    """Any text (or a value, shown with str) safe to show on one line."""
    s = s if isinstance(s, str) else str(s)
    if (limit is None or len(s) <= limit) and s.isprintable():
        return s
    # Every character gives at least one: no more than limit + 1 are read.
    head = s if limit is None else s[:limit + 1]
    return _bounded(head, limit, {}, "%d characters in all" % len(s))


def data(raw: bytes, limit: int | None = FIELD) -> str:
    """A program's bytes as text on one line, unambiguous: a backslash in
    the bytes is shown doubled."""
    # A character takes at most 4 bytes: the first 4 * (limit + 1) bytes
    # give more characters than are shown.
    head = raw if limit is None else raw[:4 * (limit + 1)]
    s = bytes(head).decode("utf-8", "surrogateescape")
    return _bounded(s, limit, _DATA_NAMED, "%d bytes in all" % len(raw))


def lines(s: str, limit: int | None = FIELD, max_lines: int | None = None) -> str:
    """Text of several lines, each made safe with text(); its line ends
    kept, at most max_lines (the last ones) when given."""
    rows = s.split("\n")
    if max_lines is not None and len(rows) > max_lines:
        rows = rows[-max_lines:]
    return "\n".join(text(r, limit) for r in rows)
