"""The Wayland desktop end to end on GNOME: headless mutter with a 1920x1080
and a 1280x1024 monitor, the GNOME desktop portal whose dialog the tests
answer as a user would, the real program, and wl_probe windows fullscreen on
the monitors that report what reaches them."""

import json
import time

import pytest

import gnome_session
import harness
import wayland_rows
from gnome_session import GnomeSession
from harness import remote
# ws: a fixture, taken by importing it.
from wayland_rows import allow, as_banner, as_health, banner_monitors, end, health, sync, ws  # noqa: F401

pytestmark = pytest.mark.skipif(gnome_session.available() is not None,
                                reason=f"no GNOME session: {gnome_session.available()}")

WATCH_OFF = ("\u26A0\uFE0F Keyboard watch unavailable, ESC ESC will not stop remote control: a Wayland desktop "
             "shows no program the keys typed elsewhere; its screen-sharing indicator stops remote control instead")
STARTED = "\U0001F5A5\uFE0F Remote control session started on this desktop: {} monitor stream(s)"
NOT_SHARED = "\u26A0\uFE0F Monitor(s) not shared in the remote control session: {}"
NO_INPUT = ("\u26A0\uFE0F Remote control session has no pointer or keyboard: turn on \"Allow remote interaction\" "
            "in the desktop's sharing dialog")
DECLINED = "\u26A0\uFE0F Remote control session not granted on this desktop: the user declined"
ALLOWED = "\U0001F6E1\uFE0F Remote control permission: true"
DENIED = "\U0001F6E1\uFE0F Remote control permission: false"
STOP = "\U0001F512 Emergency stop: the desktop ended the remote control session, remote control switched off"
CONNECTED = "\U0001F50C Rezura Rode web client connected to helper!"
SAFETY = "\U0001F512 Emergency Safety: Hentikan berbagi layar lewat indikator desktop untuk memutus kendali remote."
ACTIVE = {0: "\U0001F3AF Active Monitor set to: Meta-0 (1920x1080)",
          1: "\U0001F3AF Active Monitor set to: Meta-1 (1280x1024)"}
TWO = [("Meta-0", 0, 0, 1920, 1080, True), ("Meta-1", 1920, 0, 1280, 1024, False)]


def start_companion(session, choice="all", expect=STARTED.format(2)):
    """The program on the session, the dialog answered with `choice`, once
    its log shows `expect`."""
    proc = harness.Companion(env=session.companion_env())
    try:
        session.answer(choice)
        proc.wait_ready()
        proc.wait_log(expect)
    except BaseException:
        proc.stop()
        raise
    return proc


def log_until(proc, lines, timeout=10):
    """Waits until the log is `lines` and holds nothing more."""
    try:
        proc.wait_for(lambda c: c.log_lines() == lines, timeout=timeout, what=f"log {lines}")
    except AssertionError:
        assert proc.log_lines() == lines
    time.sleep(0.2)
    assert proc.log_lines() == lines


def probed_session():
    """A session with a receiver on each monitor; the one on Meta-0 is mapped
    last and so holds the keyboard focus."""
    session = GnomeSession()
    try:
        yield wayland_rows.with_probes(session, ("Meta-1", "Meta-0"))
    finally:
        end(session)


@pytest.fixture(scope="module")
def gnome():
    yield from probed_session()


@pytest.fixture
def own_gnome():
    """A session of this test's own, for what ends or changes the desktop's."""
    yield from probed_session()


@pytest.fixture
def companion(gnome):
    proc = start_companion(gnome)
    yield proc
    proc.stop()


# Logical monitors for DisplayConfig: connector -> (x, y, primary).
@pytest.mark.parametrize("layout,monitors", [
    pytest.param(None, TWO, id="as started"),
    pytest.param({"Meta-0": (1280, 0, False), "Meta-1": (0, 0, True)},
                 [("Meta-0", 1280, 0, 1920, 1080, False), ("Meta-1", 0, 0, 1280, 1024, True)],
                 id="primary second, on the left"),
    pytest.param({"Meta-0": (0, 1024, True), "Meta-1": (0, 0, False)},
                 [("Meta-0", 0, 1024, 1920, 1080, True), ("Meta-1", 0, 0, 1280, 1024, False)],
                 id="stacked"),
])
def test_monitors_with_the_primary_from_the_display_configuration(layout, monitors):
    session = GnomeSession()
    proc = None
    try:
        if layout:
            session.configure(layout, expect=[m[:5] for m in monitors])
        proc = start_companion(session)
        assert health()["monitors"] == as_health(monitors)
        assert banner_monitors(proc) == as_banner(monitors)
        assert proc.log_lines() == [WATCH_OFF, STARTED.format(2)]
    finally:
        end(session, proc)


