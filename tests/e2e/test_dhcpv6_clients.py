#!/usr/bin/env python3
"""The agent with and without -6 on the DHCPv6 and DHCPv4 traffic of real
clients and servers.

A server namespace runs ISC dhcpd in DHCPv6 mode (short lifetimes, so that a
client renews within seconds) and dnsmasq for DHCPv4; a client namespace,
joined to it by a veth pair, runs "dhclient -6" (Solicit, Request, Renew; a
Confirm when started again; a Release from "dhclient -6 -r"; an
Information-request from "dhclient -6 -S"), then dhcpcd in DHCPv6 mode
(Solicit, Request, Renew, and a Release on SIGTERM), while udhcpc takes a
DHCPv4 lease in the middle of dhclient's first exchange. Every client keeps
its DUID, leases and pid files in the lab's folder or in memory-backed file
systems of its own mount namespace, and runs no script. A second scenario
puts dnsmasq as a DHCPv6 relay between dhclient and the server.

On the server's veth, agents capture the same frames, one with -6 and (in the
first scenario) one without, each reporting to a receiver of its own (-j) on
the namespace's loopback; tcpdump captures the same link for tshark to
decode. What is checked, in the order of the capture:
  - each agent counts exactly the frames its filter admits: DHCPv4 always,
    DHCPv6 (server messages too) with -6 alone;
  - with -6: one report for every client message that carries an Option
    Request Option and for every DHCPv4 message with a parameter request
    list, none for Advertise, Reply or Relay-reply: family, message type,
    request list and fingerprint, options, DUID and its type, vendor class,
    FQDN, requested address, source address, relay address and relay agent
    as tshark decodes them; a "raw6:" verbose line for each forwarded
    DHCPv6 frame with the same codes, and a "raw:" line for each DHCPv4
    frame;
  - without -6: the DHCPv4 reports and lines alone, the same as with it.

Needs root. Traffic stays inside the lab's namespaces.
"""
import json
import re
import signal
import subprocess
import sys
import time
import unittest

from lab import (AGENT, RECEIVER, TOOLS, fingerprint, ip, link_local, over_tmpfs, quiet_ipv6,
                 read_pcap, require, run_in_lab, tshark_decode, wait_until)
from test_real_clients import (SNAPLEN, start_dnsmasq, start_tcpdump, stop,
                               stop_receiver)

SERVER6 = "fd76:656c:6d00::1"   # a unique local prefix of the lab's own
PREFIX6 = "fd76:656c:6d00::/64"
SERVER4 = "198.18.0.1"
PORT = 24601                      # the first agent's receiver; the next one's is the next port
RELAY6 = "fd76:656c:6d01::1"      # the relay's address on the client's link: its link-address
RELAY6_UP = "fd76:656c:6d00::2"   # the relay's address on the server's link
RELAYED6 = "fd76:656c:6d01::/64"

# What tcpdump captures for tshark: every DHCP and DHCPv6 frame in either
# direction, all of which the agent with -6 admits.
CAPTURE = "udp port 67 or udp port 68 or udp port 546 or udp port 547"

# The verbose lines: the DHCPv4 shape, and the DHCPv6 one with the relay
# address as IPv6 text.
LINE4 = re.compile(r"^\d\d-\d\d-\d{4} \d\d:\d\d:\d\d\.\d{3}: source address: ([0-9A-F:]{17}), "
                   r"relay address: (\d+\.\d+\.\d+\.\d+), raw: (.*)$")
LINE6 = re.compile(r"^\d\d-\d\d-\d{4} \d\d:\d\d:\d\d\.\d{3}: source address: ([0-9A-F:]{17}), "
                   r"relay address: ([0-9a-f:.]+), raw6: (.*)$")

DONE = re.compile(r"^velm-dhcp-profiler-agent terminating, ")
# The console's statistics line; with -6 the DHCPv6 counts follow the frames.
STATS = re.compile(r"^velm-dhcp-profiler-agent statistics: processed (\d+) frames(,|$)")

# DHCPv6 message types (RFC 8415, 7.3): those a client sends, which the agent
# forwards when they carry an Option Request Option.
CLIENT6 = {1: "Solicit", 3: "Request", 4: "Confirm", 5: "Renew", 6: "Rebind", 8: "Release",
           9: "Decline", 11: "Information-request"}
SERVER6_TYPES = {2: "Advertise", 7: "Reply", 10: "Reconfigure", 13: "Relay-reply"}

