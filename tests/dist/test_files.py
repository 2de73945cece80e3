#!/usr/bin/env python3
"""The files that go with the programs: the manual pages (mandoc's lint, every
option described), the service unit (systemd-analyze on an install of it, and
the settings it must keep), and where `cmake --install` puts everything.

Run one class at a time, as ctest does: test_files.py ManualPages
"""
import os
import re
import shutil
import stat
import subprocess
import sys
import unittest

sys.dont_write_bytecode = True   # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import (AGENT, DIST, MAN1, MAN8, NAME, RECEIVER, SOCKET_UNIT, SOCKET_UNIT_FILE, UNIT,
                    UNIT_FILE, exec_start_argv, install, read_environment_file, read_unit,
                    temp_dir)

# The options each program takes, as its page must describe them.
AGENT_OPTIONS = set("dhiMPpqRrsvZ")
RECEIVER_OPTIONS = set("hjlnPpt")


def page_options(path):
    """The option letters of the page's option list (.It Fl X)."""
    with open(path) as f:
        return set(re.findall(r"^\.It Fl ([A-Za-z])\b", f.read(), re.M))


def page_mentions(path):
    """Every option letter the page names anywhere (Fl X)."""
    with open(path) as f:
        return set(re.findall(r"\bFl ([A-Za-z])\b", f.read()))


def usage_options(program):
    """The option letters a program's usage text lists (lines "\\t-X ...")."""
    r = subprocess.run([program, "-h"], capture_output=True, text=True, timeout=10)
    return set(re.findall(r"^\t-([A-Za-z])\b", r.stdout + r.stderr, re.M))


def rendered(path):
    r = subprocess.run(["mandoc", "-T", "utf8", path], capture_output=True, text=True,
                       timeout=30, check=True)
    return re.sub(r".\x08", "", r.stdout)


class ManualPages(unittest.TestCase):
    def setUp(self):
        if shutil.which("mandoc") is None:
            self.fail("mandoc is missing; scripts/setup.sh installs it")

    def test_lint_reports_nothing_above_style(self):
        for page in (MAN8, MAN1):
            r = subprocess.run(["mandoc", "-T", "lint", "-W", "warning", page],
                               capture_output=True, text=True, timeout=30)
            findings = [l for l in (r.stdout + r.stderr).splitlines() if page in l]
            self.assertEqual(findings, [], page)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def test_each_option_has_its_entry(self):
        self.assertEqual(page_options(MAN8), AGENT_OPTIONS)
        self.assertEqual(page_options(MAN1), RECEIVER_OPTIONS)

    def test_each_option_of_the_usage_texts_is_named(self):
        for program, page in ((AGENT, MAN8), (RECEIVER, MAN1)):
            listed = usage_options(program)
            self.assertTrue(listed, "%s -h lists no options" % program)
            self.assertEqual(listed - page_mentions(page), set(), page)

    def test_the_agent_page_has_its_sections(self):
        text = rendered(MAN8)
        for heading in ("NAME", "SYNOPSIS", "DESCRIPTION", "FILES", "EXIT STATUS", "EXAMPLES",
                        "SEE ALSO", "SECURITY CONSIDERATIONS", "   Console", "   Output",
                        "   Report datagram"):
            self.assertRegex(text, r"(?m)^%s$" % re.escape(heading))
        # The lines a script may look for, exactly as the agent writes them.
        for line in ("velm-dhcp-profiler-agent statistics: processed N frames",
                     "velm-dhcp-profiler-agent terminating, processed N frames"):
            self.assertIn(line, text)
        self.assertIn("not a cryptographic signature", text)

    def test_the_receiver_page_names_every_json_key(self):
        text = rendered(MAN1)
        for key in ("sender", "length", "status", "link", "source_address", "relay_address",
                    "fingerprint", "request_list", "time", "message_type", "vendor_class",
                    "hostname", "options", "client_id", "fqdn", "requested_address",
                    "relay_agent", "vlan", "mac_local", "family", "duid_type", "enterprise"):
            self.assertRegex(text, r"(?m)^     %s\b" % key)


def systemd_root(test):
    """An install of the build with prefix /usr, plus the host's targets that
    the units' dependencies lead to and the shell their stop commands run,
    as a root for systemd-analyze."""
    root = temp_dir(test)
    install("/usr", root)
    units = os.path.join(root, "usr/lib/systemd/system")
    for host in ("/usr/lib/systemd/system", "/lib/systemd/system"):
        if not os.path.isdir(host):
            continue
        for n in os.listdir(host):
            src = os.path.join(host, n)
            if n.endswith(".target") and os.path.isfile(src) and not os.path.exists(
                    os.path.join(units, n)):
                shutil.copyfile(src, os.path.join(units, n))
    os.makedirs(os.path.join(root, "bin"))
    shutil.copy2("/bin/sh", os.path.join(root, "bin/sh"))
    return root


