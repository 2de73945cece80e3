"""The inventory's test data, and the queries of docs/inventory.md.

A fixed stream of reports from two agents (127.0.0.1 and 127.0.0.2) about
seven devices over ten days: new devices, a changed fingerprint, a changed
host name, a dual-stack host, a device known only by its DUID, random
addresses, a device that moves to another agent and VLAN, one that goes
quiet. The reports are sent to a receiver on 127.0.0.1 (which writes its
JSON Lines, and an inventory with -D); the times of its lines are then set
to the stream's own timeline, ten days before now up to a few minutes ago,
and the lines are imported (-I) into the inventory the queries run on. Any
backend that imports the same file holds the same rows, times included.

Used by test_inventory_docs.py; a test of another backend can fill its own
inventory with run_stream(), timeline() and import_lines(), and take the
queries from doc_queries().
"""
import datetime
import os
import re
import socket
import struct
import subprocess

from lab import RECEIVER, bootp, ethernet, ipv4, udp, wait_until
from test_receiver import Receiver, option, report

PASSWORD = "inventory-docs-pw"
AGENT_A, AGENT_B = "127.0.0.1", "127.0.0.2"
MINUTE, HOUR, DAY = 60, 3600, 86400
DOC = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs", "inventory.md")

# The devices: their addresses as the inventory writes them.
LAPTOP = "00:1B:21:0A:00:01"
PRINTER = "00:80:77:0B:00:02"
BOBS_PHONE = "DA:A1:19:0C:00:03"     # locally administered: a random address
DESKTOP = "00:1B:21:0D:00:04"        # dual-stack: DHCPv6 with a DUID-LL of its address
CAROLS_PHONE = "6E:2C:3A:07:00:07"   # locally administered; moves to the other agent
DUID_ONLY = "00027ed90000000000000bee"   # relayed DHCPv6 without its address: a DUID-EN
RELAY6 = "fd00:76:0:200::1"

# Request lists, as the inventory writes their fingerprints.
MACOS_OLD = (1, 3, 6, 15, 119, 252)
MACOS_NEW = (1, 121, 3, 6, 15, 119, 252, 95, 44, 46)
IOS = (1, 121, 3, 6, 15, 108, 114, 119, 252)
PRINTER_LIST = (1, 3, 6, 12, 15, 44)
WINDOWS = (1, 3, 6, 15, 31, 33, 43, 44, 46, 47, 119, 121, 249, 252)
WINDOWS6 = (17, 23, 24, 39)
PHONE6 = (23, 24)


def fingerprint(codes):
    return ", ".join(map(str, codes))


def mac_bytes(text):
    return bytes.fromhex(text.replace(":", ""))


def dhcpv4(mac, codes, hostname=None, vendor=None, client_id=None, vlan=None, relay=None):
    """A DHCPREQUEST from mac asking for codes, with the options given, on
    Ethernet (behind an 802.1Q tag of vlan), relayed by relay when given."""
    opts = bytes([53, 1, 3]) + option(55, bytes(codes))
    for code, body in ((12, hostname), (60, vendor), (61, client_id)):
        if body is not None:
            opts += option(code, body)
    giaddr = socket.inet_aton(relay) if relay else bytes(4)
    msg = bootp(opts + b"\xff", chaddr=mac_bytes(mac), giaddr=giaddr)
    tags = ((0x8100, vlan),) if vlan else ()
    return ethernet(ipv4(udp(msg)), tags=tags, src=mac_bytes(mac))


def option6(code, body):
    return struct.pack("!HH", code, len(body)) + body


def dhcpv6(source, duid, codes, vendor=None, relay=None, msg_type=1):
    """A DHCPv6 client message (a Solicit) with the client's DUID, an Option
    Request Option of codes, and a vendor class (enterprise, text) when
    given; inside a Relay-forward from relay (no Client Link-Layer Address
    option) when given. source: the frame's Ethernet source."""
    opts = option6(1, duid) + option6(6, struct.pack("!%dH" % len(codes), *codes))
    opts += option6(8, bytes(2)) + option6(3, struct.pack("!III", 1, 0, 0))
    if vendor is not None:
        enterprise, text = vendor
        opts += option6(16, struct.pack("!IH", enterprise, len(text)) + text)
    msg = bytes([msg_type, 0x12, 0x34, 0x56]) + opts
    ports, src = (546, 547), socket.inet_pton(socket.AF_INET6, "fe80::1")
    if relay is not None:
        msg = (bytes([12, 0]) + socket.inet_pton(socket.AF_INET6, relay) +
               socket.inet_pton(socket.AF_INET6, "fe80::1") + option6(9, msg))
        ports, src = (547, 547), socket.inet_pton(socket.AF_INET6, relay)
    datagram = udp(msg, *ports)
    ip6 = struct.pack("!IHBB16s16s", 6 << 28, len(datagram), 17, 1, src,
                      socket.inet_pton(socket.AF_INET6, "ff02::1:2")) + datagram
    return ethernet(ip6, ethertype=0x86DD, dst=bytes.fromhex("333300010002"),
                    src=mac_bytes(source))


