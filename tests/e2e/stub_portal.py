"""A stand-in for the desktop portal (and for GNOME's display configuration)
on a test's private session bus, for what the real portals on this machine
cannot show: a RemoteDesktop portal of version 2 that hands out restore
tokens, and a DisplayConfig that names another monitor primary. It records
the options each call was given and answers at once."""

import threading

from jeepney import DBusAddress, HeaderFields, MessageType, new_method_return, new_signal
from jeepney.bus_messages import message_bus
from jeepney.io.blocking import open_dbus_connection

PORTAL = "org.freedesktop.portal.Desktop"
PORTAL_PATH = "/org/freedesktop/portal/desktop"
MUTTER = "org.gnome.Mutter.DisplayConfig"
MUTTER_PATH = "/org/gnome/Mutter/DisplayConfig"


class StubPortal:
    def __init__(self, address, version=2, tokens=(), streams=((1920, 1080), (1920, 1080)), primary=None):
        """tokens: the restore tokens its Start calls hand out, in turn.
        primary: the connector GNOME's DisplayConfig calls primary; None
        leaves that name unowned."""
        self.version = version
        self.tokens = list(tokens)
        self.streams = streams
        self.primary = primary
        self.calls = []  # (member, options)
        self.lock = threading.Lock()
        self.conn = open_dbus_connection(bus=address)
        for name in (PORTAL,) + ((MUTTER,) if primary else ()):
            assert self.conn.send_and_get_reply(message_bus.RequestName(name)).body[0] == 1
        self.running = True
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def options(self, member):
        with self.lock:
            return [options for name, options in self.calls if name == member]

    def close(self):
        self.running = False
        self.thread.join(5)
        self.conn.close()

    def _serve(self):
        sessions = 0
        while self.running:
            try:
                msg = self.conn.receive(timeout=0.1)
            except TimeoutError:
                continue
            if msg.header.message_type != MessageType.method_call:
                continue
            member = msg.header.fields[HeaderFields.member]
            sender = msg.header.fields[HeaderFields.sender]
            if member == "Get":
                self.conn.send(new_method_return(msg, "v", (("u", self.version),)))
                continue
            if member == "GetCurrentState":
                self.conn.send(new_method_return(msg, "ua((ssss)a(siiddada{sv})a{sv})a(iiduba(ssss)a{sv})a{sv}",
                                                 self._display_state()))
                continue
            if member.startswith("Notify"):
                self.conn.send(new_method_return(msg))
                continue
            options = next(arg for arg in msg.body if isinstance(arg, dict))
            with self.lock:
                self.calls.append((member, {key: value for key, (_, value) in options.items()}))
            results = {}
            if member == "CreateSession":
                sessions += 1
                results["session_handle"] = ("s", f"{PORTAL_PATH}/session/stub/{sessions}")
            elif member == "Start":
                results["devices"] = ("u", 3)
                results["streams"] = ("a(ua{sv})", [(40 + i, {"size": ("(ii)", size)})
                                                    for i, size in enumerate(self.streams)])
                if self.tokens:
                    results["restore_token"] = ("s", self.tokens.pop(0))
            request = f"{PORTAL_PATH}/request/{sender[1:].replace('.', '_')}/{options['handle_token'][1]}"
            self.conn.send(new_method_return(msg, "o", (request,)))
            self.conn.send(new_signal(DBusAddress(request, interface="org.freedesktop.portal.Request"),
                                      "Response", "ua{sv}", (0, results)))

    def _display_state(self):
        # Only what a reader of the primary monitor needs: one logical
        # monitor per connector, the named one primary.
        logical = [(0, 0, 1.0, 0, self.primary == name, [(name, "vendor", "product", "serial")], {})
                   for name in ("Virtual-0", "Virtual-1")]
        return (1, [], logical, {})
