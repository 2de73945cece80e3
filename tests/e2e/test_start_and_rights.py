#!/usr/bin/env python3
"""The agent's start, its console on any kind of standard input, and the
rights it keeps once it runs.

Each test makes a capture namespace, where the agent runs on one end of a
veth pair and a UDP socket of the test on 127.0.0.1 takes its reports, and a
peer namespace, from whose end of the pair the test sends DHCP requests as
raw Ethernet frames. Every report is checked against the frame that was sent,
byte for byte, with its length and keyed checksum.

What is checked:
  - a start that cannot capture (no such interface, an interface that is
    down, no right to capture, an unknown -Z user, an unreadable -P file)
    ends at once with one line on standard error and status 255, also with
    -d, and leaves no agent behind;
  - an interface that goes away ends the agent with status 255 and a line
    that says so; one that goes down and up again does not;
  - the capture opens without the system's service names;
  - standard input that is /dev/null, closed or a regular file is a console
    the agent copes with;
  - once running, the agent has no capability, no-new-privileges, a
    system-call filter, and the ids of the user it runs as (nobody, or the
    user of -Z), and still captures, forwards and answers its console;
  - without root, CAP_NET_RAW alone is enough;
  - -P takes the password from the first line of a file, and the last of -p
    and -P wins.

Needs root. Traffic stays inside the test's namespaces.
"""
import contextlib
import ctypes
import os
import pwd
import re
import select
import shlex
import signal
import socket
import struct
import subprocess
import time
import unittest

from lab import (AGENT, VERSION, crc32p, ip, Lab, require, wait_until)

AGENT_PATH = os.path.abspath(AGENT)
AGENT_COMM = os.path.basename(AGENT_PATH)[:15]   # the name the kernel keeps
PROGRAM = "velm-dhcp-profiler-agent"
BANNER = ["DHCP profiler agent for VELM, version " + VERSION,
          "Captures DHCP requests and forwards their fingerprints to a VELM server."]
STATS = re.compile(r"^velm-dhcp-profiler-agent statistics: processed (\d+) frames$")
DONE = re.compile(r"^velm-dhcp-profiler-agent terminating, processed (\d+) frames$")
PASSWORD = "start-and-rights-pw"
PRL = [1, 3, 6, 12, 15, 28, 42, 121]
CLIENT_MAC = bytes([0x02, 0x00, 0x5E, 0x10, 0x20, 0x30])

# The user nobody without any capability, and with CAP_NET_RAW only.
AS_NOBODY = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
             "--inh-caps=-all", "--bounding-set=-all"]
AS_NOBODY_WITH_NET_RAW = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                          "--inh-caps=-all,+net_raw", "--ambient-caps=-all,+net_raw",
                          "--bounding-set=-all,+net_raw"]

CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)


def _setns(fd):
    if _libc.setns(fd, CLONE_NEWNET) != 0:
        err = ctypes.get_errno()
        raise OSError(err, "setns: %s" % os.strerror(err))


def socket_in(ns, family, kind, proto=0, address=None):
    """A socket made, and bound to address, inside the network namespace ns.
    Only this thread enters the namespace, and only for the call."""
    here = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
    there = os.open("/run/netns/" + ns, os.O_RDONLY)
    try:
        _setns(there)
        try:
            s = socket.socket(family, kind, proto)
            if address is not None:
                s.bind(address)
            return s
        finally:
            _setns(here)
    finally:
        os.close(here)
        os.close(there)


