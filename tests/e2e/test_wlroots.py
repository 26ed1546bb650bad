"""The wlroots desktop end to end: a headless Sway (run as a normal user)
with two outputs, one scaled 2x and one at a negative position, the real
program, wl_probe windows fullscreen on the outputs that report what reaches
them, and wl_virtual as the PC's own keyboard."""

import pytest

import harness
import sway_session
import wayland_rows
from harness import remote
from key_layouts import CASES, code, type_chords
# ws: a fixture, taken by importing it.
from wayland_rows import allow, as_health, health, sync, ws  # noqa: F401
from stub_portal import StubPortal
from sway_session import Device, SwaySession

pytestmark = pytest.mark.skipif(sway_session.available() is not None,
                                reason=f"no Sway session: {sway_session.available()}")

# HEADLESS-1: 3840x2160 at scale 2, so 1920x1080 in the layout, at (0,0);
# HEADLESS-2: 1280x1024 left of it, at (-1280,0).
OUTPUTS = [("HEADLESS-1", "3840x2160", 0, 0, 2), ("HEADLESS-2", "1280x1024", -1280, 0, 1)]
MONITORS = [("HEADLESS-1", 0, 0, 1920, 1080, True), ("HEADLESS-2", -1280, 0, 1280, 1024, False)]
BANNER_MONITORS = [("*HEADLESS-1", 1920, 1080, 0, 0), ("HEADLESS-2", 1280, 1024, -1280, 0)]

SAFETY = "\U0001F512 Emergency Safety: Tekan Ctrl+Alt+Esc untuk memutus kendali remote."
CHOSEN = ("\U0001F5A5\uFE0F Remote control through the compositor's virtual pointer and keyboard "
          "(no desktop portal on the session bus)")
WATCH_OFF = ("\u26A0\uFE0F Keyboard watch unavailable, ESC ESC will not stop remote control: on a wlroots desktop it "
             "would see only Xwayland's windows; Ctrl+Alt+Esc (a Sway key binding) stops remote control instead")
STOP = "\U0001F512 Emergency stop: Ctrl+Alt+Esc pressed on this PC, remote control switched off"
CONNECTED = harness.CONNECTED
DROPPED = harness.EOF_CLOSE
ACTIVE = {0: harness.selected("HEADLESS-1", 1920, 1080), 1: harness.selected("HEADLESS-2", 1280, 1024)}

# The PC keyboard's Ctrl, Alt and Escape (evdev codes).
CTRL_ALT_ESC = (29, 56, 1)


@pytest.fixture(scope="module")
def sway():
    """The receiver on HEADLESS-1 is mapped last and so has the keyboard
    focus; the PC has a US, a German and a French keyboard."""
    session = SwaySession(OUTPUTS)
    session.keyboards = {}
    try:
        wayland_rows.with_probes(session, ())
        for name in ("HEADLESS-2", "HEADLESS-1"):
            session.probes[name] = session.probe_on(name)
        for layout in ("us", "de", "fr"):
            session.keyboards[layout] = Device(session, "keyboard", layout)
        yield session
    finally:
        for keyboard in session.keyboards.values():
            keyboard.stop()
        wayland_rows.end(session)


def start(session, layout="us", **env):
    """The program, once the PC's keyboard of `layout` was the last one used:
    its keymap is the seat's."""
    session.keyboards[layout].keys(42)
    proc = harness.Companion(env=session.companion_env(**env))
    proc.wait_ready()
    return proc


@pytest.fixture
def companion(sway):
    """Held to its whole output at the end, as the X11 runs are: the banner,
    the two lines of the desktop chosen, proc.expected_log, the farewell."""
    proc = start(sway)
    yield proc
    if not proc.checked and proc.expected_log is not None:
        proc.expect_run(banner() + harness.FAREWELL, [CHOSEN, WATCH_OFF, *proc.expected_log],
                        ordered=proc.log_ordered)
    proc.stop()


def banner():
    return harness.banner(BANNER_MONITORS, safety=SAFETY)


