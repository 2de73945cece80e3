#!/usr/bin/env python3
"""The inventory (-D) of a real client run, and the queries of
docs/inventory.md on it.

A server namespace holds a bridge where dnsmasq serves DHCPv4 and ISC dhcpd
-6 serves DHCPv6; three hosts, each a namespace of its own joined to the
bridge by a veth pair, run the clients the other end-to-end tests run, with
the options those tests tell them to send:
  - "dhclient": dhclient (DHCPv4), then dhclient -6 (its DUID-LLT names the
    host's own address here, so the host is dual-stack: one device);
  - "dhcpcd": dhcpcd (DHCPv4), then dhcpcd -6 (a DUID-LL of its address);
  - "udhcpc": udhcpc (DHCPv4 alone).
An agent with -6 captures the bridge and reports to a receiver on the
namespace's 127.0.0.1 with -j and -D. Checked on the inventory: each host is
one device, keyed by its address, with both fingerprints where it spoke
both families, the fingerprints of its reports, and the host name, FQDN,
vendor class and client id it was told to send; the events and their lines
are those the rules give for the reports in their order (a new device each,
no fingerprint change from a dual-stack host's first DHCPv6 report); and
each query of the doc runs on it, with the doc's address, fingerprint,
agent, VLAN and device put in place by this run's own. The queries' output
is written to standard error, for the test log.

Needs root. Traffic stays inside the lab's namespaces.
"""
import json
import sys
import unittest

import inventory_stream as s
from client_lab import BridgeLab
from lab import AGENT, RECEIVER, TOOLS, require, run_in_lab
from test_dhcpv6_clients import DHCLIENT_DUID, DHCPCD_FQDN, DHCPCD_VENDOR, dhclient6, dhcpcd6
from test_real_clients import SENT, run_dhclient, run_dhcpcd, run_udhcpc

PORT = 24701
# The dhclient host's address: the one its DUID-LLT names.
DHCLIENT_MAC = ":".join("%02X" % b for b in DHCLIENT_DUID[-6:])


def device_of(o):
    """The device a good report of the receiver's JSON is about."""
    if o["source_address"] != "00:00:00:00:00:00":
        return o["source_address"]
    return o["client_id"] if o["family"] == 6 else ""


def events_of(reports):
    """The events the inventory's rules give for reports (the receiver's JSON
    objects, in their order), by device, each (time, kind, family, old,
    new, agent)."""
    state, events = {}, {}
    for o in reports:
        key, fp, family, agent = device_of(o), o["fingerprint"], o["family"], o["sender"]
        agent = agent[:agent.rindex(":")]
        if key not in state:
            events[key] = [(o["time"], "new device", family, None, fp or None, agent)]
            state[key] = {"fp%d" % family: fp or None, "hostname": o["hostname"],
                          "vendor_class%d" % family: o["vendor_class"]}
            continue
        d = state[key]
        if fp:
            if d.get("fp%d" % family) not in (None, fp):
                events[key].append((o["time"], "fingerprint changed", family,
                                    d["fp%d" % family], fp, agent))
            d["fp%d" % family] = fp
        # A vendor class against its own family's; a host name against any.
        for field, slot, kind in (("hostname", "hostname", "host name changed"),
                                  ("vendor_class", "vendor_class%d" % family,
                                   "vendor class changed")):
            if o[field] is not None:
                if d.get(slot) not in (None, o[field]):
                    events[key].append((o["time"], kind, family, d[slot], o[field], agent))
                d[slot] = o[field]
    return events


def event_line(device, event, first):
    """The line the receiver says for an event; first: the device's first
    report, for a new device's host name and vendor class."""
    _, kind, family, old, new, agent = event
    q = lambda v: "none" if v is None else '"%s"' % v
    head = "velm-report-receiver: %s %s (DHCPv%d): " % (kind, device, family)
    if kind == "new device":
        return head + "fingerprint %s, host name %s, vendor class %s, agent %s, VLAN none" % (
            q(new), q(first["hostname"]), q(first["vendor_class"]), agent)
    return head + "%s -> %s, agent %s" % (q(old), q(new), agent)


