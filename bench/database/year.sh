#!/usr/bin/env bash
# A year on PostgreSQL: generates LINES lines over DAYS days (120M over 365 by default) and
# imports them into a fresh database on the test server as they are made, then prints the
# import's time and the bytes the database takes on disk; the first view of the whole range from
# a report front-end whose reads go to the test server's streaming replica, with the store cold
# (every month made from the replica) and warm; and the retention of the oldest DROP_MONTHS
# months (1 by default) by `hitloom maintenance` on the primary.
#
#   bench/database/year.sh                              the year: hours of import
#   LINES=10000000 DAYS=120 DROP_MONTHS=2 bench/database/year.sh   a smaller site
#
# Needs root for scripts/start-databases --replica. Builds into BUILD_DIR (default build-bench).
set -euo pipefail
cd "$(dirname "$0")/../.."
repo="$(pwd)"
lines="${LINES:-120000000}"
days="${DAYS:-365}"
end="${END:-2024-12-31}"
drop_months="${DROP_MONTHS:-1}"
build="${BUILD_DIR:-build-bench}"
work="$(mktemp -d "${TMPDIR:-/tmp}/hitloom-year-bench.XXXXXX")"
dbname="hitloom_t_year_$$"

bench/setup "$build" >/dev/null 2>&1
cmake --build "$build" --target hitloom hitloom-loggen -j2 >/dev/null
hitloom="$(realpath "$build/hitloom")"
loggen="$(realpath "$build/hitloom-loggen")"
eval "$(scripts/start-databases --replica)"
[ -n "${HITLOOM_TEST_POSTGRES_URL:-}" ] || { echo "year: PostgreSQL is not running" >&2; exit 1; }
[ -n "${HITLOOM_TEST_POSTGRES_REPLICA_URL:-}" ] || { echo "year: no replica" >&2; exit 1; }
primary="${HITLOOM_TEST_POSTGRES_URL%/*}/$dbname"
replica="${HITLOOM_TEST_POSTGRES_REPLICA_URL%/*}/$dbname"
cleanup() {
  psql "$HITLOOM_TEST_POSTGRES_URL" -qc "DROP DATABASE IF EXISTS $dbname WITH (FORCE)" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
psql "$HITLOOM_TEST_POSTGRES_URL" -qc "CREATE DATABASE $dbname" >/dev/null
cd "$work"
export DATABASE_URL="$primary" GEOLOCATION_FILE=
"$hitloom" ap year >/dev/null
echo "load average before the runs: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"

# The generator runs beside the import, on a core of its own; its time is not the import's.
start=$(date +%s.%N)
"$loggen" --lines "$lines" --days "$days" --end "$end" --seed 7 |
  /usr/bin/time -f "%e %U %S %M" -o "$work/import.time" "$hitloom" import year >"$work/import.out" 2>&1
read -r wall user sys peak <"$work/import.time"
bytes=$(psql "$primary" -tAc "SELECT pg_database_size(current_database())")
entries=$(psql "$primary" -tAc "SELECT count(*) FROM raw_log_entries")
awk -v n="$lines" -v w="$wall" -v u="$user" -v s="$sys" -v p="$peak" -v b="$bytes" -v e="$entries" 'BEGIN {
  printf "import: %d lines, %d entries in %.1f s wall (%.0f lines/s), %.1f s cpu, %.0f MiB peak; database %.2f GiB on disk\n",
    n, e, w, n / w, u + s, p / 1024, b / 1073741824 }'

# The replica must have replayed the import before a front-end reads it.
lsn=$(psql "$primary" -tAc "SELECT pg_current_wal_lsn()")
for _ in $(seq 600); do
  [ "$(psql "$replica" -tAc "SELECT pg_last_wal_replay_lsn() >= '$lsn'" 2>/dev/null)" = t ] && break
  sleep 0.5
done
first=$(date -u -d "$end - $((days - 1)) days" +%Y%m%d)
range="$first-$(date -u -d "$end" +%Y%m%d)"
echo "first view of $range from a front-end on the replica:"
DATABASE_READ_URL="$replica" "$repo/bench/store/first_view.sh" "$hitloom" "$primary" "$range" "$work/store" cold 1 |
  sed 's/^/  /'
DATABASE_READ_URL="$replica" "$repo/bench/store/first_view.sh" "$hitloom" "$primary" "$range" "$work/store" warm 2 |
  sed 's/^/  /'

# Retention keeps from the first day of the month DROP_MONTHS after the first one, at this time
# of day: those months go whole, the part of that day before now in batches.
first_month=$(date -u -d "$end - $((days - 1)) days" +%Y-%m-01)
keep_from=$(date -u -d "$first_month + $drop_months months" +%Y-%m-%d)
keep_days=$(( ($(date -u +%s) - $(date -u -d "$keep_from" +%s)) / 86400 ))
before=$(psql "$primary" -tAc "SELECT count(*) FROM raw_log_entries")
/usr/bin/time -f "%e %U %S" -o "$work/retention.time" env DATABASE_KEEP_DAYS="$keep_days" \
  "$hitloom" maintenance >"$work/retention.out" 2>&1
read -r rwall ruser rsys <"$work/retention.time"
after=$(psql "$primary" -tAc "SELECT count(*) FROM raw_log_entries")
echo "retention before $(date -u -d "$(date -u +%Y-%m-%d) - $keep_days days" +%Y-%m-%d): $((before - after)) of $before entries in $rwall s wall ($(awk -v u="$ruser" -v s="$rsys" 'BEGIN {print u + s}') s cpu)"
grep -h "deleted" "$work/retention.out" | sed 's/^.*msg=/  /' || true
