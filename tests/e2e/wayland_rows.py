"""What the Wayland end-to-end files check alike on every desktop: rows of
remote input sent over the control channel and what the wl_probe receivers,
one fullscreen on each output, report. Each desktop's file keeps its own
rows and expectations and runs them through these."""

import json
import re
import time

import pytest

import harness
from harness import remote


def sync(ws, monitor=0):
    """A reply proves every earlier message on this connection was handled."""
    ws.request(json.dumps({"type": "select-monitor", "monitor_index": monitor}))


def allow(ws, allowed):
    ws.request(json.dumps({"type": "set-remote-allowed", "allowed": allowed}))


def health():
    return json.loads(harness.get("/health").body)


def as_health(monitors):
    """(name, left, top, width, height, primary) rows as /health lists them."""
    return [{"index": i, "name": name, "left": left, "top": top, "width": w, "height": h, "is_primary": primary}
            for i, (name, left, top, w, h, primary) in enumerate(monitors)]


def as_banner(monitors):
    """The same rows as the banner lists them."""
    return [f"   - Monitor {i + 1}: {name} ({w}x{h} at {left},{top}){' [PRIMARY]' if primary else ''}"
            for i, (name, left, top, w, h, primary) in enumerate(monitors)]


def banner_monitors(companion):
    return re.findall(r"^   - Monitor \d+: .*$", companion.stdout.decode(), re.M)


@pytest.fixture
def ws(companion):
    """A web client of the program that the test file's own `companion`
    fixture starts; a test file takes this fixture by importing it."""
    client = harness.WebSocket()
    yield client
    client.close()


def log_is(proc, lines, timeout=10):
    """Waits until the log is `lines`, then holds it to them: nothing more
    comes."""
    try:
        proc.wait_for(lambda c: c.log_lines() == lines, timeout=timeout, what=f"log {lines}")
    except AssertionError:
        assert proc.log_lines() == lines
    time.sleep(0.2)
    assert proc.log_lines() == lines


def with_probes(session, names):
    """A receiver on each output, mapped in the order named: the last one
    holds the keyboard focus."""
    session.probes = {}
    for name in names:
        session.probes[name] = session.probe(name)
    return session


def end(session, *procs):
    for proc in procs:
        if proc:
            proc.stop()
    for probe in getattr(session, "probes", {}).values():
        probe.stop()
    session.stop()


def pointer_rows(ws, probes, rows, alone=True):
    """Rows of (active monitor, x, y, output that gets the pointer, its
    surface-local position); with `alone`, no other output has the pointer."""
    for monitor, x, y, output, position in rows:
        row = (monitor, x, y)
        sync(ws, monitor)
        remote(ws, action="mousemove", x=x, y=y)
        sync(ws, monitor)
        probe = probes[output]
        assert probe.wait_for(lambda p: p.pointer == position), (row, probe.pointer)
        if alone:
            for name, other in probes.items():
                if other is not probe:
                    assert other.wait_for(lambda p: p.pointer is None), (row, name, other.pointer)


# Remote mouse messages -> (evdev button, state) the focused client sees.
MOUSE_ACTIONS = [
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
]


def buttons(probe, mark):
    return [(int(e[1]), e[2]) for e in probe.since(mark, "button")]


def mouse_actions(probe, ws, messages, expected):
    mark = probe.mark()
    remote(ws, action="mousemove", x=0.3, y=0.3)
    for message in messages:
        remote(ws, **message)
    sync(ws)
    assert probe.wait_for(lambda p: len(buttons(p, mark)) >= len(expected)), probe.since(mark)
    time.sleep(0.1)
    assert buttons(probe, mark) == expected


# deltaY -> steps the client scrolls by (down is positive), one per 120,
# a part of one rounded, at most ten per message.
WHEEL = [(120, 1), (-240, -2), (-60, -1), (180, 2), (100, 1), (0.5, 0), (0, 0), (100000, 10),
         (-1e12, -10), ("120", 0)]


def wheel_rows(probe, ws, steps_since):
    """`steps_since(probe, mark)`: the steps the client saw since `mark`, as
    the desktop reports them."""
    remote(ws, action="mousemove", x=0.6, y=0.6)
    sync(ws)
    assert probe.wait_for(lambda p: p.pointer == (1152, 648))
    for delta, steps in WHEEL:
        mark = probe.mark()
        remote(ws, action="scroll", deltaY=delta)
        sync(ws)
        if steps:
            probe.wait_for(lambda p: steps_since(p, mark) == steps)
        time.sleep(0.15)
        assert steps_since(probe, mark) == steps, (delta, probe.since(mark))


