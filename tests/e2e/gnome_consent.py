"""Answers GNOME's remote desktop dialog through its accessibility tree, as a
user would with the mouse:
    gnome_consent.py all|first|no-input|cancel|dump [TIMEOUT]
all: every monitor and "Allow remote interaction"; first: the first monitor
only; no-input: every monitor, interaction left off; cancel: "Cancel".
Exits with 3 when no dialog showed within TIMEOUT seconds.
Runs in the session's environment (its bus leads to the accessibility bus)."""

import sys
import time
import warnings

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402

# get_action_name is the one call GTK 4's tree answers with the action's name.
warnings.simplefilter("ignore", DeprecationWarning)
APP = "xdg-desktop-portal-gnome"
TITLE = "Remote desktop"
SWITCH = "Allow remote interaction"
NOT_SEEN = 3


def descendants(node):
    for i in range(node.get_child_count()):
        child = node.get_child_at_index(i)
        if child is None:
            continue
        yield child
        yield from descendants(child)


def find_dialog():
    desktop = Atspi.get_desktop(0)
    desktop.clear_cache()
    for i in range(desktop.get_child_count()):
        # An application that has just gone is still listed for a moment.
        try:
            app = desktop.get_child_at_index(i)
            if app is None or app.get_name() != APP:
                continue
            for j in range(app.get_child_count()):
                window = app.get_child_at_index(j)
                if window is not None and window.get_name() == TITLE and \
                        window.get_state_set().contains(Atspi.StateType.VISIBLE):
                    return window
        except GLib.Error:
            continue
    return None


def named(dialog, name, role):
    """The node of that role showing that label; a button's name carries its
    mnemonic first ("_Share Share")."""
    for node in descendants(dialog):
        if node.get_role() == role and name in (node.get_name(), node.get_name().split(" ")[-1]):
            return node
    raise LookupError(f"no {name!r} in the dialog")


def do_action(node, action):
    for i in range(node.get_n_actions()):
        if node.get_action_name(i) == action:
            return node.do_action(i)
    raise LookupError(f"{node.get_name()!r} has no action {action!r}")


def monitor_list(dialog):
    """The first list: its rows are the monitors (the second holds the switch)."""
    for node in descendants(dialog):
        if node.get_role() == Atspi.Role.LIST and node.get_selection_iface() is not None:
            return node
    raise LookupError("no monitor list in the dialog")


def checked(node):
    node.clear_cache()
    return node.get_state_set().contains(Atspi.StateType.CHECKED)


def dump(node, depth=0):
    print("  " * depth + f"{node.get_role_name()} {node.get_name()!r} "
          f"actions={[node.get_action_name(i) for i in range(node.get_n_actions())]}")
    for i in range(node.get_child_count()):
        child = node.get_child_at_index(i)
        if child is not None:
            dump(child, depth + 1)


def main():
    choice = sys.argv[1]
    timeout = float(sys.argv[2]) if len(sys.argv) > 2 else 20
    deadline = time.monotonic() + timeout
    dialog = None
    while dialog is None:
        if time.monotonic() > deadline:
            print("no remote desktop dialog appeared", file=sys.stderr)
            sys.exit(NOT_SEEN)
        dialog = find_dialog()
        if dialog is None:
            time.sleep(0.05)
    if choice == "dump":
        dump(dialog)
        return
    if choice == "cancel":
        do_action(named(dialog, "Cancel", Atspi.Role.PUSH_BUTTON), "click")
        return
    rows = monitor_list(dialog)
    selection = rows.get_selection_iface()
    count = 1 if choice == "first" else rows.get_child_count()
    for i in range(rows.get_child_count()):
        if i < count:
            selection.select_child(i)
        else:
            selection.deselect_child(i)
    if choice != "no-input":
        switch = named(dialog, SWITCH, Atspi.Role.CHECK_BOX)
        if not checked(switch):
            do_action(switch, "toggle")
        # The toggle lands a moment later; Share before it gives a session
        # without input devices.
        while not checked(switch):
            if time.monotonic() > deadline:
                sys.exit("the remote interaction switch never showed checked")
            time.sleep(0.02)
    do_action(named(dialog, "Share", Atspi.Role.PUSH_BUTTON), "click")


if __name__ == "__main__":
    main()
