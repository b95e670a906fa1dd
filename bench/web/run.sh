#!/usr/bin/env bash
# Report-site benchmark: a month of generated log lines (1M by default) imported into a fresh
# SQLite database, then `hitloom server` timed from outside:
#   - the first report page of the month (cache miss: read the entries, build the sessions);
#   - every report page again from the cache (median of several requests each);
#   - `--fake`: the first "Last 30 days" page (generated traffic);
#   - wrk -t2 -c256 for 10 s on the cached summary and on all twelve cached pages (pages per
#     second, median and 99th percentile latency, errors);
#   - the 99th percentile latency of a cached page while two other ranges are being built;
#   - 10,000 idle keep-alive connections: the server's memory with them, and how fast a new
#     client is answered.
# Every load run targets loopback only and is bounded in time.
#
#   bench/web/run.sh        LINES=200000 bench/web/run.sh        BUILD_DIR=build-web bench/web/run.sh
#   HITLOOM=/path/to/other/hitloom bench/web/run.sh   (the same figures for another build)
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

bench/setup "$build" >/dev/null
if [ -n "${HITLOOM:-}" ]; then
  cmake --build "$build" --target hitloom-loggen -j2 >/dev/null
else
  cmake --build "$build" --target hitloom hitloom-loggen -j2 >/dev/null
fi
hitloom="$(realpath "${HITLOOM:-$build/hitloom}")"
bench_dir="$(realpath bench/web)"
loggen="$(realpath "$build/hitloom-loggen")"

export DATABASE_URL="sqlite3://$work/bench.db" HOME="$work"
cd "$work"
"$loggen" --lines "$lines" --days 30 --end 2024-06-30 --seed 42 >access.log
"$hitloom" ap site >/dev/null
/usr/bin/time -f "%e" -o import.time "$hitloom" import site <access.log >/dev/null 2>&1
entries=$(sqlite3 bench.db 'select count(*) from raw_log_entries')
echo "log: $lines lines (hitloom-loggen --seed 42), $entries stored page requests, import $(cat import.time) s"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
start_server() {  # port, extra args...; sets server_pid
  local port=$1; shift
  WEB_HOST=127.0.0.1 WEB_PORT=$port CACHE_TIMEOUT=60 "$hitloom" server "$@" >/dev/null 2>&1 &
  server_pid=$!
  pids+=($!)
  for _ in $(seq 200); do curl -s -o /dev/null "http://127.0.0.1:$port/favicon.ico" && return; sleep 0.05; done
  echo "bench: server did not start" >&2; exit 1
}
seconds() { curl -s -o /dev/null -w '%{time_total}' "$1"; }
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
ms() { awk '{printf "%.1f ms", $1 * 1000}'; }

rss() { awk '/VmRSS/ {printf "%.1f MiB", $2 / 1024}' "/proc/$1/status"; }
wrk_figures() {  # label, wrk args...
  local label=$1; shift
  local out
  out=$(wrk "$@" 2>&1)
  local rps p50 p99 errors
  rps=$(echo "$out" | awk '/Requests\/sec/ {print $2}')
  p50=$(echo "$out" | awk '$1 == "50%" {print $2}')
  p99=$(echo "$out" | awk '$1 == "99%" {print $2}')
  errors=$(echo "$out" | awk '/Non-2xx|Socket errors/ {sub(/^ +/, ""); printf "%s; ", $0}')
  echo "$label: $rps pages/s, p50 $p50, p99 $p99, errors: ${errors:-none}"
}

port=$(free_port)
start_server "$port"
main_pid=$server_pid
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

fake_pid=$server_pid
kill "$fake_pid"

echo "server memory with June cached: $(rss "$main_pid")"
paths=$(printf '"/1/20240601-20240630/%s/",' "${reports[@]}")
cat >all-pages.lua <<LUA
local paths = {${paths%,}}
local i = 0
request = function()
  i = i + 1
  return wrk.format(nil, paths[(i % #paths) + 1])
end
LUA
wrk_figures "wrk -t2 -c256 10 s, cached summary" -t2 -c256 -d10s --timeout 20s --latency "$base/summary/"
wrk_figures "wrk -t2 -c256 10 s, all 12 cached pages" -t2 -c256 -d10s --timeout 20s --latency \
  -s all-pages.lua "http://127.0.0.1:$port"
echo "server memory after the load runs: $(rss "$main_pid")"

# The load runs leave a queue of pages behind; let it drain first.
for _ in $(seq 100); do
  t=$(seconds "$base/summary/")
  awk -v t="$t" 'BEGIN {exit !(t < 0.5)}' && break
  sleep 0.2
done
# Two other ranges of the same month (other cache keys, the same entries) build while a cached
# page is fetched over and over.
build_start=$(date +%s.%N)
curl -s -o /dev/null -w '%{time_total}\n' "http://127.0.0.1:$port/1/20240531-20240630/summary/" >build1.time &
b1=$!
curl -s -o /dev/null -w '%{time_total}\n' "http://127.0.0.1:$port/1/20240530-20240630/summary/" >build2.time &
b2=$!
sleep 0.2
wrk_figures "cached summary while two ranges build (wrk -t1 -c2 3 s)" -t1 -c2 -d3s --timeout 20s \
  --latency "$base/summary/"
still=0
kill -0 "$b1" 2>/dev/null && still=$((still + 1))
kill -0 "$b2" 2>/dev/null && still=$((still + 1))
wait "$b1" "$b2" || true
echo "  the two builds took $(ms <build1.time) and $(ms <build2.time); $still of them still ran when the load ended"
echo "server memory with three ranges cached: $(rss "$main_pid")"

python3 "$bench_dir/idle_connections.py" "$port" "$main_pid" 10000 60
