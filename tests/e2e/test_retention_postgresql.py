#!/usr/bin/env python3
"""The retention batches docs/inventory.md gives for PostgreSQL, run as the
page writes them on a PostgreSQL 15 server of the test's own (pgserver.py)
with the receiver's schema: what they remove and keep, a device another
writer holds or has just seen is never removed, and two sessions pruning at
once remove each row once. No network: the server listens on a Unix socket
in its own folder.
"""
import re
import subprocess
import threading
import time
import unittest
from pathlib import Path

import pgserver

TOP = Path(__file__).resolve().parent.parent.parent
SCHEMA_FILE = TOP / "dist/inventory-postgresql.sql"
DOC = TOP / "docs/inventory.md"


def doc_statements():
    """The PostgreSQL batches of the page: the indented blocks between "The
    same on PostgreSQL" and the note on $5, as (events, devices)."""
    text = DOC.read_text()
    start = text.index("The same on PostgreSQL")
    end = text.index("(`$5` is", start)
    blocks = re.findall(r"((?:^    .*\n|^\n)+)", text[start:end], re.M)
    sql = "".join(line[4:] + "\n" for block in blocks for line in block.splitlines())
    statements = [s.strip() for s in sql.split(";") if s.strip()]
    assert len(statements) == 2, statements
    events, devices = statements
    assert events.startswith("DELETE FROM events"), events
    assert devices.startswith("WITH scanned AS"), devices
    return events, devices


EVENTS_SQL, DEVICES_SQL = doc_statements()
PREPARE = ("PREPARE events_batch(text, int) AS %s;"
           "PREPARE devices_batch(text, text, text, int, interval) AS %s;"
           % (EVENTS_SQL, DEVICES_SQL))


