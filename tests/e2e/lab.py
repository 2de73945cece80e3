"""A small network lab for the end-to-end tests: network namespaces joined by
veth pairs, named after the run, with the processes started in them, the
capture files of tcpdump, and the readers of what the processes print.

Everything made here is torn down by Lab.close(), which the tests register as
a cleanup before they make anything else. Traffic stays inside the lab's
namespaces and on their loopback interfaces.
"""
import ctypes
import os
import pty
import re
import secrets
import shutil
import signal
import struct
import subprocess
import tempfile
import threading
import time
import tty
import unittest
import zlib

AGENT = os.environ.get("VELM_AGENT", "build/release/velm-dhcp-profiler-agent")
RECEIVER = os.environ.get("VELM_RECEIVER", "build/release/velm-report-receiver")
# The build's default password of both programs (CMake's VELM_DEFAULT_PASSWORD).
DEFAULT_PASSWORD = os.environ.get("VELM_DEFAULT_PASSWORD", "velm")
# The version the agent's banner shows: debian/changelog's latest entry,
# which the build gives it.
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "debian",
                       "changelog")) as _f:
    VERSION = re.match(r"^velm-dhcp-profiler-agent \(([^() ]+)\) ", _f.readline()).group(1)
TOOLS = ("ip", "tcpdump", "dnsmasq", "udhcpc", "dhclient", "dhcpcd")

# Names of this run: six hex digits keep interface names within the kernel's
# fifteen characters and apart from any other run on the machine.
RUN = secrets.token_hex(3)
_labs = 0


def wait_until(check, timeout, what):
    """Calls check every 50 ms until it gives something true, and returns
    that; raises AssertionError naming what after timeout seconds."""
    deadline = time.monotonic() + timeout
    while True:
        got = check()
        if got:
            return got
        if time.monotonic() >= deadline:
            raise AssertionError("gave up after %gs waiting for %s" % (timeout, what))
        time.sleep(0.05)


def require(tools=(), binaries=(), root=True):
    """For a test class's setUpClass: skips it without root (where it makes
    network namespaces), and fails naming the tools and built programs that
    are missing."""
    if root and os.geteuid() != 0:
        raise unittest.SkipTest("needs root to make network namespaces")
    missing = [t for t in tools if shutil.which(t) is None]
    missing += [b for b in binaries if not os.access(b, os.X_OK)]
    if missing:
        raise AssertionError("missing (scripts/setup.sh installs them): %s" % missing)


def run_in_lab(test, scenario):
    """Runs scenario(lab) in a lab of its own, removed when the test ends;
    on a failure it first shows what the lab's processes wrote."""
    lab = Lab()
    test.addCleanup(lab.close)
    try:
        scenario(lab)
    except BaseException:
        print("\n" + lab.transcripts())
        raise


def over_tmpfs(folders, args):
    """A command line that runs args with a memory-backed file system mounted
    over each of folders, in the mount namespace that "ip netns exec" makes
    for it: what a client writes there is gone when it ends. mount -n keeps
    mount from recording the mounts in /run/mount, which is the machine's
    own until the first mount covers /run."""
    mounts = " && ".join("mount -n -t tmpfs velm-e2e " + f for f in folders)
    return ["sh", "-c", mounts + ' && exec "$@"', args[0]] + list(args)


def ip(*args):
    subprocess.run(("ip",) + args, check=True, timeout=10, capture_output=True)


def become_subreaper():
    """Makes this process the parent of orphaned descendants, so that a
    detached agent can be waited for and its end seen."""
    PR_SET_CHILD_SUBREAPER = 36
    if ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")


