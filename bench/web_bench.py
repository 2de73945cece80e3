#!/usr/bin/env python3
"""Web view benchmark: the time a page of the devices takes to serve from an
inventory of a million devices, on SQLite and on PostgreSQL.

Fills an inventory with DEVICES devices (plain SQL into the receiver's own
schema: addresses 00:16:3E:xx:xx:xx, host names host-N, four fingerprints,
four agents, three VLAN lists, times spread over 30 days), starts the
receiver with -D and -W on 127.0.0.1, and asks each page of the table below
REQUESTS times over one kept-alive connection, timing each from the request
to the last byte of the answer. Prints the median and the 99th percentile a
case. Run as root (the PostgreSQL server runs as nobody) from the source
tree, with the release build:

    python3 bench/web_bench.py [--devices N] [--requests N] [--only sqlite|postgresql]
                               [--receiver LABEL=PATH]... [--case TEXT]...

--receiver measures other receiver builds too (e.g. the one before a change),
each in turn on the same inventory, their rows named with the label; --case
runs only the cases whose name holds TEXT. Each row is printed as it is
measured, and the table again at the end.
"""
import argparse
import http.client
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(TOP, "tests", "e2e"))
import pgserver  # noqa: E402
from lab import Proc  # noqa: E402
from table import print_rows  # noqa: E402

RECEIVER = os.environ.get("VELM_RECEIVER",
                          os.path.join(TOP, "build/release/velm-report-receiver"))

# (name, path): pages of 100 rows, with and without a search, in an order
# with an index (device, last_seen) and one without (hostname), deep in the
# list by key, and a search that few rows match.
CASES = [
    ("first page, by device", "/devices"),
    ("deep page by key, by device", "/devices?kv={deep}&kd={deep}"),
    ("first page, by last seen, newest first", "/devices?sort=last_seen&dir=desc"),
    ("search 'host-12' (many match)", "/devices?q=host-12"),
    ("search 'host-999999' (one matches)", "/devices?q=host-999999"),
    ("search a fingerprint, by last seen", "/devices?q=121%2C%203&sort=last_seen&dir=desc"),
    ("by host name (no index)", "/devices?sort=hostname"),
    ("same as JSON, search 'host-12'", "/api/devices?q=host-12"),
]

# The devices' rows, made by each engine from a series of its own: n gives
# the address, the host name, a fingerprint of four, an agent of four, a
# VLAN list of three and times over 30 days.
COLUMNS = ("device, address, duid, first_seen, last_seen, reports, fingerprint4, fingerprint6,"
           " hostname, fqdn, vendor_class, enterprise, client_id, mac_local, agent, vlan,"
           " relay_address, vendor_class4, vendor_class6")


def sqlite_rows_sql(devices):
    t = "strftime('%Y-%m-%dT%H:%M:%S.000Z', 1797379200 - {x}, 'unixepoch')"
    h = "printf('%02X', {x})"
    mac = ("'00:16:3E:' || " + h.format(x="(n / 65536) % 256") + " || ':' || " +
           h.format(x="(n / 256) % 256") + " || ':' || " + h.format(x="n % 256"))
    return (
        "WITH RECURSIVE s(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM s WHERE n < %d) "
        "INSERT INTO devices (%s) SELECT %s, %s, NULL, %s, %s, 1 + n %% 7, %s, NULL, 'host-' || n, NULL,"
        " CASE WHEN n %% 3 = 0 THEN 'MSFT 5.0' END, NULL, NULL, 0, '10.0.0.' || (1 + n %% 4),"
        " CASE n %% 3 WHEN 0 THEN '' WHEN 1 THEN '100' ELSE '100,7' END, NULL, NULL, NULL FROM s;"
        % (devices - 1, COLUMNS, mac, mac, t.format(x="(n % 2592000) - 3600"),
           t.format(x="(n % 2592000)"), FINGERPRINTS))


