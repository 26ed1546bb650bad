"""Key codes type on X11 what Windows types with the same code under the same
layout: an application (key_probe.c) reports the text each key typed. The
expected characters are those of Microsoft's kbdus/kbdgr/kbdfr layout
sources for that code with those modifiers held."""

import subprocess

import pytest

import harness
from harness import CONNECTED, EOF_CLOSE, permission, remote
from x_keyboard import KeyProbe, set_layout

VK = {
    "SHIFT": 0x10, "RMENU": 0xA5, "CAPITAL": 0x14,
    "OEM_1": 0xBA, "OEM_PLUS": 0xBB, "OEM_COMMA": 0xBC, "OEM_MINUS": 0xBD, "OEM_PERIOD": 0xBE, "OEM_2": 0xBF,
    "OEM_3": 0xC0, "OEM_4": 0xDB, "OEM_5": 0xDC, "OEM_6": 0xDD, "OEM_7": 0xDE, "OEM_8": 0xDF, "OEM_102": 0xE2,
    "F13": 0x7C,
}


def code(name):
    return VK[name] if name in VK else ord(name)


def type_chords(ws, chords):
    """Each chord ("SHIFT+OEM_1") is pressed in order and let go in reverse."""
    for chord in chords:
        keys = [code(k) for k in chord.split("+")]
        for vk in keys:
            remote(ws, action="keydown", vk=vk)
        for vk in reversed(keys):
            remote(ws, action="keyup", vk=vk)


def sync(ws):
    ws.request('{"type":"set-remote-allowed","allowed":true}')


US = ("-layout", "us")
DE = ("-layout", "de")
FR = ("-layout", "fr")
US_DE = ("-layout", "us,de")

# (layouts, active group, chords typed, text the application receives)
CASES = [
    ("us", US, 0, ["Y", "Z", "OEM_1", "SHIFT+OEM_1", "OEM_7", "OEM_4", "2", "SHIFT+2"], "yz;:'[2@"),
    ("de umlauts", DE, 0, ["OEM_1", "SHIFT+OEM_1", "OEM_3", "OEM_7", "OEM_4", "SHIFT+OEM_7"], "üÜöäßÄ"),
    ("de letters and punctuation", DE, 0, ["Y", "Z", "OEM_2", "OEM_MINUS", "OEM_PLUS", "SHIFT+2", "SHIFT+7"],
     "yz#-+\"/"),
    ("de the <>| key", DE, 0, ["OEM_102", "SHIFT+OEM_102", "RMENU+OEM_102"], "<>|"),
    ("de AltGr", DE, 0, ["RMENU+Q", "RMENU+E", "RMENU+7", "RMENU+0", "RMENU+OEM_4", "RMENU+OEM_PLUS"], "@€{}\\~"),
    ("de Caps Lock", DE, 0, ["CAPITAL", "OEM_1", "A", "CAPITAL", "OEM_1"], "ÜAü"),
    ("fr digits row", FR, 0, ["1", "2", "3", "4", "5", "6", "7", "8", "9", "0"], "&é\"'(-è_çà"),
    ("fr shifted digits", FR, 0, ["SHIFT+1", "SHIFT+2", "SHIFT+0"], "120"),
    ("fr letters", FR, 0, ["A", "Q", "W", "Z", "M"], "aqwzm"),
    ("fr punctuation", FR, 0, ["OEM_1", "OEM_3", "OEM_4", "OEM_5", "OEM_7", "OEM_8", "OEM_COMMA", "OEM_PERIOD",
                               "OEM_2", "OEM_PLUS", "OEM_102"], "$ù)*²!,;:=<"),
    ("fr AltGr", FR, 0, ["RMENU+0", "RMENU+E", "RMENU+3", "RMENU+4"], "@€#{"),
    ("us,de with German active", US_DE, 1, ["Y", "Z", "OEM_1", "RMENU+Q", "OEM_102"], "yzü@<"),
    ("us,de with US active", US_DE, 0, ["Y", "Z", "OEM_1"], "yz;"),
]


@pytest.fixture
def us_afterwards(xvfb):
    yield
    set_layout(xvfb, *US)


def keymap(xvfb):
    return subprocess.run(["xmodmap", "-pke"], env=xvfb.env(), check=True, capture_output=True,
                          text=True).stdout


@pytest.mark.parametrize("layouts,group,chords,text", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_codes_type_what_windows_types_under_the_layout(xvfb, x, us_afterwards, layouts, group, chords, text):
    set_layout(xvfb, *layouts, group=group)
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
    set_layout(xvfb, *US)
    proc = harness.Companion(env=xvfb.env())
    steps = [
        (US, 0, ["Y", "Z", "OEM_1", "F13"], "yz;"),
        (DE, 0, ["Y", "Z", "OEM_1", "F13"], "yzü"),
        (FR, 0, ["A", "Q", "W", "Y", "Z", "M", "1", "2", "F13"], "aqwyzm&é"),
        (US_DE, 1, ["Y", "Z", "OEM_1"], "yzü"),
        (US_DE, 0, ["Y", "Z", "OEM_1"], "yz;"),
    ]
    try:
        proc.wait_ready()
        ws = harness.WebSocket()
        try:
            for layouts, group, chords, text in steps:
                set_layout(xvfb, *layouts, group=group)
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
