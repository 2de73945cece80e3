#!/usr/bin/env python3
"""VLAN tag stacks on a live capture: DHCP frames with no tag, one tag and two
tags (802.1ad outside and 802.1Q inside, or 802.1Q twice) reach the agent's
frame handler, while frames of other protocols behind the same stacks and DHCP
frames behind three tags do not.

Two namespaces joined by a veth pair: a packet socket in one puts hand-built
frames on the link, and in the other the agent captures on the veth's end and
a second agent on "any", each beside a tcpdump with the same capture filter
on the same interface. Linux takes a received frame's outer tag out of the
frame before any filter runs (libpcap puts it back for the reader); on
Ethernet the agent's filter tests the DHCP ports with no tag, behind the tag
the kernel took out and behind one more tag in the frame, so up to two tags
pass. On "any" (Linux cooked capture) the filter is the plain port test, and
only frames whose sole tag the kernel took out pass.

What is checked, for every frame of the table: whether it got a verbose line
(and which), whether its report arrived and carries the frame byte for byte
with a valid keyed checksum, and that each agent counted as many frames as
its tcpdump captured.

Needs root. Traffic stays inside the lab's namespaces.
"""
import re
import sys
import unittest

from lab import (AGENT, agent_view, bootp, drain, ethernet, frame_sender, ip, ipv4, read_pcap,
                 report_frames, require, run_in_lab, udp, udp_collector)
from test_real_clients import DONE, settle, start_agent, start_tcpdump, stop

# The agent's capture filters: on Ethernet, and on every other link type.
FILTER_ETHERNET = "udp port 68 or udp port 67 or (vlan and (udp port 68 or udp port 67)) or (vlan and (udp port 68 or udp port 67))"
FILTER_PLAIN = "udp port 68 or udp port 67"
PASSWORD = "tags-pw"
LINE = re.compile(r"^\d\d-\d\d-\d{4} \d\d:\d\d:\d\d\.\d{3}: (.*)$")

Q, AD = 0x8100, 0x88A8
PRL = (1, 3, 6, 15, 119, 252)

# name, tag stack (outermost first), what the frame carries, seen on the
# veth's end, seen on "any"
CASES = [
    ("untagged request", (), "request", True, True),
    ("802.1Q request", ((Q, 10),), "request", True, True),
    ("802.1ad request", ((AD, 11),), "request", True, True),
    ("802.1ad+802.1Q request", ((AD, 12), (Q, 13)), "request", True, False),
    ("802.1Q+802.1Q request", ((Q, 14), (Q, 15)), "request", True, False),
    ("802.1ad+802.1Q reply", ((AD, 16), (Q, 17)), "reply", True, False),
    ("802.1ad+802.1Q request without list", ((AD, 18), (Q, 19)), "no-list", True, False),
    ("802.1ad+802.1Q+802.1Q request", ((AD, 20), (Q, 21), (Q, 22)), "request", False, False),
    ("802.1Q x3 request", ((Q, 23), (Q, 24), (Q, 25)), "request", False, False),
    ("untagged DNS", (), "dns", False, False),
    ("802.1Q DNS", ((Q, 26),), "dns", False, False),
    ("802.1ad+802.1Q DNS", ((AD, 27), (Q, 28)), "dns", False, False),
    ("802.1Q+802.1Q DNS", ((Q, 29), (Q, 30)), "dns", False, False),
]


def make_frame(index, tags, kind):
    """The frame of a case; a DHCP message carries the case's number in its
    client hardware address, so its line tells which case it is."""
    chaddr = bytes([0x02, 0x00, 0x5E, 0x00, 0x01, index])
    if kind == "request":
        payload = udp(bootp([53, 1, 1, 55, len(PRL), *PRL, 255], chaddr=chaddr, xid=index))
    elif kind == "reply":
        payload = udp(bootp([53, 1, 2, 54, 4, 198, 18, 0, 1, 55, 2, 1, 3], chaddr=chaddr, op=2,
                            giaddr=bytes([198, 18, 0, 1]), xid=index), sport=67, dport=68)
    elif kind == "no-list":
        payload = udp(bootp([53, 1, 3, 255], chaddr=chaddr, xid=index))
    else:
        payload = udp(b"\x12\x34\x01\x00\x00\x01" + bytes(6) + b"\x07example\x00\x00\x01\x00\x01",
                      sport=40000 + index, dport=53)
    return ethernet(ipv4(payload, src="198.18.0.2", dst="198.18.0.1" if kind == "dns"
                         else "255.255.255.255"), tags=tags,
                    src=bytes([0x02, 0x00, 0x5E, 0x00, 0x02, index]))


