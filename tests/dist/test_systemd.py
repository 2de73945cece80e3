#!/usr/bin/env python3
"""The Debian package under a real systemd: the package is built from this
build, and systemd booted as PID 1 in namespaces of the test's own (mount,
PID, network, UTS, IPC, cgroup) with a throw-away copy of /usr, /etc and
/var; dpkg installs the package there once systemd runs, so its maintainer
scripts meet a running systemd. Only a small target of the test's is
started, never the machine's default one.

The package's life: the install has systemd reload its units and starts
nothing. With two agents running (one enabled, one not) and a third instance
enabled but stopped, an upgrade from an older package (this build's files
under the version of debian/changelog's previous entry, its service unit
changed by a comment) to this one is an upgrade to dpkg (Unpacking ... over
the old version, "upgrade OLD NEW" in its log) and restarts each running
agent on the new program (closing line of the old one, new process whose /proc/PID/exe is not
deleted), leaves the consoles up, the stopped one stopped and every
enablement as it was. Removal stops every agent through its console and then
its console socket, leaving no agent process, FIFO or active unit; purge
leaves nothing of the package under /etc, /run, /usr or /var. The package
is installed again afterwards.

The agent's unit runs for an interface of a veth pair in that network
namespace, with a random password in /etc/velm-dhcp-profiler-agent/password
and the settings sending reports to a receiver on 127.0.0.1 there and
writing metrics (-M). DHCP discovers are written into the pair's other end.
Checked: the unit is active only once the agent is confined (its ready
notice), its status text counts the frames, `s` on the console FIFO puts the
counters in the journal, `systemctl stop` ends it through its orderly stop
(closing line, status 0, result success) and leaves nothing in the FIFO that
would start it again, reports verify with the password handed over as a
credential, node_exporter's textfile collector serves the agent's counters,
and a stopped loop is killed by the watchdog and the unit restarted.

The receiver's unit, with its password and settings (JSON Lines, -M), gets
an agent's saved capture (-r, paced with -R) while the shipped logrotate
snippet is forced several times: every report is in exactly one line of
the rotated and compressed files, none split; its status text and metrics
file count them; a reload keeps the process, and the snippet run on a
stopped receiver leaves it stopped; stop writes the closing line with
Result=success. With settings naming a PostgreSQL inventory and the drop-in
that loads its password file as a credential, it writes its devices into a
PostgreSQL server of the test's own (in the machine's network namespace),
the password in neither its command line nor the journal. The upgrade restarts a running receiver, removal stops it,
purge removes its password directory and logs.

systemd-networkd, that systemd's own unit, asks for an address on a veth
end of the test's (its file in that systemd's /run names that link alone);
an agent watching the other end reports to the package's receiver, whose
inventory names the device "Linux", "systemd-networkd" by the shipped rules.

The host is left as it was: systemd gets its own /run, /tmp, /dev, a
read-only /proc/sys, a sysfs of its network namespace and a cgroup of its
own (removed afterwards), so that nothing it sets up at boot reaches the
machine. What the test saw is printed on standard output.

Needs root.
"""
import glob
import gzip
import json
import os
import re
import secrets
import shutil
import signal
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True   # no __pycache__ in the source tree
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
from common import (BUILD_DIR, LOGROTATE_FILE, NAME, RECEIVER_LOG, RECEIVER_NAME,   # noqa: E402
                    RECEIVER_UNIT, SOURCE_DIR)
from lab import wait_until, write_pcap   # noqa: E402
import pgserver   # noqa: E402
from test_service import REQUEST_LIST, dhcp_discover   # noqa: E402

RUN = secrets.token_hex(3)
IFNAME = "velm0"          # the agent's end of the pair, in the test's namespace
PEER = "velm1"            # where the frames are written
SERVICE = "%s@%s.service" % (NAME, IFNAME)
SOCKET = "%s@%s.socket" % (NAME, IFNAME)
CONSOLE = "/run/%s/%s.console" % (NAME, IFNAME)
METRICS_DIR = "/run/%s-metrics/%s" % (NAME, IFNAME)
METRICS_FILE = NAME + ".prom"
RECEIVER_PORT = 20001
EXPORTER = "127.0.0.1:9100"
WATCHDOG_SEC = 3          # the test's drop-in; the unit's own value is 30 s
CLIENT_MAC = bytes.fromhex("02005e10beef")
TARGET = "velm-test.target"
# The package's receiver as a site's collector: its port (the test's own
# receiver, another user, cannot share 20001 with it), its settings, and
# where its unit puts the file and the metrics.
COLLECTOR_PORT = 20002
PG_PORT = 25432           # a PostgreSQL server of the test's, in the machine's network namespace
# systemd-networkd's link (a veth pair of its own) and the agent watching
# the other end, a transient unit of the test's systemd.
NETWORKD_IF = "velm3"
NETWORKD_AGENT_IF = "velm2"
NETWORKD_AGENT_UNIT = "velm-test-networkd-agent"
# The web view as the shipped settings serve it: loopback, port 8470.
WEB = "127.0.0.1:8470"
# The replay brings its 3,000 clients within seconds through one agent, which
# at the default threshold is a flood whose devices wait apart: -F lets this
# site's replay through as ordinary devices.
COLLECTOR_OPTS = "-l 127.0.0.1:%d -j -M %s.prom -W %s -F 100000" % (COLLECTOR_PORT, RECEIVER_NAME,
                                                                  WEB)
# An address of the machine that is not loopback, for a request from elsewhere.
OTHER_ADDRESS = "198.51.100.7"
COLLECTOR_LOGS = os.path.dirname(RECEIVER_LOG)
COLLECTOR_METRICS = "/run/%s-metrics/%s.prom" % (RECEIVER_NAME, RECEIVER_NAME)
INVENTORY_DIR = "/var/lib/" + RECEIVER_NAME
INVENTORY = INVENTORY_DIR + "/inventory.db"
LOGROTATE_SNIPPET = "/etc/logrotate.d/" + RECEIVER_NAME
LOGROTATE_STATE = "/run/velm-test/logrotate.state"   # never the machine's state file
REPLAY = "/run/velm-test/replay.pcap"
REPLAY_FRAMES = 3000
REPLAY_RATE = 1000        # reports a second: the replay lasts 3 s
ROTATIONS = 4             # forced while the replay runs

# First stage, in the machine's namespaces: a cgroup of the test's own
# (argv: its path), so that systemd's cgroups go under it and nowhere else;
# then the namespaces.
OUTER = r"""
set -e
mkdir "$1"
echo $$ >"$1/cgroup.procs"
shift
exec unshare --cgroup --pid --fork --mount --mount-proc --net --uts --ipc \
  --propagation private /bin/sh "$@"
"""

# Second stage, inside: the file systems systemd may change, the packages
# (into the machine's /run, for dpkg once systemd runs), the test's files,
# then systemd. argv: work folder, folder of the packages, staged files.
INNER = r"""
set -e
work=$1 debs=$2 stage=$3
m() { mount -n "$@"; }     # no utab: nothing written to the machine's /run
# systemd raises kernel limits at boot (fs.file-max, fs.nr_open): not here.
m --bind /proc/sys /proc/sys
m -o remount,bind,ro /proc/sys
# A sysfs of this network namespace, read-only, and the cgroup made by the
# first stage as the whole cgroup tree (pure cgroup v2, nothing to remount).
m -t sysfs -o ro,nosuid,nodev,noexec sysfs /sys
m -t cgroup2 -o nosuid,nodev,noexec cgroup2 /sys/fs/cgroup
# A /dev of its own: journald's /dev/log link and the like stay in it.
m -t tmpfs -o mode=0755,nosuid tmpfs /dev
for node in null:1:3 zero:1:5 full:1:7 random:1:8 urandom:1:9 tty:5:0; do
  IFS=: read -r n major minor <<EOF
$node
EOF
  mknod -m 0666 "/dev/$n" c "$major" "$minor"
done
mkdir /dev/pts /dev/shm
m -t devpts -o newinstance,ptmxmode=0666,mode=0620 devpts /dev/pts
ln -s pts/ptmx /dev/ptmx
m -t tmpfs -o mode=1777,nosuid,nodev tmpfs /dev/shm
m -t tmpfs -o mode=0755,nosuid,nodev tmpfs /run
m --make-shared /run   # LoadCredential= with DynamicUser= needs it
# What dpkg and systemd write goes to a tmpfs above the machine's folders.
m -t tmpfs -o mode=0700 tmpfs "$work/overlay"
for d in etc usr var; do
  mkdir "$work/overlay/$d" "$work/overlay/$d.work"
  m -t overlay -o "lowerdir=/$d,upperdir=$work/overlay/$d,workdir=$work/overlay/$d.work" \
    overlay "/$d"
done
# A policy-rc.d of the machine's (a container image's "no service starts
# in package scripts") would keep the maintainer scripts from starting and
# stopping anything in this booted system; it goes from the copy only.
rm -f /usr/sbin/policy-rc.d
mkdir /run/velm-test
cp "$debs"/*.deb /run/velm-test/
# The staged files are all under /run, the tmpfs above: copying the stage's
# "." onto / would give the machine's own root directory its times.
cp -a "$stage/run/." /run/
m -t tmpfs -o mode=1777,nosuid,nodev tmpfs /tmp   # last: the work folder is in /tmp
export container=other
exec /lib/systemd/systemd --system --unit=velm-test.target
"""

