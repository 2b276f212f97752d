"""One run of a case, inside the case's own network namespace (the kit starts
this module under `unshare`): the loopback up, a capture of it, the reference
side with its steering, the program under test in its cage, and everything
observed written to the case's folder (result.json, capture.pcap,
program.out, program.err, reference.*)."""

from __future__ import annotations

import json
import os
import pty
import resource
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
import tty

from . import cgroups, sandbox


def _us(seconds: float) -> str:
    return "%dus" % max(1, int(round(seconds * 1e6)))


class Reader(threading.Thread):
    """Copies one output of the program to a file, up to a bound."""

    def __init__(self, fd: int, path: str, limit: int, on_flood):
        super().__init__(daemon=True)
        self.fd, self.path, self.limit, self.on_flood = fd, path, limit, on_flood
        self.size = 0
        self.flooded = False
        self.times: list[tuple[float, int]] = []  # when each chunk came, and its offset

    def run(self) -> None:
        with open(self.path, "wb") as out:
            while True:
                try:
                    chunk = os.read(self.fd, 65536)
                except OSError:
                    break
                if not chunk:
                    break
                if self.size < self.limit:
                    out.write(chunk[: self.limit - self.size])
                    self.times.append((time.time(), self.size))
                self.size += len(chunk)
                if self.size > self.limit and not self.flooded:
                    self.flooded = True
                    self.on_flood()
        try:
            os.close(self.fd)
        except OSError:
            pass
        with open(self.path + ".times", "w") as f:
            json.dump(self.times, f)


def _udp_bound(port: int) -> list[str]:
    """Local addresses of this namespace's UDP sockets on the port."""
    out = []
    for name in ("/proc/net/udp", "/proc/net/udp6"):
        try:
            with open(name) as f:
                next(f)
                for line in f:
                    local = line.split()[1]
                    addr, p = local.split(":")
                    if int(p, 16) == port:
                        if len(addr) == 8:
                            out.append(socket.inet_ntoa(struct.pack("<I", int(addr, 16))))
                        else:
                            out.append("ipv6:" + addr)
        except (OSError, StopIteration):
            pass
    return out


def _send_raw_syn() -> None:
    """A SYN from UDP port 13485 to 13484 on loopback, IP header and all."""
    pdu = struct.pack("<HHIIBBB", 0, 1234, 0, 0xFFFFFFFF, 1, 0, 0)
    udp = struct.pack("!HHHH", 13485, 13484, 8 + len(pdu), 0) + pdu
    lo = socket.inet_aton("127.0.0.1")
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0, 64, socket.IPPROTO_UDP, 0, lo, lo)
    s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
    try:
        s.sendto(ip + udp, ("127.0.0.1", 0))
    finally:
        s.close()


def _wait_for(cond, timeout: float, step: float = 0.005) -> bool:
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if cond():
            return True
        time.sleep(step)
    return cond()


def _read(path: str) -> str:
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def _children(pid: int) -> list[int]:
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return [int(x) for x in f.read().split()]
    except (OSError, ValueError):
        return []


def _program_pids(outer: subprocess.Popen, cgroup, caged: bool) -> list[int]:
    """The processes of the program: those of the run's cgroup (or below
    the cage's outer process), less bubblewrap's own (the outer process and
    its child, the pid namespace's init), known by their place in the tree,
    never by their name."""
    pids = set(cgroup.pids()) if cgroup is not None and cgroup.paths else set(sandbox.descendants(outer.pid))
    if caged:
        pids.discard(outer.pid)
        pids.difference_update(_children(outer.pid))
    else:
        pids.add(outer.pid)
    return sorted(pids)


def _signal_program(outer: subprocess.Popen, cgroup, caged: bool, sig: int) -> None:
    for p in _program_pids(outer, cgroup, caged):
        try:
            os.kill(p, sig)
        except OSError:
            pass


def _kill_all(outer: subprocess.Popen, cgroup) -> None:
    if cgroup is not None:
        cgroup.kill()
    for p in sandbox.descendants(outer.pid):
        try:
            os.kill(p, signal.SIGKILL)
        except OSError:
            pass
    try:
        outer.kill()
    except OSError:
        pass


class CaptureWatch(threading.Thread):
    """Stops a run whose datagrams pass the capture's bound: dumpcap stops
    writing there by itself, and a program that floods the loopback is
    stopped a moment later rather than at the end of its time."""

    def __init__(self, path: str, limit: int, on_full):
        super().__init__(daemon=True)
        self.path, self.limit, self.on_full = path, limit, on_full
        self.done = threading.Event()

    def run(self) -> None:
        while not self.done.wait(0.05):
            try:
                size = os.path.getsize(self.path)
            except OSError:
                continue
            if size >= self.limit:
                self.on_full()
                return


def _bounded_files() -> None:
    """In the reference, before exec: its record files bounded as the
    program's are (a write past the bound fails; the run is a flood)."""
    resource.setrlimit(resource.RLIMIT_FSIZE, (sandbox.REFERENCE_FILE_LIMIT, sandbox.REFERENCE_FILE_LIMIT))
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)


