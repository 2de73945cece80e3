#!/usr/bin/env python3
"""The receiver's device inventory (-D) as operators meet it: a stream with
changes and the tables, event lines and metrics it gives; a file made
read-only, filled up and locked while reports flow (no line lost, the
inventory catching up); a hard kill, the integrity check and the import of
the lines, twice and from gzip; a file of a newer schema; a flood of new
devices. Reports go to the receiver on 127.0.0.1 only; the read-only and
full file live on a tmpfs in a mount namespace of the receiver's own.
"""
import calendar
import gzip
import hashlib
import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import time
import unittest

from lab import RECEIVER, Proc, require, wait_until
from test_receiver import dhcp_frame, option, report

PASSWORD = "inventory-test-pw"


def mac(n):
    return bytes([0x02, 0x00, 0x00, (n >> 16) & 0xFF, (n >> 8) & 0xFF, n & 0xFF])


def mac_text(n):
    return ":".join("%02X" % b for b in mac(n))


def request(n, codes=(1, 3, 6), hostname=None, vendor=None):
    """A DHCPREQUEST of device n asking for codes, with a host name and a
    vendor class when given."""
    opts = bytes([53, 1, 3]) + option(55, bytes(codes))
    if hostname is not None:
        opts += option(12, hostname)
    if vendor is not None:
        opts += option(60, vendor)
    return report(dhcp_frame(options=opts + b"\xff", chaddr=mac(n)), PASSWORD)


def solicit(duid, codes=(23, 24)):
    """A DHCPv6 Solicit with the client DUID given and an Option Request
    Option, on Ethernet from an all-zero source: a device known only by its
    DUID."""
    opts = struct.pack("!HH", 1, len(duid)) + duid
    opts += struct.pack("!HH", 6, 2 * len(codes)) + b"".join(struct.pack("!H", c) for c in codes)
    msg = bytes([1, 0x12, 0x34, 0x56]) + opts
    udp = struct.pack("!HHHH", 546, 547, 8 + len(msg), 0) + msg
    ip = struct.pack("!IHBB16s16s", 6 << 28, len(udp), 17, 1,
                     bytes.fromhex("fe80000000000000000000fffe000001"),
                     bytes.fromhex("ff020000000000000000000000010002")) + udp
    frame = bytes.fromhex("333300010002") + bytes(6) + b"\x86\xdd" + ip
    return report(frame, PASSWORD)


def sqlite(path, sql, prefix=()):
    out = subprocess.run(list(prefix) + ["sqlite3", "-separator", "|", path, sql],
                         capture_output=True, text=True, timeout=30)
    if out.returncode != 0:
        raise AssertionError("sqlite3 %s: %s" % (sql, out.stderr))
    return out.stdout.splitlines()


class InventoryReceiver:
    """The receiver with -j (text lines when json is false), -o and -D on a
    free port of 127.0.0.1; wrap is a command that the receiver runs under
    (a mount namespace)."""

    def __init__(self, folder, inventory, *args, wrap=None, json=True):
        self.lines_path = os.path.join(folder, "lines.jsonl")
        for _ in range(5):
            probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            probe.bind(("127.0.0.1", 0))
            self.port = probe.getsockname()[1]
            probe.close()
            argv = [RECEIVER, "-l", "127.0.0.1:%d" % self.port, "-p", PASSWORD] + \
                (["-j"] if json else []) + ["-o", self.lines_path, "-D", inventory] + list(args)
            self.proc = Proc("receiver", wrap(argv) if wrap else argv)
            try:
                self.proc.wait_line(r"listening on", 10, "err")
                return
            except AssertionError:
                self.proc.stop()
        raise AssertionError("the receiver found no free port")

    def send(self, datagrams, pace=0.0, source="127.0.0.1"):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.bind((source, 0))
            for d in datagrams:
                s.sendto(d, ("127.0.0.1", self.port))
                if pace:
                    time.sleep(pace)

    def lines(self):
        with open(self.lines_path) as f:
            return f.read().splitlines()

    def wait_lines(self, n):
        wait_until(lambda: len(self.lines()) >= n, 20, "%d lines" % n)

    def said(self, pattern):
        return [l for l in self.proc.lines("err") if re.search(pattern, l)]

    def stop(self):
        self.proc.signal(signal.SIGTERM)
        rc = self.proc.finish(20)
        self.proc.stop()
        return rc


