"""One model of a run: every datagram with its sender, number, PDU, fate,
times and the client's round it belongs to; the client's wait rounds;
every message with its fate and the cause in words; late arrivals (faults
of the machine, not of the protocol); scripted drops and delays that never
fired.

    from_records(): the lab's datagram records (+ message records, traces)
    from_capture(): a capture of the loopback + one side's standard output
    to_json():      the model as plain, sorted, JSON-ready data

Times are seconds from the first thing the evidence shows (the monotonic
clock of the machine for records, the capture's clock for a capture)."""

from __future__ import annotations

import bisect
import dataclasses
import os
from dataclasses import dataclass, field

from . import capture as cap
from . import records as rec
from . import traces as tr
from .labels import Pdu, info_of, kind_of, printable
from .timeline import _client_times, align

SIDES = ("client", "server")
LETTER = {"client": "c", "server": "s"}
OTHER = {"client": "server", "server": "client"}

# Fates of a datagram.
DROPPED = "dropped"              # lost by its sender's simulated or scripted loss
RECEIVED = "received"            # the other side took it
NEVER_TAKEN = "never taken"      # reached the other side's socket; nobody took it
NEVER_LEFT = "never left"        # held back by a scripted delay; its sender ended first
ON_THE_WIRE = "on the wire"      # seen on the wire; nothing tells whether it was taken

# Fates of a message.
DELIVERED_ONCE = "delivered once"
DELIVERED_AGAIN = "delivered again"
OUT_OF_ORDER = "out of order"
GIVEN_UP_NEVER = "given up, never delivered"
GIVEN_UP_DELIVERED = "given up but delivered"
SENT_NEVER = "sent but never delivered"
LOST_LEVEL1 = "lost (level 1)"

# What the server's intake made of a PDU (the trace reader's words).
DELIVERED = "delivered"
REPEAT = "repeat: acknowledged, not delivered"
UNEXPECTED = "unexpected: dropped"

# The client's round outcomes, from the trace reader's words.
_ROUND_OUTCOME = {
    "the awaited ACK": "ack",
    "not the awaited ACK, ignored": "wrong pdu",
    "SYN-ACK, answered": "syn-ack",
    "SYN-ACK again, answered": "syn-ack again",
    "not a SYN-ACK, ignored": "not a syn-ack",
    "silent: message given up": "given up",
    "silent: SYN sent again": "silent",
    "silent: sent again": "silent",
    "silent: connected": "connected",
    "silent": "silent",
    "cut short": "cut short",
}


class ModelError(ValueError):
    """The evidence cannot be read (a file missing or malformed)."""


@dataclass
class Datagram:
    id: str
    sender: str
    number: int
    raw: bytes
    pdu: Pdu
    kind: str
    info: str
    fate: str
    delayed_s: float | None
    sent_at: float
    left_at: float | None
    arrived_at: float | None
    round: int | None = None
    taken_in_round: int | None = None
    message: int | None = None
    late: bool = False
    notes: list = field(default_factory=list)
    trace_span: dict = field(default_factory=dict)
    answers: str | None = None     # id of the datagram it answers (an ACK its data, a SYN-ACK its SYN)
    intake: str | None = None      # what the receiver made of it, in words
    frame: int | None = None       # capture frame number, from a capture


@dataclass
class Round:
    index: int
    start: float
    end: float
    phase: str
    message: int | None
    outcome: str
    taken: str | None
    note: str = ""                 # the trace reader's words for the outcome


@dataclass
class Message:
    index: int
    text: bytes
    fate: str
    rounds: int
    resends: int
    datagrams: list = field(default_factory=list)
    deliveries: list = field(default_factory=list)
    cause: str | None = None
    given_up: bool = False


@dataclass
class Run:
    level: int | None
    period_s: float | None
    source: str
    datagrams: list = field(default_factory=list)
    rounds: list = field(default_factory=list)
    messages: list = field(default_factory=list)
    traces: dict = field(default_factory=dict)
    # Late PDUs by their sender: the side whose PDU came after its round.
    late: dict = field(default_factory=lambda: {"client": 0, "server": 0})
    not_fired: list = field(default_factory=list)
    warnings: list = field(default_factory=list)
    # Level 4: how far apart (seconds) the server took the ACK that opened
    # the connection and its SYN-ACK resender's next look (its last copy
    # plus a period). Both come about one period after the SYN by design:
    # which one is first, so whether one more copy leaves, is the
    # machine's timing, run to run.
    open_race_s: float | None = None

    def datagram(self, did: str) -> Datagram | None:
        index = self.__dict__.get("_index")
        if index is None or len(index) != len(self.datagrams):
            index = self.__dict__["_index"] = {d.id: d for d in self.datagrams}
        return index.get(did)

    def fates(self) -> dict:
        """Number of messages per fate."""
        out: dict = {}
        for m in self.messages:
            out[m.fate] = out.get(m.fate, 0) + 1
        return out


# ---- Reading the evidence ------------------------------------------------

def _data(src) -> bytes | None:
    if src is None:
        return None
    if isinstance(src, (bytes, bytearray)):
        return bytes(src)
    try:
        with open(src, "rb") as f:
            return f.read()
    except OSError as e:
        raise ModelError("cannot read %s: %s" % (src, e)) from None


def _records(src, side: str) -> list[rec.Record] | None:
    data = _data(src)
    if data is None:
        return None
    try:
        return rec.parse(data.decode("ascii", errors="replace"),
                         src if isinstance(src, str) else "%s record" % side)
    except rec.RecordError as e:
        raise ModelError(str(e)) from None


