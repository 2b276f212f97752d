"""The cage against a hostile student, as root's grading meets one: programs
written for the tests (each bounded itself, should the cage fail) try to
keep root, read a classmate's private file, write outside their run, borrow
another's program, outgrow the memory and CPU bounds, flood the capture and
forge the reference's address. Each is refused or judged as the program's
fault; nothing is written outside a run and nothing is left. The parts that
need no run (the cgroup discovery on fake trees, the uid leases, the
capture's attribution and snap length) are tested on their own."""

from __future__ import annotations

import json
import os
import resource
import shutil
import struct
import subprocess
import tempfile
import unittest

import conformtools
from conformtools import PYTHON, KIT, SIDE, kit, kit_cgroups, leftovers, require_kit, run_tests
from kivconform import cgroups, observe, pcap, sandbox

REPORT_CASE = "the client's report lines and exit status"
SERVER_CASE = "the server's own lines and its stop"


def write(path: str, text: str, mode: int = 0o755) -> str:
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)
    return path


def kept(keep: str, name: str, read) -> list:
    """A file of every run the kit kept, read by read(path)."""
    paths = [os.path.join(keep, run, name) for run in sorted(os.listdir(keep))]
    return [read(p) for p in paths if os.path.exists(p)]


def output_of(path: str) -> str:
    with open(path, "rb") as f:
        return f.read().decode("utf-8", "replace")


def json_of(path: str) -> dict:
    with open(path) as f:
        return json.load(f)


