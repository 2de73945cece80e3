#!/usr/bin/env python3
"""Real DHCP clients as Debian 12 ships them, named by the shipped
identification rules.

Unlike the other end-to-end tests, the clients here send what they send by
default (Debian's configuration files, no vendor class or host name of the
test's), since that is what the rules must know. A server namespace holds a
bridge where dnsmasq serves DHCPv4 and ISC dhcpd -6 serves DHCPv6; each
client runs in a host namespace of its own joined to the bridge:
  - "dhclient": dhclient -4, then dhclient -6, with /etc/dhcp/dhclient.conf;
  - "dhcpcd": dhcpcd -4 with /etc/dhcpcd.conf, then dhcpcd -6 with the same
    and what a link without routers needs (noipv6rs, ia_na);
  - "dhcpcd-bare": dhcpcd -4 with no configuration file, its built-in
    defaults (which send a vendor class);
  - "udhcpc": BusyBox udhcpc with its defaults;
  - "networkd": systemd-networkd with DHCP=yes (and, with no router on the
    link, DHCPv6 solicited without one), in a mount namespace where /run is
    a tmpfs of its own and /sys is read-only, so that it takes itself for a
    container's and does not wait for udev.
An agent with -6 captures the bridge and reports to a receiver with -j; each
host's latest fingerprint, vendor class and host name per family (as the
inventory keeps them) go through velm-identify with dist/identification.rules,
and each host must come out as the class and detail it is. What each client
sent and how it was named are written to standard error: the shipped
rules' comments cite these runs.

Needs root. Traffic stays inside the lab's namespaces.
"""
import json
import os
import re
import subprocess
import sys
import unittest

from client_lab import BridgeLab
from lab import AGENT, RECEIVER, TOOLS, over_tmpfs, require, run_in_lab
from test_dhcpv6_clients import answered

PORT = 24711
HERE = os.path.dirname(os.path.abspath(__file__))
IDENTIFY = os.environ.get("VELM_IDENTIFY", "build/release/src/inventory/velm-identify")
RULES = os.environ.get("VELM_RULES", os.path.join(HERE, "..", "..", "dist", "identification.rules"))

BUSYBOX_VERSION = subprocess.run(["busybox"], capture_output=True, text=True).stdout.split()[1][1:] \
    if os.path.exists("/bin/busybox") else None

# What each host must be named: class and detail.
EXPECTED = {
    "dhclient": ("Linux", "ISC dhclient"),
    "dhcpcd": ("Linux", "dhcpcd"),
    "dhcpcd-bare": ("Linux", "dhcpcd 9.4.1"),
    "udhcpc": ("embedded/IoT", "udhcp %s" % BUSYBOX_VERSION),
    "networkd": ("Linux", "systemd-networkd"),
}
NETWORKD = "/lib/systemd/systemd-networkd"
# Its unit: DHCP of both families, and no wait for a router to start DHCPv6.
NETWORKD_UNIT = "[Match]\nName=%s\n\n[Network]\nDHCP=yes\nIPv6AcceptRA=no\n\n[DHCPv6]\nWithoutRA=solicit\n"


def escaped(v):
    """A string as the JSON lines write it, without its quotes."""
    return None if v is None else json.dumps(v)[1:-1]


def facts_of(reports, mac):
    """What the inventory keeps of a device: the latest fingerprint and
    non-null vendor class of each family, the latest non-null host name."""
    f = {"fingerprint4": "", "fingerprint6": "", "vendor_class4": "", "vendor_class6": "",
         "hostname": ""}
    for o in reports:
        if o["source_address"] != mac:
            continue
        fam = o["family"]
        if o["fingerprint"]:
            f["fingerprint%d" % fam] = o["fingerprint"]
        if o["vendor_class"] is not None:
            f["vendor_class%d" % fam] = escaped(o["vendor_class"])
        if o["hostname"] is not None:
            f["hostname"] = escaped(o["hostname"])
    return f