def read_messages(src) -> list[tuple[str, int, bytes, bool]]:
    """The lab side's message records: (tag, index, bytes, given_up) for
    each SENT, FAILED and RECV line."""
    data = _data(src)
    out = []
    for n, line in enumerate((data or b"").decode("ascii", errors="replace").splitlines(), 1):
        parts = line.split()
        if len(parts) >= 4 and parts[0] in ("SENT", "FAILED", "RECV"):
            try:
                out.append((parts[0], int(parts[1]), bytes.fromhex(parts[4]) if len(parts) > 4 else b"",
                            parts[3] == "1"))
            except ValueError:
                raise ModelError("message record line %d: %r" % (n, line[:80])) from None
    return out


def parse_ranges(text) -> list[tuple[int, int]]:
    """1,3,5-7 -> [(1, 1), (3, 3), (5, 7)]; a list of numbers as ranges of one."""
    if isinstance(text, (list, tuple, set)):
        return [(int(x), int(x)) for x in sorted(text)]
    out: list[tuple[int, int]] = []
    for part in str(text).split(","):
        part = part.strip()
        if part:
            a, _, b = part.partition("-")
            out.append((int(a), int(b or a)))
    return out


# ---- The model from the lab's records ------------------------------------

def from_folder(path: str, level: int | None = None, period_s: float | None = None,
                scripted: dict | None = None) -> Run:
    """A run from a folder the lab kept (--keep): client.dgr, client.rec,
    client.txt and the same for the server, whichever are there."""
    def f(name):
        p = os.path.join(path, name)
        return p if os.path.exists(p) else None
    return from_records(f("client.dgr"), f("server.dgr"), f("client.txt"), f("server.txt"), level=level,
                        period_s=period_s, scripted=scripted, client_messages=f("client.rec"),
                        server_messages=f("server.rec"))


def from_records(client_records=None, server_records=None, client_trace=None, server_trace=None,
                 level: int | None = None, period_s: float | None = None, scripted: dict | None = None,
                 client_messages=None, server_messages=None) -> Run:
    """A run from the sides' datagram records (path or bytes), with their
    traces (standard output with debug on) and message records when given.
    scripted: {"drops": {side: LIST}, "delays": [(side, n, seconds)]}, the
    drops and delays the run was told to make (for `not_fired`)."""
    run = Run(level, period_s, "records")
    recs = {"client": _records(client_records, "client"), "server": _records(server_records, "server")}
    raw_traces = {"client": _data(client_trace), "server": _data(server_trace)}
    parsed = _parse_traces(run, raw_traces)
    t0 = min((r.time_us for side in SIDES for r in (recs[side] or [])), default=0)

    def sec(us: int) -> float:
        return (us - t0) / 1e6

    taken: dict[str, list[rec.Record]] = {}
    by_side: dict[str, list[Datagram]] = {}
    for side in SIDES:
        if recs[side] is None:
            run.warnings.append("no %s record: its datagrams are not known" % side)
            recs[side] = []
        gone, warnings = rec.departures(recs[side])
        run.warnings += ["%s record: %s" % (side, w) for w in warnings]
        taken[side] = rec.receipts(recs[side])
        by_side[side] = []
        for d in gone:
            on_wire = not d.lost and d.left
            fate = DROPPED if d.lost else (NEVER_TAKEN if d.left else NEVER_LEFT)
            by_side[side].append(_datagram(side, d.number, d.raw, fate, (d.time_us - d.handed_us) / 1e6
                                           if d.delayed else None, sec(d.handed_us),
                                           sec(d.time_us) if on_wire else None))

    # What left one side against what the other took, by content in the
    # order they left. The client's waiter takes the header only.
    receipt_at: dict[str, dict[int, int]] = {}  # receiver -> receipt index -> datagram index of the sender
    for side in SIDES:
        other = OTHER[side]
        mine = by_side[side]
        on_wire = sorted((k for k, d in enumerate(mine) if d.left_at is not None),
                         key=lambda k: (mine[k].left_at, mine[k].number))
        theirs = taken[other]
        cut = rec.HEADER_SIZE if other == "client" else None
        got = match_in_order([mine[k].raw[:cut] for k in on_wire], [mine[k].left_at for k in on_wire],
                             [r.raw[:cut] for r in theirs], [sec(r.time_us) for r in theirs])
        receipt_at[other] = {}
        for n, j in enumerate(got):
            if j is None:
                continue
            d = mine[on_wire[n]]
            receipt_at[other][j] = on_wire[n]
            d.fate = RECEIVED
            d.arrived_at = sec(theirs[j].time_us)
            # A sender notes a datagram once its send has returned; on one
            # machine the receiver may run first: it left no later than taken.
            if d.arrived_at < d.left_at:
                if d.delayed_s is None:
                    d.sent_at = d.arrived_at
                d.left_at = d.arrived_at
        strays = len(theirs) - len(receipt_at[other])
        if strays:
            run.warnings.append("%s record: %d datagrams received that the %s record never sent" % (other, strays, side))

    run.datagrams = sorted(by_side["client"] + by_side["server"], key=lambda d: (d.sent_at, d.id))
    _server_intake(run, parsed["server"], by_side, taken["server"], receipt_at["server"])
    _server_answers(run, parsed["server"], by_side, taken["server"], receipt_at["server"], sec)
    _client_rounds(run, parsed["client"], by_side, taken["client"], receipt_at["client"], sec)
    _answer_messages(by_side)
    ctx = _messages(run, by_side, read_messages(client_messages) if client_messages is not None else None)
    _late(run, by_side)
    _notes(run, by_side)
    _causes(run, ctx)
    _spans(run)
    _open_race(run, by_side)
    run.not_fired = not_fired(scripted, by_side)
    return run


def _open_race(run: Run, by_side: dict) -> None:
    opened = next((d for d in by_side["client"] if d.intake == "connection established"), None)
    if opened is None or run.period_s is None or opened.arrived_at is None:
        return
    copies = [d for d in by_side["server"] if d.kind == "SYN-ACK" and d.sent_at <= opened.arrived_at]
    if copies:
        run.open_race_s = abs(opened.arrived_at - (copies[-1].sent_at + run.period_s))


