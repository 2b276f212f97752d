"""`kiv-lab run`: one experiment. A server side and a client side of the
side program (kiv-lab-side) exchange messages at the chosen level, loss,
period, scripted losses and delays; the run prints both sides' counters and
a results block, and writes them as JSON on request.

    settings -> side_commands() -> sides.run_two() -> results() -> report() / JSON

A sweep runs many experiments side by side: command_line(settings) gives
the `run` command that reproduces one (each in a network namespace of its
own), run_experiment(settings) runs one in this process's namespace."""

from __future__ import annotations

import argparse
import json
import math
import os
import re
import shlex
import struct
import subprocess
import sys
from dataclasses import dataclass, field

from . import bounds, sides
from .units import count_in, format_duration, human_duration, parse_duration, parse_ranges

SIDES = ("client", "server")
# From the table of bounds the side program is built with (bounds.txt).
LEVELS = tuple(range(bounds.LEVEL.min, bounds.LEVEL.max + 1))
SIZE_MIN, SIZE_MAX = bounds.SIZE.min, bounds.SIZE.max
SEED_MAX = bounds.SEED.max        # so that the sides' seeds 2S+2 and 2S+3 fit in 32 bits
PERIOD_MAX_US = bounds.PERIOD_US.max
DEFAULT_LOSS = 50
DIAGRAM_FORMATS = {".svg": "--svg", ".png": "--png"}
# In a --keep folder while its run has not finished, with the reason.
INCOMPLETE = "INCOMPLETE"

# The engine's counters, in the order of the table, with the side they
# belong to (None: both) and what they count.
COUNTERS = [
    ("datagrams_sent", None, "PDUs handed to the IP layer"),
    ("datagrams_dropped", None, "of those, lost by the simulated or scripted loss"),
    ("pdus_received", None, "PDUs the IP layer handed up"),
    ("wait_rounds", "client", "wait periods (open and sends)"),
    ("silent_rounds", "client", "rounds that brought nothing"),
    ("resends", "client", "data PDUs sent again"),
    ("good_acks", "client", "the awaited ACK"),
    ("wrong_pdus", "client", "a PDU that was not the awaited ACK"),
    ("syn_acks_during_data", "client", "a SYN-ACK again, while sending data"),
    ("losses_accepted", "client", "messages given up (level 3+)"),
    ("losses_refused", "client", "silent rounds where giving up was refused"),
    ("syn_resends", "client", "SYNs sent again"),
    ("syn_acks_answered", "client", "SYN-ACKs answered during the open"),
    ("not_syn_ack_during_open", "client", "other PDUs during the open"),
    ("new_data", "server", "new data PDUs"),
    ("repeated_data", "server", "repeated data PDUs (acknowledged again)"),
    ("unexpected", "server", "PDUs that fit no row of the intake"),
    ("acks_sent", "server", "acknowledgements of data"),
    ("syn_repeats", "server", "repeated SYNs"),
    ("syn_ack_resends", "server", "SYN-ACK copies from the resender"),
    ("queued", "server", "messages put into the application buffer"),
]
COUNTER_NAMES = [name for name, _, _ in COUNTERS]


class RunError(RuntimeError):
    """An experiment that could not run (exit status 1); one sentence."""


@dataclass
class Settings:
    level: int = 4
    loss: dict = field(default_factory=lambda: {"client": DEFAULT_LOSS, "server": DEFAULT_LOSS})
    loss_given: dict = field(default_factory=dict)  # side -> the option that set its rate
    period_us: int = 5_000_000
    messages: int | None = None          # None: the lines of input_data
    size: tuple[int, int] = (4, 1000)
    input_data: bytes | None = None      # the client's lines when messages is None
    seed: int | None = None
    drops: dict = field(default_factory=dict)    # side -> LIST text
    delays: list = field(default_factory=list)   # (side, n, microseconds)
    host_net: bool = False
    max_time_us: int | None = None       # None: derived from the settings
    json: str | None = None
    keep: str | None = None
    diagram: str | None = None
    html: str | None = None
    side: str | None = None

    def side_loss(self, side: str) -> int | None:
        """The loss rate of a side in percent, None for a scripted side."""
        return None if side in self.drops else self.loss[side]

    def message_count(self) -> int:
        if self.messages is not None:
            return self.messages
        return len((self.input_data or b"").splitlines())


# Seeds --------------------------------------------------------------------

def side_seeds(seed: int) -> dict:
    """Each side's srand() seed and the content seed, from the run's seed S:
    client 2S+2, server 2S+3 (never 0 or 1, which glibc's srand takes as the
    unseeded sequence; never equal), contents S."""
    return {"client": 2 * seed + 2, "server": 2 * seed + 3, "content": seed}


# Time bounds --------------------------------------------------------------

def quiet_us(s: Settings) -> int:
    """The server's quiet time after the client has gone: three periods,
    within 50 ms and 500 ms. Once the client has returned from its last
    send nothing is in flight but what the loopback holds, so long periods
    need no longer a wait."""
    return min(max(3 * s.period_us, 50_000), 500_000)


