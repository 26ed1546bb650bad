"""Two hands on one button, on X11: a press through one connection raced
against a release through another, then both connections dropped. Nothing
is left down, in every try."""

import harness
import two_hands

TRIES = 150


def test_a_press_and_a_release_raced_from_two_connections_leave_nothing_down(companion, x):
    def stuck():
        # The last release was sent before the disconnected line; the X
        # server shows it once it has read it.
        if x.wait_for(lambda s: not s.keys_down() and not s.pointer()[2] & s.BUTTON1, timeout=2):
            return None
        return (sorted(x.keys_down()), hex(x.pointer()[2]))

    companion.expected_log = two_hands.run_races(companion, TRIES, stuck)
    companion.log_ordered = False
