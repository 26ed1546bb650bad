#include "desktop_linux.h"

#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xext.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>
#include <unistd.h>
#include <xcb/randr.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace companion {
namespace {

// Set by Xlib's I/O error path, which runs inside an Xlib call made under the
// desktop mutex; read after each such call.
std::atomic<bool> connectionLost{false};

int ignoreIOError(Display*) {
    return 0;
}

// Returning instead of exiting keeps the process alive when the X server goes
// away; the call in progress fails and the connection is dropped afterwards.
void noteConnectionLost(Display*, void*) {
    connectionLost = true;
}

int ignoreProtocolError(Display*, XErrorEvent*) {
    return 0;
}

struct VkKeysym {
    std::uint8_t vk;
    KeySym keysym;
};

constexpr auto kKeyTable = [] {
    std::array<VkKeysym, 256> table{};
    std::size_t n = 0;
    auto add = [&](std::uint8_t vk, KeySym sym) { table[n++] = {vk, sym}; };
    add(0x08, XK_BackSpace);
    add(0x09, XK_Tab);
    add(0x0C, XK_Clear);
    add(0x0D, XK_Return);
    add(0x10, XK_Shift_L);
    add(0x11, XK_Control_L);
    add(0x12, XK_Alt_L);
    add(0x13, XK_Pause);
    add(0x14, XK_Caps_Lock);
    add(0x1B, XK_Escape);
    add(0x20, XK_space);
    add(0x21, XK_Prior);
    add(0x22, XK_Next);
    add(0x23, XK_End);
    add(0x24, XK_Home);
    add(0x25, XK_Left);
    add(0x26, XK_Up);
    add(0x27, XK_Right);
    add(0x28, XK_Down);
    add(0x2C, XK_Print);
    add(0x2D, XK_Insert);
    add(0x2E, XK_Delete);
    for (int i = 0; i < 10; ++i)
        add(static_cast<std::uint8_t>(0x30 + i), XK_0 + i);
    for (int i = 0; i < 26; ++i)
        add(static_cast<std::uint8_t>(0x41 + i), XK_a + i);
    add(0x5B, XK_Super_L);
    add(0x5C, XK_Super_R);
    add(0x5D, XK_Menu);
    for (int i = 0; i < 10; ++i)
        add(static_cast<std::uint8_t>(0x60 + i), XK_KP_0 + i);
    add(0x6A, XK_KP_Multiply);
    add(0x6B, XK_KP_Add);
    add(0x6C, XK_KP_Separator);
    add(0x6D, XK_KP_Subtract);
    add(0x6E, XK_KP_Decimal);
    add(0x6F, XK_KP_Divide);
    for (int i = 0; i < 24; ++i)
        add(static_cast<std::uint8_t>(0x70 + i), XK_F1 + i);
    add(0x90, XK_Num_Lock);
    add(0x91, XK_Scroll_Lock);
    add(0xA0, XK_Shift_L);
    add(0xA1, XK_Shift_R);
    add(0xA2, XK_Control_L);
    add(0xA3, XK_Control_R);
    add(0xA4, XK_Alt_L);
    add(0xA5, XK_Alt_R);
    add(0xBA, XK_semicolon);
    add(0xBB, XK_equal);
    add(0xBC, XK_comma);
    add(0xBD, XK_minus);
    add(0xBE, XK_period);
    add(0xBF, XK_slash);
    add(0xC0, XK_grave);
    add(0xDB, XK_bracketleft);
    add(0xDC, XK_backslash);
    add(0xDD, XK_bracketright);
    add(0xDE, XK_apostrophe);
    // Index the table by virtual-key code; NoSymbol marks codes without a key.
    std::array<KeySym, 256> byVk{};
    for (std::size_t i = 0; i < n; ++i)
        byVk[table[i].vk] = table[i].keysym;
    return byVk;
}();

// Keysyms of the table that no key types at its first level (a default Xvfb
// map has no F13-F24, no Clear and no numpad separator, and reaches the numpad
// digits only with Num Lock). Such a keysym is bound to a spare keycode, one
// that maps to no keysym, and the binding is kept for later presses. With no
// spare left, the binding used longest ago whose key is up is moved.
class SpareKeys {
public:
    // The keycode that types sym, or 0 when there is none.
    KeyCode keycodeFor(Display* dpy, KeySym sym, bool press) {
        drainEvents(dpy);
        // A release goes to the keycode that was pressed, whatever the map says now.
        if (!press) {
            auto it = down_.find(sym);
            if (it == down_.end()) return lookUp(dpy, sym, false);
            KeyCode code = it->second;
            down_.erase(it);
            return code;
        }
        KeyCode code = lookUp(dpy, sym, true);
        if (code != 0) down_[sym] = code;
        return code;
    }

