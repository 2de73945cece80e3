#!/usr/bin/env python3
"""What keeps the receiver's inventory bounded, as operators meet it: a
flood of new devices said as one (its lines, its events, its metrics) with
its devices kept apart and a device that keeps talking kept; the device
limit (-L) reached and said once; events and devices removed by age (-E,
-Q, -O), their times made old in the test's own inventory file. Reports go
to the receiver on 127.0.0.1 only.
"""
import datetime
import os
import re
import shutil
import tempfile
import time
import unittest

from lab import RECEIVER, require, wait_until
from test_inventory import InventoryReceiver, mac, mac_text, request, sqlite, PASSWORD
from test_receiver import dhcp_frame, option, report

PROGRAM = "velm-report-receiver: "
# How the line of a flood through 127.0.0.1 (the test's reports), untagged, starts.
FLOOD_STARTED = (r"^velm-report-receiver: flood of new devices through agent 127\.0\.0\.1, "
                 r"VLAN none: ")


def talker_request(codes=(1, 3, 6, 15)):
    """A DHCPREQUEST from a globally administered address (00:1B:21:00:00:99)."""
    opts = bytes([53, 1, 3]) + option(55, bytes(codes)) + b"\xff"
    return report(dhcp_frame(options=opts, chaddr=bytes.fromhex("001B21000099")), PASSWORD)


TALKER = "00:1B:21:00:00:99"


def metric(path, name, labels=""):
    """The value of one sample of the metrics file, or None."""
    if not os.path.exists(path):
        return None
    with open(path) as f:
        for line in f:
            if line.startswith(name + labels + " "):
                return float(line.split()[-1])
    return None


