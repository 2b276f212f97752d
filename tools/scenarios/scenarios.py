"""The gallery's scenarios: each one a real run of the lab with scripted
losses and delays, what that run must count, and the texts that explain it.

Datagrams are numbered from 1 per side, over every PDU that side hands to
its IP layer (a dropped one keeps its number): for the client its SYN and
the SYN's resends, its data PDUs and their resends, and its ACKs of
SYN-ACKs; for the server its ACKs of data, its SYN-ACK and the resender's
copies of it.

At level 4 the server's resender looks at its socket once per period from
the moment the SYN arrived, and the client's rounds also last one period
from the moment it sent the SYN: the two clocks tick together, so a copy
leaves right on the edge of a client round and lands in one round or the
next by chance. Every level-4 scenario holds the client's SYN back half a
period (`--delay client:N:...`), which puts the resender's looks in the
middle of the client's rounds; each copy then falls in one known round and
every count below is fixed.

Used by tools/scenarios/gallery.py (the gallery) and by the scenario tests
(tests/scenarios/)."""

from __future__ import annotations

import os
import struct
from dataclasses import dataclass, field

# The period of every scenario run. The delays below leave half a period
# (100 ms) between any datagram and a round's edge: far more than a
# scheduler's hiccup on a loaded machine (24 ms was seen with every core
# busy), so that no datagram falls into another round than the one planned.
PERIOD_US = 200_000

# The 21 counters of each side, in the order the engine reports them.
COUNTERS = (
    "datagrams_sent", "datagrams_dropped", "pdus_received",
    "wait_rounds", "silent_rounds", "resends", "good_acks", "wrong_pdus", "syn_acks_during_data",
    "losses_accepted", "losses_refused", "syn_resends", "syn_acks_answered", "not_syn_ack_during_open",
    "new_data", "repeated_data", "unexpected", "acks_sent", "syn_repeats", "syn_ack_resends", "queued",
)


@dataclass(frozen=True)
class Scenario:
    name: str
    title: str
    level: int
    messages: int
    # Scripted losses: datagram numbers of each side.
    drop_client: tuple[int, ...] = ()
    drop_server: tuple[int, ...] = ()
    # Scripted delays: (side, datagram number, delay in periods).
    delays: tuple[tuple[str, int, float], ...] = ()
    # What each side hands to its IP layer, one word per datagram in number
    # order: SYN, SA (SYN-ACK), D0/D1 (data with that sequence bit), A0/A1
    # (ACK with that acknowledgement number, the ACKs of the open included);
    # "!" marks a dropped datagram, "~" a delayed one.
    client_sends: str = ""
    server_sends: str = ""
    # Expected counters of each side; a counter not named is 0.
    client: dict[str, int] = field(default_factory=dict)
    server: dict[str, int] = field(default_factory=dict)
    # Messages (numbered from 1 in sending order) the server application got,
    # and those the client's send gave up (level 3 and up).
    delivered: tuple[int, ...] = ()
    given_up: tuple[int, ...] = ()
    # The client's wait rounds the picture shows (None: the whole run).
    rounds: tuple[int, int] | None = None
    # For the reader: which datagram is lost or delayed, what the protocol
    # does about it, what to notice.
    lost: str = ""
    does: str = ""
    notice: str = ""

    @property
    def reported_sent_not_delivered(self) -> int:
        return self.messages - len(self.delivered)


