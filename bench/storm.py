#!/usr/bin/env python3
"""Storm benchmark: how the agent keeps up with a DHCPDISCOVER storm.

Run as root through bench/storm.sh, which builds everything first. It makes two
network namespaces joined by a veth pair and writes two captures of 100,000
DHCP requests from 20,000 clients: "uniform", DHCPDISCOVER frames of one
length (308 bytes), and "mixed", requests built the way real clients build
them (udhcpc, dhclient, dhcpcd, Windows, Android, macOS, and PXE firmware, a
phone and a set-top box with longer lists and vendor classes), so that
consecutive frames mostly differ in length, as in a real storm. Each file is
replayed at top speed with tcpreplay from one namespace while a capture tool
listens in the other, on the veth end and on "any": the agent (with a report
reader on 127.0.0.1 beside it), tcpdump and tshark; on the veth end also the
agent with its reports going to a link that drops them instead, which costs
the send without the loopback receiver's half of it. Each round ends with the agent
reading each file with -r, unpaced (-R 0: the cost of decoding, checksum and
batched sending without the kernel's capture) and at its default pace, and
with it reading the mixed and uniform files at 200,000 reports a second into
a reader on 127.0.0.1: the bare storm reader (recvmmsg and a count) and the
report receiver writing text and JSON lines to a file (its drops and CPU per
report beside the bare reader's; --receiver adds another receiver binary,
e.g. the one before a change, to the same run). It prints one table of what
each tool saw, dropped and cost. --only and --file run some rows alone.

With -6 every agent row runs a second time with the agent's -6 (DHCPv6 too) on
the same DHCPv4 storm, named with " -6" behind it, so the table shows what the
wider filter and the DHCPv6 look-up cost the DHCPv4 path (with --flood, the one
agent runs with -6).

With --postgresql it instead measures the device inventory in a PostgreSQL
15 server of its own (tests/e2e/pgserver.py: Debian's initdb and pg_ctl in a
temporary folder, run as nobody, stock settings but for listening on a Unix
socket there only): the agent reads the mixed file at 50,000 reports a
second into one receiver with -D postgresql://, and two agents at 25,000 a
second each into two receivers writing one database; each row says what was
dropped, the devices and reports in the database after the receivers'
orderly stop, and the CPU per report of the receivers and of the server.

With --servers two storms of DHCP server answers join the run, read by the
agent alone (on the veth end, and with -r unpaced): "answers", 100,000
Offer and Ack frames from four servers to the storm's clients, and
"forged", 100,000 answers each with an identity of its own (server
identifier, IP and Ethernet source), as a forger would send them to fill
the agent's table. The agent runs with -A naming the first of the four
servers, so the other three are unexpected; the table adds the lines the
agent wrote about servers (first answers on standard output, warnings on
standard error: what would reach the journal).

With --flood SECONDS it instead loops the capture for that long with only the
agent listening, samples the agent's resident memory, and checks at the end
that the counts add up and that the agent still answers its console.

With --inventory it instead runs the device inventory's rows, each round: the
mixed storm at 200,000 reports a second into the receiver without -D and with
an inventory that already holds its devices (filled by one pass first), a
flood of 100,000 new devices from random addresses at 50,000 a second, the
import (-I) of 1,000,000 JSON lines the receiver itself wrote, and the mixed
storm into the inventory that import made; one table of drops, losses, the
file's devices, CPU a report and peak RSS.

With --identification it instead measures what naming devices costs (the
rules of dist/identification.rules and Debian's registry in
/usr/share/ieee-data, given to the receiver through VELM_IDENTIFICATION_RULES
and VELM_IEEE_DATA): the steady site (as --inventory's) into an inventory
with both loaded and with neither, the writer's CPU a report side by side;
the receiver's start (to its listening line) and resident set with both,
with the rules alone and with neither; and, once, an inventory of --devices
devices (1,000,000 by default) that an import made with neither, the
receiver started on it with both (its start's pass names them all), an
operator's rule written and SIGHUP (the pass names them all again, most
change class), and SIGHUP with nothing changed: each pass's time to its
line, CPU and peak RSS.

With --steady it runs only that steady site's two rows (without -D, and -D
into an inventory one pass filled), for the release build and each
--receiver build in turn (a build from before the inventory, without -D, gets
the first row alone): the CPU a report and the receiving thread's, side by
side in one run. A pass into an inventory runs with -F 1000000: the fill's
20,000 new devices in half a second are a flood to the default threshold.
With --web beside it a third row follows each -D row, on the same
inventory: -D and -W 127.0.0.1 while a client (python's http.client, one
kept-alive connection) fetches devices pages, searches, the overview, the
fingerprints and the events in a loop from before the first report to after
the last; the table adds the pages it fetched and the CPU against the -D
row.
With --new-devices N it runs only the flood row: N reports from as many
random addresses at 50,000 a second into an empty SQLite inventory with the
receiver's defaults; with --postgresql too, into an empty database of a
PostgreSQL server of its own instead.
With --prune N it runs only retention's row: the steady site's inventory
(one pass filled it) with N devices more not seen for 40 days, added in SQL;
the receiver starts on it with -Q 30d and takes the mixed storm at 20,000
reports a second, pass after pass, until none of them is left: the time,
the longest a retention batch held the writer (its metrics' gauge), and
what the steady stream saw meanwhile.

Frames never leave the two namespaces; both, and every process started here,
are removed at the end, also after an error or Ctrl-C.
"""

import argparse
import json
import os
import re
import secrets
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

from table import print_rows

TOP = Path(__file__).resolve().parent.parent
AGENT = TOP / "build/release/velm-dhcp-profiler-agent"
READER = TOP / "build/release/velm_storm_reader"
RECEIVER = TOP / "build/release/velm-report-receiver"
# The pace of the agent's -r reports in the receiver rounds: a collector's
# worst minute, well above what a site's agents send together.
RECEIVER_RATE = 200_000
# The agent's own capture filter (without its VLAN tests), given to tcpdump
# and tshark too.
FILTER = "udp port 68 or udp port 67"
REPORT_PORT = 20001
# The dropping link's own address and the address the reports go to over
# it: the kernel sends them and the link drops them, inside the namespace.
SINK_NET, SINK = "192.0.2.1/24", "192.0.2.2"

FRAMES = 100_000
CLIENTS = 20_000
FRAME_SIZE = 308
# Four request lists, as different kinds of client send them. The first two
# go with a 12-byte client identifier, which leaves room for six codes in a
# 308-byte frame; the others come without one and are longer.
REQUEST_LISTS = [
    (1, 3, 6, 15, 119, 252),
    (1, 28, 2, 3, 15, 6),
    (1, 3, 6, 15, 31, 33, 43, 44, 46, 47, 119, 121, 249, 252),
    (1, 28, 2, 3, 15, 6, 119, 12, 44, 47, 26, 121, 42),
]

# How long each wait may take before the run is given up.
READY_TIMEOUT = 15
REPLAY_TIMEOUT = 300
STOP_TIMEOUT = 120


class Failure(Exception):
    pass


# ---------------------------------------------------------------- the storm

def ip_checksum(header: bytes) -> int:
    s = sum(struct.unpack(f"!{len(header) // 2}H", header))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF


def discover(client: int, secs: int) -> bytes:
    """One DHCPDISCOVER of FRAME_SIZE bytes from client number `client`,
    `secs` seconds into its attempt (each client sends several)."""
    mac = struct.pack("!HI", 0x0253, client + 1)  # locally administered, unique
    plist = REQUEST_LISTS[client % len(REQUEST_LISTS)]
    options = bytes([53, 1, 1])
    if client % len(REQUEST_LISTS) < 2:
        options += bytes([61, 12, 0]) + b"storm-%05d" % client
    # The request list is the last option before END, so the agent forwards
    # every frame.
    options += bytes([55, len(plist), *plist, 255])
    bootp = struct.pack("!BBBBIHH4s4s4s4s16s64s128s4s",
                        1, 1, 6, 0,                  # request, Ethernet, hlen 6, hops
                        0x5EED0000 + client, secs, 0x8000,  # xid, secs, broadcast flag
                        bytes(4), bytes(4), bytes(4), bytes(4),  # ciaddr .. giaddr
                        mac, bytes(64), bytes(128),
                        bytes([99, 130, 83, 99])) + options
    bootp = bootp.ljust(FRAME_SIZE - 42, b"\0")  # PAD up to the frame size
    # UDP checksum 0 means none, which IPv4 allows; nothing on the path checks it.
    udp = struct.pack("!HHHH", 68, 67, 8 + len(bootp), 0) + bootp
    ip = bytearray(struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0, 64, 17, 0,
                               bytes(4), b"\xff\xff\xff\xff"))
    ip[10:12] = struct.pack("!H", ip_checksum(bytes(ip)))
    frame = b"\xff" * 6 + mac + b"\x08\x00" + bytes(ip) + udp
    assert len(frame) == FRAME_SIZE
    return frame


def frame_of(mac: bytes, bootp: bytes) -> bytes:
    """Ethernet, IPv4 and UDP (68 to 67, broadcast) around a BOOTP message."""
    # UDP checksum 0 means none, which IPv4 allows; nothing on the path checks it.
    udp = struct.pack("!HHHH", 68, 67, 8 + len(bootp), 0) + bootp
    ip = bytearray(struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0, 64, 17, 0,
                               bytes(4), b"\xff\xff\xff\xff"))
    ip[10:12] = struct.pack("!H", ip_checksum(bytes(ip)))
    return b"\xff" * 6 + mac + b"\x08\x00" + bytes(ip) + udp


def bootp_request(client: int, secs: int, mac: bytes, options: bytes) -> bytes:
    return struct.pack("!BBBBIHH4s4s4s4s16s64s128s4s",
                       1, 1, 6, 0,                  # request, Ethernet, hlen 6, hops
                       0x5EED0000 + client, secs, 0x8000,  # xid, secs, broadcast flag
                       bytes(4), bytes(4), bytes(4), bytes(4),  # ciaddr .. giaddr
                       mac.ljust(16, b"\0"), bytes(64), bytes(128),
                       bytes([99, 130, 83, 99])) + options


def opt(code: int, body: bytes) -> bytes:
    return bytes([code, len(body)]) + body


# The kinds of client in the mixed storm, as each builds its DHCPDISCOVER:
# (name, options before the request list, the request list, options after it,
# the least BOOTP length it pads its message to). The host names are each
# client's own and differ in length from client to client, as do the
# identifiers; so the frames' lengths do.
def mixed_kinds(name: bytes, mac: bytes, n: int):
    cid = opt(61, b"\x01" + mac)
    duid = opt(61, b"\xff" + struct.pack("!I", n) + b"\x00\x01\x00\x01" + struct.pack("!I", n) + mac)
    fqdn = opt(81, b"\x00\x00\x00" + name)
    return [
        ("udhcpc", opt(53, b"\x01") + cid + opt(57, b"\x02\x40") + opt(60, b"udhcp 1.36.1")
         + opt(12, name), (1, 3, 6, 12, 15, 28, 42), b"", 300),
        ("dhclient", opt(53, b"\x01") + opt(12, name),
         (1, 28, 2, 3, 15, 6, 119, 12, 44, 47, 26, 121, 42), b"", 300),
        ("dhcpcd", opt(53, b"\x01") + duid + opt(57, b"\x05\xc0")
         + opt(60, b"dhcpcd-9.4.1:Linux-6.1.0-%d-amd64:x86_64:GenuineIntel" % (n % 30)) + fqdn,
         (1, 121, 33, 3, 6, 28, 51, 58, 59, 119, 12, 15, 26, 42), opt(80, b""), 0),
        ("windows", opt(53, b"\x01") + cid + opt(12, name) + fqdn + opt(60, b"MSFT 5.0"),
         (1, 3, 6, 15, 31, 33, 43, 44, 46, 47, 119, 121, 249, 252), b"", 0),
        ("android", opt(53, b"\x01") + cid + opt(57, b"\x05\xdc")
         + opt(60, b"android-dhcp-%d" % (10 + n % 5)) + opt(12, name),
         (1, 3, 6, 15, 26, 28, 51, 58, 59, 43, 114, 108), b"", 0),
        ("macos", opt(53, b"\x01"), (1, 121, 3, 6, 15, 108, 114, 119, 252, 95, 44, 46),
         opt(57, b"\x05\xdc") + cid + opt(51, b"\x00\x76\xa7\x00") + opt(12, name), 0),
        ("pxe", opt(53, b"\x01") + opt(57, b"\x04\xec") + opt(93, b"\x00\x07")
         + opt(94, b"\x01\x03\x10") + opt(97, b"\x00" + mac.ljust(16, b"\x5a"))
         + opt(60, b"PXEClient:Arch:00007:UNDI:003016"),
         (1, 2, 3, 4, 5, 6, 11, 12, 13, 15, 16, 17, 18, 22, 23, 28, 40, 41, 42, 43, 50, 51,
          54, 58, 59, 60, 66, 67, 97, 128, 129, 130, 131, 132, 133, 134, 135), b"", 0),
        ("phone", opt(53, b"\x01") + cid + opt(12, name)
         + opt(60, b"Cisco Systems, Inc. IP Phone CP-8845"),
         (1, 66, 6, 3, 15, 150, 35, 151, 42, 2, 4, 7, 28), opt(125, bytes(20 + n % 17)), 0),
        ("set-top box", opt(53, b"\x01") + cid + opt(60, b"dslforum.org")
         + opt(124, b"\x00\x00\x0d\xe9" + opt(0, bytes(48))),
         tuple(range(1, 80)), opt(125, bytes(40 + n % 60)), 0),
    ]


