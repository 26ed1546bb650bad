"""RSS of the Windows build under wine, at start and holding N idle connections:
silent ones, then the same after each was answered once."""

import os
import socket
import subprocess
import sys
import time

exe, count = sys.argv[1], int(sys.argv[2])


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))


def threads(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


def health():
    try:
        with socket.create_connection(("127.0.0.1", 8086), 2) as s:
            s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            return s.recv(64).startswith(b"HTTP/1.1 200")
    except OSError:
        return False


proc = subprocess.Popen(["wine", exe, "-url", "http://127.0.0.1:8085", "-no-browser"],
                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
try:
    deadline = time.monotonic() + 60
    while not health():
        if time.monotonic() > deadline:
            raise SystemExit("the companion did not start")
        time.sleep(0.2)
    time.sleep(2)
    base_rss, base_threads = rss_kib(proc.pid), threads(proc.pid)
    held = [socket.create_connection(("127.0.0.1", 8086), 30) for _ in range(count)]
    # Until the program has taken them all: its size stops changing.
    last, deadline = None, time.monotonic() + 120
    while time.monotonic() < deadline:
        time.sleep(2)
        now = (rss_kib(proc.pid), threads(proc.pid))
        if now == last:
            break
        last = now
    silent_rss, silent_threads = rss_kib(proc.pid), threads(proc.pid)
    # Each one answered once, on a connection kept open: it waits again.
    # Past the connection limit the oldest were closed to make room.
    answered = 0
    for s in held:
        try:
            s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n")
        except OSError:
            pass
    for s in held:
        data = b""
        try:
            while b"}" not in data:
                chunk = s.recv(4096)
                if not chunk:
                    break
                data += chunk
        except OSError:
            pass
        answered += data.startswith(b"HTTP/1.1 200")
    time.sleep(2)
    held_rss, held_threads = rss_kib(proc.pid), threads(proc.pid)
    print(f"{os.path.basename(exe)}: start {base_rss // 1024} MiB, {base_threads} threads; "
          f"{count} silent connections: {silent_rss // 1024} MiB, {silent_threads} threads; "
          f"{answered} answered once and idle again: {held_rss // 1024} MiB, {held_threads} threads; "
          f"{(held_rss - base_rss) / count:.0f} KiB a connection")
    if os.environ.get("SMAPS"):
        from collections import Counter
        sizes, rss, cur = Counter(), Counter(), None
        with open(f"/proc/{proc.pid}/smaps") as f:
            for line in f:
                parts = line.split()
                if "-" in parts[0] and len(parts) >= 5:
                    a, b = (int(x, 16) for x in parts[0].split("-"))
                    cur = (b - a) // 1024
                    sizes[cur] += 1
                elif parts[0] == "Rss:":
                    rss[cur] += int(parts[1])
        for size, total in rss.most_common(6):
            print(f"  mappings of {size} KiB: {sizes[size]}, resident {total // 1024} MiB")
    for s in held:
        s.close()
finally:
    proc.terminate()
    proc.wait(20)
