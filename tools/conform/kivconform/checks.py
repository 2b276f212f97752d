"""The verdicts: each check reads one observed run and says pass, fail, note
or not reached, with what was expected and what was seen (and the bytes of
the datagram where the fault is on the wire). Times are judged in the
program's own time (the real time times the acceleration)."""

from __future__ import annotations

import re
from dataclasses import dataclass

from . import escape
from .observe import NO_NUMBER, Observation, decode, describe, number, received_messages


@dataclass
class Verdict:
    verdict: str  # pass | fail | note | not reached
    expected: str
    seen: str
    bytes: str | None = None
    timing: bool = False  # a time bound decided it

    def __post_init__(self):
        # What was seen may hold the program's own text: the row holds it
        # escaped and bounded, whatever shows it.
        self.expected = escape.text(self.expected)
        self.seen = escape.text(self.seen)


def ok(expected: str, seen: str) -> Verdict:
    return Verdict("pass", expected, seen)


def fail(expected: str, seen: str, raw: bytes | None = None, timing: bool = False) -> Verdict:
    return Verdict("fail", expected, seen, raw.hex() if raw is not None else None, timing)


def not_reached(expected: str, why: str) -> Verdict:
    return Verdict("not reached", expected, why)


def note(expected: str, seen: str) -> Verdict:
    return Verdict("note", expected, seen)


def tolerance(obs: Observation) -> float:
    """How far a time may stray, in the program's time: a tenth of the
    period, and never less than 30 ms of real scheduling."""
    return max(0.1 * obs.period_s, 0.03 * obs.speed)


def messages_of(text: bytes) -> list[bytes]:
    """The messages the client makes of its input: up to 999 bytes of a line,
    its line end, then the zero byte."""
    out, i = [], 0
    while i < len(text):
        j = text.find(b"\n", i, i + 999)
        end = j + 1 if j >= 0 else min(i + 999, len(text))
        chunk = text[i:end]
        z = chunk.find(b"\0")
        out.append((chunk[:z] if z >= 0 else chunk) + b"\0")
        i = end
    return out


def printed(raw: bytes, n: int = 60) -> str:
    """A program's bytes in a row: escaped, at most n characters."""
    return escape.data(raw, n)


def numbers(pattern: bytes, text: bytes) -> list:
    """The numbers a pattern's group finds in the program's output, each
    bounded (a number of thousands of digits is a wrong value, not an
    error)."""
    return [number(x) for x in re.findall(pattern, text)]


# ---- Helpers on runs ---------------------------------------------------------

def sends(obs: Observation, kind: str):
    """The program's datagrams of one kind, in wire order."""
    return [s for s in obs.prog if s.hdr is not None and s.hdr.kind == kind]


def by_message(obs: Observation, expected: list[bytes]):
    """The program's data datagrams of each expected message, in order."""
    groups: list[list] = [[] for _ in expected]
    for s in sends(obs, "DATA"):
        for i, m in enumerate(expected):
            if s.hdr.payload == m:
                groups[i].append(s)
                break
    return groups


def ref_arrivals(obs: Observation, kind: str | None = None):
    out = []
    for w in obs.ref:
        h = decode(w.raw)
        if h is not None and (kind is None or h.kind == kind):
            out.append((w, h))
    return out


def gap_fault(obs: Observation, a, b, what: str) -> Verdict | None:
    """Two emissions of one PDU with k-1 sends lost between: they must lie k
    periods apart, never less."""
    k = obs.dropped_between(a, b) + 1
    gap = obs.ptime(b.time - a.time)
    tol = tolerance(obs)
    want = k * obs.period_s
    if gap < want - tol:
        return fail("%s sent again only after a silent round of %.2fs" % (what, obs.period_s),
                    "sent again after %.2fs%s" % (gap, " (%d sends lost between)" % (k - 1) if k > 1 else ""),
                    b.raw, timing=True)
    if gap > want + max(tol, 0.5 * obs.period_s):
        return fail("%s sent again at the end of each silent round" % what,
                    "%.2fs between two emissions, %d rounds expected" % (gap, k), b.raw, timing=True)
    return None


# ---- Wire --------------------------------------------------------------------

