"""Headless Wayland desktops for the tests. KDE Plasma here: a private
session bus, a copy of kwin_wayland with virtual outputs, a plain pipewire,
the desktop portal with its KDE back end; GNOME in gnome_session.py. wl_probe
clients report what reaches them. Everything lives in one temporary directory (runtime, config,
state) and every process is ended by the PID it was started with."""

import atexit
import os
import shutil
import subprocess
import tempfile
import threading
import time

from jeepney import DBusAddress, new_method_call, new_signal
from jeepney.io.blocking import open_dbus_connection

import harness

KWIN = "/usr/bin/kwin_wayland"
PORTAL = "/usr/libexec/xdg-desktop-portal"
PORTAL_KDE = "/usr/lib/x86_64-linux-gnu/libexec/xdg-desktop-portal-kde"
SOCKET = "wl-companion"
DBUS = DBusAddress("/org/freedesktop/DBus", bus_name="org.freedesktop.DBus", interface="org.freedesktop.DBus")
KDE_LAYOUTS = DBusAddress("/Layouts", bus_name="org.kde.keyboard", interface="org.kde.KeyboardLayouts")

# No service directories: nothing is started behind the test's back, so the
# processes below are all there is to end.
BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir={dir}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


HERE = os.path.dirname(os.path.abspath(__file__))
PROTOCOLS = "/usr/share/wayland-protocols"
_probe = None


def probe_binary():
    """wl_probe.c, built once per test run with its protocol code."""
    global _probe
    if _probe is None:
        path = tempfile.mkdtemp(prefix="wl-probe-")
        sources = [os.path.join(HERE, "wl_probe.c")]
        for xml in ("stable/xdg-shell/xdg-shell.xml", "unstable/xdg-output/xdg-output-unstable-v1.xml"):
            base = os.path.join(path, os.path.basename(xml)[:-4])
            subprocess.run(["wayland-scanner", "client-header", os.path.join(PROTOCOLS, xml),
                            base + "-client-protocol.h"], check=True)
            subprocess.run(["wayland-scanner", "private-code", os.path.join(PROTOCOLS, xml), base + "-protocol.c"],
                           check=True)
            sources.append(base + "-protocol.c")
        flags = subprocess.run(["pkg-config", "--cflags", "--libs", "wayland-client", "xkbcommon"],
                               check=True, capture_output=True, text=True).stdout.split()
        subprocess.run(["gcc", "-O2", "-Wall", "-Wextra", "-Werror", "-I", path, "-o",
                        os.path.join(path, "wl_probe"), *sources, *flags], check=True)
        atexit.register(shutil.rmtree, path, True)
        _probe = os.path.join(path, "wl_probe")
    return _probe


def available():
    """Why a KDE session cannot be made here, or None."""
    for path in (KWIN, PORTAL, PORTAL_KDE, "/usr/bin/pipewire", "/usr/bin/wayland-scanner", "/usr/bin/kscreen-doctor"):
        if not os.path.exists(path):
            return f"{path} is missing"
    return None


def wait_until(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.02)
    raise AssertionError(f"timed out waiting for {what}")


