#!/usr/bin/env python3
"""The report receiver as a collector: its lines in a file that a SIGHUP
moves to a fresh one (as logrotate's postrotate does), SIGHUP without a file,
the metrics file by status and by agent, and what it tells a service manager
on a notification socket the test makes. Datagrams go to it on 127.0.0.0/8
only.
"""
import json
import os
import re
import shutil
import signal
import socket
import stat
import struct
import tempfile
import threading
import time
import unittest

from lab import wait_until
from test_receiver import PASSWORD, Receiver, dhcp_frame, report


def numbered(n, password=PASSWORD):
    """A good report whose client hardware address carries n, so that each
    line tells which datagram it came from."""
    return report(dhcp_frame(chaddr=b"\x02" + struct.pack("!IB", n, 0)), password)


def number_of(line):
    mac = bytes.fromhex(json.loads(line)["source_address"].replace(":", ""))
    return struct.unpack("!I", mac[1:5])[0]


def line_count(path):
    """The lines in the file at path; 0 while it is not there."""
    try:
        with open(path) as f:
            return f.read().count("\n")
    except FileNotFoundError:
        return 0


def samples(path):
    """The sample lines of a metrics file as {(name, label value): value}."""
    got = {}
    with open(path) as f:
        for line in f:
            if line.startswith("#"):
                continue
            m = re.fullmatch(r'(\w+)(?:\{\w+="([^"]*)"\})? (\S+)\n', line)
            if not m:
                raise AssertionError("not a sample line: %r" % line)
            got[(m.group(1), m.group(2))] = float(m.group(3))
    return got