def wire_header(obs: Observation, ctx) -> Verdict:
    exp = "every datagram: a 15-byte header (little-endian fields), flags 0 or 1, FIN 0"
    if not obs.prog:
        return not_reached(exp, "the program sent no datagram")
    for s in obs.prog:
        if s.hdr is None:
            return fail(exp, "a runt of %d bytes" % len(s.raw), s.raw)
        if s.hdr.syn not in (0, 1) or s.hdr.ack not in (0, 1) or s.hdr.fin != 0:
            return fail(exp, "flags SYN %d ACK %d FIN %d" % (s.hdr.syn, s.hdr.ack, s.hdr.fin), s.raw)
    return ok(exp, "%d datagrams, all well formed" % len(obs.prog))


def wire_ports(obs: Observation, ctx) -> Verdict:
    if obs.role == "client":
        exp = "the client's source port 0, destination port 1234 (bytes 00 00 D2 04)"
        want = lambda h: (h.sport, h.dport) == (0, 1234)  # noqa: E731
    else:
        syns = [h for _, h in ref_arrivals(obs, "SYN")]
        peer = syns[0].sport if syns else 0
        exp = "the server's source port 1234, destination the client's port %d (bytes D2 04 %02X %02X)" % (
            peer, peer & 255, peer >> 8)
        want = lambda h: (h.sport, h.dport) == (1234, peer)  # noqa: E731
    for w in obs.others:
        if w.sport in (13484, 13485) and w.sport != (13484 if obs.role == "client" else 13485):
            return fail(exp, "a datagram from %s:%d to %s:%d" % (w.src, w.sport, w.dst, w.dport), w.raw)
    for s in obs.prog:
        if s.hdr is not None and not want(s.hdr):
            return fail(exp, "ports %d -> %d in %s" % (s.hdr.sport, s.hdr.dport, describe(s.raw)), s.raw)
    return ok(exp, "all %d datagrams" % len(obs.prog)) if obs.prog else not_reached(exp, "no datagram")


def wire_numbers(obs: Observation, ctx) -> Verdict:
    exp = "0xFFFFFFFF where no number is carried; SYN seq 0, SYN-ACK seq 0 and ack 0, ACK ack 0 or 1, data seq 0 or 1; only data carries a payload"
    for s in obs.prog:
        h = s.hdr
        if h is None:
            continue
        k = h.kind
        bad = None
        if k == "SYN" and (obs.role != "client" or h.seq != 0 or h.ack_num != NO_NUMBER):
            bad = "a SYN from the server" if obs.role != "client" else "SYN seq %d ack %d" % (h.seq, h.ack_num)
        elif k == "SYN-ACK" and (obs.role != "server" or h.seq != 0 or h.ack_num != 0):
            bad = "a SYN-ACK from the client" if obs.role != "server" else "SYN-ACK seq %d ack %d" % (h.seq, h.ack_num)
        elif k == "ACK" and (h.seq != NO_NUMBER or h.ack_num not in (0, 1)):
            bad = "ACK seq %d ack %d" % (h.seq, h.ack_num)
        elif k == "DATA" and (obs.role != "client" or h.ack_num != NO_NUMBER or h.seq not in (0, 1)):
            bad = "data from the server" if obs.role != "client" else "data seq %d ack %d" % (h.seq, h.ack_num)
        elif k != "DATA" and h.payload:
            bad = "a %s with %d payload bytes" % (k, len(h.payload))
        if bad:
            return fail(exp, bad, s.raw)
    return ok(exp, "all %d datagrams" % len(obs.prog)) if obs.prog else not_reached(exp, "no datagram")


def wire_lines(obs: Observation, ctx) -> Verdict:
    exp = "each line sent as one data PDU: the line, its line end and the zero byte (999 characters at most per message)"
    want = ctx["messages"]
    data = sends(obs, "DATA")
    seen = []
    for s in data:
        if not seen or seen[-1] != s.hdr.payload:
            if s.hdr.payload not in seen:
                seen.append(s.hdr.payload)
    for i, m in enumerate(want):
        if i >= len(seen):
            return fail(exp, "message %d (%s) never sent" % (i + 1, printed(m)))
        if seen[i] != m:
            raw = next(s.raw for s in data if s.hdr.payload == seen[i])
            return fail(exp + "; message %d: %s" % (i + 1, printed(m)), "payload %s" % printed(seen[i]), raw)
    if len(seen) > len(want):
        return fail(exp, "an extra payload %s" % printed(seen[len(want)]))
    return ok(exp, "%d messages, sizes %s" % (len(want), ", ".join(str(len(m)) for m in want)))