def ip_checksum(header):
    total = sum(struct.unpack("!%dH" % (len(header) // 2), header))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def dhcp_frame(xid):
    """A broadcast DHCPDISCOVER from port 68 to 67 in an Ethernet frame, its
    transaction id xid."""
    msg = bytearray(236)
    msg[0:4] = bytes([1, 1, 6, 0])
    msg[4:8] = struct.pack("!I", xid)
    msg[10:12] = b"\x80\x00"                     # broadcast flag
    msg[28:34] = CLIENT_MAC
    msg += bytes([99, 130, 83, 99, 53, 1, 1, 55, len(PRL)]) + bytes(PRL) + bytes([255])
    udp = struct.pack("!HHHH", 68, 67, 8 + len(msg), 0) + msg
    header = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), xid & 0xFFFF, 0, 64, 17, 0,
                         bytes(4), b"\xff" * 4)
    header = header[:10] + struct.pack("!H", ip_checksum(header)) + header[12:]
    return b"\xff" * 6 + CLIENT_MAC + b"\x08\x00" + header + udp


def xid_of(frame):
    return struct.unpack("!I", frame[14 + 20 + 8 + 4:14 + 20 + 8 + 8])[0]


def proc_status(pid):
    with open("/proc/%d/status" % pid) as f:
        return dict((k, v.strip()) for k, v in
                    (line.split(":", 1) for line in f if ":" in line))


class Rig:
    """The capture namespace with its end of a veth pair (ifname) and the
    report socket on 127.0.0.1 (port), and the peer namespace whose end sends
    the frames."""

    _xid = 0x5A000000

    def __init__(self, lab):
        self.lab = lab
        self.cap = lab.netns("cap")
        self.peer = lab.netns("peer")
        self.ifname, self.peer_if = lab.veth(self.cap, self.peer, "a", "b")
        self.reports = socket_in(self.cap, socket.AF_INET, socket.SOCK_DGRAM,
                                 address=("127.0.0.1", 0))
        self.port = self.reports.getsockname()[1]
        self.tx = socket_in(self.peer, socket.AF_PACKET, socket.SOCK_RAW,
                            address=(self.peer_if, 0))
        self.sent = {}
        self.agents = []

    @contextlib.contextmanager
    def case(self):
        """One agent's case among several: it starts with no report waiting,
        and ends with no agent of it still running, even when it fails."""
        self.drain()
        try:
            yield
        finally:
            for a in self.agents:
                a.stop()
            self.agents.clear()

    def close(self):
        self.reports.close()
        self.tx.close()

    def send(self):
        Rig._xid += 1
        frame = dhcp_frame(Rig._xid)
        self.sent[Rig._xid] = frame
        self.tx.send(frame)

    def recv(self, timeout):
        r, _, _ = select.select([self.reports], [], [], timeout)
        return self.reports.recv(4096) if r else None

    def send_until_reported(self, timeout=15):
        """Sends a frame every 100 ms until a report arrives, which it
        returns; None after timeout seconds."""
        def one():
            self.send()
            return self.recv(0.1)
        try:
            return wait_until(one, timeout, "a report")
        except AssertionError:
            return None

    def drain(self):
        """The reports already waiting on the socket."""
        out = []
        while True:
            got = self.recv(0)
            if got is None:
                return out
            out.append(got)

    def agent(self, args, prefix=(), stdin=False, name="agent"):
        """The agent capturing on ifname and reporting to port, run in the
        capture namespace behind prefix (which must exec it in place, so the
        process is the agent)."""
        a = self.lab.start(name, self.cap, list(prefix) + [AGENT_PATH] + [
            "-i", self.ifname, "-s", "127.0.0.1:%d" % self.port] + list(args), stdin=stdin)
        self.agents.append(a)
        return a

    def run_to_end(self, args, prefix=()):
        """The agent run to its end in the capture namespace (it is expected
        to refuse to start); returns the finished process."""
        return subprocess.run(["ip", "netns", "exec", self.cap] + list(prefix) + [AGENT_PATH]
                              + list(args), stdin=subprocess.DEVNULL, capture_output=True,
                              text=True, timeout=20)

    def pids(self):
        r = subprocess.run(["ip", "netns", "pids", self.cap], capture_output=True, text=True,
                           timeout=10, check=True)
        return r.stdout.split()


class StartAndRights(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require(("ip", "setpriv", "unshare", "mount", "sh"), (AGENT_PATH,))

    def rig(self):
        lab = Lab()
        self.addCleanup(lab.close)
        rig = Rig(lab)
        self.addCleanup(rig.close)
        self.addCleanup(self._transcripts_on_failure, lab)
        return rig

    def _transcripts_on_failure(self, lab):
        """Shows what the lab's processes wrote when this test, or a case of
        it, has failed."""
        result = getattr(self._outcome, "result", None)
        failed = (getattr(result, "failures", []) or []) + (getattr(result, "errors", []) or [])
        if any(getattr(test, "test_case", test) is self for test, _ in failed):
            print("\n" + lab.transcripts())

    # --- checks -------------------------------------------------------------

    def check_report(self, rig, report, password):
        """A report with the right header and keyed checksum, carrying one of
        the frames sent, byte for byte."""
        self.assertIsNotNone(report, "no report arrived")
        self.assertEqual(report[0:2], b"\x01\x05")
        self.assertEqual(struct.unpack("!H", report[2:4])[0], len(report) - 8)
        self.assertEqual(struct.unpack("!I", report[4:8])[0],
                         crc32p(report[:4] + bytes(4) + report[8:], password),
                         "checksum keyed with %r" % password)
        frame = report[8:]
        self.assertGreaterEqual(len(frame), 14 + 20 + 8 + 8)
        self.assertEqual(frame, rig.sent.get(xid_of(frame)), "the frame in the report")

    def check_refused(self, r, why):
        """Status 255, nothing on standard output (-q), and on standard error
        exactly one line: the program's name and a reason matching why."""
        self.assertEqual(r.returncode, 255, r.stderr)
        self.assertEqual(r.stdout, "")
        self.assertRegex(r.stderr, r"\A%s: %s\n\Z" % (PROGRAM, why))

    def check_confined(self, pid, user, started_as_root):
        """The running agent's rights: the ids of user, no capability,
        no-new-privileges, a system-call filter. Only a process started as
        root can empty its bounding set (that takes CAP_SETPCAP); without
        root, no-new-privileges keeps what is left there out of reach."""
        st = proc_status(pid)
        self.assertEqual(st["Name"], AGENT_COMM, "the process looked at is the agent")
        sets = ["CapInh", "CapPrm", "CapEff", "CapAmb"] + (["CapBnd"] if started_as_root else [])
        for key in sets:
            self.assertEqual(int(st[key], 16), 0, "%s: %s" % (key, st[key]))
        self.assertEqual(st["NoNewPrivs"], "1")
        self.assertEqual(st["Seccomp"], "2")
        pw = pwd.getpwnam(user)
        self.assertEqual(st["Uid"].split(), [str(pw.pw_uid)] * 4)
        self.assertEqual(st["Gid"].split(), [str(pw.pw_gid)] * 4)
        if pw.pw_uid != 0:
            self.assertEqual(st["Groups"], "")

    def run_with_console(self, rig, args, password, prefix=(), user=None):
        """The agent with its console on a pipe (started as root unless
        prefix is given): its first report, its rights (when user is given),
        s and q on the console. At the end, every frame it counted was
        forwarded and checked, and its output is the banner, one statistics
        line and the closing line."""
        agent = rig.agent(args, prefix, stdin=True)
        reports = [rig.send_until_reported()]
        self.check_report(rig, reports[0], password)
        if user is not None:
            self.check_confined(agent.popen.pid, user, not prefix)
        agent.write("s\n")
        seen = int(agent.wait_line(STATS.pattern, 10).group(1))
        agent.write("q\n")
        self.assertEqual(agent.finish(10), 0, "the agent's exit status after q")
        # Reports leave at the end of every pass, so all of them are waiting.
        reports += rig.drain()
        for r in reports:
            self.check_report(rig, r, password)
        out = agent.lines()
        self.assertEqual(out[:2], BANNER)
        self.assertEqual(len(out), 4, out)
        self.assertRegex(out[2], STATS)
        self.assertLessEqual(seen, len(reports))
        self.assertEqual(out[3], "velm-dhcp-profiler-agent terminating, processed %d frames"
                         % len(reports))
        self.assertEqual(agent.lines("err"), [])

    # --- start --------------------------------------------------------------

    def test_a_start_that_cannot_capture_ends_at_once_with_255(self):
        rig = self.rig()
        missing = rig.lab.ifname("x")
        down, down_peer = rig.lab.ifname("d"), rig.lab.ifname("e")
        ip("-n", rig.cap, "link", "add", "name", down, "type", "veth", "peer", "name", down_peer)
        no_user = "velm-no-such-user"
        with self.assertRaises(KeyError):
            pwd.getpwnam(no_user)
        cases = [
            ("no such interface", (), ["-i", missing],
             r"cannot open the capture on '%s': no such interface \(.+\)" % missing),
            ("interface down", (), ["-i", down],
             r"cannot open the capture on '%s': the interface is down" % down),
            ("no right to capture", AS_NOBODY, ["-i", rig.ifname],
             r"cannot open the capture on '%s': the capture needs root or CAP_NET_RAW"
             % rig.ifname),
            # The user is looked up first: the missing interface is not what
            # it complains about.
            ("unknown user", (), ["-Z", no_user, "-i", missing],
             r"unknown user '%s' \(-Z names a user of /etc/passwd\)" % no_user),
            ("unknown user, interface up", (), ["-Z", no_user, "-i", rig.ifname],
             r"unknown user '%s' \(-Z names a user of /etc/passwd\)" % no_user),
        ]
        for what, prefix, args, why in cases:
            for detach in ([], ["-d"]):
                with self.subTest(what, detach=bool(detach)):
                    r = rig.run_to_end(detach + ["-q"] + args, prefix)
                    self.check_refused(r, why)
                    self.assertEqual(rig.pids(), [], "processes left in the capture namespace")

    def test_password_file(self):
        rig = self.rig()

        def file(name, content):
            path = rig.lab.path(name)
            with open(path, "wb") as f:
                f.write(content)
            return path

        lf = file("lf", b"  pass word\twith blanks  \nsecond line\n")
        crlf = file("crlf", b"pw-crlf\r\nsecond line\r\n")
        bare = file("bare", b"pw-without-line-end")
        good = [
            ("LF", ["-P", lf], "  pass word\twith blanks  ", "second line"),
            ("CRLF", ["-P", crlf], "pw-crlf", "pw-crlf\r"),
            ("no line end", ["-P", bare], "pw-without-line-end", PASSWORD),
            ("-p then -P", ["-p", PASSWORD, "-P", crlf], "pw-crlf", PASSWORD),
            ("-P then -p", ["-P", crlf, "-p", PASSWORD], PASSWORD, "pw-crlf"),
        ]
        for what, args, password, other in good:
            with self.subTest(what), rig.case():
                agent = rig.agent(["-q"] + args, stdin=True)
                report = rig.send_until_reported()
                self.check_report(rig, report, password)
                # The checksum tells the password used from the other one.
                self.assertNotEqual(struct.unpack("!I", report[4:8])[0],
                                    crc32p(report[:4] + bytes(4) + report[8:], other))
                agent.write("q\n")
                self.assertEqual(agent.finish(10), 0)
                self.assertEqual(agent.lines("err"), [])

        bad = [
            ("empty file", file("empty", b"")),
            ("empty first line", file("emptyline", b"\nsecond line\n")),
            ("empty first line, CRLF", file("emptycrlf", b"\r\nsecond line\r\n")),
            ("missing file", rig.lab.path("no-such-file")),
            # Files whose first line never ends are refused at once, not read
            # into memory until the system ends the agent.
            ("endless zero bytes", "/dev/zero", "its first line holds a zero byte"),
            ("one byte too long", file("toolong", b"k" * 1025 + b"\n"),
             "its first line is longer than 1024 bytes"),
            ("a zero byte inside", file("zerobyte", b"abc\0def\n"),
             "its first line holds a zero byte"),
        ]
        for what, path, *why in bad:
            with self.subTest(what):
                r = rig.run_to_end(["-q", "-i", rig.ifname, "-P", path])
                self.check_refused(r, r"cannot read a password from '%s': %s"
                                   % (re.escape(path), why[0] if why else ".+"))
                self.assertEqual(rig.pids(), [])

    # --- the interface under a running agent --------------------------------

    def test_an_interface_that_is_gone_ends_the_agent(self):
        rig = self.rig()
        agent = rig.agent(["-q", "-p", PASSWORD], stdin=True)
        self.check_report(rig, rig.send_until_reported(), PASSWORD)
        ip("-n", rig.cap, "link", "del", rig.ifname)
        self.assertEqual(agent.finish(10), 255)
        self.assertEqual(agent.lines("err"),
                         ["velm-dhcp-profiler-agent: the interface '%s' is gone" % rig.ifname])
        self.assertEqual(agent.lines(), [])

    def test_an_interface_down_and_up_again_keeps_the_agent_capturing(self):
        rig = self.rig()
        agent = rig.agent(["-p", PASSWORD], stdin=True)
        reports = [rig.send_until_reported()]
        self.check_report(rig, reports[0], PASSWORD)
        ip("-n", rig.cap, "link", "set", rig.ifname, "down")
        # Nothing shows when the capture has seen the link go: the link stays
        # down over a few passes of the agent's loop (one at least every
        # 100 ms).
        time.sleep(0.5)
        self.assertIsNone(agent.popen.poll(), "the agent ended while its link was down:\n"
                          + agent.transcript())
        ip("-n", rig.cap, "link", "set", rig.ifname, "up")
        after = rig.send_until_reported()
        self.assertIsNotNone(after, "no report once the link was up again")
        self.check_report(rig, after, PASSWORD)
        reports.append(after)
        agent.write("q\n")
        self.assertEqual(agent.finish(10), 0)
        reports += rig.drain()
        for r in reports:
            self.check_report(rig, r, PASSWORD)
        self.assertEqual(agent.lines(), BANNER + ["velm-dhcp-profiler-agent terminating, "
                                                  "processed %d frames" % len(reports)])
        self.assertEqual(agent.lines("err"), [])

    # --- no name service ----------------------------------------------------

    def test_capture_opens_without_service_names(self):
        rig = self.rig()
        # A private mount namespace where /etc/services is empty; the shell
        # makes sure the names are really gone before it becomes the agent.
        hide = "mount -n --bind /dev/null /etc/services && " if os.path.exists("/etc/services") else ""
        script = (hide + "if getent services bootps; then echo 'bootps still known' >&2; exit 3; fi"
                  " && exec \"$0\" \"$@\"")
        self.run_with_console(rig, ["-p", PASSWORD], PASSWORD,
                              prefix=["unshare", "-m", "--propagation", "private",
                                      "sh", "-c", script])
        if hide:
            with open("/etc/services", "rb") as f:
                self.assertNotEqual(f.read(1), b"", "the host's /etc/services was hidden too")

    # --- console ------------------------------------------------------------

    def test_console_on_dev_null_and_on_a_closed_stdin(self):
        rig = self.rig()
        for what, prefix in (("/dev/null", ()),
                             ("closed", ("sh", "-c", 'exec "$0" "$@" 0<&-'))):
            with self.subTest(stdin=what), rig.case():
                agent = rig.agent(["-p", PASSWORD], prefix)
                reports = [rig.send_until_reported()]
                self.check_report(rig, reports[0], PASSWORD)
                self.assertEqual(proc_status(agent.popen.pid)["Name"], AGENT_COMM)
                agent.signal(signal.SIGTERM)
                self.assertEqual(agent.finish(10), -signal.SIGTERM)
                for r in reports + rig.drain():
                    self.check_report(rig, r, PASSWORD)
                self.assertEqual(agent.lines(), BANNER)
                self.assertEqual(agent.lines("err"), [])

    def test_console_on_a_regular_file(self):
        rig = self.rig()
        commands = rig.lab.path("commands")
        with open(commands, "w") as f:
            f.write("s\nq\n")
        for args in ([], ["-q"]):
            with self.subTest(args=args), rig.case():
                agent = rig.agent(["-p", PASSWORD] + args,
                                  ("sh", "-c", 'exec "$0" "$@" < ' + shlex.quote(commands)))
                self.assertEqual(agent.finish(10), 0)
                self.assertEqual(agent.lines("err"), [])
                out = agent.lines()
                # No frame was sent: both lines count none.
                stats = "velm-dhcp-profiler-agent statistics: processed 0 frames"
                done = "velm-dhcp-profiler-agent terminating, processed 0 frames"
                self.assertEqual(out, [stats] if args else BANNER + [stats, done])

        # A file without q: the agent answers s, then goes on capturing.
        with open(commands, "w") as f:
            f.write("s\n")
        agent = rig.agent(["-q", "-p", PASSWORD],
                          ("sh", "-c", 'exec "$0" "$@" < ' + shlex.quote(commands)))
        agent.wait_line(STATS.pattern, 10)
        reports = [rig.send_until_reported()]
        self.assertIsNone(agent.popen.poll())
        agent.signal(signal.SIGTERM)
        self.assertEqual(agent.finish(10), -signal.SIGTERM)
        for r in reports + rig.drain():
            self.check_report(rig, r, PASSWORD)
        self.assertEqual(agent.lines(), ["velm-dhcp-profiler-agent statistics: processed 0 frames"])
        self.assertEqual(agent.lines("err"), [])

    # --- rights -------------------------------------------------------------

    def test_the_running_agent_keeps_no_rights(self):
        rig = self.rig()
        cases = [
            ("root, default user", (), [], "nobody"),
            ("root, -Z daemon", (), ["-Z", "daemon"], "daemon"),
            ("root, -Z nobody", (), ["-Z", "nobody"], "nobody"),
            ("root, -Z root", (), ["-Z", "root"], "root"),
            ("nobody with CAP_NET_RAW", AS_NOBODY_WITH_NET_RAW, [], "nobody"),
        ]
        for what, prefix, args, user in cases:
            with self.subTest(what), rig.case():
                self.run_with_console(rig, ["-p", PASSWORD] + args, PASSWORD, prefix, user)


if __name__ == "__main__":
    unittest.main(verbosity=2)