class Proc:
    """A process with its standard output and error read into lines by two
    threads, so that it never blocks on a full pipe."""

    def __init__(self, name, args, stdin=False, terminal=False, cwd=None, env=None):
        """cwd and env as for subprocess.Popen. stdin: True for a pipe the test writes (write()), False for
        /dev/null, or a file descriptor to hand over as it is (as a service
        manager hands over a socket). terminal: standard output is a terminal
        (a pseudo-terminal in raw mode), as for an operator who runs the
        program by hand."""
        self.name = name
        self.args = args
        self.out = []
        self.err = []
        self._lock = threading.Lock()
        if terminal:
            master, slave = pty.openpty()
            tty.setraw(slave)
            stdout = slave
        else:
            stdout = subprocess.PIPE
        if stdin is True:
            stdin = subprocess.PIPE
        elif stdin is False:
            stdin = subprocess.DEVNULL
        self.popen = subprocess.Popen(
            args, stdin=stdin, cwd=cwd, env=env,
            stdout=stdout, stderr=subprocess.PIPE, text=True, bufsize=1)
        if terminal:
            os.close(slave)
            out = open(master, "r", encoding="utf-8", newline="\n")
        else:
            out = self.popen.stdout
        self._files = [out, self.popen.stderr]
        self._readers = [threading.Thread(target=self._read, args=(f, lines), daemon=True)
                         for f, lines in ((out, self.out), (self.popen.stderr, self.err))]
        for r in self._readers:
            r.start()

    def _read(self, f, lines):
        try:
            for line in f:
                with self._lock:
                    lines.append(line.rstrip("\n"))
        except OSError:
            pass   # a pseudo-terminal whose other side has closed

    def lines(self, stream="out"):
        with self._lock:
            return list(self.out if stream == "out" else self.err)

    def wait_line(self, pattern, timeout, stream="out"):
        """The first line that matches pattern, waiting up to timeout."""
        rx = re.compile(pattern)
        return wait_until(lambda: next((m for m in map(rx.search, self.lines(stream)) if m), None),
                          timeout, "%s to print /%s/" % (self.name, pattern))

    def write(self, text):
        self.popen.stdin.write(text)
        self.popen.stdin.flush()

    def signal(self, sig):
        if self.popen.poll() is None:
            self.popen.send_signal(sig)

    def finish(self, timeout):
        """Waits for the end, up to timeout, and for the output to be read."""
        rc = self.popen.wait(timeout)
        for r in self._readers:
            r.join(timeout)
        return rc

    def stop(self):
        """Ends the process if it still runs: SIGTERM, then SIGKILL."""
        if self.popen.poll() is None:
            self.popen.terminate()
            try:
                self.popen.wait(5)
            except subprocess.TimeoutExpired:
                self.popen.kill()
                self.popen.wait(5)
        for r in self._readers:
            r.join(5)
        for f in self._files + [self.popen.stdin]:
            if f:
                f.close()

    def transcript(self):
        return "--- %s: %s\n%s\n--- %s (stderr)\n%s\n" % (
            self.name, " ".join(self.args), "\n".join(self.lines()), self.name,
            "\n".join(self.lines("err")))


class Lab:
    """Namespaces, links and processes of one test, named after the run."""

    def __init__(self):
        global _labs
        _labs += 1
        self.tag = "%s%d" % (RUN, _labs)
        self.tmp = tempfile.mkdtemp(prefix="velm-e2e-%s-" % self.tag)
        self.namespaces = []
        self.procs = []
        self.pids = []   # processes of ours that are not Popen children

    def netns(self, role):
        name = "velm-e2e-%s-%s" % (self.tag, role)
        ip("netns", "add", name)
        self.namespaces.append(name)
        ip("-n", name, "link", "set", "lo", "up")
        return name

    def ifname(self, role):
        return "vl%s%s" % (self.tag, role)

    def veth(self, ns_a, ns_b, role_a, role_b):
        """A veth pair made inside ns_a with its peer put into ns_b; both up."""
        a, b = self.ifname(role_a), self.ifname(role_b)
        ip("-n", ns_a, "link", "add", "name", a, "type", "veth", "peer", "name", b, "netns", ns_b)
        ip("-n", ns_a, "link", "set", a, "up")
        ip("-n", ns_b, "link", "set", b, "up")
        return a, b

    def start(self, name, ns, args, stdin=False, terminal=False):
        p = Proc(name, ["ip", "netns", "exec", ns] + list(args), stdin=stdin, terminal=terminal)
        self.procs.append(p)
        return p

    def path(self, name):
        return os.path.join(self.tmp, name)

    def transcripts(self):
        return "".join(p.transcript() for p in self.procs)

    def close(self):
        for p in reversed(self.procs):
            p.stop()
        for pid in self.pids:
            _kill_and_reap(pid)
        for ns in reversed(self.namespaces):
            # What still runs in a namespace of ours was started by this test.
            r = subprocess.run(["ip", "netns", "pids", ns], capture_output=True, text=True, timeout=10)
            for pid in map(int, r.stdout.split()):
                _kill_and_reap(pid)
            subprocess.run(["ip", "netns", "del", ns], capture_output=True, timeout=10)
        shutil.rmtree(self.tmp, ignore_errors=True)
        left = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True,
                              timeout=10).stdout
        stale = [ns for ns in self.namespaces if ns in left.split()]
        if stale:
            raise AssertionError("namespaces left behind: %s" % stale)


