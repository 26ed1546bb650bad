#include "platform/linux/desktop_linux.h"
#include "platform/linux/x11/x11_connection.h"
#include "platform/linux/x11/x11_keymap.h"

#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#include <xcb/randr.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace companion {
namespace {

// The keyboard map of one open connection, for the spare-key binding.
class ServerKeyboardMap final : public x11::KeyboardMapServer {
public:
    explicit ServerKeyboardMap(Display* dpy) : dpy_(dpy) {}
    std::optional<x11::KeyboardMap> read() override { return x11::readKeyboardMap(dpy_); }
    void bind(x11::Keycode code, x11::Keysym sym) override {
        KeySym entry = sym;
        XChangeKeyboardMapping(dpy_, code, 1, &entry, 1);
    }
    x11::Keycode keycodeOf(x11::Keysym sym) override { return XKeysymToKeycode(dpy_, sym); }

private:
    Display* dpy_;
};

class X11Desktop final : public Desktop {
public:
    // Every call gets its own enumeration, asked of the server after the call
    // began. Calls that arrive while another thread is talking to the server
    // are gathered and their requests sent together, so a crowd of callers
    // waits for about one round trip rather than one each.
    std::vector<Monitor> monitors() override {
        Enumeration self;
        std::unique_lock lock(queueMutex_);
        pending_.push_back(&self);
        while (!self.done) {
            if (enumerating_) {
                queueChanged_.wait(lock);
                continue;
            }
            enumerating_ = true;
            std::vector<Enumeration*> batch;
            batch.swap(pending_);
            lock.unlock();
            enumerate(batch);
            lock.lock();
            for (Enumeration* e : batch)
                e->done = true;
            enumerating_ = false;
            queueChanged_.notify_all();
        }
        return std::move(self.monitors);
    }

    // Moves wait in Xlib's output buffer, in order with every other request,
    // until the next event or flush writes them out.
    void setCursorPos(std::int32_t x, std::int32_t y) override {
        withDisplay(
            [&](Display* dpy) {
                XTestFakeMotionEvent(dpy, DefaultScreen(dpy), x, y, CurrentTime);
                movesWaiting_ = true;
            },
            false);
    }

    void flushCursorMoves() override {
        std::lock_guard lock(mutex_);
        if (!movesWaiting_ || connection_.get() == nullptr) return;
        movesWaiting_ = false;
        XFlush(connection_.get());
        if (connection_.dropIfLost()) throw std::runtime_error("connection to the X server lost");
    }

    void mouseEvent(std::uint32_t flags, std::uint32_t data) override {
        withDisplay([&](Display* dpy) {
            auto button = [&](unsigned int number, bool press) {
                XTestFakeButtonEvent(dpy, number, press ? True : False, CurrentTime);
            };
            if (flags & kMouseLeftDown) button(1, true);
            if (flags & kMouseLeftUp) button(1, false);
            if (flags & kMouseRightDown) button(3, true);
            if (flags & kMouseRightUp) button(3, false);
            if (flags & kMouseMiddleDown) button(2, true);
            if (flags & kMouseMiddleUp) button(2, false);
            if (flags & kMouseWheel) {
                auto amount = static_cast<std::int32_t>(data);
                if (amount == 0) return;
                // X has no wheel amount, only clicks of buttons 4 (forward) and 5,
                // one per 120. A real wheel reports a few notches in one event at
                // most: a free-spinning wheel turns about 1000 notches a second,
                // 8 in one 125 Hz report. More than that is no wheel, and each
                // click holds the display, which every other connection and
                // /health wait for.
                constexpr long kMaxWheelClicks = 10;
                double magnitude = std::fabs(static_cast<double>(amount));
                auto clicks = std::clamp(std::lround(magnitude / 120.0), 1L, kMaxWheelClicks);
                unsigned int wheelButton = amount > 0 ? 4 : 5;
                for (long i = 0; i < clicks; ++i) {
                    button(wheelButton, true);
                    button(wheelButton, false);
                }
            }
        });
    }

    void keybdEvent(std::uint8_t vk, std::uint32_t flags) override {
        const KeySym sym = x11::keysymForVk(vk);
        if (sym == NoSymbol) return;
        const bool press = (flags & kKeyUp) == 0;
        withDisplay([&](Display* dpy) {
            drainEvents(dpy);
            ServerKeyboardMap server(dpy);
            const KeyCode code = spareKeys_.keycodeFor(server, sym, press);
            if (code == 0) return;
            XTestFakeKeyEvent(dpy, code, press ? True : False, CurrentTime);
        });
    }

    void restoreKeyboardMap() override {
        std::lock_guard lock(mutex_);
        Display* dpy = connection_.get();
        if (dpy == nullptr) return;
        drainEvents(dpy);
        ServerKeyboardMap server(dpy);
        spareKeys_.restore(server);
        XSync(dpy, False);
        connection_.dropIfLost();
    }

private:
    // Opens the connection on first use; a failed open is tried again next time.
    Display* display() {
        if (connection_.get() != nullptr) return connection_.get();
        Display* dpy = connection_.open();
        if (dpy == nullptr) return nullptr;
        // Asked once while the connection is fresh: libXtst complains on
        // standard error when it first meets a server without XTEST.
        int event = 0, error = 0, major = 0, minor = 0;
        hasXTest_ = XTestQueryExtension(dpy, &event, &error, &major, &minor);
        hasMonitors_ = XRRQueryExtension(dpy, &event, &error) && XRRQueryVersion(dpy, &major, &minor) &&
                       (major > 1 || (major == 1 && minor >= 5));
        atomNames_.clear();
        spareKeys_.reset();
        movesWaiting_ = false;
        return dpy;
    }

