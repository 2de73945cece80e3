#!/usr/bin/env python3
"""What each device is, as the receiver with -D names it: a stream whose
devices each match a rule of the test's own files (found through
VELM_IDENTIFICATION_RULES and VELM_IEEE_DATA, as velm-report-receiver(1)
says), an operator's rule that wins over a shipped one, a device whose own
reports change its class (one event, one line, counted), the devices by
class in the metrics, a SIGHUP with unchanged rules (one line, no device
named again), and a SIGHUP with changed rules: classes change, one line
says how many, and no event is noted; and docs/identification.md's
queries on the devices before the reload give the output the page shows
(VELM_WRITE_DOC=1 writes it there instead, for whoever changes them).
Reports go to 127.0.0.1 only.
"""
import os
import re
import shutil
import signal
import tempfile
import time
import unittest
from unittest import mock

from inventory_stream import SQLITE3, doc_sections, shown, sqlite3, write_doc_outputs
import pgserver
from lab import RECEIVER, require, wait_until
from test_inventory import PASSWORD, InventoryReceiver, sqlite
from test_receiver import dhcp_frame, option, report

DOC = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs", "identification.md")

SHIPPED = """\
# The test's stand-in for the package's rules.
vendor_class4 = "MSFT 5.0" -> Windows
fingerprint4 = "1, 3, 6, 15, 31, 33, 43, 44, 46, 47, 119, 121, 249, 252" -> Windows detail "Windows 10 or 11"
fingerprint4 = "1, 121, 3, 6, 15, 119, 252, 95, 44, 46" -> macOS
vendor_class ~ "android-dhcp-*" -> Android detail "Android $1"
fingerprint4 = "1, 28, 2, 3, 15, 6, 119, 12, 44, 47, 26, 121, 42" -> Linux detail "ISC dhclient"
fingerprint4 = "1, 3, 6, 12, 15, 44" -> printer
"""

OPERATOR = """\
# This site's kiosks run a stock Linux client; their host names say what they are.
hostname ~ "kiosk-*" -> kiosk detail "kiosk $1"
"""

# After the edit: the kiosk rule gone, the site's sensors named.
OPERATOR_EDITED = """\
fingerprint4 = "1, 3, 6, 99" -> embedded/IoT detail "site sensor"
"""

HEADER = "Registry,Assignment,Organization Name,Organization Address\r\n"
REGISTRY = {
    "oui.csv": HEADER + "MA-L,001B21,Intel Corporate,Lot 8 Jalan Hi-Tech 2/3 MY 09000 \r\n"
                        "MA-L,000D93,\"Apple, Inc.\",1 Infinite Loop Cupertino CA US 95014 \r\n",
    "mam.csv": HEADER + "MA-M,70B3D51,Maker Ltd,Unit 1 GB \r\n",
    "oui36.csv": HEADER + "MA-S,70B3D5F2F,TELEPLATFORMS,Moscow RU \r\n",
    "iab.csv": HEADER + "IAB,0050C27D5,DEUTA-WERKE GmbH,Paffrather Strasse 140 DE 51465 \r\n",
}

WINDOWS = (1, 3, 6, 15, 31, 33, 43, 44, 46, 47, 119, 121, 249, 252)
MACOS = (1, 121, 3, 6, 15, 119, 252, 95, 44, 46)
ANDROID = (1, 3, 6, 15, 26, 28, 51, 58, 59, 43)
DHCLIENT = (1, 28, 2, 3, 15, 6, 119, 12, 44, 47, 26, 121, 42)
PRINTER = (1, 3, 6, 12, 15, 44)
SENSOR = (1, 3, 6, 99)

# (address, fingerprint, host name, vendor class, class, detail, maker)
DEVICES = [
    ("00:1B:21:0A:00:01", WINDOWS, b"DESKTOP-1", b"MSFT 5.0", "Windows", "Windows 10 or 11",
     "Intel Corporate"),
    ("00:0D:93:00:00:02", MACOS, b"macbook", None, "macOS", "", "Apple, Inc."),
    ("02:00:00:00:00:03", ANDROID, b"Pixel-7", b"android-dhcp-13", "Android", "Android 13",
     "locally administered"),
    ("02:00:00:00:00:04", DHCLIENT, b"kiosk-lobby", None, "kiosk", "kiosk lobby",
     "locally administered"),
    ("02:00:00:00:00:05", SENSOR, None, None, "unknown", "", "locally administered"),
    ("02:00:00:00:00:06", SENSOR, None, None, "unknown", "", "locally administered"),
    ("02:00:00:00:00:07", PRINTER, b"printer-2f", None, "printer", "", "locally administered"),
]


