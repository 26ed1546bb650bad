"""The front-door rows of test_front_door.py against the Windows build under
wine: the same hostile requests, the same replies, and /health served after
each."""

import os
import shutil

import pytest

import harness
from test_front_door import (  # noqa: F401  (tests collected here too)
    test_connection_list_with_junk_reaches_the_handshake_check,
    test_expect_continue_gets_its_reply_without_sending_the_body,
    test_hostile_request_gets_its_reply_and_the_service_goes_on,
)
from test_wine import companion, desktop, tools  # noqa: F401  (fixtures)

pytestmark = [
    pytest.mark.skipif(not harness.EXE or not os.path.exists(harness.EXE), reason="COMPANION_EXE not built"),
    pytest.mark.skipif(not shutil.which("wine") or not shutil.which("wineserver"), reason="wine not installed"),
]
