"""An installed copy, away from the checkout: scripts/package, at its
defaults, makes a Release build and the Debian package in a copy of the
checkout, `cmake --install` puts the same build under a temporary prefix,
the build folder is removed, and the programs and tools run from the prefix
alone. The package must hold exactly what the install put there, and
nothing of the build tree."""

from __future__ import annotations

import json
import os
import re
import select
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import xml.etree.ElementTree as ET

SOURCE_DIR = os.environ.get("KIV_SOURCE_DIR") or os.path.normpath(
    os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "tools"))

import kivtools  # noqa: E402
from kivtools import CLIENT_UDP, NONE, SERVER_UDP, header  # noqa: E402
from command_names import check_named  # noqa: E402

PACKAGE_SCRIPT = os.path.join(SOURCE_DIR, "scripts", "package")
LEVEL4_RUN = os.path.join(SOURCE_DIR, "tests", "tools", "data", "level4-run")

# What every install holds, whichever parts of the lab are in the tree.
ALWAYS = [
    "bin/kiv-tcp-server", "bin/kiv-tcp-client", "bin/kiv-tcp-diagram",
    "share/kiv-tcp/tools/diagram/kiv-diagram", "share/kiv-tcp/tools/diagram/kiv-exchange",
    "share/kiv-tcp/tools/diagram/kivdiagram/cli.py", "share/kiv-tcp/wireshark/kivtcp.lua",
    "share/kiv-tcp/tools/model/kivrun/model.py", "lib/kiv-tcp/libkivwaits.so",
    "share/doc/kiv-tcp/README.md", "share/doc/kiv-tcp/copyright",
]
# Made by the package preset only (scdoc): every command of bin/ has a page.
PACKAGE_DOCS = ["share/doc/kiv-tcp/changelog.gz", "share/man/man1/kiv-tcp-server.1.gz",
                "share/man/man1/kiv-tcp-client.1.gz", "share/man/man1/kiv-tcp-lab.1.gz",
                "share/man/man1/kiv-tcp-diagram.1.gz"]
# The two programs ignore their command line; every other command in bin/
# answers --help under its own name, and so do these subcommands.
SUBCOMMANDS = {"kiv-tcp-lab": ["run", "sweep", "merge"], "kiv-tcp-conform": ["client", "server", "grade", "merge"]}
INSTALL_DOC = os.path.join(SOURCE_DIR, "docs", "install.md")
LINKS = {
    "bin/kiv-tcp-lab": "../share/kiv-tcp/tools/lab/kiv-lab",
    "bin/kiv-tcp-diagram": "../share/kiv-tcp/tools/diagram/kiv-diagram",
}
ENTRY_SCRIPTS = ["share/kiv-tcp/tools/diagram/kiv-diagram", "share/kiv-tcp/tools/diagram/kiv-exchange",
                 "share/kiv-tcp/tools/lab/kiv-lab"]

work = ""      # the temporary folder of the whole module
checkout = ""  # the copy of the checkout that was packaged
written_elsewhere: list[str] = []  # what scripts/package changed outside build/ and out/
prefix = ""    # the install prefix
deb = ""       # the package
removed_prefix = ""  # a second install, removed as docs/install.md says
removed_manifest = ""
build_dir = ""  # removed once installed: its path must appear nowhere


def run(cmd: list[str], timeout: float = 120, **kw) -> subprocess.CompletedProcess:
    return subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, **kw)


