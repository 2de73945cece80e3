#!/usr/bin/env python3
"""The agent executable as a process: options, usage, console and exit status.

Needs root (the agent opens a live capture on the loopback interface). All
traffic stays on 127.0.0.1: DHCP requests are sent to 127.0.0.1:67, which the
agent captures on "lo", and its reports go to a UDP socket of the test on
127.0.0.1.
"""
import ctypes
import os
import re
import select
import signal
import socket
import struct
import subprocess
import sys
import time
import unittest

AGENT = os.environ.get("VELM_AGENT", "build/release/velm-dhcp-profiler-agent")


def changelog_version():
    """The version of debian/changelog's latest entry, which the build gives
    the agent to show."""
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "debian", "changelog")
    with open(path) as f:
        return re.match(r"^velm-dhcp-profiler-agent \(([^() ]+)\) ", f.readline()).group(1)


PASSWORD = "pw-for-tests"

USAGE_TAIL = (
    "\t-h print this help message\n"
    "\t-q be quiet and don't output anything\n"
    "\t-v be verbose\n"
    "\t-d become a daemon (detach from terminal)\n"
    "\t-a allow interaction (stdin)\n"
    "\t-p <password> communication password\n"
    "\t-s <host> VELM server address\n"
    "\t-i <ifname> capture interface\n"
    "\t-P <file> read the communication password from the first line of a file\n"
    "\t-r <file> read frames from a saved capture instead of an interface\n"
    "\t-Z <user> user to run as once the capture is open (default nobody)\n"
    "\t-M <file> write the counters to a file for Prometheus (textfile collector)\n"
    "\t-R <rate> reports per second sent from a -r file (default 10000, 0 unpaced)\n"
    "\t-6 capture and forward DHCPv6 requests too (UDP 546 and 547 over IPv6)\n"
    "\t-A <list> the DHCP servers allowed to answer: IPv4, IPv6, link-layer addresses, DUIDs\n"
    "\n"
)
BANNER_FIRST = "DHCP profiler agent for VELM, version %s\n" % changelog_version()


def run(args, stdin_text="", timeout=20):
    return subprocess.run([AGENT] + args, input=stdin_text, capture_output=True,
                          text=True, timeout=timeout)


def crc32p(data, password):
    """The keyed checksum, written from its description: reflected CRC-32,
    start 0xFFFFFFFF, each byte XORed with the password in turn, no final
    inversion."""
    crc = 0xFFFFFFFF
    key = password.encode()
    for i, b in enumerate(data):
        if key:
            b ^= key[i % len(key)]
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xEDB88320 if crc & 1 else crc >> 1
    return crc


def dhcp_discover(xid, prl):
    msg = bytearray(236)
    msg[0:4] = bytes([1, 1, 6, 0])
    msg[4:8] = struct.pack("!I", xid)
    msg[24:28] = bytes([127, 0, 0, 9])                         # giaddr
    msg[28:34] = bytes([0x02, 0x42, 0xAC, 0x11, 0x00, xid & 0xFF])  # chaddr
    msg += bytes([99, 130, 83, 99, 53, 1, 1, 55, len(prl)]) + bytes(prl) + bytes([255])
    return bytes(msg)


class Receiver:
    """A UDP socket on 127.0.0.1 that plays the server."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]

    def recv(self, timeout):
        r, _, _ = select.select([self.sock], [], [], timeout)
        return self.sock.recv(4096) if r else None

    def close(self):
        self.sock.close()


class Agent:
    """The agent running in the foreground with its console on a pipe."""

    def __init__(self, args):
        self.proc = subprocess.Popen([AGENT] + args, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        os.set_blocking(self.proc.stdout.fileno(), False)
        self.out = b""

    def console(self, text):
        self.proc.stdin.write(text.encode())
        self.proc.stdin.flush()

    def read_until(self, predicate, timeout=10):
        deadline = time.monotonic() + timeout
        while not predicate(self.out.decode()) and time.monotonic() < deadline:
            select.select([self.proc.stdout], [], [], 0.1)
            chunk = self.proc.stdout.read()
            if chunk:
                self.out += chunk
        return self.out.decode()

    def finish(self, timeout=10):
        rc = self.proc.wait(timeout)
        rest = self.proc.stdout.read()
        if rest:
            self.out += rest
        return rc, self.out.decode(), self.proc.stderr.read().decode()

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for f in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            f.close()


def write_ethernet_pcap(path, timeline):
    """A pcap file of Ethernet frames, each (second after 1700000000, frame),
    readable by the agent as nobody; returns path."""
    frames = b"".join(struct.pack("<IIII", 1700000000 + at, 0, len(f), len(f)) + f
                      for at, f in timeline)
    with open(path, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1) + frames)
    os.chmod(path, 0o644)
    return path


def send_until_reported(receiver, prl, timeout=15):
    """Sends DHCP requests to 127.0.0.1:67 until the agent has opened its
    capture and forwards one. Returns (frames sent, first report)."""
    tx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        deadline = time.monotonic() + timeout
        sent = 0
        while time.monotonic() < deadline:
            sent += 1
            tx.sendto(dhcp_discover(sent, prl), ("127.0.0.1", 67))
            report = receiver.recv(0.2)
            if report is not None:
                return sent, report
        return sent, None
    finally:
        tx.close()


def exec_raw(argv):
    """Runs the agent with exactly this argument vector, which may be empty
    (subprocess refuses that). Returns (exit status, stdout, stderr)."""
    libc = ctypes.CDLL(None, use_errno=True)
    out_r, out_w = os.pipe()
    err_r, err_w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.dup2(out_w, 1)
        os.dup2(err_w, 2)
        c_argv = (ctypes.c_char_p * (len(argv) + 1))(*[a.encode() for a in argv], None)
        envp = (ctypes.c_char_p * 1)(None)
        libc.execve(AGENT.encode(), c_argv, envp)
        os._exit(127)
    os.close(out_w)
    os.close(err_w)
    # Outputs are short: reading one pipe to its end cannot block the other.
    with os.fdopen(out_r) as o, os.fdopen(err_r) as e:
        out, err = o.read(), e.read()
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status), out, err


def cpu_ticks(pid):
    """User and system time that the process has used, in clock ticks."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def kill_detached(port):
    """Stops the detached agents that report to port."""
    mark = ("127.0.0.1:%d" % port).encode()
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                cmd = f.read().split(b"\0")
        except OSError:
            continue
        if mark in cmd and b"-d" in cmd:
            os.kill(int(pid), signal.SIGTERM)


