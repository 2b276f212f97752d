#!/usr/bin/env python3
"""The gallery of the protocol's classic scenarios: runs each scenario
(builtin/NAME.toml, or the files of a folder given with --from) through the
lab (scripted losses and delays, short period), checks that the run went as
the scenario says, draws it with the renderer (NAME.svg, NAME.png,
NAME.txt, and NAME.html, the run as a page for a browser) and writes
README.md beside the pictures.

The pictures are drawn from records kept beside them (records/NAME/: each
side's datagram record, message record and standard output), not from the
run just made: the live run is checked against its scenario and against
those records (the same datagrams with the same fates, the same rounds,
the same messages), so a run on a busy machine, whose times differ by a few
milliseconds, changes no file. A scenario without records, or --record,
keeps the live run's."""

from __future__ import annotations

import argparse
import json
import os
import shlex
import shutil
import subprocess
import sys
import tempfile
import textwrap

HERE = os.path.dirname(os.path.realpath(__file__))
REPO = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, HERE)

import scenarios as sc  # noqa: E402

LAB = os.path.join(REPO, "tools", "lab", "kiv-lab")
DIAGRAM = os.path.join(REPO, "tools", "diagram")
MODEL = os.path.join(REPO, "tools", "model")
DEFAULT_SIDE = os.path.join(REPO, "build", "demo", "kiv-lab-side")
TESTED_SIDE = os.path.join(REPO, "build", "default", "kiv-lab-side")  # where scripts/test builds it

# What each run keeps beside the pictures, per side.
RECORDS = ("dgr", "rec", "txt")


class GalleryError(RuntimeError):
    pass


def python() -> str:
    """A python3 for the tools: Debian's own when there is one."""
    return "/usr/bin/python3" if os.access("/usr/bin/python3", os.X_OK) else sys.executable


def find_side(given: str | None) -> str:
    """The lab's side program: --side, $KIV_LAB_SIDE, build/demo, or
    build/default; built with the demo preset (no GoogleTest) when none is
    there."""
    side = given or os.environ.get("KIV_LAB_SIDE")
    if side:
        if not os.access(side, os.X_OK):
            raise GalleryError("the side program %s is missing or not executable" % side)
        return os.path.abspath(side)
    if not os.access(DEFAULT_SIDE, os.X_OK) and os.access(TESTED_SIDE, os.X_OK):
        return TESTED_SIDE
    if not os.access(DEFAULT_SIDE, os.X_OK):
        if shutil.which("cmake") is None:
            raise GalleryError("cmake is missing (Debian: apt-get install cmake), needed to build the lab's "
                               "side program")
        print("== building the lab's side program (demo preset)", file=sys.stderr)
        for cmd in (["cmake", "--preset", "demo"],
                    ["cmake", "--build", "--preset", "demo", "--target", "kiv-lab-side"]):
            if subprocess.run(cmd, cwd=REPO, stdout=sys.stderr).returncode != 0:
                raise GalleryError("building the side program failed: %s" % " ".join(cmd))
    return DEFAULT_SIDE


def run_scenario(s: sc.Scenario, side: str, run_dir: str, period_us: int = sc.PERIOD_US) -> tuple[dict, str]:
    """One run of the lab for the scenario, its files kept in run_dir/NAME.
    Returns the run's JSON object and the folder."""
    keep = os.path.join(run_dir, s.name)
    os.makedirs(keep, exist_ok=True)
    result_file = os.path.join(keep, "result.json")
    cmd = [python(), LAB, "run"] + sc.lab_args(s, period_us) + ["--side", side, "--keep", keep,
                                                                 "--json", result_file]
    with open(os.path.join(keep, "lab.txt"), "wb") as out:
        status = subprocess.run(cmd, stdout=out, stderr=subprocess.STDOUT, input=sc.input_lines(s)).returncode
    if status != 0:
        with open(os.path.join(keep, "lab.txt"), encoding="utf-8", errors="replace") as f:
            tail = f.read()[-2000:]
        raise GalleryError("%s: the lab exited with status %d:\n%s" % (s.name, status, tail))
    with open(result_file, encoding="utf-8") as f:
        return json.load(f), keep