def request(address, codes, hostname=None, vendor=None):
    opts = bytes([53, 1, 3]) + option(55, bytes(codes))
    if hostname is not None:
        opts += option(12, hostname)
    if vendor is not None:
        opts += option(60, vendor)
    chaddr = bytes.fromhex(address.replace(":", ""))
    return report(dhcp_frame(options=opts + b"\xff", chaddr=chaddr), PASSWORD)


def metric(path, name, label):
    with open(path) as f:
        for line in f:
            m = re.match(r'%s\{[a-z]+="%s"\} (\d+)$' % (re.escape(name), re.escape(label)), line)
            if m:
                return int(m.group(1))
    return None


class Identification(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require(tools=("sqlite3",), binaries=(RECEIVER,))

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="velm-identification-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.db = os.path.join(self.dir, "inventory.db")
        self.metrics = os.path.join(self.dir, "metrics.prom")
        self.operator = os.path.join(self.dir, "operator.rules")
        self.shipped = os.path.join(self.dir, "shipped.rules")
        registry = os.path.join(self.dir, "ieee-data")
        os.mkdir(registry)
        for name, text in REGISTRY.items():
            with open(os.path.join(registry, name), "w", newline="") as f:
                f.write(text)
        self.write(self.shipped, SHIPPED)
        self.write(self.operator, OPERATOR)
        env = mock.patch.dict(os.environ, {
            "VELM_IDENTIFICATION_RULES": self.operator + ":" + self.shipped,
            "VELM_IEEE_DATA": registry})
        env.start()
        self.addCleanup(env.stop)

    @staticmethod
    def write(path, text):
        with open(path + ".new", "w") as f:
            f.write(text)
        os.rename(path + ".new", path)

    def query(self, sql):
        """The rows of sql on the inventory, each as "a|b|c"."""
        if self.pg:
            return ["|".join(row) for row in self.pg.psql(sql)]
        if not os.path.exists(self.db):
            return []
        return sqlite(self.db, sql)

    def classes(self):
        return self.query("SELECT device, maker, class, class_detail FROM devices ORDER BY device")

    def test_devices_named_changed_and_named_again_after_a_reload(self):
        self.pg = None
        self.scenario(self.db)

    @unittest.skipUnless(pgserver.available(), "skipped 'needs postgresql-15'")
    def test_the_same_in_postgresql(self):
        self.pg = pgserver.PostgreSQL()
        self.addCleanup(self.pg.close)
        self.scenario(self.pg.uri())

    def scenario(self, target):
        r = InventoryReceiver(self.dir, target, "-M", self.metrics)
        self.addCleanup(r.proc.stop)
        # Loading said what it read.
        for line in ("velm-report-receiver: identification: %s: 1 rules" % self.operator,
                     "velm-report-receiver: identification: %s: 6 rules" % self.shipped):
            self.assertIn(line, r.proc.lines("err"))

        r.send([request(a, fp, h, v) for a, fp, h, v, *_ in DEVICES], pace=0.005)
        r.wait_lines(len(DEVICES))
        want = sorted("%s|%s|%s|%s" % (a, m, c, d) for a, _, _, _, c, d, m in DEVICES)
        wait_until(lambda: self.classes() == want, 20,
                   "every device named")
        # The operator's rule wins over the shipped file's more specific one,
        # and the evidence says which rule of which file matched on what.
        self.assertEqual(
            self.query("SELECT class_evidence FROM devices WHERE device = '02:00:00:00:00:04'"),
            ['%s:2: hostname ~ "kiosk-*" on "kiosk-lobby"; maker locally administered' % self.operator])
        self.assertEqual(
            self.query("SELECT class_evidence FROM devices WHERE device = '00:1B:21:0A:00:01'"),
            ['%s:3: fingerprint4 = "%s"; maker Intel Corporate' % (self.shipped, ", ".join(map(str, WINDOWS)))])
        self.assertEqual(self.query("SELECT count(*) FROM events WHERE kind = 'class changed'"), ["0"])

        # The printer's address now sends Windows' fingerprint: one event.
        r.send([request("02:00:00:00:00:07", WINDOWS, b"printer-2f")])
        wait_until(lambda: self.query("SELECT kind, old, new FROM events WHERE"
                                           " kind = 'class changed'") == ["class changed|printer|Windows"],
                   20, "the class change")
        wait_until(lambda: r.said(r"class changed"), 10, "the class change's line")
        self.assertEqual(r.said(r"class changed"), [
            'velm-report-receiver: class changed 02:00:00:00:00:07 (DHCPv4): "printer" -> "Windows",'
            " agent 127.0.0.1"])
        wait_until(lambda: metric(self.metrics, "velm_receiver_device_events_total", "class changed") == 1
                   and metric(self.metrics, "velm_receiver_devices_by_class", "Windows") == 2,
                   20, "the metrics (written every 15 s)")
        for klass, n in (("Android", 1), ("Linux", 0), ("kiosk", 1), ("macOS", 1), ("printer", 0),
                         ("unknown", 2)):
            self.assertEqual(metric(self.metrics, "velm_receiver_devices_by_class", klass), n, klass)

        # docs/identification.md's queries give the output it shows.
        sections = doc_sections(DOC)
        self.assertEqual(len(sections), 4)
        if self.pg:
            # The same rows in PostgreSQL, for each query's block of its own.
            for question, sql, output in sections:
                with self.subTest(question):
                    rows = [" ".join(row) for row in self.pg.psql(sql.get("psql", sql.get("")))]
                    self.assertEqual([" ".join(l.split()) for l in rows],
                                     [" ".join(l.split()) for l in output.splitlines()[2:]])
        else:
            if os.environ.get("VELM_WRITE_DOC"):
                write_doc_outputs(self.db, DOC)
            for question, sql, output in sections:
                with self.subTest(question):
                    self.assertEqual(shown(sqlite3(self.db, sql.get("sqlite3", sql.get("")), SQLITE3)),
                                     output)

        # logrotate's daily SIGHUP with no rule edited (the operator's file
        # written again, a comment after its last rule): the files are read
        # again, what they hold is what names the devices already, and no
        # device is named again.
        unchanged = ("velm-report-receiver: identification: rules and registry unchanged;"
                     " devices not identified again")
        self.write(self.operator, OPERATOR + "\n# read again at every log rotation\n")
        r.proc.signal(signal.SIGHUP)
        wait_until(lambda: r.said(r"identified again"), 20, "the unchanged reload's line")
        self.assertEqual(r.said(r"identified again"), [unchanged])
        self.assertEqual(r.said(r"identification: %s: 1 rules" % re.escape(self.operator)),
                         ["velm-report-receiver: identification: %s: 1 rules" % self.operator] * 2)

        # The operator edits the rules and asks for a reload.
        events = self.query("SELECT count(*) FROM events")
        self.write(self.operator, OPERATOR_EDITED)
        r.proc.signal(signal.SIGHUP)
        wait_until(lambda: len(r.said(r"identified again")) == 2, 20, "the reload's line")
        self.assertEqual(r.said(r"identified again"), [
            unchanged,
            "velm-report-receiver: identification: 7 devices identified again, 3 changed class"])
        self.assertEqual(self.query("SELECT class, count(*) FROM devices GROUP BY class ORDER BY class"),
                         ["Android|1", "Linux|1", "Windows|2", "embedded/IoT|2", "macOS|1"])
        self.assertEqual(self.query("SELECT class_detail FROM devices WHERE device = '02:00:00:00:00:05'"),
                         ["site sensor"])
        self.assertEqual(self.query("SELECT count(*) FROM events"), events)
        # Receiving went on: the lines file was reopened, reports still land
        # and are named by the new rules.
        r.send([request("02:00:00:00:00:08", SENSOR)])
        r.wait_lines(len(DEVICES) + 2)
        self.assertEqual(r.stop(), 0)
        self.assertEqual(self.query("SELECT class FROM devices WHERE device = '02:00:00:00:00:08'"),
                         ["embedded/IoT"])
        # The metrics as the orderly stop wrote them: the new rules' classes.
        for klass, n in (("Android", 1), ("Linux", 1), ("Windows", 2), ("embedded/IoT", 3),
                         ("macOS", 1), ("unknown", 0), ("kiosk", None), ("printer", 0)):
            self.assertEqual(metric(self.metrics, "velm_receiver_devices_by_class", klass), n, klass)
        self.assertEqual(metric(self.metrics, "velm_receiver_device_events_total", "class changed"), 1)

    def test_missing_rules_and_registry_are_a_line_each_and_no_refusal(self):
        self.pg = None
        os.environ["VELM_IDENTIFICATION_RULES"] = os.path.join(self.dir, "none.rules")
        os.environ["VELM_IEEE_DATA"] = os.path.join(self.dir, "no-registry")
        r = InventoryReceiver(self.dir, self.db)
        self.addCleanup(r.proc.stop)
        self.assertEqual(r.said(r"identification: .*none\.rules"), [
            "velm-report-receiver: identification: %s: No such file or directory; no rules from it"
            % os.path.join(self.dir, "none.rules")])
        self.assertEqual(len(r.said(r"IEEE registry: ")), 1, r.proc.transcript())
        r.send([request("00:1B:21:0A:00:01", WINDOWS)])
        r.wait_lines(1)
        wait_until(lambda: self.classes() == ["00:1B:21:0A:00:01|unknown|unknown|"], 20,
                   "the device, unknown")
        self.assertEqual(r.stop(), 0)


if __name__ == "__main__":
    unittest.main()