def mixed_request(client: int, secs: int, mac: bytes = None) -> bytes:
    """Client number `client`'s DHCPDISCOVER, `secs` seconds into its
    attempt. Clients take the kinds in turn, so consecutive frames come from
    different kinds of client. mac, when given, is the client's address
    instead of its number's."""
    mac = mac or struct.pack("!HI", 0x0253, client + 1)
    rnd = (client * 2654435761) & 0xFFFFFFFF          # the same name every attempt
    name = b"host-" + (b"%08x" % rnd)[: 2 + rnd % 15]
    kinds = mixed_kinds(name, mac, client)
    _, before, plist, after, pad = kinds[client % len(kinds)]
    options = before + opt(55, bytes(plist)) + after + b"\xff"
    bootp = bootp_request(client, secs, mac, options)
    return frame_of(mac, bootp.ljust(pad, b"\0"))


# The servers of the "answers" storm: four of them, the first allowed.
SERVERS = [(bytes([192, 0, 2, k]), bytes([0x02, 0x53, 0, 0, 0, k])) for k in range(1, 5)]
SERVER_STORMS = ("answers", "forged")
ALLOWED = "192.0.2.1"


def server_reply(client: int, secs: int, server_ip: bytes, server_mac: bytes) -> bytes:
    """An Offer (or, every other time, an Ack) from the server to client
    number `client`, as dnsmasq sends it: Ethernet from the server to the
    client, IPv4 and UDP 67 to 68, server identifier, lease time, mask and
    router."""
    mac = struct.pack("!HI", 0x0253, client + 1)
    yiaddr = bytes([198, 18, (client >> 8) & 0xFF, client & 0xFF])
    options = (opt(53, bytes([2 if secs % 2 == 0 else 5])) + opt(54, server_ip)
               + opt(51, b"\x00\x00\x0e\x10") + opt(1, b"\xff\xff\x00\x00")
               + opt(3, server_ip) + b"\xff")
    bootp = struct.pack("!BBBBIHH4s4s4s4s16s64s128s4s",
                        2, 1, 6, 0, 0x5EED0000 + client, 0, 0,
                        bytes(4), yiaddr, server_ip, bytes(4),
                        mac.ljust(16, b"\0"), bytes(64), bytes(128),
                        bytes([99, 130, 83, 99])) + options
    bootp = bootp.ljust(300, b"\0")
    udp = struct.pack("!HHHH", 67, 68, 8 + len(bootp), 0) + bootp
    ip = bytearray(struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0, 64, 17, 0,
                               server_ip, yiaddr))
    ip[10:12] = struct.pack("!H", ip_checksum(bytes(ip)))
    return mac + server_mac + b"\x08\x00" + bytes(ip) + udp


def few_servers(client: int, secs: int) -> bytes:
    server_ip, server_mac = SERVERS[client % len(SERVERS)]
    return server_reply(client, secs, server_ip, server_mac)


def forged_servers(client: int, secs: int) -> bytes:
    """Every answer from an identity of its own: frame i's server is
    10.0.0.0 + i with Ethernet address 02:66:00:00:00:00 + i."""
    i = secs * CLIENTS + client
    return server_reply(client, secs, struct.pack("!I", 0x0A000000 + i),
                        struct.pack("!HI", 0x0266, i))


