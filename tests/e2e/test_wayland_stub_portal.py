"""What only a stand-in portal can show on Debian 12: the restore token of a
portal that remembers consent (RemoteDesktop version 2), a user who declines
or is slow to answer, a session the desktop ends, and the primary monitor
named by GNOME's DisplayConfig. KWin gives the program its Wayland
connection; the stand-in owns the portal's names on the private bus."""

import json
import os
import stat
import time

import pytest

import harness
import wayland_session
from harness import remote
from stub_portal import DECLINED, StubPortal
from wayland_session import KdeSession

pytestmark = pytest.mark.skipif(wayland_session.available() is not None,
                                reason=f"no KDE session: {wayland_session.available()}")

STARTED = "\U0001F5A5\uFE0F Remote control session started on this desktop: "
RECOVERED = "\u26A0\uFE0F Recovered in handleRemoteInput: "
STOP_PREFIX = "\U0001F512 Emergency stop: "
STOP_LINE = STOP_PREFIX + "the desktop ended the remote control session, remote control switched off"


@pytest.fixture(scope="module")
def kwin():
    session = KdeSession(outputs=2, portal=False)
    yield session
    session.stop()


def token_file(session):
    return os.path.join(session.env["XDG_STATE_HOME"], "ziredo-vuvo-durevuruz", "portal-restore-token")


def run_once(session, **env):
    """Starts the program, waits for its portal session, stops it."""
    proc = harness.Companion(env=session.companion_env(**env))
    try:
        proc.wait_ready()
        proc.wait_for(lambda c: any(line.startswith(STARTED) for line in c.log_lines()), timeout=10,
                      what="the portal session")
        return json.loads(harness.get("/health").body)
    finally:
        proc.stop()


@pytest.mark.parametrize("version", [1, 2])
def test_restore_token_is_kept_privately_and_offered_next_time(kwin, version):
    path = token_file(kwin)
    if os.path.exists(path):
        os.unlink(path)
    stub = StubPortal(kwin.env["DBUS_SESSION_BUS_ADDRESS"], version=version,
                      tokens=["first-token", "second-token"] if version >= 2 else [])
    try:
        run_once(kwin)
        run_once(kwin)
        devices = stub.options("SelectDevices")
    finally:
        stub.close()
    assert len(devices) == 2
    if version < 2:
        # A portal that cannot remember is given neither option, and nothing is kept.
        assert all("persist_mode" not in d and "restore_token" not in d for d in devices)
        assert not os.path.exists(path)
        return
    assert [d.get("persist_mode") for d in devices] == [2, 2]
    assert "restore_token" not in devices[0]
    assert devices[1]["restore_token"] == "first-token"
    with open(path) as f:
        assert f.read() == "second-token"
    info = os.stat(path)
    assert stat.S_IMODE(info.st_mode) == 0o600
    assert stat.S_IMODE(os.stat(os.path.dirname(path)).st_mode) == 0o700
    assert os.listdir(os.path.dirname(path)) == ["portal-restore-token"]


@pytest.mark.parametrize("content,mode", [("third-token", 0o644), ("two words", 0o600), ("x" * 600, 0o600)])
def test_a_token_file_that_is_not_the_users_own_plain_token_is_not_offered(kwin, content, mode):
    path = token_file(kwin)
    os.makedirs(os.path.dirname(path), mode=0o700, exist_ok=True)
    with open(path, "w") as f:
        f.write(content)
    os.chmod(path, mode)
    stub = StubPortal(kwin.env["DBUS_SESSION_BUS_ADDRESS"], version=2)
    try:
        run_once(kwin)
        devices = stub.options("SelectDevices")
    finally:
        stub.close()
        os.unlink(path)
    assert len(devices) == 1 and "restore_token" not in devices[0]


@pytest.mark.parametrize("desktop,primary,expected", [
    ("GNOME", "Virtual-1", [False, True]),
    ("GNOME", "Virtual-0", [True, False]),
    # Elsewhere DisplayConfig is not asked: KDE's own output order decides.
    ("KDE", "Virtual-1", [True, False]),
])
def test_gnome_names_the_primary_monitor(kwin, desktop, primary, expected):
    stub = StubPortal(kwin.env["DBUS_SESSION_BUS_ADDRESS"], primary=primary)
    try:
        health = run_once(kwin, XDG_CURRENT_DESKTOP=desktop)
    finally:
        stub.close()
    assert [m["is_primary"] for m in health["monitors"]] == expected


