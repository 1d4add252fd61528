#!/usr/bin/env bash
# Time from the main window shown to the first request possible, with no tool servers of the
# user's own against five that take 2 s each to start (goal: the same), offscreen.
#   bench/user_servers.sh [runs]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${KORVEX_BUILD_DIR:-$root/build}"
runs="${1:-3}"
if [ ! -d "$build" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" -j2 --target korvex-agent bench_user_servers >/dev/null
QT_QPA_PLATFORM=offscreen KORVEX_DATA_DIR="$root/data" \
  "$build/bin/bench_user_servers" "$build/bin/korvex-agent" "$root/tests/peers/mcp_stdio_peer.py" "$runs"
