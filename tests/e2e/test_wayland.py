"""The Wayland desktop end to end: a headless KWin with the KDE desktop
portal, the real program, and wl_probe windows fullscreen on the outputs that
report what reaches them."""

import re
import time

import pytest
from jeepney import DBusAddress, new_method_call
from jeepney.io.blocking import open_dbus_connection
from jeepney.bus_messages import message_bus

import harness
import wayland_rows
import wayland_session
from harness import remote
# ws: a fixture, taken by importing it.
from wayland_rows import as_banner, as_health, banner_monitors, health, sync, ws  # noqa: F401
from wayland_session import KdeSession

pytestmark = pytest.mark.skipif(wayland_session.available() is not None,
                                reason=f"no KDE session: {wayland_session.available()}")

STOP_PREFIX = "\U0001F512 Emergency stop: "
STOP_LINE = STOP_PREFIX + "the desktop ended the remote control session, remote control switched off"
WATCH_OFF = "\u26A0\uFE0F Keyboard watch unavailable, ESC ESC will not stop remote control: "
SESSION_STARTED = "\U0001F5A5\uFE0F Remote control session started on this desktop: "
KDE_PORTAL = "org.freedesktop.impl.portal.desktop.kde"
SESSIONS = "/org/freedesktop/portal/desktop/session"


def stop_lines(companion):
    return [line for line in companion.log_lines() if line.startswith(STOP_PREFIX)]


@pytest.fixture(scope="module")
def kde():
    """Two 1920x1080 outputs, a receiver fullscreen on each; the one on
    Virtual-0 is mapped last and so holds the keyboard focus."""
    session = KdeSession(outputs=2, width=1920, height=1080)
    try:
        yield wayland_rows.with_probes(session, ("Virtual-1", "Virtual-0"))
    finally:
        wayland_rows.end(session)


def start_companion(session):
    """The program on the session, once its portal session runs."""
    proc = harness.Companion(env=session.companion_env())
    proc.wait_ready()
    proc.wait_log(SESSION_STARTED)
    return proc


@pytest.fixture
def companion(kde):
    proc = start_companion(kde)
    yield proc
    proc.stop()


# The user's display settings, in kscreen-doctor's words.
PRIMARY_ON_THE_RIGHT = ("output.Virtual-0.position.1920,0", "output.Virtual-1.position.0,0",
                        "output.Virtual-1.primary")
STACKED_AND_SCALED = ("output.Virtual-1.position.0,0", "output.Virtual-0.position.0,1080",
                      "output.Virtual-0.scale.2", "output.Virtual-1.primary")


@pytest.mark.parametrize("layout,settings,monitors", [
    pytest.param(dict(outputs=2, width=1920, height=1080), (),
                 [("Virtual-0", 0, 0, 1920, 1080, True), ("Virtual-1", 1920, 0, 1920, 1080, False)], id="two"),
    pytest.param(dict(outputs=1, width=1280, height=1024), (), [("Virtual-0", 0, 0, 1280, 1024, True)], id="one"),
    pytest.param(dict(outputs=3, width=1024, height=768), (),
                 [("Virtual-0", 0, 0, 1024, 768, True), ("Virtual-1", 1024, 0, 1024, 768, False),
                  ("Virtual-2", 2048, 0, 1024, 768, False)], id="three"),
    pytest.param(dict(outputs=2, width=1920, height=1080), PRIMARY_ON_THE_RIGHT,
                 [("Virtual-0", 1920, 0, 1920, 1080, False), ("Virtual-1", 0, 0, 1920, 1080, True)],
                 id="primary reported second"),
    pytest.param(dict(outputs=2, width=1920, height=1080), STACKED_AND_SCALED,
                 [("Virtual-0", 0, 1080, 960, 540, False), ("Virtual-1", 0, 0, 1920, 1080, True)],
                 id="stacked, one scaled 2x"),
])
def test_monitor_layouts_reach_the_banner_and_health(layout, settings, monitors):
    session = KdeSession(**layout)
    try:
        if settings:
            session.arrange(*settings, expect=[m[:5] for m in monitors])
        proc = start_companion(session)
        try:
            assert health()["monitors"] == as_health(monitors)
            assert f"\U0001F5A5\uFE0F  Terdeteksi {len(monitors)} monitor:\n" in proc.stdout.decode()
            assert banner_monitors(proc) == as_banner(monitors)
            # No global key watch exists there; the log says so once.
            assert len([line for line in proc.log_lines() if line.startswith(WATCH_OFF)]) == 1
        finally:
            proc.stop()
    finally:
        session.stop()


