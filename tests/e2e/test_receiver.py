#!/usr/bin/env python3
"""The report receiver as a process: what it prints for good and bad
datagrams, its JSON lines whatever bytes a client sent, its limits, its stop
on a signal, its refusals and the wiping of the password. Datagrams go to it
on 127.0.0.1 only.
"""
import codecs
import datetime
import json
import os
import re
import shlex
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import time
import unittest

from lab import AGENT, RECEIVER, Proc, crc32p, wait_until, write_pcap

PASSWORD = "rx-test-pw"
# The keys of a JSON line, in their order.
KEYS = ["sender", "length", "status", "link", "source_address", "relay_address", "fingerprint",
        "request_list", "time", "message_type", "vendor_class", "hostname", "options", "client_id",
        "fqdn", "requested_address", "relay_agent", "vlan", "mac_local", "family", "duid_type",
        "enterprise"]
# The keys that are null for a rejected report, all but the first three and time.
FRAME_KEYS = [k for k in KEYS[3:] if k != "time"]
TIME_FORMAT = r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$"


def report(frame, password, length=None):
    head = struct.pack("!BBHI", 1, 5, len(frame) if length is None else length, 0)
    crc = crc32p(head + frame, password)
    return struct.pack("!BBHI", 1, 5, len(frame) if length is None else length, crc) + frame


REQUEST_OPTIONS = bytes([53, 1, 3, 55, 6, 1, 3, 6, 15, 119, 252, 255])


def dhcp_frame(cooked=False, options=REQUEST_OPTIONS, tags=b"",
               chaddr=bytes([0x02, 0x42, 0xAC, 0x11, 0x00, 0x09])):
    """A DHCP message through relay 192.0.2.1 from 02:42:AC:11:00:09 (or
    chaddr) with the given options behind the magic cookie (by default a
    DHCPREQUEST asking for 1, 3, 6, 15, 119 and 252), on Ethernet behind the
    VLAN tags given as bytes or in Linux cooked capture."""
    msg = bytearray(236)
    msg[0:3] = bytes([1, 1, 6])
    msg[24:28] = bytes([192, 0, 2, 1])
    msg[28:34] = chaddr
    msg += bytes([99, 130, 83, 99]) + options
    udp = struct.pack("!HHHH", 68, 67, 8 + len(msg), 0) + msg
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 1, 0, 64, 17, 0,
                     bytes(4), bytes([255] * 4)) + udp
    if cooked:
        return bytes([0, 4, 0, 1, 0, 6, 2, 0x42, 0xAC, 0x11, 0, 9, 0, 0, 8, 0]) + ip
    return bytes([255] * 6 + [2, 0x42, 0xAC, 0x11, 0, 9]) + tags + bytes([8, 0]) + ip


def option(code, body):
    return bytes([code, len(body)]) + body


def _bytes_as_code_points(err):
    # Every byte of a sequence that is not UTF-8 stands for the code point of
    # its own value, which is what the receiver's \u00XX escapes decode to.
    return "".join(map(chr, err.object[err.start:err.end])), err.end


codecs.register_error("velm-bytes", _bytes_as_code_points)


def decoded(raw):
    """What a JSON reader gets from the receiver for the option body raw."""
    return raw.decode("utf-8", "velm-bytes")


class Receiver:
    """The receiver on a free port of 127.0.0.1; cwd and env as for Proc."""

    def __init__(self, *args, cwd=None, env=None):
        for _ in range(5):
            probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            probe.bind(("127.0.0.1", 0))
            self.port = probe.getsockname()[1]
            probe.close()
            self.proc = Proc("receiver", [RECEIVER, "-l", "127.0.0.1:%d" % self.port] + list(args),
                             cwd=cwd, env=env)
            try:
                self.proc.wait_line(r"listening on", 10, "err")
                return
            except AssertionError:
                self.proc.stop()   # the port was taken meanwhile: another one
        raise AssertionError("the receiver found no free port")

    def send(self, *datagrams, source="127.0.0.1"):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.bind((source, 0))
            for d in datagrams:
                s.sendto(d, ("127.0.0.1", self.port))


