"""The Windows build's discovery under wine, inside an isolated network
namespace: WinHTTP against the same stand-in servers as the Linux probe."""

import os
import shutil
import subprocess
import tempfile

import pytest

import harness
from netns import (servers, CANDIDATES, FIRST, CastServer, Netns, checking, file_bytes, run_until_banner, search,
                   self_signed_certificate, stale)

pytestmark = [
    pytest.mark.skipif(not harness.EXE or not os.path.exists(harness.EXE), reason="COMPANION_EXE not built"),
    pytest.mark.skipif(not shutil.which("wine"), reason="wine not installed"),
    pytest.mark.skipif(os.geteuid() != 0 or not shutil.which("unshare") or not shutil.which("nsenter"),
                       reason="needs root, unshare and nsenter for an isolated network namespace"),
]


@pytest.fixture(scope="module")
def netns():
    ns = Netns()
    yield ns
    ns.close()


@pytest.fixture(scope="module")
def wine_env(netns):
    """A private prefix made inside the namespace. Wine creates sockets in its
    wineserver, so the server must be one started in the namespace: never the
    run's shared prefix, whose server lives outside. Every wine process of this
    module starts inside, so any server for this prefix does too."""
    prefix = tempfile.mkdtemp(prefix="wineprefix-")
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": os.environ.get("HOME", "/root"),
           "DISPLAY": "", "WINEDEBUG": "-all", "WINEDLLOVERRIDES": "mscoree,mshtml=", "WINEPREFIX": prefix}
    # A persistent server: one that ends a few seconds after each test's
    # program would now and then take the next program down as that one starts.
    def boot():
        subprocess.run(netns.command(["wineserver", "-p"]), env=env, check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=60)
        # Output to the null device: wine's services keep a pipe open for good.
        return subprocess.run(netns.command(["wineboot", "-i"]), env=env, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, timeout=300).returncode
    status = boot()
    if status != 0:
        # Seen once in a full run under load: wineboot gave up at once (53) on
        # a fresh prefix. The prefix is only the fixture, so it starts afresh.
        subprocess.run(netns.command(["wineserver", "-k"]), env=env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=60)
        status = boot()
    assert status == 0, f"wineboot -i: exit status {status}"
    yield env
    subprocess.run(netns.command(["wineserver", "-k"]), env=env, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=60)
    shutil.rmtree(prefix, ignore_errors=True)


@pytest.fixture
def workdir():
    path = tempfile.mkdtemp(prefix="discovery-wine-")
    yield path
    shutil.rmtree(path, ignore_errors=True)


# Without an X display wine shows one monitor of its own.
WINE_HEADLESS = [("*\\\\.\\DISPLAY1", 1024, 768, 0, 0)]


def discover(ns, workdir, env):
    return run_until_banner(ns, ["wine", harness.EXE, "-no-browser"], workdir, env, timeout=120,
                            monitors=WINE_HEADLESS)


def cached(workdir):
    with open(os.path.join(workdir, "rezura-rode.json"), "rb") as f:
        return f.read()


def test_nothing_answers_falls_back_and_writes_the_file(netns, workdir, wine_env):
    _, console = discover(netns, workdir, wine_env)
    assert console == search()
    assert cached(workdir) == file_bytes(FIRST)


def test_local_server_answers_with_the_clients_default_headers(netns, workdir, wine_env, servers):
    server = servers(8085, "status:200@localhost:")
    _, console = discover(netns, workdir, wine_env)
    assert console == search(answering_index=4)
    assert cached(workdir) == file_bytes("http://localhost:8085")
    for request in server.requests():
        assert (request["method"], request["path"], request["version"]) == ("GET", "/api/rooms", "HTTP/1.1")
        names = sorted(h.lower() for h in request["headers"])
        # WinHTTP adds its own Connection header; nothing else beyond these.
        assert [n for n in names if n != "connection"] == ["accept-encoding", "host", "user-agent"]
        assert request["values"]["accept-encoding"] == "gzip"
        assert request["values"]["user-agent"] == "ziredo-vuvo-durevuruz/1.0.0"


def test_self_signed_https_server_answers(netns, workdir, wine_env, servers):
    cert_dir = tempfile.mkdtemp(prefix="cert-")
    try:
        servers(8443, "status:200", tls=self_signed_certificate(cert_dir))
        _, console = discover(netns, workdir, wine_env)
    finally:
        shutil.rmtree(cert_dir, ignore_errors=True)
    assert console == search(answering_index=0)
    assert cached(workdir) == file_bytes(FIRST)


def test_silent_server_costs_one_time_limit(netns, workdir, wine_env, servers):
    servers(8085, "silent")
    run, console = discover(netns, workdir, wine_env)
    assert console == search()
    for url in (CANDIDATES[2], CANDIDATES[4]):
        verdict = run.arrival(checking(url) + "[Tidak merespon]\n")
        assert 0.6 <= verdict - run.arrival(checking(url)) <= 1.6, url


@pytest.mark.parametrize("url", ["http://localhost:8085", "localhost:8085", "127.0.0.1:8085"])
def test_cached_url_is_read_back_and_needs_a_scheme(netns, workdir, wine_env, servers, url):
    server = servers(8085, "status:200")
    with open(os.path.join(workdir, "rezura-rode.json"), "wb") as f:
        f.write(file_bytes(url))
    _, console = discover(netns, workdir, wine_env)
    if url.startswith("http://"):
        assert console == ""
        assert cached(workdir) == file_bytes(url)
    else:
        assert console == stale(url) + search(answering_index=2)
        assert cached(workdir) == file_bytes(CANDIDATES[2])
    assert len(server.requests()) == 1


def test_a_planted_link_to_a_device_is_not_read(netns, workdir, wine_env, servers):
    # Wine 8 follows a host symbolic link to a file as if it were the file
    # (no reparse point shows), so only a link to a device can be planted here.
    servers(8085, "status:200")
    path = os.path.join(workdir, "rezura-rode.json")
    os.symlink("/dev/zero", path)
    _, console = discover(netns, workdir, wine_env)
    assert console == search(answering_index=2)
    # Replaced by the search's result, or left as it was: no new file stays behind.
    assert os.listdir(workdir) == ["rezura-rode.json"]
    if not os.path.islink(path):
        assert cached(workdir) == file_bytes(CANDIDATES[2])
