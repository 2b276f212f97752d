"""The gradebook of a class: reads the kit's JSON results (one per student
and role) under OUT/results/, checks that they come from this kit version
and one set of settings, and writes OUT/gradebook.csv, OUT/junit/*.xml,
OUT/summary.txt and OUT/gradebook.html (one page for the class). Both `grade` (after its runs) and `merge` end here."""

from __future__ import annotations

import collections
import csv
import hashlib
import html
import json
import os
import re
import urllib.parse
import xml.etree.ElementTree as ET
from dataclasses import dataclass, field

from . import KIT, escape, sandbox

REPO = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", ".."))

ROLES = ("client", "server")
VERDICTS = ("pass", "fail", "note", "not reached")
MANIFEST = "class.json"

# A role's cell in the gradebook besides a verdict of its own.
PASS, FAIL = "pass", "fail"
NONE = "none"                   # the folder holds no such program
NOT_RUN = "could not run"       # not a program, or the kit could not start it
MISSING = "missing"             # no result found (merge after a plan or an interruption)
REFUSED = "refused"             # a result of another kit version or other settings
INTERRUPTED = "interrupted"     # the error of a result whose kit was stopped midway
# The starts of the kit's errors that say nothing of the program: the kit
# was stopped, or this host lacks what the kit needs. Such a result is no
# grade; the program is named as missing, to be graded again.
NOT_THE_PROGRAMS = ("the reference (kiv-lab-side) was not found", "unshare is missing", "a run could not be made")


def kit_version() -> str:
    """This package's version: what every result merged here must carry."""
    from . import VERSION
    return VERSION


def shown(name: str) -> str:
    """A file name as people read it: bytes that are not UTF-8 and control
    characters (a line end in a folder name) written as escapes, in full."""
    return escape.text(name, None)


def key_of(name: str) -> str:
    """The file name used for a student under OUT: the folder's name where
    it is plain (letters, digits, ., _, -), else a plain spelling of it with
    a short hash of the real name, so that every path the plan prints is
    also safe for a batch runner's own file transfer."""
    safe = re.sub(r"[^A-Za-z0-9._-]", "_", name)[:80]
    if safe == name and not name.startswith("-"):
        return name
    return "%s-%s" % (safe.lstrip("-") or "student", hashlib.sha1(os.fsencode(name)).hexdigest()[:8])


def result_path(out: str, key: str, role: str) -> str:
    return os.path.join(out, "results", key, role + ".json")


@dataclass
class Student:
    name: str
    key: str
    folder: str
    programs: dict = field(default_factory=dict)   # role -> path of a program to grade
    problems: dict = field(default_factory=dict)   # role -> why it cannot be graded


@dataclass
class RoleResult:
    state: str                      # PASS, FAIL, NONE, NOT_RUN, MISSING, REFUSED
    why: str = ""
    result: dict | None = None      # the kit's JSON, when accepted
    seen: dict | None = None        # the kit's JSON as read, also when it is not accepted
    pages: dict = field(default_factory=dict)   # case name -> its kept run's page (--keep), relative to OUT


@dataclass
class Book:
    students: list[Student]
    results: dict                   # (key, role) -> RoleResult
    cases: dict                     # role -> case names in the kit's order
    notes: list[str] = field(default_factory=list)   # what merge says besides the table
    # Found once per book, for the remarks on copies: the programs by the
    # hash of their bytes, and this project's own programs on this host.
    by_hash: dict | None = None
    own_builds: dict = field(default_factory=dict)

    @property
    def complete(self) -> bool:
        """Every program found has an accepted result."""
        return not any(r.state in (MISSING, REFUSED) for r in self.results.values())


# ---------------------------------------------------------------- manifest

def write_manifest(out: str, class_dir: str, students: list[Student], options: list[str]) -> None:
    doc = {
        "kit": KIT, "kit_version": kit_version(), "class": class_dir, "kit_options": options,
        "students": [{"name": s.name, "key": s.key, "folder": s.folder, "programs": s.programs,
                      "problems": s.problems} for s in students],
    }
    path = os.path.join(out, MANIFEST)
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(doc, f, indent=2, sort_keys=True)
        f.write("\n")
    os.replace(tmp, path)