def derived_max_time_us(s: Settings) -> int:
    """A bound no sound run reaches: a few seconds to start and stop, plus
    the expected rounds with a wide margin, each round a period with 25 %
    and 2 ms to spare. A message takes a geometric number of rounds of mean
    1/q, q = (1-pc)(1-ps) (taken as at least 0.05): the margin is twice the
    mean plus ten standard deviations of the sum, and twenty rounds."""
    n = s.message_count()
    base = 5.0 + quiet_us(s) / 1e6 + sum(d for _, _, d in s.delays) / 1e6
    if s.level == 1:
        return int((base + 0.01 * n) * 1e6)
    pc = (s.side_loss("client") or 0) / 100
    ps = (s.side_loss("server") or 0) / 100
    q = max((1 - pc) * (1 - ps), 0.05)
    scripted = sum(count_in(parse_ranges(v)) for v in s.drops.values())
    rounds = 2 * n / q + 10 * math.sqrt(n * (1 - q)) / q + 20 + scripted
    if s.level == 4:
        rounds += 4 / q + 10
    round_s = s.period_us / 1e6 * 1.25 + 0.002
    return int((base + rounds * round_s) * 1e6)


# Side program and command lines ---------------------------------------------

def lab_dir() -> str:
    """tools/lab (or its installed copy), where kiv-lab lives."""
    return os.path.dirname(os.path.dirname(os.path.realpath(__file__)))


def find_side(explicit: str | None = None) -> str:
    """--side, then $KIV_LAB_SIDE, then the installed layout, then the
    build tree's demo and default presets."""
    here = lab_dir()
    candidates = [
        ("--side", explicit),
        ("KIV_LAB_SIDE", os.environ.get("KIV_LAB_SIDE")),
        (None, os.path.normpath(os.path.join(here, "..", "..", "..", "..", "lib", "kiv-tcp", "kiv-lab-side"))),
        (None, os.path.normpath(os.path.join(here, "..", "..", "build", "demo", "kiv-lab-side"))),
        (None, os.path.normpath(os.path.join(here, "..", "..", "build", "default", "kiv-lab-side"))),
    ]
    for how, path in candidates:
        if not path:
            continue
        if os.path.isfile(path) and os.access(path, os.X_OK):
            return os.path.abspath(path)
        if how is not None:
            raise RunError("the side program %s (from %s) is not an executable file" % (path, how))
    if os.path.isfile(os.path.join(here, "..", "..", "CMakeLists.txt")):
        raise RunError("the side program kiv-lab-side is not built: run scripts/lab (it builds it) or pass --side PATH")
    raise RunError("the side program kiv-lab-side is missing beside this installed copy (%s): reinstall the "
                   "package, or pass --side PATH" % os.path.normpath(os.path.join(here, "..", "..", "..", "..",
                                                                                "lib", "kiv-tcp")))


def side_commands(s: Settings, side_program: str, files: dict) -> dict:
    """The command line of each side; files[side] holds the paths of its
    records, counters and datagram record."""
    seeds = side_seeds(s.seed) if s.seed is not None else None
    out = {}
    for side in SIDES:
        cmd = [side_program, side, "--level", str(s.level), "--period", format_duration(s.period_us),
               "--debug", "1"]
        if side in s.drops:
            cmd += ["--drop", s.drops[side]]
        else:
            cmd += ["--loss", str(s.loss[side])]
            if seeds is not None:
                cmd += ["--seed", str(seeds[side])]
        for dside, n, us in s.delays:
            if dside == side:
                cmd += ["--delay", "%d:%s" % (n, format_duration(us))]
        if side == "client" and s.messages is not None:
            cmd += ["--messages", str(s.messages), "--size", "%d-%d" % s.size]
            if seeds is not None:
                cmd += ["--content-seed", str(seeds["content"])]
        if side == "server":
            cmd += ["--stop-on-eof", "--quiet", format_duration(quiet_us(s))]
        cmd += ["--records", files[side]["rec"], "--counters", files[side]["json"],
                "--datagrams", files[side]["dgr"]]
        out[side] = cmd
    return out


def command_line(s: Settings, prog: str = "kiv-lab") -> list[str]:
    """The `run` command that reproduces these settings, with their outputs
    (--json, --keep, --diagram, --html). Runs without --messages read their
    lines from standard input, which the command cannot hold."""
    cmd = [prog, "run", "--level", str(s.level)]
    lc, ls = s.loss["client"], s.loss["server"]
    if "client" not in s.drops and "server" not in s.drops and lc == ls:
        cmd += ["--loss", str(lc)]
    else:
        if "client" not in s.drops:
            cmd += ["--loss-client", str(lc)]
        if "server" not in s.drops:
            cmd += ["--loss-server", str(ls)]
    cmd += ["--period", format_duration(s.period_us)]
    if s.messages is not None:
        cmd += ["--messages", str(s.messages)]
        if s.size != (4, 1000):
            cmd += ["--size", "%d-%d" % s.size]
    if s.seed is not None:
        cmd += ["--seed", str(s.seed)]
    for side in SIDES:
        if side in s.drops:
            cmd += ["--drop", "%s:%s" % (side, s.drops[side])]
    for side, n, us in s.delays:
        cmd += ["--delay", "%s:%d:%s" % (side, n, format_duration(us))]
    if s.host_net:
        cmd.append("--host-net")
    if s.max_time_us is not None:
        cmd += ["--max-time", format_duration(s.max_time_us)]
    for opt, value in (("--json", s.json), ("--keep", s.keep), ("--diagram", s.diagram), ("--html", s.html)):
        if value:
            cmd += [opt, value]
    if s.side:
        cmd += ["--side", s.side]
    return cmd


# Reading what the sides wrote -----------------------------------------------

