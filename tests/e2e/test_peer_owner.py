"""Only this user's programs (and root's) reach the helper: a program of
another user is closed before a byte is read or written, even one that sends
its whole attack blindly and does not wait for a reply."""

import ast
import re
import subprocess
import sys
import time

import pytest

import harness

NOBODY, OTHER = 65534, 65533

# A peer that opens the control channel and moves the pointer to the middle of
# the primary monitor, printing the status line it got (empty when closed
# unanswered); or, blind, sends the upgrade request and closes at once.
PEER = r"""
import os, socket, struct, sys
mode, count = sys.argv[1], int(sys.argv[2])

def frame(text):
    payload, key = text.encode(), os.urandom(4)
    return (struct.pack("!BB", 0x81, 0x80 | len(payload)) + key +
            bytes(b ^ key[i % 4] for i, b in enumerate(payload)))

upgrade = (b"GET /ws HTTP/1.1\r\nHost: 127.0.0.1:8086\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
moves = (frame('{"type":"set-remote-allowed","allowed":true}') +
         frame('{"type":"select-monitor","monitor_index":0}') +
         frame('{"type":"remote-input","action":"mousemove","x":0.5,"y":0.5}'))
for _ in range(count):
    s = socket.create_connection(("127.0.0.1", 8086), 5)
    s.sendall(upgrade)
    if mode == "close":
        s.close()
        continue
    s.settimeout(5)
    head = b""
    try:
        while b"\r\n\r\n" not in head:
            chunk = s.recv(65536)
            if not chunk:
                break
            head += chunk
        if head:
            s.sendall(moves)
            s.recv(65536)
    except ConnectionResetError:
        pass
    print(repr(head.split(b"\r\n")[0]), flush=True)
    s.close()
"""

MIDDLE = (960, 540)
CORNER = (10, 10)


def run_peer(uid, mode="read", count=1):
    """The peer as the given user; returns what each of its connections got."""
    command = [sys.executable, "-c", PEER, mode, str(count)]
    if uid != 0:
        command = ["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups", *command]
    out = subprocess.run(command, capture_output=True, text=True, timeout=60, check=True).stdout
    return [ast.literal_eval(line) for line in out.splitlines()]


def park_pointer(xvfb):
    subprocess.run(["xdotool", "mousemove", *map(str, CORNER)], env=xvfb.env(), check=True)
    x = harness.XState(xvfb.display)
    try:
        assert x.wait_for(lambda s: s.pointer()[:2] == CORNER)
    finally:
        x.close()


def refusal_counts(companion):
    counts = []
    for line in companion.log_lines():
        m = re.fullmatch(r"http: refused (?:(\d+) connection\(s\) made by another user's programs"
                         r"(?: and (\d+) whose owner could not be read)?"
                         r"|(\d+) connection\(s\) whose owner could not be read)", line)
        if m:
            counts.append(sum(int(n) for n in m.groups() if n))
        else:
            assert "refused" not in line, line
    return counts


@pytest.fixture(params=[0, NOBODY], ids=["companion-as-root", "companion-as-nobody"])
def owned_companion(request, xvfb):
    uid = request.param
    command = None
    if uid != 0:
        command = ["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups", harness.BIN,
                   "-url", "http://127.0.0.1:8085", "-no-browser"]
    proc = harness.Companion(env=xvfb.env(HOME="/"), command=command)
    proc.wait_ready()
    proc.uid = uid
    yield proc
    if not proc.checked:
        proc.expect_run(harness.banner() + harness.FAREWELL, proc.expected_log)


def test_only_the_companions_user_and_root_are_served(owned_companion, xvfb):
    rows = {0: [(0, True), (NOBODY, False)],
            NOBODY: [(OTHER, False), (0, True), (NOBODY, True)]}[owned_companion.uid]
    for uid, served in rows:
        park_pointer(xvfb)
        started = time.monotonic()
        (reply,) = run_peer(uid)
        x = harness.XState(xvfb.display)
        if served:
            assert reply.startswith(b"HTTP/1.1 101 "), (uid, reply)
            assert x.wait_for(lambda s: s.pointer()[:2] == MIDDLE), uid
        else:
            # Closed unanswered, at once, and nothing it sent was acted on.
            assert reply == b"", (uid, reply)
            assert time.monotonic() - started < 3
            time.sleep(0.3)
            assert x.pointer()[:2] == CORNER, uid
        x.close()
    owned_companion.wait_for(lambda c: refusal_counts(c) == [1], what="one refusal line")
    # A served peer: its channel, its three messages (the move leaves no line), its end.
    served_run = [harness.CONNECTED, harness.permission(True), harness.selected("LEFT", 1920, 1080),
                  re.compile("Helper client disconnected: .+")]
    refused = "http: refused 1 connection(s) made by another user's programs"
    owned_companion.expected_log = {0: served_run + [refused],
                                    NOBODY: [refused] + served_run + served_run}[owned_companion.uid]


def test_a_burst_of_refusals_is_one_line_with_its_count(companion, xvfb):
    park_pointer(xvfb)
    # Blind peers are refused too; one already gone when the helper looks is
    # closed without being counted.
    assert run_peer(NOBODY, mode="close", count=20) == []
    assert run_peer(NOBODY, count=20) == [b""] * 20
    companion.wait_for(lambda c: refusal_counts(c) == [1], what="the first refusal line")
    time.sleep(1.2)
    x = harness.XState(xvfb.display)
    assert x.pointer()[:2] == CORNER
    x.close()
    assert refusal_counts(companion) == [1]
    # The next connection after the second tells the rest; this user's is served.
    assert harness.get("/health").status == 200
    companion.wait_for(lambda c: len(refusal_counts(c)) == 2, what="the rest of the burst")
    assert 19 <= refusal_counts(companion)[1] <= 39
    # Which blind peers are still there when their owner is read is up to timing.
    companion.expected_log = None