def installed_env() -> dict[str, str]:
    """An environment that points at nothing of the checkout: the prefix's
    bin/ first on PATH, no variable naming a side program or a source."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("KIV_") and k not in ("PYTHONPATH", "PYTHONHOME")}
    env["PATH"] = os.path.join(prefix, "bin") + os.pathsep + "/usr/bin:/bin"
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    return env


def tree(root: str) -> dict[str, str | None]:
    """Relative path -> link target (None for a regular file) of every file
    and link under root."""
    found = {}
    for d, dirs, files in os.walk(root):
        for name in files + [x for x in dirs if os.path.islink(os.path.join(d, x))]:
            path = os.path.join(d, name)
            found[os.path.relpath(path, root)] = os.readlink(path) if os.path.islink(path) else None
    return found


def private_net(cmd: list[str]) -> list[str]:
    """cmd in a network namespace of its own with its loopback up."""
    ns = ["unshare", "--net"] if os.getuid() == 0 else ["unshare", "--user", "--map-root-user", "--net"]
    return ns + ["bash", "-c", 'ip link set lo up && exec "$@"', "_"] + cmd


def private_net_works() -> bool:
    if shutil.which("unshare") is None or shutil.which("ip") is None:
        return False
    return subprocess.run(private_net(["true"]), capture_output=True).returncode == 0


def snapshot(root: str) -> dict[str, tuple[int, int]]:
    """Path -> (size, modification time) of every file under root but
    build/ and out/."""
    seen = {}
    for d, dirs, files in os.walk(root):
        if d == root:
            dirs[:] = [x for x in dirs if x not in ("build", "out")]
        for name in files:
            st = os.lstat(os.path.join(d, name))
            seen[os.path.relpath(os.path.join(d, name), root)] = (st.st_size, st.st_mtime_ns)
    return seen


def setUpModule():
    """A copy of the checkout (without its builds and outputs), packaged
    with scripts/package at its defaults, then installed from that build."""
    global work, checkout, prefix, deb, build_dir, written_elsewhere, removed_prefix, removed_manifest
    work = tempfile.mkdtemp(prefix="kiv-install-")
    checkout = os.path.join(work, "checkout")
    shutil.copytree(SOURCE_DIR, checkout, symlinks=True,
                    ignore=lambda d, names: [n for n in names if n == "__pycache__" or (
                        d == SOURCE_DIR and n in ("build", "out", ".git"))])
    before = snapshot(checkout)
    build_dir = os.path.join(checkout, "build", "package")
    prefix = os.path.join(work, "prefix")
    made = run([os.path.join(checkout, "scripts", "package")], timeout=900, cwd=work)
    if made.returncode != 0:
        raise AssertionError("scripts/package failed (%d):\n%s" % (made.returncode, made.stderr[-4000:]))
    after = snapshot(checkout)
    written_elsewhere = sorted(p for p in set(before) | set(after) if before.get(p) != after.get(p))
    out = os.path.join(checkout, "out", "package")
    debs = [f for f in os.listdir(out) if f.endswith(".deb")]
    if len(debs) != 1:
        raise AssertionError("scripts/package wrote %r" % debs)
    deb = os.path.join(work, debs[0])
    shutil.move(os.path.join(out, debs[0]), deb)
    # A first install to be removed later, its manifest kept (the second
    # install writes its own over it).
    removed_prefix = os.path.join(work, "removed-prefix")
    inst = run(["cmake", "--install", build_dir, "--prefix", removed_prefix])
    if inst.returncode != 0:
        raise AssertionError("cmake --install failed:\n" + inst.stdout + inst.stderr)
    removed_manifest = os.path.join(work, "removed-manifest.txt")
    shutil.copy(os.path.join(build_dir, "install_manifest.txt"), removed_manifest)
    inst = run(["cmake", "--install", build_dir, "--prefix", prefix])
    if inst.returncode != 0:
        raise AssertionError("cmake --install failed:\n" + inst.stdout + inst.stderr)
    shutil.rmtree(os.path.join(checkout, "build"))


def tearDownModule():
    if work:
        shutil.rmtree(work, ignore_errors=True)


def has_lab() -> bool:
    return os.access(os.path.join(prefix, "lib/kiv-tcp/kiv-lab-side"), os.X_OK) and os.access(
        os.path.join(prefix, "bin/kiv-tcp-lab"), os.X_OK)


class Layout(unittest.TestCase):
    def test_every_part_is_in_its_place(self):
        files = tree(prefix)
        expected = list(ALWAYS)
        if os.path.isfile(os.path.join(SOURCE_DIR, "tools", "lab", "kiv-lab")):
            expected += ["share/kiv-tcp/tools/lab/kiv-lab", "bin/kiv-tcp-lab"]
        for path in expected:
            with self.subTest(path):
                self.assertIn(path, files)
                self.assertTrue(os.access(os.path.join(prefix, path), os.R_OK), "dangling: " + path)
        for path in ["bin/kiv-tcp-server", "bin/kiv-tcp-client"]:
            with self.subTest(path):
                with open(os.path.join(prefix, path), "rb") as f:
                    self.assertEqual(f.read(4), b"\x7fELF")
                self.assertTrue(os.access(os.path.join(prefix, path), os.X_OK))
        # The build tree's names stay in the build tree.
        self.assertNotIn("bin/server", files)
        self.assertNotIn("bin/client", files)

    def test_documents_and_manual_pages(self):
        files = tree(prefix)
        for path in PACKAGE_DOCS:
            with self.subTest(path):
                self.assertIn(path, files)
        if os.path.isfile(os.path.join(SOURCE_DIR, "tools", "conform", "kiv-conform")):
            self.assertIn("share/man/man1/kiv-tcp-conform.1.gz", files)
        # Every command in bin/ has its page.
        for rel in files:
            if rel.startswith("bin/"):
                with self.subTest(rel):
                    self.assertIn("share/man/man1/%s.1.gz" % os.path.basename(rel), files)
        # Compressed as Debian wants: best compression, no name or time.
        for rel in files:
            if rel.endswith(".gz"):
                with self.subTest(rel):
                    with open(os.path.join(prefix, rel), "rb") as f:
                        head = f.read(10)
                    self.assertEqual(head[:3], b"\x1f\x8b\x08")
                    self.assertEqual(head[3] & 0x08, 0, "a file name in the header")
                    self.assertEqual(head[4:8], b"\0\0\0\0", "a time in the header")
                    self.assertEqual(head[8], 2, "not gzip -9")
        with open(os.path.join(prefix, "share/doc/kiv-tcp/copyright")) as f:
            copyright = f.read()
        with open(os.path.join(SOURCE_DIR, "LICENSE")) as f:
            licence = f.read()
        self.assertTrue(copyright.startswith("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"))
        self.assertIn("Copyright: 2026 the KIV-TCP authors\nLicense: Expat\n", copyright)
        # The licence's text, each line indented, empty ones as " .".
        notice = licence.split("\n\n", 2)[2].rstrip("\n")
        indented = "\n".join(" " + line if line else " ." for line in notice.split("\n"))
        self.assertIn(indented, copyright)

    def test_installed_readme_is_for_the_installed_commands(self):
        with open(os.path.join(prefix, "share/doc/kiv-tcp/README.md")) as f:
            readme = f.read()
        for command in ("kiv-tcp-server", "kiv-tcp-client", "kiv-tcp-lab", "kiv-tcp-diagram", "man kiv-tcp-server"):
            self.assertIn(command, readme)
        # Only as a name of the checkout's commands, never as something to run.
        self.assertNotIn("scripts/demo\n", readme)
        self.assertNotRegex(readme, r"(?m)^scripts/")
        self.assertNotIn("share/doc/kiv-tcp/docs/installed.md", tree(prefix))
        self.assertNotIn("share/doc/kiv-tcp/docs/man/kiv-tcp-server.1.scd", tree(prefix))

    def test_installed_manual_pages_read_without_warnings(self):
        if shutil.which("man") is None:
            self.skipTest("man not installed (man-db)")
        env = dict(installed_env(), MANWIDTH="80", LC_ALL="C.UTF-8", MANPATH=os.path.join(prefix, "share/man"))
        found = run(["man", "-w", "kiv-tcp-server"], env=env)
        self.assertEqual(found.stdout.strip(), os.path.join(prefix, "share/man/man1/kiv-tcp-server.1.gz"),
                         found.stderr)
        for rel in tree(prefix):
            if rel.startswith("share/man/man1/"):
                with self.subTest(rel):
                    shown = run(["man", "--warnings", "-l", os.path.join(prefix, rel)], env=env)
                    self.assertEqual((shown.returncode, shown.stderr), (0, ""))
                    self.assertIn("kiv-tcp", shown.stdout)

    def test_links_on_path_are_relative(self):
        files = tree(prefix)
        for link, target in LINKS.items():
            if link not in files:
                continue
            with self.subTest(link):
                self.assertEqual(files[link], target)

    def test_entry_scripts_run_under_the_system_python(self):
        for path in ENTRY_SCRIPTS:
            full = os.path.join(prefix, path)
            if not os.path.exists(full):
                continue
            with self.subTest(path):
                with open(full) as f:
                    first, rest = f.readline(), f.read()
                self.assertEqual(first, "#!/usr/bin/python3\n")
                with open(os.path.join(SOURCE_DIR, "tools", path.split("/tools/", 1)[1])) as f:
                    f.readline()
                    self.assertEqual(rest, f.read(), "the rest of the script is not the checkout's")
                self.assertTrue(os.access(full, os.X_OK))

    def test_tools_import_their_packages_from_the_prefix(self):
        # Through the links in bin/ and straight from share/: each one's
        # --help needs its whole package imported.
        tools = ["bin/kiv-tcp-diagram", "share/kiv-tcp/tools/diagram/kiv-exchange", "bin/kiv-tcp-lab"]
        for tool in tools:
            full = os.path.join(prefix, tool)
            if not os.path.exists(full):
                continue
            with self.subTest(tool):
                r = run([full, "--help"], env=installed_env(), cwd=work)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertTrue(r.stdout.startswith("usage:"), r.stdout[:200])

    def test_the_run_model_imports_from_the_prefix(self):
        # The renderer finds it beside itself; so does any tool of the prefix.
        model_dir = os.path.join(prefix, "share/kiv-tcp/tools/model")
        code = ("import sys; sys.path.insert(0, sys.argv[1]); import kivrun.model, kivdiagram.timeline; "
                "print(kivrun.model.__file__); print(kivdiagram.timeline.__file__)")
        r = run(["/usr/bin/python3", "-c", code, model_dir], env=dict(installed_env(), PYTHONPATH=os.path.join(
            prefix, "share/kiv-tcp/tools/diagram")), cwd=work)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.splitlines(), [os.path.join(model_dir, "kivrun", "model.py"),
                                                 os.path.join(model_dir, "kivrun", "timeline.py")])

    def test_tools_name_themselves_as_installed(self):
        # Through bin/ as a user types them: usage and errors say kiv-tcp-*,
        # never the names of the checkout's entry scripts.
        for rel in sorted(tree(prefix)):
            if not rel.startswith("bin/") or rel in ("bin/kiv-tcp-server", "bin/kiv-tcp-client"):
                continue
            name = os.path.basename(rel)
            for sub in [None] + SUBCOMMANDS.get(name, []):
                with self.subTest(" ".join([name] + ([sub] if sub else []))):
                    # "usage: kiv-tcp-lab run ...", or the subcommand among
                    # its kind: "usage: kiv-tcp-conform client|server PATH".
                    check_named(self, lambda args: run(args, env=installed_env(), cwd=work), [name], name, sub)

    def test_dissector_sits_where_wireshark_loads_global_lua_plugins(self):
        # With tshark here, its global Lua folder relative to its own prefix;
        # the same path under the install prefix.
        if shutil.which("tshark") is None:
            self.skipTest("tshark not installed")
        folders = run(["tshark", "-G", "folders"]).stdout
        lua = re.search(r"^Global Lua Plugins:\s*(\S.*)$", folders, re.M).group(1).strip()
        program = re.search(r"^Program:\s*(\S.*)$", folders, re.M).group(1).strip()
        relative = os.path.relpath(lua, os.path.dirname(program))
        plugin = os.path.join(prefix, relative, "kivtcp.lua")
        with open(plugin, "rb") as a, open(os.path.join(SOURCE_DIR, "tools", "wireshark", "kivtcp.lua"), "rb") as b:
            self.assertEqual(a.read(), b.read())

    def test_nothing_of_the_build_tree_or_the_checkout(self):
        for rel, target in tree(prefix).items():
            with self.subTest(rel):
                self.assertNotIn("__pycache__", rel)
                self.assertNotIn("CMakeFiles", rel)
                self.assertFalse(rel.endswith(".pyc"))
                if target is not None:
                    self.assertFalse(os.path.isabs(target), target)
                    continue
                with open(os.path.join(prefix, rel), "rb") as f:
                    data = f.read()
                for path in (build_dir, checkout, SOURCE_DIR):
                    self.assertNotIn(path.encode(), data, "%s names %s" % (rel, path))


class Removal(unittest.TestCase):
    def test_the_documented_removal_leaves_nothing(self):
        # The commands of docs/install.md, on an install in which a tool ran
        # with byte-code writing on (as root's runs do).
        with open(INSTALL_DOC) as f:
            doc = f.read()
        section = doc.split("### Removing a `cmake --install`", 1)[1]
        script = section.split("```sh\n", 1)[1].split("```", 1)[0]
        script = re.sub(r"(?m)^prefix=.*$", "prefix=" + shlex.quote(removed_prefix), script)
        script = re.sub(r"(?m)^manifest=.*$", "manifest=" + shlex.quote(removed_manifest), script)
        env = installed_env()
        del env["PYTHONDONTWRITEBYTECODE"]
        tool = os.path.join(removed_prefix, "bin", "kiv-tcp-diagram")
        self.assertEqual(run([tool, "--help"], env=env).returncode, 0)
        self.assertTrue(any(os.path.basename(d) == "__pycache__" for d, _, _ in os.walk(removed_prefix)))
        # Something of another package in one of the shared folders stays.
        other = os.path.join(removed_prefix, "share", "doc", "other-package", "README")
        os.makedirs(os.path.dirname(other))
        with open(other, "w") as f:
            f.write("not ours\n")
        removed = run(["bash", "-euo", "pipefail", "-c", script], cwd=work)
        self.assertEqual(removed.returncode, 0, removed.stdout + removed.stderr)
        left = sorted(os.path.relpath(os.path.join(d, x), removed_prefix)
                      for d, dirs, files in os.walk(removed_prefix) for x in dirs + files)
        self.assertEqual(left, ["share", "share/doc", "share/doc/other-package", "share/doc/other-package/README"])
        self.assertTrue(os.path.isdir(removed_prefix), "the prefix itself is not the install's to remove")


class Programs(unittest.TestCase):
    def test_server_starts_and_binds(self):
        if not private_net_works():
            self.skipTest("no private network namespace here (unshare, ip)")
        server = subprocess.Popen(private_net([os.path.join(prefix, "bin/kiv-tcp-server")]), stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, cwd=work, env=installed_env())
        seen = b""
        try:
            deadline = time.monotonic() + 20
            while b"[RIPAK] Bind du socket ZOVURI: OK\n" not in seen and time.monotonic() < deadline:
                ready, _, _ = select.select([server.stdout], [], [], 0.5)
                if ready:
                    chunk = os.read(server.stdout.fileno(), 4096)
                    if not chunk:
                        break
                    seen += chunk
            self.assertIn(b"[RIPAK] Bind du socket ZOVURI: OK\n", seen, seen.decode("utf-8", "replace"))
            self.assertIsNone(server.poll(), "the server ended by itself")
        finally:
            # unshare and bash exec the server: the process is the server.
            server.send_signal(signal.SIGKILL)
            server.wait(10)
            server.stdout.close()


class Lab(unittest.TestCase):
    """A short run of the installed lab, then the installed renderer on its
    records."""

    @classmethod
    def setUpClass(cls):
        cls.keep = os.path.join(work, "lab-run")
        cls.json_file = os.path.join(work, "lab-run.json")
        cls.result = None
        if not has_lab():
            cls.why = "the lab (kiv-lab-side and kiv-lab) is not in this tree yet"
            return
        if run(["kiv-tcp-lab", "run", "--help"], env=installed_env(), cwd=work).returncode != 0:
            cls.why = "the lab has no `run` command yet"
            return
        if not private_net_works():
            # The lab would fall back to the host's fixed ports.
            cls.why = "no private network namespace here (unshare, ip)"
            return
        cls.why = None
        cls.result = run(["kiv-tcp-lab", "run", "--level", "2", "--loss", "20", "--period", "20ms", "--messages", "5",
                          "--json", cls.json_file, "--keep", cls.keep], timeout=120, env=installed_env(), cwd=work)

    def setUp(self):
        if self.why:
            self.skipTest(self.why)

    def test_a_run_at_20_ms_delivers_its_messages(self):
        self.assertEqual(self.result.returncode, 0, self.result.stdout + self.result.stderr)
        with open(self.json_file) as f:
            report = json.load(f)
        self.assertEqual((report["level"], report["period_us"], report["messages"]), (2, 20000, 5))
        self.assertEqual(report["delivered"], 5)
        self.assertEqual(report["duplicates_delivered"], 0)
        self.assertEqual(report["corrupted"], 0)

    def test_the_renderer_draws_from_the_lab_records(self):
        self.assertEqual(self.result.returncode, 0, self.result.stdout + self.result.stderr)
        usage = run(["kiv-tcp-diagram", "--help"], env=installed_env(), cwd=work).stdout
        if "--client-datagrams" not in usage:
            self.skipTest("the renderer does not read datagram records yet")
        if subprocess.run(["/usr/bin/python3", "-c", "import matplotlib"], capture_output=True).returncode != 0:
            self.skipTest("python3-matplotlib not installed")
        svg = os.path.join(work, "lab-run.svg")
        k = self.keep
        drawn = run(["kiv-tcp-diagram", "--client-datagrams", os.path.join(k, "client.dgr"),
                     "--server-datagrams", os.path.join(k, "server.dgr"),
                     "--client-trace", os.path.join(k, "client.txt"), "--server-trace", os.path.join(k, "server.txt"),
                     "--svg", svg], timeout=120, env=installed_env(), cwd=work)
        self.assertEqual(drawn.returncode, 0, drawn.stdout + drawn.stderr)
        self.assertEqual(ET.parse(svg).getroot().tag, "{http://www.w3.org/2000/svg}svg")


class Wireshark(unittest.TestCase):
    def setUp(self):
        if shutil.which("tshark") is None:
            self.skipTest("tshark not installed")

    def test_tshark_decodes_a_capture_with_the_installed_dissector(self):
        cap = os.path.join(work, "open.pcap")
        kivtools.write_pcap(cap, [
            (CLIENT_UDP, SERVER_UDP, header(0, 1234, 0, NONE, 1, 0)),
            (SERVER_UDP, CLIENT_UDP, header(1234, 0, 0, 0, 1, 1)),
            (CLIENT_UDP, SERVER_UDP, header(0, 1234, 1, NONE, 0, 0) + b"hello\n\0"),
        ])
        out = kivtools.tshark(["-r", cap, "-T", "fields", "-E", "separator=,", "-e", "kivtcp.len", "-e", "_ws.col.Info"],
                              dissector=os.path.join(prefix, "share/kiv-tcp/wireshark/kivtcp.lua"))
        self.assertEqual(out.splitlines(), ["0,SYN seq=0", "0,SYN-ACK seq=0 ack=0", '7,DATA seq=1 len=7 "hello"'])

    def test_the_installed_renderer_reads_a_capture_through_it(self):
        # The renderer finds the dissector beside its own folder.
        if subprocess.run(["/usr/bin/python3", "-c", "import matplotlib"], capture_output=True).returncode != 0:
            self.skipTest("python3-matplotlib not installed")
        svg = os.path.join(work, "capture.svg")
        drawn = run(["kiv-tcp-diagram", "--capture", os.path.join(LEVEL4_RUN, "capture.pcapng"),
                     "--client-trace", os.path.join(LEVEL4_RUN, "client.txt"),
                     "--server-trace", os.path.join(LEVEL4_RUN, "server.txt"), "--svg", svg, "--period", "20ms"],
                    timeout=120, env=installed_env(), cwd=work)
        self.assertEqual(drawn.returncode, 0, drawn.stdout + drawn.stderr)
        self.assertEqual(ET.parse(svg).getroot().tag, "{http://www.w3.org/2000/svg}svg")


class Package(unittest.TestCase):
    def test_contents_are_the_installed_files(self):
        listing = run(["dpkg-deb", "-c", deb]).stdout.splitlines()
        packaged = {}
        for line in listing:
            # mode owner size date time path [-> target]
            parts = line.split(None, 5)
            path, _, target = parts[5].partition(" -> ")
            if parts[0].startswith("d"):
                continue
            self.assertTrue(path.startswith("./usr/"), path)
            packaged[path[len("./usr/"):]] = target or None
            self.assertEqual(parts[1], "root/root", path)
        self.assertEqual(packaged, tree(prefix))

    def test_no_file_names_the_build_tree(self):
        unpacked = os.path.join(work, "unpacked")
        self.assertEqual(run(["dpkg-deb", "-x", deb, unpacked]).returncode, 0)
        for rel, target in tree(unpacked).items():
            with self.subTest(rel):
                if target is not None:
                    continue
                with open(os.path.join(unpacked, rel), "rb") as f:
                    data = f.read()
                for path in (build_dir, checkout, SOURCE_DIR):
                    self.assertNotIn(path.encode(), data)

    def test_control_fields(self):
        info = run(["dpkg-deb", "-f", deb]).stdout
        fields = dict(re.findall(r"^(\S+): (.*)$", info, re.M))
        arch = run(["dpkg", "--print-architecture"]).stdout.strip()
        self.assertEqual(fields["Package"], "kiv-tcp")
        self.assertEqual(fields["Version"], "1.0")
        self.assertEqual(fields["Architecture"], arch)
        self.assertEqual(os.path.basename(deb), "kiv-tcp_1.0_%s.deb" % arch)
        for name in ("Maintainer", "Section", "Description"):
            self.assertTrue(fields.get(name), name)
        depends = {d.split()[0] for d in fields["Depends"].split(", ")}
        self.assertLessEqual({"libc6", "libstdc++6"}, depends)
        recommends = {d.split()[0] for d in fields["Recommends"].split(", ")}
        self.assertLessEqual({"python3", "python3-matplotlib", "tshark"}, recommends)


    def test_programs_are_stripped(self):
        unpacked = os.path.join(work, "unpacked-strip")
        self.assertEqual(run(["dpkg-deb", "-x", deb, unpacked]).returncode, 0)
        for rel in ("usr/bin/kiv-tcp-server", "usr/bin/kiv-tcp-client", "usr/lib/kiv-tcp/kiv-lab-side",
                    "usr/lib/kiv-tcp/libkivwaits.so"):
            path = os.path.join(unpacked, rel)
            if not os.path.exists(path):
                continue
            with self.subTest(rel):
                sections = run(["readelf", "-S", "-W", path]).stdout
                self.assertIn(".text", sections)
                self.assertNotIn(".symtab", sections)
                self.assertNotIn(".comment", sections)

    def test_lintian_finds_no_error(self):
        if shutil.which("lintian") is None:
            self.skipTest("lintian not installed")
        checked = run(["lintian", "--tag-display-limit", "0", deb], timeout=300)
        errors = [line for line in checked.stdout.splitlines() if line.startswith("E:")]
        self.assertEqual(errors, [], checked.stdout)
        self.assertIn(checked.returncode, (0, 1, 2), checked.stderr)

    def test_removal_takes_the_byte_code_of_runs_as_root(self):
        # The package's prerm, run against a copy of the installed tools in
        # which a tool ran with byte-code writing on.
        control = os.path.join(work, "control")
        self.assertEqual(run(["dpkg-deb", "-e", deb, control]).returncode, 0)
        prerm = os.path.join(control, "prerm")
        self.assertTrue(os.access(prerm, os.X_OK))
        tools = os.path.join(work, "tools-copy")
        shutil.copytree(os.path.join(prefix, "share/kiv-tcp/tools"), tools, symlinks=True)
        env = installed_env()
        del env["PYTHONDONTWRITEBYTECODE"]
        self.assertEqual(run([os.path.join(tools, "diagram", "kiv-diagram"), "--help"], env=env).returncode, 0)
        self.assertTrue(os.path.isdir(os.path.join(tools, "diagram", "kivdiagram", "__pycache__")))
        with open(prerm) as f:
            script = f.read()
        self.assertIn("/usr/share/kiv-tcp/tools", script)
        local = os.path.join(work, "prerm-local")
        with open(local, "w") as f:
            f.write(script.replace("/usr/share/kiv-tcp/tools", tools))
        self.assertEqual(run(["sh", local]).returncode, 0)
        left = [d for d, _, _ in os.walk(tools) if os.path.basename(d) == "__pycache__"]
        self.assertEqual(left, [])
        self.assertTrue(os.path.isfile(os.path.join(tools, "diagram", "kivdiagram", "cli.py")))


class Script(unittest.TestCase):
    """scripts/package itself."""

    def test_usage_and_misuse(self):
        cases = [
            (["--help"], 0, "stdout"),
            (["-h"], 0, "stdout"),
            (["--bogus"], 2, "stderr"),
            (["--build-dir"], 2, "stderr"),
            (["extra"], 2, "stderr"),
        ]
        for args, status, stream in cases:
            with self.subTest(args=args):
                r = run([PACKAGE_SCRIPT] + args)
                self.assertEqual(r.returncode, status, r.stderr)
                text = getattr(r, stream)
                self.assertIn("scripts/package [--build-dir DIR] [--out-dir DIR]", text)

    def test_it_wrote_only_under_build_and_out(self):
        self.assertEqual(written_elsewhere, [])

    def test_missing_tools_are_named_with_their_package(self):
        # A PATH with the shell's tools but no cmake, ninja, compiler or scdoc.
        bin_dir = os.path.join(work, "bare-bin")
        os.makedirs(bin_dir, exist_ok=True)
        for tool in ("bash", "sed", "dirname", "sort", "tr", "dpkg", "gzip"):
            where = shutil.which(tool)
            if where and not os.path.exists(os.path.join(bin_dir, tool)):
                os.symlink(where, os.path.join(bin_dir, tool))
        r = run([os.path.join(bin_dir, "bash"), PACKAGE_SCRIPT], env={"PATH": bin_dir, "HOME": work})
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn("sudo apt-get install cmake g++ ninja-build scdoc\n", r.stderr)


if __name__ == "__main__":
    for tool in ("cmake", "ninja", "g++", "dpkg-deb"):
        if shutil.which(tool) is None:
            print("SKIP: %s not installed" % tool)
            sys.exit(kivtools.SKIP)
    kivtools.main()