def read_records(path: str) -> list[tuple[str, int, bytes, int]]:
    """(tag, index, bytes, given_up) for each SENT, FAILED and RECV line."""
    out = []
    try:
        with open(path, encoding="ascii", errors="replace") as f:
            for line in f:
                parts = line.split()
                if len(parts) >= 4 and parts[0] in ("SENT", "FAILED", "RECV"):
                    data = bytes.fromhex(parts[4]) if len(parts) > 4 else b""
                    out.append((parts[0], int(parts[1]), data, int(parts[3])))
    except (OSError, ValueError) as e:
        raise RunError("cannot read the records %s: %s" % (path, e))
    return out


def read_counters(path: str, side: str) -> dict:
    try:
        with open(path) as f:
            obj = json.load(f)
        missing = [n for n in COUNTER_NAMES if n not in obj.get("counters", {})]
    except (OSError, ValueError, AttributeError) as e:
        raise RunError("cannot read the %s side's counters %s: %s" % (side, path, e))
    if missing:
        raise RunError("the %s side's counters lack %s" % (side, ", ".join(missing)))
    return obj


def match_deliveries(sent: list[tuple[int, bytes]], received: list[bytes], indexed: bool) -> dict:
    """What the receiving application got, against what the sender sent.
    sent: (index, bytes) of each message the sender handed over; received:
    the messages delivered, in order. Random messages are told apart by
    their first four bytes (their index, little-endian); lines are matched
    by position: each delivery goes to the next position on that holds the
    same bytes, or else is a repeat or a late arrival of an earlier one."""
    delivered: set[int] = set()
    dup = late = bad = 0
    if indexed:
        by_index = dict(sent)
        highest = -1
        for data in received:
            idx = struct.unpack_from("<I", data)[0] if len(data) >= 4 else None
            if idx is None or by_index.get(idx) != data:
                bad += 1
            elif idx in delivered:
                dup += 1
            else:
                delivered.add(idx)
                if idx < highest:
                    late += 1
                highest = max(highest, idx)
    else:
        contents = [data for _, data in sent]
        pos = 0
        for data in received:
            ahead = next((k for k in range(pos, len(contents)) if contents[k] == data), None)
            if ahead is not None:
                delivered.add(ahead)
                pos = ahead + 1
                continue
            before = [k for k in range(pos - 1, -1, -1) if contents[k] == data]
            if not before:
                bad += 1
            elif any(k in delivered for k in before):
                dup += 1
            else:
                delivered.add(before[0])
                late += 1
        delivered = {sent[k][0] for k in delivered}
    return {"delivered": len(delivered), "duplicates_delivered": dup, "out_of_order": late, "corrupted": bad,
            "delivered_set": delivered}


def results(s: Settings, files: dict, wall_s_of_run: float, counters: dict):
    """The run's JSON object (without "command"), from its files and both
    sides' counters (read_counters), with the run's model it was made from."""
    client_recs = read_records(files["client"]["rec"])
    server_recs = read_records(files["server"]["rec"])
    sent = [(i, data) for tag, i, data, _ in client_recs if tag == "SENT"]
    tried = [(i, data) for tag, i, data, _ in client_recs if tag in ("SENT", "FAILED")]
    received = [data for tag, _, data, _ in server_recs if tag == "RECV"]
    m = match_deliveries(tried, received, indexed=s.messages is not None)
    not_delivered = sum(1 for i, _ in sent if i not in m["delivered_set"])
    messages = len(tried)
    # The counts come from the run model; what the server's application
    # received (its message records) is the check on them, and on the
    # contents (corrupted).
    run = analyse(s, files)
    disagree = []
    if run.messages or not tried:
        was_sent = {i + 1 for i, _ in sent}
        model_counts = {
            "delivered": sum(1 for msg in run.messages if msg.deliveries),
            "duplicates_delivered": sum(max(0, len(msg.deliveries) - 1) for msg in run.messages),
            "out_of_order": sum(1 for d in run.datagrams if "out-of-order delivery" in d.notes),
        }
        model_not_delivered = sum(1 for msg in run.messages if not msg.deliveries and msg.index in was_sent)
        for name, value in model_counts.items():
            if value != m[name]:
                disagree.append("%s: %d from the datagrams, %d from what the application received"
                                % (name, value, m[name]))
            m[name] = value
        if model_not_delivered != not_delivered:
            disagree.append("counted as sent but lost: %d from the datagrams, %d from what the application received"
                            % (model_not_delivered, not_delivered))
        not_delivered = model_not_delivered

    client = counters["client"]
    span = client.get("data_us")
    wall_s = (span[1] - span[0]) / 1e6 if span else None
    rounds = client.get("rounds_in_send") if s.level >= 2 else None
    floor_s = rounds * s.period_us / 1e6 if rounds is not None else None
    over = None
    if rounds and wall_s is not None:
        over = (wall_s - floor_s) / rounds * 1e3
    theory = None
    if s.level == 2 and "client" not in s.drops and "server" not in s.drops:
        q = (1 - s.loss["client"] / 100) * (1 - s.loss["server"] / 100)
        theory = 1 / q if q > 0 else None

    def share(n):
        return n / messages if messages else None

    def side_obj(side):
        obj = {name: counters[side]["counters"][name] for name in COUNTER_NAMES}
        obj["kernel_drops"] = counters[side].get("kernel_drops")
        return obj

    return {
        "level": s.level,
        "period_us": s.period_us,
        "loss": {side: s.side_loss(side) for side in SIDES},
        "seed": s.seed,
        "messages": messages,
        "delivered": m["delivered"],
        "duplicates_delivered": m["duplicates_delivered"],
        "out_of_order": m["out_of_order"],
        "corrupted": m["corrupted"],
        "reported_sent_not_delivered": not_delivered,
        "wall_s": wall_s,
        "floor_s": floor_s,
        "rounds": rounds,
        "wait_rounds_per_message": rounds / messages if rounds is not None and messages else None,
        "theory_rounds_per_message": theory,
        "over_floor_per_round_ms": over,
        "delivered_share": share(m["delivered"]),
        "sent_not_delivered_share": share(not_delivered),
        "client": side_obj("client"),
        "server": side_obj("server"),
        "late_arrivals": dict(run.late),
        "late_arrivals_total": sum(run.late.values()),
        "message_fates": run.fates(),
        "message_list": [MODEL.message_summary(msg) for msg in run.messages],
        "not_fired": list(run.not_fired),
        "open_race_ms": None if run.open_race_s is None else round(run.open_race_s * 1e3, 3),
        "analysis_warnings": disagree + list(run.warnings),
        "run_wall_s": wall_s_of_run,
    }, run


