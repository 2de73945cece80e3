#!/usr/bin/env bash
# Storm benchmark (as root): builds the agent and the report reader, installs
# tcpreplay and tshark when they are missing, and runs bench/storm.py with the
# arguments given here, e.g. `bash bench/storm.sh --rounds 5` or
# `bash bench/storm.sh --flood 60`. storm.py makes its own network namespaces
# and removes them, and everything it started, when it ends.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

[ "$(id -u)" = 0 ] || { echo "storm: run me as root (I make network namespaces)" >&2; exit 1; }
bash "$top/scripts/build.sh"
[ -x "$top/build/release/velm_storm_reader" ] || {
  echo "storm: build/release/velm_storm_reader was not built; CMakeLists.txt must include bench/storm.cmake" >&2
  exit 1
}

missing=()
command -v tcpreplay >/dev/null || missing+=(tcpreplay)
command -v tshark >/dev/null || missing+=(tshark)
command -v tcpdump >/dev/null || missing+=(tcpdump)
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

exec python3 "$top/bench/storm.py" "$@"
