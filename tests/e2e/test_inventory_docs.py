#!/usr/bin/env python3
"""docs/inventory.md kept true: its queries run with sqlite3 on an inventory
filled by the fixed report stream of inventory_stream.py, and give the rows
that stream must give; the output the doc shows is what sqlite3 prints (but
for the times, which move with the day the test runs); the blocks for
sqlite3 and psql differ in their date arithmetic alone; the tables and
columns the doc names are those of the file; the event lines it shows are
those the receiver says. The stream goes to a receiver on 127.0.0.1 (with
-D), its lines get the stream's timeline and are imported (-I) into the
inventory the queries read; the live inventory and the imported one hold
the same devices and events.

To write the doc's outputs again after a change of the stream or the
queries: python3 tests/e2e/test_inventory_docs.py --write-doc
"""
import datetime
import json
import os
import re
import shutil
import sys
import tempfile
import unittest

import inventory_stream as s
from lab import RECEIVER, require

TIME = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z")


def fill(folder):
    """The stream into a live inventory (its receiver writing its metrics to
    metrics.prom) and, on its timeline ending now, an imported one. Returns
    (now, live file, imported file, the receiver's standard error, the
    import's)."""
    live, imported = os.path.join(folder, "live.db"), os.path.join(folder, "inventory.db")
    lines, said = s.run_stream(folder, live, ["-M", os.path.join(folder, "metrics.prom")])
    now = datetime.datetime.now(datetime.timezone.utc)
    now = now.replace(microsecond=now.microsecond // 1000 * 1000)
    path = os.path.join(folder, "timeline.jsonl")
    with open(path, "w") as f:
        f.write("".join(l + "\n" for l in s.timeline(lines, now)))
    return now, live, imported, said, s.import_lines(imported, path)


def rows(db, sql):
    text = s.sqlite3(db, sql, s.SQLITE3_JSON)
    return [tuple(r.values()) for r in json.loads(text)] if text.strip() else []


def expected(now):
    """What each query of the doc must give on the stream ending at now: its
    rows, in order."""
    def t(age):
        return s.time_text(now - datetime.timedelta(seconds=age))
    a, b = s.AGENT_A, s.AGENT_B
    ios, fp = s.fingerprint(s.IOS), s.fingerprint
    m, h, d = s.MINUTE, s.HOUR, s.DAY
    return {
        "What is new today": [
            (t(6 * h), s.DUID_ONLY, None, fp(s.PHONE6), None, b, ""),
            (t(3 * h), s.BOBS_PHONE, ios, None, "Bobs-iPhone", b, "200")],
        "Whose fingerprint changed this week": [
            (t(2 * d), s.LAPTOP, 4, fp(s.MACOS_OLD), fp(s.MACOS_NEW), a)],
        "Where is this address": [
            (b, "200", None, t(2 * h), t(10 * m), 2),
            (a, "100", None, t(8 * d), t(8 * d), 1)],
        "Which devices share this fingerprint": [
            (4, s.CAROLS_PHONE, "Carols-iPhone", t(8 * d), t(10 * m), 3),
            (4, s.BOBS_PHONE, "Bobs-iPhone", t(3 * h), t(3 * h), 1)],
        "Which fingerprints several devices send": [(4, ios, 2)],
        "Which devices went quiet": [(t(4 * d), s.PRINTER, "printer-2f", a, "100")],
        "The random addresses": [
            (s.CAROLS_PHONE, t(8 * d), t(10 * m), ios, "Carols-iPhone", b, "200"),
            (s.BOBS_PHONE, t(3 * h), t(3 * h), ios, "Bobs-iPhone", b, "200")],
        "The devices behind one agent": [
            (s.DUID_ONLY, None, "", s.RELAY6, t(6 * h), t(6 * h)),
            (s.DESKTOP, "ws-finance-4", "", None, t(5 * d), t(20 * m)),
            (s.CAROLS_PHONE, "Carols-iPhone", "200", None, t(2 * h), t(10 * m)),
            (s.BOBS_PHONE, "Bobs-iPhone", "200", None, t(3 * h), t(3 * h))],
        "The devices on one VLAN": [
            (s.CAROLS_PHONE, "Carols-iPhone", b, t(2 * h), t(10 * m)),
            (s.BOBS_PHONE, "Bobs-iPhone", b, t(3 * h), t(3 * h))],
        "What one device did": [
            (t(5 * d), "new device", 4, None, fp(s.WINDOWS), b),
            (t(30 * h), "host name changed", 4, "DESKTOP-4", "ws-finance-4", b)],
    }


def doc_tables(path=s.DOC):
    """{table: [columns]} as the doc's "## The tables" part names them."""
    with open(path) as f:
        part = re.search(r"^## The tables\n(.*?)(?=^## )", f.read(), re.M | re.S).group(1)
    tables = {}
    for m in re.finditer(r"^### (\w+)\n(.*?)(?=^### |\Z)", part, re.M | re.S):
        cells = re.findall(r"^\| (`[^|]*`) \|", m.group(2), re.M)
        tables[m.group(1)] = [c for cell in cells for c in re.findall(r"`(\w+)`", cell)]
    return tables


def without(table_rows, columns, names):
    """The rows with the named columns left out."""
    keep = [i for i, c in enumerate(columns) if c not in names]
    return sorted(tuple(r[i] for i in keep) for r in table_rows)


class InventoryDocs(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require(tools=("sqlite3",), binaries=(RECEIVER,), root=False)
        cls.dir = tempfile.mkdtemp(prefix="velm-inventory-docs-")
        try:
            cls.now, cls.live, cls.db, cls.said, cls.imported = fill(cls.dir)
        except BaseException:
            shutil.rmtree(cls.dir, True)
            raise
        cls.sections = s.doc_sections()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, True)

    def test_each_query_gives_the_rows_the_stream_must_give(self):
        want = expected(self.now)
        questions = [q for q, _, _ in self.sections]
        self.assertEqual(sorted(questions), sorted(want), "the doc's queries and this test's")
        for question, sql in s.doc_queries("sqlite3"):
            with self.subTest(question):
                self.assertIsNotNone(sql, "no SQL for sqlite3")
                self.assertEqual(rows(self.db, sql), want[question])

    def test_the_outputs_shown_are_what_sqlite3_prints(self):
        for question, sql, output in self.sections:
            with self.subTest(question):
                self.assertIsNotNone(output, "no ```text block with the output")
                got = s.shown(s.sqlite3(self.db, sql.get("sqlite3", sql.get(""))))
                self.assertTrue(got.strip(), "the query gives no row")
                self.assertEqual(TIME.sub("<time>", output), TIME.sub("<time>", got))

    def test_the_engines_differ_in_the_date_arithmetic_alone(self):
        for question, sql, _ in self.sections:
            with self.subTest(question):
                if "" in sql:
                    self.assertEqual(list(sql), [""], "one block for both, or one an engine")
                    for engine, bound in s.BOUNDS.items():
                        self.assertIsNone(bound.search(sql[""]), "%s's date arithmetic" % engine)
                    continue
                self.assertEqual(sorted(sql), ["psql", "sqlite3"])
                bounds = {e: s.BOUNDS[e].findall(sql[e]) for e in sql}
                self.assertTrue(bounds["sqlite3"], "a block an engine, but no bound")
                self.assertEqual(bounds["sqlite3"], bounds["psql"], "the same bounds")
                self.assertEqual(*(s.BOUNDS[e].sub(r"<\1>", sql[e]) for e in ("sqlite3", "psql")))

    def test_the_tables_and_columns_are_those_of_the_file(self):
        named = doc_tables()
        tables = s.sqlite3(self.db, "SELECT name FROM sqlite_schema WHERE type = 'table' "
                                    "ORDER BY name;", ["sqlite3", "-readonly"]).split()
        self.assertEqual(sorted(named), tables)
        for table in tables:
            with self.subTest(table):
                columns = [r[1] for r in rows(self.db, "PRAGMA table_info(%s);" % table)]
                self.assertEqual(sorted(named[table]), sorted(columns))
        self.assertEqual(s.sqlite3(self.db, "PRAGMA user_version;", ["sqlite3", "-readonly"]),
                         "3\n")

    def test_the_counters_named_are_those_the_receiver_writes(self):
        with open(s.DOC) as f:
            part = re.search(r"^## Counters\n(.*?)(?=^## )", f.read(), re.M | re.S).group(1)
        named = set(re.findall(r"^\| `(velm_\w+)` \|", part, re.M))
        with open(os.path.join(self.dir, "metrics.prom")) as f:
            text = f.read()
        written = dict(re.findall(r"^(velm_\w+)(?:\{[^}]*\})? (\S+)$", text, re.M))
        # By their # TYPE lines: a gauge by agent has no sample while no agent
        # brought a new device in the last minute.
        typed = set(re.findall(r"^# TYPE (velm_\w+) ", text, re.M))
        self.assertEqual(named, {m for m in typed if "device" in m or "inventory" in m})
        self.assertEqual(written["velm_receiver_devices"], "6")
        self.assertEqual(written["velm_receiver_inventory_unkeyed_reports_total"], "0")

    def test_the_live_and_the_imported_inventory_agree_but_for_the_times(self):
        times = {"first_seen", "last_seen", "time", "id"}
        for table in ("devices", "fingerprints", "places", "events"):
            with self.subTest(table):
                columns = [r[1] for r in rows(self.db, "PRAGMA table_info(%s);" % table)]
                live, imported = (rows(db, "SELECT * FROM %s;" % table)
                                  for db in (self.live, self.db))
                self.assertEqual(without(live, columns, times), without(imported, columns, times))
                self.assertTrue(live)

    def test_the_event_lines_shown_are_those_said(self):
        with open(s.DOC) as f:
            shown = re.findall(r"^    (velm-report-receiver: (?:new device|\w+ (?:name |class )?"
                               r"changed) .*)$", f.read(), re.M)
        self.assertGreaterEqual(len(shown), 4)
        for line in shown:
            with self.subTest(line):
                self.assertIn(line, self.said)
                self.assertIn(line, self.imported)
        self.assertIn("velm-report-receiver: inventory: 6 devices, 8 events noted", self.said)
        self.assertIn("velm-report-receiver: import: %d lines taken, 0 skipped, 0 bad"
                      % len(s.STREAM), self.imported)


if __name__ == "__main__":
    if sys.argv[1:] == ["--write-doc"]:
        folder = tempfile.mkdtemp(prefix="velm-inventory-docs-")
        try:
            s.write_doc_outputs(fill(folder)[2])
        finally:
            shutil.rmtree(folder, True)
    else:
        unittest.main()