# The run model (tools/model, beside the lab in the checkout and installed).
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.realpath(__file__)))),
                                "model"))
from kivrun import model as MODEL  # noqa: E402

# Test hook: with KIV_LAB_UNTOLD_DELAYS=1 the analysis (and the page drawn
# from it) is not told of the scripted delays (their marks are taken out of
# the datagram records), so that a held datagram looks as if the machine
# itself had held it.
UNTOLD_DELAYS_ENV = "KIV_LAB_UNTOLD_DELAYS"


def analyse(s: Settings, files: dict):
    """The run's model from what both sides wrote."""
    untold = os.environ.get(UNTOLD_DELAYS_ENV) == "1"

    def dgr(side):
        path = files[side]["dgr"]
        if not untold:
            return path
        try:
            with open(path, encoding="ascii", errors="replace") as f:
                return "".join(line for line in f if " delayed " not in line).encode()
        except OSError as e:
            raise RunError("cannot read the %s side's datagram record %s: %s" % (side, path, e))

    scripted = {"drops": dict(s.drops),
                "delays": [] if untold else [(side, n, us / 1e6) for side, n, us in s.delays]}
    try:
        return MODEL.from_records(dgr("client"), dgr("server"), files["client"]["txt"], files["server"]["txt"],
                                  level=s.level, period_s=s.period_us / 1e6, scripted=scripted,
                                  client_messages=files["client"]["rec"], server_messages=files["server"]["rec"])
    except MODEL.ModelError as e:
        raise RunError("cannot analyse the run: %s" % e)


# Running ----------------------------------------------------------------

def _files(workdir: str) -> dict:
    return {side: {ext: os.path.join(workdir, "%s.%s" % (side, ext)) for ext in ("txt", "rec", "dgr", "json")}
            for side in SIDES}


def run_experiment(s: Settings, prog: str = "kiv-lab") -> dict:
    """Runs one experiment in this process's network namespace and returns
    its JSON object; raises RunError (with one sentence) when it could not
    run or passed its time bound. Files go to s.keep (marked INCOMPLETE
    until the run has finished), or to a folder of the run's own under the
    lab's folder, removed at the end (sides.RunFolder)."""
    side_program = find_side(s.side)
    bound_us = s.max_time_us or derived_max_time_us(s)
    tmp = None
    workdir = s.keep
    marker = None
    if workdir is None:
        try:
            tmp = sides.RunFolder()
        except sides.SidesError as e:
            raise RunError(str(e))
        workdir = tmp.path
    try:
        try:
            os.makedirs(workdir, exist_ok=True)
            if s.keep is not None:
                # Written first, so that even a run killed outright leaves
                # its folder marked; removed once the run has finished.
                marker = os.path.join(workdir, INCOMPLETE)
                _mark_incomplete(marker, "this run has not finished (it was stopped, or is still running)")
            files = _files(workdir)
            for paths in files.values():
                for p in paths.values():
                    if os.path.exists(p):
                        os.unlink(p)
        except OSError as e:
            raise RunError("cannot prepare the folder %s: %s" % (workdir, e.strerror or e))
        cmds = side_commands(s, side_program, files)
        server = sides.SideRun("server", cmds["server"], files["server"]["txt"], ready_file=files["server"]["rec"])
        client = sides.SideRun("client", cmds["client"], files["client"]["txt"],
                                stdin=s.input_data if s.messages is None else None)
        try:
            outcome = sides.run_two(server, client, bound_us / 1e6, workdir)
        except sides.TimeBoundPassed as e:
            bound = ("--max-time %s" % human_duration(bound_us) if s.max_time_us
                     else "the time bound %s derived from the settings (--max-time sets another)"
                     % human_duration(bound_us))
            raise RunError("passed %s: %s; both sides were stopped" % (bound, e))
        except sides.SidesError as e:
            raise RunError(str(e))
        stuck = delayed_not_sent(files)
        if stuck:
            raise RunError("scripted delays that never left: %s" % ", ".join(stuck))
        counters = {side: read_counters(files[side]["json"], side) for side in SIDES}
        res, run = results(s, files, outcome.wall_s, counters)
        res["command"] = shlex.join(command_line(s, prog))
        res["max_time_s"] = bound_us / 1e6
        # The run has finished and its files are whole: a drawing that
        # fails now is no unfinished run.
        if marker is not None:
            os.unlink(marker)
            marker = None
        if s.diagram:
            draw(s, files)
        if s.html:
            page(s, run, counters)
        if s.keep:
            for side in SIDES:
                err = os.path.join(workdir, side + ".err")
                if os.path.exists(err) and os.path.getsize(err) == 0:
                    os.unlink(err)
        return res
    except RunError as e:
        if marker is not None:
            _mark_incomplete(marker, "this run did not finish: %s" % e)
        raise
    finally:
        if tmp is not None:
            tmp.close()