def pointer_home(ws, probe):
    """The pointer on HEADLESS-1, whose receiver then has the keyboard
    focus too (Sway's focus follows the mouse)."""
    remote(ws, action="mousemove", x=0.5, y=0.5)
    sync(ws)
    assert probe.wait_for(lambda p: p.pointer == (960, 540)), probe.pointer


def test_monitors_banner_and_health(sway, companion):
    assert health()["monitors"] == as_health(MONITORS)


POINTER = [
    # (active monitor, x, y) -> (output that has the pointer, surface-local position)
    (0, 0.5, 0.25, "HEADLESS-1", (960, 270)),
    (0, 0, 0, "HEADLESS-1", (0, 0)),
    (0, 0.3, 0.7, "HEADLESS-1", (576, 756)),
    # The far edges lie one pixel beyond the monitor: kept on it.
    (0, 1, 1, "HEADLESS-1", (1919, 1079)),
    (0, 0.99999, 0.5, "HEADLESS-1", (1919, 540)),
    (1, 0.5, 0.25, "HEADLESS-2", (640, 256)),
    (1, 0, 0, "HEADLESS-2", (0, 0)),
    (1, 0.99999, 0.99999, "HEADLESS-2", (1279, 1023)),
    (1, -0.0001, 0.5, "HEADLESS-2", (0, 512)),
    # Out of range: kept on the active monitor, never spilling onto the other.
    (1, 1.5, 0.5, "HEADLESS-2", (1279, 512)),
    (0, -0.2, 0.5, "HEADLESS-1", (0, 540)),
    (0, 0.75, 3, "HEADLESS-1", (1440, 1079)),
    (1, -3, 2, "HEADLESS-2", (0, 1023)),
]


def test_pointer_lands_exactly_on_both_monitors(sway, companion, ws):
    wayland_rows.pointer_rows(ws, sway.probes, POINTER)
    companion.expected_log = [CONNECTED] + [ACTIVE[row[0]] for row in POINTER for _ in range(2)] + [DROPPED]


@pytest.mark.parametrize("messages,expected", wayland_rows.MOUSE_ACTIONS)
def test_buttons(sway, companion, ws, messages, expected):
    probe = sway.probes["HEADLESS-1"]
    pointer_home(ws, probe)
    wayland_rows.mouse_actions(probe, ws, messages, expected)
    companion.expected_log = [CONNECTED, ACTIVE[0], ACTIVE[0], DROPPED]


def discrete_steps(probe, mark):
    return sum(int(e[2]) for e in probe.since(mark, "discrete"))


def test_wheel(sway, companion, ws):
    wayland_rows.wheel_rows(sway.probes["HEADLESS-1"], ws, discrete_steps)
    companion.expected_log = [CONNECTED, ACTIVE[0]] + [ACTIVE[0]] * len(wayland_rows.WHEEL) + [DROPPED]


# The shared rows (a key no key of the seat's keymap types is sent as
# nothing), and the left and right modifiers.
KEYS = wayland_rows.KEYS + [(0xA0, "Shift_L"), (0xA5, "Alt_R"), (0xA3, "Control_R")]
# With the PC's German keyboard the seat's keymap is German: the keys that
# type Z and Y there.
GERMAN = [(0x5A, "z"), (0x59, "y"), (0x41, "a"), (0x0D, "Return")]


@pytest.mark.parametrize("layout,keys", [("us", KEYS), ("de", GERMAN)], ids=["us", "de"])
def test_keys_in_the_seats_layout(sway, layout, keys):
    proc = start(sway, layout)
    ws = harness.WebSocket()
    try:
        pointer_home(ws, sway.probes["HEADLESS-1"])
        wayland_rows.key_rows(sway.probes, "HEADLESS-1", ws, keys)
        ws.close()
        proc.expect_run(banner() + harness.FAREWELL,
                        [CHOSEN, WATCH_OFF, CONNECTED, ACTIVE[0]] + [ACTIVE[0]] * len(keys) + [DROPPED])
    finally:
        ws.close()
        proc.stop()