    // Gives the spare keycodes back their empty entries; nothing is bound afterwards.
    void restore(Display* dpy) {
        closed_ = true;
        drainEvents(dpy);
        if (!mapValid_ && !loadMap(dpy)) return;
        KeySym none = NoSymbol;
        for (const auto& [sym, binding] : bindings_)
            if (symAt(binding.code, 0) == sym) XChangeKeyboardMapping(dpy, binding.code, 1, &none, 1);
        bindings_.clear();
        XSync(dpy, False);
    }

    // A new connection may be a new server, whose map knows nothing of ours.
    void reset() {
        mapValid_ = false;
        bindings_.clear();
        down_.clear();
    }

private:
    struct Binding {
        KeyCode code;
        std::uint64_t lastUse;
    };

    KeyCode lookUp(Display* dpy, KeySym sym, bool mayBind) {
        if (!mapValid_ && !loadMap(dpy)) return XKeysymToKeycode(dpy, sym);
        if (auto it = bindings_.find(sym); it != bindings_.end()) {
            it->second.lastUse = ++uses_;
            return it->second.code;
        }
        for (int code = minCode_; code <= maxCode_; ++code)
            if (symAt(code, 0) == sym) return static_cast<KeyCode>(code);
        if (!mayBind || closed_) return 0;
        KeyCode code = spareKeycode();
        if (code == 0) return 0;
        XChangeKeyboardMapping(dpy, code, 1, &sym, 1);
        setMapEntry(code, sym);
        bindings_[sym] = Binding{code, ++uses_};
        return code;
    }

    // Map changes are announced to every client; reading them keeps the
    // connection's queue empty and tells when the copy of the map is stale.
    void drainEvents(Display* dpy) {
        while (XPending(dpy) > 0) {
            XEvent event;
            XNextEvent(dpy, &event);
            if (event.type != MappingNotify) continue;
            XRefreshKeyboardMapping(&event.xmapping);
            if (event.xmapping.request == MappingKeyboard) mapValid_ = false;
        }
    }

    bool loadMap(Display* dpy) {
        XDisplayKeycodes(dpy, &minCode_, &maxCode_);
        int perCode = 0;
        KeySym* map =
            XGetKeyboardMapping(dpy, static_cast<KeyCode>(minCode_), maxCode_ - minCode_ + 1, &perCode);
        if (map == nullptr || perCode < 1) {
            if (map != nullptr) XFree(map);
            return false;
        }
        perCode_ = perCode;
        map_.assign(
            map, map + static_cast<std::size_t>(maxCode_ - minCode_ + 1) * static_cast<std::size_t>(perCode));
        XFree(map);
        mapValid_ = true;
        // Someone else may have changed the map under a binding.
        std::erase_if(bindings_,
                      [&](const auto& entry) { return symAt(entry.second.code, 0) != entry.first; });
        return true;
    }

    KeySym symAt(int code, int column) const {
        if (code < minCode_ || code > maxCode_ || column >= perCode_) return NoSymbol;
        return map_[static_cast<std::size_t>((code - minCode_) * perCode_ + column)];
    }

    void setMapEntry(KeyCode code, KeySym sym) {
        for (int column = 0; column < perCode_; ++column)
            map_[static_cast<std::size_t>((code - minCode_) * perCode_ + column)] =
                column == 0 ? sym : NoSymbol;
    }

    KeyCode spareKeycode() {
        for (int code = minCode_; code <= maxCode_; ++code) {
            bool empty = true;
            for (int column = 0; column < perCode_ && empty; ++column)
                empty = symAt(code, column) == NoSymbol;
            if (empty) return static_cast<KeyCode>(code);
        }
        auto oldest = bindings_.end();
        for (auto it = bindings_.begin(); it != bindings_.end(); ++it)
            if (!down_.contains(it->first) &&
                (oldest == bindings_.end() || it->second.lastUse < oldest->second.lastUse))
                oldest = it;
        if (oldest == bindings_.end()) return 0;
        KeyCode code = oldest->second.code;
        bindings_.erase(oldest);
        return code;
    }