def duration(us: float) -> str:
    """A duration for the lab's options: 25ms, 75ms, 2500us."""
    us = round(us)
    return "%dms" % (us // 1000) if us % 1000 == 0 else "%dus" % us


def _list(numbers: tuple[int, ...]) -> str:
    return ",".join(str(n) for n in numbers)


def input_lines(s: Scenario) -> bytes:
    """What the client sends, one message a line: "message 1", "message 2"...
    (the pictures show the start of each payload)."""
    return b"".join(b"message %d\n" % n for n in range(1, s.messages + 1))


def lab_args(s: Scenario, period_us: int = PERIOD_US) -> list[str]:
    """The options of `lab run` that reproduce the scenario (no loss but the
    scripted one), its messages given on standard input (input_lines)."""
    args = ["--level", str(s.level), "--period", duration(period_us), "--loss", "0"]
    if s.drop_client:
        args += ["--drop", "client:" + _list(s.drop_client)]
    if s.drop_server:
        args += ["--drop", "server:" + _list(s.drop_server)]
    for side, number, periods in s.delays:
        args += ["--delay", "%s:%d:%s" % (side, number, duration(periods * period_us))]
    return args


def expected_counters(s: Scenario, side: str) -> dict[str, int]:
    given = s.client if side == "client" else s.server
    unknown = set(given) - set(COUNTERS)
    if unknown:
        raise KeyError("%s: no such counter %s" % (s.name, ", ".join(sorted(unknown))))
    return {name: given.get(name, 0) for name in COUNTERS}


# Half a period: where a delayed SYN puts the resender's looks.
_HALF = 0.5

SCENARIOS: tuple[Scenario, ...] = (
    Scenario(
        name="l1-lost-message",
        title="Level 1: a lost message is never repaired",
        level=1, messages=3, drop_client=(2,),
        client_sends="D0 D0! D0", server_sends="",
        client={"datagrams_sent": 3, "datagrams_dropped": 1},
        server={"pdus_received": 2, "queued": 2},
        delivered=(1, 3),
        lost="The client's second datagram, the data PDU of message 2.",
        does="Nothing. At level 1 the client sends each message once and goes on at once; the server "
             "delivers whatever arrives and sends nothing back, so nobody learns of the loss.",
        notice="The three sends return the same way: the client's program counts three messages sent, "
               "the server's application gets two. There are no wait rounds, no acknowledgements and no "
               "sequence numbers that change (every data PDU carries 0)."),
    Scenario(
        name="l2-no-loss",
        title="Level 2: stop-and-wait without loss, one round per message",
        level=2, messages=3,
        client_sends="D0 D1 D0", server_sends="A0 A1 A0",
        client={"datagrams_sent": 3, "pdus_received": 3, "wait_rounds": 3, "good_acks": 3},
        server={"datagrams_sent": 3, "pdus_received": 3, "new_data": 3, "acks_sent": 3, "queued": 3},
        delivered=(1, 2, 3),
        lost="Nothing is lost.",
        does="Each message is sent once and acknowledged at once with its own sequence number; the "
             "sequence bit alternates 0, 1, 0.",
        notice="The acknowledgement arrives a fraction of a millisecond after the data, yet the client "
               "acts on it only when its period ends: its waiter thread takes the ACK, the sender sleeps "
               "the whole period and looks afterwards. Each message therefore costs exactly one period, "
               "however fast the network is."),
    Scenario(
        name="l2-lost-data",
        title="Level 2: a lost data PDU, sent again after a silent round",
        level=2, messages=2, drop_client=(1,),
        client_sends="D0! D0 D1", server_sends="A0 A1",
        client={"datagrams_sent": 3, "datagrams_dropped": 1, "pdus_received": 2,
                "wait_rounds": 3, "silent_rounds": 1, "resends": 1, "good_acks": 2},
        server={"datagrams_sent": 2, "pdus_received": 2, "new_data": 2, "acks_sent": 2, "queued": 2},
        delivered=(1, 2),
        lost="The client's first datagram, the data PDU of message 1 (sequence bit 0).",
        does="The server never sees it, so nothing comes back: the client's first round is silent "
             "(\"Pas de pdu recu, envoi d'un doublon\") and it sends the same PDU again. That copy is "
             "new data for the server: acknowledged and delivered.",
        notice="The loss costs one whole period: message 1 takes two rounds, message 2 one. The server "
               "cannot tell the resent PDU from a first emission; only the sequence bit matters, and it is "
               "the one the server expects."),
    Scenario(
        name="l2-lost-ack",
        title="Level 2: a lost acknowledgement; the repeat is acknowledged again and delivered once",
        level=2, messages=2, drop_server=(1,),
        client_sends="D0 D0 D1", server_sends="A0! A0 A1",
        client={"datagrams_sent": 3, "pdus_received": 2,
                "wait_rounds": 3, "silent_rounds": 1, "resends": 1, "good_acks": 2},
        server={"datagrams_sent": 3, "datagrams_dropped": 1, "pdus_received": 3,
                "new_data": 2, "repeated_data": 1, "acks_sent": 3, "queued": 2},
        delivered=(1, 2),
        lost="The server's first datagram, the ACK of message 1.",
        does="The server has delivered message 1 and now expects sequence bit 1. The client's round is "
             "silent, so it sends message 1 again with bit 0: the server sees a repeat (\"PDU data recu "
             "(Doublon)\"), acknowledges it again with that PDU's own number 0, and does not deliver it.",
        notice="Seen from the client this looks exactly like a lost data PDU: one silent round, one "
               "resend. The difference is on the server: two ACKs for message 1, one delivery. The "
               "alternating bit is what lets the server tell the repeat from the next message."),
    Scenario(
        name="l2-premature-timeout",
        title="Level 2: a late acknowledgement, taken as \"mauvais pdu reçu\" in the next message",
        level=2, messages=2, delays=(("server", 1, 1.5),),
        client_sends="D0 D0 D1", server_sends="A0~ A0 A1",
        client={"datagrams_sent": 3, "pdus_received": 3,
                "wait_rounds": 4, "silent_rounds": 1, "resends": 1, "good_acks": 2, "wrong_pdus": 1},
        server={"datagrams_sent": 3, "pdus_received": 3,
                "new_data": 2, "repeated_data": 1, "acks_sent": 3, "queued": 2},
        delivered=(1, 2),
        lost="Nothing is lost: the server's first datagram, the ACK of message 1, is held back one and a "
             "half periods.",
        does="The client's first round ends before the ACK arrives, so it times out too early and sends "
             "message 1 again; the server acknowledges the repeat at once and round 2 takes that second "
             "ACK. The late ACK arrives in the middle of round 2, after the waiter has taken its PDU, and "
             "stays queued. Message 2 is sent with bit 1; round 3 takes the old ACK 0 at once: \"mauvais "
             "pdu reçu\", and the client waits one more round without sending anything. Round 4 takes the "
             "ACK of message 2.",
        notice="Nothing was lost, yet message 1 was sent twice and message 2 took two rounds: a timeout "
               "shorter than the answer's delay costs a resend and a wasted round. The stale ACK does no "
               "harm because its number (0) is not the one the client waits for (1); a wrong PDU is not "
               "a silent round, so it causes no resend."),
    Scenario(
        name="l3-loss-accepted",
        title="Level 3: eight messages acknowledged, then a lost one given up",
        level=3, messages=10, drop_client=(9,),
        client_sends="D0 D1 D0 D1 D0 D1 D0 D1 D0! D0",
        server_sends="A0 A1 A0 A1 A0 A1 A0 A1 A0",
        client={"datagrams_sent": 10, "datagrams_dropped": 1, "pdus_received": 9,
                "wait_rounds": 10, "silent_rounds": 1, "good_acks": 9, "losses_accepted": 1},
        server={"datagrams_sent": 9, "pdus_received": 9, "new_data": 9, "acks_sent": 9, "queued": 9},
        delivered=(1, 2, 3, 4, 5, 6, 7, 8, 10), given_up=(9,),
        rounds=(8, 10),
        lost="The client's ninth datagram, the data PDU of message 9 (sequence bit 0).",
        does="Messages 1 to 8 are acknowledged: the loss window holds eight successes. Message 9's round "
             "is silent; since more than 7 of the last 10 sends succeeded the client gives it up "
             "(\"===========Perte Acceptée============\") instead of sending it again, and keeps its "
             "sequence bit. Message 10 goes out with bit 0, which the server still expects: it is "
             "delivered normally.",
        notice="The send of message 9 returns like any other: the client "
               "program cannot tell a given-up message from a delivered one. Had the loss come among "
               "the first eight messages, it would have been refused (\"============Perte "
               "inacceptable=============\") and the PDU sent again, as at level 2."),
    Scenario(
        name="l3-given-up-but-delivered",
        title="Level 3: a given-up message that did arrive; the next one is taken for a repeat",
        level=3, messages=11, drop_server=(9,),
        client_sends="D0 D1 D0 D1 D0 D1 D0 D1 D0 D0 D1",
        server_sends="A0 A1 A0 A1 A0 A1 A0 A1 A0! A0 A1",
        client={"datagrams_sent": 11, "pdus_received": 10,
                "wait_rounds": 11, "silent_rounds": 1, "good_acks": 10, "losses_accepted": 1},
        server={"datagrams_sent": 11, "datagrams_dropped": 1, "pdus_received": 11,
                "new_data": 10, "repeated_data": 1, "acks_sent": 11, "queued": 10},
        delivered=(1, 2, 3, 4, 5, 6, 7, 8, 9, 11), given_up=(9,),
        rounds=(9, 11),
        lost="The server's ninth datagram, the ACK of message 9.",
        does="Message 9 arrived: the server delivered it and now expects bit 1. Its ACK is lost, the "
             "client's round is silent and, after eight successes, the client gives message 9 up and "
             "keeps bit 0. Message 10 therefore carries bit 0: the server takes it for a repeat of "
             "message 9 (\"PDU data recu (Doublon)\"), acknowledges it with 0 and does not deliver it. "
             "That ACK is exactly what the client waits for, so message 10 counts as a success. "
             "Message 11 carries bit 1 and is delivered.",
        notice="The application on the server gets messages 1 to 9 and 11: message 10 is lost for good, "
               "while the client's send returned normally and even recorded a success in its loss "
               "window. A one-bit sequence number cannot survive a sender that gives up a message the "
               "receiver did get: the receiver is then one message ahead, and the next message is taken "
               "for a repeat. Message 11 finds the two sides in step again."),
    Scenario(
        name="l4-open",
        title="Level 4: the three-way open without loss",
        level=4, messages=1, delays=(("client", 1, _HALF),),
        client_sends="SYN~ A0 A0 D0", server_sends="SA SA A0",
        client={"datagrams_sent": 4, "pdus_received": 3,
                "wait_rounds": 4, "silent_rounds": 1, "syn_acks_answered": 2, "good_acks": 1},
        server={"datagrams_sent": 3, "pdus_received": 4,
                "syn_ack_resends": 1, "unexpected": 1, "new_data": 1, "acks_sent": 1, "queued": 1},
        delivered=(1,),
        lost="Nothing is lost. The client's SYN is held back half a period so that the server's SYN-ACK "
             "resender looks at its socket in the middle of the client's rounds (see below).",
        does="The server answers the SYN with a SYN-ACK, and its resender sends a first copy at once. The "
             "client answers each SYN-ACK it takes with an ACK, one per round: the first ACK opens the "
             "server's side, the second reaches an open socket and is reported as unexpected (\"PDU "
             "inattendu recu :\"). The open ends on the client after a silent round; then the message "
             "goes as at level 2.",
        notice="The open takes three rounds on the client, not one: a round for the SYN-ACK, one for the "
               "copy that followed it, and the silent round that ends the call. Without the half-period "
               "delay the resender's second look falls right on the client's round edge: a second copy "
               "then leaves in some runs and not in others, and the open takes three or four rounds."),
    Scenario(
        name="l4-lost-syn",
        title="Level 4: the open with the SYN lost",
        level=4, messages=1, drop_client=(1,), delays=(("client", 2, _HALF),),
        client_sends="SYN! SYN~ A0 A0 D0", server_sends="SA SA A0",
        client={"datagrams_sent": 5, "datagrams_dropped": 1, "pdus_received": 3,
                "wait_rounds": 5, "silent_rounds": 2, "syn_resends": 1, "syn_acks_answered": 2,
                "good_acks": 1},
        server={"datagrams_sent": 3, "pdus_received": 4,
                "syn_ack_resends": 1, "unexpected": 1, "new_data": 1, "acks_sent": 1, "queued": 1},
        delivered=(1,),
        lost="The client's first datagram, the SYN. Its repeat (datagram 2) is held back half a period, "
             "to keep the resender's looks off the client's round edges.",
        does="The server knows nothing yet, so the client's first round is silent: it sends the SYN again "
             "(\"SYN ACK pas encore recu, envoi d'un doublon du syn\"). From there the open goes as "
             "without loss: SYN-ACK, its immediate copy, one ACK for each.",
        notice="The lost SYN costs exactly one period; the server's side of the exchange is the same as in "
               "the open without loss, only one period later. The client, not the server, repairs this "
               "loss: the server cannot resend what it never got."),
    Scenario(
        name="l4-lost-syn-ack",
        title="Level 4: the open with the SYN-ACK and its first copy lost",
        level=4, messages=1, drop_server=(1, 2), delays=(("client", 1, _HALF),),
        client_sends="SYN~ SYN A0 D0", server_sends="SA! SA! SA A0",
        client={"datagrams_sent": 4, "pdus_received": 2,
                "wait_rounds": 4, "silent_rounds": 2, "syn_resends": 1, "syn_acks_answered": 1,
                "good_acks": 1},
        server={"datagrams_sent": 4, "datagrams_dropped": 2, "pdus_received": 4,
                "syn_repeats": 1, "syn_ack_resends": 2, "new_data": 1, "acks_sent": 1, "queued": 1},
        delivered=(1,),
        lost="The server's first two datagrams: the SYN-ACK and the resender's immediate copy of it (one "
             "lost SYN-ACK alone changes nothing, its copy follows at once). The client's SYN is held "
             "back half a period.",
        does="The client's first round is silent, so it sends the SYN again. The server is already "
             "opening: it reports \"Doublon PDU SYN recu\" and sends nothing in reply; only its resender "
             "repeats the SYN-ACK, once per period. The next copy reaches the client, which answers "
             "with the ACK that opens the server's side.",
        notice="Both sides repeat here, each on its own clock: the client its SYN after a silent round, "
               "the server's resender its SYN-ACK every period. The repeated SYN is useless by then; "
               "what repairs the loss is the resender's copy. The resender stops at its next look once "
               "the ACK has arrived."),
    Scenario(
        name="l4-lost-open-ack",
        title="Level 4: the ACK of the open lost; a SYN-ACK copy answered during the data exchange",
        level=4, messages=1, drop_client=(2, 3), drop_server=(3, 4), delays=(("client", 1, _HALF),),
        client_sends="SYN~ A0! A0! D0 A0 D0", server_sends="SA SA SA! SA! SA A0",
        client={"datagrams_sent": 6, "datagrams_dropped": 2, "pdus_received": 4,
                "wait_rounds": 6, "silent_rounds": 2, "syn_acks_answered": 2, "syn_acks_during_data": 1,
                "resends": 1, "losses_refused": 1, "good_acks": 1},
        server={"datagrams_sent": 6, "datagrams_dropped": 2, "pdus_received": 4,
                "syn_ack_resends": 4, "unexpected": 1, "new_data": 1, "acks_sent": 1, "queued": 1},
        delivered=(1,),
        lost="The client's datagrams 2 and 3: the ACK of the SYN-ACK and the ACK of its immediate copy "
             "(the client answers every SYN-ACK, so both must go for the server to stay opening); and "
             "the server's datagrams 3 and 4, the resender's next two copies, so that the client sees a "
             "silent round and ends its open. The client's SYN is held back half a period.",
        does="The client is open after its first ACK; the server is not, and its resender goes on. "
             "When the client's open ends, the server is still waiting for an ACK: the data PDU reaches "
             "a socket that is not open and is dropped as unexpected, neither acknowledged nor "
             "delivered. The next SYN-ACK copy reaches the client during the data's wait: it is "
             "answered (\"PDU SYN ACK recu a nouveau (Doublon) \") with an ACK that at last opens the "
             "server's side, and the data PDU is not resent in that round. The following round is "
             "silent; the loss window, empty after the open, refuses to give the message up "
             "(\"============Perte inacceptable=============\"), so the data PDU is sent again and this "
             "time delivered and acknowledged.",
        notice="The SYN-ACK carries acknowledgement number 0, the very number the first data PDU waits "
               "for. The client still never takes a SYN-ACK for the acknowledgement of data, and here "
               "that matters: the data PDU had been thrown away, and taking the SYN-ACK for its ACK would "
               "have lost the message while the send reported success. The open and the data exchange "
               "overlap: the client sends data on a connection the server has not finished opening."),
)

BY_NAME = {s.name: s for s in SCENARIOS}


# ---- checking a run against its scenario -------------------------------------

def _word(raw: bytes) -> str:
    """The word of client_sends/server_sends for one datagram's bytes."""
    _sport, _dport, seq, ack_num, syn, ack, _fin = struct.unpack_from("<HHIIBBB", raw)
    if syn == 1 and ack == 1:
        return "SA"
    if syn == 1:
        return "SYN"
    if ack == 1:
        return "A%d" % ack_num if ack_num in (0, 1) else "A?"
    return "D%d" % seq if seq in (0, 1) else "D?"


def sends_of(datagram_record: str) -> str:
    """What one side handed to its IP layer, from its datagram record
    (`TIME_US EVENT NUMBER HEX` per line), in the words of client_sends."""
    first: dict[int, tuple[str, bytes]] = {}
    with open(datagram_record, encoding="ascii") as f:
        for line in f:
            cols = line.split()
            if len(cols) != 4 or cols[1] == "received":
                continue
            number = int(cols[2])
            # A delayed datagram is reported again as sent when it leaves.
            first.setdefault(number, (cols[1], bytes.fromhex(cols[3])))
    mark = {"sent": "", "dropped": "!", "delayed": "~"}
    return " ".join(_word(raw) + mark.get(event, "?") for _n, (event, raw) in sorted(first.items()))


def _message_records(path: str, kind: str) -> list[tuple[str, bool]]:
    """(payload in hex, given_up) of each `kind` line of a side's records
    (`SENT i size given_up hex`, `RECV i size 0 hex`)."""
    out = []
    with open(path, encoding="ascii") as f:
        for line in f:
            cols = line.split()
            if len(cols) == 5 and cols[0] == kind:
                out.append((cols[4], cols[3] != "0"))
    return out


def check(s: Scenario, result: dict, keep_dir: str) -> list[str]:
    """What the run (its `--json` object and its `--keep` folder) did
    differently from the scenario; empty when it went as expected."""
    bad: list[str] = []

    def expect(what: str, got, want) -> None:
        if got != want:
            bad.append("%s: %s, expected %s" % (what, got, want))

    for side in ("client", "server"):
        want = expected_counters(s, side)
        got = result.get(side, {})
        for name in COUNTERS:
            expect("%s %s" % (side, name), got.get(name), want[name])
        expect("%s kernel_drops" % side, got.get("kernel_drops"), 0)
    expect("messages", result.get("messages"), s.messages)
    expect("delivered", result.get("delivered"), len(s.delivered))
    expect("duplicates_delivered", result.get("duplicates_delivered"), 0)
    expect("out_of_order", result.get("out_of_order"), 0)
    expect("corrupted", result.get("corrupted"), 0)
    expect("reported_sent_not_delivered", result.get("reported_sent_not_delivered"),
           s.reported_sent_not_delivered)

    expect("client sends", sends_of(os.path.join(keep_dir, "client.dgr")), s.client_sends)
    expect("server sends", sends_of(os.path.join(keep_dir, "server.dgr")), s.server_sends)

    # Messages are told apart by their contents ("message N").
    sent = _message_records(os.path.join(keep_dir, "client.rec"), "SENT")
    expect("messages the client's send returned", len(sent), s.messages)
    number = {head: n for n, (head, _g) in enumerate(sent, 1)}
    received = [number.get(head, 0) for head, _g in _message_records(os.path.join(keep_dir, "server.rec"), "RECV")]
    expect("messages the server got, in order", tuple(received), s.delivered)
    expect("messages given up", tuple(n for n, (_h, g) in enumerate(sent, 1) if g), s.given_up)
    return bad
