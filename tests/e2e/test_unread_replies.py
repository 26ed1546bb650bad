"""Peers that ask and never read: what the replies they leave behind may cost,
and that the service, and the web client's own channel, outlive them."""

import os
import resource
import socket
import time

import pytest

import harness

MIB = 1 << 20
# Unfinished heads and unread replies together, the companion's default.
BUDGET_MIB = 128


def raise_own_descriptor_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 8192)), hard))


def status_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith(field + ":"))


def non_reader():
    """A client socket with the smallest receive window, so that replies back up at once."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.settimeout(30)
    s.connect(("127.0.0.1", harness.HELPER_PORT))
    return s


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def wait_until_settled(pid, timeout=60.0):
    """Until the companion has answered what it was sent: its CPU time stops growing."""
    deadline = time.monotonic() + timeout
    last = cpu_ticks(pid)
    while time.monotonic() < deadline:
        time.sleep(0.3)
        now = cpu_ticks(pid)
        if now - last <= 2:
            return
        last = now
    raise AssertionError("the companion kept working")


def health_time():
    start = time.monotonic()
    response = harness.get("/health")
    assert response.status == 200 and response.body.startswith(b'{"app":"ziredo-vuvo-durevuruz"')
    return time.monotonic() - start


@pytest.fixture
def headless_companion():
    """No display: /health answers without a monitor enumeration, so that
    thousands of requests cost the test little time."""
    env = {k: v for k, v in os.environ.items() if k != "DISPLAY"}
    proc = harness.Companion(env=env)
    proc.wait_ready()
    raise_own_descriptor_limit()
    yield proc
    # Runs whose log a test names are held to it whole.
    if not proc.checked and proc.expected_log is not None:
        proc.expect_run(harness.banner([]) + harness.FAREWELL, proc.expected_log)
    proc.stop()


def largest_redirect():
    """A head just within the header limit whose 301 is about six times its size."""
    tail = b" HTTP/1.1\r\nHost: x\r\n\r\n"
    return b"GET //x?" + b'"' * (MIB - len(b"GET //x?") - len(tail)) + tail


def test_two_hundred_unread_largest_redirects_stay_within_the_budget(headless_companion):
    pid = headless_companion.proc.pid
    before = status_kib(pid, "VmRSS")
    request = largest_redirect()
    held = []
    try:
        for _ in range(200):
            s = non_reader()
            s.sendall(request)
            held.append(s)
        # Each reply of about 6 MiB waits for a reader that never comes.
        wait_until_settled(pid)
        peak = status_kib(pid, "VmHWM")
        assert headless_companion.proc.poll() is None
        assert health_time() < 1.0
        peak = max(peak, status_kib(pid, "VmHWM"))
    finally:
        for s in held:
            s.close()
    # Without the budget this would be about 1.2 GiB.
    print(f"RSS before {before} KiB, peak {peak} KiB")
    assert (peak - before) < (BUDGET_MIB + 64) * 1024, (before, peak)
    assert health_time() < 1.0
    headless_companion.expected_log = []


def test_pipelining_non_readers_past_the_connection_limit_leave_the_web_client_and_health(headless_companion):
    ws = harness.WebSocket(origin="http://127.0.0.1:8085")
    # A redirect of about 150 KB first, so that each writer is blocked at once
    # rather than after thousands of small replies.
    pipeline = (b"GET //x?" + b'"' * 25000 + b" HTTP/1.1\r\nHost: x\r\n\r\n" +
                b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n" * 20)
    held = []
    try:
        for i in range(2100):
            try:
                s = non_reader()
                s.sendall(pipeline)
            except OSError:
                # Closed to make room before its requests were all sent.
                continue
            held.append(s)
        wait_until_settled(headless_companion.proc.pid)
        slowest = max(health_time() for _ in range(5))
        assert slowest < 1.0, slowest
        # The web client's channel is still there and answers.
        reply = ws.request('{"type":"set-remote-allowed","allowed":true}')
        assert reply == b'{"allowed":true,"type":"remote-allowed-updated"}\n'
        assert headless_companion.proc.poll() is None
    finally:
        for s in held:
            s.close()
        ws.close()
    assert health_time() < 1.0
    headless_companion.expected_log = [harness.CONNECTED, harness.permission(True), harness.EOF_CLOSE]


def test_websockets_past_the_limit_close_the_quietest_foreign_one_and_say_why(headless_companion):
    web_client = harness.WebSocket(origin="http://127.0.0.1:8085")
    foreign = harness.WebSocket()  # no Origin: a local program, not the web client's page
    time.sleep(0.1)
    flood = []
    try:
        for _ in range(2100):
            try:
                flood.append(harness.WebSocket(timeout=30))
            except (OSError, AssertionError, EOFError):
                # A newcomer turned away or closed for the next one: the table is full of channels.
                continue
        # The quietest channel that is not the web client's went first, and the log says why.
        with pytest.raises((EOFError, ConnectionResetError)):
            foreign.recv_frame()
        headless_companion.wait_log("connection closed by the helper to make room for other connections")
        assert not any("unexpected EOF" in line for line in headless_companion.log_lines())
        reply = web_client.request('{"type":"set-remote-allowed","allowed":true}')
        assert reply == b'{"allowed":true,"type":"remote-allowed-updated"}\n'
        assert health_time() < 1.0
    finally:
        for ws in flood:
            ws.close()
        foreign.close()
        web_client.close()
    # How many channels were closed for room depends on timing: no whole log here.
    headless_companion.expected_log = None