# dhclient's DUID, a DUID-LLT whose Ethernet address is not its interface's:
# the address the agent takes from it differs from the frame's source and
# from the one a relay adds, so each of them is seen to come first.
DHCLIENT_DUID = bytes.fromhex("00010001" "32b5a000" "0276656c6d06")
DHCPCD_FQDN = "velm-dhcpcd6.example"
DHCPCD_VENDOR = (32473, "velm-vendor-dhcpcd6")   # RFC 5612's documentation number


def dhcpd6_conf(path):
    """dhcpd's configuration: addresses of PREFIX6 for 10 s preferred and
    20 s valid, and T1 and T2 set from them (5 s and 8 s), so that a client
    renews 5 s after its Reply."""
    with open(path, "w") as f:
        f.write("default-lease-time 20;\nmax-lease-time 20;\npreferred-lifetime 10;\n"
                "dhcpv6-set-tee-times true;\n"
                "subnet6 %s { range6 fd76:656c:6d00::100 fd76:656c:6d00::1ff; }\n"
                "subnet6 %s { range6 fd76:656c:6d01::100 fd76:656c:6d01::1ff; }\n"
                % (PREFIX6, RELAYED6))


def start_dhcpd6(lab, ns, iface):
    conf, leases = lab.path("dhcpd6.conf"), lab.path("dhcpd6.leases")
    dhcpd6_conf(conf)
    open(leases, "w").close()
    d = lab.start("dhcpd -6", ns, ["dhcpd", "-6", "-f", "-d", "-cf", conf, "-lf", leases,
                                   "-pf", lab.path("dhcpd6.pid"), iface])
    d.wait_line(r"^Server starting service", 10, "err")
    return d


def start_servers(lab, ns, iface):
    """The server's addresses on iface in ns, dnsmasq serving DHCPv4 and
    dhcpd serving DHCPv6 there."""
    ip("-n", ns, "addr", "add", SERVER4 + "/24", "dev", iface)
    ip("-n", ns, "-6", "addr", "add", SERVER6 + "/64", "dev", iface, "nodad")
    start_dnsmasq(lab, ns, "dnsmasq", [
        "--interface=" + iface, "--no-ping",
        "--dhcp-range=198.18.0.10,198.18.0.50,255.255.255.0,1h"])
    start_dhcpd6(lab, ns, iface)


def answered(proc, sent, timeout):
    """Waits until dhclient (proc) has logged a Reply after it logged
    sending the message named sent."""
    rx = re.compile(r"XMT: %s on .*\n(.*\n)*RCV: Reply message" % sent)
    wait_until(lambda: rx.search("\n".join(proc.lines("err"))), timeout,
               "a Reply to dhclient's %s" % sent)


def dhclient6(lab, ns, iface, meanwhile):
    """ISC dhclient in DHCPv6 mode with Debian's configuration, its DUID
    (DHCLIENT_DUID) and leases in one lease file in the lab, all in the
    foreground:
    a lease and one renewal; stopped and started again, a Confirm of the
    lease it kept; stopped, "dhclient -6 -r" releases the lease; then
    "dhclient -6 -S" asks for settings alone (Information-request). Each
    run has a pid file of its own. meanwhile() is called once the first
    Solicit is out, while dhclient waits a second for Advertise messages."""
    leases = lab.path("dhclient6.leases")
    with open(leases, "w") as f:
        f.write('default-duid "%s";\n' % "".join("\\%03o" % b for b in DHCLIENT_DUID))
    common = ["-d", "-v", "-sf", "/bin/true", "-cf", "/etc/dhcp/dhclient.conf", "-lf", leases]

    def run(name, flags):
        return lab.start("dhclient " + " ".join(flags), ns, ["dhclient"] + flags + common + [
            "-pf", lab.path("dhclient6-%s.pid" % name), iface])

    p = run("lease", ["-6"])
    p.wait_line(r"^XMT: Solicit on", 10, "err")
    meanwhile()
    answered(p, "Renew", 30)
    p.stop()
    p = run("confirm", ["-6"])
    # Longer than a Confirm's own ten seconds of tries: on a busy machine the
    # client's start and the relay's hop come out of that wait.
    answered(p, "Confirm", 20)
    p.stop()
    r = run("release", ["-6", "-r"])
    if r.finish(20) != 0 or not any(l.startswith("XMT: Release on") for l in r.lines("err")):
        raise AssertionError("dhclient -6 -r released nothing:\n" + r.transcript())
    p = run("settings", ["-6", "-S"])
    answered(p, "Info-Request", 20)
    p.stop()


