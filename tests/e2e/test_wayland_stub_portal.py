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
from jeepney import DBusAddress, new_signal
from jeepney.io.blocking import open_dbus_connection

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
WATCH_OFF_LINE = ("\u26A0\uFE0F Keyboard watch unavailable, ESC ESC will not stop remote control: a Wayland desktop "
                  "shows no program the keys typed elsewhere; its screen-sharing indicator stops remote control instead")
NOT_GRANTED = "\u26A0\uFE0F Remote control session not granted on this desktop: "
NO_INPUT = ("\u26A0\uFE0F Remote control session has no pointer or keyboard: turn on \"Allow remote interaction\" in "
            "the desktop's sharing dialog")
NOT_SHARED = "\u26A0\uFE0F Monitor(s) not shared in the remote control session: "
NO_SESSION = RECOVERED + "no remote control session on this desktop"
PERMISSION_OFF = "\U0001F6E1\uFE0F Remote control permission: false"
PERMISSION_ON = "\U0001F6E1\uFE0F Remote control permission: true"
CONNECTED = "\U0001F50C Rezura Rode web client connected to helper!"
ACTIVE_0 = "\U0001F3AF Active Monitor set to: Virtual-0 (1920x1080)"
ACTIVE_1 = "\U0001F3AF Active Monitor set to: Virtual-1 (1920x1080)"
WAYLAND_SAFETY = ("\U0001F512 Emergency Safety: Hentikan berbagi layar lewat indikator desktop untuk memutus "
                  "kendali remote.\n")
PASSED_OVER = ("\u26A0\uFE0F Wayland desktop not used ({}): using the X11 desktop instead, which reaches only X11 "
               "(Xwayland) windows")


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


def assert_log(proc, expected):
    """The whole log, once the lines already written have been read."""
    deadline = time.monotonic() + 2
    while proc.log_lines() != expected and time.monotonic() < deadline:
        time.sleep(0.02)
    assert proc.log_lines() == expected


def lines(proc, prefix):
    return [line for line in proc.log_lines() if line.startswith(prefix)]


def sync(ws):
    """A reply proves every earlier message on this connection was handled."""
    ws.request('{"type":"select-monitor","monitor_index":0}')


def test_a_declined_session_switches_remote_control_off_until_allowed_again(kwin):
    # A user takes a moment to answer; the program has said what it says at start by then.
    stub = StubPortal(kwin.env["DBUS_SESSION_BUS_ADDRESS"], answers=[DECLINED], start_delay=0.5)
    proc = harness.Companion(env=kwin.companion_env())
    ws = None
    try:
        proc.wait_ready()
        proc.wait_log(PERMISSION_OFF)
        assert json.loads(harness.get("/health").body)["remote_allowed"] is False
        ws = harness.WebSocket()
        remote(ws, action="mousemove", x=0.5, y=0.5)
        sync(ws)
        # Nothing asks again by itself, and input is ignored while off.
        time.sleep(1.0)
        assert stub.count("CreateSession") == 1
        assert stub.count("NotifyPointerMotionAbsolute") == 0

        ws.request('{"type":"set-remote-allowed","allowed":true}')
        proc.wait_log(STARTED)
        remote(ws, action="mousemove", x=0.5, y=0.5)
        sync(ws)
        assert stub.wait_for(lambda s: s.count("NotifyPointerMotionAbsolute") >= 1)
        assert stub.count("CreateSession") == 2
        assert_log(proc, [
            WATCH_OFF_LINE,
            NOT_GRANTED + "the user declined",
            PERMISSION_OFF,
            CONNECTED,
            ACTIVE_0,
            PERMISSION_ON,
            STARTED + "2 monitor stream(s)",
            ACTIVE_0,
        ])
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


def health():
    return json.loads(harness.get("/health").body)


class Running:
    """The program with the stand-in portal, its first session started."""

    def __init__(self, session, stub_args=None, env=None, started=True):
        # The first answer a moment late, so the log's start is in one order.
        self.stub = StubPortal(session.env["DBUS_SESSION_BUS_ADDRESS"], **{"start_delay": 0.5, **(stub_args or {})})
        self.proc = harness.Companion(env=session.companion_env(**(env or {})))
        self.ws = None
        try:
            self.proc.wait_ready()
            if started:
                self.proc.wait_log(STARTED)
                self.stub.start_delay = 0
            self.ws = harness.WebSocket()
        except BaseException:
            self.close()
            raise

    def close(self):
        if self.ws:
            self.ws.close()
        self.proc.stop()
        self.stub.close()


@pytest.fixture
def running(kwin, request):
    run = Running(kwin, **getattr(request, "param", {}))
    yield run
    run.close()


