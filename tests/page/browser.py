"""Headless Chromium driven over its DevTools protocol, for the tests of
the run's page: one browser per `with Browser() as b:`, a fresh profile in
a temporary folder, both always removed at the end (the whole process
group is ended, whatever happened in between).

Needs Debian's chromium and python3-websocket; missing() says which one
is missing so that a test can skip."""

from __future__ import annotations

import base64
import ctypes
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import time
import zlib

CHROMIUM = os.environ.get("KIV_CHROMIUM", "/usr/bin/chromium")
START_TIMEOUT_S = 30
CALL_TIMEOUT_S = 30
PR_SET_PDEATHSIG = 1


def missing() -> str | None:
    """Why the browser cannot run here, or None."""
    if not os.access(CHROMIUM, os.X_OK):
        return "%s is missing (Debian: apt-get install chromium)" % CHROMIUM
    try:
        import websocket  # noqa: F401
    except ImportError:
        return "the Python module websocket is missing (Debian: apt-get install python3-websocket)"
    # The DevTools protocol runs over a TCP port on 127.0.0.1.
    try:
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as srv, \
                socket.socket(socket.AF_INET, socket.SOCK_STREAM) as cli:
            srv.bind(("127.0.0.1", 0))
            srv.listen(1)
            cli.settimeout(2)
            cli.connect(srv.getsockname())
    except OSError as e:
        return "no usable loopback interface here (%s; in a namespace of its own: ip link set lo up)" % e.strerror
    return None


def _die_with_parent() -> None:
    # The browser ends when the test process ends, even when it is killed.
    try:
        ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
    except (OSError, AttributeError):
        pass


class BrowserError(RuntimeError):
    pass


def _exit_on_term(signum, frame):
    raise SystemExit(128 + signum)


def processes_of(profile: str) -> list[int]:
    """The processes whose command line names the profile folder: a
    browser's own, left running."""
    out = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                if profile.encode() in f.read():
                    out.append(int(pid))
        except OSError:
            pass
    return out


