#!/usr/bin/env bash
# Memory soak of the report site: one `hitloom server` on loopback over a month of generated
# traffic (200k log lines by default), then MINUTES (10) one-minute rounds of wrk at CONNECTIONS
# (64) connections sending mixed report requests: every report, second dimensions, filters
# (free and exact), row counts, paging, sorting and chart series. After each round it prints the
# server's resident memory and the requests served; at the end the growth of resident memory per
# thousand requests after the first round, when the cache is warm and growth means a leak rather
# than a first build. Every loop is bounded in rounds and time; nothing leaves loopback.
#
#   bench/web/soak.sh       MINUTES=2 bench/web/soak.sh       HITLOOM=/path/to/hitloom bench/web/soak.sh
set -euo pipefail
cd "$(dirname "$0")/../.."

minutes="${MINUTES:-10}"
connections="${CONNECTIONS:-64}"
lines="${LINES:-200000}"
build="${BUILD_DIR:-build-bench}"
work="$(mktemp -d "${TMPDIR:-/tmp}/hitloom-soak.XXXXXX")"
server=""
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

if [ -z "${HITLOOM:-}" ] || [ -z "${LOGGEN:-}" ]; then
  bench/setup "$build" >/dev/null
  cmake --build "$build" --target hitloom hitloom-loggen -j2 >/dev/null
fi
hitloom="$(realpath "${HITLOOM:-$build/hitloom}")"
loggen="$(realpath "${LOGGEN:-$build/hitloom-loggen}")"

export DATABASE_URL="sqlite3://$work/soak.db" HOME="$work"
cd "$work"
"$loggen" --lines "$lines" --days 30 --end 2024-06-30 --seed 7 >access.log
"$hitloom" ap site >/dev/null
"$hitloom" import site <access.log >/dev/null 2>&1
echo "soak: $lines log lines, $(sqlite3 soak.db 'select count(*) from raw_log_entries') stored page requests"

port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
WEB_HOST=127.0.0.1 WEB_PORT="$port" CACHE_TIMEOUT=120 "$hitloom" server >server.log 2>&1 &
server=$!
for _ in $(seq 200); do
  curl -s -o /dev/null "http://127.0.0.1:$port/favicon.ico" && break
  sleep 0.05
done
kill -0 "$server" 2>/dev/null || { cat server.log >&2; echo "soak: server did not start" >&2; exit 1; }

# The request mix. Every path stays in one month, so the cache holds one build and any growth
# after it comes from serving.
cat >mix.lua <<'LUA'
local reports = {"summary", "location", "new-vs-returning", "browser-os", "device-types",
  "channels", "source-medium", "referrals", "campaigns", "all-pages", "landing-pages",
  "exit-pages"}
local dims = {"channel", "source-medium", "source", "medium", "campaign", "source-path",
  "referrer", "landing-page", "exit-page", "page", "country", "country-code", "region", "city",
  "user-type", "os", "os-version", "browser", "browser-version", "device-type", "device-arch",
  "device-bits"}
local words = {"chrome", "Chrome", "google", "%2F", "a", "(direct)", "United+States", "%C3%A9",
  "x+y", "Desktop", "%2Fblog%2F", "New+User", "zz-no-match"}
local metrics = {"Users", "Sessions", "Pageviews", "Bounce+Rate", "Pages+%2F+Session",
  "Avg.+Session+Duration", "New+Users"}
local counts = {"10", "25", "50", "100", "500", "1000"}
local base = os.getenv("SOAK_BASE")
local function pick(list) return list[math.random(#list)] end

function setup(thread) thread:set("seed", math.random(1, 1000000)) end
function init(args) math.randomseed(seed) end

function request()
  local q = {}
  if math.random() < 0.5 then q[#q + 1] = "d1=" .. pick(dims) end
  if math.random() < 0.5 then q[#q + 1] = "d2=" .. pick(dims) end
  if math.random() < 0.3 then q[#q + 1] = "q=" .. pick(words) end
  if math.random() < 0.2 then q[#q + 1] = "q2=" .. pick(words) end
  if math.random() < 0.2 then q[#q + 1] = "s=1" end
  if math.random() < 0.1 then q[#q + 1] = "s2=1" end
  if math.random() < 0.4 then q[#q + 1] = "rc=" .. pick(counts) end
  if math.random() < 0.4 then q[#q + 1] = "rs=" .. tostring(10 * math.random(0, 30)) end
  if math.random() < 0.3 then q[#q + 1] = "sc=" .. pick(metrics) end
  if math.random() < 0.2 then q[#q + 1] = "sa=1" end
  if math.random() < 0.3 then q[#q + 1] = "c1=" .. pick(metrics) end
  if math.random() < 0.3 then q[#q + 1] = "c2=" .. pick(metrics) end
  local path = base .. pick(reports) .. "/"
  if #q > 0 then path = path .. "?" .. table.concat(q, "&") end
  return wrk.format("GET", path)
end
LUA
export SOAK_BASE="/1/20240601-20240630/"
curl -s -o /dev/null "http://127.0.0.1:$port${SOAK_BASE}summary/"  # the one cache build

rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$server/status"; }
echo "soak: $minutes one-minute rounds, $connections connections, resident memory at start $(rss_kb) kB"
total=0
after_first=0
rss_first=0
for round in $(seq "$minutes"); do
  out="$(wrk -t2 -c"$connections" -d60s --timeout 30s -s mix.lua "http://127.0.0.1:$port" 2>&1)"
  kill -0 "$server" 2>/dev/null || { cat server.log >&2; echo "soak: the server died" >&2; exit 1; }
  requests="$(echo "$out" | awk '/requests in/ {print $1}')"
  bad="$(echo "$out" | awk '/Non-2xx/ {print $NF}')"
  errors="$(echo "$out" | awk '/Socket errors/ {print}')"
  rss="$(rss_kb)"
  total=$((total + requests))
  if [ "$round" -eq 1 ]; then rss_first=$rss; else after_first=$((after_first + requests)); fi
  printf 'minute %2d: resident %7d kB, %7d requests (%d in all)%s%s\n' "$round" "$rss" "$requests" \
    "$total" "${bad:+, non-2xx: $bad}" "${errors:+, $errors}"
done
if [ "$after_first" -gt 0 ]; then
  awk -v a="$rss_first" -v b="$(rss_kb)" -v n="$after_first" 'BEGIN {
    printf "growth after the first minute: %d kB over %d requests = %.1f kB per thousand requests\n",
      b - a, n, (b - a) * 1000 / n }'
fi
