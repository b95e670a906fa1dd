#!/usr/bin/env bash
# Import benchmark: generates a realistic combined log (1M lines by default), imports it into a
# fresh database of each engine, imports it again (every entry a duplicate), and runs GoAccess over
# the same file in the same run for comparison. Prints lines per second, wall and CPU time and
# peak memory of each run, for PostgreSQL and MariaDB the CPU time of the server as well, and the
# bytes the traffic counts take on each engine.
#
#   bench/import.sh                                  SQLite, PostgreSQL and MariaDB, 1M lines
#   LINES=10000000 ENGINES=sqlite3 bench/import.sh   10M lines on SQLite only
#   BEFORE=/path/to/old/hitloom bench/import.sh      the same runs with an older build beside
#
# PostgreSQL and MariaDB take part when scripts/start-databases can start them (root); their
# benchmark databases are made on the test servers and dropped again. Builds hitloom and
# hitloom-loggen with -O2 (Release) into BUILD_DIR (default build-bench).
set -euo pipefail
cd "$(dirname "$0")/.."

lines="${LINES:-1000000}"
build="${BUILD_DIR:-build-bench}"
engines="${ENGINES:-sqlite3 postgres mysql}"
before="${BEFORE:-}"
work="$(mktemp -d "${TMPDIR:-/tmp}/hitloom-import-bench.XXXXXX")"
dbname="hitloom_t_bench_$$"
# Drops the server databases of one binary's runs (named ${dbname}_<tag>).
drop_databases() {  # tag
  if [ -n "${HITLOOM_TEST_POSTGRES_URL:-}" ]; then
    psql "$HITLOOM_TEST_POSTGRES_URL" -qc "DROP DATABASE IF EXISTS ${dbname}_$1" >/dev/null 2>&1 || true
  fi
  if [ -n "${HITLOOM_TEST_MYSQL_URL:-}" ]; then
    mysql -uhitloom -phitloom -h127.0.0.1 -e "DROP DATABASE IF EXISTS ${dbname}_$1" >/dev/null 2>&1 || true
  fi
}
cleanup() {
  drop_databases now
  drop_databases before
  rm -rf "$work"
}
trap cleanup EXIT

bench/setup "$build" >/dev/null
cmake --build "$build" --target hitloom hitloom-loggen -j2 >/dev/null
hitloom="$(realpath "$build/hitloom")"
loggen="$(realpath "$build/hitloom-loggen")"
case " $engines " in *" postgres "* | *" mysql "*) eval "$(scripts/start-databases)" ;; esac

log="$work/access.log"
"$loggen" --lines "$lines" --days 30 --end 2024-06-30 --seed 42 >"$log"
size_mb=$(( $(stat -c %s "$log") / 1048576 ))
echo "log: $lines lines, ${size_mb} MiB (hitloom-loggen --seed 42)"

# CPU seconds (user + system) the database server has used so far: MariaDB's one process, or
# PostgreSQL's postmaster with every live process and every session that has ended (the
# postmaster reaps them). 0 for SQLite, which runs inside hitloom. The server also works for
# anyone else using it meanwhile, so the figure is an upper bound on a shared machine.
server_cpu() {  # engine
  local pids=""
  case "$1" in
    postgres) pids="$(pgrep -u postgres -d ' ' . || true)" ;;
    mysql) pids="$(pgrep -x -d ' ' mariadbd || pgrep -x -d ' ' mysqld || true)" ;;
  esac
  local p t total=0
  for p in $pids; do
    # Fields 14-17 of /proc/PID/stat: utime, stime, cutime, cstime (after the command name).
    t="$( (sed 's/^.*) //' "/proc/$p/stat" 2>/dev/null || true) | awk '{print $12 + $13 + $14 + $15}')"
    total=$((total + ${t:-0}))
  done
  awk -v t="$total" -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.2f\n", t / hz }'
}

# Runs a command under /usr/bin/time -v with the log on standard input; prints "wall-seconds
# cpu-seconds kilobytes". CPU time (user + system) is the steadier figure on a busy machine; for
# the server engines it leaves out the server's own work, which server_cpu counts.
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

report() {  # name wall-seconds cpu-seconds kilobytes [server-cpu-seconds]
  awk -v name="$1" -v s="$2" -v c="$3" -v kb="$4" -v sc="${5:-}" -v n="$lines" 'BEGIN {
    printf "%-34s %7.2f s wall %10.0f lines/s | %7.2f s cpu %10.0f lines/s | %7.1f MiB peak",
      name, s, (s > 0 ? n / s : 0), c, (c > 0 ? n / c : 0), kb / 1024
    if (sc != "") printf " | server %6.2f s cpu, with ours %10.0f lines/s", sc, n / (c + sc)
    printf "\n" }'
}

