"""The cage of the program under test: an unprivileged uid reserved for
each run, with no capabilities; bubblewrap in a user namespace of that uid
(a read-only view of the system and of the student's own folder, a private
/tmp, its own process namespace, no nested user namespaces, the case's
loopback only); the run's cgroups (cgroups.py); resource limits; and
libfaketime for the acceleration. What is missing here is said, never
silently skipped."""

from __future__ import annotations

import fcntl
import hashlib
import os
import random
import shutil
import stat
import tempfile
import time
from dataclasses import dataclass

from . import cgroups

FAKETIME_LIBS = ["/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1",
                 "/usr/lib/faketime/libfaketimeMT.so.1"]
ADDRESS_LIMIT = 1 << 30         # address space, bytes: only where no memory cgroup bounds the run
FILE_LIMIT = 64 << 20           # one file, bytes (its /tmp)
TMP_SIZE = 64 << 20             # the private /tmp
NPROC_LIMIT = 256               # per uid, the fallback without a pids cgroup
OUTPUT_LIMIT = 32 << 20         # bytes of its standard output (and of its errors)
CAPTURE_KB = 4096               # kB (of 1000 bytes, dumpcap's) of a run's capture: dumpcap stops there
CAPTURE_LIMIT = CAPTURE_KB * 1000
REFERENCE_FILE_LIMIT = 16 << 20  # bytes of each of the reference's record files
SNAP_LENGTH = 2048              # bytes kept of a datagram's frame (a whole PDU of the protocol, and more)
STAGE_LIMIT = 256 << 20         # bytes of a program's folder copied for its runs
UID_FIRST, UID_LAST = 61000, 64999
UID_LOCKS = "/run/kiv-conform-uids"
SYSTEM_DIRS = ("/usr", "/bin", "/lib", "/lib32", "/lib64", "/libx32", "/etc")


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


def uid_per_run(have: dict) -> bool:
    """Whether each run can take an unprivileged uid of its own."""
    return have["root"] and have["setpriv"] and have["uids"]


def detect(layout: cgroups.Layout | None = None) -> dict:
    """What isolation this host gives, and what is weaker than asked.
    `security` lists the weaknesses that let a program reach beyond its
    run (--require-isolation refuses to run with any)."""
    root = os.geteuid() == 0
    if layout is None:
        layout = cgroups.discover() if root else cgroups.Layout(
            missing={c: "not root" for c in cgroups.CONTROLLERS})
    have = {"root": root, "uids": _job_uids_mapped(), "bwrap": shutil.which("bwrap") is not None,
            "setpriv": shutil.which("setpriv") is not None, "prlimit": shutil.which("prlimit") is not None,
            "cgroup": layout.has("pids"), "memory_cgroup": layout.has("memory"), "cpu_cgroup": layout.has("cpu"),
            "faketime": faketime_lib(),
            "unshare": shutil.which("unshare") is not None, "dumpcap": shutil.which("dumpcap") is not None}
    iso, weaker, security = ["network namespace per case"], [], []

    def weak(text: str) -> None:
        weaker.append(text)
        security.append(text)

    if have["bwrap"]:
        iso += ["bubblewrap", "read-only system and program folder", "private /tmp", "pid namespace",
                "no nested user namespaces"]
    else:
        weak("no bubblewrap: the program sees the whole file system and the kit's processes")
    if uid_per_run(have):
        iso.append("unprivileged uid per run, no capabilities")
    else:
        weak("no unprivileged uid per run (not root, no setpriv, or uids %d-%d not mapped in this user "
             "namespace): the program keeps the kit's uid, without capabilities" % (UID_FIRST, UID_LAST))
    for c, what in (("pids", "processes"), ("memory", "memory"), ("cpu", "CPU")):
        if layout.has(c):
            h = layout.by_controller[c]
            iso.append("%s cgroup (v%d)" % (c, h.version))
        else:
            fallback = {"pids": "processes bounded by RLIMIT_NPROC only"
                        + ("" if uid_per_run(have) else ", which does not hold for uid 0"),
                        "memory": "memory bounded per process by its address space only",
                        "cpu": "CPU time bounded, but a run's share of the CPUs is not"}[c]
            weak("no %s cgroup (%s): %s" % (c, layout.missing.get(c, "not found"), fallback))
    if have["prlimit"]:
        iso.append("CPU time and file size limits")
    else:
        weak("no prlimit: CPU time and file size unbounded")
    iso.append("output and capture bounded")
    return {"have": have, "isolation": iso, "weaker": weaker, "security": security, "layout": layout}


def is_sanitized(path: str) -> bool:
    """A sanitizer build reserves terabytes of address space: it cannot run
    under an address-space limit."""
    try:
        with open(path, "rb") as f:
            data = f.read(64 << 20)
    except OSError:
        return False
    return b"__asan_init" in data or b"__tsan_init" in data


