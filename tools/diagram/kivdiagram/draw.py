"""Time-true sequence charts of a run, drawn with matplotlib from the run
model: the client's lane on the left, the server's on the right, time down
the page, each datagram an arrow from its send to its arrival (a delayed
one slanted), the client's wait rounds as bars.

    svg = render_svg(run, title="KIV-TCP: l2-lost-ack", subtitle="level 2, ...")
    png = render_png(run, title=..., scale=2)

`run` is a run of the model (kivrun.model.Run): its datagrams with their
ids, send and arrival times and fates, its rounds and its period. In the
SVG each datagram's arrow is the element with id "dgram-" + its id ("c12",
"s7"); its label, cross and notes carry the same id with "-label",
"-cross" and "-note" after it. Text stays text (svg.fonttype none).

Drawing the same run again gives the same bytes: the hash salt of the ids
is fixed, no date is written, and every size is a function of the run.

Layout. Times are read on the client's rounds' clock (round n runs from
n-1 to n periods whatever its real length) and drawn one period to
INCH_PER_T inches. Two events closer than GAP periods are drawn GAP apart,
later ones moving down with them, so that an arrow and its answer never
overlap; an undelayed datagram therefore slopes by GAP, a delayed one by
its delay. The ticks on the left give the real position of each period on
that clock."""

from __future__ import annotations

import bisect
import io
import math
import textwrap
from dataclasses import dataclass, field

import matplotlib

matplotlib.use("Agg")
from matplotlib.backends.backend_agg import FigureCanvasAgg  # noqa: E402
from matplotlib.backends.backend_svg import FigureCanvasSVG  # noqa: E402
from matplotlib.figure import Figure  # noqa: E402
from matplotlib.patches import FancyArrowPatch, Rectangle  # noqa: E402

from . import timeline  # noqa: E402
from .render import NAMED  # noqa: E402

# Okabe-Ito colours, told apart by every kind of colour vision; none of
# them carries a meaning alone (dashes, crosses, slopes and words do).
LOST = "#D55E00"  # vermillion: dropped before the wire (dashed, a cross)
DELIVERED = "#333333"  # dark grey: reached the other side (solid)
DELAYED = "#0072B2"  # blue: held back by the network core (slanted, a note)
FLAGGED = "#CC79A7"  # reddish purple: stale ACK, duplicate, out of order (bold note)
ROUND_FILL = "#DDEEFF"
ROUND_EDGE = "#56B4E9"  # sky blue
NOTE_GREY = "#444444"

INCH_PER_T = 1.0  # one period
GAP = 0.2  # periods between two events drawn apart (a line of text)
WIDTH = 14.0  # inches
CLIENT_X = 5.3
SERVER_X = 8.9
NOTE_PT = 10.0  # 20 px at the default scale 2
LABEL_PT = 10.0
TITLE_PT = 16.0
SUBTITLE_PT = 12.0
LINE_IN = NOTE_PT * 1.3 / 72  # height of one line of a note
NOTE_CHARS = 55  # a note's width in characters, about 4.2 inches
LEGEND_CHARS = 78  # half the width
FONT = "DejaVu Sans"
PNG_MAX_PX = 65536  # the drawing library's largest picture, in pixels each way

# What each word of the chart means, said once under it.
LEGEND = (
    "Solid arrow: a PDU from its send to its arrival; a slanted one was held back by the network core. "
    "Dashed arrow ending in a cross: a PDU dropped by the simulated loss before the wire.",
    "Bars on the client's lane: its wait rounds. A round lasts one period T (the timeout): the client's "
    "waiter thread takes at most one PDU meanwhile, and the client looks at it only when the period "
    "ends. A round in which nothing happens has no bar.",
    "A repeat is a data PDU the server already has: acknowledged again, not delivered. A message given "
    "up (level 3 and up) is not sent again after a silent round, yet its send reports success.",
    "A stale ACK answers an earlier message but is taken in a later message's round, and ends it when its "
    "number is the one awaited; a duplicate delivery "
    "hands the application a message a second time; an out-of-order delivery hands it a message after "
    "a later one.",
)

FLAG_WORDS = NAMED


class ChartError(ValueError):
    pass


