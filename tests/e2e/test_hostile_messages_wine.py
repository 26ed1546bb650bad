"""The hostile control messages of test_hostile_messages.py against the
Windows build under wine: a huge wheel amount is one event, huge messages
cost about twice their size, NUL bytes and lone surrogate escapes follow the
JSON rules, close reasons reach the log inert, and held input is released
exactly."""

import json
import struct
import time

import pytest

import harness
from harness import CONNECTED, EOF_CLOSE, permission
from test_hostile_messages import ALLOWED_FALSE, MiB, quick_frame, remote, sync
from test_wine import Probe, companion, desktop, pytestmark, start, tools  # noqa: F401 (fixtures)


def names(lines):
    return [line.split()[0] for line in lines]


def drop(companion, ws, count):
    ws.close()
    companion.wait_for(lambda c: c.stderr.count(b"Helper client disconnected") == count, timeout=30,
                       what="disconnected line")


def test_huge_wheel_amount_is_one_event_and_held_input_is_released_exactly(desktop, companion):
    probe = Probe(desktop)
    try:
        ws = harness.WebSocket()
        remote(ws, action="scroll", deltaY=1e12)
        assert names(probe.take(1)) == ["wheel"]

        # A click releases what a mousedown pressed: nothing more at the end.
        remote(ws, action="mousedown")
        remote(ws, action="click")
        assert names(probe.take(3)) == ["left-down", "left-down", "left-up"]
        remote(ws, action="keydown", vk=16)
        assert names(probe.take(1)) == ["key-down"]
        other = harness.WebSocket()
        remote(other, action="keyup", vk=16)
        remote(other, action="keydown", vk=16)
        assert probe.take(2) == ["key-up 16 0", "key-down 16 0"]
        drop(companion, ws, 1)
        assert probe.wait(1, 1.0) == []
        # The other connection holds the key, released at its end although
        # remote control is off by then.
        sync(other, allowed=False)
        drop(companion, other, 2)
        assert probe.take(1) == ["key-up 16 0"]
    finally:
        probe.stop()
    companion.expected_log = [CONNECTED, CONNECTED, EOF_CLOSE, permission(False), EOF_CLOSE]


def test_one_huge_message_costs_about_twice_its_size(companion):
    ws = harness.WebSocket()
    try:
        sync(ws)
        for payload in (b"[" * 10_000_000, b'{"z":' + b"[" * 23_500_000 + b"]" * 23_500_000 + b"}"):
            before = harness.status_kib(companion.proc.pid, "VmRSS")
            ws.sock.sendall(quick_frame(payload) + quick_frame(ALLOWED_FALSE))
            assert ws.recv_frame()[2] == b'{"allowed":false,"type":"remote-allowed-updated"}\n'
            peak = harness.status_kib(companion.proc.pid, "VmHWM")
            assert (peak - before) * 1024 <= 2 * len(payload) + 64 * MiB, (peak, before)
    finally:
        ws.close()
    companion.expected_log = [CONNECTED, permission(True), permission(False), permission(False), EOF_CLOSE]


def test_nul_bytes_and_lone_surrogates_follow_the_json_rules(companion):
    ws = harness.WebSocket()
    try:
        for payload in (ALLOWED_FALSE + b"\0", ALLOWED_FALSE + b"\0" + ALLOWED_FALSE):
            ws.send(0x1, payload)
        sync(ws)
        assert json.loads(harness.get("/health").body)["remote_allowed"] is True
        reply = ws.request('{"type":"set-remote-allowed","allowed":false,"z":"\\ud800"}')
        assert reply == b'{"allowed":false,"type":"remote-allowed-updated"}\n'
    finally:
        ws.close()
    companion.expected_log = [CONNECTED, permission(True), permission(False), EOF_CLOSE]


def test_close_reasons_reach_the_log_inert(companion):
    ws = harness.WebSocket()
    ws.send(0x8, struct.pack("!H", 1000) + "a\nb\x1b[31mc\u009b \U0001F44B".encode())
    assert ws.recv_frame()[1] == 0x8
    ws.close()
    companion.wait_log("Helper client disconnected: websocket: close 1000 (normal): "
                       "a\\x0ab\\x1b[31mc\\u009b \U0001F44B", timeout=30)
    assert b"\x1b" not in companion.stderr
    companion.expected_log = [CONNECTED, "Helper client disconnected: websocket: close 1000 (normal): "
                              "a\\x0ab\\x1b[31mc\\u009b \U0001F44B"]
