#!/usr/bin/env bash
# Report pages of an imported month, timed from outside a running `hitloom server`:
#   - the first page of the month (a cache miss: read the entries, build the sessions);
#   - every report in three views, each asked twice: the first answer computes the view from the
#     cached sessions, the second comes from the build's memo of computed views (median of 3);
#   - the first of those views sorted another way, which formats the rows the memo kept of it;
#   - All Pages by five second dimensions (100 rows a page), new, sorted again and filtered on
#     either column (a filtered view takes its rows from the unfiltered one, kept by then);
#   - the server's peak resident memory (VmHWM) after all of it.
#
#   bench/reports/server.sh HITLOOM DATABASE_URL [FIRST_DAY LAST_DAY]   (days as YYYYMMDD)
# Make the database with bench/loggen (hitloom-loggen --lines N --days 30 --end 2024-06-30) and
# `hitloom import`; the defaults ask for June 2024.
set -euo pipefail
hitloom="$(realpath "$1")"
export DATABASE_URL="$2"
range="${3:-20240601}-${4:-20240630}"
work="$(mktemp -d "${TMPDIR:-/tmp}/hitloom-reports-bench.XXXXXX")"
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
get() { curl -s -o /dev/null -w '%{time_total} %{http_code}\n' --max-time 120 "$1"; }
ms() { awk '{printf "%.1f ms", $1 * 1000}'; }
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

# CPU time (user + system, all threads) the server has used so far, in seconds: on a shared
# machine the wall time of a page also measures the neighbours.
cpu() { awk -v hz="$(getconf CLK_TCK)" '{printf "%.2f", ($14 + $15) / hz}' "/proc/$pid/stat"; }
before=$(cpu)
start=$(date +%s.%N)
read -r t code < <(get "$base/summary/")
echo "first page, cache miss:  $(echo "$t" | ms) (HTTP $code)"
# A miss that outlasts the server's wait answers 503 while the build goes on; ask again until
# the page comes (a bounded number of times) to see what the whole build cost.
for _ in $(seq 20); do
  [ "$code" = 200 ] && break
  read -r t code < <(get "$base/summary/")
done
echo "  page ready after $(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN {printf "%.2f s", b - a}') (HTTP $code); server CPU for it $(awk -v a="$before" -v b="$(cpu)" 'BEGIN {printf "%.2f s", b - a}')"

reports=(summary location new-vs-returning browser-os device-types channels source-medium referrals
         campaigns all-pages landing-pages exit-pages)
views=("" "?d2=country&sc=Sessions&sa=1" "?q=a&rc=50&rs=10")
first=() again=() resorted=()
for r in "${reports[@]}"; do
  line=""
  for v in "${views[@]}"; do
    read -r t _ < <(get "$base/$r/$v")
    first+=("$t")
    ts=()
    for _ in 1 2 3; do read -r t2 _ < <(get "$base/$r/$v"); ts+=("$t2"); done
    m=$(printf '%s\n' "${ts[@]}" | median)
    again+=("$m")
    line+=" $(echo "$t" | ms) / $(echo "$m" | ms);"
  done
  read -r t _ < <(get "$base/$r/?sa=1")
  resorted+=("$t")
  printf '  %-17s new view / again:%s sorted again: %s\n' "$r" "$line" "$(echo "$t" | ms)"
done
max() { sort -n | tail -1; }
echo "cached pages, a view's first answer: median $(printf '%s\n' "${first[@]}" | median | ms), max $(printf '%s\n' "${first[@]}" | max | ms)"
echo "cached pages, a view asked again:    median $(printf '%s\n' "${again[@]}" | median | ms), max $(printf '%s\n' "${again[@]}" | max | ms)"
echo "cached pages, a view sorted again:    median $(printf '%s\n' "${resorted[@]}" | median | ms), max $(printf '%s\n' "${resorted[@]}" | max | ms)"
# All Pages by a second dimension, 100 rows a page: from a few hundred rows (city) to tens of
# thousands (referrer) in a month of many visitors; then the same rows sorted the other way.
for d in city os source source-path referrer; do
  read -r t _ < <(get "$base/all-pages/?d2=$d&rc=100")
  read -r t2 _ < <(get "$base/all-pages/?d2=$d&rc=100&sa=1")
  read -r t3 _ < <(get "$base/all-pages/?d2=$d&rc=100&q=a")
  read -r t4 _ < <(get "$base/all-pages/?d2=$d&rc=100&q2=e")
  printf '  all-pages by %-12s new view: %s, sorted again: %s, filtered: %s and %s\n' "$d" \
    "$(echo "$t" | ms)" "$(echo "$t2" | ms)" "$(echo "$t3" | ms)" "$(echo "$t4" | ms)"
done
echo "server peak memory: $(awk '/VmHWM/ {printf "%.0f MiB", $2 / 1024}' /proc/$pid/status), now $(awk '/VmRSS/ {printf "%.0f MiB", $2 / 1024}' /proc/$pid/status)"
