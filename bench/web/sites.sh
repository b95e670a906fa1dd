#!/usr/bin/env bash
# The page of all properties with 1,000 properties (PROPERTIES to change) whose browser page
# views fill every quarter hour of the last 37 days, in a fresh SQLite database: the time of
# the first view after the server starts and the median of ten more. Loopback only.
#
#   bench/web/sites.sh        PROPERTIES=5000 bench/web/sites.sh
#   HITLOOM=/path/to/hitloom bench/web/sites.sh   (default: build/hitloom)
set -euo pipefail
cd "$(dirname "$0")/../.."

count="${PROPERTIES:-1000}"
hitloom="$(realpath "${HITLOOM:-build/hitloom}")"
work="$(mktemp -d "${TMPDIR:-/tmp}/hitloom-sites-bench.XXXXXX")"
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
command -v sqlite3 >/dev/null || { echo "sites: sqlite3 is missing" >&2; exit 1; }

export DATABASE_URL="sqlite3://$work/bench.db" HOME="$work"
cd "$work"
"$hitloom" ap "site-1" >/dev/null  # makes the schema
now_bucket=$(($(date +%s) / 900))
sqlite3 bench.db <<SQL
WITH RECURSIVE n(i) AS (SELECT 2 UNION ALL SELECT i + 1 FROM n WHERE i < $count)
INSERT INTO properties (name) SELECT 'site-' || i FROM n;
WITH RECURSIVE b(k) AS (SELECT 0 UNION ALL SELECT k + 1 FROM b WHERE k < 37 * 96)
INSERT INTO traffic_counts (property, bucket, kind, status, method, hits, bytes)
SELECT p.id, $now_bucket - b.k, 0, 200, 0, 1 + (p.id + b.k) % 7, 1000 FROM properties p, b;
SQL
echo "seeded $count properties, $(sqlite3 bench.db 'SELECT COUNT(*) FROM traffic_counts') count rows"

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
WEB_HOST=127.0.0.1 WEB_PORT=$port "$hitloom" server >/dev/null 2>&1 &
pid=$!
for _ in $(seq 1 200); do
  curl -fs "http://127.0.0.1:$port/favicon.ico" >/dev/null && break
  sleep 0.05
done
url="http://127.0.0.1:$port/sites/"
timed() { curl -fs -o /dev/null -w '%{time_total}\n' "$url"; }
first=$(timed)
rows=$(curl -fs "$url" | grep -c '<tr data-name=')
times=$(for _ in $(seq 1 10); do timed; done | sort -n)
median=$(echo "$times" | sed -n 5,6p | awk '{s += $1} END {printf "%.3f", s / NR}')
echo "sites page, $rows rows: first view ${first}s, median of 10 more ${median}s"
