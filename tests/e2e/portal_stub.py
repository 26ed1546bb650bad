"""A stand-in for the desktop portal's remote-control and screen-cast
interfaces on a test's private session bus: it plays the user (consent given,
declined, or slow to come), hands out restore tokens as portals of version 2
do, and records every call it gets."""

import threading
import time

from jeepney import DBusAddress, HeaderFields, MessageType, new_error, new_method_return, new_signal
from jeepney.bus_messages import message_bus
from jeepney.io.blocking import open_dbus_connection

PORTAL = "org.freedesktop.portal.Desktop"
REMOTE_DESKTOP = "org.freedesktop.portal.RemoteDesktop"
SCREEN_CAST = "org.freedesktop.portal.ScreenCast"
SESSION = "org.freedesktop.portal.Session"
ACCEPTED, DECLINED = 0, 1


class PortalStub:
    """version: the RemoteDesktop version offered. answers: the response code
    of each Start in turn (then ACCEPTED). start_delay: seconds the user takes
    to answer. streams: (width, height) of each monitor stream. token: the
    restore token handed out when the program asks to persist."""

    def __init__(self, session, version=2, answers=(), start_delay=0.0, streams=((1920, 1080), (1920, 1080)),
                 token="stub-token"):
        self.version = version
        self.token = token
        self.answers = list(answers)
        self.start_delay = start_delay
        self.streams = streams
        self.calls = []  # (member, body) in arrival order
        self.sessions = []  # session handles, in creation order
        self.tokens_given = []
        self._options = {}  # session handle -> SelectDevices options
        self._lock = threading.Lock()
        self._timers = []
        self._stopped = False
        self.conn = open_dbus_connection(bus=session.env["DBUS_SESSION_BUS_ADDRESS"])
        reply = self.conn.send_and_get_reply(message_bus.RequestName(PORTAL))
        assert reply.body[0] == 1, "the portal name is taken"
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def count(self, member):
        with self._lock:
            return sum(1 for name, _ in self.calls if name == member)

    def bodies(self, member):
        with self._lock:
            return [body for name, body in self.calls if name == member]

    def wait_for(self, predicate, timeout=5.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if predicate(self):
                return True
            time.sleep(0.01)
        return predicate(self)

    def close_session(self, handle):
        """What the desktop's own stop does: the session ends and its owner is told."""
        self._send(new_signal(DBusAddress(handle, interface=SESSION), "Closed", "a{sv}", ({},)))

    def stop(self):
        self._stopped = True
        for timer in self._timers:
            timer.cancel()
        self._thread.join(2)
        self.conn.close()

    def _send(self, message):
        with self._lock:
            self.conn.send(message)

    def _serve(self):
        while not self._stopped:
            try:
                message = self.conn.receive(timeout=0.05)
            except TimeoutError:
                continue
            except OSError:
                return
            if message.header.message_type == MessageType.method_call:
                self._handle(message)

    def _handle(self, call):
        fields = call.header.fields
        member, interface = fields.get(HeaderFields.member), fields.get(HeaderFields.interface)
        with self._lock:
            self.calls.append((member, call.body))
        if interface == "org.freedesktop.DBus.Properties" and member == "Get":
            value = self._properties(call.body[0]).get(call.body[1])
            if value is None:
                return self._send(new_error(call, "org.freedesktop.DBus.Error.UnknownProperty"))
            return self._send(new_method_return(call, "v", (value,)))
        if interface == "org.freedesktop.DBus.Properties" and member == "GetAll":
            return self._send(new_method_return(call, "a{sv}", (self._properties(call.body[0]),)))
        if interface == SESSION and member == "Close":
            return self._send(new_method_return(call))
        if member.startswith("Notify"):
            return self._send(new_method_return(call))
        handlers = {"CreateSession": self._create, "SelectDevices": self._select_devices,
                    "SelectSources": lambda call, options: (ACCEPTED, {}), "Start": self._start}
        if member not in handlers:
            return self._send(new_error(call, "org.freedesktop.DBus.Error.UnknownMethod"))
        options = call.body[-1]
        sender = fields[HeaderFields.sender][1:].replace(".", "_")
        request = f"/org/freedesktop/portal/desktop/request/{sender}/{options['handle_token'][1]}"
        self._send(new_method_return(call, "o", (request,)))
        delay = self.start_delay if member == "Start" else 0.0
        timer = threading.Timer(delay, lambda: self._respond(request, *handlers[member](call, options)))
        self._timers.append(timer)
        timer.start()

    def _respond(self, request, code, results):
        if not self._stopped:
            self._send(new_signal(DBusAddress(request, interface="org.freedesktop.portal.Request"), "Response",
                                  "ua{sv}", (code, results)))

    def _properties(self, interface):
        if interface == REMOTE_DESKTOP:
            return {"version": ("u", self.version), "AvailableDeviceTypes": ("u", 3)}
        if interface == SCREEN_CAST:
            return {"version": ("u", 4), "AvailableSourceTypes": ("u", 1), "AvailableCursorModes": ("u", 1)}
        return {}

    def _create(self, call, options):
        sender = call.header.fields[HeaderFields.sender][1:].replace(".", "_")
        handle = f"/org/freedesktop/portal/desktop/session/{sender}/{options['session_handle_token'][1]}"
        with self._lock:
            self.sessions.append(handle)
        return ACCEPTED, {"session_handle": ("s", handle)}

    def _select_devices(self, call, options):
        with self._lock:
            self._options[call.body[0]] = options
        return ACCEPTED, {}

    def _start(self, call, options):
        with self._lock:
            code = self.answers.pop(0) if self.answers else ACCEPTED
            chosen = self._options.get(call.body[0], {})
        if code != ACCEPTED:
            return code, {}
        results = {"devices": ("u", 3),
                   "streams": ("a(ua{sv})", [(40 + 2 * i, {"size": ("(ii)", size), "source_type": ("u", 1)})
                                             for i, size in enumerate(self.streams)])}
        if self.version >= 2 and "persist_mode" in chosen:
            self.tokens_given.append(self.token)
            results["restore_token"] = ("s", self.token)
        return code, results
