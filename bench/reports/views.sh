#!/usr/bin/env bash
# Exports and period comparison, timed from outside a running `hitloom server`:
#   - every row of the largest All Pages views (by referrer, by source path) as CSV and as JSON:
#     rows, bytes, time of the first answer (the view computed from the cached sessions) and of the
#     answer asked again (the view kept in the build's memo), and the server's peak memory;
#   - pages with cmp=previous against the same pages without it: the first answer (which builds
#     the other period, a cache miss) and cached answers (median of 3).
#
#   bench/reports/views.sh HITLOOM DATABASE_URL [FIRST_DAY LAST_DAY]   (days as YYYYMMDD)
# Make the database with bench/loggen (hitloom-loggen --lines N --days 60 --end 2024-06-30, so the
# month before has traffic too) and `hitloom import`; the defaults ask for June 2024.
set -euo pipefail
hitloom="$(realpath "$1")"
export DATABASE_URL="$2"
range="${3:-20240601}-${4:-20240630}"
work="$(mktemp -d "${TMPDIR:-/tmp}/hitloom-views-bench.XXXXXX")"
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
WEB_HOST=127.0.0.1 WEB_PORT=$port CACHE_TIMEOUT=60 HOME="$work" "$hitloom" server >server.log 2>&1 &
pid=$!
for _ in $(seq 300); do curl -s -o /dev/null "http://127.0.0.1:$port/favicon.ico" && break; sleep 0.05; done

base="http://127.0.0.1:$port/1/$range"
# "seconds status bytes" of the answer; asks again until the page is there (a miss that outlasts
# the server's wait answers 503 first), and then the seconds are the whole wait.
get() {
  local out code start i
  start=$(date +%s.%N)
  for i in $(seq 40); do
    out=$(curl -s -o "$work/body" -w '%{time_total} %{http_code} %{size_download}' --max-time 120 "$1")
    code=$(echo "$out" | awk '{print $2}')
    if [ "$code" != 503 ]; then
      if [ "$i" = 1 ]; then echo "$out"; else
        echo "$out" | awk -v a="$start" -v b="$(date +%s.%N)" '{print b - a, $2, $3}'
      fi
      return
    fi
    sleep 0.2
  done
  echo "$out"
}
ms() { awk '{printf "%.1f ms", $1 * 1000}'; }
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
hwm() { awk '/VmHWM/ {printf "%.0f MiB", $2 / 1024}' "/proc/$pid/status"; }

read -r t code _ < <(get "$base/summary/")
echo "range $range built: $(echo "$t" | ms) (HTTP $code); server peak memory $(hwm)"

for view in "d2=referrer" "d2=source-path" ""; do
  for format in csv json; do
    read -r t code bytes < <(get "$base/all-pages/export.$format?$view")
    rows=$(($(wc -l <"$work/body") - 1))
    [ "$format" = json ] && rows=$(python3 -c 'import json,sys; print(len(json.load(open(sys.argv[1]))["rows"]))' "$work/body")
    ts=()
    for _ in 1 2 3; do read -r t2 _ _ < <(get "$base/all-pages/export.$format?$view"); ts+=("$t2"); done
    printf '  export all-pages?%-16s %-4s %7d rows %9d bytes: first %s, again %s (HTTP %s)\n' \
      "$view" "$format" "$rows" "$bytes" "$(echo "$t" | ms)" \
      "$(printf '%s\n' "${ts[@]}" | median | ms)" "$code"
  done
done
echo "server peak memory after the exports: $(hwm)"

for page in summary/ all-pages/ "all-pages/?d2=referrer" channels/; do
  sep="?"
  [ "${page#*\?}" != "$page" ] && sep="&"
  plain=() compared=()
  read -r first _ _ < <(get "$base/$page${sep}cmp=previous")
  for _ in 1 2 3; do
    read -r t _ _ < <(get "$base/$page"); plain+=("$t")
    read -r t _ _ < <(get "$base/$page${sep}cmp=previous"); compared+=("$t")
  done
  printf '  %-24s cmp=previous first (other period built): %s; cached: without %s, with %s\n' \
    "$page" "$(echo "$first" | ms)" "$(printf '%s\n' "${plain[@]}" | median | ms)" \
    "$(printf '%s\n' "${compared[@]}" | median | ms)"
done
echo "server peak memory at the end: $(hwm)"
