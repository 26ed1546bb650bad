"""Two hands on one button, on the wlroots desktop (a headless Sway): a press
through one connection raced against a release through another, then both
dropped. Sway keeps what a client holds to itself, so the receiver window
(wl_probe, with the pointer and the keyboard focus) reports what arrives;
after each try the last event of the left button and of the key A is their
release, or there is none."""

import pytest

import harness
import sway_session
import two_hands
from harness import remote
# sway and companion: fixtures, taken by importing them.
from test_wlroots import ACTIVE, companion, pointer_home, sway  # noqa: F401
from wayland_rows import sync

pytestmark = pytest.mark.skipif(sway_session.available() is not None,
                                reason=f"no Sway session: {sway_session.available()}")

TRIES = 150

# Evdev codes: the left button, the right one (the marker), the key A.
LEFT, RIGHT, KEY_A = "272", "273", "30"


def test_a_press_and_a_release_raced_from_two_connections_leave_nothing_down(sway, companion):  # noqa: F811
    probe = sway.probes["HEADLESS-1"]
    marker = harness.WebSocket()
    try:
        pointer_home(marker, probe)
        start = probe.mark()

        def stuck():
            # A right click sent after both ends reaches the window after
            # whatever they let go (one connection to Sway carries it all,
            # and a held button does not keep other buttons from the window).
            mark = probe.mark()
            remote(marker, action="click", button="right")
            sync(marker)
            assert probe.wait_for(lambda p: ("button", RIGHT, "released") in p.since(mark, "button"),
                                  timeout=20), probe.since(mark)
            last = {}
            for event in probe.since(start):
                if event[0] == "button" and event[1] == LEFT:
                    last["left"] = event[2]
                elif event[0] == "key" and event[1] == KEY_A:
                    last["A"] = event[3]
            down = sorted(k for k, v in last.items() if v == "pressed")
            return down or None

        log = two_hands.run_races(companion, TRIES, stuck)
        marker.close()
        companion.wait_for(lambda c: c.log_lines().count(harness.EOF_CLOSE) == len(log) // 2 + 1,
                           what="the marker's end")
        # The marker's: its home, then one select per try.
        companion.expected_log = log + [harness.CONNECTED] + [ACTIVE[0]] * (1 + TRIES * len(two_hands.RACES)) \
            + [harness.EOF_CLOSE]
        companion.log_ordered = False
    finally:
        marker.close()
