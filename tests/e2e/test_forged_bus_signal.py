"""Bus signals are believed only from the bus. Any program of the user may
send a NameOwnerChanged signal straight to the companion's bus name saying
that the desktop portal went away or changed hands: on KDE and on GNOME that
changes nothing. A portal that really goes away still stops remote control
once, and the next "allowed" starts a session with the portal that came back."""

import pytest
from jeepney import DBusAddress, HeaderFields, MessageType, new_method_call, new_signal
from jeepney.bus_messages import message_bus
from jeepney.io.blocking import open_dbus_connection

import gnome_session
import harness
import wayland_session
from harness import remote
from wayland_rows import allow, sync

PORTAL = "org.freedesktop.portal.Desktop"
STARTED = "\U0001F5A5\uFE0F Remote control session started on this desktop: 1 monitor stream(s)"
STOP = "\U0001F512 Emergency stop: the desktop ended the remote control session, remote control switched off"
WATCH_OFF = ("\u26A0\uFE0F Keyboard watch unavailable, ESC ESC will not stop remote control: a Wayland desktop "
             "shows no program the keys typed elsewhere; its screen-sharing indicator stops remote control instead")
PERMISSION = "\U0001F6E1\uFE0F Remote control permission: true"
EOF_CLOSE = "Helper client disconnected: websocket: close 1006 (abnormal closure): unexpected EOF"

DESKTOPS = {
    "KDE": dict(session=lambda: wayland_session.KdeSession(outputs=1, width=1920, height=1080),
                output="Virtual-0", available=wayland_session.available, answer=False),
    "GNOME": dict(session=lambda: gnome_session.GnomeSession(monitors=("1920x1080",)),
                  output="Meta-0", available=gnome_session.available, answer=True),
}


def unique_name_of(bus, pid):
    """The bus name of the connection that process pid holds."""
    names = bus.send_and_get_reply(message_bus.ListNames()).body[0]
    for name in names:
        if not name.startswith(":"):
            continue
        try:
            reply = bus.send_and_get_reply(message_bus.GetConnectionUnixProcessID(name))
        except Exception:
            continue
        if reply.header.message_type == MessageType.method_return and reply.body[0] == pid:
            return name
    raise AssertionError(f"process {pid} holds no bus connection")


def forge_owner_changed(bus, to, old, new):
    """NameOwnerChanged sent by a program, unicast to `to`, as the bus would word it."""
    signal = new_signal(DBusAddress("/org/freedesktop/DBus", interface="org.freedesktop.DBus"),
                        "NameOwnerChanged", "sss", (PORTAL, old, new))
    signal.header.fields[HeaderFields.destination] = to
    bus.send(signal)


def ping(bus, name):
    """A round trip through the program's bus thread: what this connection
    sent before has been taken by the time the answer is back."""
    reply = bus.send_and_get_reply(new_method_call(DBusAddress("/", bus_name=name,
                                                               interface="org.freedesktop.DBus.Peer"), "Ping"))
    assert reply.header.message_type == MessageType.method_return, reply


@pytest.mark.parametrize("desktop", ["KDE", "GNOME"])
def test_a_forged_portal_loss_changes_nothing_and_a_real_one_stops_once(desktop):
    fixture = DESKTOPS[desktop]
    assert fixture["available"]() is None, fixture["available"]()
    session = fixture["session"]()
    probe = None
    proc = None
    bus = None
    try:
        probe = session.probe(fixture["output"])
        proc = harness.Companion(env=session.companion_env())
        if fixture["answer"]:
            session.answer("all")
        proc.wait_ready()
        proc.wait_log(STARTED)
        ws = harness.WebSocket()
        remote(ws, action="mousemove", x=0.5, y=0.5)
        sync(ws)
        assert probe.wait_for(lambda p: p.pointer == (960, 540)), probe.since(0)

        bus = open_dbus_connection(bus=session.env["DBUS_SESSION_BUS_ADDRESS"])
        target = unique_name_of(bus, proc.proc.pid)
        portal = bus.send_and_get_reply(message_bus.GetNameOwner(PORTAL)).body[0]
        # Gone, and handed to the forger: neither is believed.
        forge_owner_changed(bus, target, portal, "")
        forge_owner_changed(bus, target, "", bus.unique_name)
        ping(bus, target)
        assert harness.get("/health").status == 200
        remote(ws, action="mousemove", x=0.25, y=0.25)
        sync(ws)
        assert probe.wait_for(lambda p: p.pointer == (480, 270)), probe.since(0)
        assert STOP not in proc.log_lines()

        # The portal really goes, and comes back under a new bus name.
        harness.end_process(session.portal)
        proc.wait_for(lambda c: STOP in c.log_lines(), timeout=10, what="the stop line")
        session.portal = session._spawn([wayland_session.PORTAL, "--replace"], "portal-again.log")
        session.wait_name(PORTAL)
        allow(ws, True)
        if fixture["answer"]:
            session.answer("all")
        proc.wait_for(lambda c: c.log_lines().count(STARTED) == 2, timeout=15, what="a new session")
        remote(ws, action="mousemove", x=0.75, y=0.75)
        sync(ws)
        assert probe.wait_for(lambda p: p.pointer == (1440, 810)), probe.since(0)
        ws.close()
        active = "\U0001F3AF Active Monitor set to: " + fixture["output"] + " (1920x1080)"
        proc.expect_run(harness.banner([("*" + fixture["output"], 1920, 1080, 0, 0)],
                                       safety="\U0001F512 Emergency Safety: Hentikan berbagi layar lewat indikator "
                                              "desktop untuk memutus kendali remote.") + harness.FAREWELL,
                        [WATCH_OFF, STARTED, harness.CONNECTED, active, active, STOP, PERMISSION, STARTED, active,
                         EOF_CLOSE])
    finally:
        if bus:
            bus.close()
        if proc:
            proc.stop()
        if probe:
            probe.stop()
        session.stop()
