"""Scaled monitors on the real Wayland desktops: for each layout of scales
(one scaled output alone, fractional and mixed scales, the last stream scaled
or not), the web client's point on a monitor lands at that fraction of the
monitor, as the fullscreen receiver on it reports it in its own surface
coordinates, far edges included; /health lists what the web client must use.
KWin reads layout pixels relative to its last stream; mutter reads the
monitor's own pixels in both of its layout modes."""

import pytest

import gnome_session
import harness
import wayland_rows
import wayland_session
from gnome_session import GnomeSession
from wayland_rows import as_banner, as_health, banner_monitors, health
from wayland_session import KdeSession

WATCH_OFF = ("\u26A0\uFE0F Keyboard watch unavailable, ESC ESC will not stop remote control: a Wayland desktop "
             "shows no program the keys typed elsewhere; its screen-sharing indicator stops remote control instead")
STARTED = "\U0001F5A5\uFE0F Remote control session started on this desktop: {} monitor stream(s)"
CONNECTED = "\U0001F50C Rezura Rode web client connected to helper!"
ACTIVE = "\U0001F3AF Active Monitor set to: {} ({}x{})"
DROPPED = "Helper client disconnected: websocket: close 1006 (abnormal closure): unexpected EOF"
REFUSED = ("\u26A0\uFE0F Recovered in handleRemoteInput: this point of monitor \"{}\" cannot be reached: GNOME drops "
           "it beside a scaled monitor unless fractional scaling is on")

# (desktop, layout mode, session arguments, settings, monitors as /health
# lists them, rows of (active monitor, x, y, output that gets the pointer,
# its surface-local position)). KDE's settings are kscreen-doctor's words;
# GNOME's map each connector to (x, y, primary, scale).
KDE = [
    pytest.param(dict(outputs=1, width=2560, height=1440), ("output.Virtual-0.scale.1.5",),
                 [("Virtual-0", 0, 0, 1707, 960, True)],
                 [(0, 0.5, 0.5, "Virtual-0", (853, 480)), (0, 0, 0, "Virtual-0", (0, 0)),
                  (0, 0.25, 0.75, "Virtual-0", (426, 720)), (0, 1, 1, "Virtual-0", (1706, 959))],
                 id="one output at 1.5"),
    pytest.param(dict(outputs=1, width=2560, height=1440), ("output.Virtual-0.scale.2",),
                 [("Virtual-0", 0, 0, 1280, 720, True)],
                 [(0, 0.5, 0.5, "Virtual-0", (640, 360)), (0, 0.75, 0.25, "Virtual-0", (960, 180)),
                  (0, 1, 1, "Virtual-0", (1279, 719)), (0, 0, 0, "Virtual-0", (0, 0))],
                 id="one output at 2"),
    pytest.param(dict(outputs=2, width=1920, height=1080), ("output.Virtual-1.scale.1.5",),
                 [("Virtual-0", 0, 0, 1920, 1080, True), ("Virtual-1", 1920, 0, 1280, 720, False)],
                 [(1, 0.5, 0.5, "Virtual-1", (640, 360)), (0, 0.5, 0.5, "Virtual-0", (960, 540)),
                  (1, 1, 1, "Virtual-1", (1279, 719)), (0, 1, 1, "Virtual-0", (1919, 1079)),
                  (0, 0.25, 0.9, "Virtual-0", (480, 972)), (1, 0, 0, "Virtual-1", (0, 0)),
                  # The first monitor is reached by a relative move, and KWin
                  # may push the cursor back from its active top left corner
                  # as it does for a local mouse: the rows stay off (0,0).
                  (0, 0.001, 0.001, "Virtual-0", (1, 1)), (0, 0, 0.5, "Virtual-0", (0, 540))],
                 id="the last stream at 1.5"),
    pytest.param(dict(outputs=2, width=1920, height=1080),
                 ("output.Virtual-0.scale.2", "output.Virtual-1.position.960,0"),
                 [("Virtual-0", 0, 0, 960, 540, True), ("Virtual-1", 960, 0, 1920, 1080, False)],
                 [(0, 0.5, 0.5, "Virtual-0", (480, 270)), (1, 0.5, 0.5, "Virtual-1", (960, 540)),
                  (0, 1, 1, "Virtual-0", (959, 539)), (1, 1, 1, "Virtual-1", (1919, 1079)),
                  (0, 0.002, 0.002, "Virtual-0", (1, 1)), (1, 0, 0, "Virtual-1", (0, 0))],
                 id="the first at 2"),
]

