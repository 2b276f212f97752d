#!/usr/bin/env python3
"""The gallery of the protocol's classic scenarios: runs each scenario of
scenarios.py through the lab (scripted losses and delays, short period),
checks that the run went as the scenario says, draws it with the renderer
(NAME.svg, NAME.png, NAME.txt) and writes README.md beside the pictures.

Times in the pictures are in periods, so that running it again gives the
same files."""

from __future__ import annotations

import argparse
import concurrent.futures
import json
import os
import shlex
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.realpath(__file__))
REPO = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, HERE)

import scenarios as sc  # noqa: E402

LAB = os.path.join(REPO, "tools", "lab", "kiv-lab")
DIAGRAM = os.path.join(REPO, "tools", "diagram", "kiv-diagram")
DEFAULT_SIDE = os.path.join(REPO, "build", "demo", "kiv-lab-side")
TESTED_SIDE = os.path.join(REPO, "build", "default", "kiv-lab-side")  # where scripts/test builds it

# Tools the gallery needs, with the Debian package that brings each.
TOOLS = (("plantuml", "plantuml"),)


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


def render(s: sc.Scenario, keep: str, out_dir: str) -> None:
    """NAME.svg, NAME.png and NAME.txt in out_dir, from the kept run."""
    cmd = [python(), DIAGRAM,
           "--client-datagrams", os.path.join(keep, "client.dgr"),
           "--server-datagrams", os.path.join(keep, "server.dgr"),
           "--client-trace", os.path.join(keep, "client.txt"),
           "--server-trace", os.path.join(keep, "server.txt"),
           "--period", sc.duration(sc.PERIOD_US), "--period-units",
           "--scenario", s.name, "--level", str(s.level), "--loss", loss_words(s),
           "--svg", os.path.join(out_dir, s.name + ".svg"),
           "--png", os.path.join(out_dir, s.name + ".png"),
           "--text", os.path.join(out_dir, s.name + ".txt"), "--no-text"]
    if s.rounds:
        cmd += ["--rounds", "%d-%d" % s.rounds]
    run = subprocess.run(cmd, capture_output=True, stdin=subprocess.DEVNULL)
    if run.returncode != 0:
        raise GalleryError("%s: the renderer exited with status %d:\n%s"
                           % (s.name, run.returncode, run.stderr.decode("utf-8", "replace")))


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
period of {period}; times in the pictures are counted in periods (T), the
client's wait rounds are marked, and a lost PDU is drawn as a dashed arrow
ending in a cross.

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

The gallery is made again with `scripts/scenarios docs/scenarios` (by default
`scripts/scenarios` writes under `out/scenarios`); each scenario is also a
test (`ctest -L scenarios`) that checks the run's counts and records.

| scenario | what it shows |
|---|---|
{table}
"""


def readme(period_us: int) -> str:
    table = "\n".join("| [%s](#%s) | %s |" % (s.name, s.name, s.title) for s in sc.SCENARIOS)
    out = [INTRO.format(period=sc.duration(period_us).replace("ms", " ms"), half=sc.duration(period_us / 2),
                        table=table)]
    for s in sc.SCENARIOS:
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

Also as [PNG]({name}.png) and as [text]({name}.txt). To run it yourself:

    {command}
""".format(name=s.name, title=s.title, lost=s.lost, does=s.does, notice=s.notice, window=window,
           counted=counted_line(s), command=command(s)))
    return "".join(out)


# ---- main -----------------------------------------------------------------------

def main(argv: list[str] | None = None) -> int:
    ap = argparse.ArgumentParser(
        prog="scripts/scenarios",
        usage="scripts/scenarios [-h] [--only NAME] [--runs DIR] [--side PATH] [OUT_DIR]",
        description="Run each scenario of the gallery through the lab, check its counts, draw it "
                    "(NAME.svg, NAME.png, NAME.txt) and write README.md in OUT_DIR. "
                    "`scripts/scenarios docs/scenarios` makes the committed gallery again. "
                    "Needs plantuml (Debian: apt-get install plantuml).",
        epilog="scenarios: " + ", ".join(s.name for s in sc.SCENARIOS))
    ap.add_argument("out_dir", nargs="?", default=os.path.join("out", "scenarios"), metavar="OUT_DIR",
                    help="where the pictures and README.md go (default: out/scenarios)")
    ap.add_argument("--only", action="append", metavar="NAME", choices=[s.name for s in sc.SCENARIOS],
                    help="this scenario only (repeatable); README.md is not written")
    ap.add_argument("--runs", metavar="DIR",
                    help="keep each run's traces, records and counters in DIR/NAME (default: a temporary "
                         "folder, removed at the end)")
    ap.add_argument("--side", metavar="PATH", help="the lab's side program (default: $KIV_LAB_SIDE, else "
                                                   "build/demo/kiv-lab-side or build/default/kiv-lab-side; built in "
                                                   "build/demo when missing)")
    args = ap.parse_args(argv)

    for tool, package in TOOLS:
        if shutil.which(tool) is None:
            print("scripts/scenarios: %s is missing (Debian: apt-get install %s)" % (tool, package),
                  file=sys.stderr)
            return 1
    chosen = [s for s in sc.SCENARIOS if not args.only or s.name in args.only]
    try:
        side = find_side(args.side)
        os.makedirs(args.out_dir, exist_ok=True)
        with tempfile.TemporaryDirectory(prefix="kiv-scenarios-") as tmp:
            run_dir = args.runs or tmp
            kept = []
            failed = []
            # The runs one after the other, so that none slows another down.
            for s in chosen:
                print("== %s" % s.name, file=sys.stderr)
                result, keep = run_scenario(s, side, run_dir)
                bad = sc.check(s, result, keep)
                if bad:
                    failed.append(s.name)
                    print("scripts/scenarios: %s did not go as expected (see %s):\n  %s"
                          % (s.name, keep, "\n  ".join(bad)), file=sys.stderr)
                kept.append((s, keep))
            if failed:
                if not args.runs:
                    print("(run again with --runs DIR to keep the runs)", file=sys.stderr)
                return 1
            # PlantUML starts a JVM per picture: draw them side by side.
            with concurrent.futures.ThreadPoolExecutor(max_workers=min(4, os.cpu_count() or 1)) as pool:
                for f in [pool.submit(render, s, keep, args.out_dir) for s, keep in kept]:
                    f.result()
    except GalleryError as e:
        print("scripts/scenarios: %s" % e, file=sys.stderr)
        return 1
    if not args.only:
        with open(os.path.join(args.out_dir, "README.md"), "w", encoding="utf-8") as f:
            f.write(readme(sc.PERIOD_US))
    print("== wrote %d scenarios to %s" % (len(chosen), args.out_dir), file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
