"""The ESC ESC emergency stop on X11, and every key of the companion's table
reaching an X application on a default Xvfb."""

import json
import signal
import subprocess
import time

import pytest

import harness
from harness import CONNECTED, EOF_CLOSE, FAREWELL, banner, permission, remote, selected
from x_keyboard import DOUBLE_ESCAPE, STOP_LINE, KeyProbe, local_keys

XK_SHIFT_L = 0xFFE1


def sync(ws):
    """A reply proves every earlier message on this connection was handled."""
    ws.request('{"type":"select-monitor","monitor_index":0}')


def remote_allowed():
    return json.loads(harness.get("/health").body)["remote_allowed"]


def stop_lines(companion):
    return [line for line in companion.log_lines() if line == STOP_LINE]


def test_double_escape_on_a_local_keyboard_stops_remote_control(companion, xvfb, x):
    probe = KeyProbe(xvfb)
    ws = harness.WebSocket()
    try:
        remote(ws, action="mousedown", x=0.25, y=0.5)
        remote(ws, action="keydown", vk=16)
        sync(ws)
        assert x.wait_for(lambda s: s.pointer()[2] & x.BUTTON1 and s.keycode(XK_SHIFT_L) in s.keys_down())

        local_keys(xvfb, *DOUBLE_ESCAPE)
        companion.wait_log(STOP_LINE, timeout=5)
        assert remote_allowed() is False
        # What the client held is let go, though the client never asked.
        assert x.wait_for(lambda s: s.pointer()[2] & 0x700 == 0 and s.keycode(XK_SHIFT_L) not in s.keys_down())
        # The watch only looks: the application with the focus got both presses.
        escapes = [e for e in probe.wait_count(6) if e[1] == "Escape"]
        assert escapes == [("press", "Escape"), ("release", "Escape")] * 2

        # Remote input is ignored until the web client switches it on again.
        before = x.pointer()
        remote(ws, action="mousedown", x=0.75, y=0.75)
        sync(ws)
        time.sleep(0.2)
        assert x.pointer() == before
        ws.request('{"type":"set-remote-allowed","allowed":true}')
        assert remote_allowed() is True
        remote(ws, action="click", x=0.75, y=0.75)
        sync(ws)
        assert x.wait_for(lambda s: s.pointer() == (1440, 810, 0))
        assert stop_lines(companion) == [STOP_LINE]
    finally:
        ws.close()
        probe.stop()
    left = selected("LEFT", 1920, 1080)
    companion.expected_log = [CONNECTED, left, STOP_LINE, left, permission(True), left, EOF_CLOSE]


def remote_double_escape(xvfb):
    ws = harness.WebSocket()
    try:
        for action in ("keydown", "keyup", "keydown", "keyup"):
            remote(ws, action=action, vk=27)
        sync(ws)
    finally:
        ws.close()


@pytest.mark.parametrize("typing", [
    pytest.param(remote_double_escape, id="remote input"),
    pytest.param(lambda xvfb: subprocess.run(["xdotool", "key", "Escape", "Escape"], env=xvfb.env(), check=True),
                 id="xdotool on the core XTEST keyboard"),
    pytest.param(lambda xvfb: local_keys(xvfb, "+Escape", "-Escape", "600", "+Escape", "-Escape"),
                 id="600 ms apart"),
    pytest.param(lambda xvfb: local_keys(xvfb, "+Escape", "40", "+Escape", "40", "+Escape", "40", "+Escape", "-Escape"),
                 id="held with repeats"),
])
def test_escapes_that_are_no_emergency_stop(companion, xvfb, typing):
    typing(xvfb)
    # The watch sees a local key within milliseconds; give it ample time.
    time.sleep(1.0)
    assert remote_allowed() is True
    companion.expected_log = ([CONNECTED, selected("LEFT", 1920, 1080), EOF_CLOSE]
                              if typing is remote_double_escape else [])


def test_watch_survives_a_lost_x_server_and_watches_the_next():
    server = harness.Xvfb()
    proc = harness.Companion(env=server.env())
    try:
        proc.wait_ready()
        server.stop()
        time.sleep(0.5)
        server = harness.Xvfb(display=server.display)
        # The watch looks for a server again every few seconds.
        deadline = time.monotonic() + 15
        while not stop_lines(proc) and time.monotonic() < deadline:
            local_keys(server, *DOUBLE_ESCAPE)
            time.sleep(0.7)
        assert stop_lines(proc) == [STOP_LINE]
        assert remote_allowed() is False
        assert proc.proc.poll() is None
        proc.expect_run(banner() + FAREWELL, [STOP_LINE])
    finally:
        proc.stop()
        server.stop()


