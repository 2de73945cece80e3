#!/usr/bin/env python3
"""The agent reading a saved capture with -r instead of a live interface.

The capture files are written here (pcap with micro- and nanosecond time
stamps, pcapng with the default and a nanosecond resolution) for every link
type the agent reads: Ethernet, Linux cooked capture v1 and v2 (with VLAN
tags in the frame), raw IP (12, 101 and 228), BSD loopback, OpenBSD loopback
(108), 802.11 (105) and 802.11 behind radiotap (127) with headers of every
length. For each file the
agent runs as nobody without any capability (when the tests run as root),
its console a pipe that stays open, its reports going to a UDP socket of the
test on 127.0.0.1. What is checked:

  - the capture filter: the frames that pass it (as the table says, and as
    tcpdump with the same expression reads the file) and no others get a
    line and are counted in the closing line;
  - each line shows the frame's client hardware address, relay address and
    parameter request list, and the frame's own capture time in the local
    time zone (TZ), rounded to the millisecond;
  - exactly the frames whose option walk ends on the parameter request list
    are reported, in order, byte for byte, with the keyed checksum;
  - at the end of the file the closing line and status 0 at once, although
    the console is still open;
  - a file that cannot be read: one line on standard error and status 255;
    a file cut short: the frames before the cut are handled and reported,
    then that line and 255;
  - -r with -i is refused;
  - (as root) the same frames captured live by the agent and saved by tcpdump
    at the same time give the same lines and reports when the agent reads
    tcpdump's file, the lines then stamped with tcpdump's time stamps.

Traffic stays on 127.0.0.1 and in the lab's namespaces.
"""
import datetime
import os
import re
import socket
import struct
import subprocess
import sys
import time
import unittest

from lab import (AGENT, DEFAULT_PASSWORD, MAGIC_COOKIE, VERSION, agent_view, bootp, drain,
                 ethernet, frame_sender, ip, ipv4, Lab, Proc, radiotap, read_pcap_records,
                 report_frames, require, udp, udp_collector, wlan, write_pcap, write_pcapng)
from test_real_clients import DONE, settle, start_agent, start_tcpdump, stop

PROGRAM = "velm-dhcp-profiler-agent"
BANNER = ["DHCP profiler agent for VELM, version " + VERSION,
          "Captures DHCP requests and forwards their fingerprints to a VELM server."]
FILTER_ETHERNET = "udp port 68 or udp port 67 or (vlan and (udp port 68 or udp port 67)) or (vlan and (udp port 68 or udp port 67))"
FILTER_PLAIN = "udp port 68 or udp port 67"
PASSWORD = "saved-pw"
SNAPLEN = 980
SETPRIV = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
           "--inh-caps=-all", "--ambient-caps=-all", "--bounding-set=-all", "--"]
STAMP = re.compile(r"^(\d\d-\d\d-\d{4} \d\d:\d\d:\d\d\.\d{3}): (.*)$")
# A POSIX zone 5:45 east of UTC (no zone file needed) and its offset.
ZONE, ZONE_OFFSET = "VLM-5:45", datetime.timedelta(hours=5, minutes=45)
# 2026-03-01 18:14:59 UTC, which is 23:59:59 in ZONE.
BASE = 1772388899

PRL = (1, 3, 6, 15, 119, 252)
MAC = bytes.fromhex("02005e00aa00")


# --- the frames ---------------------------------------------------------------

def dhcp_ip(n, options, cookie=True, op=1, giaddr=bytes(4), ports=(68, 67), **ip_args):
    """An IPv4 datagram with a BOOTP message whose client hardware address
    ends in n, so that its line tells which it is."""
    msg = bootp(options, chaddr=MAC[:5] + bytes([n]), giaddr=giaddr, op=op, xid=0x5A000 + n,
                cookie=MAGIC_COOKIE if cookie else None)
    return ipv4(udp(msg, *ports), **ip_args)


def ipv6_udp(n, sport, dport):
    """An IPv6 datagram with UDP and a BOOTP-like payload; the agent reads
    no DHCP message from IPv6."""
    payload = udp(bootp([53, 1, 1, 55, 2, 1, 3, 255], chaddr=MAC[:5] + bytes([n])), sport, dport)
    return struct.pack("!IHBB16s16s", 6 << 28, len(payload), 17, 64,
                       bytes(15) + b"\x01", bytes(15) + b"\x02") + payload


def tcp(payload, sport, dport):
    """A TCP header (data offset 5, SYN and ACK) and payload."""
    return struct.pack("!HHIIBBHHH", sport, dport, 1, 0, 5 << 4, 0x12, 65535, 0, 0) + payload


