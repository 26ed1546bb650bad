"""The helper's front door under hostile requests: whatever one connection
sends, that connection gets the reply the rules give, and the process goes on
serving /health to everyone else. test_front_door_wine.py runs the same rows
against the Windows build."""

import os
import pwd
import resource
import time

import pytest

import harness

HEALTH = b"GET /health HTTP/1.1\r\nHost: 127.0.0.1:8086\r\n\r\n"
KIB = 1024


def serves_health():
    response = harness.get("/health")
    return response.status == 200 and response.body.startswith(b'{"app":"ziredo-vuvo-durevuruz"')


def exchange(request, replies=1, timeout=30.0):
    """Sends request bytes followed by a pipelined /health; returns the replies
    read (the request's, then /health's) and whether the server then closed."""
    with harness.connect(timeout=timeout) as s:
        s.sendall(request + HEALTH)
        out, rest = [], b""
        for _ in range(replies + 1):
            try:
                response, rest = harness.read_response(s, buffer=rest)
            except (AssertionError, ConnectionResetError):
                break
            out.append(response)
        return out


def long_target(total):
    """//x? followed by a query, so that the 301's Location is total bytes."""
    return b"//x?" + b"a" * (total - len("/x?"))


# (name, request, expected status, whether the pipelined /health is answered on the same connection)
ROWS = [
    ("bare line feeds", b"GET /health HTTP/1.1\nHost: x\n\n", 200, True),
    # "close" counts in any item of Connection; an item that is not a token hides nothing.
    ("close after an item that is not a token", b"GET /health HTTP/1.1\r\nHost: x\r\nConnection: foo bar, close\r\n\r\n",
     200, False),
    ("close before an item that is not a token", b"GET /health HTTP/1.1\r\nHost: x\r\nConnection: close, x y\r\n\r\n",
     200, False),
    ("close in a second Connection field", b"GET /health HTTP/1.1\r\nHost: x\r\nConnection: a b\r\nConnection: CLOSE\r\n\r\n",
     200, False),
    ("an item that only begins with close", b"GET /health HTTP/1.1\r\nHost: x\r\nConnection: close x\r\n\r\n",
     200, True),
    ("HTTP/1.1 without Host", b"GET /health HTTP/1.1\r\n\r\n", 400, False),
    ("two Host headers", b"GET /health HTTP/1.1\r\nHost: x\r\nHost: x\r\n\r\n", 400, False),
    ("Host that is not a host", b"GET /health HTTP/1.1\r\nHost: a b\r\n\r\n", 400, False),
    ("HTTP/2.0", b"GET /health HTTP/2.0\r\nHost: x\r\n\r\n", 505, False),
    ("gzip, chunked", b"POST /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 501, False),
    ("gzip", b"POST /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", 501, False),
    ("Expect other than 100-continue", b"GET /health HTTP/1.1\r\nHost: x\r\nExpect: 200-ok\r\n\r\n", 417, False),
    ("GET *", b"GET * HTTP/1.1\r\nHost: x\r\n\r\n", 400, False),
    ("Expect 100-continue with a body never sent",
     b"POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\nExpect: 100-continue\r\n\r\n", 200, False),
    ("301 Location of 900 KB of quotes",
     b"GET //x?" + b'"' * (900 * 1000) + b" HTTP/1.1\r\nHost: x\r\n\r\n", 301, True),
    ("301 Location of 65,534 bytes",
     b"GET " + long_target(65534) + b" HTTP/1.1\r\nHost: x\r\n\r\n", 301, True),
    ("301 Location of 900 KB",
     b"GET " + long_target(900 * 1000) + b" HTTP/1.1\r\nHost: x\r\n\r\n", 301, True),
    ("header value of 64 KiB - 1",
     b"GET /health HTTP/1.1\r\nHost: x\r\nX-Fill: " + b"v" * (64 * KIB - 1) + b"\r\n\r\n", 200, True),
    ("header value of 64 KiB",
     b"GET /health HTTP/1.1\r\nHost: x\r\nX-Fill: " + b"v" * (64 * KIB) + b"\r\n\r\n", 200, True),
    ("header value of 70,000 bytes",
     b"GET /health HTTP/1.1\r\nHost: x\r\nX-Fill: " + b"v" * 70000 + b"\r\n\r\n", 200, True),
    ("header value of 900 KB",
     b"GET /health HTTP/1.1\r\nHost: x\r\nX-Fill: " + b"v" * 900000 + b"\r\n\r\n", 200, True),
    ("header name of 70,000 bytes",
     b"GET /health HTTP/1.1\r\nHost: x\r\nX-" + b"n" * 70000 + b": 1\r\n\r\n", 200, True),
    ("preflight listing 70 KB of header names",
     b"OPTIONS /health HTTP/1.1\r\nHost: x\r\nOrigin: http://localhost:8085\r\nAccess-Control-Request-Method: GET\r\n"
     b"Access-Control-Request-Headers: " + b",".join(b"x-h%05d" % i for i in range(9000)) + b"\r\n\r\n",
     200, True),
    ("6,000 small headers",
     b"GET /health HTTP/1.1\r\nHost: x\r\n" + b"".join(b"X-%d: %d\r\n" % (i, i) for i in range(6000)) + b"\r\n", 200, True),
    ("a header block of 260,000 empty fields",
     b"GET /health HTTP/1.1\r\nHost: x\r\n" + b"a:\r\n" * 260000 + b"\r\n", 200, True),
    ("header block over 1 MiB",
     b"GET /health HTTP/1.1\r\nHost: x\r\n" + b"".join(b"X-%d: %s\r\n" % (i, b"v" * 1000) for i in range(1100)) + b"\r\n",
     431, False),
    ("chunked body drained, then the next request",
     b"POST /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhello\r\n0\r\nX-T: 1\r\n\r\n", 200, True),
    ("chunked trailer field over 64 KiB",
     b"POST /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-T: " + b"t" * (70 * KIB) + b"\r\n\r\n",
     400, False),
    ("chunk-size line that never ends",
     b"POST /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + b"0" * (256 * KIB), 400, False),
    ("chunk extension that never ends",
     b"POST /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5;" + b"e" * (256 * KIB), 400, False),
    ("trailer that never ends",
     b"POST /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-T: " + b"t" * (256 * KIB), 400, False),
    ("large Content-Length body drained in pieces",
     b"POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: 4000000\r\n\r\n" + b"b" * 4000000, 200, True),
]


# The server's own refusals, as its text says them.
REFUSAL_BODIES = {
    "HTTP/1.1 without Host": b"400 Bad Request: missing required Host header",
    "two Host headers": b"400 Bad Request: too many Host headers",
    "Host that is not a host": b"400 Bad Request: malformed Host header",
    "HTTP/2.0": b"505 HTTP Version Not Supported: unsupported protocol version",
    "gzip": b"Unsupported transfer encoding",
    "header block over 1 MiB": b"431 Request Header Fields Too Large",
}


@pytest.mark.parametrize("name,request_bytes,status,pipelined", ROWS, ids=[r[0] for r in ROWS])
def test_hostile_request_gets_its_reply_and_the_service_goes_on(companion, name, request_bytes, status, pipelined):
    replies = exchange(request_bytes)
    assert replies and replies[0].status == status, [r.raw_head[:200] for r in replies]
    names = [n.lower() for n in replies[0].header_names()]
    assert len(names) == len(set(names)), replies[0].raw_head[:300]
    if name in REFUSAL_BODIES:
        assert replies[0].body == REFUSAL_BODIES[name]
    if not pipelined:
        # The reply says that the connection ends, and it does.
        assert replies[0].header("Connection") == "close" and len(replies) == 1
    if status == 301:
        location = request_bytes.split(b" ")[1][1:].decode()
        assert replies[0].header("Location") == location
    if pipelined:
        assert len(replies) == 2 and replies[1].status == 200
    assert serves_health()
    assert companion.proc.poll() is None
    assert not any("panic" in line for line in companion.log_lines())


def test_connection_list_with_junk_reaches_the_handshake_check(companion):
    request = harness.upgrade_request(connection="keep-alive, foo bar, Upgrade")
    replies = exchange(request)
    assert replies[0].status == 400 and replies[0].body == b"Bad Request\n"
    assert replies[1].status == 200
    # The handshake reads a list only up to its first item that is not a token.
    companion.expected_log = ["WebSocket upgrade failed: websocket: the client is not using the websocket protocol: "
                              "'upgrade' token not found in 'Connection' header"]


def test_expect_continue_gets_its_reply_without_sending_the_body(companion):
    with harness.connect() as s:
        s.sendall(b"POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\nExpect: 100-continue\r\n\r\n")
        response, _ = harness.read_response(s)
        assert response.status == 200 and b'"status":"ready"' in response.body
        assert response.header("Connection") == "close"
        # The body was neither asked for nor waited for: the connection ends.
        assert harness.peer_closed(s)
    assert serves_health()


def hold_idle_connections(count, first=b""):
    """Connections that send `first` and then nothing."""
    held = []
    for _ in range(count):
        try:
            s = harness.connect(timeout=5)
            s.sendall(first)
            held.append(s)
        except OSError:
            break
    return held


def raise_own_descriptor_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 8192)), hard))