def dhcpcd6(lab, ns, iface):
    """dhcpcd in DHCPv6 mode alone, asking for an address without a router
    (noipv6rs, ia_na) with a DUID-LL, an FQDN and a vendor class: a lease and
    one renewal, then SIGTERM, on which it releases the lease ("release").
    Its state goes to memory-backed file systems over /run and
    /var/lib/dhcpcd in the mount namespace "ip netns exec" makes for it."""
    conf = lab.path("dhcpcd6.conf")
    with open(conf, "w") as f:
        f.write("noipv6rs\nipv6only\nia_na 1\nrelease\nduid ll\nhostname %s\nfqdn both\n"
                "vendclass %d %s\noption dhcp6_name_servers, dhcp6_domain_search\n"
                % ((DHCPCD_FQDN,) + DHCPCD_VENDOR))
    p = lab.start("dhcpcd -6", ns, over_tmpfs(("/run", "/var/lib/dhcpcd"), [
        "dhcpcd", "-f", conf, "-6", "-B", "-d", "-c", "/bin/true", iface]))
    p.wait_line(r"executing: /bin/true RENEW6", 30, "err")
    # A SIGTERM is now and then not acted on (seen twice, dhcpcd renewing
    # on as if none came, right after the renewal's script): it is sent
    # again, up to three times.
    rc = None
    for _ in range(3):
        p.signal(signal.SIGTERM)
        try:
            rc = p.finish(10)
            break
        except subprocess.TimeoutExpired:
            continue
    if rc != 0 or not any("RELEASE6" in l for l in p.lines("err")):
        raise AssertionError("dhcpcd released nothing:\n" + p.transcript())


def udhcpc(lab, ns, iface):
    """busybox udhcpc: one DHCPv4 lease, no script, no file. Returns the
    process, which ends once it is bound."""
    return lab.start("udhcpc", ns, ["udhcpc", "-f", "-q", "-n", "-i", iface, "-s", "/bin/true",
                                    "-t", "5", "-T", "2", "-x", "hostname:velm-udhcpc6lab"])


def start_receiver(lab, ns, name, port):
    r = lab.start(name, ns, [RECEIVER, "-j", "-t", "300", "-l", "127.0.0.1:%d" % port])
    r.wait_line(r"listening on", 10, "err")
    return r


def start_agent(lab, ns, name, args):
    """An agent in the foreground, verbose, on a terminal; returns once its
    loop answers the console, which it reads only after the capture is
    open."""
    a = lab.start(name, ns, [AGENT, "-v"] + args, stdin=True, terminal=True)
    a.write("s\n")
    a.wait_line(r"statistics: processed 0 frames$", 10)
    return a


def admitted(d, with_v6):
    """Whether an agent's filter admits a frame tshark decoded: DHCPv4
    always, DHCPv6 only with -6."""
    return d["family"] == 4 or (with_v6 and d["family"] == 6)


def forwarded(d, with_v6):
    """Whether the agent forwards the frame: a DHCPv4 message with a
    parameter request list, or with -6 a client's DHCPv6 message with an
    Option Request Option."""
    if d["family"] == 4:
        return d["prl"] is not None
    return with_v6 and d["family"] == 6 and d["type"] in CLIENT6 and d["oro"] is not None


def expected6(d):
    """What the agent and the receiver make of a DHCPv6 frame tshark decoded:
    the client's link-layer address from the Client Link-Layer Address
    option of the relay nearest the client, else from a DUID-LLT or DUID-LL
    of Ethernet, else the frame's source when nothing relayed it (else
    zeros); the link-address of the relay nearest the client (None: not
    relayed); and that relay's interface-id and remote-id (None: not
    relayed)."""
    nearest = d["relays"][-1] if d["relays"] else None
    source = ((nearest and nearest["client_ll"]) or d["duid_ll"]
              or (None if nearest else d["eth_src"]) or "00:00:00:00:00:00")
    agent = nearest and {"interface_id": nearest["interface_id"],
                         "remote_id": nearest["remote_id"]}
    return {"source_address": source, "relay_address": nearest and nearest["link"],
            "relay_agent": agent}