# The keys every desktop types alike: virtual-key code -> the keysym the
# focused client sees; None: nothing at all. Each desktop adds its own.
KEYS = [
    (0x41, "a"), (0x5A, "z"), (0x30, "0"), (0x0D, "Return"), (0x1B, "Escape"), (0x08, "BackSpace"),
    (0x10, "Shift_L"), (0x11, "Control_L"), (0x12, "Alt_L"), (0x70, "F1"), (0x7B, "F12"),
    (0x25, "Left"), (0x2E, "Delete"), (0x6B, "KP_Add"), (0xBA, "semicolon"),
    # Numpad digits are the numpad's keys: they follow Num Lock, off at first
    # and off again at the end.
    (0x61, "KP_End"), (0x90, "Num_Lock"), (0x61, "KP_1"), (0x69, "KP_9"), (0x6E, "KP_Decimal"),
    (0x90, "Num_Lock"), (0x69, "KP_Prior"),
    (0x7C, None), (0x87, None), (0x0C, None), (0x6C, None), (0xFF, None),
]


def key_events(probes, marks):
    """(keysym, pressed|released) the clients saw; a release of a key that was
    not pressed in this span types nothing and is left out."""
    events = []
    down = set()
    for name, probe in probes.items():
        for _, code, keysym, state in probe.since(marks[name], "key"):
            if state == "pressed":
                down.add(code)
            elif code not in down:
                continue
            events.append((keysym, state))
    return events


def key_rows(probes, focus, ws, keys):
    """Rows of (virtual-key code, the keysym the focused client sees, None
    for nothing at all). Each key is followed by a marker key (Tab): what
    comes before the marker belongs to the key under test, including
    nothing at all."""
    marker = [("Tab", "pressed"), ("Tab", "released")]
    for vk, keysym in keys:
        marks = {name: probe.mark() for name, probe in probes.items()}
        remote(ws, action="keydown", vk=vk)
        remote(ws, action="keyup", vk=vk)
        remote(ws, action="keydown", vk=0x09)
        remote(ws, action="keyup", vk=0x09)
        sync(ws)
        assert probes[focus].wait_for(lambda p: key_events(probes, marks)[-2:] == marker), \
            (hex(vk), key_events(probes, marks))
        expected = [(keysym, "pressed"), (keysym, "released")] if keysym else []
        assert key_events(probes, marks) == expected + marker, hex(vk)


def nothing_while_off(probe, ws, while_off):
    """Remote control switched off: the messages `while_off` reach no client;
    switched on again, the pointer moves again."""
    remote(ws, action="mousemove", x=0.1, y=0.1)
    sync(ws)
    assert probe.wait_for(lambda p: p.pointer == (192, 108))
    mark = probe.mark()
    allow(ws, False)
    for message in while_off:
        remote(ws, **message)
    sync(ws)
    time.sleep(0.3)
    assert probe.since(mark) == []
    allow(ws, True)
    remote(ws, action="mousemove", x=0.9, y=0.9)
    sync(ws)
    assert probe.wait_for(lambda p: p.pointer == (1728, 972))


def hold_left_button_and_shift(probe, ws, mark, **at):
    """Presses the left button (at `at` if given) and Shift and waits until
    the client has both down since `mark`; returns a mark after that."""
    remote(ws, action="mousedown", **at)
    remote(ws, action="keydown", vk=0x10)
    sync(ws)
    held = {("button", "272", "pressed"), ("key", "42", "Shift_L", "pressed")}
    assert probe.wait_for(lambda p: held <= set(p.since(mark))), probe.since(mark)
    return probe.mark()


def let_go_and_ignored(probe, ws, mark, pointer):
    """Once the desktop ended the session: the left button and Shift are let
    go since `mark`, though the web client never asked, and its moves leave
    the pointer at `pointer`."""
    assert probe.wait_for(lambda p: {("button", "272", "released"), ("key", "42", "Shift_L", "released")}
                          <= set(p.since(mark))), probe.since(mark)
    remote(ws, action="mousemove", x=0.25, y=0.25)
    sync(ws)
    time.sleep(0.2)
    assert probe.pointer == pointer


def held_input_released_at_drop(probe):
    """A web client holds a button and a key, then its connection drops."""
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
