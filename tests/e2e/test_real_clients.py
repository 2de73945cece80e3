#!/usr/bin/env python3
"""The agent and the report receiver on traffic that real DHCP software makes.

Each test builds its own lab: a server namespace with dnsmasq, a client
namespace where udhcpc (busybox), dhclient (ISC) or dhcpcd gets a lease over a
veth pair, each told to send a host name, vendor class, client identifier,
FQDN and requested address where it lets itself be told, and the agent
capturing that exchange next to tcpdump, which captures the same frames with
the agent's own filter. The receiver takes the agent's
reports on the loopback interface of the agent's namespace. The agent sits
on the server's veth, on "any", on an 802.1Q-tagged mirror of the link, on
the server's side of a DHCP relay, and detached.

What is checked, frame for frame, against what tcpdump decodes:
  - the agent counts every frame that the filter admits;
  - its verbose line shows the frame's client hardware address, relay
    address and parameter request list;
  - exactly the frames that carry a parameter request list are sent: a
    second tcpdump on the loopback interface sees one datagram for each,
    carrying the frame byte for byte with the right length and keyed
    checksum, and the receiver checks each one good and shows the same
    fields, with the option order, requested address and VLAN ids tcpdump
    decodes and the options the client was told to send.

Needs root. Traffic stays inside the lab's namespaces.
"""
import json
import os
import re
import signal
import struct
import subprocess
import sys
import time
import unittest

from lab import (AGENT, DEFAULT_PASSWORD, RECEIVER, TOOLS, VERSION, become_subreaper, crc32p,
                 fingerprint, ip, Lab, over_tmpfs, read_pcap, require, tcpdump_decode, udp_payloads,
                 wait_until)

FILTER = "port bootpc or bootps"   # the agent's capture filter
SNAPLEN = 980                      # the agent's snapshot length
VLAN_ID = 7
DEFAULT_PORT = 20001               # of the agent's -s and the receiver's -l
LINE = re.compile(r"^\d\d-\d\d-\d{4} \d\d:\d\d:\d\d\.\d{3}: source address: ([0-9A-F:]{17}), "
                  r"relay address: (\d+\.\d+\.\d+\.\d+), raw: (.*)$")
STATS = re.compile(r"^velm-dhcp-profiler-agent statistics: processed (\d+) frames(?:, .*)?$")
DONE = re.compile(r"^velm-dhcp-profiler-agent terminating, processed (\d+) frames$")


# --- the DHCP clients --------------------------------------------------------

# What each client is told to send besides its request list, where it lets
# itself be told: host name (12), vendor class (60), client identifier (61),
# FQDN (81) and, in its DISCOVER, a requested address (50; the REQUEST asks
# for the offered one whatever this says). The keys are the receiver's.
SENT = {
    "udhcpc": {"hostname": "velm-udhcpc", "vendor_class": "velm-vendor-udhcpc",
               "client_id": "00" + b"velm-udhcpc-id".hex(), "fqdn": "velm-udhcpc.example",
               "requested_address": "198.18.0.33"},
    "dhclient": {"hostname": "velm-dhclient", "vendor_class": "velm-vendor-dhclient",
                 "client_id": b"velm-dhclient-id".hex(), "fqdn": "velm-dhclient.example"},
    # dhcpcd sends its host name in the FQDN option alone (RFC 4702, 3.1).
    "dhcpcd": {"hostname": None, "vendor_class": "velm-vendor-dhcpcd",
               "client_id": "00" + b"velm-dhcpcd-id".hex(), "fqdn": "velm-dhcpcd.example",
               "requested_address": "198.18.0.35"},
}


def run_udhcpc(lab, ns, iface):
    """One lease with busybox udhcpc, which then quits (-q). The script is
    /bin/true, so nothing is configured and no file is written."""
    sent = SENT["udhcpc"]
    p = lab.start("udhcpc", ns, ["udhcpc", "-f", "-q", "-n", "-i", iface, "-s", "/bin/true",
                                 "-t", "5", "-T", "2",
                                 "-x", "hostname:" + sent["hostname"], "-V", sent["vendor_class"],
                                 "-x", "0x3d:" + sent["client_id"], "-F", sent["fqdn"],
                                 "-r", sent["requested_address"]])
    rc = p.finish(40)
    text = "\n".join(p.lines() + p.lines("err"))
    if rc != 0 or not re.search(r"lease of \S+ obtained", text):
        raise AssertionError("udhcpc got no lease (status %s):\n%s" % (rc, text))


