#!/usr/bin/env bash
# Installs what the agent and its tests need on a Debian 12 machine (as root)
# and builds the static libpcap the agent links against. Safe to run again:
# each step is skipped when its result is already there.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
deps="$top/build/deps"
export DEBIAN_FRONTEND=noninteractive

packages=(
  build-essential cmake pkg-config file
  libevent-dev libdeflate-dev libseccomp-dev libgtest-dev libgmock-dev libbenchmark-dev
  dpkg-dev flex bison
  python3 iproute2 netbase
  # Real DHCP clients and a server for the end-to-end tests and the demo;
  # dnsmasq-base, unlike dnsmasq, brings no system service that would start.
  dnsmasq-base udhcpc isc-dhcp-client tcpdump
  # The service files and the Debian package, and their checks.
  mandoc lintian fakeroot systemd util-linux
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done

# The Debian libpcap.a pulls in libdbus and libsystemd, which have no static
# form here, so libpcap is built from Debian's own source package with the
# D-Bus, RDMA, Bluetooth and USB capture sources switched off.
srclist=/etc/apt/sources.list.d/velm-deb-src.sources
need_src=0
[ -f "$deps/lib/libpcap.a" ] && [ -f "$deps/include/pcap/pcap.h" ] || need_src=1
if [ "$need_src" = 1 ] && [ ! -f "$srclist" ]; then
  cat >"$srclist" <<'SRC'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
fi

if [ ${#missing[@]} -gt 0 ] || [ "$need_src" = 1 ]; then
  apt-get update -q
  [ ${#missing[@]} -eq 0 ] || apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

if [ "$need_src" = 1 ]; then
  work=$(mktemp -d)
  chmod 755 "$work"   # apt's download user must be able to write there
  trap 'rm -rf "$work"' EXIT
  (cd "$work" && apt-get source -q -o APT::Sandbox::User=root libpcap >/dev/null)
  src=$(find "$work" -maxdepth 1 -type d -name 'libpcap-1.10*' | head -n 1)
  [ -n "$src" ] || { echo "setup: libpcap 1.10 source not found" >&2; exit 1; }
  (cd "$src" && ./configure -q --prefix="$deps" --disable-shared \
      --enable-dbus=no --disable-rdma --disable-bluetooth --disable-usb \
      --disable-netmap --disable-remote --without-libnl --without-dpdk \
      --without-dag --without-septel --without-snf --without-turbocap \
    && make -s -j"$(nproc)" libpcap.a && make -s install-archive \
    && mkdir -p "$deps/include/pcap" && cp pcap.h "$deps/include/" && cp pcap/*.h "$deps/include/pcap/") >/dev/null
fi
echo "setup: done"
