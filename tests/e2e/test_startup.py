"""Start-up as a user sees it: banner, options, browser launch, stop."""

import json
import os
import select
import signal
import stat
import subprocess
import time

import pytest

import harness

from harness import FAREWELL, banner


def run(args, env=None):
    return subprocess.run([harness.BIN, *args], capture_output=True, env=env, timeout=20)


def usage(program):
    return (f"Usage of {program}:\n  -no-browser\n    \tJangan otomatis membuka browser\n"
            "  -url string\n    \tURL Rezura Rode server (misal: http://rezura-rode.local:8085 "
            "atau http://192.168.1.100:8085)\n").encode()


def test_banner_lists_monitors_and_stop_signals_say_farewell(xvfb):
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        proc = harness.Companion(env=xvfb.env())
        proc.wait_ready()
        proc.expect_run(banner(harness.TWO_MONITORS) + FAREWELL, sig=sig)


def test_a_port_probe_by_this_user_leaves_the_log_empty(xvfb):
    proc = harness.Companion(env=xvfb.env())
    proc.wait_ready()
    for _ in range(3):
        harness.connect().close()
    # A probe that was noticed would be logged within this.
    time.sleep(0.5)
    proc.expect_run(banner() + FAREWELL)


def test_monitor_left_of_primary_keeps_system_order():
    # RandR reports the primary monitor first; the banner keeps that order.
    server = harness.Xvfb(width=3200, height=1080,
                          monitors=[("SIDE", 1280, 1024, -1280, 0), ("*MAIN", 1920, 1080, 0, 0)])
    try:
        proc = harness.Companion(env=server.env())
        proc.wait_ready()
        proc.expect_run(banner([("*MAIN", 1920, 1080, 0, 0), ("SIDE", 1280, 1024, -1280, 0)]) + FAREWELL)
    finally:
        server.stop()


@pytest.mark.parametrize("width,monitors,shown", [
    # A plain Xvfb names no primary output: the monitor at (0,0) is primary.
    (1920, None, [("*screen", 1920, 1080, 0, 0)]),
    (3200, [("RIGHT", 1280, 1024, 1920, 0), ("MAIN", 1920, 1080, 0, 0)],
     [("RIGHT", 1280, 1024, 1920, 0), ("*MAIN", 1920, 1080, 0, 0)]),
    # No monitor at the origin: none is primary.
    (3400, [("A", 1920, 1080, 200, 0), ("B", 1280, 1024, 2120, 0)],
     [("A", 1920, 1080, 200, 0), ("B", 1280, 1024, 2120, 0)]),
])
def test_without_a_primary_output_the_monitor_at_the_origin_is_primary(width, monitors, shown):
    server = harness.Xvfb(width=width, height=1080, monitors=monitors)
    try:
        proc = harness.Companion(env=server.env())
        proc.wait_ready()
        proc.expect_run(banner(shown) + FAREWELL)
    finally:
        server.stop()


@pytest.mark.parametrize("display,line", [
    (None, harness.NO_DESKTOP),
    ("", harness.NO_DESKTOP),
    # A display no server answers for.
    (":31999", '\u26A0\uFE0F No desktop reached: cannot open X display ":31999"'),
])
def test_no_display_says_why_and_shows_zero_monitors(display, line):
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    if display is not None:
        env["DISPLAY"] = display
    proc = harness.Companion(env=env)
    proc.wait_ready()
    assert json.loads(harness.get("/health").body) == {
        "app": "ziredo-vuvo-durevuruz", "monitors": None, "remote_allowed": True, "status": "ready",
        "version": "1.0.0"}
    proc.expect_run(banner([]) + FAREWELL, [line])


@pytest.mark.parametrize("args", [["-h"], ["-help"], ["--help"], ["-h=1"], ["-url", "x", "--help", "-bogus"]])
def test_help_prints_usage_and_exits_zero(args):
    result = run(args)
    assert result.returncode == 0
    harness.assert_whole_log(result.stdout, b"", [], [])
    assert result.stderr == usage(harness.BIN)


@pytest.mark.parametrize("args,message", [
    (["-port", "9"], "flag provided but not defined: -port"),
    (["-url"], "flag needs an argument: -url"),
    (["-no-browser=yes"], 'invalid boolean value "yes" for -no-browser: parse error'),
    (["---url=x"], "bad flag syntax: ---url=x"),
    (["-=x"], "bad flag syntax: -=x"),
    (["-URL=x"], "flag provided but not defined: -URL"),
])
def test_bad_command_line_prints_message_usage_and_exits_two(args, message):
    result = run(args)
    assert result.returncode == 2
    assert result.stdout == b""
    assert result.stderr == message.encode() + b"\n" + usage(harness.BIN)


@pytest.fixture
def xdg_stub(tmp_path):
    """A recording xdg-open first on PATH: it writes its arguments and the time."""
    record = tmp_path / "opened"
    stub = tmp_path / "bin" / "xdg-open"
    stub.parent.mkdir()
    stub.write_text(f"#!/bin/sh\ndate +%s.%N > {record}.time\nprintf '%s\\n' \"$@\" > {record}\n")
    stub.chmod(stub.stat().st_mode | stat.S_IEXEC)
    return stub.parent, record


