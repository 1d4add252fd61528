#!/usr/bin/env bash
# The document actions against the usual tools, measured in one run on the same files:
#   - PDF text of a generated 200-page PDF: ours (every page, and read_doc as the tool runs it,
#     which stops at the 2000-character cut) against pdftotext;
#   - info + read_doc of a generated 100 000-cell XLSX against openpyxl in read-only mode doing
#     the same (sheet names, row count, the text of every row);
#   - the tool server's peak memory while it answers info + read_doc of that XLSX.
# Best of several runs each; prints the times and the ratios.
#   bench/docs.sh [runs]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${KORVEX_BUILD_DIR:-$root/build}"
runs="${1:-5}"
if [ ! -d "$build" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVEX_BUILD_GUI=OFF >/dev/null
fi
cmake --build "$build" -j2 --target korvex-agent bench_docs >/dev/null
py=/usr/bin/python3  # the system interpreter carries openpyxl

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
pdf="$work/report.pdf"
xlsx="$work/table.xlsx"

"$build/bin/bench_docs" generate-pdf "$pdf" 200 >/dev/null
$py - "$xlsx" <<'PY'
import sys, openpyxl
wb = openpyxl.Workbook(write_only=True)
ws = wb.create_sheet("Data")
ws.append(["id", "name", "city", "qty", "price", "total", "ok", "note", "code", "score"])
for i in range(1, 10000):
    ws.append([i, "Name %d" % i, ("Berlin", "Paris", "Oslo", "Rome")[i % 4], i % 50, i * 0.25, i * 1.5,
               i % 3 == 0, "note %d" % (i % 100), "C%05d" % i, (i * 7919) % 1000 / 10])
wb.save(sys.argv[1])
PY

# Best wall time of a shell command in microseconds.
best_us() {
  local best="" start end us
  for _ in $(seq "${runs}"); do
    start=$(date +%s%N)
    eval "$1" >/dev/null 2>&1
    end=$(date +%s%N)
    us=$(( (end - start) / 1000 ))
    if [ -z "$best" ] || [ "$us" -lt "$best" ]; then best=$us; fi
  done
  echo "$best"
}
field() { echo "$1" | sed -E "s/.*\"$2\": ([0-9]+).*/\\1/"; }

pages=$(pdfinfo "$pdf" | awk '/^Pages:/ {print $2}')
echo "PDF: $pages pages, $(du -h "$pdf" | cut -f1); XLSX: 100000 cells, $(du -h "$xlsx" | cut -f1)"

# Ours and the reference take turns, so that a busy machine weighs on both alike; the best
# run of each counts.
min() { if [ -z "$1" ] || [ "$2" -lt "$1" ]; then echo "$2"; else echo "$1"; fi; }
full="" read="" ref=""
for _ in $(seq "$runs"); do
  ours="$("$build/bin/bench_docs" pdf "$pdf" 1)"
  full=$(min "$full" "$(field "$ours" full_text_us)")
  read=$(min "$read" "$(field "$ours" read_doc_us)")
  ref=$(min "$ref" "$(runs=1 best_us "pdftotext -enc UTF-8 '$pdf' -")")
done
awk -v o="$full" -v r="$read" -v t="$ref" 'BEGIN {
  printf "PDF text, every page:  ours %8.1f ms   pdftotext %8.1f ms   ratio ours/pdftotext %.2f   (goal <= 1.2)\n", o / 1000, t / 1000, o / t
  printf "PDF read_doc (stops at the cut): %.1f ms   ratio ours/pdftotext %.3f\n", r / 1000, r / t }'

tool="" full="" ref=""
for _ in $(seq "$runs"); do
  ours="$("$build/bin/bench_docs" xlsx "$xlsx" 1)"
  tool=$(min "$tool" "$(field "$ours" info_read_doc_us)")
  full=$(min "$full" "$(field "$ours" info_full_text_us)")
  theirs="$($py - "$xlsx" <<'PY'
import sys, time, openpyxl
t0 = time.perf_counter()
wb = openpyxl.load_workbook(sys.argv[1], read_only=True)
names = wb.sheetnames
rows = wb[names[0]].max_row
parts = []
for ws in wb.worksheets:
    parts.append("\n".join(",".join("" if v is None else str(v) for v in row) for row in ws.iter_rows(values_only=True)))
text = "\n\n".join(parts)
wb.close()
print(int((time.perf_counter() - t0) * 1e6))
PY
)"
  ref=$(min "$ref" "$theirs")
done
awk -v o="$tool" -v f="$full" -v t="$ref" 'BEGIN {
  printf "XLSX info + read_doc:  ours %8.1f ms   openpyxl read-only %8.1f ms   ratio openpyxl/ours %.1fx   (goal >= 5x)\n", o / 1000, t / 1000, t / o
  printf "XLSX info + every row: ours %8.1f ms   ratio openpyxl/ours %.1fx\n", f / 1000, t / f }'

mem="$("$build/bin/bench_docs" memory "$build/bin/korvex-agent" "$xlsx")"
awk -v i="$(field "$mem" idle_peak_kb)" -v p="$(field "$mem" peak_kb)" 'BEGIN {
  printf "tool server peak memory: %.1f MB after start-up, %.1f MB after info + read_doc of the XLSX   (goal < 100 MB)\n", i / 1024, p / 1024 }'
