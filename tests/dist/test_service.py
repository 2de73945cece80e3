#!/usr/bin/env python3
"""The service unit's commands, run the way the unit runs them: ExecStart=
as user nobody holding CAP_NET_RAW alone (setpriv stands in for DynamicUser=
and AmbientCapabilities=), its standard input a FIFO that the test holds
open for reading and writing as the socket unit does, its working directory
a folder of nobody's (the unit's runtime directory), the password from a
file of mode 0600 that only nobody can read (for LoadCredential=), and the
words of ExecStart= taken from dist/, with VELM_AGENT_OPTS sending the
reports to a receiver on the loopback interface and writing a relative
metrics file. ExecStop= and ExecStopPost= then run as root with that FIFO as
standard input and MAINPID set, as systemd runs them.

The agent captures on one end of a veth pair in a network namespace of the
test's own; DHCP discovers are written into the other end, in a second
namespace, as raw Ethernet frames. The receiver in the agent's namespace
must verify the agent's reports with the password of the file and show the
frame's client address and request list. `s` on the FIFO writes the
counters; ExecStop= ends the agent through its console (closing line, status
0), after which the metrics file in the working directory holds the closing
counts, and ExecStopPost= leaves the FIFO empty.

Needs root. Traffic stays inside the test's namespaces.
"""
import json
import os
import pwd
import grp
import re
import secrets
import shutil
import signal
import struct
import subprocess
import sys
import threading
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True   # no __pycache__ in the source tree
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
from common import (AGENT, DIST, NAME, RECEIVER, UNIT_FILE, exec_start_argv,   # noqa: E402
                    read_environment_file, read_unit)

METRICS_FILE = NAME + ".prom"
from lab import Lab, wait_until   # noqa: E402

# What the unit grants: one capability, in every set that survives exec.
SETPRIV = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
           "--inh-caps=-all,+net_raw", "--ambient-caps=-all,+net_raw",
           "--bounding-set=-all,+net_raw", "--"]
CLIENT_MAC = bytes.fromhex("02005e10f00d")
REQUEST_LIST = [1, 3, 6, 15, 26, 28, 51, 58, 59, 43, 119, 252]

# Writes the frame (hex, argv[2]) on the interface argv[1] every 100 ms, for
# 20 s at most; the test ends it sooner.
SENDER = r"""
import socket, sys, time
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
s.bind((sys.argv[1], 0))
frame = bytes.fromhex(sys.argv[2])
for _ in range(200):
    s.send(frame)
    time.sleep(0.1)
"""


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def dhcp_discover(mac, request_list):
    """An Ethernet broadcast frame with a DHCP discover from mac, asking for
    request_list."""
    bootp = struct.pack("!BBBBIHH4s4s4s4s16s64s128s", 1, 1, 6, 0, 0x5E10F00D, 0, 0x8000,
                        bytes(4), bytes(4), bytes(4), bytes(4), mac + bytes(10), bytes(64),
                        bytes(128))
    options = (bytes([99, 130, 83, 99, 53, 1, 1, 55, len(request_list)]) + bytes(request_list)
               + bytes([255]))
    payload = bootp + options
    udp = struct.pack("!HHHH", 68, 67, 8 + len(payload), 0) + payload   # no UDP checksum
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0, 64, 17, 0,
                     bytes(4), b"\xff\xff\xff\xff")
    ip = ip[:10] + struct.pack("!H", checksum(ip)) + ip[12:]
    return b"\xff" * 6 + mac + b"\x08\x00" + ip + udp


