#!/usr/bin/env python3
"""Opens COUNT keep-alive connections to a report server on loopback, each fetching one small file
and then staying open and silent, and prints how many were answered, the server's resident memory
before and with them, and how long a new client then waits for its answer.

usage: idle_connections.py PORT SERVER_PID [COUNT] [TIME_LIMIT_SECONDS]
Bounded: at most COUNT sockets, and the whole run stops after TIME_LIMIT_SECONDS."""
import resource
import socket
import sys
import time


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def fetch(sock, deadline):
    sock.sendall(b"GET /favicon.ico HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    data = b""
    while b"\r\n\r\n" not in data:
        sock.settimeout(max(0.01, deadline - time.monotonic()))
        chunk = sock.recv(65536)
        if not chunk:
            return False
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(body) < length:
        sock.settimeout(max(0.01, deadline - time.monotonic()))
        chunk = sock.recv(65536)
        if not chunk:
            return False
        body += chunk
    return head.startswith(b"HTTP/1.1 200")


def main():
    port, pid = int(sys.argv[1]), int(sys.argv[2])
    count = int(sys.argv[3]) if len(sys.argv) > 3 else 10000
    limit = float(sys.argv[4]) if len(sys.argv) > 4 else 60.0
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    start = time.monotonic()
    deadline = start + limit
    before = rss_kib(pid)
    socks, answered = [], 0
    for _ in range(count):
        if time.monotonic() > deadline:
            break
        s = socket.create_connection(("127.0.0.1", port), timeout=5)
        socks.append(s)
        try:
            if fetch(s, min(deadline, time.monotonic() + 5)):
                answered += 1
        except OSError:
            pass
    opened = time.monotonic() - start
    time.sleep(1)
    held = rss_kib(pid)
    t = time.monotonic()
    probe = socket.create_connection(("127.0.0.1", port), timeout=5)
    try:
        ok = fetch(probe, t + 20)
    except OSError:
        ok = False
    wait_ms = (time.monotonic() - t) * 1000
    alive = 0
    for s in socks:
        # A connection the server closed reads as end of file at once; an open one would block.
        s.setblocking(False)
        try:
            alive += 0 if s.recv(1) == b"" else 1
        except BlockingIOError:
            alive += 1
        except OSError:
            pass
    print(f"idle connections: {len(socks)} opened in {opened:.1f} s, {answered} answered, "
          f"{alive} still open; server memory {before / 1024:.1f} MiB before, "
          f"{held / 1024:.1f} MiB with them ({(held - before) * 1024 / max(1, len(socks)):.0f} "
          f"bytes each); a new client {'answered' if ok else 'NOT answered'} in {wait_ms:.0f} ms")
    for s in socks:
        s.close()
    probe.close()


main()