def sctp(payload, sport, dport):
    """An SCTP common header and payload (the chunks as given)."""
    return struct.pack("!HHII", sport, dport, 0, 0) + payload


def ipv6(payload, next_header):
    return struct.pack("!IHBB16s16s", 6 << 28, len(payload), next_header, 64,
                       bytes(15) + b"\x01", bytes(15) + b"\x02") + payload


def items():
    """(name, network-layer datagram, protocol, whether the filter passes
    it on every link type): what each capture file carries."""
    list_last = [53, 1, 1, 61, 7, 1, *MAC, 55, len(PRL), *PRL, 255]
    cut_by_total = dhcp_ip(5, [53, 1, 1, 55, 12, *range(1, 13), 255])
    cut_by_total = cut_by_total[:2] + struct.pack("!H", len(cut_by_total) - 9) + cut_by_total[4:]
    return [
        ("request, list last", dhcp_ip(1, list_last), 0x0800, True),
        ("request, list then more",
         dhcp_ip(2, [53, 1, 3, 55, 4, 1, 3, 6, 15, 12, 4, *b"host", 255]), 0x0800, True),
        ("relayed reply without list", dhcp_ip(3, [53, 1, 2, 54, 4, 198, 18, 0, 1, 255], op=2,
                                               giaddr=bytes([198, 18, 1, 1]), ports=(67, 68)),
         0x0800, True),
        ("no magic cookie", dhcp_ip(4, [53, 1, 1, 55, 2, 1, 3, 255], cookie=False), 0x0800, True),
        # The IPv4 total length ends the message in the middle of the list.
        ("list cut by the total length", cut_by_total, 0x0800, True),
        ("first fragment", dhcp_ip(6, list_last, frag=0x2000), 0x0800, True),
        ("later fragment", dhcp_ip(7, list_last, frag=0x0010), 0x0800, False),
        ("DNS", ipv4(udp(b"\x00\x01\x01\x00" + bytes(8), 40000, 53)), 0x0800, False),
        ("IPv6 to port 67", ipv6_udp(8, 546, 67), 0x86DD, True),
        ("IPv6 to port 547", ipv6_udp(9, 546, 547), 0x86DD, False),
        # The ports are those of UDP: other protocols to them are no DHCP.
        ("TCP to port 67", ipv4(tcp(bootp([55, 2, 1, 3, 255]), 40000, 67), proto=6),
         0x0800, False),
        ("TCP from port 68", ipv4(tcp(b"", 68, 40000), proto=6), 0x0800, False),
        ("SCTP to port 67", ipv4(sctp(bytes(16), 40000, 67), proto=132), 0x0800, False),
        ("IPv6 TCP to port 67", ipv6(tcp(b"", 40000, 67), 6), 0x86DD, False),
        ("IPv6 SCTP from port 68", ipv6(sctp(b"", 68, 40000), 132), 0x86DD, False),
    ]


def sll(datagram, protocol, tags=()):
    head = struct.pack("!HHH8sH", 1, 1, 6, MAC + bytes(2), tags[0][0] if tags else protocol)
    for i, (_, vid) in enumerate(tags):
        head += struct.pack("!HH", vid, tags[i + 1][0] if i + 1 < len(tags) else protocol)
    return head + datagram


def sll2(datagram, protocol, tags=()):
    head = struct.pack("!HHIHBB8s", tags[0][0] if tags else protocol, 0, 2, 1, 1, 6, MAC + bytes(2))
    for i, (_, vid) in enumerate(tags):
        head += struct.pack("!HH", vid, tags[i + 1][0] if i + 1 < len(tags) else protocol)
    return head + datagram


# A frame that passes only the part of the agent's filter written by offsets
# (802.11 headers libpcap does not measure, VLAN tags in a saved cooked
# capture): libpcap's own "udp port 68 or udp port 67" misses it.
OFFSETS = "offsets"


def cooked_tags(wrap):
    """Frames of a saved cooked capture with the tags kept in the frame."""
    request = dhcp_ip(24, [53, 1, 1, 55, len(PRL), *PRL, 255])
    return [
        ("802.1Q tag", wrap(request, 0x0800, tags=[(0x8100, 5)]), OFFSETS),
        ("802.1ad and 802.1Q tags", wrap(dhcp_ip(25, [55, 2, 1, 3]), 0x0800,
                                         tags=[(0x88A8, 6), (0x8100, 7)]), OFFSETS),
        ("three tags", wrap(dhcp_ip(26, [55, 1, 1]), 0x0800,
                            tags=[(0x88A8, 1), (0x8100, 2), (0x8100, 3)]), False),
        ("DNS behind a tag", wrap(ipv4(udp(bytes(12), 40000, 53)), 0x0800, tags=[(0x8100, 5)]),
         False),
        ("TCP to port 67 behind two tags", wrap(ipv4(tcp(b"", 40000, 67), proto=6), 0x0800,
                                                tags=[(0x88A8, 6), (0x8100, 7)]), False),
    ]


