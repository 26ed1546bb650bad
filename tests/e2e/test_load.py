"""Heavy and hostile use, end to end: many clients at once, churn, garbage."""

import asyncio
import json
import os
import resource
import socket
import struct
import time

import pytest

import harness

FIRST = (b'{"monitor":{"index":0,"name":"LEFT","left":0,"top":0,"width":1920,"height":1080,'
         b'"is_primary":true},"type":"monitor-selected"}\n')
SECOND = (b'{"monitor":{"index":1,"name":"RIGHT","left":1920,"top":0,"width":1280,"height":1024,'
          b'"is_primary":false},"type":"monitor-selected"}\n')


def raise_fd_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 8192), hard))


@pytest.fixture
def roomy_companion(xvfb):
    """The companion under the usual 1024 descriptor limit, the test with room
    for its own thousand client sockets."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(1024, hard), hard))
    proc = harness.Companion(env=xvfb.env())
    proc.wait_ready()
    raise_fd_limit()
    yield proc
    if not proc.checked:
        proc.expect_run(harness.banner() + harness.FAREWELL, proc.expected_log, ordered=False)


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))


def masked(text):
    data = text.encode()
    key = os.urandom(4)
    return (struct.pack("!BB", 0x81, 0x80 | len(data)) + key +
            bytes(b ^ key[i % 4] for i, b in enumerate(data)))


async def ws_client(index, results):
    reader, writer = await asyncio.open_connection("127.0.0.1", harness.HELPER_PORT)
    writer.write(harness.upgrade_request())
    head = await reader.readuntil(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 101 ")
    writer.write(masked('{"type":"select-monitor","monitor_index":%d}' % (index % 2)))
    await writer.drain()
    b0, b1 = await reader.readexactly(2)
    length = b1 & 0x7F
    if length == 126:
        length = struct.unpack("!H", await reader.readexactly(2))[0]
    payload = await reader.readexactly(length)
    results.append((index % 2, payload))
    return writer


async def health_hammer(stop, bodies):
    reader, writer = await asyncio.open_connection("127.0.0.1", harness.HELPER_PORT)
    while not stop.is_set():
        writer.write(b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n")
        head = await reader.readuntil(b"\r\n\r\n")
        length = int(next(l.split(b":")[1] for l in head.split(b"\r\n") if l.lower().startswith(b"content-length")))
        bodies.append(await reader.readexactly(length))
    writer.close()


def test_thousand_websockets_select_while_health_is_hammered(roomy_companion):
    async def scenario():
        stop = asyncio.Event()
        bodies = []
        hammers = [asyncio.create_task(health_hammer(stop, bodies)) for _ in range(4)]
        results = []
        writers = []
        for batch in range(10):
            writers += await asyncio.gather(*(ws_client(batch * 100 + i, results) for i in range(100)))
        stop.set()
        await asyncio.gather(*hammers)
        for w in writers:
            w.close()
        return results, bodies

    results, bodies = asyncio.run(asyncio.wait_for(scenario(), 120))
    assert len(results) == 1000
    first = harness.get("/health").body
    for index, payload in results:
        assert payload == (SECOND if index == 1 else FIRST)
    # Every reply has its own complete enumeration, however many ran at once.
    assert bodies and all(b == first for b in bodies)
    assert json.loads(first)["monitors"] is not None
    roomy_companion.wait_for(lambda c: c.stderr.count(b"Helper client disconnected") == 1000, 60,
                             "1000 disconnect lines")
    roomy_companion.expected_log = ([harness.CONNECTED] * 1000 + [harness.selected("LEFT", 1920, 1080),
                                                                  harness.selected("RIGHT", 1280, 1024)] * 500
                                    + [harness.EOF_CLOSE] * 1000)


def test_connect_close_cycles_do_not_grow_memory(roomy_companion):
    pid = roomy_companion.proc.pid

    def cycles(n):
        for i in range(n):
            s = socket.create_connection(("127.0.0.1", harness.HELPER_PORT))
            if i % 3 == 0:
                s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n")
                s.recv(65536)
            elif i % 3 == 1:
                s.sendall(harness.upgrade_request())
                s.recv(4096)
            s.close()

    cycles(2000)  # warm up allocator arenas and thread stacks
    time.sleep(1)
    before = rss_kib(pid)
    cycles(10000)
    time.sleep(1)
    after = rss_kib(pid)
    assert after - before < 1024, (before, after)
    assert harness.get("/health").status == 200
    # The closes without a request are this user's own: nothing to say of them.
    roomy_companion.expected_log = [harness.CONNECTED] * 4000 + [harness.EOF_CLOSE] * 4000


@pytest.mark.parametrize("garbage", [
    os.urandom(4096),
    b"\x00" * 100,
    b"GET /health HTTP/9.9\r\n\r\n",
    b"GET\r\n\r\n",
    b"\r\n\r\n\r\n",
    b"GET /health HTTP/1.1\r\nContent-Length: -1\r\n\r\n",
    b"GET /health HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
])
def test_garbage_instead_of_http_leaves_the_service_up(companion, garbage):
    with harness.connect() as s:
        try:
            s.sendall(garbage)
            s.shutdown(socket.SHUT_WR)
            s.settimeout(5)
            while s.recv(65536):
                pass
        except (ConnectionResetError, BrokenPipeError):
            pass
    assert harness.get("/health").status == 200


def test_accept_failures_are_waited_out(xvfb):
    def few_descriptors():
        resource.setrlimit(resource.RLIMIT_NOFILE, (24, 24))

    proc = harness.Companion(env=xvfb.env(), preexec_fn=few_descriptors)
    try:
        proc.wait_ready()
        idle = []
        for _ in range(30):
            idle.append(harness.connect())
        proc.wait_log("http: Accept error: accept tcp 127.0.0.1:8086: too many open files; retrying in 5ms")
        for s in idle:
            s.close()
        assert harness.get("/health").status == 200
        assert proc.proc.poll() is None
    finally:
        proc.stop()
