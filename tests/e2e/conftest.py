import os

import pytest

import harness


@pytest.fixture(scope="module")
def xvfb():
    server = harness.Xvfb()
    yield server
    server.stop()


@pytest.fixture
def x(xvfb):
    """The X server's pointer and keyboard, read by the test."""
    state = harness.XState(xvfb.display)
    yield state
    state.close()


@pytest.fixture
def companion(xvfb):
    """The companion on the two-monitor Xvfb, ready to serve. Unless the test
    checked the run itself or set proc.expected_log to None, the run is held
    to its whole output at the end: the banner, the log lines in
    proc.expected_log, the farewell."""
    proc = harness.Companion(env=xvfb.env())
    proc.wait_ready()
    yield proc
    if not proc.checked and proc.expected_log is not None:
        proc.expect_run(harness.banner() + harness.FAREWELL, proc.expected_log, ordered=proc.log_ordered)
    proc.stop()


def pytest_collection_modifyitems(config, items):
    if not harness.BIN or not os.path.exists(harness.BIN):
        skip = pytest.mark.skip(reason="COMPANION_BIN not built")
        for item in items:
            item.add_marker(skip)
