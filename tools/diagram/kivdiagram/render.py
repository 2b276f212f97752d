"""Drawing a timeline: PlantUML source (rendered to SVG by PlantUML) and a
plain-text diagram for a terminal. Both put the client on the left and the
server on the right, time downward.

PlantUML does the SVG: it is a Debian package that draws sequence diagrams
from a text description on the command line, without a display or a
browser, and has the pieces this needs: a lost-message arrow that ends in a
cross (->x), activation bars for the client's wait rounds, notes and
delays. The geometry is all its own; this module only writes the
description."""

from __future__ import annotations

import os
import shutil
import subprocess
import tempfile

from .timeline import Timeline

LOST_NOTE = "dropped by the simulated loss before the wire"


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


def _gap_text(gap: float) -> str:
    return "%.3f s" % gap if gap < 1 else "%.2f s" % gap


def summary(tl: Timeline) -> str:
    parts = []
    for side in ("client", "server"):
        arrows = [a for a in tl.arrows() if a.sender == side]
        parts.append("%s sent %d PDUs, %d lost" % (side, len(arrows), sum(1 for a in arrows if a.lost)))
    return "; ".join(parts) + "; %d client wait rounds" % len(tl.rounds())


def to_plantuml(tl: Timeline, title: str = "KIV-TCP run") -> str:
    lines = [
        "@startuml",
        "skinparam shadowing false",
        "skinparam sequenceMessageAlign center",
        "skinparam defaultFontName sans-serif",
        "skinparam noteBackgroundColor #FFFFF0",
        "skinparam noteBorderColor #BBBBBB",
        "skinparam sequenceLifeLineBorderColor #888888",
        "skinparam ParticipantPadding 70",
        "skinparam legendBackgroundColor #FAFAFA",
        "skinparam legendFontSize 11",
        "title " + title.replace("\n", " ") + "\\n<size:11>" + plantuml_text(summary(tl)) + "</size>",
        'participant "client\\nUDP 13485, port 0" as C',
        'participant "server\\nUDP 13484, port 1234" as S',
    ]
    threshold = tl.period / 2 if tl.period else None
    last_time = None
    for item in tl.items:
        if threshold is not None and last_time is not None and item.time - last_time >= threshold:
            lines.append("... +%s ..." % _gap_text(item.time - last_time))
        last_time = item.time
        if item.kind == "arrow":
            a = item.arrow
            src, dst = ("C", "S") if a.sender == "client" else ("S", "C")
            if a.lost:
                lines.append("%s -[#D00000]>x %s : %s" % (src, dst, plantuml_text(a.label)))
            else:
                lines.append("%s -> %s : %s" % (src, dst, plantuml_text(a.label)))
            if a.note:
                lines.append("note right : <size:10>%s</size>" % plantuml_text(a.note))
        elif item.kind == "round_start":
            lines.append("activate C #DDEEFF")
        elif item.kind == "round_end":
            r = item.round
            # The end of the round at its own height: an invisible message
            # carries the note (a deactivation cannot follow a delay).
            lines.append("S -[hidden]> C")
            text = "round %d: %s" % (r.number, r.outcome or "ended")
            lines.append("note left : <size:10>%s</size>" % plantuml_text(text))
            lines.append("deactivate C")
    period = " (%s)" % _gap_text(tl.period) if tl.period else ""
    lines += [
        "legend bottom left",
        plantuml_text("Red arrow ending in a cross: a PDU %s;" % LOST_NOTE),
        plantuml_text("it is known from the sender's trace, and its time is estimated."),
        plantuml_text("Bars on the client's lane: its wait rounds, one period each%s," % period),
        plantuml_text("with what the round brought. Right of the server: what its intake did."),
        "endlegend",
        "@enduml",
    ]
    return "\n".join(lines) + "\n"


class RenderError(RuntimeError):
    pass


def plantuml_svg(source: str, plantuml: str = "plantuml") -> bytes:
    """The SVG that PlantUML draws for the source."""
    if shutil.which(plantuml) is None:
        raise RenderError("plantuml is not installed (Debian: apt-get install plantuml)")
    with tempfile.TemporaryDirectory() as d:
        src = os.path.join(d, "diagram.puml")
        with open(src, "w", encoding="utf-8") as f:
            f.write(source)
        env = dict(os.environ, JAVA_TOOL_OPTIONS="-Djava.awt.headless=true")
        run = subprocess.run([plantuml, "-tsvg", "-charset", "UTF-8", "-failfast2", src], capture_output=True,
                             env=env)
        out = os.path.join(d, "diagram.svg")
        svg = open(out, "rb").read() if os.path.exists(out) else b""
        # PlantUML draws some of its own failures into the picture and
        # exits with 0.
        if run.returncode != 0 or not svg or b"An error has occured" in svg or b"Syntax Error" in svg:
            raise RenderError("plantuml failed: %s" % run.stderr.decode("utf-8", "replace").strip()[-800:])
        return svg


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


def to_text(tl: Timeline) -> str:
    digits = 4 if tl.period is not None and tl.period < 0.5 else 3
    tw = 6 + digits
    out = [
        "KIV-TCP run: client (UDP 13485) on the left, server (UDP 13484) on the right, time in seconds.",
        "X: dropped by the simulated loss before the wire (time estimated).  +/: client wait rounds.",
        "",
        "%s  %s %s%s%s" % ("time".rjust(tw), "   ", "client", " " * (LANE - 4), "server"),
    ]
    in_round = False

    def row(t: float, mark: str, lanes: str, note: str = "") -> None:
        line = "%s  %-3s |%s|" % (("%.*f" % (digits, t)).rjust(tw), mark, lanes)
        if note:
            line += "  " + note
        out.append(line.rstrip())

    for item in tl.items:
        if item.kind == "arrow":
            a = item.arrow
            row(item.time, " :" if in_round else "", _arrow(a.label, a.sender == "client", a.lost), a.note)
        elif item.kind == "round_start":
            in_round = True
            row(item.time, "%2d+" % item.round.number, (" wait round %d" % item.round.number).ljust(LANE))
        elif item.kind == "round_end":
            in_round = False
            r = item.round
            text = " round %d: %s" % (r.number, r.outcome or "ended")
            if r.received is not None:
                text += " (took %s)" % r.received.label()
            if len(text) > LANE:
                row(item.time, "%2d+" % r.number, " " * LANE, text.strip())
            else:
                row(item.time, "%2d+" % r.number, text.ljust(LANE))
    return "\n".join(out) + "\n"
