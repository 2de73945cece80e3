#!/usr/bin/env python3
"""The DHCP servers on a segment, as the agent tells them apart.

A segment namespace holds a bridge; on it are a client namespace, the site's
dnsmasq (DHCPv4 and DHCPv6, a DUID-EN of its own) and a second, unexpected
dnsmasq (the same, with addresses and a DUID of its own). In the client
namespace udhcpc and dhclient take DHCPv4 leases and "dhclient -6" a DHCPv6
lease; both servers answer each. The agent (-6, -A naming the site server's
IPv4 address and DUID, -M) captures on the client's port of the bridge and
reports to a receiver that counts the reports. A second scenario puts the
site server behind a dnsmasq relay on the segment (DHCPv4 and DHCPv6), so
that its answers reach the client from the relay, while the unexpected
server answers from the segment itself.

Checked against the capture of the same port (tcpdump), decoded here on
their own terms: one warning line for each family of the unexpected server
and none for the site's, one "DHCP server seen" line for each family of the
site's (or relay's) answers, the answers of each server counted in the
metrics file with allowed="yes" and "no", the console's list of servers and
the closing line's count of unexpected servers, and no report of any
server's answer.

Needs root. Traffic stays inside the lab's namespaces; every server's and
client's state is in the lab's folder.
"""
import os
import re
import socket
import struct
import subprocess
import unittest

from lab import (AGENT, RECEIVER, TOOLS, ip, link_local, quiet_ipv6, read_pcap, require,
                 run_in_lab, wait_until)
from test_real_clients import run_dhclient, run_udhcpc, start_dnsmasq, start_tcpdump, stop, stop_receiver
from test_dhcpv6_clients import answered

PORT = 24651
CAPTURE = "udp port 67 or udp port 68 or udp port 546 or udp port 547"
SITE_MAC = "02:76:00:00:00:01"
ROGUE_MAC = "02:76:00:00:00:66"
RELAY_MAC = "02:76:00:00:00:0E"
SITE_DUID = "000200007ED901020304"    # DUID-EN: RFC 5612's enterprise number, uid 01020304
ROGUE_DUID = "000200007ED966666666"
DONE = re.compile(r"^velm-dhcp-profiler-agent terminating, ")
SERVER_LINE = re.compile(r"^velm-dhcp-profiler-agent server: family=(\S+) server=(\S+) "
                         r"address=(\S+) mac=(\S+) allowed=(\S+) answers=(\d+)$")


def duid_arg(duid):
    """dnsmasq's --dhcp-duid for a DUID-EN in hex: enterprise number, uid."""
    enterprise = int(duid[4:12], 16)
    uid = duid[12:]
    return "--dhcp-duid=%d,%s" % (enterprise, ":".join(uid[i:i + 2] for i in range(0, len(uid), 2)))


def server_answers(path):
    """The servers' answers in a capture of plain Ethernet frames, decoded
    here: for each, (family, server identifier, IP source, Ethernet
    source), the identifier as the agent writes it (option 54 as an IPv4
    address, option 2 in upper-case hex; "none" without one)."""
    _, frames = read_pcap(path)
    found = []
    for f in frames:
        src_mac = ":".join("%02X" % b for b in f[6:12])
        ethertype = struct.unpack("!H", f[12:14])[0]
        if ethertype == 0x0800:
            ihl = (f[14] & 0x0F) * 4
            udp = 14 + ihl
            sport = struct.unpack("!H", f[udp:udp + 2])[0]
            msg = f[udp + 8:]
            if sport != 67 or msg[0] != 2:
                continue
            server, at = "none", 240
            while at < len(msg) and msg[at] != 255:
                if msg[at] == 0:
                    at += 1
                    continue
                code, length = msg[at], msg[at + 1]
                if code == 54 and length == 4:
                    server = socket.inet_ntoa(msg[at + 2:at + 6])
                at += 2 + length
            found.append(("ipv4", server, socket.inet_ntoa(f[26:30]), src_mac))
        elif ethertype == 0x86DD:
            msg = f[14 + 40 + 8:]
            if f[14 + 6] != 17 or msg[0] not in (2, 7, 10, 13):
                continue
            assert msg[0] != 13, "a Relay-reply on the client's segment"
            server, at = "none", 4
            while at + 4 <= len(msg):
                code, length = struct.unpack("!HH", msg[at:at + 4])
                if code == 2:
                    server = msg[at + 4:at + 4 + length].hex().upper()
                at += 4 + length
            found.append(("ipv6", server, socket.inet_ntop(socket.AF_INET6, f[22:38]), src_mac))
    return found


