"""The plain-text diagram of a timeline, for a terminal: the client on the
left, the server on the right, time downward, one row per PDU and per end
of a client's wait round. (The pictures are drawn by draw.py.)"""

from __future__ import annotations

from .timeline import Timeline

# What the run model names a datagram that reordering made harmful.
NAMED = ("stale ACK", "duplicate delivery", "out-of-order delivery")
WAITER_NOTE = "its waiter took the PDU as it arrived; the client looks at it only when its period ends"


# ---- Times -------------------------------------------------------------------------

def duration_text(seconds: float) -> str:
    """A duration as a person writes it: 5 s, 20 ms, 500 us, 2.5 ms."""
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("us", 1e-6)):
        if seconds >= scale or unit == "us":
            return "%s %s" % (("%.4g" % (seconds / scale)), unit)
    raise AssertionError


def time_text(t: float, tl: Timeline, period_units: bool, clock=None) -> str:
    """A time of the run: in periods rounded to 0.1 (the same on every run
    of a scenario), or in seconds. clock: tl.clock(), when the caller has
    it already."""
    if period_units and tl.period:
        return "%.1f T" % ((clock or tl.periods)(t) + 0.0)
    return "%.3f s" % t if tl.period is None or tl.period < 0.5 else "%.2f s" % t


def _gap_text(gap: float, tl: Timeline, period_units: bool) -> str:
    if period_units and tl.period:
        return "%.1f T" % (gap / tl.period)
    return "%.3f s" % gap if gap < 1 else "%.2f s" % gap


def _round_at(rounds: list, t: float) -> int | None:
    for r in rounds:
        if r.start <= t < r.end:
            return r.number
    return None


def _arrow_notes(tl: Timeline, a, period_units: bool, named, rounds: list, clock) -> tuple[list[str], list[str]]:
    """Notes beside an arrow: (on the client's side, on the server's side).
    named: (sender, number) -> what the run model names it ("stale ACK",
    "duplicate delivery", "out-of-order delivery"), said on the receiver's
    side; rounds: tl.rounds(); clock: tl.clock() when times are in
    periods."""
    client_side: list[str] = []
    server_side: list[str] = []
    sender_side = client_side if a.sender == "client" else server_side
    receiver_side = server_side if a.sender == "client" else client_side
    if a.delayed_by > 0:
        sender_side.append("sent at %s, held back %s by the network core" % (
            time_text(a.time - a.delayed_by, tl, period_units, clock), _gap_text(a.delayed_by, tl, period_units)))
    if a.note:
        receiver_side.append(a.note)
    if named and a.frame is not None:
        receiver_side += named.get((a.sender, a.frame), [])
    if a.untaken:
        receiver_side.append("never taken by the %s" % ("server" if a.sender == "client" else "client"))
    if a.taken_in is not None:
        arrived = _round_at(rounds, a.time)
        if arrived is not None and arrived < a.taken_in:
            receiver_side.append("waits in the client's socket for round %d's waiter" % a.taken_in)
    return client_side, server_side


def _waiter_note(tl: Timeline, r, period_units: bool) -> str:
    if r.taken_at is not None:
        return "the waiter took it at %s; the client looks at it only when its period ends" % time_text(
            r.taken_at, tl, period_units)
    return WAITER_NOTE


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


def to_text(tl: Timeline, period_units: bool = False, title: str = "", subtitle: str = "", named=None) -> str:
    """The text diagram; named: as for _arrow_notes."""
    in_periods = bool(period_units and tl.period)
    if in_periods:
        unit = "time in periods (T = %s)" % duration_text(tl.period)
        digits, tw = 1, 8
    else:
        unit = "time in seconds"
        digits = 4 if tl.period is not None and tl.period < 0.5 else 3
        tw = 6 + digits
    out = [x for x in (title, subtitle) if x]
    out += [
        "Client (UDP 13485) on the left, server (UDP 13484) on the right, %s." % unit,
        "X: dropped by the simulated loss before the wire (time %s).  +/: client wait rounds."
        % ("from the record" if tl.source == "records" else "estimated"),
        "A round is one period T (the timeout) of the client's wait: its waiter thread takes at most one PDU,",
        "looked at when the period ends. A repeat is a data PDU the server already has (acknowledged, not",
        "delivered); a message given up (level 3 and up) is not sent again, yet its send reports success.",
        "",
        "%s  %s %s%s%s" % ("time".rjust(tw), "   ", "client", " " * (LANE - 4), "server"),
    ]
    in_round = False
    waiter_noted = False
    rounds = tl.rounds()
    clock = tl.clock() if in_periods else None

    def stamp(t: float) -> str:
        if in_periods:
            return time_text(t, tl, True, clock).rjust(tw)
        return ("%.*f" % (digits, t)).rjust(tw)

    def row(t: float, mark: str, lanes: str, note: str = "") -> None:
        line = "%s  %-3s |%s|" % (stamp(t), mark, lanes)
        if note:
            line += "  " + note
        out.append(line.rstrip())

    for item in tl.items:
        if item.kind == "arrow":
            a = item.arrow
            client_side, server_side = _arrow_notes(tl, a, period_units, named, rounds, clock)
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
