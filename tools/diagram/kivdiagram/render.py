"""Drawing a timeline: PlantUML source (rendered to SVG or PNG by PlantUML)
and a plain-text diagram for a terminal. Both put the client on the left
and the server on the right, time downward.

PlantUML does the pictures: it is a Debian package that draws sequence
diagrams from a text description on the command line, without a display
or a browser, and has the pieces this needs: a lost-message arrow that ends
in a cross (->x), activation bars for the client's wait rounds, notes and
delays. The geometry is all its own; this module only writes the
description.

The picture is meant for a slide: short and wide. A wait round takes no row
of its own: its end is a note beside the PDU the client sends next, and the
period itself is the activation bar. Lost PDUs are dashed, end in a cross
and are drawn in vermillion, delivered ones solid and dark grey, so that the
two differ without colour and in colour on a projector (vermillion is one of
the Okabe-Ito colours, told apart from dark grey by every kind of colour
vision)."""

from __future__ import annotations

import os
import shutil
import subprocess
import tempfile

from .timeline import Timeline

LOST_NOTE = "dropped by the simulated loss before the wire"
LOST_COLOUR = "#D55E00"  # Okabe-Ito vermillion
DELIVERED_COLOUR = "#333333"
ROUND_COLOUR = "#DDEEFF"
WAITER_NOTE = "its waiter took the PDU as it arrived; the client looks at it only when its period ends"


# ---- Times -------------------------------------------------------------------------

def duration_text(seconds: float) -> str:
    """A duration as a person writes it: 5 s, 20 ms, 500 us, 2.5 ms."""
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("us", 1e-6)):
        if seconds >= scale or unit == "us":
            return "%s %s" % (("%.4g" % (seconds / scale)), unit)
    raise AssertionError


def time_text(t: float, tl: Timeline, period_units: bool) -> str:
    """A time of the run: in periods rounded to 0.1 (the same on every run
    of a scenario), or in seconds."""
    if period_units and tl.period:
        return "%.1f T" % (tl.periods(t) + 0.0)
    return "%.3f s" % t if tl.period is None or tl.period < 0.5 else "%.2f s" % t


def _gap_text(gap: float, tl: Timeline, period_units: bool) -> str:
    if period_units and tl.period:
        return "%.1f T" % (gap / tl.period)
    return "%.3f s" % gap if gap < 1 else "%.2f s" % gap


def _round_text(tl: Timeline, r, period_units: bool) -> str:
    took = " took %s" % r.received.label() if r.received is not None else ""
    return "round %d (%s)%s: %s" % (r.number, time_text(r.end, tl, period_units), took, r.outcome or "ended")


def _round_at(tl: Timeline, t: float) -> int | None:
    for r in tl.rounds():
        if r.start <= t < r.end:
            return r.number
    return None


def _arrow_notes(tl: Timeline, a, period_units: bool) -> tuple[list[str], list[str]]:
    """Notes beside an arrow: (on the client's side, on the server's side)."""
    client_side: list[str] = []
    server_side: list[str] = []
    sender_side = client_side if a.sender == "client" else server_side
    receiver_side = server_side if a.sender == "client" else client_side
    if a.delayed_by > 0:
        sender_side.append("held back %s by the network core" % _gap_text(a.delayed_by, tl, period_units))
    if a.note:
        receiver_side.append(a.note)
    if a.untaken:
        receiver_side.append("never taken by the %s" % ("server" if a.sender == "client" else "client"))
    if a.taken_in is not None:
        arrived = _round_at(tl, a.time)
        if arrived is not None and arrived < a.taken_in:
            receiver_side.append("waits in the client's socket for round %d's waiter" % a.taken_in)
    return client_side, server_side


def _waiter_note(tl: Timeline, r, period_units: bool) -> str:
    if r.taken_at is not None:
        return "the waiter took it at %s; the client looks at it only when its period ends" % time_text(
            r.taken_at, tl, period_units)
    return WAITER_NOTE


# ---- PlantUML ----------------------------------------------------------------

def plantuml_text(s: str) -> str:
    """Text that PlantUML shows as it is: no creole markup, no line breaks.
    (Character references for the punctuation; a backslash is doubled and a
    dollar sign left alone, since PlantUML 1.2020 cannot take references to
    those two.)"""
    out = []
    for ch in s:
        if ch == "\\":
            out.append("\\\\")
        elif ch == "$":
            out.append(ch)
        elif ord(ch) < 0x20 or ord(ch) == 0x7F:
            out.append(" ")
        elif ch.isascii() and not ch.isalnum() and ch != " ":
            out.append("&#%d;" % ord(ch))
        else:
            out.append(ch)
    text = "".join(out)
    # "<U+0041>" is read as a character even when written with references.
    return text.replace("&#60;U", "&#60;\u200bU")