class Session:
    """What every headless desktop of the tests shares: one temporary
    directory (runtime, home, config, state, cache), a private session bus,
    and processes ended by PID at stop. `self.compositor` is the process whose
    socket is SOCKET."""

    desktop = None

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="wl-session-")
        self.procs = []
        self.compositor = None
        self.runtime = self._mkdir("runtime", 0o700)
        self.home = self._mkdir("home")
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": self.home,
            "XDG_RUNTIME_DIR": self.runtime,
            "XDG_CONFIG_HOME": self._mkdir("home/.config"),
            "XDG_DATA_HOME": self._mkdir("home/.local/share"),
            "XDG_STATE_HOME": self._mkdir("home/.local/state"),
            "XDG_CACHE_HOME": self._mkdir("home/.cache"),
            "XDG_CURRENT_DESKTOP": self.desktop,
            "XDG_SESSION_TYPE": "wayland",
            "WAYLAND_DISPLAY": SOCKET,
            "LANG": "C.UTF-8",
        }

    def _mkdir(self, name, mode=0o755):
        path = os.path.join(self.dir, name)
        os.makedirs(path, mode=mode, exist_ok=True)
        os.chmod(path, mode)
        return path

    def _spawn(self, args, log, env=None, **kw):
        out = open(os.path.join(self.dir, log), "wb")
        proc = subprocess.Popen(args, env=env or self.env, stdin=subprocess.DEVNULL, stdout=out,
                                stderr=subprocess.STDOUT, **kw)
        out.close()
        self.procs.append(proc)
        return proc

    def _start_bus(self):
        config = os.path.join(self.dir, "bus.conf")
        with open(config, "w") as f:
            f.write(BUS_CONFIG.format(dir=self.runtime))
        read_fd, write_fd = os.pipe()
        self._spawn(["dbus-daemon", f"--config-file={config}", "--nofork", f"--print-address={write_fd}"],
                    "dbus.log", pass_fds=(write_fd,))
        os.close(write_fd)
        with os.fdopen(read_fd, "rb") as pipe:
            address = pipe.readline().decode().strip()
        if not address:
            raise RuntimeError("dbus-daemon did not start")
        self.env["DBUS_SESSION_BUS_ADDRESS"] = address
        self.bus = open_dbus_connection(bus=address)

    def _start_pipewire(self):
        self.pipewire = self._spawn(["pipewire"], "pipewire.log")
        wait_until(lambda: os.path.exists(os.path.join(self.runtime, "pipewire-0")), 10, "pipewire")

    def has_name(self, name):
        reply = self.bus.send_and_get_reply(new_method_call(DBUS, "NameHasOwner", "s", (name,)))
        return reply.body[0]

    def wait_name(self, name, timeout=20):
        wait_until(lambda: self.has_name(name), timeout, f"{name} on the session bus")

    def outputs(self):
        """[(name, x, y, width, height)] as a Wayland client sees them; [] while
        the compositor is not ready."""
        if self.compositor.poll() is not None:
            log = os.path.basename(self.compositor.args[0]) + ".log"
            raise AssertionError(f"the compositor exited: {self.log(log)[-2000:]}")
        if not os.path.exists(os.path.join(self.runtime, SOCKET)):
            return []
        run = subprocess.run([probe_binary(), "--list"], env=self.env, capture_output=True, text=True, timeout=10)
        if run.returncode != 0:
            return []
        return [(name, int(x), int(y), int(w), int(h))
                for _, name, x, y, w, h in (line.split() for line in run.stdout.splitlines())]

    def log(self, name):
        with open(os.path.join(self.dir, name), errors="replace") as f:
            return f.read()

    def companion_env(self, **extra):
        """The environment of a program started in this session; no X display."""
        env = dict(self.env)
        env.update(extra)
        return env

    def probe(self, output):
        return Probe(self, output)

    def stop(self):
        if getattr(self, "bus", None):
            self.bus.close()
        for proc in reversed(self.procs):
            harness.end_process(proc)
        shutil.rmtree(self.dir, ignore_errors=True)