    std::vector<KeySym> map_;
    int minCode_ = 0;
    int maxCode_ = 0;
    int perCode_ = 0;
    bool mapValid_ = false;
    std::map<KeySym, Binding> bindings_;
    std::map<KeySym, KeyCode> down_;  // keys pressed and not yet released, with their keycodes
    std::uint64_t uses_ = 0;
    bool closed_ = false;
};

// Per connection thread: whether its cursor moves wait for the next flush.
thread_local bool holdingMoves = false;

class X11Desktop final : public Desktop {
public:
    X11Desktop() {
        XSetIOErrorHandler(ignoreIOError);
        XSetErrorHandler(ignoreProtocolError);
        // Extension libraries write to standard error, outside the log, when
        // they meet a server without their extension or a dead connection.
        XSetExtensionErrorHandler([](Display*, const char*, const char*) { return 0; });
    }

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

    void setCursorPos(std::int32_t x, std::int32_t y) override {
        withDisplay([&](Display* dpy) { XTestFakeMotionEvent(dpy, DefaultScreen(dpy), x, y, CurrentTime); },
                    !holdingMoves);
    }

    // A run of moves already received costs one write to the server, not one
    // each: Xlib keeps them in its buffer until the run ends.
    void holdCursorMoves(bool hold) override {
        const bool held = holdingMoves;
        holdingMoves = hold;
        if (!held || hold) return;
        std::lock_guard lock(mutex_);
        if (dpy_ == nullptr) return;
        XFlush(dpy_);
        checkLost();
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
        KeySym sym = kKeyTable[vk];
        if (sym == NoSymbol) return;
        bool press = (flags & kKeyUp) == 0;
        withDisplay([&](Display* dpy) {
            KeyCode code = spareKeys_.keycodeFor(dpy, sym, press);
            if (code == 0) return;
            XTestFakeKeyEvent(dpy, code, press ? True : False, CurrentTime);
        });
    }

    void restoreKeyboardMap() override {
        std::lock_guard lock(mutex_);
        if (dpy_ == nullptr) return;
        spareKeys_.restore(dpy_);
        checkLost();
    }

private:
    // Opens the connection on first use; a failed open is tried again next time.
    Display* display() {
        if (dpy_ == nullptr) {
            dpy_ = XOpenDisplay(nullptr);
            if (dpy_ != nullptr) {
                connectionLost = false;
                XSetIOErrorExitHandler(dpy_, noteConnectionLost, nullptr);
                // Asked once while the connection is fresh: libXtst complains on
                // standard error when it first meets a server without XTEST.
                int event = 0, error = 0, major = 0, minor = 0;
                hasXTest_ = XTestQueryExtension(dpy_, &event, &error, &major, &minor);
                hasMonitors_ = XRRQueryExtension(dpy_, &event, &error) &&
                               XRRQueryVersion(dpy_, &major, &minor) &&
                               (major > 1 || (major == 1 && minor >= 5));
                atomNames_.clear();
                spareKeys_.reset();
            }
        }
        return dpy_;
    }

    // Drops a connection whose server went away, so the next call reconnects.
    bool checkLost() {
        if (!connectionLost && !xcb_connection_has_error(XGetXCBConnection(dpy_))) return false;
        // XCloseDisplay would talk to the dead server again; closing the socket
        // is all that can be done safely. The Display record itself is leaked.
        ::close(ConnectionNumber(dpy_));
        dpy_ = nullptr;
        connectionLost = false;
        return true;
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
        if (!flush) return;
        XFlush(dpy);
        if (checkLost()) throw std::runtime_error("connection to the X server lost");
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
        if (checkLost())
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
    Display* dpy_ = nullptr;
    bool hasXTest_ = false;
    bool hasMonitors_ = false;
    std::unordered_map<Atom, std::string> atomNames_;
    SpareKeys spareKeys_;
};

}  // namespace

std::unique_ptr<Desktop> makeX11Desktop() {
    return std::make_unique<X11Desktop>();
}

}  // namespace companion