def summary(tl: Timeline) -> str:
    parts = []
    for side in ("client", "server"):
        arrows = [a for a in tl.arrows() if a.sender == side]
        parts.append("%s sent %d PDUs, %d lost" % (side, len(arrows), sum(1 for a in arrows if a.lost)))
    return "; ".join(parts) + "; %d client wait rounds" % len(tl.rounds())


def _note(side: str, texts: list[str]) -> str:
    return "note %s : %s" % (side, "\\n".join(plantuml_text(t) for t in texts))


def to_plantuml(tl: Timeline, title: str = "KIV-TCP run", subtitle: str = "", period_units: bool = False) -> str:
    head = plantuml_text(title.replace("\n", " "))
    small = " \u00b7 ".join(x for x in (subtitle, summary(tl)) if x)
    lines = [
        "@startuml",
        "hide footbox",
        "skinparam shadowing false",
        "skinparam sequenceMessageAlign center",
        "skinparam defaultFontName sans-serif",
        "skinparam defaultFontSize 12",
        "skinparam titleFontSize 15",
        "skinparam sequenceArrowColor " + DELIVERED_COLOUR,
        "skinparam sequenceLifeLineBorderColor #888888",
        "skinparam sequenceParticipantBorderColor " + DELIVERED_COLOUR,
        "skinparam sequenceParticipantBackgroundColor #F0F0F0",
        "skinparam noteBackgroundColor #FFFFF0",
        "skinparam noteBorderColor #BBBBBB",
        "skinparam noteFontSize 10",
        "skinparam ParticipantPadding 220",
        "skinparam legendBackgroundColor #FAFAFA",
        "skinparam legendBorderColor #BBBBBB",
        "skinparam legendFontSize 10",
        "title " + head + "\\n<size:11>" + plantuml_text(small) + "</size>",
        'participant "client\\nUDP 13485" as C',
        'participant "server\\nUDP 13484" as S',
    ]
    threshold = tl.period / 2 if tl.period else None
    last_time = None
    active = 0
    pending: list[str] = []  # the end of a round, said beside the next PDU the client sends
    waiter_noted = False
    items = tl.items

    def flush_pending() -> None:
        # No client PDU follows at once: the round's end gets a row of its own.
        if pending:
            lines.append("S -[hidden]> C")
            lines.append(_note("left", pending))
            pending.clear()

    for n, item in enumerate(items):
        if threshold is not None and last_time is not None and item.time - last_time >= threshold and not active:
            flush_pending()
            lines.append("... +%s ..." % _gap_text(item.time - last_time, tl, period_units))
        last_time = item.time
        if item.kind == "arrow":
            a = item.arrow
            src, dst = ("C", "S") if a.sender == "client" else ("S", "C")
            client_side, server_side = _arrow_notes(tl, a, period_units)
            if a.sender == "client":
                client_side = pending + client_side
                pending.clear()
            else:
                flush_pending()
            label = plantuml_text(a.label)
            if a.lost:
                lines.append("%s -[%s]->x %s : <color:%s>%s</color>" % (src, LOST_COLOUR, dst, LOST_COLOUR, label))
            else:
                lines.append("%s -[%s]> %s : %s" % (src, DELIVERED_COLOUR, dst, label))
            if client_side:
                lines.append(_note("left", client_side))
            if server_side:
                lines.append(_note("right", server_side))
        elif item.kind == "round_start":
            flush_pending()
            lines.append("activate C " + ROUND_COLOUR)
            active += 1
        elif item.kind == "round_end":
            if active:
                lines.append("deactivate C")
                active -= 1
            if item.cut:
                continue
            flush_pending()
            r = item.round
            pending.append(_round_text(tl, r, period_units))
            if r.received is not None and not waiter_noted:
                pending.append(_waiter_note(tl, r, period_units))
                waiter_noted = True
            nxt = items[n + 1] if n + 1 < len(items) else None
            if nxt is None or nxt.kind != "arrow" or nxt.arrow.sender != "client":
                flush_pending()
    flush_pending()
    while active:
        lines.append("deactivate C")
        active -= 1
    where = "from the sender's record" if tl.source == "records" else "estimated from the sender's trace"
    period = "one period T = %s each" % duration_text(tl.period) if tl.period else "one period each"
    lines += [
        "legend bottom left",
        plantuml_text("Dashed arrow ending in a cross: a PDU %s (its time %s). Solid arrow: a PDU that "
                      "reached the other side." % (LOST_NOTE, where)),
        plantuml_text("Bars on the client's lane: its wait rounds, %s. Left: the end of each round, what it "
                      "brought and what the client did; right: what the server's intake did." % period),
        "endlegend",
        "@enduml",
    ]
    return "\n".join(lines) + "\n"


class RenderError(RuntimeError):
    pass


# Texts that PlantUML draws into a picture instead of the diagram, exiting 0.
PLANTUML_ERRORS = (b"An error has occured", b"Syntax Error", b"Some diagram description contains errors",
                   b"Dot executable", b"Cannot find Graphviz", b"java.lang.")


