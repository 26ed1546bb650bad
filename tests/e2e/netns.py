"""An isolated network namespace for runs without -url: only loopback, the
default server host name mapped to 127.0.0.1, DNS pointed at loopback. Every
process that must live in it is started through nsenter."""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

import pytest

import harness

SERVER_SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "discovery_server.py")
DEFAULT_HOST = "rezura-rode.local"
FIRST = f"https://{DEFAULT_HOST}:8443"
CANDIDATES = [FIRST, "https://192.168.1.100:8443", f"http://{DEFAULT_HOST}:8085",
              "http://192.168.1.100:8085", "http://localhost:8085"]
SEARCH = "\U0001F50D Mencari server Rezura Rode di jaringan LAN...\n"
SILENT = "[Tidak merespon]\n"
ANSWERED = "[TERHUBUNG]\n"
FALLBACK = f"\u26A0\uFE0F Server tidak otomatis menjawab, mencoba default: {FIRST}\n"
FRAME = "=" * 50 + "\n"
SAFETY = "\U0001F512"


def checking(url):
    return f"   - Mengecek {url} ... "


def stale(url):
    return f"\u26A0\uFE0F URL tersimpan ({url}) tidak merespon di jaringan saat ini.\n"


def search(answering_index=None):
    out = SEARCH
    for i, url in enumerate(CANDIDATES):
        if i == answering_index:
            return out + checking(url) + ANSWERED
        out += checking(url) + SILENT
    return out + FALLBACK


def file_bytes(url):
    return b'{\n  "url": ' + f'"{url}"'.encode() + b"\n}"


