#!/usr/bin/env python3
"""The service unit's command line, run the way the unit runs it: as user
nobody holding CAP_NET_RAW alone (setpriv stands in for DynamicUser= and
AmbientCapabilities=), standard input on /dev/null, the password from a
file of mode 0600 that only nobody can read (for LoadCredential=), and the
words of ExecStart= taken from dist/, with VELM_AGENT_OPTS sending the
reports to a receiver on the loopback interface.

The agent captures on one end of a veth pair in a network namespace of the
test's own; a DHCP discover is written into the other end, in a second
namespace, as a raw Ethernet frame. The receiver in the agent's namespace
must verify the agent's report with the password of the file and show the
frame's client address and request list. SIGTERM then stops the agent, which
must have written nothing at all.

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
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True   # no __pycache__ in the source tree
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
from common import (AGENT, DIST, NAME, RECEIVER, UNIT_FILE, exec_start_argv,   # noqa: E402
                    read_environment_file, read_unit)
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

    def test_unit_command_line_as_nobody_with_net_raw_only(self):
        lab = self.lab
        password = secrets.token_hex(12)   # never the build's default
        creds, program = self.credentials(password)
        with open(os.open(lab.path("receiver.password"), os.O_WRONLY | os.O_CREAT, 0o600),
                  "w") as f:
            f.write(password + "\n")

        agent_ns, client_ns = lab.netns("agent"), lab.netns("client")
        agent_if, client_if = lab.veth(agent_ns, client_ns, "a", "c")
        port = 20001   # on the loopback interface of the agent's namespace, new and empty

        receiver = lab.start("receiver", agent_ns, [
            RECEIVER, "-l", "127.0.0.1:%d" % port, "-P", lab.path("receiver.password"), "-j",
            "-t", "60"])
        listening = r"listening on 127\.0\.0\.1:%d$" % port
        wait_until(lambda: receiver.popen.poll() is not None
                   or any(re.search(listening, l) for l in receiver.lines("err")),
                   10, "the receiver to listen or end")
        self.assertIsNone(receiver.popen.poll(), lab.transcripts())

        # ExecStart= as systemd expands it, with the shipped settings plus
        # the receiver's address in VELM_AGENT_OPTS.
        env = read_environment_file(os.path.join(DIST, NAME + ".default"))
        env["VELM_AGENT_OPTS"] = (env["VELM_AGENT_OPTS"] + " -s 127.0.0.1:%d" % port).strip()
        env["CREDENTIALS_DIRECTORY"] = creds
        (exec_start,) = read_unit(UNIT_FILE)[("Service", "ExecStart")]
        argv = exec_start_argv(exec_start, agent_if, env)
        self.assertEqual(argv[0], "/usr/sbin/" + NAME)
        self.assertIn("-q", argv)
        argv[0] = program
        agent = lab.start("agent", agent_ns, SETPRIV + argv)   # standard input: /dev/null

        # The agent is the process ip and setpriv became: nobody, with no
        # capability but CAP_NET_RAW (it may have dropped that one too).
        status = wait_until(lambda: self.proc_status(agent.popen.pid, program), 10,
                            "the agent to start")
        self.assertRegex(status, r"(?m)^Uid:\s+65534\s+65534\s+65534\s+65534$")
        cap_eff = int(re.search(r"(?m)^CapEff:\s+([0-9a-f]+)$", status).group(1), 16)
        self.assertEqual(cap_eff & ~(1 << 13), 0, "capabilities beyond CAP_NET_RAW")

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

        agent.signal(signal.SIGTERM)
        rc = agent.finish(10)
        self.assertIn(rc, (0, -signal.SIGTERM), lab.transcripts())
        self.assertEqual(agent.lines("err"), [], lab.transcripts())
        self.assertEqual(agent.lines("out"), [], lab.transcripts())   # -q: not a word

        receiver.signal(signal.SIGTERM)
        receiver.finish(10)
        totals = receiver.wait_line(r"(\d+) good, (\d+) rejected", 5, "err")
        self.assertGreaterEqual(int(totals.group(1)), 1)
        self.assertEqual(totals.group(2), "0", lab.transcripts())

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