class UsageAndOptions(unittest.TestCase):
    def test_help_writes_usage_and_ends_with_255(self):
        for args in (["-h"], ["-q", "-h"], ["-h", "-q"], ["-v", "-h", "-i"]):
            with self.subTest(args=args):
                r = run(args)
                self.assertEqual(r.returncode, 255)
                self.assertTrue(r.stdout.startswith(BANNER_FIRST), r.stdout)
                lines = r.stdout.split("\n")
                self.assertEqual(lines[2], "Usage: %s <parameters>" % AGENT)
                self.assertTrue(r.stdout.endswith(USAGE_TAIL))
                self.assertEqual(len(lines), 20)
                self.assertEqual(r.stderr, "")

    def test_empty_argument_vector_writes_usage(self):
        status, out, _ = exec_raw([])
        self.assertEqual(status, 255)
        self.assertTrue(out.startswith(BANNER_FIRST))
        self.assertIn("Usage: velm-dhcp-profiler-agent <parameters>\n", out)
        self.assertTrue(out.endswith(USAGE_TAIL))

    def test_empty_program_name_alone_stands_for_an_empty_vector(self):
        # With arguments behind it, an empty program name is just a name.
        status, _, err = exec_raw(["", "-q", "-i", "velmnosuch0"])
        self.assertEqual(status, 255)
        self.assertIn("cannot open the capture on 'velmnosuch0'", err)

    def test_bad_server_address_is_refused_at_start(self):
        for dest in ("10.1.2.3:", "10.1.2.3:65537", "10.1.2.3:0", "10.1.2.3:7000:9",
                     "10.1.2.3:70x", "10.1.2.3:-5", "10.1.2.3:+5", "10.1.2.3: 7000",
                     "server.example:7000", "10.1.2:7000", "10.1.2.300", "", ":7000"):
            with self.subTest(dest=dest):
                r = run(["-q", "-i", "lo", "-s", dest])
                self.assertEqual(r.returncode, 255)
                self.assertEqual(r.stdout, "")
                self.assertEqual(r.stderr.count("\n"), 1, r.stderr)
                self.assertTrue(r.stderr.startswith("velm-dhcp-profiler-agent: invalid server"),
                                r.stderr)

    def test_malformed_allow_list_entry_is_refused_at_start(self):
        for entry in ("", "192.0.2.1,", "192.0.2.1,router", "192.0.2", "0004",
                      "02:00:5E:00:53:", "fe80::1%lo"):
            with self.subTest(entry=entry):
                r = run(["-q", "-i", "lo", "-A", entry])
                self.assertEqual(r.returncode, 255)
                self.assertEqual(r.stdout, "")
                self.assertEqual(r.stderr.count("\n"), 1, r.stderr)
                self.assertTrue(r.stderr.startswith("velm-dhcp-profiler-agent: invalid -A entry '"),
                                r.stderr)

    def test_missing_interface_ends_with_255_and_says_why(self):
        r = run(["-q", "-i", "velmnosuch0"])
        self.assertEqual(r.returncode, 255)
        self.assertEqual(r.stdout, "")
        self.assertEqual(r.stderr.count("\n"), 1, r.stderr)
        self.assertIn("velmnosuch0", r.stderr)
        self.assertIn("no such interface", r.stderr)

    def test_banner_follows_quiet_and_verbose_order(self):
        # -q then -v: banner and closing line; -v then -q: neither.
        for args, loud in ((["-q", "-v"], True), (["-v", "-q"], False), (["-q"], False), ([], True)):
            with self.subTest(args=args):
                r = run(args + ["-i", "lo"], stdin_text="q\n")
                self.assertEqual(r.returncode, 0)
                if loud:
                    self.assertTrue(r.stdout.startswith(BANNER_FIRST))
                    self.assertTrue(r.stdout.endswith(
                        "velm-dhcp-profiler-agent terminating, processed 0 frames\n"), r.stdout)
                else:
                    self.assertEqual(r.stdout, "")

    def test_repeated_options_keep_no_earlier_copy(self):
        # Each repeat replaces the copy before it; in the sanitizer build
        # LeakSanitizer would report a copy that was dropped unreleased.
        args = ["-p", "one", "-p", "two", "-s", "127.0.0.1:1", "-s", "127.0.0.1:2",
                "-i", "if-one", "-i", "if-two", "-h"]
        r = run(args)
        self.assertEqual(r.returncode, 255)
        self.assertEqual(r.stderr, "")

    def test_unknown_and_incomplete_options_draw_a_complaint_and_change_nothing(self):
        for args, complaint in ((["-a"], "invalid option -- 'a'"),
                                (["-p"], "option requires an argument -- 'p'"),
                                (["-s"], "option requires an argument -- 's'"),
                                (["-i"], "option requires an argument -- 'i'")):
            with self.subTest(args=args):
                # -i lo comes first so that a bare -i at the end leaves it in force.
                r = run(["-i", "lo", "-q"] + args, stdin_text="s\nq\n")
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn(complaint, r.stderr)
                self.assertEqual(r.stdout,
                                 "velm-dhcp-profiler-agent statistics: processed 0 frames\n")


