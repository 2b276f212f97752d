"""Grading a class: the kit run once per student and role (a child process
each, started with an argument list, never through a shell), many at a
time, then the gradebook (gradebook.py); `--plan` prints those runs as
shell commands for other hosts instead, and `merge` makes the gradebook
from the results they wrote.

OUT/class.json    the students found, their programs and what is wrong
                  with those that cannot run (written before any run, so
                  that merge knows who is missing after an interruption)
OUT/results/KEY/ROLE.json   the kit's result of one program
OUT/logs/KEY-ROLE.log       the kit's own output for it
OUT/gradebook.csv, OUT/gradebook.html, OUT/junit/KEY.xml, OUT/summary.txt,
OUT/grade.json (the timing: a grading's own clock, or merge's reading of
the results' walls and hosts)"""

from __future__ import annotations

import argparse
import json
import os
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import time
from dataclasses import dataclass

from . import escape
from . import gradebook as gb
from .gradebook import ROLES, Student

# The progress bar and a log's end, shared with the lab's sweep, whose
# folder is ../lab beside the kit's, in the source tree and installed.
_LAB = os.path.normpath(os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "..", "lab"))
if _LAB not in sys.path:
    sys.path.append(_LAB)
from kivlab import batch  # noqa: E402
from kivlab.batch import Progress, default_jobs, log_tail, positive as _positive  # noqa: E402

PACKAGE_DIR = os.path.dirname(os.path.abspath(__file__))
ENTRY = os.path.join(os.path.dirname(PACKAGE_DIR), "kiv-conform")
CHECKOUT_SCRIPT = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(PACKAGE_DIR))), "scripts", "conform")
INSTALLED_NAME = "kiv-tcp-conform"

# For the tests only: the command run for one program instead of this
# package's kit (a stand-in that honours the kit's JSON and exit status).
KIT_ENV = "KIV_CONFORM_GRADE_KIT"

# Runs of one program side by side: the kit runs a program's clean runs,
# then the runs steered from them, at most 5 in a step (the client's). Runs
# mostly wait on the program's periods: twenty students' programs, 15 at a
# time on 15 cores, took 44 s with 8 against 57 s with the kit's default 4,
# for a longest program of 43 s.
CASE_JOBS = 8

# How long a kit has to end its cases and clean up after SIGTERM before
# its whole process group is killed.
STOP_GRACE_S = 15.0


def prog() -> str:
    return os.environ.get("KIV_CONFORM_PROG") or "kiv-tcp-conform"


def _level(text: str) -> str:
    if text not in ("2", "3", "4"):
        raise argparse.ArgumentTypeError("the kit checks levels 2, 3 and 4: %r" % text)
    return text


def _speed(text: str) -> str:
    if text != "auto":
        _positive(text)
    return text


def grade_parser() -> argparse.ArgumentParser:
    ap = argparse.ArgumentParser(
        prog=prog() + " grade",
        description="Check every student's client and server with the kit, many programs at a time, and write "
                    "into OUT one JSON result per student and role (OUT/results/), a gradebook (OUT/gradebook.csv), "
                    "a JUnit XML file per student (OUT/junit/) and a summary (OUT/summary.txt). DIR holds one "
                    "folder per student with an executable `client` and/or `server`.")
    ap.add_argument("dir", metavar="DIR", help="the class: one folder per student")
    ap.add_argument("--out", required=True, metavar="OUT", help="output folder (e.g. out/grade)")
    ap.add_argument("--jobs", type=_positive, default=default_jobs(), metavar="N",
                    help="programs checked at a time (default: the cores this process may use, here %(default)s)")
    ap.add_argument("--plan", action="store_true",
                    help="print one shell command per student and role (for GNU parallel or a job array) instead "
                         "of running them, and write only OUT/class.json (removing earlier results of those "
                         "programs); `%s merge OUT` then makes the gradebook"
                         % prog())
    kit = ap.add_argument_group("the kit's options, the same for every program")
    kit.add_argument("--level", type=_level, metavar="N", help="the level the programs were built for (kit default 4)")
    kit.add_argument("--period", metavar="D", help="their period (kit default 5s)")
    kit.add_argument("--speed", type=_speed, metavar="auto|N", help="acceleration (kit default auto)")
    kit.add_argument("--cases", metavar="LIST", help="only these cases")
    kit.add_argument("--strict-traces", action="store_true", help="every line printed must be a catalogued one")
    kit.add_argument("--max-time", metavar="D", help="time bound of each case")
    kit.add_argument("--require-isolation", action="store_true",
                     help="refuse to grade where the cage is weaker than it should be (the kit's option)")
    kit.add_argument("--case-jobs", type=_positive, default=CASE_JOBS, metavar="N",
                     help="runs of one program side by side (the kit's --jobs; default %(default)s: every run of "
                          "a program's step at once, as they mostly wait on its periods)")
    kit.add_argument("--keep", action="store_true",
                     help="keep each case's capture and output under OUT/keep/KEY/ROLE (the kit's --keep)")
    return ap


