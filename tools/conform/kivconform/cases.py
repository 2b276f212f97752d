"""The table of cases: each row a rule, the run that steers the exchange
towards it, and the check that gives its verdict. Rows that need the same
exchange share one run. A run's steering is the reference's own scripted
drops and delays, chosen from what the clean run of the same program showed
(the reference's datagram numbers), so that it fits the program's timing."""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Callable

from . import checks, loss
from .observe import Observation

CLIENT_INPUT = b"one\n\n" + b"x" * 1200 + b"\nend\n"
SERVER_INPUT = b"one\n\nthree\nfour\n"
WINDOW_INPUT = b"".join(b"m%02d\n" % i for i in range(1, 12))


@dataclass
class Case:
    name: str
    role: str
    levels: tuple
    run: str
    check: Callable
    ctx: dict = field(default_factory=dict)
    strict_only: bool = False


CASES = [
    # The client under test, the reference playing the server.
    Case("every datagram is a 15-byte header then the payload", "client", (2, 3, 4), "base", checks.wire_header),
    Case("the client sends from port 0 to port 1234", "client", (2, 3, 4), "base", checks.wire_ports),
    Case("0xFFFFFFFF where no number is carried", "client", (2, 3, 4), "base", checks.wire_numbers),
    Case("a line is sent with its line end and the zero byte", "client", (2, 3, 4), "base", checks.wire_lines),
    Case("the client's drops follow the unseeded generator at 50 %", "client", (2, 3, 4), "base", checks.loss_layer),
    Case("the open is SYN, SYN-ACK, ACK", "client", (4,), "base", checks.open_client),
    Case("the SYN is sent again after each silent round", "client", (4,), "synack_lost", checks.syn_resent),
    Case("the sequence bit starts at 0 and alternates", "client", (2, 3, 4), "base", checks.seq_alternates),
    Case("a data PDU is sent again after a silent round, never before the period ends", "client", (2, 3, 4),
         "ack_lost", checks.resend_timing, {"steered": True}),
    Case("a send ends only on the ACK of its own number", "client", (2, 3, 4), "stale_ack", checks.ack_number),
    Case("the delivered lines equal the input", "client", (2, 3, 4), "base", checks.delivered),
    Case("a message is given up only when 8 of the last 10 went through", "client", (3, 4), "window",
         checks.window),
    Case("the client's report lines and exit status", "client", (2, 3, 4), "base", checks.client_lines),
    Case("a second client on a taken port fails", "client", (2, 3, 4), "occupied", checks.port_taken),
    Case("a SYN-ACK during the data is not the data's ACK", "client", (4,), "open_ack_lost",
         checks.synack_during_data),
    Case("every line printed is catalogued", "client", (2, 3, 4), "base", checks.strict_traces, strict_only=True),
    # The server under test, the reference playing the client.
    Case("every datagram is a 15-byte header then the payload", "server", (2, 3, 4), "base", checks.wire_header),
    Case("the server sends from port 1234 to the client's port", "server", (2, 3, 4), "base", checks.wire_ports),
    Case("0xFFFFFFFF where no number is carried", "server", (2, 3, 4), "base", checks.wire_numbers),
    Case("the server's drops follow the unseeded generator at 50 %", "server", (2, 3, 4), "base", checks.loss_layer),
    Case("the SYN-ACK is sent at once, a copy at once, then one per period until the ACK", "server", (4,),
         "open_ack_lost", checks.synack_schedule, {"steered": True}),
    Case("a repeated SYN gets no SYN-ACK of its own", "server", (4,), "syn_repeat", checks.syn_repeat),
    Case("every data PDU is acknowledged, a repeat again", "server", (2, 3, 4), "base", checks.server_acks,
         {"need_repeat": True}),
    Case("the ACK carries the received sequence number", "server", (2, 3, 4), "base", checks.server_numbers),
    Case("a repeat is delivered once", "server", (2, 3, 4), "base", checks.server_delivered_once),
    Case("the server's own lines and its stop", "server", (2, 3, 4), "base", checks.server_lines),
    Case("a second server on a taken port fails", "server", (2, 3, 4), "occupied", checks.port_taken),
    Case("datagrams from strangers are dropped", "server", (2, 3, 4), "stranger", checks.strangers),
    Case("the server's port is bound on loopback only", "server", (2, 3, 4), "base", checks.loopback_bind),
    Case("every line printed is catalogued", "server", (2, 3, 4), "base", checks.strict_traces, strict_only=True),
]


def select(role: str, level: int, strict: bool, names: list[str] | None) -> list[Case]:
    out = [c for c in CASES if c.role == role and level in c.levels and (strict or not c.strict_only)]
    if names:
        out = [c for c in out if c.name in names or c.run in names]
    return out


