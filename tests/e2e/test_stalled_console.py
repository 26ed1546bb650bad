"""A console that takes nothing (a paused terminal, an unscrolled `| less`, a
pipe nobody reads) holds up nothing but the program's own output: clients
are served, a stop signal ends the program in its usual time after letting
go of what remote input holds, and once the console takes text again, one
line says how many lines it missed."""

import fcntl
import os
import re
import signal
import subprocess
import threading
import time

import harness

F_SETPIPE_SZ = 1031
FILLER = b"f" * 4095 + b"\n"
DROPPED = re.compile(r"\u26A0\uFE0F (\d+) line\(s\) of output dropped: the console took none meanwhile")
UPGRADE_FAILED = re.compile(r"WebSocket upgrade failed: .+")
# More log lines than the program keeps for a console that takes nothing.
LINES = 4600


def full_pipe():
    """A pipe of one page whose page is full: the first write to it blocks."""
    r, w = os.pipe()
    fcntl.fcntl(w, F_SETPIPE_SZ, 4096)
    assert os.write(w, FILLER) == len(FILLER)
    os.set_blocking(w, False)
    try:
        os.write(w, b"x")
        raise AssertionError("the pipe took more than its page")
    except BlockingIOError:
        pass
    os.set_blocking(w, True)
    return r, w


class StalledRun:
    """The program with stdout and stderr on full pipes nobody reads yet."""

    def __init__(self, env, command=None):
        harness.wait_port_free(harness.HELPER_PORT)
        (self.out_r, out_w), (self.err_r, err_w) = full_pipe(), full_pipe()
        self.proc = subprocess.Popen(command or [harness.BIN, "-url", "http://127.0.0.1:8085", "-no-browser"],
                                     env=env, stdin=subprocess.DEVNULL, stdout=out_w, stderr=err_w)
        os.close(out_w)
        os.close(err_w)
        self.out, self.err = b"", b""
        self.readers = []
        deadline = time.monotonic() + 120
        while not harness.listening(harness.HELPER_PORT):
            assert self.proc.poll() is None and time.monotonic() < deadline, "the helper never listened"
            time.sleep(0.02)

    def drain(self):
        """Starts reading both pipes: the console takes text again."""
        def pump(fd, name):
            while chunk := os.read(fd, 65536):
                setattr(self, name, getattr(self, name) + chunk)
        self.readers = [threading.Thread(target=pump, args=(self.out_r, "out"), daemon=True),
                        threading.Thread(target=pump, args=(self.err_r, "err"), daemon=True)]
        for t in self.readers:
            t.start()

    def stop(self, sig=signal.SIGTERM):
        """Signals the program; the time it took to end."""
        started = time.monotonic()
        self.proc.send_signal(sig)
        try:
            self.proc.wait(timeout=20)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
        return time.monotonic() - started

    def close(self):
        harness.end_process(self.proc)
        if not self.readers:
            for fd in (self.out_r, self.err_r):
                os.set_blocking(fd, False)
                try:
                    name = "out" if fd == self.out_r else "err"
                    setattr(self, name, getattr(self, name) + os.read(fd, 1 << 20))
                except BlockingIOError:
                    pass
        for t in self.readers:
            t.join(5)
        os.close(self.out_r)
        os.close(self.err_r)


def upgrade_failures(count):
    """`count` log lines from one connection: requests on /ws that are no
    WebSocket handshake, each answered and logged, sent all at once."""
    sock = harness.connect()
    request = b"GET /ws HTTP/1.1\r\nHost: 127.0.0.1:8086\r\n\r\n"
    sender = threading.Thread(target=sock.sendall, args=(request * count,))
    sender.start()
    answered = 0
    data = b""
    while answered < count:
        chunk = sock.recv(1 << 20)
        assert chunk, f"closed after {answered} replies"
        data += chunk
        answered = data.count(b"HTTP/1.1 400 ")
    sender.join()
    sock.close()


def test_a_stop_with_the_console_stalled_ends_at_once_and_releases_held_input_first(xvfb, x):
    run = StalledRun(xvfb.env())
    try:
        ws = harness.WebSocket()
        ws.request('{"type":"select-monitor","monitor_index":0}')
        harness.remote(ws, action="keydown", vk=0x10)
        harness.remote(ws, action="mousedown", button="left", x=0.5, y=0.5)
        assert x.wait_for(lambda s: len(s.keys_down()) == 1 and s.pointer()[2] & s.BUTTON1)
        # A page opening channels in a loop: each one logs, and is served.
        for _ in range(300):
            harness.WebSocket().close()
        assert harness.get("/health").status == 200
        assert harness.status_kib(run.proc.pid, "Threads") < 150
        # Loose bound: the program's usual end, not a hang.
        assert run.stop() < 10
        assert run.proc.returncode == 0
        assert x.keys_down() == set() and not x.pointer()[2] & x.BUTTON1
        ws.close()
    finally:
        run.close()
    # Nothing got through the whole run.
    assert (run.out, run.err) == (FILLER, FILLER)


def test_lines_the_stalled_console_missed_are_counted_when_it_takes_text_again(xvfb):
    run = StalledRun(xvfb.env())
    try:
        upgrade_failures(LINES)
        assert harness.get("/health").status == 200
        run.drain()
        deadline = time.monotonic() + 30
        while b"dropped" not in run.err or run.err.count(b"\n") < LINES - 4096:
            assert time.monotonic() < deadline, run.err[-400:]
            time.sleep(0.05)
        assert run.stop(signal.SIGINT) < 10
        assert run.proc.returncode == 0
    finally:
        run.close()
    assert run.out.startswith(FILLER) and run.err.startswith(FILLER)
    log = [line.decode() for line in run.err[len(FILLER):].split(b"\n")[:-1]]
    assert all(harness.LOG_PREFIX.match(line.encode()) for line in log), log[:3]
    log = [harness.LOG_PREFIX.sub(b"", line.encode()).decode() for line in log]
    # Every line is a failed upgrade, except the one that counts the lost
    # ones; together they are all the lines there were.
    counts = [DROPPED.fullmatch(line) for line in log]
    dropped = [int(m.group(1)) for m in counts if m]
    written = [line for line in log if not DROPPED.fullmatch(line)]
    assert len(dropped) == 1, [line for line in log if "dropped" in line]
    assert all(UPGRADE_FAILED.fullmatch(line) for line in written), set(written)
    assert len(written) + dropped[0] == LINES
    harness.assert_whole_log(run.out[len(FILLER):], b"", harness.banner() + harness.FAREWELL, [])