class ServiceUnit(unittest.TestCase):
    def test_settings(self):
        u = read_unit(UNIT_FILE)
        want = {
            "Type": "notify", "NotifyAccess": "main", "WatchdogSec": "30s",
            "DynamicUser": "yes", "AmbientCapabilities": "CAP_NET_RAW",
            "CapabilityBoundingSet": "CAP_NET_RAW", "NoNewPrivileges": "yes",
            "ProtectSystem": "strict", "ProtectHome": "yes", "PrivateTmp": "yes",
            "RestrictAddressFamilies": "AF_INET AF_PACKET AF_UNIX",
            "ProcSubset": "pid", "PrivateMounts": "yes",
            "Restart": "on-failure",
            "EnvironmentFile": "-/etc/default/" + NAME,
            "LoadCredential": "password:/etc/%s/password" % NAME,
            # The console: the socket unit's FIFO in, the journal out.
            "Sockets": NAME + "@%i.socket", "StandardInput": "socket",
            "StandardOutput": "journal", "StandardError": "journal",
            # The metrics directory: the instance's own, readable by others,
            # and the working directory, for a relative -M.
            "RuntimeDirectory": NAME + "-metrics/%i", "RuntimeDirectoryMode": "0755",
            "WorkingDirectory": "%t/" + NAME + "-metrics/%i",
            "TimeoutStopSec": "5s",
        }
        for key, value in want.items():
            self.assertEqual(u.get(("Service", key)), [value], key)
        # Kept over a restart, a dynamic user's runtime directory would move
        # where node_exporter cannot read it.
        for key in ("User", "Group", "ExecStartPre", "ExecStartPost", "RuntimeDirectoryPreserve"):
            self.assertNotIn(("Service", key), u)
        # The stop runs as root (+), through the console, naming no path.
        (stop,) = u[("Service", "ExecStop")]
        self.assertTrue(stop.startswith("+/bin/sh -c "), stop)
        self.assertNotIn("%i", stop)
        self.assertEqual(u.get(("Install", "WantedBy")), ["multi-user.target"])
        self.assertEqual(u.get(("Install", "Also")), [NAME + "@%i.socket"])
        # An allow-list from the start, with seccomp for the agent's own
        # filter, and a deny-list after it that takes groups out of it.
        allow, deny = u[("Service", "SystemCallFilter")]
        self.assertEqual(allow.split(), ["@system-service", "seccomp"])
        self.assertTrue(deny.startswith("~"), deny)
        self.assertIn("@resources", deny[1:].split())
        # The server is a setting the unit cannot read: an address filter
        # here would cut existing sites off their server at an upgrade (the
        # operator's drop-in sets one).
        for key in ("IPAddressDeny", "IPAddressAllow"):
            self.assertNotIn(("Service", key), u)
        # PrivateUsers= would leave the capture without CAP_NET_RAW where it
        # counts (the network namespace is the machine's).
        self.assertNotIn(("Service", "PrivateUsers"), u)

    def test_socket(self):
        u = read_unit(SOCKET_UNIT_FILE)
        self.assertEqual(u.get(("Socket", "ListenFIFO")), ["/run/%s/%%i.console" % NAME])
        self.assertEqual(u.get(("Socket", "SocketMode")), ["0600"])
        for key in ("SocketUser", "SocketGroup", "Accept", "Service"):
            self.assertNotIn(("Socket", key), u)   # root's, and for the service of its name
        self.assertEqual(u.get(("Install", "WantedBy")), ["sockets.target"])

    def test_command_line(self):
        u = read_unit(UNIT_FILE)
        (line,) = u[("Service", "ExecStart")]
        # An interface name with a dash reaches the agent as it is; no -q, so
        # the banner, the console's lines and the closing line reach the
        # journal.
        argv = exec_start_argv(line, "br-lan", {"CREDENTIALS_DIRECTORY": "/run/credentials/x",
                                                 "VELM_AGENT_OPTS": "-s 127.0.0.9:20009 -v"})
        self.assertEqual(argv, ["/usr/sbin/" + NAME, "-i", "br-lan", "-P",
                                "/run/credentials/x/password", "-s", "127.0.0.9:20009", "-v"])
        # The settings file as shipped adds nothing, and never a password.
        env = read_environment_file(os.path.join(DIST, NAME + ".default"))
        self.assertEqual(env, {"VELM_AGENT_OPTS": ""})
        self.assertEqual(exec_start_argv(line, "eth7", dict(env, CREDENTIALS_DIRECTORY="/c")),
                         ["/usr/sbin/" + NAME, "-i", "eth7", "-P", "/c/password"])

    def _analyze(self, *args, root, man=True, units=("service",)):
        env = dict(os.environ, MANPATH=os.path.join(root, "usr/share/man"), SYSTEMD_PAGER="",
                   SYSTEMD_COLORS="0")
        cmd = ["systemd-analyze", *args, "--root=" + root]
        if not man:
            cmd.append("--man=no")
        return subprocess.run(cmd + ["%s@eth7.%s" % (NAME, u) for u in units],
                              capture_output=True, text=True, env=env, timeout=60)

    def test_systemd_analyze_verify(self):
        if shutil.which("systemd-analyze") is None:
            self.skipTest("systemd-analyze is not installed")
        root = systemd_root(self)
        # man looks the page of Documentation= up in the install.
        man = shutil.which("man") is not None
        r = self._analyze("verify", root=root, man=man, units=("service", "socket"))
        self.assertEqual((r.returncode, r.stdout + r.stderr), (0, ""))
        # It does look at the program: without it the same unit fails.
        os.unlink(os.path.join(root, "usr/sbin", NAME))
        r = self._analyze("verify", root=root, man=False)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("/usr/sbin/%s is not executable" % NAME, r.stdout + r.stderr)

    def test_systemd_analyze_security(self):
        if shutil.which("systemd-analyze") is None:
            self.skipTest("systemd-analyze is not installed")
        root = systemd_root(self)
        r = self._analyze("security", "--offline=yes", root=root)
        m = re.search(r"Overall exposure level for \S+: (\d+\.\d+) (\w+)", r.stdout)
        self.assertIsNotNone(m, r.stdout + r.stderr)
        # 10 is a service with no sandbox at all; systemd calls up to 3.9
        # "OK". 1.7 is this unit's: losing any of its settings raises it
        # (the operator's address filter of the server takes it to 1.6).
        self.assertLessEqual(float(m.group(1)), 1.7, r.stdout)


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def read(path):
    with open(path) as f:
        return f.read()


