#!/usr/bin/env python3
"""Mirrors every frame seen on one interface, both directions, out of another
with an IEEE 802.1Q tag inserted, as a switch's mirror port on a trunk does.

Usage: vlan_mirror.py SOURCE_IF MIRROR_IF VLAN_ID MAX_SECONDS

Prints "mirroring" once both sockets are ready, and ends on SIGTERM or after
MAX_SECONDS.
"""
import select
import signal
import socket
import struct
import sys
import time

ETH_P_ALL = 0x0003
TPID_8021Q = 0x8100


def main():
    source, mirror, vid, max_seconds = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    rx = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
    rx.bind((source, 0))
    tx = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, 0)
    tx.bind((mirror, 0))
    tag = struct.pack("!HH", TPID_8021Q, vid & 0x0FFF)
    print("mirroring", flush=True)
    deadline = time.monotonic() + max_seconds
    while time.monotonic() < deadline:
        ready, _, _ = select.select([rx], [], [], 0.2)
        if not ready:
            continue
        frame = rx.recv(65536)
        if len(frame) >= 14:
            tx.send(frame[:12] + tag + frame[12:])


if __name__ == "__main__":
    main()