def duid_ll(mac):
    return struct.pack("!HH", 3, 1) + mac_bytes(mac)


# The stream: (age in seconds at the end of the stream, agent, frame), oldest
# first. The comments say what each report gives.
STREAM = [
    (10 * DAY, AGENT_A, dhcpv4(PRINTER, PRINTER_LIST, hostname=b"printer-2f",
                               vendor=b'Brother "HL-L2350DW"', vlan=100)),        # new device
    (9 * DAY, AGENT_A, dhcpv4(LAPTOP, MACOS_OLD, hostname=b"alice-laptop", vlan=100)),  # new device
    (8 * DAY, AGENT_A, dhcpv4(CAROLS_PHONE, IOS, hostname=b"Carols-iPhone", vlan=100)),  # new device
    (5 * DAY, AGENT_B, dhcpv4(DESKTOP, WINDOWS, hostname=b"DESKTOP-4", vendor=b"MSFT 5.0",
                              client_id=b"\x01" + mac_bytes(DESKTOP))),           # new device
    # Its first DHCPv6 report: a second fingerprint, no event.
    (5 * DAY - MINUTE, AGENT_B, dhcpv6(DESKTOP, duid_ll(DESKTOP), WINDOWS6,
                                       vendor=(311, b"MSFT 5.0"))),
    (4 * DAY, AGENT_A, dhcpv4(PRINTER, PRINTER_LIST, hostname=b"printer-2f",
                              vendor=b'Brother "HL-L2350DW"', vlan=100)),         # then quiet
    (2 * DAY, AGENT_A, dhcpv4(LAPTOP, MACOS_NEW, hostname=b"alice-laptop", vlan=100)),  # fingerprint changed
    (30 * HOUR, AGENT_B, dhcpv4(DESKTOP, WINDOWS, hostname=b"ws-finance-4", vendor=b"MSFT 5.0",
                                client_id=b"\x01" + mac_bytes(DESKTOP))),         # host name changed
    (6 * HOUR, AGENT_B, dhcpv6("02:00:5E:00:02:00", bytes.fromhex(DUID_ONLY), PHONE6,
                               relay=RELAY6)),                                    # new device
    (3 * HOUR, AGENT_B, dhcpv4(BOBS_PHONE, IOS, hostname=b"Bobs-iPhone", vlan=200)),  # new device
    (2 * HOUR, AGENT_B, dhcpv4(CAROLS_PHONE, IOS, hostname=b"Carols-iPhone", vlan=200)),  # moved
    (1 * HOUR, AGENT_A, dhcpv4(LAPTOP, MACOS_NEW, hostname=b"alice-laptop", vlan=100)),
    (20 * MINUTE, AGENT_B, dhcpv6(DESKTOP, duid_ll(DESKTOP), WINDOWS6,
                                  vendor=(311, b"MSFT 5.0"))),
    (10 * MINUTE, AGENT_B, dhcpv4(CAROLS_PHONE, IOS, hostname=b"Carols-iPhone", vlan=200)),
]

TIME = re.compile(r'"time":"[^"]*"')


