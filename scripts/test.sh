#!/usr/bin/env bash
# Sets up the machine, builds, and runs every test: once on the release build
# (with the static agent) and once on a build with AddressSanitizer and UBSan.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/scripts/build.sh"
(cd "$top/build/release" && ctest --output-on-failure)

cmake -S "$top" -B "$top/build/sanitize" -DCMAKE_BUILD_TYPE=Debug -DVELM_SANITIZE=ON >/dev/null
cmake --build "$top/build/sanitize" -j"$(nproc)"
(cd "$top/build/sanitize" && ctest --output-on-failure)

# The fuzz harnesses, a short bounded time each (fuzz/run.sh says how to run
# them for hours).
bash "$top/fuzz/run.sh" "${VELM_FUZZ_SECONDS:-30}"