# Written into the namespace with AF_PACKET: argv interface, frame (hex),
# count, 100 ms apart.
SENDER = r"""
import socket, sys, time
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
s.bind((sys.argv[1], 0))
for _ in range(int(sys.argv[3])):
    s.send(bytes.fromhex(sys.argv[2]))
    time.sleep(0.1)
"""


def cgroup2_parent():
    """The folder of this process's cgroup in the cgroup v2 tree, or None."""
    mount = None
    with open("/proc/self/mountinfo") as f:
        for line in f:
            fields = line.split()
            sep = fields.index("-")
            if fields[sep + 1] == "cgroup2":
                mount = fields[4]
                break
    if mount is None:
        return None
    with open("/proc/self/cgroup") as f:
        for line in f:
            if line.startswith("0::"):
                return os.path.join(mount, line[3:].strip().lstrip("/"))
    return None


def make_older(deb, work):
    """An older package to upgrade from: deb's files under the version of
    debian/changelog's previous entry, the service unit changed by a comment
    so that systemd sees a new file on the upgrade: (version, path)."""
    root = os.path.join(work, "root")
    os.makedirs(work)
    subprocess.run(["dpkg-deb", "-R", deb, root], check=True, timeout=60)
    control = os.path.join(root, "DEBIAN", "control")
    with open(control) as f:
        text = f.read()
    base = re.search(r"(?m)^Version: (\S+)$", text).group(1)
    version = subprocess.run(["dpkg-parsechangelog", "-l",
                              os.path.join(SOURCE_DIR, "debian", "changelog"),
                              "--offset", "1", "--count", "1", "-S", "Version"],
                             check=True, capture_output=True, text=True).stdout.strip()
    with open(control, "w") as f:
        f.write(re.sub(r"(?m)^Version: .*$", "Version: " + version, text))
    unit = "usr/lib/systemd/system/%s@.service" % NAME
    with open(os.path.join(root, unit), "a") as f:
        f.write("# the older package of the test\n")
    sums = subprocess.run(["md5sum", unit], cwd=root, check=True, capture_output=True,
                          text=True).stdout
    md5sums = os.path.join(root, "DEBIAN", "md5sums")
    with open(md5sums) as f:
        lines = [sums if l.endswith("  %s\n" % unit) else l for l in f]
    with open(md5sums, "w") as f:
        f.writelines(lines)
    out = os.path.join(os.path.dirname(deb),
                       os.path.basename(deb).replace("_%s_" % base, "_%s_" % version))
    subprocess.run(["dpkg-deb", "--root-owner-group", "-b", root, out], check=True,
                   capture_output=True, timeout=120)
    return version, out


def remove_cgroup_tree(path):
    """rmdir of path and every cgroup below it, deepest first; True once
    path is gone."""
    if not os.path.isdir(path):
        return True
    for top, dirs, _ in os.walk(path, topdown=False):
        for d in dirs:
            try:
                os.rmdir(os.path.join(top, d))
            except OSError:
                pass
    try:
        os.rmdir(path)
    except OSError:
        pass
    return not os.path.isdir(path)