def read_manifest(out: str) -> tuple[list[Student] | None, str]:
    path = os.path.join(out, MANIFEST)
    try:
        with open(path, encoding="utf-8") as f:
            doc = json.load(f)
        students = [Student(s["name"], s["key"], s["folder"], dict(s["programs"]), dict(s["problems"]))
                    for s in doc["students"]]
    except FileNotFoundError:
        return None, "%s is missing: the students are those with a result, and none can be said to be missing" % path
    except (OSError, ValueError, KeyError, TypeError) as e:
        return None, "%s cannot be read (%s): the students are those with a result" % (path, e)
    return students, ""


def students_from_results(out: str) -> list[Student]:
    """Without a manifest: one student per folder of OUT/results, named
    after the folder of the program its results name."""
    found = []
    base = os.path.join(out, "results")
    try:
        keys = sorted(os.listdir(base))
    except OSError:
        return []
    for key in keys:
        s = Student(key, key, "")
        for role in ROLES:
            path = result_path(out, key, role)
            if os.path.isfile(path):
                try:
                    with open(path, encoding="utf-8") as f:
                        program = json.load(f).get("program") or ""
                    s.name = os.path.basename(os.path.dirname(program)) or key
                    s.folder = os.path.dirname(program)
                except (OSError, ValueError, AttributeError):
                    pass
                s.programs[role] = ""
        found.append(s)
    return found


# ---------------------------------------------------------------- results

def _load(path: str, role: str) -> tuple[dict | None, str]:
    try:
        with open(path, encoding="utf-8") as f:
            doc = json.load(f)
    except OSError as e:
        return None, "its result cannot be read (%s)" % e.strerror
    except ValueError as e:
        return None, "its result is not JSON (%s): was the kit stopped while writing it?" % e
    if not isinstance(doc, dict) or doc.get("kit") != KIT or not isinstance(doc.get("settings"), dict) \
            or not isinstance(doc.get("cases"), list):
        return None, "its result is not a result of %s" % KIT
    if doc.get("role") != role:
        return None, "its result is for the %s, not the %s" % (doc.get("role"), role)
    return doc, ""


def _words(value) -> str:
    if isinstance(value, list):
        return ", ".join(map(str, value)) or "none"
    return json.dumps(value) if not isinstance(value, str) else value


def _difference(settings: dict, reference: dict) -> str:
    """The first setting in which a result differs from the class's, named."""
    for k in sorted(set(settings) | set(reference)):
        if settings.get(k) != reference.get(k):
            if k == "cases" and isinstance(settings.get(k), list) and isinstance(reference.get(k), list):
                extra = [c for c in settings[k] if c not in reference[k]]
                lacking = [c for c in reference[k] if c not in settings[k]]
                if not extra and not lacking:
                    return "its cases run in another order than the others'"
                return "its cases differ from the others' (%s)" % "; ".join(
                    ([("it has also: " + _words(extra))] if extra else []) +
                    ([("it lacks: " + _words(lacking))] if lacking else []))
            return "%s %s where the others have %s" % (k, _words(settings.get(k)), _words(reference.get(k)))
    return ""


def _majority(items: list[str]) -> str:
    counts = collections.Counter(items)
    best = max(counts.values())
    return min(k for k, n in counts.items() if n == best)  # ties: the same choice every time


