#include "platform/linux/x11/x11_connection.h"

#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xext.h>
#include <unistd.h>

#include <mutex>
#include <type_traits>

namespace companion::x11 {

static_assert(std::is_same_v<Keysym, KeySym> && std::is_same_v<Keycode, KeyCode>);

void installErrorHandlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        // The default I/O error handler ends the process; each connection
        // gets an exit handler of its own that only notes the loss.
        XSetIOErrorHandler([](Display*) { return 0; });
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
        // Extension libraries write to standard error when they meet a server
        // without their extension or a connection whose server just went away.
        XSetExtensionErrorHandler([](Display*, const char*, const char*) { return 0; });
    });
}

Connection::~Connection() {
    if (dpy_ == nullptr) return;
    if (lost())
        drop();
    else
        XCloseDisplay(dpy_);
}

Display* Connection::open() {
    if (dpy_ != nullptr) return dpy_;
    installErrorHandlers();
    dpy_ = XOpenDisplay(nullptr);
    if (dpy_ == nullptr) return nullptr;
    lost_ = false;
    XSetIOErrorExitHandler(
        dpy_, [](Display*, void* lost) { static_cast<std::atomic<bool>*>(lost)->store(true); }, &lost_);
    return dpy_;
}

bool Connection::lost() const {
    return dpy_ != nullptr && (lost_ || xcb_connection_has_error(XGetXCBConnection(dpy_)));
}

bool Connection::dropIfLost() {
    if (!lost()) return false;
    drop();
    return true;
}

void Connection::drop() {
    // XCloseDisplay would talk to the dead server again; closing the socket
    // is all that can be done safely. The Display record itself is leaked.
    ::close(ConnectionNumber(dpy_));
    dpy_ = nullptr;
    lost_ = false;
}

std::optional<KeyboardMap> readKeyboardMap(Display* dpy) {
    KeyboardMap map;
    XDisplayKeycodes(dpy, &map.minCode, &map.maxCode);
    KeySym* syms = XGetKeyboardMapping(dpy, static_cast<KeyCode>(map.minCode), map.maxCode - map.minCode + 1,
                                       &map.perCode);
    if (syms == nullptr || map.perCode < 1) {
        if (syms != nullptr) XFree(syms);
        return std::nullopt;
    }
    map.syms.assign(syms, syms + static_cast<std::size_t>(map.maxCode - map.minCode + 1) *
                                     static_cast<std::size_t>(map.perCode));
    XFree(syms);
    return map;
}

}  // namespace companion::x11
