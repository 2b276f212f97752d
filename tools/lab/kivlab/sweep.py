"""Sweeps: one `kiv-lab run` per combination of level, loss rate and seed,
run in parallel (each run in a network namespace of its own), then the
results table and the plots; `--plan` prints the runs as shell commands
for a batch runner elsewhere, and `merge` makes the table and the plots
from the JSON files those commands wrote."""

from __future__ import annotations

import argparse
import csv
import json
import os
import platform
import re
import shlex
import subprocess
import sys
import time
from dataclasses import dataclass, field

from . import bounds
from . import run as runner
from . import sides, units
from . import batch
from .batch import Progress, default_jobs, log_tail, positive as _positive

ENTRY = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "kiv-lab")

# Hooks for the tests only: the runs named in KIV_LAB_SWEEP_BREAK (comma
# separated) get a side program that does not exist, so that they fail;
# KIV_LAB_SWEEP_NO_NETNS=1 acts as if network namespaces were not allowed.
BREAK_ENV = "KIV_LAB_SWEEP_BREAK"
NO_NETNS_ENV = "KIV_LAB_SWEEP_NO_NETNS"
BROKEN_SIDE = "/nonexistent/kiv-lab-side"

# The run JSON's figures in the order the table shows them; figures the
# runner adds later follow in the order found.
FIELDS = ["level", "period_us", "loss", "seed", "messages", "delivered", "duplicates_delivered", "out_of_order",
          "corrupted", "reported_sent_not_delivered", "wall_s", "floor_s", "rounds", "wait_rounds_per_message",
          "theory_rounds_per_message", "over_floor_per_round_ms", "delivered_share", "sent_not_delivered_share",
          "client", "server"]
COUNTERS = runner.COUNTER_NAMES + ["kernel_drops"]


@dataclass
class Run:
    name: str
    level: int
    loss: int
    seed: int
    json_path: str
    argv: list[str] = field(default_factory=list)


@dataclass
class Outcome:
    run: Run
    status: int | None  # exit status; None when it could not start
    wall_s: float
    error: str = ""


# ---------------------------------------------------------------- options

def _levels(text: str) -> list[int]:
    try:
        levels = [bounds.whole(x, bounds.LEVEL) for x in text.split(",")]
    except ValueError:
        raise argparse.ArgumentTypeError("levels are numbers %d to %d, comma separated: %r"
                                         % (bounds.LEVEL.min, bounds.LEVEL.max, text))
    if len(set(levels)) != len(levels):
        raise argparse.ArgumentTypeError("levels are distinct numbers %d to %d: %r"
                                         % (bounds.LEVEL.min, bounds.LEVEL.max, text))
    return levels


def _loss(text: str) -> list[int]:
    """`A:B:S` (A to B inclusive in steps of S), a single rate, or a comma
    separated list of those; percent, within the runner's bounds."""
    rates: list[int] = []
    try:
        for part in text.split(","):
            bits = part.split(":")
            if len(bits) == 1:
                rates.append(bounds.whole(bits[0], bounds.LOSS))
            elif len(bits) == 3:
                first, last = bounds.whole(bits[0], bounds.LOSS), bounds.whole(bits[1], bounds.LOSS)
                step = bounds.whole(bits[2], bounds.Bounds("step", 1, bounds.LOSS.max, "a step of rates"))
                if first > last:
                    raise ValueError("%r runs backwards" % part)
                rates += range(first, last + 1, step)
            else:
                raise ValueError("%r is neither a rate nor FROM:TO:STEP" % part)
    except ValueError as e:
        raise argparse.ArgumentTypeError("loss is FROM:TO:STEP (e.g. 0:80:10) or a list of rates, percent %d to "
                                         "%d: %s" % (bounds.LOSS.min, bounds.LOSS.max, e))
    return sorted(set(rates))


def _repeats(text: str) -> int:
    # Run r has the seed r.
    try:
        return bounds.whole(text, bounds.Bounds("repeats", 1, bounds.SEED.max, "runs per combination"))
    except ValueError as e:
        raise argparse.ArgumentTypeError(str(e))


def _messages(text: str) -> int:
    try:
        return bounds.whole(text, bounds.MESSAGES)
    except ValueError as e:
        raise argparse.ArgumentTypeError(str(e))