def run_dhclient(lab, ns, iface):
    """One lease with ISC dhclient in the foreground, ended once bound. Its
    script is /bin/true, its lease and pid files are in the lab, and its
    configuration is Debian's with the lab's host name and the options of
    SENT."""
    sent = SENT["dhclient"]
    with open("/etc/dhcp/dhclient.conf") as f:
        conf = re.sub(r"(?m)^send host-name = gethostname\(\);$", "", f.read())
    conf += ('\nsend host-name "%s";\nsend vendor-class-identifier "%s";\n'
             'send dhcp-client-identifier "%s";\nsend fqdn.fqdn "%s.";\n'
             'send fqdn.encoded on;\nsend fqdn.server-update on;\n'
             % (sent["hostname"], sent["vendor_class"], bytes.fromhex(sent["client_id"]).decode(),
                sent["fqdn"]))
    with open(lab.path("dhclient.conf"), "w") as f:
        f.write(conf)
    p = lab.start("dhclient", ns, ["dhclient", "-4", "-d", "-1", "-v", "-sf", "/bin/true",
                                   "-cf", lab.path("dhclient.conf"),
                                   "-lf", lab.path("dhclient.leases"),
                                   "-pf", lab.path("dhclient.pid"), iface])
    p.wait_line(r"^bound to ", 40, "err")
    p.stop()


def run_dhcpcd(lab, ns, iface):
    """One lease with dhcpcd, IPv4 only, in the foreground, ended once bound
    (-1). Its script is /bin/true and it reads no configuration file. Its
    state (DUID, leases, pid file, control socket) goes to memory-backed file
    systems mounted over /run and its folder in /var/lib, in the mount
    namespace that "ip netns exec" makes for it, so nothing of it is left on
    the machine."""
    sent = SENT["dhcpcd"]
    args = ["dhcpcd", "-f", "/dev/null", "-4", "-B", "-1", "-d", "-c", "/bin/true",
            "--noipv4ll", "-t", "30", "-h", sent["fqdn"], "-F", "both", "-i", sent["vendor_class"],
            "-I", bytes.fromhex(sent["client_id"])[1:].decode(), "-r", sent["requested_address"],
            iface]
    p = lab.start("dhcpcd", ns, over_tmpfs(("/run", "/var/lib/dhcpcd"), args))
    rc = p.finish(40)
    text = "\n".join(p.lines() + p.lines("err"))
    if rc != 0 or not re.search(r"leased \S+ for", text):
        raise AssertionError("dhcpcd got no lease (status %s):\n%s" % (rc, text))


CLIENTS = {"udhcpc": run_udhcpc, "dhclient": run_dhclient, "dhcpcd": run_dhcpcd}


# --- the lab's parts ----------------------------------------------------------

def start_dnsmasq(lab, ns, name, args):
    """dnsmasq in the foreground, DNS off, its lease and pid files in the lab;
    returns once its DHCP socket is ready."""
    d = lab.start(name, ns, [
        "dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--port=0",
        "--bind-interfaces", "--log-facility=-", "--user=root", "--group=root",
        "--dhcp-leasefile=" + lab.path(name + ".leases"),
        "--pid-file=" + lab.path(name + ".pid")] + args)
    d.wait_line(r"DHCP, sockets bound|DHCP relay", 10, "err")
    return d


def client_and_server(lab):
    """Server and client namespaces joined by a veth pair; dnsmasq serves the
    server's end. Returns (server ns, client ns, server if, client if)."""
    srv, cli = lab.netns("srv"), lab.netns("cli")
    s_if, c_if = lab.veth(srv, cli, "s", "c")
    ip("-n", srv, "addr", "add", "198.18.0.1/24", "dev", s_if)
    start_dnsmasq(lab, srv, "dnsmasq", ["--interface=" + s_if, "--no-ping",
                                        "--dhcp-range=198.18.0.10,198.18.0.50,255.255.255.0,1h"])
    return srv, cli, s_if, c_if


