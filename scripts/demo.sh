#!/usr/bin/env bash
# Shows the whole path on this machine in a few seconds (as root): dnsmasq in a
# server namespace, udhcpc and then dhclient getting a lease from it over a
# veth pair, the agent capturing the exchange in verbose mode, and the report
# receiver printing each report it verified. Everything it made is removed at
# the end, also after an error or Ctrl-C. Nothing leaves the two namespaces.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
agent=$top/build/release/velm-dhcp-profiler-agent
receiver=$top/build/release/velm-report-receiver

[ "$(id -u)" = 0 ] || { echo "demo: run me as root (I make network namespaces)" >&2; exit 1; }
[ -x "$agent" ] && [ -x "$receiver" ] || bash "$top/scripts/build.sh"
for tool in ip dnsmasq udhcpc dhclient; do
  command -v "$tool" >/dev/null || { echo "demo: $tool is missing; run scripts/setup.sh" >&2; exit 1; }
done

id=$(od -An -N3 -tx1 /dev/urandom | tr -d ' \n')
srv=velm-demo-$id-srv
cli=velm-demo-$id-cli
s_if=vd${id}s
c_if=vd${id}c
password=demo-$id
work=$(mktemp -d)
pids=()

cleanup() {
  set +e
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
  ip netns del "$srv" 2>/dev/null
  ip netns del "$cli" 2>/dev/null
  rm -rf "$work"
  echo "== removed namespaces $srv and $cli"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Waits up to $1 seconds for the command that follows to succeed.
wait_for() {
  local tries=$(($1 * 10))
  shift
  until "$@"; do
    tries=$((tries - 1))
    [ "$tries" -gt 0 ] || { echo "demo: gave up waiting for: $*" >&2; exit 1; }
    sleep 0.1
  done
}

# Whether process $1 has its packet socket and one more socket: the agent
# opens its report socket only once the capture is ready.
capture_ready() {
  local inode packet=0 other=0
  for fd in /proc/"$1"/fd/*; do
    inode=$(readlink "$fd" 2>/dev/null | sed -n 's/^socket:\[\([0-9]*\)\]$/\1/p')
    [ -n "$inode" ] || continue
    if awk -v i="$inode" 'NR > 1 && $9 == i { f = 1 } END { exit !f }' /proc/"$1"/net/packet
    then packet=1; else other=1; fi
  done
  [ "$packet" = 1 ] && [ "$other" = 1 ]
}

echo "== network: namespaces $srv (server, 198.18.0.1 on $s_if) and $cli (client on $c_if)"
ip netns add "$srv"
ip netns add "$cli"
ip -n "$srv" link set lo up
ip -n "$srv" link add name "$s_if" type veth peer name "$c_if" netns "$cli"
ip -n "$srv" link set "$s_if" up
ip -n "$cli" link set "$c_if" up
ip -n "$srv" addr add 198.18.0.1/24 dev "$s_if"

echo "== dnsmasq serves 198.18.0.10-50 on $s_if"
ip netns exec "$srv" dnsmasq --keep-in-foreground --conf-file=/dev/null --port=0 \
  --interface="$s_if" --bind-interfaces --no-ping --log-facility=- \
  --dhcp-range=198.18.0.10,198.18.0.50,255.255.255.0,1h \
  --dhcp-leasefile="$work/leases" --pid-file="$work/dnsmasq.pid" --user=root --group=root \
  2> >(tee "$work/dnsmasq.log" | grep --line-buffered -E 'DHCP(DISCOVER|OFFER|REQUEST|ACK)' \
       | sed -u 's/^dnsmasq-dhcp\[[0-9]*\]: /[dnsmasq]  /') &
pids+=($!)
wait_for 10 grep -qs "DHCP, sockets bound" "$work/dnsmasq.log"

echo "== receiver on 127.0.0.1:20001 in $srv; agent capturing on $s_if, verbose"
ip netns exec "$srv" "$receiver" -p "$password" -t 60 \
  > >(sed -u 's/^/[receiver] /') 2> >(sed -u 's/^/[receiver] /' >&2) &
rx=$!
pids+=("$rx")
mkfifo "$work/console"
exec 3<>"$work/console"
ip netns exec "$srv" "$agent" -v -i "$s_if" -p "$password" <&3 > >(sed -u 's/^/[agent]    /') &
ag=$!
pids+=("$ag")
wait_for 10 capture_ready "$ag"

# The clients run with /bin/true as their script: they configure nothing.
echo "== udhcpc (busybox) asks for a lease"
ip netns exec "$cli" udhcpc -f -q -n -i "$c_if" -s /bin/true -t 5 -T 2 2>&1 \
  | sed -u 's/^udhcpc: /[udhcpc]   /'
sleep 0.5   # time for the agent's and the receiver's lines to come out

echo "== dhclient (ISC) asks for a lease"
ip netns exec "$cli" dhclient -4 -d -1 -v -sf /bin/true -lf "$work/dhclient.leases" \
  -pf "$work/dhclient.pid" "$c_if" \
  2> >(tee "$work/dhclient.log" | grep --line-buffered -E '^(DHCP|bound)' \
       | sed -u 's/^/[dhclient] /') &
dh=$!
pids+=("$dh")
wait_for 30 grep -qs "^bound to" "$work/dhclient.log"
kill "$dh"
sleep 0.5
echo "== stopping the agent (console: q) and the receiver (SIGINT)"
echo q >&3
wait "$ag" || true
kill -INT "$rx"
wait "$rx" || true