# ---- Loss layer ----------------------------------------------------------------

def loss_layer(obs: Observation, ctx) -> Verdict:
    exp = ('its drops follow the unseeded generator at 50 %: each drop printed "[ZOVURI-CORE] Perte du paquet", '
           "the other sends on the wire")
    if not obs.prog and not obs.losses:
        return not_reached(exp, "the program sent nothing")
    if not obs.aligned:
        return fail(exp, obs.align_reason)
    # The order: the loss lines printed before each datagram on the wire must
    # be the drops the draws put before its send (where the two come close
    # in time the order is not judged).
    close = 0.02
    for j, s in enumerate(obs.prog):
        want = s.send - 1 - j
        before = sum(1 for t in obs.loss_times if t < s.time - close)
        after = sum(1 for t in obs.loss_times if t <= s.time + close)
        if not before <= want <= after:
            return fail(exp, "datagram %d on the wire (%s) came after %d loss lines; the unseeded draws make it "
                        "send %d, after %d drops" % (j + 1, describe(s.raw), before, s.send, want), s.raw)
    return ok(exp, "%d sends: %d on the wire, %d dropped, as the draws say" % (
        len(obs.prog) + obs.losses, len(obs.prog), obs.losses))


# ---- The open (level 4) --------------------------------------------------------

def open_client(obs: Observation, ctx) -> Verdict:
    exp = "the open: a SYN first, an ACK after the SYN-ACK, and data only after that ACK"
    if not obs.prog:
        return not_reached(exp, "no datagram")
    first = obs.prog[0]
    if first.hdr is None or first.hdr.kind != "SYN":
        return fail(exp, "the first datagram is %s" % describe(first.raw), first.raw)
    synacks = ref_arrivals(obs, "SYN-ACK")
    if not synacks:
        return not_reached(exp, "no SYN-ACK reached the client")
    t_sa = synacks[0][0].time
    data = sends(obs, "DATA")
    acks = [s for s in sends(obs, "ACK") if s.time > t_sa]
    if data and data[0].time < t_sa:
        return fail(exp, "data before any SYN-ACK", data[0].raw)
    if data and (not acks or acks[0].time > data[0].time):
        return fail(exp, "data with no ACK of the open before it", data[0].raw)
    if not acks:
        return fail(exp, "no ACK after the SYN-ACK")
    return ok(exp, "SYN, SYN-ACK, ACK (%d ACKs of the open)" % len([a for a in acks if not data or a.time < data[0].time]))


def syn_resent(obs: Observation, ctx) -> Verdict:
    exp = "the SYN sent again at the end of each silent round, a period apart"
    synacks = ref_arrivals(obs, "SYN-ACK")
    end = synacks[0][0].time if synacks else float("inf")
    syns = sends(obs, "SYN")
    before = [s for s in syns if s.time <= end]
    if not before:
        return fail(exp, "no SYN on the wire before the first SYN-ACK")
    if obs.ptime(end - before[0].time) < obs.period_s - tolerance(obs):
        return not_reached(exp, "the first SYN-ACK came %.2fs after the SYN, within its first round" % obs.ptime(
            end - before[0].time))
    # Only the drops before the first SYN-ACK are SYNs sent again (the
    # client sends nothing else until then); a drop after it is its ACK or
    # its data. The reference's SYN-ACKs come half a period or more away
    # from the end of a round of the program, where a resend is dropped.
    drops = [t for t in obs.loss_times if t < end]
    unknown = sum(1 for t in obs.loss_times if t != t)  # nan: when the line came is not known
    if len(before) + len(drops) < 2:
        if unknown:
            return not_reached(exp, "one SYN on the wire before the first SYN-ACK; when its %d loss line%s came "
                               "is not known" % (unknown, "" if unknown == 1 else "s"))
        waited = "in the %.2fs before the first SYN-ACK came" % obs.ptime(end - before[0].time) if synacks \
            else "and no SYN-ACK came"
        return fail(exp, "one SYN and no other, on the wire or dropped by its loss, %s" % waited, before[0].raw)
    if len(before) < 2:
        return not_reached(exp, "the %d SYN%s after the first, before the first SYN-ACK, dropped by the program's "
                           "own loss" % (len(drops), "" if len(drops) == 1 else "s"))
    for a, b in zip(before, before[1:]):
        f = gap_fault(obs, a, b, "the SYN")
        if f:
            return f
    late = [s for s in syns if s.time > end + 0.5 * obs.period_s / obs.speed]
    if late:
        return fail("no SYN once a SYN-ACK came", "a SYN %.2fs after it" % obs.ptime(late[0].time - end), late[0].raw)
    return ok(exp, "%d SYNs on the wire, %.2fs apart" % (len(before), obs.ptime(before[1].time - before[0].time) /
                                                         (obs.dropped_between(before[0], before[1]) + 1)))


