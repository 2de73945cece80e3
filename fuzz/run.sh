#!/usr/bin/env bash
# Builds the libFuzzer harnesses (clang, ASan, UBSan with UB fatal) and runs
# each of them for a bounded time on a copy of its seed corpus, so the
# repository is left as it is. Fails when any harness stops on a crash, a
# failed check, a leak, a timeout or running out of memory.
#
#   fuzz/run.sh [SECONDS_PER_HARNESS]     default 30
#
# Environment:
#   VELM_FUZZ_BUILD    build directory (default build/fuzz)
#   VELM_FUZZ_CXX      the clang C++ compiler (default clang++-14)
#   VELM_FUZZ_ONLY     the harnesses to run, separated by spaces
#                      (default: frame datagram options checksum inventory)
#   VELM_FUZZ_CORPUS   a directory of corpora to keep and grow between runs
#                      (one subdirectory a harness, seeded from fuzz/corpus on
#                      first use) instead of a throw-away copy
#   VELM_FUZZ_ARGS     more libFuzzer flags for every harness, e.g. "-fork=4"
#                      for four processes on one harness
#
# A long run, each harness for two hours on four cores, its corpus kept:
#   VELM_FUZZ_CORPUS=$HOME/velm-corpus VELM_FUZZ_ARGS=-fork=4 fuzz/run.sh 7200
#
# Crash inputs are kept in <build>/artifacts/<harness>/, the logs in
# <build>/logs/<harness>.log. To replay one: <build>/velm_fuzz_<harness> FILE
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-30}
case $seconds in
  '' | *[!0-9]* | 0) echo "usage: $0 [SECONDS_PER_HARNESS]" >&2; exit 2 ;;
esac
build=${VELM_FUZZ_BUILD:-$top/build/fuzz}
cxx=${VELM_FUZZ_CXX:-clang++-14}
harnesses=${VELM_FUZZ_ONLY:-frame datagram options checksum inventory}
read -r -a extra <<<"${VELM_FUZZ_ARGS:-}"

cmake -S "$top" -B "$build" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVELM_FUZZ=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" --target velm_fuzz -j"$(nproc)"

# Longest input each harness gets: frames past the 1016 bytes a report holds,
# checksums past the 1024 lengths of the key-stream table.
max_len() {
  case $1 in
    frame | datagram | inventory) echo 1400 ;;
    options) echo 128 ;;
    checksum) echo 5000 ;;
  esac
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$build/logs"
failed=()
for h in $harnesses; do
  [ -d "$top/fuzz/corpus/$h" ] || { echo "fuzz: no harness '$h'" >&2; exit 2; }
  if [ -n "${VELM_FUZZ_CORPUS:-}" ]; then
    corpus=$VELM_FUZZ_CORPUS/$h
    [ -d "$corpus" ] || { mkdir -p "$corpus" && cp "$top/fuzz/corpus/$h"/* "$corpus/"; }
  else
    corpus=$work/$h
    cp -r "$top/fuzz/corpus/$h" "$corpus"
  fi
  artifacts=$build/artifacts/$h
  mkdir -p "$artifacts"
  flags=(-max_total_time="$seconds" -max_len="$(max_len "$h")" -timeout=10 -rss_limit_mb=2048
         -print_final_stats=1 -artifact_prefix="$artifacts/")
  case $h in
    frame | datagram | inventory) flags+=(-dict="$top/fuzz/dhcp.dict") ;;
    checksum) flags+=(-len_control=0) ;;  # long inputs from the start
  esac
  log=$build/logs/$h.log
  echo "fuzz: $h for ${seconds}s (log $log)"
  if "$build/velm_fuzz_$h" "${flags[@]}" "${extra[@]}" "$corpus" >"$log" 2>&1; then
    # The last status line: executions, coverage, features, corpus.
    grep -E '^#[0-9]+' "$log" | tail -n 1 || true
  else
    echo "fuzz: $h FAILED; the end of its log:" >&2
    tail -n 40 "$log" >&2
    failed+=("$h")
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: failed: ${failed[*]} (inputs in $build/artifacts/)" >&2
  exit 1
fi
echo "fuzz: all harnesses ran ${seconds}s each without a failure"
