"""A stand-in for the desktop portal (and for GNOME's display configuration)
on a test's private session bus, for what the real portals on this machine
cannot show: a RemoteDesktop portal of version 2 that hands out restore
tokens, a user who declines or is slow to answer, a session the desktop
ends, a grant without input or without every monitor, a portal that
stalls, and a DisplayConfig that names another monitor primary. It records
the options each call was given."""

import threading
import time

from jeepney import DBusAddress, HeaderFields, MessageType, new_method_return, new_signal
from jeepney.bus_messages import message_bus
from jeepney.io.blocking import open_dbus_connection

PORTAL = "org.freedesktop.portal.Desktop"
PORTAL_PATH = "/org/freedesktop/portal/desktop"
MUTTER = "org.gnome.Mutter.DisplayConfig"
MUTTER_PATH = "/org/gnome/Mutter/DisplayConfig"
ACCEPTED, DECLINED = 0, 1


class StubPortal:
    def __init__(self, address, version=2, tokens=(), streams=((1920, 1080), (1920, 1080)), primary=None,
                 answers=(), start_delay=0.0, devices=3, stall=(), stall_for=0.0, silent=False, available=7):
        """tokens: the restore tokens its Start calls hand out, in turn.
        streams: (width, height) or (width, height, left, top) each.
        primary: the connector GNOME's DisplayConfig calls primary; None
        leaves that name unowned. answers: the user's answer to each Start in
        turn (ACCEPTED once they run out); start_delay: seconds the user
        takes to answer. devices: what Start grants (1 keyboard, 2 pointer).
        stall: Notify members answered only after stall_for seconds.
        silent: owns the portal's name and answers nothing. available: the
        AvailableDeviceTypes it offers (7: keyboard, pointer, touchscreen)."""
        self.version = version
        self.tokens = list(tokens)
        self.streams = streams
        self.primary = primary
        self.answers = list(answers)
        self.start_delay = start_delay
        self.devices = devices
        self.available = available
        self.stall = stall
        self.stall_for = stall_for
        self.silent = silent
        self.calls = []  # (member, options)
        self.inputs = []  # (member, arguments after the session and options)
        self.sessions = []  # session handles, in the order they were made
        self.lock = threading.Lock()
        self.send_lock = threading.Lock()
        self.timers = []
        self.conn = open_dbus_connection(bus=address)
        for name in (PORTAL,) + ((MUTTER,) if primary else ()):
            assert self.conn.send_and_get_reply(message_bus.RequestName(name)).body[0] == 1
        self.running = True
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def options(self, member):
        with self.lock:
            return [options for name, options in self.calls if name == member]

    def count(self, member):
        return len(self.options(member))

    def wait_for(self, predicate, timeout=5.0):
        deadline = time.monotonic() + timeout
        while not predicate(self) and time.monotonic() < deadline:
            time.sleep(0.01)
        return predicate(self)

    def close_session(self, handle):
        """What the desktop's own stop does: the session ends and its owner is told."""
        self._send(new_signal(DBusAddress(handle, interface="org.freedesktop.portal.Session"), "Closed", "a{sv}",
                              ({},)))

    def close(self):
        self.running = False
        for timer in self.timers:
            timer.cancel()
        self.thread.join(5)
        self.conn.close()

    def _send(self, message):
        with self.send_lock:
            self.conn.send(message)

    def _serve(self):
        while self.running:
            try:
                msg = self.conn.receive(timeout=0.1)
            except TimeoutError:
                continue
            if msg.header.message_type != MessageType.method_call:
                continue
            member = msg.header.fields[HeaderFields.member]
            sender = msg.header.fields[HeaderFields.sender]
            if self.silent:
                continue
            if member == "Get":
                value = self.available if msg.body[1] == "AvailableDeviceTypes" else self.version
                self._send(new_method_return(msg, "v", (("u", value),)))
                continue
            if member == "GetCurrentState":
                self._send(new_method_return(msg, "ua((ssss)a(siiddada{sv})a{sv})a(iiduba(ssss)a{sv})a{sv}",
                                             self._display_state()))
                continue
            if member.startswith("Notify"):
                with self.lock:
                    self.calls.append((member, {}))
                    self.inputs.append((member, tuple(msg.body[2:])))
                if member in self.stall:
                    timer = threading.Timer(self.stall_for, self._send, (new_method_return(msg),))
                    self.timers.append(timer)
                    timer.start()
                else:
                    self._send(new_method_return(msg))
                continue
            if member == "Close":
                with self.lock:
                    self.calls.append((member, {"session": msg.header.fields[HeaderFields.path]}))
                self._send(new_method_return(msg))
                continue
            options = next(arg for arg in msg.body if isinstance(arg, dict))
            with self.lock:
                self.calls.append((member, {key: value for key, (_, value) in options.items()}))
            request = f"{PORTAL_PATH}/request/{sender[1:].replace('.', '_')}/{options['handle_token'][1]}"
            self._send(new_method_return(msg, "o", (request,)))
            answer = self._answer(member)
            if member == "Start" and self.start_delay:
                timer = threading.Timer(self.start_delay, self._respond, (request, *answer))
                self.timers.append(timer)
                timer.start()
            else:
                self._respond(request, *answer)

    def _answer(self, member):
        """(response code, results) of one request."""
        if member == "CreateSession":
            with self.lock:
                self.sessions.append(f"{PORTAL_PATH}/session/stub/{len(self.sessions) + 1}")
                return ACCEPTED, {"session_handle": ("s", self.sessions[-1])}
        if member != "Start":
            return ACCEPTED, {}
        code = self.answers.pop(0) if self.answers else ACCEPTED
        if code != ACCEPTED:
            return code, {}
        results = {"devices": ("u", self.devices),
                   "streams": ("a(ua{sv})", [(40 + i, self._stream(stream)) for i, stream in enumerate(self.streams)])}
        if self.tokens:
            results["restore_token"] = ("s", self.tokens.pop(0))
        return ACCEPTED, results

    @staticmethod
    def _stream(stream):
        described = {"size": ("(ii)", tuple(stream[:2]))}
        if len(stream) == 4:
            described["position"] = ("(ii)", tuple(stream[2:]))
        return described

    def inputs_of(self, member):
        with self.lock:
            return [arguments for name, arguments in self.inputs if name == member]

    def _respond(self, request, code, results):
        if self.running:
            self._send(new_signal(DBusAddress(request, interface="org.freedesktop.portal.Request"),
                                  "Response", "ua{sv}", (code, results)))

    def _display_state(self):
        # Only what a reader of the primary monitor needs: one logical
        # monitor per connector, the named one primary.
        logical = [(0, 0, 1.0, 0, self.primary == name, [(name, "vendor", "product", "serial")], {})
                   for name in ("Virtual-0", "Virtual-1")]
        return (1, [], logical, {})
