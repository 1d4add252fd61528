#!/usr/bin/env bash
# Runs a command beside the stand-in screen reader, inside the current D-Bus session (run it
# under dbus-run-session and a display): the program's accessibility bridge is then active.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
log="$(mktemp)"
/usr/bin/python3 "$here/screen_reader.py" >"$log" 2>&1 &
reader=$!
for _ in $(seq 1 200); do
  grep -q listening "$log" && break
  kill -0 "$reader" 2>/dev/null || { cat "$log" >&2; exit 1; }
  sleep 0.05
done
"$@"
status=$?
kill "$reader" 2>/dev/null
wait "$reader" 2>/dev/null
rm -f "$log"
exit $status
