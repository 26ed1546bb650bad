#pragma once

// One connection to the X server, shared in kind by the desktop and the
// keyboard watch. Free of Xlib's headers: Display is only named.

#include "platform/linux/x11/x11_keymap.h"

#include <atomic>
#include <optional>

typedef struct _XDisplay Display;

namespace companion::x11 {

// Xlib's process-wide handlers, made to return instead of ending the process
// or writing to standard error outside the log. Installed once, by whichever
// connection opens first.
void installErrorHandlers();

// A lost server only fails calls: Xlib's I/O error path notes it, the owner
// drops the connection, and the next open() reaches for a new one. Not
// thread-safe; its owner serialises the calls.
class Connection {
public:
    Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    // The open connection, opened now when there is none; nullptr when the
    // server of $DISPLAY cannot be reached.
    Display* open();
    // The open connection or nullptr, without trying to open one.
    Display* get() const { return dpy_; }

    // Whether the server went away under the open connection.
    bool lost() const;
    // Drops a lost connection; true when it did.
    bool dropIfLost();

private:
    void drop();

    Display* dpy_ = nullptr;
    // Set by Xlib's I/O error path inside a call on this connection.
    std::atomic<bool> lost_{false};
};

// The connection's keyboard map; nullopt when it cannot be read.
std::optional<KeyboardMap> readKeyboardMap(Display* dpy);

}  // namespace companion::x11
