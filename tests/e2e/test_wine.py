"""The Windows build under wine: banner, stop, health, control channel and
remote input on a desktop whose second monitor sits left of the primary one.

Wine reads monitors through Xinerama, so the X server runs without RandR and a
fake libXinerama (fake_xinerama.c) describes the heads. Wine keeps synthesised
button, wheel and key events to itself (nothing reaches the X server's button
mask), so those are watched by a small Windows program (wine_input_probe.c)
whose window covers the whole virtual screen; the cursor position is read
from the X server."""

import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

import pytest

import harness
from harness import CONNECTED, EOF_CLOSE, FAREWELL, selected

HERE = os.path.dirname(os.path.abspath(__file__))

pytestmark = [
    pytest.mark.skipif(not harness.EXE or not os.path.exists(harness.EXE), reason="COMPANION_EXE not built"),
    pytest.mark.skipif(not shutil.which("wine") or not shutil.which("wineserver"), reason="wine not installed"),
]

# X root coordinates; wine makes the first head primary and moves it to (0, 0),
# so the second head lands at (-1280, 0) on the Windows virtual screen.
HEADS = "1920x1080+1280+0,1280x1024+0+0"
X_OFFSET = 1280
PRIMARY_JSON = ('{"index":0,"name":"\\\\\\\\.\\\\DISPLAY1","left":0,"top":0,"width":1920,"height":1080,'
                '"is_primary":true}')
SECOND_JSON = ('{"index":1,"name":"\\\\\\\\.\\\\DISPLAY2","left":-1280,"top":0,"width":1280,"height":1024,'
               '"is_primary":false}')

WINE_MONITORS = [("*\\\\.\\DISPLAY1", 1920, 1080, 0, 0), ("\\\\.\\DISPLAY2", 1280, 1024, -1280, 0)]
BANNER = harness.banner(WINE_MONITORS)
PRIMARY = selected("\\\\.\\DISPLAY1", 1920, 1080)
SECOND = selected("\\\\.\\DISPLAY2", 1280, 1024)
SERVER = "http://127.0.0.1:8085"


def wineserver(env, *args):
    subprocess.run(["wineserver", *args], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   timeout=120)


def start_wine(env):
    """A persistent wineserver with wine's own services already running. The
    first program of a wineserver starts those services, and they would hold
    on to that program's output pipes until the server ends."""
    wineserver(env, "-p")
    subprocess.run(["wine", "cmd.exe", "/c", "exit"], env=env, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)


@pytest.fixture(scope="module")
def tools():
    """The fake Xinerama library and the input probe, built for this run."""
    path = tempfile.mkdtemp(prefix="wine-e2e-")
    subprocess.run(["gcc", "-shared", "-fPIC", "-O2", "-o", os.path.join(path, "libXinerama.so.1"),
                    os.path.join(HERE, "fake_xinerama.c")], check=True)
    subprocess.run(["x86_64-w64-mingw32-gcc", "-O2", "-o", os.path.join(path, "wine_input_probe.exe"),
                    os.path.join(HERE, "wine_input_probe.c")], check=True)
    yield path
    shutil.rmtree(path, ignore_errors=True)


@pytest.fixture(scope="module")
def desktop(tools):
    """An Xvfb without RandR showing HEADS to a freshly started wineserver."""
    # The run's warm prefix when there is one (./test), else one of our own.
    prefix = os.environ.get("WINEPREFIX")
    own = None if prefix else tempfile.mkdtemp(prefix="wineprefix-")
    base = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": os.environ.get("HOME", "/root"),
            "WINEDEBUG": "-all", "WINEDLLOVERRIDES": "mscoree,mshtml=", "WINEPREFIX": prefix or own}
    if own:
        subprocess.run(["wineboot", "-i"], env=base, check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=300)
    xvfb = harness.Xvfb(width=3200, height=1080, monitors=None, extra_args=("-extension", "RANDR"))
    env = dict(base, DISPLAY=xvfb.display, FAKE_XINERAMA_HEADS=HEADS,
               LD_LIBRARY_PATH=":".join(p for p in (tools, os.environ.get("LD_LIBRARY_PATH")) if p))
    # Wine's desktop process reads the monitors once: a running wineserver
    # may hold one made for another display or layout.
    wineserver(env, "-k")
    wineserver(env, "-w")
    start_wine(env)
    xvfb.wine_env = env
    xvfb.tools = tools
    yield xvfb
    wineserver(env, "-k")
    wineserver(env, "-w")
    xvfb.stop()
    if own:
        shutil.rmtree(own, ignore_errors=True)
    else:
        start_wine(base)


