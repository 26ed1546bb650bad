"""Messages a hostile page or local process can send on /ws, against the real
program on a two-monitor Xvfb: huge wheel amounts, huge and deeply nested
messages, NUL bytes, lone surrogate escapes, control characters in close
reasons, and held input released through several connections."""

import json
import os
import re
import socket
import struct
import subprocess
import threading
import time

import pytest

import harness
from harness import CONNECTED, EOF_CLOSE, FAREWELL, banner, permission, remote, selected

XK_SHIFT_L = 0xFFE1
ALLOWED_FALSE = b'{"type":"set-remote-allowed","allowed":false}'
MiB = 1024 * 1024
CLOSED_BY_PAGE = "Helper client disconnected: websocket: close 1005 (no status)"


def quick_frame(payload, opcode=0x1):
    """A masked frame with the zero key: the payload goes out as it is, so
    megabytes need no masking in Python."""
    n = len(payload)
    if n < 126:
        head = struct.pack("!BB", 0x80 | opcode, 0x80 | n)
    elif n <= 0xFFFF:
        head = struct.pack("!BBH", 0x80 | opcode, 0x80 | 126, n)
    else:
        head = struct.pack("!BBQ", 0x80 | opcode, 0x80 | 127, n)
    return head + b"\0\0\0\0" + payload


def sync(ws, allowed=True):
    """A reply proves every earlier message on this connection was handled, and
    that none of them was answered."""
    harness.set_remote_allowed(ws, allowed)


def wheel_presses(xvfb, send):
    """Button numbers of the presses that reach the root window while send() runs.
    Clicks of button 9 before and after mark when xev listens and when
    everything sent has arrived, so no pause decides what is seen."""
    xev = subprocess.Popen(["xev", "-root", "-event", "button"], env=xvfb.env(), stdout=subprocess.PIPE, text=True)
    presses = []
    seen = threading.Condition()

    def read():
        block = ""
        for line in xev.stdout:
            block += line
            if not line.strip():
                found = re.search(r"ButtonPress event.*?button (\d+)", block, re.S)
                if found:
                    with seen:
                        presses.append(found.group(1))
                        seen.notify_all()
                block = ""
    reader = threading.Thread(target=read, daemon=True)
    reader.start()

    def mark():
        count = presses.count("9")
        deadline = time.monotonic() + 20
        while True:
            subprocess.run(["xdotool", "click", "9"], env=xvfb.env(), check=True)
            with seen:
                if seen.wait_for(lambda: presses.count("9") > count, timeout=0.5):
                    return
            assert time.monotonic() < deadline, "xev never saw a marker click"
    try:
        mark()
        send()
        mark()
    finally:
        xev.terminate()
        xev.communicate(timeout=5)
        reader.join(timeout=5)
    with seen:
        return [button for button in presses if button != "9"]


def test_a_huge_wheel_amount_is_a_few_clicks_and_health_stays_quick(companion, xvfb):
    ws = harness.WebSocket()
    try:
        def one_each_way():
            remote(ws, action="scroll", deltaY=1e12)
            remote(ws, action="scroll", deltaY=-1e12)
            sync(ws)
        assert wheel_presses(xvfb, one_each_way) == ["5"] * 10 + ["4"] * 10

        # One connection streams huge scrolls; /health still answers at once.
        blob = quick_frame(b'{"type":"remote-input","action":"scroll","deltaY":1e12}') * 500
        done = threading.Event()

        def stream():
            for _ in range(6):
                ws.sock.sendall(blob)
            sync(ws)
            done.set()
        sender = threading.Thread(target=stream)
        sender.start()
        times = []
        while not done.is_set():
            start = time.monotonic()
            assert harness.get("/health").status == 200
            times.append(time.monotonic() - start)
        sender.join()
        assert times and max(times) < 1.0, times
    finally:
        ws.close()
    companion.expected_log = [CONNECTED, permission(True), permission(True), EOF_CLOSE]


SHAPES = {
    "ten million [ as the message": b"[" * 10_000_000,
    "47 MB of nested arrays in a member": b'{"z":' + b"[" * 23_500_000 + b"]" * 23_500_000 + b"}",
    "a 47 MB string in a member": b'{"type":"x","z":"' + b"x" * 47_000_000 + b'"}',
    "a 47 MB number in a member": b'{"z":0.' + b"1" * 47_000_000 + b"}",
}