class CaptureOnLoopback(unittest.TestCase):
    PRL = [1, 3, 6, 15, 119, 252]

    def setUp(self):
        self.receiver = Receiver()
        self.agent = None

    def tearDown(self):
        if self.agent:
            self.agent.kill()
        self.receiver.close()

    def start(self, extra):
        self.agent = Agent(["-i", "lo", "-p", PASSWORD,
                            "-s", "127.0.0.1:%d" % self.receiver.port] + extra)
        sent, report = send_until_reported(self.receiver, self.PRL)
        self.assertIsNotNone(report, "the agent never forwarded a request")
        return report

    def check_report(self, report):
        self.assertEqual(report[0:2], b"\x01\x05")
        (length,) = struct.unpack("!H", report[2:4])
        self.assertEqual(length, len(report) - 8)
        (crc,) = struct.unpack("!I", report[4:8])
        self.assertEqual(crc, crc32p(report[:4] + bytes(4) + report[8:], PASSWORD))
        frame = report[8:]
        # lo has an Ethernet header; the UDP payload is the request we sent.
        self.assertEqual(frame[12:14], b"\x08\x00")
        self.assertEqual(frame[42 + 240:42 + 243], bytes([53, 1, 1]))
        self.assertEqual(frame[42 + 243:42 + 245], bytes([55, len(self.PRL)]))

    def test_forwards_counts_and_answers_the_console(self):
        first = self.start(["-v"])
        self.check_report(first)
        # Drain reports of requests sent while the capture was opening.
        reports = 1
        while self.receiver.recv(0.5) is not None:
            reports += 1
        line = "raw: 1, 3, 6, 15, 119, 252\n"
        out = self.agent.read_until(lambda s: s.count(line) >= reports)
        self.assertEqual(out.count(line), reports)
        self.assertIn("source address: 02:42:AC:11:00:", out)
        self.assertIn("relay address: 127.0.0.9, raw: ", out)

        stat = "velm-dhcp-profiler-agent statistics: processed %d frames\n" % reports
        self.agent.console("stats\n")
        out = self.agent.read_until(lambda s: s.count(stat) >= 2)
        self.assertEqual(out.count(stat), 2)

        self.agent.console("qs\n")
        rc, out, err = self.agent.finish()
        self.assertEqual(rc, 0, err)
        self.assertEqual(out.count(stat), 3)
        self.assertTrue(out.startswith(BANNER_FIRST))
        self.assertTrue(out.endswith(stat + "velm-dhcp-profiler-agent terminating, "
                                            "processed %d frames\n" % reports), out)

    def test_dhcpv6_solicits_are_forwarded_with_dash_6_and_only_then(self):
        # A Solicit as dhclient -6 sends it: a DUID-LLT with the client's
        # Ethernet address, elapsed time, and its Option Request Option.
        duid = struct.pack("!HHI", 1, 1, 0x2B1C3D4E) + bytes([0x02, 0x42, 0xAC, 0x11, 0x00, 0x66])
        def opt6(code, body):
            return struct.pack("!HH", code, len(body)) + body
        solicit = (bytes([1, 0x0A, 0x0B, 0x0C]) + opt6(1, duid) + opt6(8, bytes(2))
                   + opt6(6, struct.pack("!4H", 23, 24, 39, 31)))
        try:
            tx6 = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
            tx6.bind(("::1", 0))
        except OSError as e:
            self.skipTest("no IPv6 on the loopback interface: %s" % e)
        line = ": source address: 02:42:AC:11:00:66, relay address: ::, raw6: 23, 24, 39, 31\n"
        try:
            for flags in ([], ["-6"]):
                with self.subTest(flags=flags):
                    self.start(["-v"] + flags)
                    while self.receiver.recv(0.5) is not None:
                        pass
                    for _ in range(3):
                        tx6.sendto(solicit, ("::1", 547))
                    # A server's Reply: counted with -6, never forwarded.
                    tx6.sendto(bytes([7, 0x0A, 0x0B, 0x0C]) + opt6(1, duid), ("::1", 546))
                    # A DHCPv4 request behind them: its report comes after theirs.
                    tx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                    tx.sendto(dhcp_discover(0x7777, self.PRL), ("127.0.0.1", 67))
                    tx.close()
                    v6_reports = []
                    while True:
                        report = self.receiver.recv(5)
                        self.assertIsNotNone(report, "the DHCPv4 request behind them was not forwarded")
                        frame = report[8:]
                        if frame[12:14] == b"\x08\x00":
                            # A late report of the requests sent at the start is passed over.
                            if frame[42 + 4:42 + 8] == struct.pack("!I", 0x7777):
                                break
                            continue
                        v6_reports.append(report)
                    self.assertEqual(len(v6_reports), 3 if flags else 0)
                    for report in v6_reports:
                        (crc,) = struct.unpack("!I", report[4:8])
                        self.assertEqual(crc, crc32p(report[:4] + bytes(4) + report[8:], PASSWORD))
                        frame = report[8:]
                        # Ethernet (lo), IPv6, UDP to 547, the Solicit as sent.
                        self.assertEqual(frame[12:14], b"\x86\xdd")
                        self.assertEqual(struct.unpack("!H", frame[14 + 40 + 2:14 + 40 + 4])[0], 547)
                        self.assertEqual(frame[14 + 48:], solicit)
                    self.agent.console("q")
                    rc, out, err = self.agent.finish()
                    self.assertEqual(rc, 0, err)
                    self.assertEqual(out.count(line), 3 if flags else 0, out)
                    self.assertEqual(out.count("raw6:"), 3 if flags else 0, out)
                    closing = [l for l in out.splitlines() if "terminating" in l]
                    self.assertEqual(len(closing), 1, out)
                    self.assertEqual(closing[0].endswith(", 1 DHCPv6 server messages"),
                                     bool(flags), closing[0])
                    self.agent.kill()
                    self.agent = None
        finally:
            tx6.close()

    def test_lines_reach_a_pipe_at_once(self):
        # Standard output is a pipe here: each line must arrive while the
        # agent runs, not when it ends.
        for args in ([], ["-v"]):
            with self.subTest(args=args):
                self.agent = Agent(["-i", "lo"] + args)
                self.agent.console("s\n")
                stat = "velm-dhcp-profiler-agent statistics: processed "
                out = self.agent.read_until(lambda s: stat in s)
                self.assertIsNone(self.agent.proc.poll())
                self.assertTrue(out.startswith(BANNER_FIRST), out)
                self.assertIn(stat, out)
                self.agent.kill()

    def test_detached_agent_writes_its_banner_before_it_detaches(self):
        with subprocess.Popen([AGENT, "-d", "-i", "lo", "-s", "127.0.0.1:%d" % self.receiver.port],
                              stdout=subprocess.PIPE, text=True) as p:
            out, _ = p.communicate(timeout=20)
        try:
            self.assertEqual(p.returncode, 0)
            self.assertTrue(out.startswith(BANNER_FIRST), out)
            self.assertEqual(out.count("\n"), 2)
        finally:
            kill_detached(self.receiver.port)

    def test_quiet_console_still_writes_statistics(self):
        self.start(["-q"])
        while self.receiver.recv(0.5) is not None:
            pass
        self.agent.console("sq\n")
        rc, out, _ = self.agent.finish()
        self.assertEqual(rc, 0)
        self.assertRegex(out, r"^velm-dhcp-profiler-agent statistics: processed \d+ frames\n$")

    def test_capture_goes_on_after_end_of_console_input(self):
        self.start(["-q"])
        while self.receiver.recv(0.5) is not None:
            pass
        self.agent.proc.stdin.close()
        # At end of input the console is no longer watched: the loop does
        # not spin on a descriptor that stays readable. A spinning agent
        # burns a whole core; an idle one next to nothing.
        before = cpu_ticks(self.agent.proc.pid)
        time.sleep(1.0)
        spent = cpu_ticks(self.agent.proc.pid) - before
        self.assertIsNone(self.agent.proc.poll())
        self.assertLess(spent, os.sysconf("SC_CLK_TCK") // 2, "the agent spins at end of input")
        _, report = send_until_reported(self.receiver, self.PRL, timeout=5)
        self.assertIsNotNone(report)
        self.check_report(report)
        self.agent.proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.agent.proc.wait(10), -signal.SIGTERM)

    def test_detached_agent_returns_at_once_and_keeps_forwarding(self):
        r = run(["-d", "-q", "-i", "lo", "-p", PASSWORD,
                 "-s", "127.0.0.1:%d" % self.receiver.port])
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stdout, "")
        try:
            _, report = send_until_reported(self.receiver, self.PRL)
            self.assertIsNotNone(report)
            self.check_report(report)
        finally:
            kill_detached(self.receiver.port)

    def test_quiet_agent_writes_its_first_line_to_a_device(self):
        # Quiet, nothing is written before the loop's system-call filter is
        # on; the first line (the console's statistics) then goes to a
        # character device. The agent must answer it and stop with 0, not die.
        with open(os.devnull, "w") as devnull:
            r = subprocess.run([AGENT, "-q", "-i", "lo", "-s", "127.0.0.1:%d" % self.receiver.port],
                               input="s\nq\n", stdout=devnull, stderr=subprocess.PIPE,
                               text=True, timeout=20)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr, "")

    def test_detached_agent_that_cannot_drop_its_rights_says_so_in_the_started_process(self):
        # A user whose group id the kernel refuses: the switch fails after
        # the detach, and the started process must still say why, with 255.
        import tempfile
        with tempfile.NamedTemporaryFile("w", suffix=".passwd") as pw:
            pw.write("velmbad:x:65534:4294967295::/nonexistent:/usr/sbin/nologin\n")
            pw.flush()
            os.chmod(pw.name, 0o644)
            script = 'mount -n --bind "$1" /etc/passwd && shift && exec "$@"'
            r = subprocess.run(["unshare", "-m", "sh", "-c", script, "sh", pw.name, AGENT,
                                "-d", "-q", "-i", "lo", "-Z", "velmbad",
                                "-s", "127.0.0.1:%d" % self.receiver.port],
                               capture_output=True, text=True, timeout=20)
        self.assertEqual(r.returncode, 255)
        self.assertEqual(r.stdout, "")
        self.assertEqual(r.stderr,
                         "velm-dhcp-profiler-agent: cannot switch to the user's group: "
                         "Invalid argument\n")

    def test_saved_capture_on_standard_input_is_no_console(self):
        # "-r -" reads the capture from standard input; its bytes (an "s" or a
        # "q" among them) must not be taken as console commands.
        frames = []
        for xid in range(300):
            msg = dhcp_discover(0x7171 + xid, self.PRL)
            udp = struct.pack("!HHHH", 68, 67, 8 + len(msg), 0) + msg
            ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0, 64, 17, 0,
                             bytes(4), bytes([255] * 4)) + udp
            frames.append(bytes([255] * 6) + b"\x02sq\x00\x00\x01" + b"\x08\x00" + ip)
        # Room for every report: the file is read far faster than a live link.
        self.receiver.sock.setsockopt(socket.SOL_SOCKET, getattr(socket, "SO_RCVBUFFORCE", 33),
                                      4 << 20)
        pcap = struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1)
        for i, f in enumerate(frames):
            pcap += struct.pack("<IIII", 1700000000 + i, 0, len(f), len(f)) + f
        r = subprocess.run([AGENT, "-r", "-", "-p", PASSWORD,
                            "-s", "127.0.0.1:%d" % self.receiver.port],
                           input=pcap, capture_output=True, timeout=20)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr, b"")
        self.assertTrue(r.stdout.endswith(
            b"velm-dhcp-profiler-agent terminating, processed 300 frames\n"), r.stdout[-200:])
        self.assertNotIn(b"statistics", r.stdout)
        got = 0
        while self.receiver.recv(1):
            got += 1
        self.assertEqual(got, 300)

    def test_password_is_wiped_from_the_process_list(self):
        self.start(["-q"])
        with open("/proc/%d/cmdline" % self.agent.proc.pid, "rb") as f:
            cmd = f.read().split(b"\0")
        self.assertNotIn(PASSWORD.encode(), cmd)
        self.assertIn(b"x" * len(PASSWORD), cmd)


