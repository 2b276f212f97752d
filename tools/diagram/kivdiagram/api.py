"""Drawing one run in one call, for the command line and for other tools
(the lab draws its runs with render_run)."""

from __future__ import annotations

import os
import re
import sys

from . import capture, records, render, timeline, traces

# Picture formats, by the extension of the file they go to.
FORMATS = {".svg": "svg", ".png": "png", ".txt": "text", ".html": "html"}

_DURATION = re.compile(r"^\s*(\d+(?:\.\d*)?|\.\d+)\s*(s|ms|us|µs)?\s*$")
_SCALE = {None: 1.0, "s": 1.0, "ms": 1e-3, "us": 1e-6, "µs": 1e-6}
_WINDOW_END = re.compile(r"^\s*(\d+(?:\.\d*)?|\.\d+)\s*(s|ms|us|µs|T|p)?\s*$")


def prog() -> str:
    """The name the renderer was started by (kiv-tcp-diagram when installed):
    its entry script or a wrapper sets it."""
    return os.environ.get("KIV_DIAGRAM_PROG") or "kiv-diagram"


class DiagramError(RuntimeError):
    """The run cannot be drawn: a file unreadable, a window outside the
    run, an output it cannot write."""


def format_of(path: str) -> str:
    """The format a file is written in, by its extension (.svg, .png,
    .txt); ValueError for any other."""
    ext = os.path.splitext(str(path))[1].lower()
    if ext not in FORMATS:
        raise ValueError("%s: the format follows the extension, one of %s" % (path, ", ".join(FORMATS)))
    return FORMATS[ext]


def parse_scale(text) -> float:
    """A PNG's scale: pixels per point (2: notes 20 px high)."""
    try:
        value = float(text)
    except (TypeError, ValueError):
        raise ValueError("%r is not a number (for example 2 or 1.5)" % text) from None
    if not 0.25 <= value <= 10:
        raise ValueError("the scale must lie between 0.25 and 10")
    return value


def parse_duration(text: str | float | int) -> float:
    """Seconds from "20ms", "5s", "500us", "2.5ms" (a number given as a
    number is seconds; written, it needs its unit, as in the lab)."""
    if isinstance(text, (int, float)):
        value = float(text)
    else:
        m = _DURATION.match(str(text))
        if not m:
            raise ValueError("%r is not a duration (for example 20ms, 5s, 500us)" % text)
        if m.group(2) is None:
            raise ValueError("%r has no unit: write %ss, %sms or %sus" % (text, text.strip(), text.strip(),
                                                                         text.strip()))
        value = float(m.group(1)) * _SCALE[m.group(2)]
    if value <= 0:
        raise ValueError("a period must be more than zero")
    return value


def parse_rounds(text: str | tuple[int, int]) -> tuple[int, int]:
    """(A, B) from "A-B" or "A"."""
    if isinstance(text, tuple):
        a, b = text
    else:
        m = re.match(r"^\s*(\d+)\s*(?:-\s*(\d+)\s*)?$", str(text))
        if not m:
            raise ValueError("%r is not a range of rounds (for example 3-7)" % text)
        a = int(m.group(1))
        b = int(m.group(2)) if m.group(2) else a
    if a < 1 or b < a:
        raise ValueError("rounds %d-%d: the first must be 1 or more and not after the last" % (a, b))
    return a, b


def parse_window(text: str | tuple[float, float]) -> tuple[tuple[float, bool], tuple[float, bool]]:
    """The two ends of a time window, each (value, in periods): "0.1s-0.3s",
    "20ms-60ms", "2T-5T" or "2-5T" (periods; a unit on the second end alone
    holds for both; with no unit at all the window is refused)."""
    if isinstance(text, tuple):
        return (float(text[0]), False), (float(text[1]), False)
    parts = str(text).split("-")
    if len(parts) != 2:
        raise ValueError("%r is not a time window (for example 2T-5T, 0.1-0.3 or 20ms-80ms)" % text)
    ends = []
    for p in parts:
        m = _WINDOW_END.match(p)
        if not m:
            raise ValueError("%r is not a time window (for example 2T-5T, 0.1-0.3 or 20ms-80ms)" % text)
        ends.append((float(m.group(1)), m.group(2)))
    (a, ua), (b, ub) = ends
    if ua is None:
        ua = ub
    if ua is None or ub is None:
        raise ValueError("%r has no unit: write it in periods (2T-5T) or with a unit (20ms-80ms)" % text)
    out = []
    for v, u in ((a, ua), (b, ub)):
        if u in ("T", "p"):
            out.append((v, True))
        else:
            out.append((v * _SCALE[u], False))
    return out[0], out[1]


def _read_trace(path, side: str) -> traces.Trace | None:
    if path is None:
        return None
    with open(path, "rb") as f:
        return traces.parse(f.read(), side)