def collect(out: str) -> Book:
    """Every result under OUT/results checked against the manifest, this
    kit's version and the settings most of the class's results share."""
    students, note = read_manifest(out)
    notes = [note] if note else []
    if students is None:
        students = students_from_results(out)
    version = kit_version()
    results: dict = {}
    loaded: dict = {}
    seen: dict = {}
    for s in students:
        for role in ROLES:
            if role in s.problems:
                results[(s.key, role)] = RoleResult(NOT_RUN, s.problems[role])
            elif role not in s.programs:
                results[(s.key, role)] = RoleResult(NONE, "no %s in the folder" % role)
            else:
                path = result_path(out, s.key, role)
                if not os.path.exists(path):
                    results[(s.key, role)] = RoleResult(MISSING, "no result in %s" % path)
                    continue
                doc, why = _load(path, role)
                if doc is None:
                    results[(s.key, role)] = RoleResult(MISSING, why)
                    continue
                seen[(s.key, role)] = doc
                error = str(doc.get("error") or "")
                # Before the settings: a kit stopped midway lists only the
                # cases it finished, which says nothing of its settings.
                if error == INTERRUPTED:
                    results[(s.key, role)] = RoleResult(MISSING, "interrupted: its kit was stopped before the "
                                                        "end (grade it again)", seen=doc)
                elif error.startswith(NOT_THE_PROGRAMS):
                    results[(s.key, role)] = RoleResult(MISSING, "its kit failed%s: %s (grade it again)" % (
                        " on " + str(doc["host"]) if doc.get("host") else "", error), seen=doc)
                else:
                    loaded[(s.key, role)] = doc

    # The settings shared by most results (per role: the cases differ by
    # role); a result of another kit version is refused before the count.
    for k, doc in list(loaded.items()):
        if doc.get("kit_version") != version:
            results[k] = RoleResult(REFUSED, "its result comes from kit version %s, not %s (this kit)" % (
                _words(doc.get("kit_version")), version), seen=doc)
            del loaded[k]
    common = {k: {n: v for n, v in d["settings"].items() if n != "cases"} for k, d in loaded.items()}
    if common:
        reference = json.loads(_majority([json.dumps(c, sort_keys=True) for c in common.values()]))
        for k, c in common.items():
            diff = _difference(c, reference)
            if diff:
                results[k] = RoleResult(REFUSED, "its result was made with other settings: " + diff, seen=loaded[k])
                del loaded[k]
    for role in ROLES:
        # A program the kit could not run has no cases to compare.
        mine = {k: d for k, d in loaded.items() if k[1] == role and not d.get("error")}
        if not mine:
            continue
        reference = json.loads(_majority([json.dumps(d["settings"].get("cases")) for d in mine.values()]))
        for k, d in mine.items():
            diff = _difference({"cases": d["settings"].get("cases")}, {"cases": reference})
            if diff:
                results[k] = RoleResult(REFUSED, "its result was made with other settings: " + diff, seen=d)
                del loaded[k]

    for k, doc in loaded.items():
        if doc.get("error"):
            results[k] = RoleResult(NOT_RUN, str(doc["error"]), doc, doc)
        else:
            failed = any(c.get("verdict") == "fail" for c in doc["cases"])
            results[k] = RoleResult(FAIL if failed else PASS, "", doc, doc, kept_pages(out, k[0], k[1]))

    cases: dict = {}
    for role in ROLES:
        names: list[str] = []
        for (key, r), rr in sorted(results.items()):
            if r == role and rr.result:
                for c in rr.result["cases"]:
                    if c.get("name") not in names:
                        names.append(c.get("name"))
        cases[role] = names

    known = {s.key for s in students}
    try:
        strays = sorted(k for k in os.listdir(os.path.join(out, "results")) if k not in known)
    except OSError:
        strays = []
    if strays:
        notes.append("results of %d folders not in the class list are left out: %s" % (
            len(strays), ", ".join(map(shown, strays))))
    students.sort(key=lambda s: (shown(s.name).casefold(), s.name))
    return Book(students, results, cases, notes)


def kept_pages(out: str, key: str, role: str) -> dict:
    """The pages of the failed cases' runs that a grading with --keep left
    under OUT/keep/KEY/ROLE (the kit's cases.json names each case's
    folder), as paths relative to OUT."""
    base = os.path.join(out, "keep", key, role)
    try:
        with open(os.path.join(base, "cases.json"), encoding="utf-8") as f:
            listed = json.load(f)
    except (OSError, ValueError):
        return {}
    pages = {}
    for c in listed if isinstance(listed, list) else []:
        folder = c.get("folder") if isinstance(c, dict) else None
        if not isinstance(folder, str):
            continue
        # The folder as this host sees it: under the kept tree, wherever
        # the kit that wrote it ran.
        page = os.path.join(base, os.path.basename(folder), "run.html")
        if os.path.isfile(page):
            pages[c.get("name")] = os.path.relpath(page, out)
    return pages


def _weaker_of(doc: dict | None) -> list[str]:
    """What was weaker in the isolation a result was made with."""
    return [str(w) for w in (doc.get("isolation_weaker") or [])] if doc else []


