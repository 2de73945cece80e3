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
import zlib

AGENT = os.environ.get("VELM_AGENT", "build/release/velm-dhcp-profiler-agent")
RECEIVER = os.environ.get("VELM_RECEIVER", "build/release/velm-report-receiver")
# The build's default password of both programs (CMake's VELM_DEFAULT_PASSWORD).
DEFAULT_PASSWORD = os.environ.get("VELM_DEFAULT_PASSWORD", "velm")
TOOLS = ("ip", "tcpdump", "dnsmasq", "udhcpc", "dhclient")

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

    def __init__(self, name, args, stdin=False, terminal=False):
        """terminal: standard output is a terminal (a pseudo-terminal in raw
        mode), as for an operator who runs the program by hand."""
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
        self.popen = subprocess.Popen(
            args, stdin=subprocess.PIPE if stdin else subprocess.DEVNULL,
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
    """The UDP payloads of the IPv4 frames in an Ethernet capture file (as
    tcpdump writes one for "lo")."""
    linktype, frames = read_pcap(path)
    if linktype != 1:
        raise ValueError("%s: link type %s, not Ethernet" % (path, linktype))
    out = []
    for f in frames:
        if f[12:14] == b"\x08\x00" and f[23] == 17:
            ihl = (f[14] & 0x0F) * 4
            out.append(f[14 + ihl + 8:])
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
    VLAN ids and the parameter request list (None when there is none)."""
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
    d = {"type": None, "chaddr": None, "giaddr": "0.0.0.0", "prl": None,
         "vlans": [int(v) for v in re.findall(r"\bvlan (\d+)", lines[0])]}
    for i, line in enumerate(lines):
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