def postgresql_rows_sql(devices):
    t = ("to_char(timestamp '2026-12-16 00:00:00' - make_interval(secs => {x}),"
         " 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"')")
    h = "upper(lpad(to_hex({x}), 2, '0'))"
    mac = ("'00:16:3E:' || " + h.format(x="(n / 65536) % 256") + " || ':' || " +
           h.format(x="(n / 256) % 256") + " || ':' || " + h.format(x="n % 256"))
    return (
        "INSERT INTO devices (%s) SELECT %s, %s, NULL, %s, %s, 1 + n %% 7, %s, NULL, 'host-' || n, NULL,"
        " CASE WHEN n %% 3 = 0 THEN 'MSFT 5.0' END, NULL, NULL, false, '10.0.0.' || (1 + n %% 4),"
        " CASE n %% 3 WHEN 0 THEN '' WHEN 1 THEN '100' ELSE '100,7' END, NULL, NULL, NULL"
        " FROM generate_series(0, %d) AS n; ANALYZE devices;"
        % (COLUMNS, mac, mac, t.format(x="(n % 2592000) + 3600"), t.format(x="(n % 2592000)"),
           FINGERPRINTS, devices - 1))


FINGERPRINTS = ("CASE n % 4 WHEN 0 THEN '1, 3, 6, 15' WHEN 1 THEN '1, 121, 3, 6, 15, 119, 252'"
                " WHEN 2 THEN '1, 3, 6, 15, 31, 33, 43, 44, 46, 47, 119, 121, 249, 252'"
                " ELSE '1, 3, 6, 12, 15, 28, 42' END")


def free_port(kind):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def fill_postgresql(pg, devices):
    """The devices into the server's database, with more time than the
    test helper's psql gives a statement (a million rows on a busy machine
    take minutes)."""
    subprocess.run([pgserver.PSQL, "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", pg.folder,
                    "-p", str(pg.port), "-U", pgserver.ADMIN, "-d", "velm",
                    "-c", postgresql_rows_sql(devices)],
                   check=True, capture_output=True, timeout=1800)


def measure(target, requests, devices, receiver, cases, label):
    # The key of the device four fifths into the list.
    n = devices * 4 // 5
    deep = "00%%3A16%%3A3E%%3A%02X%%3A%02X%%3A%02X" % ((n >> 16) & 255, (n >> 8) & 255, n & 255)
    web = free_port(socket.SOCK_STREAM)
    r = Proc("receiver", [receiver, "-l", "127.0.0.1:%d" % free_port(socket.SOCK_DGRAM),
                          "-D", target, "-W", "127.0.0.1:%d" % web])
    rows = []
    try:
        r.wait_line("web view on", 30, "err")
        conn = http.client.HTTPConnection("127.0.0.1", web, timeout=60)
        for name, path in cases:
            times = []
            statuses = set()
            for i in range(requests + 1):
                start = time.perf_counter()
                conn.request("GET", path.replace("{deep}", deep))
                res = conn.getresponse()
                body = res.read()
                took = time.perf_counter() - start
                # A statement past the request's budget (3 s) is stopped: 503.
                if res.status not in (200, 503):
                    raise AssertionError("%s: %d %s" % (path, res.status, body[:200]))
                statuses.add(res.status)
                if i:   # the first warms the caches and prepares the statement
                    times.append(took)
            times.sort()
            rows.append((name, statistics.median(times), times[max(0, int(len(times) * 0.99) - 1)],
                         "/".join(map(str, sorted(statuses)))))
            print("%s: %s: %s, median %.1f ms, 99th percentile %.1f ms"
                  % (label, name, rows[-1][3], rows[-1][1] * 1000, rows[-1][2] * 1000), flush=True)
    finally:
        r.stop()
    return rows


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--devices", type=int, default=1_000_000)
    ap.add_argument("--requests", type=int, default=50)
    ap.add_argument("--only", choices=("sqlite", "postgresql"))
    ap.add_argument("--receiver", action="append", default=[], metavar="LABEL=PATH",
                    help="another receiver build measured on the same inventory")
    ap.add_argument("--case", action="append", default=[], metavar="TEXT",
                    help="only the cases whose name holds TEXT")
    a = ap.parse_args()
    receivers = [("", RECEIVER)] + [tuple(r.split("=", 1)) for r in a.receiver]
    cases = [c for c in CASES if not a.case or any(t in c[0] for t in a.case)]

    def each_receiver(backend, target):
        rows = []
        for label, binary in receivers:
            name = backend + (" (%s)" % label if label else "")
            rows += [(name,) + r for r in measure(target, a.requests, a.devices, binary, cases,
                                                  name)]
        return rows
    results = []
    tmp = tempfile.mkdtemp(prefix="velm-web-bench-")
    try:
        if a.only in (None, "sqlite"):
            db = os.path.join(tmp, "inventory.db")
            empty = os.path.join(tmp, "empty.jsonl")
            open(empty, "w").close()
            subprocess.run([RECEIVER, "-D", db, "-I", empty], check=True, capture_output=True)
            t = time.perf_counter()
            subprocess.run(["sqlite3", db], input=sqlite_rows_sql(a.devices), text=True, check=True)
            print("sqlite: %d devices in %.1f s" % (a.devices, time.perf_counter() - t), flush=True)
            results += each_receiver("sqlite", db)
        if a.only in (None, "postgresql"):
            pg = pgserver.PostgreSQL()
            try:
                empty = os.path.join(tmp, "empty.jsonl")
                open(empty, "w").close()
                subprocess.run([RECEIVER, "-D", pg.uri(), "-I", empty], check=True, capture_output=True)
                t = time.perf_counter()
                fill_postgresql(pg, a.devices)
                print("postgresql: %d devices in %.1f s" % (a.devices, time.perf_counter() - t),
                      flush=True)
                results += each_receiver("postgresql", pg.uri())
            finally:
                pg.close()
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    print()
    print_rows([("backend", "page (100 rows)", "status", "median", "99th percentile")] +
               [(backend, name, status, "%.1f ms" % (median * 1000), "%.1f ms" % (p99 * 1000))
                for backend, name, median, p99, status in results])


if __name__ == "__main__":
    main()
