"""How the owner of a peer is found, and what is said about it: a port check
by this user leaves no line; another user who makes the kernel answer for a
socket that is no longer there gains nothing; without socket diagnostics the
owner is read from /proc/net/tcp, and when nothing tells owners one line says
why."""

import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

import pytest

import harness
from test_peer_owner import CORNER, NOBODY, park_pointer, refusal_counts, run_peer

HERE = os.path.dirname(os.path.abspath(__file__))
TW_BUCKETS = "/proc/sys/net/ipv4/tcp_max_tw_buckets"
SHIFT = 0xFFE1

# Another user's attack. Sockets bound to 127.0.0.1:8085 before this user's
# server listens there (SO_REUSEADDR lets both bind); then, per try, a crowd of
# connections keeps the accept loop busy while a pre-bound socket connects,
# sends an upgrade and the control messages, half-closes and closes. With no
# room for TIME_WAIT sockets it vanishes at once, and a lookup by its four
# addresses finds the listener on 8085 instead.
ATTACK = r"""
import os, socket, struct, sys, time
tries, crowd = int(sys.argv[1]), int(sys.argv[2])

def frame(text):
    payload, key = text.encode(), os.urandom(4)
    return (struct.pack("!BB", 0x81, 0x80 | len(payload)) + key +
            bytes(b ^ key[i % 4] for i, b in enumerate(payload)))

upgrade = (b"GET /ws HTTP/1.1\r\nHost: 127.0.0.1:8086\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           b"Origin: http://127.0.0.1:8085\r\n"
           b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
# Every other try the upgrade alone: a served one is then a web client
# connected, whatever the frames behind it would meet.
attack = (upgrade +
          frame('{"type":"select-monitor","monitor_index":0}') +
          frame('{"type":"set-remote-allowed","allowed":true}') +
          frame('{"type":"remote-input","action":"mousemove","x":0.5,"y":0.5}') +
          frame('{"type":"remote-input","action":"keydown","vk":16}'))
bound = []
for _ in range(tries):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", 8085))
    bound.append(s)
print("bound", flush=True)
sys.stdin.readline()
# Two more crowds beside this one, for as long as the tries last (20 s at most).
blasters = []
for _ in range(2):
    pid = os.fork()
    if pid == 0:
        end = time.monotonic() + 20
        while time.monotonic() < end and os.getppid() != 1:
            batch = []
            for _ in range(100):
                c = socket.socket()
                c.setblocking(False)
                c.connect_ex(("127.0.0.1", 8086))
                batch.append(c)
            for c in batch:
                c.close()
        os._exit(0)
    blasters.append(pid)
for n, s in enumerate(bound):
    # Connects that do not wait: the helper is still busy with them when the
    # attack's socket is gone.
    others = []
    for _ in range(crowd):
        c = socket.socket()
        c.setblocking(False)
        c.connect_ex(("127.0.0.1", 8086))
        others.append(c)
    # The same four addresses each try: wait until the helper let go of the last.
    deadline = time.monotonic() + 10
    while True:
        try:
            s.connect(("127.0.0.1", 8086))
            break
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.01)
    try:
        s.sendall(attack if n % 2 else upgrade)
        s.shutdown(socket.SHUT_WR)
    except OSError:
        pass  # refused while still open: the helper was quicker this time
    s.close()
    for i, c in enumerate(others):
        try:
            if i % 2:
                c.shutdown(socket.SHUT_WR)
        except OSError:
            pass
        c.close()
    time.sleep(0.02)
for pid in blasters:
    os.kill(pid, 9)
    os.waitpid(pid, 0)
print("done", flush=True)
"""


@pytest.fixture
def no_time_wait():
    """This namespace keeps no TIME_WAIT sockets: a closed socket is gone at once."""
    with open(TW_BUCKETS) as f:
        before = f.read()
    with open(TW_BUCKETS, "w") as f:
        f.write("0")
    yield
    with open(TW_BUCKETS, "w") as f:
        f.write(before)


def serve_8085():
    """This user's server on 8085, reusing the address as development servers do."""
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 8085))
    server.listen(64)
    return server


def test_a_port_check_by_this_user_leaves_no_line(companion):
    for how in ["close", "reset", "half-close", "send and close"] * 25:
        s = socket.create_connection(("127.0.0.1", 8086), 5)
        if how == "reset":
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        elif how == "half-close":
            s.shutdown(socket.SHUT_WR)
        elif how == "send and close":
            s.sendall(b"GET /health HTTP/1.1\r\n")
        s.close()
    assert harness.get("/health").status == 200
    time.sleep(1.2)
    assert harness.get("/health").status == 200
    assert companion.stop() == 0
    assert companion.stderr == b""