class Netns:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="netns-")
        hosts = os.path.join(self.dir, "hosts")
        resolv = os.path.join(self.dir, "resolv.conf")
        with open(hosts, "w") as f:
            f.write(f"127.0.0.1 localhost\n127.0.0.1 {DEFAULT_HOST}\n")
        with open(resolv, "w") as f:
            f.write("nameserver 127.0.0.1\n")
        script = (f"ip link set lo up && mount --bind {hosts} /etc/hosts && "
                  f"mount --bind {resolv} /etc/resolv.conf && echo ready && exec sleep 100000")
        self.holder = subprocess.Popen(["unshare", "-n", "-m", "--", "sh", "-c", script],
                                       stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        line = self.holder.stdout.readline()
        if line != b"ready\n":
            self.holder.kill()
            self.holder.wait()
            raise RuntimeError("could not set up the network namespace")

    def command(self, args, cwd="/"):
        return ["nsenter", "-t", str(self.holder.pid), "-n", "-m", f"--wd={cwd}", "--", *args]

    def close(self):
        if self.holder.poll() is None:
            self.holder.kill()
        self.holder.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


class CastServer:
    """discovery_server.py inside the namespace; its request log is read back."""

    def __init__(self, netns, port, mode, tls=None):
        args = [sys.executable, SERVER_SCRIPT, str(port), mode]
        if tls:
            args += ["--tls", *tls]
        self.proc = subprocess.Popen(netns.command(args), stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        if self.proc.stdout.readline() != b"ready\n":
            self.stop()
            raise RuntimeError(f"test server {port} {mode} did not start")
        self.lines = []
        self._thread = threading.Thread(target=self._pump, daemon=True)
        self._thread.start()

    def _pump(self):
        for line in self.proc.stdout:
            self.lines.append(line.decode())

    def requests(self):
        import json
        time.sleep(0.05)
        return [json.loads(line) for line in list(self.lines)]

    def stop(self):
        harness.end_process(self.proc)


class Run:
    """One companion start inside the namespace, with the arrival time of every
    stdout chunk so that the order and the timing of lines can be checked."""

    def __init__(self, netns, command, cwd, env, umask=0):
        self.start = time.monotonic()
        self.chunks = []  # (arrival, bytes)
        self.stderr = b""
        self.proc = subprocess.Popen(netns.command(command, cwd), stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, env=env, umask=umask)
        self._threads = [threading.Thread(target=self._pump_out, daemon=True),
                         threading.Thread(target=self._pump_err, daemon=True)]
        for t in self._threads:
            t.start()

    def _pump_out(self):
        while True:
            chunk = self.proc.stdout.read1(65536)
            if not chunk:
                return
            self.chunks.append((time.monotonic(), chunk))

    def _pump_err(self):
        while True:
            chunk = self.proc.stderr.read1(65536)
            if not chunk:
                return
            self.stderr += chunk

    @property
    def stdout(self):
        return b"".join(c for _, c in list(self.chunks))

    def arrival(self, text):
        """When the stdout byte ending the first occurrence of text arrived."""
        data = text.encode() if isinstance(text, str) else text
        end = self.stdout.find(data)
        assert end >= 0, f"{text!r} not in {self.stdout!r}"
        end += len(data)
        seen = 0
        for t, chunk in list(self.chunks):
            seen += len(chunk)
            if seen >= end:
                return t
        raise AssertionError("unreachable")

    def wait_stdout(self, text, timeout=30.0):
        data = text.encode() if isinstance(text, str) else text
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if data in self.stdout:
                return
            if self.proc.poll() is not None:
                time.sleep(0.2)
                if data in self.stdout:
                    return
                raise AssertionError(f"exited ({self.proc.returncode}) before {text!r}: "
                                     f"{self.stdout!r} {self.stderr!r}")
            time.sleep(0.01)
        raise AssertionError(f"timed out waiting for {text!r}: {self.stdout!r} {self.stderr!r}")

    def stop(self, timeout=10.0):
        harness.end_process(self.proc, signal.SIGINT, timeout)
        for t in self._threads:
            t.join(2)
        return self.proc.returncode


def listening_in(ns, port, timeout=10.0):
    """Waits until a socket listens on the port inside the namespace."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        out = subprocess.run(ns.command(["ss", "-Htln", f"sport = :{port}"]), capture_output=True,
                             text=True).stdout
        if out.strip():
            return
        time.sleep(0.02)
    raise AssertionError(f"nothing listens on {port}")


def run_until_banner(ns, command, workdir, env, timeout=60, monitors=()):
    """Runs the companion (without a browser) until it serves, then stops it;
    returns the run and the console text that came before the banner. The run
    is held to its whole output: that text, the banner with these monitors,
    the farewell, and a log of one line without a display (none but that it
    reached no desktop) and empty with one."""
    run = Run(ns, command, workdir, env)
    try:
        run.wait_stdout(SAFETY, timeout=timeout)
        run.wait_stdout("kendali remote.\n" + FRAME)
        # Listening means start-up is over: the stop below finds the program
        # waiting for it, not halfway through starting.
        listening_in(ns, harness.HELPER_PORT)
    finally:
        status = run.stop()
    text = run.stdout.decode()
    console = text[:text.index(FRAME)] if FRAME in text else text
    harness.assert_whole_log(run.stdout, run.stderr,
                             console.splitlines() + harness.banner(list(monitors)) + harness.FAREWELL,
                             [] if (env or {}).get("DISPLAY") or command[0] == "wine" else [harness.NO_DESKTOP],
                             f"exit status {status}")
    assert status == 0, status
    return run, console


def self_signed_certificate(directory):
    """A self-signed certificate for a name that is not the server's: (cert, key)."""
    cert, key = os.path.join(directory, "cert.pem"), os.path.join(directory, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "2", "-subj", "/CN=not-the-cast-server.example"],
                   check=True, capture_output=True)
    return cert, key


# Cast servers started by a test inside its namespace, stopped after it.
@pytest.fixture
def servers(netns):
    started = []

    def start(port, mode, tls=None):
        server = CastServer(netns, port, mode, tls)
        started.append(server)
        return server

    yield start
    for server in started:
        server.stop()
