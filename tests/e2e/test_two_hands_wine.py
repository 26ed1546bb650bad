"""Two hands on one button, under wine: a press through one connection raced
against a release through another, then both dropped. Wine keeps button and
key state to itself, so a Windows program's window (the input probe) reports
what arrives; after each try the last event of the button and of the key is
their release, or there is none."""

import os
import shutil
import time

import pytest

import harness
import two_hands
from test_wine import BANNER, FAREWELL, Probe, companion, desktop, probe_with_the_cursor_at_the_middle, tools  # noqa: F401

pytestmark = [
    pytest.mark.skipif(not harness.EXE or not os.path.exists(harness.EXE), reason="COMPANION_EXE not built"),
    pytest.mark.skipif(not shutil.which("wine") or not shutil.which("wineserver"), reason="wine not installed"),
]

TRIES = 60


def test_a_press_and_a_release_raced_from_two_connections_leave_nothing_down(desktop, companion):  # noqa: F811
    probe = probe_with_the_cursor_at_the_middle(desktop)
    marker = harness.WebSocket()
    seen = []
    try:
        def stuck():
            # A wheel turn sent after both ends reaches the probe after
            # whatever they let go.
            harness.remote(marker, action="scroll", deltaY=-120)
            lines = probe.wait(len(seen) + 1)
            deadline = time.monotonic() + 10
            while (not lines or lines[-1] != "wheel 120 0") and time.monotonic() < deadline:
                lines = probe.wait(len(lines) + 1, timeout=1)
            assert lines and lines[-1] == "wheel 120 0", lines[len(seen):]
            seen[:] = lines
            last = {}
            for line in lines:
                what = line.split()[0]
                if what.startswith("left-"):
                    last["left"] = what
                elif what.startswith("key-") and line.split()[1] == "65":
                    last["A"] = what
            down = sorted(k for k, v in last.items() if v.endswith("-down"))
            return down or None

        log = two_hands.run_races(companion, TRIES, stuck)
        marker.close()
        companion.wait_for(lambda c: c.log_lines().count(harness.EOF_CLOSE) == len(log) // 2 + 1,
                           what="the marker's end")
        companion.expected_log = log + [harness.CONNECTED, harness.EOF_CLOSE]
        companion.log_ordered = False
    finally:
        probe.stop()
