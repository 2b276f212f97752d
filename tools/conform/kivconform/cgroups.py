"""The cage's cgroup layer: one cgroup per run, for its processes (pids),
its memory (all its processes together) and its CPU (a quota), made beside
one another under the kit's own cgroup in each hierarchy that holds a
controller, so that a run is bounded where the kit itself was put.

Both layouts are read: cgroup v1 (a hierarchy per controller, each mounted
on its own) and v2 (one unified hierarchy, whose controllers a parent hands
to its children through cgroup.subtree_control). The discovery is a pure
function of the host's mount table, of the kit's own cgroup and of what the
cgroup files hold, so that it can be tried on a fake tree."""

from __future__ import annotations

import glob
import os
import signal
import time
from dataclasses import dataclass, field

CONTROLLERS = ("pids", "memory", "cpu")
PREFIX = "kiv-conform"

PROCESS_LIMIT = 64              # processes and threads of one run
MEMORY_LIMIT = 1 << 30          # resident memory of one run, all its processes, bytes
CPU_PERIOD_US = 100000
CPU_QUOTA_US = 100000           # one CPU's worth per period, for the whole run


@dataclass
class Hierarchy:
    version: int                # 1 or 2
    mount: str                  # where the hierarchy is mounted
    base: str                   # the kit's own cgroup in it: the runs' cgroups go below
    controllers: list[str]      # the controllers of CONTROLLERS it gives the runs


@dataclass
class Layout:
    """Which hierarchy bounds each controller, and what was found where
    none does (said on the kit's weaker: line)."""
    by_controller: dict[str, Hierarchy] = field(default_factory=dict)
    missing: dict[str, str] = field(default_factory=dict)  # controller: why

    def hierarchies(self) -> list[Hierarchy]:
        out: list[Hierarchy] = []
        for h in self.by_controller.values():
            if h not in out:
                out.append(h)
        return out

    def has(self, controller: str) -> bool:
        return controller in self.by_controller


def layout_to_json(layout: Layout) -> dict:
    return {"hierarchies": [vars(h) for h in layout.hierarchies()],
            "by_controller": {c: h.base for c, h in layout.by_controller.items()}, "missing": layout.missing}


def layout_from_json(doc: dict) -> Layout:
    hs = {h["base"]: Hierarchy(**h) for h in doc.get("hierarchies", [])}
    return Layout({c: hs[b] for c, b in doc.get("by_controller", {}).items()}, dict(doc.get("missing", {})))


def _read(path: str) -> str:
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return ""


def _mounts(mountinfo: str) -> list[tuple[int, str, str, list[str]]]:
    """The cgroup mounts of a mountinfo text: (version, root inside the
    hierarchy, mount point, v1 controllers)."""
    out = []
    for line in mountinfo.splitlines():
        left, sep, right = line.partition(" - ")
        if not sep:
            continue
        a, b = left.split(), right.split()
        if len(a) < 5 or len(b) < 3:
            continue
        fstype, opts = b[0], b[2].split(",")
        root, point = a[3].replace("\\040", " "), a[4].replace("\\040", " ")
        if fstype == "cgroup2":
            out.append((2, root, point, []))
        elif fstype == "cgroup":
            out.append((1, root, point, [o for o in opts if o in CONTROLLERS]))
    return out


def _own_paths(proc_cgroup: str) -> tuple[dict[str, str], str | None]:
    """The kit's own cgroup path per v1 controller, and in v2."""
    v1: dict[str, str] = {}
    v2 = None
    for line in proc_cgroup.splitlines():
        parts = line.split(":", 2)
        if len(parts) != 3:
            continue
        _hid, names, path = parts
        if names == "":
            v2 = path
        for n in names.split(","):
            if n in CONTROLLERS:
                v1[n] = path
    return v1, v2


def _under(mount: str, root: str, path: str) -> str | None:
    """Where a cgroup path of the hierarchy lies under a mount of it whose
    root is `root`; None when that mount does not show it (a container that
    sees only part of the hierarchy shows it from its own root)."""
    if root == "/":
        rel = path
    elif path == root or path.startswith(root.rstrip("/") + "/"):
        rel = path[len(root.rstrip("/")):]
    else:
        return None
    return os.path.normpath(mount + "/" + rel.lstrip("/"))


def _writable(base: str) -> bool:
    probe = os.path.join(base, "%s-probe-%d" % (PREFIX, os.getpid()))
    try:
        os.mkdir(probe)
    except OSError:
        return False
    try:
        os.rmdir(probe)
    except OSError:
        pass
    return True