def time_text(moment):
    """A datetime as the receiver writes times: UTC, milliseconds."""
    return moment.astimezone(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%f")[:-3] + "Z"


def run_stream(folder, inventory=None, args=()):
    """Sends the stream to a receiver on 127.0.0.1 (-j -o, -D inventory when
    given, and args), each report from its agent's address, and stops it once
    its lines are written (-n). Returns the JSON lines and the receiver's
    standard error."""
    lines_path = os.path.join(folder, "stream.jsonl")
    args = ["-p", PASSWORD, "-j", "-o", lines_path, "-n", str(len(STREAM))] + list(args)
    args += ["-D", inventory] if inventory else []
    r = Receiver(*args)
    try:
        for n, (_, agent, frame) in enumerate(STREAM, 1):
            r.send(report(frame, PASSWORD), source=agent)
            # One at a time: the lines and the inventory keep the stream's order.
            wait_until(lambda: len(lines_in(lines_path)) >= n, 10, "line %d" % n)
        # -n: the receiver ends after the last report, its inventory written.
        if r.proc.finish(20) != 0:
            raise AssertionError("the receiver ended badly:\n" + r.proc.transcript())
    finally:
        r.proc.stop()
    return lines_in(lines_path), r.proc.lines("err")


def lines_in(path):
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return f.read().splitlines()


def timeline(lines, now):
    """The stream's lines with their times set to the stream's timeline
    ending at now (a datetime): the rest of each line byte for byte."""
    if len(lines) != len(STREAM):
        raise AssertionError("%d lines for %d reports" % (len(lines), len(STREAM)))
    return [TIME.sub('"time":"%s"' % time_text(now - datetime.timedelta(seconds=age)), line, 1)
            for (age, _, _), line in zip(STREAM, lines)]


def import_lines(target, path):
    """velm-report-receiver -D target -I path; returns its standard error, or
    fails with it."""
    out = subprocess.run([RECEIVER, "-D", target, "-I", path], capture_output=True, text=True,
                         timeout=60)
    if out.returncode != 0:
        raise AssertionError("the import failed (%d): %s" % (out.returncode, out.stderr))
    return out.stderr.splitlines()


# --- the queries of docs/inventory.md ------------------------------------------

# A query's section: "### " and its question, under "## Queries". Its SQL is a
# ```sql block, or one block an engine (```sql sqlite3 and ```sql psql) where
# the date arithmetic differs; its output on the test data is the ```text
# block behind it.
FENCE = re.compile(r"^```(\S*)(?: (\S+))?\n(.*?)^```\n", re.M | re.S)
# The bounds the engines compute differently: the amount and unit are kept.
BOUNDS = {
    "sqlite3": re.compile(r"strftime\('%Y-%m-%dT%H:%M:%fZ', 'now', '-(\d+ \w+)'\)"),
    "psql": re.compile(r"to_char\(now\(\) AT TIME ZONE 'UTC' - interval '(\d+ \w+)', "
                       r"'YYYY-MM-DD\"T\"HH24:MI:SS\.MS\"Z\"'\)"),
}


def doc_sections(path=DOC):
    """[(question, {engine or "": sql}, output text or None)] of the doc's
    "## Queries" part, in order."""
    with open(path) as f:
        text = f.read()
    part = re.search(r"^## Queries\n(.*?)(?=^## |\Z)", text, re.M | re.S)
    if not part:
        raise AssertionError("no '## Queries' part in " + path)
    sections = []
    for m in re.finditer(r"^### ([^\n]+)\n(.*?)(?=^### |\Z)", part.group(1), re.M | re.S):
        sql, output = {}, None
        for lang, engine, body in FENCE.findall(m.group(2)):
            if lang == "sql":
                sql[engine or ""] = body
            elif lang == "text":
                output = body
        sections.append((m.group(1).strip(), sql, output))
    return sections


def doc_queries(engine, path=DOC):
    """[(question, sql)] for engine ("sqlite3" or "psql"): the block of its
    own where there is one, else the block both share."""
    return [(q, sql.get(engine, sql.get(""))) for q, sql, _ in doc_sections(path)]


# The command the doc tells operators to run, and one whose rows a test reads.
SQLITE3 = ["sqlite3", "-readonly", "-header", "-column"]
SQLITE3_JSON = ["sqlite3", "-readonly", "-json"]


def sqlite3(db, sql, command=SQLITE3):
    """The output of sqlite3 for sql on the file db, or a failure with its
    error."""
    out = subprocess.run(command + [db], input=sql, capture_output=True, text=True, timeout=30)
    if out.returncode != 0 or out.stderr:
        raise AssertionError("sqlite3 failed (%d) on:\n%s\n%s" % (out.returncode, sql, out.stderr))
    return out.stdout


def shown(output):
    """sqlite3's column output as the doc shows it: lines without the
    padding at their ends."""
    return "".join(line.rstrip() + "\n" for line in output.splitlines())


def write_doc_outputs(db, path=DOC):
    """Puts each query's output on db into the ```text block behind its SQL
    in the doc (for whoever changes the stream or the queries)."""
    with open(path) as f:
        text = f.read()
    for question, sql in doc_queries("sqlite3", path):
        head = text.index("### %s\n" % question)
        block = re.compile(r"^```text\n.*?^```\n", re.M | re.S).search(text, head)
        text = (text[:block.start()] + "```text\n" + shown(sqlite3(db, sql)) + "```\n" +
                text[block.end():])
    with open(path, "w") as f:
        f.write(text)