class ServiceManager:
    """A notification socket of the test, as systemd has one, at a path or
    (name starting with '@') under an abstract name."""

    def __init__(self, name):
        self.name = name
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind("\0" + name[1:] if name.startswith("@") else name)
        self.messages = []

    def wait_for(self, predicate, timeout):
        """Collects datagrams until one satisfies predicate; returns it or None."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            r, _, _ = select.select([self.sock], [], [], 0.1)
            if r:
                m = self.sock.recv(4096).decode()
                self.messages.append(m)
                if predicate(m):
                    return m
        return None

    def close(self):
        self.sock.close()


def proc_status(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return line.split(":", 1)[1].strip()
    return None


def metric(text, name):
    """The value of the one sample of name in a metrics file's text."""
    for line in text.splitlines():
        if line.startswith(name + "{"):
            return float(line.rsplit(" ", 1)[1])
    return None


class UnderAServiceManager(unittest.TestCase):
    """Readiness, status, watchdog pings and the metrics file, with the test
    in the service manager's place."""
    PRL = [1, 3, 6, 15, 119, 252]

    def setUp(self):
        import tempfile
        import pwd
        self.dir = tempfile.mkdtemp(prefix="velm-service-")
        os.chmod(self.dir, 0o755)
        # The metrics directory belongs to the user the agent becomes.
        self.metrics_dir = os.path.join(self.dir, "metrics")
        os.mkdir(self.metrics_dir, 0o755)
        nobody = pwd.getpwnam("nobody")
        os.chown(self.metrics_dir, nobody.pw_uid, nobody.pw_gid)
        self.metrics = os.path.join(self.metrics_dir, "velm.prom")
        self.manager = ServiceManager(os.path.join(self.dir, "notify"))
        self.receiver = Receiver()
        self.agent = None

    def tearDown(self):
        import shutil
        if self.agent:
            self.agent.kill()
        self.manager.close()
        self.receiver.close()
        shutil.rmtree(self.dir)

    def start(self, env, extra=()):
        environ = dict(os.environ, **env)
        self.agent = Agent.__new__(Agent)
        self.agent.proc = subprocess.Popen(
            [AGENT, "-i", "lo", "-p", PASSWORD, "-s", "127.0.0.1:%d" % self.receiver.port,
             "-M", self.metrics] + list(extra),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=environ)
        os.set_blocking(self.agent.proc.stdout.fileno(), False)
        self.agent.out = b""

    def test_status_and_metrics_count_an_unexpected_server(self):
        """Offers on the loopback interface from a server -A does not list:
        one warning, the status text and the metrics file count it."""
        self.start({"NOTIFY_SOCKET": self.manager.name}, ["-q", "-A", "192.0.2.1"])
        self.assertIsNotNone(self.manager.wait_for(lambda m: m.startswith("READY=1"), 15))
        offer = bytes(ServerAnswersInASavedCapture.offer("127.0.0.1", bytes(6), "198.51.100.7", 7)[42:])
        tx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            for _ in range(3):
                tx.sendto(offer, ("127.0.0.1", 68))
        finally:
            tx.close()
        status = self.manager.wait_for(lambda m: m.startswith("STATUS="), 15)
        self.assertEqual(status, "STATUS=processed 3 frames, 1 unexpected DHCP servers")
        self.agent.proc.stdin.write(b"q")
        self.agent.proc.stdin.flush()
        rc, out, err = self.agent.finish()
        self.assertEqual(rc, 0, err)
        self.assertEqual(err, "unexpected DHCP server: family=ipv4 server=198.51.100.7 "
                              "address=127.0.0.1 mac=none answer=Offer client=02:42:AC:11:00:07 "
                              "vlan=none relay=none answers=1\n")
        with open(self.metrics) as f:
            text = f.read()
        self.assertIn('velm_agent_dhcp_server_answers_total{interface="lo",family="ipv4",'
                      'server="198.51.100.7",address="127.0.0.1",mac="none",allowed="no"} 3\n',
                      text)

    def test_ready_once_confined_status_as_it_changes_pings_and_stopping(self):
        self.start({"NOTIFY_SOCKET": self.manager.name, "WATCHDOG_USEC": "400000"})
        ready = self.manager.wait_for(lambda m: m.startswith("READY=1"), 15)
        self.assertEqual(ready, "READY=1\nSTATUS=processed 0 frames")
        # Ready means confined, running as its user, with the metrics file written.
        pid = self.agent.proc.pid
        self.assertEqual(proc_status(pid, "Seccomp"), "2")
        self.assertEqual(proc_status(pid, "NoNewPrivs"), "1")
        self.assertEqual(proc_status(pid, "Uid").split()[0], str(pwd_uid("nobody")))
        with open(self.metrics) as f:
            self.assertEqual(metric(f.read(), "velm_agent_frames_processed_total"), 0)

        _, report = send_until_reported(self.receiver, self.PRL)
        self.assertIsNotNone(report)
        reports = 1
        while self.receiver.recv(0.5) is not None:
            reports += 1
        # The status follows within its 10 s period, once, with the count.
        status = "STATUS=processed %d frames" % reports
        self.assertEqual(self.manager.wait_for(lambda m: m.startswith("STATUS="), 15), status)
        self.assertIsNone(self.manager.wait_for(lambda m: m.startswith("STATUS="), 11),
                          "an unchanged status was sent again")
        # Pings came all along, every half of the watchdog's 400 ms: over
        # 10 s at the least, some 50.
        pings = sum(m == "WATCHDOG=1" for m in self.manager.messages)
        self.assertGreater(pings, 30)
        # The metrics file follows within its 15 s period.
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            with open(self.metrics) as f:
                if metric(f.read(), "velm_agent_frames_processed_total") == reports:
                    break
            time.sleep(0.5)
        else:
            self.fail("the metrics file never showed %d frames" % reports)

        self.agent.console("q\n")
        rc, out, err = self.agent.finish()
        self.assertEqual(rc, 0, err)
        self.assertEqual(err, "")
        self.assertTrue(out.endswith("terminating, processed %d frames\n" % reports), out)
        self.manager.wait_for(lambda m: False, 0.3)
        self.assertEqual(self.manager.messages[-1], "STOPPING=1")
        with open(self.metrics) as f:
            text = f.read()
        self.assertEqual(metric(text, "velm_agent_frames_processed_total"), reports)
        self.assertEqual(metric(text, "velm_agent_reports_sent_total"), reports)
        self.assertEqual(metric(text, "velm_agent_reports_unsent_total"), 0)
        self.assertEqual(metric(text, "velm_agent_frames_dropped_total"), 0)
        started = metric(text, "velm_agent_start_time_seconds")
        self.assertLess(abs(started - time.time()), 120)
        self.assertIn('{interface="lo"}', text)
        self.assertEqual(sorted(os.listdir(self.metrics_dir)), ["velm.prom"])

    def test_bad_service_settings_are_silent_or_said_once(self):
        # A socket that names nothing is ignored, as systemd's own client
        # does; a watchdog time that is no number is said, and no pings go.
        for env, complaint in (({"NOTIFY_SOCKET": os.path.join(self.dir, "none")}, None),
                               ({"NOTIFY_SOCKET": "@velm-test-nobody-%d" % os.getpid()}, None),
                               ({"NOTIFY_SOCKET": self.manager.name, "WATCHDOG_USEC": "abc"},
                                "velm-dhcp-profiler-agent: ignoring WATCHDOG_USEC 'abc': not a "
                                "positive number of microseconds; no watchdog pings are sent\n"),
                               ({"NOTIFY_SOCKET": self.manager.name, "WATCHDOG_USEC": "400000",
                                 "WATCHDOG_PID": "1"}, None)):
            with self.subTest(env=env):
                self.manager.messages = []
                self.start(env, ["-q"])
                time.sleep(1.5)
                self.agent.console("s")
                self.agent.read_until(lambda s: "statistics" in s)
                self.agent.console("q")
                rc, out, err = self.agent.finish()
                self.assertEqual(rc, 0, err)
                self.assertEqual(out, "velm-dhcp-profiler-agent statistics: processed 0 frames\n")
                self.assertEqual(err, complaint or "")
                self.manager.wait_for(lambda m: False, 0.3)
                self.assertNotIn("WATCHDOG=1", self.manager.messages)
                if env["NOTIFY_SOCKET"] == self.manager.name:
                    self.assertEqual(self.manager.messages,
                                     ["READY=1\nSTATUS=processed 0 frames", "STOPPING=1"])
                self.agent.kill()
                self.agent = None

    def test_console_noise_is_ignored_and_counts_kept(self):
        self.start({"NOTIFY_SOCKET": self.manager.name})
        self.assertIsNotNone(self.manager.wait_for(lambda m: m.startswith("READY=1"), 15))
        _, report = send_until_reported(self.receiver, self.PRL)
        self.assertIsNotNone(report)
        reports = 1
        while self.receiver.recv(0.5) is not None:
            reports += 1
        noise = bytes(b for b in os.urandom(64 * 1024) if b not in b"qQsS")
        self.agent.proc.stdin.write(noise + b"\0\xff\n")
        self.agent.proc.stdin.flush()
        self.agent.console("s")
        stat = "statistics: processed %d frames\n" % reports
        self.assertIn(stat, self.agent.read_until(lambda s: stat in s))
        self.assertIsNone(self.agent.proc.poll())
        self.agent.console("q")
        rc, out, err = self.agent.finish()
        self.assertEqual(rc, 0, err)
        self.assertTrue(out.endswith("terminating, processed %d frames\n" % reports), out)


