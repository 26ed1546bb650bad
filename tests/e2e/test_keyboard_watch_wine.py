"""The ESC ESC emergency stop of the Windows build under wine. Keys typed on
the X keyboard reach wine as hardware input, through the window that has the
focus: the input probe's, which also shows that the keys still arrive."""

import json
import subprocess
import time

import harness
from test_wine import Probe, X_OFFSET, companion, desktop, pytestmark, tools, wait_pointer  # noqa: F401
from x_keyboard import STOP_LINE


def remote_allowed():
    return json.loads(harness.get("/health").body)["remote_allowed"]


def stop_lines(companion):
    return [line for line in companion.log_lines() if line == STOP_LINE]


def point_at_probe(desktop):
    # Keys go to the window under the pointer; start where the probe's clicks land.
    subprocess.run(["xdotool", "mousemove", str(-640 + X_OFFSET), "512"], env=desktop.env(), check=True)
    assert wait_pointer(desktop, (-640 + X_OFFSET, 512)) == (-640 + X_OFFSET, 512)


def test_escape_twice_on_the_x_keyboard_stops_remote_control(desktop, companion):
    point_at_probe(desktop)
    probe = Probe(desktop)
    ws = harness.WebSocket()
    try:
        ws.request('{"type":"select-monitor","monitor_index":1}')
        ws.send_text('{"type":"remote-input","action":"mousedown","x":0.5,"y":0.5}')
        assert probe.take(1) == ["left-down -640 512"]

        subprocess.run(["xdotool", "key", "Escape", "Escape"], env=desktop.env(), check=True)
        companion.wait_log(STOP_LINE, timeout=10)
        # The held button is let go, and the program with the focus got both keys.
        assert sorted(probe.take(5)) == ["key-down 27 0", "key-down 27 0", "key-up 27 0", "key-up 27 0",
                                         "left-up -640 512"]
        assert remote_allowed() is False
        ws.send_text('{"type":"remote-input","action":"click","x":0.25,"y":0.25}')
        ws.request('{"type":"select-monitor","monitor_index":1}')
        assert probe.take(0) == []
        assert stop_lines(companion) == [STOP_LINE]
    finally:
        ws.close()
        probe.stop()
    second = harness.selected("\\\\.\\DISPLAY2", 1280, 1024)
    companion.expected_log = [harness.CONNECTED, second, STOP_LINE, second, harness.EOF_CLOSE]


def test_escape_twice_as_remote_input_is_no_stop(desktop, companion):
    point_at_probe(desktop)
    probe = Probe(desktop)
    ws = harness.WebSocket()
    try:
        for action in ("keydown", "keyup", "keydown", "keyup"):
            ws.send_text('{"type":"remote-input","action":"%s","vk":27}' % action)
        assert probe.take(4) == ["key-down 27 0", "key-up 27 0"] * 2
        time.sleep(1.0)
        assert remote_allowed() is True
        assert stop_lines(companion) == []
    finally:
        ws.close()
        probe.stop()
    companion.expected_log = [harness.CONNECTED, harness.EOF_CLOSE]