GNOME = [
    pytest.param(False, ("1920x1080", "1280x1024"), {"Meta-0": (0, 0, True, 2), "Meta-1": (1920, 0, False, 1)},
                 [("Meta-0", 0, 0, 1920, 1080, True), ("Meta-1", 1920, 0, 1280, 1024, False)],
                 [(0, 0.5, 0.5, "Meta-0", (480, 270)), (1, 0.25, 0.25, "Meta-1", (320, 256)),
                  (0, 1, 1, "Meta-0", (959.5, 539.5)), (1, 0.49, 0.49, "Meta-1", (627, 501)),
                  (0, 0, 0, "Meta-0", (0, 0)), (1, 0, 0, "Meta-1", (0, 0))],
                 # mutter drops an absolute point beyond the first half of the
                 # unscaled monitor here and loses the pointer on relative moves:
                 # such points are refused.
                 [(1, 0.5, 0.5), (1, 1, 1)],
                 id="physical, one of two at 2"),
    pytest.param(True, ("1920x1080", "1280x1024"), {"Meta-0": (0, 0, True, 2), "Meta-1": (960, 0, False, 1)},
                 [("Meta-0", 0, 0, 960, 540, True), ("Meta-1", 960, 0, 1280, 1024, False)],
                 [(0, 0.5, 0.5, "Meta-0", (480, 270)), (1, 0.5, 0.5, "Meta-1", (640, 512)),
                  (0, 1, 1, "Meta-0", (959, 539)), (1, 1, 1, "Meta-1", (1279, 1023)),
                  (0, 0, 0, "Meta-0", (0, 0))],
                 [],
                 id="logical, one of two at 2"),
    pytest.param(True, ("1920x1080", "1280x1024"), {"Meta-0": (0, 0, True, 1.5), "Meta-1": (1280, 0, False, 1)},
                 [("Meta-0", 0, 0, 1280, 720, True), ("Meta-1", 1280, 0, 1280, 1024, False)],
                 [(0, 0.5, 0.5, "Meta-0", (640, 360)), (0, 0.3, 0.3, "Meta-0", (384, 216)),
                  (1, 0.5, 0.5, "Meta-1", (640, 512)), (0, 1, 1, "Meta-0", (1279, 719)),
                  (1, 1, 1, "Meta-1", (1279, 1023))],
                 [],
                 id="logical, one of two at 1.5"),
    pytest.param(True, ("1920x1080",), {"Meta-0": (0, 0, True, 1.5)},
                 [("Meta-0", 0, 0, 1280, 720, True)],
                 [(0, 0.5, 0.5, "Meta-0", (640, 360)), (0, 1, 1, "Meta-0", (1279, 719)),
                  (0, 0, 0, "Meta-0", (0, 0)), (0, 0.75, 0.1, "Meta-0", (960, 72))],
                 [],
                 id="logical, one alone at 1.5"),
]


def run_rows(session, monitors, rows, start, refused=()):
    """The program on `session`: /health and the banner list `monitors`,
    every row lands, each of `refused` (active monitor, x, y) is refused with
    one line and moves nothing, and the whole log is the run's own."""
    session.probes = {}
    proc = None
    ws = None
    try:
        for name, *_ in monitors:
            session.probes[name] = session.probe(name)
        proc = start(session)
        assert health()["monitors"] == as_health(monitors)
        assert banner_monitors(proc) == as_banner(monitors)
        ws = harness.WebSocket()
        wayland_rows.pointer_rows(ws, session.probes, rows)
        where = {name: probe.pointer for name, probe in session.probes.items()}
        for monitor, x, y in refused:
            wayland_rows.sync(ws, monitor)
            harness.remote(ws, action="mousemove", x=x, y=y)
            wayland_rows.sync(ws, monitor)
        ws.close()

        def active(monitor):
            return ACTIVE.format(monitors[monitor][0], monitors[monitor][3], monitors[monitor][4])
        selected = [active(monitor) for monitor, *_ in rows for _ in range(2)]
        for monitor, *_ in refused:
            selected += [active(monitor), REFUSED.format(monitors[monitor][0]), active(monitor)]
        wayland_rows.log_is(proc, [WATCH_OFF, STARTED.format(len(monitors)), CONNECTED, *selected, DROPPED])
        assert {name: probe.pointer for name, probe in session.probes.items()} == where
    finally:
        if ws:
            ws.close()
        wayland_rows.end(session, proc)


@pytest.mark.skipif(wayland_session.available() is not None, reason=f"no KDE: {wayland_session.available()}")
@pytest.mark.parametrize("arguments,settings,monitors,rows", KDE)
def test_kde_points_land_exactly_on_scaled_outputs(arguments, settings, monitors, rows):
    session = KdeSession(**arguments)
    try:
        session.arrange(*settings, expect=[m[:5] for m in monitors])
    except BaseException:
        session.stop()
        raise

    def start(s):
        proc = harness.Companion(env=s.companion_env())
        proc.wait_ready()
        proc.wait_log(STARTED.format(len(monitors)))
        return proc
    run_rows(session, monitors, rows, start)


@pytest.mark.skipif(gnome_session.available() is not None, reason=f"no GNOME: {gnome_session.available()}")
@pytest.mark.parametrize("logical,virtual,layout,monitors,rows,refused", GNOME)
def test_gnome_points_land_exactly_in_both_layout_modes(logical, virtual, layout, monitors, rows, refused):
    session = GnomeSession(monitors=virtual, logical=logical)
    try:
        session.configure(layout, expect=[m[:5] for m in monitors])
    except BaseException:
        session.stop()
        raise

    def start(s):
        proc = harness.Companion(env=s.companion_env())
        try:
            s.answer("all")
            proc.wait_ready()
            proc.wait_log(STARTED.format(len(monitors)))
        except BaseException:
            proc.stop()
            raise
        return proc
    run_rows(session, monitors, rows, start, refused)