def _numbers(numbers) -> str:
    numbers = list(numbers)
    if len(numbers) == 1:
        return "datagram %d" % numbers[0]
    return "datagrams %s and %d" % (", ".join(str(n) for n in numbers[:-1]), numbers[-1])


def loss_words(s: sc.Scenario) -> str:
    """What was scripted, for the picture's title."""
    parts = []
    for side, numbers in (("client", s.drop_client), ("server", s.drop_server)):
        if numbers:
            parts.append("%s %s lost" % (side, _numbers(numbers)))
    for side, number, periods in s.delays:
        parts.append("%s datagram %d delayed %g T" % (side, number, periods))
    return "; ".join(parts) or "no loss"


def _renderer():
    for path in (DIAGRAM, MODEL):
        if path not in sys.path:
            sys.path.insert(0, path)
    from kivdiagram import api
    return api


def records_dir(out_dir: str, s: sc.Scenario) -> str:
    return os.path.join(out_dir, "records", s.name)


def keep_records(keep: str, dest: str) -> None:
    """The run's records, copied beside the pictures."""
    os.makedirs(dest, exist_ok=True)
    for side in ("client", "server"):
        for ext in RECORDS:
            shutil.copyfile(os.path.join(keep, "%s.%s" % (side, ext)), os.path.join(dest, "%s.%s" % (side, ext)))


DRAWN_WITH = "drawn-with.txt"  # in OUT_DIR/records: the drawing library's version


def drawn_with() -> str:
    """What the pictures' bytes depend on beside the records: the version of
    matplotlib (another version draws the same picture in other bytes)."""
    import matplotlib
    return "matplotlib %s\n" % matplotlib.__version__


def has_records(folder: str) -> bool:
    return all(os.path.isfile(os.path.join(folder, "%s.%s" % (side, ext)))
               for side in ("client", "server") for ext in RECORDS)


def shape(s: sc.Scenario, folder: str) -> list[str]:
    """What a run did, without its times, as the run model reads its
    records: each datagram with its PDU, fate, round and notes; each round
    with its outcome and what it took; each message with its fate."""
    _renderer()
    from kivrun import model
    run = model.from_folder(folder, level=s.level, period_s=sc.PERIOD_US / 1e6)
    out = ["%s %s %s round %s %s" % (d.id, d.info, d.fate, d.round, ",".join(d.notes)) for d in run.datagrams]
    out += ["round %d %s %s took %s" % (r.index, r.phase, r.outcome, r.taken) for r in run.rounds]
    out += ["message %d %s" % (m.index, m.fate) for m in run.messages]
    return out


def differences(s: sc.Scenario, live: str, kept: str) -> list[str]:
    """How the live run differs from the kept records, line by line."""
    a, b = shape(s, live), shape(s, kept)
    out = []
    for k in range(max(len(a), len(b))):
        x = a[k] if k < len(a) else "(nothing)"
        y = b[k] if k < len(b) else "(nothing)"
        if x != y:
            out.append("this run: %s; the records: %s" % (x, y))
    return out


def render(s: sc.Scenario, folder: str, out_dir: str) -> None:
    """NAME.svg, NAME.png, NAME.txt and NAME.html (the run as a page for a
    browser) in out_dir, from the records in folder."""
    api = _renderer()
    f = {(side, ext): os.path.join(folder, "%s.%s" % (side, ext)) for side in ("client", "server") for ext in RECORDS}
    try:
        api.render_run(f["client", "txt"], f["server", "txt"], f["client", "dgr"], f["server", "dgr"],
                       out_svg=os.path.join(out_dir, s.name + ".svg"), out_png=os.path.join(out_dir, s.name + ".png"),
                       out_text=os.path.join(out_dir, s.name + ".txt"),
                       out_html=os.path.join(out_dir, s.name + ".html"), period=sc.duration(sc.PERIOD_US),
                       period_units=True, scenario=s.name, level=s.level, loss=loss_words(s),
                       rounds="%d-%d" % s.rounds if s.rounds else None, warnings=[])
    except api.DiagramError as e:
        raise GalleryError("%s: the renderer failed: %s" % (s.name, e)) from None


# ---- README -------------------------------------------------------------------

