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


# ./test installs every fixture these files use (wine, the Windows build,
# KWin, mutter, the namespaces), so a skip there means a fixture is broken:
# it fails like any other fault instead of passing unseen.
def _skip_reason(report):
    longrepr = report.longrepr
    return longrepr[2] if isinstance(longrepr, tuple) and len(longrepr) == 3 else str(longrepr)


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    if report.skipped and not hasattr(report, "wasxfail"):
        report.longrepr = f"skipped, which counts as a failure: {_skip_reason(report)}"
        report.outcome = "failed"


@pytest.hookimpl(hookwrapper=True)
def pytest_make_collect_report(collector):
    outcome = yield
    report = outcome.get_result()
    if report.skipped:
        report.longrepr = f"skipped, which counts as a failure: {_skip_reason(report)}"
        report.outcome = "failed"