    // Map changes are announced to every client; reading them keeps the
    // connection's queue empty and tells when the copy of the map is stale.
    void drainEvents(Display* dpy) {
        while (XPending(dpy) > 0) {
            XEvent event;
            XNextEvent(dpy, &event);
            if (event.type != MappingNotify) continue;
            XRefreshKeyboardMapping(&event.xmapping);
            if (event.xmapping.request == MappingKeyboard) spareKeys_.mapChanged();
        }
    }

    template <typename Fn>
    void withDisplay(Fn&& fn, bool flush = true) {
        std::lock_guard lock(mutex_);
        Display* dpy = display();
        if (dpy == nullptr) {
            const char* name = XDisplayName(nullptr);
            throw std::runtime_error(std::string("cannot open X display \"") + (name ? name : "") + "\"");
        }
        if (!hasXTest_) throw std::runtime_error("the X server has no XTEST extension");
        std::forward<Fn>(fn)(dpy);
        if (flush) {
            XFlush(dpy);
            movesWaiting_ = false;
        }
        if (connection_.dropIfLost()) throw std::runtime_error("connection to the X server lost");
    }

    struct Enumeration {
        std::vector<Monitor> monitors;
        bool done = false;
    };

    // One request per enumeration, all sent before the first reply is read.
    void enumerate(const std::vector<Enumeration*>& batch) {
        std::lock_guard lock(mutex_);
        Display* dpy = display();
        if (dpy == nullptr) return;
        if (!hasMonitors_) {
            // Without RandR monitors the whole screen is one primary monitor.
            Screen* screen = DefaultScreenOfDisplay(dpy);
            for (Enumeration* e : batch)
                e->monitors = {
                    Monitor{0, "default", 0, 0, WidthOfScreen(screen), HeightOfScreen(screen), true}};
            return;
        }
        xcb_connection_t* connection = XGetXCBConnection(dpy);
        std::vector<xcb_randr_get_monitors_cookie_t> cookies;
        cookies.reserve(batch.size());
        for (std::size_t i = 0; i < batch.size(); ++i)
            cookies.push_back(
                xcb_randr_get_monitors(connection, static_cast<xcb_window_t>(DefaultRootWindow(dpy)), 1));
        for (std::size_t i = 0; i < batch.size(); ++i) {
            xcb_randr_get_monitors_reply_t* reply =
                xcb_randr_get_monitors_reply(connection, cookies[i], nullptr);
            if (reply == nullptr) continue;
            std::vector<Monitor>& list = batch[i]->monitors;
            for (auto it = xcb_randr_get_monitors_monitors_iterator(reply); it.rem > 0;
                 xcb_randr_monitor_info_next(&it)) {
                const xcb_randr_monitor_info_t& info = *it.data;
                list.push_back(Monitor{static_cast<std::int64_t>(list.size()), atomName(dpy, info.name),
                                       info.x, info.y, info.width, info.height, info.primary != 0});
            }
            std::free(reply);
            markPrimaryAtOrigin(list);
        }
        if (connection_.dropIfLost())
            for (Enumeration* e : batch)
                e->monitors.clear();
    }

    // Without a RandR primary output (a plain Xvfb, some bare window-manager
    // setups) the monitor whose top-left corner is (0,0) is primary, as on
    // Windows; none is when no monitor is there.
    static void markPrimaryAtOrigin(std::vector<Monitor>& list) {
        for (const Monitor& m : list)
            if (m.IsPrimary) return;
        for (Monitor& m : list) {
            if (m.Left == 0 && m.Top == 0) {
                m.IsPrimary = true;
                return;
            }
        }
    }

    // Atoms never change meaning while a server runs, so their names are kept
    // for the life of the connection: an enumeration costs one round trip.
    const std::string& atomName(Display* dpy, Atom atom) {
        auto it = atomNames_.find(atom);
        if (it != atomNames_.end()) return it->second;
        static const std::string unknown;
        char* text = XGetAtomName(dpy, atom);
        if (text == nullptr) return unknown;
        std::string& name = atomNames_[atom];
        name = text;
        XFree(text);
        return name;
    }

    std::mutex queueMutex_;
    std::condition_variable queueChanged_;
    std::vector<Enumeration*> pending_;
    bool enumerating_ = false;

    // Guards the display connection; every Xlib and XCB call holds it.
    std::mutex mutex_;
    x11::Connection connection_;
    bool movesWaiting_ = false;  // cursor moves in Xlib's buffer, not yet written
    bool hasXTest_ = false;
    bool hasMonitors_ = false;
    std::unordered_map<Atom, std::string> atomNames_;
    x11::SpareKeys spareKeys_;
};

}  // namespace

std::unique_ptr<Desktop> makeX11Desktop() {
    return std::make_unique<X11Desktop>();
}

}  // namespace companion
