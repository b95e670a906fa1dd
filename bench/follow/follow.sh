#!/usr/bin/env bash
# Follow benchmark (SQLite): prints
#   - latency: from a line appended to the followed log to its entry in the database, median and
#     maximum over 100 appends (one line every 50 ms), at commitInterval 0 and at the default 5 s;
#   - the CPU time an idle follower uses in 30 s;
#   - the peak memory while following a large generated log appended in pieces (LINES, default
#     2M) and the time to catch up with it;
#   - a restart on a 1M-line log that is stored already: the time from the follower's start to
#     the entry of a line appended right after it (it resumes where its last run stopped).
#
#   bench/follow/follow.sh              LINES=5000000 bench/follow/follow.sh
#
# Builds hitloom and hitloom-loggen with -O2 (Release) into BUILD_DIR (default build-bench).
set -euo pipefail
cd "$(dirname "$0")/../.."

lines="${LINES:-2000000}"
build="${BUILD_DIR:-build-bench}"
work="$(mktemp -d "${TMPDIR:-/tmp}/hitloom-follow-bench.XXXXXX")"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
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
cd "$work"
export GEOLOCATION_FILE=""

# Starts a follower of $1 into database $2 with commit interval $3; sets $follower.
start_follower() {  # log db interval
  DATABASE_URL="sqlite3://$2" IMPORT_COMMIT_INTERVAL="$3" "$hitloom" -v import --follow site "$1" \
    2>"$work/follow.err" &
  follower=$!
  pids+=("$follower")
  for _ in $(seq 200); do grep -q "following" "$work/follow.err" && return; sleep 0.05; done
  echo "the follower did not start" >&2; cat "$work/follow.err" >&2; exit 1
}
stop_follower() {
  kill -TERM "$follower"
  wait "$follower" || { echo "the follower failed" >&2; cat "$work/follow.err" >&2; exit 1; }
}
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

"$loggen" --lines 100 --days 1 --end 2024-06-30 --seed 7 >"$work/hundred.log"
for interval in 0 5; do
  db="$work/latency$interval.db"
  DATABASE_URL="sqlite3://$db" "$hitloom" ap site >/dev/null
  : >"$work/live.log"
  start_follower "$work/live.log" "$db" "$interval"
  python3 - "$work/live.log" "$db" "$work/hundred.log" <<'PY'
import re, sqlite3, statistics, sys, time
log, db, source = sys.argv[1:4]
# Page requests of browsers only: a resource (a style sheet, an image), a robot's or a tool's
# request (curl) stores no entry.
resource = re.compile(r'"[A-Z]+ [^ "?]*\.(css|js|svg|png|jpe?g|gif|ico|webp|woff2?|txt)[ ?]')
lines = [l for l in open(source)
         if '"Mozilla/' in l and "bot" not in l.lower() and not resource.search(l)]
con = sqlite3.connect(db)
def count():
    return con.execute("SELECT COUNT(*) FROM raw_log_entries").fetchone()[0]
waits = []
for i in range(100):
    # A line of its own: a new client address makes it a new page view of a new visitor.
    line = lines[i % len(lines)]
    line = "10.200.%d.%d" % (i // 200, i % 200) + line[line.index(" "):]
    line = line.replace('"GET /', '"GET /follow-bench-%d/' % i, 1)
    before = count()
    with open(log, "a") as f:
        f.write(line)
    start = time.monotonic()
    while count() == before:
        if time.monotonic() - start > 30: sys.exit("a line was not stored within 30 s")
        time.sleep(0.001)
    waits.append(time.monotonic() - start)
    time.sleep(0.05)
print("  median %.1f ms, max %.1f ms over %d appends" % (
    statistics.median(waits) * 1000, max(waits) * 1000, len(waits)))
PY
  stop_follower
done | sed "1s/^/latency (commitInterval 0, then 5 s):\n/"

db="$work/idle.db"
DATABASE_URL="sqlite3://$db" "$hitloom" ap site >/dev/null
: >"$work/idle.log"
start_follower "$work/idle.log" "$db" 5
sleep 2
before=$(cpu_ticks "$follower")
sleep 30
after=$(cpu_ticks "$follower")
echo "idle: $(( (after - before) * 10 )) ms of CPU in 30 s"
stop_follower

"$loggen" --lines "$lines" --days 30 --end 2024-06-30 --seed 42 >"$work/big.log"
db="$work/big.db"
DATABASE_URL="sqlite3://$db" "$hitloom" ap site >/dev/null
: >"$work/growing.log"
start_follower "$work/growing.log" "$db" 5
start=$(date +%s.%N)
TARGET="$work/growing.log" split -n l/100 --filter='cat >>"$TARGET"; sleep 0.05' "$work/big.log"
stop_follower
end=$(date +%s.%N)
stored=$(python3 -c "import sqlite3,sys; print(sqlite3.connect(sys.argv[1]).execute('SELECT COUNT(*) FROM raw_log_entries').fetchone()[0])" "$db")
echo "following $lines lines appended in 100 pieces: $(python3 -c "print(round($end - $start, 1))") s to store $stored entries"

# Peak memory comes from a second run under time -v: the same log followed from its start.
db="$work/big2.db"
DATABASE_URL="sqlite3://$db" "$hitloom" ap site >/dev/null
DATABASE_URL="sqlite3://$db" IMPORT_COMMIT_INTERVAL=5 /usr/bin/time -v "$hitloom" import --follow site \
  "$work/big.log" 2>"$work/time.err" &
timer=$!
pids+=("$timer")
for _ in $(seq 600); do grep -q "following" "$work/time.err" && break; sleep 0.05; done
# The signal reads the file to its end before the follower stops.
kill -TERM "$(pgrep -P "$timer")"
wait "$timer"
echo "following $lines lines from a file: peak memory $(awk '/Maximum resident/ { print int($6 / 1024) }' "$work/time.err") MiB, $(awk -F': ' '/Elapsed \(wall/ { print $2 }' "$work/time.err") wall"

head -n 1000000 "$work/big.log" >"$work/million.log"
db="$work/restart.db"
DATABASE_URL="sqlite3://$db" "$hitloom" ap site >/dev/null
DATABASE_URL="sqlite3://$db" "$hitloom" import site "$work/million.log" 2>/dev/null
python3 - "$hitloom" "$work/million.log" "$db" <<'PY'
import os, sqlite3, statistics, subprocess, sys, time
hitloom, log, db = sys.argv[1:4]
env = dict(os.environ, DATABASE_URL="sqlite3://" + db, IMPORT_COMMIT_INTERVAL="0")
con = sqlite3.connect(db)
count = lambda: con.execute("SELECT COUNT(*) FROM raw_log_entries").fetchone()[0]
first = open(log).readline()
waits = []
for i in range(5):
    before = count()
    # A page of its own from a new client: one new entry.
    line = "10.250.0.%d" % i + first[first.index(" "):].replace('"GET /', '"GET /restart-%d/' % i, 1)
    start = time.monotonic()
    follower = subprocess.Popen([hitloom, "import", "--follow", "site", log], env=env,
                                stderr=subprocess.DEVNULL)
    with open(log, "a") as f:
        f.write(line)
    while count() == before:
        if time.monotonic() - start > 60: sys.exit("the new line was not stored within 60 s")
        time.sleep(0.001)
    waits.append(time.monotonic() - start)
    follower.terminate()
    follower.wait()
print("restart on a stored 1M-line log: the first new line stored %.0f ms after the start "
      "(median of 5, max %.0f ms)" % (statistics.median(waits) * 1000, max(waits) * 1000))
PY