def _mark_incomplete(path: str, why: str) -> None:
    try:
        with open(path, "w", encoding="utf-8") as f:
            f.write(why + "\n")
    except OSError:
        pass


def delayed_not_sent(files: dict) -> list[str]:
    """The scripted delays whose datagram was held and never left (each
    side's datagram record: `delayed`, then `sent` when it leaves), in
    words: "server datagram 1"."""
    stuck = []
    for side in SIDES:
        held: set[int] = set()
        try:
            with open(files[side]["dgr"], encoding="ascii", errors="replace") as f:
                for line in f:
                    parts = line.split(None, 3)
                    if len(parts) < 3 or not parts[2].isdigit():
                        continue
                    if parts[1] == "delayed":
                        held.add(int(parts[2]))
                    elif parts[1] == "sent":
                        held.discard(int(parts[2]))
        except OSError:
            continue
        stuck += ["%s datagram %d" % (side, n) for n in sorted(held)]
    return stuck


def draw(s: Settings, files: dict) -> None:
    """The run as a sequence diagram, by the diagram tool, from the
    datagram records and the traces."""
    renderer = os.path.join(lab_dir(), "..", "diagram", "kiv-diagram")
    fmt = DIAGRAM_FORMATS[os.path.splitext(s.diagram)[1].lower()]
    title = run_title(s)
    cmd = [sys.executable, renderer, "--client-trace", files["client"]["txt"],
           "--server-trace", files["server"]["txt"], "--client-datagrams", files["client"]["dgr"],
           "--server-datagrams", files["server"]["dgr"], fmt, s.diagram, "--no-text",
           "--period", format_duration(s.period_us), "--title", title]
    d = os.path.dirname(os.path.abspath(s.diagram))
    os.makedirs(d, exist_ok=True)
    proc = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          preexec_fn=sides.child_preexec())
    if proc.returncode != 0:
        why = (proc.stderr.strip().splitlines() or ["no reason given"])[-1]
        raise RunError("the diagram could not be drawn: %s" % why)


def run_title(s: Settings) -> str:
    words = loss_words(s)
    loss = ", ".join("%s %s" % (side, words[side]) for side in SIDES)
    return "KIV-TCP: level %d, %s period, loss %s" % (s.level, human_duration(s.period_us), loss)


def page(s: Settings, run, counters: dict) -> None:
    """The run as one page for a browser (tools/page), from the model its
    results were made from and both sides' counters."""
    page_dir = os.path.join(lab_dir(), "..", "page")
    if page_dir not in sys.path:
        sys.path.insert(0, page_dir)
    from kivpage import runpage
    try:
        runpage.write_run_page(s.html, run, run_title(s),
                               counters={side: counters[side]["counters"] for side in SIDES})
    except (runpage.PageError, OSError) as e:
        raise RunError("the page could not be made: %s" % e)


# Output -----------------------------------------------------------------

def _num(v, fmt="%d") -> str:
    return "-" if v is None else fmt % v


def _pct(v) -> str:
    return "" if v is None else "%.1f %%" % (100 * v)


def counters_table(res: dict) -> list[str]:
    rows = [("counter", "client", "server", "")]
    for name, owner, meaning in COUNTERS + [("kernel_drops", None, "dropped by the kernel: receive queue full")]:
        cells = [str(res[side][name]) if owner in (None, side) and res[side].get(name) is not None else "-"
                 for side in SIDES]
        rows.append((name, cells[0], cells[1], meaning))
    w0 = max(len(r[0]) for r in rows)
    w1 = max(len(r[1]) for r in rows)
    w2 = max(len(r[2]) for r in rows)
    return [("%-*s  %*s  %*s  %s" % (w0, a, w1, b, w2, c, d)).rstrip() for a, b, c, d in rows]


def describe(s: Settings) -> str:
    parts = ["level %d" % s.level, "period %s" % human_duration(s.period_us)]
    words = loss_words(s)
    parts.append("loss " + ", ".join("%s %s" % (side, words[side]) for side in SIDES))
    for side, n, us in s.delays:
        parts.append("%s datagram %d delayed %s" % (side, n, human_duration(us)))
    if s.messages is not None:
        parts.append("%d random message%s of %d-%d bytes" % (s.messages, "" if s.messages == 1 else "s",
                                                             s.size[0], s.size[1]))
    else:
        parts.append("%d lines from standard input" % s.message_count())
    return ", ".join(parts)