# How much earlier than its sender noted it a receiver may note a datagram
# (the receiver can run before the sender's send has returned).
_NOTE_SLACK_S = 0.002


def match_in_order(sent: list[bytes], left: list[float], taken: list[bytes], at: list[float]) -> list[int | None]:
    """For each datagram that left (in the order it left), the index of the
    receipt that is it, or None. The loopback keeps the order of equal
    datagrams, except one held back by a delay: each receipt is the
    earliest unmatched datagram with its bytes that had left by then (else
    the earliest with its bytes). Linear in the run's length."""
    queues: dict[bytes, list[int]] = {}
    for k, key in enumerate(sent):
        queues.setdefault(key, []).append(k)
    heads: dict[bytes, int] = {}
    out: list[int | None] = [None] * len(sent)
    for j, key in enumerate(taken):
        q = queues.get(key)
        if not q:
            continue
        h = heads.get(key, 0)
        while h < len(q) and out[q[h]] is not None:
            h += 1
        heads[key] = h
        pick = None
        for i in range(h, len(q)):
            k = q[i]
            if out[k] is None and left[k] <= at[j] + _NOTE_SLACK_S:
                pick = k
                break
            if left[k] > at[j] + _NOTE_SLACK_S:
                break
        if pick is None:
            pick = next((k for k in q[h:] if out[k] is None), None)
        if pick is not None:
            out[pick] = j
    return out


def _datagram(side: str, number: int, raw: bytes, fate: str, delayed_s, sent_at: float, left_at) -> Datagram:
    pdu = rec.pdu_of(raw)
    return Datagram("%s%d" % (LETTER[side], number), side, number, raw, pdu, kind_of(pdu.syn, pdu.ackflag),
                    info_of(pdu), fate, delayed_s, sent_at, left_at, None)


def _parse_traces(run: Run, raw_traces: dict) -> dict:
    parsed = {}
    for side in SIDES:
        data = raw_traces[side]
        if data is None:
            parsed[side] = None
            continue
        run.traces[side] = tr.split_lines(data)
        try:
            parsed[side] = tr.parse_lines(run.traces[side], side)
        except tr.TraceError as e:
            raise ModelError("%s trace: %s" % (side, e)) from None
        run.warnings += ["%s trace: %s" % (side, w) for w in parsed[side].warnings]
    return parsed


def _simulated_intake(run: Run, pdus: list[Pdu]) -> list[str]:
    """What the server's intake makes of each PDU, in order, when its trace
    is not given: the rows of the classification, from the level."""
    level = run.level or 4
    if level == 1:
        return [DELIVERED] * len(pdus)
    state = "ACCEPTING" if level == 4 else "ESTABLISHED"
    expected = 0
    out = []
    for p in pdus:
        if p.syn == 1 and state == "ACCEPTING":
            state, expected = "SYN_RECEIVED", p.seq & 0xFF
            out.append("connection request")
        elif p.syn == 1 and state == "SYN_RECEIVED":
            out.append("repeated SYN")
        elif p.ackflag == 1 and state == "SYN_RECEIVED":
            state = "ESTABLISHED"
            out.append("connection established")
        elif p.ackflag == 0 and state == "ESTABLISHED" and p.seq == expected:
            expected ^= 1
            out.append(DELIVERED)
        elif p.ackflag == 0 and state == "ESTABLISHED":
            out.append(REPEAT)
        else:
            out.append(UNEXPECTED)
    return out


def _server_intake(run: Run, trace: tr.Trace | None, by_side: dict, took: list[rec.Record],
                   receipt_at: dict) -> None:
    """What the server's intake made of each client datagram it took."""
    clients = by_side["client"]
    if trace is not None:
        recvs = trace.receipts()
        got = align([r.pdu.header_only() for r in recvs], [False] * len(recvs),
                    [r.pdu.header_only() for r in took], skip_item_cost=lambda k: 3, skip_datagram_cost=1)
        outcome = {j: recvs[n] for n, j in enumerate(got) if j is not None}
        if recvs and len(outcome) < len(recvs):
            run.warnings.append("server trace: %d receipts that the server record lacks" % (len(recvs) - len(outcome)))
        for j, r in outcome.items():
            k = receipt_at.get(j)
            if k is not None:
                clients[k].intake = r.outcome or None
                clients[k]._recv_line = r.line - 1
    else:
        pdus = [r.pdu for r in took]
        for j, o in enumerate(_simulated_intake(run, pdus)):
            k = receipt_at.get(j)
            if k is not None:
                clients[k].intake = o


def _server_answers(run: Run, trace: tr.Trace | None, by_side: dict, took: list[rec.Record], receipt_at: dict,
                    sec) -> None:
    """Which client datagram each server ACK and first SYN-ACK answers; the
    server's sends against its trace."""
    servers, clients = by_side["server"], by_side["client"]
    first_syn_ack: set[int] = set()
    if trace is not None:
        sends = trace.sends()
        got = align([s.pdu.header_only() for s in sends], [False] * len(sends),
                    [d.pdu.header_only() for d in servers], skip_item_cost=lambda k: 3, skip_datagram_cost=1)
        for n, j in enumerate(got):
            if j is not None:
                servers[j]._send_line = sends[n].line - 1
                if sends[n].thread != "resender":
                    first_syn_ack.add(j)
    receipts = sorted(range(len(took)), key=lambda j: (took[j].time_us, took[j].number))
    # In the order they were handed over: each answers the latest receipt
    # before it that it fits and that no earlier one answered (a stack of
    # unanswered receipts per kind of answer).
    waiting: dict[tuple, list[int]] = {}
    nxt = 0
    for k, d in sorted(enumerate(servers), key=lambda x: (x[1].sent_at, x[1].number)):
        while nxt < len(receipts) and sec(took[receipts[nxt]].time_us) <= d.sent_at + 1e-9:
            j = receipts[nxt]
            p = took[j].pdu
            if p.syn == 0 and p.ackflag == 0:
                waiting.setdefault(("ACK", p.seq), []).append(j)
            elif p.syn == 1 and p.ackflag == 0:
                waiting.setdefault(("SYN-ACK",), []).append(j)
            nxt += 1
        if d.kind == "ACK":
            stack = waiting.get(("ACK", d.pdu.ack))
        elif d.kind == "SYN-ACK" and (trace is None or k in first_syn_ack):
            stack = waiting.get(("SYN-ACK",))
        else:
            continue
        if not stack:
            continue
        best = stack.pop()
        c = receipt_at.get(best)
        if c is not None:
            d.answers = clients[c].id
            d._answers = clients[c]


