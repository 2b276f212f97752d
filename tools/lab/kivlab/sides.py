"""Running two sides of an exchange: the server, then the client once the
server is ready; the server's standard input is closed when the client has
exited (a side run with --stop-on-eof then stops after its quiet time).
Every process started here is ended and reaped whatever happens: a time
bound, a failure to start, an exception, a signal to this process.

The fixed UDP ports 13484 and 13485 belong to whoever runs first: by default
a run re-executes itself in a network namespace of its own (`unshare -rn`,
then `ip link set lo up`), where nothing else uses them."""

from __future__ import annotations

import fcntl
import os
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass, field

# Set in the environment of a process re-executed in its own namespace.
NETNS_MARK = "KIV_LAB_IN_NETNS"
# The user id outside the namespace (inside a user namespace it reads 0),
# so that the lab's folder keeps one name on both sides of the re-execution.
UID_ENV = "KIV_LAB_UID"


class SidesError(RuntimeError):
    """The exchange could not run or did not end in time; the message is
    one sentence for the user."""


class TimeBoundPassed(SidesError):
    pass


@dataclass
class SideRun:
    name: str                       # "server" or "client"
    argv: list[str]
    stdout: str                     # file that receives its standard output
    stdin: bytes | None = None      # client: bytes written then closed; None: nothing
    ready_file: str | None = None   # server: ready once this file holds ready_word
    ready_word: bytes = b"READY"


@dataclass
class SideResult:
    name: str
    status: int | None              # exit status, or None when it was killed
    stderr: str
    seconds: float


@dataclass
class Outcome:
    server: SideResult
    client: SideResult
    wall_s: float
    notes: list[str] = field(default_factory=list)


# Set in the environment of a child that is to end with the process that
# started it: that process's id (see die_with_parent).
PARENT_ENV = "KIV_LAB_PARENT"
_PR_SET_PDEATHSIG = 1


def _load_prctl():
    # Loaded once, before any fork: a child between fork and exec only calls it.
    try:
        import ctypes
        return ctypes.CDLL(None, use_errno=True).prctl
    except (OSError, AttributeError):
        return None


_prctl = _load_prctl()


def die_with_parent(sig: int, parent: int) -> None:
    """In a child: the kernel sends it sig when the thread that started it
    ends (the parent-death signal; a thread, not the process, so each child
    is started from a thread that lives as long as the child). A parent
    already gone before the signal was set would send nothing: the child
    then exits at once."""
    if _prctl is not None:
        _prctl(_PR_SET_PDEATHSIG, sig)
    if os.getppid() != parent:
        os._exit(1)


def _side_preexec(parent: int):
    """For a side: SIGKILL when the runner dies without ending it, so that
    no side outlives whoever started it (the side has nothing to clean)."""
    return lambda: die_with_parent(signal.SIGKILL, parent)


def child_preexec():
    """preexec_fn for any other child of this process that has nothing to
    clean (the diagram tool): it dies with the thread that starts it."""
    return _side_preexec(os.getpid())


def die_with_parent_from_env() -> None:
    """For a runner started by another lab process (the sweep), which names
    itself in PARENT_ENV: SIGTERM when that process dies, so that this one
    ends and reaps its sides and removes its folder on its normal exit
    path (install_signal_exit)."""
    parent = os.environ.get(PARENT_ENV, "")
    if parent.isdigit():
        die_with_parent(signal.SIGTERM, int(parent))


def _kill(proc: subprocess.Popen | None) -> None:
    if proc is None:
        return
    if proc.poll() is None:
        try:
            proc.kill()
        except OSError:
            pass
    proc.wait()


def _err_text(path: str) -> str:
    try:
        with open(path, "rb") as f:
            return f.read().decode("utf-8", "replace").strip()
    except OSError:
        return ""


def _holds(path: str, word: bytes) -> bool:
    try:
        with open(path, "rb") as f:
            return word in f.read()
    except OSError:
        return False


def _feed(proc: subprocess.Popen, data: bytes | None) -> None:
    """Writes data to the child's standard input and closes it; a child that
    stops reading early is no error."""
    try:
        if data:
            proc.stdin.write(data)
        proc.stdin.close()
    except (BrokenPipeError, ValueError, OSError):
        pass