# How the README names the counters it quotes, in this order.
_CLIENT_WORDS = (
    ("wait_rounds", "wait round", "wait rounds"),
    ("silent_rounds", "silent", "silent"),
    ("syn_resends", "SYN resent", "SYN resent"),
    ("syn_acks_answered", "SYN-ACK answered in the open", "SYN-ACKs answered in the open"),
    ("syn_acks_during_data", "SYN-ACK answered during the data", "SYN-ACKs answered during the data"),
    ("resends", "data resend", "data resends"),
    ("wrong_pdus", "wrong PDU", "wrong PDUs"),
    ("good_acks", "good ACK", "good ACKs"),
    ("losses_accepted", "loss accepted", "losses accepted"),
    ("losses_refused", "loss refused", "losses refused"),
)
_SERVER_WORDS = (
    ("syn_ack_resends", "SYN-ACK copy", "SYN-ACK copies"),
    ("syn_repeats", "repeated SYN", "repeated SYNs"),
    ("new_data", "new data PDU", "new data PDUs"),
    ("repeated_data", "repeat", "repeats"),
    ("unexpected", "unexpected PDU", "unexpected PDUs"),
    ("acks_sent", "ACK of data sent", "ACKs of data sent"),
)


def _counted(words, counters: dict[str, int]) -> str:
    parts = []
    for name, one, many in words:
        n = counters.get(name, 0)
        if n or name in ("wait_rounds", "new_data"):
            parts.append("%d %s" % (n, one if n == 1 else many))
    return ", ".join(parts)


def counted_line(s: sc.Scenario) -> str:
    c, v = sc.expected_counters(s, "client"), sc.expected_counters(s, "server")
    line = "client: %d datagrams (%d lost)" % (c["datagrams_sent"], c["datagrams_dropped"])
    if s.level >= 2:
        line += ", " + _counted(_CLIENT_WORDS, c)
        line += "; server: %d datagrams (%d lost), " % (v["datagrams_sent"], v["datagrams_dropped"])
        line += _counted(_SERVER_WORDS, v)
    else:
        line += "; server: %d PDUs received and delivered, nothing sent" % v["pdus_received"]
    line += "; messages: %d sent, %d delivered" % (s.messages, len(s.delivered))
    for n in sorted({n for n in s.delivered if s.delivered.count(n) > 1}):
        line += ", message %d delivered %d times" % (n, s.delivered.count(n))
    for k, n in enumerate(s.delivered):
        if n not in s.delivered[:k] and any(m > n for m in s.delivered[:k]):
            line += ", message %d delivered after a later one" % n
    for n in s.given_up:
        line += ", message %d given up (%s)" % (n, "yet delivered" if n in s.delivered else "never delivered")
    for n in range(1, s.messages + 1):
        if n not in s.delivered and n not in s.given_up:
            line += ", message %d never delivered though its send returned" % n
    return line + "."


def command(s: sc.Scenario) -> str:
    """The shell command that runs the scenario and draws it."""
    numbers = "1" if s.messages == 1 else "$(seq %d)" % s.messages
    return "printf 'message %%d\\n' %s | scripts/lab run %s --diagram out/%s.svg" % (
        numbers, " ".join(shlex.quote(a) for a in sc.lab_args(s)), s.name)


