#!/usr/bin/env bash
# Exports under load: a property of many distinct pages and referrers (390,000 page views by
# default, each its own page and referrer), imported into a fresh SQLite database, then
# `hitloom server` (cache memory 1 GiB) measured from outside:
#   - the first export.json?d2=referrer of the month (build and file), its size and time;
#   - 24 such exports at once: their statuses, the time, the server's peak and resident memory;
#   - 40 readers that send the request and never read, for 25 s: the server's peak memory.
# Everything runs on loopback and ends by itself.
#
#   bench/web/exports.sh        PAGES=100000 bench/web/exports.sh
#   HITLOOM=/path/to/other/hitloom bench/web/exports.sh   (the same figures for another build)
set -uo pipefail
cd "$(dirname "$0")/../.."

pages="${PAGES:-390000}"
build="${BUILD_DIR:-build-bench}"
work="$(mktemp -d "${TMPDIR:-/tmp}/hitloom-exports-bench.XXXXXX")"
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

if [ -z "${HITLOOM:-}" ]; then
  bench/setup "$build" >/dev/null
  cmake --build "$build" --target hitloom -j2 >/dev/null
fi
hitloom="$(realpath "${HITLOOM:-$build/hitloom}")"

# One visitor per 13 page views, 6 s apart, each visitor fetching a style sheet once (a visitor
# that fetched no resource counts as automated).
python3 - "$pages" >"$work/access.log" <<'PY'
import datetime, random, sys
random.seed(7)
agent = "Mozilla/5.0 (X11; Linux x86_64; rv:109.0) Gecko/20100101 Firefox/116.0"
start = datetime.datetime(2024, 6, 1)
for i in range(int(sys.argv[1])):
    ip = f"10.{i // 13 // 65536 % 256}.{i // 13 // 256 % 256}.{i // 13 % 256}"
    when = (start + datetime.timedelta(seconds=6 * i)).strftime("%d/%b/%Y:%H:%M:%S +0000")
    referrer = f"https://site{random.randrange(5000)}.example/story/{random.randrange(100000)}"
    print(f'{ip} - - [{when}] "GET /article/{i}-some-words-of-a-title HTTP/1.1" 200 5000 '
          f'"{referrer}" "{agent}"')
    if i % 13 == 0:
        print(f'{ip} - - [{when}] "GET /static/app.css HTTP/1.1" 200 100 "-" "{agent}"')
PY
export DATABASE_URL="sqlite3://$work/bench.db" HOME="$work"
cd "$work"
"$hitloom" ap site >/dev/null 2>&1
"$hitloom" import site access.log >/dev/null 2>&1
echo "log: $pages page views of as many pages, $(sqlite3 bench.db 'select count(*) from raw_log_entries') stored"

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
WEB_HOST=127.0.0.1 WEB_PORT=$port CACHE_MEMORY=1024 "$hitloom" server >server.log 2>&1 &
pid=$!
for _ in $(seq 200); do curl -s -o /dev/null "http://127.0.0.1:$port/favicon.ico" && break; sleep 0.05; done
url="http://127.0.0.1:$port/1/20240601-20240630/all-pages/export.json?d2=referrer"
rss() { awk '/VmRSS/ {print int($2 / 1024)}' "/proc/$pid/status"; }
hwm() { awk '/VmHWM/ {print int($2 / 1024)}' "/proc/$pid/status"; }
now() { date +%s.%N; }

t0=$(now)
first=$(curl -s -o /dev/null -w '%{http_code}, %{size_download} bytes' --max-time 300 "$url")
echo "first export (build and file): $first, $(echo "$(now) - $t0" | bc) s; resident $(rss) MiB, peak $(hwm) MiB"

t0=$(now)
curls=()
for i in $(seq 24); do
  curl -s -o /dev/null -w '%{http_code}\n' --max-time 300 "$url" >"c$i.out" &
  curls+=($!)
done
running() { for p in "${curls[@]}"; do kill -0 "$p" 2>/dev/null && return 0; done; return 1; }
while running; do sleep 0.05; done
statuses=$(cat c*.out | sort | uniq -c | awk '{printf "%s x %s, ", $1, $2}')
echo "24 exports at once: ${statuses}$(echo "$(now) - $t0" | bc) s; peak $(hwm) MiB, resident after $(rss) MiB"

python3 - "$port" "$pid" <<'PY'
import socket, sys, time
port, pid = int(sys.argv[1]), sys.argv[2]
def rss():
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS"):
            return int(line.split()[1]) // 1024
readers = []
for _ in range(40):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(("127.0.0.1", port))
    s.sendall(b"GET /1/20240601-20240630/all-pages/export.json?d2=referrer HTTP/1.1\r\nHost: x\r\n\r\n")
    readers.append(s)
peak, start = 0, time.time()
while time.time() - start < 25:
    peak = max(peak, rss())
    time.sleep(0.1)
print(f"40 readers that never read, 25 s: resident at most {peak} MiB, at the end {rss()} MiB")
for s in readers:
    s.close()
PY
echo "peak over the run: $(hwm) MiB"