def build(client_trace=None, server_trace=None, client_dgr=None, server_dgr=None, capture_file=None,
          period: float | None = None, dissector: str = capture.DISSECTOR) -> timeline.Timeline:
    """The timeline of a run: from both sides' datagram records (traces
    optional), or from a capture and both traces."""
    try:
        client = _read_trace(client_trace, "client")
        server = _read_trace(server_trace, "server")
        if capture_file is not None:
            if client is None or server is None:
                raise DiagramError("a capture is drawn with both sides' traces")
            datagrams, warnings = capture.read(capture_file, dissector)
            if not datagrams:
                raise DiagramError("no KIV-TCP datagram in %s" % capture_file)
            tl = timeline.build(client, server, datagrams, period)
            tl.warnings[:0] = warnings
            return tl
        if client_dgr is None or server_dgr is None:
            raise DiagramError("both sides' datagram records are needed (or a capture)")
        crec, srec = records.read(client_dgr), records.read(server_dgr)
    except (OSError, traces.TraceError, capture.CaptureError, records.RecordError) as e:
        raise DiagramError(str(e)) from None
    if not crec and not srec:
        raise DiagramError("the datagram records %s and %s are empty" % (client_dgr, server_dgr))
    return timeline.build_from_records(client, server, crec, srec, period)


def select(tl: timeline.Timeline, rounds=None, window=None) -> timeline.Timeline:
    """The part of the run that --rounds or --window asks for."""
    try:
        if rounds is not None:
            a, b = parse_rounds(rounds)
            return timeline.select_rounds(tl, a, b)
        if window is not None:
            ends = []
            for value, in_periods in parse_window(window):
                if in_periods:
                    if not tl.period:
                        raise DiagramError("a window in periods needs the period (--period)")
                    value = tl.at_periods(value)
                ends.append(value)
            if ends[1] < ends[0]:
                raise DiagramError("the window ends before it starts")
            return timeline.select_window(tl, ends[0], ends[1])
    except (ValueError, timeline.WindowError) as e:
        raise DiagramError(str(e)) from None
    return tl


def _level_of(tl: timeline.Timeline) -> int | None:
    # Only level 4 opens the connection; the others cannot be told apart
    # from every run.
    if any(a.pdu.syn == 1 for a in tl.arrows()):
        return 4
    return None


def titles(tl: timeline.Timeline, title: str | None = None, scenario: str | None = None, level=None, loss=None,
           period_given: bool = False) -> tuple[str, str]:
    """The title and the line of settings under it. A title given by the
    caller says the settings itself: they are not said again under it."""
    head = title or ("KIV-TCP: %s" % scenario if scenario else "KIV-TCP run")
    if title and not scenario and level is None and loss is None:
        return head, ""
    parts = []
    if title and scenario:
        parts.append(scenario)
    level = level if level is not None else _level_of(tl)
    if level is not None:
        parts.append("level %s" % level)
    if loss is not None and str(loss) != "":
        loss = str(loss)
        parts.append("loss %s %%" % loss if re.match(r"^\d+(\.\d+)?$", loss) else "loss: %s" % loss)
    if tl.period:
        if period_given:
            parts.append("period T = %s" % render.duration_text(tl.period))
        else:
            # Inferred from the run: said roughly, so that it reads the
            # same on every run.
            parts.append("period T \u2248 %s" % render.duration_text(float("%.2g" % tl.period)))
    return head, ", ".join(parts)


def _part_text(whole: timeline.Timeline, tl: timeline.Timeline, rounds, window, units: bool) -> str:
    """What part of the run a window shows."""
    if rounds is not None:
        a, b = parse_rounds(rounds)
        n = len(whole.rounds())
        return "round %d of %d" % (a, n) if a == b else "rounds %d-%d of %d" % (a, b, n)
    if window is not None and tl.items:
        return "from %s to %s" % (render.time_text(tl.items[0].time, whole, units),
                                  render.time_text(tl.items[-1].time, whole, units))
    return ""


def _draw():
    """The picture module: it needs matplotlib, which the text diagram does
    not."""
    try:
        from . import draw
    except ImportError as e:
        raise DiagramError("the pictures need matplotlib (%s; Debian: apt-get install python3-matplotlib, for "
                           "/usr/bin/python3)" % e) from None
    return draw


def build_run(client_trace=None, server_trace=None, client_dgr=None, server_dgr=None, capture_file=None,
              period: float | None = None, level=None, dissector: str = capture.DISSECTOR):
    """The run model (kivrun) of the same evidence as build()."""
    from kivrun import model
    try:
        if capture_file is not None:
            return model.from_capture(capture_file, "client", client_trace, other_trace=server_trace, level=level,
                                      period_s=period, dissector=dissector)
        return model.from_records(client_dgr, server_dgr, client_trace, server_trace, level=level, period_s=period)
    except (OSError, ValueError) as e:
        raise DiagramError(str(e)) from None


