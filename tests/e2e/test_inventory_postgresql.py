#!/usr/bin/env python3
"""The device inventory in PostgreSQL (-D postgresql://...), against a real
PostgreSQL 15 server of the test's own (pgserver.py): the same answers as
the SQLite file for the same stream, two receivers writing the same devices
at once, the server stopped and started again mid-stream, the refusals at
start (a password in the target, a wrong password, a role that may not
create the tables, a newer schema) and the schema's upgrade and grants.
Reports go to the receivers on 127.0.0.1 (and 127.0.0.2, as a second
agent) only.
"""
import datetime
import os
import re
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest
from pathlib import Path

import inventory_stream
import pgserver
from lab import RECEIVER, wait_until
from test_receiver import PASSWORD, Receiver, dhcp_frame, option, report

TOP = Path(__file__).resolve().parent.parent.parent
SCHEMA_FILE = TOP / "dist/inventory-postgresql.sql"
DOCS = TOP / "docs/inventory-postgresql.md"

# Every table, each row in an order both stores share (a null sorts first
# in SQLite and last in PostgreSQL, hence the coalesce), mac_local as 0/1.
TABLES = {
    "devices": "SELECT device, address, duid, first_seen, last_seen, reports, fingerprint4,"
               " fingerprint6, hostname, fqdn, vendor_class, enterprise, client_id,"
               " CAST(mac_local AS INTEGER), agent, vlan, relay_address, vendor_class4,"
               " vendor_class6 FROM devices ORDER BY device",
    "fingerprints": "SELECT device, address, duid, family, fingerprint, first_seen, last_seen,"
                    " reports FROM fingerprints ORDER BY device, family, fingerprint",
    "places": "SELECT device, address, duid, agent, vlan, relay_address, first_seen, last_seen,"
              " reports FROM places ORDER BY device, agent, vlan, coalesce(relay_address, '')",
    "events": "SELECT time, kind, device, address, duid, family, old, new, agent FROM events"
              " ORDER BY time, device, kind, coalesce(old, ''), coalesce(new, '')",
}


def mac(n, first=0x02):
    return bytes([first, 0, 0, 0, n >> 8, n & 0xFF])


def text_of(m):
    return ":".join("%02X" % b for b in m)


def v4(m, prl=(1, 3, 6), hostname=None, vendor=None, tags=b""):
    body = option(53, b"\x03") + option(55, bytes(prl))
    if hostname is not None:
        body += option(12, hostname)
    if vendor is not None:
        body += option(60, vendor)
    return report(dhcp_frame(options=body + b"\xff", chaddr=m, tags=tags), PASSWORD)


def opt6(code, body):
    return struct.pack("!HH", code, len(body)) + body


def v6(m, oro=(23, 24), duid=None):
    """A DHCPv6 Solicit from link-layer address m, its DUID the DUID-LL of m
    unless given."""
    duid = duid if duid is not None else struct.pack("!HH", 3, 1) + m
    msg = (bytes([1, 0x12, 0x34, 0x56]) + opt6(1, duid)
           + opt6(6, b"".join(struct.pack("!H", c) for c in oro)) + opt6(8, b"\0\0"))
    udp = struct.pack("!HHHH", 546, 547, 8 + len(msg), 0) + msg
    src = bytes.fromhex("fe80000000000000") + bytes([m[0] ^ 2]) + m[1:3] + b"\xff\xfe" + m[3:]
    ip6 = (struct.pack("!IHBB", 0x60000000, len(udp), 17, 1) + src
           + bytes.fromhex("ff020000000000000000000000010002") + udp)
    return report(bytes.fromhex("333300010002") + m + b"\x86\xdd" + ip6, PASSWORD)