class RefusedReports(unittest.TestCase):
    """The agent, confined (started as root), sends to a port of 127.0.0.1
    where nothing listens: each report draws an ICMP port unreachable, which
    it counts and says once; against a listening server none of that shows."""
    PRL = [1, 3, 6, 15, 119, 252]

    def setUp(self):
        import tempfile
        import pwd
        self.dir = tempfile.mkdtemp(prefix="velm-refused-")
        os.chmod(self.dir, 0o755)
        nobody = pwd.getpwnam("nobody")
        os.chown(self.dir, nobody.pw_uid, nobody.pw_gid)
        self.metrics = os.path.join(self.dir, "velm.prom")
        self.agent = None

    def tearDown(self):
        import shutil
        if self.agent:
            self.agent.kill()
        shutil.rmtree(self.dir)

    def start(self, port):
        self.agent = Agent(["-i", "lo", "-p", PASSWORD, "-s", "127.0.0.1:%d" % port,
                            "-M", self.metrics])
        os.set_blocking(self.agent.proc.stderr.fileno(), False)
        self.err = b""

    def read_err(self, until, timeout):
        deadline = time.monotonic() + timeout
        while not until(self.err.decode()) and time.monotonic() < deadline:
            select.select([self.agent.proc.stderr], [], [], 0.1)
            chunk = self.agent.proc.stderr.read()
            if chunk:
                self.err += chunk
        return self.err.decode()

    def stop(self):
        """q on the console; returns the closing line's counts and the metrics."""
        self.agent.console("q\n")
        rc, out, err = self.agent.finish()
        self.assertEqual(rc, 0, err)
        self.err += err.encode()
        closing = out.splitlines()[-1]
        with open(self.metrics) as f:
            text = f.read()
        return closing, text

    def test_a_port_where_nothing_listens(self):
        probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
        probe.close()
        self.start(port)
        said = ("velm-dhcp-profiler-agent: reports to 127.0.0.1:%d are refused: port "
                "unreachable (from 127.0.0.1)\n" % port)
        tx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(tx.close)
        deadline = time.monotonic() + 15
        while said not in self.err.decode() and time.monotonic() < deadline:
            tx.sendto(dhcp_discover(1, self.PRL), ("127.0.0.1", 67))
            self.read_err(lambda e: said in e, 0.2)
        self.assertEqual(self.err.decode(), said)
        self.assertEqual(proc_status(self.agent.proc.pid, "Seccomp"), "2")
        # More refusals within the minute: no second line, and the agent goes on.
        for xid in range(2, 22):
            tx.sendto(dhcp_discover(xid, self.PRL), ("127.0.0.1", 67))
            time.sleep(0.01)
        self.agent.console("s\n")
        stat = self.agent.read_until(lambda s: "statistics" in s)
        self.assertIsNone(self.agent.proc.poll())
        closing, text = self.stop()
        self.assertEqual(self.err.decode(), said)
        m = re.fullmatch(r"velm-dhcp-profiler-agent terminating, processed (\d+) frames, "
                         r"(\d+) reports refused", closing)
        self.assertTrue(m, closing)
        frames, refused = int(m.group(1)), int(m.group(2))
        self.assertGreaterEqual(frames, 21)
        # One ICMP error a report, or one for a run of reports that loopback
        # carried in one piece; never more than were sent.
        self.assertGreaterEqual(refused, 1)
        self.assertLessEqual(refused, frames)
        self.assertRegex(stat, r"statistics: processed \d+ frames, \d+ reports refused\n")
        self.assertEqual(metric(text, "velm_agent_reports_refused_total"), refused)
        self.assertEqual(metric(text, "velm_agent_reports_sent_total"), frames)
        self.assertEqual(metric(text, "velm_agent_reports_unsent_total"), 0)

    def test_a_listening_server(self):
        receiver = Receiver()
        self.addCleanup(receiver.close)
        self.start(receiver.port)
        _, report = send_until_reported(receiver, self.PRL)
        self.assertIsNotNone(report)
        reports = 1
        while receiver.recv(0.5) is not None:
            reports += 1
        closing, text = self.stop()
        self.assertEqual(self.err, b"")
        self.assertEqual(closing, "velm-dhcp-profiler-agent terminating, processed %d frames"
                         % reports)
        self.assertEqual(metric(text, "velm_agent_reports_refused_total"), 0)
        self.assertEqual(metric(text, "velm_agent_reports_sent_total"), reports)