def report(s: Settings, res: dict) -> str:
    """The counters table and the results block."""
    lines = header_lines(s, res)
    lines.append("")
    lines += counters_table(res)
    lines.append("")
    n = res["messages"]
    lines.append("Results")
    rows = [
        ("messages sent", str(n), ""),
        ("delivered", str(res["delivered"]), _pct(res["delivered_share"])),
        ("duplicates delivered", str(res["duplicates_delivered"]), ""),
        ("out of order", str(res["out_of_order"]), ""),
        ("corrupted", str(res["corrupted"]), ""),
        ("counted as sent but lost", str(res["reported_sent_not_delivered"]), _pct(res["sent_not_delivered_share"])),
    ]
    if s.level >= 3:
        rows.append(("given up", str(res["client"]["losses_accepted"]), ""))
    late = res.get("late_arrivals")
    if s.level >= 2 and late is not None:
        total = sum(late.values())
        rows.append(("late arrivals", str(total),
                     "sent by the client %d, by the server %d: PDUs that came after their round, a fault of the "
                     "machine (busy or slow), not of the protocol; the figures here are off"
                     % (late["client"], late["server"])
                     if total else "no PDU came after the end of its round"))
    if res["rounds"] is not None:
        textbook = ""
        if res["theory_rounds_per_message"] is not None:
            lc, ls = s.loss["client"] / 100, s.loss["server"] / 100
            textbook = "textbook 1/((1-%g)(1-%g)) = %.2f" % (lc, ls, res["theory_rounds_per_message"])
        rows.append(("wait rounds per message", _num(res["wait_rounds_per_message"], "%.2f"), textbook))
    if res["wall_s"] is not None:
        if res["rounds"] is not None:
            rows.append(("time of the sends", "%.3f s" % res["wall_s"],
                         "floor %.3f s = %d rounds x %s" % (res["floor_s"], res["rounds"],
                                                           human_duration(s.period_us))))
            rows.append(("beyond the floor", _num(res["over_floor_per_round_ms"], "%.3f ms"), "per round"))
        else:
            rows.append(("time of the sends", "%.3f s" % res["wall_s"], "no wait rounds at level 1"))
    w = max(len(r[0]) for r in rows)
    wv = max(len(r[1]) for r in rows)
    block = [("  %-*s  %*s  %s" % (w, label, wv, value, note)).rstrip() for label, value, note in rows]
    odd = [m for m in res.get("message_list", []) if m["fate"] != "delivered once"]
    if odd:
        block.append("  messages not delivered exactly once: %d" % len(odd))
        shown = MODEL.fate_lines(MODEL.Run(s.level, s.period_us / 1e6, "records", messages=[
            MODEL.Message(m["index"], b"", m["fate"], m["rounds"], m["resends"], cause=m["cause"]) for m in odd]))
        block += ["    " + line for line in shown]
    if res.get("not_fired"):
        block.append("  scripted but never fired: " + ", ".join(res["not_fired"]))
    for w in res.get("analysis_warnings", []):
        block.append("  analysis: " + w)
    lines += explained(block)
    return "\n".join(lines) + "\n"


# Words of the results block that a reader may not know, explained once,
# under the first line that uses them.
EXPLAINED = [
    ("wait round", "(a wait round: one period in which the client waits for an answer, then looks)"),
    ("repeat", "(a repeat: a copy of data the server had already delivered; acknowledged again, not delivered)"),
    ("given up", "(given up: at level 3 and 4, a silent round ends the send without its ACK when at least 8 of "
                 "the last 10 messages got through)"),
]


def explained(block: list[str]) -> list[str]:
    out: list[str] = []
    pending = list(EXPLAINED)
    for line in block:
        out.append(line)
        for word, words in list(pending):
            if word in line:
                out.append("      " + words)
                pending.remove((word, words))
    return out


# Command line -------------------------------------------------------------

def _duration(b: bounds.Bounds):
    def read(text: str) -> int:
        try:
            return parse_duration(text, b)
        except ValueError as e:
            raise argparse.ArgumentTypeError(str(e))
    return read


def _whole(b: bounds.Bounds):
    def read(text: str) -> int:
        try:
            return bounds.whole(text, b)
        except ValueError as e:
            raise argparse.ArgumentTypeError(str(e))
    return read


