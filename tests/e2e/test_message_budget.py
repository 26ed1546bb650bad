"""WebSocket messages count in the memory that peers may make the companion
hold: one that cannot fit is refused with 1009 before memory grows, and the
service goes on."""

import os
import re
import struct
import threading

import pytest

import harness

MIB = 1 << 20
# Unfinished heads, unread replies and messages being read together, the companion's default.
BUDGET_MIB = 128
# The process itself, thread stacks, read buffers: what the budget does not cover.
SLACK_MIB = 48
REFUSED = "Helper client disconnected: websocket: read limit exceeded"
CHUNK = b"\0" * MIB


def head(opcode, length, fin=True):
    """A masked frame header with the zero key: the payload goes as it is."""
    first = (0x80 if fin else 0) | opcode
    if length < 126:
        out = struct.pack("!BB", first, 0x80 | length)
    elif length <= 0xFFFF:
        out = struct.pack("!BBH", first, 0x80 | 126, length)
    else:
        out = struct.pack("!BBQ", first, 0x80 | 127, length)
    return out + b"\0\0\0\0"


def channel():
    return harness.WebSocket(timeout=30)


def send_until_refused(ws, pieces, total_mib):
    """Sends pieces (each a whole number of MiB of payload, after their headers)
    until the companion stops taking them; returns the MiB sent."""
    sent = 0
    try:
        for piece in pieces:
            ws.sock.sendall(piece)
            sent += 1
            if sent >= total_mib:
                break
    except (BrokenPipeError, ConnectionResetError):
        pass
    return sent


def close_code(ws):
    """The code of the close frame the companion sent, or None when the
    connection was reset before it could be read."""
    try:
        fin, opcode, payload, _ = ws.recv_frame()
    except (ConnectionResetError, EOFError):
        return None
    assert (fin, opcode) == (True, 0x8)
    return struct.unpack("!H", payload[:2])[0]


@pytest.fixture
def companion():
    env = {k: v for k, v in os.environ.items() if k != "DISPLAY"}
    proc = harness.Companion(env=env)
    proc.wait_ready()
    yield proc
    proc.stop()


def assert_serves(companion):
    response = harness.get("/health")
    assert response.status == 200 and response.body.startswith(b'{"app":"ziredo-vuvo-durevuruz"')
    assert companion.proc.poll() is None


def test_a_frame_announcing_3_gib_is_refused_before_its_payload(companion):
    pid = companion.proc.pid
    before = harness.status_kib(pid, "VmRSS")
    ws = channel()
    ws.sock.sendall(head(0x2, 3 << 30))
    # Refused on its header alone: the close comes before any payload is sent.
    assert close_code(ws) == 1009
    assert harness.peer_closed(ws.sock)
    ws.close()
    companion.wait_log(REFUSED)
    growth_mib = (harness.status_kib(pid, "VmHWM") - before) / 1024
    assert growth_mib < SLACK_MIB, growth_mib
    assert_serves(companion)
    assert companion.log_lines() == [harness.NO_DESKTOP, harness.CONNECTED, REFUSED]


def test_3_gib_in_fragments_stops_at_the_budget(companion):
    pid = companion.proc.pid
    before = harness.status_kib(pid, "VmRSS")
    ws = channel()
    fragments = (head(0x2 if i == 0 else 0x0, MIB, fin=False) + CHUNK for i in range(3 * 1024))
    sent = send_until_refused(ws, fragments, 3 * 1024)
    assert close_code(ws) in (1009, None)
    ws.close()
    companion.wait_log(REFUSED)
    growth_mib = (harness.status_kib(pid, "VmHWM") - before) / 1024
    print(f"sent {sent} MiB, RSS before {before / 1024:.1f} MiB, peak growth {growth_mib:.1f} MiB")
    assert sent < 3 * 1024
    assert growth_mib < BUDGET_MIB + SLACK_MIB, growth_mib
    assert_serves(companion)
    assert companion.log_lines() == [harness.NO_DESKTOP, harness.CONNECTED, REFUSED]


def test_sixteen_messages_of_128_mib_share_the_budget_and_are_refused(companion):
    pid = companion.proc.pid
    before = harness.status_kib(pid, "VmRSS")
    channels = [channel() for _ in range(16)]
    outcomes = [None] * 16

    def send(i):
        ws = channels[i]
        pieces = [head(0x1, 128 * MIB)] + [CHUNK] * 128
        sent = send_until_refused(ws, pieces, len(pieces))
        outcomes[i] = (sent, close_code(ws))

    threads = [threading.Thread(target=send, args=(i,)) for i in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    for ws in channels:
        ws.close()
    companion.wait_for(lambda c: c.stderr.count(REFUSED.encode()) == 16, 30, "16 refusals")
    growth_mib = (harness.status_kib(pid, "VmHWM") - before) / 1024
    print(f"outcomes {outcomes}, RSS before {before / 1024:.1f} MiB, peak growth {growth_mib:.1f} MiB")
    assert growth_mib < BUDGET_MIB + SLACK_MIB, growth_mib
    # Those whose close frame could be read before the connection ended saw 1009.
    assert all(code in (1009, None) for _, code in outcomes), outcomes
    assert any(code == 1009 for _, code in outcomes), outcomes
    assert_serves(companion)
    assert companion.log_lines() == [harness.NO_DESKTOP] + [harness.CONNECTED] * 16 + [REFUSED] * 16


def pending(ws, size):
    """A message of `size` bytes announced and all but its last byte sent:
    the companion holds it, waiting for the rest."""
    ws.sock.sendall(head(0x2, size) + b"\0" * (size - 1))


def test_with_the_budget_full_of_pending_messages_newcomers_are_served(companion):
    """127 channels each hold a message of 1 MiB less a byte, 13 more one of
    64 KiB less a byte: together past the budget. Health requests and a new
    channel of the web client are served; older holders go instead, each
    said as closed to make room, or refused at the budget."""
    holders = []
    for size, count in ((MIB, 127), (64 * 1024, 13)):
        for _ in range(count):
            ws = channel()
            try:
                pending(ws, size)
            except (BrokenPipeError, ConnectionResetError):
                pass
            holders.append(ws)
    # Every holder's bytes arrived and were counted, or the holder is gone.
    companion.wait_for(lambda c: c.stderr.count(b"connected to helper!") == len(holders), 30, "every holder")
    for _ in range(5):
        assert_serves(companion)
    web = harness.WebSocket(origin="http://127.0.0.1:8085", timeout=30)
    assert web.request('{"type":"set-remote-allowed","allowed":true}') == \
        b'{"allowed":true,"type":"remote-allowed-updated"}\n'
    web.close()
    for ws in holders:
        ws.close()
    companion.wait_for(lambda c: c.stderr.count(b"Helper client disconnected") == len(holders) + 1, 30,
                       "every disconnection")
    made_room = re.compile(r"Helper client disconnected: read tcp 127\.0\.0\.1:8086->127\.0\.0\.1:\d+: "
                           r"connection closed by the helper to make room for other connections")
    lines = companion.log_lines()
    assert lines[0] == harness.NO_DESKTOP
    lines = lines[1:]
    assert lines.count(harness.CONNECTED) == len(holders) + 1
    assert lines.count(harness.permission(True)) == 1
    rest = [line for line in lines if line not in (harness.CONNECTED, harness.permission(True))]
    assert len(rest) == len(holders) + 1
    assert all(line in (REFUSED, harness.EOF_CLOSE) or made_room.fullmatch(line) for line in rest), set(rest)
    assert any(made_room.fullmatch(line) for line in rest), set(rest)
