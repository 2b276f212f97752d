"""Building the page of one run: the run model's JSON document and the
diagram's SVG go inline into one HTML file with the script and the style
beside this file (page.js, page.css). Nothing is fetched when the page opens.

The same document and SVG always give the same bytes: the data is written
with sorted keys and no floating text (no dates, no paths, no random ids).
"""

from __future__ import annotations

import functools
import html
import json
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
# The escaper of a program's text is the run model's (../model beside
# this folder, in the source tree and installed).
_MODEL = os.path.normpath(os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "..", "model"))
if _MODEL not in sys.path:
    sys.path.append(_MODEL)
from kivrun import escape  # noqa: E402

# Characters of one trace line shown: more than a line of any message
# (999 bytes and a prefix); a longer line a program printed is cut.
TRACE_LINE = 4000

LONG_SEPARATOR = "-" * 42  # opens a PDU dump
SHORT_SEPARATOR = "-" * 34  # closes every dump, opens socket and address dumps
# First lines that tell a socket or an address dump from a lone separator
# (with debug off an address dump leaves just one separator line).
_DUMP_FIRST_FIELDS = ("Socket File Descriptor:", "IP Address:")
# The longest dump: a socket dump with its window lines, plus a prefix that
# ends with a line end. A PDU dump grows with the payload's lines.
_SOCKET_DUMP_MAX = 18

# Keys of a datagram the page shows; the decoded header is read from the
# bytes by the script, the bytes themselves are kept once per distinct value.
_DATAGRAM_KEYS = ("id", "sender", "number", "kind", "info", "fate", "delayed_s", "sent_at", "left_at",
                  "arrived_at", "round", "taken_in_round", "message", "late", "notes")
# A datagram's row in the page: those keys, then its bytes' index and its trace lines.
_ROW_KEYS = _DATAGRAM_KEYS + ("raw", "span")


class PageError(ValueError):
    """The page cannot be made from what was given (one sentence)."""


def dump_folds(lines: list[str]) -> list[list]:
    """The dumps among a side's trace lines, as [first, last, title]
    (0-based, inclusive): a PDU dump runs from its long separator to the next
    short one; a socket or address dump from a short separator followed by
    its prefix and its first field to the next short separator. The title is
    the dump's prefix line."""
    folds: list[list] = []
    i, n = 0, len(lines)
    while i < n:
        line = lines[i]
        end = None
        if line == LONG_SEPARATOR:
            j = i + 1
            while j < n and lines[j] != SHORT_SEPARATOR and lines[j] != LONG_SEPARATOR:
                j += 1
            if j < n and lines[j] == SHORT_SEPARATOR:
                end = j
        elif line == SHORT_SEPARATOR:
            # The prefix takes one line, or two when it ends with a line end.
            if any(i + k < n and lines[i + k].startswith(_DUMP_FIRST_FIELDS) for k in (2, 3)):
                j = i + 1
                while j < n and j - i <= _SOCKET_DUMP_MAX and lines[j] != SHORT_SEPARATOR:
                    j += 1
                if j < n and lines[j] == SHORT_SEPARATOR:
                    end = j
        if end is None:
            i += 1
            continue
        title = lines[i + 1].strip() if i + 1 < end else ""
        folds.append([i, end, title])
        i = end + 1
    return folds


def _hex_of(value) -> str:
    if isinstance(value, (bytes, bytearray)):
        return bytes(value).hex()
    text = str(value or "")
    if not re.fullmatch(r"(?:[0-9a-fA-F]{2})*", text):
        raise PageError("a datagram's bytes are not hex: %r" % text[:40])
    return text.lower()