def test_a_grant_without_pointer_or_keyboard_counts_as_declined(kwin):
    run = Running(kwin, stub_args={"devices": 0, "start_delay": 0.5}, started=False)
    try:
        run.proc.wait_log(NO_INPUT)
        run.stub.start_delay = 0
        assert health()["remote_allowed"] is False
        # The useless session is not kept open.
        assert run.stub.wait_for(lambda s: s.options("Close") == [{"session": s.sessions[0]}])
        run.stub.devices = 3
        run.ws.request('{"type":"set-remote-allowed","allowed":true}')
        run.proc.wait_log(STARTED)
        assert health()["remote_allowed"] is True
        assert_log(run.proc, [WATCH_OFF_LINE, CONNECTED, PERMISSION_OFF, NO_INPUT, PERMISSION_ON,
                                        STARTED + "2 monitor stream(s)"])
    finally:
        run.close()


@pytest.mark.parametrize("running", [{"stub_args": {"streams": ((1920, 1080, 0, 0),)},
                                      "env": {"XDG_CURRENT_DESKTOP": "GNOME"}}], indirect=True)
def test_a_partial_grant_names_what_is_left_out_and_reaches_it_through_a_shared_stream(running):
    ws = running.ws
    ws.request('{"type":"select-monitor","monitor_index":1}')
    remote(ws, action="mousemove", x=0.5, y=0.25)
    sync(ws)
    stub = running.stub
    assert stub.wait_for(lambda s: s.count("NotifyPointerMotion") == 1)
    # The nearest point of the shared monitor, then the rest of the way.
    assert stub.inputs_of("NotifyPointerMotionAbsolute") == [(40, 1919.0, 270.0)]
    assert stub.inputs_of("NotifyPointerMotion") == [(961.0, 0.0)]
    assert_log(running.proc, [WATCH_OFF_LINE, STARTED + "1 monitor stream(s)", NOT_SHARED + "Virtual-1",
                                        CONNECTED, ACTIVE_1, ACTIVE_0])


def test_a_closed_signal_from_another_program_changes_nothing(kwin, running):
    forger = open_dbus_connection(bus=kwin.env["DBUS_SESSION_BUS_ADDRESS"])
    try:
        forger.send(new_signal(DBusAddress(running.stub.sessions[-1], interface="org.freedesktop.portal.Session"),
                               "Closed", "a{sv}", ({},)))
        time.sleep(0.5)
    finally:
        forger.close()
    assert health()["remote_allowed"] is True
    # The banner names the stop that works here.
    assert WAYLAND_SAFETY in running.proc.stdout.decode() and "Tekan ESC" not in running.proc.stdout.decode()
    remote(running.ws, action="mousemove", x=0.5, y=0.5)
    sync(running.ws)
    assert running.stub.wait_for(lambda s: s.count("NotifyPointerMotionAbsolute") == 1)
    assert running.stub.count("CreateSession") == 1
    assert_log(running.proc, [WATCH_OFF_LINE, STARTED + "2 monitor stream(s)", CONNECTED, ACTIVE_0])


def test_a_portal_that_goes_away_ends_the_session_and_a_new_one_is_asked_for(kwin, running):
    running.stub.close()
    running.proc.wait_log(STOP_LINE)
    assert health()["remote_allowed"] is False
    running.stub = StubPortal(kwin.env["DBUS_SESSION_BUS_ADDRESS"])
    running.ws.request('{"type":"set-remote-allowed","allowed":true}')
    running.proc.wait_for(lambda c: len(lines(c, STARTED)) == 2, timeout=5, what="a session of the new portal")
    remote(running.ws, action="mousemove", x=0.5, y=0.5)
    sync(running.ws)
    assert running.stub.wait_for(lambda s: s.count("NotifyPointerMotionAbsolute") == 1)
    assert_log(running.proc, [WATCH_OFF_LINE, STARTED + "2 monitor stream(s)", CONNECTED, STOP_LINE,
                                        PERMISSION_ON, STARTED + "2 monitor stream(s)", ACTIVE_0])


def test_a_compositor_restart_ends_the_session_and_a_new_one_is_asked_for():
    session = KdeSession(outputs=2, portal=False)
    try:
        run = Running(session)
        try:
            session.stop_kwin()
            run.proc.wait_log(STOP_LINE)
            assert run.stub.count("CreateSession") == 1
            session.start_kwin(2, 1920, 1080)
            wayland_session.wait_until(lambda: health()["monitors"] is not None, 10, "the new compositor")
            run.ws.request('{"type":"set-remote-allowed","allowed":true}')
            run.proc.wait_for(lambda c: len(lines(c, STARTED)) == 2, timeout=5, what="a second session")
            assert run.stub.count("CreateSession") == 2
            # The session the compositor took along is closed at the portal too.
            assert run.stub.options("Close") == [{"session": run.stub.sessions[0]}]
            assert_log(run.proc, [WATCH_OFF_LINE, STARTED + "2 monitor stream(s)", CONNECTED, STOP_LINE,
                                            PERMISSION_ON, STARTED + "2 monitor stream(s)"])
        finally:
            run.close()
    finally:
        session.stop()


