"""The helper's HTTP side: /health, the router's own replies, connections."""

import json
import socket
import subprocess
import threading

import pytest

import harness

CORS = [("Access-Control-Allow-Origin", "*"),
        ("Access-Control-Allow-Methods", "GET, POST, OPTIONS"),
        ("Access-Control-Allow-Headers", "*"),
        ("Access-Control-Allow-Private-Network", "true")]

BODY = (b'{"app":"ziredo-vuvo-durevuruz","monitors":['
        b'{"index":0,"name":"LEFT","left":0,"top":0,"width":1920,"height":1080,"is_primary":true},'
        b'{"index":1,"name":"RIGHT","left":1920,"top":0,"width":1280,"height":1024,"is_primary":false}],'
        b'"remote_allowed":true,"status":"ready","version":"1.0.0"}\n')


def headers_without_framing(response):
    return [(k, v) for k, v in response.headers if k.lower() not in ("content-length", "date", "connection")]


@pytest.mark.parametrize("method,target", [("GET", "/health"), ("POST", "/health"), ("options", "/health"),
                                           ("PUT", "/health"), ("GET", "/health?x=1"),
                                           ("GET", "http://127.0.0.1:8086/health")])
def test_health_json_for_every_method_but_options(companion, method, target):
    r = harness.get(target, method=method)
    assert r.status == 200
    assert headers_without_framing(r) == CORS + [("Content-Type", "application/json")]
    assert r.header("Content-Length") == str(len(BODY))
    assert r.body == BODY


def test_head_has_headers_and_no_body(companion):
    with harness.connect() as s:
        s.sendall(b"HEAD /health HTTP/1.1\r\nHost: x\r\n\r\nGET /health HTTP/1.1\r\nHost: x\r\n\r\n")
        head, rest = harness.read_response(s, head_only=True)
        assert head.status == 200
        assert head.header("Content-Length") == str(len(BODY))
        assert head.header("Content-Type") == "application/json"
        # The next response starts right away: no body bytes were sent for HEAD.
        following, _ = harness.read_response(s, buffer=rest)
        assert following.body == BODY


def test_options_preflight_without_enumeration_or_content_type(companion):
    r = harness.get("/health", method="OPTIONS")
    assert r.status == 200
    assert headers_without_framing(r) == CORS
    assert r.header("Content-Length") == "0"
    assert r.body == b""


@pytest.mark.parametrize("target", ["/health/", "/HEALTH", "/", "/ws/", "/healthz"])
def test_unknown_paths_get_404(companion, target):
    r = harness.get(target)
    assert r.status == 404
    assert r.header("Content-Type") == "text/plain; charset=utf-8"
    assert r.header("X-Content-Type-Options") == "nosniff"
    assert r.body == b"404 page not found\n"


@pytest.mark.parametrize("method,target,location", [
    ("GET", "//health", "/health"),
    ("GET", "/./health?x=1", "/health?x=1"),
    ("HEAD", "/a/../health", "/health"),
    ("POST", "//health", "/health"),
])
def test_unclean_paths_redirect(companion, method, target, location):
    r = harness.get(target, method=method)
    assert r.status == 301
    assert r.header("Location") == location
    if method in ("GET", "HEAD"):
        assert r.header("Content-Type") == "text/html; charset=utf-8"
    if method == "GET":
        assert r.body == f'<a href="{location}">Moved Permanently</a>.\n\n'.encode()
    if method == "POST":
        assert r.body == b"" and r.header("Content-Type") is None


def test_asterisk_target(companion):
    r = harness.get("*", method="OPTIONS")
    assert (r.status, r.body, r.header("Content-Length")) == (200, b"", "0")
    with harness.connect() as s:
        s.sendall(b"GET * HTTP/1.1\r\nHost: x\r\n\r\n")
        r, _ = harness.read_response(s)
        assert r.status == 400 and r.body == b""
        assert r.header("Connection") == "close"
        assert harness.peer_closed(s)
    r = harness.get("*", method="GET", version="HTTP/1.0")
    assert r.status == 400 and r.header("Connection") is None


def test_oversized_header_block_gets_431(companion):
    with harness.connect() as s:
        s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n")
        filler = b"X-Fill: " + b"a" * 8000 + b"\r\n"
        try:
            for _ in range(140):  # about 1.1 MiB of headers
                s.sendall(filler)
            s.sendall(b"\r\n")
        except (BrokenPipeError, ConnectionResetError):
            pass
        r, _ = harness.read_response(s)
        assert r.status == 431
        assert r.header("Connection") == "close"
    assert harness.get("/health").status == 200


def test_unparsable_request_gets_400_and_close(companion):
    with harness.connect() as s:
        s.sendall(b"\x16\x03\x01 garbage\r\n\r\n")
        r, _ = harness.read_response(s)
        assert r.status == 400
        assert harness.peer_closed(s)


def test_keep_alive_serves_requests_in_order(companion):
    with harness.connect() as s:
        s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n"
                  b"GET /nope HTTP/1.1\r\nHost: x\r\n\r\n"
                  b"POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
                  b"OPTIONS /health HTTP/1.1\r\nHost: x\r\n\r\n")
        rest = b""
        statuses = []
        for _ in range(4):
            r, rest = harness.read_response(s, buffer=rest)
            statuses.append((r.status, r.body == BODY))
        assert statuses == [(200, True), (404, False), (200, True), (200, False)]
    # HTTP/1.0 keeps the connection only when asked to.
    with harness.connect() as s:
        s.sendall(b"GET /health HTTP/1.0\r\nConnection: keep-alive\r\n\r\n")
        r, rest = harness.read_response(s)
        assert r.version == "HTTP/1.0" and r.body == BODY
        assert r.header("Connection").lower() == "keep-alive"
        s.sendall(b"GET /health HTTP/1.0\r\n\r\n")
        r, rest = harness.read_response(s, buffer=rest)
        assert r.body == BODY
        assert harness.peer_closed(s)


def test_concurrent_requests_each_get_a_full_reply(companion):
    results = []

    def fetch():
        results.append(harness.get("/health").body)

    # One connection held open idle must not block the others.
    idle = harness.connect()
    idle.sendall(b"GET /health HTTP/1.1\r\n")
    threads = [threading.Thread(target=fetch) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(10)
    idle.close()
    assert results == [BODY, BODY]


def test_monitor_changes_show_at_the_next_request(xvfb, companion):
    def names():
        return [m["name"] for m in json.loads(harness.get("/health").body)["monitors"]]

    subprocess.run(["xrandr", "--setmonitor", "EXTRA", "640/100x480/100+0+0", "none"], env=xvfb.env(), check=True)
    try:
        assert names() == ["LEFT", "RIGHT", "EXTRA"]
    finally:
        subprocess.run(["xrandr", "--delmonitor", "EXTRA"], env=xvfb.env(), check=True)
    assert names() == ["LEFT", "RIGHT"]


def test_port_taken_logs_and_exits_one(xvfb):
    blocker = socket.socket()
    blocker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    harness.wait_port_free(harness.HELPER_PORT)
    blocker.bind(("127.0.0.1", harness.HELPER_PORT))
    blocker.listen()
    try:
        proc = harness.subprocess.Popen([harness.BIN, "-url", "http://127.0.0.1:8085", "-no-browser"],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=xvfb.env())
        out, err = proc.communicate(timeout=10)
    finally:
        blocker.close()
    assert proc.returncode == 1
    # The whole banner, then the failure: no farewell.
    harness.assert_whole_log(out, err, harness.banner(),
                             ["Helper server failed: listen tcp 127.0.0.1:8086: bind: address already in use"])