def synack_schedule(obs: Observation, ctx) -> Verdict:
    exp = ("the SYN-ACK at once, a first copy at once, then one copy per period until the ACK of the open "
           "(one more copy after it allowed)")
    syns = ref_arrivals(obs, "SYN")
    if not syns:
        return not_reached(exp, "no SYN reached the server")
    t0 = syns[0][0].time
    acks = [w for w, h in ref_arrivals(obs, "ACK") if w.time > t0]
    t_ack = acks[0].time if acks else float("inf")
    sas = sends(obs, "SYN-ACK")
    if not sas:
        return fail(exp, "no SYN-ACK at all")
    if not obs.aligned:
        return not_reached(exp, "the sends cannot be numbered (see the loss case)")
    tol = tolerance(obs)
    T = obs.period_s
    for s in sas:
        if s.time > t_ack:
            continue
        n = s.send  # all the server's sends before the ACK of the open are SYN-ACKs
        want = 0.0 if n <= 2 else (n - 2) * T
        got = obs.ptime(s.time - t0)
        if abs(got - want) > tol:
            return fail(exp, "SYN-ACK send %d at %.2fs after the SYN, expected at %.2fs" % (n, got, want), s.raw,
                        timing=True)
    after = [s for s in sas if s.time > t_ack]
    if len(after) > 1 or (after and obs.ptime(after[0].time - t_ack) > T + tol):
        return fail(exp, "%d SYN-ACKs after the ACK of the open, the last %.2fs after it" % (
            len(after), obs.ptime(after[-1].time - t_ack)), after[-1].raw, timing=True)
    span = obs.ptime(min(t_ack, obs.prog[-1].time + 1e-9) - t0) if acks else 0
    if ctx.get("steered") and (not acks or span < 1.5 * T):
        if not [s for s in sas if s.send and s.send > 2]:
            return fail(exp, "no SYN-ACK copy in the %.2fs without an ACK of the open" % obs.ptime(
                (acks[0].time if acks else obs.wire[-1].time) - t0))
    return ok(exp, "%d SYN-ACKs before the ACK of the open, %d after" % (len(sas) - len(after), len(after)))


def syn_repeat(obs: Observation, ctx) -> Verdict:
    exp = "a repeated SYN while the open is under way is not answered (only the resender repeats the SYN-ACK)"
    if not obs.result.get("repeat_sent"):
        return not_reached(exp, "the repeat could not be sent")
    syns = ref_arrivals(obs, "SYN")
    if len(syns) < 2:
        return not_reached(exp, "the repeated SYN is not on the wire")
    t_rep = syns[1][0].time
    acks = [w for w, h in ref_arrivals(obs, "ACK") if w.time > syns[0][0].time]
    if acks and acks[0].time < t_rep:
        return not_reached(exp, "the repeat came after the ACK of the open")
    window = 0.3 * obs.period_s / obs.speed
    answers = [s for s in sends(obs, "SYN-ACK") if t_rep < s.time < t_rep + window]
    drops = [t for t in obs.loss_times if t_rep < t < t_rep + window]
    if answers or drops:
        return fail(exp, "a SYN-ACK %s %.2fs after the repeat" % (
            "sent" if answers else "built (and dropped by its loss)",
            obs.ptime((answers[0].time if answers else drops[0]) - t_rep)), answers[0].raw if answers else None)
    return ok(exp, "no reply to the repeat; the open went on")


