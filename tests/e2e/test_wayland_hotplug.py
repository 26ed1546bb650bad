"""Monitors plugged in and unplugged while a remote control session runs, on
the real desktops: /health follows at once; a session that no longer covers
the monitors is ended once, with one line, remote control goes off, and the
next "allowed" starts one that covers them, where every point lands again."""

import pytest

import gnome_session
import harness
import wayland_rows
import wayland_session
from gnome_session import GnomeSession
from harness import remote
from wayland_rows import allow, health, sync
from wayland_session import KdeSession

WATCH_OFF = ("\u26A0\uFE0F Keyboard watch unavailable, ESC ESC will not stop remote control: a Wayland desktop "
             "shows no program the keys typed elsewhere; its screen-sharing indicator stops remote control instead")
STARTED = "\U0001F5A5\uFE0F Remote control session started on this desktop: {} monitor stream(s)"
CONNECTED = "\U0001F50C Rezura Rode web client connected to helper!"
ACTIVE = "\U0001F3AF Active Monitor set to: {} ({}x{})"
ALLOWED = "\U0001F6E1\uFE0F Remote control permission: true"
DENIED = "\U0001F6E1\uFE0F Remote control permission: false"
UNCOVERED = ("\u26A0\uFE0F Monitors changed: the remote control session no longer covers them and was ended; "
             "allow remote control again for a new one")
STOP = "\U0001F512 Emergency stop: the desktop ended the remote control session, remote control switched off"
DROPPED = "Helper client disconnected: websocket: close 1006 (abnormal closure): unexpected EOF"


def moves(ws, probes, rows):
    """Rows of pointer_rows, each with the (name, width, height) of its
    monitor; returns the log lines they make."""
    wayland_rows.pointer_rows(ws, probes, [row[:5] for row in rows], alone=False)
    return [ACTIVE.format(*row[5]) for row in rows for _ in range(2)]


@pytest.mark.skipif(wayland_session.available() is not None, reason=f"no KDE: {wayland_session.available()}")
def test_kde_a_monitor_plugged_in_and_one_unplugged_while_a_session_runs():
    session = KdeSession(outputs=2)
    probes = {}
    proc = ws = None
    v0 = ("Virtual-0", 1920, 1080)
    v1 = ("Virtual-1", 1920, 1080)
    try:
        session.arrange("output.Virtual-1.disable", expect=[("Virtual-0", 0, 0, 1920, 1080)])
        probes["Virtual-0"] = session.probe("Virtual-0")
        proc = harness.Companion(env=session.companion_env())
        proc.wait_ready()
        proc.wait_log(STARTED.format(1))
        ws = harness.WebSocket()
        log = [WATCH_OFF, STARTED.format(1), CONNECTED]
        log += moves(ws, probes, [(0, 0.5, 0.5, "Virtual-0", (960, 540), v0)])

        # Plugged in: /health lists it and says remote control is off.
        session.arrange("output.Virtual-1.enable",
                        expect=[("Virtual-0", 0, 0, 1920, 1080), ("Virtual-1", 1920, 0, 1920, 1080)])
        probes["Virtual-1"] = session.probe("Virtual-1")
        reply = health()
        assert [m["name"] for m in reply["monitors"]] == ["Virtual-0", "Virtual-1"]
        assert reply["remote_allowed"] is False
        log += [DENIED, UNCOVERED]
        # Off until allowed again; then a session of both monitors.
        sync(ws, 1)
        remote(ws, action="mousemove", x=0.5, y=0.5)
        sync(ws, 1)
        assert probes["Virtual-1"].pointer is None
        allow(ws, True)
        proc.wait_for(lambda c: STARTED.format(2) in c.log_lines(), what="a session of both")
        log += [ACTIVE.format(*v1), ACTIVE.format(*v1), ALLOWED, STARTED.format(2)]
        log += moves(ws, probes, [(1, 0.5, 0.5, "Virtual-1", (960, 540), v1),
                                  (0, 0.25, 0.25, "Virtual-0", (480, 270), v0),
                                  (1, 0.75, 0.1, "Virtual-1", (1440, 108), v1)])

        # Unplugged while the pointer is on it: the next enumeration (here the
        # monitor selection) ends the session.
        session.arrange("output.Virtual-1.disable", expect=[("Virtual-0", 0, 0, 1920, 1080)])
        probes.pop("Virtual-1").stop()
        sync(ws, 0)
        remote(ws, action="mousemove", x=0.5, y=0.5)
        sync(ws, 0)
        assert health()["remote_allowed"] is False
        log += [DENIED, UNCOVERED, ACTIVE.format(*v0), ACTIVE.format(*v0)]
        allow(ws, True)
        proc.wait_for(lambda c: c.log_lines().count(STARTED.format(1)) == 2, what="a session of one")
        log += [ALLOWED, STARTED.format(1)]
        log += moves(ws, probes, [(0, 0.75, 0.75, "Virtual-0", (1440, 810), v0)])
        ws.close()
        wayland_rows.log_is(proc, log + [DROPPED])
    finally:
        if ws:
            ws.close()
        wayland_rows.end(session, proc, *probes.values())