class Witness:
    """A pipe whose writing end the program inherits, and with it everything
    the program starts. The end of the pipe is the event that proves no
    launch is left to come: the program and whatever it started are gone,
    however slowly a launch went."""

    def __init__(self):
        self.read_end, self.write_end = os.pipe()

    def companion(self, **kwargs):
        proc = harness.Companion(pass_fds=(self.write_end,), **kwargs)
        os.close(self.write_end)
        return proc

    def wait_all_gone(self, timeout=10.0):
        ready, _, _ = select.select([self.read_end], [], [], timeout)
        assert ready, "the program or a process it started is still running"
        assert os.read(self.read_end, 1) == b""
        os.close(self.read_end)


# The runs that must not launch anything last this long, three times the
# launch's own delay; a launch begun in that time is seen however slow it is.
LAUNCH_WINDOW = 1.5


def test_browser_opens_server_url_about_500ms_after_its_line(xvfb, xdg_stub):
    bindir, record = xdg_stub
    env = xvfb.env(PATH=f"{bindir}:{os.environ['PATH']}")
    witness = Witness()
    proc = witness.companion(args=["-url", "http://127.0.0.1:8085/app/"], env=env)
    proc.wait_stdout("\U0001F310 Membuka Rezura Rode di browser: http://127.0.0.1:8085/app/ ...\n")
    printed = time.time()
    proc.wait_for(lambda _: record.exists(), what="the launch")
    # The browser line follows the closing frame line of the banner.
    proc.expect_run(banner(browser="http://127.0.0.1:8085/app/") + FAREWELL)
    witness.wait_all_gone()
    assert record.read_text() == "http://127.0.0.1:8085/app/\n"
    delay = float(record.with_suffix(".time").read_text()) - printed
    assert 0.3 < delay < 2.0, delay


def test_interrupt_before_500ms_never_opens_browser(xvfb, xdg_stub):
    bindir, record = xdg_stub
    env = xvfb.env(PATH=f"{bindir}:{os.environ['PATH']}")
    witness = Witness()
    proc = witness.companion(args=["-url", "http://127.0.0.1:8085"], env=env)
    proc.wait_stdout("Membuka Rezura Rode di browser")
    proc.wait_stdout(" ...\n")  # the line is complete
    proc.expect_run(banner(browser="http://127.0.0.1:8085") + FAREWELL)
    witness.wait_all_gone()
    assert not record.exists()


@pytest.mark.parametrize("args,opened", [
    (["-url", "http://127.0.0.1:8085", "-no-browser"], False),
    (["-url", "http://127.0.0.1:8085", "-no-browser", "false"], False),
    (["-url", "http://127.0.0.1:8085", "-no-browser=false"], True),
    (["-url", "http://127.0.0.1:8085", "extra", "-no-browser"], True),
])
def test_no_browser_forms(xvfb, xdg_stub, args, opened):
    bindir, record = xdg_stub
    env = xvfb.env(PATH=f"{bindir}:{os.environ['PATH']}")
    witness = Witness()
    proc = witness.companion(args=args, env=env)
    proc.wait_ready()
    if opened:
        proc.wait_for(lambda _: record.exists(), what="the launch")
    else:
        time.sleep(LAUNCH_WINDOW)
    proc.expect_run(banner(browser="http://127.0.0.1:8085" if opened else None) + FAREWELL)
    witness.wait_all_gone()
    assert record.exists() == opened


def test_relative_path_entries_never_start_a_program_from_the_working_directory(xvfb, tmp_path):
    marker = tmp_path / "ran"
    stub = tmp_path / "xdg-open"
    stub.write_text(f"#!/bin/sh\ntouch {marker}\n")
    stub.chmod(0o755)
    env = xvfb.env(PATH=f":.:{os.environ['PATH']}")
    witness = Witness()
    proc = witness.companion(args=["-url", "http://127.0.0.1:8085"], env=env, cwd=tmp_path)
    proc.wait_ready()
    time.sleep(LAUNCH_WINDOW)
    proc.expect_run(banner(browser="http://127.0.0.1:8085") + FAREWELL)
    witness.wait_all_gone()
    assert not marker.exists()


def test_browser_child_is_reaped(xvfb, xdg_stub):
    bindir, record = xdg_stub
    env = xvfb.env(PATH=f"{bindir}:{os.environ['PATH']}")
    proc = harness.Companion(args=["-url", "http://127.0.0.1:8085"], env=env)
    proc.wait_ready()
    proc.wait_for(lambda _: record.exists(), what="the launch")

    def children():
        return subprocess.run(["ps", "--ppid", str(proc.proc.pid), "-o", "stat="],
                              capture_output=True, text=True).stdout.split()
    # The launched child ends and is reaped while the companion runs on.
    proc.wait_for(lambda _: not children(), what="the child reaped")
    proc.expect_run(banner(browser="http://127.0.0.1:8085") + FAREWELL)
