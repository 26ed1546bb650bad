"""Remote input reaching the real X server."""

import json
import re
import subprocess
import time

import pytest

import harness
from harness import CONNECTED, EOF_CLOSE, permission, selected
from harness import remote

XK_A, XK_SHIFT_L, XK_RETURN = 0x61, 0xFFE1, 0xFF0D


def sync(ws):
    """A reply proves every earlier message on this connection was handled."""
    ws.request('{"type":"set-remote-allowed","allowed":true}')


def test_cursor_buttons_and_keys_on_the_second_monitor(companion, x):
    ws = harness.WebSocket()
    try:
        ws.request('{"type":"select-monitor","monitor_index":1}')
        remote(ws, action="mousemove", x=0.5, y=0.25)
        sync(ws)
        assert x.wait_for(lambda s: s.pointer()[:2] == (1920 + 640, 256))

        for button, mask in (("left", x.BUTTON1), ("right", x.BUTTON3), ("middle", x.BUTTON2)):
            remote(ws, action="mousedown", button=button, x=0.1, y=0.1)
            sync(ws)
            assert x.wait_for(lambda s: s.pointer() == (1920 + 128, 102, mask)), (button, x.pointer())
            remote(ws, action="mouseup", button=button)
            sync(ws)
            assert x.wait_for(lambda s: s.pointer()[2] & 0x700 == 0), button

        remote(ws, action="click", x=1, y=1)
        sync(ws)
        assert x.wait_for(lambda s: s.pointer() == (1920 + 1280, 1024, 0))

        remote(ws, action="keydown", vk=65)
        remote(ws, action="keydown", vk=16)
        sync(ws)
        assert x.wait_for(lambda s: {s.keycode(XK_A), s.keycode(XK_SHIFT_L)} <= s.keys_down())
        remote(ws, action="keyup", vk=65)
        remote(ws, action="keyup", vk=16)
        sync(ws)
        assert x.wait_for(lambda s: not ({s.keycode(XK_A), s.keycode(XK_SHIFT_L)} & s.keys_down()))
    finally:
        ws.close()
    companion.expected_log = [CONNECTED, selected("RIGHT", 1280, 1024)] + [permission(True)] * 10 + [EOF_CLOSE]


def test_nothing_happens_while_remote_control_is_off(companion, x):
    ws = harness.WebSocket()
    try:
        ws.request('{"type":"select-monitor","monitor_index":0}')
        remote(ws, action="mousemove", x=0.5, y=0.5)
        sync(ws)
        assert x.wait_for(lambda s: s.pointer()[:2] == (960, 540))
        ws.request('{"type":"set-remote-allowed","allowed":false}')
        remote(ws, action="mousedown", x=0.1, y=0.1)
        remote(ws, action="keydown", vk=13)
        ws.request('{"type":"set-remote-allowed","allowed":false}')
        time.sleep(0.2)
        assert x.pointer() == (960, 540, 0)
        assert x.keycode(XK_RETURN) not in x.keys_down()
    finally:
        ws.close()
    companion.expected_log = [CONNECTED, selected("LEFT", 1920, 1080), permission(True), permission(False),
                              permission(False), EOF_CLOSE]


def test_switching_off_releases_what_every_client_holds(companion, x):
    holder, switch = harness.WebSocket(), harness.WebSocket()
    try:
        remote(holder, action="mousedown", button="left", x=0.2, y=0.2)
        remote(holder, action="keydown", vk=16)
        sync(holder)
        assert x.wait_for(lambda s: s.pointer()[2] & x.BUTTON1 and s.keycode(XK_SHIFT_L) in s.keys_down())
        # Another client switches remote control off; the holder stays connected.
        switch.request('{"type":"set-remote-allowed","allowed":false}')
        assert x.wait_for(lambda s: s.pointer()[2] & 0x700 == 0 and s.keycode(XK_SHIFT_L) not in s.keys_down())
        switch.request('{"type":"set-remote-allowed","allowed":true}')
    finally:
        holder.close()
        switch.close()
    companion.expected_log = [CONNECTED, CONNECTED, permission(True), permission(False), permission(True),
                              EOF_CLOSE, EOF_CLOSE]


def test_held_input_is_released_when_the_client_drops(companion, x):
    ws = harness.WebSocket()
    remote(ws, action="mousedown", button="right", x=0.2, y=0.2)
    remote(ws, action="keydown", vk=16)
    sync(ws)
    assert x.wait_for(lambda s: s.pointer()[2] & x.BUTTON3 and s.keycode(XK_SHIFT_L) in s.keys_down())
    ws.close()  # a TCP drop, no close frame
    companion.wait_log(EOF_CLOSE)
    assert x.wait_for(lambda s: s.pointer()[2] & 0x700 == 0 and s.keycode(XK_SHIFT_L) not in s.keys_down())
    companion.expected_log = [CONNECTED, permission(True), EOF_CLOSE]