def start_tcpdump(lab, ns, iface, expression=FILTER, name="capture.pcap"):
    """tcpdump writing what iface carries into a file of the lab, by default
    with the agent's own filter; returns once it captures."""
    path = lab.path(name)
    args = ["tcpdump", "-i", iface, "-Z", "root", "-U", "--immediate-mode", "-w", path]
    if iface == "any":
        args += ["-y", "LINUX_SLL"]   # what libpcap gives the agent on "any"
    p = lab.start("tcpdump " + name, ns, args + [expression])
    p.wait_line(r"listening on", 10, "err")
    return p, path


def stop(proc):
    proc.signal(signal.SIGINT)
    proc.finish(10)


def start_receiver(lab, ns, args):
    r = lab.start("receiver", ns, [RECEIVER, "-j", "-t", "300"] + args)
    r.wait_line(r"listening on", 10, "err")
    return r


def start_agent(lab, ns, args):
    """The agent in the foreground, verbose, its output on a terminal as for
    an operator. Returns once its loop answers the console, which it reads
    only after the capture is open."""
    a = lab.start("agent", ns, [AGENT, "-v"] + args, stdin=True, terminal=True)
    a.write("s\n")
    a.wait_line(r"statistics: processed 0 frames$", 10)
    return a


def agent_count(agent):
    counts = [int(m.group(1)) for m in map(STATS.match, agent.lines()) if m]
    return counts[-1] if counts else None


def settle(path, agent=None, timeout=10):
    """Waits, at most timeout seconds, until the capture file has stopped
    growing and the agent (if given) has counted as many frames. Checks
    nothing itself: the comparisons after the stop show any difference."""
    deadline = time.monotonic() + timeout
    last = -1
    while time.monotonic() < deadline:
        n = len(read_pcap(path)[1])
        if n > 0 and n == last and (agent is None or agent_count(agent) == n):
            return
        last = n
        if agent is not None:
            agent.write("s\n")
        time.sleep(0.25)


def stop_receiver(ns, receiver, port):
    """Sends a three-byte datagram behind the agent's reports and stops the
    receiver once it has shown it; returns its JSON objects before it and its
    closing line."""
    subprocess.run(["ip", "netns", "exec", ns, "python3", "-c",
                    "import socket; socket.socket(socket.AF_INET, socket.SOCK_DGRAM)"
                    ".sendto(b'end', ('127.0.0.1', %d))" % port], check=True, timeout=10)
    wait_until(lambda: any('"length":3,' in l for l in receiver.lines()), 10,
               "the receiver to show the closing datagram")
    receiver.signal(signal.SIGTERM)
    if receiver.finish(10) != 0:
        raise AssertionError("the receiver did not end with status 0")
    objects = [json.loads(l) for l in receiver.lines()]
    closing = receiver.lines("err")[-1]
    return objects, closing


def show(lab, decoded, reports):
    """Writes what was seen to standard error, for the test log."""
    sys.stderr.write("\n  %s: %d frames (%s), %d reports\n" % (
        lab.current, len(decoded), " ".join(d["type"] or "?" for d in decoded), len(reports)))
    for fp in sorted({r["fingerprint"] for r in reports}):
        sys.stderr.write("    fingerprint: %s\n" % fp)
    for r in reports[-1:]:
        sys.stderr.write("    last report: %s\n" % json.dumps(r, separators=(",", ":")))