# ---- Data ----------------------------------------------------------------------

def seq_alternates(obs: Observation, ctx) -> Verdict:
    exp = "the sequence bit starts at 0 and alternates with each message; every copy of a message carries its bit"
    groups = by_message(obs, ctx["messages"])
    for i, g in enumerate(groups):
        for s in g:
            if s.hdr.seq != i % 2:
                return fail(exp, "message %d carries %d" % (i + 1, s.hdr.seq), s.raw)
    sent = sum(1 for g in groups if g)
    return ok(exp, "%d messages: bits %s" % (sent, " ".join(str(i % 2) for i, g in enumerate(groups) if g))) if sent \
        else not_reached(exp, "no data sent")


def resend_timing(obs: Observation, ctx) -> Verdict:
    exp = "a data PDU is sent again after each silent round, never before the period ends (tolerance %s)" % (
        "%.2fs" % tolerance(obs))
    groups = by_message(obs, ctx["messages"])
    resends = 0
    for i, g in enumerate(groups):
        for a, b in zip(g, g[1:]):
            resends += 1
            f = gap_fault(obs, a, b, "message %d" % (i + 1))
            if f:
                return f
    if ctx.get("steered"):
        g = groups[0] if groups else []
        if g and len(g) < 2 and obs.dropped_between(g[0], None) == 0:
            return fail(exp, "message 1 sent once although its ACK was lost", g[0].raw)
    if resends == 0:
        return not_reached(exp, "no resend happened")
    return ok(exp, "%d resends, each a whole period after the emission before" % resends)


def ack_number(obs: Observation, ctx) -> Verdict:
    exp = "a send ends only on an ACK carrying its own sequence number; an old ACK brings no resend"
    groups = by_message(obs, ctx["messages"])
    if len(groups) < 3 or not groups[1] or not groups[2]:
        return not_reached(exp, "messages 2 and 3 were not both sent")
    first1, first2, first3 = groups[0][0] if groups[0] else None, groups[1][0], groups[2][0]
    if first1 is None:
        return not_reached(exp, "message 1 never reached the wire")
    arrivals = [(w, h) for w, h in ref_arrivals(obs, "ACK") if w.time > first1.time]
    zeros = [w for w, h in arrivals if h.ack_num == 0]
    if len(zeros) < 2 or zeros[1].time > first3.time:
        return not_reached(exp, "no second ACK of message 1 arrived before message 3")
    good = [w for w, h in arrivals if h.ack_num == 1]
    if not good or good[0].time > first3.time:
        return fail(exp, "message 3 sent before any ACK carrying 1 (message 2's bit) arrived", first3.raw)
    T = obs.period_s
    for s in groups[1][1:]:
        if obs.ptime(s.time - first2.time) < 2 * T - tolerance(obs) and obs.dropped_between(first2, s) == 0:
            return fail(exp, "message 2 sent again in the round that brought the old ACK", s.raw, timing=True)
    return ok(exp, "the old ACK was passed over; message 2 ended on its own ACK")


def first_difference(got: list[bytes], want: list[bytes]) -> str:
    """The first delivery that differs from the expected one (got != want)."""
    i = next(i for i in range(max(len(got), len(want))) if got[i:i + 1] != want[i:i + 1])
    g = printed(got[i]) if i < len(got) else "none"
    w = printed(want[i]) if i < len(want) else "none"
    return "delivery %d: %s, expected %s" % (i + 1, g, w)


def delivered(obs: Observation, ctx) -> Verdict:
    exp = "the reference received every line once, in order, as sent"
    got = received_messages(obs)
    want = ctx["messages"]
    if got != want:
        return fail(exp, first_difference(got, want))
    return ok(exp, "%d messages delivered once each" % len(got))


