"""The demo cast server and its web client in a real browser: Debian's chromium,
driven through playwright-core, talks to the real companion, whose input lands
on a two-monitor Xvfb."""

import ctypes
import json
import os
import re
import shutil
import signal
import subprocess
import threading
import time

import pytest

import harness
from x_keyboard import DOUBLE_ESCAPE, STOP_LINE, local_keys

HERE = os.path.dirname(os.path.abspath(__file__))
BROWSER_DIR = os.path.join(HERE, "browser")
DEMO_PORT = 8085
OTHER_PORT = 8095
PAGE = f"http://localhost:{DEMO_PORT}/"
LEFT, RIGHT = harness.TWO_MONITORS  # ("*LEFT", 1920, 1080, 0, 0), ("RIGHT", 1280, 1024, 1920, 0)


def demo_bin():
    path = os.environ.get("DEMO_BIN") or os.path.join(harness.BUILD_DIR, "rezura-demo-server")
    assert os.path.exists(path), f"demo server not built: {path}"
    return path


class DemoServer:
    def __init__(self, port):
        harness.wait_port_free(port)
        self.port = port
        self.proc = subprocess.Popen([demo_bin(), "--port", str(port)], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
        banner = self.proc.stdout.readline()
        assert banner == f"Rezura Rode demo cast server on http://localhost:{port}/\n", \
            (banner, self.proc.stderr.read() if self.proc.poll() is not None else "")

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)