def _client_rounds(run: Run, trace: tr.Trace | None, by_side: dict, took: list[rec.Record], receipt_at: dict,
                   sec) -> None:
    """The client's rounds from its trace, timed by its sends; the round
    and message of each datagram."""
    clients, servers = by_side["client"], by_side["server"]
    if trace is None:
        if any(d.kind == "DATA" for d in clients):
            run.warnings.append("no client trace: its wait rounds are not known (no late arrivals counted)")
        _messages_by_content(clients)
        return
    events = trace.events
    idx = [k for k, e in enumerate(events) if isinstance(e, tr.Send)]
    got = align([events[k].pdu.header_only() for k in idx], [False] * len(idx),
                [d.pdu.header_only() for d in clients], skip_item_cost=lambda k: 3, skip_datagram_cost=1)
    send_of = {idx[n]: j for n, j in enumerate(got) if j is not None}
    if len(send_of) != len(idx) or len(send_of) != len(clients):
        run.warnings.append("client: its trace shows %d sends, its record %d" % (len(idx), len(clients)))
    ends = [k for k, e in enumerate(events) if isinstance(e, tr.RoundEnd) and e.received is not None]
    got = align([events[k].received.pdu.header_only() for k in ends], [False] * len(ends),
                [r.pdu.header_only() for r in took], skip_item_cost=lambda k: 3, skip_datagram_cost=1)
    took_of = {ends[n]: j for n, j in enumerate(got) if j is not None}
    sent_at = {k: clients[j].sent_at for k, j in send_of.items()}
    floor = {k: sec(took[j].time_us) + 1e-6 for k, j in took_of.items()}
    times, period = _client_times(trace, sent_at, floor, run.period_s)
    if run.period_s is None:
        run.period_s = period

    rounds: dict[int, Round] = {}
    msg = 0
    seen_data = False
    open_round: Round | None = None
    pending: list[Datagram] = []  # sent, waiting for the round that follows
    last = None
    for k, e in enumerate(events):
        t = times[k]
        if isinstance(e, tr.Send):
            j = send_of.get(k)
            if e.prefix == "creation du pdu data:":
                msg += 1
                seen_data = True
            if j is not None:
                d = clients[j]
                d._send_line = e.line - 1
                if d.kind == "DATA":
                    d.message = msg
                pending.append(d)
                last = d.sent_at
            continue
        if last is not None:
            t = max(t, last)
        if isinstance(e, tr.RoundStart):
            phase = "data" if seen_data else "open"
            open_round = Round(e.number, t, t, phase, msg if seen_data else None, "", None)
            rounds[e.number] = open_round
            for d in pending:
                d.round = e.number
            pending = []
        elif isinstance(e, tr.RoundEnd) and open_round is not None:
            open_round.end = t
            open_round.note = e.outcome
            open_round.outcome = _ROUND_OUTCOME.get(e.outcome, e.outcome or "?")
            j = took_of.get(k)
            if j is not None:
                s = receipt_at.get(j)
                if s is not None:
                    servers[s].taken_in_round = e.number
                    servers[s].round = e.number
                    servers[s]._recv_line = e.received.line - 1
                    open_round.taken = servers[s].id
            open_round = None
        else:
            continue
        last = t
    run.rounds = [rounds[n] for n in sorted(rounds)]
    # A server datagram nobody took belongs to the round in which it left.
    for d in servers:
        if d.round is None and d.left_at is not None:
            for r in run.rounds:
                if r.start <= d.left_at <= r.end:
                    d.round = r.index
                    break


def _messages_by_content(clients: list[Datagram]) -> None:
    """Without the client's trace: a data PDU unlike the one before starts
    a message."""
    msg, last = 0, None
    for d in clients:
        if d.kind == "DATA":
            if d.raw != last:
                msg += 1
            last = d.raw
            d.message = msg


def _answer_messages(by_side: dict) -> None:
    """A server datagram belongs to the message of the PDU it answers."""
    for d in by_side["server"]:
        a = getattr(d, "_answers", None)
        if a is not None and a.message is not None:
            d.message = a.message