@dataclass
class UidLease:
    """A uid reserved for one run: held by a lock on a file of its own, so
    that two runs, of one kit or of kits started side by side, never share
    it. The lock goes with the process that holds it, however it ends."""
    uid: int
    fd: int

    def release(self) -> None:
        if self.fd >= 0:
            os.close(self.fd)
            self.fd = -1


def lease_uid(stop=lambda: False, locks: str = UID_LOCKS) -> UidLease | None:
    """A free uid of the range, tried from a random place in it; waits while
    every uid is taken (None only upon a stop)."""
    os.makedirs(locks, mode=0o700, exist_ok=True)
    os.chmod(locks, 0o700)
    count = UID_LAST - UID_FIRST + 1
    while not stop():
        start = random.randrange(count)
        for i in range(count):
            uid = UID_FIRST + (start + i) % count
            fd = os.open(os.path.join(locks, str(uid)), os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o600)
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except OSError:
                os.close(fd)
                continue
            return UidLease(uid, fd)
        time.sleep(0.1)
    return None


@dataclass
class Program:
    """A program as its runs see it: its real path, the folder the cage
    binds (the student's own), and the copy bound there in its place when
    the runs' uids cannot read the original."""
    path: str            # the real path of the program, inside `folder`
    folder: str          # the real path of the student's folder
    shown: str = ""      # the folder as given, when it differs from its real path
    staged: str | None = None


def _shebang(path: str) -> str | None:
    try:
        with open(path, "rb") as f:
            head = f.read(256)
    except OSError:
        return None
    if not head.startswith(b"#!"):
        return None
    words = head[2:].split(b"\n", 1)[0].split()
    return os.fsdecode(words[0]) if words else None


def _inside(path: str, folder: str) -> bool:
    return path == folder or path.startswith(folder.rstrip("/") + "/")


def resolve(program: str, folder: str | None = None) -> tuple[Program | None, str]:
    """The program resolved once: a link is followed, and its target must
    lie in the student's folder (default: the folder the path names); a
    `#!` interpreter must lie there or in the system's folders. None and
    the reason otherwise."""
    given = os.path.abspath(program)
    folder = os.path.abspath(folder) if folder else os.path.dirname(given)
    real_folder = os.path.realpath(folder)
    real = os.path.realpath(given)
    if not _inside(real, real_folder):
        return None, "%s is a link to %s, outside its own folder %s: a program must be the student's own" % (
            program, real, folder)
    interp = _shebang(real)
    if interp is not None and os.path.isabs(interp):
        real_interp = os.path.realpath(interp)
        if not _inside(real_interp, real_folder) and not any(_inside(real_interp, d) for d in SYSTEM_DIRS):
            return None, "its #! interpreter %s lies outside its own folder %s and the system's folders" % (
                interp, folder)
    return Program(real, real_folder, folder if folder != real_folder else ""), ""


def readable_by_others(p: Program) -> bool:
    """Whether an unprivileged uid can reach the folder and read and run the
    program."""
    try:
        if stat.S_IMODE(os.stat(p.path).st_mode) & 0o005 != 0o005:
            return False
    except OSError:
        return False
    return traversable(p.folder)


def sha256_of(path: str) -> str | None:
    """The hash of a file's bytes (links followed), by which copies of one
    program are told; None when it cannot be read."""
    try:
        h = hashlib.sha256()
        with open(os.path.realpath(path), "rb") as f:
            for chunk in iter(lambda: f.read(1 << 20), b""):
                h.update(chunk)
        return h.hexdigest()
    except OSError:
        return None


def traversable(path: str) -> bool:
    """Whether every folder from the root to path lets other uids through."""
    d = os.path.abspath(path)
    try:
        while True:
            if not os.stat(d).st_mode & 0o001:
                return False
            if d == "/":
                return True
            d = os.path.dirname(d)
    except OSError:
        return False


def stage_place(workdir: str) -> str:
    """A new root-owned folder for a copy that the runs' uids can reach: in
    the kit's working folder when they can reach it, or else under /var/tmp
    or /tmp (a TMPDIR inside a private folder is not)."""
    for base in (workdir, "/var/tmp", "/tmp"):
        if os.path.isdir(base) and traversable(base):
            d = tempfile.mkdtemp(prefix="kiv-conform-program-", dir=base)
            os.chmod(d, 0o755)
            return d
    raise OSError("no folder that other uids can reach for a copy of the program")