class ServiceAsNobody(unittest.TestCase):
    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("needs root (network namespaces, setpriv)")
        for tool in ("ip", "setpriv"):
            if shutil.which(tool) is None:
                self.fail("%s is missing; scripts/setup.sh installs it" % tool)
        self.lab = Lab()
        self.addCleanup(self.lab.close)

    def credentials(self, password):
        """A folder owned by nobody, mode 0700, with the password file (mode
        0600) and a copy of the agent, as the unit's credentials and program
        would be for the dynamic user."""
        d = self.lab.path("credentials")
        os.mkdir(d, 0o700)
        os.chmod(self.lab.tmp, 0o711)   # nobody passes through, reads nothing
        nobody, nogroup = pwd.getpwnam("nobody").pw_uid, grp.getgrnam("nogroup").gr_gid
        path = os.path.join(d, "password")
        with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "w") as f:
            f.write(password + "\n")
        os.chown(path, nobody, nogroup)
        os.chown(d, nobody, nogroup)
        program = os.path.join(self.lab.tmp, NAME)
        shutil.copy2(AGENT, program)
        os.chmod(program, 0o755)
        return d, program

    def test_unit_commands_as_nobody_with_net_raw_only(self):
        lab = self.lab
        password = secrets.token_hex(12)   # never the build's default
        creds, program = self.credentials(password)
        with open(os.open(lab.path("receiver.password"), os.O_WRONLY | os.O_CREAT, 0o600),
                  "w") as f:
            f.write(password + "\n")
        nobody, nogroup = pwd.getpwnam("nobody").pw_uid, grp.getgrnam("nogroup").gr_gid
        # The runtime directory: nobody's, readable by all.
        workdir = lab.path("metrics")
        os.mkdir(workdir, 0o755)
        os.chown(workdir, nobody, nogroup)
        # The console: root's FIFO, open for reading and writing and
        # non-blocking, as the socket unit holds it.
        fifo_path = lab.path("console")
        os.mkfifo(fifo_path, 0o600)
        fifo = os.open(fifo_path, os.O_RDWR | os.O_NONBLOCK | os.O_CLOEXEC)
        self.addCleanup(os.close, fifo)

        agent_ns, client_ns = lab.netns("agent"), lab.netns("client")
        agent_if, client_if = lab.veth(agent_ns, client_ns, "a", "c")
        port = 20001   # on the loopback interface of the agent's namespace, new and empty

        receiver = lab.start("receiver", agent_ns, [
            RECEIVER, "-l", "127.0.0.1:%d" % port, "-P", lab.path("receiver.password"), "-j",
            "-t", "60"])
        listening = r"listening on 127\.0\.0\.1:%d, receive buffer \d+ bytes$" % port
        wait_until(lambda: receiver.popen.poll() is not None
                   or any(re.search(listening, l) for l in receiver.lines("err")),
                   10, "the receiver to listen or end")
        self.assertIsNone(receiver.popen.poll(), lab.transcripts())

        # ExecStart= as systemd expands it, with the shipped settings plus
        # the receiver's address and the metrics file in VELM_AGENT_OPTS.
        unit = read_unit(UNIT_FILE)
        env = read_environment_file(os.path.join(DIST, NAME + ".default"))
        env["VELM_AGENT_OPTS"] = (env["VELM_AGENT_OPTS"] + " -s 127.0.0.1:%d -M %s"
                                  % (port, METRICS_FILE)).strip()
        env["CREDENTIALS_DIRECTORY"] = creds
        (exec_start,) = unit[("Service", "ExecStart")]
        argv = exec_start_argv(exec_start, agent_if, env)
        self.assertEqual(argv[0], "/usr/sbin/" + NAME)
        self.assertNotIn("-q", argv)
        argv[0] = program
        agent = lab.start("agent", agent_ns, SETPRIV + ["env", "-C", workdir] + argv,
                          stdin=fifo)

        # The agent is the process ip, setpriv and env became: nobody, with
        # no capability but CAP_NET_RAW (it may have dropped that one too).
        status = wait_until(lambda: self.proc_status(agent.popen.pid, program), 10,
                            "the agent to start")
        self.assertRegex(status, r"(?m)^Uid:\s+65534\s+65534\s+65534\s+65534$")
        cap_eff = int(re.search(r"(?m)^CapEff:\s+([0-9a-f]+)$", status).group(1), 16)
        self.assertEqual(cap_eff & ~(1 << 13), 0, "capabilities beyond CAP_NET_RAW")
        # Not quiet: the banner is the journal's first line of the agent.
        agent.wait_line(r"^DHCP profiler agent for VELM, version \S+$", 10)

        lab.start("sender", client_ns, [sys.executable, "-c", SENDER, client_if,
                                        dhcp_discover(CLIENT_MAC, REQUEST_LIST).hex()])
        line = receiver.wait_line(r'^\{.*"status":"ok"', 20)
        report = json.loads(line.string)
        self.assertEqual(report["source_address"], CLIENT_MAC.hex(":").upper())
        self.assertEqual(report["relay_address"], "0.0.0.0")
        self.assertEqual(report["request_list"], REQUEST_LIST)
        self.assertEqual(report["fingerprint"], ", ".join(map(str, REQUEST_LIST)))
        self.assertEqual(report["message_type"], 1)
        self.assertTrue(report["sender"].startswith("127.0.0.1:"), report["sender"])

        # `echo s` into the console.
        os.write(fifo, b"s\n")
        agent.wait_line(r"^%s statistics: processed [1-9]\d* frames$" % NAME, 10)
        lab.procs[-1].signal(signal.SIGTERM)   # the sender: the counts stop moving
        lab.procs[-1].finish(10)

        # ExecStop= as systemd runs it: root, the FIFO as standard input,
        # MAINPID the agent. It returns once the agent has ended in order.
        def control(key, mainpid=None):
            (line,) = unit[("Service", key)]
            self.assertTrue(line.startswith("+"), line)   # root's, not the sandbox's
            extra = {"MAINPID": str(mainpid)} if mainpid else {}
            return subprocess.run(exec_start_argv(line, agent_if, {}), stdin=fifo,
                                  env=dict(os.environ, **extra), capture_output=True,
                                  text=True, timeout=20)

        # systemd reaps its main process as soon as it ends, also while a
        # stop command runs; so does this thread.
        reaper = threading.Thread(target=agent.popen.wait, daemon=True)
        reaper.start()
        r = control("ExecStop", agent.popen.pid)
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "", ""))
        self.assertIsNotNone(agent.popen.poll(), "the agent outlived ExecStop=")
        self.assertEqual(agent.finish(10), 0, lab.transcripts())
        self.assertEqual(agent.lines("err"), [], lab.transcripts())
        closing = agent.wait_line(r"^%s terminating, processed (\d+) frames$" % NAME, 1)

        receiver.signal(signal.SIGTERM)
        receiver.finish(10)
        totals = receiver.wait_line(r"(\d+) good, (\d+) rejected", 5, "err")
        self.assertEqual(totals.group(2), "0", lab.transcripts())

        # The metrics file, written at the orderly stop into the working
        # directory, readable by all: the closing counts, every report sent
        # verified by the receiver.
        path = os.path.join(workdir, METRICS_FILE)
        self.assertEqual(os.stat(path).st_mode & 0o777, 0o644)
        with open(path) as f:
            samples = dict(re.findall(r'(?m)^(velm_agent_\w+)\{interface="%s"\} (\S+)$'
                                      % re.escape(agent_if), f.read()))
        self.assertEqual(samples.get("velm_agent_frames_processed_total"), closing.group(1))
        self.assertEqual(samples.get("velm_agent_reports_sent_total"), totals.group(1))
        self.assertEqual(samples.get("velm_agent_reports_unsent_total"), "0")
        self.assertEqual(os.listdir(workdir), [METRICS_FILE])   # no temporary left

        # Once the agent is gone, ExecStop= writes nothing; ExecStopPost=
        # empties what was left (here an operator's late `echo q`), so the
        # socket has nothing to start the service again with.
        self.assertEqual(control("ExecStop").returncode, 0)
        with self.assertRaises(BlockingIOError):
            os.read(fifo, 16)
        os.write(fifo, b"q\n")
        r = control("ExecStopPost")
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "", ""))
        with self.assertRaises(BlockingIOError):
            os.read(fifo, 16)

    @staticmethod
    def proc_status(pid, program):
        """/proc/PID/status once PID runs program (after ip and setpriv)."""
        try:
            if os.readlink("/proc/%d/exe" % pid) != os.path.realpath(program):
                return None
            with open("/proc/%d/status" % pid) as f:
                return f.read()
        except OSError:
            return None


if __name__ == "__main__":
    unittest.main(verbosity=2)