def _messages(run: Run, by_side: dict, client_msgs) -> None:
    clients = by_side["client"]
    groups: dict[int, list[Datagram]] = {}
    for d in clients:
        if d.message is not None:
            groups.setdefault(d.message, []).append(d)
    sent = [m for m in (client_msgs or []) if m[0] in ("SENT", "FAILED")]
    count = max([len(sent)] + list(groups))
    rounds_of: dict[int, list[Round]] = {}
    for r in run.rounds:
        if r.message is not None:
            rounds_of.setdefault(r.message, []).append(r)
    level = run.level
    if level is None:
        level = 1 if not run.rounds and not any(d.kind == "ACK" for d in run.datagrams) else None
    delivered_order: list[int] = []  # message of each delivery, in intake order
    deliveries: dict[int, list[Datagram]] = {}
    for d in sorted((d for d in clients if d.intake == DELIVERED and d.message is not None),
                    key=lambda d: (d.arrived_at, d.number)):
        deliveries.setdefault(d.message, []).append(d)
        delivered_order.append(d.message)
    # The messages first delivered after a later one.
    later_before: set[int] = set()
    highest, seen = 0, set()
    for i in delivered_order:
        if i not in seen and i < highest:
            later_before.add(i)
        seen.add(i)
        highest = max(highest, i)
    server_of: dict[int, list[Datagram]] = {}
    for d in by_side["server"]:
        if d.message is not None:
            server_of.setdefault(d.message, []).append(d)
    for i in range(1, count + 1):
        mine = groups.get(i, [])
        text = sent[i - 1][2] if i <= len(sent) else (mine[0].raw[rec.HEADER_SIZE:] if mine else b"")
        rs = rounds_of.get(i, [])
        given_up = sent[i - 1][3] if i <= len(sent) else any(r.outcome == "given up" for r in rs)
        if not given_up and any(r.outcome == "given up" for r in rs):
            given_up = True
        ids = [d.id for d in mine] + [d.id for d in server_of.get(i, [])]
        dl = deliveries.get(i, [])
        m = Message(i, text, "", len(rs), max(0, len(mine) - 1), ids, [d.id for d in dl], None, given_up)
        later_first = i in later_before
        if not dl:
            m.fate = GIVEN_UP_NEVER if given_up else (LOST_LEVEL1 if level == 1 else SENT_NEVER)
        elif len(dl) > 1:
            m.fate = DELIVERED_AGAIN
        elif later_first:
            m.fate = OUT_OF_ORDER
        elif given_up:
            m.fate = GIVEN_UP_DELIVERED
        else:
            m.fate = DELIVERED_ONCE
        run.messages.append(m)
    ctx = {"groups": groups, "deliveries": deliveries, "rounds_of": rounds_of, "server_of": server_of,
           "by_index": {m.index: m for m in run.messages}, "delivered": _deliveries_in_order(run)}
    ctx["delivered_keys"] = [(o.arrived_at, o.number) for o in ctx["delivered"]]
    return ctx


def _causes(run: Run, ctx: dict) -> None:
    """Each message not delivered exactly once gets its cause in words
    (after the datagrams' notes and late marks)."""
    for m in run.messages:
        if m.fate != DELIVERED_ONCE:
            m.cause = _cause(run, m, ctx)


def _deliveries_in_order(run: Run) -> list[Datagram]:
    return sorted((o for o in run.datagrams if o.sender == "client" and o.intake == DELIVERED
                   and o.arrived_at is not None), key=lambda o: (o.arrived_at, o.number))


def _ms(s: float) -> str:
    return "%.3g ms" % (s * 1e3)


def _cause(run: Run, m: Message, ctx: dict) -> str:
    groups, deliveries = ctx["groups"], ctx["deliveries"]
    mine = groups.get(m.index, [])
    reached = [d for d in mine if d.fate == RECEIVED]
    rounds = ctx["rounds_of"].get(m.index, [])
    last_round = rounds[-1] if rounds else None
    stale = None
    if last_round is not None and last_round.taken:
        ack = run.datagram(last_round.taken)
        if ack is not None and ack.message is not None and ack.message != m.index:
            stale = ack

    def why_out_of_step(repeat: Datagram) -> str:
        # The delivery just before the repeat: a copy delivered again moves
        # the server's bit on.
        n = bisect.bisect_left(ctx["delivered_keys"], (repeat.arrived_at, repeat.number))
        if n and "duplicate delivery" in ctx["delivered"][n - 1].notes:
            o = ctx["delivered"][n - 1]
            return (", because a held-back copy of message %d (%s) had just been delivered again, so the server's "
                    "sequence bit had moved on" % (o.message, o.id))
        prev = ctx["by_index"].get(m.index - 1)
        if prev is None:
            return ""
        if prev.fate in (GIVEN_UP_DELIVERED,) or (prev.given_up and deliveries.get(prev.index)):
            return (", because message %d was given up after the server had delivered it, so message %d carried "
                    "the sequence bit the server had just seen" % (prev.index, m.index))
        prev_rounds = ctx["rounds_of"].get(prev.index, [])
        if prev_rounds and prev_rounds[-1].taken:
            a = run.datagram(prev_rounds[-1].taken)
            if a is not None and a.message is not None and a.message != prev.index:
                return ", because the old ACK of message %d ended message %d's round" % (a.message, prev.index)
        return ""

    if m.fate in (SENT_NEVER, GIVEN_UP_NEVER, LOST_LEVEL1):
        repeats = [d for d in reached if d.intake == REPEAT]
        if repeats:
            r = repeats[0]
            k = _repeat_of(ctx["delivered"], ctx["delivered_keys"], r)
            what = "taken for a repeat of message %d" % k if k else "taken for a repeat"
            if r.delayed_s and k and k > m.index:
                what += (": its copy %s, held back %s, came after message %d, which carried the same sequence bit"
                         % (r.id, _ms(r.delayed_s), k))
            else:
                what += why_out_of_step(r)
            return ("given up after a silent round; then its data was " + what) if m.given_up else what
        if stale is not None:
            words = "the old ACK of message %d ended its round" % stale.message
            if not reached:
                words += "; its data never reached the server"
            return words
        if not mine:
            return "no data PDU of it is in the records"
        if reached:
            return "the server took its data but did not deliver it (%s)" % (reached[0].intake or "no intake seen")
        if all(d.fate == DROPPED for d in mine):
            n = len(mine)
            return ("its data PDU %s was dropped" % mine[0].id if n == 1 else
                    "all %d copies of its data PDU were dropped" % n) + (
                ", and it was given up after a silent round" if m.given_up else "")
        return "its data PDU never reached the server (%s)" % ", ".join("%s %s" % (d.id, d.fate) for d in mine)
    if m.fate == DELIVERED_AGAIN:
        again = [run.datagram(i) for i in m.deliveries[1:]]
        bits = []
        for d in again:
            w = "copy %s delivered again" % d.id
            if d.delayed_s:
                w += " (held back %s, it arrived after the server had moved on)" % _ms(d.delayed_s)
            bits.append(w)
        return "; ".join(bits)
    if m.fate == OUT_OF_ORDER:
        d = run.datagram(m.deliveries[0])
        before = sorted({o.message for o in run.datagrams if o.sender == "client" and o.intake == DELIVERED
                         and o.message and o.message > m.index and o.arrived_at is not None
                         and d.arrived_at is not None and o.arrived_at < d.arrived_at})
        w = "delivered after message%s %s" % ("s" if len(before) > 1 else "", ", ".join(map(str, before)))
        if d.delayed_s:
            w += ": its copy %s was held back %s" % (d.id, _ms(d.delayed_s))
        return w
    if m.fate == GIVEN_UP_DELIVERED:
        acks = ctx["server_of"].get(m.index, [])
        if not acks:
            return "given up after a silent round, although the server had delivered it: no ACK of it left"
        a = acks[0]
        if a.fate == DROPPED:
            how = "was dropped"
        elif a.delayed_s:
            how = "was held back %s" % _ms(a.delayed_s)
        elif a.late:
            how = "came late (the machine ran a side late)"
        else:
            how = "came after the round"
        return "given up after a silent round, although the server had delivered it: its ACK %s %s" % (a.id, how)
    return ""


