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
"""

from __future__ import annotations

import statistics
from dataclasses import dataclass, field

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


@dataclass
class Item:
    time: float
    kind: str  # "arrow", "round_start", "round_end"
    arrow: Arrow | None = None
    round: Round | None = None


@dataclass
class Timeline:
    items: list[Item] = field(default_factory=list)
    period: float | None = None
    warnings: list[str] = field(default_factory=list)

    def arrows(self) -> list[Arrow]:
        return [i.arrow for i in self.items if i.kind == "arrow"]

    def rounds(self) -> list[Round]:
        return [i.round for i in self.items if i.kind == "round_start"]


def align(items: list[Pdu], hints: list[bool], datagrams: list[Pdu], skip_item_cost=None,
          skip_datagram_cost: int = _SKIP_DATAGRAM) -> list[int | None]:
    """For each item, the index of the datagram it is, or None; in order.

    A match of an item hinted as lost costs 1, leaving out an item not so
    hinted costs 1 (by default), leaving out a datagram costs
    skip_datagram_cost."""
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
    order = 0
    keyed: list[tuple[float, int, int, Item]] = []

    def put(t: float, side: str, item: Item) -> None:
        nonlocal order
        keyed.append((t, 0 if side == "client" else 1, order, item))
        order += 1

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
    keyed.sort(key=lambda x: (x[0], x[1], x[2]))
    tl.items = [x[3] for x in keyed]
    # Time 0 is the first thing that happened, on the wire or not.
    if tl.items and tl.items[0].time != 0:
        shift = tl.items[0].time
        for item in tl.items:
            item.time -= shift
            if item.arrow:
                item.arrow.time -= shift
        for r in {id(i.round): i.round for i in tl.items if i.round}.values():
            r.start -= shift
            r.end -= shift
    return tl
