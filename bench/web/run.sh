#!/usr/bin/env bash
# Report-site benchmark: a month of generated log lines (1M by default) imported into a fresh
# SQLite database, then `hitloom server` timed from outside:
#   - the first report page of the month (cache miss: read the entries, build the sessions);
#   - every report page again from the cache (median of several requests each);
#   - `--fake`: the first "Last 30 days" page (generated traffic);
#   - a bounded wrk run on cached pages (pages per second, median latency).
#
#   bench/web/run.sh        LINES=200000 bench/web/run.sh        BUILD_DIR=build-web bench/web/run.sh
set -euo pipefail
cd "$(dirname "$0")/../.."

lines="${LINES:-1000000}"
build="${BUILD_DIR:-build-bench}"
work="$(mktemp -d "${TMPDIR:-/tmp}/hitloom-web-bench.XXXXXX")"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
    -DHITLOOM_TESTS=OFF >/dev/null
fi
cmake --build "$build" --target hitloom hitloom-loggen -j2 >/dev/null
hitloom="$(realpath "$build/hitloom")"
loggen="$(realpath "$build/hitloom-loggen")"

export DATABASE_URL="sqlite3://$work/bench.db" HOME="$work"
cd "$work"
"$loggen" --lines "$lines" --days 30 --end 2024-06-30 --seed 42 >access.log
"$hitloom" ap site >/dev/null
/usr/bin/time -f "%e" -o import.time "$hitloom" import site <access.log >/dev/null 2>&1
entries=$(sqlite3 bench.db 'select count(*) from raw_log_entries')
echo "log: $lines lines (hitloom-loggen --seed 42), $entries stored page requests, import $(cat import.time) s"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
start_server() {  # port, extra args...
  local port=$1; shift
  WEB_HOST=127.0.0.1 WEB_PORT=$port CACHE_TIMEOUT=60 "$hitloom" server "$@" >/dev/null 2>&1 &
  pids+=($!)
  for _ in $(seq 200); do curl -s -o /dev/null "http://127.0.0.1:$port/favicon.ico" && return; sleep 0.05; done
  echo "bench: server did not start" >&2; exit 1
}
seconds() { curl -s -o /dev/null -w '%{time_total}' "$1"; }
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
ms() { awk '{printf "%.1f ms", $1 * 1000}'; }

port=$(free_port)
start_server "$port"
base="http://127.0.0.1:$port/1/20240601-20240630"
echo "first page, cache miss (summary of June):    $(seconds "$base/summary/" | ms)"

reports=(summary location new-vs-returning browser-os device-types channels source-medium referrals
         campaigns all-pages landing-pages exit-pages)
all=()
for r in "${reports[@]}"; do
  times=()
  for _ in 1 2 3 4 5; do times+=("$(seconds "$base/$r/")"); done
  m=$(printf '%s\n' "${times[@]}" | median)
  all+=("$m")
  printf '  cached %-18s median %s\n' "$r" "$(echo "$m" | ms)"
done
echo "cached pages, median over all reports:       $(printf '%s\n' "${all[@]}" | median | ms)"

fport=$(free_port)
start_server "$fport" --fake
echo "--fake first page (Last 30 days, summary):   $(seconds "http://127.0.0.1:$fport/1/last-30/summary/" | ms)"
echo "--fake cached page:                          $(seconds "http://127.0.0.1:$fport/1/last-30/summary/" | ms)"

for r in summary all-pages; do
  out=$(wrk -t2 -c4 -d10s --latency "$base/$r/" 2>&1)
  rps=$(echo "$out" | awk '/Requests\/sec/ {print $2}')
  p50=$(echo "$out" | awk '$1 == "50%" {print $2}')
  echo "wrk 10 s, 4 connections, cached $r: $rps pages/s, median latency $p50"
done