def test_wheel_turns_become_button_4_and_5_clicks(companion, xvfb):
    # xev on the root window sees every button event that lands there.
    xev = subprocess.Popen(["xev", "-root", "-event", "button"], env=xvfb.env(), stdout=subprocess.PIPE, text=True)
    ws = harness.WebSocket()
    try:
        time.sleep(0.5)
        for delta in (-240, 120, 0.5, -60, 0):
            remote(ws, action="scroll", deltaY=delta)
        sync(ws)
        time.sleep(0.5)
    finally:
        ws.close()
        xev.terminate()
    out = xev.communicate(timeout=5)[0]
    presses = re.findall(r"ButtonPress event.*?button (\d+)", out, re.S)
    # -240: two forward clicks; 120: one backward; 0.5 and 0: amount 0, nothing; -60: half a click, one.
    assert presses == ["4", "4", "5", "4"]
    companion.expected_log = [CONNECTED, permission(True), EOF_CLOSE]


def test_lost_display_is_logged_and_a_new_server_is_picked_up():
    server = harness.Xvfb()
    proc = harness.Companion(env=server.env())
    try:
        proc.wait_ready()
        ws = harness.WebSocket()
        ws.request('{"type":"select-monitor","monitor_index":1}')
        server.stop()
        for _ in range(3):
            remote(ws, action="mousemove", x=0.5, y=0.5)
        sync(ws)
        assert json.loads(harness.get("/health").body)["monitors"] is None

        server = harness.Xvfb(display=server.display, monitors=[("*ONLY", 1024, 768, 0, 0)])
        assert [m["name"] for m in json.loads(harness.get("/health").body)["monitors"]] == ["ONLY"]
        remote(ws, action="mousemove", x=0.5, y=0.5)  # the stored monitor is still RIGHT
        sync(ws)
        x = harness.XState(server.display)
        try:
            assert x.wait_for(lambda s: s.pointer()[:2] == (2560, 512))
        finally:
            x.close()
        ws.close()
        # The failure's words are the system's: any text after the prefix.
        recovered = re.compile("\u26A0\uFE0F Recovered in handleRemoteInput: .+")
        proc.expect_run(harness.banner() + harness.FAREWELL,
                        [CONNECTED, selected("RIGHT", 1280, 1024), *[recovered] * 3, permission(True),
                         permission(True), EOF_CLOSE])
    finally:
        proc.stop()
        server.stop()


def test_a_run_of_moves_sent_together_all_reach_the_x_server_in_order(companion, xvfb, x):
    """Moves that arrive together go to the X server together; the last of
    them ends the run, so nothing waits for a later message."""
    ws = harness.WebSocket()
    ws.request('{"type":"select-monitor","monitor_index":0}')
    moves = b"".join(harness.frame(0x1, json.dumps({"type": "remote-input", "action": "mousemove",
                                                    "x": i / 1000, "y": 0.5}))
                     for i in range(1000))
    ws.sock.sendall(moves)
    assert x.wait_for(lambda s: s.pointer()[:2] == (1918, 540)), x.pointer()
    ws.close()
    companion.expected_log = [CONNECTED, selected("LEFT", 1920, 1080), EOF_CLOSE]


@pytest.mark.parametrize("control, point, where", [(0x9, (0.25, 0.75), (480, 810)),
                                                   (0xA, (0.75, 0.25), (1440, 270))], ids=["ping", "pong"])
def test_a_move_followed_by_a_control_frame_reaches_the_pointer(companion, xvfb, x, control, point, where):
    """A move whose write ends with a ping or a pong is not left waiting for
    a later message: it reaches the X server, and a pong answers only after it."""
    ws = harness.WebSocket()
    try:
        ws.request('{"type":"select-monitor","monitor_index":0}')
        assert x.pointer()[:2] != where
        move = json.dumps({"type": "remote-input", "action": "mousemove", "x": point[0], "y": point[1]})
        ws.sock.sendall(harness.frame(0x1, move) + harness.frame(control, b"are you there"))
        if control == 0x9:
            _, opcode, payload, _ = ws.recv_frame()
            assert (opcode, payload) == (0xA, b"are you there")
        assert x.wait_for(lambda s: s.pointer()[:2] == where, timeout=3.0), x.pointer()
    finally:
        ws.close()
    companion.expected_log = [CONNECTED, selected("LEFT", 1920, 1080), EOF_CLOSE]
