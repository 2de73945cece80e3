#!/usr/bin/env python3
"""The Debian package: scripts/package.sh makes it from this build with
debhelper; it is unpacked with dpkg-deb -x and its programs run from there;
its control data, maintainer scripts and contents are checked, a second run
makes the same bytes, and lintian finds no error or warning in it."""
import gzip
import io
import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import time
import unittest

sys.dont_write_bytecode = True   # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import (BUILD_DIR, DIST, LOGROTATE_FILE, NAME, RECEIVER_NAME,   # noqa: E402
                    RECEIVER_SETTINGS_FILE, RECEIVER_UNIT, RECEIVER_UNIT_FILE, SOCKET_UNIT,
                    SOCKET_UNIT_FILE, SOURCE_DIR, UNIT, UNIT_FILE, temp_dir)


def run(*args, **kw):
    return subprocess.run(args, capture_output=True, text=True, timeout=kw.pop("timeout", 120),
                          **kw)


class Package(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for tool in ("dpkg-deb", "dpkg-shlibdeps", "lintian"):
            if shutil.which(tool) is None:
                raise AssertionError("%s is missing; scripts/setup.sh installs it" % tool)
        cls.out = temp_dir_for_class(cls)
        r = run("bash", os.path.join(SOURCE_DIR, "scripts", "package.sh"), "--no-build",
                "--build-dir", BUILD_DIR, "--output-dir", cls.out, timeout=300)
        if r.returncode != 0:
            raise AssertionError("package.sh failed (%d):\n%s%s" % (r.returncode, r.stdout,
                                                                   r.stderr))
        cls.deb = r.stdout.splitlines()[-1]
        cls.root = os.path.join(cls.out, "root")
        r = run("dpkg-deb", "-x", cls.deb, cls.root)
        if r.returncode != 0:
            raise AssertionError("dpkg-deb -x failed:\n" + r.stderr)

    def field(self, name):
        r = run("dpkg-deb", "-f", self.deb, name)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout.strip()

    def test_name_and_version(self):
        usage = run(os.path.join(self.root, "usr/sbin", NAME), "-h").stdout
        version = re.search(r"^DHCP profiler agent for VELM, version (\S+)$", usage, re.M).group(1)
        arch = run("dpkg", "--print-architecture").stdout.strip()
        self.assertEqual(os.path.basename(self.deb), "%s_%s_%s.deb" % (NAME, version, arch))
        self.assertEqual(self.field("Package"), NAME)
        self.assertEqual(self.field("Version"), version)
        self.assertEqual(self.field("Architecture"), arch)
        self.assertEqual(self.field("Maintainer"), "VELM developers <velm@example.org>")

    def test_each_changelog_entry_is_a_newer_version_and_the_latest_stamps_the_package(self):
        r = run("dpkg-parsechangelog", "-l", os.path.join(SOURCE_DIR, "debian", "changelog"),
                "--format", "rfc822", "--all")
        self.assertEqual(r.returncode, 0, r.stderr)
        entries = [(re.search(r"(?m)^Version: (\S+)$", e).group(1),
                    int(re.search(r"(?m)^Timestamp: (\d+)$", e).group(1)))
                   for e in r.stdout.split("\n\n") if e.strip()]
        self.assertGreater(len(entries), 1, r.stdout)
        # Newest first: each version above the one before it, as dpkg
        # compares them (or an upgrade installs nothing), and a later date.
        for (newer, newer_time), (older, older_time) in zip(entries, entries[1:]):
            with self.subTest(newer=newer, older=older):
                self.assertEqual(run("dpkg", "--compare-versions", newer, "gt", older).returncode,
                                 0)
                self.assertGreater(newer_time, older_time)
        version, stamp = entries[0]
        self.assertEqual(self.field("Version"), version)
        # The package carries the whole changelog.
        with gzip.open(os.path.join(self.root, "usr/share/doc/%s/changelog.Debian.gz" % NAME),
                       "rt") as f, open(os.path.join(SOURCE_DIR, "debian", "changelog")) as g:
            self.assertEqual(f.read(), g.read())
        # Every file and folder bears the latest entry's date, whatever the
        # times of the build's files.
        tar = subprocess.run(["dpkg-deb", "--fsys-tarfile", self.deb], capture_output=True,
                             check=True, timeout=60).stdout
        with tarfile.open(fileobj=io.BytesIO(tar)) as t:
            times = {m.name: m.mtime for m in t.getmembers()}
        self.assertIn("./usr/sbin/" + NAME, times)
        self.assertEqual({n: m for n, m in times.items() if m != stamp}, {})

    def test_dependencies_are_the_receivers_libraries(self):
        # Its inventory's (SQLite, libpq for PostgreSQL, and simdjson and
        # zlib for the import; the IEEE registry of ieee-data for the
        # devices' makers; libmicrohttpd for the web view), and
        # deb-systemd-invoke, which the maintainer
        # scripts start and stop the agents with; the agent is static.
        depends = {d.split()[0] for d in self.field("Depends").split(", ")}
        self.assertEqual(depends, {"libc6", "libgcc-s1", "libstdc++6", "init-system-helpers",
                                   "libsqlite3-0", "libpq5", "libsimdjson14", "zlib1g",
                                   "ieee-data", "libmicrohttpd12"})
        # The receiver's snippet does nothing without logrotate, which the
        # package does not need otherwise.
        self.assertEqual(self.field("Recommends"), "logrotate")

    def test_the_same_build_makes_the_same_bytes(self):
        out = temp_dir(self)
        r = run("bash", os.path.join(SOURCE_DIR, "scripts", "package.sh"), "--no-build",
                "--build-dir", BUILD_DIR, "--output-dir", out, timeout=300)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        again = r.stdout.splitlines()[-1]
        self.assertEqual(os.path.basename(again), os.path.basename(self.deb))
        with open(self.deb, "rb") as f, open(again, "rb") as g:
            self.assertTrue(f.read() == g.read(), "%s and %s differ" % (self.deb, again))
        # package.sh leaves nothing in the source tree (debhelper's work
        # is in a folder of its own).
        for left in ("debian/files", "debian/.debhelper", "debian/" + NAME,
                     "debian/debhelper-build-stamp"):
            self.assertFalse(os.path.exists(os.path.join(SOURCE_DIR, left)), left)

    def test_the_agent_runs_from_the_unpacked_tree(self):
        agent = os.path.join(self.root, "usr/sbin", NAME)
        r = run(agent, "-h", stdin=subprocess.DEVNULL)
        self.assertEqual(r.returncode, 255, r.stdout + r.stderr)
        self.assertRegex(r.stdout, r"^DHCP profiler agent for VELM, version \S+\n")
        self.assertIn("Usage: %s <parameters>" % agent, r.stdout)
        self.assertIn("statically linked", run("file", "-L", agent).stdout)

    def test_the_receiver_runs_from_the_unpacked_tree(self):
        receiver = os.path.join(self.root, "usr/bin/velm-report-receiver")
        r = run(receiver, "-h", stdin=subprocess.DEVNULL)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("Usage: %s " % receiver, r.stdout)

    def test_contents(self):
        r = run("dpkg-deb", "-c", self.deb)
        files = {}
        for line in r.stdout.splitlines():
            perms, owner, _, _, _, path = line.split(None, 5)
            self.assertEqual(owner, "root/root", line)
            if not perms.startswith("d"):
                files[path[1:]] = perms
        doc = "/usr/share/doc/%s/" % NAME
        self.assertEqual(files, {
            "/usr/sbin/" + NAME: "-rwxr-xr-x",
            "/usr/bin/velm-report-receiver": "-rwxr-xr-x",
            "/usr/share/man/man8/%s.8.gz" % NAME: "-rw-r--r--",
            "/usr/share/man/man1/velm-report-receiver.1.gz": "-rw-r--r--",
            "/usr/lib/systemd/system/" + UNIT: "-rw-r--r--",
            "/usr/lib/systemd/system/" + SOCKET_UNIT: "-rw-r--r--",
            "/usr/lib/systemd/system/" + RECEIVER_UNIT: "-rw-r--r--",
            "/etc/default/" + NAME: "-rw-r--r--",
            "/etc/default/" + RECEIVER_NAME: "-rw-r--r--",
            "/etc/logrotate.d/" + RECEIVER_NAME: "-rw-r--r--",
            "/usr/share/%s/inventory-postgresql.sql" % RECEIVER_NAME: "-rw-r--r--",
            "/usr/share/%s/identification.rules" % RECEIVER_NAME: "-rw-r--r--",
            "/usr/share/%s/velm-alerts.rules.yml" % RECEIVER_NAME: "-rw-r--r--",
            doc + "copyright": "-rw-r--r--",
            doc + "changelog.Debian.gz": "-rw-r--r--",
            "/usr/share/lintian/overrides/" + NAME: "-rw-r--r--",
        })
        for path, source in (
                ("usr/lib/systemd/system/" + UNIT, UNIT_FILE),
                ("usr/lib/systemd/system/" + SOCKET_UNIT, SOCKET_UNIT_FILE),
                ("usr/lib/systemd/system/" + RECEIVER_UNIT, RECEIVER_UNIT_FILE),
                ("etc/default/" + RECEIVER_NAME, RECEIVER_SETTINGS_FILE),
                ("etc/logrotate.d/" + RECEIVER_NAME, LOGROTATE_FILE)):
            with open(os.path.join(self.root, path)) as f, open(source) as g:
                self.assertEqual(f.read(), g.read(), path)
        with gzip.open(os.path.join(self.root, "usr/share/man/man8/%s.8.gz" % NAME), "rt") as f, \
                open(os.path.join(DIST, NAME + ".8")) as g:
            self.assertEqual(f.read(), g.read())

    def test_the_settings_are_a_conffile(self):
        ctl = temp_dir(self)
        self.assertEqual(run("dpkg-deb", "-e", self.deb, ctl).returncode, 0)
        # Both settings files and the logrotate snippet: an operator's
        # changes survive an upgrade.
        conffiles = ["/etc/default/" + NAME, "/etc/default/" + RECEIVER_NAME,
                     "/etc/logrotate.d/" + RECEIVER_NAME]
        with open(os.path.join(ctl, "conffiles")) as f:
            self.assertEqual(sorted(f.read().splitlines()), sorted(conffiles))
        r = run("md5sum", "-c", os.path.join(ctl, "md5sums"), cwd=self.root)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        # Every file but the conffiles.
        checked = {l.rsplit(": ", 1)[0] for l in r.stdout.splitlines()}
        packaged = {os.path.relpath(os.path.join(top, n), self.root)
                    for top, _, names in os.walk(self.root) for n in names}
        self.assertEqual(checked, packaged - {c.lstrip("/") for c in conffiles})
        # The maintainer scripts that start, stop and clean up after the
        # agents; no preinst (an upgrade leaves the agents running until the
        # new files are in place).
        scripts = sorted(n for n in os.listdir(ctl) if n.endswith(("inst", "rm")))
        self.assertEqual(scripts, ["postinst", "postrm", "prerm"])
        for n in scripts:
            path = os.path.join(ctl, n)
            self.assertEqual(os.stat(path).st_mode & 0o777, 0o755, n)
            self.assertEqual(run("sh", "-n", path).returncode, 0, n)

    def test_the_programs_are_hardened(self):
        # As dpkg-buildflags hardens a Debian build: stack protector,
        # _FORTIFY_SOURCE, full RELRO. hardening-check reads the dynamic
        # receiver; for the static agent only the RELRO segment can be seen
        # in the program (its libc brings the checked functions whether the
        # agent's code calls them or not), so its own code is looked at in
        # the build's objects.
        if shutil.which("hardening-check") is None:
            self.fail("hardening-check is missing; scripts/setup.sh installs devscripts")
        receiver = os.path.join(self.root, "usr/bin", RECEIVER_NAME)
        r = run("hardening-check", receiver)
        for line in ("Position Independent Executable: yes", "Stack protected: yes",
                     "Fortify Source functions: yes", "Read-only relocations: yes",
                     "Immediate binding: yes"):
            self.assertIn(" %s" % line, r.stdout, r.stdout)
        agent = os.path.join(self.root, "usr/sbin", NAME)
        for program in (agent, receiver):
            with self.subTest(program=program):
                segments = run("readelf", "-lW", program).stdout
                self.assertRegex(segments, r"(?m)^\s+GNU_RELRO\s", program)
        # The static agent applies its RELRO itself at start: the segment's
        # pages are read-only in a running agent (one that waits for the
        # header of a saved capture on its standard input).
        relro = re.search(r"(?m)^\s+GNU_RELRO\s+\S+\s+(0x[0-9a-f]+)\s+\S+\s+\S+\s+(0x[0-9a-f]+)",
                          run("readelf", "-lW", agent).stdout)
        first = int(relro.group(1), 16) & ~0xfff
        last = (int(relro.group(1), 16) + int(relro.group(2), 16)) & ~0xfff
        self.assertLess(first, last)
        waiting = subprocess.Popen([agent, "-q", "-r", "-", "-Z", "root"], stdin=subprocess.PIPE,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            protected = None
            for _ in range(50):
                with open("/proc/%d/maps" % waiting.pid) as f:
                    for line in f:
                        span, perms = line.split()[:2]
                        begin, end = (int(x, 16) for x in span.split("-"))
                        if begin <= first and last <= end and waiting.poll() is None:
                            protected = perms
                if protected == "r--p":
                    break
                time.sleep(0.1)
            self.assertEqual(protected, "r--p")
        finally:
            waiting.stdin.close()
            waiting.wait(10)
        objects = os.path.join(BUILD_DIR, "src")  # each folder's CMakeFiles
        calls = set()
        for top, _, names in os.walk(objects):
            for n in names:
                if n.endswith(".o") and not n.endswith("_test.cpp.o"):
                    calls |= set(run("nm", "-u", os.path.join(top, n)).stdout.split())
        self.assertIn("__stack_chk_fail", calls)
        self.assertTrue({"__memcpy_chk", "__fprintf_chk", "__snprintf_chk"} & calls, calls)

    def test_lintian_finds_no_error_or_warning(self):
        # Lintian leaves scratch files in its temporary folder: this one is
        # the test's own and goes with it.
        scratch = os.path.join(self.out, "lintian-tmp")
        os.makedirs(scratch, exist_ok=True)
        r = run("lintian", "--tag-display-limit", "0", "--display-info", self.deb, timeout=600,
                env=dict(os.environ, TMPDIR=scratch))
        tags = [l for l in r.stdout.splitlines() if re.match(r"^[A-Z]: ", l)]
        errors = [l for l in tags if l.startswith(("E: ", "W: "))]
        self.assertEqual(errors, [], r.stdout + r.stderr)
        # Nor a note of a program built without Debian's hardening.
        self.assertEqual([l for l in tags if " hardening-" in l], [], r.stdout)
        # Lintian's own exit status says no error was found as well.
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        if tags:
            print("lintian:\n" + "\n".join(tags))


def temp_dir_for_class(cls):
    d = tempfile.TemporaryDirectory(prefix="velm-deb-")
    cls.addClassCleanup(d.cleanup)
    return d.name


if __name__ == "__main__":
    unittest.main(verbosity=2)