def start(desktop, *args, env=None):
    proc = harness.Companion(command=["wine", harness.EXE, *(args or ("-url", SERVER, "-no-browser"))],
                             env=env or desktop.wine_env)
    try:
        proc.wait_ready(timeout=120)
    except BaseException:
        # A companion left running would hold the port for every later test.
        proc.stop()
        raise
    return proc


@pytest.fixture
def companion(desktop):
    """The program under wine, ready to serve. Unless the test checked the run
    itself, the run is held to its whole output at the end: the banner, the
    log lines in proc.expected_log, the farewell."""
    proc = start(desktop)
    yield proc
    if not proc.checked:
        proc.expect_run(BANNER + FAREWELL, proc.expected_log, ordered=proc.log_ordered)


def wait_pointer(desktop, expected, timeout=10.0):
    deadline = time.monotonic() + timeout
    while True:
        seen = desktop.pointer()
        if seen == expected or time.monotonic() > deadline:
            return seen
        time.sleep(0.02)


def test_banner_and_farewell_on_ctrl_c(desktop):
    # Wine turns SIGINT into the console's Ctrl+C event; SIGTERM and SIGHUP
    # end a wine process without any console event.
    proc = start(desktop)
    proc.expect_run(BANNER + FAREWELL, sig=signal.SIGINT)


def test_a_port_probe_by_this_user_leaves_the_log_empty(desktop):
    proc = start(desktop)
    for _ in range(3):
        harness.connect().close()
        # Wine may lose a connection accepted while it closes the last one.
        harness.wait_connections_released(harness.HELPER_PORT, 5)
    # A probe that was noticed would be logged within this.
    time.sleep(1)
    # The whole run, farewell and status included: an end that ran the DLLs'
    # detach code was at times killed by wine after such probes.
    proc.expect_run(BANNER + FAREWELL)


def test_health_lists_the_monitors_wine_reports(companion):
    response = harness.get("/health")
    assert response.status == 200
    assert response.header("Content-Type") == "application/json"
    assert response.body == ('{"app":"ziredo-vuvo-durevuruz","monitors":[' + PRIMARY_JSON + "," + SECOND_JSON +
                             '],"remote_allowed":true,"status":"ready","version":"1.0.0"}\n').encode()


def test_control_channel_selects_a_monitor(companion):
    ws = harness.WebSocket()
    reply = ws.request('{"type":"select-monitor","monitor_index":1}')
    assert reply == ('{"monitor":' + SECOND_JSON + ',"type":"monitor-selected"}\n').encode()
    assert ws.request('{"type":"select-monitor","monitor_index":0.9}') == (
        '{"monitor":' + PRIMARY_JSON + ',"type":"monitor-selected"}\n').encode()
    # The peer goes away without a close frame: a clean end of stream.
    ws.sock.shutdown(socket.SHUT_WR)
    assert harness.peer_closed(ws.sock)
    ws.close()
    companion.expected_log = [CONNECTED, SECOND, PRIMARY, EOF_CLOSE]


def test_cursor_moves_on_both_sides_of_the_origin(desktop, companion):
    ws = harness.WebSocket()
    cases = [
        # (monitor, x, y, Windows position)
        (1, 0.5, 0.5, (-640, 512)),
        (1, 0.0, 0.0, (-1280, 0)),
        (1, 0.99999, 0.25, (-1, 256)),
        (0, 0.25, 0.5, (480, 540)),
        (0, -0.0001, 0.999, (0, 1078)),
    ]
    for monitor, x, y, (wx, wy) in cases:
        ws.request('{"type":"select-monitor","monitor_index":%d}' % monitor)
        ws.send_text('{"type":"remote-input","action":"mousemove","x":%r,"y":%r}' % (x, y))
        expected = (wx + X_OFFSET, wy)
        assert wait_pointer(desktop, expected) == expected, (monitor, x, y)
    ws.close()
    companion.expected_log = [CONNECTED, SECOND, SECOND, SECOND, PRIMARY, PRIMARY, EOF_CLOSE]


