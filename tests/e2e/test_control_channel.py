"""The WebSocket control channel end to end, byte for byte."""

import asyncio
import json
import time

import pytest

import harness
from harness import CONNECTED, EOF_CLOSE, permission, selected

SECOND = (b'{"monitor":{"index":1,"name":"RIGHT","left":1920,"top":0,"width":1280,"height":1024,'
          b'"is_primary":false},"type":"monitor-selected"}\n')
FIRST = (b'{"monitor":{"index":0,"name":"LEFT","left":0,"top":0,"width":1920,"height":1080,'
         b'"is_primary":true},"type":"monitor-selected"}\n')
NOT_WS = "websocket: the client is not using the websocket protocol: "


@pytest.mark.parametrize("request_kw,status,reason", [
    ({"connection": None, "upgrade": None, "key": None, "version": None}, 400,
     NOT_WS + "'upgrade' token not found in 'Connection' header"),
    ({"upgrade": "h2c"}, 400, NOT_WS + "'websocket' token not found in 'Upgrade' header"),
    ({"method": "POST"}, 405, NOT_WS + "request method is not GET"),
    ({"version": "8"}, 400, "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header"),
    ({"origin": "http://evil.example:8085", "key": None}, 403,
     "websocket: request origin not allowed by Upgrader.CheckOrigin"),
    ({"origin": "null"}, 403, "websocket: request origin not allowed by Upgrader.CheckOrigin"),
    ({"key": "c2hvcnQ="}, 400, "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header must be "
                               "Base64 encoded value of 16-byte in length"),
])
def test_handshake_failures(companion, request_kw, status, reason):
    texts = {400: b"Bad Request\n", 403: b"Forbidden\n", 405: b"Method Not Allowed\n"}
    with harness.connect() as s:
        s.sendall(harness.upgrade_request(**request_kw))
        r, rest = harness.read_response(s)
        assert r.status == status
        assert r.body == texts[status]
        assert r.header("Content-Type") == "text/plain; charset=utf-8"
        assert r.header("X-Content-Type-Options") == "nosniff"
        assert r.header("Sec-Websocket-Version") == "13"
        # The connection goes on as plain HTTP.
        s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n")
        r, _ = harness.read_response(s, buffer=rest)
        assert r.status == 200
    companion.expected_log = ["WebSocket upgrade failed: " + reason]


@pytest.mark.parametrize("origin", [None, "http://127.0.0.1:8085", "HTTP://127.0.0.1:8085"])
def test_handshake_reply_is_exactly_four_lines(companion, origin):
    with harness.connect() as s:
        s.sendall(harness.upgrade_request(
            origin=origin, extra=["Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits",
                                  "Sec-WebSocket-Protocol: chat"]))
        head = b""
        while b"\r\n\r\n" not in head:
            head += s.recv(4096)
        assert head == (b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        b"Sec-WebSocket-Accept: " + harness.WS_ACCEPT.encode() + b"\r\n\r\n")
    companion.expected_log = [CONNECTED, EOF_CLOSE]


def test_data_before_handshake_completes_closes_without_reply(companion):
    with harness.connect() as s:
        s.sendall(harness.upgrade_request() + harness.frame(0x1, "early"))
        assert s.recv(4096) == b""
    companion.expected_log = ["WebSocket upgrade failed: websocket: client sent data before handshake is complete"]


def test_messages_replies_and_permission(companion):
    ws = harness.WebSocket()
    other = harness.WebSocket()
    try:
        assert ws.request('{"type":"select-monitor","monitor_index":1}') == SECOND
        # Binary messages act the same.
        ws.send(0x2, '{"type":"select-monitor","monitor_index":0.7}')
        assert ws.recv_frame()[:3] == (True, 0x1, FIRST)
        # Fragmented with a ping in between.
        ws.send(0x1, '{"type":"select-mon', fin=False)
        ws.send(0x9, b"are you there")
        ws.send(0x0, 'itor","monitor_index":1}')
        assert ws.recv_frame()[:3] == (True, 0xA, b"are you there")
        assert ws.recv_frame()[2] == SECOND
        # Ignored: no reply, the connection stays.
        for ignored in ['{"type":"Select-monitor","monitor_index":0}', '{"type":1}', "[1]", "not json",
                        '{"type":"select-monitor","monitor_index":1e400}',
                        '{"type":"select-monitor","monitor_index":2}', '{"type":"nope"}']:
            ws.send_text(ignored)
        assert ws.request('{"type":"set-remote-allowed","allowed":false}') == \
            b'{"allowed":false,"type":"remote-allowed-updated"}\n'
        assert json.loads(harness.get("/health").body)["remote_allowed"] is False
        assert other.request('{"type":"set-remote-allowed","allowed":"true"}') == \
            b'{"allowed":false,"type":"remote-allowed-updated"}\n'
        assert other.request('{"type":"set-remote-allowed","allowed":true}') == \
            b'{"allowed":true,"type":"remote-allowed-updated"}\n'
        assert json.loads(harness.get("/health").body)["remote_allowed"] is True
    finally:
        ws.close()
        other.close()
    companion.expected_log = [CONNECTED, CONNECTED, selected("RIGHT", 1280, 1024), selected("LEFT", 1920, 1080),
                              selected("RIGHT", 1280, 1024), permission(False), permission(False), permission(True),
                              EOF_CLOSE, EOF_CLOSE]