class ReceiverProcess(unittest.TestCase):
    def start(self, *args):
        r = Receiver(*args)
        self.addCleanup(r.proc.stop)
        return r

    def test_checks_every_datagram_and_stops_after_the_count(self):
        r = self.start("-j", "-n", "6", "-t", "60", "-p", PASSWORD)
        with open("/proc/%d/cmdline" % r.proc.popen.pid, "rb") as f:
            self.assertNotIn(PASSWORD.encode(), f.read())
        good = report(dhcp_frame(), PASSWORD)
        r.send(good,
               report(dhcp_frame(cooked=True), PASSWORD),
               report(dhcp_frame(), PASSWORD + "x"),
               report(dhcp_frame(), PASSWORD, length=len(dhcp_frame()) - 1),
               b"\x02\x05" + good[2:],
               b"end")
        self.assertEqual(r.proc.finish(20), 0)
        got = [json.loads(line) for line in r.proc.lines()]
        self.assertEqual([g["status"] for g in got], [
            "ok", "ok", "bad checksum", "bad length", "bad header", "bad header"])
        self.assertEqual([g["length"] for g in got],
                         [len(good), len(good) + 2, len(good), len(good), len(good), 3])
        self.assertEqual([g["link"] for g in got], ["ethernet", "linux-cooked"] + [None] * 4)
        for g in got:
            self.assertEqual(list(g), KEYS)
            self.assertRegex(g["time"], TIME_FORMAT)
        for g in got[:2]:
            self.assertEqual(g["source_address"], "02:42:AC:11:00:09")
            self.assertEqual(g["relay_address"], "192.0.2.1")
            self.assertEqual(g["fingerprint"], "1, 3, 6, 15, 119, 252")
            self.assertEqual(g["request_list"], [1, 3, 6, 15, 119, 252])
            self.assertEqual(g["message_type"], 3)
            self.assertRegex(g["sender"], r"^127\.0\.0\.1:\d+$")
        for g in got[2:]:
            self.assertEqual([g[k] for k in FRAME_KEYS], [None] * len(FRAME_KEYS))
        self.assertEqual(r.proc.lines("err")[-1], "velm-report-receiver: 2 good, 4 rejected")

    def test_json_lines_parse_whatever_the_client_sent(self):
        # (message type, vendor class, host name, parameter request list);
        # None leaves the option out.
        cases = [
            (1, bytes(range(0, 128)), bytes(range(128, 256)), [1, 3, 6, 15]),
            (3, bytes(range(128, 256)), bytes(range(0, 128)), [1, 3, 0, 6]),
            (8, b'"quoted" \\back\\slash\\ "', b"nul\x00in\x00side\x00", [0, 1, 3]),
            (None, b"\xc0\x80 \xc1\xbf \xe0\x9f\xbf \xf0\x8f\xbf\xbf \xed\xa0\x80 \xed\xbf\xbf "
             b"\xf4\x90\x80\x80 \xf5\xff\xfe \x80\xbf", "caf\u00e9 \u20ac \U0001F600 \U0010FFFF".encode(),
             [121, 249, 33, 252]),
            (5, b"", b"\x7f\xc2\x85\xc2\xa0 \xe2\x82", []),
            (2, None, None, None),
            (None, b"trailing lead \xf0\x9f\x98", b"\xe2\x82\xac\xe2\x82", list(range(1, 256))),
        ]
        # Every pair of bytes, in bodies of 254 bytes, two bodies a report.
        pairs = bytes(b for hi in range(256) for lo in range(256) for b in (hi, lo))
        bodies = [pairs[i:i + 254] for i in range(0, len(pairs), 254)]
        bodies.append(b"")
        cases += [(None, bodies[i], bodies[i + 1], [1]) for i in range(0, len(bodies) - 1, 2)]

        def options(mtype, vendor, host, prl):
            o = b"" if mtype is None else option(53, bytes([mtype]))
            o += b"" if vendor is None else option(60, vendor)
            o += b"" if host is None else option(12, host)
            o += b"" if prl is None else option(55, bytes(prl))
            return o + b"\xff"

        frames = [dhcp_frame(options=options(*c)) for c in cases]
        datagrams = [report(f, PASSWORD) for f in frames]
        datagrams.append(report(frames[0], PASSWORD + "x"))   # the frame of a rejected report is not shown
        r = self.start("-j", "-n", str(len(datagrams)), "-t", "120", "-p", PASSWORD)
        # A few at a time, so that none is lost in a full socket buffer.
        for i in range(0, len(datagrams), 16):
            r.send(*datagrams[i:i + 16])
            want = min(i + 16, len(datagrams))
            wait_until(lambda: len(r.proc.lines()) >= want, 30,
                       "the receiver to print %d lines" % want)
        self.assertEqual(r.proc.finish(20), 0)
        lines = r.proc.lines()
        self.assertEqual(len(lines), len(datagrams))
        now = datetime.datetime.now(datetime.timezone.utc)
        for n, line in enumerate(lines):
            with self.subTest(line=n):
                # Control characters, DEL and the C1 controls only ever come escaped.
                self.assertNotRegex(line, "[\x00-\x1f\x7f-\x9f]")
                got = json.loads(line)
                self.assertEqual(list(got), KEYS)
                self.assertRegex(got["time"], TIME_FORMAT)
                at = datetime.datetime.strptime(got["time"], "%Y-%m-%dT%H:%M:%S.%fZ").replace(
                    tzinfo=datetime.timezone.utc)
                self.assertLess(abs(now - at), datetime.timedelta(minutes=5))
                if n == len(cases):
                    self.assertEqual(got["status"], "bad checksum")
                    self.assertEqual([got[k] for k in FRAME_KEYS], [None] * len(FRAME_KEYS))
                    continue
                mtype, vendor, host, prl = cases[n]
                listed = (prl or []) + [0]
                listed = listed[:listed.index(0)]
                self.assertEqual(got["status"], "ok")
                self.assertEqual(got["link"], "ethernet")
                self.assertEqual(got["message_type"], mtype)
                self.assertEqual(got["vendor_class"], None if vendor is None else decoded(vendor))
                self.assertEqual(got["hostname"], None if host is None else decoded(host))
                self.assertEqual(got["request_list"], listed)
                self.assertEqual(got["fingerprint"], ", ".join(map(str, listed)))
        # Spelled out once, for the bytes 0 to 255 in order: each byte that is
        # not UTF-8 is the code point of its own value.
        first = json.loads(lines[0])
        self.assertEqual(first["vendor_class"], "".join(map(chr, range(128))))
        self.assertEqual(first["hostname"], "".join(map(chr, range(128, 256))))
        self.assertEqual(json.loads(lines[2])["vendor_class"], '"quoted" \\back\\slash\\ "')
        self.assertEqual(json.loads(lines[2])["hostname"], "nul\x00in\x00side\x00")

    def test_names_the_link_type_the_frame_was_captured_on(self):
        """The report does not say the link type: the receiver tries them in
        its documented order and names the first that holds the message."""
        ip = dhcp_frame()[14:]
        sll2 = struct.pack("!HHIHBB8s", 0x0800, 0, 2, 1, 4, 6, bytes.fromhex("0242ac1100090000"))
        cases = [
            ("ethernet", dhcp_frame()),
            ("linux-cooked", dhcp_frame(cooked=True)),
            ("linux-cooked-v2", sll2 + ip),
            ("raw-ip", ip),
            ("loop", struct.pack("!I", 2) + ip),
            ("null", struct.pack("<I", 2) + ip),
        ]
        r = self.start("-j", "-n", str(len(cases) + 1), "-t", "60", "-p", PASSWORD)
        r.send(*[report(frame, PASSWORD) for _, frame in cases], report(b"\0" * 300, PASSWORD))
        self.assertEqual(r.proc.finish(20), 0)
        got = [json.loads(line) for line in r.proc.lines()]
        self.assertEqual([g["link"] for g in got], [name for name, _ in cases] + [None])
        for g in got[:-1]:
            self.assertEqual(g["source_address"], "02:42:AC:11:00:09")
            self.assertEqual(g["request_list"], [1, 3, 6, 15, 119, 252])

    def test_a_burst_is_read_whole_or_its_losses_are_counted(self):
        """The receive buffer holds a burst many times larger than the
        system's default buffer; what even that cannot hold is counted as
        dropped by the kernel in the closing line."""
        r = self.start("-p", PASSWORD)
        listening = r.proc.lines("err")[0]
        m = re.search(r"listening on 127\.0\.0\.1:\d+, receive buffer (\d+) bytes$", listening)
        self.assertTrue(m, listening)
        with open("/proc/sys/net/core/rmem_default") as f:
            default = int(f.read())
        self.assertGreaterEqual(int(m.group(1)), 8 * default, listening)

        good, bad = report(dhcp_frame(), PASSWORD), report(dhcp_frame(), "other")
        burst = lambda n: [bad if i % 10 == 9 else good for i in range(n)]

        def send_while_stopped(datagrams):
            # Stopped, the receiver reads nothing: the burst meets its buffer
            # all at once, however fast the machine.
            r.proc.signal(signal.SIGSTOP)
            try:
                r.send(*datagrams)
            finally:
                r.proc.signal(signal.SIGCONT)

        # 1,000 reports of 354 bytes: several times what the default buffer holds.
        send_while_stopped(burst(1000))
        wait_until(lambda: len(r.proc.lines()) >= 1000, 20, "the first burst's lines")
        time.sleep(0.2)
        self.assertEqual(len(r.proc.lines()), 1000, "none of the first burst is lost")

        # 30,000 at once: more than the enlarged buffer holds.
        sent = 1000 + 30000
        send_while_stopped(burst(30000))
        seen = [-1]

        def settled():
            n, seen[0] = seen[0], len(r.proc.lines())
            return n == seen[0]
        while not settled():
            time.sleep(0.5)
        r.proc.signal(signal.SIGTERM)
        self.assertEqual(r.proc.finish(20), 0)
        closing = r.proc.lines("err")[-1]
        m = re.fullmatch(r"velm-report-receiver: (\d+) good, (\d+) rejected, "
                         r"(\d+) dropped by the kernel", closing)
        self.assertTrue(m, closing)
        good_n, rejected_n, dropped = map(int, m.groups())
        lines = r.proc.lines()
        self.assertGreater(dropped, 0)
        self.assertEqual(good_n + rejected_n + dropped, sent)
        self.assertEqual(len(lines), good_n + rejected_n)
        self.assertEqual(rejected_n, sum(1 for l in lines if l.endswith("rejected: bad checksum")))

    def test_keys_that_tell_devices_apart_in_crafted_frames(self):
        """Relayed requests with option 82, VLAN tags and hostile bodies; each
        key spelled out as a JSON reader gets it."""
        prl = option(55, bytes([1, 3, 6]))
        fqdn = option(81, bytes([0x05, 0, 0, 6]) + b"laptop" + bytes([7]) + b"example" + bytes([0]))
        relay = option(82, bytes([1, 4, 0, 4, 0, 10, 2, 6, 0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E]))
        qinq = bytes([0x88, 0xA8, 0x00, 0x64, 0x81, 0x00, 0x20, 0x07])
        full = (option(53, b"\x03") + option(61, b"\x01\x00\x1a\x2b\x3c\x4d\x5e")
                + option(50, bytes([192, 168, 7, 20])) + option(12, b"laptop") + fqdn
                + option(60, b"MSFT 5.0") + prl + relay + b"\xff")
        none = {"options": [55], "client_id": None, "fqdn": None, "requested_address": None,
                "relay_agent": None, "vlan": [], "mac_local": True, "family": 4,
                "duid_type": None, "enterprise": None}
        cases = [
            ("a relayed request on a provider's trunk",
             dhcp_frame(options=full, tags=qinq, chaddr=bytes.fromhex("001a2b3c4d5e")),
             {"options": [53, 61, 50, 12, 81, 60, 55, 82], "client_id": "01001a2b3c4d5e",
              "fqdn": "laptop.example", "requested_address": "192.168.7.20",
              "relay_agent": {"circuit_id": "0004000a", "remote_id": "001a2b3c4d5e"},
              "vlan": [100, 7], "mac_local": False}),
            ("relay agent with the circuit id alone",
             dhcp_frame(options=prl + option(82, bytes([1, 2, 0xAB, 0xCD])) + b"\xff"),
             dict(none, options=[55, 82], relay_agent={"circuit_id": "abcd", "remote_id": None})),
            ("relay agent sub-option past the option",
             dhcp_frame(options=prl + option(82, bytes([1, 9, 0xAB, 0xCD])) + b"\xff"),
             dict(none, options=[55, 82])),
            ("fqdn as text, a name with a quote",
             dhcp_frame(options=prl + option(81, b"\x00\x00\x00pc \"7\"") + b"\xff"),
             dict(none, options=[55, 81], fqdn='pc "7"')),
            ("fqdn label past the option",
             dhcp_frame(options=prl + option(81, b"\x04\x00\x00\x02pc\x09local") + b"\xff"),
             dict(none, options=[55, 81])),
            ("requested address of three bytes",
             dhcp_frame(options=prl + option(50, b"\x0a\x00\x00") + b"\xff"),
             dict(none, options=[55, 50])),
            ("client id past the end of the message",
             dhcp_frame(options=prl + b"\x3d\x40\x01\x02"),
             dict(none, options=None)),
            ("all-zero client address", dhcp_frame(options=prl + b"\xff", chaddr=bytes(6)),
             dict(none, mac_local=False)),
        ]
        datagrams = [report(frame, PASSWORD) for _, frame, _ in cases]
        r = self.start("-j", "-n", str(len(datagrams)), "-t", "60", "-p", PASSWORD)
        r.send(*datagrams)
        self.assertEqual(r.proc.finish(20), 0)
        lines = r.proc.lines()
        self.assertEqual(len(lines), len(cases))
        for line, (name, _, want) in zip(lines, cases):
            with self.subTest(name):
                got = json.loads(line)
                self.assertEqual(list(got), KEYS)
                self.assertEqual({k: got[k] for k in want}, want)

    def test_the_documented_jq_line_groups_devices_by_request_list_and_vendor_class(self):
        """The jq command of the receiver's page, run as written on the receiver's
        lines in a file of that name."""
        readme = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs", "receiver.md")
        with open(readme) as f:
            commands = [l.strip() for l in f if l.startswith("    jq ") and "group_by" in l]
        self.assertEqual(len(commands), 1, "the receiver page's jq line")

        def request(mac, prl, vendor=None):
            o = option(53, b"\x03") + (option(60, vendor) if vendor else b"") + option(55, bytes(prl))
            return dhcp_frame(options=o + b"\xff", chaddr=bytes.fromhex(mac))

        datagrams = [report(f, PASSWORD) for f in (
            request("001a2b000001", [1, 3, 6], b"MSFT 5.0"),
            request("001a2b000002", [1, 3, 6], b"MSFT 5.0"),
            request("001a2b000001", [1, 3, 6], b"MSFT 5.0"),   # the same device again
            request("da11220000ff", [1, 3, 6], b"android-dhcp-13"),
            request("001a2b000003", [1, 121]),
            dhcp_frame(options=option(53, b"\x01") + b"\xff"),   # no request list
        )]
        datagrams.append(report(request("001a2b000004", [1, 3, 6], b"MSFT 5.0"), "wrong"))
        r = self.start("-j", "-n", str(len(datagrams)), "-t", "60", "-p", PASSWORD)
        r.send(*datagrams)
        self.assertEqual(r.proc.finish(20), 0)
        work = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, work)
        with open(os.path.join(work, "reports.jsonl"), "w") as f:
            f.write("".join(l + "\n" for l in r.proc.lines()))
        out = subprocess.run(shlex.split(commands[0]), cwd=work, capture_output=True, text=True,
                             timeout=20, check=True).stdout
        self.assertEqual([json.loads(l) for l in out.splitlines()], [
            {"request_list": [1, 3, 6], "vendor_class": "MSFT 5.0",
             "devices": ["00:1A:2B:00:00:01", "00:1A:2B:00:00:02"]},
            {"request_list": [1, 3, 6], "vendor_class": "android-dhcp-13",
             "devices": ["DA:11:22:00:00:FF"]},
            {"request_list": [1, 121], "vendor_class": None, "devices": ["00:1A:2B:00:00:03"]},
        ])

    def test_text_lines(self):
        r = self.start("-n", "2", "-p", PASSWORD)
        frame = dhcp_frame()
        r.send(report(frame, PASSWORD), report(frame, "other"))
        self.assertEqual(r.proc.finish(20), 0)
        lines = [line.split(" ", 1) for line in r.proc.lines()]
        self.assertEqual([rest for _, rest in lines], [
            "%d bytes ok, source address: 02:42:AC:11:00:09, relay address: 192.0.2.1, "
            "raw: 1, 3, 6, 15, 119, 252" % (len(frame) + 8),
            "%d bytes rejected: bad checksum" % (len(frame) + 8)])

    def test_ends_after_its_time_or_on_a_signal_with_the_count(self):
        """Also with the inventory, whose writer thread must leave the
        signals to the loop: SIGTERM is the service manager's stop."""
        work = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, work)
        for how in ("time", signal.SIGINT, signal.SIGTERM):
            for inventory in (False, True):
                with self.subTest(how=str(how), inventory=inventory):
                    more = ["-D", os.path.join(work, "%s.db" % how)] if inventory else []
                    r = self.start("-t", "1", "-p", PASSWORD, *more) if how == "time" \
                        else self.start(*more)
                    if how != "time":
                        r.send(b"x")
                        r.proc.wait_line(r"rejected: bad header$", 10)
                        r.proc.signal(how)
                    self.assertEqual(r.proc.finish(20), 0)
                    closing = "velm-report-receiver: 0 good, %d rejected" % (
                        0 if how == "time" else 1)
                    self.assertEqual(r.proc.lines("err")[-2 if inventory else -1], closing)

    def test_a_cr_that_ends_the_password_file_without_lf_is_part_of_the_password(self):
        """Only LF or CR LF ends the first line: a file holding "pw" and a CR,
        and nothing after it, keys both programs with the CR. Agent and
        receiver agree with each other and with a report keyed "pw\\r", and
        a receiver given "pw" rejects the agent's reports."""
        work = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, work)
        with_cr, without_cr = os.path.join(work, "pw-cr"), os.path.join(work, "pw")
        with open(with_cr, "wb") as f:
            f.write(b"pw\r")
        with open(without_cr, "wb") as f:
            f.write(b"pw\n")
        capture = os.path.join(work, "one.pcap")
        write_pcap(capture, 1, [(1, 0, dhcp_frame())])
        for receiver_file, want in ((with_cr, "ok"), (without_cr, "bad checksum")):
            with self.subTest(receiver_password=receiver_file):
                r = self.start("-j", "-n", "2", "-t", "30", "-P", receiver_file)
                agent = subprocess.run([AGENT, "-q", "-r", capture, "-P", with_cr,
                                        "-s", "127.0.0.1:%d" % r.port],
                                       capture_output=True, text=True, timeout=30,
                                       stdin=subprocess.DEVNULL)
                self.assertEqual(agent.returncode, 0, agent.stderr)
                r.send(report(dhcp_frame(), "pw\r"))
                self.assertEqual(r.proc.finish(20), 0)
                got = [json.loads(line)["status"] for line in r.proc.lines()]
                self.assertEqual(got, [want, want])

    def test_a_reader_on_a_pipe_sees_each_burst_while_the_receiver_runs(self):
        """Lines are written a batch at a time, but never held back once the
        socket has nothing more to read: each burst is all there before the
        next is sent, whatever its size against the receiver's batch."""
        frame = dhcp_frame()
        for args in ((), ("-j",)):
            with self.subTest(args=args):
                r = self.start("-p", PASSWORD, *args)
                total = 0
                for n in (1, 31, 32, 33, 100, 257):
                    r.send(*[report(frame, PASSWORD)] * n)
                    total += n
                    wait_until(lambda: len(r.proc.lines()) >= total, 20,
                               "%d lines on the pipe" % total)
                    self.assertIsNone(r.proc.popen.poll())
                    self.assertEqual(len(r.proc.lines()), total)
                for line in r.proc.lines():
                    if args:
                        self.assertEqual(json.loads(line)["status"], "ok")
                    else:
                        self.assertRegex(line, r"^127\.0\.0\.1:\d+ %d bytes ok, source address: "
                                         % (len(frame) + 8))
                r.proc.signal(signal.SIGTERM)
                self.assertEqual(r.proc.finish(20), 0)
                self.assertEqual(r.proc.lines("err")[-1],
                                 "velm-report-receiver: %d good, 0 rejected" % total)

    def test_receivers_on_one_port_share_the_senders(self):
        """Several receivers listen on one address; the kernel gives each
        sender's datagrams to one of them."""
        first = self.start("-p", PASSWORD)
        second = Proc("receiver-2", [RECEIVER, "-l", "127.0.0.1:%d" % first.port, "-p", PASSWORD])
        self.addCleanup(second.stop)
        second.wait_line(r"listening on 127\.0\.0\.1:%d" % first.port, 10, "err")
        senders = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(16)]
        for s in senders:
            self.addCleanup(s.close)
            s.bind(("127.0.0.1", 0))
        datagram = report(dhcp_frame(), PASSWORD)
        for _ in range(5):
            for s in senders:
                s.sendto(datagram, ("127.0.0.1", first.port))
        wait_until(lambda: len(first.proc.lines()) + len(second.lines()) >= 80, 20,
                   "80 lines from the two receivers")
        time.sleep(0.2)
        ports = [{int(l.split(" ", 1)[0].rsplit(":", 1)[1]) for l in lines}
                 for lines in (first.proc.lines(), second.lines())]
        self.assertEqual(len(first.proc.lines()) + len(second.lines()), 80)
        self.assertEqual(ports[0] | ports[1], {s.getsockname()[1] for s in senders})
        self.assertEqual(ports[0] & ports[1], set(), "a sender's datagrams went to both")
        self.assertTrue(ports[0] and ports[1], "one receiver had every sender")

    def test_refuses_bad_options_with_one_line_and_255(self):
        taken = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(taken.close)
        taken.bind(("127.0.0.1", 0))
        empty = tempfile.NamedTemporaryFile()
        self.addCleanup(empty.close)
        long_line = tempfile.NamedTemporaryFile()
        self.addCleanup(long_line.close)
        long_line.write(b"k" * (1 << 20))
        long_line.flush()
        cases = [
            (["-P", empty.name], "cannot read a password from '%s': its first line is empty"
             % empty.name),
            (["-P", "/nonexistent/pw"], "cannot read a password from '/nonexistent/pw'"),
            # A first line that never ends is refused at once (timeout below).
            (["-P", "/dev/zero"], "cannot read a password from '/dev/zero': "
             "its first line holds a zero byte"),
            (["-P", long_line.name], "cannot read a password from '%s': "
             "its first line is longer than 1024 bytes" % long_line.name),
            (["-l", "1.2.3:20001"], "invalid listen address '1.2.3:20001'"),
            (["-l", "127.0.0.1:0"], "invalid listen address '127.0.0.1:0'"),
            (["-l", "127.0.0.1:65536"], "invalid listen address '127.0.0.1:65536'"),
            (["-n", "0"], "invalid count '0'"),
            (["-t", "ten"], "invalid time 'ten'"),
            (["-l", "127.0.0.1:%d" % taken.getsockname()[1]], "cannot listen on 127.0.0.1:%d"
             % taken.getsockname()[1]),
            (["-o", "/nonexistent/reports.jsonl"],
             "cannot open '/nonexistent/reports.jsonl' for the lines: No such file or directory"),
            (["-o", "/"], "cannot open '/' for the lines: Is a directory"),
            (["-o"], "option -o needs an argument"),
            (["-M", "/nonexistent/receiver.prom"],
             "cannot open the directory '/nonexistent' of the metrics file"),
            (["-M", "/proc/receiver.prom"], "cannot write 'receiver.prom.tmp' in '/proc'"),
            (["-x"], "invalid option -x"),
            (["-l"], "option -l needs an argument"),
            (["surplus"], "unexpected argument 'surplus'"),
        ]
        for args, says in cases:
            with self.subTest(args=args):
                r = subprocess.run([RECEIVER] + args, capture_output=True, text=True, timeout=20)
                self.assertEqual(r.returncode, 255)
                self.assertEqual(r.stdout, "")
                self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
                self.assertIn(says, r.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
