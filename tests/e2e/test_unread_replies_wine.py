"""Writers blocked by peers that never read, past the connection limit,
against the Windows build under wine. Wine accepts and starts threads far
more slowly than Linux, so the flood takes a while to drain from the listen
queue; once it has, /health and the web client's channel are served at once. A
connection closed to make room ends its thread there too, so the connection
limit bounds the threads."""

import os
import shutil
import time

import pytest

import harness
from test_unread_replies import health_time, non_reader, raise_own_descriptor_limit
from harness import CONNECTED, EOF_CLOSE, FAREWELL, permission
from test_wine import BANNER, desktop, start, tools  # noqa: F401  (fixtures)

pytestmark = [
    pytest.mark.skipif(not harness.EXE or not os.path.exists(harness.EXE), reason="COMPANION_EXE not built"),
    pytest.mark.skipif(not shutil.which("wine") or not shutil.which("wineserver"), reason="wine not installed"),
]


def threads(pid):
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("Threads:"))


def test_pipelining_non_readers_past_the_connection_limit_leave_the_web_client_and_health(desktop):  # noqa: F811
    companion = start(desktop)
    raise_own_descriptor_limit()
    web_client = harness.WebSocket(origin="http://127.0.0.1:8085")
    pipeline = (b"GET //x?" + b'"' * 25000 + b" HTTP/1.1\r\nHost: x\r\n\r\n" +
                b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n" * 20)
    held = []
    try:
        for _ in range(2100):
            try:
                s = non_reader()
                s.sendall(pipeline)
            except OSError:
                continue
            held.append(s)
        # The first request after the flood waits for the flood to be accepted.
        start_drain = time.monotonic()
        with harness.connect(timeout=180) as s:
            s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n")
            assert harness.read_response(s)[0].status == 200
        count = threads(companion.proc.pid)
        print(f"flood drained in {time.monotonic() - start_drain:.1f} s, {count} threads")
        # 2,048 connections and the program's own few.
        assert count < 2048 + 64, count
        slowest = max(health_time() for _ in range(5))
        assert slowest < 1.0, slowest
        reply = web_client.request('{"type":"set-remote-allowed","allowed":true}')
        assert reply == b'{"allowed":true,"type":"remote-allowed-updated"}\n'
        assert companion.proc.poll() is None
        for s in held:
            s.close()
        web_client.close()
        companion.expect_run(BANNER + FAREWELL, [CONNECTED, permission(True), EOF_CLOSE])
    finally:
        for s in held:
            s.close()
        web_client.close()
        companion.stop()
