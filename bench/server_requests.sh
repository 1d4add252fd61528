#!/usr/bin/env bash
# The real window's memory and a built-in call's round trip while a user's stdio server sends
# ping requests without end (one that never reads its input, one that does), offscreen.
#   bench/server_requests.sh [seconds]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${KORVEX_BUILD_DIR:-$root/build}"
seconds="${1:-10}"
if [ ! -d "$build" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" -j2 --target korvex-agent bench_server_requests >/dev/null
QT_QPA_PLATFORM=offscreen KORVEX_DATA_DIR="$root/data" \
  "$build/bin/bench_server_requests" "$build/bin/korvex-agent" "$root/tests/peers/mcp_stdio_peer.py" "$seconds"