class KdeSession(Session):
    """outputs: how many virtual outputs KWin makes, side by side, all
    width x height. portal=False leaves the portal out: the bus and the
    compositor only; backend=False starts the portal without its KDE back
    end, as on a desktop whose portal offers no remote control."""

    desktop = "KDE"

    def __init__(self, outputs=2, width=1920, height=1080, portal=True, backend=True, layouts=None):
        super().__init__()
        self.env["QT_QPA_PLATFORM"] = "wayland"
        try:
            if layouts:
                self._write_layouts(layouts)
            self._start_bus()
            self.start_kwin(outputs, width, height)
            if portal:
                self._start_portal(backend)
        except BaseException:
            self.stop()
            raise

    @property
    def kwin(self):
        return self.compositor

    def stop_kwin(self):
        """The compositor goes away under its clients."""
        harness.end_process(self.kwin)

    def start_kwin(self, outputs, width, height):
        """A compositor on the session's socket, as after a crash and restart."""
        # The installed binary carries a file capability that exec cannot
        # grant here; a copy has none.
        kwin = os.path.join(self.dir, "kwin_wayland")
        shutil.copy(KWIN, kwin)
        args = [kwin, "--virtual", "--socket", SOCKET, "--width", str(width), "--height", str(height),
                "--output-count", str(outputs)]
        self.compositor = self._spawn(args, "kwin_wayland.log")
        wait_until(lambda: len(self.outputs()) == outputs, 30, "KWin's outputs")

    def _start_portal(self, backend):
        self._start_pipewire()
        if backend:
            self._spawn([PORTAL_KDE], "portal-kde.log")
            self.wait_name("org.freedesktop.impl.portal.desktop.kde")
        env = None
        if not backend:
            # No back end described: the portal offers only what needs none.
            env = dict(self.env, XDG_DESKTOP_PORTAL_DIR=self._mkdir("no-portals"))
        self.portal = self._spawn([PORTAL, "--replace"], "portal.log", env=env)
        self.wait_name("org.freedesktop.portal.Desktop")

    def _write_layouts(self, layouts):
        with open(os.path.join(self.env["XDG_CONFIG_HOME"], "kxkbrc"), "w") as f:
            f.write(f"[Layout]\nLayoutList={layouts}\nUse=true\n")

    def set_layouts(self, layouts):
        """The user's keyboard layouts ("de", "us,de") changed in the
        settings, as the settings module tells KWin."""
        self._write_layouts(layouts)
        self.bus.send(new_signal(DBusAddress("/Layouts", interface="org.kde.keyboard"), "reloadConfig"))

    def switch_layout(self, index):
        """The user switches to the layout at `index` of the list."""
        reply = self.bus.send_and_get_reply(new_method_call(KDE_LAYOUTS, "setLayout", "u", (index,)), timeout=10)
        assert reply.header.message_type.name != "error", reply.body
        reply = self.bus.send_and_get_reply(new_method_call(KDE_LAYOUTS, "getLayout"), timeout=10)
        assert reply.body == (index,), reply.body

    def arrange(self, *settings, expect):
        """Changes the outputs as the user's display settings would, e.g.
        "output.Virtual-1.position.0,0" or "output.Virtual-0.scale.2"
        (kscreen-doctor's words), and waits until a client sees `expect`."""
        subprocess.run(["kscreen-doctor", *settings], env=self.env, check=True, capture_output=True, timeout=30)
        wait_until(lambda: sorted(self.outputs()) == sorted(expect), 10, f"outputs {expect}")


class Probe:
    """wl_probe fullscreen on one output. Every event line is kept, as a
    tuple of words; `pointer` is where the pointer is on the surface, or None
    while it is elsewhere."""

    def __init__(self, session, output):
        self.output = output
        self.proc = subprocess.Popen([probe_binary(), output], env=session.env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.events = []
        self.arrivals = []  # time.monotonic() of each event's arrival
        self.pointer = None
        self.size = None
        self._changed = threading.Condition()
        threading.Thread(target=self._pump, daemon=True).start()
        if not self.wait_for(lambda p: p.size, timeout=10):
            self.stop()
            raise AssertionError(f"wl_probe on {output} never showed a frame: {self.events}")

    def _pump(self):
        for line in self.proc.stdout:
            event = tuple(line.split())
            with self._changed:
                self.events.append(event)
                self.arrivals.append(time.monotonic())
                if event[0] in ("enter", "motion"):
                    self.pointer = (float(event[1]), float(event[2]))
                elif event[0] == "leave":
                    self.pointer = None
                elif event[0] == "ready":
                    self.size = (int(event[1]), int(event[2]))
                self._changed.notify_all()
        with self._changed:
            self.events.append(("exited",))
            self._changed.notify_all()

    def wait_for(self, predicate, timeout=5.0):
        """Until predicate(self) holds; returns its last value."""
        deadline = time.monotonic() + timeout
        with self._changed:
            while True:
                value = predicate(self)
                left = deadline - time.monotonic()
                if value or left <= 0:
                    return value
                self._changed.wait(left)

    def mark(self):
        with self._changed:
            return len(self.events)

    def since(self, mark, kind=None):
        with self._changed:
            return [e for e in self.events[mark:] if kind is None or e[0] == kind]

    def stop(self):
        harness.end_process(self.proc)
