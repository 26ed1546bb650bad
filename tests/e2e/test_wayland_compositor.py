"""The compositor going away or hanging under a running program: the process
stays, the monitor list is empty while nothing answers, and a compositor that
comes back is found again at a later enumeration."""

import json
import signal
import time

import pytest

import harness
import wayland_session
from wayland_session import KdeSession, wait_until

pytestmark = pytest.mark.skipif(wayland_session.available() is not None,
                                reason=f"no KDE session: {wayland_session.available()}")


def monitors():
    return json.loads(harness.get("/health").body)["monitors"]


def test_a_compositor_that_goes_away_and_comes_back():
    session = KdeSession(outputs=2, width=1920, height=1080)
    try:
        proc = harness.Companion(env=session.companion_env())
        try:
            proc.wait_ready()
            assert [m["name"] for m in monitors()] == ["Virtual-0", "Virtual-1"]

            harness.end_process(session.kwin)
            started = time.monotonic()
            assert monitors() is None
            assert time.monotonic() - started < 5
            assert proc.proc.poll() is None

            session._start_kwin(3, 1024, 768)
            wait_until(lambda: monitors() is not None and len(monitors()) == 3, 10, "the new compositor's outputs")
            assert [(m["name"], m["left"], m["width"]) for m in monitors()] == [
                ("Virtual-0", 0, 1024), ("Virtual-1", 1024, 1024), ("Virtual-2", 2048, 1024)]
            assert proc.proc.poll() is None
        finally:
            proc.stop()
    finally:
        session.stop()


def test_a_compositor_that_stops_answering_costs_one_bounded_wait():
    session = KdeSession(outputs=2, width=1920, height=1080)
    try:
        proc = harness.Companion(env=session.companion_env())
        try:
            proc.wait_ready()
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
        finally:
            proc.stop()
    finally:
        session.stop()
