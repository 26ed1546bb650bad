"""Key codes type on X11 what Windows types with the same code under the same
layout (rows in key_layouts.py): an application (key_probe.c) reports the
text each key typed."""

import subprocess

import pytest

import harness
from harness import CONNECTED, EOF_CLOSE, permission
from key_layouts import CASES, type_chords
from x_keyboard import KeyProbe, set_layout

US = "us"


def sync(ws):
    ws.request('{"type":"set-remote-allowed","allowed":true}')


@pytest.fixture
def us_afterwards(xvfb):
    yield
    set_layout(xvfb, US)


def keymap(xvfb):
    return subprocess.run(["xmodmap", "-pke"], env=xvfb.env(), check=True, capture_output=True,
                          text=True).stdout


@pytest.mark.parametrize("layouts,group,chords,text", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_codes_type_what_windows_types_under_the_layout(xvfb, x, us_afterwards, layouts, group, chords, text):
    set_layout(xvfb, layouts, group=group)
    before = keymap(xvfb)
    probe = KeyProbe(xvfb)
    proc = harness.Companion(env=xvfb.env())
    try:
        proc.wait_ready()
        ws = harness.WebSocket()
        try:
            type_chords(ws, chords)
            sync(ws)
            assert x.wait_for(lambda s: probe.typed() == text), (probe.typed(), text)
        finally:
            ws.close()
        proc.expect_run(harness.banner() + harness.FAREWELL, [CONNECTED, permission(True), EOF_CLOSE])
    finally:
        proc.stop()
        probe.stop()
    assert x.keys_down() == set()
    assert keymap(xvfb) == before


def test_a_layout_change_while_running_is_followed(xvfb, x, us_afterwards):
    """The user switches layouts while the program runs: each key then types
    what the new layout gives it, a key the layout lacks (F13, bound to a
    spare keycode under the old map) is bound again, and the map is as the
    user left it at the end."""
    set_layout(xvfb, US)
    proc = harness.Companion(env=xvfb.env())
    steps = [
        ("us", 0, ["Y", "Z", "OEM_1", "F13"], "yz;"),
        ("de", 0, ["Y", "Z", "OEM_1", "F13"], "yzü"),
        ("fr", 0, ["A", "Q", "W", "Y", "Z", "M", "1", "2", "F13"], "aqwyzm&é"),
        ("us,de", 1, ["Y", "Z", "OEM_1"], "yzü"),
        ("us,de", 0, ["Y", "Z", "OEM_1"], "yz;"),
    ]
    try:
        proc.wait_ready()
        ws = harness.WebSocket()
        try:
            for layouts, group, chords, text in steps:
                set_layout(xvfb, layouts, group=group)
                before = keymap(xvfb)
                probe = KeyProbe(xvfb)
                try:
                    type_chords(ws, chords)
                    sync(ws)
                    assert x.wait_for(lambda s: probe.typed() == text), (layouts, probe.typed(), text)
                    want_f13 = [("press", "F13"), ("release", "F13")] if "F13" in chords else []
                    f13 = lambda s: [e for e in probe.events() if e[1] == "F13"] == want_f13
                    assert x.wait_for(f13), (layouts, probe.events())
                finally:
                    probe.stop()
                assert x.keys_down() == set()
        finally:
            ws.close()
        proc.expect_run(harness.banner() + harness.FAREWELL,
                        [CONNECTED] + [permission(True)] * len(steps) + [EOF_CLOSE])
    finally:
        proc.stop()
    # The last spare binding (F13, under the French map) was given back
    # when the map changed under it; nothing of ours is left.
    assert keymap(xvfb) == before
    assert x.keys_down() == set()