@dataclass
class _Arrow:
    id: str
    sender: str
    label: str
    fate: str
    t_send: float  # periods on the rounds' clock
    t_arrive: float | None
    delayed: float | None  # periods
    sender_notes: list[str] = field(default_factory=list)
    receiver_notes: list[str] = field(default_factory=list)
    flagged: bool = False
    cut_before: bool = False  # sent before the part shown
    t_socket: float | None = None  # reached the receiver's socket, when long before it was taken
    real: tuple = (0.0, None)  # send and arrival, seconds
    real_socket: float = 0.0


@dataclass
class _Round:
    index: int
    t_start: float
    t_end: float
    note: str
    idle: bool
    real: tuple = (0.0, 0.0)


def unit_of(run) -> tuple[float, str]:
    """The length drawn as one step of the time axis (seconds) and its
    name: the period T when known; else a round number of seconds, about
    a sixth of the run."""
    if run.period_s:
        return run.period_s, "T"
    times = [t for d in run.datagrams for t in (d.sent_at, d.arrived_at) if t is not None] + [0.0]
    span = max(times) - min(times)
    step = 10 ** math.floor(math.log10(span / 6)) if span > 0 else 1.0
    return step, "s"


def clock(run):
    """periods(t): a time of the run (seconds) on the rounds' clock, in
    periods (kivrun.timeline.rounds_clock). Without a period, steps of
    unit_of()."""
    return timeline.rounds_clock([(r.index, r.start, r.end) for r in run.rounds], unit_of(run)[0])


def at_periods(run, x: float) -> float:
    """The time of the run (seconds) at x periods on the rounds' clock."""
    hi = max([d.arrived_at or d.sent_at for d in run.datagrams] + [r.end for r in run.rounds] + [0.0]) + 1.0
    return timeline.clock_inverse(clock(run), x, hi, unit_of(run)[0])


def _q(x: float) -> float:
    # Times to a hundredth of a period: finer than any note says, coarse
    # enough that float noise never moves a line.
    return round(x * 100) / 100 + 0.0


def _time_text(x: float, run) -> str:
    """A time or a duration in periods, to a tenth; in seconds without a
    period."""
    step, name = unit_of(run)
    if name == "T":
        return "%.1f T" % (round(x * 10) / 10 + 0.0)
    return "%.4g s" % (x * step)


def _tick_text(k: int, run) -> str:
    step, name = unit_of(run)
    return "%d T" % k if name == "T" else "%.4g s" % (k * step)


def _round_note(r, by_id) -> str:
    taken = by_id.get(r.taken) if r.taken else None
    what = getattr(r, "note", "") or r.outcome or "ended"
    text = "round %d: %s" % (r.index, what)
    if taken is not None:
        text += " (took %s)" % taken.info
    return text


def _receiver_notes(rounds: dict, d) -> list[str]:
    """What the receiver made of a datagram, in words; the stale ACK, the
    duplicate and the out-of-order delivery named as such (rounds: the
    run's rounds by index)."""
    notes = d.notes or []
    out = []
    if d.sender == "client" and d.kind == "DATA":
        m = d.message
        if "duplicate delivery" in notes:
            out.append("duplicate delivery: message %s handed to the application again" % m)
        elif "out-of-order delivery" in notes:
            out.append("out-of-order delivery: message %s, after a later message" % m)
        elif "repeat" in notes:
            out.append("repeat: acknowledged again, not delivered")
        elif getattr(d, "intake", "") == "delivered":
            out.append("delivered" + (" (message %s)" % m if m else ""))
        elif getattr(d, "intake", ""):
            out.append(d.intake)
    elif d.sender == "client" and getattr(d, "intake", ""):
        out.append(d.intake)
    if "stale ACK" in notes:
        r = rounds.get(d.taken_in_round)
        out.append("stale ACK: the ACK of message %s, taken in round %s, which waits for message %s"
                   % (d.message, d.taken_in_round, r.message if r else "?"))
    if "late" in notes:
        out.append("late: arrived after its round ended, not held back by the lab (the machine was slow)")
    if d.fate == "never taken":
        out.append("never taken by the %s" % ("server" if d.sender == "client" else "client"))
    return out