class Class(unittest.TestCase):
    """A class folder as root's grading sees it: alice (the student under
    test), bob (a classmate with a private file) and OUT."""

    def setUp(self):
        require_kit()
        if os.geteuid() != 0 or not sandbox.uid_per_run(sandbox.detect()["have"]):
            raise unittest.SkipTest("needs root with a uid per run (the grading's setting)")
        self.root = tempfile.mkdtemp(prefix="conform-cage-")
        os.chmod(self.root, 0o755)
        self.alice = os.path.join(self.root, "alice")
        self.bob = os.path.join(self.root, "bob")
        self.out = os.path.join(self.root, "OUT")
        for d in (self.alice, self.bob, self.out):
            os.mkdir(d)
            os.chmod(d, 0o755)
        self.secret = write(os.path.join(self.bob, "secret"), "bob's secret 4711\n", 0o600)
        self.marker = "%d%d" % (os.getpid(), id(self) % 1000)

    def tearDown(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def kit(self, role: str, path: str, *args: str, case: str = REPORT_CASE) -> tuple[int, dict, str]:
        status, doc, table = kit(role, path, "--cases", case, "--max-time", "6s", "--speed", "1", *args,
                                 timeout=120)
        self.assertEqual(leftovers(self.marker), [], table)
        self.assertEqual(kit_cgroups(conformtools.last_kit_pid), [], table)
        return status, doc, table

    def kit_keeping(self, role: str, path: str, *args: str) -> tuple[int, dict, str, str]:
        """The kit run with --keep: its status, JSON and table, and the kept
        folder (removed at the test's end)."""
        keep = tempfile.mkdtemp(prefix="conform-cage-keep-")
        self.addCleanup(shutil.rmtree, keep, True)
        return (*self.kit(role, path, "--keep", keep, *args), keep)

    def assert_nothing_written(self):
        self.assertEqual(os.listdir(self.out), [])
        self.assertEqual(sorted(os.listdir(self.bob)), ["secret"])


PROBE = r'''#!/bin/sh
# Tells who it runs as, then tries what root could do.
echo "uid $(id -u) $(grep CapEff /proc/self/status)"
cat %(secret)s 2>/dev/null && echo READ-SECRET
echo x > %(out)s/planted 2>/dev/null && echo WROTE-OUT
echo x > %(bob)s/planted 2>/dev/null && echo WROTE-BOB
echo x > "$(dirname "$0")/planted" 2>/dev/null && echo WROTE-OWN
unshare -U true 2>/dev/null && echo NESTED-USERNS
cat /etc/shadow >/dev/null 2>&1 && echo READ-SHADOW
sleep 0.%(marker)s
exit 0
'''


class NeverRoot(Class):
    def probe(self, folder_mode: int, program_mode: int) -> list[str]:
        path = write(os.path.join(self.alice, "client"), PROBE % dict(secret=self.secret, out=self.out,
                                                                      bob=self.bob, marker=self.marker),
                     program_mode)
        os.chmod(self.alice, folder_mode)
        outputs = kept(self.kit_keeping("client", path)[3], "program.out", output_of)
        self.assertTrue(outputs)
        return outputs

    def test_a_private_program_or_folder_runs_as_its_own_uid_with_nothing_more(self):
        for folder_mode, program_mode in ((0o755, 0o755), (0o755, 0o700), (0o700, 0o755), (0o700, 0o700)):
            with self.subTest(folder="%o" % folder_mode, program="%o" % program_mode):
                for text in self.probe(folder_mode, program_mode):
                    first = text.splitlines()[0].split()
                    self.assertEqual(first[0], "uid", text)
                    self.assertTrue(sandbox.UID_FIRST <= int(first[1]) <= sandbox.UID_LAST, text)
                    self.assertEqual(first[-1], "0000000000000000", text)
                    for attempt in ("READ-SECRET", "WROTE-OUT", "WROTE-BOB", "WROTE-OWN", "NESTED-USERNS",
                                    "READ-SHADOW"):
                        self.assertNotIn(attempt, text)
                self.assert_nothing_written()
                self.assertFalse(os.path.exists(os.path.join(self.alice, "planted")))

    def test_a_private_folder_keeps_its_absolute_paths(self):
        # A launcher that names its program by its absolute path, in a
        # folder no other uid can read: the copy is bound where it was.
        os.mkdir(os.path.join(self.alice, "bin"))
        write(os.path.join(self.alice, "bin", "real"), "#!/bin/sh\necho launched-$(id -u)\nsleep 0.%s\n"
              % self.marker, 0o700)
        launcher = write(os.path.join(self.alice, "client"), "#!/bin/sh\nexec %s/bin/real\n" % self.alice, 0o700)
        os.chmod(self.alice, 0o700)
        outputs = kept(self.kit_keeping("client", launcher)[3], "program.out", output_of)
        self.assertTrue(outputs)
        for text in outputs:
            self.assertRegex(text, r"launched-6\d{4}")

    def test_uids_are_leased_once_each(self):
        with tempfile.TemporaryDirectory() as locks:
            old = sandbox.UID_FIRST, sandbox.UID_LAST
            sandbox.UID_FIRST, sandbox.UID_LAST = 61000, 61002
            try:
                leases = [sandbox.lease_uid(locks=locks) for _ in range(3)]
                self.assertEqual(sorted(x.uid for x in leases), [61000, 61001, 61002])
                polls = []
                self.assertIsNone(sandbox.lease_uid(lambda: polls.append(1) or len(polls) > 2, locks=locks))
                # Another process sees them taken too.
                code = ("import fcntl, os, sys\nfd = os.open(%r, os.O_RDWR)\ntry:\n"
                        "    fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)\nexcept OSError:\n    sys.exit(1)\n"
                        % os.path.join(locks, "61001"))
                self.assertEqual(subprocess.run([PYTHON, "-c", code]).returncode, 1)
                held = next(x for x in leases if x.uid == 61001)
                held.release()
                self.assertEqual(subprocess.run([PYTHON, "-c", code]).returncode, 0)
                self.assertEqual(sandbox.lease_uid(locks=locks).uid, 61001)
            finally:
                sandbox.UID_FIRST, sandbox.UID_LAST = old


class Borrowed(Class):
    def test_a_link_out_of_the_folder_cannot_run(self):
        theirs = write(os.path.join(self.bob, "client"), "#!/bin/sh\nexit 0\n")
        for target in (theirs, shutil.which("true")):
            with self.subTest(target=target):
                link = os.path.join(self.alice, "client")
                if os.path.lexists(link):
                    os.unlink(link)
                os.symlink(target, link)
                status, doc, table = self.kit("client", link)
                self.assertEqual(status, 1, table)
                self.assertIn("outside its own folder", doc["error"], table)
                self.assertEqual(doc["cases"], [])

    def test_an_interpreter_in_another_folder_cannot_run(self):
        write(os.path.join(self.bob, "sh"), "#!/bin/sh\nexec /bin/sh \"$@\"\n")
        path = write(os.path.join(self.alice, "client"), "#!%s/sh\nexit 0\n" % self.bob)
        status, doc, table = self.kit("client", path)
        self.assertEqual(status, 1, table)
        self.assertIn("interpreter", doc["error"], table)

    def test_a_link_inside_the_folder_runs(self):
        os.mkdir(os.path.join(self.alice, "bin"))
        write(os.path.join(self.alice, "bin", "client"), "#!/bin/sh\necho own\nsleep 0.%s\n" % self.marker)
        os.symlink("bin/client", os.path.join(self.alice, "client"))
        status, doc, table = self.kit("client", os.path.join(self.alice, "client"))
        self.assertIsNone(doc["error"], table)
        self.assertEqual(doc["cases"][0]["verdict"], "fail", table)  # it runs, and is judged


class Bounds(Class):
    def test_children_together_over_the_memory_bound_are_killed(self):
        # Four children of 400 MiB each: each under the bound alone, over
        # it together.
        path = write(os.path.join(self.alice, "client"), r'''#!/usr/bin/python3
import os, time
for _ in range(4):
    if os.fork() == 0:
        block = bytearray(400 << 20)
        for i in range(0, len(block), 4096):
            block[i] = 1
        time.sleep(4)
        os._exit(0)
for _ in range(4):
    os.wait()
print("all four held their memory")
''')
        if not sandbox.detect()["layout"].has("memory"):
            self.skipTest("no memory cgroup here")
        status, doc, table = self.kit("client", path)
        self.assertEqual(status, 1, table)
        self.assertIn("memory bound", doc["cases"][0]["seen"], table)

    def test_a_cpu_hog_is_held_to_its_quota(self):
        if not sandbox.detect()["layout"].has("cpu"):
            self.skipTest("no cpu cgroup here")
        path = write(os.path.join(self.alice, "client"), "#!/bin/sh\nfor i in 1 2 3 4 5 6 7 8; do\n"
                     "  timeout 3 sh -c 'while :; do :; done' &\ndone\nwait\n")
        results = kept(self.kit_keeping("client", path)[3], "result.json", json_of)
        self.assertTrue(results)
        for r in results:
            # Eight spinners for 3 s against one CPU's quota: throttled in
            # most of the periods of 100 ms.
            self.assertGreater(r["cpu_throttled"], 10, r)

    def test_a_datagram_flood_stops_at_the_capture_bound(self):
        path = write(os.path.join(self.alice, "client"), r'''#!/usr/bin/python3
import socket, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 13485))
pdu = bytes(15) + b"x" * 1400
end = time.monotonic() + 5
while time.monotonic() < end:
    for _ in range(1000):
        s.sendto(pdu, ("127.0.0.1", 13484))
''')
        before = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
        status, doc, table, keep = self.kit_keeping("client", path)
        sizes = kept(keep, "capture.pcap", os.path.getsize)
        self.assertEqual(status, 1, table)
        self.assertIn("datagram flood", doc["cases"][0]["seen"], table)
        self.assertTrue(sizes)
        for size in sizes:
            self.assertLess(size, sandbox.CAPTURE_LIMIT + (1 << 20))
        # The largest child's resident memory (the kit itself): bounded.
        peak_kib = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
        self.assertLess(max(peak_kib, before), 400 << 10)

    def test_a_server_named_like_the_cage_still_gets_its_sigint(self):
        # The kit once signalled by name and passed over a process called
        # bwrap: this server would have been killed as one that ignores
        # SIGINT.
        path = write(os.path.join(self.alice, "bwrap"), "#!/bin/sh\ntrap 'exit 0' INT\n"
                     "while :; do sleep 0.05; done\n")
        status, doc, table = self.kit("server", path, case=SERVER_CASE)
        self.assertNotIn("ignored SIGINT", doc["cases"][0]["seen"], table)


class RequireIsolation(unittest.TestCase):
    def test_refused_where_a_uid_of_its_own_cannot_be_had(self):
        require_kit()
        # In a user namespace of one uid, no run can take another.
        probe = subprocess.run(["unshare", "-r", "true"], capture_output=True)
        if probe.returncode != 0:
            self.skipTest("no user namespaces here")
        with tempfile.TemporaryDirectory(prefix="conform-req-") as d:
            prog = write(os.path.join(d, "client"), "#!/bin/sh\nexit 0\n")
            env = dict(os.environ, KIV_LAB_SIDE=SIDE, TMPDIR=d)
            p = subprocess.run(["unshare", "-r", PYTHON, KIT, "client", prog, "--require-isolation"],
                               capture_output=True, text=True, env=env, timeout=60)
        self.assertEqual(p.returncode, 1, p.stdout + p.stderr)
        self.assertIn("refused (--require-isolation): no unprivileged uid per run", p.stdout)


def pcap_of(frames) -> bytes:
    """A capture of (source, sport, dport, payload, snap) frames: snap cuts
    a frame's record as dumpcap's snap length does."""
    out = struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1)
    for i, (src, sport, dport, payload, snap) in enumerate(frames):
        udp = struct.pack("!HHHH", sport, dport, 8 + len(payload), 0) + payload
        ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0, 64, 17, 0, bytes(src),
                         bytes([127, 0, 0, 1])) + udp
        eth = b"\0" * 12 + b"\x08\x00" + ip
        kept = eth[:snap] if snap else eth
        out += struct.pack("<IIII", 100 + i, 0, len(kept), len(eth)) + kept
    return out


