"""Combining a capture with the two sides' traces into one timeline.

* Each side's sends in its trace are matched, in order, with the datagrams
  that side put on the wire. A send that matches no datagram was dropped by
  the simulated loss. Where a loss line is ambiguous (the server's threads
  interleave) the contents of the datagrams decide; where two sends carry
  the same bytes, the position of the loss line does.
* A send that reached the wire has the time of its datagram. A lost one has
  a time estimated from its neighbours in its own trace: on the client each
  wait round lasts one period, so its events are placed by the number of
  rounds between two known times; on the server a lost reply is placed at
  the receipt that caused it and a lost SYN-ACK copy one period after the
  previous copy.
* The server's receipts are matched with the client's datagrams (the intake
  names what it did with each), the client's with the server's datagrams
  (the round that took a PDU ends after that PDU was sent).

The datagram records of the lab's side program make most of that
unnecessary (build_from_records): they hold every PDU each side handed
over, lost or not, with its time, and every PDU each side took. The traces
then only give the client's wait rounds, what each round brought, and
what the server's intake made of each PDU.
"""

from __future__ import annotations

import bisect
import statistics
from dataclasses import dataclass, field

from . import records as rec
from .capture import Datagram
from .labels import Pdu
from .traces import Recv, RoundEnd, RoundStart, Send, Trace

# Costs of the alignment of a trace with the capture.
_SKIP_DATAGRAM = 3


@dataclass
class Arrow:
    sender: str
    pdu: Pdu
    lost: bool
    time: float
    frame: int | None = None
    note: str = ""  # what the receiver made of it
    estimated: bool = False  # the time is estimated (lost PDUs)
    in_trace: bool = True
    delayed_by: float = 0.0  # held back by the core this long before it left
    untaken: bool = False  # reached the receiver's socket, never taken
    taken_in: int | None = None  # the client's round whose waiter took it, when known

    @property
    def label(self) -> str:
        return self.pdu.label()


@dataclass
class Round:
    number: int
    start: float
    end: float
    outcome: str
    received: Pdu | None = None
    taken_at: float | None = None  # when the waiter took it, when known


@dataclass
class Item:
    time: float
    kind: str  # "arrow", "round_start", "round_end"
    arrow: Arrow | None = None
    round: Round | None = None
    cut: bool = False  # a round's end drawn at a window's edge


@dataclass
class Timeline:
    items: list[Item] = field(default_factory=list)
    period: float | None = None
    warnings: list[str] = field(default_factory=list)
    source: str = "capture"  # or "records": where the times of the PDUs come from

    def arrows(self) -> list[Arrow]:
        return [i.arrow for i in self.items if i.kind == "arrow"]

    def rounds(self) -> list[Round]:
        return [i.round for i in self.items if i.kind == "round_start"]

    def periods(self, t: float) -> float:
        """A time of the run in periods, on the clock of the client's
        rounds: round n runs from n-1 to n whatever its real length (a real
        round lasts a little more than the period), so that the same
        scenario reads the same on every run. Before the first round and
        after the last, periods of real time."""
        return self.clock()(t)

    def clock(self):
        """periods() as a function, worked out once for many times."""
        if not self.period:
            raise ValueError("the period is not known")
        return rounds_clock([(r.number, r.start, r.end) for r in self.rounds()], self.period)

    def at_periods(self, x: float) -> float:
        """The time of the run at x periods on the rounds' clock (the
        inverse of periods())."""
        return clock_inverse(self.periods, x, max([i.time for i in self.items] + [0.0]) + 1.0, self.period)


def rounds_clock(rounds: list[tuple[int, float, float]], period: float):
    """periods(t): a time of the run (seconds) on the clock of the client's
    rounds, in periods; rounds: (number, start, end) of each. Round n runs
    from n-1 to n; before the first round and after the last, periods of
    real time."""
    points: list[tuple[float, float]] = []
    for number, start, end in sorted(rounds, key=lambda r: r[0]):
        for real, nominal in ((start, number - 1.0), (end, float(number))):
            if not points or (real >= points[-1][0] and nominal >= points[-1][1]):
                points.append((real, nominal))
    reals = [real for real, _ in points]  # in order: a search finds the stretch of a time

    def periods(t: float) -> float:
        if not points:
            return t / period
        if t <= points[0][0]:
            return points[0][1] - (points[0][0] - t) / period
        # The first stretch that ends at or after t.
        k = bisect.bisect_left(reals, t, 1)
        if k < len(points):
            (t1, x1), (t2, x2) = points[k - 1], points[k]
            return x2 if t2 == t1 else x1 + (x2 - x1) * (t - t1) / (t2 - t1)
        return points[-1][1] + (t - points[-1][0]) / period

    return periods


