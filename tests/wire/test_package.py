"""The Debian package as a machine receives it: CPack builds it from the build
tree, dpkg-deb unpacks it into a temporary root, and the checks look at what
landed there: the control fields, exactly the package's files with their
modes, lintian's verdict, the licence, the man page as man renders it, the
unpacked binary serving the greeting, the systemd unit as systemd-analyze
reads it, and the maintainer scripts enabling the unit in that root; and how
the binary was built: hardened, as lintian and the ELF headers tell, and
reproducible: the same sources copied to another directory, built in a tree
of another name and packed, give the same bytes, every member stamped with
the last commit's time.

The build tree is $HOMEPAGE_BUILD_DIR (else the directory of $HOMEPAGE_BIN)
and CPack is $HOMEPAGE_CPACK (else the first cpack on PATH). A tool that is
missing skips the tests that need it, with the reason.
"""

import configparser
import glob
import gzip
import io
import json
import os
import re
import shutil
import subprocess
import tarfile
import tempfile
import unittest

from harness import BIN, Server, ServerTestCase, require_program
from wire import GET, GREETING

BUILD_DIR = os.environ.get("HOMEPAGE_BUILD_DIR") or os.path.dirname(BIN)
CPACK = os.environ.get("HOMEPAGE_CPACK") or shutil.which("cpack")
PACK_TIMEOUT = 300      # seconds for cpack, which first brings the build up to date
LINTIAN_TIMEOUT = 300   # seconds for lintian, which runs every check it has
TOOL_TIMEOUT = 60       # seconds for any other tool

BINARY = "usr/bin/homepage"
UNIT = "lib/systemd/system/homepage.service"
MAN_PAGE = "usr/share/man/man1/homepage.1.gz"
COPYRIGHT = "usr/share/doc/homepage/copyright"
CHANGELOG = "usr/share/doc/homepage/changelog.gz"
LINTIAN_OVERRIDES = "usr/share/lintian/overrides/homepage"
ENABLED_LINK = "etc/systemd/system/multi-user.target.wants/homepage.service"
SOURCE_DIR = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
LICENSE = os.path.join(SOURCE_DIR, "LICENSE")
BUILD_TIMEOUT = 300     # seconds to configure and build a second tree
OPTIMISED = ("Release", "RelWithDebInfo", "MinSizeRel")
# What a second tree takes from the first so that it builds the same binary.
SAME_SETTINGS = ("CMAKE_BUILD_TYPE", "CMAKE_CXX_COMPILER", "CMAKE_CXX_FLAGS", "CMAKE_EXE_LINKER_FLAGS",
                 "HOMEPAGE_HARDEN", "HOMEPAGE_STATIC", "HOMEPAGE_WERROR")

def run(argv, timeout=TOOL_TIMEOUT, **kwargs):
    """Runs a tool with its output captured; raises on a non-zero status or
    when it runs past `timeout`."""
    return subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=timeout, check=True, **kwargs)


def unit_service_section(path):
    """The [Service] settings of a unit file, the last assignment of each
    name winning as in systemd."""
    parser = configparser.ConfigParser(strict=False, interpolation=None,
                                       delimiters=("=",), comment_prefixes=("#", ";"))
    parser.optionxform = str
    with open(path, encoding="utf-8") as f:
        parser.read_file(f)
    return dict(parser["Service"])


def build_cache(build_dir):
    """The settings of a build tree's CMakeCache.txt, by name."""
    cache = {}
    with open(os.path.join(build_dir, "CMakeCache.txt"), encoding="utf-8") as f:
        for line in f:
            found = re.match(r"^([A-Za-z_][\w-]*):[A-Z]+=(.*)$", line.rstrip("\n"))
            if found:
                cache[found.group(1)] = found.group(2)
    return cache


def source_files(source_dir):
    """The sources as a checkout holds them, relative to `source_dir`: git's
    tracked and untracked files (not the ignored ones, so no build tree),
    or outside a checkout every file but the build trees'."""
    try:
        listed = run(["git", "-C", source_dir, "ls-files", "-z", "--cached", "--others",
                      "--exclude-standard"]).stdout.decode()
        return [name for name in listed.split("\0") if name and os.path.isfile(os.path.join(source_dir, name))]
    except (OSError, subprocess.CalledProcessError):
        names = []
        for top, dirs, files in os.walk(source_dir):
            dirs[:] = [d for d in dirs if not re.match(r"^(\.git|build.*|node_modules|__pycache__)$", d)]
            names += [os.path.relpath(os.path.join(top, f), source_dir) for f in files]
        return names


