#!/usr/bin/env bash
# Our streamable HTTP client against the SDK's own, measured in one run: `finish` round trips to
# one SDK server on loopback (tests/peers/mcp_http_server.mjs), its answers as event streams
# (the SDK's default) and as JSON bodies.
#   bench/mcp_http.sh [calls]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${KORVEX_BUILD_DIR:-$root/build}"
calls="${1:-1000}"
KORVEX_PEERS_DIR="${KORVEX_PEERS_DIR:-$("$root/scripts/peers")}"
export KORVEX_PEERS_DIR
if [ ! -d "$build" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" -j2 --target bench_mcp_http >/dev/null

work="$(mktemp -d)"
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

for mode in events json; do
  args=()
  [ "$mode" = json ] && args=(--json)
  mkfifo "$work/in-$mode"
  # The server stops when its input closes: the fifo is held open by this script.
  node "$root/tests/peers/mcp_http_server.mjs" "${args[@]}" <"$work/in-$mode" >"$work/out-$mode" 2>/dev/null &
  server_pid=$!
  exec 9>"$work/in-$mode"
  for _ in $(seq 100); do grep -q LISTENING "$work/out-$mode" && break; sleep 0.1; done
  url="http://127.0.0.1:$(awk '/LISTENING/{print $2}' "$work/out-$mode")/mcp"

  # Rounds taken in turn, so that a change in the machine's load falls on both alike.
  : >"$work/ours-$mode"
  : >"$work/theirs-$mode"
  for _ in 1 2 3 4; do
    "$build/bin/bench_mcp_http" "$url" "$((calls / 4))" 2>/dev/null >>"$work/ours-$mode"
    node "$root/bench/mcp_http_sdk_bench.mjs" "$url" "$((calls / 4))" >>"$work/theirs-$mode"
  done
  MODE="$mode" OURS="$work/ours-$mode" THEIRS="$work/theirs-$mode" node -e '
    const fs = require("fs");
    const pool = (f) => fs.readFileSync(f, "utf8").trim().split("\n").flatMap((l) => JSON.parse(l).trips_us).sort((a, b) => a - b);
    const o = pool(process.env.OURS), t = pool(process.env.THEIRS);
    const at = (v, q) => v[Math.floor(q * (v.length - 1))];
    const ms = (us) => (us / 1000).toFixed(3) + " ms";
    console.log(`finish round trip over streamable HTTP (${process.env.MODE} answers), median of ${o.length} in 4 rounds each: ours ${ms(at(o, 0.5))} (p90 ${ms(at(o, 0.9))}), SDK client ${ms(at(t, 0.5))} (p90 ${ms(at(t, 0.9))})`);
    console.log(`  ratio SDK/ours: ${(at(t, 0.5) / at(o, 0.5)).toFixed(1)}x   (goal: >= 3x)`);
  '
  exec 9>&-
  wait "$server_pid" 2>/dev/null || true
  server_pid=""
done
