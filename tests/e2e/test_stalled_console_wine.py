"""The Windows build under wine with its console stalled (a pipe nobody
reads, as a console window in selection mode blocks its writers): clients
are served, and Ctrl+C ends the program in its usual time after letting go
of what remote input holds."""

import os
import shutil
import signal

import pytest

import harness
from test_stalled_console import FILLER, StalledRun
from test_wine import SERVER, desktop, hold_shift_f13_and_left_button, probe_with_the_cursor_at_the_middle, tools  # noqa: F401

pytestmark = [
    pytest.mark.skipif(not harness.EXE or not os.path.exists(harness.EXE), reason="COMPANION_EXE not built"),
    pytest.mark.skipif(not shutil.which("wine") or not shutil.which("wineserver"), reason="wine not installed"),
]


def test_ctrl_c_with_the_console_stalled_ends_at_once_and_releases_held_input_first(desktop):  # noqa: F811
    probe = probe_with_the_cursor_at_the_middle(desktop)
    run = None
    try:
        run = StalledRun(desktop.wine_env, ["wine", harness.EXE, "-url", SERVER, "-no-browser"])
        ws = hold_shift_f13_and_left_button(probe)
        for _ in range(100):
            harness.WebSocket().close()
        assert harness.get("/health").status == 200
        # Loose bound: the program's usual end, not a hang.
        assert run.stop(signal.SIGINT) < 15
        assert run.proc.returncode == 0
        assert sorted(probe.take(3)) == ["key-up 124 0", "key-up 16 0", "left-up 960 540"]
        ws.close()
    finally:
        if run:
            run.close()
        probe.stop()
    # Nothing got through the whole run: wine's own lines aside.
    assert run.out == FILLER
    assert run.err.startswith(FILLER)
