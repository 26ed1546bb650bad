"""Monitor names are chosen by any X client (a RandR monitor's name): one
holding a terminal sequence reaches the banner and the log with its control
characters escaped, and /health with JSON's own escapes."""

import json

import harness

NAME = "EVIL\x1b]0;pwned\x07\x1b[2J"
SHOWN = "EVIL\\x1b]0;pwned\\x07\\x1b[2J"


def test_a_monitor_name_with_control_characters_is_shown_escaped():
    server = harness.Xvfb(width=1920, height=1080, monitors=[("*" + NAME, 1920, 1080, 0, 0)])
    try:
        proc = harness.Companion(env=server.env())
        proc.wait_ready()
        body = harness.get("/health").body
        assert b'"name":"EVIL\\u001b]0;pwned\\u0007\\u001b[2J"' in body, body
        assert json.loads(body)["monitors"][0]["name"] == NAME
        ws = harness.WebSocket()
        ws.request('{"type":"select-monitor","monitor_index":0}')
        ws.close()
        proc.wait_log(harness.EOF_CLOSE)
        proc.expect_run(harness.banner([("*" + SHOWN, 1920, 1080, 0, 0)]) + harness.FAREWELL,
                        [harness.CONNECTED, harness.selected(SHOWN, 1920, 1080), harness.EOF_CLOSE])
    finally:
        server.stop()
