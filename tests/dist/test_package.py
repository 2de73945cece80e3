#!/usr/bin/env python3
"""The Debian package: scripts/package.sh makes it from this build with
debhelper; it is unpacked with dpkg-deb -x and its programs run from there;
its control data, maintainer scripts and contents are checked, a second run
makes the same bytes, and lintian finds no error or warning in it."""
import gzip
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True   # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import (BUILD_DIR, DIST, NAME, SOCKET_UNIT, SOCKET_UNIT_FILE, SOURCE_DIR, UNIT,   # noqa: E402
                    UNIT_FILE, temp_dir)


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

    def test_dependencies_are_the_receivers_libraries(self):
        # And deb-systemd-invoke, which the maintainer scripts start and
        # stop the agents with; the agent is static.
        depends = {d.split()[0] for d in self.field("Depends").split(", ")}
        self.assertEqual(depends, {"libc6", "libgcc-s1", "libstdc++6", "init-system-helpers"})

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
            "/etc/default/" + NAME: "-rw-r--r--",
            doc + "copyright": "-rw-r--r--",
            doc + "changelog.Debian.gz": "-rw-r--r--",
            "/usr/share/lintian/overrides/" + NAME: "-rw-r--r--",
        })
        for unit, source in ((UNIT, UNIT_FILE), (SOCKET_UNIT, SOCKET_UNIT_FILE)):
            with open(os.path.join(self.root, "usr/lib/systemd/system", unit)) as f, \
                    open(source) as g:
                self.assertEqual(f.read(), g.read(), unit)
        with gzip.open(os.path.join(self.root, "usr/share/man/man8/%s.8.gz" % NAME), "rt") as f, \
                open(os.path.join(DIST, NAME + ".8")) as g:
            self.assertEqual(f.read(), g.read())

    def test_the_settings_are_a_conffile(self):
        ctl = temp_dir(self)
        self.assertEqual(run("dpkg-deb", "-e", self.deb, ctl).returncode, 0)
        with open(os.path.join(ctl, "conffiles")) as f:
            self.assertEqual(f.read(), "/etc/default/%s\n" % NAME)
        r = run("md5sum", "-c", os.path.join(ctl, "md5sums"), cwd=self.root)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(len(r.stdout.splitlines()), 9)   # every file but the conffile
        # The maintainer scripts that start, stop and clean up after the
        # agents; no preinst (an upgrade leaves the agents running until the
        # new files are in place).
        scripts = sorted(n for n in os.listdir(ctl) if n.endswith(("inst", "rm")))
        self.assertEqual(scripts, ["postinst", "postrm", "prerm"])
        for n in scripts:
            path = os.path.join(ctl, n)
            self.assertEqual(os.stat(path).st_mode & 0o777, 0o755, n)
            self.assertEqual(run("sh", "-n", path).returncode, 0, n)

    def test_lintian_finds_no_error_or_warning(self):
        r = run("lintian", "--no-tag-display-limit", self.deb, timeout=600)
        tags = [l for l in r.stdout.splitlines() if re.match(r"^[A-Z]: ", l)]
        errors = [l for l in tags if l.startswith(("E: ", "W: "))]
        self.assertEqual(errors, [], r.stdout + r.stderr)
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