def _collect(run, t_from: float | None, t_to: float | None):
    """The arrows and rounds to draw, in periods on the rounds' clock."""
    periods = clock(run)
    step = unit_of(run)[0]
    by_id = {d.id: d for d in run.datagrams}
    rounds_by_index = {r.index: r for r in run.rounds}
    arrows: list[_Arrow] = []
    for d in run.datagrams:
        sent = d.sent_at
        arrived = d.arrived_at if d.fate == "received" else None
        inside = (t_from is None or sent >= t_from or (arrived is not None and arrived >= t_from)) and \
                 (t_to is None or sent < t_to - 1e-9)
        if not inside:
            continue
        ts = periods(sent)
        ta = periods(arrived) if arrived is not None else None
        delay = d.delayed_s / step if d.delayed_s else None
        a = _Arrow(d.id, d.sender, d.info, d.fate, ts, ta, delay)
        a.real = (sent, arrived)
        a.cut_before = t_from is not None and sent < t_from
        if delay:
            a.sender_notes.append("held back %s by the network core" % _time_text(delay, run))
        if a.cut_before:
            # Drawn from the top of the part shown.
            a.sender_notes.append("sent at %s" % _time_text(ts, run))
            a.t_send, a.real = periods(t_from), (t_from, arrived)
        a.receiver_notes = _receiver_notes(rounds_by_index, d)
        left = getattr(d, "left_at", None)
        if ta is not None and left is not None and max(left, a.real[0]) < arrived and ta - periods(left) > 0.25:
            # It reached the socket long before a waiter took it.
            a.t_socket = max(periods(left), a.t_send)
            a.real_socket = max(left, a.real[0])
            r = getattr(d, "taken_in_round", None)
            a.receiver_notes.insert(0, "waits in the %s's socket%s" % (
                "client" if d.sender == "server" else "server", " for round %d's waiter" % r if r else ""))
        a.flagged = any(n.startswith(w) for n in a.receiver_notes for w in FLAG_WORDS)
        arrows.append(a)
    rounds: list[_Round] = []
    # Every send and arrival drawn, in order: a search finds what happens in a round.
    events = sorted(x for a in arrows for x in (a.t_send, a.t_arrive) if x is not None)
    for r in run.rounds:
        if t_from is not None and r.end <= t_from + 1e-9:
            continue
        if t_to is not None and r.start >= t_to - 1e-9:
            continue
        rs, re_ = periods(r.start), periods(r.end)
        # Idle: nothing is sent or arrives while it lasts, and it takes nothing.
        first = bisect.bisect_left(events, rs - 0.02)
        busy = r.taken is not None or (first < len(events) and events[first] <= re_)
        rr = _Round(r.index, rs, re_, _round_note(r, by_id), not busy)
        rr.real = (r.start, r.end)
        rounds.append(rr)
    return arrows, rounds


def _layout(arrows: list[_Arrow], rounds: list[_Round]):
    """Where each event is drawn, in periods from the top, and y(x) for a
    time on the rounds' clock: two events closer than GAP are drawn GAP
    apart (a round's edges keep their place against each other), in the
    order they happened."""
    events = []  # (time on the clock, real time, order, key, is_boundary)
    for r in rounds:
        events.append((_q(r.t_start), r.real[0], 0, ("start", r.index), True))
        events.append((_q(r.t_end), r.real[1], 0, ("end", r.index), True))
    for a in arrows:
        events.append((_q(a.t_send), a.real[0], 1, ("send", a.id), False))
        if a.t_socket is not None:
            events.append((_q(a.t_socket), a.real_socket, 2, ("socket", a.id), False))
        if a.t_arrive is not None:
            events.append((_q(a.t_arrive), a.real[1], 2, ("arrive", a.id), False))
        else:
            # The cross of a lost one needs its room.
            events.append((_q(a.t_send), a.real[0], 2, ("arrive", a.id), False))
    events.sort(key=lambda e: (e[0], e[1], e[2], e[3]))
    y: dict = {}
    points: list[tuple[float, float]] = []
    last_y = None
    last_boundary = True
    shift = 0.0
    for t, _real, _order, key, boundary in events:
        want = t + shift
        if last_y is not None:
            if boundary and last_boundary:
                gap = 0.0
            elif boundary or last_boundary:
                gap = GAP / 2
            else:
                gap = GAP
            want = max(want, last_y + gap)
        shift = want - t
        y[key] = want
        if not points or t > points[-1][0]:
            points.append((t, want))
        last_y, last_boundary = want, boundary

    times = [t for t, _ in points]

    def y_of(x: float) -> float:
        if not points:
            return x
        if x <= points[0][0]:
            return points[0][1] - (points[0][0] - x)
        # The first stretch that ends at or after x.
        k = bisect.bisect_left(times, x, 1)
        if k < len(points):
            (t1, y1), (t2, y2) = points[k - 1], points[k]
            return y1 + (y2 - y1) * (x - t1) / (t2 - t1)
        return points[-1][1] + (x - points[-1][0])

    return y, y_of