def test_another_user_gains_nothing_from_a_socket_gone_before_the_lookup(companion, xvfb, no_time_wait):
    park_pointer(xvfb)
    tries = 20
    attacker = subprocess.Popen(
        ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups", sys.executable, "-c", ATTACK,
         str(tries), "30"],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    server = None
    try:
        assert attacker.stdout.readline() == "bound\n"
        server = serve_8085()
        attacker.stdin.write("go\n")
        attacker.stdin.flush()
        assert attacker.stdout.readline() == "done\n"
        assert attacker.wait(60) == 0
    finally:
        if attacker.poll() is None:
            attacker.kill()
            attacker.wait()
        if server:
            server.close()
    # Whatever was queued has been looked at once this user's request is answered.
    time.sleep(0.5)
    assert harness.get("/health").status == 200
    x = harness.XState(xvfb.display)
    try:
        assert x.pointer() == (*CORNER, 0)
        assert x.keycode(SHIFT) not in x.keys_down()
    finally:
        x.close()
    lines = companion.log_lines()
    # Nothing was served ("web client connected", a failed upgrade): the
    # crowd and the attack were refused, or closed quietly once gone.
    assert [line for line in lines if not line.startswith("http: refused ")] == []
    assert len(refusal_counts(companion)) == len(lines), lines
    # How many refusal lines the crowd makes is up to timing; checked above.
    companion.expected_log = None


@pytest.fixture(scope="module")
def no_netlink():
    """A preload library that refuses netlink sockets, and /proc/net/tcp too
    when NO_TCP_TABLE is set."""
    path = tempfile.mkdtemp(prefix="no-netlink-")
    library = os.path.join(path, "no_netlink.so")
    subprocess.run(["cc", "-shared", "-fPIC", "-O2", "-o", library, os.path.join(HERE, "no_netlink.c"), "-ldl"],
                   check=True)
    yield library
    shutil.rmtree(path, ignore_errors=True)


def test_without_socket_diagnostics_the_table_tells_owners(xvfb, no_netlink):
    companion = harness.Companion(env=xvfb.env(LD_PRELOAD=no_netlink))
    try:
        companion.wait_ready()
        park_pointer(xvfb)
        assert harness.get("/health").status == 200
        assert run_peer(NOBODY, count=3) == [b""] * 3
        assert run_peer(0) == [b"HTTP/1.1 101 Switching Protocols"]
        companion.wait_for(lambda c: refusal_counts(c) == [1], what="one refusal line")
        assert companion.log_lines()[0] == "http: refused 1 connection(s) made by another user's programs"
    finally:
        companion.stop()


def test_when_nothing_tells_owners_one_line_says_why(xvfb, no_netlink):
    companion = harness.Companion(env=xvfb.env(LD_PRELOAD=no_netlink, NO_TCP_TABLE="1"))
    try:
        # Nobody is served, this user included: readiness is the banner.
        companion.wait_stdout("\U0001F512", 20)
        made = 0
        while made < 5:
            try:
                with harness.connect() as s:
                    assert harness.peer_closed(s)
                made += 1
            except ConnectionRefusedError:
                time.sleep(0.05)
        time.sleep(1.2)
        with harness.connect() as s:
            assert harness.peer_closed(s)
        companion.wait_for(lambda c: len(c.log_lines()) >= 3, what="the refusal lines")
        time.sleep(0.2)
        assert companion.log_lines() == [
            "http: cannot tell who owns connections (cannot open socket diagnostics: "
            "Address family not supported by protocol; /proc/net/tcp: Permission denied); they are refused",
            "http: refused 1 connection(s) whose owner could not be read",
            "http: refused 5 connection(s) whose owner could not be read",
        ]
    finally:
        companion.stop()


def dual_stack_socket():
    """An IPv6 socket that reaches IPv4 addresses as ::ffff:a.b.c.d, as
    Java's and .NET's sockets do by default."""
    s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
    s.settimeout(10)
    return s


def busy_cores(count):
    """Processes that keep the CPUs busy; ended by the caller, by PID."""
    return [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(count)]


@pytest.mark.parametrize("source", ["socket diagnostics", "/proc/net/tcp and tcp6"])
def test_this_users_dual_stack_clients_and_quick_closes_are_served_under_load(xvfb, no_netlink, source):
    env = xvfb.env(LD_PRELOAD=no_netlink) if source.startswith("/proc") else xvfb.env()
    companion = harness.Companion(env=env)
    load = []
    try:
        companion.wait_ready()
        load = busy_cores(4)
        for n in range(60):
            # A quick connect-close of each kind, then a health request over IPv6.
            for family in ("ipv4", "dual-stack"):
                s = socket.create_connection(("127.0.0.1", 8086), 10) if family == "ipv4" else dual_stack_socket()
                if family == "dual-stack":
                    s.connect(("::ffff:127.0.0.1", 8086))
                if n % 2:
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
                s.close()
            s = dual_stack_socket()
            s.connect(("::ffff:127.0.0.1", 8086))
            s.sendall(b"GET /health HTTP/1.1\r\nHost: 127.0.0.1:8086\r\nConnection: close\r\n\r\n")
            response, _ = harness.read_response(s)
            s.close()
            assert response.status == 200, n
        ws = dual_stack_socket()
        ws.connect(("::ffff:127.0.0.1", 8086))
        ws.sendall(harness.upgrade_request())
        response, _ = harness.read_response(ws, head_only=True)
        assert response.status == 101
        ws.close()
        companion.wait_for(lambda c: harness.EOF_CLOSE in c.log_lines(), what="the channel's end")
    finally:
        for proc in load:
            harness.end_process(proc)
    companion.expect_run(harness.banner() + harness.FAREWELL, [harness.CONNECTED, harness.EOF_CLOSE])