@pytest.mark.parametrize("control, point, where", [(0x9, (0.25, 0.75), (480, 810)),
                                                   (0xA, (0.75, 0.25), (1440, 270))], ids=["ping", "pong"])
def test_a_move_followed_by_a_control_frame_reaches_the_pointer(desktop, companion, control, point, where):
    ws = harness.WebSocket()
    try:
        ws.request('{"type":"select-monitor","monitor_index":0}')
        move = '{"type":"remote-input","action":"mousemove","x":%r,"y":%r}' % point
        ws.sock.sendall(harness.frame(0x1, move) + harness.frame(control, b"are you there"))
        if control == 0x9:
            _, opcode, payload, _ = ws.recv_frame()
            assert (opcode, payload) == (0xA, b"are you there")
        expected = (where[0] + X_OFFSET, where[1])
        assert wait_pointer(desktop, expected) == expected
    finally:
        ws.close()
    companion.expected_log = [CONNECTED, PRIMARY, EOF_CLOSE]


class Probe:
    """The input probe: a window over the whole virtual screen reporting the
    input it receives, one line per event."""

    def __init__(self, desktop):
        self.proc = subprocess.Popen(["wine", os.path.join(desktop.tools, "wine_input_probe.exe")],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, env=desktop.wine_env)
        self.lines = []
        self.cond = threading.Condition()
        threading.Thread(target=self._pump, daemon=True).start()
        assert self.wait(1, 60) == ["ready -1280 0"]
        self.lines.clear()

    def _pump(self):
        for raw in self.proc.stdout:
            with self.cond:
                self.lines.append(raw.decode().strip())
                self.cond.notify_all()

    def wait(self, count, timeout=10.0):
        with self.cond:
            self.cond.wait_for(lambda: len(self.lines) >= count, timeout)
            return list(self.lines)

    def take(self, count):
        seen = self.wait(count)
        time.sleep(0.2)  # nothing more should follow
        with self.cond:
            seen, self.lines = list(self.lines), []
        return seen

    def stop(self):
        self.proc.kill()
        self.proc.wait()


def test_buttons_wheel_and_keys_reach_a_windows_program(desktop, companion):
    # Wine turns the X pointer events that come with the probe's new window
    # into moves of its cursor, and these can land after the companion's first
    # move. Starting from the first click's position makes such a move harmless.
    subprocess.run(["xdotool", "mousemove", str(-640 + X_OFFSET), "512"], env=desktop.env(), check=True)
    assert wait_pointer(desktop, (-640 + X_OFFSET, 512)) == (-640 + X_OFFSET, 512)
    probe = Probe(desktop)
    try:
        ws = harness.WebSocket()
        ws.request('{"type":"select-monitor","monitor_index":1}')
        cases = [
            ('"action":"click","x":0.5,"y":0.5', ["left-down -640 512", "left-up -640 512"]),
            ('"action":"mousedown","button":"right","x":0.25,"y":0.25', ["right-down -960 256"]),
            ('"action":"mouseup","button":"right"', ["right-up -960 256"]),
            ('"action":"click","button":"middle","x":0.5,"y":0.75', ["middle-down -640 768", "middle-up -640 768"]),
            ('"action":"mousedown","button":"Right"', ["left-down -640 768"]),
            ('"action":"mouseup","button":2', ["left-up -640 768"]),
            ('"action":"scroll","deltaY":120', ["wheel -120 0"]),
            ('"action":"scroll","deltaY":-240.9', ["wheel 240 0"]),
            ('"action":"keydown","vk":65.9', ["key-down 65 0"]),
            ('"action":"keyup","vk":65', ["key-up 65 0"]),
        ]
        for members, expected in cases:
            ws.send_text('{"type":"remote-input",%s}' % members)
            assert probe.take(len(expected)) == expected, members
        # Pressed and released where the cursor was put: the X pointer agrees.
        assert desktop.pointer() == (-640 + X_OFFSET, 768)
        ws.close()
    finally:
        probe.stop()
    companion.expected_log = [CONNECTED, SECOND, EOF_CLOSE]