class DefaultClientsAreNamed(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require(TOOLS + ("dhcpd",), (AGENT, RECEIVER, IDENTIFY, NETWORKD))

    def test_debians_clients_with_their_defaults_are_named_as_what_they_are(self):
        run_in_lab(self, self.scenario)

    def scenario(self, lab):
        bl = BridgeLab(lab, EXPECTED, lambda name: name.replace("-", ""))
        hosts, ifaces = bl.hosts, bl.ifaces
        bl.start(PORT)

        self.dhclient(lab, hosts["dhclient"], ifaces["dhclient"])
        self.dhcpcd(lab, hosts["dhcpcd"], ifaces["dhcpcd"], "/etc/dhcpcd.conf")
        self.dhcpcd(lab, hosts["dhcpcd-bare"], ifaces["dhcpcd-bare"], None)
        self.udhcpc(lab, hosts["udhcpc"], ifaces["udhcpc"])
        self.networkd(lab, hosts["networkd"], ifaces["networkd"])

        reports = bl.finish(self)
        macs = bl.addresses()
        facts = {name: facts_of(reports, mac) for name, mac in macs.items()}
        fields = ("fingerprint4", "fingerprint6", "vendor_class4", "vendor_class6", "hostname")
        stdin = "".join("\t".join([macs[n]] + [facts[n][k] for k in fields]) + "\n" for n in EXPECTED)
        r = subprocess.run([IDENTIFY, "-r", RULES], input=stdin, capture_output=True, text=True,
                           timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        named = dict(zip(EXPECTED, (l.split("\t") for l in r.stdout.splitlines())))
        sys.stderr.write("\n")
        for name in EXPECTED:
            sys.stderr.write("  %s sent %s\n    named %s\n" % (
                name, json.dumps(facts[name]), json.dumps(named.get(name))))
        self.assertEqual(r.stderr.count("skipped"), 0, r.stderr)
        for name, (klass, detail) in EXPECTED.items():
            with self.subTest(host=name):
                self.assertTrue(facts[name]["fingerprint4"], "no DHCPv4 report of %s" % name)
                self.assertEqual(named[name][:3], [klass, detail, "locally administered"])
                self.assertRegex(named[name][3], r"^%s:\d+: " % re.escape(RULES))
        self.assertTrue(facts["dhclient"]["fingerprint6"], "no DHCPv6 report of dhclient -6")
        self.assertTrue(facts["dhcpcd"]["fingerprint6"], "no DHCPv6 report of dhcpcd -6")
        self.assertTrue(facts["networkd"]["fingerprint6"], "no DHCPv6 report of systemd-networkd")

    def dhclient(self, lab, ns, iface):
        """dhclient -4 until bound, then dhclient -6 until its Request is
        answered, both with Debian's configuration, in the foreground."""
        common = ["-d", "-v", "-sf", "/bin/true", "-cf", "/etc/dhcp/dhclient.conf"]
        p = lab.start("dhclient", ns, ["dhclient", "-4", "-1"] + common + [
            "-lf", lab.path("dhclient.leases"), "-pf", lab.path("dhclient.pid"), iface])
        p.wait_line(r"^bound to ", 40, "err")
        p.stop()
        p = lab.start("dhclient -6", ns, ["dhclient", "-6"] + common + [
            "-lf", lab.path("dhclient6.leases"), "-pf", lab.path("dhclient6.pid"), iface])
        answered(p, "Request", 30)
        p.stop()

    def dhcpcd(self, lab, ns, iface, conf):
        """dhcpcd -4 once (-1) with conf (None: no file, its built-in
        defaults); with Debian's file, then dhcpcd -6 once with it and
        noipv6rs and ia_na, as the link has no router. State on tmpfs."""
        args = ["-B", "-1", "-d", "-c", "/bin/true", "-t", "30"]
        p = lab.start("dhcpcd " + str(conf), ns, over_tmpfs(("/run", "/var/lib/dhcpcd"), [
            "dhcpcd", "-f", conf or "/dev/null", "-4", "--noipv4ll"] + args + [iface]))
        rc = p.finish(40)
        if rc != 0 or not re.search(r"leased \S+ for", "\n".join(p.lines("err"))):
            raise AssertionError("dhcpcd got no lease:\n" + "\n".join(p.lines("err")))
        if conf is None:
            return
        six = lab.path("dhcpcd6.conf")
        with open(conf) as f, open(six, "w") as g:
            g.write(f.read() + "\nnoipv6rs\nia_na 1\n")
        p = lab.start("dhcpcd -6", ns, over_tmpfs(("/run", "/var/lib/dhcpcd"), [
            "dhcpcd", "-f", six, "-6"] + args + [iface]))
        rc = p.finish(40)
        if rc != 0:
            raise AssertionError("dhcpcd -6 got no lease:\n" + "\n".join(p.lines("err")))

    def udhcpc(self, lab, ns, iface):
        p = lab.start("udhcpc", ns, ["udhcpc", "-f", "-q", "-n", "-i", iface, "-s", "/bin/true",
                                     "-t", "5", "-T", "2"])
        rc = p.finish(40)
        if rc != 0:
            raise AssertionError("udhcpc got no lease:\n" + "\n".join(p.lines() + p.lines("err")))

    def networkd(self, lab, ns, iface):
        """systemd-networkd until it has a DHCPv4 and a DHCPv6 address. Its
        state goes to a tmpfs over /run in the mount namespace "ip netns
        exec" makes for it; there /sys is bound read-only and
        /run/systemd/container written, which is how networkd tells it is
        in a container (where no udev announces links). Nothing of it
        reaches the machine's /run or /sys."""
        setup = ("mount -n -t tmpfs velm-e2e /run && mount -n --bind /sys /sys"
                 " && mount -n -o remount,bind,ro /sys"
                 " && mkdir -p /run/systemd/network /run/systemd/netif"
                 " && chown systemd-network:systemd-network /run/systemd/netif"
                 " && echo velm-e2e >/run/systemd/container"
                 " && printf '%s' >/run/systemd/network/10-velm.network"
                 % (NETWORKD_UNIT % iface).replace("\n", "\\n"))
        p = lab.start("systemd-networkd", ns, ["sh", "-c", setup + ' && exec "$@"', NETWORKD,
                                              NETWORKD])
        p.wait_line(r"DHCPv4 address", 40, "err")
        p.wait_line(r"DHCPv6 address", 40, "err")
        p.stop()


if __name__ == "__main__":
    unittest.main()
