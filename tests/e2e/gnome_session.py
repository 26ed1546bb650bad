"""A headless GNOME session for the tests: mutter with two virtual monitors on
a private session bus, pipewire, the accessibility bus, and the desktop portal
with its GNOME back end. GNOME asks the user at every remote desktop session;
`answer` plays the user through the dialog's accessibility tree
(gnome_consent.py)."""

import atexit
import os
import shutil
import subprocess
import tempfile
import sys
import time

from jeepney import DBusAddress, new_method_call

import harness
from wayland_session import PORTAL, SOCKET, Session, wait_until

MUTTER = "/usr/bin/mutter"
PORTAL_GNOME = "/usr/libexec/xdg-desktop-portal-gnome"
ATSPI_LAUNCHER = "/usr/libexec/at-spi-bus-launcher"
HERE = os.path.dirname(os.path.abspath(__file__))
# The interpreter that has gi and jeepney: Debian's, whatever python3 is first on PATH.
PYTHON = "/usr/bin/python3"

MUTTER_RD = DBusAddress("/org/gnome/Mutter/RemoteDesktop", bus_name="org.gnome.Mutter.RemoteDesktop",
                        interface="org.gnome.Mutter.RemoteDesktop")
DISPLAY_CONFIG = DBusAddress("/org/gnome/Mutter/DisplayConfig", bus_name="org.gnome.Mutter.DisplayConfig",
                             interface="org.gnome.Mutter.DisplayConfig")
A11Y_BUS = DBusAddress("/org/a11y/bus", bus_name="org.a11y.Bus", interface="org.a11y.Bus")
KEY_SHIFT_L = 0xFFE1
NOT_SEEN = 3  # gnome_consent.py's exit status when no dialog showed


def available():
    """Why a GNOME session cannot be made here, or None."""
    for path in (MUTTER, PORTAL, PORTAL_GNOME, ATSPI_LAUNCHER, "/usr/bin/pipewire", "/usr/bin/wayland-scanner",
                 "/usr/lib/x86_64-linux-gnu/girepository-1.0/Atspi-2.0.typelib"):
        if not os.path.exists(path):
            return f"{path} is missing"
    return None


_shim = None


def layout_shim():
    """xkb_layout_shim.c, built once per test run."""
    global _shim
    if _shim is None:
        path = tempfile.mkdtemp(prefix="xkb-shim-")
        target = os.path.join(path, "xkb_layout_shim.so")
        subprocess.run(["gcc", "-O2", "-shared", "-fPIC", "-o", target, os.path.join(HERE, "xkb_layout_shim.c"),
                        "-ldl"], check=True)
        atexit.register(shutil.rmtree, path, True)
        _shim = target
    return _shim