@pytest.mark.parametrize("send,answer,log", [
    (harness.frame(0x8, b"\x03\xe9"), b"\x88\x02\x03\xe9", "websocket: close 1001 (going away)"),
    (harness.frame(0x8, b"\x03\xe8bye"), b"\x88\x02\x03\xe8", "websocket: close 1000 (normal): bye"),
    (harness.frame(0x8, b""), b"\x88\x00", "websocket: close 1005 (no status)"),
    (harness.frame(0x1, b"hi", mask=False), b"\x88\x0a\x03\xeabad MASK", "websocket: bad MASK"),
    (harness.frame(0x8, b"\x03\xed"), b"\x88\x15\x03\xeabad close code 1005", "websocket: bad close code 1005"),
])
def test_close_answers_and_disconnect_lines(companion, send, answer, log):
    ws = harness.WebSocket()
    ws.sock.sendall(send)
    got = b""
    while len(got) < len(answer):
        chunk = ws.sock.recv(4096)
        assert chunk, got
        got += chunk
    assert got == answer
    assert harness.peer_closed(ws.sock)
    companion.expected_log = [CONNECTED, "Helper client disconnected: " + log]


def test_tcp_drop_is_abnormal_closure(companion):
    ws = harness.WebSocket()
    ws.sock.sendall(harness.frame(0x1, "partial message")[:6])
    ws.close()
    companion.expected_log = [CONNECTED, EOF_CLOSE]


def test_lying_length_costs_nothing_and_the_service_stays(companion):
    rss_before = rss(companion.proc.pid)
    clients = []
    for _ in range(20):
        ws = harness.WebSocket()
        # A 64-bit length of 2^62 bytes, a mask, then a few bytes and silence.
        ws.sock.sendall(b"\x82\xff" + (1 << 62).to_bytes(8, "big") + b"abcd" + b"x" * 100)
        clients.append(ws)
    time.sleep(0.5)
    assert harness.get("/health").status == 200
    assert rss(companion.proc.pid) - rss_before < 8 * 1024  # KiB: no 4 EiB allocations, no big buffers
    ws = harness.WebSocket()
    assert ws.request('{"type":"select-monitor","monitor_index":1}') == SECOND
    ws.close()
    ws = harness.WebSocket()
    ws.sock.sendall(b"\x82\xff" + (1 << 63).to_bytes(8, "big") + b"abcd")
    assert harness.peer_closed(ws.sock)
    companion.wait_log("Helper client disconnected: websocket: read limit exceeded")
    for c in clients:
        c.close()
    # A frame announced past the byte budget is refused on its header alone.
    companion.expected_log = ([CONNECTED] * 22 + [selected("RIGHT", 1280, 1024)]
                              + ["Helper client disconnected: websocket: read limit exceeded"] * 21 + [EOF_CLOSE])
    companion.log_ordered = False


def rss(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def test_independent_client_library(companion):
    """Python's websockets library as a second, independent peer."""
    import websockets.client

    async def talk():
        async with websockets.client.connect("ws://127.0.0.1:8086/ws", origin="http://127.0.0.1:8085",
                                             compression="deflate") as ws:
            await ws.send('{"type":"select-monitor","monitor_index":1}')
            first = await ws.recv()
            await ws.send('{"type":"set-remote-allowed","allowed":false}')
            second = await ws.recv()
            await ws.send('{"type":"set-remote-allowed","allowed":true}')
            third = await ws.recv()
            pong = await ws.ping(b"x")
            await asyncio.wait_for(pong, 5)
            return first, second, third

    first, second, third = asyncio.run(talk())
    assert first.encode() == SECOND
    assert second == '{"allowed":false,"type":"remote-allowed-updated"}\n'
    assert third == '{"allowed":true,"type":"remote-allowed-updated"}\n'
    companion.expected_log = [CONNECTED, selected("RIGHT", 1280, 1024), permission(False), permission(True),
                              "Helper client disconnected: websocket: close 1000 (normal)"]