class InventoryOfRealClients(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require(TOOLS + ("dhcpd", "sqlite3"), (AGENT, RECEIVER))

    def test_real_clients_fill_the_inventory_and_the_doc_queries_run_on_it(self):
        run_in_lab(self, self.scenario)

    def scenario(self, lab):
        bl = BridgeLab(lab, ("dhclient", "dhcpcd", "udhcpc"), addresses={"dhclient": DHCLIENT_MAC})
        hosts, ifaces = bl.hosts, bl.ifaces
        db = lab.path("inventory.db")
        bl.start(PORT, ["-D", db])

        run_dhclient(lab, hosts["dhclient"], ifaces["dhclient"])
        dhclient6(lab, hosts["dhclient"], ifaces["dhclient"], lambda: None)
        run_dhcpcd(lab, hosts["dhcpcd"], ifaces["dhcpcd"])
        dhcpcd6(lab, hosts["dhcpcd"], ifaces["dhcpcd"])
        run_udhcpc(lab, hosts["udhcpc"], ifaces["udhcpc"])

        reports = bl.finish(self)
        said = bl.receiver.lines("err")

        macs = bl.addresses()
        self.assertEqual(macs["dhclient"], DHCLIENT_MAC)
        sys.stderr.write("\n  the receiver's standard error:\n" + "".join("    %s\n" % l for l in said))
        self.check_devices(db, macs, reports)
        self.check_events(db, reports, said)
        self.run_doc_queries(db, macs, reports)

    def check_devices(self, db, macs, reports):
        """One device a host, keyed by its address, with the fingerprints of
        its reports and what its clients were told to send."""
        by_device = {}
        for o in reports:
            by_device.setdefault(device_of(o), []).append(o)
        self.assertEqual(sorted(by_device), sorted(macs.values()), "the devices the reports name")
        families = {name: {o["family"] for o in by_device[mac]} for name, mac in macs.items()}
        self.assertEqual(families, {"dhclient": {4, 6}, "dhcpcd": {4, 6}, "udhcpc": {4}})

        rows = {r["device"]: r for r in json_rows(db, "SELECT * FROM devices ORDER BY device;")}
        self.assertEqual(sorted(rows), sorted(macs.values()), "one device a host")
        dhcpcd_duid = "00030001" + macs["dhcpcd"].replace(":", "").lower()
        told = {   # hostname, fqdn, vendor_class, enterprise, client_id, duid
            "dhclient": (SENT["dhclient"]["hostname"], SENT["dhclient"]["fqdn"],
                         SENT["dhclient"]["vendor_class"], None, DHCLIENT_DUID.hex(),
                         DHCLIENT_DUID.hex()),
            "dhcpcd": (None, DHCPCD_FQDN, DHCPCD_VENDOR[1], DHCPCD_VENDOR[0], dhcpcd_duid,
                       dhcpcd_duid),
            "udhcpc": (SENT["udhcpc"]["hostname"], SENT["udhcpc"]["fqdn"],
                       SENT["udhcpc"]["vendor_class"], None, SENT["udhcpc"]["client_id"], None),
        }
        for name, mac in macs.items():
            with self.subTest(host=name):
                row, mine = rows[mac], by_device[mac]
                latest = {f: [o["fingerprint"] for o in mine if o["family"] == f and o["fingerprint"]]
                          for f in (4, 6)}
                self.assertEqual(row["address"], mac)
                self.assertEqual(row["reports"], len(mine))
                self.assertEqual((row["first_seen"], row["last_seen"]),
                                 (mine[0]["time"], mine[-1]["time"]))
                self.assertEqual((row["fingerprint4"], row["fingerprint6"]),
                                 tuple(latest[f][-1] if latest[f] else None for f in (4, 6)))
                self.assertEqual(tuple(row[k] for k in ("hostname", "fqdn", "vendor_class",
                                                        "enterprise", "client_id", "duid")),
                                 told[name])
                self.assertEqual((row["agent"], row["vlan"], row["relay_address"]),
                                 ("127.0.0.1", "", None))
                self.assertEqual(row["mac_local"], 1)   # veth addresses are locally administered
                fps = json_rows(db, "SELECT family, fingerprint, reports FROM fingerprints "
                                    "WHERE device = '%s' ORDER BY family, fingerprint;" % mac)
                want = {}
                for o in mine:
                    if o["fingerprint"]:
                        k = (o["family"], o["fingerprint"])
                        want[k] = want.get(k, 0) + 1
                self.assertEqual([(r["family"], r["fingerprint"], r["reports"]) for r in fps],
                                 [k + (n,) for k, n in sorted(want.items())])
                places = json_rows(db, "SELECT agent, vlan, relay_address, reports FROM places "
                                       "WHERE device = '%s';" % mac)
                self.assertEqual([tuple(p.values()) for p in places],
                                 [("127.0.0.1", "", None, len(mine))])

    def check_events(self, db, reports, said):
        """The events the rules give for the reports in their order, one
        new device a host and no fingerprint change from a dual-stack
        host's first DHCPv6 report, each said in one line."""
        want = events_of(reports)
        got = {}
        for r in json_rows(db, "SELECT time, kind, family, old, new, agent, device FROM events "
                               "ORDER BY id;"):
            got.setdefault(r.pop("device"), []).append(tuple(r.values()))
        self.assertEqual(got, want)
        for device, events in got.items():
            with self.subTest(device=device):
                self.assertEqual([e[1] for e in events].count("new device"), 1)
                self.assertEqual(events[0][1], "new device")
                first6 = next((o["time"] for o in reports
                               if device_of(o) == device and o["family"] == 6), None)
                self.assertNotIn((first6, "fingerprint changed"), [e[:2] for e in events])
                first = next(o for o in reports if device_of(o) == device)
                for e in events:
                    self.assertIn(event_line(device, e, first), said)
        total = sum(map(len, want.values()))
        self.assertIn("velm-report-receiver: inventory: 3 devices, %d events noted" % total, said)

    def run_doc_queries(self, db, macs, reports):
        """Each query of the doc, with this run's address, fingerprint,
        agent, VLAN and device for the doc's; its output to the log, and the
        devices it names checked where the run fixes them."""
        dhcpcd = macs["dhcpcd"]
        fingerprint4 = [o["fingerprint"] for o in reports
                        if device_of(o) == dhcpcd and o["family"] == 4][-1]
        ours = {"'%s'" % s.CAROLS_PHONE: "'%s'" % dhcpcd,
                "'%s'" % s.fingerprint(s.IOS): "'%s'" % fingerprint4,
                "'%s'" % s.AGENT_B: "'127.0.0.1'", "p.vlan = '200'": "p.vlan = ''",
                "'%s'" % s.DESKTOP: "'%s'" % dhcpcd}
        every = sorted(macs.values())
        changed = sorted({d for d, evs in events_of(reports).items()
                          for e in evs if e[1] == "fingerprint changed"})
        devices = {"What is new today": every, "Whose fingerprint changed this week": changed,
                   "Which devices share this fingerprint": [dhcpcd],
                   "Which devices went quiet": [], "The random addresses": every,
                   "The devices behind one agent": every, "The devices on one VLAN": every,
                   "Where is this address": None, "What one device did": None,
                   "Which fingerprints several devices send": None}
        log = []
        for question, sql in s.doc_queries("sqlite3"):
            for theirs, mine in ours.items():
                sql = sql.replace(theirs, mine)
            with self.subTest(question):
                log.append("### %s\n\n%s\n%s" % (question, sql, s.sqlite3(db, sql)))
                found = [r.get("device") for r in json_rows(db, sql)]
                if devices[question] is not None:
                    self.assertEqual(sorted(found), devices[question])
        sys.stderr.write("\n  the doc's queries on the inventory of this run:\n\n" +
                         "\n".join(log) + "\n")


def json_rows(db, sql):
    text = s.sqlite3(db, sql, s.SQLITE3_JSON)
    return json.loads(text) if text.strip() else []


if __name__ == "__main__":
    unittest.main()