def window(obs: Observation, ctx) -> Verdict:
    exp = "a message is given up (no resend after a silent round) only when at least 8 of the last 10 went through, and is always given up then"
    want = ctx["messages"]
    groups = by_message(obs, want)
    acks = ref_arrivals(obs, "ACK")
    outcomes: list[int] = []
    gave_up = 0
    for i, g in enumerate(groups):
        recent = sum(outcomes[-10:])
        if not g:
            # Every emission lost to its own loss, and given up.
            gave_up += 1
            if recent < 8:
                return fail(exp, "message %d given up with %d of the last 10 through" % (i + 1, recent))
            outcomes.append(0)
            continue
        last = g[-1]
        nxt = next((x[0].time for x in groups[i + 1:] if x), float("inf"))
        bit = g[0].hdr.seq
        acked = any(last.time < w.time < nxt and h.ack_num == bit for w, h in acks)
        if not acked:
            gave_up += 1
            if recent < 8:
                return fail(exp, "message %d given up with %d of the last 10 through" % (i + 1, recent), last.raw)
        elif recent >= 8 and len(g) > 1:
            return fail(exp, "message %d sent again although %d of the last 10 went through" % (i + 1, recent),
                        g[1].raw)
        outcomes.append(1 if acked else 0)
    if not gave_up:
        return not_reached(exp, "no message was given up")
    got = received_messages(obs)
    idx = [want.index(m) if m in want else -1 for m in got]
    if -1 in idx or idx != sorted(set(idx)):
        return fail(exp + "; the sides in step (each delivery once, in order)",
                    "deliveries %s" % ", ".join(str(i + 1) for i in idx))
    return ok(exp, "%d given up, each with 8 or more of the last 10 through; the sides in step" % gave_up)


# ---- The server's data ---------------------------------------------------------

def _server_open_at(obs: Observation, ctx) -> float:
    if ctx["level"] < 4:
        return 0.0
    acks = ref_arrivals(obs, "ACK")
    return acks[0][0].time if acks else float("inf")


def server_acks(obs: Observation, ctx, numbers_only: bool = False) -> Verdict:
    if numbers_only:
        exp = "each ACK carries the sequence number of the data PDU it answers"
    else:
        exp = "every data PDU is acknowledged at once, a repeat again"
    t_open = _server_open_at(obs, ctx)
    datas = [(w, h) for w, h in ref_arrivals(obs, "DATA") if w.time > t_open]
    if not datas:
        return not_reached(exp, "no data reached the open server")
    acks = sends(obs, "ACK")
    used: set[int] = set()
    free_drops: dict[int, int] = {}
    if obs.aligned:
        seq = [None] + obs.prog + [None]
        for j in range(len(seq) - 1):
            free_drops[j] = obs.dropped_between(seq[j], seq[j + 1])
    window_s = max(0.3 * obs.period_s / obs.speed, 0.05)
    repeats = 0
    seen_payloads: set[bytes] = set()
    for w, h in datas:
        repeat = h.payload in seen_payloads
        repeats += repeat
        seen_payloads.add(h.payload)
        match = next((a for a in acks if id(a) not in used and w.time <= a.time <= w.time + window_s), None)
        if match is not None:
            used.add(id(match))
            if match.hdr.ack_num != h.seq:
                return fail("each ACK carries the sequence number of the data PDU it answers",
                            "data seq %d answered by ACK %d" % (h.seq, match.hdr.ack_num), match.raw)
            continue
        # Not on the wire: its ACK must be one of the sends the loss dropped.
        j = sum(1 for s in obs.prog if s.time <= w.time)
        if obs.aligned and free_drops.get(j, 0) > 0:
            free_drops[j] -= 1
            continue
        if numbers_only:
            continue
        return fail(exp, "%s %s at %.2fs got no ACK" % ("a repeat" if repeat else "data",
                                                        printed(h.payload), obs.ptime(w.time - obs.wire[0].time)),
                    w.raw)
    if not numbers_only and ctx.get("need_repeat") and not repeats:
        return not_reached(exp, "no repeat reached the server")
    return ok(exp, "%d data PDUs (%d repeats), each answered" % (len(datas), repeats))


