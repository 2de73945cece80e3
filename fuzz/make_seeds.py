#!/usr/bin/env python3
"""Writes the seed inputs of the fuzzing harnesses into fuzz/corpus/<harness>/.

The frames are built here field by field, the way DHCP clients and relays
send them; the report datagrams carry the keyed checksum computed with the
byte loop of docs/report.md. Run it again after changing it: it rewrites the corpus
(python3 fuzz/make_seeds.py).
"""

import os
import shutil
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus")

CLIENT_MAC = bytes.fromhex("02005e10a0ff")
RELAY_MAC = bytes.fromhex("0200c0a80101")
SERVER_MAC = bytes.fromhex("0200c0a801fe")
BROADCAST_MAC = b"\xff" * 6

# Control byte of the frame harness: row of the link-type table in the low
# four bits, verbose in bit 7, end of the capture pass in bit 6, a frame of
# a saved capture in bit 4 (its time stamp follows: seconds as a signed 64-bit
# number, microseconds as a signed 32-bit one).
ROW_NULL, ROW_ETHERNET, ROW_RAW, ROW_SLL, ROW_SLL2, ROW_IPV4, ROW_LOOP = 0, 1, 3, 6, 7, 8, 9
ROW_WLAN, ROW_RADIOTAP = 4, 5
VERBOSE, END_OF_PASS, DHCPV6, SAVED = 0x80, 0x40, 0x20, 0x10