class InstallLayout(unittest.TestCase):
    def check(self, prefix, sbin, bindir, man, units, etc):
        dest = temp_dir(self)
        files = install(prefix, dest)
        agent = os.path.join(sbin, NAME).lstrip("/")
        receiver = os.path.join(bindir, "velm-report-receiver").lstrip("/")
        unit = os.path.join(units, UNIT).lstrip("/")
        socket = os.path.join(units, SOCKET_UNIT).lstrip("/")
        settings = os.path.join(etc, "default", NAME).lstrip("/")
        self.assertEqual(files, {agent, receiver, unit, socket, settings,
                                 os.path.join(man, "man8", NAME + ".8").lstrip("/"),
                                 os.path.join(man, "man1", "velm-report-receiver.1").lstrip("/")})
        for program in (agent, receiver):
            self.assertEqual(mode(os.path.join(dest, program)), 0o755, program)
        for f in (unit, socket, settings):
            self.assertEqual(mode(os.path.join(dest, f)), 0o644, f)
        self.assertEqual(read(os.path.join(dest, settings)),
                         read(os.path.join(DIST, NAME + ".default")))
        # The console's FIFO is in /run whatever the prefix.
        self.assertEqual(read(os.path.join(dest, socket)), read(SOCKET_UNIT_FILE))
        return dest, read(os.path.join(dest, unit))

    def test_prefix_usr(self):
        _, unit = self.check("/usr", "/usr/sbin", "/usr/bin", "/usr/share/man",
                             "/usr/lib/systemd/system", "/etc")
        self.assertEqual(unit, read(UNIT_FILE))

    def test_prefix_usr_local(self):
        _, unit = self.check("/usr/local", "/usr/local/sbin", "/usr/local/bin",
                             "/usr/local/share/man", "/usr/local/lib/systemd/system",
                             "/usr/local/etc")
        self.assertEqual(unit, read(UNIT_FILE)
                         .replace("/usr/sbin/", "/usr/local/sbin/")
                         .replace("/etc/", "/usr/local/etc/"))
        self.assertIn("ExecStart=/usr/local/sbin/%s -i %%i" % NAME, unit)
        self.assertIn("EnvironmentFile=-/usr/local/etc/default/%s\n" % NAME, unit)
        self.assertIn("LoadCredential=password:/usr/local/etc/%s/password\n" % NAME, unit)

    def test_prefix_opt(self):
        _, unit = self.check("/opt/velm", "/opt/velm/sbin", "/opt/velm/bin",
                             "/opt/velm/share/man", "/opt/velm/lib/systemd/system",
                             "/etc/opt/velm")
        self.assertIn("ExecStart=/opt/velm/sbin/%s -i %%i" % NAME, unit)
        self.assertIn("EnvironmentFile=-/etc/opt/velm/default/%s\n" % NAME, unit)


if __name__ == "__main__":
    unittest.main(verbosity=2)
