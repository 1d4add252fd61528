#!/usr/bin/env bash
# Token counting speed beside the reference encoder (npm tiktoken, its WASM build) on the
# same generated mixed corpus. Ours is timed as a whole process (start, rank load, reading,
# counting); the reference by its encode call alone.
#
#   bench/tokens.sh [MEGABYTES=8]
# Needs the built bench_tokens (build/ or $KORVEX_BUILD_DIR) and the npm peers (scripts/peers).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${KORVEX_BUILD_DIR:-$root/build}"
bin="$build/bin/bench_tokens"
[ -x "$bin" ] || { echo "build bench_tokens first: cmake --build $build --target bench_tokens" >&2; exit 1; }
KORVEX_PEERS_DIR="$("$root/scripts/peers")"
export KORVEX_PEERS_DIR
export KORVEX_DATA_DIR="${KORVEX_DATA_DIR:-$root/data}"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
corpus="$work/mixed.txt"
node "$root/bench/make_token_corpus.js" "$corpus" "${1:-8}"
bytes=$(stat -c %s "$corpus")

now() { date +%s%N; }
start=$(now)
"$bin" "$corpus" >"$work/ours.out" 2>"$work/ours.err"
ours_ns=$(( $(now) - start ))
ref_line="$(node "$root/bench/tiktoken_count.js" "$corpus")"

ours_count=$(cut -f1 "$work/ours.out")
ref_count=$(cut -f1 <<<"$ref_line")
ref_seconds=$(cut -f2 <<<"$ref_line")
ref_cpu_seconds=$(cut -f3 <<<"$ref_line")
ours_cpu_ms=$(sed -n 's/^process cpu: \([0-9.]*\) ms$/\1/p' "$work/ours.err")
load_ms=$(sed -n 's/^rank load: \([0-9.]*\) ms.*/\1/p' "$work/ours.err")
load_cpu_ms=$(sed -n 's/^rank load: .*(cpu \([0-9.]*\) ms).*/\1/p' "$work/ours.err")

awk -v bytes="$bytes" -v ours_ns="$ours_ns" -v ref_s="$ref_seconds" -v load="$load_ms" -v load_cpu="$load_cpu_ms" \
    -v oc="$ours_count" -v rc="$ref_count" -v ours_cpu="$ours_cpu_ms" -v ref_cpu="$ref_cpu_seconds" 'BEGIN {
  ours_s = ours_ns / 1e9
  printf "corpus            %.2f MB, %d tokens (reference %d)%s\n", bytes / 1e6, oc, rc, (oc == rc ? "" : "  COUNTS DIFFER")
  printf "rank load         %.1f ms (processor time %.1f ms)\n", load, load_cpu
  printf "ours (process)    %.3f s  %6.2f MB/s\n", ours_s, bytes / 1e6 / ours_s
  printf "tiktoken (encode) %.3f s  %6.2f MB/s\n", ref_s, bytes / 1e6 / ref_s
  printf "ratio             %.2fx the reference speed\n", ref_s / ours_s
  # On a busy machine wall times include waiting for a processor; processor times do not.
  printf "processor time    ours %.3f s, tiktoken %.3f s: %.2fx\n", ours_cpu / 1e3, ref_cpu, ref_cpu / (ours_cpu / 1e3)
}'
[ "$ours_count" = "$ref_count" ]