def health_served_while_idle_connections_are_held(proc, count, accept_error, first=b""):
    """Holds count idle connections until accepting fails, then /health must
    still be answered while they are held."""
    raise_own_descriptor_limit()
    held = []
    try:
        proc.wait_ready()
        held = hold_idle_connections(count, first)
        proc.wait_log("http: Accept error: accept tcp 127.0.0.1:8086: " + accept_error)
        for _ in range(3):
            assert serves_health()
        assert proc.proc.poll() is None
        return proc.log_lines()
    finally:
        for s in held:
            s.close()
        proc.stop()


def test_idle_connections_up_to_the_descriptor_limit_never_lock_out_health(xvfb):
    def few_descriptors():
        resource.setrlimit(resource.RLIMIT_NOFILE, (256, 256))

    proc = harness.Companion(env=xvfb.env(), preexec_fn=few_descriptors)
    health_served_while_idle_connections_are_held(proc, 400, "too many open files; retrying in 5ms")


def few_tasks():
    """Task limits bind only a user without privileges."""
    nobody = pwd.getpwnam("nobody")
    os.setgroups([])
    os.setgid(nobody.pw_gid)
    os.setuid(nobody.pw_uid)
    resource.setrlimit(resource.RLIMIT_NPROC, (100, 100))


def test_unfinished_requests_up_to_the_thread_limit_never_lock_out_health(xvfb):
    """A request being read has a thread of its own, so these run out of them."""
    proc = harness.Companion(env=xvfb.env(), preexec_fn=few_tasks, cwd="/")
    lines = health_served_while_idle_connections_are_held(proc, 300, "", b"GET /health HTTP/1.1\r\n")
    assert any("retrying in" in line and "resource" in line.lower() for line in lines), lines[-3:]