class MetricsDirectoryAtStart(unittest.TestCase):
    def test_a_directory_the_agent_cannot_write_ends_the_start(self):
        import tempfile
        import shutil
        top = tempfile.mkdtemp(prefix="velm-metrics-")
        try:
            os.chmod(top, 0o755)   # root's: the agent, become nobody, cannot write
            for args, said in (
                    (["-M", os.path.join(top, "none", "velm.prom")],
                     "velm-dhcp-profiler-agent: cannot open the directory '%s/none' of the metrics "
                     "file: No such file or directory\n" % top),
                    (["-M", os.path.join(top, "velm.prom")],
                     "velm-dhcp-profiler-agent: cannot write 'velm.prom.tmp' in '%s': Permission "
                     "denied (the metrics directory must be writable by the user the agent runs "
                     "as)\n" % top),
                    (["-d", "-M", os.path.join(top, "velm.prom")],
                     "velm-dhcp-profiler-agent: cannot write 'velm.prom.tmp' in '%s': Permission "
                     "denied (the metrics directory must be writable by the user the agent runs "
                     "as)\n" % top),
                    (["-M", top + "/"],
                     "velm-dhcp-profiler-agent: -M '%s/' names no file: give the path of the file "
                     "to write\n" % top)):
                with self.subTest(args=args):
                    r = run(["-q", "-i", "lo"] + args, stdin_text="q\n")
                    self.assertEqual(r.returncode, 255)
                    self.assertEqual(r.stdout, "")
                    self.assertEqual(r.stderr, said)
                    self.assertEqual(os.listdir(top), [])
        finally:
            shutil.rmtree(top)

    def test_saved_capture_labels_its_counters_file(self):
        import tempfile
        import shutil
        top = tempfile.mkdtemp(prefix="velm-metrics-")
        try:
            os.chmod(top, 0o777)
            timeline = []
            for xid in range(5):
                msg = dhcp_discover(0x5151 + xid, [1, 3, 6])
                udp = struct.pack("!HHHH", 68, 67, 8 + len(msg), 0) + msg
                ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0, 64, 17, 0,
                                 bytes(4), bytes([255] * 4)) + udp
                timeline.append((xid, bytes([255] * 6) + bytes(6) + b"\x08\x00" + ip))
            path = write_ethernet_pcap(os.path.join(top, "in.pcap"), timeline)
            receiver = Receiver()
            try:
                r = run(["-q", "-r", path, "-M", os.path.join(top, "velm.prom"),
                         "-s", "127.0.0.1:%d" % receiver.port])
            finally:
                receiver.close()
            self.assertEqual(r.returncode, 0, r.stderr)
            with open(os.path.join(top, "velm.prom")) as f:
                text = f.read()
            self.assertEqual(metric(text, "velm_agent_frames_processed_total"), 5)
            self.assertEqual(metric(text, "velm_agent_reports_sent_total"), 5)
            self.assertIn('velm_agent_frames_processed_total{interface="file"} 5\n', text)
        finally:
            shutil.rmtree(top)


