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
every count is fixed.

Each scenario is a file of its own (TOML, NAME.toml): the built-in ones sit
in builtin/ beside this module; a teacher copies one, changes it, and runs
a folder of them (`scripts/scenarios --from DIR`).

Used by tools/scenarios/gallery.py (the gallery) and by the scenario tests
(tests/scenarios/)."""

from __future__ import annotations

import os
import struct
import tomllib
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
    # Deliveries of a message already delivered, and of a message after a
    # later one (the lab's counts).
    duplicates_delivered: int = 0
    out_of_order: int = 0
    order: int = 0  # where it comes in its folder's list

    @property
    def reported_sent_not_delivered(self) -> int:
        return self.messages - len(set(self.delivered))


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


BUILTIN = os.path.join(os.path.dirname(os.path.realpath(__file__)), "builtin")

_LISTS = ("drop_client", "drop_server", "delivered", "given_up")
_TEXTS = ("title", "lost", "does", "notice")
_KEYS = {"order", "name", "level", "messages", "delays", "client_sends", "server_sends", "client", "server",
         "rounds", "duplicates_delivered", "out_of_order"} | set(_LISTS) | set(_TEXTS)


class ScenarioError(ValueError):
    """A scenario file that cannot be read or says something impossible."""


def _words(text: str) -> str:
    # Texts are wrapped in the files; the README and the pictures reflow them.
    return " ".join(str(text).split())


def load(path: str) -> Scenario:
    """One scenario file (TOML): its name is the file's name without .toml
    unless it says another."""
    try:
        with open(path, "rb") as f:
            doc = tomllib.load(f)
    except (OSError, tomllib.TOMLDecodeError) as e:
        raise ScenarioError("%s: %s" % (path, e)) from None
    where = os.path.basename(path)
    unknown = sorted(set(doc) - _KEYS)
    if unknown:
        raise ScenarioError("%s: unknown key %s" % (where, ", ".join(unknown)))
    try:
        name = str(doc.get("name") or os.path.splitext(where)[0])
        delays = tuple((str(d["side"]), int(d["datagram"]), float(d["periods"])) for d in doc.get("delays", []))
        s = Scenario(
            name=name, title=_words(doc["title"]), level=int(doc["level"]), messages=int(doc["messages"]),
            drop_client=tuple(int(n) for n in doc.get("drop_client", [])),
            drop_server=tuple(int(n) for n in doc.get("drop_server", [])),
            delays=delays, client_sends=str(doc.get("client_sends", "")),
            server_sends=str(doc.get("server_sends", "")),
            client={str(k): int(v) for k, v in doc.get("client", {}).items()},
            server={str(k): int(v) for k, v in doc.get("server", {}).items()},
            delivered=tuple(int(n) for n in doc.get("delivered", [])),
            given_up=tuple(int(n) for n in doc.get("given_up", [])),
            duplicates_delivered=int(doc.get("duplicates_delivered", 0)),
            out_of_order=int(doc.get("out_of_order", 0)),
            rounds=tuple(int(n) for n in doc["rounds"]) if doc.get("rounds") else None,
            lost=_words(doc.get("lost", "")), does=_words(doc.get("does", "")),
            notice=_words(doc.get("notice", "")), order=int(doc.get("order", 0)))
    except KeyError as e:
        raise ScenarioError("%s: missing key %s" % (where, e)) from None
    except (TypeError, ValueError) as e:
        raise ScenarioError("%s: %s" % (where, e)) from None
    bad = []
    if not 1 <= s.level <= 4:
        bad.append("level %d is not 1 to 4" % s.level)
    if s.messages < 1:
        bad.append("messages must be 1 or more")
    for side, _n, _p in s.delays:
        if side not in ("client", "server"):
            bad.append("a delay's side is %r, not client or server" % side)
    if s.rounds is not None and (len(s.rounds) != 2 or not 1 <= s.rounds[0] <= s.rounds[1]):
        bad.append("rounds must be [FIRST, LAST]")
    try:
        expected_counters(s, "client")
        expected_counters(s, "server")
    except KeyError as e:
        bad.append(str(e).strip("'\""))
    if bad:
        raise ScenarioError("%s: %s" % (where, "; ".join(bad)))
    return s


def load_dir(folder: str) -> tuple[Scenario, ...]:
    """Every scenario file (NAME.toml) of a folder, by their order, then
    name."""
    try:
        names = sorted(n for n in os.listdir(folder) if n.endswith(".toml"))
    except OSError as e:
        raise ScenarioError("%s: %s" % (folder, e.strerror or e)) from None
    if not names:
        raise ScenarioError("%s holds no scenario file (NAME.toml)" % folder)
    out = sorted((load(os.path.join(folder, n)) for n in names), key=lambda s: (s.order, s.name))
    seen = set()
    for s in out:
        if s.name in seen:
            raise ScenarioError("%s: two scenarios named %s" % (folder, s.name))
        seen.add(s.name)
    return tuple(out)


SCENARIOS: tuple[Scenario, ...] = load_dir(BUILTIN)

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
    expect("delivered", result.get("delivered"), len(set(s.delivered)))
    expect("duplicates_delivered", result.get("duplicates_delivered"), s.duplicates_delivered)
    expect("out_of_order", result.get("out_of_order"), s.out_of_order)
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