class ReceiverCollector(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.work)

    def start(self, *args, **kw):
        r = Receiver(*args, **kw)
        self.addCleanup(r.proc.stop)
        return r

    def path(self, name):
        return os.path.join(self.work, name)

    def test_every_line_lands_in_exactly_one_file_across_reopens_during_a_stream(self):
        """The file is renamed and the receiver told with SIGHUP, over and
        over, while reports stream in: the line of each report read is
        whole, in one of the files, once, and the reports read and those the
        kernel dropped (none at this pace for a release build) make up what
        was sent."""
        log = self.path("reports.jsonl")
        r = self.start("-j", "-o", log, "-p", PASSWORD)
        sent = 20000
        datagrams = [numbered(n) for n in range(sent)]
        done = threading.Event()

        def stream():
            # Small bursts, so that the stream lasts many renames and the
            # socket buffer of a release build does not overflow.
            try:
                with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                    for n, d in enumerate(datagrams):
                        s.sendto(d, ("127.0.0.1", r.port))
                        if n % 50 == 49:
                            time.sleep(0.004)
            finally:
                done.set()
        sender = threading.Thread(target=stream)
        sender.start()
        self.addCleanup(sender.join)
        rotations = 0
        while not done.is_set():
            rotations += 1
            os.rename(log, "%s.%d" % (log, rotations))
            r.proc.signal(signal.SIGHUP)
            # The reopen made a fresh file, ready for the next turn.
            wait_until(lambda: os.path.exists(log), 10, "the fresh file after SIGHUP")
            time.sleep(0.03)
        sender.join()
        files = [log] + ["%s.%d" % (log, k) for k in range(1, rotations + 1)]

        def all_lines():
            out = []
            for f in files:
                with open(f) as h:
                    out.append(h.read())
            return out
        # Every line is written once the stream is read; a slow build may
        # have lost datagrams in a full socket buffer, which the closing line
        # counts.
        seen_lines = [-1]

        def settled():
            n, seen_lines[0] = seen_lines[0], sum(t.count("\n") for t in all_lines())
            return n == seen_lines[0]
        wait_until(lambda: settled() or time.sleep(0.5), 60, "the lines to settle")
        r.proc.signal(signal.SIGTERM)
        self.assertEqual(r.proc.finish(20), 0)
        closing = r.proc.lines("err")[-1]
        m = re.fullmatch(r"velm-report-receiver: (\d+) good, 0 rejected"
                         r"(?:, (\d+) dropped by the kernel)?", closing)
        self.assertTrue(m, closing)
        good, dropped = int(m.group(1)), int(m.group(2) or 0)
        self.assertEqual(good + dropped, sent, closing)
        self.assertEqual(r.proc.lines(), [], "nothing on standard output with -o")

        texts = all_lines()
        seen = []
        for f, text in zip(files, texts):
            with self.subTest(file=os.path.basename(f)):
                self.assertTrue(text == "" or text.endswith("\n"), "a line cut at the file's end")
                self.assertEqual(stat.S_IMODE(os.stat(f).st_mode), 0o640)
                seen += [number_of(line) for line in text.splitlines()]
        self.assertEqual(len(seen), good, "a line lost or written twice")
        self.assertEqual(len(set(seen)), good, "a line written twice")
        self.assertTrue(set(seen) <= set(range(sent)))
        # The stream really was spread over the files by the reopens.
        self.assertGreaterEqual(sum(1 for t in texts if t), 3, [len(t) for t in texts])

    def test_a_signal_is_taken_before_the_next_batch_of_a_backlog(self):
        """A backlog keeps the socket readable from one batch to the next;
        a SIGHUP or SIGTERM that comes meanwhile is still taken at once, not
        once the backlog is read."""
        backlog = 3000
        datagrams = [numbered(n) for n in range(backlog)]
        log = self.path("reports.jsonl")
        for sig in (signal.SIGHUP, signal.SIGTERM):
            with self.subTest(signal=sig.name):
                r = self.start("-j", "-o", log, "-p", PASSWORD)
                # Stopped, the receiver reads nothing: the backlog and the
                # signal are both there when it goes on.
                r.proc.signal(signal.SIGSTOP)
                try:
                    r.send(*datagrams)
                    if sig == signal.SIGHUP:
                        os.rename(log, log + ".1")
                    r.proc.signal(sig)
                finally:
                    r.proc.signal(signal.SIGCONT)
                if sig == signal.SIGTERM:
                    self.assertEqual(r.proc.finish(20), 0)
                    good = int(re.match(r"velm-report-receiver: (\d+) good",
                                        r.proc.lines("err")[-1]).group(1))
                    self.assertLess(good, 100, "the stop waited for the backlog")
                    continue
                wait_until(lambda: line_count(log) + line_count(log + ".1") >= backlog, 20,
                           "the backlog's lines")
                self.assertLess(line_count(log + ".1"), 100, "the reopen waited for the backlog")
                r.proc.stop()
                os.unlink(log)
                os.unlink(log + ".1")

    def test_sighup_without_a_file_is_ignored(self):
        r = self.start("-p", PASSWORD)
        r.send(numbered(1))
        r.proc.wait_line(r" bytes ok, ", 10)
        for _ in range(3):
            r.proc.signal(signal.SIGHUP)
        time.sleep(0.2)
        self.assertIsNone(r.proc.popen.poll(), "the receiver ended on SIGHUP")
        r.send(numbered(2))
        wait_until(lambda: len(r.proc.lines()) >= 2, 10, "the second line")
        r.proc.signal(signal.SIGTERM)
        self.assertEqual(r.proc.finish(20), 0)
        self.assertEqual(r.proc.lines("err")[-1], "velm-report-receiver: 2 good, 0 rejected")

    def test_a_failed_reopen_keeps_the_old_file_and_is_said_once(self):
        logs = self.path("logs")
        os.mkdir(logs)
        log = os.path.join(logs, "reports.jsonl")
        r = self.start("-j", "-o", log, "-p", PASSWORD)
        complaint = ("velm-report-receiver: cannot reopen '%s': No such file or directory; "
                     "the lines go on to the file opened before" % log)

        def lines_in(path, want):
            def check():
                with open(path) as f:
                    return [number_of(l) for l in f.read().splitlines()] == want
            wait_until(check, 10, "lines %s in %s" % (want, path))

        r.send(numbered(1))
        lines_in(log, [1])
        # The directory moves away: the path leads nowhere, even for root.
        os.rename(logs, logs + ".old")
        for _ in range(3):
            r.proc.signal(signal.SIGHUP)
            time.sleep(0.1)
        r.send(numbered(2))
        lines_in(os.path.join(logs + ".old", "reports.jsonl"), [1, 2])
        self.assertEqual(r.proc.lines("err").count(complaint), 1, r.proc.lines("err"))

        # Back again: the next SIGHUP opens the new file; a later failure is
        # said again.
        os.mkdir(logs)
        r.proc.signal(signal.SIGHUP)
        wait_until(lambda: os.path.exists(log), 10, "the fresh file")
        r.send(numbered(3))
        lines_in(log, [3])
        os.rename(logs, logs + ".gone")
        r.proc.signal(signal.SIGHUP)
        wait_until(lambda: r.proc.lines("err").count(complaint) == 2, 10, "the second complaint")
        r.send(numbered(4))
        lines_in(os.path.join(logs + ".gone", "reports.jsonl"), [3, 4])
        r.proc.signal(signal.SIGTERM)
        self.assertEqual(r.proc.finish(20), 0)
        err = r.proc.lines("err")
        self.assertEqual(err.count(complaint), 2, err)
        self.assertEqual(err[-1], "velm-report-receiver: 4 good, 0 rejected")

    def test_counts_by_status_and_agent_in_the_metrics_file_and_the_status_text(self):
        """Reports from three loopback addresses; the metrics file (a
        relative -M, in the working directory) and the service manager's
        status text say what was sent, after the periodic write and after the
        orderly stop."""
        notify_path = self.path("notify")
        notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.addCleanup(notify.close)
        notify.bind(notify_path)
        notify.settimeout(30)
        env = dict(os.environ, NOTIFY_SOCKET=notify_path)
        started = time.time()
        r = self.start("-j", "-M", "receiver.prom", "-p", PASSWORD, cwd=self.work, env=env)
        metrics = self.path("receiver.prom")
        self.assertEqual(notify.recv(4096).decode(),
                         "READY=1\nSTATUS=listening on 127.0.0.1:%d" % r.port)
        # Written once at the start, every count zero, no agent yet.
        first = samples(metrics)
        self.assertEqual(first[("velm_receiver_reports_total", "ok")], 0)
        self.assertFalse([k for k in first if k[1] and k[1].startswith("127.")], first)

        good, frame = numbered(7), dhcp_frame()
        cases = [  # (source address, datagrams)
            ("127.0.0.2", [good] * 3 + [report(frame, "other")]),
            ("127.0.0.3", [good] * 2 + [b"\x02\x05" + good[2:]]),
            ("127.0.0.1", [report(frame, PASSWORD, length=len(frame) + 1)]),
        ]
        before = time.time()
        for source, datagrams in cases:
            r.send(*datagrams, source=source)
        wait_until(lambda: len(r.proc.lines()) >= 8, 10, "8 lines")
        after = time.time()
        by_status = {"ok": 5, "bad header": 1, "bad length": 1, "bad checksum": 1}
        by_agent = {"127.0.0.2": 3, "127.0.0.3": 2}

        def check(got):
            for status, n in by_status.items():
                with self.subTest(status=status):
                    self.assertEqual(got[("velm_receiver_reports_total", status)], n)
            agents = {k[1]: v for k, v in got.items() if k[0] == "velm_receiver_agent_reports_total"}
            self.assertEqual(agents, by_agent)
            for agent in by_agent:
                with self.subTest(agent=agent):
                    at = got[("velm_receiver_last_report_timestamp_seconds", agent)]
                    self.assertGreaterEqual(at, before - 0.001)
                    self.assertLessEqual(at, after + 0.001)
            self.assertEqual(got[("velm_receiver_datagrams_dropped_total", None)], 0)
            self.assertEqual(got[("velm_receiver_untracked_reports_total", None)], 0)
            self.assertAlmostEqual(got[("velm_receiver_start_time_seconds", None)], started, delta=2)

        # The periodic write, while the receiver runs, and the status text
        # sent with it.
        wait_until(lambda: samples(metrics)[("velm_receiver_reports_total", "ok")] == 5, 25,
                   "the metrics file's periodic write")
        check(samples(metrics))
        self.assertEqual(notify.recv(4096).decode(),
                         "STATUS=5 good, 3 rejected, 0 dropped by the kernel, 2 agents")

        # One more from a new agent: the orderly stop writes it.
        r.send(good, source="127.0.0.4")
        wait_until(lambda: len(r.proc.lines()) >= 9, 10, "9 lines")
        after = time.time()
        by_status["ok"] += 1
        by_agent["127.0.0.4"] = 1
        r.proc.signal(signal.SIGTERM)
        self.assertEqual(r.proc.finish(20), 0)
        self.assertEqual(notify.recv(4096).decode(), "STOPPING=1")
        self.assertEqual(r.proc.lines("err")[-1], "velm-report-receiver: 6 good, 3 rejected")
        check(samples(metrics))
        self.assertEqual(stat.S_IMODE(os.stat(metrics).st_mode), 0o644)
        self.assertEqual(sorted(os.listdir(self.work)), ["notify", "receiver.prom"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
