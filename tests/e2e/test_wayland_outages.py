"""The compositor or the portal going away or hanging under a running
program: the process stays, the monitor list is empty while the compositor
does not answer and input fails while the portal does not, each after one
bounded wait, and what comes back is found again."""

import json
import signal
import time

import pytest

import harness
import wayland_session
from wayland_session import KdeSession, wait_until

pytestmark = pytest.mark.skipif(wayland_session.available() is not None,
                                reason=f"no KDE session: {wayland_session.available()}")


STOP_LINE = ("\U0001F512 Emergency stop: the desktop ended the remote control session, remote control switched "
             "off")


def monitors():
    return json.loads(harness.get("/health").body)["monitors"]


@pytest.fixture
def running():
    """A fresh two-output session of its own (the tests break it) and the
    program in it, with its portal session started."""
    session = KdeSession(outputs=2, width=1920, height=1080)
    try:
        proc = harness.Companion(env=session.companion_env())
        try:
            proc.wait_ready()
            proc.wait_for(lambda c: any("Remote control session started" in line for line in c.log_lines()),
                          what="the portal session")
            yield session, proc
        finally:
            proc.stop()
    finally:
        session.stop()


def test_a_compositor_that_goes_away_and_comes_back(running):
    session, proc = running
    assert [m["name"] for m in monitors()] == ["Virtual-0", "Virtual-1"]

    session.stop_kwin()
    started = time.monotonic()
    assert monitors() is None
    assert time.monotonic() - started < 5
    assert proc.proc.poll() is None
    # The session went with its compositor: remote control is off, said once.
    proc.wait_log(STOP_LINE)
    assert json.loads(harness.get("/health").body)["remote_allowed"] is False

    session.start_kwin(3, 1024, 768)
    wait_until(lambda: monitors() is not None and len(monitors()) == 3, 10, "the new compositor's outputs")
    assert [(m["name"], m["left"], m["width"]) for m in monitors()] == [
        ("Virtual-0", 0, 1024), ("Virtual-1", 1024, 1024), ("Virtual-2", 2048, 1024)]
    assert proc.proc.poll() is None
    assert [line for line in proc.log_lines() if "Emergency stop" in line] == [STOP_LINE]


def test_a_compositor_that_stops_answering_costs_one_bounded_wait(running):
    session, proc = running
    assert len(monitors()) == 2
    session.kwin.send_signal(signal.SIGSTOP)
    try:
        started = time.monotonic()
        assert monitors() is None
        first = time.monotonic() - started
        # Requests right after it do not each wait again.
        started = time.monotonic()
        for _ in range(5):
            assert monitors() is None
        rest = time.monotonic() - started
    finally:
        session.kwin.send_signal(signal.SIGCONT)
    assert first < 5 and rest < 1, (first, rest)
    wait_until(lambda: monitors() is not None and len(monitors()) == 2, 10, "the outputs again")


def test_a_portal_that_stops_answering_fails_input_without_holding_it_up(running):
    session, proc = running
    ws = harness.WebSocket()
    session.portal.send_signal(signal.SIGSTOP)
    try:
        started = time.monotonic()
        # Moves are not waited for: they queue, the newest replacing the rest.
        for x in (0.1, 0.2, 0.3, 0.4, 0.5):
            harness.remote(ws, action="mousemove", x=x, y=0.5)
        # A press is, and fails once nothing answers; so do the next ones at once.
        for _ in range(3):
            harness.remote(ws, action="mousedown")
        ws.request('{"type":"select-monitor","monitor_index":0}')
        elapsed = time.monotonic() - started
    finally:
        session.portal.send_signal(signal.SIGCONT)
    # One wait for an answer, not one per message.
    assert elapsed < 4, elapsed
    recovered = [line for line in proc.log_lines() if "Recovered in handleRemoteInput" in line]
    assert len(recovered) == 3, recovered
    assert proc.proc.poll() is None
    ws.close()