def test_silent_connections_wait_without_a_thread_each(xvfb):
    """Under a limit of 100 tasks, 300 connections that send nothing are all
    held without running out of threads, each is answered when it speaks, and
    waits again without one between its requests."""
    raise_own_descriptor_limit()
    proc = harness.Companion(env=xvfb.env(), preexec_fn=few_tasks, cwd="/")
    held = []
    try:
        proc.wait_ready()
        held = hold_idle_connections(300)
        assert len(held) == 300
        tasks = lambda: len(os.listdir(f"/proc/{proc.proc.pid}/task"))  # noqa: E731
        for round_ in range(2):
            for s in held:
                s.sendall(HEALTH)
                reply, _ = harness.read_response(s)
                assert reply.status == 200 and reply.body.startswith(b'{"app":"ziredo-vuvo-durevuruz"'), round_
            # An answered connection keeps its thread a moment for its next request.
            deadline = time.monotonic() + 10
            while tasks() >= 20 and time.monotonic() < deadline:
                time.sleep(0.05)
            assert tasks() < 20
        for s in held:
            s.close()
        held = []
        assert serves_health()
        proc.expect_run(harness.banner() + harness.FAREWELL)
    finally:
        for s in held:
            s.close()
        proc.stop()


def test_soft_descriptor_limit_is_raised_to_the_hard_one(xvfb):
    def low_soft_limit():
        resource.setrlimit(resource.RLIMIT_NOFILE, (256, 4096))

    proc = harness.Companion(env=xvfb.env(), preexec_fn=low_soft_limit)
    try:
        proc.wait_ready()
        with open(f"/proc/{proc.proc.pid}/limits") as f:
            line = next(l for l in f if l.startswith("Max open files"))
        assert line.split()[3:5] == ["4096", "4096"], line
        proc.expect_run(harness.banner() + harness.FAREWELL)
    finally:
        proc.stop()


def test_memory_stays_bounded_by_the_limits_not_by_what_is_sent(companion):
    """Endless chunk lines and header blocks cost their limit, then the connection."""
    def rss_kib():
        with open(f"/proc/{companion.proc.pid}/status") as f:
            return next(int(l.split()[1]) for l in f if l.startswith("VmRSS:"))

    before = rss_kib()
    for prefix in (b"POST /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n",
                   b"GET /health HTTP/1.1\r\n"):
        with harness.connect() as s:
            s.sendall(prefix)
            sent = 0
            try:
                while sent < 64 << 20:
                    s.sendall(b"7" * 65536)
                    sent += 65536
            except (BrokenPipeError, ConnectionResetError):
                pass
            assert sent < 64 << 20, "the server kept reading"
    assert rss_kib() - before < 32 * KIB
    assert serves_health()


def test_a_foreign_page_navigating_to_a_long_unclean_path_gets_the_redirect(companion):
    """Any web page can do this with a top-level navigation, which no browser blocks."""
    from test_demo_browser import Browser

    page = harness.PageServer(
        8095, b"<script>location = 'http://127.0.0.1:8086//x?' + 'a'.repeat(65531);</script>")
    browser = Browser()
    try:
        seen = browser.run("""
            const landed = page.waitForResponse(r => r.url().startsWith('http://127.0.0.1:8086/x?'),
                                                {timeout: 20000});
            await page.goto('http://127.0.0.1:8095/');
            const response = await landed;
            const from = response.request().redirectedFrom();
            return {status: response.status(), length: response.url().length,
                    from: from ? from.url().slice(0, 30) : null,
                    fromStatus: from ? (await from.response()).status() : null};""")
    finally:
        browser.close()
        page.stop()
    assert seen == {"status": 404, "length": len("http://127.0.0.1:8086/x?") + 65531,
                    "from": "http://127.0.0.1:8086//x?aaaaa", "fromStatus": 301}
    assert serves_health()
    assert companion.proc.poll() is None