@pytest.mark.parametrize("shape", SHAPES)
def test_one_huge_message_costs_about_twice_its_size(xvfb, shape):
    payload = SHAPES[shape]
    proc = harness.Companion(env=xvfb.env())
    try:
        proc.wait_ready()
        ws = harness.WebSocket()
        sync(ws)
        before = harness.status_kib(proc.proc.pid, "VmRSS")
        start = time.monotonic()
        ws.sock.sendall(quick_frame(payload) + quick_frame(ALLOWED_FALSE))
        fin, opcode, reply, _ = ws.recv_frame()
        elapsed = time.monotonic() - start
        assert reply == b'{"allowed":false,"type":"remote-allowed-updated"}\n'
        peak = harness.status_kib(proc.proc.pid, "VmHWM")
        assert (peak - before) * 1024 <= 2 * len(payload) + 32 * MiB, (peak, before)
        assert elapsed < 30, elapsed
        ws.close()
        # Skipped without a word: only the two permission lines.
        proc.expect_run(banner() + FAREWELL, [CONNECTED, permission(True), permission(False), EOF_CLOSE])
    finally:
        proc.stop()


def test_a_nul_byte_makes_a_message_malformed(companion):
    ws = harness.WebSocket()
    try:
        for payload in (ALLOWED_FALSE + b"\0", ALLOWED_FALSE + b"\0" + ALLOWED_FALSE, b"\0" + ALLOWED_FALSE):
            ws.send(0x1, payload)
            ws.send(0x2, payload)
        sync(ws)
        assert json.loads(harness.get("/health").body)["remote_allowed"] is True
    finally:
        ws.close()
    companion.expected_log = [CONNECTED, permission(True), EOF_CLOSE]


def test_an_escaped_lone_surrogate_is_well_formed(companion):
    ws = harness.WebSocket()
    try:
        for z in ('"\\ud800"', '"\\udfff\\ud800x"', '{"\\ud83d":["\\ude80"]}'):
            reply = ws.request('{"type":"set-remote-allowed","allowed":false,"z":%s}' % z)
            assert reply == b'{"allowed":false,"type":"remote-allowed-updated"}\n'
            sync(ws)
    finally:
        ws.close()
    companion.expected_log = [CONNECTED, *[permission(False), permission(True)] * 3, EOF_CLOSE]


def test_peer_text_in_the_log_is_inert(companion):
    cases = [
        ("a\nb\x1b[31mc\r", r"a\x0ab\x1b[31mc\x0d"),
        ("\x7f\u009b2J\u0085", r"\x7f\u009b2J\u0085"),
        ("sampai jumpa \U0001F44B \u00e9 \\n", "sampai jumpa \U0001F44B \u00e9 \\n"),
    ]
    for reason, logged in cases:
        ws = harness.WebSocket()
        ws.send(0x8, struct.pack("!H", 1000) + reason.encode())
        fin, opcode, payload, _ = ws.recv_frame()
        assert (opcode, payload) == (0x8, struct.pack("!H", 1000))
        ws.close()
        companion.wait_log("Helper client disconnected: websocket: close 1000 (normal): " + logged)
    raw = companion.stderr
    assert b"\x1b" not in raw and b"\r" not in raw and "\u009b".encode() not in raw
    # One line per connection: connected, disconnected.
    companion.expected_log = [line for _, logged in cases
                              for line in (CONNECTED, "Helper client disconnected: websocket: close 1000 (normal): "
                                           + logged)]