def clock_inverse(periods, x: float, hi: float, step: float) -> float:
    """The time (seconds) at x periods on the clock periods(), searched
    from -1 s up to hi (doubled, plus step, until it is far enough)."""
    lo = -1.0
    while periods(hi) < x:
        hi = hi * 2 + step
    for _ in range(80):
        mid = (lo + hi) / 2
        if periods(mid) < x:
            lo = mid
        else:
            hi = mid
    return hi


def align(items: list[Pdu], hints: list[bool], datagrams: list[Pdu], skip_item_cost=None,
          skip_datagram_cost: int = _SKIP_DATAGRAM) -> list[int | None]:
    """For each item, the index of the datagram it is, or None; in order.

    A match of an item hinted as lost costs 1, leaving out an item not so
    hinted costs 1 (by default), leaving out a datagram costs
    skip_datagram_cost."""
    # Equal items at the head with no loss hint are matched one to one (an
    # optimal alignment can always match them so); the rest is searched.
    head = 0
    while head < len(items) and head < len(datagrams) and not hints[head] and items[head] == datagrams[head]:
        head += 1
    if head:
        rest = align(items[head:], hints[head:], datagrams[head:],
                     None if skip_item_cost is None else (lambda k: skip_item_cost(k + head)), skip_datagram_cost)
        return list(range(head)) + [None if j is None else j + head for j in rest]
    n, m = len(items), len(datagrams)
    if skip_item_cost is None:
        def skip_item_cost(k):
            return 0 if hints[k] else 1
    inf = float("inf")
    cost = [[inf] * (m + 1) for _ in range(n + 1)]
    move = [[0] * (m + 1) for _ in range(n + 1)]
    cost[0][0] = 0
    for i in range(n + 1):
        for j in range(m + 1):
            c = cost[i][j]
            if c == inf:
                continue
            if i < n and j < m and items[i] == datagrams[j]:
                v = c + (1 if hints[i] else 0)
                if v < cost[i + 1][j + 1]:
                    cost[i + 1][j + 1] = v
                    move[i + 1][j + 1] = 1
            # On a tie, leaving something out later wins: the earliest
            # equal PDUs are matched first.
            if i < n:
                v = c + skip_item_cost(i)
                if v <= cost[i + 1][j]:
                    cost[i + 1][j] = v
                    move[i + 1][j] = 2
            if j < m:
                v = c + skip_datagram_cost
                if v <= cost[i][j + 1]:
                    cost[i][j + 1] = v
                    move[i][j + 1] = 3
    out: list[int | None] = [None] * n
    i, j = n, m
    while i > 0 or j > 0:
        mv = move[i][j]
        if mv == 1:
            out[i - 1] = j - 1
            i, j = i - 1, j - 1
        elif mv == 2:
            i -= 1
        else:
            j -= 1
    return out


def _client_times(trace: Trace, sent_at: dict[int, float], floor: dict[int, float],
                  period: float | None) -> tuple[dict[int, float], float | None]:
    """Times of the client's events (by position in trace.events)."""
    events = trace.events
    sleeps: list[int] = []
    s = 0
    for e in events:
        if isinstance(e, RoundEnd):
            s += 1
        sleeps.append(s)
    anchors = [(k, sleeps[k], sent_at[k]) for k in range(len(events)) if k in sent_at]
    if period is None:
        rates = [(tb - ta) / (sb - sa) for (_, sa, ta), (_, sb, tb) in zip(anchors, anchors[1:]) if sb > sa]
        period = statistics.median(rates) if rates else None
    p = period or 0.0
    times: dict[int, float] = {}
    ai = 0
    for k in range(len(events)):
        if k in sent_at:
            times[k] = sent_at[k]
            continue
        while ai < len(anchors) and anchors[ai][0] < k:
            ai += 1
        prev = anchors[ai - 1] if ai > 0 else None
        nxt = anchors[ai] if ai < len(anchors) else None
        sk = sleeps[k]
        if prev and nxt:
            _, sa, ta = prev
            _, sb, tb = nxt
            t = ta + (tb - ta) * (sk - sa) / (sb - sa) if sb > sa else ta
        elif prev:
            t = prev[2] + (sk - prev[1]) * p
        elif nxt:
            t = nxt[2] - (nxt[1] - sk) * p
        else:
            t = sk * p
        times[k] = t
    # A round that took a PDU ends after that PDU was sent; nothing goes
    # back in time within one side.
    last = None
    for k in range(len(events)):
        t = times[k]
        if k in floor and k not in sent_at:
            t = max(t, floor[k])
        if last is not None and t < last and k not in sent_at:
            t = last
        times[k] = t
        last = t if last is None else max(last, t)
    return times, period


