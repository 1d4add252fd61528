#!/usr/bin/env bash
# A flood of 1 KB notifications at loopback speed from one streamable HTTP server
# (tests/peers/mcp_http_flood.py) while calls go to another: the calls' round trips and this
# client's memory, idle and at its peak (goal: within 100 MB of idle).
#   bench/mcp_flood.sh [seconds]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${KORVEX_BUILD_DIR:-$root/build}"
seconds="${1:-10}"
if [ ! -d "$build" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" -j2 --target bench_mcp_flood >/dev/null

work="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
start() {  # name, args...: the server's address goes to $work/NAME.url
  local name="$1"
  shift
  python3 "$root/tests/peers/mcp_http_flood.py" "$@" >"$work/$name" &
  pids+=($!)
  for _ in $(seq 100); do grep -q '^port' "$work/$name" && break; sleep 0.1; done
  echo "http://127.0.0.1:$(awk '/^port/{print $2}' "$work/$name")/mcp" >"$work/$name.url"
}
# Not in a command substitution: the servers' ids must reach the clean-up of this shell.
start calm --get none
start flood --get flood --seconds "$((seconds + 5))"
"$build/bin/bench_mcp_flood" "$(cat "$work/calm.url")" "$(cat "$work/flood.url")" "$seconds" 2>/dev/null