def run_two(server: SideRun, client: SideRun, time_bound_s: float, workdir: str,
            start_timeout_s: float = 10.0) -> Outcome:
    """Runs server then client; returns when both have exited. Raises
    SidesError when a side could not start or failed before the other
    finished, TimeBoundPassed when time_bound_s (from the start of the
    server) passed first. Both sides are reaped in every case."""
    os.makedirs(workdir, exist_ok=True)
    procs: dict[str, subprocess.Popen] = {}
    started: dict[str, float] = {}
    ended: dict[str, float] = {}
    errs = {s.name: os.path.join(workdir, s.name + ".err") for s in (server, client)}
    feeder = None
    t0 = time.monotonic()
    deadline = t0 + time_bound_s

    def result(one: SideRun) -> SideResult:
        p = procs.get(one.name)
        status = None if p is None or p.returncode is None or p.returncode < 0 else p.returncode
        secs = ended.get(one.name, time.monotonic()) - started.get(one.name, t0)
        return SideResult(one.name, status, _err_text(errs[one.name]), secs)

    def failed(one: SideRun) -> SidesError:
        why = _err_text(errs[one.name]).splitlines()
        status = procs[one.name].returncode
        how = "exited with status %d" % status if status >= 0 else "was killed by signal %d" % -status
        return SidesError("the %s side %s%s" % (one.name, how, ": " + why[-1] if why else ""))

    def wait_for(name: str, until: float) -> bool:
        p = procs[name]
        try:
            p.wait(timeout=max(0.0, until - time.monotonic()))
        except subprocess.TimeoutExpired:
            return False
        ended[name] = time.monotonic()
        return True

    def start(one: SideRun) -> subprocess.Popen:
        with open(one.stdout, "wb") as out, open(errs[one.name], "wb") as err:
            started[one.name] = time.monotonic()
            try:
                return subprocess.Popen(one.argv, stdin=subprocess.PIPE, stdout=out, stderr=err,
                                        preexec_fn=_side_preexec(os.getpid()))
            except OSError as e:
                raise SidesError("the %s side could not be started: %s: %s" % (one.name, one.argv[0],
                                                                               e.strerror or e))

    try:
        procs[server.name] = start(server)
        srv = procs[server.name]
        if server.ready_file is not None:
            ready_by = min(deadline, time.monotonic() + start_timeout_s)
            while not _holds(server.ready_file, server.ready_word):
                if srv.poll() is not None:
                    ended[server.name] = time.monotonic()
                    raise failed(server)
                if time.monotonic() > ready_by:
                    if ready_by == deadline:
                        raise TimeBoundPassed("the server side was not ready within the time bound")
                    raise SidesError("the server side was not ready within %g s" % start_timeout_s)
                time.sleep(0.005)

        procs[client.name] = start(client)
        cli = procs[client.name]
        feeder = threading.Thread(target=_feed, args=(cli, client.stdin), daemon=True)
        feeder.start()

        # The client runs; a server that ends meanwhile ends the run.
        while not wait_for(client.name, min(deadline, time.monotonic() + 0.05)):
            if srv.poll() is not None:
                ended[server.name] = time.monotonic()
                raise failed(server)
            if time.monotonic() >= deadline:
                raise TimeBoundPassed("the client side had not finished")
        if cli.returncode != 0:
            raise failed(client)
        # The end of its input tells the server that the client is done.
        _feed(srv, None)
        if not wait_for(server.name, deadline):
            raise TimeBoundPassed("the server side had not stopped")
        if srv.returncode != 0:
            raise failed(server)
        return Outcome(result(server), result(client), time.monotonic() - t0)
    finally:
        for name in (client.name, server.name):
            _kill(procs.get(name))
        if feeder is not None:
            feeder.join(timeout=1)


# Network namespace -------------------------------------------------------

def _unshare_ways() -> list[list[str]]:
    return [["unshare", "--map-root-user", "--net"], ["unshare", "--net"]]