def test_server_without_xinput2_events_is_said_once_and_the_program_runs_on():
    server = harness.Xvfb(extra_args=("-extension", "Generic Event Extension"))
    proc = harness.Companion(env=server.env())
    try:
        proc.wait_ready()
        proc.wait_log("Keyboard watch unavailable")
        ws = harness.WebSocket()
        ws.request('{"type":"set-remote-allowed","allowed":true}')
        ws.close()
        assert remote_allowed() is True
        proc.expect_run(banner() + FAREWELL,
                        ["\u26A0\uFE0F Keyboard watch unavailable, ESC ESC will not stop remote control: "
                         "the X server has no XInput 2", CONNECTED, permission(True), EOF_CLOSE])
    finally:
        proc.stop()
        server.stop()


# Virtual-key codes and the keysym an application must see for each.
KEY_TABLE = [
    (0x08, "BackSpace"), (0x09, "Tab"), (0x0C, "Clear"), (0x0D, "Return"), (0x10, "Shift_L"),
    (0x11, "Control_L"), (0x12, "Alt_L"), (0x13, "Pause"), (0x14, "Caps_Lock"), (0x1B, "Escape"),
    (0x20, "space"), (0x21, "Prior"), (0x22, "Next"), (0x23, "End"), (0x24, "Home"), (0x25, "Left"),
    (0x26, "Up"), (0x27, "Right"), (0x28, "Down"), (0x2C, "Print"), (0x2D, "Insert"), (0x2E, "Delete"),
    *[(0x30 + i, str(i)) for i in range(10)],
    *[(0x41 + i, chr(ord("a") + i)) for i in range(26)],
    (0x5B, "Super_L"), (0x5C, "Super_R"), (0x5D, "Menu"),
    *[(0x60 + i, f"KP_{i}") for i in range(10)],
    (0x6A, "KP_Multiply"), (0x6B, "KP_Add"), (0x6C, "KP_Separator"), (0x6D, "KP_Subtract"),
    (0x6E, "KP_Decimal"), (0x6F, "KP_Divide"),
    *[(0x70 + i, f"F{i + 1}") for i in range(24)],
    (0x90, "Num_Lock"), (0x91, "Scroll_Lock"), (0xA0, "Shift_L"), (0xA1, "Shift_R"), (0xA2, "Control_L"),
    (0xA3, "Control_R"), (0xA4, "Alt_L"), (0xA5, "Alt_R"), (0xBA, "semicolon"), (0xBB, "equal"),
    (0xBC, "comma"), (0xBD, "minus"), (0xBE, "period"), (0xBF, "slash"), (0xC0, "grave"),
    (0xDB, "bracketleft"), (0xDC, "backslash"), (0xDD, "bracketright"), (0xDE, "apostrophe"),
]
LOCKS = {0x14, 0x90}  # pressed twice, so that the keys after them see no lock


def keymap(xvfb):
    return subprocess.run(["xmodmap", "-pke"], env=xvfb.env(), check=True, capture_output=True, text=True).stdout


def test_every_key_of_the_table_reaches_an_application_on_a_default_xvfb():
    server = harness.Xvfb()
    original = keymap(server)
    probe = KeyProbe(server)
    proc = harness.Companion(env=server.env())
    try:
        proc.wait_ready()
        ws = harness.WebSocket()
        expected = []
        # One key at a time, as a person types: each reaches the application
        # before the next is pressed. A default Xvfb has fewer spare keycodes
        # than the table has missing keysyms, so the last ones reuse the spare
        # keycodes of the first.
        for vk, name in KEY_TABLE:
            for _ in range(2 if vk in LOCKS else 1):
                remote(ws, action="keydown", vk=vk)
                remote(ws, action="keyup", vk=vk)
                expected += [("press", name), ("release", name)]
                assert probe.wait_count(len(expected)) == expected
        ws.close()
        proc.expect_run(banner() + FAREWELL, [CONNECTED, EOF_CLOSE])
    finally:
        assert proc.stop(signal.SIGINT) == 0
        probe.stop()
    # The keys bound for the run are given back at a normal end.
    try:
        assert keymap(server) == original
    finally:
        server.stop()