def chart_range(run, rounds=None, window=None) -> tuple[float | None, float | None]:
    """The times (seconds) that bound the part of the run --rounds or
    --window asks for: for rounds A-B, from the end of round A-1 (where the
    PDU round A waits for leaves) to the end of round B."""
    if rounds is not None:
        a, b = parse_rounds(rounds)
        by_index = {r.index: r for r in run.rounds}
        if a not in by_index or b not in by_index:
            raise DiagramError("rounds %d-%d: the run has rounds 1-%d" % (a, b, max(by_index, default=0)))
        start = by_index[a - 1].end if a - 1 in by_index else None
        return start, by_index[b].end
    if window is not None:
        ends = []
        for value, in_periods in parse_window(window):
            if in_periods:
                value = _draw().at_periods(run, value)
            ends.append(value)
        return ends[0], ends[1]
    return None, None


def render_run(client_trace=None, server_trace=None, client_dgr=None, server_dgr=None, out_svg=None, out_png=None,
               title: str | None = None, rounds=None, period=None, *, window=None, level=None, loss=None,
               scenario: str | None = None, period_units: bool | None = None, out_text=None,
               capture_file=None, dissector: str = capture.DISSECTOR, warnings: list[str] | None = None,
               scale: float = 2.0, outputs=(), out_html=None) -> str:
    """Draws a run and returns its text diagram.

    client_trace, server_trace: standard output of each side (debug on), or
    None (then no wait rounds / no intake notes). client_dgr, server_dgr:
    the sides' datagram records (or capture_file, a capture, with both
    traces; dissector, the KIV-TCP Lua dissector tshark reads it with).
    out_svg, out_png, out_text: files to write; outputs: more
    files, each in the format of its extension (format_of). scale: the
    PNG's pixels per point (2: notes 20 px high). title: the picture's
    title (default from scenario). rounds: "A-B" or (A, B), only the
    client's wait rounds A to B; window: "T0-T1" in seconds or periods
    ("2T-5T") or (t0, t1) in seconds. period: the wait period, in seconds
    or as "20ms" (default: inferred from the rounds). level, loss: said in
    the title. period_units: times in periods (default: when the period is
    given). warnings: a list that receives the warnings (default: printed
    on standard error). out_html: the run as one page for a browser, the
    picture in it (tools/page). Raises DiagramError."""
    try:
        p = parse_duration(period) if period is not None else None
        files = {"svg": [out_svg], "png": [out_png], "text": [out_text], "html": [out_html]}
        for path in outputs:
            files[format_of(path)].append(path)
    except ValueError as e:
        raise DiagramError(str(e)) from None
    files = {k: [f for f in v if f] for k, v in files.items()}
    tl = build(client_trace, server_trace, client_dgr, server_dgr, capture_file, p, dissector)
    whole = tl
    tl = select(tl, rounds, window)
    units = (p is not None) if period_units is None else period_units
    if units and not tl.period:
        raise DiagramError("times in periods need the period (--period, or a client trace to infer it from)")
    head, sub = titles(whole, title, scenario, level, loss, p is not None)
    part = _part_text(whole, tl, rounds, window, units)
    if part:
        sub = ", ".join(x for x in (sub, part) if x)
    if warnings is None:
        for w in tl.warnings:
            print("%s: warning: %s" % (prog(), w), file=sys.stderr)
    else:
        warnings.extend(tl.warnings)
    run = None
    named = None
    if capture_file is None:
        # The run model names what reordering did; the text diagram says it too.
        run = build_run(client_trace, server_trace, client_dgr, server_dgr, None, p or whole.period, level)
        named = {(d.sender, d.number): [n for n in d.notes if n in render.NAMED] for d in run.datagrams}
    text = render.to_text(tl, units, title=head, subtitle=sub, named=named)
    if files["svg"] or files["png"] or files["html"]:
        if run is None:
            run = build_run(client_trace, server_trace, client_dgr, server_dgr, capture_file, p or whole.period,
                            level, dissector)
        draw = _draw()
        t_from, t_to = chart_range(run, rounds, window)
        try:
            for fmt in ("svg", "png"):
                for path in files[fmt]:
                    _write(path, draw.render(run, fmt, head, sub, scale=scale, t_from=t_from, t_to=t_to))
            for path in files["html"]:
                svg = draw.render(run, "svg", head, sub, t_from=t_from, t_to=t_to).decode("utf-8")
                _write(path, _page(run, ", ".join(x for x in (head, sub) if x), svg))
        except draw.ChartError as e:
            raise DiagramError(str(e)) from None
    for path in files["text"]:
        _write(path, text.encode("utf-8"))
    return text


def _page(run, title: str, svg: str) -> bytes:
    """The run's page (tools/page, beside this tool in the checkout and
    installed) with this picture in it."""
    page_dir = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.realpath(__file__)))), "page")
    if page_dir not in sys.path:
        sys.path.append(page_dir)
    from kivpage import runpage
    try:
        return runpage.run_page(run, title, svg=svg).encode("utf-8")
    except runpage.PageError as e:
        raise DiagramError("the page cannot be made: %s" % e) from None


def _write(path, data: bytes) -> None:
    d = os.path.dirname(os.path.abspath(path))
    try:
        os.makedirs(d, exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
    except OSError as e:
        raise DiagramError("cannot write %s: %s" % (path, e)) from None
