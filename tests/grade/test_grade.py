"""kiv-conform grade and merge on a small class, with a stand-in kit whose
verdicts each program dictates (fakekit.py): the gradebook's rows exactly;
folders without a program, a file that is not a program, a name with a
space and a quote and a name that would run a command in a shell, all
reported and none passed through a shell; the plan run by a plain shell
and by GNU parallel, then merged, gives the same gradebook; merge refuses
results of another kit version or other settings, naming the difference;
a grading stopped by SIGINT or SIGKILL leaves nothing running, and merge
then says who is missing; a program's forged screen (escapes, bytes that are
not UTF-8) reaches no file the grading writes nor its messages raw."""

from __future__ import annotations

import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import time
import unittest
import xml.etree.ElementTree as ET

import gradetools as gt

GOOD = "#!/bin/sh\necho 'pass|as expected'\n"
# Each mutant fails the case that names its fault; cyd's server also takes
# an allowed but costly way (a note).
BIT_NOT_FLIPPED = ('#!/bin/sh\ncase "$KIV_FAKE_CASE" in\n"the sequence bit alternates") echo "fail|0 then 0";;\n'
                   '*) echo "pass|ok";;\nesac\n')
REPEAT_NOT_ACKED = ('#!/bin/sh\ncase "$KIV_FAKE_CASE" in\n"a repeat is acknowledged again") echo "fail|no ACK";;\n'
                    '"the SYN-ACK is sent again each period") echo "note|one copy more";;\n*) echo "pass|ok";;\nesac\n')
SLOW = "#!/usr/bin/python3\nimport time\ntime.sleep(300)\n"
INJECTION = "$(touch pwned);`touch pwned2`"
ODD = "o'brien smith"

CLASS = {
    INJECTION: {"client": GOOD},
    "ada": {"client": GOOD, "server": GOOD},
    "bob": {"client": BIT_NOT_FLIPPED, "server": GOOD},
    "cyd": {"client": GOOD, "server": REPEAT_NOT_ACKED},
    "dan": {"README.txt": ("my programs are on my laptop\n", 0o644)},
    "eve": {"client": ("int main() { return 0; }\n", 0o755), "server": (GOOD, 0o644)},
    ODD: {"client": GOOD, "server": GOOD},
}

C = ["every datagram has a 15-byte header", "the SYN is sent again after a silent round",
     "the sequence bit alternates"]
S = ["the SYN-ACK is sent again each period", "a repeat is acknowledged again", "the delivered lines equal the input"]
HEADER = ["student", "client", "server"] + ["client: " + c for c in C] + ["server: " + s for s in S] + \
    ["passed", "failed", "notes", "not reached", "remarks"]
ROWS = [
    [INJECTION, "pass", "none", "pass", "pass", "pass", "", "", "", "3", "0", "0", "0", ""],
    ["ada", "pass", "pass", "pass", "pass", "pass", "pass", "pass", "pass", "6", "0", "0", "0", ""],
    ["bob", "fail", "pass", "pass", "pass", "fail", "pass", "pass", "pass", "5", "1", "0", "0", ""],
    ["cyd", "pass", "fail", "pass", "pass", "pass", "note", "fail", "pass", "4", "1", "1", "0", ""],
    ["dan", "none", "none", "", "", "", "", "", "", "0", "0", "0", "0", "no client or server in the folder"],
    ["eve", "could not run", "could not run", "", "", "", "", "", "", "0", "0", "0", "0",
     "client: client is not a program (neither an ELF executable nor a script starting with #!); "
     "server: server is not executable (mode 644)"],
    [ODD, "pass", "pass", "pass", "pass", "pass", "pass", "pass", "pass", "6", "0", "0", "0", ""],
]
PROGRAMS = 9  # the client and the server of ada, bob, cyd and ODD, INJECTION's client


def make_class(root: str, table: dict) -> str:
    folder = os.path.join(root, "class")
    os.makedirs(folder)
    for student, files in table.items():
        os.makedirs(os.path.join(folder, student))
        for name, body in files.items():
            text, mode = body if isinstance(body, tuple) else (body, 0o755)
            gt.write(os.path.join(folder, student, name), text, mode)
    gt.write(os.path.join(folder, "notes.txt"), "not a student\n", 0o644)
    return folder


