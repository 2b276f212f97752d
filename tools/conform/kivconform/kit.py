"""Running the kit: the speed (a probe of the program's period under
acceleration), the runs each case needs (the clean runs first, then the runs
steered from them), each in a network namespace of its own, and the
verdicts. A case that fails a time bound under acceleration is judged again
at x1; a run whose steering missed its aim is run once more."""

from __future__ import annotations

import importlib
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field

from . import cases as casetable
from . import KIT, accel, cgroups, checks, observe, sandbox
from .observe import Observation, decode, load

PACKAGE_PARENT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
REPO = os.path.normpath(os.path.join(PACKAGE_PARENT, "..", ".."))
MIN_REAL_PERIOD = 0.05
AUTO_SPEED = 20
STOP_POLL_S = 0.1  # how soon a run under way sees a stop
# The reference's period against the program's: its SYN-ACK copies (as the
# server) and its rounds (as the client) then never fall on the instant a
# round of the program ends, so the datagrams a run steers by number are the
# same in every run.
REF_FACTOR = {"client": 2.5, "server": 1.5}


@dataclass
class Settings:
    role: str
    program: str
    level: int = 4
    period_us: int = 5000000
    speed: str = "auto"
    cases: list[str] | None = None
    strict: bool = False
    keep: str | None = None
    jobs: int = 4
    max_time: float | None = None
    side: str | None = None
    traces_md: str | None = None
    folder: str | None = None        # the student's own folder (default: the program's)
    require_isolation: bool = False  # refuse to run where the cage is weaker than it should be


@dataclass
class Outcome:
    settings: Settings
    speed_used: int = 1
    speed_note: str = ""
    isolation: list[str] = field(default_factory=list)
    weaker: list[str] = field(default_factory=list)
    results: list[dict] = field(default_factory=list)
    error: str | None = None
    max_time: float = 0.0
    could_not_run: bool = False
    faults: dict = field(default_factory=dict)  # run -> the fault of the whole run, with where it happened


def find_side(explicit: str | None) -> str | None:
    for p in [explicit, os.environ.get("KIV_LAB_SIDE"),
              os.path.normpath(os.path.join(PACKAGE_PARENT, "..", "..", "..", "..", "lib", "kiv-tcp", "kiv-lab-side")),
              os.path.join(REPO, "build", "demo", "kiv-lab-side"), os.path.join(REPO, "build", "default", "kiv-lab-side")]:
        if p and os.path.isfile(p) and os.access(p, os.X_OK):
            return os.path.abspath(p)
    return None


def find_traces_md() -> str | None:
    for p in [os.path.join(REPO, "docs", "traces.md"),
              os.path.normpath(os.path.join(PACKAGE_PARENT, "..", "..", "..", "doc", "kiv-tcp", "docs", "traces.md"))]:
        if os.path.isfile(p):
            return p
    return None


@dataclass
class StopRequest:
    """A stop asked for by a signal (Ctrl-C, SIGTERM when the grading that
    started the kit died, SIGHUP). The handler only sets this field: an
    exception raised from a handler could land inside a lock that the
    thread pool's threads then wait for forever. The waits look at it."""
    signum: int = 0