class GnomeSession(Session):
    """monitors: the virtual monitors mutter makes, side by side, as
    "WxH". `started` is how long the whole start took, in seconds."""

    desktop = "GNOME"

    def __init__(self, monitors=("1920x1080", "1280x1024"), layouts=None, logical=False):
        super().__init__()
        self.layouts = layouts
        begun = time.monotonic()
        self.logical = logical
        if logical:
            self._logical_layout()
        try:
            self._start_bus()
            self._start_mutter(monitors)
            self._start_pipewire()
            self._start_a11y()
            self._spawn([PORTAL_GNOME], "portal-gnome.log")
            self.wait_name("org.freedesktop.impl.portal.desktop.gnome")
            self.portal = self._spawn([PORTAL, "--replace"], "portal.log")
            self.wait_name("org.freedesktop.portal.Desktop")
            self.started = time.monotonic() - begun
            self._seat_devices()
        except BaseException:
            self.stop()
            raise

    def _logical_layout(self):
        """mutter's other layout mode: positions and sizes in logical pixels,
        fractional scales allowed (off by default in mutter 43)."""
        settings = self._mkdir("home/.config/glib-2.0/settings")
        with open(os.path.join(settings, "keyfile"), "w") as f:
            f.write("[org/gnome/mutter]\nexperimental-features=['scale-monitor-framebuffer']\n")
        self.env["GSETTINGS_BACKEND"] = "keyfile"

    def _start_mutter(self, monitors):
        args = [MUTTER, "--headless", "--wayland", "--no-x11", "--wayland-display", SOCKET]
        for monitor in monitors:
            args += ["--virtual-monitor", monitor]
        env = None
        if self.layouts:
            # Without GNOME Shell nothing tells mutter the user's layouts.
            env = dict(self.env, LD_PRELOAD=layout_shim(), SHIM_XKB_LAYOUT=self.layouts)
        self.compositor = self._spawn(args, "mutter.log", env=env)
        wait_until(lambda: self._alive() and os.path.exists(os.path.join(self.runtime, SOCKET))
                   and self.has_name(MUTTER_RD.bus_name) and self.has_name(DISPLAY_CONFIG.bus_name),
                   30, "mutter")

    def _alive(self):
        if self.compositor.poll() is not None:
            raise AssertionError(f"mutter exited: {self.log('mutter.log')[-2000:]}")
        return True

    def _start_a11y(self):
        # The dialog's accessibility tree is how the tests answer it; the
        # portal back end looks for the bus once, at its start.
        self._spawn([ATSPI_LAUNCHER, "--launch-immediately"], "at-spi.log")

        def answers():
            if not self.has_name(A11Y_BUS.bus_name):
                return None
            return self.bus.send_and_get_reply(new_method_call(A11Y_BUS, "GetAddress"), timeout=5).body[0]
        wait_until(answers, 20, "the accessibility bus")

    def _seat_devices(self):
        """A headless seat has no keyboard and no pointer until a program
        brings one, and what a new device sends before clients have taken
        it is lost (the first key, the first button). A session of mutter's
        own, kept open, gives the seat both before any test sends input."""
        path = self.bus.send_and_get_reply(new_method_call(MUTTER_RD, "CreateSession")).body[0]
        self.devices_session = DBusAddress(path, bus_name=MUTTER_RD.bus_name,
                                           interface="org.gnome.Mutter.RemoteDesktop.Session")
        self._call(self.devices_session, "Start")
        for pressed in (True, False):
            self._call(self.devices_session, "NotifyKeyboardKeysym", "ub", (KEY_SHIFT_L, pressed))
        self._call(self.devices_session, "NotifyPointerMotionRelative", "dd", (1.0, 0.0))

    def _call(self, address, method, signature=None, body=()):
        reply = self.bus.send_and_get_reply(new_method_call(address, method, signature, body), timeout=10)
        if reply.header.message_type.name == "error":
            raise AssertionError(f"{method}: {reply.header.fields} {reply.body}")
        return reply.body

    def answer(self, choice="all", timeout=20):
        """Answers the next remote desktop dialog as a user would: "all"
        monitors with remote interaction, "first" monitor only, "no-input"
        (every monitor, interaction left off), or "cancel"."""
        # A fresh look each few seconds: a client's view of the accessibility
        # tree was once seen to stay blind to a dialog that came up while an
        # application left.
        deadline = time.monotonic() + timeout
        while True:
            run = subprocess.run([PYTHON, os.path.join(HERE, "gnome_consent.py"), choice, "4"],
                                 env=self.env, capture_output=True, text=True, timeout=30)
            if run.returncode == 0:
                return
            if run.returncode != NOT_SEEN or time.monotonic() > deadline:
                raise AssertionError(f"the dialog was not answered ({choice}): {run.stdout}{run.stderr}")

    def configure(self, layout, expect):
        """Places the monitors as the display settings would: `layout` maps
        each connector to (x, y, primary) or (x, y, primary, scale); a
        connector left out is switched off. Waits until a client sees `expect`."""
        serial, monitors, logical, _ = self._call(DISPLAY_CONFIG, "GetCurrentState")
        # A monitor switched off has no current mode: its preferred one, then.
        modes = {monitor[0][0]: next((mode[0] for mode in monitor[1] if mode[6].get("is-current", ("b", False))[1]),
                                     monitor[1][0][0])
                 for monitor in monitors}
        config = [(place[0], place[1], float(place[3]) if len(place) > 3 else 1.0, 0, place[2],
                   [(name, modes[name], {})]) for name, place in layout.items()]
        self._call(DISPLAY_CONFIG, "ApplyMonitorsConfig", "uua(iiduba(ssa{sv}))a{sv}", (serial, 1, config, {}))
        wait_until(lambda: sorted(self.outputs()) == sorted(expect), 10, f"outputs {expect}")

    def start_pipewire(self):
        self._start_pipewire()

    def stop_pipewire(self):
        """mutter ends every screen-cast session, as when the user stops
        sharing from the desktop's indicator."""
        harness.end_process(self.pipewire)


if __name__ == "__main__":
    # Start-up figures: python3 gnome_session.py [TIMES]
    for _ in range(int(sys.argv[1]) if len(sys.argv) > 1 else 1):
        session = GnomeSession()
        print(f"started in {session.started:.2f} s; outputs {session.outputs()}")
        session.stop()