def _duration(b: bounds.Bounds):
    def read(text: str) -> str:
        try:
            units.parse_duration(text, b)
        except ValueError as e:
            raise argparse.ArgumentTypeError(str(e))
        return text
    return read


def _size(text: str) -> str:
    m = re.match(r"^(\d+)-(\d+)$", text)
    if not m or not runner.SIZE_MIN <= int(m.group(1)) <= int(m.group(2)) <= runner.SIZE_MAX:
        raise argparse.ArgumentTypeError("sizes are A-B with %d <= A <= B <= %d: %r"
                                         % (runner.SIZE_MIN, runner.SIZE_MAX, text))
    return text


# Late arrivals are rare and come in bursts of load: a second or third try,
# with fewer runs at once, nearly always comes out clean (docs/sweeps.md).
DEFAULT_RERUNS = 2


def _count(text: str) -> int:
    try:
        n = int(text)
    except ValueError:
        n = -1
    if n < 0:
        raise argparse.ArgumentTypeError("a whole number of 0 or more is needed: %r" % text)
    return n


def prog() -> str:
    """The name the lab was started by (its entry script or scripts/lab
    sets it)."""
    return os.environ.get("KIV_LAB_PROG") or "kiv-lab"


def sweep_parser() -> argparse.ArgumentParser:
    ap = argparse.ArgumentParser(
        prog=prog() + " sweep",
        description="Run one experiment (as `%s run` makes it) per level, loss rate (both sides) and seed, "
                    "in parallel, each in a network namespace of its own; write DIR/runs/*.json, "
                    "DIR/results.csv, DIR/points.csv, DIR/sweep.json and the plots (SVG and PNG) in DIR." % prog())
    ap.add_argument("--levels", type=_levels, required=True, metavar="L,L,...", help="protocol levels, e.g. 2,3,4")
    ap.add_argument("--loss", type=_loss, required=True, metavar="FROM:TO:STEP",
                    help="loss rates in percent, both sides, TO included (0:80:10 is 0, 10, ..., 80); "
                         "also a rate or a comma separated list")
    ap.add_argument("--messages", type=_messages, required=True, metavar="N", help="random messages per run")
    ap.add_argument("--period", type=_duration(bounds.PERIOD_US), required=True, metavar="D",
                    help="the wait period, with its unit: 2ms, 500us, 5s")
    ap.add_argument("--repeats", type=_repeats, default=1, metavar="R",
                    help="runs per combination, with seeds 1..R (default 1)")
    ap.add_argument("--jobs", type=_positive, default=default_jobs(), metavar="J",
                    help="runs at a time (default: the number of cores, here %(default)s)")
    ap.add_argument("--reruns", type=_count, default=DEFAULT_RERUNS, metavar="N",
                    help="run a run that met late arrivals (PDUs after their round: the machine was busy) again, "
                         "up to N times, after the others (default %(default)s; 0: keep it, marked)")
    ap.add_argument("--size", type=_size, metavar="A-B", help="sizes of the random messages (the runner's default: 4-1000)")
    ap.add_argument("--max-time", type=_duration(bounds.MAX_TIME_US), metavar="D",
                    help="time bound of each run (default: the runner's bound from the settings)")
    ap.add_argument("--side", metavar="PATH", help="the side program (default: as `%s run` finds it)" % prog())
    ap.add_argument("--out", required=True, metavar="DIR", help="output folder (e.g. out/sweep)")
    ap.add_argument("--plan", action="store_true",
                    help="print one shell command per run (each writes its JSON into DIR/runs/) instead of "
                         "running them; `%s merge DIR` then makes the table and the plots" % prog())
    return ap


def merge_parser() -> argparse.ArgumentParser:
    ap = argparse.ArgumentParser(
        prog=prog() + " merge",
        description="Make DIR/results.csv, DIR/points.csv and the plots from the JSON files in DIR/runs/ "
                    "(as written by the commands of `%s sweep --plan`)." % prog())
    ap.add_argument("dir", metavar="DIR", help="the sweep's output folder")
    return ap


# ---------------------------------------------------------------- runs

