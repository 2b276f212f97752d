"""The manual pages and the names the tools give themselves: every command
the install puts in bin/ has a page in docs/man/, each page is read by man
without a warning, and names every option its command's --help names; in the
checkout, help and errors name the wrapper a user typed (scripts/lab), never
an internal name. Nothing is built: the pages are made with scdoc here."""

from __future__ import annotations

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE_DIR = os.environ.get("KIV_SOURCE_DIR") or os.path.normpath(
    os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "tools"))

import kivtools  # noqa: E402
from command_names import check_named  # noqa: E402

MAN_DIR = os.path.join(SOURCE_DIR, "docs", "man")
PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable

# Installed command -> (checkout entry script, the variable it names itself
# by, its subcommands, each with a --help of its own).
TOOLS = {
    "kiv-tcp-lab": ("tools/lab/kiv-lab", "KIV_LAB_PROG", ["run", "sweep", "merge"]),
    "kiv-tcp-diagram": ("tools/diagram/kiv-diagram", "KIV_DIAGRAM_PROG", []),
    "kiv-tcp-conform": ("tools/conform/kiv-conform", "KIV_CONFORM_PROG", ["client", "server", "grade", "merge"]),
}
# The two programs ignore their command line: their pages say so instead.
PROGRAMS = ["kiv-tcp-server", "kiv-tcp-client"]
# The wrappers of the checkout, and their subcommands.
WRAPPERS = {
    "scripts/lab": ["run", "sweep", "merge"],
    "scripts/conform": ["client", "server", "grade", "merge"],
}

# An option as a help text or a page spells it: --name or -x, not part of a
# longer word (kiv-lab-side, --no-text's "text").
OPTION = re.compile(r"(?<![\w-])(--?[a-zA-Z][\w-]*)")


def run(cmd: list[str], env: dict[str, str] | None = None) -> subprocess.CompletedProcess:
    return subprocess.run(cmd, capture_output=True, text=True, timeout=60, cwd=SOURCE_DIR, env=env)


def help_options(text: str) -> set[str]:
    """The options a --help names in its usage lines and option lists (not
    in its prose, where "-" starts a range or a word)."""
    found = set()
    for line in text.splitlines():
        stripped = line.strip()
        if stripped.startswith("usage:") or stripped.startswith("-") or stripped.startswith("["):
            found.update(m for m in OPTION.findall(line) if m.startswith("--") or len(m) == 2)
    return found


def installed_bin_names() -> set[str]:
    """The names the install rules put in bin/: the renamed programs and the
    links."""
    names = set()
    for path in ("cmake/install.cmake", "tools/conform/CMakeLists.txt"):
        full = os.path.join(SOURCE_DIR, path)
        if not os.path.exists(full):
            continue
        with open(full) as f:
            text = f.read()
        names.update(re.findall(r"DESTINATION bin RENAME (kiv-tcp-[a-z-]+)", text))
        names.update(re.findall(r"kiv_install_link\(\S+ bin (kiv-tcp-[a-z-]+)\)", text))
    return names


def tool_env(variable: str, name: str) -> dict[str, str]:
    env = {k: v for k, v in os.environ.items() if not k.endswith("_PROG")}
    env[variable] = name
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    return env


