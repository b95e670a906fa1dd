#!/usr/bin/env bash
# Import benchmark: generates a realistic combined log (1M lines by default), imports it into a
# fresh SQLite database, imports it again (every entry a duplicate), and runs GoAccess over the same
# file for comparison. Prints lines per second, wall time and peak memory of each run.
#
#   bench/import.sh            LINES=200000 bench/import.sh            BUILD_DIR=... bench/import.sh
#
# Builds hitloom and hitloom-loggen with -O2 (Release) into BUILD_DIR (default build-bench).
set -euo pipefail
cd "$(dirname "$0")/.."

lines="${LINES:-1000000}"
build="${BUILD_DIR:-build-bench}"
work="$(mktemp -d "${TMPDIR:-/tmp}/hitloom-import-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
    -DHITLOOM_TESTS=OFF >/dev/null
fi
cmake --build "$build" --target hitloom hitloom-loggen -j2 >/dev/null
hitloom="$(realpath "$build/hitloom")"
loggen="$(realpath "$build/hitloom-loggen")"

log="$work/access.log"
"$loggen" --lines "$lines" --days 30 --end 2024-06-30 --seed 42 >"$log"
size_mb=$(( $(stat -c %s "$log") / 1048576 ))
echo "log: $lines lines, ${size_mb} MiB (hitloom-loggen --seed 42)"

# Runs a command under /usr/bin/time -v with the log on standard input; prints "wall-seconds
# cpu-seconds kilobytes". CPU time (user + system) is the steadier figure on a busy machine.
measure() {
  local stats="$work/time.txt"
  if ! /usr/bin/time -v "$@" <"$log" >"$work/out.txt" 2>"$stats"; then
    echo "bench: failed: $*" >&2
    tail -n 30 "$stats" >&2
    exit 1
  fi
  awk -F': ' '
    /Elapsed \(wall clock\) time/ {
      n = split($2, p, ":"); s = 0
      for (i = 1; i <= n; i++) s = s * 60 + p[i]
      secs = s
    }
    /User time \(seconds\)/ { cpu += $2 }
    /System time \(seconds\)/ { cpu += $2 }
    /Maximum resident set size/ { kb = $2 }
    END { printf "%.3f %.3f %d\n", secs, cpu, kb }' "$stats"
}

report() {  # name wall-seconds cpu-seconds kilobytes
  awk -v name="$1" -v s="$2" -v c="$3" -v kb="$4" -v n="$lines" 'BEGIN {
    printf "%-26s %7.2f s wall %10.0f lines/s | %7.2f s cpu %10.0f lines/s | %7.1f MiB peak\n",
      name, s, (s > 0 ? n / s : 0), c, (c > 0 ? n / c : 0), kb / 1024 }'
}

cd "$work"
export DATABASE_URL="sqlite3://$work/bench.db"
"$hitloom" ap bench >/dev/null

echo "load average before the runs: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
read -r first_s first_c first_kb < <(measure "$hitloom" import bench)
report "hitloom import (fresh)" "$first_s" "$first_c" "$first_kb"
grep -h "msg= - user agents created" "$work/time.txt" "$work/out.txt" 2>/dev/null | sed 's/^.*msg= - /  /' || true

read -r again_s again_c again_kb < <(measure "$hitloom" import bench)
report "hitloom import (again)" "$again_s" "$again_c" "$again_kb"
grep -h "msg= - user agents created" "$work/time.txt" "$work/out.txt" 2>/dev/null | sed 's/^.*msg= - /  /' || true
echo "  database: $(( $(stat -c %s "$work/bench.db") / 1048576 )) MiB"

if command -v goaccess >/dev/null; then
  read -r ga_s ga_c ga_kb < <(measure goaccess --log-format=COMBINED --no-progress -o "$work/report.json" -)
  report "goaccess (COMBINED, json)" "$ga_s" "$ga_c" "$ga_kb"
  awk -v a="$first_s" -v b="$again_s" -v g="$ga_s" -v ac="$first_c" -v bc="$again_c" -v gc="$ga_c" 'BEGIN {
    printf "goaccess / hitloom, wall: %.1fx fresh, %.1fx again; cpu: %.1fx fresh, %.1fx again\n",
      g / a, g / b, gc / ac, gc / bc }'
else
  echo "goaccess is not installed; no comparison"
fi