def test_the_banner_names_the_desktop_indicator_as_the_stop(companion):
    banner = companion.stdout.decode().split("=" * 50 + "\n")
    assert SAFETY + "\n" in banner[2], banner
    assert "ESC" not in companion.stdout.decode()


POINTER = [
    # (active monitor, x, y) -> (monitor that has the pointer, surface-local position)
    (0, 0.5, 0.25, "Meta-0", (960, 270)),
    (1, 0.5, 0.25, "Meta-1", (640, 256)),
    (1, 0, 0, "Meta-1", (0, 0)),
    (0, 0, 0, "Meta-0", (0, 0)),
    # The far edges lie one pixel beyond the monitor: kept on it.
    (0, 1, 1, "Meta-0", (1919, 1079)),
    (1, 0.99999, 0.5, "Meta-1", (1279, 512)),
    (1, -0.0001, 0.5, "Meta-1", (0, 512)),
    # Out of range: clamped to the active monitor, never spilling onto the other.
    (0, 1.5, -0.2, "Meta-0", (1919, 0)),
    (1, -3, 2, "Meta-1", (0, 1023)),
    (0, 0.75, 3, "Meta-0", (1440, 1079)),
    (1, 1.2, 0.5, "Meta-1", (1279, 512)),
]


def test_pointer_lands_on_the_active_monitor_clamped_to_it(gnome, companion, ws):
    wayland_rows.pointer_rows(ws, gnome.probes, POINTER)
    ws.close()
    log_until(companion, [WATCH_OFF, STARTED.format(2), CONNECTED]
              + [ACTIVE[monitor] for monitor, *_ in POINTER for _ in range(2)]
              + ["Helper client disconnected: websocket: close 1006 (abnormal closure): unexpected EOF"])


@pytest.mark.parametrize("messages,expected", wayland_rows.MOUSE_ACTIONS)
def test_mouse_actions_become_button_sequences(gnome, ws, messages, expected):
    wayland_rows.mouse_actions(gnome.probes["Meta-0"], ws, messages, expected)


def test_a_drag_carries_the_button_across_the_monitor(gnome, ws):
    probe = gnome.probes["Meta-0"]
    remote(ws, action="mousemove", x=0.1, y=0.1)
    sync(ws)
    assert probe.wait_for(lambda p: p.pointer == (192, 108))
    mark = probe.mark()
    remote(ws, action="mousedown", x=0.2, y=0.2)
    remote(ws, action="mousemove", x=0.5, y=0.5)
    remote(ws, action="mouseup", x=0.9, y=0.9)
    sync(ws)
    assert probe.wait_for(lambda p: ("button", "272", "released") in p.since(mark)), probe.since(mark)
    seen = [e for e in probe.since(mark) if e[0] in ("button", "motion")]
    assert seen == [("motion", "384.00", "216.00"), ("button", "272", "pressed"), ("motion", "960.00", "540.00"),
                    ("motion", "1728.00", "972.00"), ("button", "272", "released")]


def wheel_steps(probe, mark):
    events = probe.since(mark, "discrete")
    assert all(e[1] == "V" for e in events + probe.since(mark, "axis")), probe.since(mark)
    return sum(int(e[2]) for e in events)


def test_wheel_amounts_become_steps(gnome, ws):
    wayland_rows.wheel_rows(gnome.probes["Meta-0"], ws, wheel_steps)


KEYS = wayland_rows.KEYS + [
    (0x75, "F6"),
    # GNOME keeps the left Super key for itself: no application sees it.
    (0x5B, None), (0x5C, "Super_R"),
]


def test_virtual_keys_arrive_as_keysyms_and_untypeable_keys_send_nothing(gnome, ws):
    wayland_rows.key_rows(gnome.probes, "Meta-0", ws, KEYS)


def test_held_input_is_released_when_the_client_drops(gnome, companion):
    wayland_rows.held_input_released_at_drop(gnome.probes["Meta-0"])


def test_switched_off_and_on_the_running_session_is_used_again(gnome, companion, ws):
    # Switched on again, no dialog shows: nobody answers one.
    wayland_rows.nothing_while_off(gnome.probes["Meta-0"], ws, [
        dict(action="mousemove", x=0.9, y=0.9), dict(action="click"),
        dict(action="keydown", vk=0x41), dict(action="keyup", vk=0x41)])
    ws.close()
    log_until(companion, [WATCH_OFF, STARTED.format(2), CONNECTED, ACTIVE[0], DENIED, ACTIVE[0], ALLOWED,
                          ACTIVE[0],
                          "Helper client disconnected: websocket: close 1006 (abnormal closure): unexpected EOF"])


