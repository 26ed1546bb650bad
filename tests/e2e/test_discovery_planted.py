"""The cached server file as somebody may have planted it in the working
directory: a FIFO, a link to /dev/zero, a link to another file, another user's
file. None of them is read, followed or written through; each counts as no
usable cached file, and start-up takes its usual time."""

import os
import time

import pytest

from netns import file_bytes, run_until_banner, search, servers  # noqa: F401  (fixture)
from test_discovery import base_env, cached, netns, pytestmark, workdir  # noqa: F401  (fixtures)
import harness

NOBODY = 65534
LOCAL = "http://localhost:8085"


def plant_fifo(workdir, path):
    os.mkfifo(path)


def plant_zero(workdir, path):
    os.symlink("/dev/zero", path)


def plant_link(workdir, path):
    # This user's file, holding a URL that answers: trusted only if followed.
    target = os.path.join(workdir, "notes.json")
    with open(target, "wb") as f:
        f.write(file_bytes(LOCAL))
    os.symlink(target, path)
    return target


def plant_other_users(workdir, path):
    # Another user's file naming a server that answers; a second name for it
    # shows whether it was written through.
    with open(path, "wb") as f:
        f.write(file_bytes(LOCAL))
    os.chown(path, NOBODY, NOBODY)
    kept = os.path.join(workdir, "kept.json")
    os.link(path, kept)
    return kept


@pytest.mark.parametrize("plant", [plant_fifo, plant_zero, plant_link, plant_other_users],
                         ids=["fifo", "link-to-dev-zero", "link-to-a-file", "another-users-file"])
def test_a_planted_cached_file_is_not_trusted(netns, workdir, servers, plant):  # noqa: F811
    servers(8085, "status:200@localhost:")
    path = os.path.join(workdir, "rezura-rode.json")
    untouched = plant(workdir, path)
    before = open(untouched, "rb").read() if untouched else None
    started = time.monotonic()
    run, console = run_until_banner(netns, [harness.BIN, "-no-browser"], workdir, base_env(), timeout=15)
    # Five candidates, four refused at once: a few seconds at most.
    assert time.monotonic() - started < 10
    assert console == search(answering_index=4)
    # Nothing about the file: the one line says only that no display is set.
    assert run.stderr.endswith(b" " + harness.NO_DESKTOP.encode() + b"\n") and run.stderr.count(b"\n") == 1
    # The search's result replaced the planted name with this user's own file.
    info = os.lstat(path)
    assert os.path.isfile(path) and not os.path.islink(path)
    assert info.st_uid == os.geteuid()
    assert cached(workdir) == file_bytes(LOCAL)
    if untouched:
        assert open(untouched, "rb").read() == before
    assert sorted(os.listdir(workdir)) == sorted(
        ["rezura-rode.json"] + ([os.path.basename(untouched)] if untouched else []))
