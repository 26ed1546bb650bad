"""The Wayland desktop end to end on GNOME: headless mutter with a 1920x1080
and a 1280x1024 monitor, the GNOME desktop portal whose dialog the tests
answer as a user would, the real program, and wl_probe windows fullscreen on
the monitors that report what reaches them."""

import json
import re
import time

import pytest

import gnome_session
import harness
from gnome_session import GnomeSession
from harness import remote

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


def sync(ws, monitor=0):
    """A reply proves every earlier message on this connection was handled."""
    ws.request(json.dumps({"type": "select-monitor", "monitor_index": monitor}))


def allow(ws, allowed):
    ws.request(json.dumps({"type": "set-remote-allowed", "allowed": allowed}))


def health():
    return json.loads(harness.get("/health").body)


def as_health(monitors):
    return [{"index": i, "name": name, "left": left, "top": top, "width": w, "height": h, "is_primary": primary}
            for i, (name, left, top, w, h, primary) in enumerate(monitors)]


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


def with_probes(session):
    """A receiver on each monitor; the one on Meta-0 is mapped last and so
    holds the keyboard focus."""
    session.probes = {}
    for name in ("Meta-1", "Meta-0"):
        session.probes[name] = session.probe(name)
    return session


def end(session, *procs):
    for proc in procs:
        if proc:
            proc.stop()
    for probe in getattr(session, "probes", {}).values():
        probe.stop()
    session.stop()


@pytest.fixture(scope="module")
def gnome():
    session = GnomeSession()
    try:
        yield with_probes(session)
    finally:
        end(session)


@pytest.fixture
def own_gnome():
    """A session of this test's own, for what ends or changes the desktop's."""
    session = GnomeSession()
    try:
        yield with_probes(session)
    finally:
        end(session)


@pytest.fixture
def companion(gnome):
    proc = start_companion(gnome)
    yield proc
    proc.stop()


@pytest.fixture
def ws(companion):
    client = harness.WebSocket()
    yield client
    client.close()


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
        assert re.findall(r"^   - Monitor \d+: .*$", proc.stdout.decode(), re.M) == [
            f"   - Monitor {i + 1}: {name} ({w}x{h} at {left},{top}){' [PRIMARY]' if primary else ''}"
            for i, (name, left, top, w, h, primary) in enumerate(monitors)]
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
    for monitor, x, y, output, position in POINTER:
        row = (monitor, x, y)
        sync(ws, monitor)
        remote(ws, action="mousemove", x=x, y=y)
        sync(ws, monitor)
        probe = gnome.probes[output]
        assert probe.wait_for(lambda p: p.pointer == position), (row, probe.pointer)
        for other in gnome.probes.values():
            if other is not probe:
                assert other.wait_for(lambda p: p.pointer is None), (row, other.output, other.pointer)
    ws.close()
    log_until(companion, [WATCH_OFF, STARTED.format(2), CONNECTED]
              + [ACTIVE[monitor] for monitor, *_ in POINTER for _ in range(2)]
              + ["Helper client disconnected: websocket: close 1006 (abnormal closure): unexpected EOF"])


def buttons(probe, mark):
    return [(int(e[1]), e[2]) for e in probe.since(mark, "button")]


@pytest.mark.parametrize("messages,expected", [
    pytest.param([dict(action="click")], [(272, "pressed"), (272, "released")], id="click"),
    pytest.param([dict(action="click", button="right")], [(273, "pressed"), (273, "released")], id="right"),
    pytest.param([dict(action="click", button="middle")], [(274, "pressed"), (274, "released")], id="middle"),
    pytest.param([dict(action="click", button="Right")], [(272, "pressed"), (272, "released")], id="Right"),
    pytest.param([dict(action="mousedown", button="right"), dict(action="mousemove", x=0.4, y=0.4),
                  dict(action="mouseup", button="right")],
                 [(273, "pressed"), (273, "released")], id="drag right"),
    pytest.param([dict(action="mousedown"), dict(action="mousedown", button="middle"),
                  dict(action="mouseup", button="middle"), dict(action="mouseup")],
                 [(272, "pressed"), (274, "pressed"), (274, "released"), (272, "released")], id="nested"),
])
def test_mouse_actions_become_button_sequences(gnome, ws, messages, expected):
    probe = gnome.probes["Meta-0"]
    mark = probe.mark()
    remote(ws, action="mousemove", x=0.3, y=0.3)
    for message in messages:
        remote(ws, **message)
    sync(ws)
    assert probe.wait_for(lambda p: len(buttons(p, mark)) >= len(expected)), probe.since(mark)
    time.sleep(0.1)
    assert buttons(probe, mark) == expected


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
    # deltaY -> steps the client scrolls by (down is positive), one per 120,
    # a part of one rounded, at most ten per message.
    rows = [(120, 1), (-240, -2), (-60, -1), (180, 2), (100, 1), (0.5, 0), (0, 0), (100000, 10),
            (-1e12, -10), ("120", 0)]
    probe = gnome.probes["Meta-0"]
    remote(ws, action="mousemove", x=0.6, y=0.6)
    sync(ws)
    assert probe.wait_for(lambda p: p.pointer == (1152, 648))
    for delta, steps in rows:
        mark = probe.mark()
        remote(ws, action="scroll", deltaY=delta)
        sync(ws)
        if steps:
            probe.wait_for(lambda p: wheel_steps(p, mark) == steps)
        time.sleep(0.15)
        assert wheel_steps(probe, mark) == steps, (delta, probe.since(mark))