def sqlite_rows(path, sql):
    out = subprocess.run(["sqlite3", "-batch", "-noheader", "-separator", "\t",
                          "-nullvalue", pgserver.NULL_TEXT, str(path), sql],
                         check=True, capture_output=True, text=True).stdout
    return [line.split("\t") for line in out.splitlines() if line]


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def closing_counts(proc):
    """The devices and events of the receiver's closing line."""
    m = proc.wait_line(r"inventory: (\d+) devices, (\d+) events noted", 5, "err")
    return int(m.group(1)), int(m.group(2))


@unittest.skipUnless(pgserver.available(), "skipped 'needs postgresql-15'")
class PostgreSQLInventory(unittest.TestCase):
    def server(self, **kw):
        pg = pgserver.PostgreSQL(**kw)
        self.addCleanup(pg.close)
        return pg

    def folder(self):
        d = tempfile.TemporaryDirectory(prefix="velm-inv-")
        self.addCleanup(d.cleanup)
        return Path(d.name)

    def receiver(self, *args, env=None):
        r = Receiver("-p", PASSWORD, *args, env=env)
        self.addCleanup(r.proc.stop)
        return r

    def stop(self, r):
        r.proc.signal(15)
        self.assertEqual(r.proc.finish(30), 0, r.proc.lines("err"))

    def test_the_same_stream_gives_the_same_tables_as_the_sqlite_file(self):
        """Live into PostgreSQL, its JSON lines imported into SQLite: every
        table alike, and the changes the stream holds are there."""
        pg = self.server()
        work = self.folder()
        lines = work / "reports.jsonl"
        a, b, c, d, gone = mac(1), mac(2), bytes.fromhex("001a2b3c4d5e"), mac(4), bytes(6)
        # A host name with a quote, a backslash, braces, a comma, the word
        # NULL, control bytes and bytes that are not UTF-8.
        hostile = b'h"o\\st{,}NULL\x01\x00\xff\xfe'
        qinq = bytes([0x88, 0xA8, 0x00, 0x64, 0x81, 0x00, 0x20, 0x07])
        duid_only = bytes.fromhex("000200000009abcdef")
        rounds = [
            [v4(a, hostname=b"alpha", vendor=b"MSFT 5.0"), v4(b, prl=(1, 3, 6, 15), hostname=hostile),
             v4(c, tags=qinq), v4(d, hostname=b"dual"), v6(d), v6(gone, duid=duid_only)],
            [v4(a, prl=(1, 3, 6, 15, 119), hostname=b"alpha2"), v4(a, prl=(1, 3, 6, 15, 119)),
             v4(b, prl=(1, 3, 6, 15), vendor=b"android-dhcp-13"), v6(d, oro=(23, 24, 39)),
             v6(gone, oro=(23,), duid=duid_only)],
            [v4(b, prl=(1, 3, 6, 15), vendor=b"android-dhcp-14"), v4(a, prl=(1, 3, 6, 15, 119)),
             v4(d, hostname=b"dual-2"), v4(d, hostname=b"dual-3")],
        ]
        r = self.receiver("-j", "-o", str(lines), "-D", pg.uri())
        for datagrams in rounds:
            r.send(*datagrams)
            time.sleep(1.5)   # the writer writes about once a second: a batch each
        r.send(v4(c, tags=qinq), source="127.0.0.2")   # the same device through another agent
        time.sleep(1.5)
        self.stop(r)
        sent = sum(map(len, rounds)) + 1
        self.assertEqual(len(lines.read_text().splitlines()), sent)

        sqlite = work / "inventory.sqlite"
        p = subprocess.run([RECEIVER, "-D", str(sqlite), "-I", str(lines)],
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(p.returncode, 0, p.stderr)
        for table, sql in TABLES.items():
            with self.subTest(table):
                self.assertEqual(pg.psql(sql), sqlite_rows(sqlite, sql))

        # What the stream holds, as PostgreSQL has it.
        got = pg.psql("SELECT device, kind, family, coalesce(old, '-'), coalesce(new, '-')"
                      " FROM events ORDER BY id")
        want_changes = [
            [text_of(a), "fingerprint changed", "4", "1, 3, 6", "1, 3, 6, 15, 119"],
            [text_of(a), "host name changed", "4", "alpha", "alpha2"],
            [text_of(d), "fingerprint changed", "6", "23, 24", "23, 24, 39"],
            [duid_only.hex(), "fingerprint changed", "6", "23, 24", "23"],
            [text_of(b), "vendor class changed", "4", "android-dhcp-13", "android-dhcp-14"],
            [text_of(d), "host name changed", "4", "dual", "dual-2"],
            [text_of(d), "host name changed", "4", "dual-2", "dual-3"],
        ]
        self.assertEqual(sorted(e[0] for e in got if e[1] == "new device"),
                         sorted([text_of(x) for x in (a, b, c, d)] + [duid_only.hex()]))
        self.assertEqual(sorted(e for e in got if e[1] != "new device"), sorted(want_changes))
        # The host name as the JSON line spells it, without the quotes.
        line = next(l for l in lines.read_text().splitlines() if text_of(b) in l)
        spelled = re.search(r'"hostname":"((?:[^"\\]|\\.)*)"', line).group(1)
        self.assertEqual(pg.psql("SELECT hostname FROM devices WHERE device = '%s'" % text_of(b)),
                         [[spelled]])
        self.assertEqual(pg.psql("SELECT agent, vlan, reports FROM places WHERE device = '%s'"
                                 " ORDER BY agent" % text_of(c)),
                         [["127.0.0.1", "100,7", "1"], ["127.0.0.2", "100,7", "1"]])

        # Importing the same lines into PostgreSQL takes none and changes nothing.
        before = {t: pg.psql(sql) for t, sql in TABLES.items()}
        p = subprocess.run([RECEIVER, "-D", pg.uri(), "-I", str(lines)],
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertIn("import: 0 lines taken, %d skipped, 0 bad" % sent, p.stderr)
        self.assertEqual({t: pg.psql(sql) for t, sql in TABLES.items()}, before)

    def test_every_query_of_the_docs_gives_in_psql_what_it_gives_in_sqlite3(self):
        """The docs' test stream live into PostgreSQL; its lines on the
        stream's timeline imported into a database and into an SQLite file;
        each query of docs/inventory.md (psql's block where the engines
        differ) gives the same rows in both."""
        pg = self.server()
        work = self.folder()
        lines, said = inventory_stream.run_stream(str(work), pg.uri())
        now = datetime.datetime.now(datetime.timezone.utc)
        now = now.replace(microsecond=now.microsecond // 1000 * 1000)
        timeline = work / "timeline.jsonl"
        timeline.write_text("".join(l + "\n" for l in inventory_stream.timeline(lines, now)))
        pg.admin("CREATE DATABASE docs", db="postgres")
        inventory_stream.import_lines(pg.uri(db="docs"), str(timeline))
        sqlite = work / "inventory.db"
        inventory_stream.import_lines(str(sqlite), str(timeline))
        queries = dict(inventory_stream.doc_queries("psql"))
        self.assertGreaterEqual(len(queries), 8)
        for question, sql in inventory_stream.doc_queries("sqlite3"):
            with self.subTest(question):
                want = sqlite_rows(sqlite, sql)
                self.assertTrue(want, "the stream gives rows for every query")
                self.assertEqual(pg.psql(queries[question], db="docs"), want)
        # The live inventory holds what the import made, but for the times.
        # Each device's events come in the same order; how the devices'
        # events interleave follows the writes' batches, which differ.
        for sql in ("SELECT device, reports, fingerprint4, fingerprint6, hostname, agent, vlan"
                    " FROM devices ORDER BY device",
                    "SELECT device, kind, family, old, new, agent FROM events ORDER BY device, id"):
            self.assertEqual(pg.psql(sql), pg.psql(sql, db="docs"))
        self.assertFalse([l for l in said if "inventory behind" in l], said)

    def test_two_receivers_writing_the_same_devices_at_once_merge_their_rows(self):
        pg = self.server()
        work = self.folder()
        files = [work / "a.jsonl", work / "b.jsonl"]
        # Both start at once on the empty database: one creates the schema,
        # the other waits for it.
        receivers = [None, None]

        def start(i):
            receivers[i] = Receiver("-p", PASSWORD, "-j", "-o", str(files[i]), "-D", pg.uri())
        threads = [threading.Thread(target=start, args=(i,)) for i in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for r in receivers:
            self.addCleanup(r.proc.stop)
        devices = 300
        rounds = [
            [v4(mac(n)) for n in range(devices)],
            [v4(mac(n), prl=(1, 3, 6, 15) if n % 2 == 0 else (1, 3, 6)) for n in range(devices)],
            [v4(mac(n), hostname=b"host-%d" % (n % 3)) for n in range(devices)],
        ]
        # Then the same again, twice: a receiver whose place the row names
        # holds those as touches and writes them at its flush or stop, added
        # to what the other wrote since (last_seen the later, reports the sum).
        rounds += [list(rounds[-1]), list(rounds[-1])]
        sources = ["127.0.0.1", "127.0.0.2"]
        for datagrams in rounds:
            senders = [threading.Thread(target=r.send, args=datagrams, kwargs={"source": s})
                       for r, s in zip(receivers, sources)]
            for t in senders:
                t.start()
            for t in senders:
                t.join()
            time.sleep(1.2)
        for r in receivers:
            self.stop(r)
        noted = [closing_counts(r.proc)[1] for r in receivers]

        import json
        seen = {}
        for f, agent in zip(files, sources):
            for line in f.read_text().splitlines():
                j = json.loads(line)
                seen.setdefault(j["source_address"], []).append((j["time"], agent))
        self.assertEqual(len(seen), devices)
        rows = {row[0]: row[1:] for row in pg.psql(
            "SELECT device, first_seen, last_seen, reports FROM devices")}
        want = {k: [min(t for t, _ in v), max(t for t, _ in v), str(len(v))] for k, v in seen.items()}
        self.assertEqual(rows, want)
        # Each receiver's place of each device, with its own reports.
        places = pg.psql("SELECT agent, count(*), sum(reports) FROM places GROUP BY agent ORDER BY agent")
        self.assertEqual(places, [[s, str(devices), str(devices * len(rounds))] for s in sources])
        self.assertEqual(pg.psql("SELECT sum(reports) FROM fingerprints"),
                         [[str(2 * devices * len(rounds))]])
        # Every event kept: the two receivers' counts, and one new device each.
        self.assertEqual(pg.psql("SELECT count(*) FROM events"), [[str(sum(noted))]])
        self.assertEqual(pg.psql("SELECT count(*), count(DISTINCT device) FROM events"
                                 " WHERE kind = 'new device'"), [[str(devices), str(devices)]])
        # Each receiver's events carry its own agent (which of the two saw a
        # device first is the race's).
        self.assertEqual(pg.psql("SELECT agent, count(*) FROM events GROUP BY agent ORDER BY agent"),
                         [[s, str(n)] for s, n in zip(sources, noted) if n])
        # The even devices changed their fingerprint, as one receiver or the
        # other saw first.
        changed = pg.psql("SELECT DISTINCT device FROM events WHERE kind = 'fingerprint changed'"
                          " ORDER BY device")
        self.assertEqual(changed, [[text_of(mac(n))] for n in range(0, devices, 2)])

    def test_a_sites_files_imported_after_another_sites_newer_rows_are_all_taken(self):
        """Site B's receiver (agent 127.0.0.3) writes only its lines; site
        A's (agent 127.0.0.2) then writes newer rows into the shared
        database; B's lines imported there are all taken, once, and the
        devices both saw keep A's newer place."""
        pg = self.server()
        work = self.folder()
        b_lines = work / "b.jsonl"
        for source, devices, flags in (("127.0.0.3", range(0, 60), ["-o", str(b_lines)]),
                                       ("127.0.0.2", range(40, 100), ["-D", pg.uri()])):
            r = self.receiver("-j", *flags)
            r.send(*[v4(mac(n)) for n in devices], source=source)
            if "-o" in flags:
                wait_until(lambda: len(b_lines.read_text().splitlines()) >= len(devices), 20,
                           "site B's lines")
            else:
                wait_until(lambda: pg.psql("SELECT count(*) FROM devices") == [[str(len(devices))]],
                           20, "site A's devices")
            self.stop(r)
            time.sleep(0.05)  # A's times are later than B's
        newest = pg.psql("SELECT max(last_seen) FROM devices")
        for want in ("import: 60 lines taken, 0 skipped, 0 bad",
                     "import: 0 lines taken, 60 skipped, 0 bad"):
            out = subprocess.run([RECEIVER, "-D", pg.uri(), "-I", str(b_lines)],
                                 capture_output=True, text=True, timeout=60)
            self.assertEqual(out.returncode, 0, out.stderr)
            self.assertIn(want, out.stderr)
        self.assertEqual(pg.psql("SELECT agent, count(*), sum(reports) FROM places"
                                 " GROUP BY agent ORDER BY agent"),
                         [["127.0.0.2", "60", "60"], ["127.0.0.3", "60", "60"]])
        self.assertEqual(pg.psql("SELECT count(*), sum(reports) FROM devices"), [["100", "120"]])
        self.assertEqual(pg.psql("SELECT agent, count(*) FROM devices GROUP BY agent ORDER BY agent"),
                         [["127.0.0.2", "60"], ["127.0.0.3", "40"]])
        self.assertEqual(pg.psql("SELECT max(last_seen) FROM devices"), newest)
        # Every device new once: A's 60 live, B's 40 others imported.
        self.assertEqual(pg.psql("SELECT agent, count(*) FROM events WHERE kind = 'new device'"
                                 " GROUP BY agent ORDER BY agent"),
                         [["127.0.0.2", "60"], ["127.0.0.3", "40"]])

    def test_a_server_stopped_mid_stream_loses_no_device_and_is_said_once_each_way(self):
        for name, down_at_start in (("stopped mid-stream", False), ("down at the start", True)):
            with self.subTest(name):
                pg = self.server()
                if down_at_start:
                    pg.stop()
                r = self.receiver("-j", "-D", pg.uri())
                if not down_at_start:
                    r.send(*[v4(mac(n)) for n in range(50)])
                    wait_until(lambda: pg.psql("SELECT count(*) FROM devices") == [["50"]], 10,
                               "the first devices in the database")
                    pg.stop()
                r.send(*[v4(mac(n)) for n in range(50, 100)])
                r.send(*[v4(mac(n), prl=(1, 3, 6, 15)) for n in range(10)])
                r.proc.wait_line(r"inventory behind: ", 10, "err")
                time.sleep(3)   # the database stays away a while
                r.send(*[v4(mac(n)) for n in range(100, 110)])
                pg.start()
                r.proc.wait_line(r"inventory caught up", 40, "err")
                r.send(*[v4(mac(n)) for n in range(110, 120)])
                lines = 130 if not down_at_start else 80
                wait_until(lambda: len(r.proc.lines()) == lines, 10, "every report's line")
                self.stop(r)
                err = r.proc.lines("err")
                self.assertEqual(len([l for l in err if "inventory behind: " in l]), 1, err)
                self.assertEqual(len([l for l in err if "inventory caught up" in l]), 1, err)
                # Down from the start, devices 0 to 9 come first with their
                # second fingerprint, and 10 to 49 never.
                devices = 120 if not down_at_start else 80
                self.assertEqual(pg.psql("SELECT count(*), max(device) FROM devices"),
                                 [[str(devices), text_of(mac(119))]])
                self.assertEqual(pg.psql("SELECT kind, count(*) FROM events GROUP BY kind ORDER BY kind"),
                                 [["fingerprint changed", "10"], ["new device", "120"]]
                                 if not down_at_start else [["new device", "80"]])
                self.assertEqual(pg.psql("SELECT count(*) FROM devices WHERE fingerprint4 = '1, 3, 6, 15'"),
                                 [["10"]])
                pg.close()

    def test_refuses_at_start_with_one_line_and_255(self):
        pg = self.server(password_roles=["velm_pw"])
        work = self.folder()
        for sql in ("CREATE ROLE velm_pw LOGIN PASSWORD 'right-pw'", "CREATE ROLE reader LOGIN",
                    "GRANT CREATE ON SCHEMA public TO velm_pw", "CREATE DATABASE newer"):
            pg.admin(sql)
        pg.admin("CREATE TABLE schema_version (version integer NOT NULL);"
                 " INSERT INTO schema_version VALUES (4)", db="newer")
        wrong, right = work / "wrong.pgpass", work / "right.pgpass"
        wrong.write_text("*:*:*:velm_pw:not-the-pw\n")
        right.write_text("*:*:*:velm_pw:right-pw\n")
        for f in (wrong, right):
            f.chmod(0o600)   # libpq ignores a password file others may read
        folder = pg.folder
        cases = [
            ("a password in the URI", "postgresql://velm_pw:right-pw@/velm?host=%s" % folder, {},
             r"a password in the PostgreSQL target would show in the process list: put it in a"
             r" password file instead \(passfile= in the target, or PGPASSFILE"),
            ("a password as a parameter", pg.uri("velm_pw", password="right-pw"), {},
             r"a password in the PostgreSQL target would show in the process list"),
            ("a wrong password in the password file", pg.uri("velm_pw", passfile=str(wrong)), {},
             r"the PostgreSQL server refused the inventory's connection: .*password authentication"
             r" failed for user \"velm_pw\""),
            ("no password for a role that needs one", pg.uri("velm_pw"), {"PGPASSFILE": "/nonexistent"},
             r"the database asks for a password and none was found: put it in a password file"),
            ("a role that may not create the tables", pg.uri("reader"), {},
             r"the role \"reader\" may not create the inventory's tables in database \"velm\""
             r" .*: run /\S*/share/velm-report-receiver/inventory-postgresql\.sql there"),
            ("an inventory of a newer schema", pg.uri(db="newer"), {},
             r"database \"newer\" holds an inventory of schema version 4, newer than this"
             r" receiver's 3; nothing in it was changed"),
            ("a URI libpq cannot read", "postgresql:///velm?nosuchkey=1", {},
             r"cannot read the PostgreSQL target: .*nosuchkey"),
        ]
        for name, uri, env, want in cases:
            with self.subTest(name):
                p = subprocess.run([RECEIVER, "-l", "127.0.0.1:%d" % free_port(), "-p", PASSWORD,
                                    "-D", uri],
                                   capture_output=True, text=True, timeout=60,
                                   env=dict(os.environ, **env))
                self.assertEqual(p.returncode, 255, p.stderr)
                self.assertEqual(len(p.stderr.splitlines()), 1, p.stderr)
                self.assertRegex(p.stderr, r"^velm-report-receiver: " + want)
                self.assertNotIn("right-pw", p.stderr)
        self.assertEqual(pg.psql("SELECT version FROM schema_version", db="newer"), [["4"]])
        self.assertEqual(pg.psql("SELECT count(*) FROM pg_tables WHERE schemaname = 'public'",
                                 db="newer"), [["1"]])
        # The right password, from the file PGPASSFILE names, is taken.
        r = self.receiver("-D", pg.uri("velm_pw"), env=dict(os.environ, PGPASSFILE=str(right)))
        r.send(v4(mac(7)))
        wait_until(lambda: pg.psql("SELECT device FROM devices") == [[text_of(mac(7))]], 10,
                   "the device written with the password from the file")
        with open("/proc/%d/cmdline" % r.proc.popen.pid, "rb") as f:
            self.assertNotIn(b"right-pw", f.read())

    def test_schema_run_by_hand_with_the_documented_grants_and_an_older_one_upgraded(self):
        pg = self.server()
        # The shipped file run by the owner, then the role of the docs with
        # only the rights they grant it.
        pg.admin("CREATE DATABASE byhand")
        rc, err = pg.psql_file(str(SCHEMA_FILE), db="byhand")
        self.assertEqual(rc, 0, err)
        grants = [l.strip() for l in DOCS.read_text().splitlines()
                  if re.match(r"\s*(CREATE ROLE|GRANT) ", l)]
        self.assertTrue(grants, "docs/inventory-postgresql.md shows the role and its grants")
        pg.admin(" ".join(g.replace("DATABASE velm", "DATABASE byhand") for g in grants), db="byhand")
        role = re.search(r"CREATE ROLE (\w+)", " ".join(grants)).group(1)
        r = self.receiver("-D", pg.uri(role, db="byhand"))
        r.send(v4(mac(1)), v4(mac(2), prl=(1, 3)))
        wait_until(lambda: pg.psql("SELECT count(*) FROM events", db="byhand") == [["2"]], 10,
                   "the role's writes")
        r.send(v4(mac(1), prl=(1, 3, 6, 15)))
        wait_until(lambda: pg.psql("SELECT count(*) FROM events", db="byhand") == [["3"]], 10,
                   "the role's update")
        self.stop(r)
        # Running the file again changes nothing; on a newer inventory it stops.
        rc, err = pg.psql_file(str(SCHEMA_FILE), db="byhand")
        self.assertEqual(rc, 0, err)
        self.assertEqual(pg.psql("SELECT count(*) FROM events", db="byhand"), [["3"]])

        # Version 1 (the tables, without the indexes), with a device in it.
        sql = SCHEMA_FILE.read_text()
        step1 = sql[sql.index("-- step 1"):sql.index("-- step 2")]
        pg.admin(step1 + "INSERT INTO schema_version VALUES (1);"
                 " INSERT INTO devices (device, address, first_seen, last_seen, reports, agent, vlan)"
                 " VALUES ('02:00:00:00:00:01', '02:00:00:00:00:01', '2026-01-01T00:00:00.000Z',"
                 " '2026-01-01T00:00:00.000Z', 1, '127.0.0.1', '')")
        indexes = "SELECT count(*) FROM pg_indexes WHERE indexname IN ('events_time', 'events_device'," \
                  " 'devices_last_seen', 'fingerprints_fingerprint', 'places_agent_vlan')"
        self.assertEqual(pg.psql(indexes), [["0"]])
        # Its device is older than retention's default ages: kept for this.
        r = self.receiver("-D", pg.uri(), "-O", "never", "-Q", "never")
        r.send(v4(mac(1)))
        wait_until(lambda: pg.psql("SELECT reports FROM devices") == [["2"]], 10, "the old device updated")
        self.stop(r)
        self.assertEqual(pg.psql("SELECT version FROM schema_version"), [["3"]])
        self.assertEqual(pg.psql(indexes), [["5"]])
        # Version 3's columns, and the old device named in them.
        self.assertEqual(pg.psql("SELECT class IS NOT NULL, class_evidence IS NOT NULL FROM devices"),
                         [["t", "t"]])
        pg.admin("UPDATE schema_version SET version = 4")
        rc, err = pg.psql_file(str(SCHEMA_FILE))
        self.assertNotEqual(rc, 0)
        self.assertIn("newer than this file's 3", err)


if __name__ == "__main__":
    unittest.main()