def commit_time(source_dir):
    """SOURCE_DATE_EPOCH as packing takes it: the environment's, else the
    time of the last commit; None outside a git checkout."""
    if os.environ.get("SOURCE_DATE_EPOCH"):
        return int(os.environ["SOURCE_DATE_EPOCH"])
    try:
        return int(run(["git", "-C", source_dir, "log", "-1", "--format=%ct"]).stdout)
    except (OSError, ValueError, subprocess.CalledProcessError):
        return None


class PackageTest(ServerTestCase):
    start_server = False

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        config = os.path.join(BUILD_DIR, "CPackConfig.cmake")
        if not os.path.exists(config):
            raise unittest.SkipTest(f"no {config}: the package is built for Linux build trees only")
        for tool in (CPACK, shutil.which("dpkg-deb")):
            if tool is None:
                raise unittest.SkipTest("cpack or dpkg-deb is not installed "
                                        "(scripts/setup package installs them)")
        cls.tmp = tempfile.TemporaryDirectory(prefix="homepage-package-")
        try:
            out = os.path.join(cls.tmp.name, "out")
            try:
                run([CPACK, "-G", "DEB", "--config", config, "-B", out], timeout=PACK_TIMEOUT)
            except subprocess.CalledProcessError as e:
                raise AssertionError(f"cpack failed: stdout={e.stdout!r} stderr={e.stderr!r}")
            debs = glob.glob(os.path.join(out, "*.deb"))
            if len(debs) != 1:
                raise AssertionError(f"expected one package in {out}, found {debs}")
            cls.deb = debs[0]
            cls.root = os.path.join(cls.tmp.name, "root")
            run(["dpkg-deb", "-x", cls.deb, cls.root])
            cls.control = os.path.join(cls.tmp.name, "control")
            run(["dpkg-deb", "-e", cls.deb, cls.control])
        except BaseException:
            cls.tmp.cleanup()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()
        super().tearDownClass()

    def path(self, relative):
        return os.path.join(self.root, relative)

    def require(self, program, package):
        return require_program(self, program, package, "package")

    _lintian = None

    def lintian(self):
        """lintian's run over the package, informational tags included: once
        for the class, since it is the slowest check there is."""
        cls = type(self)
        if cls._lintian is None:
            lintian = self.require("lintian", "lintian")
            cls._lintian = subprocess.run([lintian, "--display-info", "--fail-on", "error,warning", self.deb],
                                          stdin=subprocess.DEVNULL, capture_output=True, timeout=LINTIAN_TIMEOUT)
        return cls._lintian

    # --- the package -----------------------------------------------------

    def test_control_fields(self):
        fields = dict(re.findall(r"(?m)^(\S+): (.*)$",
                                 run(["dpkg-deb", "-f", self.deb]).stdout.decode()))
        self.assertEqual(fields.get("Package"), "homepage")
        self.assertRegex(fields.get("Maintainer", ""), r"^[^<>]*\S <[^<>@\s]+@[^<>@\s]+>$")
        if shutil.which("dpkg"):
            arch = run(["dpkg", "--print-architecture"]).stdout.decode().strip()
            self.assertEqual(fields.get("Architecture"), arch)
        # Computed from the binary's shared libraries, so it names the C and
        # C++ runtimes with the lowest versions that the binary needs.
        depends = fields.get("Depends", "")
        for library in ("libc6", "libstdc++6"):
            self.assertRegex(depends, rf"(^|, ){re.escape(library)} \(>= [\w.~+-]+\)(,|$)")

    def test_holds_exactly_the_binary_unit_man_page_and_documents(self):
        listing = run(["dpkg-deb", "-c", self.deb]).stdout.decode()
        files = {}
        for line in listing.splitlines():
            mode, owner, _size, _date, _time, name = line.split(None, 5)
            if not mode.startswith("d"):
                files[name] = (mode, owner)
        self.assertEqual(files, {
            "./" + BINARY: ("-rwxr-xr-x", "root/root"),
            "./" + UNIT: ("-rw-r--r--", "root/root"),
            "./" + MAN_PAGE: ("-rw-r--r--", "root/root"),
            "./" + COPYRIGHT: ("-rw-r--r--", "root/root"),
            "./" + CHANGELOG: ("-rw-r--r--", "root/root"),
            "./" + LINTIAN_OVERRIDES: ("-rw-r--r--", "root/root"),
        })

    def test_lintian_reports_no_error_or_warning(self):
        done = self.lintian()
        self.assertEqual(done.returncode, 0, done.stdout.decode(errors="replace") +
                         done.stderr.decode(errors="replace"))
        self.assertNotRegex(done.stdout.decode(errors="replace"), r"(?m)^[EW]: ")

    def test_copyright_is_the_mit_licence_of_LICENSE_machine_readable(self):
        with open(self.path(COPYRIGHT), encoding="utf-8") as f:
            paragraphs = [p for p in f.read().split("\n\n") if p.strip()]
        fields = [dict(re.findall(r"(?m)^(\S+): ?(.*)$", p)) for p in paragraphs]
        self.assertEqual(fields[0].get("Format"),
                         "https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/")
        self.assertEqual((fields[1].get("Files"), fields[1].get("License")), ("*", "MIT"))
        with open(LICENSE, encoding="utf-8") as f:
            title, holder, terms = f.read().split("\n\n", 2)
        self.assertEqual(title, "MIT License")
        self.assertEqual("Copyright (c) " + fields[1].get("Copyright", ""), holder)
        # The stand-alone licence paragraph: its text indented by one space,
        # an empty line written " .".
        license_paragraph = paragraphs[2].splitlines()
        self.assertEqual(license_paragraph[0], "License: MIT")
        text = "\n".join("" if line == " ." else line.removeprefix(" ") for line in license_paragraph[1:])
        self.assertEqual(text, terms.strip())

    # --- the maintainer scripts ------------------------------------------

    def maintainer_script(self, root, name, *args):
        """Runs the package's maintainer script `name` as dpkg does for a
        package unpacked into `root` (DPKG_ROOT), which keeps it away from
        this machine's own systemd whether that runs or not."""
        env = dict(os.environ, DPKG_ROOT=root, DPKG_MAINTSCRIPT_PACKAGE="homepage",
                   DPKG_MAINTSCRIPT_NAME=name, DPKG_MAINTSCRIPT_ARCH="any")
        done = subprocess.run(["sh", "-e", os.path.join(self.control, name), *args],
                              stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=TOOL_TIMEOUT, env=env)
        self.assertEqual((done.returncode, done.stderr), (0, b""), f"{name} {' '.join(args)}")

    def test_installing_enables_the_unit_and_purging_forgets_it(self):
        self.require("deb-systemd-helper", "init-system-helpers")
        root = os.path.join(self.tmp.name, "installed")
        shutil.copytree(self.root, root, symlinks=True)
        link = os.path.join(root, ENABLED_LINK)

        self.maintainer_script(root, "postinst", "configure", "")
        self.assertEqual(os.readlink(link), "/" + UNIT)
        # Removal stops the unit where systemd runs and keeps its enablement,
        # like a configuration file, until the purge.
        self.maintainer_script(root, "prerm", "remove")
        self.maintainer_script(root, "postrm", "remove")
        self.assertTrue(os.path.islink(link))
        self.maintainer_script(root, "postrm", "purge")
        self.assertFalse(os.path.lexists(link))

    # --- the man page ----------------------------------------------------

    def test_man_page_covers_what_an_operator_needs(self):
        with gzip.open(self.path(MAN_PAGE), "rt", encoding="utf-8") as f:
            source = f.read()
        self.assertRegex(source, r"(?m)^\.TH HOMEPAGE 1 ")
        if shutil.which("man") is None:
            self.skipTest("man is not installed (Debian package man-db): "
                          "the page was only checked to decompress")
        env = dict(os.environ, MANWIDTH="80", MANPAGER="cat", PAGER="cat", LC_ALL="C.UTF-8")
        done = run(["man", "--warnings", "-l", self.path(MAN_PAGE)], env=env)
        self.assertEqual(done.stderr, b"", "man or groff warned about the page")
        text = re.sub(r"\s+", " ", done.stdout.decode("utf-8"))
        for needed in ("NAME homepage - ", "SYNOPSIS homepage ", "DESCRIPTION", "OPTIONS None.",
                       "STANDARD OUTPUT", "STANDARD ERROR", "EXIT STATUS 1 ",
                       "port 10000", "Welcome homepage", "Endpoint Hit: homePage",
                       "listen tcp :10000: bind: Address already in use"):
            with self.subTest(needed):
                self.assertIn(needed, text)

    # --- the binary ------------------------------------------------------

    def test_unpacked_binary_serves_the_greeting(self):
        server = Server(command=[self.path(BINARY)])
        self.server = server
        self.addCleanup(server.stop)
        server.start()
        mark = self.console_mark()
        got = self.request(GET)
        self.assertEqual(self.mask_date(got), GREETING)
        self.assertEqual(self.console_lines_since(mark), 1)
        self.assertEqual(server.stderr(), b"")

    # --- how the binary was built -----------------------------------------

    def require_optimised_tree(self, hardened=False):
        """The build tree's settings; skips the test where the tree is not an
        optimised one (the sanitizer stages' Debug trees), or, with
        `hardened`, where it was configured without hardening."""
        cache = build_cache(BUILD_DIR)
        if cache.get("CMAKE_BUILD_TYPE") not in OPTIMISED:
            self.skipTest(f"{BUILD_DIR} is a {cache.get('CMAKE_BUILD_TYPE') or 'plain'} build: "
                          "only optimised builds are hardened and reproducible")
        if hardened and cache.get("HOMEPAGE_HARDEN") not in ("ON", "TRUE", "1"):
            self.skipTest(f"{BUILD_DIR} was configured with HOMEPAGE_HARDEN off")
        return cache

    def test_binary_is_hardened(self):
        self.require_optimised_tree(hardened=True)
        readelf = self.require("readelf", "binutils")
        binary = self.path(BINARY)
        header = run([readelf, "--file-header", binary]).stdout.decode()
        dynamic = run([readelf, "--dynamic", binary]).stdout.decode()
        segments = run([readelf, "--program-headers", binary]).stdout.decode()
        symbols = run([readelf, "--dyn-syms", "--wide", binary]).stdout.decode()
        checks = [
            ("position independent", r"(?m)^\s*Type:\s+DYN ", header),
            ("relocations read-only after start", r"\bGNU_RELRO\b", segments),
            ("bound at start (bind-now)", r"(?m)\(FLAGS_1\).*\bNOW\b", dynamic),
            ("stack protector", r"\b__stack_chk_fail\b", symbols),
            ("fortified calls", r"\b__\w+_chk\b", symbols),
        ]
        for what, pattern, text in checks:
            with self.subTest(what):
                self.assertRegex(text, pattern)
        # lintian's own hardening checks, its informational tags included.
        done = self.lintian()
        self.assertNotRegex(done.stdout.decode(errors="replace"), r"(?m)^\w: homepage: hardening-")

    def test_same_sources_in_other_directories_pack_to_the_same_bytes(self):
        cache = self.require_optimised_tree()
        epoch = commit_time(SOURCE_DIR)
        if epoch is None:
            self.skipTest(f"{SOURCE_DIR} is not a git checkout: no commit time to pack with")
        # Every file and member of the package carries the last commit's time.
        with tarfile.open(fileobj=io.BytesIO(run(["dpkg-deb", "--fsys-tarfile", self.deb]).stdout)) as data:
            self.assertEqual({member.name: member.mtime for member in data if member.mtime != epoch}, {})

        # The same sources copied elsewhere, built in a tree of another name
        # with the same settings, and packed.
        source = os.path.join(self.tmp.name, "elsewhere", "sources")
        for name in source_files(SOURCE_DIR):
            os.makedirs(os.path.dirname(os.path.join(source, name)), exist_ok=True)
            shutil.copy2(os.path.join(SOURCE_DIR, name), os.path.join(source, name))
        tree = os.path.join(self.tmp.name, "elsewhere", "tree")
        cmake = os.path.join(os.path.dirname(CPACK), "cmake")
        settings = [f"-D{name}={cache[name]}" for name in SAME_SETTINGS if name in cache]
        run([cmake, "-S", source, "-B", tree, "-DHOMEPAGE_TESTS=OFF", *settings], timeout=BUILD_TIMEOUT)
        run([cmake, "--build", tree, "-j", str(os.cpu_count() or 1), "--target", "homepage"], timeout=BUILD_TIMEOUT)
        out = os.path.join(self.tmp.name, "elsewhere", "out")
        run([CPACK, "-G", "DEB", "--config", os.path.join(tree, "CPackConfig.cmake"), "-B", out],
            timeout=PACK_TIMEOUT, env=dict(os.environ, SOURCE_DATE_EPOCH=str(epoch)))
        (again,) = glob.glob(os.path.join(out, "*.deb"))
        with open(self.deb, "rb") as f, open(again, "rb") as g:
            first, second = f.read(), g.read()
        if first != second:
            # Say which part differs: the binary, or the packing around it.
            other = os.path.join(self.tmp.name, "elsewhere", "root")
            run(["dpkg-deb", "-x", again, other])
            with open(self.path(BINARY), "rb") as f, open(os.path.join(other, BINARY), "rb") as g:
                same_binary = f.read() == g.read()
            self.fail(f"{self.deb} and {again} differ; the binaries are "
                      f"{'the same' if same_binary else 'different'}")

    # --- the systemd unit ------------------------------------------------

    def analysis_root(self):
        """A copy of the unpacked root with the host's own units beside the
        package's, since systemd-analyze follows the unit's dependencies
        (sysinit.target and the rest) inside the root it is given."""
        root = os.path.join(self.tmp.name, "analysis")
        if not os.path.isdir(root):
            shutil.copytree(self.root, root, symlinks=True)
            for host_units in ("/usr/lib/systemd/system", "/lib/systemd/system"):
                if os.path.isdir(host_units):
                    shutil.copytree(host_units, root + "/usr/lib/systemd/system",
                                    symlinks=True, dirs_exist_ok=True,
                                    ignore=shutil.ignore_patterns("homepage.service"))
                    break
        return root

    def test_systemd_analyze_verify_accepts_the_unit(self):
        analyze = self.require("systemd-analyze", "systemd")
        root = self.analysis_root()
        # The unit's Documentation= names homepage(1): man looks it up in the
        # package's own man directory.
        args = ["--man=yes"] if shutil.which("man") else ["--man=no"]
        env = dict(os.environ, MANPATH=os.path.join(root, "usr/share/man"))
        done = subprocess.run([analyze, "verify", *args, f"--root={root}", "homepage.service"],
                              stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=TOOL_TIMEOUT, env=env)
        self.assertEqual((done.returncode, done.stdout, done.stderr), (0, b"", b""))

    def test_unit_is_hardened(self):
        analyze = self.require("systemd-analyze", "systemd")
        done = subprocess.run([analyze, "security", "--offline=yes", "--json=short",
                               f"--root={self.analysis_root()}", "homepage.service"],
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=TOOL_TIMEOUT)
        if done.returncode != 0 and b"--offline" in done.stderr + done.stdout:
            self.skipTest(f"this systemd-analyze cannot review a unit offline: {done.stderr!r}")
        self.assertEqual(done.returncode, 0, done.stderr)
        checks = {c["json_field"]: c for c in json.loads(done.stdout)}
        # Each of these is one of systemd's own exposure checks, met.
        required = [
            "UserOrDynamicUser", "NoNewPrivileges", "AmbientCapabilities",
            "ProtectSystem", "ProtectHome", "PrivateTmp", "PrivateDevices",
            "ProtectKernelTunables", "ProtectKernelModules", "ProtectControlGroups",
            "LockPersonality", "MemoryDenyWriteExecute", "SystemCallArchitectures",
        ]
        # An empty bounding set meets every capability check there is.
        required += [name for name in checks if name.startswith("CapabilityBoundingSet")]
        for name in required:
            with self.subTest(name):
                self.assertIn(name, checks)
                self.assertTrue(checks[name]["set"], checks[name]["description"])
        self.assertIn("strict", checks["ProtectSystem"]["description"])
        # Sockets of any family but IPv4 and IPv6 are refused.
        families = [c for name, c in checks.items() if name.startswith("RestrictAddressFamilies")]
        self.assertEqual([c["name"] for c in families if not c["set"]],
                         ["RestrictAddressFamilies=~AF_(INET|INET6)"])

    def test_unit_restarts_after_status_1_and_logs_to_the_journal(self):
        service = unit_service_section(self.path(UNIT))
        self.assertEqual(service.get("ExecStart"), "/" + BINARY)
        # An exit with status 1 counts as a failure unless it is declared a
        # success, and is restarted unless restarting it is prevented.
        self.assertIn(service.get("Restart"), ("on-failure", "always"))
        self.assertNotIn("1", service.get("SuccessExitStatus", "").split())
        self.assertNotIn("1", service.get("RestartPreventExitStatus", "").split())
        self.assertIn("RestartSec", service)
        for stream in ("StandardOutput", "StandardError"):
            self.assertIn(service.get(stream, "journal"), ("journal", "journal+console"))


if __name__ == "__main__":
    unittest.main()