def _repeat_of(delivered: list[Datagram], keys: list[tuple], d: Datagram) -> int | None:
    """The message the server last delivered before d with d's sequence bit
    (delivered: the server's deliveries in order; keys: their times)."""
    if d.arrived_at is None:
        return None
    n = bisect.bisect_right(keys, (d.arrived_at, float("inf")))
    for o in reversed(delivered[:n]):
        if o.pdu.seq == d.pdu.seq:
            return o.message
    return None


def _late(run: Run, by_side: dict) -> None:
    """A PDU that arrived after the end of the round in which the PDU it
    answers was sent (a client PDU: after the end of the round it was sent
    for), neither of them held back by a scripted delay: between this
    project's sides, the machine did not run a thread in time. Each is
    counted under its sender, whose send came after its round: a program
    under test may hold its own PDUs on purpose, and a view that excuses a
    failure by the machine's lateness must see whose PDU was late. Level 1
    has no rounds and no late PDU."""
    if not run.rounds or run.level == 1:
        return
    ends = {r.index: r.end for r in run.rounds}
    rounds = {r.index: r for r in run.rounds}
    # A round's end is known from the send that follows it, else estimated
    # (the last round): an answer its own waiter took shows it was open.
    answered_in = {id(a): d.taken_in_round for d in by_side["server"]
                   for a in [getattr(d, "_answers", None)] if a is not None}
    for d in by_side["client"]:
        r = d.round
        if r in ends and d.arrived_at is not None and d.delayed_s is None and d.arrived_at > ends[r] \
                and answered_in.get(id(d)) != r:
            d.late = True
            run.late["client"] += 1
    for d in by_side["server"]:
        a = getattr(d, "_answers", None)
        if a is None or a.round not in ends or d.left_at is None or d.fate == DROPPED:
            continue
        if d.delayed_s is not None or a.delayed_s is not None:
            continue
        if a.late:
            d.notes.append("answers a late PDU")
            continue
        # After the round's end as far as the times tell (the end known
        # from the next send comes a little after the waiter was stopped),
        # or taken by a later round after its own round stayed silent: a
        # waiter takes the first PDU that arrives while it waits.
        silent = rounds[a.round].taken is None
        if (d.left_at > ends[a.round] and d.taken_in_round != a.round) or (
                silent and d.taken_in_round is not None and d.taken_in_round > a.round):
            d.late = True
            run.late["server"] += 1


def _notes(run: Run, by_side: dict) -> None:
    delivered: set[int] = set()
    highest = 0
    for d in sorted((d for d in by_side["client"] if d.arrived_at is not None),
                    key=lambda d: (d.arrived_at, d.number)):
        if d.intake == DELIVERED and d.message is not None:
            if d.message in delivered:
                d.notes.append("duplicate delivery")
            elif d.message < highest:
                d.notes.append("out-of-order delivery")
            delivered.add(d.message)
            highest = max(highest, d.message)
        elif d.intake == REPEAT:
            d.notes.append("repeat")
        elif d.intake == UNEXPECTED:
            d.notes.append("unexpected")
    rounds = {r.index: r for r in run.rounds}
    for d in by_side["server"]:
        r = rounds.get(d.taken_in_round)
        if d.kind == "ACK" and r is not None and d.message is not None and r.message is not None \
                and d.message != r.message:
            d.notes.append("stale ACK")
        if d.late:
            d.notes.append("late")
    for d in by_side["client"]:
        if d.late:
            d.notes.append("late")


def _spans(run: Run) -> None:
    """Each datagram's stretch of each side's trace: from the line of its
    own event (send or receipt) to the line before that side's next
    datagram event."""
    for side in SIDES:
        lines = run.traces.get(side)
        if lines is None:
            continue
        events = []
        for d in run.datagrams:
            attr = "_send_line" if d.sender == side else "_recv_line"
            line = getattr(d, attr, None)
            if line is not None:
                events.append((line, d))
        events.sort(key=lambda x: (x[0], x[1].id))
        for n, (line, d) in enumerate(events):
            end = events[n + 1][0] - 1 if n + 1 < len(events) else len(lines) - 1
            d.trace_span[side] = (line, max(line, end))


