"""Two connections on one button or key at once: one presses while the other
releases, then both leave. Whatever order their calls reach the desktop in,
nothing may stay down once the last of them is gone."""

import threading

import harness

# (press, release) pairs raced against each other.
RACES = [
    ({"action": "mousedown", "button": "left"}, {"action": "mouseup", "button": "left"}),
    ({"action": "keydown", "vk": 0x41}, {"action": "keyup", "vk": 0x41}),
]


def race_once(press, release, disconnected_so_far, companion):
    """Opens two channels, sends press on one and release on the other at
    the same moment, drops both, and waits until the program has let go of
    what each held (its disconnected lines)."""
    a, b = harness.WebSocket(), harness.WebSocket()
    start = threading.Barrier(2)

    def send(ws, members):
        start.wait()
        harness.remote(ws, **members)
        ws.close()

    threads = [threading.Thread(target=send, args=(a, press)), threading.Thread(target=send, args=(b, release))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    companion.wait_for(lambda c: c.log_lines().count(harness.EOF_CLOSE) >= disconnected_so_far + 2,
                       what="both disconnections")
    return disconnected_so_far + 2


def run_races(companion, tries, stuck):
    """Races each pair `tries` times; stuck() tells what is still down once
    both connections are gone (empty: nothing). Returns the whole log the run
    must have, in any order, and how many tries left something down."""
    left_down = []
    disconnected = 0
    for press, release in RACES:
        for _ in range(tries):
            disconnected = race_once(press, release, disconnected, companion)
            still = stuck()
            if still:
                left_down.append((press["action"], still))
    assert left_down == [], f"{len(left_down)} of {tries * len(RACES)} tries left input down: {left_down[:5]}"
    return [harness.CONNECTED, harness.EOF_CLOSE] * disconnected