def weaker_isolation(book: Book) -> list[tuple[Student, str, str, list[str]]]:
    """The programs whose result was made with weaker isolation: the
    student, the role, the host ("" when the result does not say) and what
    was weaker, in the gradebook's order."""
    found = []
    for s in book.students:
        for role in ROLES:
            doc = book.results[(s.key, role)].seen
            if _weaker_of(doc):
                found.append((s, role, str(doc.get("host") or ""), _weaker_of(doc)))
    return found


# ---------------------------------------------------------------- views

def counts(book: Book, s: Student) -> dict:
    n = {v: 0 for v in VERDICTS}
    for role in ROLES:
        rr = book.results[(s.key, role)]
        if rr.result and rr.state != NOT_RUN:
            for c in rr.result["cases"]:
                if c.get("verdict") in n:
                    n[c["verdict"]] += 1
    return n


def not_graded(book: Book, s: Student) -> list[str]:
    """Why a student's programs have no verdicts, role by role."""
    said = []
    for role in ROLES:
        rr = book.results[(s.key, role)]
        if rr.state in (NOT_RUN, MISSING, REFUSED):
            # A kit's error may quote what a program printed.
            said.append("%s: %s" % (role, escape.text(rr.why)))
    if not s.programs and not s.problems:
        said.append("no client or server in the folder")
    return said


def _x1_reason(doc: dict) -> str:
    note = str(doc.get("speed_note") or "")
    for tail in (": run at x1", ": x1"):
        if note.endswith(tail):
            return note[:-len(tail)]
    return note


def run_remarks(book: Book, s: Student) -> list[str]:
    """What the graded programs' results say beyond their verdicts: each
    fault of a whole run (a crash, a hang, an early end), and a program run
    at x1 with why and what it took."""
    said = []
    for role in ROLES:
        rr = book.results[(s.key, role)]
        doc = rr.result
        if not doc or rr.state not in (PASS, FAIL):
            continue
        for f in doc.get("faults") or []:
            if isinstance(f, dict) and f.get("fault"):
                said.append("%s, %s run: %s" % (role, f.get("run"), f["fault"]))
        if doc.get("speed_used") == 1 and doc.get("speed_note"):
            took = doc.get("wall_s")
            said.append("%s: run at x1: %s%s" % (role, _x1_reason(doc), " (it took %.1f s)" % took
                                                 if isinstance(took, (int, float)) and took else ""))
    return said


def isolation_remarks(book: Book, s: Student) -> list[str]:
    """A program graded in a cage weaker than it should be, and how."""
    said = []
    for role in ROLES:
        weaker = _weaker_of(book.results[(s.key, role)].seen)
        if weaker:
            said.append("%s: weaker isolation: %s" % (role, "; ".join(escape.text(w) for w in weaker)))
    return said


OWN_BUILDS = [os.path.join(REPO, "build", preset, role) for preset in ("demo", "default", "asan", "tsan")
              for role in ROLES] + ["/usr/bin/kiv-tcp-client", "/usr/bin/kiv-tcp-server"]


def own_builds() -> dict[str, str]:
    """The hashes of this project's own programs found on this host."""
    found = {}
    for path in OWN_BUILDS:
        digest = sandbox.sha256_of(path) if os.path.isfile(path) else None
        if digest:
            found.setdefault(digest, path)
    return found


def _digest_of(doc: dict | None) -> str | None:
    digest = doc.get("program_sha256") if doc else None
    return digest if isinstance(digest, str) and digest else None


def _programs_by_hash(book: Book) -> dict[str, list[tuple[Student, str]]]:
    """Every graded program by the hash of its bytes, found once per book."""
    if book.by_hash is None:
        book.by_hash = {}
        for s in book.students:
            for role in ROLES:
                digest = _digest_of(book.results[(s.key, role)].seen)
                if digest:
                    book.by_hash.setdefault(digest, []).append((s, role))
        book.own_builds = own_builds()
    return book.by_hash