def merge_parser() -> argparse.ArgumentParser:
    ap = argparse.ArgumentParser(
        prog=prog() + " merge",
        description="Make the gradebook, the JUnit files and the summary from the results found in OUT/results/ "
                    "(as written by `%s grade` or the commands of its --plan); say which students have no result "
                    "and refuse results of another kit version or other settings." % prog())
    ap.add_argument("out", metavar="OUT", help="the grading's output folder")
    return ap


def kit_options(args: argparse.Namespace) -> list[str]:
    """The options every program's kit run gets, as the kit spells them."""
    opts: list[str] = []
    for name in ("level", "period", "speed", "cases", "max_time"):
        value = getattr(args, name)
        if value is not None:
            opts += ["--" + name.replace("_", "-"), value]
    if args.strict_traces:
        opts.append("--strict-traces")
    if args.require_isolation:
        opts.append("--require-isolation")
    opts += ["--jobs", str(args.case_jobs)]
    return opts


# ---------------------------------------------------------------- the class

def why_not_a_program(path: str) -> str:
    """Why the file at path cannot be started as a program ("" when it can):
    checked before any run, so that the gradebook says it in plain words."""
    try:
        st = os.stat(path)
    except FileNotFoundError:
        return "%s is a link to nothing" % os.path.basename(path)
    except OSError as e:
        return "%s cannot be read (%s)" % (os.path.basename(path), e.strerror)
    role = os.path.basename(path)
    if not os.path.isfile(path):
        return "%s is not a file" % role
    if not os.access(path, os.X_OK):
        return "%s is not executable (mode %03o)" % (role, st.st_mode & 0o777)
    try:
        with open(path, "rb") as f:
            head = f.read(4)
    except OSError as e:
        return "%s cannot be read (%s)" % (role, e.strerror)
    if not head:
        return "%s is empty" % role
    if head != b"\x7fELF" and not head.startswith(b"#!"):
        return "%s is not a program (neither an ELF executable nor a script starting with #!)" % role
    return ""


def scan(class_dir: str) -> tuple[list[Student], list[str]]:
    """One student per folder of the class (hidden folders aside); a file
    beside the folders is said, not graded."""
    students, said = [], []
    for name in sorted(os.listdir(class_dir)):
        folder = os.path.join(class_dir, name)
        if name.startswith("."):
            continue
        if not os.path.isdir(folder):
            said.append("%s is not a folder: not a student" % gb.shown(name))
            continue
        s = Student(name, gb.key_of(name), folder)
        for role in ROLES:
            path = os.path.join(folder, role)
            if not os.path.lexists(path):
                continue
            why = why_not_a_program(path)
            if why:
                s.problems[role] = why
            else:
                s.programs[role] = path
        students.append(s)
    keys = [s.key for s in students]
    if len(set(keys)) != len(keys):  # only by a hash collision of two odd names
        raise OSError("two student folders map to the same output name")
    return students, said


# ---------------------------------------------------------------- the runs

@dataclass
class Job:
    student: Student
    role: str
    json_path: str
    log_path: str
    argv: list[str]


@dataclass
class Outcome:
    job: Job
    status: int | None  # exit status; None when it could not start
    wall_s: float
    error: str = ""


