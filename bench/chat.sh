#!/usr/bin/env bash
# The chat widgets under streaming, measured offscreen: per-tick re-render of one assistant
# entry at 1, 5 and 20 KB beside md4c's raw conversion of the same text, the tick below a long
# transcript against the tick alone, and 500 entries appended and scrolled to the bottom.
#   bench/chat.sh [runs]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${KORVEX_BUILD_DIR:-$root/build}"
runs="${1:-5}"
if [ ! -d "$build" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" -j2 --target bench_chat >/dev/null
QT_QPA_PLATFORM=offscreen KORVEX_DATA_DIR="$root/data" "$build/bin/bench_chat" "$runs"