def copy_remarks(book: Book, s: Student) -> list[str]:
    """A program whose bytes are another student's, or this project's own
    build: said, never refused (a class may hand in copies on purpose)."""
    by_hash = _programs_by_hash(book)
    said = []
    for role in ROLES:
        digest = _digest_of(book.results[(s.key, role)].seen)
        if digest is None:
            continue
        same = ["%s's %s" % (shown(o.name), r) for o, r in by_hash.get(digest, []) if (o.key, r) != (s.key, role)]
        if digest in book.own_builds:
            same.append("this project's own build (%s)" % book.own_builds[digest])
        if same:
            said.append("%s: the same bytes as %s (sha256 %s)" % (role, ", ".join(same), digest[:12]))
    return said


def remarks_beyond_verdicts(book: Book, s: Student) -> list[str]:
    return [r for source in (run_remarks, isolation_remarks, copy_remarks) for r in source(book, s)]


# Each source of remarks, in the order the remarks column gives them; a
# further kind of remark is one more function here.
REMARKS = [not_graded, run_remarks, isolation_remarks, copy_remarks]


def remarks(book: Book, s: Student) -> str:
    return "; ".join(r for source in REMARKS for r in source(book, s))


def run_at_x1(book: Book) -> list[tuple[Student, str, dict]]:
    """The graded programs that ran at x1 where more was asked."""
    return [(s, role, book.results[(s.key, role)].result) for s in book.students for role in ROLES
            if book.results[(s.key, role)].state in (PASS, FAIL) and
            book.results[(s.key, role)].result.get("speed_used") == 1 and
            book.results[(s.key, role)].result.get("speed_note")]


def header(book: Book) -> list[str]:
    cols = ["student"] + list(ROLES)
    for role in ROLES:
        cols += ["%s: %s" % (role, escape.text(c)) for c in book.cases[role]]
    return cols + ["passed", "failed", "notes", "not reached", "remarks"]


def rows(book: Book) -> list[list[str]]:
    table = []
    for s in book.students:
        row = [shown(s.name)] + [book.results[(s.key, role)].state for role in ROLES]
        for role in ROLES:
            rr = book.results[(s.key, role)]
            verdicts = {c.get("name"): c.get("verdict") for c in rr.result["cases"]} if rr.result else {}
            row += [escape.text(verdicts.get(c) or "") for c in book.cases[role]]
        n = counts(book, s)
        row += [str(n["pass"]), str(n["fail"]), str(n["note"]), str(n["not reached"]), remarks(book, s)]
        table.append(row)
    return table


def write_csv(path: str, book: Book) -> None:
    tmp = path + ".tmp"
    with open(tmp, "w", newline="", encoding="utf-8") as f:
        w = csv.writer(f, lineterminator="\n")
        w.writerow(header(book))
        w.writerows(rows(book))
    os.replace(tmp, path)


def _x(text, limit: int | None = escape.FIELD) -> str:
    """Text that XML 1.0 can hold: a program's output may carry any byte
    (the escaper leaves printable characters only)."""
    return escape.text(text or "", limit)


def _seconds(value) -> float:
    return float(value) if isinstance(value, (int, float)) and not isinstance(value, bool) else 0.0


