#!/usr/bin/env bash
# Sets up the machine (scripts/setup.sh) and builds the agent into build/release.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/scripts/setup.sh"
cmake -S "$top" -B "$top/build/release" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$top/build/release" -j"$(nproc)"
