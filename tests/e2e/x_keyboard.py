"""Keyboards and a key listener on a test X server, for the tests of the ESC
ESC emergency stop and of the keys the companion types: local_keyboard.c types
through a keyboard that is not the companion's, key_probe.c reports the keys
an application receives."""

import atexit
import os
import shutil
import subprocess
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
STOP_LINE = "\U0001F512 Emergency stop: ESC pressed twice on this PC, remote control switched off"
DOUBLE_ESCAPE = ("+Escape", "-Escape", "+Escape", "-Escape")

_tools = None


def tools():
    """The two helpers, built once per test run."""
    global _tools
    if _tools is None:
        path = tempfile.mkdtemp(prefix="x-keyboard-")
        for name, libs in (("local_keyboard", ["-lXtst", "-lXi", "-lX11"]),
                           ("key_probe", ["-lXi", "-lX11", "-lxkbcommon"]), ("xkb_lock_group", ["-lX11"])):
            subprocess.run(["gcc", "-O2", "-o", os.path.join(path, name), os.path.join(HERE, name + ".c"), *libs],
                           check=True)
        atexit.register(shutil.rmtree, path, True)
        _tools = path
    return _tools


def local_keys(xvfb, *steps):
    """Types steps (+Name down, -Name up, a number: a pause in ms) on a second
    master's XTEST keyboard; returns once the server has them all."""
    result = subprocess.run([os.path.join(tools(), "local_keyboard"), *steps], env=xvfb.env(),
                            capture_output=True, text=True, timeout=30)
    assert result.returncode == 0 and result.stdout == "done\n", result.stderr


def set_layout(xvfb, layouts, group=0):
    """The X keyboard's layouts ("de", "us,de"), as a user sets them, and
    the active one."""
    subprocess.run(["setxkbmap", "-layout", layouts], env=xvfb.env(), check=True, timeout=30)
    subprocess.run([os.path.join(tools(), "xkb_lock_group"), str(group)], env=xvfb.env(), check=True, timeout=30)


class KeyProbe:
    """An application with the focus of every master keyboard; events() are
    ("press" or "release", keysym name) as it received them, typed() the
    text its key presses typed."""

    def __init__(self, xvfb):
        local_keys(xvfb)  # the second master first, so that its keyboard's focus is ours too
        self.proc = subprocess.Popen([os.path.join(tools(), "key_probe")], env=xvfb.env(), stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True)
        assert self.proc.stdout.readline() == "ready\n"
        self.lines = []
        self.lock = threading.Lock()
        threading.Thread(target=self._pump, daemon=True).start()

    def _pump(self):
        for line in self.proc.stdout:
            with self.lock:
                self.lines.append(tuple(line.split()))

    def events(self):
        with self.lock:
            return [line[:2] for line in self.lines]

    def typed(self):
        with self.lock:
            return "".join(line[2] for line in self.lines if line[0] == "press" and line[2] != "none")

    def wait_count(self, n, timeout=10.0):
        deadline = time.monotonic() + timeout
        while len(self.events()) < n and time.monotonic() < deadline:
            time.sleep(0.005)
        return self.events()

    def stop(self):
        self.proc.kill()
        self.proc.wait()