def wlan_frames(wrap):
    """802.11 frames of every header length, wrapped as the link type has them."""
    def request(n):
        return dhcp_ip(n, [53, 1, 1, 55, len(PRL), *PRL, 255])
    return [
        ("plain data", wrap(wlan(request(30))), True),
        ("order bit without QoS", wrap(wlan(request(31), fc1=0x81)), True),
        ("QoS data with HT Control", wrap(wlan(request(32), fc0=0x88, fc1=0x81)), OFFSETS),
        ("four addresses", wrap(wlan(request(33), fc1=0x03)), OFFSETS),
        ("four addresses, QoS and HT Control", wrap(wlan(request(34), fc0=0x88, fc1=0x83)),
         OFFSETS),
        ("management frame", wrap(wlan(request(35), fc0=0x00, fc1=0x00)), False),
    ]


def null(datagram, protocol):
    return struct.pack("=I", {0x0800: socket.AF_INET}[protocol]) + datagram


def loop(datagram, protocol):
    """OpenBSD's loopback header: the family in network byte order (its
    AF_INET6 is 24)."""
    return struct.pack("!I", {0x0800: 2, 0x86DD: 24}[protocol]) + datagram


def it_len(frame, n):
    """A radiotap frame whose header claims n bytes."""
    return frame[:2] + struct.pack("<H", n) + frame[4:]


# Per link type: its number, how a datagram is wrapped, the protocols it can
# carry, and frames of its own: (name, frame, passes the filter).
def link_types():
    request = dhcp_ip(20, [53, 1, 1, 55, len(PRL), *PRL, 255])
    return {
        "ethernet": (1, ethernet, (0x0800, 0x86DD), [
            ("802.1Q tag", ethernet(request, tags=[(0x8100, 5)]), True),
            ("802.1ad and 802.1Q tags", ethernet(dhcp_ip(21, [55, 2, 1, 3]),
                                                 tags=[(0x88A8, 6), (0x8100, 7)]), True),
            ("802.1Q tags twice", ethernet(dhcp_ip(22, [55, 3, 1, 3, 6]),
                                           tags=[(0x8100, 8), (0x8100, 9)]), True),
            ("three tags", ethernet(dhcp_ip(23, [55, 1, 1]),
                                    tags=[(0x88A8, 1), (0x8100, 2), (0x8100, 3)]), False),
            ("ARP", ethernet(bytes(28), 0x0806), False),
            ("TCP to port 67 behind a tag", ethernet(ipv4(tcp(b"", 40000, 67), proto=6),
                                                     tags=[(0x8100, 5)]), False),
            ("SCTP to port 68 behind two tags",
             ethernet(ipv4(sctp(b"", 40000, 68), proto=132), tags=[(0x88A8, 6), (0x8100, 7)]),
             False),
        ]),
        "linux-cooked-v1": (113, sll, (0x0800, 0x86DD), cooked_tags(sll)),
        "linux-cooked-v2": (276, sll2, (0x0800, 0x86DD), cooked_tags(sll2)),
        "ieee802-11": (105, lambda d, p: wlan(d, p, fc0=0x88), (0x0800, 0x86DD),
                       wlan_frames(lambda f: f)),
        "ieee802-11-radio": (127, lambda d, p: radiotap(wlan(d, p, fc0=0x88), 26),
                             (0x0800, 0x86DD), wlan_frames(lambda f: radiotap(f, 18)) + [
            ("radiotap 8", radiotap(wlan(request, fc0=0x88, fc1=0x81), 8), OFFSETS),
            ("radiotap 60", radiotap(wlan(request, fc0=0x88, fc1=0x81), 60), OFFSETS),
            ("radiotap 64", radiotap(wlan(request), 64), True),
            ("radiotap longer than the frame", it_len(radiotap(wlan(request)), 1200), False),
        ]),
        "raw-ip": (101, lambda d, p: d, (0x0800, 0x86DD), []),
        "raw-ip-12": (12, lambda d, p: d, (0x0800, 0x86DD), []),
        "bsd-loopback": (0, null, (0x0800,), []),
        "raw-ipv4-228": (228, lambda d, p: d, (0x0800,), []),
        "openbsd-loopback": (108, loop, (0x0800, 0x86DD), [
            # The family is in network byte order here; the host's order is
            # another family.
            ("family in the host's byte order", null(request, 0x0800), False),
        ]),
    }