def test_shift_is_the_programs_own_modifier(sway, companion, ws):
    probe = sway.probes["HEADLESS-1"]
    pointer_home(ws, probe)
    mark = probe.mark()
    for action, vk in (("keydown", 0x10), ("keydown", 0x41), ("keyup", 0x41), ("keyup", 0x10),
                       ("keydown", 0x41), ("keyup", 0x41)):
        remote(ws, action=action, vk=vk)
    sync(ws)
    assert probe.wait_for(lambda p: len(p.since(mark, "key")) == 6)
    assert [e[2:] for e in probe.since(mark, "key")] == [
        ("Shift_L", "pressed"), ("A", "pressed"), ("A", "released"), ("Shift_L", "released"),
        ("a", "pressed"), ("a", "released")]
    companion.expected_log = [CONNECTED, ACTIVE[0], ACTIVE[0], DROPPED]


def keymap_of(probe):
    maps = [e[1:] for e in probe.events if e[0] == "keymap"]
    return maps[-1] if maps else None


def typed(probe, mark):
    return "".join(e[1] for e in probe.since(mark, "text"))


def held(probe, mark):
    """Keys the window saw pressed since `mark` and not released."""
    down = set()
    for e in probe.since(mark, "key"):
        (down.add if e[3] == "pressed" else down.discard)(e[1])
    return down


def type_row(probe, ws, chords, text):
    mark = probe.mark()
    type_chords(ws, chords)
    sync(ws)
    assert probe.wait_for(lambda p: typed(p, mark) == text), (chords, typed(probe, mark), text)


# The shared rows of one layout (the seat's keymap has one layout here).
LAYOUT_ROWS = {layout: [(c[3], c[4]) for c in CASES if c[1] == layout and c[2] == 0] for layout in ("de", "fr")}


@pytest.mark.parametrize("layout", sorted(LAYOUT_ROWS))
def test_keys_type_what_windows_types_under_the_seats_layout(sway, layout):
    probe = sway.probes["HEADLESS-1"]
    mark = probe.mark()
    proc = start(sway, layout)
    ws = harness.WebSocket()
    try:
        pointer_home(ws, probe)
        for chords, text in LAYOUT_ROWS[layout]:
            type_row(probe, ws, chords, text)
        # Let go while the program's keyboard is still there (its end would
        # let go of everything anyway).
        assert probe.wait_for(lambda p: not held(p, mark)), held(probe, mark)
        ws.close()
        proc.expect_run(banner() + harness.FAREWELL, [CHOSEN, WATCH_OFF, CONNECTED, ACTIVE[0]]
                        + [ACTIVE[0]] * len(LAYOUT_ROWS[layout]) + [DROPPED])
    finally:
        ws.close()
        proc.stop()
    assert probe.wait_for(lambda p: not held(p, mark)), held(probe, mark)


def test_a_layout_change_while_running_is_followed(sway):
    """The seat's layout changes from German to French while the program
    runs: the compositor announces the new keymap, and every key after it
    follows. A key held through the change is let go where it was pressed."""
    probe = sway.probes["HEADLESS-1"]
    mark = probe.mark()
    proc = start(sway, "de")
    ws = harness.WebSocket()
    steps = [(["OEM_1", "RMENU+Q", "Y", "Z", "SHIFT+OEM_1"], "ü@yzÜ"),
             (["1", "2", "3", "A", "Q", "M", "RMENU+0", "SHIFT+1"], "&é\"aqm@1")]
    try:
        pointer_home(ws, probe)
        type_row(probe, ws, *steps[0])
        pressed = probe.mark()
        remote(ws, action="keydown", vk=code("OEM_1"))
        sync(ws)
        assert probe.wait_for(lambda p: ("key", "26", "udiaeresis", "pressed") in p.since(pressed)), \
            probe.since(pressed)
        sway.msg("input type:keyboard xkb_layout fr")
        assert probe.wait_for(lambda p: keymap_of(p) == ("French",)), probe.since(mark)
        remote(ws, action="keyup", vk=code("OEM_1"))
        type_row(probe, ws, *steps[1])
        # Before the program's keyboard goes, which would let go of it all.
        assert not held(probe, pressed), probe.since(pressed)
        ws.close()
        proc.expect_run(banner() + harness.FAREWELL,
                        [CHOSEN, WATCH_OFF, CONNECTED] + [ACTIVE[0]] * 4 + [DROPPED])
    finally:
        ws.close()
        proc.stop()
        # Sway gave the PC's keyboards the French layout too; keyboards
        # made after the change keep their own.
        for layout, keyboard in list(sway.keyboards.items()):
            keyboard.stop()
            sway.keyboards[layout] = Device(sway, "keyboard", layout)
    assert probe.wait_for(lambda p: not held(p, mark)), held(probe, mark)