class RealClients(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require(TOOLS, (AGENT, RECEIVER))

    def lab(self):
        lab = Lab()
        self.addCleanup(lab.close)
        return lab

    # --- checks -------------------------------------------------------------

    def check_exchange(self, decoded):
        """A whole DISCOVER, OFFER, REQUEST, ACK exchange took place."""
        types = [d["type"] for d in decoded]
        want = iter(types)
        self.assertTrue(all(t in want for t in ("Discover", "Offer", "Request", "ACK")),
                        "no whole exchange in %s" % types)

    def check_agent_lines(self, decoded, lines):
        """One verbose line per frame, and each line shows what tcpdump
        decodes from that frame."""
        shown = [m.groups() for m in map(LINE.match, lines) if m]
        self.assertEqual(len(shown), len(decoded), "verbose lines against frames")
        for i, (d, (source, relay, raw)) in enumerate(zip(decoded, shown)):
            with self.subTest(frame=i, type=d["type"]):
                self.assertEqual(source, d["chaddr"])
                self.assertEqual(relay, d["giaddr"])
                self.assertEqual(raw, fingerprint(d["prl"]))

    def check_reports(self, frames, decoded, reports, link, client):
        """Exactly the frames with a parameter request list arrived, in order,
        each checked good and showing that frame's fields: those tcpdump
        decodes, and the options the client was told to send (SENT)."""
        sent = SENT[client]
        wanted = [(f, d) for f, d in zip(frames, decoded) if d["prl"]]
        self.assertEqual(len(reports), len(wanted), "reports against frames with option 55")
        for i, (r, (f, d)) in enumerate(zip(reports, wanted)):
            with self.subTest(report=i, type=d["type"]):
                self.assertEqual(r["status"], "ok")
                self.assertEqual(r["length"], min(len(f), SNAPLEN) + 8)
                self.assertEqual(r["link"], link)
                self.assertEqual(r["source_address"], d["chaddr"])
                self.assertEqual(r["relay_address"], d["giaddr"])
                self.assertEqual(r["fingerprint"], fingerprint(d["prl"]))
                self.assertEqual(r["options"], d["options"])
                self.assertEqual(r["requested_address"], d["requested_ip"])
                if d["type"] == "Discover":
                    self.assertEqual(r["requested_address"], sent.get("requested_address"))
                for key in ("hostname", "vendor_class", "client_id", "fqdn"):
                    self.assertEqual(r[key], sent[key], key)
                self.assertIsNone(r["relay_agent"])   # neither dnsmasq nor the clients add one
                self.assertEqual(r["vlan"], d["vlans"])
                first = int(d["chaddr"][:2], 16)
                self.assertEqual(r["mac_local"], bool(first & 2) and d["chaddr"] != "00:00:00:00:00:00")

    def check_datagrams(self, frames, decoded, datagrams, password):
        """What crossed the loopback interface, read apart from the receiver:
        one datagram per frame with a parameter request list, carrying that
        frame byte for byte as tcpdump captured it, behind a header with its
        length and the checksum keyed with password."""
        wanted = [f[:SNAPLEN] for f, d in zip(frames, decoded) if d["prl"]]
        self.assertEqual(len(datagrams), len(wanted), "datagrams against frames with option 55")
        for i, (g, f) in enumerate(zip(datagrams, wanted)):
            with self.subTest(datagram=i):
                self.assertEqual(g[:2], b"\x01\x05")
                self.assertEqual(struct.unpack("!H", g[2:4])[0], len(f))
                self.assertEqual(g[8:], f)
                self.assertEqual(struct.unpack("!I", g[4:8])[0],
                                 crc32p(g[:4] + bytes(4) + g[8:], password))

    def run_foreground(self, lab, ns, capture_if, link, run_client, port=None, password=None):
        """The agent in the foreground on capture_if (no -i for "any") with
        the receiver, both in ns, around one client exchange; then every
        comparison. Without port and password both programs use their
        defaults."""
        agent_args = [] if capture_if == "any" else ["-i", capture_if]
        receiver_args = []
        if port:
            agent_args += ["-s", "127.0.0.1:%d" % port]
            receiver_args += ["-l", "127.0.0.1:%d" % port]
        if password:
            agent_args += ["-p", password]
            receiver_args += ["-p", password]
        port, password = port or DEFAULT_PORT, password or DEFAULT_PASSWORD

        receiver = start_receiver(lab, ns, receiver_args)
        tcpdump, path = start_tcpdump(lab, ns, capture_if)
        wire, wire_path = start_tcpdump(lab, ns, "lo", "udp port %d" % port, "reports.pcap")
        agent = start_agent(lab, ns, agent_args)
        run_client()
        settle(path, agent)
        stop(tcpdump)
        agent.write("q\n")
        self.assertEqual(agent.finish(10), 0, "the agent's exit status")
        reports, closing = stop_receiver(ns, receiver, port)
        stop(wire)

        linktype, frames = read_pcap(path)
        decoded = tcpdump_decode(path)
        self.assertEqual(len(decoded), len(frames))
        self.check_exchange(decoded)
        done = [int(m.group(1)) for m in map(DONE.match, agent.lines()) if m]
        self.assertEqual(done, [len(frames)], "frames the agent counted against the capture")
        self.check_agent_lines(decoded, agent.lines())
        datagrams = udp_payloads(wire_path)
        self.assertEqual(datagrams[-1:], [b"end"])   # the closing datagram
        self.check_datagrams(frames, decoded, datagrams[:-1], password)
        self.assertEqual(reports[-1]["status"], "bad header")
        self.check_reports(frames, decoded, reports[:-1], link, lab.client)
        good = sum(1 for d in decoded if d["prl"])
        self.assertEqual(closing, "velm-report-receiver: %d good, 1 rejected" % good)
        show(lab, decoded, reports[:-1])
        return linktype, frames, decoded

    def each_client(self, scenario):
        for name, run_client in CLIENTS.items():
            with self.subTest(client=name):
                lab = self.lab()
                lab.current = "%s, %s" % (self._testMethodName, name)
                lab.client = name
                try:
                    scenario(lab, name, run_client)
                except BaseException:
                    print("\n" + lab.transcripts())
                    raise

    # --- scenarios ----------------------------------------------------------

    def test_agent_on_the_ethernet_side_of_a_veth(self):
        """Agent, receiver and dnsmasq in the server namespace; the agent
        captures on the veth's end there. Server address and password are
        the defaults on both sides."""
        def scenario(lab, name, run_client):
            srv, cli, s_if, c_if = client_and_server(lab)
            linktype, _, _ = self.run_foreground(
                lab, srv, s_if, "ethernet", lambda: run_client(lab, cli, c_if))
            self.assertEqual(linktype, 1)   # Ethernet
        self.each_client(scenario)

    def test_agent_on_any_inside_a_namespace(self):
        """The agent on its default interface "any" in the server namespace,
        where frames come in Linux cooked capture."""
        def scenario(lab, name, run_client):
            srv, cli, s_if, c_if = client_and_server(lab)
            linktype, _, _ = self.run_foreground(
                lab, srv, "any", "linux-cooked", lambda: run_client(lab, cli, c_if),
                port=24567, password="any-pw")
            self.assertEqual(linktype, 113)   # Linux cooked capture v1
        self.each_client(scenario)

    def test_agent_on_a_vlan_tagged_mirror_of_the_link(self):
        """The exchange on the veth is mirrored, both directions, with an
        802.1Q tag out of a second veth into a monitor namespace, where the
        agent captures the tagged frames."""
        def scenario(lab, name, run_client):
            srv, cli, s_if, c_if = client_and_server(lab)
            mon = lab.netns("mon")
            m_out, m_in = lab.veth(srv, mon, "m", "n")
            mirror = lab.start("mirror", srv, [
                "python3", os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                        "vlan_mirror.py"), s_if, m_out, str(VLAN_ID), "300"])
            mirror.wait_line(r"^mirroring$", 10)
            _, frames, decoded = self.run_foreground(
                lab, mon, m_in, "ethernet", lambda: run_client(lab, cli, c_if), port=24568)
            for i, (f, d) in enumerate(zip(frames, decoded)):
                with self.subTest(frame=i):
                    self.assertEqual(f[12:16], bytes([0x81, 0x00, 0x00, VLAN_ID]))
                    self.assertEqual(d["vlans"], [VLAN_ID])
        self.each_client(scenario)

    def test_agent_behind_a_dhcp_relay(self):
        """A relay namespace between client and server, where dnsmasq relays
        the client's broadcasts: the frames on the server's link carry the
        relay's address, and the agent captures there."""
        relay_address = "198.18.1.1"

        def scenario(lab, name, run_client):
            srv, rel, cli = lab.netns("srv"), lab.netns("rel"), lab.netns("cli")
            s_if, r_s = lab.veth(srv, rel, "s", "r")
            r_c, c_if = lab.veth(rel, cli, "q", "c")
            ip("-n", srv, "addr", "add", "198.18.0.1/24", "dev", s_if)
            ip("-n", srv, "route", "add", "198.18.1.0/24", "via", "198.18.0.2")
            ip("-n", rel, "addr", "add", "198.18.0.2/24", "dev", r_s)
            ip("-n", rel, "addr", "add", relay_address + "/24", "dev", r_c)
            start_dnsmasq(lab, srv, "dnsmasq", ["--interface=" + s_if, "--no-ping",
                                                "--dhcp-range=198.18.1.10,198.18.1.50,255.255.255.0,1h"])
            start_dnsmasq(lab, rel, "relay", ["--interface=" + r_c, "--interface=" + r_s,
                                              "--dhcp-relay=%s,198.18.0.1" % relay_address])
            _, _, decoded = self.run_foreground(
                lab, srv, s_if, "ethernet", lambda: run_client(lab, cli, c_if),
                password="relay-pw")
            self.assertEqual({d["giaddr"] for d in decoded}, {relay_address})
        self.each_client(scenario)

    def test_detached_agent_stopped_by_a_signal(self):
        """The agent detaches with -d and keeps forwarding without a console
        until SIGTERM ends it. Passwords are wiped from both process lists."""
        become_subreaper()
        password, port = "detached-pw-%d" % os.getpid(), 24569

        def scenario(lab, name, run_client):
            srv, cli, s_if, c_if = client_and_server(lab)
            receiver = start_receiver(lab, srv, ["-p", password, "-l", "127.0.0.1:%d" % port])
            tcpdump, path = start_tcpdump(lab, srv, s_if)
            wire, wire_path = start_tcpdump(lab, srv, "lo", "udp port %d" % port, "reports.pcap")
            args = [AGENT, "-d", "-v", "-i", s_if, "-p", password, "-s", "127.0.0.1:%d" % port]
            parent = lab.start("agent", srv, args, terminal=True)
            self.assertEqual(parent.finish(10), 0, "the agent's foreground process")
            self.assertEqual(parent.lines(), [
                "DHCP profiler agent for VELM, version " + VERSION,
                "Captures DHCP requests and forwards their fingerprints to a VELM server."])
            pid = wait_until(lambda: detached_agent(args), 10, "the detached agent")
            lab.pids.append(pid)
            wait_until(lambda: capture_and_socket_open(pid), 10, "the detached agent's capture")
            for who in (pid, receiver.popen.pid):
                self.assertNotIn(password.encode(), cmdline(who))

            run_client(lab, cli, c_if)
            settle(path)
            stop(tcpdump)
            _, frames = read_pcap(path)
            decoded = tcpdump_decode(path)
            good = sum(1 for d in decoded if d["prl"])
            wait_until(lambda: len(receiver.lines()) >= good, 10, "%d reports" % good)
            os.kill(pid, signal.SIGTERM)
            _, status = os.waitpid(pid, 0)
            lab.pids.remove(pid)
            self.assertTrue(os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGTERM,
                            "the agent's end: status %#x" % status)
            reports, closing = stop_receiver(srv, receiver, port)
            stop(wire)

            self.check_exchange(decoded)
            datagrams = udp_payloads(wire_path)
            self.assertEqual(datagrams[-1:], [b"end"])
            self.check_datagrams(frames, decoded, datagrams[:-1], password)
            self.assertEqual(reports[-1]["status"], "bad header")
            self.check_reports(frames, decoded, reports[:-1], "ethernet", name)
            self.assertEqual(closing, "velm-report-receiver: %d good, 1 rejected" % good)
            show(lab, decoded, reports[:-1])
        self.each_client(scenario)


def cmdline(pid):
    with open("/proc/%d/cmdline" % pid, "rb") as f:
        return f.read()


def detached_agent(args):
    """The pid of the child of ours whose command line is args, the password
    wiped; None while there is none."""
    want = [a if a != args[args.index("-p") + 1] else "x" * len(a) for a in args]
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            if ppid != os.getpid():
                continue
            if cmdline(int(entry)).split(b"\0")[:-1] == [a.encode() for a in want]:
                return int(entry)
        except (OSError, IndexError, ValueError):
            continue
    return None


def capture_and_socket_open(pid):
    """Whether the process holds its packet socket and one more socket: the
    agent makes its report socket only after the capture is open and
    filtered."""
    with open("/proc/%d/net/packet" % pid) as f:
        packet = {line.split()[8] for line in f.readlines()[1:]}
    sockets = set()
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            m = re.match(r"socket:\[(\d+)\]$", os.readlink("/proc/%d/fd/%s" % (pid, fd)))
        except OSError:
            continue
        if m:
            sockets.add(m.group(1))
    return bool(sockets & packet) and bool(sockets - packet)


if __name__ == "__main__":
    unittest.main(verbosity=2)
