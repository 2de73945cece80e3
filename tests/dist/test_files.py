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
from common import (AGENT, DIST, LOGROTATE_FILE, MAN1, MAN8, NAME, RECEIVER, RECEIVER_LOG,
                    RECEIVER_NAME, RECEIVER_SETTINGS_FILE, RECEIVER_UNIT, RECEIVER_UNIT_FILE,
                    SOCKET_UNIT, SOCKET_UNIT_FILE, UNIT, UNIT_FILE, exec_start_argv, install,
                    read_environment_file, read_unit, temp_dir)

# The options each program takes, as its page must describe them.
AGENT_OPTIONS = set("AdhiMPpqRrsvZ")
RECEIVER_OPTIONS = set("CDEFhIjKLlMnOoPpQtUW")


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
    for tool in ("sh", "kill"):   # the agent's stop commands, the receiver's reload
        shutil.copy2("/bin/" + tool, os.path.join(root, "bin", tool))
    return root


def exposure(text):
    """The overall exposure systemd-analyze security printed, or None."""
    m = re.search(r"Overall exposure level for \S+: (\d+\.\d+) (\w+)", text)
    return float(m.group(1)) if m else None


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

class ReceiverUnit(unittest.TestCase):
    """The receiver's unit: a collector that needs no right at all, its
    password a credential, its file in a logs directory of the unit."""

    def test_settings(self):
        u = read_unit(RECEIVER_UNIT_FILE)
        want = {
            # Ready once listening with its file open: it says so itself.
            "Type": "notify", "NotifyAccess": "main",
            "DynamicUser": "yes", "CapabilityBoundingSet": "", "NoNewPrivileges": "yes",
            "PrivateUsers": "yes", "ProtectSystem": "strict", "ProtectHome": "yes",
            "PrivateTmp": "yes", "PrivateDevices": "yes", "ProcSubset": "pid",
            "ProtectProc": "invisible", "MemoryDenyWriteExecute": "yes",
            "SystemCallArchitectures": "native",
            # UDP from the agents, a local socket for the journal and the
            # notifications: nothing else.
            "RestrictAddressFamilies": "AF_INET AF_INET6 AF_UNIX",
            "EnvironmentFile": "-/etc/default/" + RECEIVER_NAME,
            "LoadCredential": "password:/etc/%s/password" % RECEIVER_NAME,
            "LogsDirectory": RECEIVER_NAME,
            # A relative -M lands in a directory of the unit that
            # node_exporter may read.
            "RuntimeDirectory": RECEIVER_NAME + "-metrics", "RuntimeDirectoryMode": "0755",
            "WorkingDirectory": "%t/" + RECEIVER_NAME + "-metrics",
            # A reload is the SIGHUP that reopens the file; the stop is
            # systemd's SIGTERM, the receiver's orderly stop.
            "ExecReload": "/bin/kill -HUP $MAINPID",
            # The file is created 0640 and the metrics 0644 by the receiver;
            # what else it makes is not for others.
            "UMask": "0027",
            "Restart": "on-failure",
        }
        for key, value in want.items():
            self.assertEqual(u.get(("Service", key)), [value], key)
        # No right to take, no user of the machine's, no stop command or
        # signal in place of the SIGTERM that makes the closing line; the
        # network is the machine's and the agents' addresses are unknown
        # here (an operator's drop-in may set them).
        for key in ("User", "Group", "AmbientCapabilities", "PrivateNetwork", "IPAddressDeny",
                    "IPAddressAllow", "ExecStop", "KillSignal", "RuntimeDirectoryPreserve",
                    "SocketBindAllow"):
            self.assertNotIn(("Service", key), u)
        # Allowed: the service set, less the privileged calls and those of
        # @resources but setpriority (the writer lowers its own priority).
        allow, deny, again = u[("Service", "SystemCallFilter")]
        self.assertEqual(allow.split(), ["@system-service"])
        self.assertTrue(deny.startswith("~"), deny)
        self.assertIn("@privileged", deny[1:].split())
        self.assertIn("@resources", deny[1:].split())
        self.assertEqual(again.split(), ["setpriority"])
        self.assertEqual(u.get(("Install", "WantedBy")), ["multi-user.target"])

    def test_command_line(self):
        (line,) = read_unit(RECEIVER_UNIT_FILE)[("Service", "ExecStart")]
        # The inventory is on, in the state directory; a -D of the settings
        # comes later and replaces it.
        fixed = ["/usr/bin/" + RECEIVER_NAME, "-P", "/run/credentials/x/password", "-o",
                 RECEIVER_LOG, "-D", "inventory.db"]
        env = read_environment_file(RECEIVER_SETTINGS_FILE)
        cases = (
            # The settings as shipped: JSON Lines, and never a password.
            ("shipped", env, fixed + ["-j", "-W", "127.0.0.1:8470"]),
            ("address and metrics", {"VELM_RECEIVER_OPTS": "-l 192.0.2.5:20001 -j -M r.prom"},
             fixed + ["-l", "192.0.2.5:20001", "-j", "-M", "r.prom"]),
            ("no settings file", {}, fixed),
        )
        for title, settings, argv in cases:
            with self.subTest(title):
                got = exec_start_argv(line, "", dict(settings,
                                                     CREDENTIALS_DIRECTORY="/run/credentials/x"))
                self.assertEqual(got, argv)
        self.assertEqual(env, {"VELM_RECEIVER_OPTS": "-j -W 127.0.0.1:8470"})

    def test_settings_file_examples_are_receiver_options(self):
        # Each commented example is a command line the receiver takes.
        with open(RECEIVER_SETTINGS_FILE) as f:
            examples = re.findall(r'^#VELM_RECEIVER_OPTS="([^"]*)"$', f.read(), re.M)
        self.assertTrue(examples)
        for opts in examples:
            with self.subTest(opts):
                letters = set(re.findall(r"(?:^| )-([A-Za-z])\b", opts))
                self.assertLessEqual(letters, RECEIVER_OPTIONS)
                self.assertNotIn("P", letters)
                self.assertNotIn("p", letters)
                self.assertNotIn("o", letters)   # the unit's, with the snippet's path

    def _analyze(self, *args, root, man=True):
        env = dict(os.environ, MANPATH=os.path.join(root, "usr/share/man"), SYSTEMD_PAGER="",
                   SYSTEMD_COLORS="0")
        cmd = ["systemd-analyze", *args, "--root=" + root] + ([] if man else ["--man=no"])
        return subprocess.run(cmd + [RECEIVER_UNIT], capture_output=True, text=True, env=env,
                              timeout=60)

    def test_systemd_analyze_verify(self):
        if shutil.which("systemd-analyze") is None:
            self.skipTest("systemd-analyze is not installed")
        root = systemd_root(self)
        r = self._analyze("verify", root=root, man=shutil.which("man") is not None)
        self.assertEqual((r.returncode, r.stdout + r.stderr), (0, ""))
        os.unlink(os.path.join(root, "usr/bin", RECEIVER_NAME))
        r = self._analyze("verify", root=root, man=False)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("/usr/bin/%s is not executable" % RECEIVER_NAME, r.stdout + r.stderr)

    def test_systemd_analyze_security(self):
        if shutil.which("systemd-analyze") is None:
            self.skipTest("systemd-analyze is not installed")
        root = systemd_root(self)
        r = self._analyze("security", "--offline=yes", root=root)
        score = exposure(r.stdout)
        self.assertIsNotNone(score, r.stdout + r.stderr)
        # 1.1 is this unit's; what is left open is the network (the agents
        # are remote), the root directory, the clock's device and the group
        # reading the file.
        self.assertLessEqual(score, 1.5, r.stdout)
        print("systemd-analyze security --offline=yes %s: %.1f" % (RECEIVER_UNIT, score))


