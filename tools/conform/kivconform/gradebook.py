"""The gradebook of a class: reads the kit's JSON results (one per student
and role) under OUT/results/, checks that they come from this kit version
and one set of settings, and writes OUT/gradebook.csv, OUT/junit/*.xml and
OUT/summary.txt. Both `grade` (after its runs) and `merge` end here."""

from __future__ import annotations

import collections
import csv
import hashlib
import json
import os
import re
import xml.etree.ElementTree as ET
from dataclasses import dataclass, field

from . import KIT, escape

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


@dataclass
class Book:
    students: list[Student]
    results: dict                   # (key, role) -> RoleResult
    cases: dict                     # role -> case names in the kit's order
    notes: list[str] = field(default_factory=list)   # what merge says besides the table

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
                else:
                    loaded[(s.key, role)] = doc

    # The settings shared by most results (per role: the cases differ by
    # role); a result of another kit version is refused before the count.
    for k, doc in list(loaded.items()):
        if doc.get("kit_version") != version:
            results[k] = RoleResult(REFUSED, "its result comes from kit version %s, not %s (this kit)" % (
                _words(doc.get("kit_version")), version))
            del loaded[k]
    common = {k: {n: v for n, v in d["settings"].items() if n != "cases"} for k, d in loaded.items()}
    if common:
        reference = json.loads(_majority([json.dumps(c, sort_keys=True) for c in common.values()]))
        for k, c in common.items():
            diff = _difference(c, reference)
            if diff:
                results[k] = RoleResult(REFUSED, "its result was made with other settings: " + diff)
                del loaded[k]
    for role in ROLES:
        mine = {k: d for k, d in loaded.items() if k[1] == role}
        if not mine:
            continue
        reference = json.loads(_majority([json.dumps(d["settings"].get("cases")) for d in mine.values()]))
        for k, d in mine.items():
            diff = _difference({"cases": d["settings"].get("cases")}, {"cases": reference})
            if diff:
                results[k] = RoleResult(REFUSED, "its result was made with other settings: " + diff)
                del loaded[k]

    for k, doc in loaded.items():
        if doc.get("error") == INTERRUPTED:
            results[k] = RoleResult(MISSING, "its run was interrupted")
        elif doc.get("error"):
            results[k] = RoleResult(NOT_RUN, str(doc["error"]), doc)
        else:
            failed = any(c.get("verdict") == "fail" for c in doc["cases"])
            results[k] = RoleResult(FAIL if failed else PASS, "", doc)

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


def remarks(book: Book, s: Student) -> str:
    said = []
    for role in ROLES:
        rr = book.results[(s.key, role)]
        if rr.state in (NOT_RUN, MISSING, REFUSED):
            # A kit's error may quote what a program printed.
            said.append("%s: %s" % (role, escape.text(rr.why)))
    if not s.programs and not s.problems:
        said.append("no client or server in the folder")
    return "; ".join(said)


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


def junit(book: Book, s: Student) -> ET.ElementTree:
    """One <testsuites> per student, one <testsuite> per role: a failed case
    is a <failure>, a case not reached is <skipped>, a note goes to
    <system-out>; a role that could not be graded is one <error>."""
    name = shown(s.name)
    top = ET.Element("testsuites", name=_x("%s %s" % (KIT, name)))
    for role in ROLES:
        rr = book.results[(s.key, role)]
        suite = ET.SubElement(top, "testsuite", name=_x("%s %s" % (KIT, role)))
        tests = failures = errors = skipped = 0
        total = 0.0
        if rr.result and rr.state in (PASS, FAIL):
            for c in rr.result["cases"]:
                tests += 1
                seconds = c.get("seconds") or 0
                total += seconds if isinstance(seconds, (int, float)) else 0
                case = ET.SubElement(suite, "testcase", name=_x(c.get("name")), classname=_x("%s.%s" % (name, role)),
                                     time="%.3f" % (seconds if isinstance(seconds, (int, float)) else 0))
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
        else:
            tests = errors = 1
            case = ET.SubElement(suite, "testcase", name="the %s is graded" % role,
                                 classname=_x("%s.%s" % (name, role)), time="0")
            ET.SubElement(case, "error", message=_x("%s: %s" % (rr.state, rr.why)), type=rr.state)
        suite.set("tests", str(tests))
        suite.set("failures", str(failures))
        suite.set("errors", str(errors))
        suite.set("skipped", str(skipped))
        suite.set("time", "%.3f" % total)
    ET.indent(top)
    return ET.ElementTree(top)


def summary(book: Book) -> str:
    """The short table people read first, then who could not be graded."""
    lines = []
    table = [["student", "client", "server", "passed", "failed", "notes"]]
    for s in book.students:
        n = counts(book, s)
        table.append([shown(s.name), book.results[(s.key, "client")].state, book.results[(s.key, "server")].state,
                      str(n["pass"]), str(n["fail"]), str(n["note"])])
    widths = [max(len(r[i]) for r in table) for i in range(len(table[0]))]
    for r in table:
        lines.append("  ".join(c.ljust(w) for c, w in zip(r, widths)).rstrip())
    trouble = [(s, remarks(book, s)) for s in book.students if remarks(book, s)]
    if trouble:
        lines.append("")
        lines.append("not graded in full:")
        for s, why in trouble:
            lines.append("  %s: %s" % (shown(s.name), why))
    return "\n".join(lines) + "\n"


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
    return written
