#!/usr/bin/env bash
# Retention benchmark: times `hitloom maintenance` deleting the entries of a SQLite database older
# than a day, on a copy, and prints the rows it deleted, wall and CPU time and peak memory.
#
#   bench/database/retention.sh HITLOOM DATABASE_FILE YYYY-MM-DD
# Make the database with bench/loggen (hitloom-loggen --lines 10000000 --days 60 --end 2024-06-30)
# and `hitloom import`; with 2024-06-01 the run deletes May, about half of it.
set -euo pipefail
hitloom="$(realpath "$1")"
source="$(realpath "$2")"
keep=$(python3 -c "import datetime,sys; print((datetime.date.today() - datetime.date.fromisoformat(sys.argv[1])).days)" "$3")
work="$(mktemp -d "${TMPDIR:-/tmp}/hitloom-retention-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT
cp "$source" "$work/bench.db"
cd "$work"
count() { sqlite3 bench.db "SELECT (SELECT COUNT(*) FROM raw_log_entries) || ' entries, ' || (SELECT COUNT(*) FROM visitors) || ' visitors, ' || (SELECT COUNT(*) FROM pages) || ' pages, ' || (SELECT COUNT(*) FROM user_agents) || ' user agents'"; }
echo "before: $(count)"
# The time includes the indexes the first run of a database makes for its look-ups.
DATABASE_URL=sqlite3://bench.db DATABASE_KEEP_DAYS="$keep" /usr/bin/time -f "%e s wall, %U s user, %S s system, %M KiB peak" \
  "$hitloom" maintenance 2>&1 | grep -E "deleted|wall"
echo "after: $(count)"