def test_the_desktop_ending_the_session_stops_remote_control_and_the_next_allow_asks_again(own_gnome):
    session = own_gnome
    probe = session.probes["Meta-0"]
    proc = start_companion(session)
    ws = harness.WebSocket()
    try:
        remote(ws, action="mousemove", x=0.5, y=0.5)
        sync(ws)
        assert probe.wait_for(lambda p: p.pointer == (960, 540)), probe.since(0)
        mark = wayland_rows.hold_left_button_and_shift(probe, ws, probe.mark(), x=0.5, y=0.5)

        # What the user's stop in the desktop's sharing indicator does.
        session.stop_pipewire()
        proc.wait_for(lambda c: STOP in c.log_lines(), timeout=10, what="the stop line")
        assert health()["remote_allowed"] is False
        wayland_rows.let_go_and_ignored(probe, ws, mark, (960, 540))

        # The next "allowed" asks the user again.
        session.start_pipewire()
        ws.request(json.dumps({"type": "set-remote-allowed", "allowed": True}))
        session.answer("all")
        proc.wait_for(lambda c: c.log_lines().count(STARTED.format(2)) == 2, timeout=15, what="a new session")
        remote(ws, action="mousemove", x=0.25, y=0.25)
        sync(ws)
        assert probe.wait_for(lambda p: p.pointer == (480, 270)), probe.since(mark)
        ws.close()
        log_until(proc, [WATCH_OFF, STARTED.format(2), CONNECTED, ACTIVE[0], ACTIVE[0], STOP, ACTIVE[0], ALLOWED,
                         STARTED.format(2), ACTIVE[0],
                         "Helper client disconnected: websocket: close 1006 (abnormal closure): unexpected EOF"])
    finally:
        ws.close()
        proc.stop()


def test_a_monitor_moved_ends_the_session(own_gnome):
    """mutter ends a remote desktop session whenever the monitors change."""
    session = own_gnome
    proc = start_companion(session)
    try:
        session.configure({"Meta-0": (0, 0, True), "Meta-1": (1920, 56, False)},
                          expect=[("Meta-0", 0, 0, 1920, 1080), ("Meta-1", 1920, 56, 1280, 1024)])
        proc.wait_for(lambda c: STOP in c.log_lines(), timeout=10, what="the stop line")
        assert health()["remote_allowed"] is False
        assert health()["monitors"][1]["top"] == 56
        log_until(proc, [WATCH_OFF, STARTED.format(2), STOP])
    finally:
        proc.stop()


def test_a_partial_grant_names_the_monitor_left_out(own_gnome):
    session = own_gnome
    proc = start_companion(session, "first", expect=STARTED.format(1))
    ws = harness.WebSocket()
    try:
        log_until(proc, [WATCH_OFF, STARTED.format(1), NOT_SHARED.format("Meta-1"), CONNECTED])
        rows = [(0, 0.5, 0.5, "Meta-0", (960, 540)), (1, 0.5, 0.5, "Meta-1", (640, 512)),
                (1, 0.25, 0.75, "Meta-1", (320, 768)), (0, 0.25, 0.25, "Meta-0", (480, 270))]
        wayland_rows.pointer_rows(ws, session.probes, rows, alone=False)
    finally:
        ws.close()
        proc.stop()


def test_a_grant_without_remote_interaction_switches_remote_control_off(own_gnome):
    session = own_gnome
    proc = start_companion(session, "no-input", expect=NO_INPUT)
    try:
        log_until(proc, [WATCH_OFF, DENIED, NO_INPUT])
        assert health()["remote_allowed"] is False
    finally:
        proc.stop()


def test_declined_switches_remote_control_off_and_the_next_allow_asks_again(own_gnome):
    session = own_gnome
    probe = session.probes["Meta-0"]
    proc = start_companion(session, "cancel", expect=DECLINED)
    ws = None
    try:
        proc.wait_log(DENIED)
        assert health()["remote_allowed"] is False
        ws = harness.WebSocket()
        allow(ws, True)
        session.answer("all")
        proc.wait_for(lambda c: STARTED.format(2) in c.log_lines(), timeout=15, what="the session")
        remote(ws, action="mousemove", x=0.75, y=0.5)
        sync(ws)
        assert probe.wait_for(lambda p: p.pointer == (1440, 540)), probe.since(0)
        ws.close()
        log_until(proc, [WATCH_OFF, DECLINED, DENIED, CONNECTED, ALLOWED, STARTED.format(2), ACTIVE[0],
                         "Helper client disconnected: websocket: close 1006 (abnormal closure): unexpected EOF"])
    finally:
        if ws:
            ws.close()
        proc.stop()