@pytest.mark.skipif(gnome_session.available() is not None, reason=f"no GNOME: {gnome_session.available()}")
def test_gnome_a_monitor_unplugged_and_one_plugged_in_while_a_session_runs():
    """mutter 43 keeps the session when a monitor goes or comes (it ends it
    when one moves)."""
    session = GnomeSession()
    probes = {}
    proc = ws = None
    m0 = ("Meta-0", 1920, 1080)
    m1 = ("Meta-1", 1280, 1024)
    try:
        probes = {name: session.probe(name) for name in ("Meta-1", "Meta-0")}
        proc = harness.Companion(env=session.companion_env())
        session.answer("all")
        proc.wait_ready()
        proc.wait_log(STARTED.format(2))
        ws = harness.WebSocket()
        log = [WATCH_OFF, STARTED.format(2), CONNECTED]
        log += moves(ws, probes, [(1, 0.5, 0.5, "Meta-1", (640, 512), m1)])

        # Unplugged: mutter 43 keeps the session, which no longer covers them.
        session.configure({"Meta-0": (0, 0, True)}, expect=[("Meta-0", 0, 0, 1920, 1080)])
        reply = health()
        assert [m["name"] for m in reply["monitors"]] == ["Meta-0"]
        assert reply["remote_allowed"] is False
        log += [DENIED, UNCOVERED]
        allow(ws, True)
        session.answer("all")
        proc.wait_for(lambda c: STARTED.format(1) in c.log_lines(), timeout=15, what="a session of one")
        log += [ALLOWED, STARTED.format(1)]
        log += moves(ws, probes, [(0, 0.5, 0.5, "Meta-0", (960, 540), m0)])

        session.configure({"Meta-0": (0, 0, True), "Meta-1": (1920, 0, False)},
                          expect=[("Meta-0", 0, 0, 1920, 1080), ("Meta-1", 1920, 0, 1280, 1024)])
        probes.pop("Meta-1").stop()
        probes["Meta-1"] = session.probe("Meta-1")
        assert health()["remote_allowed"] is False
        log += [DENIED, UNCOVERED]
        allow(ws, True)
        session.answer("all")
        proc.wait_for(lambda c: c.log_lines().count(STARTED.format(2)) == 2, timeout=15, what="a session of both")
        log += [ALLOWED, STARTED.format(2)]
        log += moves(ws, probes, [(1, 0.25, 0.75, "Meta-1", (320, 768), m1),
                                  (0, 0.75, 0.25, "Meta-0", (1440, 270), m0)])
        ws.close()
        wayland_rows.log_is(proc, log + [DROPPED])
    finally:
        if ws:
            ws.close()
        wayland_rows.end(session, proc, *probes.values())
