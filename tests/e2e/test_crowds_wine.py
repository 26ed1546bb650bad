"""Crowds against the Windows build under wine: another user's connect flood
on top of a host table of 60,000 rows, and more idle connections than the
connection limit. The owner check reads the host's whole TCP table, so one
reading must serve every connection that arrived meanwhile; idle connections
wait without a thread each, since a thread costs about a megabyte there.
bench/owner_lookup and bench/idle_connections_wine have the figures."""

import os
import shutil
import subprocess
import sys
import time

import pytest

import harness
from test_peer_owner import NOBODY, refusal_counts
from test_unread_replies import health_time, raise_own_descriptor_limit
from harness import FAREWELL
from test_wine import BANNER, desktop, start, tools  # noqa: F401  (fixtures)

pytestmark = [
    pytest.mark.skipif(not harness.EXE or not os.path.exists(harness.EXE), reason="COMPANION_EXE not built"),
    pytest.mark.skipif(not shutil.which("wine") or not shutil.which("wineserver"), reason="wine not installed"),
]

HERE = os.path.dirname(os.path.abspath(__file__))
TABLE_ROWS = 60000


def host_table_rows():
    with open("/proc/net/tcp") as f:
        return sum(1 for _ in f) - 1


def threads(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


def fill_host_table(rows):
    """Closed connections of a few local listeners, left in TIME_WAIT for a minute."""
    subprocess.run([sys.executable, os.path.join(HERE, "host_table_filler.py"), str(rows)], check=True,
                   timeout=120)


def run_as(uid, code, count):
    """`count` copies of a Python program, run as another user until killed."""
    command = ["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups", sys.executable, "-c", code]
    return [subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) for _ in range(count)]


def flooders(count, uid):
    """Programs of another user that connect as fast as they can until killed,
    each connection kept until the companion closes it: a peer already gone
    when its owner is read is closed without a line."""
    code = ("import socket\n"
            "while True:\n"
            "    try:\n"
            "        with socket.create_connection(('127.0.0.1', 8086), 5) as s:\n"
            "            s.recv(1)\n"
            "    except OSError:\n"
            "        pass\n")
    return run_as(uid, code, count)


def test_another_users_flood_over_a_full_host_table_does_not_hold_up_health(desktop):  # noqa: F811
    companion = start(desktop)
    procs = []
    try:
        fill_host_table(TABLE_ROWS)
        assert host_table_rows() >= TABLE_ROWS
        idle = [health_time() for _ in range(5)]
        procs = flooders(4, NOBODY)
        time.sleep(2)
        flooded = [health_time() for _ in range(10)]
        print(f"/health with {host_table_rows()} rows: idle max {max(idle):.3f} s, "
              f"under a flood of 4 max {max(flooded):.3f} s")
        # About one table reading each; a bound loose enough for a busy machine.
        assert max(idle) < 2.0, idle
        assert max(flooded) < 2.0, flooded
    finally:
        for p in procs:
            p.kill()
            p.wait()
    try:
        # The flood was refused, in lines of at most one a second.
        companion.wait_for(lambda c: len(refusal_counts(c)) >= 2, what="refusal lines")
        assert companion.proc.poll() is None
    finally:
        companion.stop()


def nonblocking_flooders(count, uid, keep):
    """Programs of another user that start connections without waiting for
    them, as fast as they can: each closed at once (keep 0), or the last
    `keep` held open."""
    code = ("import socket\n"
            f"keep, held = {keep}, []\n"
            "while True:\n"
            "    s = socket.socket()\n"
            "    s.setblocking(False)\n"
            "    try:\n"
            "        s.connect(('127.0.0.1', 8086))\n"
            "    except OSError:\n"
            "        pass\n"
            "    held.append(s)\n"
            "    if len(held) > keep:\n"
            "        held.pop(0).close()\n")
    return run_as(uid, code, count)


@pytest.mark.parametrize("keep", [0, 300], ids=["closed-at-once", "kept-open"])
def test_a_nonblocking_connect_flood_leaves_the_program_serving(desktop, keep):  # noqa: F811
    """The flood overflows the system's listen queue, so how long this user's
    requests wait during it is up to the system (bench/owner_lookup has the
    figures); once it ends, nothing of it is left: /health answers at once
    and the log holds only refusal lines."""
    companion = start(desktop)
    procs = nonblocking_flooders(4, NOBODY, keep)
    try:
        time.sleep(10)
        assert companion.proc.poll() is None
    finally:
        for p in procs:
            p.kill()
            p.wait()
    # What the flood left in the listen queue and the check queue is
    # disposed of within seconds, even at wine's pace.
    assert max(health_time() for _ in range(3)) < 10.0
    lines = companion.log_lines()
    assert len(refusal_counts(companion)) == len(lines), lines
    companion.expect_run(BANNER + FAREWELL, lines)


def test_idle_connections_past_the_limit_wait_without_threads(desktop):  # noqa: F811
    """A thread costs about a megabyte under wine: connections that send
    nothing wait without one, the newest past the connection limit (2,048)
    are kept, and each is answered when it speaks."""
    companion = start(desktop)
    raise_own_descriptor_limit()
    pid = companion.proc.pid
    base = threads(pid)
    held, most = [], base
    try:
        for i in range(8000):
            try:
                held.append(harness.connect(timeout=60))
            except OSError:
                break
            if i % 500 == 0:
                most = max(most, threads(pid))
        most = max(most, threads(pid))
        print(f"{len(held)} idle connections held; threads {base} at start, at most {most} seen")
        assert len(held) >= 7000
        assert companion.proc.poll() is None
        assert most < base + 50, most
        newest = held[-1000:]
        for s in newest:
            s.sendall(b"GET /health HTTP/1.1\r\nHost: 127.0.0.1:8086\r\n\r\n")
        for s in newest:
            reply, _ = harness.read_response(s)
            assert reply.status == 200
        assert threads(pid) < base + 50
    finally:
        for s in held:
            s.close()
    assert health_time() < 10.0
    assert companion.proc.poll() is None
    companion.stop()
    assert not any("failed" in line for line in companion.log_lines())
