#!/usr/bin/env bash
# Our MCP stack against the SDK pair, measured in one run: `finish` round trips (our registry to
# our child vs the SDK client to a minimal SDK server) and cold start to an answered tools/list.
#   bench/mcp.sh [calls]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${KORVEX_BUILD_DIR:-$root/build}"
calls="${1:-1000}"
KORVEX_PEERS_DIR="${KORVEX_PEERS_DIR:-$("$root/scripts/peers")}"
export KORVEX_PEERS_DIR
if [ ! -d "$build" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" -j2 --target korvex-agent bench_mcp >/dev/null

ours="$("$build/bin/bench_mcp" "$build/bin/korvex-agent" "$calls")"
theirs="$(node "$root/bench/mcp_sdk_bench.mjs" "$calls")"
OURS="$ours" THEIRS="$theirs" node -e '
  const o = JSON.parse(process.env.OURS), t = JSON.parse(process.env.THEIRS);
  const ms = (us) => (us / 1000).toFixed(3) + " ms";
  console.log(`finish round trip, median of ${o.calls}: ours ${ms(o.round_trip_us.median)} (p90 ${ms(o.round_trip_us.p90)}), SDK pair ${ms(t.round_trip_us.median)} (p90 ${ms(t.round_trip_us.p90)})`);
  console.log(`  ratio SDK/ours: ${(t.round_trip_us.median / o.round_trip_us.median).toFixed(1)}x   (goal: ours <= 0.2 ms, ratio >= 5x)`);
  console.log(`cold start to an answered tools/list, median: ours ${ms(o.cold_start_us.median)}, SDK server ${ms(t.cold_start_us.median)}`);
  console.log(`  ratio SDK/ours: ${(t.cold_start_us.median / o.cold_start_us.median).toFixed(1)}x   (goal: ours <= 50 ms)`);
'