class Browser:
    """driver.mjs in a child process: each call runs an async JS function body
    with playwright's `page` in scope and returns its JSON result."""

    def __init__(self):
        module = os.path.join(BROWSER_DIR, "node_modules", "playwright-core")
        assert os.path.isdir(module), "playwright-core missing: run ./test (npm ci in tests/e2e/browser)"
        assert os.path.exists("/usr/bin/chromium"), "chromium missing: run ./test"
        self.proc = subprocess.Popen(["node", "driver.mjs"], cwd=BROWSER_DIR, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        hello = json.loads(self.proc.stdout.readline() or "null")
        assert hello and hello["ready"], "the browser did not start"
        self.next_id = 0

    def run(self, code):
        self.next_id += 1
        self.proc.stdin.write(json.dumps({"id": self.next_id, "code": code}) + "\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        assert line, "the browser driver went away"
        reply = json.loads(line)
        assert reply["id"] == self.next_id
        if "error" in reply:
            raise AssertionError("in the browser: " + reply["error"])
        return reply["value"]

    def wait(self, selector, timeout_ms=15000, state="visible"):
        self.run(f"await page.waitForSelector({json.dumps(selector)},"
                 f" {{timeout: {timeout_ms}, state: {json.dumps(state)}}});")

    def text(self, selector):
        return self.run(f"return await page.textContent({json.dumps(selector)});")

    def pad_point(self, fx, fy):
        """Viewport coordinates of a fraction of the pad's inner box (inside its border)."""
        return self.run(f"""
            return await page.evaluate(() => {{
              const pad = document.getElementById('pad');
              const r = pad.getBoundingClientRect();
              return [r.left + pad.clientLeft + pad.clientWidth * {fx},
                      r.top + pad.clientTop + pad.clientHeight * {fy}];
            }});""")

    def last_sent(self):
        text = self.run("return await page.getAttribute('#last-sent', 'data-message');")
        return json.loads(text) if text else None

    def wait_sent(self, action):
        self.run(f"""await page.waitForFunction(
            a => (JSON.parse(document.getElementById('last-sent').dataset.message || '{{}}').action === a),
            {json.dumps(action)}, {{timeout: 10000}});""")
        return self.last_sent()

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class XEvents:
    """xev on the root window: every button and key event the X server delivers
    there (no window manager, no other windows)."""

    EVENT = re.compile(
        r"(ButtonPress|ButtonRelease|KeyPress|KeyRelease) event.*?root:\((-?\d+),(-?\d+)\),\s+"
        r"state 0x[0-9a-f]+, (?:button (\d+)|keycode \d+ \(keysym 0x[0-9a-f]+, (\w+)\))", re.S)

    def __init__(self, xvfb):
        self.proc = subprocess.Popen(["stdbuf", "-oL", "xev", "-root", "-event", "button", "-event", "keyboard"],
                                     env=xvfb.env(), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.lines = []
        self.lock = threading.Lock()
        threading.Thread(target=self._pump, daemon=True).start()
        time.sleep(0.5)  # xev selects its events before anything is sent

    def _pump(self):
        for line in self.proc.stdout:
            with self.lock:
                self.lines.append(line)

    def events(self):
        """[(kind, x, y, button or keysym name)]"""
        with self.lock:
            text = "".join(self.lines)
        return [(m[1], int(m[2]), int(m[3]), int(m[4]) if m[4] else m[5])
                for m in self.EVENT.finditer(text)]

    def wait_count(self, n, timeout=10.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            events = self.events()
            if len(events) >= n:
                return events
            time.sleep(0.05)
        raise AssertionError(f"expected {n} X events, got {self.events()}")

    def stop(self):
        self.proc.terminate()
        self.proc.wait(5)


class XPointer:
    """The pointer's button state, read with XQueryPointer."""

    def __init__(self, display):
        self.x11 = ctypes.CDLL("libX11.so.6")
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x11.XDefaultRootWindow.restype = ctypes.c_ulong
        self.x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self.x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.dpy = self.x11.XOpenDisplay(display.encode())
        assert self.dpy, f"cannot open {display}"

    def state(self):
        """(x, y, mask); mask 0x100 left, 0x200 middle, 0x400 right."""
        root, child = ctypes.c_ulong(), ctypes.c_ulong()
        rx, ry, wx, wy = (ctypes.c_int() for _ in range(4))
        mask = ctypes.c_uint()
        self.x11.XQueryPointer(ctypes.c_void_p(self.dpy), ctypes.c_ulong(self.x11.XDefaultRootWindow(self.dpy)),
                               ctypes.byref(root), ctypes.byref(child), ctypes.byref(rx), ctypes.byref(ry),
                               ctypes.byref(wx), ctypes.byref(wy), ctypes.byref(mask))
        return rx.value, ry.value, mask.value & 0x1F00

    def wait(self, predicate, timeout=10.0, what="pointer state"):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if predicate(self.state()):
                return self.state()
            time.sleep(0.02)
        raise AssertionError(f"{what}: pointer is {self.state()}")

    def close(self):
        self.x11.XCloseDisplay(ctypes.c_void_p(self.dpy))


def on_right(message):
    """The X pixel the companion puts a message's x/y at on RIGHT (truncation, no rounding)."""
    _, width, height, left, top = RIGHT
    return left + int(message["x"] * width), top + int(message["y"] * height)


@pytest.fixture(scope="module")
def demo():
    server = DemoServer(DEMO_PORT)
    yield server
    server.stop()


@pytest.fixture(scope="module")
def browser():
    b = Browser()
    yield b
    b.close()


@pytest.fixture
def companion(xvfb):
    proc = harness.Companion(args=("-url", f"http://localhost:{DEMO_PORT}", "-no-browser"), env=xvfb.env())
    proc.wait_ready()
    yield proc
    # Held to its whole log unless a test finds it not fixed (None).
    if not proc.checked and proc.expected_log is not None:
        proc.expect_run(harness.banner() + harness.FAREWELL, proc.expected_log)
    proc.stop()


def open_page(browser, url=PAGE):
    browser.run(f"await page.goto({json.dumps(url)});")
    browser.wait("#connection[data-state=connected]")
    browser.wait(".monitor[data-index='1']")


def test_demo_server_serves_its_own_files_only(demo):
    for path, status, content_type in [
        ("/", 200, "text/html; charset=utf-8"),
        ("/index.html?from=test", 200, "text/html; charset=utf-8"),
        ("/app.js", 200, "text/javascript; charset=utf-8"),
        ("/style.css", 200, "text/css; charset=utf-8"),
        ("/api/rooms", 200, "application/json"),
        ("/../CMakeLists.txt", 404, None),
        ("/../../../../etc/passwd", 404, None),
        ("/%2e%2e/%2e%2e/%2e%2e/etc/passwd", 404, None),
        ("/..%2f..%2fCMakeLists.txt", 404, None),
        ("//etc/passwd", 404, None),
        ("/web/index.html", 404, None),
        ("/demo_server.cpp", 404, None),
        ("/index.html/..", 404, None),
        ("/%00", 404, None),
        ("/%zz", 400, None),
    ]:
        response = harness.get(path, port=DEMO_PORT)
        assert response.status == status, path
        if content_type:
            assert response.header("Content-Type") == content_type, path
    rooms = json.loads(harness.get("/api/rooms", port=DEMO_PORT).body)
    assert isinstance(rooms, list) and rooms and all("name" in room for room in rooms)
    page = harness.get("/", port=DEMO_PORT)
    assert b'<script src="/app.js"' in page.body
    assert "connect-src 'self' http://127.0.0.1:8086 ws://127.0.0.1:8086" in page.header("Content-Security-Policy")

    head = harness.get("/", method="HEAD", port=DEMO_PORT)
    assert head.status == 200 and head.body == b""
    assert head.header("Content-Length") == str(len(page.body))
    post = harness.get("/api/rooms", method="POST", headers=("Content-Length: 0",), port=DEMO_PORT)
    assert post.status == 405 and post.header("Allow") == "GET, HEAD"

    listening = subprocess.run(["ss", "-Hltn", f"sport = :{DEMO_PORT}"], capture_output=True, text=True).stdout
    assert listening.split() and all(re.search(r"127\.0\.0\.1:8085\b", line) for line in listening.splitlines()), listening

    for bad in (["--port", "0"], ["--port", "x"], ["--port"], ["--bind", "0.0.0.0"]):
        assert subprocess.run([demo_bin(), *bad], capture_output=True, timeout=10).returncode == 2, bad


def test_page_drives_the_second_monitor(demo, browser, companion, xvfb):
    open_page(browser)
    assert browser.text("#status") == "ready"
    assert browser.text("#version") == "1.0.0"
    assert browser.text("#app") == "ziredo-vuvo-durevuruz"

    # Both monitors, drawn to scale where the desktop has them.
    boxes = browser.run("""return await page.$$eval('.monitor', els => els.map(e => {
        const r = e.getBoundingClientRect();
        return {x: r.left, y: r.top, w: r.width, h: r.height, text: e.innerText,
                primary: !!e.querySelector('.badge')};
    }));""")
    assert len(boxes) == 2
    left, right = boxes
    assert "LEFT" in left["text"] and "1920 × 1080" in left["text"] and left["primary"]
    assert "RIGHT" in right["text"] and "1280 × 1024" in right["text"] and not right["primary"]
    scale = left["w"] / 1920
    assert right["w"] == pytest.approx(1280 * scale, abs=1)
    assert right["h"] == pytest.approx(1024 * scale, abs=1)
    assert right["x"] - left["x"] == pytest.approx(1920 * scale, abs=1)
    assert right["y"] == pytest.approx(left["y"], abs=1)

    browser.run("await page.click(\".monitor[data-index='1']\");")
    browser.wait(".monitor.active[data-index='1']")
    assert browser.run("return await page.$$eval('.monitor.active', els => els.length);") == 1
    companion.wait_log("🎯 Active Monitor set to: RIGHT (1280x1024)")
    assert "Controlling RIGHT" in browser.text("#selection")
    # The pad takes the chosen monitor's shape.
    ratio = browser.run("return await page.evaluate(() => { const p = document.getElementById('pad');"
                        " return p.clientWidth / p.clientHeight; });")
    assert ratio == pytest.approx(1280 / 1024, rel=0.01)

    pointer = XPointer(xvfb.display)
    events = XEvents(xvfb)
    try:
        # Switched off, the pad sends nothing and the pointer stays put.
        browser.run("await page.click('label.switch');")
        browser.wait("#remote-state[data-allowed=false]")
        companion.wait_log("🛡️ Remote control permission: false")
        before = xvfb.pointer()
        x, y = browser.pad_point(0.5, 0.5)
        browser.run(f"await page.mouse.click({x}, {y});")
        time.sleep(0.5)
        assert xvfb.pointer() == before and events.events() == []
        assert browser.last_sent() is None

        browser.run("await page.click('label.switch');")
        browser.wait("#remote-state[data-allowed=true]")
        companion.wait_log("🛡️ Remote control permission: true")
        assert browser.run("return await page.isChecked('#remote-switch');") is True

        # A click at a quarter across and three quarters down the pad.
        x, y = browser.pad_point(0.25, 0.75)
        browser.run(f"await page.mouse.click({x}, {y});")
        message = browser.wait_sent("click")
        assert message["button"] == "left"
        assert message["x"] == pytest.approx(0.25, abs=0.003) and message["y"] == pytest.approx(0.75, abs=0.003)
        target = on_right(message)
        assert abs(target[0] - 2240) <= 4 and abs(target[1] - 768) <= 4, target
        pointer.wait(lambda s: s == (*target, 0), what=f"pointer at {target}, no button held")
        assert xvfb.pointer() == target
        assert events.wait_count(2)[:2] == [("ButtonPress", *target, 1), ("ButtonRelease", *target, 1)]

        build_dir = harness.BUILD_DIR or HERE
        shot = os.path.join(build_dir, "demo-client.png")
        browser.run(f"await page.screenshot({{path: {json.dumps(shot)}}});")
        assert os.path.getsize(shot) > 10000

        # Right button: a click of button 3.
        x, y = browser.pad_point(0.5, 0.5)
        browser.run(f"await page.mouse.click({x}, {y}, {{button: 'right'}});")
        message = browser.wait_sent("click")
        assert message["button"] == "right"
        target = on_right(message)
        assert events.wait_count(4)[2:4] == [("ButtonPress", *target, 3), ("ButtonRelease", *target, 3)]

        # A drag: the press goes out where it began, the button stays down while
        # the pointer moves, and the release ends it where it stopped.
        x0, y0 = browser.pad_point(0.1, 0.1)
        x1, y1 = browser.pad_point(0.6, 0.4)
        browser.run(f"await page.mouse.move({x0}, {y0}); await page.mouse.down();"
                    f" await page.mouse.move({x1}, {y1}, {{steps: 8}});")
        pressed_at = events.wait_count(5)[4]
        assert pressed_at[0] == "ButtonPress" and pressed_at[3] == 1
        assert abs(pressed_at[1] - (1920 + 128)) <= 4 and abs(pressed_at[2] - 102) <= 4, pressed_at
        held = pointer.wait(lambda s: s[2] == 0x100 and abs(s[0] - (1920 + 768)) <= 4 and abs(s[1] - 410) <= 4,
                            what="left button held at the end of the drag")
        browser.run("await page.mouse.up();")
        message = browser.wait_sent("mouseup")
        released = events.wait_count(6)[5]
        assert released == ("ButtonRelease", *on_right(message), 1)
        assert abs(released[1] - held[0]) <= 4 and abs(released[2] - held[1]) <= 4
        pointer.wait(lambda s: s[2] == 0, what="button released after the drag")

        # The wheel turned toward the user is X button 5.
        browser.run("await page.mouse.wheel(0, 240);")
        message = browser.wait_sent("scroll")
        assert message["deltaY"] == 240
        wheel = events.wait_count(8)[6:]
        assert {e[3] for e in wheel} == {5} and [e[0] for e in wheel[:2]] == ["ButtonPress", "ButtonRelease"]

        # Keys typed while the pad has focus.
        count = len(events.events())
        browser.run("await page.focus('#pad'); await page.keyboard.press('KeyA');")
        assert browser.wait_sent("keyup") == {"type": "remote-input", "action": "keyup", "vk": 65}
        keys = [e for e in events.wait_count(count + 2)[count:] if e[0].startswith("Key")]
        assert [(e[0], e[3]) for e in keys] == [("KeyPress", "a"), ("KeyRelease", "a")]

        # Keys as a German keyboard reports them (the browser's keyCode is
        # the code Windows gives the key under German): the Z where US has Y,
        # and the <>| key US keyboards lack. This X server types US.
        count = len(events.events())
        browser.run("const cdp = await page.context().newCDPSession(page);"
                    " for (const [code, key, vk] of [['KeyY', 'z', 90], ['IntlBackslash', '<', 226]]) {"
                    "   for (const type of ['rawKeyDown', 'keyUp'])"
                    "     await cdp.send('Input.dispatchKeyEvent', {type, code, key, windowsVirtualKeyCode: vk});"
                    " }")
        browser.run("""await page.waitForFunction(() => {
            const m = JSON.parse(document.getElementById('last-sent').dataset.message || '{}');
            return m.action === 'keyup' && m.vk === 226; }, null, {timeout: 10000});""")
        keys = [e for e in events.wait_count(count + 4)[count:] if e[0].startswith("Key")]
        assert [(e[0], e[3]) for e in keys] == [("KeyPress", "z"), ("KeyRelease", "z"), ("KeyPress", "less"),
                                                ("KeyRelease", "less")]
        assert pointer.state()[2] == 0
    finally:
        events.stop()
        pointer.close()
    # The page stays connected to the end; its input leaves no line.
    companion.expected_log = [harness.CONNECTED, harness.selected("RIGHT", 1280, 1024), harness.permission(False),
                              harness.permission(True)]


def test_switch_shows_off_after_escape_twice_on_the_pc(demo, browser, companion, xvfb):
    open_page(browser)
    browser.wait("#remote-state[data-allowed=true]")
    assert browser.run("return await page.isHidden('#remote-note');") is True

    local_keys(xvfb, *DOUBLE_ESCAPE)
    companion.wait_log(STOP_LINE, timeout=5)
    stopped = time.monotonic()
    browser.wait("#remote-state[data-allowed=false]", 5000)
    # The page asks once a second; a loose bound.
    assert time.monotonic() - stopped < 3.0
    assert browser.run("return await page.isChecked('#remote-switch');") is False
    browser.wait("#remote-note")
    assert "ESC" in browser.text("#remote-note")
    assert browser.text("#pad-overlay") == "Remote control is off"
    build_dir = harness.BUILD_DIR or HERE
    browser.run(f"await page.screenshot({{path: {json.dumps(os.path.join(build_dir, 'demo-client-stopped.png'))}}});")

    # The user at the PC switches it on again in the page.
    browser.run("await page.click('label.switch');")
    browser.wait("#remote-state[data-allowed=true]")
    companion.wait_log("\U0001F6E1\uFE0F Remote control permission: true")
    browser.wait("#remote-note", state="hidden")
    time.sleep(1.5)  # a later answer of /health keeps it on
    assert browser.run("return await page.isChecked('#remote-switch');") is True
    # The page stays connected to the end.
    companion.expected_log = [harness.CONNECTED, STOP_LINE, harness.permission(True)]


def test_page_tells_when_the_companion_stops_and_reconnects(demo, browser, xvfb):
    first = harness.Companion(args=("-url", f"http://localhost:{DEMO_PORT}", "-no-browser"), env=xvfb.env())
    first.wait_ready()
    try:
        open_page(browser)
        browser.run("await page.click(\".monitor[data-index='1']\");")
        browser.wait(".monitor.active[data-index='1']")
    finally:
        assert first.stop() == 0
    harness.assert_whole_log(first.stdout, first.stderr, harness.banner() + harness.FAREWELL,
                             [harness.CONNECTED, harness.selected("RIGHT", 1280, 1024)])

    browser.wait("#connection[data-state=offline]")
    browser.wait("#notice:not([hidden])")
    notice = browser.text("#notice")
    assert "not running" in notice and "-url http://localhost:8085" in notice
    assert browser.text("#status") == "offline"
    assert browser.run("return await page.isDisabled('#remote-switch');") is True
    build_dir = harness.BUILD_DIR or HERE
    browser.run(f"await page.screenshot({{path: {json.dumps(os.path.join(build_dir, 'demo-client-offline.png'))}}});")

    second = harness.Companion(args=("-url", f"http://localhost:{DEMO_PORT}", "-no-browser"), env=xvfb.env())
    second.wait_ready()
    try:
        browser.wait("#connection[data-state=connected]")
        browser.wait("#notice[hidden]", 5000, state="attached")
        # The restarted companion is told the page's pick again.
        second.wait_log("🎯 Active Monitor set to: RIGHT (1280x1024)")
        browser.wait(".monitor.active[data-index='1']")
        assert browser.text("#status") == "ready"
    finally:
        assert second.stop() == 0
    harness.assert_whole_log(second.stdout, second.stderr, harness.banner() + harness.FAREWELL,
                             [harness.CONNECTED, harness.selected("RIGHT", 1280, 1024)])


def test_page_from_another_origin_is_refused(demo, browser, companion):
    other = DemoServer(OTHER_PORT)
    try:
        origin = f"http://127.0.0.1:{OTHER_PORT}"
        browser.run(f"await page.goto({json.dumps(origin + '/')});")
        browser.wait("#connection[data-state=refused]")
        notice = browser.text("#notice")
        assert "refused this page" in notice and f"-url {origin}" in notice
        # /health is open to every page; only the control channel checks the origin.
        assert browser.text("#status") == "ready"
        companion.wait_log("WebSocket upgrade failed: websocket: request origin not allowed")
        assert "web client connected" not in companion.stderr.decode()
        # The page tries again on its own schedule: how many refusals is not fixed.
        companion.expected_log = None
        build_dir = harness.BUILD_DIR or HERE
        browser.run(f"await page.screenshot({{path: {json.dumps(os.path.join(build_dir, 'demo-client-refused.png'))}}});")
    finally:
        browser.run("await page.goto('about:blank');")
        other.stop()

    response = harness.http_request(harness.upgrade_request(origin=origin))
    assert response.status == 403