def test_input_without_a_session_says_so_once(kwin):
    run = Running(kwin, stub_args={"start_delay": 3.0}, started=False)
    try:
        # Past the short wait for a session being set up: the dialog is open.
        time.sleep(1.6)
        started = time.monotonic()
        for x in range(50):
            remote(run.ws, action="mousemove", x=x / 50, y=0.5)
        sync(run.ws)
        assert time.monotonic() - started < 1.0
        run.proc.wait_log(STARTED)
        remote(run.ws, action="mousemove", x=0.5, y=0.5)
        sync(run.ws)
        assert run.stub.wait_for(lambda s: s.count("NotifyPointerMotionAbsolute") == 1)
        assert_log(run.proc, [WATCH_OFF_LINE, CONNECTED, NO_SESSION, ACTIVE_0,
                                        STARTED + "2 monitor stream(s)", ACTIVE_0])
    finally:
        run.close()


@pytest.mark.parametrize("running", [{"stub_args": {"stall": ("NotifyPointerButton",), "stall_for": 3.0}}],
                         indirect=True)
def test_a_stalling_portal_holds_up_no_switch_off_and_leaves_nothing_pressed(running):
    remote(running.ws, action="mousemove", x=0.5, y=0.5)
    sync(running.ws)
    remote(running.ws, action="mousedown")
    stub = running.stub
    assert stub.wait_for(lambda s: s.count("NotifyPointerButton") == 1)
    other = harness.WebSocket()
    try:
        started = time.monotonic()
        other.request('{"type":"set-remote-allowed","allowed":false}')
        assert time.monotonic() - started < 0.1
    finally:
        other.close()
    # The release goes out after the press, once the portal took that.
    assert stub.wait_for(lambda s: s.count("NotifyPointerButton") == 2, timeout=6)
    assert stub.inputs_of("NotifyPointerButton") == [(0x110, 1), (0x110, 0)]


@pytest.mark.parametrize("running", [{"stub_args": {"stall": ("NotifyKeyboardKeysym",), "stall_for": 2.5}}],
                         indirect=True)
def test_releases_behind_a_stalled_call_are_kept_once(running):
    for _ in range(300):
        remote(running.ws, action="keyup", vk=0x41)
    sync(running.ws)
    # The first release waits on the portal; of the 299 behind it one is
    # enough, and it goes out once the portal took the first or gave up.
    assert running.stub.wait_for(lambda s: s.count("NotifyKeyboardKeysym") == 2, timeout=6)
    # Long enough for a third to be sent, had one been kept.
    time.sleep(2.5)
    assert running.stub.inputs_of("NotifyKeyboardKeysym") == [(0x61, 0), (0x61, 0)]


@pytest.mark.parametrize("case,why", [
    ("no compositor", "the compositor does not answer"),
    ("no portal", "no desktop portal on the session bus"),
    ("silent portal", "the desktop portal does not answer"),
    ("no session bus", "no session bus"),
    # A portal that fell back to another desktop's back end: no devices, so
    # no session could ever start; and KWin offers no virtual input either.
    ("device-less portal", "the desktop portal offers no pointer or keyboard"),
])
def test_a_wayland_desktop_passed_over_is_said(kwin, case, why):
    env = kwin.companion_env()
    if case == "no compositor":
        env["WAYLAND_DISPLAY"] = "no-such-compositor"
    if case == "no session bus":
        env["DBUS_SESSION_BUS_ADDRESS"] = f"unix:path={kwin.runtime}/no-bus"
    stub = None
    if case == "silent portal":
        stub = StubPortal(kwin.env["DBUS_SESSION_BUS_ADDRESS"], silent=True)
    if case == "device-less portal":
        stub = StubPortal(kwin.env["DBUS_SESSION_BUS_ADDRESS"], available=0)
    proc = harness.Companion(env=env)
    try:
        proc.wait_ready(timeout=15)
        log = proc.log_lines()
        assert log[0] == PASSED_OVER.format(why)
        assert not any("Wayland desktop not used" in line for line in log[1:])
        assert "Tekan ESC 2x cepat" in proc.stdout.decode() and WAYLAND_SAFETY not in proc.stdout.decode()
    finally:
        proc.stop()
        if stub:
            stub.close()