INTRO = """# The protocol's classic scenarios

Each picture below is a real run of KIV-TCP through the lab (`scripts/lab run`),
with the losses and delays it names scripted: the lab's network core drops or
holds back exactly those datagrams and sends all others. Every run uses a
period of {period}. The pictures are time-true: time runs down the page in
periods (T), each datagram is an arrow from its send to its arrival (a
held-back one slants across the rounds it spent in the network), the
client's wait rounds are bars on its lane, and a lost PDU is a dashed arrow
ending in a cross. A stale ACK, a duplicate delivery and an out-of-order
delivery are named as such beside the arrow.

How to read the scenarios:

- The client sends one message a line, "message 1", "message 2" and so on,
  as the client program sends the lines of its input.
- Datagrams are numbered from 1 on each side, over every PDU that side hands
  to its IP layer, lost ones included: for the client its SYN and the SYN's
  resends, its data PDUs and their resends, its ACKs of SYN-ACKs; for the
  server its ACKs of data, its SYN-ACK and the resender's copies of it.
  `--drop client:2` loses the client's second datagram.
- The client never acts on a PDU as it arrives: its waiter thread takes the
  PDU, but the sender sleeps the whole period and looks at what the waiter
  took only when the period ends.
- At level 4 the server's SYN-ACK resender sends a copy every period from the
  moment the SYN arrived, on a clock that ticks with the client's rounds. Left
  alone, a copy leaves right on the edge of a client round and falls in one
  round or the next by chance. The level-4 runs hold the client's SYN back
  half a period (`--delay client:N:{half}`), which puts the resender's copies
  in the middle of the client's rounds: each picture is then the same at
  every run.

Why one sequence bit is enough, and when it is not: on a channel that keeps
the order of its datagrams, an ACK can only answer the message being sent or
the one before it, and a data PDU can only be the expected message or a
repeat of the one before it; these two always carry different bits. A
network that holds a datagram back while later ones overtake it breaks that
promise, and the bit no longer tells old from new: see
[l2-stale-ack](#l2-stale-ack), [l2-duplicate-delivery](#l2-duplicate-delivery)
and [l3-out-of-order](#l3-out-of-order).

Each scenario is a file: `tools/scenarios/builtin/NAME.toml` holds its
scripted losses and delays, what each side must send and count, the
messages the server must get, and the texts below. Copy one into a folder
of your own, change it, and run the folder with
`scripts/scenarios --from DIR OUT_DIR`.

The gallery is made again with `scripts/scenarios docs/scenarios` (by default
`scripts/scenarios` writes under `out/scenarios`): each scenario runs, is
checked against its file and against the records of the run kept in
`records/NAME/`, and its pictures are drawn from those records, so that
making the gallery again on a busy machine changes no file
(`--record` keeps the new runs' records instead). Each scenario is also a
test (`ctest -L scenarios`).

| scenario | what it shows |
|---|---|
{table}
"""


def readme(period_us: int, scenarios=sc.SCENARIOS) -> str:
    table = "\n".join("| [%s](#%s) | %s |" % (s.name, s.name, s.title) for s in scenarios)
    out = [INTRO.format(period=sc.duration(period_us).replace("ms", " ms"), half=sc.duration(period_us / 2),
                        table=table)]
    for s in scenarios:
        window = ""
        if s.rounds:
            window = (" The picture shows the client's wait rounds %d to %d (the command below draws the "
                      "whole run)." % s.rounds)
        out.append("""
## {name}

**{title}.**

- *Lost or delayed:* {lost}
- *What the protocol does:* {does}
- *What to notice:* {notice}{window}

![{name}]({name}.svg)

Counted: {counted}

Also as [PNG]({name}.png), as [text]({name}.txt) and as [a page to step through]({name}.html), every PDU's
bytes and both sides' trace lines beside the picture (download it and open it in a browser). To run it yourself:

    {command}
""".format(name=s.name, title=s.title, lost=s.lost, does=s.does, notice=s.notice, window=window,
           counted=counted_line(s), command=command(s)))
    return "".join(out)


# ---- main -----------------------------------------------------------------------

class _Formatter(argparse.HelpFormatter):
    # Names are not cut at their hyphens.
    def _fill_text(self, text, width, indent):
        return textwrap.fill(" ".join(text.split()), width, initial_indent=indent, subsequent_indent=indent,
                             break_on_hyphens=False)


