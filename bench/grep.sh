#!/usr/bin/env bash
# The grep action against GNU grep -rn on the same generated tree of 10 000 files, in one run,
# warm cache, best of several runs each. Prints the times and the ratio ours/GNU.
#   bench/grep.sh [files] [runs]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${KORVEX_BUILD_DIR:-$root/build}"
files="${1:-10000}"
runs="${2:-5}"
if [ ! -d "$build" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVEX_BUILD_GUI=OFF >/dev/null
fi
cmake --build "$build" -j2 --target bench_grep >/dev/null

tree="$(mktemp -d)"
trap 'rm -rf "$tree"' EXIT
"$build/bin/bench_grep" generate "$tree" "$files"
export LC_ALL=C.UTF-8  # both sides read the files as UTF-8

# Best wall time of a shell command in microseconds.
best_us() {
  local best="" start end us
  for _ in $(seq "$runs"); do
    start=$(date +%s%N)
    eval "$1" >/dev/null 2>&1 || true
    end=$(date +%s%N)
    us=$(( (end - start) / 1000 ))
    if [ -z "$best" ] || [ "$us" -lt "$best" ]; then best=$us; fi
  done
  echo "$best"
}

grep -rn zqxjv_absent "$tree" >/dev/null 2>&1 || true  # warm the page cache
report() {
  local label="$1" pattern="$2" gnu_cmd="$3"
  local ours gnu ours_us
  ours="$("$build/bin/bench_grep" run "$tree" "$pattern" "$runs")"
  ours_us=$(echo "$ours" | sed -E 's/.*"best_us": ([0-9]+).*/\1/')
  gnu=$(best_us "$gnu_cmd")
  awk -v l="$label" -v o="$ours_us" -v g="$gnu" -v j="$ours" 'BEGIN {
    printf "%-28s ours %8.1f ms   GNU grep %8.1f ms   ratio ours/GNU %.2f   %s\n", l, o / 1000, g / 1000, o / g, j }'
}
echo "tree: $files files, $(du -sh "$tree" | cut -f1)"
report "no match" "zqxjv_absent" "grep -rn zqxjv_absent '$tree'"
report "no match, regex" "zqxjv_\\w+_absent" "grep -rnP 'zqxjv_\\w+_absent' '$tree'"
report "common match (first 100)" "return" "grep -rn return '$tree' | head -n 100"
echo "goal: ratio <= 1.0 for the no-match scan"