class Inventory(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require(tools=("sqlite3", "unshare", "nsenter", "mount"), binaries=(RECEIVER,))

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="velm-inventory-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.db = os.path.join(self.dir, "inventory.db")

    def receiver(self, *args, db=None, wrap=None, folder=None, json=True):
        r = InventoryReceiver(folder or self.dir, db or self.db, *args, wrap=wrap, json=json)
        self.addCleanup(r.proc.stop)
        return r

    def test_a_stream_gives_its_devices_events_lines_and_metrics(self):
        metrics = os.path.join(self.dir, "metrics.prom")
        r = self.receiver("-M", metrics)
        r.send([request(1, hostname=b"a", vendor=b"MSFT 5.0"), request(2)], pace=0.01)
        r.wait_lines(2)
        time.sleep(1.5)   # the next ones come in another write
        bad = bytearray(request(3))
        bad[7] ^= 1       # a wrong checksum: rejected, never in the inventory
        nobody = report(dhcp_frame(chaddr=bytes(6)), PASSWORD)   # neither address nor DUID
        r.send([request(1, codes=(1, 3, 6, 15), hostname=b"a"),
                request(1, codes=(1, 3, 6, 15), hostname=b"b\x01\"c"),
                bytes(bad), nobody], pace=0.01)
        r.wait_lines(6)
        self.assertEqual(r.stop(), 0, r.proc.transcript())

        self.assertEqual(
            sqlite(self.db, "SELECT device, address, reports, fingerprint4, hostname, vendor_class,"
                            " agent, relay_address, first_seen < last_seen FROM devices"
                            " ORDER BY device"),
            ["%s|%s|3|1, 3, 6, 15|b\\u0001\\\"c|MSFT 5.0|127.0.0.1|192.0.2.1|1" % (mac_text(1), mac_text(1)),
             "%s|%s|1|1, 3, 6|||127.0.0.1|192.0.2.1|0" % (mac_text(2), mac_text(2))])
        self.assertEqual(
            sqlite(self.db, "SELECT kind, device, family, old, new, agent FROM events ORDER BY id"),
            ["new device|%s|4||1, 3, 6|127.0.0.1" % mac_text(1),
             "new device|%s|4||1, 3, 6|127.0.0.1" % mac_text(2),
             "fingerprint changed|%s|4|1, 3, 6|1, 3, 6, 15|127.0.0.1" % mac_text(1),
             "host name changed|%s|4|a|b\\u0001\\\"c|127.0.0.1" % mac_text(1)])
        self.assertEqual(sqlite(self.db, "SELECT fingerprint, reports FROM fingerprints WHERE"
                                         " device = '%s' ORDER BY 1" % mac_text(1)),
                         ["1, 3, 6|1", "1, 3, 6, 15|2"])
        # Each event one line, strings as the JSON escapes them.
        said = r.said(r"^velm-report-receiver: (new device|fingerprint changed|host name changed)")
        self.assertEqual(said, [
            'velm-report-receiver: new device %s (DHCPv4): fingerprint "1, 3, 6", host name "a",'
            ' vendor class "MSFT 5.0", agent 127.0.0.1, VLAN none' % mac_text(1),
            'velm-report-receiver: new device %s (DHCPv4): fingerprint "1, 3, 6", host name none,'
            ' vendor class none, agent 127.0.0.1, VLAN none' % mac_text(2),
            'velm-report-receiver: fingerprint changed %s (DHCPv4): "1, 3, 6" -> "1, 3, 6, 15",'
            ' agent 127.0.0.1' % mac_text(1),
            'velm-report-receiver: host name changed %s (DHCPv4): "a" -> "b\\u0001\\"c",'
            ' agent 127.0.0.1' % mac_text(1)])
        self.assertIn("velm-report-receiver: inventory: 2 devices, 4 events noted",
                      r.proc.lines("err"))
        with open(metrics) as f:
            text = f.read()
        for sample in ("velm_receiver_devices 2", 'velm_receiver_device_events_total{kind="new device"} 2',
                       'velm_receiver_device_events_total{kind="fingerprint changed"} 1',
                       'velm_receiver_device_events_total{kind="host name changed"} 1',
                       'velm_receiver_device_events_total{kind="vendor class changed"} 0',
                       "velm_receiver_inventory_unkeyed_reports_total 1",
                       "velm_receiver_inventory_behind 0"):
            self.assertIn(sample + "\n", text)

    def test_text_lines_and_json_lines_fill_the_same_inventory(self):
        """The inventory takes its reports from the JSON lines as written (-j)
        or from lines made for it alone: a burst that the receiver reads in
        many batches and writes in several goes gives the same tables."""
        burst = []
        for turn in range(4):
            for n in range(1, 151):
                codes = (1, 3, 6, 15) if turn == 3 and n % 3 == 0 else (1, 3, 6)
                burst.append(request(n, codes=codes, hostname=b"host-%d-%d" % (n, turn // 2),
                                     vendor=b"MSFT 5.0" if n % 2 else None))
        burst.append(b"x")   # rejected between them: a line, no report
        burst.append(solicit(bytes.fromhex("000300010200000000aa")))
        tables = {}
        for json_lines in (True, False):
            folder = os.path.join(self.dir, "json" if json_lines else "text")
            os.mkdir(folder)
            db = os.path.join(folder, "inventory.db")
            r = self.receiver(db=db, folder=folder, json=json_lines)
            r.send(burst)
            r.wait_lines(len(burst))
            self.assertEqual(r.stop(), 0, r.proc.transcript())
            tables[json_lines] = [
                sqlite(db, "SELECT device, address, duid, reports, fingerprint4, fingerprint6,"
                           " hostname, vendor_class, agent FROM devices ORDER BY device"),
                sqlite(db, "SELECT device, family, fingerprint, reports FROM fingerprints"
                           " ORDER BY 1, 2, 3"),
                sqlite(db, "SELECT device, agent, reports FROM places ORDER BY 1, 2"),
                sqlite(db, "SELECT kind, device, old, new FROM events ORDER BY device, id")]
        self.assertEqual(len(tables[True][0]), 151)
        self.assertEqual(sum(int(row.split("|")[3]) for row in tables[True][0]), len(burst) - 1)
        self.assertEqual(tables[True], tables[False])

    def test_absurd_values_are_stored_whole(self):
        r = self.receiver()
        hostname = bytes(range(1, 32)) * 8 + bytes(range(1, 8))   # 255 control bytes
        duid = struct.pack("!HI", 2, 32473) + bytes(range(124))    # DUID-EN, 130 bytes
        r.send([request(1, codes=range(1, 256), hostname=hostname), solicit(duid)], pace=0.01)
        r.wait_lines(2)
        self.assertEqual(r.stop(), 0, r.proc.transcript())
        lines = {l["family"]: l for l in map(json.loads, r.lines())}
        # As the line has it: the host name in the JSON's escaped form.
        escaped = re.search(r'"hostname":"((?:[^"\\]|\\.)*)"', r.lines()[0]).group(1)
        self.assertEqual(json.loads('"%s"' % escaped).encode("latin-1"), hostname)
        self.assertEqual(len(hostname), 255)
        self.assertEqual(
            sqlite(self.db, "SELECT device, length(hostname), fingerprint4 FROM devices WHERE"
                            " address IS NOT NULL"),
            ["%s|%d|%s" % (mac_text(1), 255 * 6, lines[4]["fingerprint"])])
        self.assertEqual(sqlite(self.db, "SELECT hostname FROM devices WHERE address IS NOT NULL"),
                         [escaped])
        self.assertEqual(lines[4]["fingerprint"], ", ".join(map(str, range(1, 256))))
        self.assertEqual(lines[6]["client_id"], duid.hex())
        self.assertEqual(
            sqlite(self.db, "SELECT device, address IS NULL, duid, fingerprint6 FROM devices WHERE"
                            " address IS NULL"),
            ["%s|1|%s|23, 24" % (duid.hex(), duid.hex())])

    def in_namespace(self, folder):
        """A command wrapper: the receiver in a mount namespace of its own
        with a 16 MiB tmpfs over folder, read-only at first, which the test
        can make writable and fill without touching the machine's own
        mounts."""
        def wrap(argv):
            return ["unshare", "-m", "--propagation", "private", "sh", "-c",
                    'mount -n -t tmpfs -o size=16m,ro velm-inventory "$0" && exec "$@"',
                    folder] + argv
        return wrap

    def test_a_read_only_then_full_file_loses_no_line_and_catches_up(self):
        folder = os.path.join(self.dir, "store")
        os.mkdir(folder)
        db = os.path.join(folder, "inventory.db")
        # Under the flood threshold: every device of the 2000 is stored.
        r = self.receiver("-F", "100000", db=db, wrap=self.in_namespace(folder))
        ns = ["nsenter", "-t", str(r.proc.popen.pid), "-m"]
        count = lambda: int(sqlite(db, "SELECT count(*) FROM devices", ns)[0])

        # Read-only: the receiver receives and writes its lines all the same.
        r.send([request(n) for n in range(300)])
        r.wait_lines(300)
        r.proc.wait_line(r"inventory behind: .*Read-only file system", 20, "err")
        time.sleep(2)     # tries that fail again say nothing more
        subprocess.run(ns + ["mount", "-n", "-o", "remount,rw", folder], check=True)
        r.proc.wait_line(r"inventory caught up: the updates of 300 devices written", 60, "err")
        self.assertEqual(count(), 300)

        # Full: a filler takes what room is left, then new devices come.
        subprocess.run(ns + ["sh", "-c", 'dd if=/dev/zero of="$0/filler" bs=64k 2>/dev/null; true',
                             folder], check=True)
        r.send([request(n, hostname=b"h" * 200) for n in range(300, 2300)])
        r.wait_lines(2300)
        wait_until(lambda: len(r.said(r"inventory behind: ")) == 2, 20, "the second behind line")
        subprocess.run(ns + ["rm", os.path.join(folder, "filler")], check=True)
        wait_until(lambda: len(r.said(r"inventory caught up: ")) == 2, 60, "the second catch-up")
        self.assertEqual(count(), 2300)
        self.assertEqual(len(r.said(r"inventory behind: ")), 2, r.proc.transcript())
        self.assertEqual(len(r.lines()), 2300)
        self.assertEqual(sqlite(db, "PRAGMA integrity_check", ns), ["ok"])
        self.assertEqual(r.stop(), 0, r.proc.transcript())

    def test_a_locked_file_holds_the_updates_and_readers_see_whole_batches(self):
        r = self.receiver()
        r.send([request(n) for n in range(50)])
        wait_until(lambda: os.path.exists(self.db) and
                   sqlite(self.db, "SELECT count(*) FROM devices") == ["50"], 20, "50 devices")
        # Another writer holds the file for a while.
        holder = Proc("sqlite3", ["sqlite3", self.db], stdin=True)
        self.addCleanup(holder.stop)
        holder.write("BEGIN IMMEDIATE;\nSELECT 'held';\n")
        holder.wait_line(r"^held$", 10)
        r.send([request(n) for n in range(50, 150)])
        r.proc.wait_line(r"inventory behind: .*locked", 20, "err")
        # Readers go on reading the last batch written (WAL).
        self.assertEqual(sqlite(self.db, "SELECT count(*) FROM devices"), ["50"])
        holder.write("COMMIT;\n.quit\n")
        holder.finish(10)
        r.proc.wait_line(r"inventory caught up: the updates of 100 devices written", 60, "err")
        self.assertEqual(sqlite(self.db, "SELECT count(*) FROM devices"), ["150"])
        # A batch is one transaction: the events and the devices agree.
        self.assertEqual(sqlite(self.db, "SELECT count(*) FROM events WHERE kind = 'new device'"),
                         ["150"])
        self.assertEqual(r.stop(), 0)

    def test_a_hard_kill_leaves_a_sound_file_and_import_brings_the_rest(self):
        r = self.receiver("-F", "100000")
        # About 2.5 seconds of reports, one device each, then kill -9.
        r.send([request(n) for n in range(2500)], pace=0.001)
        r.wait_lines(2500)
        killed_at = time.time()
        r.proc.popen.send_signal(signal.SIGKILL)
        r.proc.finish(10)
        self.assertEqual(sqlite(self.db, "PRAGMA integrity_check"), ["ok"])
        lines = [json.loads(l) for l in r.lines()]
        held = set(sqlite(self.db, "SELECT device FROM devices"))
        # What the file lacks came in the last second or so before the kill.
        stamp = lambda line: calendar.timegm(time.strptime(line["time"][:19], "%Y-%m-%dT%H:%M:%S")) \
            + int(line["time"][20:23]) / 1000
        missing = [l for l in lines if l["source_address"] not in held]
        for l in missing:
            self.assertGreater(stamp(l), killed_at - 2.5, l)

        # The lines bring the rest, once: a second import takes nothing.
        first = subprocess.run([RECEIVER, "-D", self.db, "-I", r.lines_path], capture_output=True,
                               text=True, timeout=60)
        self.assertEqual(first.returncode, 0, first.stderr)
        self.assertIn("import: %d lines taken, %d skipped, 0 bad" % (len(missing), 2500 - len(missing)),
                      first.stderr)
        self.assertEqual(sqlite(self.db, "SELECT count(*) FROM devices"), ["2500"])
        again = subprocess.run([RECEIVER, "-D", self.db, "-I", r.lines_path], capture_output=True,
                               text=True, timeout=60)
        self.assertIn("import: 0 lines taken, 2500 skipped, 0 bad", again.stderr)

        # Rotated files, oldest first and the older gzipped, into a new file,
        # twice: the same inventory as the one the receiver and the import
        # made together.
        old, new = os.path.join(self.dir, "lines.jsonl.1.gz"), os.path.join(self.dir, "lines.jsonl")
        with open(r.lines_path) as f:
            text = f.read().splitlines(keepends=True)
        with gzip.open(old, "wt") as f:
            f.writelines(text[:1000])
        with open(new, "w") as f:
            f.writelines(text[1000:] + ["{not json\n"])
        fresh = os.path.join(self.dir, "fresh.db")
        for _ in range(2):
            out = subprocess.run([RECEIVER, "-D", fresh, "-I", old, new], capture_output=True,
                                 text=True, timeout=60)
            self.assertEqual(out.returncode, 0, out.stderr)
            self.assertIn("lines.jsonl:1501: not a report line", out.stderr)
        self.assertRegex(out.stderr, r"import: 0 lines taken, 2500 skipped, 1 bad")
        query = "SELECT device, first_seen, last_seen, reports, fingerprint4 FROM devices ORDER BY 1"
        self.assertEqual(sqlite(fresh, query), sqlite(self.db, query))

    def test_a_sites_files_imported_after_another_sites_newer_rows_are_all_taken(self):
        """Site B's receiver (agent 127.0.0.3) writes its lines and a file
        of its own; then site A's (agent 127.0.0.2) writes newer rows into
        the shared file; B's lines imported there are all taken, once, and
        A's newer rows stay A's."""
        sites = {}
        for name, source, devices in (("b", "127.0.0.3", range(0, 60)), ("a", "127.0.0.2", range(40, 100))):
            folder = os.path.join(self.dir, name)
            os.mkdir(folder)
            db = os.path.join(folder, "own.db") if name == "b" else self.db
            r = self.receiver(db=db, folder=folder)
            r.send([request(n) for n in devices], source=source)
            r.wait_lines(len(devices))
            self.assertEqual(r.stop(), 0)
            sites[name] = r
            time.sleep(0.05)  # A's times are later than B's
        b_lines = sites["b"].lines_path
        a_newest = sqlite(self.db, "SELECT max(last_seen) FROM devices")[0]
        for attempt, want in enumerate(("import: 60 lines taken, 0 skipped, 0 bad",
                                        "import: 0 lines taken, 60 skipped, 0 bad")):
            out = subprocess.run([RECEIVER, "-D", self.db, "-I", b_lines], capture_output=True,
                                 text=True, timeout=60)
            self.assertEqual(out.returncode, 0, out.stderr)
            self.assertIn(want, out.stderr)
        self.assertEqual(sqlite(self.db, "SELECT agent, count(*), sum(reports) FROM places"
                                         " GROUP BY agent ORDER BY agent"),
                         ["127.0.0.2|60|60", "127.0.0.3|60|60"])
        self.assertEqual(sqlite(self.db, "SELECT count(*), sum(reports) FROM devices"), ["100|120"])
        # The devices both saw are where A saw them last; B's own are B's.
        self.assertEqual(sqlite(self.db, "SELECT agent, count(*) FROM devices GROUP BY agent"
                                         " ORDER BY agent"), ["127.0.0.2|60", "127.0.0.3|40"])
        self.assertEqual(sqlite(self.db, "SELECT max(last_seen) FROM devices"), [a_newest])
        # The same as B's own file holds of B's devices.
        query = ("SELECT device, first_seen, fingerprint4 FROM devices WHERE device IN"
                 " (SELECT device FROM places WHERE agent = '127.0.0.3') ORDER BY device")
        self.assertEqual(sqlite(self.db, query),
                         sqlite(os.path.join(self.dir, "b", "own.db"), query))

    def test_a_file_of_a_newer_schema_is_refused_and_left_alone(self):
        sqlite(self.db, "CREATE TABLE devices (device TEXT); PRAGMA user_version = 7;")
        with open(self.db, "rb") as f:
            before = hashlib.sha256(f.read()).hexdigest()
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        out = subprocess.run([RECEIVER, "-l", "127.0.0.1:%d" % port, "-D", self.db],
                             capture_output=True, text=True, timeout=20)
        self.assertEqual(out.returncode, 255)
        self.assertEqual(out.stderr.splitlines(), [
            "velm-report-receiver: the inventory %s has schema version 7, newer than this"
            " receiver's 3; it is left as it is" % self.db])
        with open(self.db, "rb") as f:
            self.assertEqual(hashlib.sha256(f.read()).hexdigest(), before)

    def test_a_flood_of_new_devices_says_a_bounded_number_of_lines(self):
        # Under the flood threshold (-F), so that every device is stored:
        # test_inventory_bounds.py has the floods.
        r = self.receiver("-F", "5000")
        r.send([request(n) for n in range(1000)])
        r.wait_lines(1000)
        wait_until(lambda: os.path.exists(self.db) and
                   sqlite(self.db, "SELECT count(*) FROM devices") == ["1000"], 20, "1000 devices")
        self.assertEqual(r.stop(), 0)
        # 60 lines a minute; the run may straddle two minutes.
        said = r.said(r"^velm-report-receiver: new device ")
        unsaid = [int(re.search(r": (\d+) more inventory events not said in the last minute", l).group(1))
                  for l in r.said(r"more inventory events not said")]
        self.assertIn(len(said), (60, 120))
        self.assertEqual(len(unsaid), len(said) // 60, r.proc.transcript())
        self.assertEqual(len(said) + sum(unsaid), 1000)


if __name__ == "__main__":
    unittest.main()