class InventoryBounds(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require(tools=("sqlite3",), binaries=(RECEIVER,))

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="velm-bounds-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.db = os.path.join(self.dir, "inventory.db")
        self.metrics = os.path.join(self.dir, "metrics.prom")

    def receiver(self, *args):
        r = InventoryReceiver(self.dir, self.db, *args)
        self.addCleanup(r.proc.stop)
        return r

    def flooded_receiver(self, threshold, flood):
        """A receiver with -F threshold and the metrics file, sent flood new
        devices; back once their lines are written and it said the flood's
        first line."""
        r = self.receiver("-F", str(threshold), "-M", self.metrics)
        r.send([request(n) for n in range(flood)])
        r.wait_lines(flood)
        wait_until(lambda: r.said(FLOOD_STARTED), 10, "the flood's first line")
        return r

    def count(self, sql):
        return int(sqlite(self.db, sql)[0])

    def test_a_flood_is_said_once_its_devices_wait_and_a_talker_is_kept(self):
        threshold, flood = 50, 200
        r = self.flooded_receiver(threshold, flood)
        # A device new during the flood, that comes back 11 s later (a
        # client that got no lease tries again): it is kept.
        r.send([talker_request()])
        r.wait_lines(flood + 1)
        time.sleep(11)
        r.send([talker_request()])
        r.wait_lines(flood + 2)
        # The gauge and the flood's counter, in the metrics file (every 15 s).
        wait_until(lambda: metric(self.metrics, "velm_receiver_device_events_total",
                                  '{kind="flood"}') == 1, 20, "the flood counted")
        # Probation: the flood's devices past the threshold and the talker
        # held; the talker came back; the others wait.
        probation = lambda what: metric(self.metrics, "velm_receiver_inventory_probation_devices_total",
                                        '{what="%s"}' % what)
        wait_until(lambda: probation("came back") == 1, 20, "the talker counted as back")
        self.assertEqual(probation("held"), flood - threshold + 1)
        self.assertEqual(probation("not back"), 0)
        self.assertEqual(probation("pushed out"), 0)
        self.assertEqual(metric(self.metrics, "velm_receiver_inventory_probation_devices"),
                         flood - threshold)
        gauge = metric(self.metrics, "velm_receiver_new_devices_a_minute", '{agent="127.0.0.1"}')
        self.assertIsNotNone(gauge)
        self.assertGreater(gauge, threshold)
        # The end: a whole minute under the threshold once the burst left
        # the last minute.
        wait_until(lambda: r.said(r"flood of new devices .* ended: "), 150, "the flood's end")
        wait_until(lambda: self.count("SELECT count(*) FROM events WHERE kind = 'flood ended'") == 1,
                   10, "the flood's end in the events table")
        self.assertEqual(r.stop(), 0)

        start = r.said(FLOOD_STARTED)
        self.assertEqual(len(start), 1, r.proc.transcript())
        self.assertRegex(start[0], r": %d new devices in the last minute, %d of them locally "
                                   r"administered, fingerprint \"1, 3, 6\" from at least \d+ of them$"
                         % (threshold + 1, threshold + 1))
        ended = r.said(r"flood of new devices .* ended: ")
        self.assertEqual(len(ended), 1)
        # Every device of the flood is counted, the talker too (it is not
        # locally administered); the fingerprint most of them send is named.
        self.assertRegex(ended[0], r"^velm-report-receiver: flood of new devices through agent "
                                   r"127\.0\.0\.1, VLAN none ended: %d new devices in (?:\d+m)?\d+s, "
                                   r"%d of them locally administered, at most %d in a minute, "
                                   r"fingerprint \"1, 3, 6\" from at least \d+ of them$"
                         % (flood + 1, flood, flood + 1))
        # No line per device of the flood: only those stored before it.
        self.assertEqual(len(r.said(r"^velm-report-receiver: new device 02:")), threshold)

        # The table: the devices before the flood and the talker; the
        # flood's own wait apart and are gone with the receiver.
        self.assertEqual(self.count("SELECT count(*) FROM devices"), threshold + 1)
        talker = sqlite(self.db, "SELECT reports, first_seen < last_seen FROM devices "
                                 "WHERE device = '%s'" % TALKER)
        self.assertEqual(talker, ["2|1"])
        rows = sqlite(self.db, "SELECT kind, device, address IS NULL, duid IS NULL, family, old, new, "
                               "agent FROM events WHERE kind LIKE 'flood%' ORDER BY id")
        self.assertEqual(len(rows), 2, rows)
        self.assertEqual(rows[0], "flood||1|1|0|VLAN none: %d new devices in a minute, %d locally "
                                  "administered|1, 3, 6|127.0.0.1" % (threshold + 1, threshold + 1))
        self.assertEqual(rows[1], "flood ended||1|1|0|VLAN none: %d new devices in %s, %d locally "
                                  "administered, at most %d in a minute|1, 3, 6|127.0.0.1"
                         % (flood + 1, re.search(r" in ((?:\d+m)?\d+s),", ended[0]).group(1),
                            flood, flood + 1))
        self.assertEqual(self.count("SELECT count(*) FROM events WHERE kind = 'new device'"),
                         threshold + 1)
        # Every report in the lines.
        self.assertEqual(len(r.lines()), flood + 2)

    def test_a_flood_that_goes_on_at_the_stop_ends_there_with_its_totals(self):
        threshold, flood = 50, 200
        r = self.flooded_receiver(threshold, flood)
        wait_until(lambda: self.count("SELECT count(*) FROM events WHERE kind = 'flood'") == 1,
                   10, "the flood in the events table")
        self.assertEqual(self.count("SELECT count(*) FROM events WHERE kind = 'flood ended'"), 0)
        # More of it just before the stop, likely still pending then: counted
        # in its totals, never taken as a flood of their own.
        more = 100
        r.send([request(n) for n in range(flood, flood + more)])
        r.wait_lines(flood + more)
        flood += more
        self.assertEqual(r.stop(), 0)

        self.assertEqual(r.said(r" ended: "), [], r.proc.transcript())
        ended = r.said(r"flood of new devices .* ended")
        self.assertEqual(len(ended), 1, r.proc.transcript())
        self.assertRegex(ended[0], r"^velm-report-receiver: flood of new devices through agent "
                                   r"127\.0\.0\.1, VLAN none ended with the receiver's stop: %d "
                                   r"new devices in (\d+)s, %d of them locally administered, at "
                                   r"most %d in a minute, fingerprint \"1, 3, 6\" from at least "
                                   r"\d+ of them$" % (flood, flood, flood))
        length = re.search(r" in (\d+s),", ended[0]).group(1)
        rows = sqlite(self.db, "SELECT kind, device, family, old, new, agent FROM events "
                               "WHERE kind LIKE 'flood%' ORDER BY id")
        self.assertEqual(rows, ["flood||0|VLAN none: %d new devices in a minute, %d locally "
                                "administered|1, 3, 6|127.0.0.1" % (threshold + 1, threshold + 1),
                                "flood ended||0|VLAN none: %d new devices in %s, %d locally "
                                "administered, at most %d in a minute|1, 3, 6|127.0.0.1"
                                % (flood, length, flood, flood)])
        # Its end is the stop: after its start, by the length the line says.
        started, stopped = [datetime.datetime.strptime(t, "%Y-%m-%dT%H:%M:%S.%fZ") for t in
                            sqlite(self.db, "SELECT time FROM events WHERE kind LIKE 'flood%' "
                                            "ORDER BY id")]
        self.assertEqual(int((stopped - started).total_seconds()), int(length[:-1]))
        # The stop wrote no device of the flood's: those before it only.
        self.assertEqual(self.count("SELECT count(*) FROM devices"), threshold)
        self.assertEqual(len(r.lines()), flood)

    def test_the_device_limit_is_said_once_and_stores_no_more(self):
        r = self.receiver("-L", "5", "-M", self.metrics)
        r.send([request(n) for n in range(8)])
        r.wait_lines(8)
        wait_until(lambda: r.said(r"inventory full"), 10, "the inventory full")
        r.send([request(n) for n in range(100, 104)] + [request(0)])
        r.wait_lines(13)
        wait_until(lambda: metric(self.metrics, "velm_receiver_inventory_refused_devices_total") == 7,
                   20, "7 refused")
        self.assertEqual(r.stop(), 0)
        self.assertEqual(r.said(r"inventory full"),
                         [PROGRAM + "inventory full: 5 devices, its limit of 5; new devices are "
                          "counted and not stored until retention makes room (their reports are "
                          "in the JSON Lines)"])
        self.assertEqual(self.count("SELECT count(*) FROM devices"), 5)
        # A device it holds still reports as ever.
        self.assertEqual(sqlite(self.db, "SELECT reports FROM devices WHERE device = '%s'" % mac_text(0)),
                         ["2"])
        self.assertEqual(len(r.lines()), 13)

    def test_events_and_devices_are_removed_by_age(self):
        r = self.receiver()
        r.send([request(n) for n in range(6)])
        r.wait_lines(6)
        wait_until(lambda: os.path.exists(self.db) and self.count("SELECT count(*) FROM devices") == 6,
                   20, "6 devices")
        self.assertEqual(r.stop(), 0)
        # Made old in the file: devices 0 and 1 not seen for 40 days, 2 and 3
        # seen once 3 days ago, 4 seen 3 days ago and a day before that, 5
        # as it is; the events of 0 to 2 from 40 days ago.
        def ago(days, minutes=0):
            return ("strftime('%%Y-%%m-%%dT%%H:%%M:%%fZ', 'now', '-%d days', '-%d minutes')"
                    % (days, minutes))
        sqlite(self.db, ";".join([
            "UPDATE devices SET first_seen = %s, last_seen = %s WHERE device IN ('%s', '%s')"
            % (ago(41), ago(40), mac_text(0), mac_text(1)),
            "UPDATE devices SET first_seen = %s, last_seen = %s WHERE device IN ('%s', '%s')"
            % (ago(3, 2), ago(3), mac_text(2), mac_text(3)),
            "UPDATE devices SET first_seen = %s, last_seen = %s WHERE device = '%s'"
            % (ago(4), ago(3), mac_text(4)),
            "UPDATE events SET time = %s WHERE device IN ('%s', '%s', '%s')"
            % (ago(40), mac_text(0), mac_text(1), mac_text(2)),
        ]))
        r = self.receiver("-E", "30d", "-Q", "30d", "-O", "2d", "-M", self.metrics)
        wait_until(lambda: self.count("SELECT count(*) FROM devices") == 2, 20, "2 devices left")
        wait_until(lambda: metric(self.metrics, "velm_receiver_inventory_removed_total",
                                  '{what="devices"}') == 2, 20, "the metrics")
        removed = {what: metric(self.metrics, "velm_receiver_inventory_removed_total",
                                '{what="%s"}' % what)
                   for what in ("events", "devices seen once", "devices")}
        self.assertEqual(removed, {"events": 3, "devices seen once": 2, "devices": 2})
        self.assertEqual(metric(self.metrics, "velm_receiver_devices"), 2)
        self.assertEqual(r.stop(), 0)
        self.assertEqual(sqlite(self.db, "SELECT device FROM devices ORDER BY device"),
                         [mac_text(4), mac_text(5)])
        self.assertEqual(sqlite(self.db, "SELECT DISTINCT device FROM places ORDER BY device"),
                         [mac_text(4), mac_text(5)])
        self.assertEqual(sqlite(self.db, "SELECT DISTINCT device FROM fingerprints ORDER BY device"),
                         [mac_text(4), mac_text(5)])
        # The events of the devices removed by their last_seen but whose
        # events are young stay (they are the history).
        self.assertEqual(sqlite(self.db, "SELECT device FROM events ORDER BY device"),
                         [mac_text(3), mac_text(4), mac_text(5)])


if __name__ == "__main__":
    unittest.main()