def kit_prefix(plan: bool) -> list[str]:
    """The kit's command. Here: this package's entry under this interpreter.
    In a plan, for other hosts: the checkout's scripts/conform when this is
    a checkout, else the installed command by name."""
    stand_in = os.environ.get(KIT_ENV)
    if stand_in:
        return [stand_in]
    if plan:
        if os.access(CHECKOUT_SCRIPT, os.X_OK):
            return [CHECKOUT_SCRIPT]
        return [INSTALLED_NAME] if shutil.which(INSTALLED_NAME) else [ENTRY]
    return [sys.executable, ENTRY]


def jobs_of(students: list[Student], out: str, options: list[str], keep: bool, plan: bool) -> list[Job]:
    jobs = []
    for s in students:
        for role in ROLES:
            if role not in s.programs:
                continue
            path = gb.result_path(out, s.key, role)
            # The kit holds the program to the student's own folder.
            argv = kit_prefix(plan) + [role, s.programs[role], "--folder", s.folder, "--json", path] + options
            if keep:
                argv += ["--keep", os.path.join(out, "keep", s.key, role)]
            jobs.append(Job(s, role, path, os.path.join(out, "logs", "%s-%s.log" % (s.key, role)), argv))
    return jobs


def plan_line(job: Job) -> str:
    """A line a shell runs as it is: the result's and the log's folders made
    first (a host of a batch runner starts with none), the kit's output into
    the log, as a grading here writes it."""
    return "mkdir -p -- %s %s && %s > %s 2>&1" % (
        shlex.quote(os.path.dirname(job.json_path)), shlex.quote(os.path.dirname(job.log_path)),
        shlex.join(job.argv), shlex.quote(job.log_path))


def _die_with_parent(parent: int) -> None:
    """In the kit's process before it runs: SIGTERM it when the thread that
    started it ends (this process killed, even by SIGKILL), so that the kit
    ends its cases and cleans up after itself. A parent gone already (killed
    between the fork and here) sends nothing: the kit does not start."""
    try:
        import ctypes
        ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        pass
    if os.getppid() != parent:
        os._exit(1)


def _verdict(o: Outcome) -> str:
    """What the progress line says of one finished program."""
    if o.error:
        return "not graded (%s)" % o.error
    try:
        with open(o.job.json_path, encoding="utf-8") as f:
            doc = json.load(f)
        if doc.get("error") == gb.INTERRUPTED:
            return "interrupted"
        if doc.get("error"):
            return "could not run"
        n = doc.get("summary") or {}
        return "%s (%s pass, %s fail, %s note)" % ("fail" if n.get("fail") else "pass", n.get("pass", 0),
                                                   n.get("fail", 0), n.get("note", 0))
    except (OSError, ValueError, AttributeError):
        return "no readable result"


class BadOptions(Exception):
    pass


