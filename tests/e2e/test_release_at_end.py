"""What remote input holds down is let go when the program ends: no key or
button stays down on the X server, and the keyboard map is put back."""

import re
import signal
import subprocess

import pytest

import harness

SHIFT, F13 = 0x10, 0x7C


def keymap(xvfb):
    return subprocess.run(["xmodmap", "-pke"], env=xvfb.env(), check=True, capture_output=True,
                          text=True).stdout


def hold_shift_f13_and_left_button(server, x, before):
    """The companion on server, with a client holding Shift, F13 (which no
    default map has: it goes to a spare keycode) and the left button. The
    client is returned too: it must stay open until the end."""
    proc = harness.Companion(env=server.env())
    try:
        proc.wait_ready()
        ws = harness.WebSocket()
        ws.request('{"type":"select-monitor","monitor_index":0}')
        harness.remote(ws, action="keydown", vk=SHIFT)
        harness.remote(ws, action="keydown", vk=F13)
        harness.remote(ws, action="mousedown", button="left", x=0.5, y=0.5)
        assert x.wait_for(lambda s: len(s.keys_down()) == 2 and s.pointer()[2] & s.BUTTON1), \
            (x.keys_down(), x.pointer())
        assert keymap(server) != before
    except BaseException:
        proc.stop()
        raise
    return proc, ws


def assert_nothing_held(server, x, before):
    assert x.keys_down() == set()
    assert x.pointer()[2] & (x.BUTTON1 | x.BUTTON2 | x.BUTTON3) == 0
    assert keymap(server) == before


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT, signal.SIGHUP], ids=lambda s: s.name)
def test_held_keys_and_buttons_are_released_at_the_end(sig):
    # -noreset: the server outlives its last client, so what is still down
    # after the program is gone can be seen.
    server = harness.Xvfb()
    x = harness.XState(server.display)
    try:
        before = keymap(server)
        proc, ws = hold_shift_f13_and_left_button(server, x, before)
        assert proc.stop(sig) == 0
        # Ended with the connection open: no disconnected line.
        harness.assert_whole_log(proc.stdout, proc.stderr, harness.banner() + harness.FAREWELL,
                                 [harness.CONNECTED, harness.selected("LEFT", 1920, 1080)])
        assert_nothing_held(server, x, before)
        ws.close()
    finally:
        x.close()
        server.stop()


def test_a_listener_that_fails_mid_run_releases_and_restores_before_exit_1():
    """The helper's listener destroyed under the running program (socket
    diagnostics' kill) fails its accept: the program says so and ends with
    status 1, and like every other end it lets go of what is held and puts the
    keyboard map back."""
    server = harness.Xvfb()
    x = harness.XState(server.display)
    try:
        before = keymap(server)
        proc, ws = hold_shift_f13_and_left_button(server, x, before)
        try:
            subprocess.run(["ss", "-K", "-t", "state", "listening", f"sport = :{harness.HELPER_PORT}"],
                           check=True, capture_output=True)
            assert proc.proc.wait(timeout=10) == 1
        finally:
            if proc.proc.poll() is None:
                proc.stop()
        for t in proc._threads:
            t.join(2)
        # The whole run: no farewell, the failure line last, nothing about releases.
        harness.assert_whole_log(proc.stdout, proc.stderr, harness.banner(), [
            harness.CONNECTED, harness.selected("LEFT", 1920, 1080),
            re.compile(re.escape(f"Helper server failed: accept tcp 127.0.0.1:{harness.HELPER_PORT}: ") + ".+")])
        assert_nothing_held(server, x, before)
        ws.close()
    finally:
        x.close()
        server.stop()
