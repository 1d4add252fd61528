#!/usr/bin/env bash
# Answers shown as they are written: the real main window offscreen against the fake model
# service dripping a 2,000-character answer over 4 s, streamed and whole, in one run.
#   bench/stream.sh
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${KORVEX_BUILD_DIR:-$root/build}"
if [ ! -d "$build" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" -j2 --target bench_stream korvex-agent >/dev/null
QT_QPA_PLATFORM=offscreen KORVEX_DATA_DIR="$root/data" "$build/bin/bench_stream"
