#!/usr/bin/env python3
"""The agent under a burst of malformed frames while real clients take leases.

A server namespace with dnsmasq and a client namespace joined by a veth pair,
as in test_real_clients.py. While udhcpc and then dhclient take a lease, a
packet socket in the client namespace puts rounds of hand-made frames on the
link: truncated headers, an IPv4 header length of 60 bytes on a 20-byte
header, total lengths past the capture and short of the message, option
lengths past the end, hundreds of PAD bytes, a request list of 255 codes,
first and later fragments, eight VLAN tags, frames past the snapshot length.
They go to a unicast address nobody has, so dnsmasq never sees them. The agent
captures on the server's end beside tcpdump with the agent's filter.

What is checked:
  - the agent lives through it all: it answers its console and ends with
    status 0 on q;
  - it counts every frame tcpdump captured with the same filter at the same
    time, and shows one line per frame with the addresses and fingerprint
    that the frame holds as read here from the agent's description;
  - it reports exactly the frames whose option walk ends on the parameter
    request list (worked out here from the same description), each carrying
    the frame as far as its 980-byte snapshot length, with a valid keyed
    checksum;
  - the frames of the table that the filter must pass or stop were captured
    (or not) by tcpdump round after round, and reported (or not) by the agent.

Needs root. Traffic stays inside the lab's namespaces.
"""
import collections
import re
import struct
import sys
import threading
import time
import unittest

from lab import (AGENT, MAGIC_COOKIE, TOOLS, agent_view, bootp, drain, ethernet, frame_sender, ipv4,
                 read_pcap, report_frames, require, run_in_lab, udp, udp_collector)
from test_real_clients import (CLIENTS, DONE, client_and_server, settle, start_agent,
                               start_tcpdump, stop)

FILTER_ETHERNET = "udp port 68 or udp port 67 or (vlan and (udp port 68 or udp port 67)) or (vlan and (udp port 68 or udp port 67))"
PASSWORD = "hostile-pw"
SNAPLEN = 980
ROUNDS = 8
LINE = re.compile(r"^\d\d-\d\d-\d{4} \d\d:\d\d:\d\d\.\d{3}: (source address: .*)$")
# A unicast address no host of the lab has: the frames reach the capture but
# no socket of dnsmasq.
NOBODY = bytes.fromhex("025e00ffff01")


def chaddr(n):
    return bytes([0x02, 0x5E, 0x00, 0x00, 0x00, n])


def msg(n, options, **kw):
    return bootp(options, chaddr=chaddr(n), xid=0x40000 + n, **kw)


def frame(datagram, ethertype=0x0800, tags=()):
    return ethernet(datagram, ethertype, tags=tags, dst=NOBODY)


def dhcp(n, options, **ip_args):
    return frame(ipv4(udp(msg(n, options)), src="198.18.0.77", **ip_args))


def set_total(datagram, total):
    return datagram[:2] + struct.pack("!H", total) + datagram[4:]