def junit(book: Book, s: Student) -> ET.ElementTree:
    """One <testsuites> per student, one <testsuite> per role: a failed case
    is a <failure>, a case not reached is <skipped>, a note goes to
    <system-out>; a role that could not be graded is one <error>. A suite's
    time is its program's wall time (its runs overlap: the sum of its cases
    would count the same seconds several times); the root carries the
    totals."""
    name = shown(s.name)
    top = ET.Element("testsuites", name=_x("%s %s" % (KIT, name)))
    totals = {"tests": 0, "failures": 0, "errors": 0, "skipped": 0}
    wall_total = 0.0
    for role in ROLES:
        rr = book.results[(s.key, role)]
        suite = ET.SubElement(top, "testsuite", name=_x("%s %s" % (KIT, role)))
        tests = failures = errors = skipped = 0
        total = 0.0
        if rr.result and rr.state in (PASS, FAIL):
            for c in rr.result["cases"]:
                tests += 1
                seconds = _seconds(c.get("seconds"))
                total += seconds
                case = ET.SubElement(suite, "testcase", name=_x(c.get("name")), classname=_x("%s.%s" % (name, role)),
                                     time="%.3f" % seconds)
                said = "expected: %s; seen: %s" % (_x(c.get("expected")), _x(c.get("seen")))
                verdict = c.get("verdict")
                if verdict == "fail":
                    failures += 1
                    f = ET.SubElement(case, "failure", message=_x(said, None), type="fail")
                    f.text = _x("bytes: %s" % c["bytes"], None) if c.get("bytes") else None
                elif verdict == "not reached":
                    skipped += 1
                    ET.SubElement(case, "skipped", message=_x(c.get("seen")) or _x(said, None))
                elif verdict == "note":
                    ET.SubElement(case, "system-out").text = _x("note: " + said, None)
            # The kit's own wall; a result without one, the sum of its cases.
            total = _seconds(rr.result.get("wall_s")) or total
        else:
            tests = errors = 1
            case = ET.SubElement(suite, "testcase", name="the %s is graded" % role,
                                 classname=_x("%s.%s" % (name, role)), time="0")
            ET.SubElement(case, "error", message=_x("%s: %s" % (rr.state, rr.why)), type=rr.state)
        for k, v in (("tests", tests), ("failures", failures), ("errors", errors), ("skipped", skipped)):
            suite.set(k, str(v))
            totals[k] += v
        suite.set("time", "%.3f" % total)
        wall_total += total
    for k, v in totals.items():
        top.set(k, str(v))
    top.set("time", "%.3f" % wall_total)
    ET.indent(top)
    return ET.ElementTree(top)


def summary(book: Book) -> str:
    """The short table people read first, then who could not be graded,
    what else the results say, and the programs run at x1."""
    lines = []
    table = [["student", "client", "server", "passed", "failed", "notes", "not reached"]]
    for s in book.students:
        n = counts(book, s)
        table.append([shown(s.name), book.results[(s.key, "client")].state, book.results[(s.key, "server")].state,
                      str(n["pass"]), str(n["fail"]), str(n["note"]), str(n["not reached"])])
    widths = [max(len(r[i]) for r in table) for i in range(len(table[0]))]
    for r in table:
        lines.append("  ".join(c.ljust(w) for c, w in zip(r, widths)).rstrip())
    for title, source in (("not graded in full:", not_graded), ("remarks:", remarks_beyond_verdicts)):
        said = [(s, source(book, s)) for s in book.students]
        said = [(s, x) for s, x in said if x]
        if said:
            lines.append("")
            lines.append(title)
            for s, x in said:
                lines.append("  %s: %s" % (shown(s.name), "; ".join(x)))
    slow = run_at_x1(book)
    if slow:
        took = [_seconds(doc.get("wall_s")) for _, _, doc in slow]
        lines.append("")
        lines.append("run at x1: %d program%s, %.0f s in all (%s)" % (
            len(slow), "" if len(slow) == 1 else "s", sum(took), ", ".join(
                "%s %s %.0f s" % (shown(s.name), role, t) for (s, role, _), t in zip(slow, took))))
    return "\n".join(lines) + "\n"


# ---------------------------------------------------------------- the class's page

# Each verdict's symbol beside its word: the colour is never the only sign.
SYMBOLS = {"pass": "\u2713", "fail": "\u2717", "note": "!", "not reached": "\u2013"}
STATE_CLASS = {PASS: "pass", FAIL: "fail", NONE: "none", NOT_RUN: "notrun", MISSING: "missing", REFUSED: "refused"}

PAGE_STYLE = """
body { font: 14px/1.4 system-ui, sans-serif; margin: 1.5em; color: #111; }
table { border-collapse: collapse; }
th, td { border: 1px solid #bbb; padding: 2px 6px; text-align: left; vertical-align: top; }
thead th { background: #eee; position: sticky; top: 0; }
th.case { font-weight: normal; white-space: nowrap; }
td.v { white-space: nowrap; text-align: center; }
.pass { background: #d4f4d4; } .fail { background: #f8c8c8; font-weight: bold; }
.note { background: #fbe7b0; } .not-reached { background: #e2e2e2; color: #444; }
.none, .notrun, .missing, .refused { color: #555; font-style: italic; }
td.fail a { color: #700; }
td.remarks { max-width: 40em; }
"""


def _h(text) -> str:
    """Text for the page: every name, verdict and remark comes from the
    programs or their folders."""
    return html.escape(str(text), quote=True)