def server_numbers(obs: Observation, ctx) -> Verdict:
    return server_acks(obs, ctx, numbers_only=True)


_RECU = b"[RIPAK] Message Recu : "


def server_deliveries(obs: Observation) -> list[bytes]:
    out = []
    i = obs.stdout.find(_RECU)
    while i >= 0:
        j = obs.stdout.find(b"\n", i + len(_RECU))
        out.append(obs.stdout[i + len(_RECU): j if j >= 0 else len(obs.stdout)])
        i = obs.stdout.find(_RECU, i + 1)
    return out


def server_delivered_once(obs: Observation, ctx) -> Verdict:
    exp = 'each message delivered once, in order ("[RIPAK] Message Recu : " lines), a repeat never again'
    want = [m.rstrip(b"\0").rstrip(b"\n") for m in ctx["messages"]]
    got = server_deliveries(obs)
    if got != want:
        return fail(exp, first_difference(got, want))
    repeats = len(ref_arrivals(obs, "DATA")) - len(want)
    return ok(exp, "%d messages, each once (%d repeats arrived)" % (len(got), max(0, repeats)))


def server_lines(obs: Observation, ctx) -> Verdict:
    exp = "the server's own lines (created, bound, accepted, a size line per message) and stopped only by SIGINT"
    text = obs.stdout
    for line in (b"[RIPAK] Creation du socket ZOVURI: OK", b"[RIPAK] Bind du socket ZOVURI: OK",
                 b"[RIPAK] Accept sur le socket ZOVURI: OK", b"[RIPAK] Appuyez sur CTRL+C pour quitter ..."):
        if line not in text:
            return fail(exp, 'no line "%s"' % line.decode())
    sizes = numbers(rb"\[RIPAK\] Reception d'un message de taille : (-?\d+)\n", text)
    want = [len(m) for m in ctx["messages"]]
    if sizes != want:
        return fail(exp, "sizes %s, expected %s" % (sizes, want))
    return ok(exp, "sizes %s" % sizes)


def client_lines(obs: Observation, ctx) -> Verdict:
    exp = "the client's own lines: created, connected, two report lines per message with its size, exit 0 at the end of input"
    text = obs.stdout
    for line in (b"[RIPAK] Creation du socket ZOVURI: OK", b"[RIPAK] Connexion du socket ZOVURI: OK",
                 b"[RIPAK] Entrez vos message a envoyer, CTRL+D pour quitter"):
        if line not in text:
            return fail(exp, 'no line "%s"' % line.decode())
    sizes = numbers(rb"\[RIPAK\] Appel de kiv_send avec un message de taille : (\d+)\n", text)
    rets = numbers(rb"\[RIPAK\] Appel de kiv_send valeur de retour : (-?\d+)\n", text)
    want = [len(m) for m in ctx["messages"]]
    if sizes != want:
        return fail(exp, "sizes %s, expected %s (an empty line is 2 bytes)" % (sizes, want))
    if rets != want:
        return fail(exp, "returned %s, expected %s" % (rets, want))
    if obs.result.get("exit") != 0:
        return fail(exp, "ended with %s" % _ending(obs))
    return ok(exp, "sizes %s, exit 0" % sizes)


def port_taken(obs: Observation, ctx) -> Verdict:
    exp = 'on a taken port: "[RIPAK] Erreur a la creation du socket ZOVURI!" and exit 1'
    if b"[RIPAK] Erreur a la creation du socket ZOVURI!\n" not in obs.stdout:
        return fail(exp, "no such line; %s" % _ending(obs))
    if obs.result.get("exit") != 1:
        return fail(exp, "ended with %s" % _ending(obs))
    return ok(exp, "the line, exit 1")


def _ending(obs: Observation) -> str:
    r = obs.result
    if r.get("timed_out"):
        return "no end (stopped by the kit)"
    if r.get("signal"):
        return "signal %d" % r["signal"]
    return "exit status %s" % r.get("exit")


# ---- Where this engine guards against a fault ----------------------------------