def netns_command() -> list[str] | None:
    """The prefix that runs a command in a new network namespace whose
    loopback is up, or None when this system allows none."""
    if shutil.which("unshare") is None or shutil.which("ip") is None:
        return None
    for way in _unshare_ways():
        try:
            ok = subprocess.run(way + ["true"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, timeout=10).returncode == 0
        except (OSError, subprocess.TimeoutExpired):
            ok = False
        if ok:
            return way + ["sh", "-c", 'ip link set lo up && exec "$0" "$@"']
    return None


def reexec_in_netns(argv: list[str]) -> bool:
    """Replaces this process by argv (a Python entry and its arguments) in
    a network namespace of its own. Returns False (and does nothing) when
    already inside one or when the system allows none."""
    if os.environ.get(NETNS_MARK) == "1":
        return False
    prefix = netns_command()
    if prefix is None:
        return False
    env = dict(os.environ)
    env[NETNS_MARK] = "1"
    env.setdefault(UID_ENV, str(os.getuid()))
    sys.stdout.flush()
    sys.stderr.flush()
    cmd = prefix + argv
    os.execvpe(cmd[0], cmd, env)
    return True  # not reached


def install_signal_exit() -> None:
    """SIGTERM and SIGHUP end this process through its normal exit path, so
    that the sides it started are ended and reaped (SIGINT does already).
    Only the first one does: the rest are ignored, so that none breaks off
    the cleanup it started. A parent-death signal comes again each time the
    child passes to another thread of its dying parent, one per thread."""
    signals = (signal.SIGTERM, signal.SIGHUP)

    def handler(signum, _frame):
        for sig in signals:
            signal.signal(sig, signal.SIG_IGN)
        raise SystemExit(128 + signum)
    for sig in signals:
        signal.signal(sig, handler)


# The runs' folders ---------------------------------------------------------
# A run without --keep writes into a folder of its own under one lab folder,
# $TMPDIR/kiv-lab-UID/run-*, and holds a lock on its `lock` file while it
# lives. A run killed outright (SIGKILL) cannot remove its folder; the next
# run removes every folder whose lock it can take, i.e. whose run is gone.

LOCK_NAME = "lock"
# A folder without its lock file is a run killed between making the folder
# and taking the lock: removed once it is this old.
UNLOCKED_GRACE_S = 60


def runs_root() -> str:
    """The lab's folder of this user, made private; SidesError when it
    exists and is not a private folder of this user."""
    uid = os.environ.get(UID_ENV) or str(os.getuid())
    root = os.path.join(tempfile.gettempdir(), "kiv-lab-%s" % uid)
    try:
        os.makedirs(root, mode=0o700, exist_ok=True)
        st = os.lstat(root)
    except OSError as e:
        raise SidesError("cannot make the lab's folder %s: %s" % (root, e.strerror or e))
    if not stat.S_ISDIR(st.st_mode) or st.st_uid != os.getuid() or st.st_mode & 0o077:
        raise SidesError("%s is not a private folder of this user: remove it, or set TMPDIR to another place" % root)
    return root


def clean_leftovers(root: str) -> list[str]:
    """Removes the folders of runs that are gone; returns their paths."""
    removed = []
    try:
        names = os.listdir(root)
    except OSError:
        return removed
    for name in names:
        path = os.path.join(root, name)
        if not name.startswith("run-"):
            continue
        try:
            fd = os.open(os.path.join(path, LOCK_NAME), os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
        except FileNotFoundError:
            try:
                old = time.time() - os.lstat(path).st_mtime > UNLOCKED_GRACE_S
            except OSError:
                old = False
            if old:
                shutil.rmtree(path, ignore_errors=True)
                removed.append(path)
            continue
        except OSError:
            continue
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            os.close(fd)
            continue  # its run is alive
        try:
            shutil.rmtree(path, ignore_errors=True)
            removed.append(path)
        finally:
            os.close(fd)
    return removed


class RunFolder:
    """A run's own folder under the lab's folder, locked while the run
    lives and removed when it ends (or by the next run if it is killed)."""

    def __init__(self):
        root = runs_root()
        clean_leftovers(root)
        self.path = tempfile.mkdtemp(prefix="run-", dir=root)
        # Locked before it is given its name: a folder whose `lock` file
        # can be locked by someone else is never a live run's.
        fd, tmp = tempfile.mkstemp(prefix=".lock-", dir=self.path)
        fcntl.flock(fd, fcntl.LOCK_EX)
        os.rename(tmp, os.path.join(self.path, LOCK_NAME))
        self._fd = fd

    def close(self) -> None:
        if self._fd is None:
            return
        shutil.rmtree(self.path, ignore_errors=True)
        os.close(self._fd)
        self._fd = None