def ago(days, minutes=0):
    """An SQL expression for the time that many days ago (plus minutes), in
    the inventory's form."""
    return ("to_char(now() AT TIME ZONE 'UTC' - interval '%d days' + interval '%d minutes',"
            " 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"')" % (days, minutes))


def quoted(text):
    return "'" + text.replace("'", "''") + "'"


@unittest.skipUnless(pgserver.available(), "needs postgresql-15 (scripts/setup.sh installs it)")
class RetentionOnPostgreSQL(unittest.TestCase):
    def setUp(self):
        self.pg = pgserver.PostgreSQL()
        self.addCleanup(self.pg.close)
        code, err = self.pg.psql_file(str(SCHEMA_FILE))
        self.assertEqual(code, 0, err)

    def add(self, prefix, first, last, count):
        """count devices, each with a fingerprint, a place and an event at its
        first and last report; first and last: (days ago, minutes)."""
        for part in range(0, count, 50):
            self._add(prefix, first, last, range(part, min(count, part + 50)))

    def _add(self, prefix, first, last, numbers):
        values = lambda fmt: ",".join(fmt % {"d": quoted("%s-%04d" % (prefix, i)),
                                             "f": ago(*first), "l": ago(*last)}
                                      for i in numbers)
        self.pg.psql(
            "INSERT INTO devices (device, first_seen, last_seen, reports, agent, vlan) VALUES "
            + values("(%(d)s, %(f)s, %(l)s, 2, '192.0.2.7', '100')") + ";"
            "INSERT INTO fingerprints (device, family, fingerprint, first_seen, last_seen, reports)"
            " VALUES " + values("(%(d)s, 4, '1, 3, 6', %(f)s, %(l)s, 2)") + ";"
            "INSERT INTO places (device, agent, vlan, first_seen, last_seen, reports) VALUES "
            + values("(%(d)s, '192.0.2.7', '100', %(f)s, %(l)s, 2)") + ";"
            "INSERT INTO events (time, kind, device, family, agent) VALUES "
            + values("(%(f)s, 'new device', %(d)s, 4, '192.0.2.7')") + ","
            + values("(%(l)s, 'host name changed', %(d)s, 4, '192.0.2.7')") + ";")

    def events_batch(self, days, limit):
        rows = self.pg.psql(PREPARE + "EXECUTE events_batch(%s, %d);SELECT count(*) FROM events;"
                            % (ago(days), limit))
        return int(rows[0][0])

    def devices_batch(self, days, after, limit, seen_once):
        """One batch: (examined, removed, last_seen, device) of what it looked at."""
        rows = self.pg.psql(PREPARE + "EXECUTE devices_batch(%s, %s, %s, %d, %s);"
                            % (ago(days), quoted(after[0]), quoted(after[1]), limit,
                               "'5 minutes'" if seen_once else "NULL"))
        examined, removed, last_time, last_device = rows[0]
        return int(examined), int(removed), (last_time, last_device)

    def prune(self, days, limit, seen_once):
        """A pass over one target, batch by batch from where the last stopped."""
        after, removed = ("", ""), 0
        while True:
            examined, gone, last = self.devices_batch(days, after, limit, seen_once)
            self.assertLessEqual(gone, examined)
            self.assertLessEqual(examined, limit)
            removed += gone
            if examined < limit:
                return removed
            after = last

    def devices(self):
        return [r[0] for r in self.pg.psql("SELECT device FROM devices ORDER BY device")]

    def orphans(self):
        return self.pg.psql(
            "SELECT (SELECT count(*) FROM fingerprints WHERE device NOT IN"
            " (SELECT device FROM devices)), (SELECT count(*) FROM places WHERE device NOT IN"
            " (SELECT device FROM devices))")[0]

    def test_batches_remove_what_is_old_with_its_fingerprints_and_places(self):
        self.add("recent", (1, 0), (0, 0), 10)
        self.add("once-young", (3, 0), (3, 0), 10)
        self.add("quiet", (100, 0), (30, 0), 40)
        self.add("quiet-once", (10, 0), (10, 4), 40)
        self.add("six-minutes", (10, 0), (10, 6), 5)
        self.add("gone", (500, 0), (400, 0), 30)
        kept = sorted(d for d in self.devices() if not d.startswith(("quiet-once", "gone")))
        self.assertEqual(self.prune(7, 16, seen_once=True), 40)
        self.assertEqual(self.prune(365, 16, seen_once=False), 30)
        self.assertEqual(self.devices(), kept)
        self.assertEqual(self.orphans(), ["0", "0"])
        # Events by their own age: those of 'gone' (500 and 400 days ago).
        before = int(self.pg.psql("SELECT count(*) FROM events")[0][0])
        left = before
        while True:
            now = self.events_batch(180, 25)
            self.assertLessEqual(left - now, 25)
            if left - now < 25:
                break
            left = now
        self.assertEqual(before - now, 60)
        self.assertEqual(self.pg.psql("SELECT count(*) FROM events WHERE time < %s" % ago(180)),
                         [["0"]])

    def test_a_device_another_writer_holds_or_just_saw_is_never_removed(self):
        self.add("gone", (500, 0), (400, 0), 5)
        # Another receiver's writer holds gone-0000 from its load to its commit.
        writer = subprocess.Popen(
            [pgserver.PSQL, "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", self.pg.folder,
             "-U", pgserver.ADMIN, "-d", "velm"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(writer.stderr.close)
        self.addCleanup(writer.stdout.close)
        self.addCleanup(lambda: writer.poll() is None and writer.kill())
        writer.stdin.write("BEGIN;SELECT device FROM devices WHERE device = 'gone-0000' FOR UPDATE;"
                           "SELECT pg_sleep(0);\n")
        writer.stdin.flush()
        deadline = time.time() + 30
        while not self.pg.psql("SELECT 1 FROM pg_locks l JOIN pg_class c ON c.oid = l.relation"
                               " WHERE c.relname = 'devices' AND l.mode = 'RowShareLock'"
                               " AND l.granted"):
            self.assertLess(time.time(), deadline, "the writer never took its lock")
            time.sleep(0.05)
        examined, removed, _ = self.devices_batch(365, ("", ""), 100, seen_once=False)
        self.assertEqual((examined, removed), (4, 4))
        self.assertEqual(self.devices(), ["gone-0000"])
        # It writes a new report and commits: seen now, so not removed.
        writer.stdin.write("UPDATE devices SET last_seen = %s WHERE device = 'gone-0000';COMMIT;\n"
                           % ago(0))
        writer.stdin.close()
        self.assertEqual(writer.wait(timeout=30), 0, writer.stderr.read())
        self.assertEqual(self.devices_batch(365, ("", ""), 100, seen_once=False)[:2], (0, 0))
        self.assertEqual(self.devices(), ["gone-0000"])
        self.assertEqual(self.orphans(), ["0", "0"])

    def test_two_sessions_pruning_at_once_remove_each_row_once(self):
        self.add("gone", (500, 0), (400, 0), 3000)
        self.add("recent", (1, 0), (0, 0), 20)
        removed, errors = [0, 0], []

        def prune(i):
            # Each from the start of the range: rows the other holds are
            # skipped, and taken by a later batch once it has let them go.
            try:
                while True:
                    examined, gone, _ = self.devices_batch(365, ("", ""), 50, seen_once=False)
                    removed[i] += gone
                    if examined == 0:
                        return
            except AssertionError as e:
                errors.append(str(e))

        threads = [threading.Thread(target=prune, args=(i,)) for i in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=240)
        self.assertEqual(errors, [])
        self.assertEqual(sum(removed), 3000)
        self.assertTrue(all(removed), "one session did all: no overlap was tried (%s)" % removed)
        self.assertEqual(len(self.devices()), 20)
        self.assertEqual(self.orphans(), ["0", "0"])


if __name__ == "__main__":
    unittest.main()