def probe_with_the_cursor_at_the_middle(desktop):
    # Where the companion will press, so that wine's own moves for the new
    # window do no harm (see the test above).
    subprocess.run(["xdotool", "mousemove", str(960 + X_OFFSET), "540"], env=desktop.env(), check=True)
    assert wait_pointer(desktop, (960 + X_OFFSET, 540)) == (960 + X_OFFSET, 540)
    return Probe(desktop)


def hold_shift_f13_and_left_button(probe):
    """Returns the connection, which must stay open: closing it would release
    everything before the end under test."""
    ws = harness.WebSocket()
    for members in ('"action":"keydown","vk":16', '"action":"keydown","vk":124',
                    '"action":"mousedown","x":0.5,"y":0.5'):
        ws.send_text('{"type":"remote-input",%s}' % members)
    assert probe.take(3) == ["key-down 16 0", "key-down 124 0", "left-down 960 540"]
    return ws


def test_held_input_is_released_at_ctrl_c(desktop):
    # Wine turns SIGINT into the console's Ctrl+C event; SIGTERM ends a wine
    # process without one.
    probe = probe_with_the_cursor_at_the_middle(desktop)
    try:
        proc = start(desktop)
        try:
            ws = hold_shift_f13_and_left_button(probe)
        finally:
            assert proc.stop(signal.SIGINT) == 0
        ws.close()
        # The program ended with the connection open: no disconnected line.
        harness.assert_whole_log(proc.stdout, proc.stderr, BANNER + FAREWELL, [CONNECTED])
        assert probe.take(3) == ["left-up 960 540", "key-up 16 0", "key-up 124 0"]
    finally:
        probe.stop()


