"""Fixtures shared by the end-to-end tests: a private Xvfb with chosen
monitors, the real companion process, raw HTTP and a raw WebSocket client."""

import base64
import collections
import difflib
import json
import os
import re
import signal
import socket
import struct
import subprocess
import threading
import time

BIN = os.environ.get("COMPANION_BIN", "")
EXE = os.environ.get("COMPANION_EXE", "")
BUILD_DIR = os.environ.get("COMPANION_BUILD_DIR", "")
HELPER_PORT = 8086
LOG_PREFIX = re.compile(rb"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ")

TWO_MONITORS = [("*LEFT", 1920, 1080, 0, 0), ("RIGHT", 1280, 1024, 1920, 0)]


class Xvfb:
    """An X server on a free display; monitors are RandR user monitors."""

    def __init__(self, width=3840, height=1080, monitors=TWO_MONITORS, extra_args=(), display=None):
        read_fd, write_fd = os.pipe()
        self.proc = subprocess.Popen(
            ["Xvfb", *([display] if display else []), "-displayfd", str(write_fd),
             "-screen", "0", f"{width}x{height}x24",
             "-nolisten", "tcp", "-noreset", *extra_args],
            pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        number = b""
        while not number.endswith(b"\n"):
            chunk = os.read(read_fd, 16)
            if not chunk:
                raise RuntimeError("Xvfb did not start")
            number += chunk
        os.close(read_fd)
        self.display = ":" + number.decode().strip()
        if monitors:
            self.set_monitors(monitors)

    def env(self, **extra):
        env = dict(os.environ)
        env["DISPLAY"] = self.display
        env.update(extra)
        return env

    def set_monitors(self, monitors):
        """monitors: (name, width, height, left, top); a leading * marks the primary."""
        first = True
        for name, w, h, x, y in monitors:
            geometry = f"{w}/{max(w // 4, 1)}x{h}/{max(h // 4, 1)}+{x}+{y}"
            # The first monitor replaces the automatic one covering the screen.
            output = "screen" if first else "none"
            subprocess.run(["xrandr", "--setmonitor", name, geometry, output], env=self.env(),
                           check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            first = False

    def pointer(self):
        """(x, y, button mask) read from the X server."""
        out = subprocess.run(["xdotool", "getmouselocation", "--shell"], env=self.env(),
                             check=True, capture_output=True, text=True).stdout
        values = dict(line.split("=", 1) for line in out.split())
        return int(values["X"]), int(values["Y"])

    def stop(self):
        end_process(self.proc)


class PageServer:
    """One HTML page on a loopback port, served to a browser test: the page's
    origin is http://127.0.0.1:PORT or http://localhost:PORT."""

    def __init__(self, port, body):
        import http.server

        class Page(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Page)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class Companion:
    """The real program; stdout and stderr are collected as they arrive."""

    def __init__(self, args=("-url", "http://127.0.0.1:8085", "-no-browser"), env=None, cwd=None,
                 command=None, preexec_fn=None, pass_fds=()):
        wait_port_free(HELPER_PORT)
        self.stdout = b""
        self.stderr = b""
        # The log lines a test expects of a run that a fixture ends and checks.
        self.expected_log = []
        # False when lines of several connections may interleave either way.
        self.log_ordered = True
        self.checked = False
        # Re-entrant: predicates given to wait_for may read the output themselves.
        self._lock = threading.RLock()
        self.under_wine = bool(command) and os.path.basename(command[0]) == "wine"
        self.proc = subprocess.Popen(command or [BIN, *args], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, env=env,
                                     cwd=cwd, preexec_fn=preexec_fn, pass_fds=pass_fds)
        self._threads = [threading.Thread(target=self._pump, args=(self.proc.stdout, "stdout"), daemon=True),
                         threading.Thread(target=self._pump, args=(self.proc.stderr, "stderr"), daemon=True)]
        for t in self._threads:
            t.start()

    def _pump(self, stream, name):
        while True:
            chunk = stream.read1(65536) if hasattr(stream, "read1") else stream.read(1)
            if not chunk:
                return
            with self._lock:
                setattr(self, name, getattr(self, name) + chunk)

    def wait_for(self, predicate, timeout=10.0, what="condition"):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self._lock:
                if predicate(self):
                    return
            if self.proc.poll() is not None:
                time.sleep(0.2)
                with self._lock:
                    if predicate(self):
                        return
                raise AssertionError(f"companion exited ({self.proc.returncode}) before {what}:\n"
                                     f"stdout={self.stdout!r}\nstderr={self.stderr!r}")
            time.sleep(0.01)
        raise AssertionError(f"timed out waiting for {what}:\nstdout={self.stdout!r}\nstderr={self.stderr!r}")

    def wait_stdout(self, text, timeout=10.0):
        data = text.encode() if isinstance(text, str) else text
        self.wait_for(lambda c: data in c.stdout, timeout, f"stdout {text!r}")

    def wait_log(self, text, timeout=10.0):
        data = text.encode() if isinstance(text, str) else text
        self.wait_for(lambda c: data in c.stderr, timeout, f"log {text!r}")

    def wait_ready(self, timeout=20.0):
        """Banner printed and the helper listening. Nothing connects to find
        out: the listening socket is looked up, so the run's log stays the
        program's own."""
        self.wait_for(banner_done, timeout, "the banner")
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError(f"companion exited ({self.proc.returncode}):\n"
                                     f"stdout={self.stdout!r}\nstderr={self.stderr!r}")
            if listening(HELPER_PORT):
                return self
            time.sleep(0.02)
        raise AssertionError("helper never listened")

    def log_lines(self):
        """Log lines without their timestamp prefix, checking that every line has one."""
        lines = []
        with self._lock:
            data = self.stderr
        for line in data.split(b"\n"):
            if not line:
                continue
            if line.startswith(b"wine: ") or b"c0000135" in line:
                continue  # wine's own chatter
            assert LOG_PREFIX.match(line), f"log line without timestamp: {line!r}"
            lines.append(LOG_PREFIX.sub(b"", line).decode("utf-8", "replace"))
        return lines

    def send_signal(self, sig):
        self.proc.send_signal(sig)

    def stop(self, sig=signal.SIGINT, timeout=10.0):
        end_process(self.proc, sig, timeout)
        for t in self._threads:
            t.join(2)
        return self.proc.returncode

    def expect_run(self, stdout, log=(), sig=signal.SIGINT, status=0, ordered=True):
        """Stops the program (unless it has ended) and holds it to its whole
        output: stdout exactly these lines, the log exactly these lines after
        their timestamps, in order, and nothing else on either stream; and
        to its exit status unless status is None."""
        __tracebackhide__ = True
        self.checked = True
        # Lines that answer the test's last steps (a client gone) may still be
        # on their way: the stop waits for as many lines as are expected.
        deadline = time.monotonic() + 5
        while self.proc.poll() is None and time.monotonic() < deadline:
            with self._lock:
                if self.stderr.count(b"\n") >= len(log):
                    break
            time.sleep(0.02)
        code = self.stop(sig)
        with self._lock:
            out, err = self.stdout, self.stderr
        assert_whole_log(out, err, stdout, log, f"exit status {code}", ordered)
        if status is not None:
            assert code == status, f"exit status {code}, expected {status}"


def end_process(proc, sig=signal.SIGTERM, timeout=5.0):
    """Sends the signal and waits; a process still there after the timeout is killed."""
    if proc.poll() is None:
        proc.send_signal(sig)
        try:
            proc.wait(timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


FRAME = "=" * 50
SEPARATOR = "-" * 50
HELPER_LINE = "\U0001F6E1\uFE0F  Helper background aktif di http://127.0.0.1:8086"
SAFETY_LINE = "\U0001F512 Emergency Safety: Tekan ESC 2x cepat untuk memutus kendali remote."
FAREWELL = ["", "\U0001F44B Rezura Rode Helper shutting down..."]
CONNECTED = "\U0001F50C Rezura Rode web client connected to helper!"
# The first log line of a run without any display.
NO_DESKTOP = "\u26A0\uFE0F No desktop reached: DISPLAY is not set"
EOF_CLOSE = "Helper client disconnected: websocket: close 1006 (abnormal closure): unexpected EOF"


def banner_done(companion):
    """Whether the banner's closing frame line is out (after the safety line,
    whose words differ between desktops)."""
    at = companion.stdout.find("\U0001F512 Emergency Safety: ".encode())
    return at >= 0 and companion.stdout.find(("\n" + FRAME + "\n").encode(), at) >= 0


def monitor_lines(monitors):
    """Banner lines of monitors given as Xvfb takes them: (name, width,
    height, left, top), a leading * marking the primary."""
    lines = []
    for i, (name, w, h, x, y) in enumerate(monitors):
        primary = name.startswith("*")
        lines.append(f"   - Monitor {i + 1}: {name.lstrip('*')} ({w}x{h} at {x},{y})"
                     + (" [PRIMARY]" if primary else ""))
    return lines


def banner(monitors=TWO_MONITORS, browser=None, safety=SAFETY_LINE):
    """The start-up lines on stdout; browser: the URL of the browser line."""
    lines = [FRAME, "\U0001F680 Rezura Rode Desktop Client (All-in-One)", FRAME,
             f"\U0001F5A5\uFE0F  Terdeteksi {len(monitors)} monitor:", *monitor_lines(monitors),
             SEPARATOR, HELPER_LINE, safety, FRAME]
    if browser is not None:
        lines.append(f"\U0001F310 Membuka Rezura Rode di browser: {browser} ...")
    return lines


def selected(name, width, height):
    return f"\U0001F3AF Active Monitor set to: {name} ({width}x{height})"


def status_kib(pid, field):
    """A /proc/PID/status figure in KiB (VmRSS, VmHWM, Threads...)."""
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith(field + ":"))


def set_remote_allowed(ws, allowed=True):
    """Switches remote control on the channel and holds it to the reply."""
    reply = ws.request(json.dumps({"type": "set-remote-allowed", "allowed": allowed}, separators=(",", ":")))
    assert reply == b'{"allowed":%s,"type":"remote-allowed-updated"}\n' % (b"true" if allowed else b"false")


def permission(allowed):
    return f"\U0001F6E1\uFE0F Remote control permission: {'true' if allowed else 'false'}"


def _split_lines(data):
    """Lines of a stream; a last line without its line feed is marked."""
    text = data.decode("utf-8", "backslashreplace")
    lines = text.split("\n")
    if lines[-1] == "":
        lines.pop()
    else:
        lines[-1] += " [no line feed]"
    return lines


def _match(expected, actual):
    """expected: the exact text, or a compiled pattern for text the system
    words (network errors)."""
    if isinstance(expected, re.Pattern):
        return expected.fullmatch(actual) is not None
    return expected == actual


def _shown(expected):
    return f"/{expected.pattern}/" if isinstance(expected, re.Pattern) else expected


def _compare(name, expected, actual):
    """A readable diff, or "" when the lines match one for one."""
    if len(expected) == len(actual) and all(_match(e, a) for e, a in zip(expected, actual)):
        return ""
    # A pattern that matches shows as the line it matched, so the diff points
    # only at real differences.
    left = []
    for i, e in enumerate(expected):
        left.append(actual[i] if i < len(actual) and _match(e, actual[i]) else _shown(e))
    diff = difflib.unified_diff(left, actual, f"{name} expected", f"{name} written", lineterm="", n=2)
    return "\n".join(diff) + "\n"


def assert_whole_log(stdout, stderr, stdout_lines, log_lines, note="", ordered=True):
    """stdout (bytes) is exactly stdout_lines, each ended by a line feed;
    stderr (bytes) is exactly log_lines, each after its timestamp; unless
    ordered, the log lines may come in any order (exact texts only)."""
    __tracebackhide__ = True
    out = _split_lines(stdout)
    err = []
    for line in _split_lines(stderr):
        match = LOG_PREFIX.match(line.encode())
        err.append(line[match.end():] if match else "[no timestamp] " + line)
    report = _compare("stdout", list(stdout_lines), out)
    if ordered:
        report += _compare("log", list(log_lines), err)
    else:
        want, got = collections.Counter(log_lines), collections.Counter(err)
        report += "".join(f"log misses {n} x {line}\n" for line, n in (want - got).items())
        report += "".join(f"log has {n} more x {line}\n" for line, n in (got - want).items())
    assert not report, (note + "\n" if note else "") + report


def listening(port):
    """Whether a socket listens on 127.0.0.1:port, looked up without connecting."""
    out = subprocess.run(["ss", "-Htln", f"sport = :{port}"], capture_output=True, text=True).stdout
    return any(line.strip() for line in out.splitlines())


def wait_port_free(port, timeout=30.0):
    """Another test's companion may still be going away."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        s = socket.socket()
        try:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind(("127.0.0.1", port))
            return
        except OSError:
            time.sleep(0.1)
        finally:
            s.close()
    raise AssertionError(f"port {port} stays busy")


def wait_connections_released(port, timeout):
    """Until no process holds a connection on the port (listeners aside)."""
    deadline = time.monotonic() + timeout
    while True:
        out = subprocess.run(["ss", "-Htanp", f"sport = :{port}"], capture_output=True, text=True).stdout
        # A socket in CLOSE-WAIT was lost by wine and is never handed to the
        # program: its peer has gone, so waiting for it would be in vain.
        held = [line for line in out.splitlines()
                if "users:" in line and not line.startswith(("LISTEN", "CLOSE-WAIT"))]
        if not held:
            return
        if time.monotonic() > deadline:
            raise AssertionError(f"connections still held: {held}")
        time.sleep(0.02)


def connect(port=HELPER_PORT, timeout=10.0):
    s = socket.create_connection(("127.0.0.1", port), timeout)
    s.settimeout(timeout)
    return s


class Response:
    def __init__(self, version, status, reason, headers, body, raw_head):
        self.version, self.status, self.reason = version, status, reason
        self.headers = headers  # list of (name, value) in wire order
        self.body = body
        self.raw_head = raw_head

    def header(self, name):
        values = [v for k, v in self.headers if k.lower() == name.lower()]
        return values[0] if values else None

    def header_names(self):
        return [k for k, _ in self.headers]


def read_response(sock, head_only=False, buffer=b""):
    """Reads one HTTP response; returns (Response, bytes left over)."""
    data = buffer
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise AssertionError(f"connection closed inside response head: {data!r}")
        data += chunk
    head, rest = data.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    version, status, reason = (lines[0].split(" ", 2) + [""])[:3]
    headers = [tuple(part.strip() if i else part for i, part in enumerate(line.split(":", 1)))
               for line in lines[1:]]
    length = None
    for k, v in headers:
        if k.lower() == "content-length":
            length = int(v)
    body = b""
    if not head_only:
        if length is None:
            # No length: the body runs to the end of the connection.
            while True:
                chunk = sock.recv(65536)
                if not chunk:
                    break
                rest += chunk
            body, rest = rest, b""
        else:
            while len(rest) < length:
                chunk = sock.recv(65536)
                if not chunk:
                    raise AssertionError("connection closed inside body")
                rest += chunk
            body, rest = rest[:length], rest[length:]
    return Response(version, int(status), reason, headers, body, head + b"\r\n\r\n"), rest


def http_request(raw, port=HELPER_PORT, head_only=False):
    """Sends raw request bytes on a new connection and reads one response."""
    with connect(port) as s:
        s.sendall(raw)
        response, _ = read_response(s, head_only=head_only)
        return response


def get(path, method="GET", version="HTTP/1.1", headers=(), port=HELPER_PORT):
    lines = [f"{method} {path} {version}", "Host: 127.0.0.1:8086", *headers, "", ""]
    return http_request("\r\n".join(lines).encode(), port, head_only=(method == "HEAD"))


def peer_closed(sock, timeout=5.0):
    """True when the peer closes the connection within the timeout."""
    sock.settimeout(timeout)
    try:
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                return True
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


WS_KEY = "dGhlIHNhbXBsZSBub25jZQ=="
WS_ACCEPT = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="


def upgrade_request(path="/ws", method="GET", origin=None, key=WS_KEY, version="13",
                    connection="Upgrade", upgrade="websocket", extra=()):
    lines = [f"{method} {path} HTTP/1.1", "Host: 127.0.0.1:8086"]
    if upgrade is not None:
        lines.append(f"Upgrade: {upgrade}")
    if connection is not None:
        lines.append(f"Connection: {connection}")
    if key is not None:
        lines.append(f"Sec-WebSocket-Key: {key}")
    if version is not None:
        lines.append(f"Sec-WebSocket-Version: {version}")
    if origin is not None:
        lines.append(f"Origin: {origin}")
    lines.extend(extra)
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def frame(opcode, payload=b"", fin=True, mask=True, rsv=0, length_override=None):
    if isinstance(payload, str):
        payload = payload.encode()
    first = (0x80 if fin else 0) | (rsv << 4) | opcode
    n = len(payload) if length_override is None else length_override
    mask_bit = 0x80 if mask else 0
    if n < 126:
        head = struct.pack("!BB", first, mask_bit | n)
    elif n <= 0xFFFF:
        head = struct.pack("!BBH", first, mask_bit | 126, n)
    else:
        head = struct.pack("!BBQ", first, mask_bit | 127, n)
    if not mask:
        return head + payload
    key = os.urandom(4)
    return head + key + bytes(b ^ key[i % 4] for i, b in enumerate(payload))


class WebSocket:
    """A raw client: frames are built and read by hand so that every byte the
    server sends can be checked."""

    def __init__(self, origin=None, port=HELPER_PORT, timeout=10.0):
        self.sock = connect(port, timeout)
        self.sock.sendall(upgrade_request(origin=origin))
        self.response, self.buffer = read_response(self.sock, head_only=True)
        assert self.response.status == 101, self.response.raw_head

    def send(self, opcode, payload=b"", **kw):
        self.sock.sendall(frame(opcode, payload, **kw))

    def send_text(self, text):
        self.send(0x1, text)

    def _read(self, n):
        while len(self.buffer) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("connection closed")
            self.buffer += chunk
        out, self.buffer = self.buffer[:n], self.buffer[n:]
        return out

    def recv_frame(self):
        """(fin, opcode, payload, raw bytes) of the next server frame."""
        b0, b1 = self._read(2)
        assert not b1 & 0x80, "server frames are never masked"
        n = b1 & 0x7F
        ext = b""
        if n == 126:
            ext = self._read(2)
            n = struct.unpack("!H", ext)[0]
        elif n == 127:
            ext = self._read(8)
            n = struct.unpack("!Q", ext)[0]
        payload = self._read(n)
        return bool(b0 & 0x80), b0 & 0x0F, payload, bytes([b0, b1]) + ext + payload

    def request(self, obj_text):
        """Sends a text message and returns the reply payload."""
        self.send_text(obj_text)
        fin, opcode, payload, _ = self.recv_frame()
        assert fin and opcode == 0x1
        return payload

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


def remote(ws, **members):
    """Sends one remote-input message."""
    ws.send_text(json.dumps({"type": "remote-input", **members}))


class XState:
    """Reads the X server's pointer and keyboard through libX11 (ctypes)."""

    BUTTON1, BUTTON2, BUTTON3 = 0x100, 0x200, 0x400

    def __init__(self, display):
        import ctypes
        import ctypes.util
        self._c = ctypes
        self.x = ctypes.CDLL(ctypes.util.find_library("X11"))
        self.x.XOpenDisplay.restype = ctypes.c_void_p
        self.x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x.XDefaultRootWindow.restype = ctypes.c_ulong
        self.x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self.x.XQueryPointer.argtypes = [ctypes.c_void_p, ctypes.c_ulong] + [ctypes.c_void_p] * 7
        self.x.XQueryKeymap.argtypes = [ctypes.c_void_p, ctypes.c_char_p]
        self.x.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.x.XKeysymToKeycode.restype = ctypes.c_ubyte
        self.x.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.dpy = self.x.XOpenDisplay(display.encode())
        assert self.dpy, f"cannot open {display}"

    def pointer(self):
        c = self._c
        root, child = c.c_ulong(), c.c_ulong()
        rx, ry, wx, wy = c.c_int(), c.c_int(), c.c_int(), c.c_int()
        mask = c.c_uint()
        self.x.XQueryPointer(self.dpy, self.x.XDefaultRootWindow(self.dpy), c.byref(root), c.byref(child),
                             c.byref(rx), c.byref(ry), c.byref(wx), c.byref(wy), c.byref(mask))
        return rx.value, ry.value, mask.value

    def keys_down(self):
        keys = self._c.create_string_buffer(32)
        self.x.XQueryKeymap(self.dpy, keys)
        return {i * 8 + bit for i, byte in enumerate(keys.raw) for bit in range(8) if byte & (1 << bit)}

    def keycode(self, keysym):
        return self.x.XKeysymToKeycode(self.dpy, keysym)

    def wait_for(self, predicate, timeout=5.0):
        """Polls until predicate(self) holds; input from another client lands a moment later."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if predicate(self):
                return True
            time.sleep(0.01)
        return predicate(self)

    def close(self):
        if self.dpy:
            self.x.XCloseDisplay(self.dpy)
            self.dpy = None