def parser(prog: str = "kiv-lab run") -> argparse.ArgumentParser:
    ap = argparse.ArgumentParser(
        prog=prog,
        description="Runs one KIV-TCP experiment: a server side and a client side of kiv-lab-side, in a network "
                    "namespace of their own; prints both sides' counters and a results block.",
        epilog="Durations need their unit: 5s, 20ms, 500us, 2.5ms. Exit status: 0 done, 1 the run could not take "
               "place or passed --max-time, 2 bad options. Example: %s --level 2 --loss 50 --period 2ms "
               "--messages 200" % prog)
    ap.add_argument("--level", type=_whole(bounds.LEVEL), default=4, metavar="N",
                    help="protocol level, %d to %d (default 4)" % (bounds.LEVEL.min, bounds.LEVEL.max))
    ap.add_argument("--loss", type=_whole(bounds.LOSS), metavar="P",
                    help="loss rate of both sides, percent (default %d)" % DEFAULT_LOSS)
    ap.add_argument("--loss-client", type=_whole(bounds.LOSS), metavar="P", help="loss rate of the client side")
    ap.add_argument("--loss-server", type=_whole(bounds.LOSS), metavar="P", help="loss rate of the server side")
    ap.add_argument("--period", type=_duration(bounds.PERIOD_US), default=5_000_000, metavar="D",
                    help="the wait period (default 5s)")
    ap.add_argument("--messages", type=_whole(bounds.MESSAGES), metavar="N",
                    help="send N random messages (without it: the lines of standard input)")
    ap.add_argument("--size", default="4-1000", metavar="A-B",
                    help="sizes of the random messages, %d to %d bytes (default 4-1000)" % (SIZE_MIN, SIZE_MAX))
    ap.add_argument("--seed", type=_whole(bounds.SEED), metavar="S",
                    help="seed of both sides' loss generators (each its own, derived from S) and of the "
                         "contents, %d to %d; without it the sides that draw are unseeded, as the programs are"
                         % (bounds.SEED.min, bounds.SEED.max))
    ap.add_argument("--drop", action="append", default=[], metavar="SIDE:LIST",
                    help="scripted loss: that side (client or server) drops exactly these of its datagrams, "
                         "numbered from 1 (LIST: 1,3,5-7) and no others; the other side keeps its rate; "
                         "repeatable")
    ap.add_argument("--delay", action="append", default=[], metavar="SIDE:N:D",
                    help="that side's N-th datagram, if not dropped, leaves D later; repeatable")
    ap.add_argument("--host-net", action="store_true",
                    help="run on the host's UDP ports 13484/13485 instead of a private network namespace")
    ap.add_argument("--max-time", type=_duration(bounds.MAX_TIME_US), metavar="D",
                    help="stop both sides and fail after D (default: a bound derived from the settings, printed)")
    ap.add_argument("--json", metavar="FILE", help="write the results as one JSON object")
    ap.add_argument("--keep", metavar="DIR", help="keep both sides' traces, records, datagram records and "
                                                  "counters in DIR (a run that did not finish leaves DIR/%s)"
                                                  % INCOMPLETE)
    ap.add_argument("--diagram", metavar="OUT.svg|OUT.png",
                    help="draw the run as a sequence diagram, in the format its extension names")
    ap.add_argument("--html", metavar="OUT.html", help="the run as one page to open in a browser: the diagram, "
                                                      "every PDU's header, bytes and fate, both sides' traces")
    ap.add_argument("--side", metavar="PATH", help="the side program (default: $KIV_LAB_SIDE, then the "
                                                   "installed or built kiv-lab-side)")
    return ap


def _folder_problem(path: str) -> str | None:
    """Why the folder path cannot hold the run's files (it is made here
    when missing), or None."""
    if os.path.exists(path) and not os.path.isdir(path):
        return "%s exists and is not a folder" % path
    try:
        os.makedirs(path, exist_ok=True)
    except OSError as e:
        return "cannot make the folder %s: %s" % (path, e.strerror or e)
    if not os.access(path, os.W_OK | os.X_OK):
        return "cannot write into the folder %s" % path
    return None


def _check_outputs(ap: argparse.ArgumentParser, a: argparse.Namespace) -> None:
    """Outputs that could not be written are refused before the run starts,
    so that no run's report is lost to them."""
    if a.keep is not None:
        why = _folder_problem(a.keep)
        if why:
            ap.error("argument --keep: %s" % why)
    for opt, path in (("--json", a.json), ("--diagram", a.diagram), ("--html", a.html)):
        if path is None:
            continue
        if os.path.isdir(path):
            ap.error("argument %s: %s is a folder; name a file" % (opt, path))
        why = _folder_problem(os.path.dirname(os.path.abspath(path)))
        if why:
            ap.error("argument %s: %s" % (opt, why))
    if a.diagram is not None and os.path.splitext(a.diagram)[1].lower() not in DIAGRAM_FORMATS:
        ap.error("argument --diagram: %r names no format the diagram is drawn in: end it in %s"
                 % (a.diagram, " or ".join(DIAGRAM_FORMATS)))


def settings_from_args(ap: argparse.ArgumentParser, argv: list[str]) -> Settings:
    """Parses and checks the options; exits 2 with the usage on a bad one."""
    a = ap.parse_args(argv)
    s = Settings(level=a.level, period_us=a.period, messages=a.messages, seed=a.seed, host_net=a.host_net,
                 max_time_us=a.max_time, json=a.json, keep=a.keep, diagram=a.diagram, html=a.html, side=a.side)
    for side in SIDES:
        own = getattr(a, "loss_" + side)
        if own is not None:
            s.loss[side], s.loss_given[side] = own, "--loss-%s %d" % (side, own)
        elif a.loss is not None:
            s.loss[side], s.loss_given[side] = a.loss, "--loss %d" % a.loss
    m = re.fullmatch(r"([0-9]+)-([0-9]+)", a.size)
    if m is None:
        ap.error("argument --size: %r is not A-B" % a.size)
    lo, hi = int(m.group(1)), int(m.group(2))
    if not SIZE_MIN <= lo <= hi <= SIZE_MAX:
        ap.error("argument --size: sizes go from %d to %d bytes, A at most B" % (SIZE_MIN, SIZE_MAX))
    s.size = (lo, hi)
    for item in a.drop:
        side, _, lst = item.partition(":")
        if side not in SIDES:
            ap.error("argument --drop: %r does not start with client: or server:" % item)
        if side in s.drops:
            ap.error("argument --drop: the %s side is scripted twice (give one list)" % side)
        try:
            parse_ranges(lst)
        except ValueError as e:
            ap.error("argument --drop: %s: %s" % (item, e))
        s.drops[side] = lst
    for item in a.delay:
        parts = item.split(":")
        if len(parts) != 3 or parts[0] not in SIDES:
            ap.error("argument --delay: %r is not SIDE:N:D (for example client:2:5ms)" % item)
        try:
            n = bounds.whole(parts[1], bounds.DATAGRAM)
            us = parse_duration(parts[2], bounds.DELAY_US)
        except ValueError as e:
            ap.error("argument --delay: %s: %s" % (item, e))
        if any(d[:2] == (parts[0], n) for d in s.delays):
            ap.error("argument --delay: the %s's datagram %d is delayed twice" % (parts[0], n))
        s.delays.append((parts[0], n, us))
    _check_outputs(ap, a)
    return s


