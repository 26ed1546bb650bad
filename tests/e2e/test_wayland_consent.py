"""Consent on the Wayland desktop: a stand-in portal on a real KWin session
plays the user (yes, no, slow), hands out restore tokens, and ends sessions;
the real program talks to it over the private session bus."""

import json
import os
import stat
import time

import pytest

import harness
import wayland_session
from harness import remote
from portal_stub import DECLINED, PortalStub
from wayland_session import KdeSession

pytestmark = pytest.mark.skipif(wayland_session.available() is not None,
                                reason=f"no KDE session: {wayland_session.available()}")

SESSION_STARTED = "\U0001F5A5\uFE0F Remote control session started on this desktop: "
RECOVERED = "\u26A0\uFE0F Recovered in handleRemoteInput: "
STOP_PREFIX = "\U0001F512 Emergency stop: "
STOP_LINE = STOP_PREFIX + "the desktop ended the remote control session, remote control switched off"


@pytest.fixture(scope="module")
def kde():
    """KWin with two outputs and no portal: each test brings its own."""
    session = KdeSession(outputs=2, portal=False)
    yield session
    session.stop()


def token_file(session):
    return os.path.join(session.env["XDG_STATE_HOME"], "ziredo-vuvo-durevuruz", "portal-restore-token")


def start(session):
    proc = harness.Companion(env=session.companion_env())
    proc.wait_ready()
    return proc


def sync(ws):
    ws.request('{"type":"select-monitor","monitor_index":0}')


def lines(proc, prefix):
    return [line for line in proc.log_lines() if line.startswith(prefix)]


@pytest.mark.parametrize("version", [1, 2])
def test_a_restore_token_is_kept_and_offered_to_the_next_run(kde, version):
    path = token_file(kde)
    if os.path.exists(path):
        os.remove(path)
    offered = []
    for token in ("first-token", "second-token"):
        stub = PortalStub(kde, version=version, token=token)
        proc = start(kde)
        try:
            proc.wait_log(SESSION_STARTED)
            assert stub.count("SelectDevices") == 1
            options = stub.bodies("SelectDevices")[0][1]
            offered.append(options.get("restore_token", (None, None))[1])
            if version >= 2:
                # Until the user revokes it.
                assert options["persist_mode"] == ("u", 2)
            else:
                # A portal of version 1 rejects options it does not know.
                assert "persist_mode" not in options
        finally:
            proc.stop()
            stub.stop()
    if version >= 2:
        assert offered == [None, "first-token"]
        with open(path) as f:
            assert f.read().strip() == "second-token"
        assert stat.S_IMODE(os.stat(path).st_mode) & 0o077 == 0
    else:
        assert offered == [None, None]
        assert not os.path.exists(path)


def test_a_declined_session_fails_input_until_the_web_client_allows_again(kde):
    stub = PortalStub(kde, answers=[DECLINED])
    proc = start(kde)
    ws = harness.WebSocket()
    try:
        assert stub.wait_for(lambda s: s.count("Start") == 1)
        remote(ws, action="mousemove", x=0.5, y=0.5)
        sync(ws)
        proc.wait_log(RECOVERED)
        # Nothing asks again by itself.
        time.sleep(1.0)
        assert stub.count("CreateSession") == 1
        assert stub.count("NotifyPointerMotionAbsolute") == 0

        ws.request('{"type":"set-remote-allowed","allowed":true}')
        assert stub.wait_for(lambda s: s.count("Start") == 2)
        proc.wait_log(SESSION_STARTED)
        remote(ws, action="mousemove", x=0.5, y=0.5)
        sync(ws)
        assert stub.wait_for(lambda s: s.count("NotifyPointerMotionAbsolute") >= 1)
        assert stub.count("CreateSession") == 2
    finally:
        ws.close()
        proc.stop()
        stub.stop()


def test_a_user_slow_to_answer_holds_nothing_and_is_asked_once(kde):
    stub = PortalStub(kde, start_delay=4.0)
    started = time.monotonic()
    proc = start(kde)
    ws = harness.WebSocket()
    try:
        # The helper serves while the consent dialog is open.
        assert time.monotonic() - started < 3.0
        assert json.loads(harness.get("/health").body)["monitors"] is not None
        assert stub.wait_for(lambda s: s.count("Start") == 1)
        # A web client that keeps allowing gets no second dialog while one is open.
        for _ in range(50):
            ws.request('{"type":"set-remote-allowed","allowed":true}')
        remote(ws, action="click", x=0.5, y=0.5)
        sync(ws)
        proc.wait_log(SESSION_STARTED, timeout=10)
        assert stub.count("CreateSession") == 1
        remote(ws, action="mousemove", x=0.25, y=0.5)
        sync(ws)
        assert stub.wait_for(lambda s: s.count("NotifyPointerMotionAbsolute") >= 1)
    finally:
        ws.close()
        proc.stop()
        stub.stop()


def test_the_desktop_closing_the_session_is_the_emergency_stop(kde):
    stub = PortalStub(kde)
    proc = start(kde)
    ws = harness.WebSocket()
    try:
        proc.wait_log(SESSION_STARTED)
        stub.close_session(stub.sessions[-1])
        proc.wait_for(lambda c: lines(c, STOP_PREFIX), timeout=5, what="the stop line")
        assert json.loads(harness.get("/health").body)["remote_allowed"] is False
        # A Closed for a session the program does not hold changes nothing.
        ws.request('{"type":"set-remote-allowed","allowed":true}')
        proc.wait_for(lambda c: len(lines(c, SESSION_STARTED)) == 2, timeout=5, what="a second session")
        stub.close_session(stub.sessions[0])
        time.sleep(0.3)
        assert json.loads(harness.get("/health").body)["remote_allowed"] is True
        assert lines(proc, STOP_PREFIX) == [STOP_LINE]
    finally:
        ws.close()
        proc.stop()
        stub.stop()
