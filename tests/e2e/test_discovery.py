"""Discovery without -url, run only inside an isolated network namespace:
the candidate search, the cached server file and the probe's rules as a user
(and a cast server) sees them."""

import os
import shutil
import signal
import time
import tempfile

import pytest

import harness
from netns import (servers, ANSWERED, CANDIDATES, DEFAULT_HOST, FIRST, FRAME, SAFETY, SILENT, CastServer, Netns, Run,
                   checking, file_bytes, listening_in, run_until_banner, search, self_signed_certificate, stale)

pytestmark = pytest.mark.skipif(os.geteuid() != 0 or not shutil.which("unshare") or not shutil.which("nsenter"),
                                reason="needs root, unshare and nsenter for an isolated network namespace")


@pytest.fixture(scope="module")
def netns():
    ns = Netns()
    yield ns
    ns.close()


@pytest.fixture
def workdir():
    path = tempfile.mkdtemp(prefix="discovery-")
    yield path
    shutil.rmtree(path, ignore_errors=True)


@pytest.fixture(scope="module")
def certificate():
    path = tempfile.mkdtemp(prefix="cert-")
    yield self_signed_certificate(path)
    shutil.rmtree(path, ignore_errors=True)


def base_env(**extra):
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": os.environ.get("HOME", "/root"),
           "DISPLAY": ""}
    env.update(extra)
    return env


def discover(ns, workdir, args=("-no-browser",), env=None):
    return run_until_banner(ns, [harness.BIN, *args], workdir, env or base_env())


def cached(workdir):
    path = os.path.join(workdir, "rezura-rode.json")
    if not os.path.exists(path):
        return None
    with open(path, "rb") as f:
        return f.read()


def write_cached(workdir, content):
    with open(os.path.join(workdir, "rezura-rode.json"), "wb") as f:
        f.write(content)


def test_nothing_answers_falls_back_to_first_candidate_and_remembers_it(netns, workdir):
    _, console = discover(netns, workdir)
    assert console == search()
    assert cached(workdir) == file_bytes(FIRST)
    # Created with mode 0644 whatever the umask (the run's umask is 0).
    assert os.stat(os.path.join(workdir, "rezura-rode.json")).st_mode & 0o777 == 0o644

    # The next start tries the remembered default first, then searches again.
    _, console = discover(netns, workdir)
    assert console == stale(FIRST) + search()
    assert cached(workdir) == file_bytes(FIRST)


def test_local_server_answers_as_the_last_candidate(netns, workdir, servers):
    # The host name leads to the same loopback port: this server answers only
    # requests for localhost, as a server reachable only there would.
    server = servers(8085, "status:200@localhost:")
    _, console = discover(netns, workdir)
    assert console == search(answering_index=4)
    assert cached(workdir) == b"{\n  \"url\": \"http://localhost:8085\"\n}"
    assert len(cached(workdir)) == 36
    requests = server.requests()
    assert [r["values"]["host"] for r in requests] == [f"{DEFAULT_HOST}:8085", "localhost:8085"]
    for request in requests:
        assert (request["method"], request["path"], request["version"]) == ("GET", "/api/rooms", "HTTP/1.1")
        # Only what the client adds by default: no Accept, no header of our own.
        assert sorted(h.lower() for h in request["headers"]) == ["accept-encoding", "host", "user-agent"]
        assert request["values"]["accept-encoding"] == "gzip"
        assert request["values"]["user-agent"] == "ziredo-vuvo-durevuruz/1.0.0"


def test_host_name_candidate_reaches_a_plain_server(netns, workdir, servers):
    servers(8085, "status:200")
    _, console = discover(netns, workdir)
    assert console == search(answering_index=2)
    assert cached(workdir) == file_bytes(CANDIDATES[2])


def test_self_signed_https_server_for_another_name_answers(netns, workdir, servers, certificate):
    server = servers(8443, "status:200", tls=certificate)
    _, console = discover(netns, workdir)
    assert console == search(answering_index=0)
    assert cached(workdir) == file_bytes(FIRST)
    request = server.requests()[0]
    assert request["path"] == "/api/rooms"
    assert request["version"] == "HTTP/1.1"
    # HTTP/2 was offered by the server and must not have been asked for.
    assert request["alpn"] in (None, "http/1.1")
    assert request["tls"] in ("TLSv1.2", "TLSv1.3")


@pytest.mark.parametrize("hand_written,args", [
    # Another layout, another member, the key in capitals, trailing slashes kept.
    (b'{"other": [1, 2],\r\n "URL": "http://localhost:8085///"}\r\n', ("-no-browser",)),
    (file_bytes("http://localhost:8085"), ("-url", "", "-no-browser")),
])
def test_cached_url_that_answers_is_used_and_the_file_left_alone(netns, workdir, servers, hand_written, args):
    server = servers(8085, "status:200")
    write_cached(workdir, hand_written)
    os.utime(os.path.join(workdir, "rezura-rode.json"), (1_000_000, 1_000_000))
    run, console = discover(netns, workdir, args)
    assert console == ""
    assert cached(workdir) == hand_written
    assert os.stat(os.path.join(workdir, "rezura-rode.json")).st_mtime == 1_000_000
    assert [r["path"] for r in server.requests()] == ["/api/rooms"]
    # The URL as stored, slashes and all, is the one the browser line would show.
    url = "http://localhost:8085///" if b"///" in hand_written else "http://localhost:8085"
    run2 = Run(netns, [harness.BIN], workdir, base_env(PATH=stub_path(workdir)))
    try:
        run2.wait_stdout(f"\U0001F310 Membuka Rezura Rode di browser: {url} ...\n")
        listening_in(netns, harness.HELPER_PORT)
    finally:
        status = run2.stop()
    harness.assert_whole_log(run2.stdout, run2.stderr, harness.banner([], browser=url) + harness.FAREWELL,
                             [harness.NO_DESKTOP])
    assert status == 0