def write_storm(path: Path, make=discover) -> list:
    """A storm as a pcap file: every client in turn, five times over.
    Returns the frames' lengths."""
    return write_pcap(path, (make(i % CLIENTS, i // CLIENTS) for i in range(FRAMES)))


def write_pcap(path: Path, frames) -> list:
    """The frames as a pcap file. Returns their lengths."""
    lengths = []
    with open(path, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))  # Ethernet
        for i, frame in enumerate(frames):
            lengths.append(len(frame))
            usec = i * 10  # the timestamps do not matter at top speed
            f.write(struct.pack("<IIII", usec // 1_000_000, usec % 1_000_000, len(frame), len(frame)))
            f.write(frame)
    return lengths


def describe_lengths(lengths: list) -> str:
    same = sum(1 for a, b in zip(lengths, lengths[1:]) if a == b)
    return (f"{min(lengths)} to {max(lengths)} bytes, {len(set(lengths))} lengths, "
            f"{same / (len(lengths) - 1):.1%} of frames as long as the one before")


# ------------------------------------------------------------ the processes

def netns(ns: str, *argv) -> list:
    return ["ip", "netns", "exec", ns, *map(str, argv)]


def run(*argv, timeout=30) -> str:
    r = subprocess.run(list(map(str, argv)), capture_output=True, text=True, timeout=timeout)
    if r.returncode != 0:
        raise Failure(f"{' '.join(map(str, argv))}: status {r.returncode}: {r.stderr.strip()}")
    return r.stdout


class Lab:
    """The two namespaces, the veth pair between them and every process
    started in them; close() removes all of it."""

    def __init__(self, work: Path):
        suffix = secrets.token_hex(3)
        self.work = work
        self.gen, self.cap = f"velm-storm-{suffix}-gen", f"velm-storm-{suffix}-cap"
        self.gen_if, self.cap_if, self.sink_if = f"vs{suffix}g", f"vs{suffix}c", f"vs{suffix}d"
        self.procs = []
        self.made = []

    def open(self) -> None:
        for ns in (self.gen, self.cap):
            run("ip", "netns", "add", ns)
            self.made.append(ns)
            run("ip", "-n", ns, "link", "set", "lo", "up")
            # No IPv6 chatter (router solicitations, MLD) on the link: the
            # only frames on it are the storm's.
            run(*netns(ns, "sysctl", "-qw", "net.ipv6.conf.all.disable_ipv6=1",
                       "net.ipv6.conf.default.disable_ipv6=1"))
        run("ip", "-n", self.gen, "link", "add", self.gen_if, "type", "veth",
            "peer", "name", self.cap_if, "netns", self.cap)
        run("ip", "-n", self.gen, "link", "set", self.gen_if, "up")
        run("ip", "-n", self.cap, "link", "set", self.cap_if, "up")
        # A link that drops whatever is sent over it: a veth end whose peer
        # stays down, with a fixed neighbour entry for the sink address.
        # Reports sent there take the whole send path up to the device and
        # cost no receiving side (the dummy driver would do, where it is
        # loaded).
        run("ip", "-n", self.cap, "link", "add", self.sink_if, "type", "veth",
            "peer", "name", self.sink_if + "p")
        run("ip", "-n", self.cap, "addr", "add", SINK_NET, "dev", self.sink_if)
        run("ip", "-n", self.cap, "link", "set", self.sink_if, "up")
        run("ip", "-n", self.cap, "neigh", "add", SINK, "lladdr", "02:00:00:00:00:02",
            "dev", self.sink_if, "nud", "permanent")

    def start(self, name: str, argv: list, stdin=None, env=None) -> subprocess.Popen:
        """Starts argv with its output in files named after `name` (and env
        added to this process's environment). `ip netns exec` replaces
        itself with the program, so the pid is the tool's."""
        out = open(self.work / f"{name}.out", "wb")
        err = open(self.work / f"{name}.err", "wb")
        p = subprocess.Popen(argv, stdin=stdin, stdout=out, stderr=err,
                             env=dict(os.environ, **env) if env else None)
        out.close()
        err.close()
        p.name = name
        self.procs.append(p)
        return p

    def output(self, p, which="out") -> str:
        return (self.work / f"{p.name}.{which}").read_text(errors="replace")

    def rx_packets(self) -> int:
        stats = json.loads(run("ip", "-n", self.cap, "-s", "-j", "link", "show", "dev", self.cap_if))
        return stats[0]["stats64"]["rx"]["packets"]

    def close(self) -> None:
        # SIGTERM first, so that tshark stops its dumpcap itself; whatever
        # is left after a few seconds is killed, children by their pids too.
        # A process that has ended unreaped (a start that failed) is reaped
        # by terminate() itself (Popen polls before it signals); the
        # namespaces go in any case.
        try:
            for p in self.procs:
                if p.returncode is None:
                    children = children_of(p.pid)
                    p.terminate()
                    try:
                        reap(p, 5)
                    except ChildProcessError:
                        pass
                    for child in children:
                        try:
                            os.kill(child, signal.SIGKILL)
                        except ProcessLookupError:
                            pass
        finally:
            for ns in self.made:
                subprocess.run(["ip", "netns", "del", ns], capture_output=True, timeout=30)


def children_of(pid: int) -> list:
    try:
        return [int(c) for c in Path(f"/proc/{pid}/task/{pid}/children").read_text().split()]
    except OSError:
        return []


def peak_kib(pid: int) -> int:
    """Peak resident memory (VmHWM) of process pid and its children, in KiB.
    Not wait4's ru_maxrss: Linux carries that across exec, so it would hold
    the peak of this Python process, whose fork became the tool."""
    total = 0
    for p in [pid, *children_of(pid)]:
        try:
            total += number(r"VmHWM:\s+(\d+) kB", Path(f"/proc/{p}/status").read_text()) or 0
        except OSError:
            pass
    return total


def reap(p: subprocess.Popen, timeout: float):
    """Waits for p to end (killing it after timeout seconds). Returns its CPU
    seconds, user and system, which include the children it waited for, and
    its peak resident memory in KiB as last seen before it ended."""
    deadline = time.monotonic() + timeout
    peak = 0
    while True:
        try:
            peak = max(peak, peak_kib(p.pid))
        except OSError:
            pass  # already a zombie
        pid, status, usage = os.wait4(p.pid, os.WNOHANG)
        if pid:
            p.returncode = os.waitstatus_to_exitcode(status)
            return usage.ru_utime + usage.ru_stime, peak
        if time.monotonic() > deadline:
            p.kill()
            deadline = time.monotonic() + 10
        time.sleep(0.02)



def stop_reader(lab, reader):
    """Stops the report reader once the last reports in flight on loopback
    are in, and returns its counts: received, sampled, verified."""
    time.sleep(0.3)
    reader.send_signal(signal.SIGINT)
    reap(reader, STOP_TIMEOUT)
    counts = re.search(r"received (\d+) datagrams, sampled (\d+), verified (\d+)",
                       lab.output(reader))
    if not counts:
        raise Failure(f"no closing line from the report reader:\n{lab.output(reader, 'err')}")
    return counts

def running(p: subprocess.Popen) -> bool:
    """Whether p has not ended, without reaping it: reap() wants its usage."""
    return p.returncode is None and os.waitid(
        os.P_PID, p.pid, os.WEXITED | os.WNOHANG | os.WNOWAIT) is None


def wait_until(what: str, test, timeout=READY_TIMEOUT) -> None:
    deadline = time.monotonic() + timeout
    while not test():
        if time.monotonic() > deadline:
            raise Failure(f"gave up waiting for {what}")
        time.sleep(0.05)


def capture_and_socket(pid: int) -> bool:
    """Whether process pid has a packet socket and another socket open: the
    agent opens its report socket only once its capture is ready."""
    try:
        inodes = {m[1] for fd in Path(f"/proc/{pid}/fd").iterdir()
                  if (m := re.fullmatch(r"socket:\[(\d+)\]", os.readlink(fd)))}
        lines = Path(f"/proc/{pid}/net/packet").read_text().splitlines()[1:]
    except OSError:
        return False  # it has just ended
    packet = {line.split()[8] for line in lines} & inodes
    return bool(packet) and bool(inodes - packet)


def replay(lab: Lab, pcap: Path) -> dict:
    """Replays the storm from the generator side and returns tcpreplay's
    counts: frames sent and the rate it reached."""
    # --preload-pcap reads the file into memory first, so the disk never sets the pace.
    argv = netns(lab.gen, "tcpreplay", "--topspeed", "--preload-pcap", "-i", lab.gen_if, pcap)
    out = run(*argv, timeout=REPLAY_TIMEOUT)
    sent = re.search(r"Actual: (\d+) packets", out)
    rate = re.search(r"Rated: .*?([\d.]+) pps", out)
    if not sent:
        raise Failure(f"tcpreplay printed no 'Actual:' line:\n{out}")
    return {"sent": int(sent[1]), "pps": float(rate[1]) if rate else None}


def number(pattern: str, text: str):
    m = re.search(pattern, text)
    return int(m[1]) if m else None


# ------------------------------------------------------------- the captures

def start_agent(lab: Lab, password: str, idle: int, iface=None, sink=False, flags=(),
                agent=None):
    """The agent on iface (the veth end by default), its reports going to the
    report reader on 127.0.0.1, or with sink to the dropping link and no reader;
    flags are more of its options (-6)."""
    reader = None
    if not sink and not flags_server(flags):
        reader = lab.start("reader", netns(lab.cap, READER, "-l", f"127.0.0.1:{REPORT_PORT}",
                                           "-p", password, "-t", idle))
        wait_until("the report reader", lambda: "listening" in lab.output(reader))
    server = f"{SINK if sink else '127.0.0.1'}:{REPORT_PORT}"
    agent = lab.start("agent", netns(lab.cap, agent or AGENT, "-i", iface or lab.cap_if,
                                     "-s", server, "-p", password, *flags),
                      stdin=subprocess.PIPE)
    wait_until("the agent's capture and report socket",
               lambda: running(agent) and capture_and_socket(agent.pid))
    return agent, reader


def stop_agent(lab: Lab, agent, reader) -> dict:
    """Stops the agent with q on its console, then the reader with SIGINT,
    and returns their counts. "answered" tells whether the agent was still
    running, took the q and ended with its closing line and status 0."""
    alive = running(agent)
    said = server_lines(lab, agent)
    if alive:
        agent.stdin.write(b"q\n")
        agent.stdin.flush()
    agent.stdin.close()
    cpu, peak = reap(agent, STOP_TIMEOUT)
    counts = stop_reader(lab, reader) if reader else None
    closing = re.search(r"terminating, processed (\d+) frames"
                        r"(?:, (\d+) dropped by the kernel)?(?:, (\d+) reports not sent)?",
                        lab.output(agent))
    return {"seen": int(closing[1]) if closing else 0,
            "dropped": int(closing[2] or 0) if closing else 0,
            "unsent": int(closing[3] or 0) if closing else 0,
            "answered": bool(alive and closing and agent.returncode == 0), "lines": said,
            "status": agent.returncode,
            "cpu": cpu, "peak": peak,
            **({"reports": int(counts[1]), "sampled": int(counts[2]),
                "verified": int(counts[3])} if counts else {})}


def flags_server(flags) -> bool:
    return "-A" in flags


def server_lines(lab: Lab, agent) -> str:
    """The lines the agent wrote about servers: first answers on standard
    output, warnings and the full table on standard error."""
    out = sum(line.startswith("DHCP server seen: ") for line in lab.output(agent).splitlines())
    err = len(lab.output(agent, "err").splitlines())
    return f"{out}/{err}"


def capture_round(lab: Lab, tool: str, pcap: Path, password: str, settle: float,
                  iface: str, extra=()) -> dict:
    """One replay of the storm with one tool listening on iface ("agent
    sink": the agent, its reports going to the dropping link)."""
    if tool.startswith("agent"):
        agent, reader = start_agent(lab, password, idle=60, iface=iface,
                                    sink=tool.startswith("agent sink"),
                                    flags=[*flags_of(tool), *extra], agent=agent_of(tool))
    else:
        argv = {"tcpdump": ["tcpdump", "-i", iface, "-w", "/dev/null", "-n", FILTER],
                "tshark": ["tshark", "-i", iface, "-n", "-T", "fields", "-e", "eth.src",
                           "-e", "dhcp.option.request_list_item", "-f", FILTER]}[tool]
        p = lab.start(tool, netns(lab.cap, *argv))
        marker = {"tcpdump": "listening on", "tshark": "Capturing on"}[tool]
        wait_until(f"{tool} to listen", lambda: marker in lab.output(p, "err"))
    # The tool has its capture; give it a moment to settle into its loop.
    time.sleep(1)
    rx_before = lab.rx_packets()
    row = replay(lab, pcap)
    row["link"] = lab.rx_packets() - rx_before
    time.sleep(settle)
    if tool.startswith("agent"):
        row.update(stop_agent(lab, agent, reader))
        if not row["answered"]:
            raise Failure(f"the agent did not answer q (status {row['status']}):\n"
                          f"{lab.output(agent)}{lab.output(agent, 'err')}")
    else:
        p.send_signal(signal.SIGINT)
        row["cpu"], row["peak"] = reap(p, STOP_TIMEOUT)
        err = lab.output(p, "err")
        if tool == "tcpdump":
            row["seen"] = number(r"(\d+) packets? captured", err)
            if row["seen"] is None:
                raise Failure(f"tcpdump printed no count:\n{err}")
        else:
            # tshark prints one line of fields per frame it decoded.
            row["seen"] = lab.output(p).count("\n")
        row["dropped"] = number(r"(\d+) packets? dropped", err) or 0
    return row


def file_round(lab: Lab, pcap: Path, password: str, rate=None, flags=(), agent=None) -> dict:
    """The agent reads the storm file with -r, quiet, its console a pipe
    left open, the report reader beside it; unpaced (-R 0), or at its
    default pace when rate is None. Returns the frames in the file, the
    agent's wall time (from its start to its end) and CPU time, and the
    reader's counts."""
    reader = lab.start("reader-r", netns(lab.cap, READER, "-l", f"127.0.0.1:{REPORT_PORT}",
                                         "-p", password, "-t", 60))
    wait_until("the report reader", lambda: "listening" in lab.output(reader))
    started = time.monotonic()
    pace = [] if rate is None else ["-R", rate]
    agent = lab.start("agent-r", netns(lab.cap, agent or AGENT, "-r", pcap, "-q", *pace, *flags,
                                       "-s", f"127.0.0.1:{REPORT_PORT}", "-p", password),
                      stdin=subprocess.PIPE)
    wall, cpu, peak = timed_reap(agent, started, REPLAY_TIMEOUT)
    agent.stdin.close()
    err = lab.output(agent, "err")
    if agent.returncode != 0 or (err and not flags_server(flags)):
        raise Failure(f"the agent -r ended with status {agent.returncode}:\n{err}")
    counts = stop_reader(lab, reader)
    return {"sent": FRAMES, "frames": FRAMES, "wall": wall, "cpu": cpu, "peak": peak,
            "lines": server_lines(lab, agent),
            "reports": int(counts[1]), "sampled": int(counts[2]), "verified": int(counts[3])}


def receiver_round(lab: Lab, pcap: Path, password: str, reader: str, receiver=None) -> dict:
    """The agent reads the storm file with -r -q at RECEIVER_RATE reports a
    second and sends them to a reader on 127.0.0.1: "bare" (the storm
    reader: recvmmsg and a count), or the report receiver `receiver` with
    text lines ("text") or JSON lines ("json"), its standard output a file.
    Returns the reports the reader took, those the kernel dropped for it,
    and the reader's CPU time from its start to its end."""
    name = f"rx-{reader}"
    if reader == "bare":
        p = lab.start(name, netns(lab.cap, READER, "-l", f"127.0.0.1:{REPORT_PORT}",
                                  "-p", password, "-t", 60))
        wait_until("the report reader", lambda: "listening" in lab.output(p))
    else:
        p = lab.start(name, netns(lab.cap, receiver, "-l", f"127.0.0.1:{REPORT_PORT}",
                                  "-p", password, *(["-j"] if reader == "json" else [])))
        wait_until("the receiver", lambda: "listening" in lab.output(p, "err"))
    agent = lab.start("agent-rx", netns(lab.cap, AGENT, "-r", pcap, "-q", "-R", RECEIVER_RATE,
                                        "-s", f"127.0.0.1:{REPORT_PORT}", "-p", password),
                      stdin=subprocess.PIPE)
    timed_reap(agent, time.monotonic(), REPLAY_TIMEOUT)
    agent.stdin.close()
    if agent.returncode != 0:
        raise Failure(f"the agent -r ended with status {agent.returncode}:\n"
                      f"{lab.output(agent, 'err')}")
    time.sleep(0.5)
    # Read before the stop: the receiver ends within a few milliseconds of
    # SIGTERM, and a zombie's status has no VmHWM to read.
    running_peak = peak_kib(p.pid)
    p.send_signal(signal.SIGTERM)
    cpu, peak = reap(p, STOP_TIMEOUT)
    peak = max(peak, running_peak)
    if reader == "bare":
        received = number(r"received (\d+) datagrams", lab.output(p))
        dropped = None
    else:
        err = lab.output(p, "err")
        m = re.search(r"(\d+) good, (\d+) rejected(?:, (\d+) dropped by the kernel)?", err)
        if not m:
            raise Failure(f"no closing line from the receiver:\n{err}")
        received, dropped = int(m[1]) + int(m[2]), int(m[3] or 0)
        lines = lab.output(p).count("\n")
        if lines != received:
            raise Failure(f"the receiver counted {received} reports and wrote {lines} lines")
    if received is None:
        raise Failure(f"no closing line from the report reader:\n{lab.output(p, 'err')}")
    return {"sent": FRAMES, "received": received, "rx_dropped": dropped, "cpu": cpu,
            "peak": peak}


def timed_reap(p: subprocess.Popen, started: float, timeout: float):
    """Waits for p to end, blocked in wait4 on a thread of its own, so the
    moment of the end is taken at once and not at the next poll. Returns
    the seconds from started to the end, the CPU seconds (user and system)
    and the peak resident memory in KiB as last seen before the end."""
    done = {}

    def waiter():
        _, status, usage = os.wait4(p.pid, 0)
        done.update(end=time.monotonic(), status=status, usage=usage)

    t = threading.Thread(target=waiter, daemon=True)
    t.start()
    peak, killed = 0, False
    while t.is_alive():
        try:
            peak = max(peak, peak_kib(p.pid))
        except OSError:
            pass  # already a zombie
        if not killed and time.monotonic() - started > timeout:
            p.kill()
            killed = True
        t.join(0.02)
    p.returncode = os.waitstatus_to_exitcode(done["status"])
    if killed:
        raise Failure(f"{p.name} did not end within {timeout} s")
    usage = done["usage"]
    return done["end"] - started, usage.ru_utime + usage.ru_stime, peak


# ------------------------------------------------- the PostgreSQL inventory

POSTGRESQL_RATE = 50_000


def server_cpu(pid: int) -> float:
    """CPU seconds of the PostgreSQL server pid so far: its own, those of its
    children that ended (the backends of closed connections, which it
    reaps) and those of its children that still run (checkpointer, WAL
    writer, backends)."""
    def times(p, last):
        stat = Path(f"/proc/{p}/stat").read_text()
        # Fields 14 to 17 (utime, stime, cutime, cstime), after the command.
        return sum(int(x) for x in stat[stat.rindex(")") + 2:].split()[11:last])
    total = times(pid, 15)
    for child in children_of(pid):
        try:
            total += times(child, 13)
        except OSError:
            pass  # ended meanwhile: in the server's cutime once reaped
    return total / os.sysconf("SC_CLK_TCK")


def postgresql_round(lab: Lab, pcap: Path, password: str, pg, db: str, receivers: int) -> dict:
    """receivers agents read the storm file with -r -q, POSTGRESQL_RATE
    reports a second between them, each into a receiver of its own on
    127.0.0.1 with -j and -D into database db; the receivers stop in order
    once the agents have ended."""
    pg.admin(f"CREATE DATABASE {db}", db="postgres")
    uri = pg.uri(db=db)
    rx = []
    for i in range(receivers):
        p = lab.start(f"rx-pg-{db}-{i}", netns(
            lab.cap, RECEIVER, "-l", f"127.0.0.1:{REPORT_PORT + i}", "-p", password, "-j",
            "-M", lab.work / f"rx-pg-{db}-{i}.prom", "-D", uri))
        wait_until("the receiver", lambda: "listening" in lab.output(p, "err"))
        rx.append(p)
    server_before = server_cpu(pg.pid())
    started = time.monotonic()
    agents = [lab.start(f"agent-pg-{db}-{i}", netns(
        lab.cap, AGENT, "-r", pcap, "-q", "-R", POSTGRESQL_RATE // receivers,
        "-s", f"127.0.0.1:{REPORT_PORT + i}", "-p", password), stdin=subprocess.PIPE)
        for i in range(receivers)]
    for a in agents:
        timed_reap(a, started, REPLAY_TIMEOUT)
        a.stdin.close()
        if a.returncode != 0:
            raise Failure(f"the agent -r ended with status {a.returncode}:\n{lab.output(a, 'err')}")
    sent_for = time.monotonic() - started
    time.sleep(0.5)
    cpu, peak, received, dropped, lost, stop, behind = 0.0, 0, 0, 0, 0, 0.0, 0
    for i, p in enumerate(rx):
        running_peak = peak_kib(p.pid)
        stopping = time.monotonic()
        p.send_signal(signal.SIGTERM)
        c, pk = reap(p, STOP_TIMEOUT)
        stop = max(stop, time.monotonic() - stopping)
        cpu += c
        peak = max(peak, pk, running_peak)
        err = lab.output(p, "err")
        m = re.search(r"(\d+) good, (\d+) rejected(?:, (\d+) dropped by the kernel)?", err)
        if p.returncode != 0 or not m:
            raise Failure(f"the receiver ended with status {p.returncode}:\n{err}")
        if "could not be written" in err:
            raise Failure(f"the receiver's inventory lost updates:\n{err}")
        received += int(m[1]) + int(m[2])
        dropped += int(m[3] or 0)
        behind += err.count("inventory behind: ")
        lost += number(r"velm_receiver_inventory_lost_reports_total (\d+)",
                       (lab.work / f"rx-pg-{db}-{i}.prom").read_text()) or 0
    server = server_cpu(pg.pid()) - server_before
    devices, reports = pg.psql("SELECT count(*), coalesce(sum(reports), 0) FROM devices", db=db)[0]
    return {"tool": f"receiver -D postgresql x{receivers}", "sent": FRAMES * receivers,
            "rate": POSTGRESQL_RATE, "received": received, "rx_dropped": dropped, "lost": lost,
            "devices": int(devices), "db_reports": int(reports), "cpu": cpu, "server": server,
            "peak": peak, "sent_for": sent_for, "stop": stop, "behind": behind}


def postgresql(lab: Lab, pcap: Path, rounds: int, password: str) -> None:
    sys.path.insert(0, str(TOP / "tests/e2e"))
    import pgserver
    rows = []
    pg = pgserver.PostgreSQL()
    try:
        version = pg.psql("SHOW server_version")[0][0]
        settings = pg.psql("SELECT name || '=' || setting FROM pg_settings WHERE name IN"
                           " ('shared_buffers', 'fsync', 'synchronous_commit', 'wal_level',"
                           " 'max_wal_size', 'checkpoint_timeout', 'max_connections') ORDER BY name")
        for rnd in range(1, rounds + 1):
            for receivers in (1, 2):
                r = postgresql_round(lab, pcap, password, pg, f"storm_{rnd}_{receivers}", receivers)
                r["round"] = rnd
                rows.append(r)
                print(f"== {r['tool']} round {rnd}: {r['received']} of {r['sent']} reports, "
                      f"{r['devices']} devices", flush=True)
    finally:
        pg.close()
    head = ["tool", "round", "reports/s", "sent", "received", "kernel dropped", "inventory lost",
            "behind said", "devices in db", "reports in db", "send s", "stop s", "receiver CPU µs/report",
            "server CPU µs/report", "receiver peak RSS MiB"]
    lines = [head] + [[
        r["tool"], r["round"], r["rate"], r["sent"], r["received"], r["rx_dropped"], r["lost"],
        r["behind"], r["devices"], r["db_reports"], f"{r['sent_for']:.1f}", f"{r['stop']:.1f}",
        f"{r['cpu'] / r['received'] * 1e6:.2f}", f"{r['server'] / r['received'] * 1e6:.2f}",
        f"{r['peak'] / 1024:.1f}"] for r in rows]
    print()
    print(f"The mixed storm ({FRAMES} reports from {CLIENTS} clients) into the PostgreSQL "
          f"inventory; {machine()}")
    print(f"PostgreSQL {version}, initdb's defaults but for a Unix socket only: "
          + ", ".join(s[0] for s in settings))
    print_rows(lines)
    print("x1: one agent at 50,000 reports/s into one receiver; x2: two agents at 25,000/s "
          "each, each into its own receiver, both writing one database (the same 20,000 "
          "devices, so the database holds each device's reports of both); behind said: the "
          "receivers' 'inventory behind' lines (a conflict with the other writer that "
          "persisted past its retries); send s: the "
          "agents' time; stop s: SIGTERM to exit, the orderly stop writing what was pending; "
          "CPU: the receivers' (wait4, all threads) and the server's (all its processes, "
          "from /proc) over the reports received")


# ------------------------------------------------------------------ output

def machine() -> str:
    model = "unknown CPU"
    for line in Path("/proc/cpuinfo").read_text().splitlines():
        if line.startswith("model name"):
            model = line.split(":", 1)[1].strip()
            break
    return f"nproc {len(os.sched_getaffinity(0))}, {model}, kernel {os.uname().release}"


def print_table(rows: list, files: dict) -> None:
    head = ["tool", "file", "interface", "round", "sent", "replay pps", "link rx", "seen", "dropped",
            "sent-seen-dropped", "reports", "sample verified", "read frames/s", "CPU µs/frame",
            "peak RSS MiB", "server lines out/err"]
    lines = [head]
    for r in rows:
        cpu = r["cpu"]
        if "received" in r:  # a reader of the agent's -r reports: its own counts and CPU
            lines.append([
                r["tool"], r["file"], "-", r["round"], r["sent"], "-", "-", "-",
                "-" if r["rx_dropped"] is None else r["rx_dropped"], "-", r["received"], "-", "-",
                f"{cpu / r['received'] * 1e6:.2f}" if r["received"] else "-",
                f"{r['peak'] / 1024:.1f}", "-",
            ])
            continue
        if "frames" in r:  # the agent reading the file: no capture, no replay
            lines.append([
                r["tool"], r["file"], "-", r["round"], r["sent"], "-", "-", "-", "-", "-", r["reports"],
                f"{r['verified']}/{r['sampled']}", f"{r['frames'] / r['wall']:.0f}",
                f"{cpu / r['frames'] * 1e6:.2f}", f"{r['peak'] / 1024:.1f}", r.get("lines", "-"),
            ])
            continue
        lines.append([
            r["tool"], r["file"], r["iface"], r["round"], r["sent"],
            f"{r['pps']:.0f}" if r["pps"] else "?",
            r["link"], r["seen"], r["dropped"], r["sent"] - r["seen"] - r["dropped"],
            r.get("reports", "-"),
            f"{r['verified']}/{r['sampled']}" if "sampled" in r else "-", "-",
            f"{cpu / r['seen'] * 1e6:.2f}" if r["seen"] else "-",
            f"{r['peak'] / 1024:.1f}", r.get("lines", "-"),
        ])
    print()
    print(f"Storms of {FRAMES} DHCPDISCOVER frames from {CLIENTS} clients, tcpreplay "
          f"--topspeed over a veth pair; {machine()}")
    for name, lengths in files.items():
        print(f"  {name}: {describe_lengths(lengths)}")
    print_rows(lines)
    print("seen: agent's processed frames, tcpdump's packets captured, tshark's output lines; "
          "dropped: as the tool reports it (kernel drops); link rx: frames the capture end "
          "received; CPU from wait4, peak RSS is VmHWM (tshark's both include its dumpcap)")
    print("interface: veth, the capture end of the pair, or any; agent sink: the agent "
          "with its reports sent over a link that drops them (no reader, so no loopback "
          "receive in its CPU time); the agent rows without 'sink' share the two cores "
          "with their report reader on 127.0.0.1, whose receive the kernel runs on the "
          "agent's CPU")
    print("agent -r -R 0: the agent reads the storm file itself (-r, -q) unpaced and sends its "
          "reports to the reader; agent -r: the same at the default pace (10,000 reports a "
          "second); sent: frames in the file; read frames/s: those over the agent's wall "
          "time from start to exit; CPU µs/frame: its user and system time over them")
    print(f"reader bare, receiver text, receiver json: the agent reads the storm file (-r -q) at "
          f"{RECEIVER_RATE:,} reports a second into that reader on 127.0.0.1: the storm reader "
          f"(recvmmsg and a count), or velm-report-receiver writing text or JSON lines (-j) to a "
          f"file; dropped: the receiver's 'dropped by the kernel'; reports: what the reader took; "
          f"CPU µs/frame: the reader's CPU time over them")
    if any(name in SERVER_STORMS for name in files):
        print(f"answers, forged: DHCP server answers (Offer, Ack) from four servers, or each from "
              f"an identity of its own; the agent runs with -A {ALLOWED} and no report reader "
              f"(nothing is forwarded); server lines: 'DHCP server seen' lines on standard output "
              f"/ lines on standard error (warnings, the full table), what reaches the journal")


# ------------------------------------------------------------ the inventory

# The inventory rows' paces and sizes (--inventory).
STEADY_RATE = 200_000
# The web view of the steady rows' --web row, on the loopback of the
# receiver's namespace.
WEB_PORT = 20002
# The client of the --web row: fetches these pages of the web view in a
# loop over one kept-alive connection (a new one when the view closes it)
# until SIGTERM, then prints what it fetched. Devices pages with searches
# (a part many devices hold, a fingerprint, one no device holds, which
# reads the whole table), an order by last seen, the overview, the
# fingerprints and the events.
WEB_PAGES = ["/devices", "/devices?q=android", "/devices?q=1%2C%203%2C%206",
             "/devices?q=no-such-device", "/devices?sort=last_seen&dir=desc", "/",
             "/fingerprints", "/events", "/api/devices?q=00%3A"]
WEB_CLIENT = r"""
import http.client, json, signal, sys
port, pages = int(sys.argv[1]), sys.argv[2:]
stop = False
def on_term(*_):
    global stop
    stop = True
signal.signal(signal.SIGTERM, on_term)
fetched, statuses, failures, conn, i = 0, {}, 0, None, 0
while not stop:
    try:
        if conn is None:
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        conn.request("GET", pages[i % len(pages)])
        res = conn.getresponse()
        res.read()
        statuses[res.status] = statuses.get(res.status, 0) + 1
        fetched += 1
        if fetched == 1:
            print("first page", flush=True)
        if res.getheader("Connection", "").lower() == "close":
            conn.close()
            conn = None
    except (OSError, http.client.HTTPException):
        failures += 1
        if conn is not None:
            conn.close()
        conn = None
    i += 1
print(json.dumps({"pages": fetched, "statuses": statuses, "failures": failures}), flush=True)
"""
FLOOD_RATE = 50_000
FLOOD_DEVICES = 100_000
IMPORT_LINES = 1_000_000
# The pace at which the receiver writes the JSON Lines the import reads:
# slow enough that it drops none of them on two shared cores.
IMPORT_SOURCE_RATE = 100_000


def random_macs(n: int) -> list:
    """n distinct random unicast addresses with the locally administered
    bit set, as a scan or a forged storm sends them."""
    seen = set()
    while len(seen) < n:
        b = bytearray(secrets.token_bytes(6))
        b[0] = (b[0] & 0xFC) | 0x02
        seen.add(bytes(b))
    return list(seen)


def proc_cpu(pid: int, thread: int = None) -> float:
    """utime + stime of process pid, all its threads, from /proc/<pid>/stat
    (also of a zombie not yet reaped); of one of its threads with thread."""
    path = f"/proc/{pid}/task/{thread}/stat" if thread else f"/proc/{pid}/stat"
    fields = Path(path).read_text().rsplit(")", 1)[1].split()
    # Fields 14 and 15 of the file; the list starts at field 3 (state).
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def start_receiver(lab: Lab, name: str, password: str, flags=(),
                   binary: Path = None, env=None) -> subprocess.Popen:
    """The receiver (the release build unless binary) on 127.0.0.1, its
    lines (JSON, -j) on its standard output, a file."""
    p = lab.start(name, netns(lab.cap, binary or RECEIVER, "-l", f"127.0.0.1:{REPORT_PORT}",
                              "-p", password, "-j", *flags), env=env)
    # A large inventory is counted at start; a receiver that refused ends.
    wait_until("the receiver", lambda: not running(p) or "listening" in lab.output(p, "err"),
               timeout=120)
    if not running(p):
        raise Failure(f"the receiver ended at start:\n{lab.output(p, 'err')}")
    return p


def send_file(lab: Lab, pcap: Path, password: str, rate: int) -> float:
    """The agent reads pcap (-r -q) and sends its reports to 127.0.0.1 at
    rate a second. Returns its wall time."""
    agent = lab.start("agent-inv", netns(lab.cap, AGENT, "-r", pcap, "-q", "-R", rate,
                                         "-s", f"127.0.0.1:{REPORT_PORT}", "-p", password),
                      stdin=subprocess.PIPE)
    wall, _, _ = timed_reap(agent, time.monotonic(), REPLAY_TIMEOUT * 4)
    agent.stdin.close()
    if agent.returncode != 0:
        raise Failure(f"the agent -r ended with status {agent.returncode}:\n"
                      f"{lab.output(agent, 'err')}")
    return wall


def stop_receiver(lab: Lab, p: subprocess.Popen, metrics: Path = None) -> dict:
    """Stops the receiver with SIGTERM once the last reports are in (its
    orderly stop writes what the inventory has pending) and returns its
    counts, its CPU time (utime + stime of every thread, read from
    /proc/<pid>/stat of the ended process before it is reaped), its peak
    RSS and its standard error's lines."""
    time.sleep(0.5)
    peak = peak_kib(p.pid)
    p.send_signal(signal.SIGTERM)
    deadline = time.monotonic() + STOP_TIMEOUT
    while os.waitid(os.P_PID, p.pid, os.WEXITED | os.WNOHANG | os.WNOWAIT) is None:
        try:
            peak = max(peak, peak_kib(p.pid))
        except OSError:
            pass
        if time.monotonic() > deadline:
            p.kill()
            raise Failure(f"{p.name} did not stop within {STOP_TIMEOUT} s")
        time.sleep(0.02)
    cpu = proc_cpu(p.pid)
    # The main thread's own: it receives and writes the lines; the rest is
    # the inventory's writer thread (which has ended by now).
    receive_cpu = proc_cpu(p.pid, p.pid)
    _, status, usage = os.wait4(p.pid, 0)
    p.returncode = os.waitstatus_to_exitcode(status)
    # Both count every thread; a disagreement means the reading is wrong.
    if abs(cpu - (usage.ru_utime + usage.ru_stime)) > 0.05:
        raise Failure(f"{p.name}: /proc CPU {cpu:.2f} s, wait4 "
                      f"{usage.ru_utime + usage.ru_stime:.2f} s")
    err = lab.output(p, "err")
    m = re.search(r"(\d+) good, (\d+) rejected(?:, (\d+) dropped by the kernel)?", err)
    if p.returncode != 0 or not m:
        raise Failure(f"{p.name} ended with status {p.returncode}:\n{err}")
    row = {"received": int(m[1]) + int(m[2]), "dropped": int(m[3] or 0), "cpu": cpu,
           "receive_cpu": receive_cpu, "peak": peak, "stderr": err.count("\n"), "err": err}
    inv = re.search(r"inventory: (\d+) devices, (\d+) events noted", err)
    if inv:
        row.update(devices_said=int(inv[1]), events=int(inv[2]))
    if metrics:
        text = metrics.read_text()
        row["lost"] = number(r"(?m)^velm_receiver_inventory_lost_reports_total (\d+)$", text)
        row["pending"] = number(r"(?m)^velm_receiver_inventory_pending_devices (\d+)$", text)
    return row


def sqlite_count(db: Path, table="devices") -> int:
    return int(run("sqlite3", db, f"SELECT count(*) FROM {table}").strip())


def receiver_pass(lab: Lab, name: str, pcap: Path, password: str, rate: int,
                  db: Path = None, binary: Path = None, env=None, extra=(),
                  web: bool = False) -> dict:
    """One pass of pcap at rate into a receiver, with the inventory db
    (-D) or without one (and the receiver's options extra); with web, also
    its web view (-W on 127.0.0.1) while a client fetches pages from it in
    a loop, from before the first report to after the last. Returns
    stop_receiver's row, with the devices the file holds after the stop
    (sqlite3) and what the client fetched."""
    metrics = lab.work / f"{name}.prom"
    flags = ["-M", metrics] + (["-D", db] if db else []) + list(extra)
    if web:
        flags += ["-W", f"127.0.0.1:{WEB_PORT}"]
    p = start_receiver(lab, name, password, flags, binary, env)
    client = None
    if web:
        wait_until("the web view", lambda: not running(p) or "web view on" in lab.output(p, "err"))
        client = lab.start(name + "-client", netns(lab.cap, sys.executable, "-c", WEB_CLIENT,
                                                   WEB_PORT, *WEB_PAGES))
        wait_until("the web client's first page",
                   lambda: not running(client) or "first page" in lab.output(client))
    send_file(lab, pcap, password, rate)
    fetched = None
    if client:
        client.send_signal(signal.SIGTERM)
        reap(client, 60)
        out = lab.output(client).splitlines()
        if client.returncode != 0 or not out or not out[-1].startswith("{"):
            raise Failure(f"the web client ended with status {client.returncode}:\n"
                          f"{lab.output(client, 'err')}")
        fetched = json.loads(out[-1])
    row = stop_receiver(lab, p, metrics)
    if fetched is not None:
        row["pages"] = fetched
    lines = lab.output(p).count("\n")
    if lines != row["received"]:
        raise Failure(f"{name}: counted {row['received']} reports and wrote {lines} lines")
    if db:
        row["file"] = file_mib(db)  # before sqlite3, whose close ends the WAL
        row["devices"] = sqlite_count(db)
    return row


def file_mib(db: Path) -> str:
    """The inventory's file and its WAL, in MiB."""
    wal = Path(f"{db}-wal")
    return (f"{db.stat().st_size / 2**20:.0f}"
            + (f" + {wal.stat().st_size / 2**20:.0f}" if wal.exists() else ""))


def inventory_round(lab: Lab, mixed: Path, flood_pcap: Path, lines_file: Path, password: str,
                    rnd: int, tag: str, binary: Path) -> list:
    """One round of the inventory's rows with one receiver build; tag
    follows each row's name ("" for the release build)."""
    work = lab.work
    rows = []
    print(f"== round {rnd}{tag}: steady site, filling its inventory with one pass", flush=True)
    steady_db = work / f"steady-{rnd}.db"
    held = steady_flood(binary)
    fill = receiver_pass(lab, "fill", mixed, password, STEADY_RATE, steady_db, binary,
                         extra=held)
    rows.append(dict(fill, row="fill: empty inventory" + tag, round=rnd,
                     what=f"mixed, {FRAMES:,} reports at {STEADY_RATE:,}/s, -j -D, "
                          f"inventory empty at start"))
    for label, db in (("steady: without -D", None), ("steady: -D", steady_db)):
        print(f"== round {rnd}{tag}: {label}", flush=True)
        r = receiver_pass(lab, "steady-d" if db else "steady", mixed, password,
                          STEADY_RATE, db, binary, extra=held if db else ())
        rows.append(dict(r, row=label + tag, round=rnd,
                         what=f"mixed, {FRAMES:,} reports at {STEADY_RATE:,}/s, -j"
                              + (f", inventory holding its {CLIENTS:,} devices" if db else "")))
    base = rows[-2]["cpu"] / rows[-2]["received"]
    rows[-1]["ratio"] = rows[-1]["cpu"] / rows[-1]["received"] / base
    print(f"== round {rnd}{tag}: flood of new devices", flush=True)
    flood_db = work / f"flood-{rnd}.db"
    r = receiver_pass(lab, "flood", flood_pcap, password, FLOOD_RATE, flood_db, binary)
    r["events_table"] = sqlite_count(flood_db, "events")
    rows.append(dict(r, row="flood: new devices" + tag, round=rnd,
                     what=f"{FLOOD_DEVICES:,} reports from {FLOOD_DEVICES:,} random local "
                          f"addresses at {FLOOD_RATE:,}/s, -j -D, inventory empty at start"))
    print(f"== round {rnd}{tag}: import of {IMPORT_LINES} lines", flush=True)
    import_db = work / f"import-{rnd}.db"
    p = lab.start("import", [binary or RECEIVER, "-D", import_db, "-I", lines_file])
    wall, cpu, peak = timed_reap(p, time.monotonic(), REPLAY_TIMEOUT * 4)
    err = lab.output(p, "err")
    m = re.search(r"import: (\d+) lines taken, (\d+) skipped, (\d+) bad", err)
    if p.returncode != 0 or not m:
        raise Failure(f"the import ended with status {p.returncode}:\n{err}")
    size = file_mib(import_db)
    rows.append({"row": "import" + tag, "round": rnd, "received": int(m[1]),
                 "skipped": int(m[2]), "bad": int(m[3]), "wall": wall, "cpu": cpu,
                 "peak": peak, "file": size, "devices": sqlite_count(import_db),
                 "stderr": err.count("\n"),
                 "what": f"-D -I of {IMPORT_LINES:,} JSON lines of as many devices, "
                         f"plain file, inventory empty at start"})
    print(f"== round {rnd}{tag}: steady stream into the imported inventory", flush=True)
    r = receiver_pass(lab, "big", mixed, password, STEADY_RATE, import_db, binary, extra=held)
    r["ratio"] = r["cpu"] / r["received"] / base
    rows.append(dict(r, row=f"steady: -D, {IMPORT_LINES:,} devices" + tag, round=rnd,
                     what=f"mixed, {FRAMES:,} reports at {STEADY_RATE:,}/s, -j, "
                          f"inventory of the import ({IMPORT_LINES:,} devices)"))
    for f in (steady_db, flood_db, import_db):
        for extra in ("", "-wal", "-shm"):
            Path(f"{f}{extra}").unlink(missing_ok=True)
    return rows


def new_devices_postgresql(lab: Lab, pcap: Path, devices: int, password: str,
                           rounds: int) -> None:
    """--new-devices N --postgresql: the same flood into an empty database of a
    PostgreSQL server of its own (tests/e2e/pgserver.py), a database a round:
    the database's size (pg_database_size, less that of the empty schema),
    the devices it holds, its events, the peak RSS and the lines written."""
    sys.path.insert(0, str(TOP / "tests/e2e"))
    import pgserver
    pg = pgserver.PostgreSQL()
    try:
        version = pg.psql("SHOW server_version")[0][0]
        print(f"PostgreSQL {version}, initdb's defaults but for a Unix socket only")
        print("| round | reports sent | taken | dropped by the kernel | lines written "
              "| inventory lost | database MiB (schema alone) | devices | events: new device "
              "| flood events | stderr lines | receiver peak RSS MiB | receiver CPU s "
              "| server CPU s |")
        print("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|")
        for rnd in range(1, rounds + 1):
            db = f"flood_{rnd}"
            pg.admin(f"CREATE DATABASE {db}", db="postgres")
            size = lambda: int(pg.psql(f"SELECT pg_database_size('{db}')", db=db)[0][0])
            # The receiver makes the schema when it opens the database.
            metrics = lab.work / f"new-devices-pg-{rnd}.prom"
            flags = ["-M", metrics, "-D", pg.uri(db=db)]
            p = start_receiver(lab, f"new-devices-pg-{rnd}", password, flags)
            wait_until("the schema", lambda: pg.psql(
                "SELECT count(*) FROM pg_tables WHERE tablename = 'events'", db=db)[0][0] == "1")
            empty = size()
            server_before = server_cpu(pg.pid())
            send_file(lab, pcap, password, FLOOD_RATE)
            r = stop_receiver(lab, p, metrics)
            server = server_cpu(pg.pid()) - server_before
            lines = lab.output(p).count("\n")
            if lines != r["received"]:
                raise Failure(f"counted {r['received']} reports and wrote {lines} lines")
            full = size()
            count = lambda sql: int(pg.psql(sql, db=db)[0][0])
            stored = count("SELECT count(*) FROM devices")
            new = count("SELECT count(*) FROM events WHERE kind = 'new device'")
            floods = [row[0] for row in pg.psql(
                "SELECT kind || ' (' || old || ')' FROM events WHERE kind LIKE 'flood%' "
                "ORDER BY id", db=db)]
            print(f"| {rnd} | {devices:,} | {r['received']:,} | {r['dropped']:,} | {lines:,} "
                  f"| {r.get('lost', 0)} | {full / 2**20:.1f} ({empty / 2**20:.1f}) | {stored:,} "
                  f"| {new:,} | {'; '.join(floods)} | {r['stderr']} | {r['peak'] / 1024:.0f} "
                  f"| {r['cpu']:.1f} | {server:.1f} |", flush=True)
            print("\n".join(l for l in r["err"].splitlines() if "flood" in l or "inventory" in l),
                  flush=True)
            pg.admin(f"DROP DATABASE {db}", db="postgres")
    finally:
        pg.close()


def new_devices_row(lab: Lab, devices: int, password: str, rounds: int,
                    postgresql: bool = False) -> None:
    """--new-devices: the flood row alone, devices reports from as many random
    locally administered addresses at FLOOD_RATE into an empty SQLite
    inventory with the default flood threshold, device limit and retention:
    the file's size, the devices it holds, the flood's events, the peak RSS
    and the lines written (receiver_pass checks that they are all the
    reports the receiver took), each round."""
    print(f"== writing the flood: {devices} reports from as many random addresses", flush=True)
    pcap = lab.work / "new-devices.pcap"
    write_pcap(pcap, (mixed_request(i, 0, mac) for i, mac in enumerate(random_macs(devices))))
    if postgresql:
        new_devices_postgresql(lab, pcap, devices, password, rounds)
        return
    print("| round | reports sent | taken | dropped by the kernel | lines written | inventory lost "
          "| file MiB (+ WAL) | devices | events: new device | flood events | stderr lines "
          "| peak RSS MiB | CPU s |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    for rnd in range(1, rounds + 1):
        db = lab.work / f"new-devices-{rnd}.db"
        r = receiver_pass(lab, "new-devices", pcap, password, FLOOD_RATE, db)
        new = int(run("sqlite3", db, "SELECT count(*) FROM events WHERE kind = 'new device'"))
        floods = run("sqlite3", db, "SELECT kind || ' (' || old || ')' FROM events "
                                    "WHERE kind LIKE 'flood%' ORDER BY id").strip().splitlines()
        print(f"| {rnd} | {devices:,} | {r['received']:,} | {r['dropped']:,} | {r['received']:,} "
              f"| {r.get('lost', 0)} | {r['file']} | {r['devices']:,} | {new:,} "
              f"| {'; '.join(floods)} | {r['stderr']} | {r['peak'] / 1024:.0f} | {r['cpu']:.1f} |",
              flush=True)
        print("\n".join(l for l in r["err"].splitlines() if "flood" in l or "inventory" in l),
              flush=True)
        for extra in ("", "-wal", "-shm"):
            Path(f"{db}{extra}").unlink(missing_ok=True)


def receiver_lines(lab: Lab, password: str, n: int) -> Path:
    """n requests of as many clients (the mixed storm's kinds in turn, each
    client its own address), as the receiver's own JSON Lines (-j), in
    lab.work: the lines an import reads. Returns their file."""
    print(f"== writing {n} requests of as many clients for the import's lines", flush=True)
    many_pcap = lab.work / "inventory-many.pcap"
    write_pcap(many_pcap, (mixed_request(i, 0) for i in range(n)))
    # The lines to import: the receiver's own JSON Lines of those requests.
    # On a machine others share the receiver may drop some at this pace:
    # then again at half of it, twice at most.
    rate = IMPORT_SOURCE_RATE
    for attempt in range(3):
        print(f"== the receiver writes their JSON Lines at {rate:,} a second", flush=True)
        source = start_receiver(lab, "import-source", password)
        send_file(lab, many_pcap, password, rate)
        got = stop_receiver(lab, source)
        if got["received"] == n and not got["dropped"]:
            break
        print(f"   it took {got['received']} of {n} ({got['dropped']} dropped by "
              f"the kernel)", flush=True)
        rate //= 2
    lines_file = lab.work / "import-source.out"
    if got["received"] != n or got["dropped"]:
        raise Failure(f"the receiver took {got['received']} of {n} reports "
                      f"({got['dropped']} dropped by the kernel); run again")
    many_pcap.unlink()
    print(f"   {n} lines, {lines_file.stat().st_size / 2**20:.0f} MiB", flush=True)
    return lines_file


# The steady stream while --prune's devices are removed: a busy site's
# agents together, continuously (the steady row's 200,000 a second is a
# burst of half a second, which no writer takes for minutes on end).
PRUNE_RATE = 20_000
# The age past which --prune's devices are removed (-Q), and how old they are.
PRUNE_AGE_DAYS = 30
PRUNE_OLD_DAYS = 40


def make_expired(db: Path, devices: int) -> None:
    """Adds devices to the SQLite inventory db, each not seen for
    PRUNE_OLD_DAYS days (its last report a day after its first, so not a
    device seen once), with a fingerprint, a place and its new-device
    event, as a device the receiver stored would have; in the test's own
    SQL, which is much quicker than an import of as many lines."""
    when = lambda days, n: (f"strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-{days} days', "
                            f"'+' || ({n}) || ' seconds')")
    key = ("printf('0A:%02X:%02X:%02X:%02X:%02X', (n >> 32) & 255, (n >> 24) & 255, "
           "(n >> 16) & 255, (n >> 8) & 255, n & 255)")
    first, last = when(PRUNE_OLD_DAYS + 1, "n / 1000.0"), when(PRUNE_OLD_DAYS, "n / 1000.0")
    series = f"WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM s WHERE n < {devices})"
    run("sqlite3", db, ";".join([
        "BEGIN",
        f"{series} INSERT INTO devices (device, first_seen, last_seen, reports, fingerprint4, "
        f"mac_local, agent, vlan) SELECT {key}, {first}, {last}, 3, '1, 3, 6, 15, 119, 252', 0, "
        f"'192.0.2.7', '100' FROM s",
        f"{series} INSERT INTO fingerprints (device, family, fingerprint, first_seen, last_seen, "
        f"reports) SELECT {key}, 4, '1, 3, 6, 15, 119, 252', {first}, {last}, 3 FROM s",
        f"{series} INSERT INTO places (device, agent, vlan, first_seen, last_seen, reports) "
        f"SELECT {key}, '192.0.2.7', '100', {first}, {last}, 3 FROM s",
        f"{series} INSERT INTO events (time, kind, device, family, new, agent) "
        f"SELECT {first}, 'new device', {key}, 4, '1, 3, 6, 15, 119, 252', '192.0.2.7' FROM s",
        "COMMIT"]), timeout=3600)


def prune_rows(lab: Lab, mixed: Path, password: str, devices: int, rounds: int) -> None:
    """--prune N: the steady site's inventory (one pass of the mixed storm
    filled it) with N devices more that retention's -Q removes; the
    receiver starts on it with -Q and takes the mixed storm at PRUNE_RATE,
    pass after pass, until no expired device is left. The time from its
    start to then, the longest a retention batch held its writer (its
    metrics' gauge), and what the steady stream saw meanwhile."""
    print("| round | expired devices | removed | prune s | longest batch s | steady passes "
          "| reports sent | taken | dropped by the kernel | inventory lost | lines written "
          "| file MiB before | after | peak RSS MiB | CPU s |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    cutoff = (f"strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-{PRUNE_AGE_DAYS} days')")
    expired_sql = f"SELECT count(*) FROM devices WHERE last_seen < {cutoff}"
    for rnd in range(1, rounds + 1):
        db = lab.work / f"prune-{rnd}.db"
        receiver_pass(lab, "prune-fill", mixed, password, STEADY_RATE, db, extra=STEADY_FLOOD)
        started = time.monotonic()
        make_expired(db, devices)
        print(f"== round {rnd}: {devices:,} expired devices added in "
              f"{time.monotonic() - started:.0f} s", flush=True)
        before = file_mib(db)
        metrics = lab.work / f"prune-{rnd}.prom"
        started = time.monotonic()
        p = start_receiver(lab, "prune", password, ["-M", metrics, "-D", db,
                                                    "-Q", f"{PRUNE_AGE_DAYS}d"])
        passes, ended = 0, None
        while ended is None:
            send_file(lab, mixed, password, PRUNE_RATE)
            passes += 1
            left = int(run("sqlite3", "-readonly", db, expired_sql).strip())
            if left == 0:
                ended = time.monotonic() - started
            elif time.monotonic() - started > REPLAY_TIMEOUT * 4:
                p.kill()
                raise Failure(f"{left} expired devices left after {REPLAY_TIMEOUT * 4} s")
        r = stop_receiver(lab, p, metrics)
        lines = lab.output(p).count("\n")
        if lines != r["received"]:
            raise Failure(f"counted {r['received']} reports and wrote {lines} lines")
        text = metrics.read_text()
        removed = number(r'(?m)^velm_receiver_inventory_removed_total\{what="devices"\} (\d+)$',
                         text)
        longest = re.search(r"(?m)^velm_receiver_inventory_longest_prune_batch_seconds (\S+)$",
                            text)
        print(f"| {rnd} | {devices:,} | {removed:,} | {ended:.1f} "
              f"| {longest[1] if longest else '?'} | {passes} | {passes * FRAMES:,} "
              f"| {r['received']:,} | {r['dropped']:,} | {r.get('lost', 0)} | {lines:,} "
              f"| {before} | {file_mib(db)} | {r['peak'] / 1024:.0f} | {r['cpu']:.1f} |",
              flush=True)
        print("\n".join(l for l in r["err"].splitlines() if "retention" in l or "inventory" in l),
              flush=True)
        for extra in ("", "-wal", "-shm"):
            Path(f"{db}{extra}").unlink(missing_ok=True)


def inventory_rows(lab: Lab, mixed: Path, password: str, rounds: int,
                   receivers=(("receiver", None),)) -> None:
    """The inventory's rows (see print_inventory_table); every file in
    lab.work, which the caller removes."""
    work = lab.work
    print(f"== writing the flood: {FLOOD_DEVICES} reports from as many random addresses",
          flush=True)
    flood_pcap = work / "inventory-flood.pcap"
    write_pcap(flood_pcap, (mixed_request(i, 0, mac) for i, mac in
                            enumerate(random_macs(FLOOD_DEVICES))))
    lines_file = receiver_lines(lab, password, IMPORT_LINES)

    rows = []
    for rnd in range(1, rounds + 1):
        # Each receiver's rows in turn within the round, so that builds
        # measured side by side share the machine's state of the moment.
        for label, binary in receivers:
            rows += inventory_round(lab, mixed, flood_pcap, lines_file, password, rnd,
                                    "" if label == "receiver" else f" ({label})", binary)
    print_inventory_table(rows)


def has_option(binary: Path, option: str) -> bool:
    """Whether a receiver build (the release build's when None) names
    option in its usage."""
    usage = subprocess.run([binary or RECEIVER, "-h"], capture_output=True, text=True)
    return option in usage.stdout + usage.stderr


def takes_inventory(binary: Path) -> bool:
    """Whether a receiver build has -D (one from before the inventory has not)."""
    return has_option(binary, "-D")


def steady_flood(binary: Path) -> list:
    """STEADY_FLOOD for a build that detects floods (-F), none for one from
    before: the steady site's inventory holds all its devices either way."""
    return STEADY_FLOOD if has_option(binary, "-F") else []


def takes_web(binary: Path) -> bool:
    """Whether a receiver build has the web view (-W)."""
    return has_option(binary, "-W")


def steady_rows(lab: Lab, mixed: Path, password: str, rounds: int, receivers,
                web: bool = False) -> None:
    """The steady site's two rows (the mixed storm at STEADY_RATE without
    -D, and with -D into an inventory one pass filled) for each receiver
    build in turn, every round: their CPU a report and their receiving
    thread's, side by side in one run. With web a third row follows the
    -D row on the same inventory: -D and -W while a client fetches pages
    (web_client), told against the -D row."""
    rows = []
    for rnd in range(1, rounds + 1):
        for label, binary in receivers:
            print(f"== round {rnd}: {label}", flush=True)
            plain = receiver_pass(lab, "steady", mixed, password, STEADY_RATE, None, binary)
            rows.append(dict(plain, row=f"{label}: without -D", round=rnd))
            if not takes_inventory(binary):
                continue
            db = lab.work / f"steady-{rnd}.db"
            held = steady_flood(binary)
            receiver_pass(lab, "fill", mixed, password, STEADY_RATE, db, binary, extra=held)
            d = receiver_pass(lab, "steady-d", mixed, password, STEADY_RATE, db, binary,
                              extra=held)
            base = plain["cpu"] / plain["received"]
            d["ratio"] = d["cpu"] / d["received"] / base
            d["thread_ratio"] = d["receive_cpu"] / d["received"] / base
            rows.append(dict(d, row=f"{label}: -D", round=rnd))
            if web and takes_web(binary):
                w = receiver_pass(lab, "steady-w", mixed, password, STEADY_RATE, db, binary,
                                  extra=held, web=True)
                base_d = d["cpu"] / d["received"]
                w["ratio"] = w["cpu"] / w["received"] / base
                w["thread_ratio"] = w["receive_cpu"] / w["received"] / base
                w["d_ratio"] = w["cpu"] / w["received"] / base_d
                w["d_thread_ratio"] = ((w["receive_cpu"] / w["received"])
                                       / (d["receive_cpu"] / d["received"]))
                rows.append(dict(w, row=f"{label}: -D -W, pages fetched", round=rnd))
            for extra in ("", "-wal", "-shm"):
                Path(f"{db}{extra}").unlink(missing_ok=True)
    head = ["row", "round", "reports", "dropped by the kernel", "inventory lost",
            "CPU µs/report", "of it receive thread", "× without -D",
            "receive thread × without -D", "peak RSS MiB"]
    if web:
        head += ["× -D", "receive thread × -D", "pages fetched (status: count)"]
    lines = [head]
    for r in rows:
        lines.append([
            r["row"], r["round"], r["received"], r.get("dropped", "-"),
            "-" if r.get("lost") is None else r["lost"],
            f"{r['cpu'] / r['received'] * 1e6:.2f}",
            f"{r['receive_cpu'] / r['received'] * 1e6:.2f}",
            f"{r['ratio']:.2f}" if "ratio" in r else "-",
            f"{r['thread_ratio']:.2f}" if "thread_ratio" in r else "-",
            f"{r['peak'] / 1024:.1f}",
        ])
        if web:
            pages = r.get("pages")
            lines[-1] += [
                f"{r['d_ratio']:.2f}" if "d_ratio" in r else "-",
                f"{r['d_thread_ratio']:.2f}" if "d_thread_ratio" in r else "-",
                "-" if pages is None else
                f"{pages['pages']} (" + ", ".join(f"{k}: {v}" for k, v in
                                                  sorted(pages["statuses"].items()))
                + (f", failed: {pages['failures']}" if pages["failures"] else "") + ")",
            ]
    print()
    print(f"Steady rows: mixed, {FRAMES:,} reports at {STEADY_RATE:,}/s, -j -M; -D into an "
          f"inventory holding its {CLIENTS:,} devices (one pass filled it); {machine()}; "
          f"load average at the end {os.getloadavg()[0]:.2f}")
    print_rows(lines)
    print("CPU: utime + stime of the whole process from /proc/<pid>/stat over the reports; "
          "of it receive thread: the main thread's own; × without -D: over the CPU a report "
          "of the same build's row without -D in the same round" +
          ("; -D -W: the same inventory again with the web view on 127.0.0.1 while one client "
           f"fetched {', '.join(WEB_PAGES)} in turn in a loop over one kept-alive connection; "
           "× -D: over the same round's -D row" if web else ""))


def print_inventory_table(rows: list) -> None:
    head = ["row", "round", "reports", "dropped by the kernel", "inventory lost",
            "devices in the file", "file + WAL MiB", "stderr lines", "CPU µs/report",
            "of it receive thread", "× without -D", "lines/s", "peak RSS MiB"]
    lines = [head]
    for r in rows:
        lines.append([
            r["row"], r["round"], r["received"], r.get("dropped", "-"),
            "-" if r.get("lost") is None else r["lost"],
            r.get("devices", "-"), r.get("file", "-"), r["stderr"],
            f"{r['cpu'] / r['received'] * 1e6:.2f}" if r["received"] else "-",
            f"{r['receive_cpu'] / r['received'] * 1e6:.2f}" if "receive_cpu" in r else "-",
            f"{r['ratio']:.2f}" if "ratio" in r else "-",
            f"{r['received'] / r['wall']:,.0f}" if "wall" in r else "-",
            f"{r['peak'] / 1024:.1f}",
        ])
    print()
    print(f"Inventory rows, release build ({RECEIVER}); {machine()}; "
          f"load average at the end {os.getloadavg()[0]:.2f}")
    print_rows(lines)
    for r in rows:
        if r["round"] == 1 and "(" not in r["row"]:
            print(f"{r['row']}: {r['what']}")
    print("reports: what the receiver took (import: lines taken); dropped by the kernel: its "
          "closing line; inventory lost: velm_receiver_inventory_lost_reports_total of its -M "
          "file after the stop; devices in the file: sqlite3 count(*) of devices after the "
          "orderly stop; CPU: utime + stime of the whole process (both threads) from "
          "/proc/<pid>/stat, start to exit, over the reports; of it receive thread: the main "
          "thread's own (/proc/<pid>/task/<pid>/stat), the rest is the inventory's writer; "
          "× without -D: the CPU a report over the same "
          "round's 'steady: without -D'; lines/s: lines taken over the import's wall time; "
          "peak RSS: VmHWM")
    for r in rows:
        if r["row"].startswith("flood"):
            print(f"flood round {r['round']}: events table {r['events_table']}, "
                  f"closing line said {r.get('devices_said')} devices, "
                  f"{r.get('events')} events; its stderr:")
            said = r["err"].splitlines()
            for line in said if len(said) <= 6 else said[:3] + ["..."] + said[-3:]:
                print(f"   {line}")


# ------------------------------------------------------- the identification

# The shipped rules, from the source folder, and Debian's IEEE registry
# (ieee-data): what the receiver names devices with when both are loaded.
SHIPPED_RULES = TOP / "dist/identification.rules"
IEEE_DATA = Path("/usr/share/ieee-data")
# The operator's rule of the rules change (--identification): every client
# of the storm that sends a host name (seven of its nine kinds) is named
# otherwise, so most devices change class and have their rows written.
CHANGED_RULE = 'hostname ~ "host-*" -> "site host" detail "storm host $1"\n'
REIDENTIFY_TIMEOUT = 1800
# The storm's 20,000 clients come within a second through one agent: at the
# default threshold (600 new devices a minute) that is a flood whose devices
# wait apart, and the inventory would hold a few of them. The steady site
# holds them all.
STEADY_FLOOD = ["-F", "1000000"]


def identification_env(work: Path, rules: bool, registry: bool, operator: Path = None) -> dict:
    """The environment that points the receiver at the rules and the
    registry (VELM_IDENTIFICATION_RULES, VELM_IEEE_DATA), or at places that
    do not exist for what it goes without; operator, when given, is a rules
    file read first."""
    missing = work / "not-there"
    files = ([str(operator)] if operator else []) + [str(SHIPPED_RULES if rules else missing)]
    return {"VELM_IDENTIFICATION_RULES": ":".join(files),
            "VELM_IEEE_DATA": str(IEEE_DATA if registry else missing)}


def named_devices(db: Path) -> int:
    """Devices of the inventory whose class is not unknown."""
    return int(run("sqlite3", db, "SELECT count(*) FROM devices WHERE class <> 'unknown'").strip())


def status_kib(pid: int, field: str) -> int:
    return number(field + r":\s+(\d+) kB", Path(f"/proc/{pid}/status").read_text()) or 0


def said_count(lab: Lab, p, pattern: str) -> int:
    return len(re.findall(pattern, lab.output(p, "err")))


def wait_line(lab: Lab, p, pattern: str, count: int, timeout: float) -> float:
    """Waits until p's standard error holds count lines matching pattern;
    returns the moment (monotonic) it saw the last one, polled every 20 ms."""
    deadline = time.monotonic() + timeout
    while said_count(lab, p, pattern) < count:
        if not running(p):
            raise Failure(f"{p.name} ended:\n{lab.output(p, 'err')}")
        if time.monotonic() > deadline:
            raise Failure(f"{p.name}: no line /{pattern}/ within {timeout} s:\n"
                          f"{lab.output(p, 'err')}")
        time.sleep(0.02)
    return time.monotonic()


def cpu_settled(p, timeout: float, quiet: float = 1.0) -> tuple:
    """Waits until p has used less than two clock ticks of CPU for quiet
    seconds (a receiver that no report reaches, once its pass is over);
    returns the moment (monotonic) its CPU last grew, and its CPU then.
    Polled every 20 ms."""
    deadline = time.monotonic() + timeout
    cpu, grew = proc_cpu(p.pid), time.monotonic()
    while time.monotonic() - grew < quiet:
        if not running(p):
            raise Failure(f"{p.name} ended")
        if time.monotonic() > deadline:
            raise Failure(f"{p.name}: still using CPU after {timeout} s")
        time.sleep(0.02)
        now = proc_cpu(p.pid)
        if now >= cpu + 0.02:
            cpu, grew = now, time.monotonic()
    return grew, cpu


def steady_identification_rows(lab: Lab, mixed: Path, password: str, rounds: int) -> list:
    """The steady site with the rules and the registry loaded, and with
    neither (each inventory filled by one pass with the same setting, so
    that the start's pass over its 20,000 devices writes nothing), beside
    the receiver without -D, each round: the writer's CPU a report. -F
    lets the fill's 20,000 new devices in as ordinary devices."""
    rows = []
    settings = (("-D, rules and registry", True), ("-D, neither", False))
    for rnd in range(1, rounds + 1):
        print(f"== round {rnd}: steady site without -D", flush=True)
        plain = receiver_pass(lab, "steady", mixed, password, STEADY_RATE)
        rows.append(dict(plain, row="steady: without -D", round=rnd))
        got = {}
        for label, loaded in settings:
            print(f"== round {rnd}: steady site, {label}", flush=True)
            env = identification_env(lab.work, loaded, loaded)
            db = lab.work / f"steady-ident-{rnd}.db"
            receiver_pass(lab, "fill", mixed, password, STEADY_RATE, db, env=env,
                          extra=STEADY_FLOOD)
            r = receiver_pass(lab, "steady-d", mixed, password, STEADY_RATE, db, env=env,
                              extra=STEADY_FLOOD)
            r["named"] = named_devices(db)
            if loaded == (r["named"] == 0):
                raise Failure(f"{label}: {r['named']} of {r['devices']} devices named")
            got[loaded] = dict(r, row="steady: " + label, round=rnd)
            for extra in ("", "-wal", "-shm"):
                Path(f"{db}{extra}").unlink(missing_ok=True)
        writer = lambda r: (r["cpu"] - r["receive_cpu"]) / r["received"]
        got[True]["writer_ratio"] = writer(got[True]) / writer(got[False])
        rows += [got[True], got[False]]
    return rows


def start_identification_rows(lab: Lab, password: str, rounds: int) -> list:
    """The receiver's start on an empty inventory with the rules and the
    registry, with the rules alone and with neither (and without -D, which
    loads neither): the time from its start to its listening line, which it
    says once both are loaded, and its resident set then."""
    rows = []
    settings = (("without -D", None), ("-D, rules and registry", (True, True)),
                ("-D, rules alone", (True, False)), ("-D, neither", (False, False)))
    for rnd in range(1, rounds + 1):
        for label, loaded in settings:
            db = lab.work / f"start-{rnd}.db"
            flags = ["-D", db] if loaded else []
            env = identification_env(lab.work, *loaded) if loaded else None
            started = time.monotonic()
            p = lab.start("start", netns(lab.cap, RECEIVER, "-l", f"127.0.0.1:{REPORT_PORT}",
                                         "-p", password, "-j", *flags), env=env)
            while "listening" not in lab.output(p, "err"):
                if not running(p):
                    raise Failure(f"the receiver ended at start:\n{lab.output(p, 'err')}")
                if time.monotonic() - started > READY_TIMEOUT:
                    raise Failure("the receiver did not start")
                time.sleep(0.002)
            ready = time.monotonic() - started
            rss, hwm = status_kib(p.pid, "VmRSS"), status_kib(p.pid, "VmHWM")
            err = lab.output(p, "err")
            if loaded and loaded[1] != ("IEEE registry" not in err):
                raise Failure(f"{label}: the registry's loading said otherwise:\n{err}")
            stop_receiver(lab, p)
            rows.append({"row": "start: " + label, "round": rnd, "ready": ready,
                         "rss": rss, "hwm": hwm})
            for extra in ("", "-wal", "-shm"):
                Path(f"{db}{extra}").unlink(missing_ok=True)
    return rows


def reidentify_rows(lab: Lab, password: str, devices: int) -> list:
    """An inventory of `devices` devices made by an import with neither rules
    nor registry (all unknown); the receiver started on it with both, whose
    start's pass names them all; then an operator's rule written and SIGHUP,
    whose pass names them all again; then SIGHUP with nothing changed; then
    the receiver stopped and started again with the same files, whose
    start's pass names them all and changes none (what every start costs).
    Each pass: the time to its line, the receiver's CPU over it, its VmHWM
    after it, the devices it says it named and the changed ones."""
    lines_file = receiver_lines(lab, password, devices)
    db = lab.work / "reidentify.db"
    print(f"== importing {devices} lines with neither rules nor registry", flush=True)
    p = lab.start("reidentify-import", [RECEIVER, "-D", db, "-I", lines_file],
                  env=identification_env(lab.work, False, False))
    wall, _, _ = timed_reap(p, time.monotonic(), REPLAY_TIMEOUT * 4)
    if p.returncode != 0:
        raise Failure(f"the import ended with status {p.returncode}:\n{lab.output(p, 'err')}")
    lines_file.unlink()
    held = sqlite_count(db)
    print(f"   {held} devices in {wall:.0f} s, {file_mib(db)} MiB", flush=True)
    operator = lab.work / "operator.rules"
    operator.write_text("# the operator's rules of the benchmark's change\n")
    print("== the receiver on it with the rules and the registry: the start's pass", flush=True)
    env = identification_env(lab.work, True, True, operator)
    started = time.monotonic()
    p = start_receiver(lab, "reidentify", password, ["-D", db], env=env)
    again = r"identification: (\d+) devices identified again, (\d+) changed class"
    rows = []

    def row(label, since, cpu_before, pattern, n):
        at = wait_line(lab, p, pattern, n, REIDENTIFY_TIMEOUT)
        r = {"row": label, "seconds": at - since, "cpu": proc_cpu(p.pid) - cpu_before,
             "hwm": status_kib(p.pid, "VmHWM"), "rss": status_kib(p.pid, "VmRSS")}
        m = re.findall(again, lab.output(p, "err"))
        if pattern == again:
            r["named"], r["changed"] = int(m[-1][0]), int(m[-1][1])
        rows.append(r)
        print(f"   {label}: {r}", flush=True)

    row("start's pass: all unknown, named by the shipped rules", started, 0.0, again, 1)
    print("== an operator's rule written, SIGHUP: the reload's pass", flush=True)
    operator.write_text("# the operator's rules of the benchmark's change\n" + CHANGED_RULE)
    cpu, since = proc_cpu(p.pid), time.monotonic()
    p.send_signal(signal.SIGHUP)
    row("reload's pass: an operator's rule renames most devices", since, cpu, again, 2)
    print("== SIGHUP with nothing changed", flush=True)
    cpu, since = proc_cpu(p.pid), time.monotonic()
    p.send_signal(signal.SIGHUP)
    row("reload with nothing changed", since, cpu, r"rules and registry unchanged", 1)
    if said_count(lab, p, again) != 2:
        raise Failure("the reload with nothing changed named the devices again")
    stop_receiver(lab, p)
    # A start's pass that changes no class says no line: its end is when
    # the receiver, which no report reaches, stops using CPU.
    print("== the receiver started again on it with the same files: the start's pass", flush=True)
    started = time.monotonic()
    p = start_receiver(lab, "reidentify-again", password, ["-D", db], env=env)
    at, cpu = cpu_settled(p, REIDENTIFY_TIMEOUT)
    if said_count(lab, p, again) != 0:
        raise Failure(f"the start with the same files changed classes:\n{lab.output(p, 'err')}")
    rows.append({"row": "start's pass again, the same files: no class changed, no row written",
                 "seconds": at - started, "cpu": cpu, "hwm": status_kib(p.pid, "VmHWM"),
                 "rss": status_kib(p.pid, "VmRSS")})
    print(f"   {rows[-1]['row']}: {rows[-1]}", flush=True)
    stop_receiver(lab, p)
    for r in rows:
        r["devices"] = held
    for extra in ("", "-wal", "-shm"):
        Path(f"{db}{extra}").unlink(missing_ok=True)
    return rows


def identification_rows(lab: Lab, mixed: Path, password: str, rounds: int, devices: int) -> None:
    """--identification: the three tables of what naming devices costs."""
    for path in (SHIPPED_RULES, IEEE_DATA / "oui.csv"):
        if not path.exists():
            raise Failure(f"{path} is missing (the source folder's rules; Debian's ieee-data)")
    steady = steady_identification_rows(lab, mixed, password, rounds)
    start = start_identification_rows(lab, password, rounds)
    again = reidentify_rows(lab, password, devices)
    load = os.getloadavg()
    print()
    print(f"Identification rows, release build ({RECEIVER}); rules {SHIPPED_RULES}, registry "
          f"{IEEE_DATA}; {machine()}; load average at the end {load[0]:.2f} {load[1]:.2f} "
          f"{load[2]:.2f}")
    print()
    print(f"Steady site: mixed, {FRAMES:,} reports at {STEADY_RATE:,}/s, -j -M; -D "
          f"{' '.join(STEADY_FLOOD)} into an inventory holding its {CLIENTS:,} devices, filled "
          f"by one pass with the same setting")
    print_rows([["row", "round", "reports", "dropped by the kernel", "inventory lost",
                 "devices named", "CPU µs/report", "receive thread", "writer",
                 "writer × neither", "peak RSS MiB"]] +
               [[r["row"], r["round"], r["received"], r["dropped"],
                 "-" if r.get("lost") is None else r["lost"],
                 f"{r['named']} of {r['devices']}" if "named" in r else "-",
                 f"{r['cpu'] / r['received'] * 1e6:.2f}",
                 f"{r['receive_cpu'] / r['received'] * 1e6:.2f}",
                 f"{(r['cpu'] - r['receive_cpu']) / r['received'] * 1e6:.2f}",
                 f"{r['writer_ratio']:.2f}" if "writer_ratio" in r else "-",
                 f"{r['peak'] / 1024:.1f}"] for r in steady])
    print("CPU: utime + stime of the whole process from /proc/<pid>/stat, start to exit, over "
          "the reports; receive thread: the main thread's own; writer: the rest (the "
          "inventory's writer thread, with the start's pass over the inventory); writer × "
          "neither: over the writer's of '-D, neither' in the same round; devices named: "
          "class not unknown after the stop")
    print()
    print("Start: the receiver on an empty inventory, from its start to its listening line "
          "(said once the rules and the registry are loaded)")
    print_rows([["row", "round", "to listening ms", "VmRSS MiB then", "VmHWM MiB then"]] +
               [[r["row"], r["round"], f"{r['ready'] * 1000:.0f}", f"{r['rss'] / 1024:.1f}",
                 f"{r['hwm'] / 1024:.1f}"] for r in start])
    print()
    print(f"Naming every device again: an inventory of {again[0]['devices']:,} devices (an import "
          f"of the receiver's own lines of as many clients, neither rules nor registry), the "
          f"receiver started on it with both")
    print_rows([["row", "seconds to its line", "devices named", "changed class",
                 "receiver CPU s", "VmHWM MiB after", "VmRSS MiB after"]] +
               [[r["row"], f"{r['seconds']:.1f}", r.get("named", "-"), r.get("changed", "-"),
                 f"{r['cpu']:.1f}", f"{r['hwm'] / 1024:.1f}", f"{r['rss'] / 1024:.1f}"]
                for r in again])
    print("seconds: from the receiver's start (the start's pass) or the SIGHUP to the line "
          "'N devices identified again, M changed class' (or 'rules and registry unchanged'), "
          "polled every 20 ms; VmHWM: the receiver's peak resident set so far")


# ------------------------------------------------------------------- modes

# Other agent builds measured beside the release build (--agent-beside
# LABEL=PATH): each agent row runs again with that build, named with
# " LABEL" behind it.
AGENTS_BESIDE = {}


def flags_of(tool: str) -> list:
    """The agent's options that a row's name asks for: a name ending in " -6"
    runs the agent with -6 (DHCPv6 too) on the same DHCPv4 storm."""
    return ["-6"] if tool.endswith(" -6") else []


def agent_of(tool: str) -> Path:
    """The agent build a row's name asks for: one of --agent-beside by its
    label at the end of the name, the release build (or --agent) otherwise."""
    for label, path in AGENTS_BESIDE.items():
        if tool.endswith(" " + label):
            return path
    return AGENT


def with_v6(tools, v6: bool) -> list:
    """Each tool; each agent's row again with -6 behind it when v6, and again
    for each build of --agent-beside."""
    out = []
    for tool in tools:
        out.append(tool)
        if tool.startswith("agent"):
            if v6:
                out.append(tool + " -6")
            out += [tool + " " + label for label in AGENTS_BESIDE]
    return out


def storm(lab: Lab, files: dict, rounds: int, password: str, settle: float, only=None,
          receivers=(), v6=False) -> None:
    """files: name -> (path, lengths). only: the tools to run (all when
    None). receivers: (label, path) of the report receivers to measure. v6:
    every agent row also runs with -6 ("agent -6", "agent -r -R 0 -6", ...)."""
    rows = []
    # A tool is wanted when it is named, or a word of its own starts it
    # ("receiver" runs "receiver text" and "receiver json").
    wanted = lambda tool: only is None or any(tool == o or tool.startswith(o + " ")
                                              for o in only)
    for rnd in range(1, rounds + 1):
        for name, (pcap, _) in files.items():
            if name in SERVER_STORMS:
                # The server storms: the agent alone, live and from the file.
                for tool in with_v6(("agent",), v6):
                    print(f"== round {rnd}, {name}, veth: {tool}", flush=True)
                    row = capture_round(lab, tool, pcap, password, settle, lab.cap_if,
                                        ["-A", ALLOWED])
                    row.update(tool=tool, round=rnd, file=name, iface="veth")
                    print(f"   sent {row['sent']}, seen {row['seen']}, dropped {row['dropped']}, "
                          f"lines {row['lines']}", flush=True)
                    rows.append(row)
                for tool in with_v6(("agent -r -R 0",), v6):
                    print(f"== round {rnd}, {name}: {tool}", flush=True)
                    row = file_round(lab, pcap, password, 0, [*flags_of(tool), "-A", ALLOWED],
                                     agent_of(tool))
                    row.update(tool=tool, round=rnd, file=name)
                    print(f"   read {row['frames']} frames in {row['wall']:.3f} s, "
                          f"lines {row['lines']}, CPU {row['cpu']:.3f} s", flush=True)
                    rows.append(row)
                continue
            for tool, reader, receiver in [("reader bare", "bare", None)] + [
                    (f"{label} {kind}", kind, path)
                    for label, path in receivers for kind in ("text", "json")]:
                if not wanted(tool):
                    continue
                print(f"== round {rnd}, {name}: {tool}", flush=True)
                row = receiver_round(lab, pcap, password, reader, receiver)
                row.update(tool=tool, round=rnd, file=name)
                print(f"   reports {row['received']}, dropped {row['rx_dropped']}, "
                      f"CPU {row['cpu']:.3f} s", flush=True)
                rows.append(row)
            for iface, tool in [("veth", t) for t in with_v6(("agent", "agent sink", "tcpdump",
                                                              "tshark"), v6)] \
                    + [("any", t) for t in with_v6(("agent", "agent sink", "tcpdump",
                                                             "tshark"), v6)]:
                if not wanted(tool):
                    continue
                print(f"== round {rnd}, {name}, {iface}: {tool}", flush=True)
                row = capture_round(lab, tool, pcap, password, settle,
                                    lab.cap_if if iface == "veth" else "any")
                row.update(tool=tool, round=rnd, file=name, iface=iface)
                print(f"   sent {row['sent']}, seen {row['seen']}, dropped {row['dropped']}"
                      + (f", reports {row.get('reports', '-')}, reports not sent {row['unsent']}"
                         if tool.startswith("agent") else ""), flush=True)
                rows.append(row)
            for tool, rate in [(t, 0) for t in with_v6(("agent -r -R 0",), v6)] \
                    + [(t, None) for t in with_v6(("agent -r",), v6)]:
                if not wanted(tool):
                    continue
                print(f"== round {rnd}, {name}: {tool}", flush=True)
                row = file_round(lab, pcap, password, rate, flags_of(tool), agent_of(tool))
                row.update(tool=tool, round=rnd, file=name)
                print(f"   read {row['frames']} frames in {row['wall']:.3f} s, "
                      f"reports {row['reports']}, CPU {row['cpu']:.3f} s", flush=True)
                rows.append(row)
    print_table(rows, {name: lengths for name, (_, lengths) in files.items()})


def flood(lab: Lab, pcap: Path, seconds: int, password: str, settle: float, every: float,
          flags=()) -> None:
    agent, reader = start_agent(lab, password, idle=seconds + 60, flags=flags)
    time.sleep(1)
    rx_before = lab.rx_packets()
    tcpreplay = lab.start("tcpreplay", netns(lab.gen, "tcpreplay", "--topspeed", "--preload-pcap",
                                             "--loop=0", f"--duration={seconds}",
                                             "-i", lab.gen_if, pcap))
    started = time.monotonic()
    rss = []
    print(f"== flood: looping the storm for {seconds} s; the agent's VmRSS every {every:g} s",
          flush=True)
    next_sample = started + every
    while tcpreplay.poll() is None:
        now = time.monotonic()
        if now - started > seconds + REPLAY_TIMEOUT:
            raise Failure("tcpreplay did not stop")
        if now >= next_sample and running(agent):
            kib = number(r"VmRSS:\s+(\d+) kB", Path(f"/proc/{agent.pid}/status").read_text())
            rss.append(kib)
            print(f"   {now - started:6.1f} s  VmRSS {kib} KiB", flush=True)
            next_sample += every
        time.sleep(0.1)
    out = lab.output(tcpreplay)
    sent = number(r"Actual: (\d+) packets", out)
    if tcpreplay.returncode != 0 or sent is None:
        raise Failure(f"tcpreplay failed:\n{out}{lab.output(tcpreplay, 'err')}")
    rate = re.search(r"Rated: .*?([\d.]+) pps", out)
    link = lab.rx_packets() - rx_before
    time.sleep(settle)
    r = stop_agent(lab, agent, reader)
    cpu = r["cpu"]
    print()
    print(f"Flood of {seconds} s, {machine()}")
    print(f"sent {sent} ({rate[1] if rate else '?'} pps), link rx {link}, "
          f"seen {r['seen']}, dropped {r['dropped']}, reports not sent {r['unsent']}")
    print(f"seen + dropped == sent: {'yes' if r['seen'] + r['dropped'] == sent else 'no'} "
          f"({r['seen'] + r['dropped']} vs {sent})")
    print(f"reports received {r['reports']} of {r['seen']} seen; "
          f"sample verified {r['verified']}/{r['sampled']}")
    print(f"agent alive until q and answered it with its closing line: "
          f"{'yes' if r['answered'] else 'no, status %s' % r['status']}")
    closing = [line for line in lab.output(agent).splitlines() if "terminating" in line]
    print(f"agent's closing line: {closing[-1] if closing else '(none)'}")
    if not r["answered"]:
        print(lab.output(agent, "err"), end="")
    if rss:
        print(f"VmRSS samples {len(rss)}: min {min(rss)} KiB, max {max(rss)} KiB, "
              f"max - min {max(rss) - min(rss)} KiB")
    print(f"agent CPU {cpu:.2f} s, {cpu / r['seen'] * 1e6:.2f} µs/frame, "
          f"peak RSS {r['peak']} KiB" if r["seen"] else f"agent CPU {cpu:.2f} s")


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--rounds", type=int, default=3,
                    help="rounds of every tool on both files and both interfaces")
    ap.add_argument("--flood", type=int, metavar="SECONDS",
                    help="loop the storm for SECONDS with only the agent listening")
    # More than the one-second ring block timeout of tcpdump and tshark: a
    # shorter wait stops them with the last half-filled block unread.
    ap.add_argument("--settle", type=float, default=2.0,
                    help="seconds between the end of a replay and stopping the tool")
    ap.add_argument("--rss-every", type=float, default=5, help="seconds between VmRSS samples")
    ap.add_argument("--only", action="append", metavar="TOOL",
                    help="run only this tool's rows (e.g. 'agent sink', 'receiver', "
                         "'reader bare'); may be given again")
    ap.add_argument("--file", choices=("uniform", "mixed"), help="only this storm file")
    ap.add_argument("--postgresql", action="store_true",
                    help="the device inventory in a PostgreSQL server of its own: the mixed "
                         "file at 50,000 reports/s into one receiver, and into two at 25,000/s "
                         "each")
    ap.add_argument("--steady", action="store_true",
                    help="only the inventory's steady site (the mixed file at 200,000 "
                         "reports/s, without -D and with -D into an inventory that holds its "
                         "devices), for the release build and each --receiver build in turn")
    ap.add_argument("--web", action="store_true",
                    help="with --steady, a third row each round: -D and the web view (-W on "
                         "127.0.0.1) while a client fetches its pages in a loop")
    ap.add_argument("--inventory", action="store_true",
                    help="instead of the storm's rows, the inventory's (-D and -I): a steady "
                         "site beside the receiver without -D, a flood of new devices, an "
                         "import of 1,000,000 lines and a receiver on its inventory")
    ap.add_argument("--new-devices", type=int, metavar="N",
                    help="instead of the storm's rows, only the inventory's flood: N reports "
                         "from as many random addresses at 50,000/s into an empty inventory "
                         "with the receiver's defaults")
    ap.add_argument("--prune", type=int, metavar="N",
                    help="instead of the storm's rows, only retention's: the steady site's "
                         "inventory with N devices more not seen for 40 days, the receiver "
                         "with -Q 30d on it under the steady storm until they are removed")
    ap.add_argument("--identification", action="store_true",
                    help="instead of the storm's rows, what naming devices costs: the steady "
                         "site with the rules and the registry loaded and with neither, the "
                         "start with and without them, and naming every device of a large "
                         "inventory again after a rules change")
    ap.add_argument("--devices", type=int, default=IMPORT_LINES, metavar="N",
                    help="with --identification, the devices of the inventory named again "
                         "(default 1,000,000)")
    ap.add_argument("--servers", action="store_true",
                    help="also the storms of server answers, from a few servers and forged "
                         "with a new identity each (agent rows only)")
    ap.add_argument("-6", dest="v6", action="store_true",
                    help="run every agent row also with -6 (DHCPv6 too) on the same DHCPv4 "
                         "storm, as 'agent -6', 'agent sink -6', 'agent -r -R 0 -6', ...; "
                         "--only 'agent -6' picks one")
    ap.add_argument("--agent", type=Path, help="the agent to run (default: the release build)")
    ap.add_argument("--agent-beside", action="append", metavar="LABEL=PATH", default=[],
                    help="another agent build whose rows run beside the release build's, "
                         "named 'agent LABEL', 'agent sink LABEL', ...; may be given again")
    ap.add_argument("--receiver", action="append", metavar="LABEL=PATH", default=[],
                    help="another report receiver to measure beside the release build's, "
                         "e.g. 'before=/tmp/old/velm-report-receiver'; may be given again")
    args = ap.parse_args()
    if args.web and not args.steady:
        ap.error("--web goes with --steady")
    global AGENT
    if args.agent:
        AGENT = args.agent.resolve()
    for given in args.agent_beside:
        label, _, path = given.partition("=")
        if not label or not path or " " in label:
            ap.error(f"--agent-beside wants LABEL=PATH with a one-word label, not {given!r}")
        AGENTS_BESIDE[label] = Path(path).resolve()
    receivers = [("receiver", RECEIVER)] + [
        (f"receiver {label}", Path(path).resolve())
        for label, path in (r.split("=", 1) for r in args.receiver)]
    if os.geteuid() != 0:
        print("storm: run me as root (I make network namespaces)", file=sys.stderr)
        return 1
    for path in (AGENT, READER, *AGENTS_BESIDE.values(), *(path for _, path in receivers)):
        if not os.access(path, os.X_OK):
            print(f"storm: {path} is missing; run bench/storm.sh", file=sys.stderr)
            return 1
    # Ctrl-C and SIGTERM unwind through the cleanup below, also when this
    # process was started with SIGINT ignored (as a background job is).
    signal.signal(signal.SIGINT, signal.default_int_handler)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    password = "storm-" + secrets.token_hex(4)
    with tempfile.TemporaryDirectory(prefix="velm-storm-") as tmp:
        work = Path(tmp)
        files = {}
        kinds = [("uniform", discover), ("mixed", mixed_request)]
        if args.servers:
            kinds += [("answers", few_servers), ("forged", forged_servers)]
        for name, make in kinds:
            if args.new_devices or ((args.inventory or args.steady or args.identification
                                     or args.prune) and name != "mixed"):
                continue
            if args.file and name != args.file and name not in SERVER_STORMS:
                continue
            pcap = work / f"storm-{name}.pcap"
            files[name] = (pcap, write_storm(pcap, make))
            print(f"== wrote {FRAMES} frames to {pcap}: {describe_lengths(files[name][1])}",
                  flush=True)
        lab = Lab(work)
        try:
            lab.open()
            print(f"== namespaces {lab.gen} ({lab.gen_if}) and {lab.cap} ({lab.cap_if})", flush=True)
            if args.new_devices:
                new_devices_row(lab, args.new_devices, password, args.rounds, args.postgresql)
            elif args.prune:
                prune_rows(lab, files["mixed"][0], password, args.prune, args.rounds)
            elif args.postgresql:
                postgresql(lab, files["mixed"][0], args.rounds, password)
            elif args.steady:
                steady_rows(lab, files["mixed"][0], password, args.rounds, receivers, args.web)
            elif args.identification:
                identification_rows(lab, files["mixed"][0], password, args.rounds, args.devices)
            elif args.inventory:
                inventory_rows(lab, files["mixed"][0], password, args.rounds, receivers)
            elif args.flood:
                flood(lab, files["uniform"][0], args.flood, password, args.settle, args.rss_every,
                      ["-6"] if args.v6 else [])
            else:
                storm(lab, files, args.rounds, password, args.settle, args.only, receivers,
                      args.v6)
        except Failure as e:
            print(f"storm: {e}", file=sys.stderr)
            return 1
        except KeyboardInterrupt:
            print("storm: interrupted", file=sys.stderr)
            return 130
        finally:
            if lab.made:
                lab.close()
                print(f"== removed namespaces {lab.gen} and {lab.cap}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