def execute(jobs: list[Job], slots: int, progress: Progress) -> list[Outcome]:
    """Runs every job, `slots` at a time. Each kit is started by the worker
    thread that waits for it (the parent-death signal follows the thread
    that started a child), in a process group of its own, so that a stop
    reaches the kit and whatever it left."""
    live = batch.Live()
    me = os.getpid()

    def attempt(job: Job) -> Outcome | None:
        t0 = time.monotonic()
        try:
            os.makedirs(os.path.dirname(job.json_path), exist_ok=True)
            with open(job.log_path, "wb") as log:
                status = live.run(job, job.argv, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                  start_new_session=True, preexec_fn=lambda: _die_with_parent(me))
        except OSError as e:
            return Outcome(job, None, time.monotonic() - t0, "the kit could not start: %s" % e)
        if status is None:
            return None
        o = Outcome(job, status, time.monotonic() - t0)
        if status == 2:
            o.error = "the kit refused the options"
        elif status not in (0, 1):
            o.error = "the kit ended with status %d" % status if status > 0 else \
                "the kit was killed by signal %d" % -status
        elif not os.path.isfile(job.json_path):
            o.error = "the kit ended with status %d without writing %s" % (status, job.json_path)
        return o

    def stop() -> None:
        stopped = live.stop()
        for p in stopped:
            try:
                p.terminate()
            except OSError:
                pass
        deadline = time.monotonic() + STOP_GRACE_S
        for p in stopped:
            try:
                p.wait(timeout=max(0.1, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                pass
        for p in stopped:
            # A kit that did not stop in time, with what its group holds
            # (only while it lives: its number is then its group's alone).
            if p.poll() is None:
                try:
                    os.killpg(p.pid, signal.SIGKILL)
                except OSError:
                    pass
        for job in stopped.values():
            # A kit stopped midway writes a result that says so: it is no
            # grade, and merge must name the student as missing.
            try:
                os.unlink(job.json_path)
            except OSError:
                pass

    def take(o: Outcome) -> None:
        if o.status == 2:
            progress.close()
            raise BadOptions("%s: the kit refused the options of %s:\n%s" % (
                prog() + " grade", escape.text(shlex.join(o.job.argv), None), escape.lines(log_tail(o.job.log_path))))
        if o.error:
            # The end of the kit's log may hold a program's output (a
            # traceback's message): escaped, line by line.
            tail = escape.lines(log_tail(o.job.log_path))
            progress.say("%s grade: %s %s not graded: %s\n  its command: %s\n  its output (%s) ends:%s" % (
                prog(), gb.shown(o.job.student.name), o.job.role, escape.text(o.error),
                escape.text(shlex.join(o.job.argv), None), gb.shown(o.job.log_path), "\n" + tail if tail else
                " (nothing)"))
        progress.finished(escape.text("%s %s: %s in %.1f s" % (gb.shown(o.job.student.name), o.job.role,
                                                               _verdict(o), o.wall_s)))

    return batch.run_all(jobs, slots, attempt, lambda job, why: Outcome(job, None, 0.0, why), take, stop, progress)


def _remove_old(jobs: list[Job]) -> None:
    """A program that fails to give a result this time must not leave an
    earlier one behind."""
    for job in jobs:
        if os.path.exists(job.json_path):
            os.unlink(job.json_path)


def _count(n: int, word: str) -> str:
    return "%d %s%s" % (n, word, "" if n == 1 else "s")


def grade_main(argv: list[str] | None = None) -> int:
    args = grade_parser().parse_args(argv)
    me = prog() + " grade"
    class_dir = os.path.abspath(args.dir)
    out = os.path.abspath(args.out)
    if not os.path.isdir(class_dir):
        print("%s: %s is not a folder" % (me, gb.shown(args.dir)), file=sys.stderr)
        return 2
    if out == class_dir or out.startswith(class_dir + os.sep):
        print("%s: OUT must lie outside the class folder %s" % (me, gb.shown(class_dir)), file=sys.stderr)
        return 2
    try:
        students, said = scan(class_dir)
    except OSError as e:
        print("%s: %s" % (me, e), file=sys.stderr)
        return 1
    for line in said:
        print("%s: %s" % (me, line), file=sys.stderr)
    if not students:
        print("%s: no student folder in %s" % (me, gb.shown(class_dir)), file=sys.stderr)
        return 1
    options = kit_options(args)
    # The kit's own reading of its options, before any run: a refusal
    # (exit 2, the option named) comes once, not once per program.
    from . import cli
    from .cases import CASES
    cli.build_parser().parse_args(["client", class_dir] + options)
    if args.cases:
        known = {c.name for c in CASES} | {c.run for c in CASES}
        unknown = [n for n in (x.strip() for x in args.cases.split(",")) if n not in known]
        if unknown:
            grade_parser().error("--cases: no case %r" % unknown[0])
    jobs = jobs_of(students, out, options, args.keep, args.plan)
    try:
        os.makedirs(out if args.plan else os.path.join(out, "logs"), exist_ok=True)
        gb.write_manifest(out, class_dir, students, options)
        _remove_old(jobs)
    except OSError as e:
        print("%s: %s" % (me, e), file=sys.stderr)
        return 1
    for s in students:
        for role, why in s.problems.items():
            print("%s: %s %s cannot run: %s" % (me, gb.shown(s.name), role, escape.text(why)), file=sys.stderr)
        if not s.programs and not s.problems:
            print("%s: %s: no client or server in the folder" % (me, gb.shown(s.name)), file=sys.stderr)

    if args.plan:
        if jobs and jobs[0].argv[0] == CHECKOUT_SCRIPT:
            print("%s: each line runs %s, which builds the side program at its first use on a host (one "
                  "build per checkout, under a lock in its build/; the lines started with it wait)" % (
                      me, CHECKOUT_SCRIPT), file=sys.stderr)
        for job in jobs:
            if any(c in word for word in job.argv for c in "\n\r"):
                # A line end inside a quoted word would split the plan's
                # line in two for a batch runner that reads lines.
                print("%s: %s %s is left out of the plan: its name holds a line end (grade it here; merge "
                      "names it as missing)" % (me, gb.shown(job.student.name), job.role), file=sys.stderr)
                continue
            # Bytes as the file system has them: a name need not be UTF-8.
            sys.stdout.buffer.write(os.fsencode(plan_line(job)) + b"\n")
        return 0

    slots = min(args.jobs, len(jobs)) or 1
    print("%s: %s, %s, %d at a time, into %s" % (me, _count(len(students), "student"), _count(len(jobs), "program"),
                                                 slots, out), file=sys.stderr)
    start = time.monotonic()
    try:
        with batch.stops_as_flag():
            outcomes = execute(jobs, slots, Progress(len(jobs), "programs"))
    except BadOptions as e:
        print(e, file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        print("%s: interrupted; `%s merge %s` makes the gradebook of the programs graded so far" % (
            me, prog(), shlex.quote(out)), file=sys.stderr)
        return 130
    except SystemExit as e:
        print("%s: stopped by a signal; `%s merge %s` makes the gradebook of the programs graded so far" % (
            me, prog(), shlex.quote(out)), file=sys.stderr)
        return int(e.code)
    wall = time.monotonic() - start

    timing = {"made_by": "grade", "programs": len(jobs), "students": len(students), "jobs": slots,
              "wall_s": round(wall, 3), "hosts": [socket.gethostname()]}
    if outcomes:
        longest = max(outcomes, key=lambda o: o.wall_s)
        timing.update({"longest_program": "%s %s" % (gb.shown(longest.job.student.name), longest.job.role),
                       "longest_program_s": round(longest.wall_s, 3),
                       "wall_over_longest_program": round(wall / longest.wall_s, 3) if longest.wall_s else None,
                       "mean_program_s": round(sum(o.wall_s for o in outcomes) / len(outcomes), 3),
                       "wall_per_program_s": round(wall / len(outcomes), 3),
                       "program_walls": [{"student": gb.shown(o.job.student.name), "role": o.job.role,
                                          "status": o.status, "wall_s": round(o.wall_s, 3)} for o in outcomes]})
    _write_timing(out, timing)
    status = merge(out, me)
    if outcomes:
        print("%s: %s in %.1f s with %d at a time; longest %.1f s (%s): wall / longest = %s" % (
            me, _count(len(jobs), "program"), wall, slots, timing["longest_program_s"], timing["longest_program"],
            timing["wall_over_longest_program"]), file=sys.stderr)
    if any(o.error for o in outcomes):
        status = 1
    return status


def _write_timing(out: str, timing: dict) -> None:
    path = os.path.join(out, "grade.json")
    with open(path + ".tmp", "w", encoding="utf-8") as f:
        json.dump(timing, f, indent=2)
        f.write("\n")
    os.replace(path + ".tmp", path)


def timing_of_results(book: gb.Book) -> dict:
    """grade.json for results made elsewhere (a plan's lines): from each
    result's own wall, end and host. The wall is the span from the first
    program's start to the last one's end, as their hosts' clocks tell."""
    walls = []
    for s in book.students:
        for role in ROLES:
            doc = book.results[(s.key, role)].seen
            if doc and isinstance(doc.get("wall_s"), (int, float)):
                walls.append({"student": gb.shown(s.name), "role": role, "host": str(doc.get("host") or ""),
                              "wall_s": round(doc["wall_s"], 3), "ended_at": doc.get("ended_at")})
    hosts: dict = {}
    for w in walls:
        h = hosts.setdefault(w["host"], {"programs": 0, "busy_s": 0.0})
        h["programs"] += 1
        h["busy_s"] = round(h["busy_s"] + w["wall_s"], 3)
    timing: dict = {"made_by": "merge", "programs": len(walls), "students": len(book.students),
                    "hosts": sorted(hosts), "per_host": hosts}
    ends = [(w["ended_at"], w["wall_s"]) for w in walls if isinstance(w["ended_at"], (int, float))]
    if ends:
        timing["wall_s"] = round(max(e for e, _ in ends) - min(e - d for e, d in ends), 3)
    if walls:
        longest = max(walls, key=lambda w: w["wall_s"])
        timing.update({"longest_program": "%s %s" % (longest["student"], longest["role"]),
                       "longest_program_s": longest["wall_s"],
                       "mean_program_s": round(sum(w["wall_s"] for w in walls) / len(walls), 3),
                       "program_walls": [{k: v for k, v in w.items() if k != "ended_at"} for w in walls]})
        if timing.get("wall_s") and longest["wall_s"]:
            timing["wall_over_longest_program"] = round(timing["wall_s"] / longest["wall_s"], 3)
    return timing


def _grade_timing_current(out: str) -> bool:
    """Whether OUT/grade.json is a grading's own, written after every result
    OUT holds (its clock is exact; merge keeps it)."""
    path = os.path.join(out, "grade.json")
    try:
        with open(path, encoding="utf-8") as f:
            if json.load(f).get("made_by") != "grade":
                return False
        made = os.stat(path).st_mtime
    except (OSError, ValueError, AttributeError):
        return False
    for d, _, files in os.walk(os.path.join(out, "results")):
        if any(os.stat(os.path.join(d, f)).st_mtime > made for f in files if f.endswith(".json")):
            return False
    return True


def merge(out: str, me: str, timing: bool = False) -> int:
    """The gradebook of what OUT holds; 1 when a program found has no
    accepted result. With timing, grade.json too, from the results' own
    figures (unless a grading here wrote it after them)."""
    book = gb.collect(out)
    for note in book.notes:
        print("%s: %s" % (me, escape.text(note)), file=sys.stderr)
    try:
        written = gb.write_all(out, book)
        if timing and not _grade_timing_current(out):
            _write_timing(out, timing_of_results(book))
            written.append(os.path.join(out, "grade.json"))
    except OSError as e:
        print("%s: %s" % (me, e), file=sys.stderr)
        return 1
    sys.stdout.write(gb.summary(book))
    missing = [s for s in book.students if any(book.results[(s.key, r)].state == gb.MISSING for r in ROLES)]
    refused = [(s, r) for s in book.students for r in ROLES if book.results[(s.key, r)].state == gb.REFUSED]
    if missing:
        print("%s: %d student%s without a result: %s" % (
            me, len(missing), "s" if len(missing) > 1 else "", ", ".join(
                "%s (%s)" % (gb.shown(s.name), " and ".join(r for r in ROLES if book.results[(s.key, r)].state
                                                            == gb.MISSING)) for s in missing)), file=sys.stderr)
        for s in missing:
            for r in ROLES:
                rr = book.results[(s.key, r)]
                if rr.state == gb.MISSING and rr.seen is not None:  # a result that is no grade: say why
                    print("%s: %s %s: %s" % (me, gb.shown(s.name), r, rr.why), file=sys.stderr)
    for s, r in refused:
        print("%s: %s %s refused: %s" % (me, gb.shown(s.name), r, escape.text(book.results[(s.key, r)].why)),
              file=sys.stderr)
    weaker = gb.weaker_isolation(book)
    if weaker:
        print("%s: %s made with weaker isolation:" % (me, _count(len(weaker), "result")), file=sys.stderr)
        for s, r, host, what in weaker:
            print("  %s %s%s: %s" % (gb.shown(s.name), r, " (on %s)" % host if host else "", "; ".join(what)),
                  file=sys.stderr)
    print("%s: %s in %s" % (me, _count(len(book.students), "student"), " ".join(written)), file=sys.stderr)
    return 0 if book.complete else 1


def merge_main(argv: list[str] | None = None) -> int:
    args = merge_parser().parse_args(argv)
    out = os.path.abspath(args.out)
    if not os.path.isdir(out):
        print("%s merge: %s is not a folder" % (prog(), gb.shown(args.out)), file=sys.stderr)
        return 1
    return merge(out, prog() + " merge", timing=True)


def main(argv: list[str]) -> int:
    """`grade ...` or `merge ...`, as the kit's command passes them on."""
    return grade_main(argv[1:]) if argv[0] == "grade" else merge_main(argv[1:])