def stub_path(workdir):
    """A PATH whose xdg-open does nothing, so no browser is ever started."""
    stub_dir = os.path.join(workdir, "bin")
    os.makedirs(stub_dir, exist_ok=True)
    stub = os.path.join(stub_dir, "xdg-open")
    with open(stub, "w") as f:
        f.write("#!/bin/sh\nexit 0\n")
    os.chmod(stub, 0o755)
    return stub_dir + ":" + os.environ.get("PATH", "/usr/bin:/bin")


def test_cached_url_that_does_not_answer_warns_and_searches(netns, workdir, servers):
    servers(8085, "status:200@localhost:")
    write_cached(workdir, file_bytes("http://127.0.0.1:9/"))
    _, console = discover(netns, workdir)
    assert console == stale("http://127.0.0.1:9/") + search(answering_index=4)
    assert cached(workdir) == file_bytes("http://localhost:8085")


@pytest.mark.parametrize("url", ["localhost:8085", "127.0.0.1:8085"])
def test_cached_url_without_a_scheme_does_not_answer(netns, workdir, servers, url):
    # The server would answer, but nothing may guess "http://" for the URL:
    # it could never be the origin of the web client nor open in a browser.
    server = servers(8085, "status:200")
    write_cached(workdir, file_bytes(url))
    _, console = discover(netns, workdir)
    assert console == stale(url) + search(answering_index=2)
    assert cached(workdir) == file_bytes(CANDIDATES[2])
    assert [r["values"]["host"] for r in server.requests()] == [f"{DEFAULT_HOST}:8085"]


@pytest.mark.parametrize("content", [
    b"", b"\xef\xbb\xbf" + file_bytes("http://localhost:8085"), file_bytes("http://localhost:8085") + b"x",
    b'{"url": 8085}', b'{"url": null}', b"{}", b'{"url": ""}', b"[]",
])
def test_unusable_file_is_ignored_silently_and_replaced(netns, workdir, servers, content):
    servers(8085, "status:200@localhost:")
    write_cached(workdir, content)
    _, console = discover(netns, workdir)
    assert console == search(answering_index=4)
    assert cached(workdir) == file_bytes("http://localhost:8085")


@pytest.mark.parametrize("mode,answered", [
    ("status:204", False), ("status:404", False), ("status:302", False), ("loop", False), ("moved", True),
])
def test_only_a_final_200_counts(netns, workdir, servers, mode, answered):
    server = servers(8085, mode)
    _, console = discover(netns, workdir)
    # Candidates 3 and 5 both reach this server.
    assert console == (search(answering_index=2) if answered else search())
    paths = [r["path"] for r in server.requests()]
    if mode == "loop":
        # Ten requests per probe, for each of the two candidates.
        assert len(paths) == 20
        assert paths[:10] == ["/api/rooms" + "x" * i for i in range(10)]
    if mode == "moved":
        assert paths == ["/api/rooms", "/ok"]


def test_silent_server_costs_one_time_limit(netns, workdir, servers):
    servers(8085, "silent")
    run, console = discover(netns, workdir)
    assert console == search()
    for url in (CANDIDATES[2], CANDIDATES[4]):
        # The address is on screen while it is tried; the verdict comes at the limit.
        shown = run.arrival(checking(url))
        verdict = run.arrival(checking(url) + SILENT)
        assert 0.6 <= verdict - shown <= 1.6, (url, verdict - shown)


def test_proxy_settings_in_the_environment_change_nothing(netns, workdir, servers):
    # A "proxy" that would answer every request with 200.
    proxy = servers(3128, "status:200")
    env = base_env(**{name: "http://127.0.0.1:3128" for name in (
        "http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy")})
    _, console = discover(netns, workdir, env=env)
    assert console == search()
    assert proxy.requests() == []


def test_url_option_means_nothing_probed_read_or_written(netns, workdir, servers):
    server = servers(8085, "status:200")
    _, console = discover(netns, workdir, ("-url", "http://localhost:8085/", "-no-browser"))
    assert console == ""
    assert cached(workdir) is None
    # An unusable file is neither read (no search follows) nor replaced.
    write_cached(workdir, b"not json")
    _, console = discover(netns, workdir, ("-url", " ", "-no-browser"))
    assert console == ""
    assert cached(workdir) == b"not json"
    assert server.requests() == []


def test_interrupt_during_the_search_ends_the_program_at_once(netns, workdir, servers):
    servers(8085, "silent")
    run = Run(netns, [harness.BIN, "-no-browser"], workdir, base_env())
    run.wait_stdout(checking(CANDIDATES[2]))
    sent = time.monotonic()
    assert run.stop() == -signal.SIGINT
    assert time.monotonic() - sent < 0.5
    assert FRAME not in run.stdout.decode()
    assert cached(workdir) is None


def test_file_that_cannot_be_written_is_passed_over_in_silence(netns, workdir, servers):
    servers(8085, "status:200@localhost:")
    # A directory in the file's place: it can be neither read nor replaced.
    os.mkdir(os.path.join(workdir, "rezura-rode.json"))
    for _ in range(2):
        run, console = discover(netns, workdir)
        assert console == search(answering_index=4)
        # Nothing about the file: the one line says only that no display is set.
        assert run.stderr.endswith(b" " + harness.NO_DESKTOP.encode() + b"\n") and run.stderr.count(b"\n") == 1
    assert os.path.isdir(os.path.join(workdir, "rezura-rode.json"))
