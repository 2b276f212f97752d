"""The cage of the program under test: bubblewrap (a read-only view of the
system and of the program's own folder, a private /tmp, its own process
namespace, the case's loopback only), an unprivileged uid per run, a pids
cgroup, resource limits, and libfaketime for the acceleration. What is
missing here is said, never silently skipped."""

from __future__ import annotations

import glob
import os
import random
import shutil
import signal
import time

FAKETIME_LIBS = ["/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1",
                 "/usr/lib/faketime/libfaketimeMT.so.1"]
PIDS_ROOT = "/sys/fs/cgroup/pids"
MEMORY_LIMIT = 1 << 30          # address space, bytes
FILE_LIMIT = 64 << 20           # one file, bytes (its /tmp)
TMP_SIZE = 64 << 20             # the private /tmp
PROCESS_LIMIT = 64              # processes and threads in its cgroup
NPROC_LIMIT = 256               # per uid, the fallback without a cgroup
OUTPUT_LIMIT = 32 << 20         # bytes of its standard output (and of its errors)
UID_FIRST, UID_LAST = 61000, 64999


def faketime_lib() -> str | None:
    for p in FAKETIME_LIBS:
        if os.path.exists(p):
            return p
    return None


def _job_uids_mapped() -> bool:
    """Whether the uids handed to the runs exist here: inside a user
    namespace (unshare -r) uid 0 is mapped alone, and setpriv to another
    uid fails."""
    try:
        with open("/proc/self/uid_map") as f:
            ranges = [tuple(int(x) for x in line.split()) for line in f if line.strip()]
    except (OSError, ValueError):
        return False
    return any(inside <= UID_FIRST and UID_LAST < inside + count for inside, _outside, count in ranges)


def _pids_cgroup_writable() -> bool:
    if os.geteuid() != 0 or not os.path.isdir(PIDS_ROOT):
        return False
    probe = os.path.join(PIDS_ROOT, "kiv-conform-probe-%d" % os.getpid())
    try:
        os.mkdir(probe)
        ok = os.path.exists(os.path.join(probe, "pids.max"))
        os.rmdir(probe)
        return ok
    except OSError:
        return False


def uid_per_run(have: dict) -> bool:
    """Whether each run can take an unprivileged uid of its own."""
    return have["root"] and have["setpriv"] and have["uids"]


def detect() -> dict:
    """What isolation this host gives, and what is weaker than asked."""
    have = {"root": os.geteuid() == 0, "uids": _job_uids_mapped(), "bwrap": shutil.which("bwrap") is not None,
            "setpriv": shutil.which("setpriv") is not None, "prlimit": shutil.which("prlimit") is not None,
            "cgroup": _pids_cgroup_writable(), "faketime": faketime_lib(),
            "unshare": shutil.which("unshare") is not None, "dumpcap": shutil.which("dumpcap") is not None}
    iso, weaker = ["network namespace per case"], []
    if have["bwrap"]:
        iso += ["bubblewrap", "read-only system and program folder", "private /tmp", "pid namespace"]
    else:
        weaker.append("no bubblewrap: the program sees the whole file system and the kit's processes")
    if uid_per_run(have):
        iso.append("unprivileged uid per run")
    else:
        weaker.append("no unprivileged uid per run (not root, no setpriv, or uids %d-%d not mapped in this user "
                      "namespace): the program keeps the kit's uid" % (UID_FIRST, UID_LAST))
    if have["cgroup"]:
        iso.append("pids cgroup")
    else:
        weaker.append("no writable pids cgroup: processes bounded by RLIMIT_NPROC only"
                      + ("" if uid_per_run(have) else ", which does not hold for uid 0"))
    if have["prlimit"]:
        iso.append("memory, CPU time and file size limits")
    else:
        weaker.append("no prlimit: memory, CPU time and file size unbounded")
    iso.append("output bounded")
    return {"have": have, "isolation": iso, "weaker": weaker}


def is_sanitized(path: str) -> bool:
    """A sanitizer build reserves terabytes of address space: it cannot run
    under an address-space limit."""
    try:
        with open(path, "rb") as f:
            data = f.read(64 << 20)
    except OSError:
        return False
    return b"__asan_init" in data or b"__tsan_init" in data


class Cgroup:
    def __init__(self, name: str):
        self.path = os.path.join(PIDS_ROOT, "%s-%d" % (name, random.randint(0, 1 << 30)))
        os.mkdir(self.path)
        with open(os.path.join(self.path, "pids.max"), "w") as f:
            f.write(str(PROCESS_LIMIT))

    def join_self(self) -> None:  # in the child, before exec
        with open(os.path.join(self.path, "cgroup.procs"), "w") as f:
            f.write(str(os.getpid()))

    def hit_limit(self) -> bool:
        try:
            with open(os.path.join(self.path, "pids.events")) as f:
                return any(line.split()[-1] != "0" for line in f if line.startswith("max"))
        except OSError:
            return False

    def pids(self) -> list[int]:
        try:
            with open(os.path.join(self.path, "cgroup.procs")) as f:
                return [int(x) for x in f.read().split()]
        except OSError:
            return []

    def destroy(self) -> None:
        for _ in range(250):
            pids = self.pids()
            if not pids:
                break
            for p in pids:
                try:
                    os.kill(p, signal.SIGKILL)
                except OSError:
                    pass
            time.sleep(0.02)
        for _ in range(100):
            try:
                os.rmdir(self.path)
                return
            except FileNotFoundError:
                return
            except OSError:
                time.sleep(0.05)


