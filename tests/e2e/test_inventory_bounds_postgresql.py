#!/usr/bin/env python3
"""Retention in a PostgreSQL inventory (a server of the test's own,
pgserver.py): events and devices removed by age, their times made old in
the test's database, two receivers pruning the same database at once,
each row removed once, and a device another receiver reports again while
one prunes kept with its new last_seen. Reports go to the receivers on
127.0.0.1 only.
"""
import os
import tempfile
import unittest
from pathlib import Path

import pgserver
from lab import wait_until
from test_inventory_bounds import metric
from test_inventory_postgresql import mac, text_of, v4
from test_receiver import PASSWORD, Receiver


def ago(days, minutes=0):
    return ("to_char((now() - interval '%d days %d minutes') AT TIME ZONE 'UTC', "
            "'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"')" % (days, minutes))


@unittest.skipUnless(pgserver.available(), "skipped 'needs postgresql-15'")
class PostgreSQLRetention(unittest.TestCase):
    def setUp(self):
        self.pg = pgserver.PostgreSQL()
        self.addCleanup(self.pg.close)
        d = tempfile.TemporaryDirectory(prefix="velm-bounds-pg-")
        self.addCleanup(d.cleanup)
        self.dir = Path(d.name)

    def receiver(self, *args):
        r = Receiver("-p", PASSWORD, "-D", self.pg.uri(), *args)
        self.addCleanup(r.proc.stop)
        return r

    def stop(self, r):
        r.proc.signal(15)
        self.assertEqual(r.proc.finish(30), 0, r.proc.lines("err"))

    def count(self, sql):
        return int(self.pg.psql(sql)[0][0])

    def test_two_receivers_prune_one_database_each_row_once(self):
        devices = 300
        r = self.receiver()
        r.send(*[v4(mac(n)) for n in range(devices)])
        wait_until(lambda: self.count("SELECT count(*) FROM devices") == devices, 30,
                   "%d devices" % devices)
        self.stop(r)
        # Devices 0 to 199 not seen for 40 days, 200 to 249 seen once 3 days
        # ago, the rest as they are; the events of 0 to 99 from 40 days ago.
        old = lambda first, end: "(%s)" % ", ".join("'%s'" % text_of(mac(n)) for n in range(first, end))
        self.pg.psql(";".join([
            "UPDATE devices SET first_seen = %s, last_seen = %s WHERE device IN %s"
            % (ago(41), ago(40), old(0, 200)),
            "UPDATE devices SET first_seen = %s, last_seen = %s WHERE device IN %s"
            % (ago(3, 1), ago(3), old(200, 250)),
            "UPDATE events SET time = %s WHERE device IN %s" % (ago(40), old(0, 100)),
        ]))
        # Two receivers start together, each with small batches at first.
        metrics = [self.dir / ("metrics-%d.prom" % i) for i in range(2)]
        both = [self.receiver("-E", "30d", "-Q", "30d", "-O", "2d", "-M", str(m)) for m in metrics]
        wait_until(lambda: self.count("SELECT count(*) FROM devices") == devices - 250, 30,
                   "%d devices left" % (devices - 250))
        removed = lambda what: sum(metric(str(m), "velm_receiver_inventory_removed_total",
                                          '{what="%s"}' % what) or 0 for m in metrics)
        wait_until(lambda: (removed("events"), removed("devices seen once"), removed("devices"))
                   == (100, 50, 200), 40, "the removed rows counted once")
        for r in both:
            self.stop(r)
        left = {row[0] for row in self.pg.psql("SELECT device FROM devices")}
        self.assertEqual(left, {text_of(mac(n)) for n in range(250, devices)})
        for table in ("places", "fingerprints"):
            self.assertEqual({row[0] for row in self.pg.psql("SELECT DISTINCT device FROM %s" % table)},
                             left, table)
        self.assertEqual(self.count("SELECT count(*) FROM events"), devices - 100)


    def test_a_device_another_receiver_reports_while_one_prunes_is_kept(self):
        # Twenty devices reported by a receiver, then made not seen for 40
        # days; 100,000 more (in the test's own SQL, no places nor
        # fingerprints) seen once 50 days ago: their removal takes many
        # batches, and the twenty come after them in the order of last_seen.
        kept = [mac(n) for n in range(1000, 1020)]
        filler = 100_000
        r = self.receiver()
        r.send(*[v4(m) for m in kept])
        wait_until(lambda: self.count("SELECT count(*) FROM devices") == len(kept), 30,
                   "%d devices" % len(kept))
        self.stop(r)
        keys = "(%s)" % ", ".join("'%s'" % text_of(m) for m in kept)
        self.pg.psql(";".join([
            "UPDATE devices SET first_seen = %s, last_seen = %s WHERE device IN %s"
            % (ago(41), ago(40), keys),
            "INSERT INTO devices (device, first_seen, last_seen, reports, agent, vlan) "
            "SELECT 'filler-' || lpad(n::text, 6, '0'), t, t, 1, '127.0.0.9', '' "
            "FROM generate_series(1, %d) AS n, LATERAL (SELECT to_char((now() - interval "
            "'50 days' + n * interval '1 millisecond') AT TIME ZONE 'UTC', "
            "'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"') AS t) AS times" % filler,
        ]))
        first_seen = dict(self.pg.psql("SELECT device, first_seen FROM devices WHERE device IN %s"
                                       % keys))
        total = filler + len(kept)
        self.assertEqual(self.count("SELECT count(*) FROM devices"), total)
        # The reporter keeps devices for ever; the pruner forgets those not
        # seen for 2 days, and those seen once 2 days ago.
        reporter = self.receiver("-Q", "never", "-O", "never")
        metrics = self.dir / "pruner.prom"
        pruner = self.receiver("-Q", "2d", "-M", str(metrics))
        wait_until(lambda: self.count("SELECT count(*) FROM devices") < total, 30,
                   "the pruner's pass begun")
        reporter.send(*[v4(m) for m in kept])
        fresh = ("SELECT count(*) FROM devices WHERE device IN %s AND last_seen > %s"
                 % (keys, ago(1)))
        wait_until(lambda: self.count(fresh) == len(kept), 30, "the reports written")
        # The reports were written while the pass went on.
        self.assertGreater(self.count("SELECT count(*) FROM devices WHERE device LIKE 'filler-%'"), 0)
        wait_until(lambda: self.count("SELECT count(*) FROM devices") == len(kept), 120,
                   "the filler removed")
        # Each removed once, by the pruner (the reporter removes no device).
        removed = lambda: sum(metric(str(metrics), "velm_receiver_inventory_removed_total",
                                     '{what="%s"}' % what) or 0
                              for what in ("devices seen once", "devices"))
        wait_until(lambda: removed() == filler, 40, "the pruner's count")
        for p in (reporter, pruner):
            self.stop(p)
        # Kept, not stored again: the first report's time as it was, one
        # report more, and their places and fingerprints.
        rows = self.pg.psql("SELECT device, first_seen, reports, last_seen > %s FROM devices "
                            "ORDER BY device" % ago(1))
        self.assertEqual([tuple(row) for row in rows],
                         [(text_of(m), first_seen[text_of(m)], "2", "t") for m in kept])
        for table in ("places", "fingerprints"):
            self.assertEqual(sorted(row[0] for row in self.pg.psql(
                "SELECT DISTINCT device FROM %s" % table)), sorted(text_of(m) for m in kept), table)


if __name__ == "__main__":
    unittest.main()