def _server_times(trace: Trace, known: dict[int, float], period: float | None) -> dict[int, float]:
    events = trace.events
    times: dict[int, float] = {}
    known_after: list[float | None] = [None] * (len(events) + 1)
    for k in range(len(events) - 1, -1, -1):
        known_after[k] = known[k] if k in known else known_after[k + 1]
    latest: float | None = None
    last_copy: float | None = None
    for k, e in enumerate(events):
        if k in known:
            t = known[k]
        else:
            t = latest if latest is not None else (known_after[k] or 0.0)
            if isinstance(e, Send) and e.thread == "resender" and not e.first_of_resender \
                    and last_copy is not None and period:
                t = max(t, last_copy + period)
                if known_after[k + 1] is not None:
                    t = min(t, known_after[k + 1])
        times[k] = t
        latest = t if latest is None else max(latest, t)
        if isinstance(e, Send) and e.thread == "resender":
            last_copy = t
    return times


def build(client: Trace, server: Trace, datagrams: list[Datagram], period: float | None = None) -> Timeline:
    tl = Timeline()
    tl.warnings += ["client trace: " + w for w in client.warnings]
    tl.warnings += ["server trace: " + w for w in server.warnings]
    by_sender = {side: [d for d in datagrams if d.sender == side] for side in ("client", "server")}
    traces = {"client": client, "server": server}
    t0 = min((d.time for d in datagrams), default=0.0)

    # Sends against the sender's datagrams.
    matched: dict[str, dict[int, int]] = {}  # side -> event index -> datagram index
    for side, trace in traces.items():
        idx = [k for k, e in enumerate(trace.events) if isinstance(e, Send)]
        sends = [trace.events[k] for k in idx]
        got = align([s.pdu for s in sends], [s.loss_hint for s in sends], [d.pdu for d in by_sender[side]])
        matched[side] = {idx[n]: j for n, j in enumerate(got) if j is not None}
        lost = sum(1 for j in got if j is None)
        if lost != trace.loss_lines:
            tl.warnings.append("%s: %d sends did not reach the capture but the trace has %d loss lines"
                               % (side, lost, trace.loss_lines))

    # Receipts against the other side's datagrams.
    received: dict[str, dict[int, int]] = {}
    for side, trace in traces.items():
        other = "server" if side == "client" else "client"
        pairs = []  # (event index, receipt)
        for k, e in enumerate(trace.events):
            if isinstance(e, Recv):
                pairs.append((k, e))
            elif isinstance(e, RoundEnd) and e.received is not None:
                pairs.append((k, e.received))
        # The client's waiter takes only the header of what it receives.
        if side == "client":
            mine = [r.pdu.header_only() for _, r in pairs]
            theirs = [d.pdu.header_only() for d in by_sender[other]]
        else:
            mine = [r.pdu for _, r in pairs]
            theirs = [d.pdu for d in by_sender[other]]
        got = align(mine, [False] * len(mine), theirs, skip_item_cost=lambda k: 3, skip_datagram_cost=1)
        received[side] = {pairs[n][0]: j for n, j in enumerate(got) if j is not None}

    # Times.
    csent = {k: by_sender["client"][j].time - t0 for k, j in matched["client"].items()}
    cfloor = {k: by_sender["server"][j].time - t0 + 1e-6 for k, j in received["client"].items()}
    ctimes, tl.period = _client_times(client, csent, cfloor, period)
    sknown = {k: by_sender["server"][j].time - t0 for k, j in matched["server"].items()}
    sknown.update({k: by_sender["client"][j].time - t0 for k, j in received["server"].items()})
    stimes = _server_times(server, sknown, tl.period)

    notes = {j: server.events[k].outcome for k, j in received["server"].items()}
    put, in_order = _placer()
    used: dict[str, set[int]] = {"client": set(), "server": set()}
    for side, trace, times in (("client", client, ctimes), ("server", server, stimes)):
        open_round: Round | None = None
        for k, e in enumerate(trace.events):
            t = times[k]
            if isinstance(e, Send):
                j = matched[side].get(k)
                if j is not None:
                    d = by_sender[side][j]
                    used[side].add(j)
                    note = notes.get(j, "") if side == "client" else ""
                    put(t, side, Item(t, "arrow", Arrow(side, d.pdu, False, t, d.frame, note)))
                else:
                    put(t, side, Item(t, "arrow", Arrow(side, e.pdu, True, t, None, "", True)))
            elif isinstance(e, RoundStart):
                open_round = Round(e.number, t, t, "")
                put(t, side, Item(t, "round_start", round=open_round))
            elif isinstance(e, RoundEnd) and open_round is not None:
                open_round.end = t
                open_round.outcome = e.outcome
                open_round.received = e.received.pdu if e.received else None
                put(t, side, Item(t, "round_end", round=open_round))
                open_round = None
    # Datagrams that no trace accounts for are drawn all the same.
    for side in ("client", "server"):
        stray = []
        for j, d in enumerate(by_sender[side]):
            if j not in used[side]:
                t = d.time - t0
                note = notes.get(j, "") if side == "client" else ""
                put(t, side, Item(t, "arrow", Arrow(side, d.pdu, False, t, d.frame, note, in_trace=False)))
                stray.append(d)
        if stray and not traces[side].sends():
            tl.warnings.append("the %s trace shows no PDU it sent: is it the program's standard output, with "
                               "debug on? Its %d datagrams are drawn from the capture alone"
                               % (side, len(stray)))
        elif stray:
            shown = ", ".join("frame %d (%s)" % (d.frame, d.info) for d in stray[:5])
            more = " and %d more" % (len(stray) - 5) if len(stray) > 5 else ""
            tl.warnings.append("%s: %s%s in no trace" % (side, shown, more))
    tl.items = in_order()
    _from_zero(tl)
    return tl