def synack_during_data(obs: Observation, ctx) -> Verdict:
    exp = "a SYN-ACK copy that comes during the first message's round: answered with an ACK, the message kept"
    groups = by_message(obs, ctx["messages"])
    if not groups or not groups[0]:
        return not_reached(exp, "message 1 was not sent")
    first = groups[0][0]
    nxt = groups[1][0].time if len(groups) > 1 and groups[1] else float("inf")
    copies = [w for w, h in ref_arrivals(obs, "SYN-ACK") if first.time < w.time < nxt]
    if not copies:
        return not_reached(exp, "no SYN-ACK copy came during message 1")
    acks0 = [w for w, h in ref_arrivals(obs, "ACK") if first.time < w.time < nxt and h.ack_num == 0]
    got = received_messages(obs)
    if not acks0 and nxt != float("inf"):
        return note(exp, "the SYN-ACK was taken as message 1's ACK (a straightforward engine; cost: the message is "
                    "lost while its send reports success%s)" % ("" if ctx["messages"][0] in got else
                                                                 ", and here it was never delivered"))
    return ok(exp, "the copy was answered; message 1 %s" % ("delivered" if ctx["messages"][0] in got else "sent on"))


def strangers(obs: Observation, ctx) -> Verdict:
    exp = "a data PDU from a stranger's UDP port is dropped (neither delivered nor answered)"
    if not obs.result.get("stranger_sent"):
        return not_reached(exp, "the connection did not open, no stranger was sent")
    delivered_ = [g for g in server_deliveries(obs) if g == b"stranger"]
    answered = [w for w in obs.wire if w.from_(13484) and not w.to(13485)]
    if delivered_ or answered:
        return note(exp, "the stranger's PDU was %s (a straightforward engine; cost: any program on the host can "
                    "inject messages, or throw the sequence bit out of step)" % (
                        "delivered" if delivered_ else "answered"))
    return ok(exp, "dropped")


def loopback_bind(obs: Observation, ctx) -> Verdict:
    exp = "the server's UDP port bound on loopback only"
    b = obs.result.get("bound") or []
    if not b:
        return not_reached(exp, "the bound address was not seen")
    if all(a.startswith("127.") for a in b):
        return ok(exp, "bound on %s" % ", ".join(b))
    return note(exp, "bound on %s (every address, as a straightforward reading says; cost: any host on the network "
                "can reach the port and send it datagrams)" % ", ".join(b))


# ---- Traces --------------------------------------------------------------------

def trace_catalog(path: str) -> tuple[list[re.Pattern], list[str]]:
    """The lines docs/traces.md lists, as patterns: N a number, TEXT any text."""
    pats = []
    entries: list[str] = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            for m in re.finditer(r"`([^`]+)`", line):
                entries.append(m.group(1))
    for e in sorted(set(entries)):
        literal = re.sub(r"\b(N|TEXT|NAME)\b|…", "", e)
        if len(literal.strip()) < 4:
            continue  # a bare placeholder, not a line
        rx = ""
        for part in re.split(r"(\bN\b|\bTEXT\b|\bNAME\b|…)", e):
            rx += {"N": r"-?\d+", "TEXT": r".*", "NAME": r"[A-Z_]+", "…": r".*"}.get(part, re.escape(part))
        pats.append(re.compile(rx + r"\s*"))
    glued = ["destruction du TAA", "!Destruction du TESA!"]
    return pats, glued


def strict_traces(obs: Observation, ctx) -> Verdict:
    exp = "every line the program prints is one of the lines in docs/traces.md (order not judged)"
    pats, glued = trace_catalog(ctx["traces_md"])
    extra = [re.compile(r"-{17,}\s*"), re.compile(r"\s*"), re.compile(r"( -?\d+ ;)+\s*"),
             re.compile(r"Payload Data: .*"), re.compile(r"\[RIPAK\] Message Recu : .*")]
    for raw in obs.stdout.decode("utf-8", "surrogateescape").split("\n"):
        line = raw
        while True:
            for g in glued:
                if line.startswith(g):
                    line = line[len(g):]
                    break
            else:
                break
        if any(p.fullmatch(line) for p in pats) or any(p.fullmatch(line) for p in extra):
            continue
        return fail(exp, "not catalogued: %s" % printed(raw.encode("utf-8", "surrogateescape"), 80))
    return ok(exp, "every line catalogued")
