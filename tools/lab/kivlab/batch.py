"""Many commands run side by side: how many at a time, started and stopped
together (run_all), their progress, and the end of a failed one's output. Shared by the lab's sweep and the
conformance kit's grading (which finds this module at ../lab beside its
own folder)."""

from __future__ import annotations

import argparse
import concurrent.futures
import contextlib
import os
import queue
import re
import signal
import subprocess
import sys
import threading
import time


def default_jobs() -> int:
    """The cores this process may use."""
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def positive(text: str) -> int:
    """An argparse type: a whole number of at least 1, digits only."""
    if re.fullmatch(r"[0-9]+", text) is None or int(text) < 1:
        raise argparse.ArgumentTypeError("a whole number of at least 1 is needed: %r" % text)
    return int(text)


def clock(s: float) -> str:
    s = int(round(s))
    return "%d:%02d" % (s // 60, s % 60) if s < 3600 else "%d:%02d:%02d" % (s // 3600, s // 60 % 60, s % 60)


# Stops ----------------------------------------------------------------------
# While the worker threads run, a signal only sets STOP_SIGNUM; the main
# thread looks at it between its waits (check_stop) and raises there. An
# exception raised from inside a handler could land while the main thread
# holds the lock of the results' queue or of a future, and the workers, and
# with them the clean-up that waits for them, would then wait forever.

STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
STOP_SIGNUM = 0  # the first stop signal taken, 0 while none came
POLL_S = 0.5  # the longest the main thread waits before it looks again


def _take_stop(signum: int, _frame) -> None:
    global STOP_SIGNUM
    if not STOP_SIGNUM:
        STOP_SIGNUM = signum


def check_stop() -> None:
    """Raises what the stop signal taken means: KeyboardInterrupt for
    SIGINT, SystemExit(128 + signal) for SIGTERM and SIGHUP."""
    if STOP_SIGNUM == signal.SIGINT:
        raise KeyboardInterrupt
    if STOP_SIGNUM:
        raise SystemExit(128 + STOP_SIGNUM)


@contextlib.contextmanager
def stops_as_flag():
    """Within the block the stop signals set STOP_SIGNUM, which check_stop
    then raises. After a stop the process is ending: SIGTERM and SIGHUP stay
    ignored (a parent-death signal comes again once per thread of a dying
    parent), and a second Ctrl-C interrupts as usual."""
    old = {sig: signal.getsignal(sig) for sig in STOP_SIGNALS}
    for sig in STOP_SIGNALS:
        signal.signal(sig, _take_stop)
    try:
        yield
    finally:
        for sig, handler in old.items():
            stopped = STOP_SIGNUM and sig != signal.SIGINT
            signal.signal(sig, signal.SIG_IGN if stopped else handler)
    check_stop()  # a stop taken after the last look


class Progress:
    """A bar on a terminal (redrawn in place), one line per finished
    command otherwise; both on standard error. `unit` names what is counted
    ("runs"); `line` is the line of one finished command, from its number,
    the total and what the caller says of it."""

    def __init__(self, total: int, unit: str, line: str = "%d/%d %s", start: float | None = None):
        self.total = total
        self.unit = unit
        self.line = line
        self.done = 0
        self.start = time.monotonic() if start is None else start
        self.tty = sys.stderr.isatty()
        self.shown = False

    def draw(self) -> None:
        if not self.tty or not self.total:
            return
        elapsed = time.monotonic() - self.start
        width = 30
        fill = width * self.done // self.total
        left = "~%s left" % clock(elapsed / self.done * (self.total - self.done)) if self.done else "-:-- left"
        sys.stderr.write("\r[%s%s] %d/%d %s  %s elapsed  %s \x1b[K" % (
            "#" * fill, "-" * (width - fill), self.done, self.total, self.unit, clock(elapsed), left))
        sys.stderr.flush()
        self.shown = True

    def say(self, text: str) -> None:
        """A line of its own, above the bar."""
        if self.shown:
            sys.stderr.write("\r\x1b[K")
        sys.stderr.write(text + "\n")
        sys.stderr.flush()
        self.draw()

    def finished(self, what: str) -> None:
        self.done += 1
        if not self.tty:
            sys.stderr.write(self.line % (self.done, self.total, what) + "\n")
            sys.stderr.flush()
        self.draw()

    def close(self) -> None:
        if self.shown:
            sys.stderr.write("\n")
            sys.stderr.flush()


def log_tail(path: str, lines: int = 5) -> str:
    """The last lines of a command's output, indented; "" when unreadable.
    Only the file's end is read: a runaway program's log may be large.
    Bytes that are not UTF-8 come out as \\xNN."""
    try:
        with open(path, "rb") as f:
            f.seek(0, 2)
            f.seek(max(0, f.tell() - 8000))
            text = f.read().decode("utf-8", "backslashreplace")
    except OSError:
        return ""
    return "\n".join("    " + l for l in text.strip().splitlines()[-lines:])


# Running --------------------------------------------------------------------

class Live:
    """The commands running now, each with what it was started for. A
    command starts under the lock unless a stop came: none starts after
    stop() has taken the live ones."""

    def __init__(self):
        self._lock = threading.Lock()
        self._procs: dict[subprocess.Popen, object] = {}
        self.stopping = False

    def run(self, what, argv: list[str], **popen) -> int | None:
        """Starts argv (with subprocess.Popen's keywords) and waits for it:
        its exit status, None when stopping. Called from the thread that is
        to wait for the command (a parent-death signal follows the thread
        that started a child)."""
        with self._lock:
            if self.stopping:
                return None
            p = subprocess.Popen(argv, **popen)
            self._procs[p] = what
        try:
            return p.wait()
        finally:
            with self._lock:
                del self._procs[p]

    def stop(self) -> dict[subprocess.Popen, object]:
        """No command starts from now on; those running, with what each was
        started for."""
        with self._lock:
            self.stopping = True
            return dict(self._procs)


def run_all(items: list, slots: int, attempt, failed, take, stop, progress: Progress) -> list:
    """attempt(item) for every item, `slots` at a time, each in a worker
    thread; its outcome (failed(item, why) when it raised; None, once
    stopping, is none) goes to take(outcome) in this thread, which looks for
    a stop between its waits. On a stop or any exception here, stop() ends the
    live commands and the workers are waited for. The outcomes in the order
    they came."""
    done: queue.Queue = queue.Queue()

    def one(item) -> None:
        try:
            o = attempt(item)
        except BaseException as e:  # every item started gives an outcome
            o = failed(item, "%s: %s" % (type(e).__name__, e))
        if o is not None:
            done.put(o)

    outcomes: list = []
    pool = concurrent.futures.ThreadPoolExecutor(max_workers=max(1, min(slots, len(items))))
    try:
        for item in items:
            pool.submit(one, item)
        progress.draw()
        while len(outcomes) < len(items):
            check_stop()
            try:
                o = done.get(timeout=POLL_S)
            except queue.Empty:
                if progress.tty:
                    progress.draw()
                continue
            outcomes.append(o)
            take(o)
    except BaseException:
        stop()
        pool.shutdown(wait=True, cancel_futures=True)
        progress.close()
        raise
    pool.shutdown(wait=True)
    progress.close()
    return outcomes