POINTER = [
    # (active monitor, x, y) -> (output that has the pointer, surface-local position)
    (0, 0.5, 0.25, "Virtual-0", (960, 270)),
    (1, 0.5, 0.25, "Virtual-1", (960, 270)),
    (1, 0, 0, "Virtual-1", (0, 0)),
    (0, 0, 0, "Virtual-0", (0, 0)),
    # The far edges lie one pixel beyond the monitor: kept on it.
    (0, 1, 1, "Virtual-0", (1919, 1079)),
    (1, 0.99999, 0.5, "Virtual-1", (1919, 540)),
    (1, -0.0001, 0.5, "Virtual-1", (0, 540)),
    # Out of range: clamped to the active monitor, never spilling onto the other.
    (0, 1.5, -0.2, "Virtual-0", (1919, 0)),
    (1, -3, 2, "Virtual-1", (0, 1079)),
    (0, 0.75, 3, "Virtual-0", (1440, 1079)),
    (1, 1.2, 0.5, "Virtual-1", (1919, 540)),
]


def test_pointer_lands_on_the_active_monitor_clamped_to_it(kde, ws):
    wayland_rows.pointer_rows(ws, kde.probes, POINTER)


def test_pointer_on_stacked_monitors_one_scaled(ws_stacked):
    ws, probes = ws_stacked
    rows = [
        # Virtual-1: 1920x1080 at (0,0); Virtual-0 below it: 960x540 at (0,1080), scale 2.
        (0, 0.5, 0.5, "Virtual-0", (480, 270)),
        (0, 1, 1, "Virtual-0", (959, 539)),
        (1, 0.5, 0.5, "Virtual-1", (960, 540)),
        # Unclamped, these would land on the other monitor.
        (1, 0.25, 1.2, "Virtual-1", (480, 1079)),
        (0, 0.5, -1, "Virtual-0", (480, 0)),
    ]
    wayland_rows.pointer_rows(ws, probes, rows)


@pytest.fixture
def ws_stacked():
    session = KdeSession(outputs=2)
    probes = {}
    proc = None
    ws = None
    try:
        session.arrange(*STACKED_AND_SCALED,
                        expect=[("Virtual-0", 0, 1080, 960, 540), ("Virtual-1", 0, 0, 1920, 1080)])
        probes = {name: session.probe(name) for name in ("Virtual-0", "Virtual-1")}
        proc = start_companion(session)
        ws = harness.WebSocket()
        yield ws, probes
    finally:
        if ws:
            ws.close()
        if proc:
            proc.stop()
        for probe in probes.values():
            probe.stop()
        session.stop()


def test_monitors_rearranged_while_running(ws_rearranged):
    """The next enumeration shows the new layout, and moves follow it."""
    session, ws, probes = ws_rearranged
    assert [(m["name"], m["left"], m["is_primary"]) for m in health()["monitors"]] == [
        ("Virtual-0", 0, True), ("Virtual-1", 1920, False)]
    session.arrange(*PRIMARY_ON_THE_RIGHT,
                    expect=[("Virtual-0", 1920, 0, 1920, 1080), ("Virtual-1", 0, 0, 1920, 1080)])
    assert [(m["name"], m["left"], m["is_primary"]) for m in health()["monitors"]] == [
        ("Virtual-0", 1920, False), ("Virtual-1", 0, True)]
    rows = [(0, 0.5, 0.5, "Virtual-0", (960, 540)), (1, 0.25, 0.5, "Virtual-1", (480, 540)),
            (0, -1, 0.5, "Virtual-0", (0, 540)), (1, 2, 0.5, "Virtual-1", (1919, 540))]
    wayland_rows.pointer_rows(ws, probes, rows, alone=False)