def test_held_input_follows_what_the_desktop_was_told(companion, xvfb, x):
    def xdotool(*args):
        subprocess.run(["xdotool", *args], env=xvfb.env(), check=True)

    def drop(ws):
        ws.close()
        companion.wait_for(lambda c: c.stderr.count(b"Helper client disconnected") == drop.count + 1,
                           what="disconnected line")
        drop.count += 1
    drop.count = 0

    # A click releases the button that a mousedown pressed: the user's own
    # press that follows is not this connection's to release.
    a = harness.WebSocket()
    remote(a, action="mousedown")
    remote(a, action="click")
    sync(a)
    xdotool("mousedown", "1")
    drop(a)
    time.sleep(0.3)
    assert x.pointer()[2] & x.BUTTON1
    xdotool("mouseup", "1")

    # Released and pressed again through another connection: that one holds it.
    a, b = harness.WebSocket(), harness.WebSocket()
    remote(a, action="keydown", vk=16)
    remote(a, action="mousedown", button="right")
    sync(a)
    remote(b, action="keyup", vk=16)
    remote(b, action="keydown", vk=16)
    remote(b, action="mouseup", button="right")
    sync(b)
    drop(a)
    time.sleep(0.3)
    assert x.keycode(XK_SHIFT_L) in x.keys_down()
    assert x.pointer()[2] & 0x700 == 0
    # Released at b's end, although remote control is off by then.
    sync(b, allowed=False)
    drop(b)
    assert x.wait_for(lambda s: s.keycode(XK_SHIFT_L) not in s.keys_down())
    companion.expected_log = [CONNECTED, permission(True), EOF_CLOSE,
                              CONNECTED, CONNECTED, permission(True), permission(True), EOF_CLOSE,
                              permission(False), EOF_CLOSE]


def test_ten_million_brackets_from_a_page(xvfb):
    """A page of the allowed origin in a real browser sends '['.repeat(1e7);
    the message is skipped and the page's next message is answered."""
    from test_demo_browser import Browser

    server = harness.PageServer(8085, b"<!doctype html><title>page</title>")
    proc = harness.Companion(args=("-url", "http://localhost:8085", "-no-browser"), env=xvfb.env())
    browser = None
    try:
        proc.wait_ready()
        before = harness.status_kib(proc.proc.pid, "VmRSS")
        browser = Browser()
        browser.run("await page.goto('http://localhost:8085/');")
        reply = browser.run("""
            return await page.evaluate(() => new Promise((resolve, reject) => {
              const ws = new WebSocket('ws://127.0.0.1:8086/ws');
              ws.onopen = () => {
                ws.send('['.repeat(10_000_000));
                ws.send(JSON.stringify({type: 'set-remote-allowed', allowed: false}));
              };
              ws.onmessage = (event) => { resolve(event.data); ws.close(); };
              ws.onerror = () => reject(new Error('websocket failed'));
            }));""")
        assert reply == '{"allowed":false,"type":"remote-allowed-updated"}\n'
        peak = harness.status_kib(proc.proc.pid, "VmHWM")
        assert (peak - before) * 1024 <= 2 * 10_000_000 + 32 * MiB, (peak, before)
        browser.close()
        browser = None
        proc.expect_run(banner() + FAREWELL, [CONNECTED, permission(False), CLOSED_BY_PAGE])
    finally:
        if browser:
            browser.close()
        proc.stop()
        server.stop()


def test_long_messages_in_many_frames_arrive_whole(companion):
    ws = harness.WebSocket()
    try:
        pad = bytes(range(32, 127)) * 40_000  # 3.8 MB, no quote or backslash
        pad = pad.replace(b'"', b"").replace(b"\\", b"")
        message = b'{"z":"' + pad + b'","type":"select-monitor","monitor_index":1}'
        ws.sock.sendall(quick_frame(message))
        assert b'"index":1' in ws.recv_frame()[2]
        # The same in frames of 1 to 70,000 bytes.
        frames, pos, size = [], 0, 1
        while pos < len(message):
            piece = message[pos:pos + size]
            opcode = 0x1 if pos == 0 else 0x0
            pos += len(piece)
            fin = 0x80 if pos == len(message) else 0
            n = len(piece)
            head = (struct.pack("!BB", fin | opcode, 0x80 | n) if n < 126 else
                    struct.pack("!BBH", fin | opcode, 0x80 | 126, n) if n <= 0xFFFF else
                    struct.pack("!BBQ", fin | opcode, 0x80 | 127, n))
            frames.append(head + b"\0\0\0\0" + piece)
            size = size * 3 % 70_001 or 1
        ws.sock.sendall(b"".join(frames))
        assert b'"index":1' in ws.recv_frame()[2]
    finally:
        ws.close()
    companion.expected_log = [CONNECTED, selected("RIGHT", 1280, 1024), selected("RIGHT", 1280, 1024), EOF_CLOSE]