class Logrotate(unittest.TestCase):
    """The receiver's logrotate snippet: logrotate reads it, it names the
    unit's file, and its postrotate reloads only a running receiver."""

    def setUp(self):
        if shutil.which("logrotate") is None:
            self.fail("logrotate is missing; scripts/setup.sh installs it")

    def logrotate_debug(self, snippet):
        work = temp_dir(self)
        return subprocess.run(["logrotate", "-d", "-s", os.path.join(work, "state"), snippet],
                              capture_output=True, text=True, timeout=30)

    def test_logrotate_reads_it(self):
        r = self.logrotate_debug(LOGROTATE_FILE)
        out = r.stdout + r.stderr
        self.assertEqual(r.returncode, 0, out)
        self.assertNotIn("error", out.lower(), out)
        self.assertIn("rotating pattern: %s  after 1 days (14 rotations)" % RECEIVER_LOG, out)
        self.assertIn("empty log files are not rotated, old logs are removed", out)
        # The same check fails a snippet with a directive logrotate does not
        # know (which it skips with an error, but status 0).
        broken = os.path.join(temp_dir(self), "broken")
        with open(LOGROTATE_FILE) as f, open(broken, "w") as g:
            g.write(f.read().replace("nocreate", "nocreat"))
        r = self.logrotate_debug(broken)
        self.assertIn("error", (r.stdout + r.stderr).lower())

    def test_directives(self):
        with open(LOGROTATE_FILE) as f:
            text = re.sub(r"(?m)^\s*#.*\n", "", f.read())
        m = re.fullmatch(r"(\S+) \{\n(.*)\}\n", text, re.S)
        self.assertIsNotNone(m, text)
        self.assertEqual(m.group(1), RECEIVER_LOG)
        body = m.group(2)
        script = re.search(r"\n\s*postrotate\n(.*)\n\s*endscript\n", body, re.S)
        self.assertIsNotNone(script, body)
        directives = [l.strip() for l in body[:script.start()].splitlines() if l.strip()]
        # The receiver makes the new file itself (its owner is the unit's
        # dynamic user), and a line written between the rename and the
        # reload must not land in a file being compressed; copytruncate
        # would lose lines.
        self.assertEqual(sorted(directives), sorted(["daily", "rotate 14", "compress",
                                                     "delaycompress", "missingok",
                                                     "notifempty", "nocreate"]))

    def test_postrotate_reloads_only_a_running_receiver(self):
        with open(LOGROTATE_FILE) as f:
            script = re.search(r"postrotate\n(.*)\n\s*endscript", f.read(), re.S).group(1)
        # systemctl as the test's: it logs its arguments and answers as
        # systemd does for a receiver that runs (0), one that is stopped
        # (reload refuses it: 1) and a machine without systemd (1).
        work = temp_dir(self)
        fake = os.path.join(work, "systemctl")
        log = os.path.join(work, "calls")
        with open(fake, "w") as f:
            f.write('#!/bin/sh\necho "$*" >>"%s"\necho "said by systemctl"\n'
                    'echo "said on stderr" >&2\nexit "$ANSWER"\n' % log)
        os.chmod(fake, 0o755)
        for answer in (0, 1):
            with self.subTest(answer=answer):
                if os.path.exists(log):
                    os.unlink(log)
                r = subprocess.run(["/bin/sh", "-c", script], capture_output=True, text=True,
                                   timeout=10, env=dict(os.environ, ANSWER=str(answer),
                                                         PATH=work + ":/usr/bin:/bin"))
                # logrotate counts a failing postrotate as its own error and
                # mails what the script says: neither for a stopped receiver.
                self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "", ""))
                with open(log) as f:
                    # reload, never a start: reload-or-restart and the like
                    # would start a receiver the operator stopped.
                    self.assertEqual(f.read(), "reload %s\n" % RECEIVER_UNIT)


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
        receiver_unit = os.path.join(units, RECEIVER_UNIT).lstrip("/")
        receiver_settings = os.path.join(etc, "default", RECEIVER_NAME).lstrip("/")
        logrotate = os.path.join(etc, "logrotate.d", RECEIVER_NAME).lstrip("/")
        schema = os.path.join(os.path.dirname(man), RECEIVER_NAME,
                              "inventory-postgresql.sql").lstrip("/")
        rules = os.path.join(os.path.dirname(man), RECEIVER_NAME,
                             "identification.rules").lstrip("/")
        alerts = os.path.join(os.path.dirname(man), RECEIVER_NAME,
                              "velm-alerts.rules.yml").lstrip("/")
        self.assertEqual(files, {agent, receiver, unit, socket, settings, receiver_unit,
                                 receiver_settings, logrotate, schema, rules, alerts,
                                 os.path.join(man, "man8", NAME + ".8").lstrip("/"),
                                 os.path.join(man, "man1", "velm-report-receiver.1").lstrip("/")})
        for program in (agent, receiver):
            self.assertEqual(mode(os.path.join(dest, program)), 0o755, program)
        for f in (unit, socket, settings, receiver_unit, receiver_settings, logrotate, schema,
                  rules, alerts):
            self.assertEqual(mode(os.path.join(dest, f)), 0o644, f)
        for f, source in ((settings, os.path.join(DIST, NAME + ".default")),
                          (receiver_settings, RECEIVER_SETTINGS_FILE),
                          # The receiver's file is in /var/log whatever the
                          # prefix, and so is what the snippet names.
                          (logrotate, LOGROTATE_FILE),
                          # The console's FIFO is in /run whatever the prefix.
                          (socket, SOCKET_UNIT_FILE)):
            self.assertEqual(read(os.path.join(dest, f)), read(source), f)
        self.receiver_unit = read(os.path.join(dest, receiver_unit))
        return dest, read(os.path.join(dest, unit))

    def test_prefix_usr(self):
        _, unit = self.check("/usr", "/usr/sbin", "/usr/bin", "/usr/share/man",
                             "/usr/lib/systemd/system", "/etc")
        self.assertEqual(unit, read(UNIT_FILE))
        self.assertEqual(self.receiver_unit, read(RECEIVER_UNIT_FILE))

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
        receiver = read(RECEIVER_UNIT_FILE)
        for path in ("/usr/bin/" + RECEIVER_NAME, "/etc/default/" + RECEIVER_NAME,
                     "/etc/%s/" % RECEIVER_NAME):
            receiver = receiver.replace(path, "/usr/local/" + path[len("/usr/"):]
                                        if path.startswith("/usr/") else "/usr/local" + path)
        self.assertEqual(self.receiver_unit, receiver)
        self.assertIn("ExecStart=/usr/local/bin/%s -P ${CREDENTIALS_DIRECTORY}/password -o %s "
                      % (RECEIVER_NAME, RECEIVER_LOG), self.receiver_unit)
        self.assertIn("EnvironmentFile=-/usr/local/etc/default/%s\n" % RECEIVER_NAME,
                      self.receiver_unit)
        self.assertIn("LoadCredential=password:/usr/local/etc/%s/password\n" % RECEIVER_NAME,
                      self.receiver_unit)

    def test_prefix_opt(self):
        _, unit = self.check("/opt/velm", "/opt/velm/sbin", "/opt/velm/bin",
                             "/opt/velm/share/man", "/opt/velm/lib/systemd/system",
                             "/etc/opt/velm")
        self.assertIn("ExecStart=/opt/velm/sbin/%s -i %%i" % NAME, unit)
        self.assertIn("EnvironmentFile=-/etc/opt/velm/default/%s\n" % NAME, unit)


if __name__ == "__main__":
    unittest.main(verbosity=2)