def test_session_end_ends_the_program_the_normal_way(desktop):
    # Log-off and shut-down reach a console program that has loaded user32
    # only through its top-level windows, as wineboot --end-session sends them
    # to every program. Wine ends the probe window before the companion, so
    # the releases themselves are seen at Ctrl+C above; here the program must
    # take the same way out: farewell, releases, status 0.
    probe = probe_with_the_cursor_at_the_middle(desktop)
    proc = start(desktop)
    try:
        ws = hold_shift_f13_and_left_button(probe)
        subprocess.run(["wine", "wineboot", "--end-session"], env=desktop.wine_env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
        assert proc.proc.wait(30) == 0
        ws.close()
    finally:
        proc.stop()
        probe.stop()
    harness.assert_whole_log(proc.stdout, proc.stderr, BANNER + FAREWELL, [CONNECTED])
    # The session's end stopped wine's own services too.
    start_wine(desktop.wine_env)


def test_a_listener_that_fails_mid_run_releases_before_exit_1(desktop):
    # The listener destroyed under the running program (socket diagnostics'
    # kill) fails its accept: the failure line, the releases, status 1.
    probe = probe_with_the_cursor_at_the_middle(desktop)
    proc = start(desktop)
    try:
        ws = hold_shift_f13_and_left_button(probe)
        subprocess.run(["ss", "-K", "-t", "state", "listening", f"sport = :{harness.HELPER_PORT}"],
                       check=True, capture_output=True)
        assert proc.proc.wait(30) == 1
        ws.close()
        assert probe.take(3) == ["left-up 960 540", "key-up 16 0", "key-up 124 0"]
    finally:
        proc.stop()
        probe.stop()
    assert proc.stdout.decode().splitlines() == BANNER
    lines = proc.log_lines()
    # Wine also fails the open connection's read when the listener goes.
    failed = [line for line in lines if line.startswith("Helper server failed: ")]
    assert len(failed) == 1 and failed[0].startswith(
        f"Helper server failed: accept tcp 127.0.0.1:{harness.HELPER_PORT}: "), lines
    assert not any("not released" in line or "Recovered" in line for line in lines), lines


def test_browser_opens_through_rundll32(desktop, tmp_path):
    # Wine's url.dll hands the URL to winebrowser, which runs xdg-open from PATH.
    opened = tmp_path / "opened"
    stub = tmp_path / "xdg-open"
    stub.write_text(f'#!/bin/sh\nprintf "%s\\n" "$@" >> "{opened}"\n')
    stub.chmod(0o755)
    env = dict(desktop.wine_env, PATH=f"{tmp_path}:{desktop.wine_env['PATH']}")
    proc = start(desktop, "-url", SERVER + "/room", env=env)
    try:
        deadline = time.monotonic() + 30
        while not opened.exists() and time.monotonic() < deadline:
            time.sleep(0.05)
        time.sleep(0.3)
        assert opened.read_text() == SERVER + "/room\n"
        proc.expect_run(harness.banner(WINE_MONITORS, browser=SERVER + "/room") + FAREWELL)
    finally:
        proc.stop()


def test_port_in_use_ends_with_status_1(desktop):
    harness.wait_port_free(harness.HELPER_PORT)
    holder = socket.socket()
    # Connections of earlier tests may linger in TIME_WAIT on this port.
    holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    holder.bind(("127.0.0.1", harness.HELPER_PORT))
    holder.listen()
    try:
        result = subprocess.run(["wine", harness.EXE, "-url", SERVER, "-no-browser"], env=desktop.wine_env,
                                stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
    finally:
        holder.close()
    assert result.returncode == 1
    # The system words the failure.
    harness.assert_whole_log(result.stdout, result.stderr, BANNER,
                             [re.compile("Helper server failed: listen tcp 127.0.0.1:8086: .+")])


def test_arguments_arrive_as_utf8(desktop):
    # main() gets the ANSI code page on Windows; the messages must not.
    cases = [("-\u00e9t\u00e9", "flag provided but not defined: -\u00e9t\u00e9"),
             ("-no-browser=\U0001F680", 'invalid boolean value "\U0001F680" for -no-browser: parse error')]
    # Wine decodes the Unix arguments by the locale's character set.
    env = dict(desktop.wine_env, LC_ALL="C.UTF-8")
    for arg, message in cases:
        result = subprocess.run(["wine", harness.EXE, arg], env=env, stdin=subprocess.DEVNULL,
                                capture_output=True, timeout=120)
        assert result.returncode == 2, arg
        assert result.stdout == b""
        lines = result.stderr.decode().splitlines()
        assert lines[0] == message
        assert lines[1].startswith("Usage of ") and lines[1].endswith("ziredo-vuvo-durevuruz.exe:")


def test_executable_is_self_contained_and_declares_no_dpi_awareness():
    def objdump(option):
        return subprocess.run(["x86_64-w64-mingw32-objdump", option, harness.EXE], check=True,
                              capture_output=True, text=True).stdout.splitlines()

    imports = {line.split(":", 1)[1].strip().lower() for line in objdump("-p") if "DLL Name:" in line}
    # Only system DLLs; user32 is loaded at run time from the system directory.
    assert imports <= {"kernel32.dll", "msvcrt.dll", "ws2_32.dll", "mswsock.dll", "winhttp.dll", "advapi32.dll",
                       "bcrypt.dll", "crypt32.dll"}, imports
    # The only resource is the version information (type 16): no manifest
    # (type 24) that could declare DPI awareness.
    sections = {line.split()[1] for line in objdump("-h") if line.split()[:1] and line.split()[0].isdigit()}
    assert ".text" in sections, sections
    types = {int(found.group(1), 16) for found in
             (re.match(r"^[0-9a-f]+   Entry: ID: (0x[0-9a-f]+)", line) for line in objdump("-p")) if found}
    assert types == {16}, types
    with open(harness.EXE, "rb") as f:
        binary = f.read()
    for name in (b"SetProcessDPIAware", b"SetProcessDpiAwareness", b"SetThreadDpiAwarenessContext"):
        assert name not in binary