class DoubleTagged(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require(("ip", "tcpdump"), (AGENT,))

    def test_tag_stacks_on_a_veth_and_on_any(self):
        run_in_lab(self, self.scenario)

    def scenario(self, lab):
        gen, cap = lab.netns("gen"), lab.netns("cap")
        g_if, c_if = lab.veth(gen, cap, "g", "c")
        for ns in (gen, cap):
            ip("netns", "exec", ns, "sysctl", "-qw", "net.ipv6.conf.all.disable_ipv6=1")

        # One agent and one tcpdump on the veth's end, one of each on "any".
        on_veth, on_any = udp_collector(cap), udp_collector(cap)
        for s, _ in (on_veth, on_any):
            self.addCleanup(s.close)
        dump_veth, path_veth = start_tcpdump(lab, cap, c_if, FILTER_ETHERNET, "veth.pcap")
        dump_any, path_any = start_tcpdump(lab, cap, "any", FILTER_PLAIN, "any.pcap")
        agent_veth = start_agent(lab, cap, ["-i", c_if, "-p", PASSWORD,
                                            "-s", "127.0.0.1:%d" % on_veth[1]])
        agent_any = start_agent(lab, cap, ["-p", PASSWORD, "-s", "127.0.0.1:%d" % on_any[1]])

        frames = [make_frame(i, tags, kind) for i, (_, tags, kind, _, _) in enumerate(CASES)]
        sender = frame_sender(gen, g_if)
        self.addCleanup(sender.close)
        for f in frames:
            sender.send(f)

        settle(path_veth, agent_veth)
        settle(path_any, agent_any)
        stop(dump_veth)
        stop(dump_any)
        results = {}
        for name, agent, collector in (("veth", agent_veth, on_veth[0]),
                                       ("any", agent_any, on_any[0])):
            agent.write("q\n")
            self.assertEqual(agent.finish(10), 0, "exit status of the agent on %s" % name)
            results[name] = (agent.lines(), report_frames(drain(collector), PASSWORD))

        self.check_capture("veth", 1, path_veth, results["veth"], frames, 3)
        self.check_capture("any", 113, path_any, results["any"], frames, 4)

    def check_capture(self, name, linktype, path, result, frames, seen_column):
        lines, reports = result
        captured_type, captured = read_pcap(path)
        done = [int(m.group(1)) for m in map(DONE.match, lines) if m]
        sys.stderr.write("\n  %s: tcpdump captured %d, agent counted %s, %d reports\n"
                         % (name, len(captured), done, len(reports)))
        shown = {}
        for m in filter(None, map(LINE.match, lines)):
            shown.setdefault(client_of(m.group(1)), []).append(m.group(1))
        sent = {}
        for r in reports:
            sent.setdefault(client_of(agent_view(r, linktype)[1]), []).append(r)

        for i, (case, tags, kind, on_veth, on_any) in enumerate(CASES):
            with self.subTest(capture=name, case=case):
                seen = (on_veth, on_any)[seen_column - 3]
                fwd, text = agent_view(frames[i], 1)
                if kind == "dns":
                    # Without a DHCP message its line would show zero
                    # addresses: the counts below tell whether it came.
                    self.assertFalse(seen)
                    continue
                self.assertEqual(shown.pop(client_of(text), []), [text] if seen else [],
                                 "verbose line of this frame")
                got = sent.pop(client_of(text), [])
                if not (seen and fwd):
                    self.assertEqual(got, [], "reports of this frame")
                    continue
                self.assertEqual(len(got), 1, "reports of this frame")
                if linktype == 1:
                    # libpcap puts the tag the kernel took out back in place.
                    self.assertEqual(got[0], frames[i])
                else:
                    # Cooked header, the tag libpcap put back, the IP datagram.
                    datagram = frames[i][14 + 4 * len(tags):]
                    self.assertEqual(got[0][16 + 4 * len(tags):], datagram)
                self.assertIn(got[0], [f[:980] for f in captured])
        self.assertEqual(shown, {}, "%s: lines of no frame of the table" % name)
        self.assertEqual(sent, {}, "%s: reports of no frame of the table" % name)
        self.assertEqual(captured_type, linktype)
        self.assertEqual(done, [len(captured)], "%s: the agent's count against tcpdump's" % name)
        wanted = sum(1 for c in CASES if c[seen_column])
        self.assertEqual(len(captured), wanted, "%s: frames tcpdump captured" % name)


def client_of(text):
    """The client hardware address field of a verbose line's text."""
    return text.split(",")[0]

if __name__ == "__main__":
    unittest.main(verbosity=2)