def _placer():
    """put(time, side, item) and in_order(): the items put, in time order;
    at one time the client's first, then each side's in the order put."""
    keyed: list[tuple[float, int, int, Item]] = []

    def put(t: float, side: str, item: Item) -> None:
        keyed.append((t, 0 if side == "client" else 1, len(keyed), item))

    def in_order() -> list[Item]:
        return [x[3] for x in sorted(keyed, key=lambda x: (x[0], x[1], x[2]))]

    return put, in_order


def _from_zero(tl: Timeline) -> None:
    """Time 0 is the first thing that happened, on the wire or not."""
    if not tl.items or tl.items[0].time == 0:
        return
    shift = tl.items[0].time
    for item in tl.items:
        item.time -= shift
        if item.arrow:
            item.arrow.time -= shift
    for r in {id(i.round): i.round for i in tl.items if i.round}.values():
        r.start -= shift
        r.end -= shift
        if r.taken_at is not None:
            r.taken_at -= shift


# ---- From the datagram records -------------------------------------------------

def build_from_records(client: Trace | None, server: Trace | None, client_records: list[rec.Record],
                       server_records: list[rec.Record], period: float | None = None) -> Timeline:
    """A timeline from both sides' datagram records; the traces, when given,
    add the client's wait rounds and the server's intake outcomes."""
    tl = Timeline(source="records")
    records = {"client": client_records, "server": server_records}
    gone: dict[str, list[rec.Departure]] = {}
    taken: dict[str, list[rec.Record]] = {}
    for side in ("client", "server"):
        gone[side], warnings = rec.departures(records[side])
        tl.warnings += ["%s record: %s" % (side, w) for w in warnings]
        taken[side] = rec.receipts(records[side])
    times = [r.time_us for side in records.values() for r in side]
    t0 = min(times, default=0)

    def sec(us: int) -> float:
        return (us - t0) / 1e6

    # What left one side against what the other took: by content, in the
    # order they left. The client's waiter takes the header only.
    receipt_of: dict[str, dict[int, int]] = {}  # sender -> departure index -> receipt index
    for side in ("client", "server"):
        other = "server" if side == "client" else "client"
        on_wire = sorted((k for k, d in enumerate(gone[side]) if not d.lost and d.left),
                         key=lambda k: (gone[side][k].time_us, gone[side][k].number))
        theirs = taken[other]
        if other == "client":
            mine_keys = [gone[side][k].raw[:rec.HEADER_SIZE] for k in on_wire]
            their_keys = [r.raw[:rec.HEADER_SIZE] for r in theirs]
        else:
            mine_keys = [gone[side][k].raw for k in on_wire]
            their_keys = [r.raw for r in theirs]
        got = align(mine_keys, [False] * len(mine_keys), their_keys, skip_item_cost=lambda k: 1,
                    skip_datagram_cost=3)
        receipt_of[side] = {on_wire[n]: j for n, j in enumerate(got) if j is not None}
        # A sender notes a datagram once its send has returned, and on one
        # machine the receiver may run first (and even answer): a datagram
        # left no later than it was taken.
        for k, j in receipt_of[side].items():
            d, took_us = gone[side][k], theirs[j].time_us
            if took_us < d.time_us:
                if not d.delayed:
                    d.handed_us = took_us
                d.time_us = took_us
        strays = len(theirs) - len(receipt_of[side])
        if strays:
            tl.warnings.append("%s record: %d datagrams received that the %s record never sent"
                               % (other, strays, side))

    # What the server's intake made of each receipt.
    outcome_of: dict[int, str] = {}  # server receipt index -> outcome
    if server is not None:
        tl.warnings += ["server trace: " + w for w in server.warnings]
        recvs = server.receipts()
        got = align([r.pdu.header_only() for r in recvs], [False] * len(recvs),
                    [r.pdu.header_only() for r in taken["server"]], skip_item_cost=lambda k: 3,
                    skip_datagram_cost=1)
        outcome_of = {j: recvs[n].outcome for n, j in enumerate(got) if j is not None}
        if recvs and len(outcome_of) < len(recvs):
            tl.warnings.append("server trace: %d receipts that the server record lacks"
                               % (len(recvs) - len(outcome_of)))

    put, in_order = _placer()
    arrows: dict[str, list[Arrow]] = {}
    for side in ("client", "server"):
        arrows[side] = []
        for k, d in enumerate(gone[side]):
            j = receipt_of[side].get(k)
            # The server's intake names what it did with what the client sent.
            note = outcome_of.get(j, "") if side == "client" and j is not None else ""
            arrows[side].append(Arrow(side, d.pdu, d.lost or not d.left, sec(d.time_us), d.number, note,
                                      delayed_by=(d.time_us - d.handed_us) / 1e6 if d.delayed else 0.0,
                                      untaken=not d.lost and d.left and j is None))
    for a in arrows["server"]:
        put(a.time, "server", Item(a.time, "arrow", a))
    # The client's own events in the order its trace gives them: each send
    # of the trace is a departure of its record, in the same order.
    client_arrows = arrows["client"]
    if client is None:
        for a in client_arrows:
            put(a.time, "client", Item(a.time, "arrow", a))
        if period is None:
            tl.warnings.append("no client trace: the wait rounds are not drawn")
        tl.period = period
    else:
        tl.warnings += ["client trace: " + w for w in client.warnings]
        round_of = _client_rounds_from_records(tl, client, gone["client"], client_arrows, taken["client"], sec,
                                               period, put)
        for k, j in receipt_of["server"].items():
            arrows["server"][k].taken_in = round_of.get(j)

    tl.items = in_order()
    _from_zero(tl)
    return tl