def _cell_class(verdict: str) -> str:
    return verdict.replace(" ", "-")


def class_page(book: Book) -> str:
    """One page for the class: a row per student, a column per role and
    case, each verdict coloured and written (a symbol and its word); a
    failed case links to its run's page where the grading kept its runs."""
    columns = [(role, c) for role in ROLES for c in book.cases[role]]
    short = {}
    for role in ROLES:
        for i, c in enumerate(book.cases[role], 1):
            short[(role, c)] = "%s%d" % (role[0].upper(), i)
    out = ['<!DOCTYPE html>', '<html lang="en"><head><meta charset="utf-8">',
           '<title>%s</title>' % _h("%s: the class's gradebook" % KIT), '<style>%s</style></head><body>' % PAGE_STYLE,
           '<h1>%s</h1>' % _h("The class's gradebook"),
           '<p id="legend">%s</p>' % " ".join(
               '<span class="%s">%s %s</span>' % (_cell_class(v), _h(SYMBOLS[v]), _h(v)) for v in VERDICTS),
           '<table id="grades"><thead><tr><th>student</th>%s%s%s</tr></thead><tbody>' % (
               "".join("<th>%s</th>" % _h(r) for r in ROLES),
               "".join('<th class="case" title="%s">%s</th>' % (_h("%s: %s" % col), _h(short[col])) for col in columns),
               "".join("<th>%s</th>" % _h(c) for c in ("passed", "failed", "notes", "not reached", "remarks")))]
    for s in book.students:
        cells = ['<th scope="row">%s</th>' % _h(shown(s.name))]
        for role in ROLES:
            state = book.results[(s.key, role)].state
            cells.append('<td class="state %s">%s</td>' % (STATE_CLASS.get(state, ""), _h(state)))
        for role, case in columns:
            rr = book.results[(s.key, role)]
            found = [c for c in (rr.result or {}).get("cases", []) if c.get("name") == case] \
                if rr.state in (PASS, FAIL) else []
            if not found or found[0].get("verdict") not in SYMBOLS:
                cells.append('<td class="v"></td>')
                continue
            c = found[0]
            verdict = c["verdict"]
            text = "%s %s" % (_h(SYMBOLS[verdict]), _h(verdict))
            page = rr.pages.get(case) if verdict == "fail" else None
            if page:
                text = '<a href="%s">%s</a>' % (_h(urllib.parse.quote(page)), text)
            tip = "%s: %s" % (case, c.get("seen") or "")
            cells.append('<td class="v %s" data-verdict="%s" title="%s">%s</td>' % (
                _cell_class(verdict), _h(verdict), _h(tip), text))
        n = counts(book, s)
        cells += ["<td>%d</td>" % n[v] for v in VERDICTS]
        cells.append('<td class="remarks">%s</td>' % _h(remarks(book, s)))
        out.append('<tr data-key="%s">%s</tr>' % (_h(s.key), "".join(cells)))
    out.append("</tbody></table>")
    out.append('<h2>%s</h2><table id="cases"><tbody>' % _h("The cases"))
    for col in columns:
        out.append("<tr><th>%s</th><td>%s</td><td>%s</td></tr>" % (_h(short[col]), _h(col[0]), _h(col[1])))
    out.append("</tbody></table></body></html>")
    return "\n".join(out) + "\n"


def write_all(out: str, book: Book) -> list[str]:
    """The gradebook, one JUnit file per student and the summary; returns
    the paths written."""
    written = [os.path.join(out, "gradebook.csv")]
    write_csv(written[0], book)
    folder = os.path.join(out, "junit")
    os.makedirs(folder, exist_ok=True)
    for s in book.students:
        path = os.path.join(folder, s.key + ".xml")
        junit(book, s).write(path + ".tmp", encoding="utf-8", xml_declaration=True)
        os.replace(path + ".tmp", path)
    written.append(folder)
    path = os.path.join(out, "summary.txt")
    with open(path, "w", encoding="utf-8") as f:
        f.write(summary(book))
    written.append(path)
    path = os.path.join(out, "gradebook.html")
    with open(path + ".tmp", "w", encoding="utf-8") as f:
        f.write(class_page(book))
    os.replace(path + ".tmp", path)
    written.append(path)
    return written