def settle(path, agent, timeout=10):
    """Waits, at most timeout seconds, until the capture file has stopped
    growing and the agent has counted as many frames (it admits every frame
    the capture holds). Checks nothing itself: the comparisons after the
    stop show any difference."""
    deadline = time.monotonic() + timeout
    last = -1
    while time.monotonic() < deadline:
        n = len(read_pcap(path)[1])
        counts = [int(m.group(1)) for m in map(STATS.match, agent.lines()) if m]
        if n > 0 and n == last and counts[-1:] == [n]:
            return
        last = n
        agent.write("s\n")
        time.sleep(0.25)


def closing_line(frames, servers):
    """The agent's closing line for frames counted, of which servers were
    DHCPv6 server messages (counted apart only with -6); none of its
    reports is lost, and no relay chain runs too deep here."""
    return "velm-dhcp-profiler-agent terminating, processed %d frames%s" % (
        frames, ", %d DHCPv6 server messages" % servers if servers else "")


def show(name, decoded, reports, lines):
    """Writes what was seen to standard error, for the test log."""
    sys.stderr.write("\n  %s: %d frames (%s), %d reports\n" % (
        name, len(decoded),
        " ".join("%d:%s" % (d["family"], CLIENT6.get(d["type"]) or SERVER6_TYPES.get(d["type"])
                            if d["family"] == 6 else d["type"]) for d in decoded),
        len(reports)))
    for l in lines:
        sys.stderr.write("    %s\n" % l)
    for r in reports:
        sys.stderr.write("    %s\n" % json.dumps(r, separators=(",", ":")))


