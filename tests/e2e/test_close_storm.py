"""A storm of channels opened and closed at once: its log lines pass up to a
generous burst, then are counted and told once a second."""

import os
import re
import resource
import socket
import threading
import time

import pytest

import harness

# The lines that pass as they are before a storm is counted, and how many more
# each second adds.
BURST = 10000
PER_SECOND = 100
LEFT_OUT = re.compile(r"log: left out (\d+) line\(s\) about connections")


@pytest.fixture
def headless_companion():
    """No display, so that channels cost the storm nothing but their lines."""
    env = {k: v for k, v in os.environ.items() if k != "DISPLAY"}
    proc = harness.Companion(env=env)
    proc.wait_ready()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 8192)), hard))
    yield proc
    proc.stop()


def open_and_close(count):
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", harness.HELPER_PORT), timeout=30)
        s.sendall(harness.upgrade_request())
        assert s.recv(4096).startswith(b"HTTP/1.1 101 ")
        s.close()


def accounted(lines):
    """Lines written about channels, and lines told as left out."""
    written = sum(1 for line in lines if line in (harness.CONNECTED, harness.EOF_CLOSE))
    told = sum(int(m.group(1)) for m in map(LEFT_OUT.fullmatch, lines) if m)
    return written, told


def test_close_storm_is_told_in_at_most_one_line_a_second(headless_companion):
    companion = headless_companion
    workers, each = 4, 3000
    channels = workers * each
    started = time.monotonic()
    threads = [threading.Thread(target=open_and_close, args=(each,)) for _ in range(workers)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    # What the storm's last second left out is told with no line to follow it.
    companion.wait_for(lambda c: sum(accounted(c.log_lines())) == 2 * channels, 30,
                       "every channel's two lines written or told")
    elapsed = time.monotonic() - started

    lines = companion.log_lines()
    assert lines[0] == harness.NO_DESKTOP
    body = lines[1:]
    # Nothing but the channels' own lines and the counts of those left out.
    assert all(line in (harness.CONNECTED, harness.EOF_CLOSE) or LEFT_OUT.fullmatch(line) for line in body), \
        sorted(set(body))
    first_told = next(i for i, line in enumerate(body) if LEFT_OUT.fullmatch(line))
    assert first_told >= BURST
    written, told = accounted(body)
    print(f"{channels} channels in {elapsed:.1f} s: {written} lines written, {told} told in {len(body) - written} lines")
    assert BURST <= written <= BURST + PER_SECOND * (elapsed + 2), (written, elapsed)
    assert written + told == 2 * channels
    # At most one count a second: no two share a timestamp.
    stamps = [raw[:19] for raw in companion.stderr.split(b"\n") if b"log: left out " in raw]
    assert len(stamps) == len(set(stamps)), stamps

    assert harness.get("/health").status == 200
    companion.expect_run(harness.banner([]) + harness.FAREWELL, lines)