def _wrap(text: str) -> list[str]:
    return textwrap.wrap(text, NOTE_CHARS, break_on_hyphens=False) or [""]


def _figure(run, title: str, subtitle: str, t_from=None, t_to=None) -> Figure:
    arrows, rounds = _collect(run, t_from, t_to)
    if not arrows and not rounds:
        raise ChartError("nothing to draw in that part of the run")
    at, y_of = _layout(arrows, rounds)

    # Where each arrow starts and ends, in periods from the top.
    geo = {a.id: (at[("send", a.id)], at[("socket", a.id)] if a.t_socket is not None else at[("arrive", a.id)])
           for a in arrows}
    ys = [y for pair in geo.values() for y in pair] + [at[("arrive", a.id)] for a in arrows] + [at[(k, r.index)] for r in rounds for k in ("start", "end")]
    top, bottom = min(ys), max(ys)

    # Notes beside the lanes: (y, lines, colour, bold, gid).
    left: list[tuple[float, list[str], str, bool, str]] = []
    right: list[tuple[float, list[str], str, bool, str]] = []
    for a in arrows:
        y1, y2 = geo[a.id]
        send_side, recv_side = (left, right) if a.sender == "client" else (right, left)
        for k, note in enumerate(a.sender_notes):
            send_side.append((y1, _wrap(note), NOTE_GREY, False, "dgram-%s-note-s%d" % (a.id, k)))
        for k, note in enumerate(a.receiver_notes):
            flag = any(note.startswith(w) for w in FLAG_WORDS)
            recv_side.append((y2, _wrap(note), FLAGGED if flag else NOTE_GREY, flag,
                              "dgram-%s-note-r%d" % (a.id, k)))
    for r in rounds:
        left.append((at[("end", r.index)], _wrap(r.note), "#000000", False, "round-%d-note" % r.index))

    line_t = LINE_IN / INCH_PER_T

    def place(notes):
        out = []
        floor = -1e9
        for y, lines, colour, bold, gid in sorted(notes, key=lambda n: (n[0], n[4])):
            y0 = max(y - line_t / 2, floor)
            out.append((y0, lines, colour, bold, gid))
            floor = y0 + len(lines) * line_t + line_t * 0.15
        return out, floor

    left_placed, left_end = place(left)
    right_placed, right_end = place(right)
    bottom = max(bottom, left_end, right_end)

    head_in = 1.1 if subtitle else 0.8
    # The legend in two columns, under the lanes.
    columns = [[line for t in LEGEND[:2] for line in textwrap.wrap(t, LEGEND_CHARS, break_on_hyphens=False)],
               [line for t in LEGEND[2:] for line in textwrap.wrap(t, LEGEND_CHARS, break_on_hyphens=False)]]
    foot_in = 0.3 + max(len(c) for c in columns) * LINE_IN + 0.2
    span = (bottom - top) + 0.6  # periods, with room above and below
    height = head_in + span * INCH_PER_T + foot_in
    fig = Figure(figsize=(WIDTH, height))
    ax = fig.add_axes((0, foot_in / height, 1, span * INCH_PER_T / height))
    ax.set_xlim(0, WIDTH)
    y_top = top - 0.35
    ax.set_ylim(y_top + span, y_top)
    ax.set_axis_off()

    fig.text(0.5, 1 - 0.3 / height, title, ha="center", va="center", fontsize=TITLE_PT, fontweight="bold",
             gid="chart-title")
    if subtitle:
        fig.text(0.5, 1 - 0.68 / height, subtitle, ha="center", va="center", fontsize=SUBTITLE_PT,
                 color="#222222", gid="chart-subtitle")

    # Lanes.
    for x, name, port in ((CLIENT_X, "client", 13485), (SERVER_X, "server", 13484)):
        ax.plot([x, x], [y_top + 0.25, y_top + span - 0.1], color="#888888", linewidth=1, zorder=1)
        ax.text(x, y_top + 0.12, "%s\nUDP %d" % (name, port), ha="center", va="center", fontsize=12,
                fontweight="bold", bbox=dict(boxstyle="round,pad=0.3", facecolor="#F0F0F0", edgecolor=DELIVERED),
                zorder=5, gid="lane-" + name)

    # Time ticks: each whole period on the rounds' clock.
    first = math.floor(min([a.t_send for a in arrows] + [r.t_start for r in rounds]))
    last = math.ceil(max([a.t_arrive or a.t_send for a in arrows] + [r.t_end for r in rounds]))
    for k in range(first, last + 1):
        y = y_of(float(k))
        if y < y_top + 0.2 or y > y_top + span:
            continue
        ax.plot([0.55, 0.75], [y, y], color="#888888", linewidth=1)
        ax.plot([0.75, WIDTH - 0.3], [y, y], color="#EEEEEE", linewidth=0.6, zorder=0)
        ax.text(0.5, y, _tick_text(k, run), ha="right", va="center", fontsize=NOTE_PT, color="#555555")

    # Rounds.
    for r in rounds:
        if r.idle:
            continue
        # A little short of each edge, so that one round's bar ends where
        # the next one's begins.
        y1, y2 = at[("start", r.index)] + 0.02, at[("end", r.index)] - 0.02
        ax.add_patch(Rectangle((CLIENT_X - 0.08, y1), 0.16, max(y2 - y1, 0.01), facecolor=ROUND_FILL,
                               edgecolor=ROUND_EDGE, linewidth=1, zorder=2, gid="round-%d" % r.index))

    # Arrows.
    for a in arrows:
        y1, y2 = geo[a.id]
        x1, x2 = (CLIENT_X, SERVER_X) if a.sender == "client" else (SERVER_X, CLIENT_X)
        gid = "dgram-" + a.id
        along = 0.7 if a.fate == "dropped" else 1.0  # a dropped one ends in its cross
        xe, ye = x1 + (x2 - x1) * along, y1 + (y2 - y1) * along
        if a.fate == "dropped":
            ax.add_patch(FancyArrowPatch((x1, y1), (xe, ye), arrowstyle="-", linestyle=(0, (5, 3)), color=LOST,
                                         linewidth=1.8, zorder=3, shrinkA=0, shrinkB=0, gid=gid))
            ax.plot([xe], [ye], marker="x", markersize=12, markeredgewidth=2.5, color=LOST, zorder=4,
                    gid=gid + "-cross")
            colour = LOST
        else:
            colour = FLAGGED if a.flagged else (DELAYED if a.delayed else DELIVERED)
            style = (0, (1.5, 2)) if a.fate == "never taken" else "-"
            ax.add_patch(FancyArrowPatch((x1, y1), (x2, y2), arrowstyle="-|>", mutation_scale=16,
                                         linestyle=style, color=colour, linewidth=2.4 if a.flagged else 1.6,
                                         zorder=3, shrinkA=0, shrinkB=0, gid=gid))
        if a.t_socket is not None:
            # Its wait in the socket, down the receiver's lane to the waiter that took it.
            xw = x2 + (0.22 if x2 < x1 else -0.22)
            ax.plot([xw, xw, x2], [y2, at[("arrive", a.id)], at[("arrive", a.id)]], linestyle=(0, (1.5, 2)),
                    color=colour, linewidth=1.4, zorder=3, gid=gid + "-wait")
        # The label along the arrow, just above it, nearer the sender for
        # a dropped one.
        dy_in = (ye - y1) * INCH_PER_T
        dx_in = abs(xe - x1)
        slope = math.atan2(dy_in, dx_in)
        angle = -math.degrees(slope) if x2 > x1 else math.degrees(slope)
        part = 0.45 if a.fate == "dropped" else 0.5
        xm, ym = x1 + (xe - x1) * part, y1 + (ye - y1) * part
        ax.text(xm, ym - 0.025, a.label, ha="center", va="bottom", rotation=angle, rotation_mode="anchor",
                fontsize=LABEL_PT, color=colour, zorder=6,
                bbox=dict(boxstyle="square,pad=0.05", facecolor="white", edgecolor="none", alpha=0.85),
                gid=gid + "-label")

    # Notes.
    for placed, x, ha in ((left_placed, CLIENT_X - 0.2, "right"), (right_placed, SERVER_X + 0.2, "left")):
        for y0, lines, colour, bold, gid in placed:
            ax.text(x, y0, "\n".join(lines), ha=ha, va="top", fontsize=NOTE_PT, color=colour,
                    fontweight="bold" if bold else "normal", linespacing=1.15, gid=gid)

    for n, lines in enumerate(columns):
        fig.text((0.3 + n * WIDTH / 2) / WIDTH, (foot_in - 0.2) / height, "\n".join(lines), ha="left", va="top",
                 fontsize=NOTE_PT, color="#333333", linespacing=1.15, gid="chart-legend-%d" % (n + 1))
    return fig


