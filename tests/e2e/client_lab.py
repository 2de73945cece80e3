"""The lab the tests of real clients on one bridge share: a server namespace
whose bridge joins one host namespace a client, dnsmasq and ISC dhcpd -6
serving on the bridge, and an agent with -6 capturing it for a receiver with
-j on the server namespace's 127.0.0.1.

Everything is made through the given Lab, so Lab.close() tears it down.
"""
import json
import subprocess

from lab import ip, link_local, quiet_ipv6
from test_dhcpv6_clients import CAPTURE, start_servers
from test_real_clients import (settle, start_agent, start_receiver, start_tcpdump, stop,
                               stop_receiver)


class BridgeLab:
    """The namespaces, interfaces and processes of one run: srv and bridge,
    hosts and ifaces (by the names given), then receiver, agent, tcpdump and
    capture once start() has run."""

    def __init__(self, lab, names, netns_name=lambda name: name, addresses=None):
        """A server namespace with a bridge (no multicast snooping, so
        DHCPv6's multicast reaches every port) and a host namespace a name,
        netns_name(name) its role, joined to the bridge by a veth pair; the
        host ends take the link-layer address addresses gives them, if any.
        Returns once every end has its link-local address."""
        self.lab = lab
        self.srv = lab.netns("srv")
        self.hosts = {name: lab.netns(netns_name(name)) for name in names}
        for ns in [self.srv] + list(self.hosts.values()):
            quiet_ipv6(ns)
        self.bridge = lab.ifname("br")
        ip("-n", self.srv, "link", "add", self.bridge, "type", "bridge", "mcast_snooping", "0")
        ip("-n", self.srv, "link", "set", self.bridge, "up")
        self.ifaces = {}
        for i, (name, ns) in enumerate(self.hosts.items()):
            port, iface = lab.veth(self.srv, ns, "p%d" % i, "h%d" % i)
            ip("-n", self.srv, "link", "set", port, "master", self.bridge)
            self.ifaces[name] = iface
        for name, mac in (addresses or {}).items():
            ip("-n", self.hosts[name], "link", "set", self.ifaces[name], "address", mac)
        link_local(self.srv, self.bridge)
        for name, ns in self.hosts.items():
            link_local(ns, self.ifaces[name])

    def start(self, port, receiver_args=()):
        """The DHCP servers on the bridge, the receiver on port with
        receiver_args besides, tcpdump on the bridge, then the agent."""
        start_servers(self.lab, self.srv, self.bridge)
        self.port = port
        self.receiver = start_receiver(self.lab, self.srv,
                                       ["-l", "127.0.0.1:%d" % port] + list(receiver_args))
        self.tcpdump, self.capture = start_tcpdump(self.lab, self.srv, self.bridge, CAPTURE)
        self.agent = start_agent(self.lab, self.srv,
                                 ["-6", "-i", self.bridge, "-s", "127.0.0.1:%d" % port])

    def finish(self, test):
        """Once the agent has counted what tcpdump captured: tcpdump
        stopped, the agent quit from its console (test checks its exit
        status), the receiver stopped. Returns the receiver's good reports,
        in their order."""
        settle(self.capture, self.agent)
        stop(self.tcpdump)
        self.agent.write("q\n")
        test.assertEqual(self.agent.finish(10), 0, "the agent's exit status")
        objects, _ = stop_receiver(self.srv, self.receiver, self.port)
        return [o for o in objects if o["status"] == "ok"]

    def addresses(self):
        """Each host's link-layer address, as the receiver writes it."""
        return {name: address_of(ns, self.ifaces[name]) for name, ns in self.hosts.items()}


def address_of(ns, iface):
    """The link-layer address of iface in ns, as the receiver writes it."""
    out = subprocess.run(["ip", "-n", ns, "-j", "link", "show", "dev", iface],
                         capture_output=True, text=True, check=True, timeout=10).stdout
    return json.loads(out)[0]["address"].upper()