def keys_seen(probe, mark):
    return [e[2:] for e in probe.since(mark, "key")]


def test_the_stop_key_ends_remote_control_and_lets_go(sway, companion, ws):
    probe = sway.probes["HEADLESS-1"]
    pc = sway.keyboards["us"]
    pointer_home(ws, probe)
    mark = wayland_rows.hold_left_button_and_shift(probe, ws, probe.mark())
    pc.keys(*CTRL_ALT_ESC)
    companion.wait_log(STOP)
    # Sway took the keys for the binding: the window saw Ctrl and Alt only.
    released = {("button", "272", "released"), ("key", "42", "Shift_L", "released")}
    assert probe.wait_for(lambda p: released <= set(p.since(mark))), probe.since(mark)
    assert ("Escape", "pressed") not in keys_seen(probe, mark)
    assert health()["remote_allowed"] is False
    # Off, the binding is gone: the same keys reach the window.
    mark = probe.mark()
    pc.keys(*CTRL_ALT_ESC)
    assert probe.wait_for(lambda p: ("Escape", "pressed") in keys_seen(p, mark)), probe.since(mark)
    # On again, it is back.
    allow(ws, True)
    mark = probe.mark()
    pc.keys(*CTRL_ALT_ESC)
    companion.wait_for(lambda c: c.log_lines().count(STOP) == 2, what="the second stop")
    assert ("Escape", "pressed") not in keys_seen(probe, mark)
    companion.expected_log = [CONNECTED, ACTIVE[0], ACTIVE[0], STOP, harness.permission(True), STOP, DROPPED]


def test_switch_off_lets_go_and_takes_the_stop_key_away(sway, companion, ws):
    probe = sway.probes["HEADLESS-1"]
    pointer_home(ws, probe)
    mark = wayland_rows.hold_left_button_and_shift(probe, ws, probe.mark())
    allow(ws, False)
    released = {("button", "272", "released"), ("key", "42", "Shift_L", "released")}
    assert probe.wait_for(lambda p: released <= set(p.since(mark))), probe.since(mark)
    mark = probe.mark()
    sway.keyboards["us"].keys(*CTRL_ALT_ESC)
    assert probe.wait_for(lambda p: ("Escape", "pressed") in keys_seen(p, mark)), probe.since(mark)
    remote(ws, action="mousemove", x=0.1, y=0.1)
    remote(ws, action="click")
    sync(ws)
    allow(ws, True)
    remote(ws, action="mousemove", x=0.9, y=0.9)
    sync(ws)
    assert probe.wait_for(lambda p: p.pointer == (1728, 972))
    # Input arrives in order: before the move after the switch-on, nothing.
    assert probe.since(mark, "motion") == [("motion", "1728.00", "972.00")]
    assert probe.since(mark, "button") == []
    companion.expected_log = [CONNECTED, ACTIVE[0], ACTIVE[0], harness.permission(False), ACTIVE[0],
                              harness.permission(True), ACTIVE[0], DROPPED]


def test_a_dropped_client_lets_go(sway, companion):
    probe = sway.probes["HEADLESS-1"]
    ws = harness.WebSocket()
    try:
        pointer_home(ws, probe)
    finally:
        ws.close()
    # The first client's end is logged before the second one comes.
    companion.wait_for(lambda c: DROPPED in c.log_lines(), what="the first client's end")
    wayland_rows.held_input_released_at_drop(probe)
    companion.expected_log = [CONNECTED, ACTIVE[0], DROPPED, CONNECTED, ACTIVE[0], DROPPED]