class Runner:
    def __init__(self, s: Settings, out: Outcome, workdir: str, iso: dict, prog: sandbox.Program,
                 stop: StopRequest):
        self.s, self.out, self.workdir, self.stop = s, out, workdir, stop
        self.have, self.layout, self.prog = iso["have"], iso["layout"], prog
        self.count = 0
        self.children: set[subprocess.Popen] = set()
        self.lock = threading.Lock()  # children and stopping, shared by the pool's threads
        self.stopping = False
        self.sanitized = sandbox.is_sanitized(prog.path)
        self.use_uid = sandbox.uid_per_run(self.have)
        # Each run by its name and speed (None: not made, or its steering
        # missed), and why a run was not made.
        self.observed: dict[tuple[str, int], Observation | None] = {}
        self.why_not: dict[tuple[str, int], str] = {}

    def period_s(self) -> float:
        return self.s.period_us / 1e6

    def run(self, name: str, speed: int, steer: dict, probe_time: float | None = None) -> Observation | None:
        with self.lock:
            self.count += 1
            n = self.count
        d = os.path.join(self.workdir, "%s-x%d-%d" % (name, speed, n))
        os.makedirs(d)
        os.chmod(d, 0o755)
        T_real = self.period_s() / speed
        job = {"dir": d, "role": self.s.role, "program": vars(self.prog), "level": self.s.level,
               "period_us": self.s.period_us, "speed": speed, "side": self.s.side,
               "ref_period_s": REF_FACTOR[self.s.role] * T_real,
               "drop": ",".join(str(n) for n in steer.get("drop", [])) or None,
               "delays": steer.get("delays", []), "input": casetable.input_of(name, self.s.role).hex(),
               "max_time": self.out.max_time if probe_time is None else probe_time + 5,
               "cpu_seconds": int(max(10, 2 * self.out.max_time)), "have": self.have,
               "uid": None, "sanitized": self.sanitized, "layout": cgroups.layout_to_json(self.layout),
               "cgroup_name": "%s-%d-%d" % (cgroups.PREFIX, os.getpid(), n),
               "occupy": name == "occupied", "stranger": name == "stranger", "repeat_syn": name == "syn_repeat",
               "probe": probe_time is not None, "probe_time": probe_time or 0,
               "reference": probe_time is None}
        if name == "occupied":
            job["max_time"] = min(job["max_time"], 3 * T_real + 3)
        # The run's own uid, held until its processes are gone.
        lease = sandbox.lease_uid(lambda: bool(self.stop.signum or self.stopping)) if self.use_uid else None
        if self.use_uid and lease is None:
            return None
        try:
            job["uid"] = lease.uid if lease is not None else None
            return self._run_job(job, probe_time)
        finally:
            cgroups.remove_run(self.layout, job["cgroup_name"])
            if lease is not None:
                lease.release()

    def _run_job(self, job: dict, probe_time: float | None) -> Observation | None:
        d, speed = job["dir"], job["speed"]
        with open(os.path.join(d, "job.json"), "w") as f:
            json.dump(job, f, indent=1, sort_keys=True)
        ns = ["unshare", "-n", "--"] if self.have["root"] else ["unshare", "-rn", "--"]
        code = ("import sys; sys.path.insert(0, %r); from kivconform import worker; "
                "sys.exit(worker.main(sys.argv[1:]))" % PACKAGE_PARENT)
        with self.lock:  # a run starts before the stop, and is ended by it, or never
            if self.stopping or self.stop.signum:
                return None
            with open(os.path.join(d, "worker.log"), "wb") as log:
                p = subprocess.Popen(ns + [sys.executable, "-c", code, os.path.join(d, "job.json")],
                                     stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
            self.children.add(p)
        try:
            deadline = time.monotonic() + job["max_time"] + 30
            while True:
                try:
                    p.wait(timeout=STOP_POLL_S)
                    break
                except subprocess.TimeoutExpired:
                    if self.stop.signum or time.monotonic() > deadline:
                        _killpg(p)
                        break
        finally:
            with self.lock:
                self.children.discard(p)
        if self.stop.signum:
            return None
        if not os.path.exists(os.path.join(d, "result.json")):
            with open(os.path.join(d, "worker.log"), "rb") as f:
                why = f.read().decode("utf-8", "replace").strip().splitlines()
            self.out.error = self.out.error or ("a run could not be made: " + (why[-1] if why else "no reason given"))
            return None
        obs = load(d, self.s.role, speed, self.period_s())
        if probe_time is None:
            obs.late = _late_arrivals(self.s, obs)
        return obs

    def check_stop(self) -> None:
        """Ends the kit's work by the interrupted path once a stop was asked."""
        if self.stop.signum:
            raise KeyboardInterrupt

    def stop_all(self) -> None:
        with self.lock:
            self.stopping = True
            children = list(self.children)
        for p in children:
            _killpg(p)

    def run_cases(self, cases: list[casetable.Case], speed: int) -> None:
        """The runs the cases need, each once: the clean runs first, then
        the runs steered from them."""
        names: list[str] = []
        for c in cases:
            for rn in (casetable.base_of(c.run), c.run):
                if rn and rn not in names:
                    names.append(rn)
        self._run_all([n for n in names if casetable.base_of(n) is None], speed)
        self._run_all([n for n in names if casetable.base_of(n) is not None], speed)

    def _run_all(self, names: list[str], speed: int) -> None:
        self.check_stop()
        # Upon a stop, the runs under way end within STOP_POLL_S and the
        # queued ones return at once, unstarted.
        with ThreadPoolExecutor(max_workers=max(1, self.s.jobs)) as pool:
            for name, obs in pool.map(lambda name: self._run_steered(name, speed), names):
                self.observed[(name, speed)] = obs
        self.check_stop()

    def _run_steered(self, name: str, speed: int) -> tuple[str, Observation | None]:
        base_name = casetable.base_of(name)
        base = self.observed.get((base_name, speed)) if base_name else None
        steer, why = casetable.steering(name, self.s.role, base, self.period_s() / speed)
        if steer is None:
            self.why_not[(name, speed)] = why
            return name, None
        # Once more when the steering missed its aim, or the machine's
        # timing made the reference's own PDUs late (never the program's);
        # a run still late is judged, its failures then not reached.
        obs, held = None, False
        for _attempt in range(2):
            obs = self.run(name, speed, steer)
            if obs is None:
                return name, None
            held, why = casetable.steering_held(steer, obs)
            if not held:
                self.why_not[(name, speed)] = why
            elif not obs.late:
                break
        return name, obs if held else None

    def judge(self, c: casetable.Case, speed: int) -> dict:
        """The row of a case, from its run at the speed."""
        s = self.s
        obs = self.observed.get((c.run, speed))
        ctx = dict(c.ctx, level=s.level, traces_md=s.traces_md,
                   messages=checks.messages_of(casetable.input_of(c.run, s.role)))
        row = {"name": c.name, "bytes": None, "seconds": 0.0, "run": c.run, "folder": None}
        if obs is None:
            why = self.why_not.get((c.run, speed), "the run could not be made")
            row.update(verdict="not reached", expected="", seen=why)
            return row
        row["folder"] = obs.dir
        res = obs.result
        row["seconds"] = round((res.get("ended") or 0) - (res.get("started") or 0), 2) if res.get("started") else 0.0
        if res.get("error"):
            self.out.could_not_run = True
            row.update(verdict="not reached", expected="", seen=res["error"])
            return row
        fault = _run_fault(obs, s.role, c.run)
        unreadable = False
        try:
            v = c.check(obs, ctx)
        except Exception as e:  # noqa: BLE001
            # Whatever the program printed or sent, a check that cannot read
            # it fails its case, saying why; the other cases are judged.
            v = checks.fail(c.name, "the kit could not judge this output: %s: %s" % (type(e).__name__, e))
            unreadable = True
        if fault:
            v = checks.fail(v.expected, fault)
            self.out.faults.setdefault(c.run, fault + _where(obs))
        elif v.verdict == "fail" and obs.late and not unreadable:
            # Only the reference's lateness is the machine's: the program's
            # own late PDUs are never counted, so they never excuse.
            v = checks.not_reached(v.expected, "%d unscripted late PDU(s) of the reference (the machine's timing), "
                                   "in two runs" % obs.late)
        row.update(verdict=v.verdict, expected=v.expected, seen=v.seen, bytes=v.bytes, timing=v.timing)
        return row


def _killpg(p: subprocess.Popen) -> None:
    try:
        os.killpg(p.pid, signal.SIGKILL)
    except OSError:
        pass
    try:
        p.wait(timeout=5)
    except subprocess.TimeoutExpired:
        pass


def _remove(path: str) -> None:
    """Removes the working folder. A killed run's capture and reference end a
    moment after the kill (their parent's death reaches them), and may still
    write there meanwhile: tried again for a few seconds."""
    until = time.monotonic() + 5
    while True:
        shutil.rmtree(path, ignore_errors=True)
        if not os.path.lexists(path) or time.monotonic() > until:
            return
        time.sleep(0.1)


def _probe(r: Runner, N: int) -> tuple[bool, str]:
    """Whether the program keeps its period under xN, from the gaps between
    the periodic sends it is seen making (SYNs of the client, SYN-ACK copies
    of the server, a resend of data at levels 2 and 3): each must be a whole
    number of periods of its time, and one at least shorter than N periods,
    which is how far apart a program whose waits ignore the acceleration
    sends. The program's own loss layer drops some sends: a gap of several
    periods is one of whole periods too, and a probe that saw too little to
    judge is made once more, three times as long."""
    T_real = r.period_s() / N
    tol = max(0.15 * T_real, 0.03)
    for periods in (4.6, 13.6):
        obs = r.run("probe", N, {}, probe_time=periods * T_real + 0.3)
        if obs is None:
            return False, "the probe could not run"
        times: list[float] = []
        for sent in obs.prog:
            # Copies sent together are one send (a server's first SYN-ACK
            # and its copy leave at once).
            if not times or sent.time - times[-1] > tol:
                times.append(sent.time)
        gaps = [b - a for a, b in zip(times, times[1:])]
        for g in gaps:
            k = round(g / T_real)
            if abs(g - k * T_real) > tol:
                return False, "a gap of %.0f ms between its periodic sends, where x%d makes a period %.0f ms" % (
                    g * 1000, N, T_real * 1000)
        if any(round(g / T_real) < N for g in gaps):
            return True, ""
    if gaps:
        return False, "its periodic sends came %d periods of x%d apart or more, as if its waits ignored it" % (
            min(round(g / T_real) for g in gaps), N)
    return False, "it sent %d periodic datagram%s in %.1fs, where %d periods of x%d had passed" % (
        len(times), "" if len(times) == 1 else "s", periods * T_real, int(periods), N)


def _run_fault(obs: Observation, role: str, run: str) -> str | None:
    """A fault of the whole run, said in every case of it."""
    r = obs.result
    if r.get("error"):
        return None
    if r.get("flood"):
        return "its output passed %d MiB: stopped (an output flood)" % (sandbox.OUTPUT_LIMIT >> 20)
    if r.get("datagram_flood"):
        return "its datagrams passed the capture's bound (%d kB, %d datagrams): stopped (a datagram flood)" % (
            sandbox.CAPTURE_KB, observe.MAX_DATAGRAMS)
    if r.get("memory_limit"):
        return "its processes together passed the memory bound of %d MiB: killed" % (cgroups.MEMORY_LIMIT >> 20)
    if r.get("pids_limit"):
        return "it reached the limit of %d processes (forks without end)" % cgroups.PROCESS_LIMIT
    if r.get("ignored_sigint"):
        return "it ignored SIGINT: killed"
    sig = r.get("signal")
    if role == "server" and run != "occupied":
        if r.get("exit") is not None:
            return "the server ended by itself, exit status %s" % r["exit"]
        if sig not in (None, signal.SIGINT):
            return "it crashed (signal %d)" % sig
    else:
        if sig and not r.get("timed_out"):
            return "it crashed (signal %d)" % sig
        if r.get("timed_out") and run != "occupied":
            return "it did not end within %.1fs (a hang): killed" % (r["ended"] - r["started"] if r.get("ended") else 0)
    return None


def _where(obs: Observation) -> str:
    """Where a run's fault happened, for the gradebook's remarks: the
    message under way (data goes from the client to the server in either
    role) and an output cut in the middle of a line."""
    payloads = []
    for w in obs.wire:
        h = decode(w.raw) if w.sender == "client" else None
        if h is not None and h.kind == "DATA" and h.payload not in payloads:
            payloads.append(h.payload)
    said = " at message %d" % len(payloads) if payloads else " before its first message"
    if obs.stdout and not obs.stdout.endswith(b"\n"):
        said += ", and its output stops mid-line"
    return said


def _sibling(tool: str, package: str, module: str):
    """A module of a sibling tool (tools/TOOL/PACKAGE), its folder put on
    sys.path; None when it is not there or cannot be loaded (the kit works
    without it)."""
    d = os.path.normpath(os.path.join(PACKAGE_PARENT, "..", tool))
    if not os.path.isdir(os.path.join(d, package)):
        return None
    if d not in sys.path:
        sys.path.insert(0, d)
    try:
        return importlib.import_module("%s.%s" % (package, module))
    except Exception:  # noqa: BLE001
        return None


def _kivrun():
    return _sibling("model", "kivrun", "model")


def _write_model(model, s: Settings, obs: Observation, other_trace: str | None):
    """The run's model (kivrun, from the capture and the program's output)
    kept as model.json in the run's folder, or model.error saying why there
    is none (then None). A datagram flood is not modelled: its capture is
    bounded, but its model would cost the kit far more than its run."""
    if obs.result.get("datagram_flood"):
        with open(os.path.join(obs.dir, "model.error"), "w") as f:
            f.write("not modelled: a datagram flood\n")
        return None
    try:
        run = model.from_capture(capture=os.path.join(obs.dir, "capture.pcap"), side=s.role,
                                 stdout=os.path.join(obs.dir, "program.out"), other_trace=other_trace,
                                 level=s.level, period_s=s.period_us / 1e6 / obs.speed)
        with open(os.path.join(obs.dir, "model.json"), "w") as f:
            json.dump(model.to_json(run), f, indent=1, sort_keys=True)
        return run
    except Exception as e:  # noqa: BLE001
        with open(os.path.join(obs.dir, "model.error"), "w") as f:
            f.write("%s: %s\n" % (type(e).__name__, e))
        return None


def _late_arrivals(s: Settings, obs: Observation) -> int:
    """The reference's own unscripted late PDUs in the run (the machine's
    timing, as the run model counts them by their sender), with the run's
    model kept as model.json; 0 when the model cannot tell.

    The program's late PDUs are never counted: a program that holds its
    PDUs, on purpose or not, is at fault. Nor is an answer of the reference
    that left at once after the program's PDU it answers: it is late only
    against the program's round (its PDU sent at the end of its round, or a
    round cut short, as its own trace tells), never by the machine."""
    model = _kivrun()
    if model is None or not os.path.exists(os.path.join(obs.dir, "capture.pcap")):
        return 0
    other = os.path.join(obs.dir, "reference.out")
    run = _write_model(model, s, obs, other if os.path.exists(other) else None)
    if run is None:
        return 0
    reference = "server" if s.role == "client" else "client"
    at_once = max(0.1 * s.period_us / 1e6 / obs.speed, 0.03)  # in real seconds, as the capture's times
    by_id = {d.id: d for d in run.datagrams}
    late = 0
    for d in run.datagrams:
        if not d.late or d.sender != reference:
            continue
        a = by_id.get(d.answers) if d.answers else None
        if a is not None and a.left_at is not None and d.left_at is not None and d.left_at - a.left_at <= at_once:
            continue
        late += 1
    return late


def _write_models(s: Settings, observed: dict) -> None:
    """Each kept run's model, for the views that draw a failed case, where
    the run has none yet: made again without the reference's trace."""
    model = _kivrun()
    if model is None:
        return
    for obs in observed.values():
        if obs is None or not os.path.exists(os.path.join(obs.dir, "capture.pcap")) or \
                os.path.exists(os.path.join(obs.dir, "model.json")):
            continue
        _write_model(model, s, obs, None)


def _write_pages(s: Settings, observed: dict, rows: list[dict]) -> None:
    """A page to open in a browser (run.html) in the kept folder of each run
    with a failed case, titled with the cases it failed. A page that cannot
    be made is said in page.error there; the verdicts never depend on it."""
    _kivrun()  # the page reads the run through the run model
    runpage = _sibling("page", "kivpage", "runpage")
    if runpage is None:
        return
    speeds = {obs.dir: obs.speed for obs in observed.values() if obs is not None}
    failed: dict[str, list[str]] = {}
    for row in rows:
        if row["verdict"] == "fail" and row.get("folder") in speeds:
            failed.setdefault(row["folder"], []).append(row["name"])
    flooded = {obs.dir for obs in observed.values() if obs is not None and obs.result.get("datagram_flood")}
    for folder, names in failed.items():
        if folder in flooded:
            with open(os.path.join(folder, "page.error"), "w") as f:
                f.write("not drawn: a datagram flood\n")
            continue
        try:
            runpage.write_case_page(folder, s.role, "%s %s: failed: %s" % (KIT, s.role, "; ".join(names)),
                                    level=s.level, period_s=s.period_us / 1e6 / speeds[folder])
        except Exception as e:  # noqa: BLE001
            with open(os.path.join(folder, "page.error"), "w") as f:
                f.write("%s: %s\n" % (type(e).__name__, e))


def execute(s: Settings) -> Outcome:
    out = Outcome(s)
    iso = sandbox.detect()
    have = iso["have"]
    out.isolation, out.weaker = iso["isolation"], list(iso["weaker"])
    if not os.path.isfile(s.program) or not os.access(s.program, os.X_OK):
        out.error = "%s is not an executable file" % s.program
        return out
    prog, why = sandbox.resolve(s.program, s.folder)
    if prog is None:
        out.error = "it could not run: " + why
        out.could_not_run = True
        return out
    if s.require_isolation and iso["security"]:
        out.error = "refused (--require-isolation): " + "; ".join(iso["security"])
        return out
    s.side = find_side(s.side)
    if s.side is None:
        out.error = "the reference (kiv-lab-side) was not found: build it (cmake --build build/demo) or set KIV_LAB_SIDE"
        return out
    if not have["unshare"]:
        out.error = "unshare is missing (Debian: util-linux)"
        return out
    have["waits"] = accel.find_waits(s.side)
    s.traces_md = s.traces_md or find_traces_md()
    cgroups.remove_stale(iso["layout"])
    T = s.period_us / 1e6
    # The speed.
    max_speed = max(1, int(T / MIN_REAL_PERIOD + 1e-9))
    if s.speed == "auto":
        N = min(AUTO_SPEED, max_speed)
    else:
        N = int(s.speed)
    if N > 1 and not have["faketime"]:
        out.weaker.append("no libfaketime (Debian: faketime): run at x1")
        out.speed_note = "no libfaketime: x1"
        N = 1

    def finish_max(speed: int) -> float:
        return s.max_time if s.max_time else 60 * T / speed + 5

    # A stop is taken from before the working folder exists, so that no
    # stop leaves it behind.
    stop = StopRequest()
    old = {sig: signal.getsignal(sig) for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)}

    def on_signal(signum, _frame):
        stop.signum = signum

    for sig in old:
        signal.signal(sig, on_signal)
    workdir: str | None = None
    staging: str | None = None
    r: Runner | None = None
    try:
        workdir = s.keep or tempfile.mkdtemp(prefix="kiv-conform-")
        if s.keep:
            os.makedirs(workdir, exist_ok=True)
        os.chmod(workdir, 0o755)
        if sandbox.uid_per_run(have) and not sandbox.readable_by_others(prog):
            # The runs' uids cannot read it: they run a copy of its folder,
            # bound where the folder is, never the program as the kit's uid.
            staging = sandbox.stage_place(workdir)
            why = sandbox.stage(prog, os.path.join(staging, "program"))
            if why:
                out.error = "it could not run: it is not readable by other users, and a copy for its runs " \
                            "could not be made: " + why
                out.could_not_run = True
                return out
            out.isolation.append("a copy of its folder that its runs' uid can read (it is not readable by others)")
        r = Runner(s, out, workdir, iso, prog, stop)
        if r.sanitized and not iso["layout"].has("memory"):
            out.weaker.append("a sanitizer build: no address-space limit (it reserves terabytes), memory unbounded")
        out.max_time = finish_max(N)

        def cost(n: int) -> str:
            return "a run up to %.0fs instead of %.0fs at x%d" % (finish_max(1), finish_max(n), n)

        refused = accel.preload_refused(s.program) if N > 1 else None
        if refused and s.speed == "auto":
            out.speed_note = "%s takes no preloaded library, so libfaketime cannot reach its clock: run at x1, %s" % (
                refused, cost(N))
            N = 1
        elif refused:
            out.speed_note = "%s takes no preloaded library: its clock keeps real time, though x%d was asked" % (
                refused, N)
        elif N > 1 and not have.get("waits"):
            out.weaker.append("no waits library (%s, beside the side program): sem_clockwait, pthread_cond_clockwait, "
                              "sigtimedwait and the socket timeouts keep their real length" % accel.WAITS_LIB)
        if s.speed == "auto" and N > 1 and (s.role == "client" or s.level >= 4):
            follows, why = _probe(r, N)
            r.check_stop()
            if not follows:
                out.speed_note = "the program does not follow x%d (%s): run at x1, %s" % (N, why, cost(N))
                N = 1
        out.speed_used = N
        out.max_time = finish_max(N)
        selected = casetable.select(s.role, s.level, s.strict, s.cases)
        r.run_cases(selected, N)
        rows = [r.judge(c, N) for c in selected]
        again = [c for c, row in zip(selected, rows) if row["verdict"] == "fail" and row.get("timing") and N > 1]
        if again:
            out.max_time = finish_max(1)
            r.run_cases(again, 1)
            for i, c in enumerate(selected):
                if c in again:
                    row = r.judge(c, 1)
                    row["seen"] += " (judged at x1: it failed its time bound at x%d)" % N
                    rows[i] = row
        for row in rows:
            row.pop("timing", None)
        out.results = rows
        if s.keep:
            _write_models(s, r.observed)
            _write_pages(s, r.observed, rows)
            with open(os.path.join(workdir, "cases.json"), "w") as f:
                json.dump([{"name": x["name"], "verdict": x["verdict"], "folder": x["folder"]} for x in rows], f,
                          indent=1, sort_keys=True)
    except KeyboardInterrupt:
        out.error = "interrupted"
    finally:
        # A further stop during the clean-up only sets the request again:
        # the clean-up (a kill and a wait per run) is bounded.
        if r is not None:
            r.stop_all()
        for path in cgroups.run_cgroups(iso["layout"], os.getpid()):
            cgroups.remove_run(iso["layout"], os.path.basename(path))
        if workdir and not s.keep:
            _remove(workdir)
        if staging and os.path.exists(staging):
            _remove(staging)
        for sig, h in old.items():
            signal.signal(sig, h)
    if stop.signum:
        out.error = "interrupted"
    return out