def _client_rounds_from_records(tl: Timeline, client: Trace, gone: list[rec.Departure], arrows: list[Arrow],
                                took: list[rec.Record], sec, period: float | None, put) -> dict[int, int]:
    """Puts the client's arrows and rounds; returns the round that took
    each of the client's receipts (by index)."""
    events = client.events
    idx = [k for k, e in enumerate(events) if isinstance(e, Send)]
    got = align([events[k].pdu.header_only() for k in idx], [False] * len(idx),
                [d.pdu.header_only() for d in gone], skip_item_cost=lambda k: 3, skip_datagram_cost=1)
    send_of = {idx[n]: j for n, j in enumerate(got) if j is not None}
    if len(send_of) != len(idx) or len(send_of) != len(gone):
        tl.warnings.append("client: its trace shows %d sends, its record %d" % (len(idx), len(gone)))
    # The rounds that took a PDU, in order, are the client's receipts.
    ends = [k for k, e in enumerate(events) if isinstance(e, RoundEnd) and e.received is not None]
    got = align([events[k].received.pdu.header_only() for k in ends], [False] * len(ends),
                [r.pdu.header_only() for r in took], skip_item_cost=lambda k: 3, skip_datagram_cost=1)
    took_at = {ends[n]: sec(took[j].time_us) for n, j in enumerate(got) if j is not None}
    round_of = {j: events[ends[n]].number for n, j in enumerate(got) if j is not None}
    # Rounds are placed from the times the sends were handed over.
    sent_at = {k: sec(gone[j].handed_us) for k, j in send_of.items()}
    floor = {k: t + 1e-6 for k, t in took_at.items()}
    times, tl.period = _client_times(client, sent_at, floor, period)

    placed = 0  # the arrows put so far: the first ones (the sends match the departures in order)
    open_round: Round | None = None
    last = None
    for k, e in enumerate(events):
        t = times[k]
        if isinstance(e, Send):
            j = send_of.get(k)
            if j is None:
                continue
            # It, after the arrows before it that the trace does not show.
            for a in arrows[placed:j + 1]:
                put(a.time, "client", Item(a.time, "arrow", a))
            placed = j + 1
            last = sec(gone[j].handed_us)  # a delayed one leaves later: the rounds go on meanwhile
            continue
        if last is not None:
            t = max(t, last)
        if isinstance(e, RoundStart):
            open_round = Round(e.number, t, t, "")
            put(t, "client", Item(t, "round_start", round=open_round))
        elif isinstance(e, RoundEnd) and open_round is not None:
            open_round.end = t
            open_round.outcome = e.outcome
            open_round.received = e.received.pdu if e.received else None
            open_round.taken_at = took_at.get(k)
            put(t, "client", Item(t, "round_end", round=open_round))
            open_round = None
        else:
            continue
        last = t
    for a in arrows[placed:]:
        put(a.time, "client", Item(a.time, "arrow", a))
    return round_of