def not_fired(scripted: dict | None, by_side: dict) -> list[str]:
    """The scripted drops and delays that never happened, in words."""
    out: list[str] = []
    if not scripted:
        return out
    numbers = {side: {d.number: d for d in by_side[side]} for side in SIDES}
    for side in SIDES:
        lst = (scripted.get("drops") or {}).get(side)
        if lst is None:
            continue
        count = len(by_side[side])
        for a, b in parse_ranges(lst):
            # Only the numbers the side reached are looked at one by one: a
            # range may run to millions.
            for n in range(a, min(b, count) + 1):
                d = numbers[side].get(n)
                if d is not None and d.fate != DROPPED:
                    out.append("%s drop %d" % (side, n))
            lo = max(a, count + 1)
            if lo <= b:
                out.append("%s drop %s (the %s sent %d datagrams)"
                           % (side, lo if lo == b else "%d-%d" % (lo, b), side, count))
    for side, n, _ in scripted.get("delays") or []:
        d = numbers[side].get(int(n))
        if d is None:
            out.append("%s delay %d (the %s sent %d datagrams)" % (side, n, side, len(by_side[side])))
        elif d.fate == DROPPED:
            out.append("%s delay %d (datagram %d was dropped)" % (side, n, n))
        elif d.delayed_s is None:
            out.append("%s delay %d" % (side, n))
    return out


# ---- The model from a capture --------------------------------------------

def from_capture(capture, side: str, stdout, other_trace=None, other_records=None, level: int | None = None,
                 period_s: float | None = None, dissector: str = cap.DISSECTOR) -> Run:
    """A run from a capture of the loopback (read through tshark and the
    dissector) and one side's standard output (debug on); the other side
    from its trace or its datagram records when given. The known side's
    sends that are not on the wire were dropped by its loss; its times are
    the capture's where it shows them, else estimated from its rounds."""
    if side not in SIDES:
        raise ValueError(side)
    try:
        wire, warnings = cap.read(capture, dissector)
    except cap.CaptureError as e:
        raise ModelError(str(e)) from None
    run = Run(level, period_s, "capture")
    run.warnings += ["capture: " + w for w in warnings]
    other = OTHER[side]
    raw_traces = {side: _data(stdout), other: _data(other_trace)}
    parsed = _parse_traces(run, raw_traces)
    t0 = min((d.time for d in wire), default=0.0)
    other_recs = _records(other_records, other)
    by_side: dict[str, list[Datagram]] = {}
    for s in SIDES:
        on_wire = [d for d in wire if d.sender == s]
        trace = parsed[s]
        sends = trace.sends() if trace is not None else []
        out: list[Datagram] = []
        if s == other and other_recs is not None:
            gone, w = rec.departures(other_recs)
            run.warnings += ["%s record: %s" % (s, x) for x in w]
            kept = [d for d in gone if not d.lost]
            got = align([d.pdu for d in kept], [False] * len(kept), [d.pdu for d in on_wire],
                        skip_item_cost=lambda k: 1, skip_datagram_cost=3)
            frame_of = {id(kept[n]): on_wire[j] for n, j in enumerate(got) if j is not None}
            base = min((r.time_us for r in other_recs), default=0)
            for d in gone:
                wd = frame_of.get(id(d))
                sent = (wd.time - t0) if wd is not None else (d.handed_us - base) / 1e6
                g = _datagram(s, d.number, d.raw, DROPPED if d.lost else ON_THE_WIRE, None, sent,
                              sent if wd is not None else None)
                g.frame = wd.frame if wd is not None else None
                out.append(g)
        elif sends:
            got = align([x.pdu for x in sends], [x.loss_hint for x in sends], [d.pdu for d in on_wire])
            matched = {n: j for n, j in enumerate(got) if j is not None}
            used = set(matched.values())
            last_t = 0.0
            number = 0
            for n, x in enumerate(sends):
                number += 1
                j = matched.get(n)
                raw = _raw_of(x.pdu)
                if j is not None:
                    wd = on_wire[j]
                    last_t = wd.time - t0
                    g = _datagram(s, number, _wire_raw(wd), ON_THE_WIRE, None, last_t, last_t)
                    g.frame = wd.frame
                else:
                    g = _datagram(s, number, raw, DROPPED, None, last_t, None)
                    g.notes.append("time estimated")
                g._send_line = x.line - 1
                out.append(g)
            for j, wd in enumerate(on_wire):
                if j not in used:
                    number += 1
                    g = _datagram(s, number, _wire_raw(wd), ON_THE_WIRE, None, wd.time - t0, wd.time - t0)
                    g.frame = wd.frame
                    g.notes.append("in no trace")
                    out.append(g)
        else:
            for n, wd in enumerate(on_wire, 1):
                g = _datagram(s, n, _wire_raw(wd), ON_THE_WIRE, None, wd.time - t0, wd.time - t0)
                g.frame = wd.frame
                out.append(g)
        by_side[s] = out
    # Receipts each trace shows, against the other side's wire datagrams.
    for s in SIDES:
        trace = parsed[s]
        if trace is None:
            continue
        senders = [d for d in by_side[OTHER[s]] if d.left_at is not None]
        senders.sort(key=lambda d: (d.left_at, d.number))
        pairs = []
        for e in trace.events:
            if isinstance(e, tr.Recv):
                pairs.append((e, e))
            elif isinstance(e, tr.RoundEnd) and e.received is not None:
                pairs.append((e.received, e))
        got = align([r.pdu.header_only() for r, _ in pairs], [False] * len(pairs),
                    [d.pdu.header_only() for d in senders], skip_item_cost=lambda k: 3, skip_datagram_cost=1)
        taken = set()
        for n, j in enumerate(got):
            if j is None:
                continue
            d = senders[j]
            r, ev = pairs[n]
            taken.add(id(d))
            d.fate = RECEIVED
            d.arrived_at = d.left_at
            d._recv_line = r.line - 1
            if s == "server":
                d.intake = r.outcome or None
            else:
                d.taken_in_round = ev.number
                d.round = ev.number
        for d in senders:
            if id(d) not in taken:
                d.fate = NEVER_TAKEN
    if parsed["server"] is None and other_recs is None:
        # Nothing tells what the server made of what reached it: its
        # intake is worked out from the wire, in wire order.
        wired = sorted((d for d in by_side["client"] if d.left_at is not None), key=lambda d: (d.left_at, d.number))
        for d, o in zip(wired, _simulated_intake(run, [d.pdu for d in wired])):
            d.intake = o
        run.warnings.append("no server trace: its intake is worked out from the wire")
    run.datagrams = sorted(by_side["client"] + by_side["server"], key=lambda d: (d.sent_at, d.id))
    if parsed["client"] is not None:
        _capture_rounds(run, parsed["client"], by_side)
    else:
        _messages_by_content(by_side["client"])
    _late_answers_by_order(by_side)
    ctx = _messages(run, by_side, None)
    _late(run, by_side)
    _notes(run, by_side)
    _causes(run, ctx)
    _spans(run)
    run.warnings.append("from a capture: times of dropped datagrams are estimated; the receiving side's "
                        "taking of a datagram is known only from its trace")
    return run


