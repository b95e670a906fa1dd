#!/usr/bin/env bash
# Published copy benchmark: a month of generated lines (10M by default) imported into SQLite, then
# `hitloom report` writing the month's reports as static files, twice (the second replaces the
# first). Prints the wall time and peak memory of each run and the size of the copy.
#
#   bench/report.sh                  10M lines over June 2024
#   LINES=1000000 bench/report.sh    a smaller month
#
# Builds hitloom and hitloom-loggen with -O2 (Release) into BUILD_DIR (default build-bench).
set -euo pipefail
cd "$(dirname "$0")/.."

lines="${LINES:-10000000}"
build="${BUILD_DIR:-build-bench}"
work="$(mktemp -d "${TMPDIR:-/tmp}/hitloom-report-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT

bench/setup "$build" >/dev/null
cmake --build "$build" --target hitloom hitloom-loggen -j2 >/dev/null
hitloom="$(realpath "$build/hitloom")"
loggen="$(realpath "$build/hitloom-loggen")"
export DATABASE_URL="sqlite3://$work/db"

cd "$work"
"$hitloom" ap site >/dev/null
/usr/bin/time -f "import of $lines lines: %e s, peak %M KiB" \
  bash -c "'$loggen' --lines $lines --days 30 --end 2024-06-30 --seed 42 | '$hitloom' import site 2>/dev/null"
for run in first again; do
  /usr/bin/time -o "$work/time" -f "report 20240601-20240630 ($run): %e s, peak %M KiB" \
    "$hitloom" report site 20240601-20240630 --output "$work/published" 2>/dev/null
  cat "$work/time"
done
echo "copy: $(du -sk "$work/published" | cut -f1) KiB, $(find "$work/published" -type f | wc -l) files"