class Browser:
    def __init__(self, width: int = 1280, height: int = 900):
        self.width, self.height = width, height
        self.proc: subprocess.Popen | None = None
        self.profile: str | None = None
        self.used_profile: str | None = None
        self._old_term = None
        self.ws = None
        self.next_id = 0
        self.events: list[dict] = []

    # Start and end ----------------------------------------------------------
    def __enter__(self) -> "Browser":
        # A test stopped by SIGTERM (CTest's time limit, Ctrl-C's cousin)
        # still ends the browser and removes its profile on the way out.
        self._old_term = signal.getsignal(signal.SIGTERM)
        signal.signal(signal.SIGTERM, _exit_on_term)
        try:
            self._start()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def _start(self) -> None:
        import websocket
        self.profile = self.used_profile = tempfile.mkdtemp(prefix="kiv-page-browser-")
        args = [CHROMIUM, "--headless", "--user-data-dir=" + self.profile, "--remote-debugging-port=0",
                "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
                "--disable-component-update", "--disable-sync", "--disable-extensions",
                "--window-size=%d,%d" % (self.width, self.height), "about:blank"]
        if os.geteuid() == 0:
            # Chromium's sandbox refuses to run as root (also root in a user namespace).
            args.insert(1, "--no-sandbox")
        self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, start_new_session=True,
                                     preexec_fn=_die_with_parent)
        port_file = os.path.join(self.profile, "DevToolsActivePort")
        deadline = time.monotonic() + START_TIMEOUT_S
        port = None
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise BrowserError("chromium ended at start with status %d" % self.proc.returncode)
            try:
                with open(port_file) as f:
                    first = f.readline().strip()
                if first:
                    port = int(first)
                    break
            except (OSError, ValueError):
                pass
            time.sleep(0.05)
        if port is None:
            raise BrowserError("chromium wrote no DevToolsActivePort in %d s" % START_TIMEOUT_S)
        target = self._page_target(port, deadline)
        self.ws = websocket.create_connection(target, timeout=CALL_TIMEOUT_S, suppress_origin=True)
        for domain in ("Page", "Runtime", "Log", "Network"):
            self.call(domain + ".enable")
        self.call("Emulation.setDeviceMetricsOverride", width=self.width, height=self.height,
                  deviceScaleFactor=1, mobile=False)

    def _page_target(self, port: int, deadline: float) -> str:
        import urllib.request
        while time.monotonic() < deadline:
            try:
                with urllib.request.urlopen("http://127.0.0.1:%d/json/list" % port, timeout=5) as r:
                    targets = json.load(r)
                for t in targets:
                    if t.get("type") == "page" and t.get("webSocketDebuggerUrl"):
                        return t["webSocketDebuggerUrl"]
            except OSError:
                pass
            time.sleep(0.05)
        raise BrowserError("chromium showed no page to drive")

    def close(self) -> None:
        if self.ws is not None:
            try:
                self.ws.close()
            except Exception:
                pass
            self.ws = None
        if self.proc is not None:
            if self.proc.poll() is None:
                self._signal_group(signal.SIGTERM)
            # The renderers and helpers are in the same group: end them all.
            self._signal_group(signal.SIGKILL)
            self.proc = None
        if self.profile is not None:
            shutil.rmtree(self.profile, ignore_errors=True)
            self.profile = None
        if self._old_term is not None:
            signal.signal(signal.SIGTERM, self._old_term)
            self._old_term = None

    def _signal_group(self, sig: int) -> None:
        """Sends sig to the browser's process group, then waits up to 5 s
        for the browser itself to end."""
        try:
            os.killpg(self.proc.pid, sig)
        except ProcessLookupError:
            pass
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            pass

    # The protocol -------------------------------------------------------------
    def call(self, method: str, **params) -> dict:
        self.next_id += 1
        my_id = self.next_id
        self.ws.send(json.dumps({"id": my_id, "method": method, "params": params}))
        deadline = time.monotonic() + CALL_TIMEOUT_S
        while time.monotonic() < deadline:
            msg = json.loads(self.ws.recv())
            if msg.get("id") == my_id:
                if "error" in msg:
                    raise BrowserError("%s: %s" % (method, msg["error"].get("message")))
                return msg.get("result", {})
            if "method" in msg:
                self.events.append(msg)
        raise BrowserError("%s: no answer in %d s" % (method, CALL_TIMEOUT_S))

    def wait_event(self, method: str, timeout: float = CALL_TIMEOUT_S) -> dict:
        for e in self.events:
            if e["method"] == method:
                self.events.remove(e)
                return e
        import websocket
        deadline = time.monotonic() + timeout
        try:
            while time.monotonic() < deadline:
                self.ws.settimeout(max(0.1, deadline - time.monotonic()))
                try:
                    msg = json.loads(self.ws.recv())
                except websocket.WebSocketTimeoutException:
                    break
                if msg.get("method") == method:
                    return msg
                if "method" in msg:
                    self.events.append(msg)
        finally:
            self.ws.settimeout(CALL_TIMEOUT_S)
        raise BrowserError("no %s in %d s" % (method, timeout))

    def open(self, url: str) -> None:
        # By way of a blank page: a change of the address's fragment alone
        # would not load the page again.
        for target in ("about:blank", url):
            self.events = [e for e in self.events if e["method"] != "Page.loadEventFired"]
            self.call("Page.navigate", url=target)
            self.wait_event("Page.loadEventFired")
        # Let the page's script settle, and collect what came with the load.
        self.eval("new Promise(r => requestAnimationFrame(() => setTimeout(r, 50)))", await_promise=True)

    def eval(self, expression: str, await_promise: bool = False):
        res = self.call("Runtime.evaluate", expression=expression, returnByValue=True, awaitPromise=await_promise)
        if "exceptionDetails" in res:
            d = res["exceptionDetails"]
            raise BrowserError("script error: %s" % (d.get("exception", {}).get("description") or d.get("text")))
        return res.get("result", {}).get("value")

    def key(self, key: str, code: str | None = None, key_code: int = 0) -> None:
        for kind in ("keyDown", "keyUp"):
            self.call("Input.dispatchKeyEvent", type=kind, key=key, code=code or key,
                      windowsVirtualKeyCode=key_code, nativeVirtualKeyCode=key_code)

    def click(self, x: float, y: float) -> None:
        for kind in ("mousePressed", "mouseReleased"):
            self.call("Input.dispatchMouseEvent", type=kind, x=x, y=y, button="left", clickCount=1)

    def screenshot(self, scale: float = 1.0) -> bytes:
        """The viewport as PNG, scaled (a small one decodes fast)."""
        clip = {"x": 0, "y": 0, "width": self.width, "height": self.height, "scale": scale}
        return base64.b64decode(self.call("Page.captureScreenshot", format="png", clip=clip)["data"])

    # What happened ------------------------------------------------------------
    def problems(self) -> list[str]:
        """Console errors and uncaught exceptions so far."""
        out = []
        for e in self.events:
            p = e.get("params", {})
            if e["method"] == "Runtime.exceptionThrown":
                out.append("exception: %s" % p.get("exceptionDetails", {}).get("text"))
            elif e["method"] == "Runtime.consoleAPICalled" and p.get("type") in ("error", "assert"):
                out.append("console: %s" % " ".join(str(a.get("value", a.get("description"))) for a in p.get("args", [])))
            elif e["method"] == "Log.entryAdded" and p.get("entry", {}).get("level") == "error":
                out.append("log: %s" % p["entry"].get("text"))
        return out

    def requests(self) -> list[str]:
        return [e["params"]["request"]["url"] for e in self.events if e["method"] == "Network.requestWillBeSent"]


def opened(url: str, width: int = 1280, height: int = 900) -> Browser:
    """A started browser showing url, for a test class to close when it
    ends; when it cannot start or load the page, nothing of it is left."""
    b = Browser(width, height)
    try:
        b.__enter__()
        b.open(url)
    except BaseException:
        b.close()
        raise
    return b


def png_pixels(png: bytes) -> tuple[int, int, list[bytes]]:
    """Width, height and the rows of an 8-bit RGB or RGBA PNG (as
    Chromium writes its screenshots), filters undone."""
    if png[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG")
    pos, idat = 8, b""
    width = height = channels = 0
    while pos < len(png):
        length, kind = struct.unpack(">I4s", png[pos:pos + 8])
        body = png[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour = struct.unpack(">IIBB", body[:10])
            if depth != 8 or colour not in (2, 6):
                raise ValueError("PNG of depth %d, colour type %d" % (depth, colour))
            channels = 3 if colour == 2 else 4
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    raw = zlib.decompress(idat)
    stride = width * channels
    rows, prev = [], bytearray(stride)
    for y in range(height):
        f = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - channels] if i >= channels else 0
            b = prev[i]
            c = prev[i - channels] if i >= channels else 0
            if f == 1:
                line[i] = (line[i] + a) & 255
            elif f == 2:
                line[i] = (line[i] + b) & 255
            elif f == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(bytes(line))
        prev = line
    return width, height, rows