def page_data(doc: dict, title: str, counters: dict | None = None) -> dict:
    """The compact data the script reads: the datagrams with their bytes
    shared, the rounds, the messages, both traces as one text each with
    their dumps, and the engine's counters at the end when there are any."""
    raws: list[str] = []
    raw_index: dict[str, int] = {}
    datagrams = []
    for d in doc.get("datagrams", []):
        raw = _hex_of(d.get("raw"))
        if len(raw) < 30:
            raise PageError("datagram %s has %d bytes, fewer than a header" % (d.get("id"), len(raw) // 2))
        k = raw_index.setdefault(raw, len(raws))
        if k == len(raws):
            raws.append(raw)
        out = {key: d.get(key) for key in _DATAGRAM_KEYS}
        # The label quotes the payload's text.
        out["info"] = escape.text(out["info"]) if out["info"] is not None else None
        out["raw"] = k
        span = d.get("trace_span") or {}
        out["span"] = {side: (list(span[side]) if span.get(side) is not None else None)
                       for side in ("client", "server")}
        datagrams.append(out)
    ids = [d["id"] for d in datagrams]
    if len(set(ids)) != len(ids):
        raise PageError("two datagrams share an id")
    raw_of = {d["id"]: raws[d["raw"]] for d in datagrams}
    messages = []
    for m in doc.get("messages", []):
        out = {"index": m.get("index"), "fate": m.get("fate"), "rounds": m.get("rounds"),
               "resends": m.get("resends"), "cause": m.get("cause"), "datagrams": list(m.get("datagrams") or []),
               "deliveries": list(m.get("deliveries") or [])}
        # The text is most often the payload of one of its data PDUs: then
        # the page points at those bytes instead of holding them twice.
        text = _hex_of(m.get("text"))
        carrier = next((i for i in out["datagrams"] if raw_of.get(i, "")[30:] == text), None)
        if carrier is not None and text:
            out["payload_of"] = carrier
        else:
            out["text"] = text
        messages.append(out)
    rounds = [{key: r.get(key) for key in ("index", "start", "end", "phase", "message", "outcome", "taken")}
              for r in doc.get("rounds", [])]
    traces = doc.get("traces") or {}
    trace_text, folds = {}, {}
    for side in ("client", "server"):
        lines = list(traces.get(side) or [])
        # Folds are found on the lines as printed; each line is shown
        # escaped, one line still one line, so that the folds still fit.
        folds[side] = [[a, b, escape.text(title, TRACE_LINE)] for a, b, title in dump_folds(lines)]
        trace_text[side] = "\n".join(escape.text(line, TRACE_LINE) for line in lines)
    return {
        "title": title,
        "level": doc.get("level"),
        "period_s": doc.get("period_s"),
        "source": doc.get("source"),
        # One row per datagram under one list of names: the names once,
        # not a thousand times.
        "datagram_keys": list(_ROW_KEYS),
        "datagrams": [[d[k] for k in _ROW_KEYS] for d in datagrams],
        "raws": raws,
        "rounds": rounds,
        "messages": messages,
        "traces": trace_text,
        "folds": folds,
        "late": doc.get("late") or {},
        "not_fired": list(doc.get("not_fired") or []),
        "warnings": [escape.text(w) for w in doc.get("warnings") or []],
        "counters": counters or {},
    }


_XML_PROLOGUE = re.compile(r"^\s*(<\?xml[^>]*\?>\s*)?(<!DOCTYPE[^>]*>\s*)?", re.S)
_COMMENT = re.compile(r"<!--.*?-->", re.S)
_TAG = re.compile(r"<\s*([A-Za-z][\w:.-]*)([^>]*)>")
_ACTIVE_TAGS = {"script", "foreignobject", "iframe", "object", "embed", "a"}
# Event handlers, and links or sources outside the document itself.
_ACTIVE_ATTR = re.compile(r"(?:^|\s)(on[a-z]+)\s*=|(?:href|src)\s*=\s*[\"'](?!#|data:image/)", re.I)


_LONG_NUMBER = re.compile(r"(-?\d+\.\d{3,})")
_INDENT = re.compile(r">\n\s*<")
_METADATA = re.compile(r"<metadata>.*?</metadata>", re.S)


def _short_numbers(tag: re.Match) -> str:
    # A hundredth of a point is below what a screen or a printer shows.
    return _LONG_NUMBER.sub(lambda m: "%.2f" % float(m.group(1)), tag.group(0))


def inline_svg(svg: str) -> str:
    """The SVG ready to sit inside the page: without its XML prologue,
    comments, metadata and indentation, its coordinates to a hundredth of
    a point; refused when a tag could run or fetch anything (the page's
    only script is its own)."""
    body = _COMMENT.sub("", _XML_PROLOGUE.sub("", svg, count=1)).strip()
    if not body.startswith("<svg"):
        raise PageError("the diagram is not an SVG document")
    for m in _TAG.finditer(body):
        if m.group(1).lower() in _ACTIVE_TAGS or _ACTIVE_ATTR.search(m.group(2)):
            raise PageError("the diagram holds %r, which a page would run or follow" % m.group(0)[:60])
    body = _METADATA.sub("", body)
    body = _INDENT.sub("><", body)
    return _TAG.sub(_short_numbers, body)


@functools.lru_cache(maxsize=None)
def _asset(name: str) -> str:
    # Read once per process: the gallery builds one page per scenario.
    with open(os.path.join(HERE, name), encoding="utf-8") as f:
        return f.read()


def _clean_text(v):
    """Text that UTF-8 can write: bytes a reader kept as lone surrogates
    (a payload that is not UTF-8, printed in a trace) come out as \\xNN."""
    if isinstance(v, str):
        try:
            v.encode("utf-8")
            return v
        except UnicodeEncodeError:
            return v.encode("utf-8", "surrogateescape").decode("utf-8", "backslashreplace")
    if isinstance(v, dict):
        return {k: _clean_text(x) for k, x in v.items()}
    if isinstance(v, list):
        return [_clean_text(x) for x in v]
    return v


def _json_for_script(data: dict) -> str:
    data = _clean_text(data)
    text = json.dumps(data, sort_keys=True, ensure_ascii=False, separators=(",", ":"), allow_nan=False)
    # Inside <script> only "</" could end the element early; "<" occurs in
    # JSON only within strings, where \u003c reads back the same.
    return text.replace("<", "\\u003c")


def build_html(doc: dict, svg: str, title: str, counters: dict | None = None) -> str:
    """The page of one run: doc is model.to_json(run), svg the diagram with
    an element id "dgram-<id>" on each datagram's drawing, counters the
    engine's counters of each side at the end ({"client": {name: n}, ...})
    when the run has them."""
    data = _json_for_script(page_data(doc, title, counters))
    parts = [
        "<!DOCTYPE html>",
        '<html lang="en">',
        "<head>",
        '<meta charset="utf-8">',
        '<meta name="viewport" content="width=device-width, initial-scale=1">',
        # Nothing may be fetched: the page is whole in itself.
        "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
        "script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src data:\">",
        "<title>%s</title>" % html.escape(title),
        "<style>",
        _asset("page.css"),
        "</style>",
        "</head>",
        "<body>",
        _asset("page.html").replace("{{TITLE}}", html.escape(title)).replace("{{DIAGRAM}}", inline_svg(svg)),
        '<script type="application/json" id="kiv-run">%s</script>' % data,
        "<script>",
        _asset("page.js"),
        "</script>",
        "</body>",
        "</html>",
        "",
    ]
    return "\n".join(parts)


def save(path: str, text: str) -> None:
    """Writes a page's text to path (its folder made if needed)."""
    folder = os.path.dirname(os.path.abspath(path))
    os.makedirs(folder, exist_ok=True)
    with open(path, "w", encoding="utf-8", newline="\n") as f:
        f.write(text)


def write_page(path: str, doc: dict, svg: str, title: str, counters: dict | None = None) -> None:
    """Writes the page to path (its folder made if needed)."""
    save(path, build_html(doc, svg, title, counters))