def hostile_frames():
    """(name, frame, whether the filter passes it: True, False, or None where
    only tcpdump can tell)."""
    prl = [55, 6, 1, 3, 6, 15, 119, 252]
    request = [53, 1, 1] + prl + [255]
    full = ipv4(udp(msg(1, request)))
    # An IPv4 header that claims 60 bytes and has 20. The filter then takes
    # client hardware address bytes 4 to 7 for the UDP ports; in the first
    # frame they read as source port 68. The agent looks for the message 40
    # bytes into the real one, where the options hold a cookie and a list of
    # their own.
    decoy = [53, 1, 1, 12, 31] + [ord("x")] * 31 + list(MAGIC_COOKIE) + [55, 2, 1, 121, 255]
    ihl15_pass = bootp(decoy, chaddr=bytes([2, 0x5E, 0, 0, 0, 68, 0, 1]) + bytes(8), xid=15)
    ihl15_fail = bootp(decoy, chaddr=chaddr(16), xid=16)
    tcp = struct.pack("!HHIIBBHHH", 68, 67, 1, 0, 0x50, 0x02, 512, 0, 0) + msg(17, request)
    ipv6 = udp(msg(18, request))
    ipv6 = struct.pack("!IHBB16s16s", 6 << 28, len(ipv6), 17, 64, bytes(15) + b"\x01",
                       bytes(15) + b"\x02") + ipv6
    version6 = bytearray(full)
    version6[0] = 0x65
    eight_q = [(0x8100, v) for v in range(1, 9)]
    eight_ad = [(0x88A8, 9)] + [(0x8100, v) for v in range(10, 17)]
    codes = list(range(1, 256))
    with_zero = list(range(1, 40)) + [0] + list(range(41, 256))
    return [
        ("Ethernet header only", frame(b""), False),
        ("IPv4 header cut at 10 bytes", frame(full[:10]), False),
        ("UDP ports only", frame(set_total(full[:24], 24)), True),
        ("UDP header and 20 bytes of BOOTP", frame(set_total(full[:48], 48)), True),
        ("header length 60 on a 20-byte header, filter passes",
         frame(ipv4(udp(ihl15_pass), ihl=15, header_bytes=20)), True),
        ("header length 60 on a 20-byte header, filter stops",
         frame(ipv4(udp(ihl15_fail), ihl=15, header_bytes=20)), False),
        ("header length 16", frame(ipv4(udp(msg(19, request)), ihl=4, header_bytes=20)), None),
        ("total length past the capture", frame(set_total(ipv4(udp(msg(2, request))), 1400)), True),
        ("total length inside the list",
         frame(set_total(ipv4(udp(msg(3, request))), 28 + 240 + 3 + 2 + 3)), True),
        ("total length 0", frame(set_total(ipv4(udp(msg(4, request))), 0)), True),
        ("UDP length 8", frame(ipv4(udp(msg(5, request))[:4] + struct.pack("!HH", 8, 0)
                                    + msg(5, request))), True),
        ("option length past the end", dhcp(6, [53, 1, 1, 12, 200, *b"abc"]), True),
        ("list length past the end", dhcp(7, [53, 1, 1, 55, 200, 1, 3, 6]), True),
        ("list code without a length", dhcp(8, [53, 1, 1, 55]), True),
        ("empty list, then END", dhcp(9, [53, 1, 1, 55, 0, 255]), True),
        ("300 PAD, then a list", dhcp(10, [0] * 300 + prl + [255]), True),
        ("300 PAD only", dhcp(11, [0] * 300), True),
        ("END before the list", dhcp(12, [53, 1, 1, 255] + prl), True),
        ("list of 255 codes", dhcp(13, [55, 255] + codes + [255]), True),
        ("list of 255 codes with a zero", dhcp(14, [55, 255] + with_zero + [255]), True),
        ("no magic cookie", frame(ipv4(udp(bootp(request, chaddr=chaddr(20), cookie=None)))),
         True),
        ("first fragment", dhcp(21, request, frag=0x2000), True),
        ("later fragment", dhcp(22, request, frag=0x0020), False),
        ("later fragment, more to come", dhcp(23, request, frag=0x2020), False),
        # The ports are UDP's: a TCP segment to them never reaches the agent.
        ("TCP to port 67", frame(ipv4(tcp, proto=6)), False),
        ("IPv6 UDP to port 67", frame(ipv6, 0x86DD), True),
        ("IP version 6 in an IPv4 frame", frame(bytes(version6)), True),
        ("eight 802.1Q tags", frame(ipv4(udp(msg(24, request))), tags=eight_q), False),
        ("802.1ad and seven 802.1Q tags", frame(ipv4(udp(msg(25, request))), tags=eight_ad), False),
        ("1400 bytes, list past byte 980", dhcp(26, [53, 1, 1] + [0] * 720 + prl + [0] * 400),
         True),
        ("1400 bytes, list across byte 980",
         dhcp(27, [53, 1, 1] + [0] * 690 + [55, 30] + list(range(1, 31)) + [0] * 400), True),
        ("plain request", dhcp(28, request), True),
    ]


