#!/usr/bin/env bash
# The conversation history against its goals: reopen a 2,000-message conversation, the first
# page of a list of 10,000 conversations, a search over 10,000 conversations and 1,000,000
# messages, and one append (commit included) as the window's thread sees it.
# With the desktop side built, also the history panel's first paint of that list.
#   bench/history.sh [conversations] [messages]
# The generated history is kept in the build folder and reused by later runs of the same size.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${KORVEX_BUILD_DIR:-$root/build}"
conversations="${1:-10000}"
messages="${2:-1000000}"
if [ ! -d "$build" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVEX_BUILD_GUI=OFF >/dev/null
fi
cmake --build "$build" -j2 --target bench_history >/dev/null

dir="$build/bench-history"
db="$dir/history-$conversations-$messages.db"
mkdir -p "$dir"
if [ ! -s "$db" ]; then
  rm -f "$db" "$db-wal" "$db-shm"
  echo "making a history of $conversations conversations and $messages messages (once)..." >&2
  "$build/bin/bench_history" build "$db" "$conversations" "$messages" >&2
fi
echo "history file: $(du -h "$db" | cut -f1)" >&2
out="$("$build/bin/bench_history" run "$db")"
echo "$out"
python3 - "$out" <<'PY'
import json, sys
r = json.loads(sys.argv[1])
rows = [
    ("reopen a 2,000-message conversation (load)", r["reopen_ms"], 300),
    ("first page of the list", r["list_first_page_ms"], 50),
    ("search, slowest query (%s)" % r["search_worst_query"], r["search_worst_ms"], 50),
    ("append: longest hold of the calling thread", r["append_call_max_ms"], 5),
    ("append: longest event-loop stall meanwhile", r["gui_stall_max_ms"], 5),
]
for label, value, goal in rows:
    print("%-48s %9.2f ms  goal %4d ms  %s" % (label, value, goal, "ok" if value <= goal else "OVER"))
print("%-48s %9.3f ms  (99th percentile %.3f ms)" % ("append: median hold of the calling thread", r["append_call_median_ms"], r["append_call_p99_ms"]))
print("%-48s %9.2f ms  (mean %.2f ms, off the window's thread)" % ("append: commit on the worker, longest", r["append_commit_max_ms"], r["append_commit_mean_ms"]))
PY

# The panel's first paint of the list over the same file, where the build has the desktop side.
if cmake --build "$build" -j2 --target bench_history_panel >/dev/null 2>&1; then
  panel="$(QT_QPA_PLATFORM=offscreen KORVEX_DATA_DIR="$root/data" "$build/bin/bench_history_panel" "$db")"
  echo "$panel"
  python3 - "$panel" <<'PY'
import json, sys
r = json.loads(sys.argv[1])
value = r["panel_first_paint_ms"]
print("%-48s %9.2f ms  goal %4d ms  %s" % ("panel: first paint of %d conversations" % r["conversations"], value, 50,
                                          "ok" if value <= 50 else "OVER"))
value = r["reopen_painted_ms"]
print("%-48s %9.2f ms  goal %4d ms  %s" % ("reopen %d messages to a painted chat (%d entries)" % (r["reopen_entries"], r["reopen_chat_entries"]),
                                          value, 300, "ok" if value <= 300 else "OVER"))
PY
fi