def discover(mountinfo: str | None = None, proc_cgroup: str | None = None, writable=_writable) -> Layout:
    """The hierarchies that can bound a run, v1 first for each controller
    (where both are mounted, v1 holds the controller), then v2."""
    mountinfo = _read("/proc/self/mountinfo") if mountinfo is None else mountinfo
    proc_cgroup = _read("/proc/self/cgroup") if proc_cgroup is None else proc_cgroup
    own_v1, own_v2 = _own_paths(proc_cgroup)
    layout = Layout()
    mounts = _mounts(mountinfo)
    for version, root, point, ctrls in mounts:
        if version != 1:
            continue
        for c in ctrls:
            if c in layout.by_controller:
                continue
            if c not in own_v1:
                layout.missing.setdefault(c, "cgroup v1 %s is mounted at %s, but this process is in no cgroup of it"
                                          % (c, point))
                continue
            base = _under(point, root, own_v1[c])
            if base is None or not os.path.isdir(base):
                layout.missing.setdefault(c, "cgroup v1 %s at %s does not show this process's cgroup %s"
                                          % (c, point, own_v1[c]))
                continue
            if not writable(base):
                layout.missing.setdefault(c, "cgroup v1 %s: %s is not writable" % (c, base))
                continue
            found = next((h for h in layout.hierarchies() if h.base == base), None)
            if found is None:
                found = Hierarchy(1, point, base, [])
            found.controllers.append(c)
            layout.by_controller[c] = found
            layout.missing.pop(c, None)
    for version, root, point, _ctrls in mounts:
        if version != 2 or own_v2 is None:
            continue
        base = _under(point, root, own_v2)
        if base is None or not os.path.isdir(base):
            continue
        # A child of base gets the controllers base hands down.
        handed = _read(os.path.join(base, "cgroup.subtree_control")).split()
        offered = _read(os.path.join(base, "cgroup.controllers")).split()
        wanted = [c for c in CONTROLLERS if c not in layout.by_controller]
        usable = [c for c in wanted if c in handed]
        for c in wanted:
            if c in usable:
                continue
            if c in offered:
                why = "cgroup v2 at %s offers %s but does not hand it to its children" % (base, c)
            else:
                why = "cgroup v2 at %s does not offer %s (it offers: %s)" % (base, c, " ".join(offered) or "none")
            layout.missing.setdefault(c, why)
        if usable and writable(base):
            h = Hierarchy(2, point, base, usable)
            for c in usable:
                layout.by_controller[c] = h
                layout.missing.pop(c, None)
        elif usable:
            for c in usable:
                layout.missing.setdefault(c, "cgroup v2: %s is not writable" % base)
        break
    for c in CONTROLLERS:
        if c not in layout.by_controller:
            layout.missing.setdefault(c, "no cgroup hierarchy holds %s here" % c)
    return layout


def _write(path: str, value: str) -> None:
    with open(path, "w") as f:
        f.write(value)