def test_the_end_lets_go_and_takes_the_stop_key_away(sway):
    probe = sway.probes["HEADLESS-1"]
    proc = start(sway)
    ws = harness.WebSocket()
    try:
        pointer_home(ws, probe)
        mark = wayland_rows.hold_left_button_and_shift(probe, ws, probe.mark())
        proc.expect_run(banner() + harness.FAREWELL, [CHOSEN, WATCH_OFF, CONNECTED, ACTIVE[0], ACTIVE[0]])
        # Sway would keep a gone pointer's button down: the program let go first.
        released = {("button", "272", "released"), ("key", "42", "Shift_L", "released")}
        assert probe.wait_for(lambda p: released <= set(p.since(mark))), probe.since(mark)
        mark = probe.mark()
        sway.keyboards["us"].keys(*CTRL_ALT_ESC)
        assert probe.wait_for(lambda p: ("Escape", "pressed") in keys_seen(p, mark)), probe.since(mark)
    finally:
        ws.close()
        proc.stop()


def test_a_portal_without_devices_is_passed_over_for_the_compositors_own(sway):
    """A portal that fell back to another desktop's back end offers
    RemoteDesktop with no devices: not used, and said as such."""
    stub = StubPortal(sway.env["DBUS_SESSION_BUS_ADDRESS"], available=0)
    proc = harness.Companion(env=sway.companion_env())
    try:
        proc.wait_ready()
        ws = harness.WebSocket()
        try:
            pointer_home(ws, sway.probes["HEADLESS-1"])
            set_allowed = ws.request('{"type":"set-remote-allowed","allowed":true}')
        finally:
            ws.close()
        assert set_allowed == b'{"allowed":true,"type":"remote-allowed-updated"}\n'
        proc.expect_run(banner() + harness.FAREWELL, [
            "\U0001F5A5\uFE0F Remote control through the compositor's virtual pointer and keyboard (the desktop "
            "portal offers no pointer or keyboard)", WATCH_OFF, CONNECTED, ACTIVE[0],
            harness.permission(True), DROPPED])
        # Nothing was asked of the portal but what it offers.
        assert stub.options("CreateSession") == []
    finally:
        proc.stop()
        stub.close()


def test_elsewhere_ctrl_c_is_the_stop(sway):
    """Without Sway's IPC socket (Hyprland, river, labwc, Wayfire) the
    banner names what works there."""
    env = sway.companion_env()
    env.pop("SWAYSOCK")
    proc = harness.Companion(env=env)
    try:
        proc.wait_ready()
        proc.expect_run(
            harness.banner(BANNER_MONITORS, safety="\U0001F512 Emergency Safety: Tekan Ctrl+C di jendela program "
                                                   "ini untuk memutus kendali remote.") + harness.FAREWELL,
            [CHOSEN, "\u26A0\uFE0F Keyboard watch unavailable, ESC ESC will not stop remote control: on a wlroots "
                     "desktop it would see only Xwayland's windows; Ctrl+C in the program's window ends remote "
                     "control instead"])
    finally:
        proc.stop()



def test_the_real_portal_falls_back_to_a_back_end_without_devices():
    """The portal and its wlr back end on the session's bus, as on a Sway
    desktop. The wlr back end offers screen casts only; with the GNOME and
    KDE back ends installed (their descriptions are), the portal offers
    RemoteDesktop through one of them, which is not running: no devices.
    The program says so, uses the compositor's own devices, and asks the
    portal for nothing."""
    session = SwaySession(OUTPUTS)
    try:
        session.start_portal()
        proc = harness.Companion(env=session.companion_env())
        try:
            proc.wait_ready()
            proc.expect_run(banner() + harness.FAREWELL, [
                "\U0001F5A5\uFE0F Remote control through the compositor's virtual pointer and keyboard (the "
                "desktop portal offers no pointer or keyboard)", WATCH_OFF])
        finally:
            proc.stop()
    finally:
        session.stop()