def _raw_of(p: Pdu) -> bytes:
    """A PDU as a trace shows it: its text, then zero bytes up to its
    payload size (what follows the text is not shown; the programs send a
    line and its terminating zero)."""
    return rec.header_of(p) + p.text + b"\0" * max(0, p.length - len(p.text))


def _wire_raw(wd: cap.Datagram) -> bytes:
    return rec.header_of(wd.pdu) + wd.payload


def _capture_rounds(run: Run, trace: tr.Trace, by_side: dict) -> None:
    """The client's rounds timed by its sends on the wire."""
    clients = by_side["client"]
    by_line = {getattr(d, "_send_line", None): d for d in clients}
    events = trace.events
    sent_at = {}
    for k, e in enumerate(events):
        if isinstance(e, tr.Send):
            d = by_line.get(e.line - 1)
            if d is not None and d.left_at is not None:
                sent_at[k] = d.left_at
    times, period = _client_times(trace, sent_at, {}, run.period_s)
    if run.period_s is None:
        run.period_s = period
    msg, seen_data, pending, cur = 0, False, [], None
    rounds = []
    # The server datagram each round took (the last one, should two say so).
    taken_in = {d.taken_in_round: d.id for d in by_side["server"] if d.taken_in_round is not None}
    for k, e in enumerate(events):
        if isinstance(e, tr.Send):
            if e.prefix == "creation du pdu data:":
                msg += 1
                seen_data = True
            d = by_line.get(e.line - 1)
            if d is not None:
                if d.kind == "DATA":
                    d.message = msg
                if d.left_at is None:
                    d.sent_at = times[k]
                pending.append(d)
        elif isinstance(e, tr.RoundStart):
            cur = Round(e.number, times[k], times[k], "data" if seen_data else "open", msg if seen_data else None,
                        "", None)
            rounds.append(cur)
            for d in pending:
                d.round = e.number
            pending = []
        elif isinstance(e, tr.RoundEnd) and cur is not None:
            cur.end = times[k]
            cur.note = e.outcome
            cur.outcome = _ROUND_OUTCOME.get(e.outcome, e.outcome or "?")
            cur.taken = taken_in.get(e.number)
            cur = None
    run.rounds = rounds
    run.datagrams.sort(key=lambda d: (d.sent_at, d.id))


def _late_answers_by_order(by_side: dict) -> None:
    """From a capture: each server ACK answers the last client data PDU with
    its sequence number that reached the wire before it."""
    clients = [d for d in by_side["client"] if d.left_at is not None]
    for d in by_side["server"]:
        if d.kind != "ACK" or d.left_at is None:
            continue
        best = None
        for c in clients:
            if c.left_at <= d.left_at and c.kind == "DATA" and c.pdu.seq == d.pdu.ack:
                best = c
        if best is not None:
            d.answers = best.id
            d._answers = best
            if best.message is not None:
                d.message = best.message


# ---- Views ---------------------------------------------------------------------

def fate_lines(run: Run, limit: int = 10) -> list[str]:
    """The messages whose fate is not "delivered once", at most `limit` of
    them, then "and N more"."""
    odd = [m for m in run.messages if m.fate != DELIVERED_ONCE]
    out = []
    for m in odd[:limit]:
        out.append("message %d: %s%s" % (m.index, m.fate, ": " + m.cause if m.cause else ""))
    if len(odd) > limit:
        out.append("and %d more" % (len(odd) - limit))
    return out


def message_summary(m: Message) -> dict:
    """A message as the lab's JSON holds it (no text)."""
    return {"index": m.index, "fate": m.fate, "rounds": m.rounds, "resends": m.resends, "datagrams": m.datagrams,
            "deliveries": m.deliveries, "cause": m.cause, "given_up": m.given_up}


def _plain(v):
    if isinstance(v, (bytes, bytearray)):
        return bytes(v).hex()
    if isinstance(v, Pdu):
        return {"src_port": v.srcport, "dst_port": v.dstport, "seq": v.seq, "ack": v.ack, "syn": v.syn,
                "ack_flag": v.ackflag, "fin": v.fin, "length": v.length, "text": printable(v.text)}
    if dataclasses.is_dataclass(v):
        return {f.name: _plain(getattr(v, f.name)) for f in dataclasses.fields(v)}
    if isinstance(v, dict):
        return {str(k): _plain(x) for k, x in sorted(v.items())}
    if isinstance(v, (list, tuple)):
        return [_plain(x) for x in v]
    if isinstance(v, float):
        return round(v, 9)
    return v


def to_json(run: Run) -> dict:
    """The model as plain data: bytes as hex, times in seconds (rounded to
    the nanosecond), keys sorted."""
    return _sorted(_plain(run))


def _sorted(v):
    if isinstance(v, dict):
        return {k: _sorted(v[k]) for k in sorted(v)}
    if isinstance(v, list):
        return [_sorted(x) for x in v]
    return v
