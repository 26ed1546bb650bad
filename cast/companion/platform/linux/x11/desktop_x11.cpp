#include "platform/linux/desktop_linux.h"
#include "base/log.h"
#include "platform/linux/vk_layout.h"
#include "platform/linux/x11/x11_connection.h"
#include "platform/linux/x11/x11_keymap.h"

#include <X11/Xlib-xcb.h>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#include <xcb/randr.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <mutex>
#include <optional>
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
    void moveTo(const Monitor&, std::int32_t x, std::int32_t y) override {
        withDisplay(
            [&](Display* dpy) {
                XTestFakeMotionEvent(dpy, DefaultScreen(dpy), x, y, CurrentTime);
                movesWaiting_ = true;
            },
            false);
    }

    void flush() override {
        std::lock_guard lock(mutex_);
        if (!movesWaiting_ || connection_.get() == nullptr) return;
        movesWaiting_ = false;
        XFlush(connection_.get());
        if (connection_.dropIfLost()) throw std::runtime_error("connection to the X server lost");
    }

    void button(MouseButton button, bool down) override {
        withDisplay([&](Display* dpy) { XTestFakeButtonEvent(dpy, buttonNumber(button), down ? True : False, CurrentTime); });
    }

    void wheel(std::int32_t amount) override {
        const int notches = wheelNotches(amount);
        // Even a turn of no notch sends the moves before it.
        withDisplay([&](Display* dpy) {
            const unsigned int number = wheelButtonOf(notches);
            for (int i = 0; i < std::abs(notches); ++i) {
                XTestFakeButtonEvent(dpy, number, True, CurrentTime);
                XTestFakeButtonEvent(dpy, number, False, CurrentTime);
            }
        });
    }

    void key(std::uint8_t vk, bool down) override {
        withDisplay([&](Display* dpy) {
            drainEvents(dpy);
            // A release goes to the key its press went to, whatever the layout is now.
            if (!down && heldKeys_[vk] != 0) {
                XTestFakeKeyEvent(dpy, std::exchange(heldKeys_[vk], 0), False, CurrentTime);
                return;
            }
            const EvdevKey layoutKey = layout(dpy)[vk];
            if (layoutKey != kNoKey && layoutKeycodes_[layoutKey] != 0) {
                const KeyCode code = layoutKeycodes_[layoutKey];
                if (down) heldKeys_[vk] = code;
                XTestFakeKeyEvent(dpy, code, down ? True : False, CurrentTime);
                return;
            }
            const KeySym sym = x11::keysymForVk(vk);
            if (sym == NoSymbol) return;
            ServerKeyboardMap server(dpy);
            const KeyCode code = spareKeys_.keycodeFor(server, sym, down);
            if (code == 0) return;
            XTestFakeKeyEvent(dpy, code, down ? True : False, CurrentTime);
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

    // Why the X server cannot be reached now, or nullopt when it can.
    std::optional<std::string> unreachable() {
        std::lock_guard lock(mutex_);
        if (display() != nullptr) return std::nullopt;
        const char* name = std::getenv("DISPLAY");
        if (name == nullptr || name[0] == '\0') return "DISPLAY is not set";
        return "cannot open X display \"" + std::string(name) + "\"";
    }

private:
    static unsigned int buttonNumber(MouseButton button) {
        switch (button) {
            case MouseButton::Right:
                return 3;
            case MouseButton::Middle:
                return 2;
            case MouseButton::Left:
                break;
        }
        return 1;
    }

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
        heldKeys_.fill(0);
        layoutValid_ = false;
        watchLayout(dpy);
        movesWaiting_ = false;
        return dpy;
    }

    // Layout, group and map changes reach us as XKB events; the core
    // MappingNotify alone misses a new layout or a group switch.
    void watchLayout(Display* dpy) {
        int opcode = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
        xkbEvent_ = -1;
        if (!XkbQueryExtension(dpy, &opcode, &xkbEvent_, &error, &major, &minor)) {
            xkbEvent_ = -1;
            return;
        }
        const unsigned int kinds = XkbNewKeyboardNotifyMask | XkbMapNotifyMask | XkbNamesNotifyMask;
        XkbSelectEvents(dpy, XkbUseCoreKbd, kinds | XkbStateNotifyMask, kinds | XkbStateNotifyMask);
        XkbSelectEventDetails(dpy, XkbUseCoreKbd, XkbStateNotify, XkbAllStateComponentsMask, XkbGroupStateMask);
    }

    // The server's keycode of a layout key, found by its xkb name (a server
    // need not use evdev's keycodes); evdev's where the server names none.
    static int keycodeNamed(XkbDescPtr xkb, bool named, EvdevKey key) {
        const std::string_view name = xkbKeyName(key);
        if (named && xkb->names->keys != nullptr && !name.empty()) {
            for (int code = xkb->min_key_code; code <= xkb->max_key_code; ++code) {
                const char* own = xkb->names->keys[code].name;
                if (std::string_view(own, strnlen(own, XkbKeyNameLength)) == name) return code;
            }
            return 0;
        }
        const int code = key + static_cast<int>(kXkbKeycodeOffset);
        return code >= xkb->min_key_code && code <= xkb->max_key_code ? code : 0;
    }

    // Map changes are announced to every client; reading them keeps the
    // connection's queue empty and tells when the copies of the map are stale.
    void drainEvents(Display* dpy) {
        while (XPending(dpy) > 0) {
            XEvent event;
            XNextEvent(dpy, &event);
            if (xkbEvent_ >= 0 && event.type == xkbEvent_) {
                const auto* any = reinterpret_cast<const XkbAnyEvent*>(&event);
                if (any->xkb_type == XkbNewKeyboardNotify || any->xkb_type == XkbMapNotify)
                    spareKeys_.mapChanged();
                layoutValid_ = false;
                continue;
            }
            if (event.type != MappingNotify) continue;
            XRefreshKeyboardMapping(&event.xmapping);
            if (event.xmapping.request == MappingKeyboard) {
                spareKeys_.mapChanged();
                layoutValid_ = false;
            }
        }
    }

    // The physical key of each code under the active group, read again only
    // after the server announced a change.
    const VkKeys& layout(Display* dpy) {
        if (layoutValid_) return layoutKeys_;
        layoutValid_ = true;
        layoutKeys_ = {};
        layoutKeycodes_ = {};
        XkbDescPtr xkb = XkbGetMap(dpy, XkbKeySymsMask, XkbUseCoreKbd);
        if (xkb == nullptr) return layoutKeys_;
        XkbStateRec state{};
        XkbGetState(dpy, XkbUseCoreKbd, &state);
        const bool named = XkbGetNames(dpy, XkbGroupNamesMask | XkbKeyNamesMask, xkb) == Success && xkb->names;
        std::string name;
        if (named && xkb->names->groups[state.group & 3] != None) {
            if (char* text = XGetAtomName(dpy, xkb->names->groups[state.group & 3])) {
                name = text;
                XFree(text);
            }
        }
        LayoutGroup group{name, {}};
        for (EvdevKey key = 1; key < kLayoutKeyLimit; ++key) {
            const int code = keycodeNamed(xkb, named, key);
            if (code == 0) continue;
            const int groups = XkbKeyNumGroups(xkb, code);
            if (groups == 0) continue;
            layoutKeycodes_[key] = static_cast<KeyCode>(code);
            group.plain[key] = static_cast<std::uint32_t>(XkbKeySymEntry(xkb, code, 0, state.group % groups));
        }
        XkbFreeKeyboard(xkb, 0, True);
        layoutKeys_ = layoutKeys(group);
        return layoutKeys_;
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
            // A plain Xvfb and some bare window-manager setups name no primary.
            markPrimaryAtOrigin(list);
        }
        if (connection_.dropIfLost())
            for (Enumeration* e : batch)
                e->monitors.clear();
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
    int xkbEvent_ = -1;
    bool layoutValid_ = false;
    VkKeys layoutKeys_{};
    std::array<KeyCode, kLayoutKeyLimit> layoutKeycodes_{};  // the server's keycode of each layout key
    std::array<KeyCode, 256> heldKeys_{};  // keys pressed by their layout position, for their release
};

}  // namespace

std::unique_ptr<Desktop> makeX11Desktop() {
    auto desktop = std::make_unique<X11Desktop>();
    // Without a display the program still serves (no monitors, input fails
    // line by line); the user is told once, at start, why.
    if (auto why = desktop->unreachable()) logLine("\u26A0\uFE0F No desktop reached: " + *why);
    return desktop;
}

}  // namespace companion