def set_mac(ns, iface, mac):
    """Sets the link's Ethernet address with the link down, so that its
    link-local address is made afresh from it."""
    ip("-n", ns, "link", "set", "dev", iface, "down")
    ip("-n", ns, "link", "set", "dev", iface, "address", mac)
    ip("-n", ns, "link", "set", "dev", iface, "up")


def dhclient6(lab, ns, iface):
    """dhclient -6 in the foreground, its lease and pid files in the lab,
    ended once it has its lease (a Reply to its Request)."""
    p = lab.start("dhclient -6", ns, ["dhclient", "-6", "-d", "-v", "-sf", "/bin/true",
                                      "-cf", "/etc/dhcp/dhclient.conf",
                                      "-lf", lab.path("dhclient6.leases"),
                                      "-pf", lab.path("dhclient6.pid"), iface])
    answered(p, "Request", 30)
    p.stop()


class DhcpServers(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require(TOOLS, (AGENT, RECEIVER))

    def segment(self, lab, parties):
        """A segment namespace with a bridge and a port for each party (a
        namespace made here); returns (segment ns, {party: (ns, its
        interface)}, {party: the segment's port})."""
        seg = lab.netns("seg")
        quiet_ipv6(seg)
        ip("-n", seg, "link", "add", "name", "segbr", "type", "bridge", "mcast_snooping", "0")
        ip("-n", seg, "link", "set", "dev", "segbr", "up")
        ends, ports = {}, {}
        for party in parties:
            ns = lab.netns(party)
            quiet_ipv6(ns)
            port, end = lab.veth(seg, ns, "x" + party[:2], party[:2])
            ip("-n", seg, "link", "set", "dev", port, "master", "segbr")
            ends[party], ports[party] = (ns, end), port
        return seg, ends, ports

    def serve(self, lab, name, ns, iface, mac, v4, v6, duid, ranges):
        set_mac(ns, iface, mac)
        ip("-n", ns, "addr", "add", v4 + "/24", "dev", iface)
        ip("-n", ns, "-6", "addr", "add", v6 + "/64", "dev", iface, "nodad")
        link_local(ns, iface)
        start_dnsmasq(lab, ns, name, ["--interface=" + iface, "--no-ping", duid_arg(duid)] +
                      ["--dhcp-range=" + r for r in ranges])

    def run_clients(self, lab, seg, port, client, allowed):
        """The agent and a counting receiver in the segment's namespace,
        tcpdump on the same port, the clients one after the other; returns
        the agent, its metrics text, the receiver's reports and the servers'
        answers in the capture."""
        cli, c_if = client
        link_local(cli, c_if)
        rx = lab.start("receiver", seg, [RECEIVER, "-j", "-t", "300", "-l", "127.0.0.1:%d" % PORT])
        rx.wait_line(r"listening on", 10, "err")
        tcpdump, path = start_tcpdump(lab, seg, port, CAPTURE)
        # The agent writes its metrics as nobody, once it has dropped its rights.
        os.chmod(lab.tmp, 0o711)
        os.mkdir(lab.path("metrics"), 0o777)
        os.chmod(lab.path("metrics"), 0o777)
        prom = os.path.join(lab.path("metrics"), "agent.prom")
        agent = lab.start("agent", seg, [AGENT, "-6", "-i", port, "-s", "127.0.0.1:%d" % PORT,
                                         "-A", allowed, "-M", prom], stdin=True, terminal=True)
        agent.write("s\n")
        agent.wait_line(r"statistics: processed 0 frames$", 10)

        run_udhcpc(lab, cli, c_if)
        run_dhclient(lab, cli, c_if)
        dhclient6(lab, cli, c_if)

        # Every answer in the capture has reached the agent once its console
        # lists as many as the capture holds.
        def listed():
            agent.write("s\n")
            total = sum(int(m.group(6)) for m in map(SERVER_LINE.match, agent.lines()) if m)
            return total >= len(server_answers(path)) and agent.lines()
        wait_until(listed, 20, "the agent to count every answer in the capture")
        stop(tcpdump)
        agent.write("q\n")
        self.assertEqual(agent.finish(10), 0, agent.transcript())
        reports, closing = stop_receiver(seg, rx, PORT)
        with open(prom) as f:
            metrics = f.read()
        return agent, metrics, reports[:-1], closing, server_answers(path)

    def check(self, agent, metrics, reports, closing, answers, site, rogue):
        """What the agent said and counted of the servers against the
        capture. site and rogue: the identities (family, server, address,
        mac) each server's answers should carry, one per family."""
        identities = sorted(set(answers))
        self.assertEqual(identities, sorted(site + rogue), "the servers that answered")
        counts = {i: answers.count(i) for i in identities}
        print("\n".join(["agent: " + l for l in agent.lines() + agent.lines("err")] +
                        ["metrics: " + l for l in metrics.splitlines() if "dhcp_server" in l]))

        with self.subTest(what="one warning per unexpected identity, none for the site's"):
            warnings = [l for l in agent.lines("err") if l.startswith("unexpected DHCP server")]
            self.assertEqual(len(warnings), len(rogue), warnings)
            for family, server, address, mac in rogue:
                words = "unexpected DHCP server: family=%s server=%s address=%s mac=%s " % (
                    family, server, address, mac)
                self.assertEqual([w for w in warnings if w.startswith(words)], [
                    next(w for w in warnings if w.startswith(words))])
                self.assertTrue(next(w for w in warnings if w.startswith(words)).endswith(
                    " answers=1"))
            self.assertEqual([l for l in agent.lines("err") if not l.startswith("unexpected")], [])

        with self.subTest(what="one line for each identity of the site's"):
            seen = [l for l in agent.lines() if l.startswith("DHCP server seen: ")]
            self.assertEqual(sorted(l.split(" answer=")[0] for l in seen), sorted(
                "DHCP server seen: family=%s server=%s address=%s mac=%s" % i for i in site))
            self.assertTrue(all(l.endswith(" allowed=yes") for l in seen), seen)

        with self.subTest(what="the console's list and the closing line"):
            listed = {}
            for m in map(SERVER_LINE.match, agent.lines()):
                if m:
                    listed[m.groups()[:4]] = (m.group(5), int(m.group(6)))
            want = {i: ("yes" if i in site else "no", counts[i]) for i in identities}
            self.assertEqual(listed, want)
            done = [l for l in agent.lines() if DONE.match(l)]
            self.assertEqual(len(done), 1)
            self.assertTrue(done[0].endswith(", %d unexpected DHCP servers" % len(rogue)), done)

        with self.subTest(what="the metrics file"):
            samples = re.findall(r'^velm_agent_dhcp_server_answers_total\{interface="[^"]+",'
                                 r'family="(\S+?)",server="(\S+?)",address="(\S+?)",mac="(\S+?)",'
                                 r'allowed="(\S+?)"\} (\d+)$', metrics, re.M)
            self.assertEqual({s[:4]: (s[4], int(s[5])) for s in samples}, want)
            self.assertIn('velm_agent_dhcp_server_answers_untracked_total{interface="', metrics)

        with self.subTest(what="nothing of the servers forwarded"):
            self.assertTrue(reports, "no report at all")
            for r in reports:
                self.assertEqual(r["status"], "ok")
                self.assertIn(r["message_type"], (1, 3) if r["family"] == 4 else (1, 3, 5, 6, 8, 11),
                              r)
            self.assertEqual(closing, "velm-report-receiver: %d good, 1 rejected" % len(reports))

    def test_an_unexpected_server_beside_the_sites(self):
        def scenario(lab):
            seg, ends, ports = self.segment(lab, ("cli", "site", "rogue"))
            self.serve(lab, "site", *ends["site"], SITE_MAC, "198.18.0.1", "fd76:656c:6d00::1",
                       SITE_DUID, ["198.18.0.10,198.18.0.50,255.255.255.0,1h",
                                   "fd76:656c:6d00::100,fd76:656c:6d00::1ff,64,1h"])
            self.serve(lab, "rogue", *ends["rogue"], ROGUE_MAC, "198.18.0.66", "fd76:656c:6d00::66",
                       ROGUE_DUID, ["198.18.0.100,198.18.0.150,255.255.255.0,1h",
                                    "fd76:656c:6d00::200,fd76:656c:6d00::2ff,64,1h"])
            site_ll = link_local(*ends["site"])
            rogue_ll = link_local(*ends["rogue"])
            results = self.run_clients(lab, seg, ports["cli"], ends["cli"],
                                       "198.18.0.1," + SITE_DUID)
            self.check(*results,
                       site=[("ipv4", "198.18.0.1", "198.18.0.1", SITE_MAC),
                             ("ipv6", SITE_DUID, site_ll, SITE_MAC)],
                       rogue=[("ipv4", "198.18.0.66", "198.18.0.66", ROGUE_MAC),
                              ("ipv6", ROGUE_DUID, rogue_ll, ROGUE_MAC)])
        run_in_lab(self, scenario)

    def test_the_sites_server_behind_a_relay(self):
        def scenario(lab):
            seg, ends, ports = self.segment(lab, ("cli", "relay", "rogue"))
            rel, r_c = ends["relay"]
            site = lab.netns("site")
            quiet_ipv6(site)
            s_if, r_s = lab.veth(site, rel, "s", "r")
            set_mac(rel, r_c, RELAY_MAC)
            set_mac(site, s_if, SITE_MAC)
            ip("-n", site, "addr", "add", "198.18.0.1/24", "dev", s_if)
            ip("-n", site, "route", "add", "198.18.1.0/24", "via", "198.18.0.2")
            ip("-n", site, "-6", "addr", "add", "fd76:656c:6d00::1/64", "dev", s_if, "nodad")
            ip("-n", site, "-6", "route", "add", "fd76:656c:6d01::/64", "via", "fd76:656c:6d00::2")
            ip("-n", rel, "addr", "add", "198.18.0.2/24", "dev", r_s)
            ip("-n", rel, "addr", "add", "198.18.1.1/24", "dev", r_c)
            ip("-n", rel, "-6", "addr", "add", "fd76:656c:6d00::2/64", "dev", r_s, "nodad")
            ip("-n", rel, "-6", "addr", "add", "fd76:656c:6d01::1/64", "dev", r_c, "nodad")
            subprocess.run(["ip", "netns", "exec", rel, "sysctl", "-q", "-w",
                            "net.ipv6.conf.all.forwarding=1"], check=True, timeout=10)
            for ns, iface in ((site, s_if), (rel, r_s), (rel, r_c)):
                link_local(ns, iface)
            start_dnsmasq(lab, site, "site", [
                "--interface=" + s_if, "--no-ping", duid_arg(SITE_DUID),
                "--dhcp-range=198.18.1.10,198.18.1.50,255.255.255.0,1h",
                "--dhcp-range=fd76:656c:6d01::100,fd76:656c:6d01::1ff,64,1h"])
            start_dnsmasq(lab, rel, "relay", [
                "--interface=" + r_c, "--interface=" + r_s,
                "--dhcp-relay=198.18.1.1,198.18.0.1",
                "--dhcp-relay=fd76:656c:6d01::1,fd76:656c:6d00::1"])
            self.serve(lab, "rogue", *ends["rogue"], ROGUE_MAC, "198.18.1.66", "fd76:656c:6d01::66",
                       ROGUE_DUID, ["198.18.1.100,198.18.1.150,255.255.255.0,1h",
                                    "fd76:656c:6d01::200,fd76:656c:6d01::2ff,64,1h"])
            relay_ll = link_local(rel, r_c)
            rogue_ll = link_local(*ends["rogue"])
            results = self.run_clients(lab, seg, ports["cli"], ends["cli"],
                                       "198.18.0.1," + SITE_DUID)
            # The site's answers come from the relay, naming the site's
            # server in their identifier.
            self.check(*results,
                       site=[("ipv4", "198.18.0.1", "198.18.1.1", RELAY_MAC),
                             ("ipv6", SITE_DUID, relay_ll, RELAY_MAC)],
                       rogue=[("ipv4", "198.18.1.66", "198.18.1.66", ROGUE_MAC),
                              ("ipv6", ROGUE_DUID, rogue_ll, ROGUE_MAC)])
        run_in_lab(self, scenario)


if __name__ == "__main__":
    unittest.main(verbosity=2)
