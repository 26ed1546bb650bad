"""A headless Sway for the tests of the wlroots desktop. Sway refuses to run
as root, so it runs as `nobody` (a normal uid with a passwd entry) on the
session's private directory; the tests, the program and the receivers stay
root and reach its sockets as such. Outputs are made and arranged over
Sway's IPC; `wl_virtual` stands in for the PC's own keyboard and pointer."""

import glob
import json
import os
import shutil
import subprocess
import tempfile
import atexit

import harness
import wayland_session
from wayland_session import Session, wait_until

SWAY = "/usr/bin/sway"
USER = 65534  # nobody
HERE = os.path.dirname(os.path.abspath(__file__))
OWN_PROTOCOLS = os.path.join(HERE, "..", "..", "protocols")
_virtual = None


def available():
    """Why a Sway session cannot be made here, or None."""
    for path in (SWAY, "/usr/bin/swaymsg", "/usr/bin/setpriv", "/usr/bin/wayland-scanner"):
        if not os.path.exists(path):
            return f"{path} is missing"
    return None


def virtual_binary():
    """wl_virtual.c, built once per test run with the project's own
    protocol descriptions."""
    global _virtual
    if _virtual is None:
        path = tempfile.mkdtemp(prefix="wl-virtual-")
        sources = [os.path.join(HERE, "wl_virtual.c")]
        for xml in ("virtual-keyboard-unstable-v1.xml", "wlr-virtual-pointer-unstable-v1.xml"):
            base = os.path.join(path, xml[:-4])
            subprocess.run(["wayland-scanner", "client-header", os.path.join(OWN_PROTOCOLS, xml),
                            base + "-client-protocol.h"], check=True)
            subprocess.run(["wayland-scanner", "private-code", os.path.join(OWN_PROTOCOLS, xml),
                            base + "-protocol.c"], check=True)
            sources.append(base + "-protocol.c")
        flags = subprocess.run(["pkg-config", "--cflags", "--libs", "wayland-client", "xkbcommon"],
                               check=True, capture_output=True, text=True).stdout.split()
        subprocess.run(["gcc", "-O2", "-Wall", "-Wextra", "-Werror", "-I", path, "-o",
                        os.path.join(path, "wl_virtual"), *sources, *flags], check=True)
        atexit.register(shutil.rmtree, path, True)
        _virtual = os.path.join(path, "wl_virtual")
    return _virtual


class SwaySession(Session):
    """outputs: [(name, "WxH", x, y, scale)] made in this order (Sway names
    them HEADLESS-1, HEADLESS-2...)."""

    desktop = "sway"

    def __init__(self, outputs):
        super().__init__()
        try:
            self._start_bus()
            for root, dirs, files in os.walk(self.dir):
                for name in [root, *(os.path.join(root, n) for n in dirs + files)]:
                    os.chown(name, USER, USER)
            config = os.path.join(self.dir, "sway.conf")
            with open(config, "w") as f:
                f.write("xwayland disable\n")
            os.chmod(config, 0o644)
            env = dict(self.env, WLR_BACKENDS="headless", WLR_LIBINPUT_NO_DEVICES="1", WLR_RENDERER="pixman",
                       WLR_HEADLESS_OUTPUTS="0")
            env.pop("WAYLAND_DISPLAY")
            self.compositor = self._spawn(["setpriv", f"--reuid={USER}", f"--regid={USER}", "--clear-groups",
                                           SWAY, "-c", config], "sway.log", env=env)
            self.env["SWAYSOCK"] = wait_until(self._ipc_socket, 10, "Sway's IPC socket")
            wayland = wait_until(lambda: [n for n in os.listdir(self.runtime)
                                          if n.startswith("wayland-") and not n.endswith(".lock")], 10,
                                 "Sway's Wayland socket")
            self.env["WAYLAND_DISPLAY"] = wayland[0]
            for name, mode, x, y, scale in outputs:
                self.msg("create_output")
                self.msg(f"output {name} mode {mode} position {x} {y} scale {scale}")
            wait_until(lambda: len(self.outputs()) == len(outputs), 10, "Sway's outputs")
        except BaseException:
            self.stop()
            raise

    def start_portal(self):
        """The desktop portal as a wlroots desktop has it: xdg-desktop-portal
        with its wlr back end (screen cast and screenshots only), on PipeWire."""
        self._start_pipewire()
        self._spawn(["/usr/libexec/xdg-desktop-portal-wlr"], "portal-wlr.log")
        self.wait_name("org.freedesktop.impl.portal.desktop.wlr")
        self._spawn(["/usr/libexec/xdg-desktop-portal", "--replace"], "portal.log")
        self.wait_name("org.freedesktop.portal.Desktop")

    def _ipc_socket(self):
        found = glob.glob(os.path.join(self.runtime, "sway-ipc.*.sock"))
        return found[0] if found else None

    def outputs(self):
        """[(name, x, y, width, height)] as a Wayland client sees them."""
        if self.compositor.poll() is not None:
            raise AssertionError(f"sway exited: {self.log('sway.log')[-2000:]}")
        run = subprocess.run([wayland_session.probe_binary(), "--list"], env=self.env, capture_output=True,
                             text=True, timeout=10)
        return [(name, int(x), int(y), int(w), int(h))
                for _, name, x, y, w, h in (line.split() for line in run.stdout.splitlines())]

    def msg(self, *args):
        """swaymsg with these arguments; its JSON answer."""
        run = subprocess.run(["swaymsg", "-r", *args], env=self.env, capture_output=True, text=True, timeout=10)
        answer = json.loads(run.stdout) if run.stdout.strip() else None
        if isinstance(answer, list) and answer and isinstance(answer[0], dict) and "success" in answer[0]:
            assert all(a["success"] for a in answer), (args, answer)
        return answer

    def bindings(self):
        """The key bindings of Sway's current mode, as its configuration lists them."""
        return [line.strip() for line in self.msg("-t", "get_config")["config"].splitlines()
                if line.strip().startswith("bindsym")]

    def probe_on(self, output):
        """A receiver fullscreen on `output`; it takes the keyboard focus."""
        self.msg(f"focus output {output}")
        return self.probe(output)


class Device:
    """wl_virtual: the PC's own keyboard (with an xkb layout) or pointer."""

    def __init__(self, session, *args):
        self.proc = subprocess.Popen([virtual_binary(), *args], env=session.env, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, bufsize=1)
        self._answer()

    def _answer(self):
        line = self.proc.stdout.readline()
        assert line == "ok\n", f"wl_virtual said {line!r}"

    def send(self, line):
        self.proc.stdin.write(line + "\n")
        self._answer()

    def keys(self, *codes):
        """Presses the evdev keys in order, then lets go of them in reverse."""
        for code in codes:
            self.send(f"key {code} 1")
        for code in reversed(codes):
            self.send(f"key {code} 0")

    def stop(self):
        self.proc.stdin.close()
        harness.end_process(self.proc)