def stage(p: Program, dest: str, limit: int = STAGE_LIMIT) -> str:
    """A copy of the student's folder that every uid can read, owned by the
    kit (root): regular files and folders, each readable by all and runnable
    by all where the owner could run it, and links that stay inside the
    folder; nothing else. Returns "" or why it could not be made."""
    total = 0
    os.mkdir(dest, 0o755)
    for top, dirs, files in os.walk(p.folder):
        rel = os.path.relpath(top, p.folder)
        out = dest if rel == "." else os.path.join(dest, rel)
        for name in dirs + files:
            src = os.path.join(top, name)
            dst = os.path.join(out, name)
            st = os.lstat(src)
            if stat.S_ISLNK(st.st_mode):
                target = os.readlink(src)
                if _inside(os.path.realpath(src), p.folder):
                    os.symlink(target, dst)
            elif stat.S_ISDIR(st.st_mode):
                os.mkdir(dst, 0o755)
            elif stat.S_ISREG(st.st_mode):
                total += st.st_size
                if total > limit:
                    return "its folder holds more than %d MiB" % (limit >> 20)
                shutil.copyfile(src, dst, follow_symlinks=False)
                os.chmod(dst, 0o755 if st.st_mode & 0o100 else 0o644)
    p.staged = dest
    return ""


def command(p: Program, have: dict, speed: int, cpu_seconds: int, uid: int | None, sanitized: bool,
            layout: cgroups.Layout | None = None) -> tuple[list[str], dict]:
    """The command line and environment that run the program caged: its
    limits, then its uid (every capability dropped, no new privileges),
    then an unprivileged bubblewrap that refuses nested user namespaces."""
    folder = p.folder
    env = {"PATH": "/usr/bin:/bin", "HOME": "/tmp", "LANG": "C.UTF-8", "TMPDIR": "/tmp"}
    for k in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"):
        if k in os.environ:
            env[k] = os.environ[k]
    lib = have.get("faketime")
    # The clock is faked for the program alone (the last `env`), not for
    # the wrappers before it: libfaketime makes a semaphore at every start,
    # and one made by a wrapper would shut the program out of it.
    fake: list[str] = []
    # The kit's waits library before libfaketime: both define sem_timedwait,
    # and the program gets the first definition in LD_PRELOAD's order.
    preload = [x for x in (have.get("waits"), lib) if x] if speed > 1 and lib else []
    if preload:
        fake = ["LD_PRELOAD=" + ":".join(preload), "FAKETIME=+0 x%d" % speed, "FAKETIME_DONT_FAKE_MONOTONIC=0"]
        # A sanitizer build refuses a library preloaded before its runtime.
        fake.append("ASAN_OPTIONS=" + ":".join(x for x in [env.get("ASAN_OPTIONS", ""), "verify_asan_link_order=0"] if x))
    argv: list[str] = []
    if have["prlimit"]:
        argv += ["prlimit", "--cpu=%d" % cpu_seconds, "--fsize=%d" % FILE_LIMIT, "--core=0", "--nofile=256",
                 "--nproc=%d" % NPROC_LIMIT]
        # The memory cgroup bounds what the run's processes hold together;
        # without it, each process's address space is bounded instead (which
        # a sanitizer build, reserving terabytes, cannot live under).
        if not sanitized and not (layout is not None and layout.has("memory")):
            argv.append("--as=%d" % ADDRESS_LIMIT)
        argv += ["--"]
    if uid is not None:
        argv += ["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups", "--inh-caps=-all",
                 "--bounding-set=-all", "--no-new-privs", "--"]
    if have["bwrap"]:
        argv += ["bwrap", "--unshare-user", "--disable-userns", "--cap-drop", "ALL", "--die-with-parent",
                 "--new-session", "--unshare-pid", "--unshare-ipc", "--unshare-uts", "--unshare-cgroup-try"]
        for d in SYSTEM_DIRS:
            if os.path.exists(d):
                argv += ["--ro-bind", d, d]
        # The private /tmp first: a program that lies under /tmp is bound
        # over it, not hidden by it.
        argv += ["--proc", "/proc", "--dev", "/dev",
                 "--size", str(TMP_SIZE), "--perms", "1777", "--tmpfs", "/tmp",
                 "--size", str(1 << 20), "--perms", "1777", "--tmpfs", "/dev/shm"]
        # The folders above the student's, and those holding a preloaded
        # library outside the system's, made in the cage's own root (0755:
        # bubblewrap would make them 0700, closed to the run's uid).
        own_preload = [x for x in preload if not x.startswith(("/usr/", "/lib"))]
        parents: list[str] = []
        for up in [os.path.dirname(folder)] + ([os.path.dirname(p.shown)] if p.shown else []) + \
                [os.path.dirname(x) for x in own_preload]:
            chain = []
            while up not in ("/", ""):
                chain.insert(0, up)
                up = os.path.dirname(up)
            parents += [c for c in chain if c not in parents]
        for d in parents:
            if d not in SYSTEM_DIRS + ("/tmp",) and not d.startswith(tuple(x + "/" for x in SYSTEM_DIRS)):
                argv += ["--perms", "0755", "--dir", d]
        source = p.staged or folder
        for at in [folder] + ([p.shown] if p.shown else []):
            argv += ["--ro-bind", source, at]
        argv += ["--chdir", folder]
        for x in own_preload:
            argv += ["--ro-bind", x, x]
        argv += ["--"]
    if fake:
        argv += ["/usr/bin/env"] + fake
    argv.append(p.path)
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
