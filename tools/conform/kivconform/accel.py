"""What the acceleration can reach in a program: the kit's waits library
(preloaded before libfaketime, it scales the waits libfaketime gets wrong),
found beside the reference side program, and whether the program takes a
preloaded library at all: a static binary and a Go program (whose runtime
reads the clock and waits without libc) do not."""

from __future__ import annotations

import os
import struct

from . import sandbox

WAITS_LIB = "libkivwaits.so"

PT_INTERP, PT_NOTE = 3, 4
GO_BUILD_ID = 4  # the type of the "Go" note that holds a Go build id


def find_waits(side: str | None) -> str | None:
    """The waits library beside the side program (the build folder's root,
    or lib/kiv-tcp/ of an install), when every uid can load it."""
    if not side:
        return None
    p = os.path.join(os.path.dirname(os.path.realpath(side)), WAITS_LIB)
    return p if os.path.isfile(p) and os.stat(p).st_mode & 0o004 and sandbox.traversable(os.path.dirname(p)) \
        else None


def _notes(data: bytes, end: str) -> list[tuple[bytes, int]]:
    """The (name, type) of each note in a PT_NOTE segment."""
    out, at = [], 0
    while at + 12 <= len(data):
        namesz, descsz, kind = struct.unpack_from(end + "III", data, at)
        at += 12
        out.append((data[at:at + namesz].rstrip(b"\0"), kind))
        at += (namesz + 3) // 4 * 4 + (descsz + 3) // 4 * 4
    return out


def preload_refused(path: str) -> str | None:
    """Why no preloaded library reaches the program ("a static binary", "a
    Go program"), or None: it takes one, or it is no ELF file (a script's
    interpreter does)."""
    try:
        with open(os.path.realpath(path), "rb") as f:
            head = f.read(64)
            if len(head) < 52 or head[:4] != b"\x7fELF" or head[4] not in (1, 2) or head[5] not in (1, 2):
                return None
            wide, end = head[4] == 2, "<" if head[5] == 1 else ">"
            if wide:
                phoff, = struct.unpack_from(end + "Q", head, 32)
                phentsize, phnum = struct.unpack_from(end + "HH", head, 54)
            else:
                phoff, = struct.unpack_from(end + "I", head, 28)
                phentsize, phnum = struct.unpack_from(end + "HH", head, 42)
            f.seek(phoff)
            table = f.read(phentsize * phnum)
            interp, go = False, False
            for i in range(len(table) // phentsize if phentsize else 0):
                ph = table[i * phentsize:(i + 1) * phentsize]
                if wide:
                    kind, _flags, offset, _va, _pa, size = struct.unpack_from(end + "IIQQQQ", ph)
                else:
                    kind, offset, _va, _pa, size = struct.unpack_from(end + "IIIII", ph)
                if kind == PT_INTERP:
                    interp = True
                elif kind == PT_NOTE and size < 1 << 16:
                    f.seek(offset)
                    go = go or (b"Go", GO_BUILD_ID) in _notes(f.read(size), end)
    except (OSError, struct.error):
        return None
    if go:
        return "a Go program"
    if not interp:
        return "a static binary"
    return None