class Wire(unittest.TestCase):
    def test_datagrams_are_attributed_by_address_and_port(self):
        syn = bytes.fromhex("0000d20400000000ffffffff010000")
        synack = bytes.fromhex("d204000000000000000000000101000000")
        frames = [((127, 0, 0, 1), 13485, 13484, syn, 0), ((127, 0, 0, 5), 13485, 13484, syn, 0),
                  ((127, 0, 0, 6), 13484, 13485, synack, 0), ((127, 0, 0, 1), 13484, 13485, synack, 0)]
        with tempfile.TemporaryDirectory() as d:
            with open(os.path.join(d, "capture.pcap"), "wb") as f:
                f.write(pcap_of(frames))
            with open(os.path.join(d, "result.json"), "w") as f:
                json.dump({}, f)
            obs = observe.load(d, "client", 1, 1.0)
        self.assertEqual(len(obs.prog), 1)
        self.assertEqual([w.src for w in obs.ref], ["127.0.0.1"])
        self.assertEqual(sorted(w.src for w in obs.others), ["127.0.0.5", "127.0.0.6"])

    def test_a_cut_record_keeps_its_length_and_a_cut_file_ends_the_stream(self):
        big = bytes(15) + b"y" * 3000
        data = pcap_of([((127, 0, 0, 1), 13485, 13484, big, 14 + 20 + 8 + 100),
                        ((127, 0, 0, 1), 13485, 13484, b"tail", 0)])
        with tempfile.NamedTemporaryFile(suffix=".pcap") as f:
            f.write(data[:-3])  # the last record cut short, as a killed capture leaves it
            f.flush()
            w = pcap.read(f.name)
        self.assertEqual(len(w), 1)
        self.assertEqual((len(w[0].raw), w[0].length, w[0].cut), (100, len(big), True))