class Machine:
    """systemd booted as PID 1 in namespaces of its own, on the test's
    target, with the package installed."""

    def __init__(self, debs, stage, work):
        self.work = work
        parent = cgroup2_parent()
        self.cgroup = os.path.join(parent, "velm-systemd-test-" + RUN)
        os.mkdir(os.path.join(work, "overlay"))
        with open(os.path.join(work, "outer.sh"), "w") as f:
            f.write(OUTER)
        with open(os.path.join(work, "inner.sh"), "w") as f:
            f.write(INNER)
        self.log = open(os.path.join(work, "boot.log"), "w+")
        self.popen = subprocess.Popen(
            ["/bin/sh", os.path.join(work, "outer.sh"), self.cgroup,
             os.path.join(work, "inner.sh"), work, debs, stage],
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT)
        self.pid = None
        try:
            self.pid = wait_until(self._systemd_pid, 60, "systemd to start in the namespaces")
        except BaseException:
            self.close()
            raise

    def _systemd_pid(self):
        if self.popen.poll() is not None:
            self.log.seek(0)
            raise AssertionError("the namespaces ended (%d):\n%s" % (self.popen.returncode,
                                                                   self.log.read()))
        try:
            with open("/proc/%d/task/%d/children" % (self.popen.pid, self.popen.pid)) as f:
                children = f.read().split()
            if not children:
                return None
            pid = int(children[0])
            with open("/proc/%d/comm" % pid) as f:
                return pid if f.read().strip() == "systemd" else None
        except OSError:
            return None

    def run(self, *args, check=True, timeout=60, pid_ns=True):
        """A command in the machine's namespaces; its CompletedProcess."""
        ns = ["-m", "-n", "-u", "-i"] + (["-p"] if pid_ns else [])
        r = subprocess.run(["nsenter", "-t", str(self.pid)] + ns + list(args),
                           capture_output=True, text=True, timeout=timeout,
                           env=dict(os.environ, SYSTEMD_PAGER="", SYSTEMD_COLORS="0",
                                    LC_ALL="C.UTF-8"))
        if check and r.returncode != 0:
            raise AssertionError("%s failed (%d):\n%s%s" % (" ".join(args), r.returncode,
                                                           r.stdout, r.stderr))
        return r

    def systemctl(self, *args, **kw):
        return self.run("systemctl", "--no-pager", *args, **kw)

    def show(self, unit, *props):
        r = self.systemctl("show", unit, *("-p" + p for p in props))
        return dict(l.split("=", 1) for l in r.stdout.splitlines() if "=" in l)

    def reloads(self):
        """How often systemd reloaded its units so far (daemon-reload)."""
        r = self.run("journalctl", "-q", "--no-pager", "-o", "cat", "_PID=1")
        return r.stdout.splitlines().count("Reloading.")

    def journal(self, unit, since=0, short=False):
        """The journal lines of unit (its processes' and systemd's about it;
        a list of units: theirs, in the order written) from the since-th
        on: messages alone, or with time and sender. (Counting entries,
        since journalctl --after-cursor with -u skips the first entry after
        a cursor of another unit.)"""
        units = [unit] if isinstance(unit, str) else unit
        r = self.run("journalctl", "-q", "--no-pager", "-o", "json",
                     *("--unit=" + u for u in units))
        lines = []
        for entry in map(json.loads, r.stdout.splitlines()[since:]):
            message = entry.get("MESSAGE", "")
            if isinstance(message, list):   # not UTF-8: bytes
                message = bytes(message).decode("utf-8", "replace")
            if short:
                stamp = int(entry["__REALTIME_TIMESTAMP"])
                stamp = "%s.%03d" % (time.strftime("%b %d %H:%M:%S", time.gmtime(stamp / 1e6)),
                                     stamp // 1000 % 1000)
                message = "%s %s[%s]: %s" % (stamp, entry.get("SYSLOG_IDENTIFIER", "?"),
                                             entry.get("_PID", "?"), message)
            lines.append(message)
        return lines

    def mark(self, unit):
        """Where the next lines of unit's journal start, for journal()."""
        return len(self.journal(unit))

    def path(self, path):
        """path inside the machine, as seen from the outside."""
        return "/proc/%d/root%s" % (self.pid, path)

    def close(self):
        """Powers it off, kills it if it does not go, and removes its cgroup."""
        if self.pid is not None and self.popen.poll() is None:
            self.run("systemctl", "poweroff", check=False, timeout=20)
            try:
                self.popen.wait(30)
            except subprocess.TimeoutExpired:
                pass
        if self.popen.poll() is None:
            for pid in (self.pid, self.popen.pid):
                try:
                    if pid:
                        os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            self.popen.wait(30)
        if not self.log.closed:
            self.log.close()
        wait_until(lambda: remove_cgroup_tree(self.cgroup), 30,
                   "the test's cgroup %s to be removed" % self.cgroup)


class UnderSystemd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("needs root to boot systemd in namespaces of its own")
        if not os.path.exists("/lib/systemd/systemd"):
            raise unittest.SkipTest("needs systemd (/lib/systemd/systemd)")
        if cgroup2_parent() is None:
            raise unittest.SkipTest("needs a cgroup v2 tree mounted (for systemd's cgroup)")
        with open("/proc/filesystems") as f:
            if "overlay" not in f.read().split():
                raise unittest.SkipTest("needs overlayfs (the package goes into a copy of /usr)")
        missing = [t for t in ("unshare", "nsenter", "dpkg", "ip", "prometheus-node-exporter")
                   if shutil.which(t) is None]
        if missing:
            raise AssertionError("missing (scripts/setup.sh installs them): %s" % missing)
        cls.tmp = tempfile.mkdtemp(prefix="velm-systemd-")
        cls.machine = None
        try:
            cls._set_up()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def _set_up(cls):
        debs = os.path.join(cls.tmp, "debs")
        r = subprocess.run(["bash", os.path.join(SOURCE_DIR, "scripts", "package.sh"),
                            "--no-build", "--build-dir", BUILD_DIR, "--output-dir", debs],
                           capture_output=True, text=True, timeout=300)
        if r.returncode != 0:
            raise AssertionError("package.sh failed (%d):\n%s%s" % (r.returncode, r.stdout,
                                                                   r.stderr))
        deb = r.stdout.splitlines()[-1]
        cls.deb = "/run/velm-test/" + os.path.basename(deb)
        cls.version = subprocess.run(["dpkg-deb", "-f", deb, "Version"], check=True,
                                     capture_output=True, text=True).stdout.strip()
        cls.older_version, older = make_older(deb, os.path.join(cls.tmp, "older"))
        cls.older_deb = "/run/velm-test/" + os.path.basename(older)
        cls.password = secrets.token_hex(12)   # never the build's default
        stage = os.path.join(cls.tmp, "stage")

        def put(path, text, mode=0o644):
            assert path.startswith("/run/"), path   # only /run is copied in
            full = stage + path
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w") as f:
                f.write(text)
            os.chmod(full, mode)

        put("/run/systemd/system/%s@.service.d/50-test.conf" % NAME,
            "[Service]\nWatchdogSec=%ds\n" % WATCHDOG_SEC)
        put("/run/systemd/system/" + TARGET, textwrap.dedent("""\
            [Unit]
            Description=Test target of velm-dhcp-profiler-agent
            DefaultDependencies=no
            Wants=systemd-journald.socket systemd-journald.service
            """))
        cls.machine = m = Machine(debs, stage, cls.tmp)
        wait_until(lambda: m.systemctl("is-system-running", check=False).stdout.strip()
                   in ("running", "degraded"), 60, "systemd to finish its start")
        cls.install = cls.install_package()
        for cmd in (["ip", "link", "set", "lo", "up"],
                    ["ip", "link", "add", IFNAME, "type", "veth", "peer", "name", PEER],
                    ["ip", "link", "set", IFNAME, "up"],
                    ["ip", "link", "set", PEER, "up"]):
            m.run(*cmd)
        # The receiver (the package's) and node_exporter (as a user of its
        # own, as a machine's node_exporter is not root), both services of
        # that systemd on its loopback interface.
        m.run("systemd-run", "--unit=velm-test-receiver", "--",
              "/usr/bin/velm-report-receiver", "-j", "-l", "127.0.0.1:%d" % RECEIVER_PORT,
              "-P", "/etc/%s/password" % NAME)
        m.run("systemd-run", "--unit=velm-test-exporter", "-p", "DynamicUser=yes", "--",
              shutil.which("prometheus-node-exporter"), "--collector.disable-defaults",
              "--collector.textfile",
              "--collector.textfile.directory=/run/%s-metrics/*" % NAME,
              "--web.listen-address=" + EXPORTER)
        wait_until(lambda: any("listening on 127.0.0.1:%d" % RECEIVER_PORT in l for l in
                               m.journal("velm-test-receiver.service")),
                   20, "the receiver to listen")

    @classmethod
    def install_package(cls, deb=None):
        """dpkg -i of the package (or of deb), then the operator's files as
        the README says: the password and the settings sending reports to
        the receiver. What the install did: {"output", "reloaded", "units"}."""
        m = cls.machine
        before = m.reloads()
        r = m.run("dpkg", "--no-triggers", "-i", deb or cls.deb, timeout=120)
        after = m.reloads()
        units = m.systemctl("list-units", "--all", "--plain", "--no-legend", "--full",
                            NAME + "@*").stdout
        m.run("install", "-d", "-m", "0700", "/etc/" + NAME)
        with open(m.path("/etc/%s/password" % NAME), "w") as f:
            f.write(cls.password + "\n")
        os.chmod(m.path("/etc/%s/password" % NAME), 0o600)
        with open(m.path("/etc/default/" + NAME), "w") as f:
            f.write('VELM_AGENT_OPTS="-s 127.0.0.1:%d -M %s"\n' % (RECEIVER_PORT, METRICS_FILE))
        receiver = m.show(RECEIVER_UNIT, "ActiveState", "UnitFileState")
        # The collector's, as the README says: the same password (the agents
        # and their receiver share it), the address and JSON with metrics.
        m.run("install", "-d", "-m", "0700", "/etc/" + RECEIVER_NAME)
        with open(m.path("/etc/%s/password" % RECEIVER_NAME), "w") as f:
            f.write(cls.password + "\n")
        os.chmod(m.path("/etc/%s/password" % RECEIVER_NAME), 0o600)
        with open(m.path("/etc/default/" + RECEIVER_NAME), "w") as f:
            f.write('VELM_RECEIVER_OPTS="%s"\n' % COLLECTOR_OPTS)
        return {"output": r.stdout + r.stderr, "reloaded": after > before, "units": units,
                "run": os.path.exists(m.path("/run/" + NAME)), "receiver": receiver}

    @classmethod
    def tearDownClass(cls):
        try:
            if cls.machine is not None:
                cls.machine.close()
        finally:
            shutil.rmtree(cls.tmp, ignore_errors=True)

    def setUp(self):
        self.m = self.machine
        self.addCleanup(self.m.systemctl, "stop", SERVICE, check=False)

    def send_frames(self, count):
        frame = dhcp_discover(CLIENT_MAC, REQUEST_LIST).hex()
        self.m.run(sys.executable, "-c", SENDER, PEER, frame, str(count), pid_ns=False)

    def verified_reports(self, since):
        """The receiver's JSON lines from the since-th line on, parsed."""
        return [json.loads(l) for l in self.m.journal("velm-test-receiver.service", since)
                if l.startswith("{")]

    def scrape(self):
        """velm_agent_* samples node_exporter serves: {name: value}."""
        code = ("import sys, urllib.request; sys.stdout.write(urllib.request.urlopen("
                "'http://%s/metrics', timeout=5).read().decode())" % EXPORTER)
        r = self.m.run(sys.executable, "-c", code, pid_ns=False, check=False)
        if r.returncode != 0:
            return {}, ""
        lines = [l for l in r.stdout.splitlines() if "velm_agent_" in l]
        samples = {}
        for l in lines:
            m = re.match(r'^(velm_agent_\w+)\{interface="%s"\} (\S+)$' % IFNAME, l)
            if m:
                samples[m.group(1)] = float(m.group(2))
        return samples, "\n".join(lines)

    def proc_status(self, pid):
        r = self.m.run("cat", "/proc/%s/status" % pid)
        return r.stdout

    def show_exhibit(self, title, text):
        print("\n---- %s ----\n%s" % (title, text.rstrip()), flush=True)

    def test_service_under_systemd(self):
        m = self.m
        frames = 4
        start = m.mark(SERVICE)
        started_at = time.time()
        m.systemctl("enable", "--now", "%s@%s" % (NAME, IFNAME))

        # Active means ready, and ready means confined: at once, with no wait.
        s = m.show(SERVICE, "ActiveState", "SubState", "MainPID", "StatusText")
        self.assertEqual((s["ActiveState"], s["SubState"]), ("active", "running"), s)
        status = self.proc_status(s["MainPID"])
        self.assertRegex(status, r"(?m)^NoNewPrivs:\s+1$")
        self.assertRegex(status, r"(?m)^Seccomp:\s+2$")
        self.assertRegex(status, r"(?m)^CapEff:\s+0+$")
        self.assertRegex(s["StatusText"], r"\bprocessed 0 frames\b")
        # enable --now brought up the console too, and enabled both.
        self.assertEqual(m.show(SOCKET, "ActiveState")["ActiveState"], "active")
        for unit in (SERVICE, SOCKET):
            self.assertEqual(m.systemctl("is-enabled", unit).stdout.strip(), "enabled", unit)
        fifo = os.stat(m.path(CONSOLE))
        self.assertEqual(oct(fifo.st_mode), oct(0o10600))
        self.assertEqual(fifo.st_uid, 0)
        start_lines = m.journal(SERVICE, start, short=True)

        receiver_mark = m.mark("velm-test-receiver.service")
        self.send_frames(frames)
        # The status text is refreshed every 10 s.
        text = wait_until(lambda: (lambda t: t if re.search(r"\bprocessed %d frames\b" % frames,
                                                            t) else None)(
            m.show(SERVICE, "StatusText")["StatusText"]), 25,
            "the status text to count %d frames" % frames)
        self.assertEqual(text, "processed %d frames" % frames)
        self.show_exhibit("systemctl status " + SERVICE,
                          m.systemctl("status", SERVICE, "-n", "0", check=False).stdout)

        # Every report verifies with the password the unit handed over as a
        # credential (the receiver has the same file; the build's default
        # password would not do).
        reports = wait_until(lambda: (lambda r: r if len(r) >= frames else None)(
            self.verified_reports(receiver_mark)), 10, "the receiver to verify the reports")
        self.assertEqual(len(reports), frames, reports)
        for report in reports:
            self.assertEqual(report["status"], "ok", report)
            self.assertEqual(report["source_address"], CLIENT_MAC.hex(":").upper())
            self.assertEqual(report["request_list"], REQUEST_LIST)
        self.show_exhibit("the receiver (password of %s)" % ("/etc/%s/password" % NAME),
                          "%d frames sent, %d reports verified, the first:\n%s"
                          % (frames, len(reports), json.dumps(reports[0])))

        # The console: `s` into the FIFO, the counters in the journal.
        before_s = m.mark(SERVICE)
        with open(os.open(m.path(CONSOLE), os.O_WRONLY | os.O_NONBLOCK), "w") as f:
            f.write("s\n")
        stats = "%s statistics: processed %d frames" % (NAME, frames)
        wait_until(lambda: stats in m.journal(SERVICE, before_s), 10, "the statistics line")
        s_lines = m.journal(SERVICE, before_s, short=True)

        # node_exporter (written every 15 s): the agent's counts.
        want = {"velm_agent_frames_processed_total": frames,
                "velm_agent_frames_dropped_total": 0,
                "velm_agent_reports_sent_total": len(reports),
                "velm_agent_reports_unsent_total": 0}
        samples, served = wait_until(
            lambda: (lambda r: r if all(r[0].get(k) == v for k, v in want.items()) else None)(
                self.scrape()), 25, "node_exporter to serve the counts %s" % want)
        start_time = samples.get("velm_agent_start_time_seconds")
        self.assertIsNotNone(start_time, served)
        self.assertLessEqual(abs(start_time - started_at), 10, served)
        self.show_exhibit("node_exporter http://%s/metrics (velm_agent_*)" % EXPORTER, served)
        metrics = os.stat(m.path(os.path.join(METRICS_DIR, METRICS_FILE)))
        self.assertEqual(metrics.st_mode & 0o777, 0o644)

        # An orderly stop through the console.
        before_stop = m.mark(SERVICE)
        m.systemctl("stop", SERVICE)
        stop_lines = m.journal(SERVICE, before_stop, short=True)
        closing = "%s terminating, processed %d frames" % (NAME, frames)
        self.assertIn(closing, m.journal(SERVICE, before_stop))
        s = m.show(SERVICE, "ActiveState", "Result", "ExecMainCode", "ExecMainStatus")
        self.assertEqual(s, {"ActiveState": "inactive", "Result": "success",
                             "ExecMainCode": "1", "ExecMainStatus": "0"})
        # Nothing is left in the FIFO to start the agent again through the
        # socket, which stays for the next start; the metrics go with the
        # agent.
        time.sleep(2)
        self.assertEqual(m.show(SERVICE, "ActiveState")["ActiveState"], "inactive")
        self.assertEqual(m.show(SOCKET, "ActiveState")["ActiveState"], "active")
        self.assertFalse(os.path.exists(m.path(METRICS_DIR)))

        for title, lines in (("journal at start", start_lines), ("journal on s", s_lines),
                             ("journal at stop", stop_lines)):
            self.show_exhibit(title, "\n".join(lines))

    def test_watchdog_restarts_a_stopped_loop(self):
        m = self.m
        m.systemctl("start", SERVICE)
        before = m.show(SERVICE, "MainPID", "NRestarts")
        since = m.mark(SERVICE)
        m.systemctl("kill", "--kill-whom=main", "--signal=SIGSTOP", SERVICE)
        self.assertRegex(self.proc_status(before["MainPID"]), r"(?m)^State:\s+T")
        # The watchdog's SIGABRT waits behind the stop; TimeoutStopSec= then
        # kills, and RestartSec= later the unit is back.
        after = wait_until(
            lambda: (lambda s: s if s["ActiveState"] == "active" and s["MainPID"] not in (
                "0", before["MainPID"]) else None)(
                m.show(SERVICE, "ActiveState", "MainPID", "NRestarts")),
            WATCHDOG_SEC + 30, "the unit to be restarted")
        self.assertGreater(int(after["NRestarts"]), int(before["NRestarts"]))
        lines = m.journal(SERVICE, since, short=True)
        self.assertTrue(any("Watchdog timeout" in l for l in lines), lines)
        self.assertTrue(any("Failed with result 'watchdog'" in l for l in lines), lines)
        self.assertRegex(self.proc_status(after["MainPID"]), r"(?m)^Seccomp:\s+2$")
        self.show_exhibit("journal of the watchdog restart", "\n".join(
            lines + ["NRestarts=%s before, %s after" % (before["NRestarts"], after["NRestarts"])]))


    def test_a_stuck_agent_is_still_stopped(self):
        m = self.m
        m.systemctl("start", SERVICE)
        m.systemctl("kill", "--kill-whom=main", "--signal=SIGSTOP", SERVICE)
        # At once, before the watchdog: the stop's `q` is never read, so the
        # stop command waits until TimeoutStopSec= ends it, then the agent
        # gets SIGTERM. The `q` it left in the FIFO must not start the unit
        # again through the socket.
        since = m.mark(SERVICE)
        m.systemctl("stop", SERVICE)
        s = m.show(SERVICE, "ActiveState", "Result", "ExecMainCode", "ExecMainStatus")
        self.assertEqual(s, {"ActiveState": "failed", "Result": "timeout",
                             "ExecMainCode": "2", "ExecMainStatus": "15"})
        time.sleep(2)
        self.assertEqual(m.show(SERVICE, "ActiveState")["ActiveState"], "failed")
        self.assertEqual(m.show(SOCKET, "ActiveState")["ActiveState"], "active")
        m.systemctl("reset-failed", SERVICE)
        lines = m.journal(SERVICE, since, short=True)
        self.assertTrue(any("Stopping timed out" in l for l in lines), lines)
        self.show_exhibit("journal of the stop of a stuck agent", "\n".join(lines))

    def test_refused_reports_are_said_and_counted(self):
        """An agent whose server is a port with nothing behind it (the
        settings file points it there) says so in the journal once, counts
        the refusals in its status text and closing line, and still stops
        in order."""
        m = self.m
        settings = m.path("/etc/default/" + NAME)
        with open(settings) as f:
            kept = f.read()
        def restore():
            with open(settings, "w") as f:
                f.write(kept)
        self.addCleanup(restore)
        with open(settings, "w") as f:
            f.write('VELM_AGENT_OPTS="-s 127.0.0.1:9"\n')
        since = m.mark(SERVICE)
        m.systemctl("start", SERVICE)
        frames = 5
        self.send_frames(frames)
        said = "%s: reports to 127.0.0.1:9 are refused: port unreachable (from 127.0.0.1)" % NAME
        wait_until(lambda: said in m.journal(SERVICE, since), 15, "the refusal in the journal")
        text = wait_until(lambda: (lambda t: t if "reports refused" in t else None)(
            m.show(SERVICE, "StatusText")["StatusText"]), 25, "the refusals in the status text")
        self.assertRegex(text, r"^processed %d frames, [1-9]\d* reports refused$" % frames)
        m.systemctl("stop", SERVICE)
        lines = m.journal(SERVICE, since)
        self.assertEqual([l for l in lines if "are refused" in l], [said])
        closing = [l for l in lines if l.startswith(NAME + " terminating")]
        self.assertEqual(len(closing), 1, lines)
        self.assertRegex(closing[0], r"processed %d frames, [1-9]\d* reports refused$" % frames)
        s = m.show(SERVICE, "Result", "ExecMainStatus")
        self.assertEqual(s, {"Result": "success", "ExecMainStatus": "0"})
        self.show_exhibit("journal of an agent whose server refuses", "\n".join(
            m.journal(SERVICE, since, short=True)))

    def collector_files(self):
        """The receiver's files under its logs directory: {name: lines},
        compressed ones read through gzip."""
        files = {}
        for path in sorted(glob.glob(self.m.path(COLLECTOR_LOGS) + "/reports.jsonl*")):
            opener = gzip.open if path.endswith(".gz") else open
            with opener(path, "rt") as f:
                files[os.path.basename(path)] = f.read()
        return files

    def rotate(self):
        """logrotate forced on the shipped snippet, with a state file of the
        test's; its output."""
        r = self.m.run("logrotate", "-v", "-f", "-s", LOGROTATE_STATE, LOGROTATE_SNIPPET)
        return r.stdout + r.stderr

    def test_receiver_as_a_collector(self):
        m = self.m
        self.addCleanup(m.systemctl, "stop", RECEIVER_UNIT, check=False)
        since = m.mark(RECEIVER_UNIT)
        m.systemctl("start", RECEIVER_UNIT)

        # Active means listening with its file open (its own notice).
        s = m.show(RECEIVER_UNIT, "ActiveState", "SubState", "MainPID", "StatusText")
        self.assertEqual((s["ActiveState"], s["SubState"]), ("active", "running"), s)
        self.assertEqual(s["StatusText"], "listening on 127.0.0.1:%d" % COLLECTOR_PORT)
        pid = s["MainPID"]
        status = self.proc_status(pid)
        for line in (r"NoNewPrivs:\s+1", r"Seccomp:\s+2", r"CapEff:\s+0+", r"CapBnd:\s+0+"):
            self.assertRegex(status, "(?m)^" + line + "$")
        uid = int(re.search(r"(?m)^Uid:\s+(\d+)", status).group(1))
        self.assertNotEqual(uid, 0)
        # Under the unit's system-call filter the inventory's writer still
        # lowers its thread's priority: the receiving thread comes first.
        stats = m.run("sh", "-c", "cat /proc/%s/task/*/stat" % pid).stdout.splitlines()
        nice = {int(t.split()[0]): int(t.rsplit(")", 1)[1].split()[16]) for t in stats}
        self.assertEqual(nice.pop(int(pid)), 0, stats)
        self.assertIn(10, nice.values(), stats)
        # The dynamic user's logs directory is in /var/log/private, linked
        # from its name; the receiver made the file, 0640.
        logs = m.path(COLLECTOR_LOGS)
        self.assertTrue(os.path.islink(logs))
        self.assertEqual(os.readlink(logs), "private/" + RECEIVER_NAME)
        made = os.stat(m.path(RECEIVER_LOG))
        self.assertEqual((made.st_mode & 0o777, made.st_uid), (0o640, uid))

        # An agent's saved capture, one client a frame, sent paced while
        # logrotate turns the file over.
        frames = [dhcp_discover(bytes.fromhex("02005e%06x" % i), REQUEST_LIST)
                  for i in range(REPLAY_FRAMES)]
        write_pcap(m.path(REPLAY), 1, [(1797400000 + i // 1000, i % 1000 * 1000, f)
                                       for i, f in enumerate(frames)])
        agent = subprocess.Popen(
            ["nsenter", "-t", str(m.pid), "-m", "-n", "-u", "-i", "-p", "/usr/sbin/" + NAME,
             "-q", "-r", REPLAY, "-R", str(REPLAY_RATE), "-s", "127.0.0.1:%d" % COLLECTOR_PORT,
             "-P", "/etc/%s/password" % NAME],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.addCleanup(lambda: agent.poll() is not None or (agent.kill(), agent.wait()))
        # Each turn once its share of the lines is written, so the last one
        # still has a fifth of the replay after it, however busy the
        # machine is.
        rotations = []
        for turn in range(1, ROTATIONS + 1):
            share = turn * REPLAY_FRAMES // (ROTATIONS + 1)
            wait_until(lambda: sum(t.count("\n") for t in self.collector_files().values())
                       >= share, 30, "%d lines before turn %d" % (share, turn))
            rotations.append(self.rotate())
        output, _ = agent.communicate(timeout=60)
        self.assertEqual(agent.returncode, 0, output)
        self.assertEqual(m.show(RECEIVER_UNIT, "MainPID")["MainPID"], pid)

        def all_lines():
            files = self.collector_files()
            count = sum(t.count("\n") for t in files.values())
            return files if count >= REPLAY_FRAMES else None
        files = wait_until(all_lines, 20, "the receiver to write %d lines" % REPLAY_FRAMES)
        # Each report in exactly one line of one file, whole.
        seen = []
        for name, text in files.items():
            self.assertTrue(text == "" or text.endswith("\n"), name)
            for line in text.splitlines():
                report = json.loads(line)
                self.assertEqual(report["status"], "ok", line)
                seen.append(report["source_address"])
        want = [bytes.fromhex("02005e%06x" % i).hex(":").upper() for i in range(REPLAY_FRAMES)]
        self.assertEqual(len(seen), len(want))
        self.assertEqual(sorted(seen), sorted(want))
        # Every forced turn rotated a file that had lines: the current file,
        # yesterday's uncompressed (delaycompress) and the older compressed.
        self.assertEqual(sorted(files), ["reports.jsonl", "reports.jsonl.1"] + [
            "reports.jsonl.%d.gz" % n for n in range(2, ROTATIONS + 1)], rotations)
        for name, text in files.items():
            self.assertNotEqual(text, "", name)
        journal = m.journal(RECEIVER_UNIT, since)
        self.assertEqual(journal.count("Reloaded %s - VELM report receiver." % RECEIVER_UNIT),
                         ROTATIONS, journal)
        self.show_exhibit("logrotate -f, %d times during the replay of %d reports at %d/s; "
                          "the files and their lines" % (ROTATIONS, REPLAY_FRAMES, REPLAY_RATE),
                          "\n".join("%-22s %5d" % (n, t.count("\n")) for n, t in files.items())
                          + "\n%-22s %5d" % ("total", len(seen)))
        self.show_exhibit("logrotate -v -f (the last turn, what it did)", "\n".join(
            l for l in rotations[-1].splitlines()
            if l.startswith(("rotating log", "compressing", "running")) or
            (l.startswith("renaming") and "does not exist" not in l and ".gz to" not in l)))

        # A reload: the same process, the path opened again.
        m.systemctl("reload", RECEIVER_UNIT)
        self.assertEqual(m.show(RECEIVER_UNIT, "ActiveState", "MainPID"),
                         {"ActiveState": "active", "MainPID": pid})

        # The counts, in the status text and the metrics file (each every
        # 15 s).
        text = "%d good, 0 rejected, 0 dropped by the kernel, 1 agent, %d devices" % (
            REPLAY_FRAMES, REPLAY_FRAMES)
        wait_until(lambda: m.show(RECEIVER_UNIT, "StatusText")["StatusText"] == text, 25,
                   "the status text %r" % text)

        def metrics():
            try:
                with open(m.path(COLLECTOR_METRICS)) as f:
                    served = f.read()
            except FileNotFoundError:
                return None
            wanted = 'velm_receiver_reports_total{status="ok"} %d\n' % REPLAY_FRAMES
            return served if wanted in served else None
        served = wait_until(metrics, 25, "the metrics file to count the reports")
        samples = dict(l.rsplit(" ", 1) for l in served.splitlines() if not l.startswith("#"))
        self.assertEqual(samples['velm_receiver_agent_reports_total{agent="127.0.0.1"}'],
                         str(REPLAY_FRAMES))
        for bad in ("bad header", "bad length", "bad checksum"):
            self.assertEqual(samples['velm_receiver_reports_total{status="%s"}' % bad], "0")
        self.assertEqual(samples["velm_receiver_datagrams_dropped_total"], "0")
        self.assertEqual(samples["velm_receiver_devices"], str(REPLAY_FRAMES))
        self.assertEqual(samples['velm_receiver_device_events_total{kind="new device"}'],
                         str(REPLAY_FRAMES))
        self.assertEqual(os.stat(m.path(COLLECTOR_METRICS)).st_mode & 0o777, 0o644)
        self.show_exhibit(COLLECTOR_METRICS, served)

        # The web view of the settings: its /metrics has the same series as
        # the file (a second apart at most), on loopback; the machine's other
        # address is refused (nothing listens there), and so is a method
        # other than GET.
        web = m.run("curl", "-sS", "--max-time", "10", "http://%s/metrics" % WEB).stdout
        web_samples = dict(l.rsplit(" ", 1) for l in web.splitlines() if not l.startswith("#"))
        self.assertEqual(set(web_samples), set(samples))
        self.assertEqual(web_samples['velm_receiver_reports_total{status="ok"}'], str(REPLAY_FRAMES))
        page = m.run("curl", "-sS", "--max-time", "10", "http://%s/devices?limit=1" % WEB).stdout
        self.assertIn("<table class=\"devices\">", page)
        m.run("ip", "addr", "add", OTHER_ADDRESS + "/32", "dev", "lo", check=False)
        other = m.run("curl", "-sS", "--max-time", "10",
                      "http://%s:%s/metrics" % (OTHER_ADDRESS, WEB.split(":")[1]), check=False)
        self.assertEqual(other.returncode, 7, other.stdout + other.stderr)   # connection refused
        post = m.run("curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "-X", "POST",
                     "http://%s/devices" % WEB).stdout
        self.assertEqual(post, "405")
        self.show_exhibit("systemctl status " + RECEIVER_UNIT,
                          m.systemctl("status", RECEIVER_UNIT, "-n", "0", check=False).stdout)
        r = m.run("systemd-analyze", "security", RECEIVER_UNIT, check=False)
        score = re.search(r"Overall exposure level for \S+: (\d+\.\d+)", r.stdout)
        self.assertIsNotNone(score, r.stdout + r.stderr)
        self.assertLessEqual(float(score.group(1)), 1.5, r.stdout)
        self.show_exhibit("systemd-analyze security %s (in the booted systemd)" % RECEIVER_UNIT,
                          "\n".join(l for l in r.stdout.splitlines()
                                    if l.startswith("✗") or "Overall" in l))

        # The inventory the shipped settings keep, in the dynamic user's
        # state directory, as the operator queries it with sqlite3 while the
        # receiver writes: every client one device behind the one agent.
        state = m.path(INVENTORY_DIR)
        self.assertTrue(os.path.islink(state))
        self.assertEqual(os.readlink(state), "private/" + RECEIVER_NAME)
        self.assertEqual(os.stat(m.path(INVENTORY)).st_uid, uid)
        # (docs/inventory.md, "The devices behind one agent")
        query = m.run("sqlite3", INVENTORY,
                      "SELECT p.device, d.hostname, p.vlan, p.relay_address, p.first_seen,"
                      " p.last_seen FROM places AS p JOIN devices AS d ON d.device = p.device"
                      " WHERE p.agent = '127.0.0.1' ORDER BY p.device, p.vlan;").stdout
        self.assertEqual([l.split("|")[0] for l in query.splitlines()], sorted(want))
        self.assertEqual(m.run("sqlite3", INVENTORY, "SELECT count(*) FROM events WHERE kind ="
                               " 'new device'").stdout, "%d\n" % REPLAY_FRAMES)
        self.show_exhibit("sqlite3 %s (the devices behind one agent, the first five of %d)"
                          % (INVENTORY, REPLAY_FRAMES), "\n".join(query.splitlines()[:5]))

        # The orderly stop: its closing line in the journal, success.
        before_stop = m.mark(RECEIVER_UNIT)
        m.systemctl("stop", RECEIVER_UNIT)
        stop_lines = m.journal(RECEIVER_UNIT, before_stop)
        self.assertIn("%s: %d good, 0 rejected" % (RECEIVER_NAME, REPLAY_FRAMES), stop_lines)
        s = m.show(RECEIVER_UNIT, "ActiveState", "Result", "ExecMainStatus")
        self.assertEqual(s, {"ActiveState": "inactive", "Result": "success",
                             "ExecMainStatus": "0"})
        # Exited by itself with status 0 on the SIGTERM: systemd says
        # nothing of a main process that was killed or failed.
        self.assertIn("%s: Deactivated successfully." % RECEIVER_UNIT, stop_lines)
        self.assertFalse([l for l in stop_lines if "Main process exited" in l], stop_lines)
        self.assertFalse(os.path.exists(m.path(os.path.dirname(COLLECTOR_METRICS))))

        # The snippet on a stopped receiver: the file turned over, the
        # receiver not started by the reload, no new file made for it.
        self.assertNotEqual(self.collector_files()["reports.jsonl"], "")
        stopped_turn = self.rotate()
        self.assertIn("running postrotate script", stopped_turn)
        time.sleep(1)
        self.assertEqual(m.show(RECEIVER_UNIT, "ActiveState")["ActiveState"], "inactive")
        after = self.collector_files()
        self.assertNotIn("reports.jsonl", after)
        self.assertEqual(sum(t.count("\n") for t in after.values()), REPLAY_FRAMES)
        self.show_exhibit("journal of the receiver", "\n".join(
            m.journal(RECEIVER_UNIT, since, short=True)))

    def test_systemd_networkd_is_named_by_the_collector(self):
        """systemd-networkd, a unit of this systemd, asks for an address on a
        veth end of the test's (no server answers: its discovers are what
        is watched); an agent, a transient unit watching the other end,
        reports them to the package's receiver, whose inventory names the
        device by the shipped rules "Linux", "systemd-networkd"."""
        m = self.m
        for cmd in (["ip", "link", "add", NETWORKD_AGENT_IF, "type", "veth", "peer", "name",
                     NETWORKD_IF],
                    ["ip", "link", "set", NETWORKD_AGENT_IF, "up"],
                    ["ip", "link", "set", NETWORKD_IF, "up"]):
            m.run(*cmd)
        self.addCleanup(m.run, "ip", "link", "del", NETWORKD_AGENT_IF, check=False)
        mac = m.run("cat", "/sys/class/net/%s/address" % NETWORKD_IF).stdout.strip().upper()
        self.addCleanup(m.systemctl, "stop", RECEIVER_UNIT, check=False)
        m.systemctl("start", RECEIVER_UNIT)
        # Active once it watches the link (Type=notify: its ready notice).
        self.addCleanup(m.systemctl, "stop", NETWORKD_AGENT_UNIT, check=False)
        m.run("systemd-run", "--unit=" + NETWORKD_AGENT_UNIT, "-p", "Type=notify", "--",
              "/usr/sbin/" + NAME, "-i", NETWORKD_AGENT_IF, "-s", "127.0.0.1:%d" % COLLECTOR_PORT,
              "-P", "/etc/%s/password" % NAME)
        # networkd's own file, in this systemd's /run: that link alone.
        network = m.path("/run/systemd/network/10-velm-test.network")
        os.makedirs(os.path.dirname(network), exist_ok=True)
        with open(network, "w") as f:
            f.write("[Match]\nName=%s\n\n[Network]\nDHCP=ipv4\nLinkLocalAddressing=no\n"
                    "IPv6AcceptRA=no\n" % NETWORKD_IF)
        self.addCleanup(os.remove, network)
        self.addCleanup(m.systemctl, "stop", "systemd-networkd.service",
                        "systemd-networkd.socket", check=False)
        m.systemctl("start", "systemd-networkd.service")

        def named():
            r = m.run("sqlite3", INVENTORY, "SELECT class, class_detail, class_evidence FROM"
                      " devices WHERE device = '%s'" % mac, check=False)
            return r.stdout.strip() if r.stdout.startswith("Linux|systemd-networkd|") else None
        row = wait_until(named, 60, "the collector to name systemd-networkd's device %s" % mac)
        # The evidence: a shipped rule on its fingerprint; a veth's address
        # is locally administered, so no maker.
        self.assertRegex(row, r"^Linux\|systemd-networkd\|/usr/share/%s/identification\.rules:"
                         r"\d+: fingerprint4 = \"[0-9, ]+\".*; maker locally administered$"
                         % re.escape(RECEIVER_NAME))
        self.show_exhibit("sqlite3 %s: systemd-networkd's device (%s)" % (INVENTORY, mac), row)

    def test_receiver_writes_a_postgresql_inventory_with_its_password_file_as_a_credential(self):
        """The unit with -D postgresql://role@127.0.0.1 in its settings and the
        drop-in of docs/inventory-postgresql.md loading
        /etc/velm-report-receiver/pgpass: libpq reads the password from the
        credentials directory (PGPASSFILE of the unit), the devices reach a
        server of the test's own (SCRAM, in the machine's network
        namespace), and no password shows in the command line or the
        journal."""
        m = self.m
        secret = secrets.token_hex(12)
        pg = pgserver.PostgreSQL(password_roles=["velm_receiver"], tcp_port=PG_PORT,
                                 netns_of=m.pid)
        self.addCleanup(pg.close)
        for sql in ("CREATE ROLE velm_receiver LOGIN PASSWORD '%s'" % secret,
                    "GRANT CREATE ON SCHEMA public TO velm_receiver"):
            pg.admin(sql)
        settings = m.path("/etc/default/" + RECEIVER_NAME)
        with open(settings) as f:
            shipped = f.read()
        dropin = m.path("/etc/systemd/system/%s.d/pgpass.conf" % RECEIVER_UNIT)

        def restore():
            m.systemctl("stop", RECEIVER_UNIT, check=False)
            with open(settings, "w") as f:
                f.write(shipped)
            if os.path.exists(dropin):
                os.remove(dropin)
            m.systemctl("daemon-reload")
        self.addCleanup(restore)
        pgpass = "/etc/%s/pgpass" % RECEIVER_NAME
        with open(m.path(pgpass), "w") as f:
            f.write("127.0.0.1:%d:velm:velm_receiver:%s\n" % (PG_PORT, secret))
        os.chmod(m.path(pgpass), 0o600)
        self.addCleanup(os.remove, m.path(pgpass))
        os.makedirs(os.path.dirname(dropin), exist_ok=True)
        with open(dropin, "w") as f:
            f.write("[Service]\nLoadCredential=pgpass:%s\n" % pgpass)
        with open(settings, "w") as f:
            f.write('VELM_RECEIVER_OPTS="-l 127.0.0.1:%d -j -D postgresql://velm_receiver@127.0.0.1'
                    ':%d/velm?sslmode=disable"\n' % (COLLECTOR_PORT, PG_PORT))
        m.systemctl("daemon-reload")
        since = m.mark(RECEIVER_UNIT)
        m.systemctl("start", RECEIVER_UNIT)
        s = m.show(RECEIVER_UNIT, "ActiveState", "MainPID")
        self.assertEqual(s["ActiveState"], "active", m.journal(RECEIVER_UNIT, since))

        devices = 20
        frames = [dhcp_discover(bytes.fromhex("02005f%06x" % i), REQUEST_LIST)
                  for i in range(devices)]
        write_pcap(m.path(REPLAY), 1, [(1797400000, i * 1000, f) for i, f in enumerate(frames)])
        m.run("/usr/sbin/" + NAME, "-q", "-r", REPLAY, "-s", "127.0.0.1:%d" % COLLECTOR_PORT,
              "-P", "/etc/%s/password" % NAME)
        wait_until(lambda: pg.psql("SELECT count(*) FROM devices") == [[str(devices)]], 30,
                   "the devices in PostgreSQL")
        self.assertEqual(pg.psql("SELECT DISTINCT usename, application_name FROM pg_stat_activity"
                                 " WHERE usename = 'velm_receiver'"),
                         [["velm_receiver", "velm-report-receiver"]])
        with open(m.path("/proc/%s/cmdline" % s["MainPID"]), "rb") as f:
            self.assertNotIn(secret.encode(), f.read())
        m.systemctl("stop", RECEIVER_UNIT)
        said = m.journal(RECEIVER_UNIT, since)
        self.assertFalse([l for l in said if secret in l], said)
        self.assertTrue([l for l in said if "inventory: %d devices" % devices in l], said)
        self.show_exhibit("The receiver's unit into PostgreSQL, its password a credential",
                          "\n".join(said[-4:]))

    def test_install_reloads_systemd_and_starts_nothing(self):
        # What the install in the class's set-up did, before any test ran.
        self.assertTrue(self.install["reloaded"], self.install)
        self.assertEqual(self.install["units"], "", self.install)
        self.assertFalse(self.install["run"], self.install)   # no console either
        # The receiver's unit is known, not enabled and not started.
        self.assertEqual(self.install["receiver"], {"ActiveState": "inactive",
                                                    "UnitFileState": "disabled"})
        self.show_exhibit("dpkg -i", self.install["output"])

    def agents(self):
        """The machine's processes that run the agent's program: {pid: exe}."""
        r = self.m.run("sh", "-c", 'for p in /proc/[0-9]*; do echo "${p#/proc/} $(readlink '
                       '$p/exe)"; done', check=False)
        found = {}
        for line in r.stdout.splitlines():
            pid, _, exe = line.partition(" ")
            if exe.startswith("/usr/sbin/" + NAME):
                found[pid] = exe
        return found

    def stop_of(self, messages, service, closing):
        """Where an orderly stop of service ends in messages (systemd's and
        the units' lines in order): its closing line between systemd's
        "Stopping" and "Deactivated successfully" of that service."""
        begin = messages.index("Stopping %s - VELM DHCP profiler agent on %s..."
                               % (service, service.split("@")[1][:-len(".service")]))
        end = messages.index("%s: Deactivated successfully." % service, begin)
        self.assertIn(closing, messages[begin:end], messages)
        return end

    def receiver_stop_of(self, messages, closing):
        """Where an orderly stop of the receiver ends in messages: its
        closing line before systemd's "Deactivated successfully", with no
        start of the receiver in between. (The journal may put the line
        before systemd's "Stopping", which it gets by another way.)"""
        begin = messages.index("Stopping %s - VELM report receiver..." % RECEIVER_UNIT)
        end = messages.index("%s: Deactivated successfully." % RECEIVER_UNIT, begin)
        said = [n for n, l in enumerate(messages[:end]) if l == closing]
        self.assertTrue(said, messages)
        self.assertFalse([l for l in messages[said[-1]:end] if l.startswith(
            ("Started %s" % RECEIVER_UNIT, "Starting %s" % RECEIVER_UNIT))], messages)
        return end

    def test_upgrade_restarts_and_removal_stops_every_agent_and_purge_leaves_nothing(self):
        m = self.m
        running = [IFNAME, "lo"]          # velm0 enabled, lo only started
        stopped = PEER                   # enabled, not started
        instances = running + [stopped]
        service = lambda i: "%s@%s.service" % (NAME, i)   # noqa: E731
        socket = lambda i: "%s@%s.socket" % (NAME, i)     # noqa: E731
        units = [u(i) for i in instances for u in (service, socket)]

        def reinstall(deb=None):
            for i in instances:
                m.systemctl("stop", service(i), socket(i), check=False)
                m.systemctl("disable", service(i), check=False)
            m.systemctl("disable", "--now", RECEIVER_UNIT, check=False)
            m.run("dpkg", "--no-triggers", "--purge", NAME, check=False)
            self.install_package(deb)
        self.addCleanup(reinstall)

        # The older package first, which dpkg must take for an older version.
        self.assertEqual(subprocess.run(["dpkg", "--compare-versions", self.older_version, "lt",
                                         self.version]).returncode, 0,
                         (self.older_version, self.version))
        reinstall(self.older_deb)
        self.assertEqual(m.run("dpkg-query", "-W", "-f=${Version}", NAME).stdout,
                         self.older_version)
        m.systemctl("enable", "--now", service(IFNAME))
        m.systemctl("start", service("lo"))
        m.systemctl("enable", service(stopped))
        # The receiver runs, enabled, and has written its file.
        m.systemctl("enable", "--now", RECEIVER_UNIT)
        units.append(RECEIVER_UNIT)
        show = ("ActiveState", "SubState", "MainPID", "Result", "ExecMainStatus",
                "ActiveEnterTimestampMonotonic", "NeedDaemonReload", "UnitFileState")
        before = {u: m.show(u, *show) for u in units}
        for i in running:
            self.assertEqual(before[service(i)]["ActiveState"], "active", i)
            self.assertEqual(before[socket(i)]["ActiveState"], "active", i)
        self.assertEqual(before[service(stopped)]["ActiveState"], "inactive")
        self.assertEqual(self.agents(), {before[service(i)]["MainPID"]: "/usr/sbin/" + NAME
                                         for i in running})

        # The running receiver's inventory as an older receiver left it
        # (schema version 1, without the indexes version 2 adds): the new
        # program upgrades it when the upgrade restarts it.
        m.run("sqlite3", INVENTORY, "DROP INDEX events_time; DROP INDEX events_device; DROP INDEX"
              " devices_last_seen; DROP INDEX fingerprints_fingerprint; DROP INDEX"
              " places_agent_vlan; PRAGMA user_version = 1;")

        # Upgrade to this build: the old program file is replaced while the
        # agents run. dpkg says so as it unpacks, and logs the upgrade from
        # one version to the other.
        mark = m.mark(units)
        log_mark = len(m.run("cat", "/var/log/dpkg.log").stdout.splitlines())
        r = m.run("dpkg", "--no-triggers", "-i", self.deb, timeout=120)
        upgrade_output = r.stdout + r.stderr
        upgrade_lines = m.journal(units, mark, short=True)
        upgrade_messages = m.journal(units, mark)
        after = {u: m.show(u, *show) for u in units}
        version = m.run("dpkg-query", "-W", "-f=${Version}", NAME).stdout
        self.assertEqual(version, self.version)
        self.assertIn("Unpacking %s (%s) over (%s) ..." % (NAME, self.version, self.older_version),
                      upgrade_output)
        arch = m.run("dpkg", "--print-architecture").stdout.strip()
        dpkg_log = m.run("cat", "/var/log/dpkg.log").stdout.splitlines()[log_mark:]
        self.assertEqual([l.split(" ", 2)[2] for l in dpkg_log if " upgrade " in l],
                         ["upgrade %s:%s %s %s" % (NAME, arch, self.older_version, self.version)],
                         dpkg_log)
        for i in running:
            old, new = before[service(i)], after[service(i)]
            self.assertEqual(new["ActiveState"], "active", (i, new))
            self.assertNotEqual(new["MainPID"], old["MainPID"], i)
            self.assertEqual(new["NeedDaemonReload"], "no", i)
            # The old agent was stopped through its console: its closing
            # line, status 0, then the new one started.
            closing = "%s terminating, processed 0 frames" % NAME
            stopped_at = self.stop_of(upgrade_messages, service(i), closing)
            started_at = [n for n, l in enumerate(upgrade_messages)
                          if l.startswith("Started %s " % service(i))]
            self.assertEqual(len(started_at), 1, upgrade_lines)
            self.assertLess(stopped_at, started_at[0], upgrade_lines)
            # The console stayed up through it, the enablement as it was.
            self.assertEqual(after[socket(i)]["ActiveState"], "active", i)
            self.assertEqual(after[socket(i)]["ActiveEnterTimestampMonotonic"],
                             before[socket(i)]["ActiveEnterTimestampMonotonic"], i)
        for u in units:
            self.assertEqual(after[u]["UnitFileState"], before[u]["UnitFileState"], u)
        self.assertEqual(after[service(IFNAME)]["UnitFileState"], "enabled")
        self.assertEqual(after[service(stopped)]["UnitFileState"], "enabled")
        self.assertEqual(after[service(stopped)]["ActiveState"], "inactive")
        self.assertEqual(after[socket(stopped)]["ActiveState"], "inactive")
        # The running programs are the new file, not the deleted old one.
        self.assertEqual(self.agents(), {after[service(i)]["MainPID"]: "/usr/sbin/" + NAME
                                         for i in running})
        self.assertEqual(sum(l == closing for l in upgrade_messages), len(running))
        # The receiver likewise: its closing line, then a new process.
        old, new = before[RECEIVER_UNIT], after[RECEIVER_UNIT]
        self.assertEqual(new["ActiveState"], "active", new)
        self.assertNotEqual(new["MainPID"], old["MainPID"])
        receiver_closing = "%s: 0 good, 0 rejected" % RECEIVER_NAME
        stopped_at = self.receiver_stop_of(upgrade_messages, receiver_closing)
        started_at = upgrade_messages.index("Started %s - VELM report receiver." % RECEIVER_UNIT)
        self.assertLess(stopped_at, started_at, upgrade_lines)
        self.assertEqual(new["UnitFileState"], "enabled")
        self.assertEqual(m.run("sqlite3", INVENTORY, "PRAGMA user_version; SELECT name FROM"
                               " sqlite_master WHERE name = 'events_time';").stdout,
                         "2\nevents_time\n")

        # Removal: every agent through its console, then its socket, before
        # the files go.
        mark = m.mark(units)
        pids = {i: after[service(i)]["MainPID"] for i in running}
        r = m.run("dpkg", "--no-triggers", "-r", NAME, timeout=120)
        remove_output = r.stdout + r.stderr
        remove_lines = m.journal(units, mark, short=True)
        remove_messages = m.journal(units, mark)
        for i in running:
            stopped_at = self.stop_of(remove_messages, service(i), closing)
            socket_closed = remove_messages.index("%s: Deactivated successfully." % socket(i))
            self.assertLess(stopped_at, socket_closed, remove_lines)
            # (The units are gone from systemd once the postrm reloaded it,
            # so their journal says how they ended: success is an exit with
            # status 0 after the stop command, anything else a failure.)
            self.assertFalse([l for l in remove_messages if "Failed" in l or "status=" in l],
                             remove_lines)
            self.assertEqual(pids[i], after[service(i)]["MainPID"])
        self.assertEqual(sum(l == closing for l in remove_messages), len(running))
        self.assertEqual(self.agents(), {})
        self.receiver_stop_of(remove_messages, receiver_closing)
        self.assertNotEqual(m.run("test", "-e", "/proc/" + after[RECEIVER_UNIT]["MainPID"],
                                  check=False).returncode, 0)
        self.assertFalse(os.path.exists(m.path("/run/" + NAME)))
        left = m.systemctl("list-units", "--all", "--plain", "--no-legend", "--full",
                           NAME + "@*").stdout
        self.assertNotRegex(left, r"\b(active|activating|deactivating|reloading)\b", left)
        self.assertFalse(os.path.exists(m.path("/usr/sbin/" + NAME)))
        # The operator's files stay until the purge, and so do the
        # receiver's lines.
        self.assertTrue(os.path.exists(m.path("/etc/%s/password" % NAME)))
        self.assertTrue(os.path.exists(m.path("/etc/%s/password" % RECEIVER_NAME)))
        self.assertTrue(os.path.exists(m.path(RECEIVER_LOG)))
        self.assertTrue(os.path.exists(m.path("/var/log/private/" + RECEIVER_NAME)))
        links = m.run("find", "/etc/systemd/system", "-name", NAME + "@*").stdout
        self.assertIn("multi-user.target.wants/%s" % service(IFNAME), links)
        self.assertIn("sockets.target.wants/%s" % socket(stopped), links)
        self.assertIn("multi-user.target.wants/" + RECEIVER_UNIT,
                      m.run("find", "/etc/systemd/system", "-name", RECEIVER_UNIT).stdout)

        # Purge: nothing of the package is left, but for the journal and
        # the test's own files (the packages and its drop-in in /run).
        r = m.run("dpkg", "--no-triggers", "--purge", NAME, timeout=120)
        purge_output = r.stdout + r.stderr
        r = m.run("find", "/etc", "/run", "/usr", "/var", "-xdev", "(", "-path", "/run/velm-test",
                  "-o", "-path", "/run/systemd/system/%s@.service.d" % NAME, ")", "-prune",
                  "-o", "(", "-name", "*%s*" % NAME, "-o", "-name", "*%s*" % RECEIVER_NAME, ")",
                  "-print", check=False)
        self.assertEqual(r.stdout, "", r.stdout + r.stderr)
        self.assertEqual(m.run("dpkg-query", "-W", NAME, check=False).returncode, 1)

        for title, text in (
                ("dpkg -i of %s (upgrade from %s)" % (self.version, self.older_version),
                 upgrade_output),
                ("dpkg's log of the upgrade", "\n".join(dpkg_log)),
                ("journal of the upgrade", "\n".join(upgrade_lines)),
                ("dpkg -r", remove_output),
                ("journal of the removal", "\n".join(remove_lines)),
                ("dpkg --purge", purge_output),
                ("left under /etc /run /usr /var after the purge (find -name '*%s*' -o -name "
                 "'*%s*')" % (NAME, RECEIVER_NAME),
                 r.stdout or "(nothing)")):
            self.show_exhibit(title, text)


if __name__ == "__main__":
    unittest.main(verbosity=2)