def stale_cgroups() -> None:
    """Removes cgroups of kit runs that ended without cleaning up (a kit
    killed with SIGKILL)."""
    for path in glob.glob(os.path.join(PIDS_ROOT, "kiv-conform-*")):
        try:
            pid = int(os.path.basename(path).split("-")[2])
        except (IndexError, ValueError):
            continue
        if not os.path.exists("/proc/%d" % pid):
            try:
                os.rmdir(path)
            except OSError:
                pass


def pick_uid() -> int:
    return random.randint(UID_FIRST, UID_LAST)


def command(program: str, have: dict, speed: int, cpu_seconds: int, uid: int | None, sanitized: bool) -> tuple[list[str], dict]:
    """The command line and environment that run the program caged."""
    folder = os.path.dirname(os.path.realpath(program))
    env = {"PATH": "/usr/bin:/bin", "HOME": "/tmp", "LANG": "C.UTF-8", "TMPDIR": "/tmp"}
    for k in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"):
        if k in os.environ:
            env[k] = os.environ[k]
    lib = have.get("faketime")
    # The clock is faked for the program alone (the last `env`), not for
    # the wrappers before it: libfaketime makes a semaphore at every start,
    # and one made by a wrapper still root would shut the program out of it.
    fake: list[str] = []
    # The kit's waits library before libfaketime: both define sem_timedwait,
    # and the program gets the first definition in LD_PRELOAD's order.
    preload = [p for p in (have.get("waits"), lib) if p] if speed > 1 and lib else []
    if preload:
        fake = ["LD_PRELOAD=" + ":".join(preload), "FAKETIME=+0 x%d" % speed, "FAKETIME_DONT_FAKE_MONOTONIC=0"]
        # A sanitizer build refuses a library preloaded before its runtime.
        fake.append("ASAN_OPTIONS=" + ":".join(x for x in [env.get("ASAN_OPTIONS", ""), "verify_asan_link_order=0"] if x))
    argv: list[str] = []
    if have["bwrap"]:
        argv += ["bwrap", "--die-with-parent", "--new-session", "--unshare-pid", "--unshare-ipc", "--unshare-uts",
                 "--unshare-cgroup-try"]
        for d in ("/usr", "/bin", "/lib", "/lib32", "/lib64", "/libx32", "/etc"):
            if os.path.exists(d):
                argv += ["--ro-bind", d, d]
        # The private /tmp first: a program that lies under /tmp is bound
        # over it, not hidden by it.
        argv += ["--proc", "/proc", "--dev", "/dev",
                 "--size", str(TMP_SIZE), "--perms", "1777", "--tmpfs", "/tmp",
                 "--size", str(1 << 20), "--perms", "1777", "--tmpfs", "/dev/shm"]
        # The folders above the program's, and those holding a preloaded
        # library outside the system's, traversable by its uid.
        own_preload = [p for p in preload if not p.startswith(("/usr/", "/lib"))]
        parents: list[str] = []
        for up in [os.path.dirname(folder)] + [os.path.dirname(p) for p in own_preload]:
            chain = []
            while up not in ("/", ""):
                chain.insert(0, up)
                up = os.path.dirname(up)
            parents += [c for c in chain if c not in parents]
        for p in parents:
            if p not in ("/usr", "/bin", "/lib", "/lib32", "/lib64", "/libx32", "/etc", "/tmp") and \
                    not p.startswith(("/usr/", "/etc/", "/lib/", "/lib64/")):
                argv += ["--perms", "0755", "--dir", p]
        argv += ["--ro-bind", folder, folder, "--chdir", folder]
        for p in own_preload:
            argv += ["--ro-bind", p, p]
        argv += ["--"]
    if have["prlimit"]:
        lim = ["prlimit", "--cpu=%d" % cpu_seconds, "--fsize=%d" % FILE_LIMIT, "--core=0", "--nofile=256",
               "--nproc=%d" % NPROC_LIMIT]
        if not sanitized:
            lim.append("--as=%d" % MEMORY_LIMIT)
        argv += lim + ["--"]
    if uid is not None:
        argv += ["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups", "--inh-caps=-all",
                 "--bounding-set=-all", "--no-new-privs", "--"]
    if fake:
        argv += ["/usr/bin/env"] + fake
    argv.append(os.path.realpath(program))
    return argv, env


def descendants(root: int) -> list[int]:
    """Every live process below root, from /proc."""
    children: dict[int, list[int]] = {}
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % d) as f:
                st = f.read()
            ppid = int(st[st.rindex(")") + 2:].split()[1])
        except (OSError, ValueError, IndexError):
            continue
        children.setdefault(ppid, []).append(int(d))
    out, todo = [], [root]
    while todo:
        p = todo.pop()
        for c in children.get(p, []):
            out.append(c)
            todo.append(c)
    return out


def comm(pid: int) -> str:
    try:
        with open("/proc/%d/comm" % pid) as f:
            return f.read().strip()
    except OSError:
        return ""