def main(argv: list[str] | None = None) -> int:
    ap = argparse.ArgumentParser(
        prog="scripts/scenarios",
        usage="scripts/scenarios [-h] [--from DIR] [--only NAME] [--record | --draw-only] [--runs DIR] "
              "[--side PATH] [OUT_DIR]",
        description="Run each scenario of the gallery through the lab, check it against what it says and "
                    "against the records kept beside its pictures, draw it (NAME.svg, NAME.png, NAME.txt, NAME.html) and "
                    "write README.md in OUT_DIR. `scripts/scenarios docs/scenarios` makes the committed gallery "
                    "again. A scenario is a file (NAME.toml): copy one of tools/scenarios/builtin/, change it, "
                    "and run the folder with --from. Needs python3-matplotlib.",
        epilog=textwrap.fill("built-in scenarios: " + ", ".join(s.name for s in sc.SCENARIOS), 78,
                             break_on_hyphens=False),
        formatter_class=_Formatter)
    ap.add_argument("out_dir", nargs="?", default=os.path.join("out", "scenarios"), metavar="OUT_DIR",
                    help="where the pictures, their records (records/NAME) and README.md go (default: "
                         "out/scenarios)")
    ap.add_argument("--from", dest="source", metavar="DIR",
                    help="run the scenario files (NAME.toml) of this folder instead of the built-in ones")
    ap.add_argument("--only", action="append", metavar="NAME",
                    help="this scenario only (repeatable); README.md is not written")
    keep = ap.add_mutually_exclusive_group()
    keep.add_argument("--record", action="store_true",
                      help="keep each live run's records in OUT_DIR/records/NAME, in place of those there, and "
                           "draw from them")
    keep.add_argument("--draw-only", action="store_true",
                      help="run nothing: draw each scenario from the records in OUT_DIR/records/NAME")
    ap.add_argument("--runs", metavar="DIR",
                    help="keep each run's traces, records and counters in DIR/NAME (default: a temporary "
                         "folder, removed at the end)")
    ap.add_argument("--side", metavar="PATH", help="the lab's side program (default: $KIV_LAB_SIDE, else "
                                                   "build/demo/kiv-lab-side or build/default/kiv-lab-side; built in "
                                                   "build/demo when missing)")
    args = ap.parse_args(argv)

    def usage_error(msg: str) -> int:
        ap.print_usage(sys.stderr)
        print("scripts/scenarios: error: %s" % msg, file=sys.stderr)
        return 2

    try:
        scenarios = sc.load_dir(args.source) if args.source else sc.SCENARIOS
    except sc.ScenarioError as e:
        return usage_error(str(e))
    names = [s.name for s in scenarios]
    unknown = [n for n in args.only or [] if n not in names]
    if unknown:
        return usage_error("--only: no scenario %s (there are %s)" % (", ".join(unknown), ", ".join(names)))
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        print("scripts/scenarios: matplotlib is missing (Debian: apt-get install python3-matplotlib)",
              file=sys.stderr)
        return 1
    chosen = [s for s in scenarios if not args.only or s.name in args.only]
    try:
        os.makedirs(args.out_dir, exist_ok=True)
        if args.draw_only:
            missing = [s.name for s in chosen if not has_records(records_dir(args.out_dir, s))]
            if missing:
                raise GalleryError("no records to draw %s from in %s" % (", ".join(missing),
                                                                          os.path.join(args.out_dir, "records")))
        else:
            side = find_side(args.side)
            with tempfile.TemporaryDirectory(prefix="kiv-scenarios-") as tmp:
                run_dir = args.runs or tmp
                failed = []
                # The runs one after the other, so that none slows another down.
                for s in chosen:
                    print("== %s" % s.name, file=sys.stderr)
                    result, live = run_scenario(s, side, run_dir)
                    bad = sc.check(s, result, live)
                    kept = records_dir(args.out_dir, s)
                    if not bad and has_records(kept) and not args.record:
                        bad = differences(s, live, kept)
                        if bad:
                            bad.append("(the records in %s are another run's: --record keeps this one)" % kept)
                    if bad:
                        failed.append(s.name)
                        print("scripts/scenarios: %s did not go as expected (see %s):\n  %s"
                              % (s.name, live, "\n  ".join(bad)), file=sys.stderr)
                    elif args.record or not has_records(kept):
                        keep_records(live, kept)
                if failed:
                    if not args.runs:
                        print("(run again with --runs DIR to keep the runs)", file=sys.stderr)
                    return 1
        for s in chosen:
            render(s, records_dir(args.out_dir, s), args.out_dir)
        with open(os.path.join(args.out_dir, "records", DRAWN_WITH), "w", encoding="utf-8") as f:
            f.write(drawn_with())
    except GalleryError as e:
        print("scripts/scenarios: %s" % e, file=sys.stderr)
        return 1
    if not args.only:
        with open(os.path.join(args.out_dir, "README.md"), "w", encoding="utf-8") as f:
            f.write(readme(sc.PERIOD_US, scenarios))
    print("== wrote %d scenarios to %s" % (len(chosen), args.out_dir), file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