class DHCPv6Clients(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require(TOOLS + ("dhcpd", "tshark"), (AGENT, RECEIVER))

    def test_real_dhcpv6_clients_are_reported_with_6_and_only_dhcpv4_without(self):
        """dhclient -6 and dhcpcd -6 on the server's link, udhcpc among
        them; an agent with -6 and one without."""
        def scenario(lab):
            srv, cli = lab.netns("srv"), lab.netns("cli")
            for ns in (srv, cli):
                quiet_ipv6(ns)
            s_if, c_if = lab.veth(srv, cli, "s", "c")
            link_local(srv, s_if)
            link_local(cli, c_if)
            start_servers(lab, srv, s_if)

            def clients():
                # udhcpc's exchange falls between dhclient's Solicit and its Request.
                v4 = []
                dhclient6(lab, cli, c_if, lambda: v4.append(udhcpc(lab, cli, c_if)))
                if v4[0].finish(40) != 0 or not re.search(r"lease of \S+ obtained",
                                                          "\n".join(v4[0].lines("err"))):
                    raise AssertionError("udhcpc got no lease:\n" + v4[0].transcript())
                dhcpcd6(lab, cli, c_if)

            decoded = self.run_agents(lab, srv, s_if, clients, (True, False))
            self.check_traffic(decoded, relayed=False)
        run_in_lab(self, scenario)

    def test_relayed_dhcpv6_messages(self):
        """A relay namespace between client and server, where dnsmasq relays
        DHCPv6 (adding the client's link-layer address, option 79): the agent
        with -6 on the server's link sees Relay-forward messages and reports
        the client's message inside each, with the relay's link-address."""
        def scenario(lab):
            srv, rel, cli = lab.netns("srv"), lab.netns("rel"), lab.netns("cli")
            for ns in (srv, rel, cli):
                quiet_ipv6(ns)
            s_if, r_s = lab.veth(srv, rel, "s", "r")
            r_c, c_if = lab.veth(rel, cli, "q", "c")
            for ns, iface in ((srv, s_if), (rel, r_s), (rel, r_c), (cli, c_if)):
                link_local(ns, iface)
            ip("-n", srv, "-6", "addr", "add", SERVER6 + "/64", "dev", s_if, "nodad")
            ip("-n", srv, "-6", "route", "add", RELAYED6, "via", RELAY6_UP)
            ip("-n", rel, "-6", "addr", "add", RELAY6_UP + "/64", "dev", r_s, "nodad")
            ip("-n", rel, "-6", "addr", "add", RELAY6 + "/64", "dev", r_c, "nodad")
            subprocess.run(["ip", "netns", "exec", rel, "sysctl", "-q", "-w",
                            "net.ipv6.conf.all.forwarding=1"], check=True, timeout=10)
            start_dhcpd6(lab, srv, s_if)
            start_dnsmasq(lab, rel, "relay", ["--interface=" + r_c, "--interface=" + r_s,
                                              "--dhcp-relay=%s,%s" % (RELAY6, SERVER6)])
            decoded = self.run_agents(lab, srv, s_if,
                                      lambda: dhclient6(lab, cli, c_if, lambda: None), (True,))
            self.check_traffic(decoded, relayed=True)
        run_in_lab(self, scenario)

    def run_agents(self, lab, ns, iface, clients, families):
        """Agents on iface in ns, one for each entry of families (True: with
        -6), each with a receiver of its own, and tcpdump on the same link,
        around clients(); then every comparison with what tshark decodes.
        Returns tshark's frames."""
        tcpdump, path = start_tcpdump(lab, ns, iface, CAPTURE)
        runs = []
        for i, with_v6 in enumerate(families):
            port = PORT + i
            name = "agent -6" if with_v6 else "agent"
            rx = start_receiver(lab, ns, "receiver of the " + name, port)
            agent = start_agent(lab, ns, name, (["-6"] if with_v6 else []) +
                                ["-i", iface, "-s", "127.0.0.1:%d" % port])
            runs.append((agent, rx, port, with_v6))

        clients()

        settle(path, runs[0][0])
        stop(tcpdump)
        for agent, _, _, _ in runs:
            agent.write("q\n")
            self.assertEqual(agent.finish(10), 0, "%s: exit status" % agent.name)
        results = []
        for agent, rx, port, with_v6 in runs:
            reports, closing = stop_receiver(ns, rx, port)
            self.assertEqual(reports[-1]["status"], "bad header")   # the closing datagram
            results.append((agent, reports[:-1], closing, with_v6))

        _, frames = read_pcap(path)
        decoded = tshark_decode(path)
        self.assertEqual(len(decoded), len(frames))
        for agent, reports, closing, with_v6 in results:
            show(agent.name, decoded, reports, [l for l in agent.lines() if "raw" in l])
        for agent, reports, closing, with_v6 in results:
            wanted = [(f, d) for f, d in zip(frames, decoded) if forwarded(d, with_v6)]
            with self.subTest(agent=agent.name, what="frames counted"):
                done = [l for l in agent.lines() if DONE.match(l)]
                servers = sum(d["family"] == 6 and d["type"] in SERVER6_TYPES for d in decoded)
                self.assertEqual(done, [closing_line(
                    sum(admitted(d, with_v6) for d in decoded), servers if with_v6 else 0)],
                    "the frames its filter admits and the DHCPv6 server messages among them")
            with self.subTest(agent=agent.name, what="verbose lines"):
                self.check_lines(decoded, agent.lines(), with_v6)
            with self.subTest(agent=agent.name, what="reports"):
                self.assertEqual(closing, "velm-report-receiver: %d good, 1 rejected" % len(wanted))
                if not with_v6:
                    self.assertEqual(len(reports), len(wanted))
                    self.assertNotIn(6, [r.get("family") for r in reports],
                                     "a DHCPv6 report without -6")
                self.check_reports(wanted, reports)
        return decoded

    def check_traffic(self, decoded, relayed):
        """The clients did what the test is about: each DHCPv6 client sent
        Solicit, Request, Renew and Release (dhclient Confirm and
        Information-request too) with its own DUID (a DUID-LLT from
        dhclient, a DUID-LL from dhcpcd), the server answered each, every
        message on the link was relayed once by the relay or not at all, and
        the DHCPv4 exchange took place beside them; dhcpcd's Release, without
        an Option Request Option, is a client message that is not
        forwarded."""
        v6 = [d for d in decoded if d["family"] == 6]
        duids = {d["duid_type"]: d["duid"] for d in v6 if d["type"] in CLIENT6}
        self.assertEqual(sorted(duids), [1] if relayed else [1, 3], "DUID types")
        self.assertEqual(duids[1], DHCLIENT_DUID.hex(), "dhclient's DUID, from its lease file")
        # Each client's messages, each followed by the server's answer.
        exchanges = {1: (1, 2, 3, 7, 5, 7, 4, 7, 8, 7, 11, 7), 3: (1, 2, 3, 7, 5, 7, 8, 7)}
        for duid_type, duid in duids.items():
            with self.subTest(duid_type=duid_type):
                types = [d["type"] for d in v6 if d["duid"] == duid]
                want = iter(types)
                self.assertTrue(all(t in want for t in exchanges[duid_type]),
                                "not %s in order in %s" % (exchanges[duid_type], types))
        self.assertEqual({tuple(h["link"] for h in d["relays"]) for d in v6},
                         {(RELAY6,)} if relayed else {()}, "relays' link-addresses")
        if not relayed:
            # dhcpcd's Release carries no Option Request Option: a client
            # message that is not forwarded.
            self.assertIn((3, 8, None), [(d["duid_type"], d["type"], d["oro"]) for d in v6])
            types4 = [d["type"] for d in decoded if d["family"] == 4]
            want = iter(types4)
            self.assertTrue(all(t in want for t in (1, 2, 3, 5)),
                            "no DHCPv4 exchange in %s" % types4)

    def check_reports(self, wanted, reports):
        """One report for each frame that should be forwarded, in order,
        each showing what tshark decodes from that frame."""
        self.assertEqual([(r.get("family"), r.get("message_type")) for r in reports],
                         [(d["family"], d["type"]) for _, d in wanted],
                         "reports against the frames that carry a request list")
        for i, (r, (f, d)) in enumerate(zip(reports, wanted)):
            with self.subTest(report=i, family=d["family"], type=d["type"]):
                self.assertEqual(r["status"], "ok")
                self.assertEqual(r["length"], min(len(f), SNAPLEN) + 8)
                self.assertEqual(r["link"], "ethernet")
                self.assertEqual(r["options"], d["options"])
                source = d["chaddr"] if d["family"] == 4 else expected6(d)["source_address"]
                self.assertEqual(r["mac_local"], bool(int(source[:2], 16) & 2)
                                 and source != "00:00:00:00:00:00")
                if d["family"] == 4:
                    self.assertEqual(r["request_list"], d["prl"])
                    self.assertEqual(r["fingerprint"], fingerprint(d["prl"]))
                    self.assertEqual(r["source_address"], d["chaddr"])
                    self.assertEqual(r["relay_address"], d["giaddr"])
                    for key in ("duid_type", "enterprise"):
                        self.assertIsNone(r[key], key)
                    continue
                self.assertEqual(r["request_list"], d["oro"])
                self.assertEqual(r["fingerprint"], fingerprint(d["oro"]))
                self.assertEqual(r["client_id"], d["duid"])
                self.assertEqual(r["duid_type"], d["duid_type"])
                self.assertEqual(r["enterprise"], d["enterprise"])
                self.assertEqual(r["vendor_class"], d["vendor_class"])
                # The receiver writes the name without its final dot.
                self.assertEqual(r["fqdn"], d["fqdn"] and d["fqdn"].removesuffix("."))
                if d["duid_type"] == 3:   # dhcpcd's messages: what it was told to send
                    self.assertEqual((r["enterprise"], r["vendor_class"]), DHCPCD_VENDOR)
                    self.assertEqual(r["fqdn"], DHCPCD_FQDN)
                self.assertIsNone(r["hostname"])
                self.assertEqual(r["requested_address"], d["ia_address"])
                e = expected6(d)
                self.assertEqual(r["source_address"], e["source_address"])
                self.assertEqual(r["relay_address"], e["relay_address"])
                self.assertEqual(r["relay_agent"], e["relay_agent"])
                self.assertEqual(r["vlan"], [])

    def check_lines(self, decoded, lines, with_v6):
        """The agent's verbose lines, in the order of the frames: a "raw:"
        line for every DHCPv4 frame (its request list, if any) and, with -6,
        a "raw6:" line for every DHCPv6 frame it forwards (the ORO codes);
        none for a DHCPv6 frame it does not forward."""
        shown = []
        for l in lines:
            for family, rx in ((4, LINE4), (6, LINE6)):
                m = rx.match(l)
                if m:
                    shown.append((family,) + m.groups())
        want = []
        for d in decoded:
            if d["family"] == 4:
                want.append((4, d["chaddr"], d["giaddr"], fingerprint(d["prl"])))
            elif forwarded(d, with_v6):
                e = expected6(d)
                want.append((6, e["source_address"], e["relay_address"] or "::",
                             fingerprint(d["oro"])))
        self.assertEqual([s[0] for s in shown], [w[0] for w in want],
                         "the families of the verbose lines against the frames")
        for i, (got, w) in enumerate(zip(shown, want)):
            with self.subTest(line=i):
                self.assertEqual(got, w)

if __name__ == "__main__":
    unittest.main(verbosity=2)