def run(job: dict) -> dict:
    d = job["dir"]
    res: dict = {"error": None, "exit": None, "signal": None, "timed_out": False, "flood": False,
                 "ignored_sigint": False, "pids_limit": False, "memory_limit": False, "datagram_flood": False,
                 "bound": [], "stranger_sent": False,
                 "started": None, "ended": None}
    subprocess.run(["ip", "link", "set", "lo", "up"], check=False)
    have = job["have"]
    speed = job["speed"]
    T = job["period_us"] / 1e6 / speed  # the program's period in real seconds
    capture = os.path.join(d, "capture.pcap")
    dc = None
    if have.get("dumpcap"):
        dc_err = open(os.path.join(d, "dumpcap.err"), "wb")
        # Each datagram cut at the snap length (its original length kept in
        # the record), and the whole capture bounded: dumpcap stops there.
        dc = subprocess.Popen(["dumpcap", "-q", "-i", "lo", "-P", "-s", str(sandbox.SNAP_LENGTH),
                               "-a", "filesize:%d" % sandbox.CAPTURE_KB, "-w", capture],
                              stdout=subprocess.DEVNULL, stderr=dc_err)
        if not _wait_for(lambda: os.path.exists(capture) and os.path.getsize(capture) >= 24, 5.0):
            res["error"] = "the capture could not start: " + _read(os.path.join(d, "dumpcap.err"))[:300]
        time.sleep(0.05)
    else:
        res["error"] = "dumpcap is missing (Debian: apt-get install tshark)"
    ref = None
    hold = None
    cgroup = None
    outer = None
    watch = None
    try:
        if res["error"]:
            return res
        role = job["role"]
        if job.get("occupy"):
            hold = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            hold.bind(("0.0.0.0", 13485 if role == "client" else 13484))
        # The reference: the other role, steered.
        ref_role = "server" if role == "client" else "client"
        with_ref = job.get("reference", True) and not job.get("occupy")
        if with_ref:
            cmd = [job["side"], ref_role, "--level", str(job["level"]), "--period", _us(job["ref_period_s"]),
                   "--records", os.path.join(d, "reference.rec"), "--datagrams", os.path.join(d, "reference.dg")]
            if job.get("drop"):
                cmd += ["--drop", job["drop"]]
            else:
                cmd += ["--loss", "0"]
            for n, delay in job.get("delays", []):
                cmd += ["--delay", "%d:%s" % (n, _us(delay))]
            ref_in = subprocess.DEVNULL
            if ref_role == "client":
                with open(os.path.join(d, "reference.in"), "wb") as f:
                    f.write(bytes.fromhex(job["input"]))
                ref_in = open(os.path.join(d, "reference.in"), "rb")

        def start_ref() -> subprocess.Popen:
            return subprocess.Popen(cmd, stdin=ref_in, stdout=open(os.path.join(d, "reference.out"), "wb"),
                                    stderr=subprocess.STDOUT, preexec_fn=_bounded_files)

        # The program under test.
        uid = job.get("uid")
        layout = cgroups.layout_from_json(job["layout"])
        prog = sandbox.Program(**job["program"])
        argv, env = sandbox.command(prog, have, speed, job["cpu_seconds"], uid, job["sanitized"], layout)
        caged = bool(have.get("bwrap"))
        with open(os.path.join(d, "program.in"), "wb") as f:
            f.write(bytes.fromhex(job["input"]) if role == "client" else b"")
        master, slave = pty.openpty()
        tty.setraw(slave)  # no line-end translation: the bytes as printed
        err_r, err_w = os.pipe()
        if layout.hierarchies() and job.get("cgroup_name"):
            cgroup = cgroups.RunCgroup(layout, job["cgroup_name"])

        def stopped_for(fault: str):
            """What a bound's watcher calls: the fault said, the program killed."""
            def stop():
                res[fault] = True
                if outer is not None:
                    _kill_all(outer, cgroup)
            return stop

        out_reader = Reader(master, os.path.join(d, "program.out"), sandbox.OUTPUT_LIMIT, stopped_for("flood"))
        err_reader = Reader(err_r, os.path.join(d, "program.err"), sandbox.OUTPUT_LIMIT, stopped_for("flood"))

        if ref_role == "server" and with_ref:
            ref = start_ref()
            if not _wait_for(lambda: "READY" in _read(os.path.join(d, "reference.rec")), 5.0):
                res["error"] = "the reference server did not start: " + _read(os.path.join(d, "reference.out"))[-300:]
                return res
        stdin = open(os.path.join(d, "program.in"), "rb")

        def pre():
            os.setsid()
            if cgroup is not None:
                cgroup.join(os.getpid())

        res["started"] = time.time()
        outer = subprocess.Popen(argv, stdin=stdin, stdout=slave, stderr=err_w, env=env, preexec_fn=pre,
                                 close_fds=True)
        os.close(slave)
        os.close(err_w)
        out_reader.start()
        err_reader.start()
        # dumpcap stops at the record that would pass its bound.
        watch = CaptureWatch(capture, sandbox.CAPTURE_LIMIT - 2 * (sandbox.SNAP_LENGTH + 16),
                             stopped_for("datagram_flood"))
        watch.start()
        deadline = time.monotonic() + job["max_time"]
        if role == "server":
            if not _wait_for(lambda: bool(_udp_bound(13484)) or outer.poll() is not None, min(10.0, job["max_time"])):
                pass
            res["bound"] = _udp_bound(13484)
            if job.get("probe"):
                # A SYN that is never answered: the resender's copies show the period.
                s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                s.bind(("127.0.0.1", 13485))
                s.sendto(struct.pack("<HHIIBBB", 0, 1234, 0, 0xFFFFFFFF, 1, 0, 0), ("127.0.0.1", 13484))
                time.sleep(job["probe_time"])
                s.close()
            elif with_ref and outer.poll() is None:
                ref = start_ref()
                if job.get("repeat_syn"):
                    # A repeat of the reference's SYN while the open is under
                    # way, from the reference's own UDP port (its socket
                    # holds the port: the repeat is written raw).
                    if _wait_for(lambda: " sent 1 " in _read(os.path.join(d, "reference.dg")),
                                 max(0.0, deadline - time.monotonic())):
                        time.sleep(0.5 * T)
                        _send_raw_syn()
                        res["repeat_sent"] = True
                if job.get("stranger"):
                    if _wait_for(lambda: "CONNECTED" in _read(os.path.join(d, "reference.rec")),
                                 max(0.0, deadline - time.monotonic())):
                        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                        s.bind(("127.0.0.1", 0))
                        for seq in (0, 1):
                            s.sendto(struct.pack("<HHIIBBB", 0, 1234, seq, 0xFFFFFFFF, 0, 0, 0) + b"stranger\n\0",
                                     ("127.0.0.1", 13484))
                        s.close()
                        res["stranger_sent"] = True
                while time.monotonic() < deadline and ref.poll() is None and outer.poll() is None:
                    time.sleep(0.01)
                if ref.poll() is None:
                    res["timed_out"] = outer.poll() is None
                else:
                    time.sleep(min(2 * T, 1.0) + 0.05)  # its last replies
            elif job.get("occupy"):
                _wait_for(lambda: outer.poll() is not None, max(0.0, deadline - time.monotonic()))
            # The server never ends by itself: SIGINT, then SIGKILL.
            if outer.poll() is None:
                _signal_program(outer, cgroup, caged, signal.SIGINT)
                if not _wait_for(lambda: outer.poll() is not None, 1.0):
                    res["ignored_sigint"] = True
                    _kill_all(outer, cgroup)
        else:
            if job.get("probe"):
                _wait_for(lambda: outer.poll() is not None, job["probe_time"])
            else:
                _wait_for(lambda: outer.poll() is not None, max(0.0, deadline - time.monotonic()))
            if outer.poll() is None:
                res["timed_out"] = not job.get("probe")
                _kill_all(outer, cgroup)
            else:
                res["bound"] = []
                time.sleep(min(2 * job["ref_period_s"], 1.5) + 0.05)
        try:
            rc = outer.wait(timeout=5)
        except subprocess.TimeoutExpired:
            _kill_all(outer, cgroup)
            rc = outer.wait()
        res["ended"] = time.time()
        if rc is not None and rc < 0:
            res["signal"] = -rc
        elif rc is not None and rc > 128 and caged:
            res["signal"] = rc - 128  # bwrap's own status for a child a signal ended
        else:
            res["exit"] = rc
        if cgroup is not None:
            res.update(cgroup.stats())
        out_reader.join(timeout=5)
        err_reader.join(timeout=5)
        res["stdout_bytes"] = out_reader.size
        res["stderr_bytes"] = err_reader.size
    except Exception as e:  # noqa: BLE001  (reported, never hidden)
        res["error"] = "the case could not run: %s: %s" % (type(e).__name__, e)
    finally:
        if outer is not None and outer.poll() is None:
            _kill_all(outer, cgroup)
        if cgroup is not None:
            cgroup.destroy()
        if watch is not None:
            watch.done.set()
        if ref is not None and ref.poll() is None:
            _stop(ref, 2)
        if hold is not None:
            hold.close()
        if dc is not None:
            time.sleep(0.05)
            _stop(dc, 5)
    return res


def _stop(p: subprocess.Popen, grace_s: float) -> None:
    """SIGTERM, then SIGKILL after grace_s; reaped either way."""
    p.terminate()
    try:
        p.wait(timeout=grace_s)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()


def main(argv: list[str]) -> int:
    with open(argv[0]) as f:
        job = json.load(f)
    res = run(job)
    with open(os.path.join(job["dir"], "result.json"), "w") as f:
        json.dump(res, f, indent=1, sort_keys=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
