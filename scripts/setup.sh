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
  # dnsmasq-base, unlike dnsmasq, and dhcpcd-base, unlike dhcpcd, bring no
  # system service that would start. jq reads the receiver's JSON lines as
  # docs/receiver.md shows.
  dnsmasq-base udhcpc isc-dhcp-client dhcpcd-base tcpdump jq
  # The DHCPv6 test's server (dhcpd -6; the package's service is left off,
  # see below) and the decoder it checks the agent against.
  isc-dhcp-server tshark
  # The service files and the Debian package, and their checks.
  mandoc lintian debhelper systemd util-linux
  # The receiver's logrotate snippet, which the service tests run.
  logrotate
  # The device inventory: SQLite (the library, and the sqlite3 shell the
  # tests and the docs query with), PostgreSQL's client library and the
  # server the tests start in their own folders (the package's service is
  # left off, see below), simdjson and zlib for the import of JSON Lines.
  libsqlite3-dev sqlite3 libpq-dev postgresql-15 postgresql-client-15 libsimdjson-dev zlib1g-dev
  # The devices' makers: the IEEE registry (ieee-data) read with libcsv.
  ieee-data libcsv-dev
  # The receiver's web view (-W): libmicrohttpd (with GnuTLS for its TLS);
  # its tests read /metrics and test the alerting rules with promtool
  # (prometheus, whose service is left off, see below), make a certificate
  # with openssl, and drive Debian's chromium headless through
  # chromium-driver and python3-selenium.
  libmicrohttpd-dev prometheus openssl curl chromium chromium-driver python3-selenium
  # hardening-check, which the package test runs on both programs.
  devscripts
  # node_exporter's textfile collector reads the agent's metrics file in the
  # test under systemd; the test runs the program itself (see below).
  prometheus-node-exporter
  # clang and its runtimes for the libFuzzer harnesses (fuzz/run.sh); libFuzzer
  # itself comes with libclang-rt-14-dev, which clang-14 only recommends.
  clang-14 libclang-rt-14-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done

# The Debian libpcap.a pulls in libdbus and libsystemd, which have no static
# form here, so libpcap is built from Debian's own source package with the
# D-Bus, RDMA, Bluetooth and USB capture sources switched off.
# The source entries are the machine's own binary entries (same URIs, suites
# and components, whatever mirror it uses) with the type deb-src.
srcdir=/etc/apt/sources.list.d
need_src=0
[ -f "$deps/lib/libpcap.a" ] && [ -f "$deps/include/pcap/pcap.h" ] || need_src=1
if [ "$need_src" = 1 ]; then
  rm -f "$srcdir/velm-deb-src.sources" "$srcdir/velm-deb-src.list"
  # deb822 files: every enabled stanza of type deb again, as deb-src.
  for f in "$srcdir"/*.sources; do
    [ -f "$f" ] || continue
    awk 'BEGIN { RS = ""; ORS = "\n\n" }
         /(^|\n)Enabled:[ \t]*no/ { next }
         /(^|\n)Types:[^\n]*[ \t]deb([ \t]|\n|$)/ {
           out = ""
           n = split($0, lines, "\n")
           for (i = 1; i <= n; i++) {
             if (lines[i] ~ /^#/) continue
             if (lines[i] ~ /^Types:/) lines[i] = "Types: deb-src"
             out = out lines[i] "\n"
           }
           printf "%s\n", out
         }' "$f"
  done >"$srcdir/velm-deb-src.sources.new"
  # One-line entries.
  cat /etc/apt/sources.list "$srcdir"/*.list 2>/dev/null \
    | sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' >"$srcdir/velm-deb-src.list.new" || true
  for kind in sources list; do
    if [ -s "$srcdir/velm-deb-src.$kind.new" ]; then
      mv "$srcdir/velm-deb-src.$kind.new" "$srcdir/velm-deb-src.$kind"
    else
      rm -f "$srcdir/velm-deb-src.$kind.new"
    fi
  done
fi

# prometheus-node-exporter's scripts start its daemon (on port 9100, for the
# whole machine) unless a policy-rc.d forbids it, and enable it for the next
# boot; isc-dhcp-server's do the same for a DHCP server on every interface,
# postgresql-15's (through postgresql-common) for a database cluster,
# prometheus's for a Prometheus server on port 9090.
# The tests only need the programs: while they are installed here no start
# is allowed, and afterwards they are left disabled. A service that the
# machine already had is not touched.
# Each entry is a package and the service it brings.
services=(prometheus-node-exporter:prometheus-node-exporter isc-dhcp-server:isc-dhcp-server
          postgresql-15:postgresql prometheus:prometheus)
added=()
for entry in "${services[@]}"; do
  if [[ " ${missing[*]-} " == *" ${entry%%:*} "* ]]; then added+=("${entry#*:}"); fi
done
policy=/usr/sbin/policy-rc.d
guard=0
if [ ${#added[@]} -gt 0 ] && [ ! -e "$policy" ]; then
  printf '#!/bin/sh\n# scripts/setup.sh: no service starts while it installs packages\nexit 101\n' >"$policy"
  chmod 0755 "$policy"
  guard=1
  trap 'rm -f "$policy"' EXIT
fi

# tshark's package would ask whether to let every user of a group capture
# (a set-user-id dumpcap); the answer is no, given before it can ask.
if [[ " ${missing[*]-} " == *" tshark "* ]]; then
  echo "wireshark-common wireshark-common/install-setuid boolean false" | debconf-set-selections
fi

if [ ${#missing[@]} -gt 0 ] || [ "$need_src" = 1 ]; then
  apt-get update -q
  [ ${#missing[@]} -eq 0 ] || apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

for s in "${added[@]}"; do
  deb-systemd-helper disable "$s.service" >/dev/null 2>&1 || true
  update-rc.d "$s" disable >/dev/null 2>&1 || true
done
if [ "$guard" = 1 ]; then
  rm -f "$policy"
  trap - EXIT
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