summary() { grep -h "msg= - user agents created" "$work/time.txt" 2>/dev/null | sed 's/^.*msg= - /    /' || true; }

# A fresh, empty database of `engine` for one binary; prints its URL.
fresh_url() {  # engine tag
  local name="${dbname}_$2"
  case "$1" in
    sqlite3) rm -f "$work/$name.db"*; echo "sqlite3://$work/$name.db" ;;
    postgres)
      psql "$HITLOOM_TEST_POSTGRES_URL" -qc "DROP DATABASE IF EXISTS $name" -c "CREATE DATABASE $name" >/dev/null 2>&1
      echo "${HITLOOM_TEST_POSTGRES_URL%/*}/$name" ;;
    mysql)
      mysql -uhitloom -phitloom -h127.0.0.1 -e "DROP DATABASE IF EXISTS $name; CREATE DATABASE $name"
      echo "${HITLOOM_TEST_MYSQL_URL%/*}/$name" ;;
  esac
}

# The bytes the traffic counts of a binary's database take (tables and indexes), and per million
# lines of the log.
counts_bytes() {  # engine tag
  local name="${dbname}_$2" b=""
  case "$1" in
    sqlite3) b="$(sqlite3 "$work/$name.db" "SELECT SUM(pgsize) FROM dbstat WHERE name IN \
      ('traffic_counts', 'traffic_keys', 'idx_traffic_counts', 'idx_traffic_keys')" 2>/dev/null || true)" ;;
    postgres) b="$(psql "${HITLOOM_TEST_POSTGRES_URL%/*}/$name" -Atc "SELECT \
      pg_total_relation_size('traffic_counts') + pg_total_relation_size('traffic_keys')" 2>/dev/null || true)" ;;
    mysql) b="$(mysql -uhitloom -phitloom -h127.0.0.1 -N -e "SELECT SUM(data_length + index_length) \
      FROM information_schema.tables WHERE table_schema = '$name' AND table_name IN \
      ('traffic_counts', 'traffic_keys')" 2>/dev/null || true)" ;;
  esac
  [ -n "$b" ] && [ "$b" != NULL ] && awk -v b="$b" -v n="$lines" 'BEGIN {
    printf "    traffic counts: %.1f MiB, %.1f MiB per million lines\n", b / 1048576, b / 1048576 * 1e6 / n }'
  return 0
}

cd "$work"
echo "load average before the runs: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
declare -A fresh_wall
binaries=("now:$hitloom")
[ -n "$before" ] && binaries+=("before:$(realpath "$before")")
for engine in $engines; do
  case "$engine" in
    postgres) [ -n "${HITLOOM_TEST_POSTGRES_URL:-}" ] || { echo "postgres: not running, skipped"; continue; } ;;
    mysql) [ -n "${HITLOOM_TEST_MYSQL_URL:-}" ] || { echo "mysql: not running, skipped"; continue; } ;;
  esac
  for entry in "${binaries[@]}"; do
    tag="${entry%%:*}" bin="${entry#*:}"
    export DATABASE_URL; DATABASE_URL="$(fresh_url "$engine" "$tag")"
    "$bin" ap bench >/dev/null 2>&1
    for run in fresh again; do
      server_before="$(server_cpu "$engine")"
      read -r s c kb < <(measure "$bin" import bench)
      server="$(awk -v a="$server_before" -v b="$(server_cpu "$engine")" 'BEGIN { print b - a }')"
      [ "$engine" = sqlite3 ] && server=""
      report "$engine $tag ($run)" "$s" "$c" "$kb" "$server"; summary
      [ "$run" = fresh ] && fresh_wall["$engine $tag"]="$s"
    done
    [ "$engine" = sqlite3 ] && echo "    database: $(( $(du -cb "$work/${dbname}_$tag.db"* | tail -1 | cut -f1) / 1048576 )) MiB"
    counts_bytes "$engine" "$tag"
    [ "$engine" = sqlite3 ] || drop_databases "$tag"
  done
done

if command -v goaccess >/dev/null; then
  read -r ga_s ga_c ga_kb < <(measure goaccess --log-format=COMBINED --no-progress -o "$work/report.json" -)
  report "goaccess (COMBINED, json)" "$ga_s" "$ga_c" "$ga_kb"
  for key in "${!fresh_wall[@]}"; do
    awk -v k="$key" -v a="${fresh_wall[$key]}" -v g="$ga_s" 'BEGIN {
      printf "goaccess / %s (fresh), wall: %.1fx\n", k, g / a }'
  done | sort
else
  echo "goaccess is not installed; no comparison"
fi