def test_a_monitor_unplugged_and_plugged_back_while_running(ws_rearranged):
    session, ws, probes = ws_rearranged
    sync(ws, 1)
    session.arrange("output.Virtual-1.disable", expect=[("Virtual-0", 0, 0, 1920, 1080)])
    # The session no longer covers the monitors: it ends and remote control goes off.
    reply = health()
    assert [m["name"] for m in reply["monitors"]] == ["Virtual-0"]
    assert reply["remote_allowed"] is False
    remote(ws, action="mousemove", x=0.5, y=0.5)
    sync(ws, 0)
    session.arrange("output.Virtual-1.enable",
                    expect=[("Virtual-0", 0, 0, 1920, 1080), ("Virtual-1", 1920, 0, 1920, 1080)])
    probe = session.probe("Virtual-1")
    try:
        # Allowed again: a session of both monitors.
        ws.request('{"type":"set-remote-allowed","allowed":true}')
        for x, position in ((0.5, (960, 540)), (0.25, (480, 540))):
            sync(ws, 1)
            remote(ws, action="mousemove", x=x, y=0.5)
            sync(ws, 1)
            assert probe.wait_for(lambda p: p.pointer == position), (x, probe.pointer)
    finally:
        probe.stop()


@pytest.fixture
def ws_rearranged():
    session = KdeSession(outputs=2)
    probes = {}
    proc = None
    ws = None
    try:
        probes = {name: session.probe(name) for name in ("Virtual-0", "Virtual-1")}
        proc = start_companion(session)
        ws = harness.WebSocket()
        yield session, ws, probes
    finally:
        if ws:
            ws.close()
        if proc:
            proc.stop()
        for probe in probes.values():
            probe.stop()
        session.stop()


@pytest.mark.parametrize("messages,expected", wayland_rows.MOUSE_ACTIONS)
def test_mouse_actions_become_button_sequences(kde, ws, messages, expected):
    wayland_rows.mouse_actions(kde.probes["Virtual-0"], ws, messages, expected)


def wheel_total(probe, mark):
    events = probe.since(mark, "axis") + probe.since(mark, "discrete")
    assert all(e[1] == "V" for e in events), events
    return sum(float(e[2]) for e in probe.since(mark, "axis"))


def test_wheel_amounts_become_steps(kde, ws):
    wayland_rows.wheel_rows(kde.probes["Virtual-0"], ws, wheel_total)


KEYS = wayland_rows.KEYS + [(0x5B, "Super_L")]


def test_virtual_keys_arrive_as_keysyms_and_untypeable_keys_send_nothing(kde, ws):
    wayland_rows.key_rows(kde.probes, "Virtual-0", ws, KEYS)


def test_held_input_is_released_when_the_client_drops(kde, companion):
    wayland_rows.held_input_released_at_drop(kde.probes["Virtual-0"])


def test_nothing_arrives_while_remote_control_is_off(kde, ws, bus):
    wayland_rows.nothing_while_off(kde.probes["Virtual-0"], ws, [
        dict(action="mousemove", x=0.9, y=0.9), dict(action="click"), dict(action="scroll", deltaY=120),
        dict(action="keydown", vk=0x41), dict(action="keyup", vk=0x41)])
    # The session that still runs is used again; the user is not asked twice.
    assert len(impl_sessions(bus)) == 1


def impl_sessions(bus):
    """Object paths of the sessions the KDE portal back end holds."""
    def children(path):
        reply = bus.send_and_get_reply(new_method_call(
            DBusAddress(path, bus_name=KDE_PORTAL, interface="org.freedesktop.DBus.Introspectable"),
            "Introspect"))
        return re.findall(r'<node name="([^"]+)"', reply.body[0])
    return [f"{SESSIONS}/{client}/{token}" for client in children(SESSIONS)
            for token in children(f"{SESSIONS}/{client}")]