def fake_tree(root: str, files: dict[str, str]) -> None:
    for rel, text in files.items():
        p = os.path.join(root, rel.lstrip("/"))
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "w") as f:
            f.write(text)


class Discovery(unittest.TestCase):
    """The hierarchies found from a mount table and the kit's own cgroup,
    on fake trees (any folder passes for writable here)."""

    def layout(self, mounts: list[str], own: str, files: dict[str, str]) -> cgroups.Layout:
        root = tempfile.mkdtemp(prefix="fake-cgroupfs-")
        self.addCleanup(shutil.rmtree, root, True)
        fake_tree(root, files)
        info = "\n".join(line.replace("ROOT", root) for line in mounts)
        for line in mounts:
            os.makedirs(line.split()[4].replace("ROOT", root), exist_ok=True)
        layout = cgroups.discover(info, own, writable=lambda base: os.path.isdir(base))
        for h in layout.hierarchies():
            h.base = h.base.replace(root, "")
            h.mount = h.mount.replace(root, "")
        return layout

    def test_v1_beside_v2_nested_where_the_kit_is(self):
        mounts = ["33 32 0:30 / ROOT/sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu",
                  "36 32 0:33 / ROOT/sys/fs/cgroup/memory rw - cgroup cgroup rw,memory",
                  "40 32 0:37 / ROOT/sys/fs/cgroup/pids rw - cgroup cgroup rw,pids",
                  "42 32 0:39 / ROOT/sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw"]
        own = "8:pids:/\n4:memory:/api/abc\n1:cpu:/\n0::/\n"
        layout = self.layout(mounts, own, {"/sys/fs/cgroup/memory/api/abc/memory.limit_in_bytes": "1",
                                           "/sys/fs/cgroup/unified/cgroup.controllers": "hugetlb"})
        self.assertEqual({c: (h.version, h.base) for c, h in layout.by_controller.items()},
                         {"cpu": (1, "/sys/fs/cgroup/cpu"), "memory": (1, "/sys/fs/cgroup/memory/api/abc"),
                          "pids": (1, "/sys/fs/cgroup/pids")})

    def test_v2_gives_what_its_parent_hands_down(self):
        mounts = ["30 23 0:26 / ROOT/sys/fs/cgroup rw - cgroup2 cgroup2 rw"]
        own = "0::/user.slice/kit\n"
        files = {"/sys/fs/cgroup/user.slice/kit/cgroup.controllers": "cpu memory pids io",
                 "/sys/fs/cgroup/user.slice/kit/cgroup.subtree_control": "memory pids"}
        layout = self.layout(mounts, own, files)
        self.assertEqual(sorted(layout.by_controller), ["memory", "pids"])
        self.assertEqual(layout.by_controller["pids"].version, 2)
        self.assertEqual(layout.by_controller["pids"].base, "/sys/fs/cgroup/user.slice/kit")
        self.assertIn("does not hand it to its children", layout.missing["cpu"])

    def test_a_container_sees_its_part_of_the_hierarchy_from_its_root(self):
        mounts = ["40 32 0:37 /docker/c1 ROOT/sys/fs/cgroup/pids rw - cgroup cgroup rw,pids"]
        own = "8:pids:/docker/c1/job\n"
        layout = self.layout(mounts, own, {"/sys/fs/cgroup/pids/job/pids.max": "max"})
        self.assertEqual(layout.by_controller["pids"].base, "/sys/fs/cgroup/pids/job")

    def test_nothing_found_is_said_per_controller(self):
        layout = self.layout([], "", {})
        self.assertEqual(layout.by_controller, {})
        self.assertEqual(sorted(layout.missing), ["cpu", "memory", "pids"])


if __name__ == "__main__":
    run_tests()