def frames_of(link):
    """(link type, [(name, frame, passes)]) of one link type."""
    linktype, wrap, protocols, own = link_types()[link]
    out = [(name, wrap(d, proto), passes) for name, d, proto, passes in items()
           if proto in protocols]
    return linktype, out + own


# Fractions of a second of the records, in microseconds: the first carries
# into the next second (and, in ZONE, the next day).
FRACTIONS_US = [999600, 0, 123456, 1499, 500501, 999499, 42, 777777]


def records(frames, nanoseconds=False):
    """(seconds, fraction, frame) per frame, one second apart."""
    out = []
    for i, f in enumerate(frames):
        us = FRACTIONS_US[i % len(FRACTIONS_US)]
        out.append((BASE + i, us * 1000 + (i * 37) % 1000 if nanoseconds else us, f))
    return out


def stamp(sec, usec, offset):
    """The agent's time text of a capture time: local time, milliseconds
    rounded to the nearest (halfway to even)."""
    total_ms = sec * 1000 + round(usec / 1000)
    t = datetime.datetime.fromtimestamp(total_ms // 1000, datetime.timezone(offset))
    return "%s.%03d" % (t.strftime("%d-%m-%Y %H:%M:%S"), total_ms % 1000)


# --- running the agent on a file -----------------------------------------------

class Run:
    """An agent's run on a file: its exit status, its standard output but
    for the lines of the DHCP servers it saw answer (in servers), its
    standard error and its reports."""

    def __init__(self, rc, out, err, reports):
        self.rc, self.err, self.reports = rc, err, reports
        self.out = [l for l in out if not l.startswith("DHCP server seen: ")]
        self.servers = [l for l in out if l.startswith("DHCP server seen: ")]


def unprivileged():
    """The words that start the agent as nobody without capabilities, when
    the tests run as root; as anybody else the tests are unprivileged."""
    return SETPRIV if os.geteuid() == 0 else []


def run_saved(path, args=(), tz=ZONE, password=PASSWORD):
    """Runs the agent on the capture file at path, its console a pipe left
    open, its reports going to a socket of ours. The agent must end by
    itself; 30 s is only an upper bound."""
    collector, port = udp_collector(None)
    argv = ["env", "TZ=" + tz] + unprivileged() + [AGENT, "-r", path,
                                                   "-s", "127.0.0.1:%d" % port] + list(args)
    if password is not None:
        argv += ["-p", password]
    p = Proc("agent", argv, stdin=True)
    try:
        rc = p.finish(30)
        datagrams = drain(collector)
    finally:
        p.stop()
        collector.close()
    return Run(rc, p.lines(), p.lines("err"),
               report_frames(datagrams, DEFAULT_PASSWORD if password is None else password))


SO_TIMESTAMPNS = 35   # Linux; Python's socket module does not name it


def run_timed(path, args):
    """As run_saved, and the time each report arrived (the kernel's stamp, in
    seconds)."""
    collector, port = udp_collector(None)
    collector.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
    argv = unprivileged() + [AGENT, "-r", path, "-s", "127.0.0.1:%d" % port, "-p", PASSWORD]
    p = Proc("agent", argv + list(args), stdin=True)
    datagrams, arrivals = [], []
    try:
        rc = p.finish(60)
        collector.setblocking(False)
        while True:
            try:
                data, anc, _, _ = collector.recvmsg(65536, socket.CMSG_SPACE(16))
            except BlockingIOError:
                break
            datagrams.append(data)
            for level, kind, value in anc:
                if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS:
                    sec, nsec = struct.unpack("qq", value[:16])
                    arrivals.append(sec + nsec / 1e9)
    finally:
        p.stop()
        collector.close()
    assert len(arrivals) == len(datagrams)
    return Run(rc, p.lines(), p.lines("err"), report_frames(datagrams, PASSWORD)), arrivals


def tcpdump_count(path, expression):
    """How many frames of the file tcpdump reads with expression."""
    r = subprocess.run(["tcpdump", "-r", path, "-n", "-w", "/dev/null", "--count", expression],
                       capture_output=True, text=True, timeout=30)
    m = re.search(r"(\d+) packets?", r.stdout + r.stderr)
    if r.returncode != 0 or not m:
        raise AssertionError("tcpdump -r %s: %s%s" % (path, r.stdout, r.stderr))
    return int(m.group(1))


class SavedCaptures(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require(("tcpdump", "setpriv"), (AGENT,), root=False)

    def setUp(self):
        self.lab = Lab()
        self.addCleanup(self.lab.close)
        os.chmod(self.lab.tmp, 0o755)   # nobody reads the files in it

    def path(self, name):
        return self.lab.path(name)

    def expected_lines(self, linktype, recs, offset=ZONE_OFFSET):
        """The verbose lines and reports the agent owes for records that pass
        its filter."""
        lines, reports = [], []
        for sec, usec, frame in recs:
            forwarded, text = agent_view(frame, linktype)
            lines.append("%s: %s" % (stamp(sec, usec, offset), text))
            if forwarded:
                reports.append(frame[:SNAPLEN])
        return lines, reports

    # --- the link types and file formats -------------------------------------

    def test_link_types_and_file_formats(self):
        """Every link type in pcap and pcapng; Ethernet also with nanosecond
        time stamps in both formats."""
        cases = [(link, fmt) for link in link_types() for fmt in ("pcap", "pcapng")]
        cases += [("ethernet", "pcap-ns"), ("ethernet", "pcapng-ns")]
        for link, fmt in cases:
            with self.subTest(link=link, format=fmt):
                linktype, table = frames_of(link)
                nanos = fmt.endswith("-ns")
                recs = records([f for _, f, _ in table], nanoseconds=nanos)
                path = self.path("%s.%s" % (link, fmt))
                if fmt.startswith("pcapng"):
                    write_pcapng(path, linktype, recs, tsresol=9 if nanos else 6)
                else:
                    write_pcap(path, linktype, recs, nanoseconds=nanos)
                os.chmod(path, 0o644)
                # As libpcap hands them on: micro-seconds, cut.
                recs = [(s, f // 1000 if nanos else f, fr) for s, f, fr in recs]
                passing = [r for r, (_, _, passes) in zip(recs, table) if passes]
                expression = FILTER_ETHERNET if linktype == 1 else FILTER_PLAIN
                self.assertEqual(tcpdump_count(path, expression),
                                 sum(1 for _, _, passes in table if passes is True),
                                 "tcpdump reads the table's frames otherwise")

                lines, reports = self.expected_lines(linktype, passing)
                run = run_saved(path, ["-v"])
                self.assertEqual(run.rc, 0, run.err)
                self.assertEqual(run.err, [])
                self.assertEqual(run.out, BANNER + lines + [
                    "%s terminating, processed %d frames" % (PROGRAM, len(passing))])
                # The relayed reply's server, seen once, never reported.
                self.assertEqual([re.search(r" server=(\S+) ", l).group(1) for l in run.servers],
                                 ["198.18.0.1"] if any(name == "relayed reply without list"
                                                       for name, _, _ in table) else [],
                                 run.servers)
                self.assertEqual(run.reports, reports)
                self.assertTrue(reports, "the table has frames to report")

    def test_time_zones(self):
        """The lines' times are the capture times in the zone TZ names."""
        linktype, table = frames_of("ethernet")
        passing = [f for _, f, passes in table if passes]
        recs = records(passing)
        path = self.path("zones.pcap")
        write_pcap(path, linktype, recs)
        os.chmod(path, 0o644)
        for tz, offset in (("UTC0", datetime.timedelta(0)), ("UTC", datetime.timedelta(0)),
                           (ZONE, ZONE_OFFSET), ("VLN+3", datetime.timedelta(hours=-3))):
            with self.subTest(tz=tz):
                lines, _ = self.expected_lines(linktype, recs, offset)
                run = run_saved(path, ["-v"], tz=tz)
                self.assertEqual(run.rc, 0, run.err)
                self.assertEqual(run.out[2:-1], lines)

    def test_times_the_calendar_cannot_print(self):
        """A pcapng file of whole-second stamps can say any 64-bit time; a
        year outside 0 to 9999 shows the placeholder, never stray bytes."""
        placeholder = "00-00-0000 00:00:00.000"
        request = ethernet(dhcp_ip(1, [53, 1, 1, 55, len(PRL), *PRL, 255]))
        seconds = [BASE, 1 << 40, (1 << 63) + 12345, (1 << 64) - 1, 253402300799, 253402300800]
        path = self.path("far-times.pcapng")
        write_pcapng(path, 1, [(s, 0, request) for s in seconds], tsresol=0)
        os.chmod(path, 0o644)
        _, text = agent_view(request, 1)
        # libpcap hands the seconds on as a signed number: 2^64 - 1 is -1.
        want = [stamp(BASE, 0, datetime.timedelta(0)), placeholder, placeholder,
                "31-12-1969 23:59:59.000", "31-12-9999 23:59:59.000", placeholder]
        run = run_saved(path, ["-v"], tz="UTC0")
        self.assertEqual(run.rc, 0, run.err)
        self.assertEqual(run.err, [])
        self.assertEqual(run.out, BANNER + ["%s: %s" % (w, text) for w in want] + [
            "%s terminating, processed %d frames" % (PROGRAM, len(seconds))])
        self.assertEqual(run.reports, [request] * len(seconds))

    def test_modes_and_many_frames(self):
        """Quiet, plain and verbose runs report the same; a file of several
        hundred frames is read to its end; without -p the build's password
        keys the reports."""
        frames = [ethernet(dhcp_ip(i % 256, [53, 1, 1, 55, 3, 1, i % 200 + 1, 3, 255]))
                  for i in range(700)]
        frames[100] = ethernet(dhcp_ip(100, [53, 1, 1, 255]))   # one without a list
        recs = records(frames)
        path = self.path("many.pcap")
        write_pcap(path, 1, recs)
        os.chmod(path, 0o644)
        lines, reports = self.expected_lines(1, recs)
        self.assertEqual(len(reports), 699)
        closing = "%s terminating, processed 700 frames" % PROGRAM
        for name, args, password, out in (
                ("quiet", ["-q"], PASSWORD, []),
                ("plain", [], PASSWORD, BANNER + [closing]),
                ("verbose", ["-v"], PASSWORD, BANNER + lines + [closing]),
                ("quiet, default password", ["-q"], None, [])):
            with self.subTest(mode=name):
                run = run_saved(path, args, password=password)
                self.assertEqual(run.rc, 0, run.err)
                self.assertEqual(run.err, [])
                self.assertEqual(run.out, out)
                self.assertEqual(run.reports, reports)

    # --- files that cannot be read ---------------------------------------------

    def test_files_that_cannot_be_read(self):
        good = [ethernet(dhcp_ip(1, [55, 2, 1, 3]))]
        cases = [
            ("missing", None, "No such file or directory"),
            ("not a capture", b"this is not a capture file\n" * 4, None),
            ("empty", b"", None),
            ("half a file header", None, None),
            ("unknown link type", None, None),
        ]
        if os.geteuid() == 0:
            cases.append(("not readable by nobody", None, "Permission denied"))
        for name, content, reason in cases:
            with self.subTest(file=name):
                path = self.path(name.replace(" ", "-") + ".pcap")
                if content is not None:
                    with open(path, "wb") as f:
                        f.write(content)
                elif name == "half a file header":
                    write_pcap(path, 1, records(good))
                    os.truncate(path, 12)
                elif name == "unknown link type":
                    write_pcap(path, 147, records(good))   # LINKTYPE_USER0
                elif name == "not readable by nobody":
                    write_pcap(path, 1, records(good))
                if os.path.exists(path):
                    os.chmod(path, 0o600 if name == "not readable by nobody" else 0o644)
                run = run_saved(path, ["-q"])
                self.assertEqual(run.rc, 255)
                self.assertEqual(run.out, [])
                self.assertEqual(len(run.err), 1, run.err)
                prefix = "%s: cannot read '%s': " % (PROGRAM, path)
                self.assertTrue(run.err[0].startswith(prefix), run.err[0])
                self.assertGreater(len(run.err[0]), len(prefix), "no reason given")
                if reason:
                    self.assertIn(reason, run.err[0])
                self.assertEqual(run.reports, [])

    def test_files_cut_short(self):
        """Frames before the cut are handled and reported, then the agent
        says why it stops and ends with 255; a file that ends between two
        records is read to its end."""
        frames = [ethernet(dhcp_ip(i, [53, 1, 1, 55, 3, 1, 3, i, 255])) for i in range(1, 5)]
        recs = records(frames)
        whole, _ = self.expected_lines(1, recs)
        record = 16 + len(frames[0])
        block = 32 + len(frames[0]) + (-len(frames[0]) % 4)
        pcapng_head = 28 + 20   # section header and interface blocks
        cases = [
            # name, format, bytes kept, frames before the cut, cut inside a record
            ("in the third frame", "pcap", 24 + 2 * record + 16 + 100, 2, True),
            ("in the third record header", "pcap", 24 + 2 * record + 8, 2, True),
            ("in the first frame", "pcap", 24 + 16 + 1, 0, True),
            ("after the second record", "pcap", 24 + 2 * record, 2, False),
            ("in the third block", "pcapng", pcapng_head + 2 * block + 40, 2, True),
            ("in the third block's length", "pcapng", pcapng_head + 2 * block + 6, 2, True),
            ("after the third block", "pcapng", pcapng_head + 3 * block, 3, False),
        ]
        for name, fmt, size, before, cut in cases:
            with self.subTest(cut=name, format=fmt):
                path = self.path("cut-%s.%s" % (name.replace(" ", "-").replace("'", ""), fmt))
                (write_pcapng if fmt == "pcapng" else write_pcap)(path, 1, recs)
                self.assertLess(size, os.path.getsize(path))
                os.truncate(path, size)
                os.chmod(path, 0o644)
                run = run_saved(path, ["-v"])
                if cut:
                    self.assertEqual(run.rc, 255)
                    self.assertEqual(run.out, BANNER + whole[:before])
                    self.assertEqual(len(run.err), 1, run.err)
                    self.assertRegex(run.err[0], r"^%s: cannot read '%s': .+" % (
                        re.escape(PROGRAM), re.escape(path)))
                else:
                    self.assertEqual(run.rc, 0, run.err)
                    self.assertEqual(run.err, [])
                    self.assertEqual(run.out, BANNER + whole[:before] + [
                        "%s terminating, processed %d frames" % (PROGRAM, before)])
                self.assertEqual(run.reports, frames[:before])

    def test_reports_are_paced_evenly(self):
        """-R spreads the reports of a file evenly over the time its rate
        gives; 0 sends them as fast as the agent can; frames without a
        report take no turn."""
        frames = [ethernet(dhcp_ip(i % 256, [53, 1, 1, 55, 3, 1, 3, 6, 255])) for i in range(400)]
        for i in range(0, 400, 4):   # a quarter without a list: counted, not reported
            frames[i] = ethernet(dhcp_ip(i % 256, [53, 1, 1, 255]))
        path = self.path("paced.pcap")
        write_pcap(path, 1, records(frames))
        os.chmod(path, 0o644)
        reported = [f for i, f in enumerate(frames) if i % 4]
        for rate in (1000, 4000, 0):
            with self.subTest(rate=rate):
                run, arrivals = run_timed(path, ["-q", "-R", str(rate)])
                self.assertEqual(run.rc, 0, run.err)
                self.assertEqual(run.err, [])
                self.assertEqual(run.reports, reported)
                span = arrivals[-1] - arrivals[0]
                if rate == 0:
                    # No pacing: the whole file within a fraction of the
                    # paced time.
                    self.assertLess(span, (len(reported) - 1) / 4000)
                    continue
                # Report k goes no earlier than k / rate after the first.
                for k, t in enumerate(arrivals):
                    self.assertGreaterEqual(t - arrivals[0], k / rate - 0.0005, k)
                # Evenly: no 10 ms hold more than their share and what the
                # agent makes up after a late wake (2 ms of reports), even on
                # a busy machine; a batch of 64 at once would be more.
                share = rate * 0.010 + 2 * max(1, rate // 500) + 3
                j = 0
                for i, t in enumerate(arrivals):
                    while arrivals[j] < t - 0.010:
                        j += 1
                    self.assertLessEqual(i - j + 1, share, "at report %d" % i)

    def test_console_is_heard_while_a_paced_file_is_read(self):
        frames = [ethernet(dhcp_ip(i % 256, [53, 1, 1, 55, 2, 1, 3, 255])) for i in range(2000)]
        path = self.path("slow.pcap")
        write_pcap(path, 1, records(frames))
        os.chmod(path, 0o644)
        collector, port = udp_collector(None)
        self.addCleanup(collector.close)
        p = Proc("agent", unprivileged() + [AGENT, "-r", path, "-R", "200", "-p", PASSWORD,
                                            "-s", "127.0.0.1:%d" % port], stdin=True)
        self.addCleanup(p.stop)
        p.wait_line(r"^Captures", 10)
        time.sleep(1)
        p.write("s\n")
        seen = int(p.wait_line(r"statistics: processed (\d+) frames$", 10).group(1))
        self.assertTrue(100 <= seen <= 400, seen)
        p.write("q\n")
        self.assertEqual(p.finish(10), 0)
        closing = p.lines()[-1]
        done = int(re.fullmatch(r"%s terminating, processed (\d+) frames" % PROGRAM,
                                closing).group(1))
        self.assertTrue(seen <= done < 2000, closing)
        self.assertEqual(len(report_frames(drain(collector), PASSWORD)), done)

    def test_a_rate_that_is_no_number_is_refused(self):
        for rate in ("-1", "ten", "", "2147483648", "1e3"):
            with self.subTest(rate=rate):
                r = subprocess.run([AGENT, "-q", "-r", "/nonexistent", "-R", rate],
                                   capture_output=True, text=True, timeout=20)
                self.assertEqual(r.returncode, 255)
                self.assertEqual(r.stdout, "")
                self.assertEqual(r.stderr, "%s: invalid rate '%s': expected reports per second "
                                 "from 0 to 2147483647\n" % (PROGRAM, rate))

    def test_file_and_interface_together(self):
        path = self.path("one.pcap")
        write_pcap(path, 1, records([ethernet(dhcp_ip(1, [55, 2, 1, 3]))]))
        os.chmod(path, 0o644)
        for name, args in (("-r then -i", ["-i", "lo"]), ("-i then -r", ["-q", "-i", "lo"])):
            with self.subTest(order=name):
                run = run_saved(path, args)
                self.assertEqual(run.rc, 255)
                self.assertEqual(run.err, [
                    "%s: -r and -i cannot be used together: frames come from a file or an "
                    "interface" % PROGRAM])
                self.assertEqual(run.reports, [])

    # --- the live path and the file path ----------------------------------------

    def test_file_gives_what_the_live_capture_gave(self):
        """Frames sent over a veth are captured live by the agent and saved
        by tcpdump with the same filter; the agent then reads tcpdump's file.
        Lines and reports of both runs must agree, the file's lines stamped
        with tcpdump's time stamps."""
        if os.geteuid() != 0:
            self.skipTest("needs root to make network namespaces")
        lab = self.lab
        gen, cap = lab.netns("gen"), lab.netns("cap")
        g_if, c_if = lab.veth(gen, cap, "g", "c")
        for ns in (gen, cap):
            ip("netns", "exec", ns, "sysctl", "-qw", "net.ipv6.conf.all.disable_ipv6=1")
        collector, port = udp_collector(cap)
        self.addCleanup(collector.close)
        dump, path = start_tcpdump(lab, cap, c_if, FILTER_ETHERNET, "live.pcap")
        agent = start_agent(lab, cap, ["-i", c_if, "-p", PASSWORD, "-s", "127.0.0.1:%d" % port])

        linktype, table = frames_of("ethernet")
        frames = [f for _, f, _ in table]
        # Longer than the snapshot length: the list starts beyond byte 980 in
        # one, within the first 980 bytes and running past them in the other.
        frames.append(ethernet(dhcp_ip(30, [53, 1, 1] + [0] * 706 + [55, 4, 1, 3, 6, 15, 255]
                                       + [0] * 200)))
        frames.append(ethernet(dhcp_ip(31, [53, 1, 1] + [0] * 690 + [55, 30, *range(1, 31), 255]
                                       + [0] * 200)))
        sender = frame_sender(gen, g_if)
        self.addCleanup(sender.close)
        for f in frames:
            sender.send(f)
        try:
            settle(path, agent)
            stop(dump)
            agent.write("q\n")
            self.assertEqual(agent.finish(10), 0, "the live agent's exit status")
        except BaseException:
            print("\n" + lab.transcripts())
            raise
        live_reports = report_frames(drain(collector), PASSWORD)
        live_lines = [STAMP.match(l) for l in agent.lines()]
        live_done = [m.group(1) for m in map(DONE.match, agent.lines()) if m]

        os.chmod(path, 0o644)
        saved_type, saved = read_pcap_records(path)
        self.assertEqual(saved_type, 1)
        sys.stderr.write("\n  %d frames sent, tcpdump saved %d, live agent counted %s, "
                         "%d reports\n" % (len(frames), len(saved), live_done, len(live_reports)))
        run = run_saved(path, ["-v"], tz=ZONE)
        self.assertEqual(run.rc, 0, run.err)
        file_lines = [STAMP.match(l) for l in run.out]

        self.assertEqual(live_done, [str(len(saved))], "live count against tcpdump's")
        self.assertEqual(run.out[-1], "%s terminating, processed %d frames"
                         % (PROGRAM, len(saved)))
        live_text = [m.group(2) for m in live_lines if m]
        file_text = [m.group(2) for m in file_lines if m]
        self.assertEqual(len(live_text), len(saved))
        self.assertEqual(len(file_text), len(saved))
        for i, (sec, usec, frame) in enumerate(saved):
            with self.subTest(frame=i, text=file_text[i]):
                self.assertEqual(file_lines[2 + i].group(1), stamp(sec, usec, ZONE_OFFSET))
                self.assertEqual(file_text[i], live_text[i])
        with self.subTest("reports"):
            self.assertEqual(list(map(describe, run.reports)), list(map(describe, live_reports)))
            self.assertEqual(run.reports, live_reports)
        expected = [f[:SNAPLEN] for _, _, f in saved if agent_view(f, 1)[0]]
        self.assertEqual(list(map(describe, live_reports)), list(map(describe, expected)))
        self.assertEqual(live_reports, expected)


def describe(frame):
    """A short text for a reported frame in a failure message."""
    return "%d bytes, %s" % (len(frame), agent_view(frame, 1, snaplen=len(frame))[1])

if __name__ == "__main__":
    unittest.main(verbosity=2)
