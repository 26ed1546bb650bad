"""The owner check of the Windows build under wine. Wine 8.0's TCP table names
no owner process for any loopback socket (wine keeps sockets in its server
process), so the build asks the host's table, where every wine program shows
as the wineserver's user: a program under the same wine is served, a host
program of another user is refused."""

import os
import shutil
import subprocess
import tempfile
import time

import pytest

import harness
from test_peer_owner import NOBODY, refusal_counts, run_peer
from test_wine import companion, desktop, tools  # noqa: F401  (fixtures)

HERE = os.path.dirname(os.path.abspath(__file__))
SERVED_PEER_SELECTS = harness.selected("\\\\.\\DISPLAY1", 1920, 1080)

pytestmark = [
    pytest.mark.skipif(not harness.EXE or not os.path.exists(harness.EXE), reason="COMPANION_EXE not built"),
    pytest.mark.skipif(not shutil.which("wine") or not shutil.which("wineserver"), reason="wine not installed"),
]


@pytest.fixture(scope="module")
def wine_peer():
    path = tempfile.mkdtemp(prefix="wine-peer-")
    exe = os.path.join(path, "wine_peer.exe")
    subprocess.run(["x86_64-w64-mingw32-gcc", "-O2", "-o", exe, os.path.join(HERE, "wine_peer.c"),
                    "-lws2_32", "-liphlpapi"], check=True)
    yield exe
    shutil.rmtree(path, ignore_errors=True)


def test_a_program_under_the_same_wine_is_served(companion, desktop, wine_peer):  # noqa: F811
    out = subprocess.run(["wine", wine_peer, "table"], env=desktop.wine_env, capture_output=True, text=True,
                         timeout=60, check=True).stdout.splitlines()
    assert "status HTTP/1.1 200 OK" in out, out
    # Wine lists the connection: the owner check finds its row, whatever it names as owner.
    assert any(line.startswith("row ") and line.split()[2] == "8086" for line in out), out
    assert refusal_counts(companion) == []


def test_host_programs_of_the_wineservers_user_only(companion):  # noqa: F811
    assert run_peer(0) == [b"HTTP/1.1 101 Switching Protocols"]
    assert run_peer(NOBODY, count=3) == [b""] * 3
    companion.wait_for(lambda c: refusal_counts(c) == [1], what="one refusal line")
    assert harness.get("/health").status == 200
    # The served peer's channel and its end may be told before or after the refusal.
    companion.expected_log = [harness.CONNECTED, harness.permission(True), SERVED_PEER_SELECTS, harness.EOF_CLOSE,
                              "http: refused 1 connection(s) made by another user's programs"]
    companion.log_ordered = False


def test_a_port_check_by_this_user_leaves_no_line(companion):  # noqa: F811
    import socket
    for how in ["close", "reset", "half-close"] * 5:
        s = socket.create_connection(("127.0.0.1", 8086), 5)
        if how == "reset":
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        elif how == "half-close":
            s.shutdown(socket.SHUT_WR)
        s.close()
        # Wine may lose a connection accepted while it closes the last one.
        harness.wait_connections_released(harness.HELPER_PORT, 5)
    assert harness.get("/health").status == 200
    time.sleep(1.2)
    assert harness.get("/health").status == 200
    assert companion.log_lines() == []


def test_this_users_dual_stack_clients_are_served(companion):  # noqa: F811
    """An IPv6 socket reaching 127.0.0.1 as ::ffff:127.0.0.1 (Java's and
    .NET's default) shows in the host's /proc/net/tcp6, not in tcp."""
    from test_peer_owner_lookup import dual_stack_socket
    for n in range(10):
        s = dual_stack_socket()
        s.connect(("::ffff:127.0.0.1", 8086))
        if n % 2:
            s.close()
            harness.wait_connections_released(harness.HELPER_PORT, 5)
            continue
        s.sendall(b"GET /health HTTP/1.1\r\nHost: 127.0.0.1:8086\r\nConnection: close\r\n\r\n")
        response, _ = harness.read_response(s)
        s.close()
        assert response.status == 200, n
    assert companion.log_lines() == []