def run_prefix(plan: bool) -> list[str]:
    """The command that runs one experiment. Here: this `kiv-lab run` under
    the interpreter running the sweep (which passes on KIV_LAB_SIDE). In a
    plan, for other hosts: the checkout's scripts/lab, which finds a Python
    and the side program on each, else this `kiv-lab` by its own path."""
    if plan:
        script = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(ENTRY))), "scripts", "lab")
        if os.access(script, os.X_OK):
            return [script, "run"]
        return [ENTRY, "run"]
    return [sys.executable, ENTRY, "run"]


def run_options(args: argparse.Namespace, level: int, loss: int, seed: int, side: str | None, host_net: bool,
                json_path: str) -> list[str]:
    """The options of `kiv-lab run` for one run, as the runner itself
    spells them when it says how to reproduce a run."""
    s = runner.Settings(level=level, loss={"client": loss, "server": loss},
                        period_us=units.parse_duration(args.period), messages=args.messages, seed=seed,
                        host_net=host_net, json=json_path, side=side)
    if args.size:
        s.size = tuple(int(x) for x in args.size.split("-"))
    if args.max_time:
        s.max_time_us = units.parse_duration(args.max_time, bounds.MAX_TIME_US)
    return runner.command_line(s, prog="kiv-lab")[2:]


def plan_runs(args: argparse.Namespace, host_net: bool, plan: bool = False) -> list[Run]:
    out = os.path.abspath(args.out)
    side = os.path.abspath(args.side) if args.side else None
    broken = set(filter(None, os.environ.get(BREAK_ENV, "").split(",")))
    runs = []
    for level in args.levels:
        for loss in args.loss:
            for seed in range(1, args.repeats + 1):
                name = "l%d-p%d-s%d" % (level, loss, seed)
                path = os.path.join(out, "runs", name + ".json")
                argv = run_prefix(plan) + run_options(args, level, loss, seed, BROKEN_SIDE if name in broken else side,
                                                      host_net, path)
                runs.append(Run(name, level, loss, seed, path, argv))
    return runs


def shell_line(run: Run) -> str:
    return shlex.join(run.argv)


def namespaces_allowed() -> bool:
    """Whether each run will enter a namespace of its own: the runner's own
    test, so that the sweep never runs in parallel what would share the
    host's ports."""
    if os.environ.get(NO_NETNS_ENV) == "1":
        return False
    return sides.netns_command() is not None


def execute(runs: list[Run], jobs: int, logs: str, progress: Progress) -> list[Outcome]:
    """Runs every command, `jobs` at a time; a failure stops nothing."""
    live = batch.Live()

    # Each run ends with the sweep, even one killed outright: it sets its
    # parent-death signal to SIGTERM against this process (sides.PARENT_ENV)
    # and then ends its sides and removes its folder. The signal comes when
    # the thread that started the run ends: this pool thread, which waits
    # for the run.
    env = dict(os.environ, **{sides.PARENT_ENV: str(os.getpid())})

    def attempt(run: Run) -> Outcome | None:
        if live.stopping:
            return None
        log = os.path.join(logs, run.name + ".log")
        t0 = time.monotonic()
        try:
            with open(log, "wb") as f:
                status = live.run(run, run.argv, stdin=subprocess.DEVNULL, stdout=f, stderr=subprocess.STDOUT, env=env)
        except OSError as e:
            return Outcome(run, None, time.monotonic() - t0, str(e))
        if status is None:
            return None
        o = Outcome(run, status, time.monotonic() - t0)
        if status == 0 and not os.path.isfile(run.json_path):
            o.error = "exited 0 but wrote no %s" % run.json_path
        return o

    def stop() -> None:
        # Each run ends and reaps its own sides on SIGTERM.
        for p in live.stop():
            p.terminate()

    def take(o: Outcome) -> None:
        if o.status != 0 or o.error:
            why = o.error or ("could not start" if o.status is None else "exit status %d" % o.status)
            log = os.path.join(logs, o.run.name + ".log")
            tail = log_tail(log)
            progress.say(prog() + " sweep: run %s failed (%s): %s\n  its output (%s) ends:%s" % (
                o.run.name, why, shlex.join(o.run.argv), log, "\n" + tail if tail else " (nothing)"))
        progress.finished("%s %s in %.2f s" % (
            o.run.name, "ok" if o.status == 0 and not o.error else "FAILED", o.wall_s))

    # The likely longest first (highest loss rate, then level): with more
    # runs than jobs the short ones fill in at the end.
    return batch.run_all(sorted(runs, key=lambda r: (-r.loss, -r.level, r.seed)), jobs, attempt,
                         lambda run, why: Outcome(run, None, 0.0, why), take, stop, progress)