def ip_checksum(header):
    total = sum(struct.unpack("!%dH" % (len(header) // 2), header))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def udp_ipv4(payload, src, dst, sport, dport, total=None):
    """An IPv4 header (no options) and a UDP header around payload; total
    overrides the IPv4 total length (for a frame cut by the capture)."""
    length = total if total is not None else 20 + 8 + len(payload)
    udp_len = length - 20
    header = struct.pack("!BBHHHBBH4s4s", 0x45, 0x10, length, 0, 0, 128, 17, 0,
                         bytes(src), bytes(dst))
    header = header[:10] + struct.pack("!H", ip_checksum(header)) + header[12:]
    return header + struct.pack("!HHHH", sport, dport, udp_len, 0) + payload


def bootp(options, xid, giaddr=(0, 0, 0, 0), hops=0):
    """A BOOTREQUEST from CLIENT_MAC with the magic cookie and options."""
    m = struct.pack("!BBBBIHH4s4s4s4s16s64s128s", 1, 1, 6, hops, xid, 0, 0x8000,
                    bytes(4), bytes(4), bytes(4), bytes(giaddr),
                    CLIENT_MAC + bytes(10), bytes(64), bytes(128))
    return m + bytes([99, 130, 83, 99]) + bytes(options)


def ethernet(dst, src, payload, tags=()):
    frame = dst + src
    for tpid, vid in tags:
        frame += struct.pack("!HH", tpid, vid)
    return frame + struct.pack("!H", 0x0800) + payload


def sll(payload):
    # Linux cooked capture v1: packet type (broadcast), ARPHRD_ETHER,
    # address length, address padded to 8, protocol.
    return struct.pack("!HHH8sH", 1, 1, 6, CLIENT_MAC + bytes(2), 0x0800) + payload


def sll2(payload):
    # v2: protocol, reserved, interface index, ARPHRD_ETHER, packet type,
    # address length, address padded to 8.
    return struct.pack("!HHIHBB8s", 0x0800, 0, 3, 1, 1, 6, CLIENT_MAC + bytes(2)) + payload


AP_MAC = bytes.fromhex("0200c0a80150")


def wlan(payload, fc0=0x88, fc1=0x81, snap=bytes.fromhex("aaaa030000000800")):
    # An 802.11 data frame to the access point: frame control, duration,
    # addresses 1-3, sequence control; a fourth address when both DS bits
    # are set, QoS control on QoS data (fc0 bit 7), HT Control when a QoS
    # frame has the order bit (fc1 bit 7); then LLC/SNAP, for IPv4 unless
    # told otherwise.
    qos = fc0 & 0x80
    h = struct.pack("<BBH", fc0, fc1, 0x2C) + AP_MAC + CLIENT_MAC + BROADCAST_MAC + b"\x10\x00"
    if fc1 & 3 == 3:
        h += RELAY_MAC
    if qos:
        h += b"\x00\x00"
    if qos and fc1 & 0x80:
        h += struct.pack("<I", 0x0080FC0C)
    return h + snap + payload


def radiotap(frame, length):
    # version 0, pad, it_len (little-endian), no field present, zeros.
    return struct.pack("<BBHI", 0, 0, length, 0) + bytes(length - 8) + frame


# Option lists of a few well-known clients.
PRL_UDHCPC = [55, 7, 1, 3, 6, 12, 15, 28, 42]
PRL_DHCLIENT = [55, 13, 1, 28, 2, 3, 15, 6, 119, 12, 44, 47, 26, 121, 42]
PRL_WINDOWS = [55, 14, 1, 3, 6, 15, 31, 33, 43, 44, 46, 47, 119, 121, 249, 252]

DISCOVER = [53, 1, 1]
REQUEST = [53, 1, 3]
CLIENT_ID = [61, 7, 1] + list(CLIENT_MAC)
HOSTNAME = [12, 4] + list(b"host")
REQUESTED_IP = [50, 4, 192, 168, 1, 23]


# DHCPv6 (RFC 8415): options of a 2-byte code and length, messages of a type
# and a 3-byte transaction id, Relay-forward messages of a hop count, the
# link-address and peer-address, their own options and the Relay Message.
def opt6(code, body):
    return struct.pack("!HH", code, len(body)) + bytes(body)


DUID_LLT = opt6(1, struct.pack("!HHI", 1, 1, 0x2B1C3D4E) + CLIENT_MAC)
ORO_DHCLIENT = opt6(6, struct.pack("!4H", 23, 24, 39, 31))
ORO_DHCPCD = opt6(6, struct.pack("!5H", 23, 24, 39, 82, 83))
IA_NA = opt6(3, struct.pack("!III", 0x5E10A0FF, 0, 0)
             + opt6(5, bytes.fromhex("20010db8000000000000000000000042") + bytes(8)))
FQDN6 = opt6(39, b"\x01\x04host\x07example\x00")
VENDOR6 = opt6(16, struct.pack("!IH", 311, 8) + b"MSFT 5.0")


def dhcpv6(msg_type, options, xid=0x0A0B0C):
    return bytes([msg_type]) + xid.to_bytes(3, "big") + options


def relay_forw(inner, link, options=b"", hops=0):
    link_address = bytes.fromhex("20010db80000") + bytes([0, link]) + bytes(7) + b"\x01"
    peer = bytes.fromhex("fe80000000000000005e10fffea000ff")
    return bytes([12, hops]) + link_address + peer + options + opt6(9, inner)


def udp_ipv6(msg, dport=547, sport=546):
    udp = struct.pack("!HHHH", sport, dport, 8 + len(msg), 0) + msg
    return (struct.pack("!IHBB", 0x60000000, len(udp), 17, 1)
            + bytes.fromhex("fe80000000000000005e10fffea000ff")
            + bytes.fromhex("ff020000000000000000000000010002") + udp)


def ethernet6(dst, src, payload, tags=()):
    return ethernet(dst, src, b"", tags)[:-2] + struct.pack("!H", 0x86DD) + payload


def client_frame(options, xid):
    msg = bootp(options, xid)
    return udp_ipv4(msg, (0, 0, 0, 0), (255, 255, 255, 255), 68, 67)


def frame_seeds():
    discover = client_frame(DISCOVER + CLIENT_ID + PRL_UDHCPC + [255], 0x3903F326)
    request = client_frame(REQUEST + REQUESTED_IP + HOSTNAME + PRL_DHCLIENT + [255], 0x3903F327)
    windows = client_frame(DISCOVER + CLIENT_ID + HOSTNAME + PRL_WINDOWS + [255], 0x1D2C3B4A)

    # A request forwarded by a relay agent: giaddr set, hops 1, sent from
    # the relay to the server's port 67.
    relayed_msg = bootp(REQUEST + REQUESTED_IP + PRL_DHCLIENT + [255], 0x5A5A0001,
                        giaddr=(10, 1, 2, 254), hops=1)
    relayed = udp_ipv4(relayed_msg, (10, 1, 2, 254), (10, 0, 0, 1), 67, 67)

    # A list whose body runs past the captured bytes: the capture stopped five
    # codes into a list of twenty, while the IPv4 header counts all of it.
    full_options = DISCOVER + [55, 20] + list(range(1, 21)) + [255]
    full = bootp(full_options, 0x0BADCAFE)
    cut_at = len(full) - (len(full_options) - len(DISCOVER) - 2 - 5)
    cut = udp_ipv4(full[:cut_at], (0, 0, 0, 0), (255, 255, 255, 255), 68, 67,
                   total=28 + len(full))

    # A server's Offer passed on by a relay: from the relay's addresses,
    # with the server's identifier (option 54) and giaddr.
    offer_msg = bytes([2]) + bootp([53, 1, 2, 54, 4, 10, 0, 0, 1, 51, 4, 0, 0, 14, 16, 255],
                                   0x5A5A0003, giaddr=(10, 1, 2, 254))[1:]
    offer = udp_ipv4(offer_msg, (10, 1, 2, 254), (255, 255, 255, 255), 67, 68)

    return {
        "relayed-offer": bytes([ROW_ETHERNET | VERBOSE | END_OF_PASS])
        + ethernet(BROADCAST_MAC, RELAY_MAC, offer),
        # Low bits past the link-type table's last row: the same row, with a
        # full table of servers.
        "offer-full-table": bytes([(ROW_ETHERNET + 11) | END_OF_PASS])
        + ethernet(CLIENT_MAC, SERVER_MAC, offer),
        "ethernet-discover": bytes([ROW_ETHERNET]) + ethernet(BROADCAST_MAC, CLIENT_MAC, discover),
        "ethernet-discover-verbose": bytes([ROW_ETHERNET | VERBOSE | END_OF_PASS])
        + ethernet(BROADCAST_MAC, CLIENT_MAC, windows),
        "vlan-request": bytes([ROW_ETHERNET | END_OF_PASS])
        + ethernet(BROADCAST_MAC, CLIENT_MAC, request, tags=[(0x8100, 100)]),
        "qinq-discover": bytes([ROW_ETHERNET | VERBOSE])
        + ethernet(BROADCAST_MAC, CLIENT_MAC, discover, tags=[(0x88A8, 10), (0x8100, 100)]),
        "cooked-v1-discover": bytes([ROW_SLL | END_OF_PASS]) + sll(discover),
        "cooked-v2-request": bytes([ROW_SLL2 | VERBOSE | END_OF_PASS]) + sll2(request),
        "relayed-request": bytes([ROW_ETHERNET | VERBOSE | END_OF_PASS])
        + ethernet(SERVER_MAC, RELAY_MAC, relayed),
        "cut-list": bytes([ROW_ETHERNET | VERBOSE | END_OF_PASS])
        + ethernet(BROADCAST_MAC, CLIENT_MAC, cut),
        "radiotap-htc-discover": bytes([ROW_RADIOTAP | VERBOSE | END_OF_PASS])
        + radiotap(wlan(discover), 60),
        "wlan-four-address-request": bytes([ROW_WLAN | END_OF_PASS]) + wlan(request, 0x08, 0x03),
        "raw-ip-discover": bytes([ROW_RAW | END_OF_PASS]) + discover,
        "bsd-loopback-discover": bytes([ROW_NULL]) + struct.pack("<I", 2) + discover,
        "ipv4-linktype-discover": bytes([ROW_IPV4 | VERBOSE]) + discover,
        "openbsd-loopback-request": bytes([ROW_LOOP | VERBOSE | END_OF_PASS])
        + struct.pack("!I", 2) + request,
        "saved-capture-request": bytes([ROW_ETHERNET | VERBOSE | END_OF_PASS | SAVED])
        + struct.pack("!qi", 1765838400, 999500) + ethernet(BROADCAST_MAC, CLIENT_MAC, request),
        # A pcapng file of whole-second stamps can say any time at all.
        "saved-capture-far-time": bytes([ROW_ETHERNET | VERBOSE | END_OF_PASS | SAVED])
        + struct.pack("!qi", -(1 << 62), 999999) + ethernet(BROADCAST_MAC, CLIENT_MAC, request),
    } | frame_seeds6(), ethernet(BROADCAST_MAC, CLIENT_MAC, discover), sll(request)


def frame_seeds6():
    """DHCPv6 frames for the agent with -6: a Solicit as dhclient sends it,
    dhcpcd's Request behind a tag, a relayed and a deeply relayed Solicit, a
    Reply, and the same Solicit without -6."""
    solicit = dhcpv6(1, DUID_LLT + opt6(8, bytes(2)) + IA_NA + ORO_DHCLIENT)
    request = dhcpv6(3, DUID_LLT + IA_NA + FQDN6 + ORO_DHCPCD)
    relayed = relay_forw(relay_forw(solicit, 1, opt6(18, b"eth0")
                                    + opt6(79, b"\x00\x01" + CLIENT_MAC)), 2)
    deep = solicit
    for link in range(9):
        deep = relay_forw(deep, link)
    multicast = bytes.fromhex("333300010002")
    snap6 = bytes.fromhex("aaaa0300000086dd")
    # A server's Advertise inside a Relay-reply to the relay on link 1.
    relay_reply = bytearray(relay_forw(dhcpv6(2, opt6(2, DUID_LLT[4:]) + DUID_LLT + IA_NA), 1))
    relay_reply[0] = 13
    return {
        "dhcpv6-relay-reply": bytes([ROW_ETHERNET | VERBOSE | END_OF_PASS | DHCPV6])
        + ethernet6(RELAY_MAC, SERVER_MAC, udp_ipv6(bytes(relay_reply), dport=547, sport=547)),
        "dhcpv6-solicit": bytes([ROW_ETHERNET | VERBOSE | END_OF_PASS | DHCPV6])
        + ethernet6(multicast, CLIENT_MAC, udp_ipv6(solicit)),
        "dhcpv6-solicit-without-6": bytes([ROW_ETHERNET | VERBOSE | END_OF_PASS])
        + ethernet6(multicast, CLIENT_MAC, udp_ipv6(solicit)),
        "dhcpv6-request-vlan": bytes([ROW_ETHERNET | VERBOSE | DHCPV6])
        + ethernet6(multicast, CLIENT_MAC, udp_ipv6(request), tags=[(0x8100, 100)]),
        "dhcpv6-relayed-solicit": bytes([ROW_ETHERNET | VERBOSE | END_OF_PASS | DHCPV6])
        + ethernet6(SERVER_MAC, RELAY_MAC, udp_ipv6(relayed, sport=547)),
        "dhcpv6-nine-relays": bytes([ROW_RAW | VERBOSE | DHCPV6]) + udp_ipv6(deep, sport=547),
        "dhcpv6-reply": bytes([ROW_SLL2 | VERBOSE | DHCPV6])
        + struct.pack("!HHIHBB8s", 0x86DD, 0, 3, 1, 0, 6, SERVER_MAC + bytes(2))
        + udp_ipv6(dhcpv6(7, DUID_LLT + IA_NA), dport=546, sport=547),
        "dhcpv6-radiotap-solicit": bytes([ROW_RADIOTAP | VERBOSE | END_OF_PASS | DHCPV6])
        + radiotap(wlan(udp_ipv6(solicit), snap=snap6), 26),
        "dhcpv6-openbsd-loopback": bytes([ROW_LOOP | VERBOSE | DHCPV6]) + struct.pack("!I", 24)
        + udp_ipv6(request),
    }


def crc_table():
    table = []
    for k in range(256):
        c = k
        for _ in range(8):
            c = (c >> 1) ^ 0xEDB88320 if c & 1 else c >> 1
        table.append(c)
    return table


CRC_TABLE = crc_table()


def keyed_checksum(data, password):
    crc = 0xFFFFFFFF
    for i, byte in enumerate(data):
        if password:
            byte ^= password[i % len(password)]
        crc = CRC_TABLE[(crc ^ byte) & 0xFF] ^ (crc >> 8)
    return crc


def report(frame, password):
    datagram = bytearray(struct.pack("!BBHI", 1, 5, len(frame), 0) + frame)
    datagram[4:8] = struct.pack("!I", keyed_checksum(datagram, password))
    return bytes(datagram)


def counted(b):
    return bytes([len(b)]) + b


def main():
    frames, eth_frame, sll_frame = frame_seeds()
    assert keyed_checksum(b"123456789", b"") == 0x340BC6D9

    # Datagram harness: password, sender, datagram.
    sender = b"127.0.0.1:20001"
    # A relayed request on a provider's trunk (802.1ad outside 802.1Q) with
    # every option that tells devices apart: client id, requested address,
    # host name, the FQDN in labels (flags S and E), vendor class and the
    # relay agent's circuit and remote ids.
    fqdn_name = b"\x04host\x07example\x00"
    identifying_msg = bootp(REQUEST + CLIENT_ID + REQUESTED_IP + HOSTNAME
                            + [81, 3 + len(fqdn_name), 0x05, 0, 0] + list(fqdn_name)
                            + [60, 8] + list(b"MSFT 5.0") + PRL_WINDOWS
                            + [82, 12, 1, 4, 0, 4, 0, 10, 2, 4] + list(b"rem1") + [255],
                            0x5A5A0002, giaddr=(10, 1, 2, 254), hops=1)
    identifying = ethernet(SERVER_MAC, RELAY_MAC,
                           udp_ipv4(identifying_msg, (10, 1, 2, 254), (10, 0, 0, 1), 67, 67),
                           tags=((0x88A8, 100), (0x8100, 7)))
    datagrams = {
        "good-ethernet-report": counted(b"velm") + counted(sender) + report(eth_frame, b"velm"),
        "good-cooked-report": counted(b"s3cret") + counted(b"10.0.0.7:40001")
        + report(sll_frame, b"s3cret"),
        "good-cooked-v2-report": counted(b"velm") + counted(sender)
        + report(sll2(eth_frame[14:]), b"velm"),
        "good-raw-ip-report": counted(b"velm") + counted(sender) + report(eth_frame[14:], b"velm"),
        "wrong-password": counted(b"other") + counted(sender) + report(b"\x00" * 16, b"velm"),
        "bad-length": counted(b"velm") + counted(sender) + b"\x01\x05\x00\x09" + bytes(4) + b"short",
        "identifying-report": counted(b"velm") + counted(sender) + report(identifying, b"velm"),
        # DHCPv6: dhcpcd's Request behind two relays that added their
        # interface-id, remote-id and the client's link-layer address, with a
        # vendor class, FQDN and IA_NA; and a Solicit in a cooked capture.
        "dhcpv6-identifying-report": counted(b"velm") + counted(sender) + report(
            ethernet6(SERVER_MAC, RELAY_MAC, udp_ipv6(relay_forw(relay_forw(
                dhcpv6(3, DUID_LLT + VENDOR6 + FQDN6 + IA_NA + ORO_DHCPCD), 1,
                opt6(18, b"eth0") + opt6(37, struct.pack("!I", 3561) + b"rem1")
                + opt6(79, b"\x00\x01" + CLIENT_MAC)), 2), sport=547),
                tags=((0x8100, 7),)), b"velm"),
        "dhcpv6-cooked-report": counted(b"velm") + counted(sender) + report(
            struct.pack("!HHH8sH", 1, 1, 6, CLIENT_MAC + bytes(2), 0x86DD)
            + udp_ipv6(dhcpv6(1, DUID_LLT + ORO_DHCLIENT)), b"velm"),
    }

    # Option harness: 0, the default port (two bytes) and a text for the
    # address and number routines; or 1 and a command line, its words
    # separated by zero bytes ("pw" and "crlf" are files the harness knows).
    def text(port, t):
        return b"\x00" + struct.pack("!H", port) + t

    def command(*words):
        return b"\x01" + b"\x00".join(words)

    options = {
        "server-with-port": text(20001, b"127.0.0.1:20001"),
        "server-default-port": text(20001, b"192.168.10.1"),
        "highest-port": text(20001, b"10.0.0.1:65535"),
        "port-zero": text(20001, b"10.0.0.1:0"),
        "count": text(0, b"5"),
        "largest-count": text(0, b"2147483647"),
        "too-large": text(0, b"2147483648"),
        "agent-command-line": command(b"-qv", b"-p", b"secret", b"-s", b"127.0.0.1:20001",
                                      b"-ieth0", b"-Z", b"nobody"),
        "agent-password-file": command(b"-d", b"-Ppw", b"-r", b"capture.pcap"),
        "agent-paced-file": command(b"-q", b"-r", b"capture.pcap", b"-R", b"0", b"-R10000"),
        "agent-dhcpv6": command(b"-6v", b"-i", b"eth0", b"-6"),
        "agent-allow-list": command(b"-6", b"-A", b"192.0.2.1, fe80::1,02:00:5e:00:53:01",
                                    b"-A000100012B1C3D4E0200C0A801FE"),
        "receiver-command-line": command(b"-j", b"-l", b"127.0.0.1:20001", b"-n5", b"-t", b"10",
                                         b"-P", b"crlf"),
        "receiver-files": command(b"-j", b"-o", b"reports.jsonl", b"-Mreceiver.prom", b"-o",
                                  b"-M"),
        "operands": command(b"-j", b"left", b"--", b"-v"),
        "password-files-at-the-bound": command(b"-q", b"-P", b"longest", b"-P", b"too-long"),
        "missing-argument": command(b"-v", b"-x", b"-n"),
    }

    # Checksum harness: password, data.
    checksums = {
        "check-value": counted(b"") + b"123456789",
        "keyed": counted(b"velm") + b"123456789",
        "long-password": counted(b"a-much-longer-password-than-usual") + bytes(range(64)),
    }

    if os.path.isdir(CORPUS):
        shutil.rmtree(CORPUS)
    # The inventory harness reads the datagram harness's input.
    for harness, seeds in (("frame", frames), ("datagram", datagrams), ("inventory", datagrams),
                           ("options", options), ("checksum", checksums)):
        d = os.path.join(CORPUS, harness)
        os.makedirs(d)
        for name, data in seeds.items():
            with open(os.path.join(d, name), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