def input_of(run: str, role: str) -> bytes:
    if role == "server":
        return SERVER_INPUT
    return WINDOW_INPUT if run in ("window", "window_base") else CLIENT_INPUT


def base_of(run: str) -> str | None:
    """The clean run whose reference numbers a steered run is chosen from."""
    return {"synack_lost": "base", "ack_lost": "base", "stale_ack": "base", "window": "window_base",
            "open_ack_lost": "base"}.get(run)


def steering(run: str, role: str, base: Observation | None, period_real: float) -> tuple[dict | None, str]:
    """The reference's drops and delays for a run (None, why: cannot steer)."""
    if run in ("base", "window_base", "occupied", "stranger", "syn_repeat"):
        return {}, ""
    if base is None:
        return None, "the clean run it is steered from did not run"
    dg = [d for d in base.ref_datagrams if d.event in ("sent", "dropped", "delayed")]
    numbered = {}
    for d in dg:
        numbered.setdefault(d.number, d)
    order = [numbered[n] for n in sorted(numbered)]

    def kind(d):
        h = d.hdr
        return h.kind if h is not None else "?"

    if role == "client":  # the reference is the server
        if run == "synack_lost":
            first = order[0].time_us if order else 0
            nums = [d.number for d in order if kind(d) == "SYN-ACK" and d.time_us - first < 0.5e6 * period_real]
            return ({"drop": nums, "expect": {n: "SYN-ACK" for n in nums}}, "") if nums else (None, "no SYN-ACK in the clean run")
        if run == "open_ack_lost":
            sa = [d.number for d in order if kind(d) == "SYN-ACK"]
            if len(sa) < 2:
                return None, "the clean run had no SYN-ACK copy"
            return {"drop": [sa[1]], "expect": {sa[1]: "SYN-ACK"}}, ""
        acks = [d for d in order if kind(d) == "ACK"]
        if run == "ack_lost":
            return ({"drop": [acks[0].number], "expect": {acks[0].number: "ACK"}}, "") if acks else (None, "no ACK in the clean run")
        if run == "stale_ack":
            # The ACK of message 1's first emission held until half a round
            # after the ACK of its first resend that the program's own loss
            # lets out: message 1 ends on that one, and the held one comes
            # during message 2.
            data = checks.sends(base, "DATA")
            if not acks or not data or data[0].send is None:
                return None, "no ACK of numbered data in the clean run"
            first = data[0].send
            fates = loss.pattern(first + 40)
            k = next(k for k in range(1, 40) if not fates[first + k - 1])
            return {"delays": [(acks[0].number, (k + 0.5) * period_real)], "expect": {acks[0].number: "ACK"}}, ""
        if run == "window":
            # The ACK of the ninth message, when the first eight went through.
            ninth = _ack_of_message(base, 9)
            if ninth is None:
                return None, "the clean run had no ACK of the ninth message"
            return {"drop": [ninth], "expect": {ninth: "ACK"}}, ""
    else:  # the reference is the client
        if run == "open_ack_lost":
            first_data = next((d.number for d in order if kind(d) == "DATA"), None)
            nums = [d.number for d in order if kind(d) == "ACK" and (first_data is None or d.number < first_data)]
            if not nums:
                return None, "no ACK of the open in the clean run"
            return {"drop": nums[:2], "expect": {n: "ACK" for n in nums[:2]}}, ""
    return None, "no steering for this run"


def _ack_of_message(base: Observation, index: int) -> int | None:
    """The number of the reference's first ACK sent after the index-th
    message (from 1) reached it."""
    recv = [d for d in base.ref_datagrams if d.event == "received" and d.hdr is not None and d.hdr.kind == "DATA"]
    seen: list[bytes] = []
    for d in recv:
        if d.hdr.payload not in seen:
            seen.append(d.hdr.payload)
            if len(seen) == index:
                after = [x for x in base.ref_datagrams if x.event in ("sent", "dropped", "delayed") and
                         x.time_us >= d.time_us and x.hdr is not None and x.hdr.kind == "ACK"]
                return after[0].number if after else None
    return None


def steering_held(run_spec: dict, obs: Observation) -> tuple[bool, str]:
    """Whether each datagram the steering aimed at was the PDU it meant."""
    for n, k in (run_spec.get("expect") or {}).items():
        d = next((x for x in obs.ref_datagrams if x.number == int(n) and x.event in ("sent", "dropped", "delayed")), None)
        if d is None:
            return False, "the reference never sent its datagram %s" % n
        if d.hdr is None or d.hdr.kind != k:
            return False, "the reference's datagram %s was a %s, not the %s aimed at" % (
                n, d.hdr.kind if d.hdr else "?", k)
    return True, ""
