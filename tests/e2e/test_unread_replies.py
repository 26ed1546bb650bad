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
        proc.expect_run(harness.banner([]) + harness.FAREWELL, [harness.NO_DESKTOP, *proc.expected_log])
    proc.stop()


def largest_redirect(kind):
    """A head just within the header limit whose 301 is about six times its
    size: a query that the body escapes, or a path of many short segments
    that the program cleans."""
    tail = b" HTTP/1.1\r\nHost: x\r\n\r\n"
    if kind == "query":
        return b"GET //x?" + b'"' * (MIB - len(b"GET //x?") - len(tail)) + tail
    return b"GET /./" + b"a/" * ((MIB - len(b"GET /./") - len(tail)) // 2) + tail


@pytest.mark.parametrize("kind", ["query", "segments"])
def test_two_hundred_unread_largest_redirects_stay_within_the_budget(headless_companion, kind):
    pid = headless_companion.proc.pid
    before = harness.status_kib(pid, "VmRSS")
    request = largest_redirect(kind)
    held = []
    try:
        for _ in range(200):
            s = non_reader()
            s.sendall(request)
            held.append(s)
        # Each reply of about 6 MiB waits for a reader that never comes.
        wait_until_settled(pid)
        peak = harness.status_kib(pid, "VmHWM")
        assert headless_companion.proc.poll() is None
        assert health_time() < 1.0
        peak = max(peak, harness.status_kib(pid, "VmHWM"))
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
        harness.set_remote_allowed(ws)
        assert headless_companion.proc.poll() is None
    finally:
        for s in held:
            s.close()
        ws.close()
    assert health_time() < 1.0
    headless_companion.expected_log = [harness.CONNECTED, harness.permission(True), harness.EOF_CLOSE]


@pytest.fixture
def displayed_companion(xvfb):
    """With monitors to enumerate, every /health waits its turn for the display,
    so pipelined requests keep their connections at work rather than blocked."""
    proc = harness.Companion(env=xvfb.env())
    proc.wait_ready()
    raise_own_descriptor_limit()
    yield proc
    proc.stop()


def open_pipelining_non_readers(count, pipeline):
    held = []
    for _ in range(count):
        try:
            s = non_reader()
            s.setblocking(False)
            try:
                s.send(pipeline)
            except BlockingIOError:
                pass
        except OSError:
            continue
        held.append(s)
    return held


def test_pipelining_health_non_readers_make_room_for_health_every_time(displayed_companion):
    ws = harness.WebSocket(origin="http://127.0.0.1:8085")
    pipeline = b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n" * 2000
    outcomes = []
    try:
        for _ in range(10):
            held = open_pipelining_non_readers(2100, pipeline)
            try:
                # At once, while the flood's requests still queue for the display.
                response = harness.get("/health")
                outcomes.append((response.status, response.body.startswith(b'{"app":"ziredo-vuvo-durevuruz"')))
                harness.set_remote_allowed(ws)
            finally:
                for s in held:
                    s.close()
    finally:
        ws.close()
    assert outcomes == [(200, True)] * 10
    assert displayed_companion.proc.poll() is None
    gone = "Helper client disconnected: websocket: close 1006 (abnormal closure): unexpected EOF"
    displayed_companion.wait_log(gone)
    assert displayed_companion.log_lines() == (["\U0001F50C Rezura Rode web client connected to helper!"] +
                                               ["\U0001F6E1\uFE0F Remote control permission: true"] * 10 + [gone])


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
        harness.set_remote_allowed(web_client)
        assert health_time() < 1.0
    finally:
        for ws in flood:
            ws.close()
        foreign.close()
        web_client.close()
    # How many channels were closed for room depends on timing: no whole log here.
    headless_companion.expected_log = None


ALLOWED_ORIGIN = "http://127.0.0.1:8085"


def lookalike_flood(count):
    """Channels with the web client's origin from a local program, each sending
    a message the program does not act on, so that the page's own channel is
    the quietest of them."""
    flood = []
    for _ in range(count):
        try:
            ws = harness.WebSocket(origin=ALLOWED_ORIGIN, timeout=30)
            ws.send_text('{"type":"noise"}')
            flood.append(ws)
        except (OSError, AssertionError, EOFError):
            # Closed to make room for the next one before its handshake was answered.
            continue
    return flood


@pytest.fixture
def companion_with_256_descriptors(xvfb):
    def limit():
        resource.setrlimit(resource.RLIMIT_NOFILE, (256, 256))
    proc = harness.Companion(env=xvfb.env(), preexec_fn=limit)
    proc.wait_ready()
    raise_own_descriptor_limit()
    yield proc
    proc.stop()


def test_out_of_descriptors_the_page_keeps_its_channel_among_lookalikes(companion_with_256_descriptors):
    page = harness.WebSocket(origin=ALLOWED_ORIGIN)
    harness.set_remote_allowed(page)
    # 244 fill what is left of 256 descriptors; a few more make sure of it.
    flood = lookalike_flood(260)
    try:
        companion_with_256_descriptors.wait_log("connection closed by the helper to make room for other connections")
        harness.set_remote_allowed(page)
        # A newcomer is still served, and the page's channel outlives it.
        assert health_time() < 1.0
        harness.set_remote_allowed(page)
        assert companion_with_256_descriptors.proc.poll() is None
    finally:
        for ws in flood:
            ws.close()
        page.close()
    lines = companion_with_256_descriptors.log_lines()
    assert any("too many open files" in line for line in lines)
    assert not any("panic" in line for line in lines)


def test_a_full_table_of_lookalikes_still_serves_newcomers_and_the_page(headless_companion):
    page = harness.WebSocket(origin=ALLOWED_ORIGIN)
    harness.set_remote_allowed(page)
    flood = lookalike_flood(2047)
    try:
        for _ in range(5):
            assert health_time() < 1.0
        harness.set_remote_allowed(page)
    finally:
        for ws in flood:
            ws.close()
        page.close()
    # How many lookalikes were closed for room depends on timing: no whole log here.
    headless_companion.expected_log = None