class RunCgroup:
    """The cgroups of one run, one per hierarchy of the layout, named
    kiv-conform-KITPID-N so that a kit killed without its clean-up can be
    told from a live one."""

    def __init__(self, layout: Layout, name: str):
        self.layout = layout
        self.paths: dict[str, str] = {}  # hierarchy base: the run's cgroup
        try:
            for h in layout.hierarchies():
                p = os.path.join(h.base, name)
                os.mkdir(p)
                self.paths[h.base] = p
                self._limit(h, p)
        except OSError:
            self.destroy()
            raise

    def _limit(self, h: Hierarchy, p: str) -> None:
        for c in h.controllers:
            if c == "pids":
                _write(os.path.join(p, "pids.max"), str(PROCESS_LIMIT))
            elif c == "memory" and h.version == 1:
                _write(os.path.join(p, "memory.limit_in_bytes"), str(MEMORY_LIMIT))
                if os.path.exists(os.path.join(p, "memory.memsw.limit_in_bytes")):
                    _write(os.path.join(p, "memory.memsw.limit_in_bytes"), str(MEMORY_LIMIT))
            elif c == "memory":
                _write(os.path.join(p, "memory.max"), str(MEMORY_LIMIT))
                if os.path.exists(os.path.join(p, "memory.swap.max")):
                    _write(os.path.join(p, "memory.swap.max"), "0")
            elif c == "cpu" and h.version == 1:
                _write(os.path.join(p, "cpu.cfs_period_us"), str(CPU_PERIOD_US))
                _write(os.path.join(p, "cpu.cfs_quota_us"), str(CPU_QUOTA_US))
            elif c == "cpu":
                _write(os.path.join(p, "cpu.max"), "%d %d" % (CPU_QUOTA_US, CPU_PERIOD_US))

    def _path(self, controller: str) -> str | None:
        h = self.layout.by_controller.get(controller)
        return self.paths.get(h.base) if h is not None else None

    def join(self, pid: int) -> None:
        """Puts a process in every cgroup of the run (the kit's child, before
        it takes the run's uid and execs the cage)."""
        for p in self.paths.values():
            _write(os.path.join(p, "cgroup.procs"), str(pid))

    def pids(self) -> list[int]:
        out: set[int] = set()
        for p in self.paths.values():
            for x in _read(os.path.join(p, "cgroup.procs")).split():
                out.add(int(x))
        return sorted(out)

    def _events(self, controller: str, name: str) -> dict[str, int]:
        p = self._path(controller)
        out: dict[str, int] = {}
        if p is None:
            return out
        for line in _read(os.path.join(p, name)).splitlines():
            k, _, v = line.partition(" ")
            try:
                out[k] = int(v)
            except ValueError:
                pass
        return out

    def stats(self) -> dict:
        """What the run's cgroups counted: the limits reached, the memory's
        peak, the CPU's throttling."""
        out: dict = {"pids_limit": False, "memory_limit": False}
        if self._path("pids") is not None:
            out["pids_limit"] = self._events("pids", "pids.events").get("max", 0) > 0
        mem = self._path("memory")
        if mem is not None:
            h = self.layout.by_controller["memory"]
            if h.version == 1:
                oom = self._events("memory", "memory.oom_control").get("oom_kill", 0)
                fail = int(_read(os.path.join(mem, "memory.failcnt")).strip() or 0)
                out["memory_limit"] = oom > 0 or fail > 0
                peak = _read(os.path.join(mem, "memory.max_usage_in_bytes")).strip()
            else:
                ev = self._events("memory", "memory.events")
                out["memory_limit"] = ev.get("oom_kill", 0) > 0 or ev.get("max", 0) > 0
                peak = _read(os.path.join(mem, "memory.peak")).strip()
            out["memory_peak"] = int(peak) if peak.isdigit() else None
        if self._path("cpu") is not None:
            st = self._events("cpu", "cpu.stat")
            out["cpu_throttled"] = st.get("nr_throttled", 0)
            if "throttled_time" in st:
                out["cpu_throttled_s"] = st["throttled_time"] / 1e9
            elif "throttled_usec" in st:
                out["cpu_throttled_s"] = st["throttled_usec"] / 1e6
        return out

    def kill(self) -> None:
        _kill_members(list(self.paths.values()))

    def destroy(self) -> None:
        self.kill()
        for p in list(self.paths.values()):
            _empty_and_remove(p)
        self.paths.clear()


def _kill_members(paths: list[str]) -> None:
    """SIGKILL to every process of the cgroups until none is left; a fork
    between two reads is caught by the next (the pids bound keeps the
    number finite)."""
    for _ in range(250):
        pids = {x for p in paths for x in _read(os.path.join(p, "cgroup.procs")).split()}
        if not pids:
            return
        for x in pids:
            try:
                os.kill(int(x), signal.SIGKILL)
            except (OSError, ValueError):
                pass
        time.sleep(0.02)


def _empty_and_remove(path: str) -> None:
    _kill_members([path])
    for _ in range(100):
        try:
            os.rmdir(path)
            return
        except FileNotFoundError:
            return
        except OSError:
            time.sleep(0.05)


def remove_run(layout: Layout, name: str) -> None:
    """Ends what is left of a run whose worker died before its clean-up."""
    for h in layout.hierarchies():
        path = os.path.join(h.base, name)
        if os.path.isdir(path):
            _empty_and_remove(path)


def run_cgroups(layout: Layout, kit_pid: int) -> list[str]:
    """The runs' cgroups a kit process made that are still there."""
    out: list[str] = []
    for h in layout.hierarchies():
        out += glob.glob(os.path.join(h.base, "%s-%d-*" % (PREFIX, kit_pid)))
    return sorted(out)


def remove_stale(layout: Layout) -> None:
    """Removes the cgroups of kits that ended without their clean-up (a kit
    killed with SIGKILL): what is left in them is killed first."""
    for h in layout.hierarchies():
        for path in glob.glob(os.path.join(h.base, PREFIX + "-*")):
            parts = os.path.basename(path).split("-")
            try:
                pid = int(parts[2])
            except (IndexError, ValueError):
                continue
            if not os.path.exists("/proc/%d" % pid):
                _empty_and_remove(path)