def close_from_outside(bus):
    """What the desktop's sharing indicator does: the back end ends every
    session, and the portal tells each client `Closed`."""
    paths = impl_sessions(bus)
    assert paths, "the program holds no portal session"
    for path in paths:
        bus.send_and_get_reply(new_method_call(
            DBusAddress(path, bus_name=KDE_PORTAL, interface="org.freedesktop.impl.portal.Session"), "Close"))


@pytest.fixture
def bus(kde):
    """A connection of the test's own to the session bus."""
    connection = open_dbus_connection(bus=kde.env["DBUS_SESSION_BUS_ADDRESS"])
    yield connection
    connection.close()


def test_session_closed_from_outside_stops_remote_control(kde, companion, ws, bus):
    probe = kde.probes["Virtual-0"]
    mark = probe.mark()
    remote(ws, action="mousemove", x=0.5, y=0.5)
    mark = wayland_rows.hold_left_button_and_shift(probe, ws, mark)

    close_from_outside(bus)
    companion.wait_for(lambda c: stop_lines(c), timeout=5, what="the stop line")
    assert stop_lines(companion) == [STOP_LINE]
    assert health()["remote_allowed"] is False
    wayland_rows.let_go_and_ignored(probe, ws, mark, (960, 540))

    # Remote input is ignored until the web client allows it again, which asks
    # the desktop for a new session.
    ws.request('{"type":"set-remote-allowed","allowed":true}')
    remote(ws, action="mousemove", x=0.25, y=0.25)
    sync(ws)
    assert probe.wait_for(lambda p: p.pointer == (480, 270)), probe.since(mark)
    assert len(stop_lines(companion)) == 1
    # The session that let go of the held input ended too.
    assert len(impl_sessions(bus)) == 1


class SilentPortal:
    """A bus name that takes calls and never answers them."""

    def __init__(self, session):
        self.bus = open_dbus_connection(bus=session.env["DBUS_SESSION_BUS_ADDRESS"])
        reply = self.bus.send_and_get_reply(message_bus.RequestName("org.freedesktop.portal.Desktop"))
        assert reply.body[0] == 1

    def close(self):
        self.bus.close()


@pytest.mark.parametrize("case", ["no portal", "silent portal", "no session bus", "portal without remote control",
                                  "no portal, an X display"])
def test_without_a_portal_the_program_starts_as_before(case):
    session = KdeSession(outputs=2, portal=case == "portal without remote control", backend=False)
    silent = SilentPortal(session) if case == "silent portal" else None
    xvfb = harness.Xvfb() if "X display" in case else None
    env = session.companion_env()
    if case == "no session bus":
        env["DBUS_SESSION_BUS_ADDRESS"] = f"unix:path={session.runtime}/no-bus"
    if xvfb:
        env["DISPLAY"] = xvfb.display
    try:
        started = time.monotonic()
        proc = harness.Companion(env=env)
        try:
            proc.wait_ready(timeout=15)
            # Loose bound: a portal that never answers must not hold the start.
            assert time.monotonic() - started < 10
            if xvfb:
                assert [m["name"] for m in health()["monitors"]] == ["LEFT", "RIGHT"]
                assert len(banner_monitors(proc)) == 2
                ws = harness.WebSocket()
                x = harness.XState(xvfb.display)
                try:
                    ws.request('{"type":"select-monitor","monitor_index":1}')
                    remote(ws, action="mousemove", x=0.5, y=0.5)
                    sync(ws, 1)
                    assert x.wait_for(lambda s: s.pointer()[:2] == (1920 + 640, 512))
                finally:
                    x.close()
                    ws.close()
            else:
                assert health()["monitors"] is None
                assert "Terdeteksi 0 monitor:\n---" in proc.stdout.decode()
        finally:
            proc.stop()
    finally:
        if silent:
            silent.close()
        if xvfb:
            xvfb.stop()
        session.stop()