class HostileFrames(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require(TOOLS, (AGENT,))

    def test_burst_of_malformed_frames_among_real_clients(self):
        run_in_lab(self, self.scenario)

    def scenario(self, lab):
        srv, cli, s_if, c_if = client_and_server(lab)
        collector, port = udp_collector(srv)
        self.addCleanup(collector.close)
        dump, path = start_tcpdump(lab, srv, s_if, FILTER_ETHERNET)
        agent = start_agent(lab, srv, ["-i", s_if, "-p", PASSWORD, "-s", "127.0.0.1:%d" % port])

        table = hostile_frames()
        sender = frame_sender(cli, c_if)
        self.addCleanup(sender.close)
        failures = []

        def burst():
            try:
                for _ in range(ROUNDS):
                    for _, f, _ in table:
                        sender.send(f)
                        time.sleep(0.002)   # pacing only
                    time.sleep(0.3)
            except BaseException as e:
                failures.append(e)

        thread = threading.Thread(target=burst)
        thread.start()
        try:
            for run_client in CLIENTS.values():
                run_client(lab, cli, c_if)
        finally:
            thread.join(60)
        self.assertEqual(failures, [], "sending the burst")
        self.assertFalse(thread.is_alive(), "the burst has not ended")

        settle(path, agent)
        stop(dump)
        agent.write("q\n")
        rc = agent.finish(10)
        self.assertEqual(rc, 0, "the agent's exit status (negative: the signal that ended it)")
        reports = report_frames(drain(collector), PASSWORD)
        _, captured = read_pcap(path)
        lines = [m.group(1) for m in map(LINE.match, agent.lines()) if m]
        done = [int(m.group(1)) for m in map(DONE.match, agent.lines()) if m]
        sys.stderr.write("\n  tcpdump captured %d frames, the agent counted %s, showed %d lines "
                         "and sent %d reports\n" % (len(captured), done, len(lines), len(reports)))

        # Frame by frame of the table, across the rounds.
        got_frames = collections.Counter(captured)
        got_reports = collections.Counter(reports)
        for name, f, passes in table:
            with self.subTest(frame=name):
                forwarded, _ = agent_view(f, 1)
                n = got_frames[f]
                if passes is not None:
                    self.assertEqual(n, ROUNDS if passes else 0, "frames tcpdump captured")
                self.assertEqual(got_reports[f[:SNAPLEN]], n if forwarded else 0,
                                 "reports of this frame")

        # Everything captured, the clients' frames too. Two packet sockets
        # may see frames that arrive on two processors at once in either
        # order, so these are compared as collections.
        self.assertEqual(done, [len(captured)], "frames the agent counted against tcpdump's")
        wanted = [agent_view(f, 1) for f in captured]
        self.assertEqual(differences(collections.Counter(lines),
                                     collections.Counter(t for _, t in wanted)),
                         ([], []), "verbose lines (unexpected, missing)")
        self.assertEqual(differences(got_reports, collections.Counter(
            f[:SNAPLEN] for f, (fwd, _) in zip(captured, wanted) if fwd), describe),
                         ([], []), "reports (unexpected, missing)")
        self.assertGreaterEqual(sum(1 for f in captured if f[:6] != NOBODY), 4,
                                "the clients' exchanges are in the capture")


def describe(frame):
    """A short text for a report's frame in a failure message."""
    return "%d bytes, %s" % (len(frame), agent_view(frame, 1)[1][:100])


def differences(got, wanted, show=lambda x: x):
    """What got has beyond wanted and what it lacks, as sorted texts."""
    return (sorted(show(x) for x in (got - wanted).elements()),
            sorted(show(x) for x in (wanted - got).elements()))


if __name__ == "__main__":
    unittest.main(verbosity=2)