# ---- Windows ----------------------------------------------------------------------

class WindowError(ValueError):
    pass


def _clip(tl: Timeline, items: list[Item]) -> Timeline:
    """A timeline of the given items; a round cut by the window is closed
    (or opened) at the window's edge."""
    started = {id(i.round) for i in items if i.kind == "round_start"}
    ended = {id(i.round) for i in items if i.kind == "round_end"}
    out = list(items)
    head = [Item(items[0].time, "round_start", round=i.round) for i in items
            if i.kind == "round_end" and id(i.round) not in started]
    tail = [Item(items[-1].time, "round_end", round=i.round, cut=True) for i in items
            if i.kind == "round_start" and id(i.round) not in ended]
    out = head + out + tail
    return Timeline(out, tl.period, list(tl.warnings), tl.source)


def select_rounds(tl: Timeline, first: int, last: int) -> Timeline:
    """The client's wait rounds first to last, and what happens in them:
    from the end of the round before (the PDU the first round waits for)
    to the end of the last."""
    numbers = [r.number for r in tl.rounds()]
    if not numbers:
        raise WindowError("the run shows no wait round (a client trace is needed for --rounds)")
    if not 1 <= first <= last or first not in numbers or last not in numbers:
        raise WindowError("rounds %d-%d: the run has rounds 1-%d" % (first, last, max(numbers)))
    begin = 0
    end = len(tl.items)
    for n, item in enumerate(tl.items):
        if item.kind == "round_end" and item.round.number == first - 1:
            begin = n + 1
        if item.kind == "round_end" and item.round.number == last:
            end = n + 1
    return _clip(tl, tl.items[begin:end])


def select_window(tl: Timeline, t_from: float, t_to: float) -> Timeline:
    """What happens between two times (seconds from the start of the run)."""
    items = [i for i in tl.items if t_from - 1e-9 <= i.time <= t_to + 1e-9]
    if not items:
        raise WindowError("nothing happens between %g s and %g s" % (t_from, t_to))
    return _clip(tl, items)