def _save(fig: Figure, fmt: str, dpi: float) -> bytes:
    buf = io.BytesIO()
    if fmt == "svg":
        FigureCanvasSVG(fig)
        fig.savefig(buf, format="svg", metadata={"Date": None})
    else:
        # Drawn in full colour, stored with a palette of 256: a quarter of
        # the size, and the same picture to the eye.
        from PIL import Image
        canvas = FigureCanvasAgg(fig)
        fig.set_dpi(dpi)
        canvas.draw()
        rgba = canvas.buffer_rgba()
        image = Image.frombuffer("RGBA", canvas.get_width_height(), bytes(rgba), "raw", "RGBA", 0, 1)
        image = image.convert("RGB").quantize(colors=256, method=Image.Quantize.MEDIANCUT, dither=Image.Dither.NONE)
        image.save(buf, format="PNG", optimize=True)
    return buf.getvalue()


_RC = {"svg.fonttype": "none", "svg.hashsalt": "kiv-tcp", "font.family": "sans-serif",
       "font.sans-serif": [FONT], "path.simplify": False}


def render(run, fmt: str, title: str = "KIV-TCP run", subtitle: str = "", scale: float = 2.0,
           t_from: float | None = None, t_to: float | None = None) -> bytes:
    """The chart as SVG or PNG bytes. t_from, t_to: only what happens
    between these times (seconds from the run's start). scale: PNG pixels
    per point (2: notes 20 px high)."""
    if fmt not in ("svg", "png"):
        raise ValueError(fmt)
    if not scale or scale <= 0:
        raise ChartError("the scale must be more than zero")
    with matplotlib.rc_context(_RC):
        fig = _figure(run, title, subtitle, t_from, t_to)
        if fmt == "png" and max(fig.get_size_inches()) * 72.0 * scale >= PNG_MAX_PX:
            raise ChartError("the run is too long for one PNG (%d rounds): draw a part of it (--rounds, "
                             "--window), a smaller --scale, or an SVG" % len(run.rounds))
        return _save(fig, fmt, 72.0 * scale)


def render_svg(run, title: str = "KIV-TCP run", subtitle: str = "", t_from: float | None = None,
               t_to: float | None = None) -> bytes:
    """The chart as SVG (UTF-8 bytes): each datagram's arrow has the id
    "dgram-" + its id."""
    return render(run, "svg", title, subtitle, t_from=t_from, t_to=t_to)


def render_png(run, title: str = "KIV-TCP run", subtitle: str = "", scale: float = 2.0,
               t_from: float | None = None, t_to: float | None = None) -> bytes:
    return render(run, "png", title, subtitle, scale, t_from, t_to)
