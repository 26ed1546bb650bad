"""Key codes type on KWin and mutter what Windows types with the same code
under the same layout (rows in key_layouts.py): the program presses the key
in the compositor's keymap and active layout, and a wl_probe window with the
keyboard focus reports the text each key typed."""

import pytest

import gnome_session
import harness
import wayland_session
from gnome_session import GnomeSession
from harness import CONNECTED, EOF_CLOSE, permission, remote
from key_layouts import CASES, type_chords
from wayland_session import KdeSession

KEYMAP_NAMES = {"us": ("English_(US)",), "de": ("German",), "fr": ("French",), "us,de": ("English_(US)", "German")}
WATCH_OFF = ("\u26A0\uFE0F Keyboard watch unavailable, ESC ESC will not stop remote control: a Wayland desktop "
             "shows no program the keys typed elsewhere; its screen-sharing indicator stops remote control instead")
STARTED = "\U0001F5A5\uFE0F Remote control session started on this desktop: 1 monitor stream(s)"
SAFETY = "\U0001F512 Emergency Safety: Hentikan berbagi layar lewat indikator desktop untuk memutus kendali remote."


def stdout(monitor):
    return harness.banner(monitors=[(f"*{monitor}", 1280, 1024, 0, 0)], safety=SAFETY) + harness.FAREWELL


def allow(ws):
    ws.request('{"type":"set-remote-allowed","allowed":true}')


def keymap_of(probe):
    maps = [e[1:] for e in probe.events if e[0] == "keymap"]
    return maps[-1] if maps else None


def typed(probe, mark):
    return "".join(e[1] for e in probe.since(mark, "text"))


def held(probe):
    """Keys the window saw pressed and not released."""
    down = set()
    for e in probe.since(0, "key"):
        (down.add if e[3] == "pressed" else down.discard)(e[1])
    return down


def warm_up(probe, ws):
    """A seat's first injected key can be lost while its keyboard appears:
    a modifier goes first, until the window sees one."""
    for attempt in range(5):
        mark = probe.mark()
        remote(ws, action="keydown", vk=0x10)
        remote(ws, action="keyup", vk=0x10)
        allow(ws)
        if probe.wait_for(lambda p: ("key", "42", "Shift_L", "released") in p.since(mark), timeout=3):
            return attempt + 1
    raise AssertionError(f"no key reaches the window: {probe.since(0)}")


def type_row(probe, ws, chords, text):
    mark = probe.mark()
    type_chords(ws, chords)
    allow(ws)
    assert probe.wait_for(lambda p: typed(p, mark) == text), (chords, typed(probe, mark), text)


def start(session, env=None):
    proc = harness.Companion(env=session.companion_env(**(env or {})))
    try:
        if hasattr(session, "answer"):
            session.answer("all")
        proc.wait_ready()
        proc.wait_log(STARTED)
    except BaseException:
        proc.stop()
        raise
    return proc


@pytest.fixture(scope="module")
def kde():
    session = KdeSession(outputs=1, width=1280, height=1024, layouts="de")
    try:
        session.probes = {"Virtual-0": session.probe("Virtual-0")}
        yield session
    finally:
        for probe in getattr(session, "probes", {}).values():
            probe.stop()
        session.stop()


def use_layouts(kde, layouts, group):
    probe = kde.probes["Virtual-0"]
    if keymap_of(probe) != KEYMAP_NAMES[layouts]:
        kde.set_layouts(layouts)
        assert probe.wait_for(lambda p: keymap_of(p) == KEYMAP_NAMES[layouts], timeout=10), keymap_of(probe)
    # KWin offers layout switching only while it has more than one.
    if len(KEYMAP_NAMES[layouts]) > 1:
        kde.switch_layout(group)


@pytest.mark.skipif(wayland_session.available() is not None, reason=f"no KDE: {wayland_session.available()}")
@pytest.mark.parametrize("layouts,group,chords,text", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_kwin_types_what_windows_types_under_the_layout(kde, layouts, group, chords, text):
    probe = kde.probes["Virtual-0"]
    use_layouts(kde, layouts, group)
    proc = start(kde)
    try:
        ws = harness.WebSocket()
        try:
            syncs = warm_up(probe, ws)
            type_row(probe, ws, chords, text)
        finally:
            ws.close()
        proc.expect_run(stdout("Virtual-0"), [WATCH_OFF, STARTED, CONNECTED] + [permission(True)] * (syncs + 1)
                        + [EOF_CLOSE])
    finally:
        proc.stop()
    assert probe.wait_for(lambda p: not held(p)), (held(probe), probe.since(0)[-40:])


@pytest.mark.skipif(wayland_session.available() is not None, reason=f"no KDE: {wayland_session.available()}")
def test_kwin_layout_changes_while_running_are_followed(kde):
    """The user changes the layout list and switches layouts while the
    program runs: every key follows."""
    probe = kde.probes["Virtual-0"]
    steps = [
        ("de", 0, ["Y", "Z", "OEM_1", "RMENU+Q"], "yzü@"),
        ("fr", 0, ["A", "Q", "W", "Y", "Z", "M", "1", "2", "RMENU+0"], "aqwyzm&é@"),
        ("us,de", 1, ["Y", "Z", "OEM_1", "OEM_102"], "yzü<"),
        ("us,de", 0, ["Y", "Z", "OEM_1"], "yz;"),
        ("us,de", 1, ["SHIFT+OEM_1", "SHIFT+Z"], "ÜZ"),
    ]
    use_layouts(kde, "us", 0)
    proc = start(kde)
    try:
        ws = harness.WebSocket()
        try:
            syncs = warm_up(probe, ws)
            for layouts, group, chords, text in steps:
                use_layouts(kde, layouts, group)
                type_row(probe, ws, chords, text)
        finally:
            ws.close()
        proc.expect_run(stdout("Virtual-0"), [WATCH_OFF, STARTED, CONNECTED]
                        + [permission(True)] * (syncs + len(steps))
                        + [EOF_CLOSE])
    finally:
        proc.stop()
    assert probe.wait_for(lambda p: not held(p)), (held(probe), probe.since(0)[-40:])


# mutter without GNOME Shell cannot switch layouts: one session per layout
# list, its first layout active.
GNOME_CASES = [c for c in CASES if c[2] == 0 and c[1] in ("de", "fr", "us,de")]


@pytest.mark.skipif(gnome_session.available() is not None, reason=f"no GNOME: {gnome_session.available()}")
@pytest.mark.parametrize("layouts", sorted({c[1] for c in GNOME_CASES}))
def test_mutter_types_what_windows_types_under_the_layout(layouts):
    session = GnomeSession(monitors=("1280x1024",), layouts=layouts)
    probe = proc = None
    try:
        probe = session.probe("Meta-0")
        assert probe.wait_for(lambda p: keymap_of(p) == KEYMAP_NAMES[layouts], timeout=10), keymap_of(probe)
        proc = start(session)
        ws = harness.WebSocket()
        rows = [c for c in GNOME_CASES if c[1] == layouts]
        try:
            syncs = warm_up(probe, ws)
            for name, _, _, chords, text in rows:
                type_row(probe, ws, chords, text)
        finally:
            ws.close()
        proc.expect_run(stdout("Meta-0"), [WATCH_OFF, STARTED, CONNECTED] + [permission(True)] * (syncs + len(rows))
                        + [EOF_CLOSE])
        assert probe.wait_for(lambda p: not held(p)), (held(probe), probe.since(0)[-40:])
    finally:
        if proc:
            proc.stop()
        if probe:
            probe.stop()
        session.stop()