def lines(proc, prefix):
    return [line for line in proc.log_lines() if line.startswith(prefix)]


def sync(ws):
    """A reply proves every earlier message on this connection was handled."""
    ws.request('{"type":"select-monitor","monitor_index":0}')


def test_a_declined_session_fails_input_until_the_web_client_allows_again(kwin):
    stub = StubPortal(kwin.env["DBUS_SESSION_BUS_ADDRESS"], answers=[DECLINED])
    proc = harness.Companion(env=kwin.companion_env())
    ws = None
    try:
        proc.wait_ready()
        ws = harness.WebSocket()
        assert stub.wait_for(lambda s: s.count("Start") == 1)
        remote(ws, action="mousemove", x=0.5, y=0.5)
        sync(ws)
        proc.wait_log(RECOVERED)
        # Nothing asks again by itself.
        time.sleep(1.0)
        assert stub.count("CreateSession") == 1
        assert stub.count("NotifyPointerMotionAbsolute") == 0

        ws.request('{"type":"set-remote-allowed","allowed":true}')
        proc.wait_log(STARTED)
        remote(ws, action="mousemove", x=0.5, y=0.5)
        sync(ws)
        assert stub.wait_for(lambda s: s.count("NotifyPointerMotionAbsolute") >= 1)
        assert stub.count("CreateSession") == 2
    finally:
        if ws:
            ws.close()
        proc.stop()
        stub.close()


def test_a_user_slow_to_answer_holds_nothing_up_and_is_asked_once(kwin):
    stub = StubPortal(kwin.env["DBUS_SESSION_BUS_ADDRESS"], start_delay=4.0)
    started = time.monotonic()
    proc = harness.Companion(env=kwin.companion_env())
    ws = None
    try:
        proc.wait_ready()
        ws = harness.WebSocket()
        # The helper serves while the consent dialog is open.
        assert time.monotonic() - started < 3.0
        assert json.loads(harness.get("/health").body)["monitors"] is not None
        assert stub.wait_for(lambda s: s.count("Start") == 1)
        # A web client that keeps allowing opens no second dialog meanwhile.
        for _ in range(50):
            ws.request('{"type":"set-remote-allowed","allowed":true}')
        remote(ws, action="click", x=0.5, y=0.5)
        sync(ws)
        proc.wait_log(STARTED, timeout=10)
        assert stub.count("CreateSession") == 1
        remote(ws, action="mousemove", x=0.25, y=0.5)
        sync(ws)
        assert stub.wait_for(lambda s: s.count("NotifyPointerMotionAbsolute") >= 1)
    finally:
        if ws:
            ws.close()
        proc.stop()
        stub.close()


def test_the_desktop_ending_the_session_is_the_emergency_stop(kwin):
    stub = StubPortal(kwin.env["DBUS_SESSION_BUS_ADDRESS"])
    proc = harness.Companion(env=kwin.companion_env())
    ws = None
    try:
        proc.wait_ready()
        proc.wait_log(STARTED)
        ws = harness.WebSocket()
        stub.close_session(stub.sessions[-1])
        proc.wait_for(lambda c: lines(c, STOP_PREFIX), timeout=5, what="the stop line")
        assert json.loads(harness.get("/health").body)["remote_allowed"] is False
        ws.request('{"type":"set-remote-allowed","allowed":true}')
        proc.wait_for(lambda c: len(lines(c, STARTED)) == 2, timeout=5, what="a second session")
        # A Closed for a session the program no longer holds changes nothing.
        stub.close_session(stub.sessions[0])
        time.sleep(0.3)
        assert json.loads(harness.get("/health").body)["remote_allowed"] is True
        assert lines(proc, STOP_PREFIX) == [STOP_LINE]
    finally:
        if ws:
            ws.close()
        proc.stop()
        stub.close()