def plantuml_render(source: str, fmt: str = "svg", plantuml: str = "plantuml") -> bytes:
    """The picture (svg or png) that PlantUML draws for the source."""
    if fmt not in ("svg", "png"):
        raise ValueError(fmt)
    if shutil.which(plantuml) is None:
        raise RenderError("plantuml is not installed (Debian: apt-get install plantuml)")
    with tempfile.TemporaryDirectory() as d:
        src = os.path.join(d, "diagram.puml")
        with open(src, "w", encoding="utf-8") as f:
            f.write(source)
        env = dict(os.environ, JAVA_TOOL_OPTIONS="-Djava.awt.headless=true")
        run = subprocess.run([plantuml, "-t" + fmt, "-charset", "UTF-8", "-failfast2", src], capture_output=True,
                             env=env)
        out = os.path.join(d, "diagram." + fmt)
        data = b""
        if os.path.exists(out):
            with open(out, "rb") as f:
                data = f.read()
        # PlantUML draws some of its own failures into the picture and
        # exits with 0.
        err = run.stderr.decode("utf-8", "replace").strip()
        if run.returncode != 0 or not data or (fmt == "svg" and any(e in data for e in PLANTUML_ERRORS)) \
                or "contains errors" in err:
            raise RenderError("plantuml failed: %s" % (err[-800:] or "no picture"))
        return data


def plantuml_svg(source: str, plantuml: str = "plantuml") -> bytes:
    return plantuml_render(source, "svg", plantuml)


def plantuml_png(source: str, plantuml: str = "plantuml") -> bytes:
    return plantuml_render(source, "png", plantuml)


# ---- Plain text ------------------------------------------------------------------

LANE = 62  # columns between the two lifelines


def _arrow(label: str, to_right: bool, lost: bool) -> str:
    """The LANE columns between the lifelines."""
    body = " %s " % label
    if len(body) > LANE - 10:
        body = body[:LANE - 13] + "... "
    if to_right:
        end = LANE - 6 if lost else LANE
        left = (end - 1 - len(body)) // 2
        s = "-" * left + body
        s += "-" * (end - 1 - len(s)) + ("X" if lost else ">")
        return s.ljust(LANE)
    start = 6 if lost else 0
    inner = LANE - start - 1
    left = (inner - len(body) + 1) // 2
    s = ("X" if lost else "<") + "-" * left + body
    s += "-" * (inner + 1 - len(s))
    return " " * start + s


def to_text(tl: Timeline, period_units: bool = False, title: str = "") -> str:
    in_periods = bool(period_units and tl.period)
    if in_periods:
        unit = "time in periods (T = %s)" % duration_text(tl.period)
        digits, tw = 1, 8
    else:
        unit = "time in seconds"
        digits = 4 if tl.period is not None and tl.period < 0.5 else 3
        tw = 6 + digits
    out = [title] if title else []
    out += [
        "KIV-TCP run: client (UDP 13485) on the left, server (UDP 13484) on the right, %s." % unit,
        "X: dropped by the simulated loss before the wire (time %s).  +/: client wait rounds."
        % ("from the record" if tl.source == "records" else "estimated"),
        "",
        "%s  %s %s%s%s" % ("time".rjust(tw), "   ", "client", " " * (LANE - 4), "server"),
    ]
    in_round = False
    waiter_noted = False

    def stamp(t: float) -> str:
        if in_periods:
            return time_text(t, tl, True).rjust(tw)
        return ("%.*f" % (digits, t)).rjust(tw)

    def row(t: float, mark: str, lanes: str, note: str = "") -> None:
        line = "%s  %-3s |%s|" % (stamp(t), mark, lanes)
        if note:
            line += "  " + note
        out.append(line.rstrip())

    for item in tl.items:
        if item.kind == "arrow":
            a = item.arrow
            client_side, server_side = _arrow_notes(tl, a, period_units)
            row(item.time, " :" if in_round else "", _arrow(a.label, a.sender == "client", a.lost),
                "; ".join(client_side + server_side))
        elif item.kind == "round_start":
            in_round = True
            row(item.time, "%2d+" % item.round.number, (" wait round %d" % item.round.number).ljust(LANE))
        elif item.kind == "round_end":
            in_round = False
            r = item.round
            if item.cut:
                row(item.time, "%2d+" % r.number, (" (round %d goes on)" % r.number).ljust(LANE))
                continue
            text = " round %d: %s" % (r.number, r.outcome or "ended")
            if r.received is not None:
                text += " (took %s)" % r.received.label()
            if len(text) > LANE:
                row(item.time, "%2d+" % r.number, " " * LANE, text.strip())
            else:
                row(item.time, "%2d+" % r.number, text.ljust(LANE))
            if r.received is not None and not waiter_noted:
                waiter_noted = True
                out.append(" " * (tw + 7) + "(%s)" % _waiter_note(tl, r, period_units))
    return "\n".join(out) + "\n"