def met_late(json_path: str) -> bool:
    """Whether a run's result counts late arrivals."""
    try:
        with open(json_path, encoding="utf-8") as f:
            return (json.load(f).get("late_arrivals_total") or 0) > 0
    except (OSError, ValueError, AttributeError):
        return False


def rerun_late(outcomes: list[Outcome], times: int, jobs: int, logs: str) -> tuple[list[Outcome], dict]:
    """Runs again, up to `times` times, the runs whose result met late
    arrivals, fewer at once than the sweep (they run alone); a rerun that
    fails keeps the earlier result. Returns the outcomes and, per run, how
    many times it was run again."""
    counts: dict[str, int] = {}
    by_name = {o.run.name: o for o in outcomes}
    late = [o.run for o in outcomes if o.status == 0 and not o.error and met_late(o.run.json_path)]
    for attempt in range(1, times + 1):
        if not late:
            break
        print(prog() + " sweep: %d run%s met late arrivals (the machine ran a side late): running %s again (try %d "
              "of %d): %s" % (len(late), "s" if len(late) > 1 else "", "it" if len(late) == 1 else "them",
                              attempt, times, " ".join(r.name for r in late)), file=sys.stderr)
        kept = {}
        for r in late:
            with open(r.json_path, "rb") as f:
                kept[r.name] = f.read()
        again = execute(late, max(1, min(len(late), jobs // 2)), logs, Progress(len(late), "runs", "run %d/%d %s"))
        for o in again:
            counts[o.run.name] = counts.get(o.run.name, 0) + 1
            if o.status == 0 and not o.error:
                by_name[o.run.name] = o
            else:
                with open(o.run.json_path, "wb") as f:
                    f.write(kept[o.run.name])
        # Only a run that ran again can have another result.
        late = [r for r in late if met_late(r.json_path)]
    return [by_name[o.run.name] for o in outcomes], counts


def machine() -> dict:
    cpu = platform.processor() or ""
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return {"cores": default_jobs(), "cpu": cpu, "system": "%s %s" % (platform.system(), platform.release())}


def _stopped(e: BaseException) -> int:
    """Says why the sweep stopped early; its exit status."""
    if isinstance(e, KeyboardInterrupt):
        print(prog() + " sweep: interrupted", file=sys.stderr)
        return 130
    print(prog() + " sweep: stopped by a signal", file=sys.stderr)
    return int(e.code)


def sweep_main(argv: list[str] | None = None) -> int:
    ap = sweep_parser()
    args = ap.parse_args(argv)
    out = os.path.abspath(args.out)

    if args.plan:
        # The commands enter a namespace of their own on whichever host
        # runs them; that host's rights are unknown here.
        for run in plan_runs(args, host_net=False, plan=True):
            print(shell_line(run))
        return 0

    jobs = args.jobs
    host_net = not namespaces_allowed()
    if host_net:
        print(prog() + " sweep: network namespaces are not allowed here (unshare -rn failed): the runs go one at a "
              "time on the host's ports (--host-net)", file=sys.stderr)
        jobs = 1
    runs = plan_runs(args, host_net)
    logs = os.path.join(out, "logs")
    try:
        os.makedirs(os.path.join(out, "runs"), exist_ok=True)
        os.makedirs(logs, exist_ok=True)
        # A run that fails this time must not leave an earlier result behind.
        for run in runs:
            if os.path.exists(run.json_path):
                os.unlink(run.json_path)
    except OSError as e:
        print(prog() + " sweep: %s" % e, file=sys.stderr)
        return 1
    jobs = min(jobs, len(runs))
    print(prog() + " sweep: %d run%s (levels %s, loss %s %%, %d seed%s), %d at a time, into %s" % (
        len(runs), "s" if len(runs) > 1 else "", ",".join(map(str, args.levels)), ",".join(map(str, args.loss)), args.repeats,
        "s" if args.repeats > 1 else "", jobs, out), file=sys.stderr)

    start = time.monotonic()
    try:
        with batch.stops_as_flag():
            outcomes = execute(runs, jobs, logs, Progress(len(runs), "runs", "run %d/%d %s", start))
            # The performance figure is the sweep's own runs; reruns come after.
            wall = time.monotonic() - start
            first_walls = {o.run.name: o.wall_s for o in outcomes}
            outcomes, reruns = rerun_late(outcomes, args.reruns, jobs, logs)
    except (KeyboardInterrupt, SystemExit) as e:
        return _stopped(e)
    rerun_s = time.monotonic() - start - wall
    ok = [o for o in outcomes if o.status == 0 and not o.error]
    failed = [o for o in outcomes if o not in ok]

    longest = max(ok or outcomes, key=lambda o: first_walls[o.run.name])
    longest_s = first_walls[longest.run.name]
    ratio = wall / longest_s if longest_s > 0 else None
    summary = {
        "runs": len(runs), "failed": sorted(o.run.name for o in failed), "jobs": jobs, "host_net": host_net,
        "levels": args.levels, "loss": args.loss, "messages": args.messages, "period": args.period,
        "repeats": args.repeats, "size": args.size, "max_time": args.max_time,
        "wall_s": round(wall, 4), "longest_run": longest.run.name, "longest_run_s": round(longest_s, 4),
        "wall_over_longest_run": round(ratio, 4) if ratio else None, "machine": machine(),
        "reruns": reruns, "rerun_s": round(rerun_s, 4), "late_after_reruns": sorted(o.run.name for o in ok if met_late(o.run.json_path)),
        "run_walls": [{"run": o.run.name, "status": o.status, "wall_s": round(o.wall_s, 4),
                       "command": shlex.join(o.run.argv)} for o in sorted(outcomes, key=lambda o: o.run.name)],
    }
    print(prog() + " sweep: %d runs in %.2f s with %d jobs; longest run %.2f s (%s): sweep wall / longest run = %s" % (
        len(runs), wall, jobs, longest_s, longest.run.name, "%.2f" % ratio if ratio else "-"), file=sys.stderr)
    if reruns:
        print(prog() + " sweep: %d rerun%s in %.2f s more" % (sum(reruns.values()), "s" if sum(reruns.values()) > 1
                                                             else "", rerun_s), file=sys.stderr)

    status = 0 if not failed else 1
    merged = merge(out, [o.run.json_path for o in ok], extras=others(out, runs))
    if merged != 0:
        status = 1
    summary["total_s"] = round(time.monotonic() - start, 4)
    with open(os.path.join(out, "sweep.json"), "w") as f:
        json.dump(summary, f, indent=2)
        f.write("\n")
    if failed:
        print(prog() + " sweep: %d of %d runs failed: %s" % (len(failed), len(runs), " ".join(summary["failed"])),
              file=sys.stderr)
    return status


def others(out: str, runs: list[Run]) -> int:
    mine = {os.path.basename(r.json_path) for r in runs}
    try:
        found = {n for n in os.listdir(os.path.join(out, "runs")) if n.endswith(".json")}
    except OSError:
        return 0
    return len(found - mine)


# ---------------------------------------------------------------- table

def flatten(result: dict) -> dict:
    """One row: the figures of a run's JSON, objects flattened as
    OBJECT_KEY (loss_client, client_resends, ...)."""
    row: dict = {}
    for key, value in result.items():
        if key in ("command", "message_list"):
            continue  # each message's fate stays in the run's JSON
        if key == "message_fates":
            for fate, n in value.items():
                row["fate_" + re.sub(r"[^a-z0-9]+", "_", fate).strip("_")] = n
            continue
        if isinstance(value, dict):
            for sub, v in value.items():
                row["%s_%s" % (key, sub)] = v
        else:
            row[key] = value
    try:
        row["periods_per_message"] = result["wall_s"] / (result["period_us"] / 1e6) / result["messages"]
    except (KeyError, TypeError, ZeroDivisionError):
        row["periods_per_message"] = None
    row["command"] = result.get("command")
    return row


def columns(rows: list[dict]) -> list[str]:
    known = ["run"]
    for f in FIELDS:
        if f == "loss":
            known += ["loss_client", "loss_server"]
        elif f in ("client", "server"):
            known += ["%s_%s" % (f, c) for c in COUNTERS]
        else:
            known.append(f)
    known += ["periods_per_message", "command"]
    found = {k for r in rows for k in r}
    cols = [c for c in known if c in found or c in ("run", "command")]
    extra = []
    for r in rows:
        for k in r:
            if k not in cols and k not in extra:
                extra.append(k)
    return cols[:-1] + extra + cols[-1:]


def cell(v) -> str:
    if v is None:
        return ""
    if isinstance(v, bool):
        return "true" if v else "false"
    if isinstance(v, float):
        return repr(round(v, 6))
    if isinstance(v, (list, dict)):
        return json.dumps(v)
    return str(v)


def _order(row: dict):
    def num(v):
        return v if isinstance(v, (int, float)) else -1
    return (num(row.get("level")), num(row.get("loss_client")), num(row.get("loss_server")), num(row.get("seed")),
            row["run"])


def read_results(paths: list[str]) -> tuple[list[dict], list[str]]:
    rows, errors = [], []
    for path in paths:
        try:
            with open(path, encoding="utf-8") as f:
                result = json.load(f)
            if not isinstance(result, dict):
                raise ValueError("not a JSON object")
        except (OSError, ValueError) as e:
            errors.append("%s: %s" % (path, e))
            continue
        row = flatten(result)
        row["run"] = os.path.splitext(os.path.basename(path))[0]
        rows.append(row)
    rows.sort(key=_order)
    return rows, errors


def write_csv(path: str, rows: list[dict]) -> None:
    cols = columns(rows)
    tmp = path + ".tmp"
    with open(tmp, "w", newline="", encoding="utf-8") as f:
        w = csv.writer(f, lineterminator="\n")
        w.writerow(cols)
        for r in rows:
            w.writerow([cell(r.get(c)) for c in cols])
    os.replace(tmp, path)


# The settings every run of one table shares; the grid is level x loss x
# seed. (name, how a row gives it, how it is shown)
SHARED = [
    ("period", lambda r: r.get("period_us"), lambda v: units.format_duration(v) if isinstance(v, int) else str(v)),
    ("messages", lambda r: r.get("messages"), str),
    ("size", lambda r: _command_option(r, "--size", "4-1000"), str),
]


def _command_option(row: dict, option: str, default: str) -> str:
    """An option's value in the run's command (the JSON's "command")."""
    try:
        words = shlex.split(row.get("command") or "")
    except ValueError:
        return default
    return words[words.index(option) + 1] if option in words[:-1] else default


def differing_settings(rows: list[dict]) -> list[str]:
    """For each shared setting that differs between the runs, a sentence
    naming it and which runs have which value."""
    out = []
    for name, value_of, shown in SHARED:
        by_value: dict = {}
        for r in rows:
            by_value.setdefault(value_of(r), []).append(r["run"])
        if len(by_value) > 1:
            out.append("the runs differ in their %s: %s" % (name, "; ".join(
                "%s in %s" % (shown(v), " ".join(names[:5]) + (" and %d more" % (len(names) - 5)
                                                                  if len(names) > 5 else ""))
                for v, names in sorted(by_value.items(), key=lambda kv: str(kv[0])))))
    return out


def missing_from_grid(rows: list[dict]) -> list[str]:
    """The runs of the grid (every level, loss rate and seed met) that are
    not among the rows, by name."""
    have = {(r.get("level"), r.get("loss_client"), r.get("seed")) for r in rows}
    levels = sorted({k[0] for k in have if isinstance(k[0], int)})
    losses = sorted({k[1] for k in have if isinstance(k[1], int)})
    seeds = sorted({k[2] for k in have if isinstance(k[2], int)})
    return ["l%d-p%d-s%d" % (l, p, s) for l in levels for p in losses for s in seeds if (l, p, s) not in have]


def merge(out: str, paths: list[str], extras: int = 0) -> int:
    """The table, the points and the plots of these results into `out`;
    refused (1) when the runs' shared settings differ."""
    from . import plot

    rows, errors = read_results(paths)
    for e in errors:
        print(prog() + ": cannot read a result: %s" % e, file=sys.stderr)
    if extras:
        print(prog() + " sweep: %d other result files in %s are not part of this sweep (`%s merge` would take "
              "them in)" % (extras, os.path.join(out, "runs"), prog()), file=sys.stderr)
    if not rows:
        print(prog() + ": no result to tabulate in %s" % os.path.join(out, "runs"), file=sys.stderr)
        return 1
    differ = differing_settings(rows)
    if differ:
        for d in differ:
            print(prog() + ": %s" % d, file=sys.stderr)
        print(prog() + ": one table holds runs of one period, message count and size: merge each set from a "
              "folder of its own", file=sys.stderr)
        return 1
    missing = missing_from_grid(rows)
    if missing:
        print(prog() + ": the grid is incomplete: %d of %d runs missing (%s%s); the table and the plots show the "
              "others" % (len(missing), len(missing) + len(rows), " ".join(missing[:10]),
                          " and %d more" % (len(missing) - 10) if len(missing) > 10 else ""), file=sys.stderr)
    write_csv(os.path.join(out, "results.csv"), rows)
    late = late_runs(rows)
    if late:
        print(prog() + ": note: %d run%s met late arrivals, PDUs that came after their round because the machine "
              "ran a side late (%s): not the protocol's result; their points are ringed in the plots and starred "
              "in the table" % (
                  len(late), "s" if len(late) > 1 else "", " ".join(late)), file=sys.stderr)
    points = plot.points(rows)
    plot.write_points(os.path.join(out, "points.csv"), points)
    sys.stdout.write(level_table(points))
    try:
        written = plot.draw_all(out, rows, points)
    except plot.PlotError as e:
        print(prog() + ": %s" % e, file=sys.stderr)
        return 1
    print(prog() + ": %d runs in %s; plots: %s" % (len(rows), os.path.join(out, "results.csv"),
                                                 " ".join(os.path.join(out, w) for w in written)), file=sys.stderr)
    return 1 if errors else 0


def late_runs(rows: list[dict]) -> list[str]:
    """The runs that met late arrivals (levels 2 to 4)."""
    return [r["run"] for r in rows if (r.get("late_arrivals_total") or 0) > 0]


def level_table(points: list[dict]) -> str:
    """Level by loss: the delivered share and the wait rounds per message
    of each level, the textbook figure 1/(1-p)^2 beside level 2."""
    cells = {(p["figure"], p["level"], p["loss"]): p for p in points}
    levels = sorted({p["level"] for p in points})
    losses = sorted({p["loss"] for p in points})
    if not levels:
        return ""
    head = ["loss"]
    for level in levels:
        head += ["L%d delivered" % level, "L%d rounds" % level]
        if level == 2:
            head.append("textbook")
    rows = [head]
    for loss in losses:
        row = ["%g %%" % loss]
        for level in levels:
            d = cells.get(("delivered", level, loss))
            r = cells.get(("rounds", level, loss))

            def mark(p):
                return "*" if p is not None and p.get("late") else ""
            row.append("-" if d is None else "%.1f %%%s" % (100 * d["mean"], mark(d)))
            row.append("-" if r is None else "%.2f%s" % (r["mean"], mark(r)))
            if level == 2:
                row.append("%.2f" % (1 / (1 - loss / 100) ** 2) if loss < 100 else "-")
        rows.append(row)
    widths = [max(len(r[k]) for r in rows) for k in range(len(head))]
    n = max((p["n"] for p in points), default=1)
    lines = ["Level by loss (each side; %s; rounds: wait rounds per message)" % (
        "mean of %d seeds" % n if n > 1 else "one run per point")]
    for r in rows:
        lines.append("  " + "  ".join(c.rjust(w) for c, w in zip(r, widths)).rstrip())
    if any(p.get("late") for p in points):
        lines.append("  * some run of that point met late arrivals: partly a figure of the machine's load, not of "
                     "the protocol")
    return "\n".join(lines) + "\n"


def merge_main(argv: list[str] | None = None) -> int:
    args = merge_parser().parse_args(argv)
    out = os.path.abspath(args.dir)
    runs = os.path.join(out, "runs")
    try:
        paths = sorted(os.path.join(runs, n) for n in os.listdir(runs) if n.endswith(".json"))
    except OSError as e:
        print(prog() + " merge: %s" % e, file=sys.stderr)
        return 1
    return merge(out, paths)