class Pages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="kiv-man-")
        cls.pages = {}
        for name in sorted(os.listdir(MAN_DIR)):
            if name.endswith(".1.scd"):
                cls.pages[name[:-len(".1.scd")]] = os.path.join(MAN_DIR, name)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def page_source(self, command: str) -> str:
        with open(self.pages[command]) as f:
            return f.read()

    def test_every_installed_command_has_a_page(self):
        names = installed_bin_names()
        self.assertLessEqual(set(PROGRAMS) | {"kiv-tcp-lab", "kiv-tcp-diagram"}, names)
        for command in sorted(names):
            with self.subTest(command):
                self.assertIn(command, self.pages)

    def test_man_reads_each_page_without_a_warning(self):
        for command, source in self.pages.items():
            with self.subTest(command):
                page = os.path.join(self.tmp.name, command + ".1")
                with open(source, "rb") as f, open(page, "wb") as out:
                    made = subprocess.run(["scdoc"], stdin=f, stdout=out, stderr=subprocess.PIPE, timeout=30)
                self.assertEqual(made.returncode, 0, made.stderr.decode())
                env = dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8")
                shown = subprocess.run(["man", "--warnings", "-l", page], capture_output=True, text=True,
                                       timeout=30, env=env)
                self.assertEqual(shown.returncode, 0, shown.stderr)
                self.assertEqual(shown.stderr, "")
                self.assertIn("NAME", shown.stdout)
                self.assertIn(command, shown.stdout.split("\n", 3)[0], "the page's header names its command")

    def test_each_page_names_the_options_of_its_help(self):
        for command, (entry, variable, subcommands) in TOOLS.items():
            script = os.path.join(SOURCE_DIR, entry)
            with self.subTest(command):
                if not os.path.exists(script):
                    self.skipTest("%s is not in this tree yet (%s)" % (command, entry))
                self.assertIn(command, self.pages)
                source = self.page_source(command)
                named = set(OPTION.findall(source))
                for args in [[]] + [[sub] for sub in subcommands]:
                    shown = run([PYTHON, script] + args + ["--help"], env=tool_env(variable, command))
                    if shown.returncode != 0 and args:
                        continue  # a subcommand this tree does not have yet
                    self.assertEqual(shown.returncode, 0, "%s %s --help: %s" % (command, " ".join(args),
                                                                                  shown.stderr))
                    if args:
                        # The page speaks of the subcommand by its name.
                        self.assertIn("%s %s" % (command, args[0]), source)
                    missing = sorted(help_options(shown.stdout) - named)
                    self.assertEqual(missing, [], "%s %s --help names options its page does not" % (
                        command, " ".join(args)))

    def test_the_programs_pages_say_what_they_do_without_options(self):
        for command in PROGRAMS:
            with self.subTest(command):
                source = self.page_source(command)
                for fact in ("13484", "13485", "5 seconds", "Ctrl+C", "no options", "# EXIT STATUS",
                             "# OUTPUT"):
                    self.assertIn(fact, source)


class Names(unittest.TestCase):
    """Help and errors name the command as it was started."""

    def check(self, cmd: list[str], name: str, sub: str | None, env: dict[str, str] | None = None):
        check_named(self, lambda args: run(args, env=env), cmd, name, sub)

    def test_the_wrappers_of_the_checkout(self):
        env = {k: v for k, v in os.environ.items() if not k.endswith("_PROG")}
        for wrapper, subcommands in WRAPPERS.items():
            if not os.path.exists(os.path.join(SOURCE_DIR, wrapper)):
                continue
            for sub in subcommands:
                with self.subTest(wrapper=wrapper, command=sub):
                    if not os.access(os.environ.get("KIV_LAB_SIDE", ""), os.X_OK):
                        # Without it, the wrappers build it first.
                        self.skipTest("the lab's side program is not built (KIV_LAB_SIDE)")
                    if run([wrapper, sub, "--help"], env=env).returncode != 0:
                        self.skipTest("%s has no %s command yet" % (wrapper, sub))
                    self.check([wrapper], wrapper, sub, env)

    def test_an_entry_named_by_a_link(self):
        # As bin/kiv-tcp-lab is: a link to the entry script, no variable set.
        env = {k: v for k, v in os.environ.items() if not k.endswith("_PROG")}
        with tempfile.TemporaryDirectory(prefix="kiv-names-") as tmp:
            for command, (entry, _, subcommands) in TOOLS.items():
                script = os.path.join(SOURCE_DIR, entry)
                if not os.path.exists(script):
                    continue
                link = os.path.join(tmp, command)
                os.symlink(script, link)
                for sub in [None] + subcommands:
                    with self.subTest(command=command, sub=sub):
                        self.check([PYTHON, link], command, sub, env)


if __name__ == "__main__":
    missing = [tool for tool in ("scdoc", "man") if shutil.which(tool) is None]
    if missing:
        print("SKIP: %s not installed (Debian: apt-get install %s)" % (
            ", ".join(missing), " ".join("man-db" if t == "man" else t for t in missing)))
        sys.exit(kivtools.SKIP)
    kivtools.main()
