#!/usr/bin/env python3
"""The report receiver as a process: what it prints for good and bad
datagrams, its limits, its stop on a signal, its refusals and the wiping of
the password. Datagrams go to it on 127.0.0.1 only.
"""
import json
import os
import signal
import socket
import struct
import subprocess
import unittest

from lab import RECEIVER, Proc, crc32p

PASSWORD = "rx-test-pw"


def report(frame, password, length=None):
    head = struct.pack("!BBHI", 1, 5, len(frame) if length is None else length, 0)
    crc = crc32p(head + frame, password)
    return struct.pack("!BBHI", 1, 5, len(frame) if length is None else length, crc) + frame


def dhcp_frame(cooked=False):
    """A DHCPREQUEST through relay 192.0.2.1 from 02:42:AC:11:00:09 asking
    for 1, 3, 6, 15, 119 and 252, on Ethernet or in Linux cooked capture."""
    msg = bytearray(236)
    msg[0:3] = bytes([1, 1, 6])
    msg[24:28] = bytes([192, 0, 2, 1])
    msg[28:34] = bytes([0x02, 0x42, 0xAC, 0x11, 0x00, 0x09])
    msg += bytes([99, 130, 83, 99, 53, 1, 3, 55, 6, 1, 3, 6, 15, 119, 252, 255])
    udp = struct.pack("!HHHH", 68, 67, 8 + len(msg), 0) + msg
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 1, 0, 64, 17, 0,
                     bytes(4), bytes([255] * 4)) + udp
    if cooked:
        return bytes([0, 4, 0, 1, 0, 6, 2, 0x42, 0xAC, 0x11, 0, 9, 0, 0, 8, 0]) + ip
    return bytes([255] * 6 + [2, 0x42, 0xAC, 0x11, 0, 9, 8, 0]) + ip


class Receiver:
    """The receiver on a free port of 127.0.0.1."""

    def __init__(self, *args):
        for _ in range(5):
            probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            probe.bind(("127.0.0.1", 0))
            self.port = probe.getsockname()[1]
            probe.close()
            self.proc = Proc("receiver", [RECEIVER, "-l", "127.0.0.1:%d" % self.port] + list(args))
            try:
                self.proc.wait_line(r"listening on", 10, "err")
                return
            except AssertionError:
                self.proc.stop()   # the port was taken meanwhile: another one
        raise AssertionError("the receiver found no free port")

    def send(self, *datagrams):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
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
        for g in got[:2]:
            self.assertEqual(g["source_address"], "02:42:AC:11:00:09")
            self.assertEqual(g["relay_address"], "192.0.2.1")
            self.assertEqual(g["fingerprint"], "1, 3, 6, 15, 119, 252")
            self.assertRegex(g["sender"], r"^127\.0\.0\.1:\d+$")
        self.assertEqual(r.proc.lines("err")[-1], "velm-report-receiver: 2 good, 4 rejected")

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
        for how in ("time", signal.SIGINT, signal.SIGTERM):
            with self.subTest(how=str(how)):
                r = self.start("-t", "1", "-p", PASSWORD) if how == "time" else self.start()
                if how != "time":
                    r.send(b"x")
                    r.proc.wait_line(r"rejected: bad header$", 10)
                    r.proc.signal(how)
                self.assertEqual(r.proc.finish(20), 0)
                self.assertEqual(r.proc.lines("err")[-1], "velm-report-receiver: 0 good, %d rejected"
                                 % (0 if how == "time" else 1))

    def test_refuses_bad_options_with_one_line_and_255(self):
        taken = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(taken.close)
        taken.bind(("127.0.0.1", 0))
        cases = [
            (["-l", "1.2.3:20001"], "invalid listen address '1.2.3:20001'"),
            (["-l", "127.0.0.1:0"], "invalid listen address '127.0.0.1:0'"),
            (["-l", "127.0.0.1:65536"], "invalid listen address '127.0.0.1:65536'"),
            (["-n", "0"], "invalid count '0'"),
            (["-t", "ten"], "invalid time 'ten'"),
            (["-l", "127.0.0.1:%d" % taken.getsockname()[1]], "cannot listen on 127.0.0.1:%d"
             % taken.getsockname()[1]),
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