def _kill_and_reap(pid):
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        return
    try:
        os.waitpid(pid, 0)
    except ChildProcessError:
        # Not our child: wait for it to be gone.
        wait_until(lambda: not os.path.exists("/proc/%d" % pid) or _state(pid) == "Z", 5,
                   "process %d to end" % pid)


def _state(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except OSError:
        return None


# --- capture files -----------------------------------------------------------

def read_pcap(path):
    """(link type, [frame bytes]) of a pcap file; a record that is still
    being written at the end is left out."""
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < 24:
        return None, []
    magic = struct.unpack("<I", data[:4])[0]
    if magic in (0xA1B2C3D4, 0xA1B23C4D):
        order = "<"
    elif magic in (0xD4C3B2A1, 0x4D3CB2A1):
        order = ">"
    else:
        raise ValueError("%s is not a pcap file" % path)
    linktype = struct.unpack(order + "I", data[20:24])[0]
    frames, off = [], 24
    while len(data) - off >= 16:
        caplen = struct.unpack(order + "I", data[off + 8:off + 12])[0]
        if len(data) - off - 16 < caplen:
            break
        frames.append(data[off + 16:off + 16 + caplen])
        off += 16 + caplen
    return linktype, frames


def udp_payloads(path):
    """The report datagrams in the UDP payloads of the IPv4 frames of an
    Ethernet capture file (as tcpdump writes one for "lo"). The agent sends a
    run of reports of one length as one UDP GSO message; on "lo" the capture
    sees such a message before the kernel cuts it into its datagrams, so a
    payload is cut here where each report's own length field says it ends
    (8 bytes of header and L bytes of frame)."""
    linktype, frames = read_pcap(path)
    if linktype != 1:
        raise ValueError("%s: link type %s, not Ethernet" % (path, linktype))
    out = []
    for f in frames:
        if f[12:14] == b"\x08\x00" and f[23] == 17:
            ihl = (f[14] & 0x0F) * 4
            payload = f[14 + ihl + 8:]
            while len(payload) >= 4:
                end = 8 + struct.unpack("!H", payload[2:4])[0]
                if end >= len(payload):
                    break
                out.append(payload[:end])
                payload = payload[end:]
            out.append(payload)
    return out


def crc32p(data, password):
    """The keyed checksum of a report from its description: CRC-32 of the
    bytes, each XORed with the password in turn, without the final
    inversion."""
    key = password.encode()
    if key:
        data = bytes(b ^ key[i % len(key)] for i, b in enumerate(data))
    return zlib.crc32(data) ^ 0xFFFFFFFF


def tcpdump_decode(path):
    """What tcpdump -vvv decodes from a capture file: one dict per frame with
    the DHCP message type, the client hardware address, the relay address, the
    VLAN ids, the parameter request list (None when there is none), the codes
    of all options in their order (PAD and END left out) and the requested
    address (None without option 50)."""
    text = subprocess.run(["tcpdump", "-r", path, "-n", "-e", "-vvv"], capture_output=True,
                          text=True, timeout=30, check=True).stdout
    packets = []
    for line in text.splitlines():
        if line and not line[0].isspace():
            packets.append([line])
        elif packets:
            packets[-1].append(line)
    return [_decode_packet(p) for p in packets]


def _indent(line):
    return len(line) - len(line.lstrip())


def _decode_packet(lines):
    d = {"type": None, "chaddr": None, "giaddr": "0.0.0.0", "prl": None, "options": [],
         "requested_ip": None, "vlans": [int(v) for v in re.findall(r"\bvlan (\d+)", lines[0])]}
    for i, line in enumerate(lines):
        # Each option is a line of its own: its name, (code), its length.
        m = re.match(r"\s+[A-Za-z][\w-]* \((\d+)\), length \d+", line)
        if m and int(m.group(1)) not in (0, 255):
            d["options"].append(int(m.group(1)))
        m = re.search(r"Requested-IP \(50\), length 4: ([0-9.]+)$", line)
        if m:
            d["requested_ip"] = m.group(1)
        m = re.search(r"DHCP-Message \(53\), length 1: (\w+)", line)
        if m:
            d["type"] = m.group(1)
        m = re.search(r"Client-Ethernet-Address ([0-9a-f:]{17})", line)
        if m:
            d["chaddr"] = m.group(1).upper()
        m = re.search(r"Gateway-IP ([0-9.]+)", line)
        if m:
            d["giaddr"] = m.group(1)
        m = re.search(r"Parameter-Request \(55\), length (\d+):(.*)", line)
        if m:
            codes = [int(c) for c in re.findall(r"\((\d+)\)", m.group(2))]
            for more in lines[i + 1:]:
                if _indent(more) <= _indent(line):
                    break
                codes += [int(c) for c in re.findall(r"\((\d+)\)", more)]
            if len(codes) != int(m.group(1)):
                raise ValueError("cannot read the list of %s codes from tcpdump:\n%s"
                                 % (m.group(1), "\n".join(lines)))
            d["prl"] = codes
    return d


def fingerprint(codes):
    """The agent's text for a parameter request list: the codes in decimal,
    separated by ", ", up to the first zero code."""
    if not codes:
        return ""
    if 0 in codes:
        codes = codes[:codes.index(0)]
    return ", ".join(map(str, codes))


# --- sockets in a namespace ---------------------------------------------------

def socket_in(ns, family, kind, proto=0):
    """A socket of this process made inside network namespace ns (a name of
    "ip netns"). Only this thread enters ns, and only while the socket is
    made; the socket stays in ns."""
    import socket
    CLONE_NEWNET = 0x40000000
    libc = ctypes.CDLL(None, use_errno=True)
    own = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
    try:
        target = os.open(os.path.join("/run/netns", ns), os.O_RDONLY)
        try:
            if libc.setns(target, CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns into " + ns)
            try:
                return socket.socket(family, kind, proto)
            finally:
                if libc.setns(own, CLONE_NEWNET) != 0:
                    raise OSError(ctypes.get_errno(), "setns back")
        finally:
            os.close(target)
    finally:
        os.close(own)


def frame_sender(ns, iface):
    """A packet socket in ns bound to iface: send() puts a whole frame on the
    link as it is, tags and all."""
    import socket
    s = socket_in(ns, socket.AF_PACKET, socket.SOCK_RAW, 0)
    s.bind((iface, 0))
    return s


def udp_collector(ns, host="127.0.0.1"):
    """A UDP socket bound in ns (None: this process's own namespace) to a free
    port of host; returns (socket, port)."""
    import socket
    s = (socket.socket(socket.AF_INET, socket.SOCK_DGRAM) if ns is None
         else socket_in(ns, socket.AF_INET, socket.SOCK_DGRAM))
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
    s.bind((host, 0))
    return s, s.getsockname()[1]


def drain(sock):
    """Every datagram waiting on sock, in order of arrival, without waiting."""
    out = []
    sock.setblocking(False)
    try:
        while True:
            out.append(sock.recv(65536))
    except BlockingIOError:
        pass
    finally:
        sock.setblocking(True)
    return out


def report_frames(datagrams, password):
    """The frames carried by report datagrams, after checking each one's
    header (1, 5, length) and keyed checksum; raises AssertionError naming
    the first datagram that is wrong."""
    frames = []
    for i, g in enumerate(datagrams):
        if len(g) < 8 or g[:2] != b"\x01\x05" or struct.unpack("!H", g[2:4])[0] != len(g) - 8:
            raise AssertionError("report %d: bad header: %s" % (i, g[:8].hex()))
        if struct.unpack("!I", g[4:8])[0] != crc32p(g[:4] + bytes(4) + g[8:], password):
            raise AssertionError("report %d: bad checksum" % i)
        frames.append(g[8:])
    return frames


# --- frames -------------------------------------------------------------------

MAGIC_COOKIE = bytes([99, 130, 83, 99])


def ip_checksum(header):
    if len(header) % 2:
        header += b"\0"
    s = sum(struct.unpack("!%dH" % (len(header) // 2), header))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF


def bootp(options, chaddr=b"\x02\x00\x00\x00\x00\x01", giaddr=bytes(4), op=1, xid=0x1234,
          cookie=MAGIC_COOKIE):
    """A BOOTP message: the 236 bytes of fixed fields, the cookie (None: none) and
    the option bytes as given (END is not added)."""
    fixed = struct.pack("!BBBBIHH4s4s4s4s16s64s128s", op, 1, 6, 0, xid, 0, 0x8000,
                        bytes(4), bytes(4), bytes(4), giaddr, chaddr, bytes(64), bytes(128))
    return fixed + (cookie or b"") + bytes(options)


def udp(payload, sport=68, dport=67):
    """A UDP header (checksum 0: none) and payload."""
    return struct.pack("!HHHH", sport, dport, 8 + len(payload), 0) + payload


def ipv4(payload, src="0.0.0.0", dst="255.255.255.255", proto=17, ihl=5, frag=0, total=None,
         header_bytes=None):
    """An IPv4 header and payload. ihl is the header length field in words;
    the header has that many bytes unless header_bytes says otherwise (a
    header that lies about its length). total: the total length field."""
    import socket
    size = ihl * 4 if header_bytes is None else header_bytes
    hdr = bytearray(struct.pack("!BBHHHBBH4s4s", 0x40 | (ihl & 0x0F), 0,
                                (size + len(payload)) if total is None else total,
                                0, frag, 64, proto, 0,
                                socket.inet_aton(src), socket.inet_aton(dst)))
    hdr += bytes(max(0, size - 20))
    hdr = hdr[:size]
    hdr[10:12] = struct.pack("!H", ip_checksum(bytes(hdr[:20])))
    return bytes(hdr) + payload


def ethernet(payload, ethertype=0x0800, tags=(), dst=b"\xff" * 6, src=b"\x02\x00\x00\x00\x00\x01"):
    """An Ethernet frame; tags: (TPID, VLAN id) pairs, outermost first."""
    head = dst + src
    for tpid, vid in tags:
        head += struct.pack("!HH", tpid, vid & 0x0FFF)
    return head + struct.pack("!H", ethertype) + payload


# --- capture files -------------------------------------------------------------

def write_pcap(path, linktype, records, nanoseconds=False, snaplen=65535):
    """A pcap file in this machine's byte order. records: (seconds,
    fraction, frame) with the fraction in micro- or nanoseconds; the
    original length is the frame's."""
    with open(path, "wb") as f:
        f.write(struct.pack("=IHHiIII", 0xA1B23C4D if nanoseconds else 0xA1B2C3D4, 2, 4, 0, 0,
                            snaplen, linktype))
        for sec, frac, frame in records:
            f.write(struct.pack("=IIII", sec, frac, len(frame), len(frame)) + frame)


def write_pcapng(path, linktype, records, tsresol=6, snaplen=0):
    """A pcapng file of one section and one interface, in this machine's
    byte order. records: (seconds, fraction, frame), the fraction in units
    of 10^-tsresol seconds; tsresol 6 is the format's default and gets no
    option."""
    def block(kind, body):
        body += bytes(-len(body) % 4)
        n = 12 + len(body)
        return struct.pack("=II", kind, n) + body + struct.pack("=I", n)

    shb = block(0x0A0D0D0A, struct.pack("=IHHq", 0x1A2B3C4D, 1, 0, -1))
    options = b""
    if tsresol != 6:
        options += struct.pack("=HH", 9, 1) + bytes([tsresol]) + bytes(3)
    if options:
        options += struct.pack("=HH", 0, 0)
    idb = block(0x00000001, struct.pack("=HHI", linktype, 0, snaplen) + options)
    with open(path, "wb") as f:
        f.write(shb + idb)
        for sec, frac, frame in records:
            ts = sec * 10 ** tsresol + frac
            f.write(block(0x00000006, struct.pack("=IIIII", 0, ts >> 32, ts & 0xFFFFFFFF,
                                                  len(frame), len(frame)) + frame))


def read_pcap_records(path):
    """(link type, [(seconds, microseconds, frame)]) of a pcap file with
    micro- or nanosecond time stamps (these are cut to microseconds)."""
    with open(path, "rb") as f:
        data = f.read()
    magic = struct.unpack("<I", data[:4])[0]
    order = {0xA1B2C3D4: "<", 0xA1B23C4D: "<", 0xD4C3B2A1: ">", 0x4D3CB2A1: ">"}.get(magic)
    if order is None:
        raise ValueError("%s is not a pcap file" % path)
    nanos = struct.unpack(order + "I", data[:4])[0] == 0xA1B23C4D
    linktype = struct.unpack(order + "I", data[20:24])[0]
    out, off = [], 24
    while len(data) - off >= 16:
        sec, frac, caplen = struct.unpack(order + "III", data[off:off + 12])
        if len(data) - off - 16 < caplen:
            break
        out.append((sec, frac // 1000 if nanos else frac, data[off + 16:off + 16 + caplen]))
        off += 16 + caplen
    return linktype, out


# --- what the agent makes of a frame, from its description --------------------

# Offsets of the IPv4 header, and of the link layer's protocol field, of the
# link types the agent reads (tcpdump.org's LINKTYPE numbers; raw IP as pcap
# files name it, 101, as libpcap does on Linux, 12, and IPv4 alone, 228;
# OpenBSD's loopback, 108, has the family in network byte order).
_LINK = {1: (14, 12), 113: (16, 14), 276: (20, 0), 101: (0, None), 12: (0, None),
         228: (0, None), 0: (4, None), 108: (4, None)}
_TAG_TPIDS = (0x8100, 0x88A8, 0x9100)


def wlan_payload_offset(frame, linktype):
    """Where IPv4 begins in an 802.11 frame (127: behind radiotap, whose
    it_len is little-endian at byte 2), or None: a data frame of protocol
    version 0 whose header is 24 bytes, 2 more with QoS, 4 more for HT
    Control on a QoS frame with the order bit, 6 more with both DS bits
    set, then LLC/SNAP naming IPv4."""
    w = 0
    if linktype == 127:
        if len(frame) < 4:
            return None
        w = struct.unpack("<H", frame[2:4])[0]
        if w < 8:
            return None
    if len(frame) < w + 2 or frame[w] & 0x0F != 0x08:
        return None
    qos, flags = frame[w] & 0x80, frame[w + 1]
    header = 24 + (2 if qos else 0) + (4 if qos and flags & 0x80 else 0) + (6 if flags & 3 == 3 else 0)
    if frame[w + header:w + header + 8] != bytes.fromhex("aaaa030000000800"):
        return None
    return w + header + 8


def wlan(payload, ethertype=0x0800, fc0=0x08, fc1=0x01, src=b"\x02\x00\x00\x00\x00\x01"):
    """An 802.11 frame (data to the access point by default) carrying
    payload behind LLC/SNAP with ethertype: the fourth address when both DS
    bits of fc1 are set, QoS control when fc0 is QoS data, HT Control when
    a QoS frame has the order bit."""
    qos = fc0 & 0x80
    head = struct.pack("<BBH", fc0, fc1, 0x2C) + b"\x02\x00\x5e\x00\x00\x01" + src + b"\xff" * 6
    head += b"\x30\x00"
    if fc1 & 3 == 3:
        head += b"\x02\x00\x5e\x00\x00\x02"
    if qos:
        head += b"\x00\x00"
    if qos and fc1 & 0x80:
        head += struct.pack("<I", 0x0080FC0C)
    return head + bytes.fromhex("aaaa03000000") + struct.pack("!H", ethertype) + payload


def radiotap(frame, length=8):
    """A radiotap header of length bytes (no field present) and frame."""
    return struct.pack("<BBHI", 0, 0, length, 0) + bytes(length - 8) + frame


def find_dhcp(frame, linktype):
    """The DHCP (BOOTP) message in a captured frame, or None: behind the link
    layer and any VLAN tags an IPv4 header of its own length, UDP, a first
    fragment, the UDP header; the message ends with the IPv4 datagram or
    the captured bytes and holds at least the client hardware address."""
    if linktype in (105, 127):
        nl, type_at = wlan_payload_offset(frame, linktype), None
        if nl is None:
            return None
    elif linktype not in _LINK:
        return None
    else:
        nl, type_at = _LINK[linktype]
    if linktype == 0:
        if frame[:4] not in (struct.pack("<I", 2), struct.pack(">I", 2)):
            return None
    elif linktype == 108:
        if frame[:4] != struct.pack(">I", 2):
            return None
    elif type_at is not None:
        if len(frame) < type_at + 2:
            return None
        kind = struct.unpack("!H", frame[type_at:type_at + 2])[0]
        while kind in _TAG_TPIDS:
            if len(frame) < nl + 4:
                return None
            kind = struct.unpack("!H", frame[nl + 2:nl + 4])[0]
            nl += 4
        if kind != 0x0800:
            return None
    ip_ = frame[nl:]
    if len(ip_) < 10:
        return None
    ihl = (ip_[0] & 0x0F) * 4
    total = struct.unpack("!H", ip_[2:4])[0]
    if ip_[0] >> 4 != 4 or ihl < 20 or ip_[9] != 17:
        return None
    if struct.unpack("!H", ip_[6:8])[0] & 0x1FFF:
        return None
    if total < ihl + 8:
        return None
    msg = ip_[:total][ihl + 8:]
    return msg if len(msg) >= 34 else None


def walk_dhcp_options(msg):
    """(last option code read or None, parameter request list or None) of a
    message's option walk: behind the cookie, PAD is one byte, END ends the
    walk, every other option is code, length and body; a list (55) with a
    body ends the walk, cut at the end of the bytes."""
    if msg is None or msg[236:240] != MAGIC_COOKIE:
        return None, None
    o, i, last = msg[240:], 0, None
    while i < len(o):
        code = o[i]
        if code == 0:
            last, i = 0, i + 1
            continue
        if code == 255:
            last = 255
            break
        if i + 1 >= len(o):
            break
        length, last, i = o[i + 1], code, i + 2
        if code == 55 and length:
            return 55, o[i:i + length]
        if length > len(o) - i:
            break
        i += length
    return last, None


def agent_view(frame, linktype, snaplen=980):
    """What the agent does with a frame it captured: (forwarded, the text of
    its verbose line after the time stamp)."""
    frame = frame[:snaplen]
    msg = find_dhcp(frame, linktype)
    last, prl = walk_dhcp_options(msg)
    chaddr = msg[28:34] if msg else bytes(6)
    giaddr = msg[24:28] if msg else bytes(4)
    text = "source address: %s, relay address: %s, raw: %s" % (
        ":".join("%02X" % b for b in chaddr), ".".join(map(str, giaddr)),
        fingerprint(list(prl) if prl else None))
    return last == 55, text


# --- IPv6 in the lab's namespaces, and tshark ---------------------------------

def quiet_ipv6(ns):
    """Sets the IPv6 sysctls of namespace ns (its own, never the machine's)
    so that a link-local address is usable at once (no duplicate address
    detection) and no router advertisement is taken: a DHCPv6 client can
    send as soon as its link is up, and only what the test starts speaks.
    Call it before the namespace's interfaces are made: "default" applies to
    interfaces made afterwards."""
    for scope in ("all", "default"):
        subprocess.run(["ip", "netns", "exec", ns, "sysctl", "-q",
                        "-w", "net.ipv6.conf.%s.accept_dad=0" % scope,
                        "-w", "net.ipv6.conf.%s.accept_ra=0" % scope,
                        "-w", "net.ipv6.conf.%s.router_solicitations=0" % scope],
                       check=True, timeout=10, capture_output=True)


def link_local(ns, iface, timeout=10):
    """The link-local IPv6 address of iface in ns, once the kernel has given
    it one (it does so when the link's carrier comes up)."""
    def address():
        out = subprocess.run(["ip", "-n", ns, "-6", "-o", "addr", "show", "dev", iface,
                              "scope", "link"], capture_output=True, text=True, timeout=10).stdout
        m = re.search(r"inet6 (fe80::[0-9a-f:]+)/64 scope link(?! tentative)", out)
        return m and m.group(1)
    return wait_until(address, timeout, "a link-local address on %s" % iface)


def tshark_decode(path):
    """What tshark decodes from a capture file, one dict per frame in order:
    "family" 4 or 6 for a DHCP or DHCPv6 message (None for anything else),
    "eth_src" the frame's Ethernet source in upper case, and the fields of
    _dhcp4 or _dhcp6. Read from tshark's PDML, whose tree keeps repeated
    and nested fields (a relayed message inside its relay) apart."""
    import xml.etree.ElementTree as ET
    xml = subprocess.run(["tshark", "-n", "-r", path, "-T", "pdml"], capture_output=True,
                         timeout=60, check=True).stdout
    frames = []
    for packet in ET.fromstring(xml).iter("packet"):
        protos = {p.get("name"): p for p in packet.findall("proto")}
        d = {"family": None, "eth_src": None}
        eth = protos.get("eth")
        if eth is not None:
            src = _first(eth, "eth.src")
            d["eth_src"] = src.get("show").upper() if src is not None else None
        if "dhcpv6" in protos:
            d.update(_dhcp6(protos["dhcpv6"]))
        elif "dhcp" in protos:
            d.update(_dhcp4(protos["dhcp"]))
        frames.append(d)
    return frames


def _first(element, name):
    """The first field called name anywhere below element, or None."""
    return next((f for f in element.iter("field") if f.get("name") == name), None)


def _options(element, type_field):
    """The option fields directly below element: (code, option element)."""
    out = []
    for f in element.findall("field"):
        t = next((c for c in f.findall("field") if c.get("name") == type_field), None)
        if t is not None:
            out.append((int(t.get("show")), f))
    return out


def _dhcp4(proto):
    """A DHCPv4 message: "type" (option 53's value), "prl" (option 55's
    codes in order, None without it), "options" (the codes in order, PAD and
    END left out), "chaddr" and "giaddr"."""
    # Each option is a field "dhcp.option.type" of its own bytes (END's "show"
    # is not its code).
    options = [(int(f.get("value")[:2], 16), f) for f in proto.findall("field")
               if f.get("name") == "dhcp.option.type"]
    d = {"family": 4, "type": None, "prl": None,
         "options": [c for c, _ in options if c not in (0, 255)],
         "chaddr": _first(proto, "dhcp.hw.mac_addr").get("show").upper(),
         "giaddr": _first(proto, "dhcp.ip.relay").get("show")}
    for code, f in options:
        if code == 53:
            d["type"] = int(_first(f, "dhcp.option.dhcp").get("show"))
        elif code == 55:
            d["prl"] = [int(i.get("show")) for i in f.iter("field")
                        if i.get("name") == "dhcp.option.request_list_item"]
    return d


DHCP6_RELAY_FORW, DHCP6_RELAY_REPL, DHCP6_RELAY_MSG = 12, 13, 9


def _dhcp6(message):
    """A DHCPv6 message, a relayed one followed to the client's message:
    "type" the client's message type, "oro" the Option Request codes in
    order (None without the option), "options" the codes in order, "duid"
    option 1's body in hex, "duid_type", "duid_ll" the link-layer address
    of a DUID-LLT or DUID-LL of hardware type 1 (None otherwise),
    "enterprise" and "vendor_class" (option 16's number and first data
    item), "fqdn" option 39's name, "ia_address" the first address of an
    IA_NA, and "relays": for each relay, outermost first, its "link" and
    "peer" addresses, the hex of its interface-id and remote-id, and
    "client_ll" the Ethernet address of its Client Link-Layer Address
    option."""
    relays = []
    while True:
        mtype = int(next(f for f in message.findall("field")
                         if f.get("name") == "dhcpv6.msgtype").get("show"))
        options = _options(message, "dhcpv6.option.type")
        if mtype not in (DHCP6_RELAY_FORW, DHCP6_RELAY_REPL):
            break
        hop = {"link": _first(message, "dhcpv6.linkaddr").get("show"),
               "peer": _first(message, "dhcpv6.peeraddr").get("show"),
               "interface_id": None, "remote_id": None, "client_ll": None}
        inner = None
        for code, f in options:
            if code == 18:
                hop["interface_id"] = _body_hex(f)
            elif code == 37:
                hop["remote_id"] = _body_hex(f)
            elif code == 79:
                # The client's link-layer address: a hardware type, then the address.
                body = _body_hex(f)
                if body[:4] == "0001" and len(body) == 16:
                    hop["client_ll"] = ":".join(body[i:i + 2] for i in range(4, 16, 2)).upper()
            elif code == DHCP6_RELAY_MSG:
                inner = f
        relays.append(hop)
        if inner is None:
            break
        # tshark shows the relayed message as a field, or a protocol, of its own
        # inside the option.
        message = next((e for e in inner.iter()
                        if e is not inner and any(c.get("name") == "dhcpv6.msgtype"
                                                  for c in e.findall("field"))), inner)
    d = {"family": 6, "type": mtype, "oro": None, "options": [c for c, _ in options],
         "duid": None, "duid_type": None, "duid_ll": None, "enterprise": None,
         "vendor_class": None, "fqdn": None, "ia_address": None, "relays": relays}
    for code, f in options:
        if code == 1:
            d["duid"] = _body_hex(f)
            d["duid_type"] = int(_first(f, "dhcpv6.duid.type").get("show"))
            for kind in ("duidllt", "duidll"):
                hw = _first(f, "dhcpv6.%s.hwtype" % kind)
                ll = _first(f, "dhcpv6.%s.link_layer_addr" % kind)
                if hw is not None and int(hw.get("show")) == 1 and ll is not None:
                    d["duid_ll"] = ll.get("show").upper()
        elif code == 6:
            d["oro"] = [int(i.get("show")) for i in f.iter("field")
                        if i.get("name") == "dhcpv6.requested_option_code"]
        elif code == 16 and d["enterprise"] is None:
            d["enterprise"] = int(_first(f, "dhcpv6.vendorclass.enterprise").get("show"))
            data = _first(f, "dhcpv6.vendorclass.data")
            d["vendor_class"] = data.get("show") if data is not None else None
        elif code == 39 and d["fqdn"] is None:
            name = _first(f, "dhcpv6.client_domain")
            d["fqdn"] = name.get("show") if name is not None else None
        elif code == 3 and d["ia_address"] is None:
            a = _first(f, "dhcpv6.iaaddr.ip")
            d["ia_address"] = a.get("show") if a is not None else None
    return d


def _body_hex(option):
    """An option's body in lowercase hex: its bytes after code and length."""
    return option.get("value")[8:].lower()