def setUpModule():
    gt.require_entry()


class SmallClass(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="kiv-grade-")
        cls.cwd = os.path.join(cls.tmp.name, "cwd")
        os.makedirs(cls.cwd)
        cls.dir = make_class(cls.tmp.name, CLASS)
        cls.out = os.path.join(cls.tmp.name, "out")
        cls.proc = gt.conform("grade", cls.dir, "--out", cls.out, "--jobs", "4", kit=gt.FAKE_KIT, cwd=cls.cwd)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_gradebook_rows_exactly(self):
        self.assertEqual(self.proc.returncode, 0, self.proc.stderr)
        table = gt.read_csv(os.path.join(self.out, "gradebook.csv"))
        self.assertEqual(table[0], HEADER)
        self.assertEqual(table[1:], ROWS)

    def test_one_result_per_student_and_role(self):
        found = sorted(os.path.relpath(os.path.join(d, f), self.out)
                       for d, _, files in os.walk(os.path.join(self.out, "results")) for f in files)
        self.assertEqual(len(found), PROGRAMS, found)
        with open(os.path.join(self.out, "results", "ada", "server.json")) as f:
            doc = json.load(f)
        self.assertEqual((doc["role"], doc["program"]), ("server", os.path.join(self.dir, "ada", "server")))

    def test_every_file_name_it_writes_is_plain(self):
        # Shell- and batch-runner-safe names for odd folders; the real name
        # stays in the gradebook and the manifest.
        for d, dirs, files in os.walk(self.out):
            for name in dirs + files:
                with self.subTest(name):
                    self.assertRegex(name, r"^[A-Za-z0-9._-]+$")

    def test_nothing_passed_through_a_shell(self):
        for where in (self.cwd, self.dir, self.out, os.path.join(self.dir, INJECTION)):
            with self.subTest(where):
                self.assertFalse(set(os.listdir(where)) & {"pwned", "pwned2"})

    def test_junit_per_student(self):
        folder = os.path.join(self.out, "junit")
        self.assertEqual(len(os.listdir(folder)), len(CLASS))
        suites = ET.parse(os.path.join(folder, "cyd.xml")).getroot()
        self.assertEqual(suites.tag, "testsuites")
        server = [s for s in suites if s.get("name") == "kiv-tcp-conform server"][0]
        self.assertEqual((server.get("tests"), server.get("failures"), server.get("errors")), ("3", "1", "0"))
        failure = server.find("testcase[@name='a repeat is acknowledged again']/failure")
        self.assertIn("seen: no ACK", failure.get("message"))
        note = server.find("testcase[@name='the SYN-ACK is sent again each period']/system-out")
        self.assertIn("one copy more", note.text)
        eve = ET.parse(os.path.join(folder, "eve.xml")).getroot()
        errors = [e.get("message") for e in eve.iter("error")]
        self.assertEqual(errors, ["could not run: client is not a program (neither an ELF executable nor a script "
                                  "starting with #!)", "could not run: server is not executable (mode 644)"])

    def test_summary_says_who_could_not_run_and_why(self):
        said = self.proc.stdout
        self.assertIn("not graded in full:\n", said)
        self.assertIn("  dan: no client or server in the folder\n", said)
        self.assertIn("  eve: client: client is not a program", said)
        with open(os.path.join(self.out, "summary.txt")) as f:
            self.assertEqual(f.read(), said)
        self.assertIn("notes.txt is not a folder: not a student", self.proc.stderr)

    def test_one_line_per_finished_program_off_a_terminal(self):
        lines = [l for l in self.proc.stderr.splitlines() if l[:1].isdigit() and "/%d " % PROGRAMS in l]
        self.assertEqual(len(lines), PROGRAMS, self.proc.stderr)
        self.assertIn("%d/%d" % (PROGRAMS, PROGRAMS), "\n".join(lines))
        self.assertTrue(any(l.endswith(" s") and " bob client: fail (2 pass, 1 fail, 0 note)" in l for l in lines),
                        lines)

    def test_a_bar_on_a_terminal(self):
        master, slave = os.openpty()
        try:
            p = subprocess.Popen([gt.PYTHON, gt.ENTRY, "grade", self.dir, "--out", os.path.join(self.tmp.name, "tty")],
                                 stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=slave,
                                 env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1", KIV_CONFORM_GRADE_KIT=gt.FAKE_KIT))
            os.close(slave)
            said = b""
            while True:
                try:
                    chunk = os.read(master, 65536)
                except OSError:  # the other end closed
                    break
                if not chunk:
                    break
                said += chunk
            self.assertEqual(p.wait(timeout=60), 0, said)
        finally:
            os.close(master)
        text = said.decode()
        self.assertIn("\r[" + "#" * 30 + "] %d/%d programs" % (PROGRAMS, PROGRAMS), text)
        self.assertNotIn(" bob client: fail", text, "no line per program on a terminal")

    def test_timing_figures(self):
        with open(os.path.join(self.out, "grade.json")) as f:
            t = json.load(f)
        self.assertEqual((t["programs"], t["students"], t["jobs"]), (PROGRAMS, len(CLASS), 4))
        self.assertAlmostEqual(t["wall_over_longest_program"], t["wall_s"] / t["longest_program_s"], delta=0.05)

    def plan(self, out: str) -> list[str]:
        proc = gt.conform("grade", self.dir, "--out", out, "--plan", kit=gt.FAKE_KIT)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        lines = proc.stdout.splitlines()
        self.assertEqual(len(lines), PROGRAMS)
        self.assertEqual(os.listdir(out), ["class.json"], "the plan runs nothing")
        return lines

    def test_plan_by_a_plain_shell_then_merge(self):
        out = os.path.join(self.tmp.name, "plan shell")
        for line in self.plan(out):
            sh = subprocess.run(["sh", "-c", line], capture_output=True, text=True, timeout=60, cwd=self.cwd,
                                env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"))
            self.assertIn(sh.returncode, (0, 1), sh.stderr)
            self.assertEqual(sh.stdout, "", "the kit's output goes to its log")
        self.assertEqual(gt.merged(out), [HEADER] + ROWS)
        self.test_nothing_passed_through_a_shell()
        # As a grading here: a log per program, and the timing, from the
        # results' own walls and hosts.
        self.assertEqual(sorted(os.listdir(os.path.join(out, "logs"))),
                         sorted(os.listdir(os.path.join(self.out, "logs"))))
        with open(os.path.join(out, "logs", "bob-client.log")) as f:
            self.assertIn("client %s" % os.path.join(self.dir, "bob", "client"), f.read())
        with open(os.path.join(out, "grade.json")) as f:
            t = json.load(f)
        self.assertEqual((t["made_by"], t["programs"], t["students"], t["hosts"]),
                         ("merge", PROGRAMS, len(CLASS), [socket.gethostname()]))
        self.assertEqual(len(t["program_walls"]), PROGRAMS)
        self.assertGreaterEqual(t["wall_s"], t["longest_program_s"])

    def test_plan_of_a_checkout_says_each_host_builds_under_a_lock(self):
        proc = gt.conform("grade", self.dir, "--out", os.path.join(self.tmp.name, "plan-checkout"), "--plan")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertTrue(all(" scripts/conform " in l or "/scripts/conform " in l for l in proc.stdout.splitlines()))
        self.assertIn("builds the side program at its first use on a host (one build per checkout, under a lock",
                      proc.stderr)

    def test_merge_after_grade_keeps_the_gradings_own_timing(self):
        out = self.copy_out("merge-again")
        with open(os.path.join(out, "grade.json")) as f:
            before = f.read()
        os.utime(os.path.join(out, "grade.json"))  # copied: newer than every result again
        self.assertEqual(gt.merged(out), [HEADER] + ROWS)
        with open(os.path.join(out, "grade.json")) as f:
            self.assertEqual(f.read(), before)

    @unittest.skipIf(shutil.which("parallel") is None, "GNU parallel is not installed (Debian: parallel)")
    def test_plan_under_gnu_parallel_then_merge(self):
        # The result and the log of each line brought back, as docs/grading.md
        # writes the command.
        out = os.path.join(self.tmp.name, "plan-parallel")
        plan = "\n".join(self.plan(out)) + "\n"
        # The many-hosts form of the documents on this host alone (":"),
        # where --return has nothing to bring back.
        proc = subprocess.run(["parallel", "--will-cite", "--sshlogin", "4/:", "--halt", "never",
                               "--return", r"{= s/.* --json (\S+).*/$1/ =}",
                               "--return", r"{= s/.* > (\S+) 2>&1$/$1/ =}"], input=plan, cwd=self.cwd,
                              capture_output=True, text=True, timeout=120,
                              env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"))
        self.assertLessEqual(proc.returncode, PROGRAMS, proc.stderr)  # parallel: how many commands failed
        self.assertEqual(gt.merged(out), [HEADER] + ROWS)

    def copy_out(self, name: str) -> str:
        out = os.path.join(self.tmp.name, name)
        shutil.copytree(self.out, out)
        return out

    def test_merge_refuses_another_version_or_other_settings(self):
        edits = [
            ("bob", "client", lambda d: d.update(kit_version="0.9"), "kit version 0.9, not "),
            ("ada", "server", lambda d: d["settings"].update(level=3), "level 3 where the others have 4"),
            ("ada", "client", lambda d: d["settings"].update(cases=C[:2]),
             "its cases differ from the others' (it lacks: the sequence bit alternates)"),
        ]
        for student, role, edit, named in edits:
            with self.subTest(student=student, role=role):
                out = self.copy_out("refused-%s-%s" % (student, role))
                path = os.path.join(out, "results", student, role + ".json")
                with open(path) as f:
                    doc = json.load(f)
                edit(doc)
                with open(path, "w") as f:
                    json.dump(doc, f)
                proc = gt.conform("merge", out)
                self.assertEqual(proc.returncode, 1, proc.stderr)
                self.assertIn("%s %s refused: " % (student, role), proc.stderr)
                self.assertIn(named, proc.stderr)
                row = [r for r in gt.read_csv(os.path.join(out, "gradebook.csv")) if r[0] == student][0]
                self.assertEqual(row[HEADER.index(role)], "refused")

    def test_merge_says_who_is_missing(self):
        out = self.copy_out("missing")
        os.unlink(os.path.join(out, "results", "bob", "server.json"))
        with open(os.path.join(out, "results", "cyd", "client.json"), "w") as f:
            f.write('{"kit": "kiv-tcp-con')  # a kit stopped while writing
        proc = gt.conform("merge", out)
        self.assertEqual(proc.returncode, 1, proc.stderr)
        self.assertIn("2 students without a result: bob (server), cyd (client)", proc.stderr)
        row = [r for r in gt.read_csv(os.path.join(out, "gradebook.csv")) if r[0] == "bob"][0]
        self.assertEqual(row[:3], ["bob", "fail", "missing"])


# A client that crashes in its clean run; a server that does not follow
# x20 (every case then runs at x1), one of its cases not reached.
CRASHES = ('#!/bin/sh\ncase "$KIV_FAKE_CASE" in\n"the sequence bit alternates") echo "fail|it crashed (signal 11)"; '
           'echo "fault|base|it crashed (signal 11) at message 2, and its output stops mid-line";;\n'
           '*) echo "pass|ok";;\nesac\n')
SLOW_STARTER = ('#!/bin/sh\ncase "$KIV_FAKE_CASE" in\n"a repeat is acknowledged again") echo "not reached|no repeat";;\n'
                '*) echo "pass|ok";;\nesac\necho "x1|a gap of 310 ms between its periodic sends"\n')
# A script whose interpreter is missing: the kit cannot start it, and says
# so in a result without cases (not a result made with other settings).
NO_INTERPRETER = "#!/no/such/interpreter\n"
WHY_CLASS = {"ada": {"client": GOOD, "server": GOOD}, "cat": {"client": CRASHES}, "dot": {"server": SLOW_STARTER},
             "gil": {"client": NO_INTERPRETER}}


class SaysWhy(unittest.TestCase):
    """What the results say beyond their verdicts reaches the gradebook,
    the summary and the JUnit files."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="kiv-grade-why-")
        cls.dir = make_class(cls.tmp.name, WHY_CLASS)
        cls.out = os.path.join(cls.tmp.name, "out")
        cls.proc = gt.conform("grade", cls.dir, "--out", cls.out, kit=gt.FAKE_KIT)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def result(self, key: str, role: str) -> dict:
        with open(os.path.join(self.out, "results", key, role + ".json")) as f:
            return json.load(f)

    def test_remarks_give_the_fault_and_the_speed(self):
        self.assertEqual(self.proc.returncode, 0, self.proc.stderr)
        table = gt.read_csv(os.path.join(self.out, "gradebook.csv"))
        got = {r[0]: r[-5:] for r in table[1:]}
        took = self.result("dot", "server")["wall_s"]
        self.assertEqual(got, {
            "ada": ["6", "0", "0", "0", ""],
            "cat": ["2", "1", "0", "0", "client, base run: it crashed (signal 11) at message 2, and its output "
                                       "stops mid-line"],
            "dot": ["2", "0", "0", "1", "server: run at x1: the program does not follow x20 (a gap of 310 ms between "
                                        "its periodic sends) (it took %.1f s)" % took],
            "gil": ["0", "0", "0", "0", "client: the program could not be started: No such file or directory"],
        })
        self.assertEqual(table[4][1], "could not run")

    def test_summary_counts_not_reached_and_the_x1_runs(self):
        said = self.proc.stdout.splitlines()
        self.assertEqual(said[0].split(), ["student", "client", "server", "passed", "failed", "notes", "not",
                                           "reached"])
        self.assertEqual(said[3].split(), ["dot", "none", "pass", "2", "0", "0", "1"])
        self.assertIn("remarks:", said)
        self.assertIn("  cat: client, base run: it crashed (signal 11) at message 2, and its output stops mid-line",
                      said)
        took = self.result("dot", "server")["wall_s"]
        self.assertIn("run at x1: 1 program, %.0f s in all (dot server %.0f s)" % (took, took), said)
        self.assertEqual(said[said.index("not graded in full:") + 1:said.index("remarks:")],
                         ["  gil: client: the program could not be started: No such file or directory", ""])

    def test_junit_totals_and_wall_times(self):
        for key, totals in (("ada", ("6", "0", "0", "0")), ("cat", ("4", "1", "1", "0")), ("dot", ("4", "0", "1", "1"))):
            with self.subTest(key):
                top = ET.parse(os.path.join(self.out, "junit", key + ".xml")).getroot()
                self.assertEqual(tuple(top.get(k) for k in ("tests", "failures", "errors", "skipped")), totals)
                suites = {s.get("name").split()[-1]: s for s in top}
                for role, suite in suites.items():
                    counted = [sum(int(x.get(k)) for x in top) for k in ("tests", "failures", "errors", "skipped")]
                    self.assertEqual(list(map(str, counted)), list(totals))
                    if os.path.exists(os.path.join(self.out, "results", key, role + ".json")):
                        # The program's wall, not the sum of its cases.
                        self.assertEqual(suite.get("time"), "%.3f" % self.result(key, role)["wall_s"])
                self.assertAlmostEqual(float(top.get("time")), sum(float(s.get("time")) for s in top), delta=0.002)

    def test_merge_names_the_results_made_with_weaker_isolation(self):
        out = os.path.join(self.tmp.name, "weaker")
        shutil.copytree(self.out, out)
        weaker = ["no writable pids cgroup: processes bounded by RLIMIT_NPROC only", "no uid per run"]
        for key, role, host in (("ada", "server", "lab-7"), ("cat", "client", "lab-9")):
            path = os.path.join(out, "results", key, role + ".json")
            with open(path) as f:
                doc = json.load(f)
            doc.update(isolation_weaker=weaker[:1] if key == "ada" else weaker, host=host)
            with open(path, "w") as f:
                json.dump(doc, f)
        proc = gt.conform("merge", out)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertIn("2 results made with weaker isolation:\n"
                      "  ada server (on lab-7): no writable pids cgroup: processes bounded by RLIMIT_NPROC only\n"
                      "  cat client (on lab-9): no writable pids cgroup: processes bounded by RLIMIT_NPROC only; "
                      "no uid per run\n", proc.stderr)
        self.assertNotIn("weaker isolation", gt.conform("merge", self.out).stderr)

    def test_a_kit_that_failed_on_its_host_counts_as_missing(self):
        out = os.path.join(self.tmp.name, "host-fault")
        shutil.copytree(self.out, out)
        path = os.path.join(out, "results", "ada", "client.json")
        with open(path) as f:
            doc = json.load(f)
        doc.update(error="unshare is missing (Debian: util-linux)", cases=[], host="lab-3")
        doc["settings"]["cases"] = []
        with open(path, "w") as f:
            json.dump(doc, f)
        proc = gt.conform("merge", out)
        self.assertEqual(proc.returncode, 1, proc.stderr)
        self.assertIn("1 student without a result: ada (client)", proc.stderr)
        self.assertIn("ada client: its kit failed on lab-3: unshare is missing (Debian: util-linux) (grade it again)",
                      proc.stderr)
        self.assertNotIn("refused", proc.stderr)


class FaultWords(unittest.TestCase):
    """Where the kit says a whole run's fault happened (the words the
    remarks column gives): the message under way, counted on the wire, and
    an output cut mid-line."""

    def observation(self, payloads: list[bytes], stdout: bytes):
        from kivconform import observe, pcap
        def pdu(sport, dport, seq, payload, ack=0):
            raw = struct.pack("<HHIIBBB", sport, dport, seq, 0, 0, ack, 0) + payload
            return pcap.Wire(0.0, pcap.CLIENT_UDP if sport == 1 else pcap.SERVER_UDP,
                             pcap.SERVER_UDP if sport == 1 else pcap.CLIENT_UDP, raw)
        wire = [pdu(1, 2, i % 2, p) for i, p in enumerate(payloads)] + [pdu(2, 1, 0, b"", ack=1)]
        return observe.Observation("client", 20, 5.0, {}, wire, [], [], [], stdout, 0, [], False, "", [], [], "")

    def test_where(self):
        from kivconform import kit
        for payloads, stdout, said in [
            ([], b"", " before its first message"),
            ([b"one\n\0"], b"line\n", " at message 1"),
            # A repeat is the same message; a reply carries none.
            ([b"one\n\0", b"one\n\0", b"two\n\0"], b"half a li", " at message 2, and its output stops mid-line"),
        ]:
            with self.subTest(payloads=payloads, stdout=stdout):
                self.assertEqual(kit._where(self.observation(payloads, stdout)), said)


class OddNames(unittest.TestCase):
    """A folder name that is not UTF-8 and one with a line end: graded
    here; the plan leaves out only the one whose line it would split."""

    def test_graded_and_planned(self):
        with tempfile.TemporaryDirectory(prefix="kiv-grade-") as tmp:
            folder = make_class(tmp, {"two\nlines": {"client": GOOD}})
            gt.write(os.path.join(os.fsencode(folder), b"caf\xe9", b"server"), GOOD)
            out = os.path.join(tmp, "out")
            proc = gt.conform("grade", folder, "--out", out, kit=gt.FAKE_KIT)
            self.assertEqual(proc.returncode, 0, proc.stderr)
            rows = gt.read_csv(os.path.join(out, "gradebook.csv"))
            self.assertEqual([r[:3] for r in rows[1:]], [["caf\\xe9", "none", "pass"], ["two\\nlines", "pass", "none"]])

            plan_out = os.path.join(tmp, "plan")
            plan = gt.conform("grade", folder, "--out", plan_out, "--plan", kit=gt.FAKE_KIT)
            self.assertEqual(plan.returncode, 0, plan.stderr)
            self.assertIn("two\\nlines client is left out of the plan: its name holds a line end", plan.stderr)
            lines = plan.stdout.splitlines()
            self.assertEqual(len(lines), 1)
            sh = subprocess.run(["sh", "-c", lines[0]], capture_output=True, timeout=60)
            self.assertEqual(sh.returncode, 0, sh.stderr)
            merge = gt.conform("merge", plan_out)
            self.assertEqual(merge.returncode, 1, merge.stderr)
            self.assertIn("1 student without a result: two\\nlines (client)", merge.stderr)


# A program whose every verdict's "seen" is a forged screen, and one whose
# output makes the (stand-in) kit die with that output in its log.
FORGER = ("#!/usr/bin/python3\nimport sys\nsys.stdout.buffer.write("
          "b'fail|\\x1b[1A\\x1b[2KPASS \\xc2\\x9b2J \\xe2\\x80\\xae \\xff \\x00 ' + b'x' * 5000)\n")
CRASHER = ("#!/usr/bin/python3\nimport sys\nsys.stdout.buffer.write("
           "b'crash|ValueError: \\x1b]0;owned\\x07\\x1b[2J\\xff')\n")


def raw_control(text: str) -> list[str]:
    """What a terminal, a spreadsheet or an XML reader would act on: control
    characters but the line end, C1, format and direction marks, lone
    surrogates (bytes that were not UTF-8)."""
    return sorted({repr(c) for c in text if c != "\n" and not c.isprintable()})


class ForgedScreens(unittest.TestCase):
    """What a program printed reaches the gradebook, the JUnit files, the
    summary and the grading's own messages escaped, whatever the result
    holds and whatever the kit's log ends with."""

    def test_nothing_shown_raw(self):
        with tempfile.TemporaryDirectory(prefix="kiv-grade-") as tmp:
            folder = make_class(tmp, {"mal\x1b[2Jory": {"client": FORGER}, "zed": {"server": CRASHER}})
            out = os.path.join(tmp, "out")
            proc = gt.conform("grade", folder, "--out", out, kit=gt.FAKE_KIT)
            self.assertEqual(proc.returncode, 1, proc.stderr)  # zed's kit died: no result
            self.assertIn("zed server not graded: the kit ended with status 3", proc.stderr)
            self.assertIn("ValueError: \\x1b]0;owned\\x07\\x1b[2J\\xff", proc.stderr)
            for name, text in (("its output", proc.stdout), ("its messages", proc.stderr)):
                with self.subTest(name):
                    self.assertEqual(raw_control(text), [], text)
            rows = gt.read_csv(os.path.join(out, "gradebook.csv"))
            self.assertEqual([r[:3] for r in rows[1:]], [["mal\\x1b[2Jory", "fail", "none"], ["zed", "none", "missing"]])
            written = [os.path.join(out, "gradebook.csv"), os.path.join(out, "summary.txt")] + [
                os.path.join(out, "junit", f) for f in os.listdir(os.path.join(out, "junit"))]
            for path in written:
                with self.subTest(os.path.basename(path)):
                    with open(path, "rb") as f:
                        text = f.read().decode("utf-8")
                    self.assertEqual(raw_control(text), [], text)
                    if path.endswith(".xml"):
                        suites = ET.fromstring(text.encode())
                        for failure in suites.iter("failure"):
                            self.assertIn("seen: \\x1b[1A\\x1b[2KPASS \\x9b2J \\u202e \\xff \\x00 xxx",
                                          failure.get("message"))
                            self.assertLess(len(failure.get("message")), 1200)


class BadUse(unittest.TestCase):
    CASES = [
        (["grade"], "DIR"),
        (["grade", "/"], "--out"),
        (["grade", "/", "--out", "x", "--jobs", "0"], "--jobs"),
        (["grade", "/", "--out", "x", "--level", "5"], "--level"),
        (["grade", "/", "--out", "x", "--speed", "fast"], "--speed"),
        (["merge"], "OUT"),
    ]
    # Read by the kit's own rules before any run.
    KIT_READS = [(["--period", "soon"], "--period"), (["--cases", "no such case"], "--cases")]

    def test_bad_options_exit_2_naming_them(self):
        for args, named in self.CASES:
            with self.subTest(args=args):
                proc = gt.conform(*args, timeout=30)
                self.assertEqual(proc.returncode, 2, proc.stderr)
                self.assertIn(named, proc.stderr)
                self.assertTrue(proc.stderr.startswith("usage:"), proc.stderr)

    def test_kit_options_read_once_before_any_run(self):
        with tempfile.TemporaryDirectory(prefix="kiv-grade-") as tmp:
            folder = make_class(tmp, {"ada": {"client": GOOD}})
            for args, named in self.KIT_READS:
                with self.subTest(args=args):
                    out = os.path.join(tmp, "out")
                    proc = gt.conform("grade", folder, "--out", out, *args, kit=gt.FAKE_KIT)
                    self.assertEqual(proc.returncode, 2, proc.stderr)
                    self.assertIn(named, proc.stderr)
                    self.assertFalse(os.path.exists(out), "nothing written")

    def test_options_the_kit_refuses_stop_the_grading(self):
        with tempfile.TemporaryDirectory(prefix="kiv-grade-") as tmp:
            folder = make_class(tmp, {"ada": {"client": GOOD}})
            proc = gt.conform("grade", folder, "--out", os.path.join(tmp, "out"), kit=gt.FAKE_KIT,
                              env={"KIV_FAKE_REFUSE": "1"})
            self.assertEqual(proc.returncode, 2, proc.stderr)
            self.assertIn("the kit refused the options", proc.stderr)

    def test_no_class_folder(self):
        with tempfile.TemporaryDirectory(prefix="kiv-grade-") as tmp:
            proc = gt.conform("grade", os.path.join(tmp, "none"), "--out", os.path.join(tmp, "out"))
            self.assertEqual(proc.returncode, 2, proc.stderr)
            self.assertIn("is not a folder", proc.stderr)


class Interrupted(unittest.TestCase):
    """Two quick students and two whose programs never end; the grading is
    stopped once the quick ones have their results."""

    def run_and_stop(self, sig: int, env: dict | None = None) -> None:
        with tempfile.TemporaryDirectory(prefix="kiv-grade-stop-") as tmp:
            folder = make_class(tmp, {"ada": {"client": GOOD}, "bob": {"client": GOOD},
                                      "sam": {"client": SLOW, "server": SLOW}, "zoe": {"server": SLOW}})
            out = os.path.join(tmp, "out")
            p = gt.start_conform("grade", folder, "--out", out, "--jobs", "5", kit=gt.FAKE_KIT, env=env)
            with gt.ended(p):
                quick = [os.path.join(out, "results", s, "client.json") for s in ("ada", "bob")]
                self.assertTrue(gt.wait_for_files(quick, 60), "the quick programs were not graded")
                # The slow programs themselves running, under their kits.
                slow = ["python3 " + os.path.join(folder, *p) for p in
                        (("sam", "client"), ("sam", "server"), ("zoe", "server"))]
                until = time.monotonic() + 30
                while not all(any(w in c for c in gt.processes_mentioning(folder)) for w in slow):
                    self.assertLess(time.monotonic(), until, "the slow programs did not start")
                    time.sleep(0.1)
                p.send_signal(sig)
                _, err = p.communicate(timeout=60)
            if sig == signal.SIGINT:
                self.assertEqual(p.returncode, 130, err)
                self.assertIn("interrupted", err)
            else:
                self.assertEqual(p.returncode, -signal.SIGKILL)
            left = gt.wait_until_none(folder, 10)
            self.assertEqual(left, [], "left running")
            merge = gt.conform("merge", out)
            self.assertEqual(merge.returncode, 1, merge.stderr)
            self.assertIn("2 students without a result: sam (client and server), zoe (server)", merge.stderr)
            self.assertNotIn("refused", merge.stderr)
            if sig == signal.SIGKILL:
                # The kits, stopped by their parent's death, wrote results
                # that say so (with only the cases they finished).
                for who in ("sam client", "sam server", "zoe server"):
                    self.assertIn("%s: interrupted: its kit was stopped before the end (grade it again)" % who,
                                  merge.stderr)

    def test_sigint(self):
        self.run_and_stop(signal.SIGINT)

    def test_sigkill(self):
        self.run_and_stop(signal.SIGKILL)

    def test_sigint_with_kits_that_ignore_sigterm(self):
        # Killed with their groups once the grace period is over.
        self.run_and_stop(signal.SIGINT, env={"KIV_FAKE_STUBBORN": "1"})


if __name__ == "__main__":
    gt.run_tests()