class ServerAnswersInASavedCapture(unittest.TestCase):
    """Servers' answers read from a file: one line for the allowed server,
    one warning for the other and another two hours of capture time later,
    their counts in the metrics file, and nothing of theirs forwarded."""

    @staticmethod
    def offer(src_ip, src_mac, server_id, xid):
        msg = bytearray(236)
        msg[0:4] = bytes([2, 1, 6, 0])
        msg[4:8] = struct.pack("!I", xid)
        msg[28:34] = bytes([0x02, 0x42, 0xAC, 0x11, 0x00, 0x07])
        msg += bytes([99, 130, 83, 99, 53, 1, 2, 54, 4]) + socket.inet_aton(server_id) + bytes([255])
        udp = struct.pack("!HHHH", 67, 68, 8 + len(msg), 0) + bytes(msg)
        ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0, 64, 17, 0,
                         socket.inet_aton(src_ip), bytes([255] * 4)) + udp
        return bytes([255] * 6) + src_mac + b"\x08\x00" + ip

    def test_allowed_and_unexpected_servers(self):
        import tempfile
        import shutil
        top = tempfile.mkdtemp(prefix="velm-servers-")
        try:
            os.chmod(top, 0o777)
            good = ("192.0.2.1", bytes([2, 0, 0x5E, 0, 0x53, 1]), "192.0.2.1")
            rogue = ("192.0.2.66", bytes([2, 0, 0x5E, 0, 0x53, 0x66]), "192.0.2.66")
            discover = dhcp_discover(0x5151, [1, 3, 6])
            udp = struct.pack("!HHHH", 68, 67, 8 + len(discover), 0) + discover
            ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0, 64, 17, 0,
                             bytes(4), bytes([255] * 4)) + udp
            timeline = [(0, bytes([255] * 6) + bytes([2, 0x42, 0xAC, 0x11, 0, 7]) + b"\x08\x00" + ip),
                        (1, self.offer(*good, 1)), (2, self.offer(*rogue, 2)),
                        (3, self.offer(*good, 3)), (4, self.offer(*rogue, 4)),
                        (7205, self.offer(*rogue, 5))]
            path = write_ethernet_pcap(os.path.join(top, "in.pcap"), timeline)
            receiver = Receiver()
            try:
                r = run(["-q", "-r", path, "-M", os.path.join(top, "velm.prom"),
                         "-A", "192.0.2.1", "-s", "127.0.0.1:%d" % receiver.port])
                reports = 0
                while receiver.recv(0.5) is not None:
                    reports += 1
            finally:
                receiver.close()
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(reports, 1)  # the discover alone
            # Quiet: no line for the allowed server; the warnings go to
            # standard error whatever the mode.
            self.assertEqual(r.stdout, "")
            rogue_words = ("family=ipv4 server=192.0.2.66 address=192.0.2.66 "
                           "mac=02:00:5E:00:53:66 answer=Offer client=02:42:AC:11:00:07 "
                           "vlan=none relay=none")
            self.assertEqual(r.stderr,
                             "unexpected DHCP server: %s answers=1\n"
                             "unexpected DHCP server: %s answers=3 since_last_line=2\n"
                             % (rogue_words, rogue_words))
            with open(os.path.join(top, "velm.prom")) as f:
                text = f.read()
            self.assertIn('velm_agent_dhcp_server_answers_total{interface="file",family="ipv4",'
                          'server="192.0.2.1",address="192.0.2.1",mac="02:00:5E:00:53:01",'
                          'allowed="yes"} 2\n', text)
            self.assertIn('velm_agent_dhcp_server_answers_total{interface="file",family="ipv4",'
                          'server="192.0.2.66",address="192.0.2.66",mac="02:00:5E:00:53:66",'
                          'allowed="no"} 3\n', text)
            self.assertEqual(metric(text, "velm_agent_reports_sent_total"), 1)

            # Not quiet: the first line of the allowed server, and the
            # unexpected one counted in the closing line.
            r = run(["-r", path, "-R", "0", "-s", "127.0.0.1:9", "-A", "192.0.2.1"])
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn("DHCP server seen: family=ipv4 server=192.0.2.1 address=192.0.2.1 "
                          "mac=02:00:5E:00:53:01 answer=Offer client=02:42:AC:11:00:07 "
                          "vlan=none relay=none allowed=yes\n", r.stdout)
            self.assertEqual(r.stdout.count("DHCP server seen:"), 1)
            last = r.stdout.splitlines()[-1]
            self.assertTrue(last.startswith("velm-dhcp-profiler-agent terminating, processed 6 "
                                            "frames, "), r.stdout)
            self.assertTrue(last.endswith(", 1 unexpected DHCP servers"), r.stdout)
        finally:
            shutil.rmtree(top)


def pwd_uid(name):
    import pwd
    return pwd.getpwnam(name).pw_uid


if __name__ == "__main__":
    unittest.main(verbosity=2)