KEYS = [
    # virtual-key code -> the keysym the focused client sees; None: nothing at all
    (0x41, "a"), (0x5A, "z"), (0x30, "0"), (0x0D, "Return"), (0x1B, "Escape"), (0x08, "BackSpace"),
    (0x10, "Shift_L"), (0x11, "Control_L"), (0x12, "Alt_L"), (0x70, "F1"), (0x75, "F6"), (0x7B, "F12"),
    (0x25, "Left"), (0x2E, "Delete"), (0x6B, "KP_Add"), (0xBA, "semicolon"),
    # GNOME keeps the left Super key for itself: no application sees it.
    (0x5B, None), (0x5C, "Super_R"),
    # Numpad digits are the numpad's keys: they follow Num Lock, off at first.
    (0x61, "KP_End"), (0x90, "Num_Lock"), (0x61, "KP_1"), (0x69, "KP_9"), (0x6E, "KP_Decimal"),
    (0x90, "Num_Lock"), (0x69, "KP_Prior"),
    (0x7C, None), (0x87, None), (0x0C, None), (0x6C, None), (0xFF, None),
]


def key_events(gnome, marks):
    """(keysym, pressed|released) the clients saw; a release of a key that was
    not pressed in this span types nothing and is left out."""
    events = []
    down = set()
    for name, probe in gnome.probes.items():
        for _, code, keysym, state in probe.since(marks[name], "key"):
            if state == "pressed":
                down.add(code)
            elif code not in down:
                continue
            events.append((keysym, state))
    return events


def test_virtual_keys_arrive_as_keysyms_and_untypeable_keys_send_nothing(gnome, ws):
    # Each key is followed by a marker key (Tab): what comes before the marker
    # belongs to the key under test, including nothing at all.
    marker = [("Tab", "pressed"), ("Tab", "released")]
    for vk, keysym in KEYS:
        marks = {name: probe.mark() for name, probe in gnome.probes.items()}
        remote(ws, action="keydown", vk=vk)
        remote(ws, action="keyup", vk=vk)
        remote(ws, action="keydown", vk=0x09)
        remote(ws, action="keyup", vk=0x09)
        sync(ws)
        assert gnome.probes["Meta-0"].wait_for(lambda p: key_events(gnome, marks)[-2:] == marker), \
            (hex(vk), key_events(gnome, marks))
        expected = [(keysym, "pressed"), (keysym, "released")] if keysym else []
        assert key_events(gnome, marks) == expected + marker, hex(vk)


def test_held_input_is_released_when_the_client_drops(gnome, companion):
    probe = gnome.probes["Meta-0"]
    ws = harness.WebSocket()
    mark = probe.mark()
    remote(ws, action="mousedown", button="right", x=0.2, y=0.2)
    remote(ws, action="keydown", vk=0x11)
    sync(ws)
    held = {("button", "273", "pressed"), ("key", "29", "Control_L", "pressed")}
    assert probe.wait_for(lambda p: held <= set(p.since(mark))), probe.since(mark)
    ws.close()  # a TCP drop, no close frame
    released = {("button", "273", "released"), ("key", "29", "Control_L", "released")}
    assert probe.wait_for(lambda p: released <= set(p.since(mark))), probe.since(mark)


def test_switched_off_and_on_the_running_session_is_used_again(gnome, companion, ws):
    probe = gnome.probes["Meta-0"]
    remote(ws, action="mousemove", x=0.1, y=0.1)
    sync(ws)
    assert probe.wait_for(lambda p: p.pointer == (192, 108))
    mark = probe.mark()
    allow(ws, False)
    remote(ws, action="mousemove", x=0.9, y=0.9)
    remote(ws, action="click")
    remote(ws, action="keydown", vk=0x41)
    remote(ws, action="keyup", vk=0x41)
    sync(ws)
    time.sleep(0.3)
    assert probe.since(mark) == []
    # No dialog this time: nobody answers one.
    allow(ws, True)
    remote(ws, action="mousemove", x=0.9, y=0.9)
    sync(ws)
    assert probe.wait_for(lambda p: p.pointer == (1728, 972))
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
        mark = probe.mark()
        remote(ws, action="mousedown", x=0.5, y=0.5)
        remote(ws, action="keydown", vk=0x10)
        sync(ws)
        held = {("button", "272", "pressed"), ("key", "42", "Shift_L", "pressed")}
        assert probe.wait_for(lambda p: held <= set(p.since(mark))), probe.since(mark)
        mark = probe.mark()

        # What the user's stop in the desktop's sharing indicator does.
        session.stop_pipewire()
        proc.wait_for(lambda c: STOP in c.log_lines(), timeout=10, what="the stop line")
        assert health()["remote_allowed"] is False
        assert probe.wait_for(lambda p: {("button", "272", "released"), ("key", "42", "Shift_L", "released")}
                              <= set(p.since(mark))), probe.since(mark)
        remote(ws, action="mousemove", x=0.25, y=0.25)
        sync(ws)
        time.sleep(0.2)
        assert probe.pointer == (960, 540)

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
        for monitor, x, y, output, position in rows:
            sync(ws, monitor)
            remote(ws, action="mousemove", x=x, y=y)
            sync(ws, monitor)
            probe = session.probes[output]
            assert probe.wait_for(lambda p: p.pointer == position), ((monitor, x, y), probe.pointer)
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
