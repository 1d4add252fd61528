#!/usr/bin/env bash
# Start-up time (login window, main window with a stored key) beside a minimal Qt Widgets
# window, and the idle memory of the desktop with its tool server, on a virtual display.
#
#   bench/startup.sh            (RUNS=5 by default)
# Needs the built korvex-agent, bench_min_window and bench_store_key (build/ or $KORVEX_BUILD_DIR).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${KORVEX_BUILD_DIR:-$root/build}"
for b in korvex-agent bench_min_window bench_store_key; do
  [ -x "$build/bin/$b" ] || { echo "build $b first: cmake --build $build --target $b" >&2; exit 1; }
done
unset QT_QPA_PLATFORM
exec xvfb-run -n "$((200 + RANDOM % 600))" -s "-screen 0 1280x800x24 -noreset" python3 "$root/bench/startup.py" \
  "$build/bin/korvex-agent" "$build/bin/bench_min_window" "$build/bin/bench_store_key"