def loss_words(s: Settings) -> dict:
    """How each side's loss applies, as the header says it: a rate, a
    rate by default, or scripted."""
    out = {}
    for side in SIDES:
        if side in s.drops:
            out[side] = "scripted (drops %s)" % s.drops[side]
        elif side in s.loss_given:
            out[side] = "%d %%" % s.loss[side]
        else:
            out[side] = "default %d %%" % s.loss[side]
    return out


def option_warnings(s: Settings) -> list[str]:
    """Settings that do not do what they seem to: a rate a script replaces
    (--loss-SIDE, or --loss on two scripted sides; --loss with one side
    scripted is the rate of the other), a script on one side that leaves
    the other at the default rate."""
    out = []
    for side in SIDES:
        other = SIDES[1 - SIDES.index(side)]
        own = s.loss_given.get(side, "").startswith("--loss-")
        if side in s.drops and side in s.loss_given and (own or other in s.drops):
            out.append("%s does not apply to the %s: --drop %s:%s scripts its losses"
                       % (s.loss_given[side], side, side, s.drops[side]))
        if side in s.drops and other not in s.drops and other not in s.loss_given:
            out.append("--drop %s:%s leaves the %s at the default %d %% loss (--loss-%s 0 for none)"
                       % (side, s.drops[side], other, s.loss[other], other))
    return out


def drawing_sides(s: Settings) -> list[str]:
    """The sides whose losses a draw decides: a rate, neither 0 nor 100."""
    return [side for side in SIDES if side not in s.drops and 0 < s.loss[side] < 100]


def header_lines(s: Settings, res: dict) -> list[str]:
    """The report's head: the settings as they apply, what the options
    change that they may not seem to, the seeds, the time bound."""
    lines = ["KIV-TCP lab run: " + describe(s)]
    lines += ["warning: " + w for w in option_warnings(s)]
    # The run model's list of scripted drops and delays that never happened.
    if res.get("not_fired"):
        lines.append("warning: scripted but never done: " + ", ".join(res["not_fired"]))
    draws = drawing_sides(s)
    if s.seed is None:
        if draws:
            lines.append("unseeded: the %s draw%s the loss sequence of the programs (--seed S for another)"
                         % (" and the ".join(draws), "s" if len(draws) == 1 else ""))
    else:
        seeds = side_seeds(s.seed)
        gens = ["%s %d" % (side, seeds[side]) for side in draws]
        what = (["loss generators: " + ", ".join(gens)] if gens else []) + ["contents %d" % seeds["content"]]
        lines.append("seed %d (%s)" % (s.seed, "; ".join(what)))
    how = "given" if s.max_time_us else "derived from the settings"
    lines.append("max time %s (%s); the run took %.2f s" % (human_duration(res["max_time_s"] * 1e6), how,
                                                          res["run_wall_s"]))
    return lines


def main(argv: list[str]) -> int:
    # The name the user called the lab by, kept across the re-execution in
    # a namespace: the usage and the JSON's "command" use it.
    prog = os.environ.get("KIV_LAB_PROG") or "kiv-lab"
    # Started by a sweep: end with it (SIGTERM, then the normal exit path).
    sides.die_with_parent_from_env()
    ap = parser(prog + " run")
    s = settings_from_args(ap, argv)
    sides.install_signal_exit()
    if not s.host_net and os.environ.get(sides.NETNS_MARK) != "1":
        os.environ["KIV_LAB_PROG"] = prog
        entry = os.path.join(lab_dir(), "kiv-lab")
        if not sides.reexec_in_netns([sys.executable, entry, "run"] + argv):
            sys.stderr.write("(no private network namespace here: running on the host's UDP ports 13484/13485)\n")
    try:
        return _run(s, prog)
    except KeyboardInterrupt:
        sys.stderr.write("%s run: interrupted; both sides were stopped\n" % prog)
        return 130


def _run(s: Settings, prog: str) -> int:
    if s.messages is None:
        if sys.stdin.isatty():
            sys.stderr.write("reading the lines to send from standard input (end with Ctrl-D)\n")
        s.input_data = sys.stdin.buffer.read()
    try:
        res = run_experiment(s, prog)
    except RunError as e:
        sys.stderr.write("%s run: %s\n" % (prog, e))
        return 1
    sys.stdout.write(report(s, res))
    if s.json:
        try:
            d = os.path.dirname(os.path.abspath(s.json))
            os.makedirs(d, exist_ok=True)
            with open(s.json, "w") as f:
                json.dump({k: v for k, v in res.items() if k != "run_wall_s"}, f, indent=2)
                f.write("\n")
        except OSError as e:
            sys.stderr.write("%s run: cannot write %s: %s\n" % (prog, s.json, e))
            return 1
    return 0
