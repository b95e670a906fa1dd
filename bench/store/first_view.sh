#!/usr/bin/env bash
# The first view of a range from outside a running `hitloom server`: the Summary's time until it
# answers 200 (a cache miss: the store's month files read or made, the sessions built), the same
# page asked again (cached), and the server's peak resident memory (VmHWM), for each of RUNS
# fresh servers (3 by default).
#
#   bench/store/first_view.sh HITLOOM DATABASE_URL RANGE STORE_DIR [cold|warm] [RUNS]
#
# RANGE is the report URL's, e.g. 20240101-20241231. `cold` empties STORE_DIR before each run, so
# every month is made from the database; `warm` (the default) uses the files STORE_DIR holds (the
# first run makes what is missing). An older binary without the store reads the database each
# time whatever STORE_DIR says, which gives the figure to compare with. Make the database with
# bench/loggen and `hitloom import`, e.g. a year of 120M lines:
#   hitloom-loggen --lines 120000000 --days 365 --end 2024-12-31 | hitloom import example.com
set -euo pipefail
hitloom="$(realpath "$1")"
url="$2"
range="$3"
store="$(realpath -m "$4")"
mode="${5:-warm}"
runs="${6:-3}"
work="$(mktemp -d "${TMPDIR:-/tmp}/hitloom-first-view.XXXXXX")"
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"

for run in $(seq "$runs"); do
  [ "$mode" = cold ] && rm -rf "$store"
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  DATABASE_URL="$url" CACHE_DIRECTORY="$store" CACHE_MEMORY=8192 WEB_HOST=127.0.0.1 \
    WEB_PORT=$port HOME="$work" "$hitloom" server >server.log 2>&1 &
  pid=$!
  for _ in $(seq 300); do curl -s -o /dev/null "http://127.0.0.1:$port/favicon.ico" && break; sleep 0.05; done
  start=$(date +%s.%N)
  code=""
  # A miss that outlasts the server's wait answers 503 while the build goes on: ask again (a
  # bounded number of times) until the page comes.
  for _ in $(seq 30); do
    code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 60 "http://127.0.0.1:$port/1/$range/summary/")
    [ "$code" = 200 ] && break
  done
  ready=$(date +%s.%N)
  cached=$(curl -s -o /dev/null -w '%{time_total}' "http://127.0.0.1:$port/1/$range/summary/")
  peak=$(awk '/VmHWM/ {print $2}' "/proc/$pid/status")
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  pid=""
  awk -v r="$run" -v m="$mode" -v a="$start" -v b="$ready" -v c="$cached" -v p="$peak" -v h="$code" \
    'BEGIN {printf "run %d (%s): first view %.2f s (HTTP %s), cached %.0f ms, server peak %.0f MiB\n", r, m, b - a, h, c * 1000, p / 1024}'
  grep -h "warn" server.log | head -3 || true
done
